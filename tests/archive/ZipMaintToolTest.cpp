// The maintenance commands of the command-line front end, checked with zipinfo, unzip and
// Python's zipfile: output lines, exit codes, and archives left as they were on errors.
#include "ArchiveTestSupport.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

std::string Tool()
{
    return (binDir() / "orvane-zip").string();
}

// Gives the test a scratch copy to work on, because the maintenance commands change the archive
// they are given in place. A file left by an earlier run is overwritten; without that option
// copy_file would throw.
fs::path Copy(const std::string& kind, const std::string& name)
{
    const fs::path p = ScratchDir() / name;
    fs::copy_file(PeerArchive(kind), p, fs::copy_options::overwrite_existing);
    return p;
}

// A failing zipinfo is recorded by the non-fatal EXPECT and the output is still returned, so the
// searches in the caller then run on whatever was printed.
std::string Zipinfo(const fs::path& p)
{
    const auto r = run({"zipinfo", "-v", p.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
}

TEST(OrvaneZipMaintTool, RenameCommentAttr)
{
    const fs::path p = Copy("zip", "tool-maint.zip");
    {
        const auto r = run({Tool(), "rename", p.string(), "docs", "papers"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        std::string want;  // in directory order, which is the order zip found the files in
        // The expected lines come from the untouched source archive, not from the renamed copy, so
        // they don't depend on the command under test. substr(5) drops "docs/": docs/numbers.txt
        // is expected as papers/numbers.txt.
        for (const auto& e : PeerList(PeerArchive("zip")))
            if (e.name.rfind("docs/", 0) == 0)
                want += "renamed\t" + e.name + "\tpapers/" + e.name.substr(5) + "\n";
        EXPECT_EQ(r.out, want);
    }
    {
        // With a mask and a text the entry gets the comment and is named in the output. With a
        // single argument after the archive, as in the next call, the text goes to the archive
        // itself and no name follows.
        const auto r = run({Tool(), "comment", p.string(), "papers/*.txt", "numbers inside"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, "commented\tpapers/numbers.txt\n");
        const auto a = run({Tool(), "comment", p.string(), "the whole archive"});
        EXPECT_EQ(a.exitCode, 0) << a.err;
        EXPECT_EQ(a.out, "commented\n");
    }
    {
        // The changes build on one another: =0x20 sets the starting value, +r adds 0x01 and +h
        // adds 0x02, which gives 0x23. i=1 sets the separate internal attributes, printed as 0001.
        // The first argument that doesn't look like a change begins the masks.
        const auto r = run({Tool(), "attr", p.string(), "=0x20", "+r", "+h", "i=1", "readme.txt", "papers/zero.bin"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, "attr\t00000023\t0001\treadme.txt\nattr\t00000023\t0001\tpapers/zero.bin\n");
        // A folder keeps its bit; "--" makes a mask of what looks like a change.
        const auto f = run({Tool(), "attr", p.string(), "+s", "-a", "--", "papers/empty"});
        EXPECT_EQ(f.exitCode, 0) << f.err;
        // The upper half, 41ed, is the Unix mode of a directory with permissions 755. The lower
        // half, 14, is the folder bit 0x10 plus the system bit 0x04 from +s. The 14 characters
        // compared are "attr", a tab, eight digits and a tab, so the internal attributes after
        // them are left open.
        EXPECT_EQ(f.out.substr(0, 14), "attr\t41ed0014\t") << f.out;
    }
    // Read after the rename, both comments and the attribute changes, so one listing shows that
    // the later commands kept what the earlier ones wrote.
    const std::string info = Zipinfo(p);
    for (const std::string want : {"papers/numbers.txt", "numbers inside", "the whole archive",
                                    "MS-DOS file attributes (23 hex):                rdo hid arc"}) {
        EXPECT_NE(info.find(want), std::string::npos) << want << "\n" << info;
    }
    EXPECT_EQ(info.find("docs/"), std::string::npos);
    // Renamed records keep their own local blocks, so zipinfo finds every record where
    // the directory says.
    EXPECT_EQ(info.find("preceding this file"), std::string::npos) << info;
    EXPECT_EQ(run({"unzip", "-tq", p.string()}).exitCode, 0);

    // Errors leave the archive as it was.
    const std::string before = readFile(p);
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string errStart;
    };
    // Exit 1 goes with a numbered archive error, 2 with a refused command line and 4 with a mask
    // that finds nothing. In the first attr case readme.txt does match, yet the archive must stay
    // unchanged because the second mask fails. 65536 is one more than the 16-bit internal
    // attributes can hold, and 70000 characters exceed the 65535 bytes a zip comment can have.
    for (const Case& c : std::vector<Case>{
             {{"rename", p.string(), "missing", "x"}, 1, "30\t"},
             {{"rename", p.string(), "readme.txt", "papers/numbers.txt"}, 1, "23\t"},
             // A mask that finds nothing: exit 4, as with the batch commands.
             {{"attr", p.string(), "+r", "readme.txt", "nothing*"}, 4, "31\t"},
             {{"comment", p.string(), "nothing", "x"}, 4, "31\t"},
             {{"attr", p.string(), "+q", "readme.txt"}, 2, "orvane-zip: "},
             {{"attr", p.string(), "i=65536", "readme.txt"}, 2, "orvane-zip: "},
             {{"attr", p.string(), "+r"}, 2, "orvane-zip: "},
             {{"comment", p.string(), "x", std::string(70000, 'c')}, 2, "orvane-zip: a comment"},
             {{"rename", p.string(), "a", "b", "--password", "x"}, 2, "orvane-zip: "},
             {{"rename", (ScratchDir() / "none.zip").string(), "a", "b"}, 1, "12\t"},
         }) {
        std::vector<std::string> argv = {Tool()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto r = run(argv);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.args[0] << " " << r.err;
        // Compares just the start, which leaves the wording after the number free. substr from 0
        // also copes with an error text shorter than errStart.
        EXPECT_EQ(r.err.substr(0, c.errStart.size()), c.errStart) << r.err;
        // No success line may come out before the error, not even for readme.txt in the case where
        // one of two masks matches.
        EXPECT_EQ(r.out, "");
        // EXPECT_TRUE on the comparison keeps a failure from printing two binary archives into the
        // log.
        EXPECT_TRUE(readFile(p) == before) << c.args[0];
    }
}

TEST(OrvaneZipMaintTool, RepairAndSfx)
{
    const std::string bytes = readFile(PeerArchive("zip"));
    const auto entries = PeerList(PeerArchive("zip"));
    const fs::path out = ScratchDir() / "tool-repaired.zip";
    {
        // The end record and part of the directory are gone.
        const fs::path damaged = ScratchDir() / "tool-damaged.zip";
        // The end record takes 22 of the 40 bytes, so the other 18 come off the last directory
        // record. The local headers and the data are whole, which is why the full list of entries
        // is expected back with exit code 0.
        writeFile(damaged, bytes.substr(0, bytes.size() - 40));
        // Removes the result of an earlier run or block, so that the unzip check can't pass on an
        // old file.
        fs::remove(out);
        const auto r = run({Tool(), "repair", damaged.string(), out.string()});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        std::string want;
        for (const auto& e : entries)
            want += "recovered\t" + e.name + "\n";
        EXPECT_EQ(r.out, want);
        EXPECT_EQ(run({"unzip", "-tq", out.string()}).exitCode, 0);
    }
    {
        // Cut inside the data of the largest entry: it is reported lost, exit 3.
        auto big = std::max_element(entries.begin(), entries.end(),
                                    [](const auto& a, const auto& b) { return a.compSize < b.compSize; });
        const fs::path damaged = ScratchDir() / "tool-cut.zip";
        // Half of the compressed size is counted on top of the entry's offset and 60 more bytes:
        // offset 1000 and size 5000 would keep the first 3560 bytes.
        writeFile(damaged, bytes.substr(0, size_t(big->offset + 60 + big->compSize / 2)));
        fs::remove(out);
        const auto r = run({Tool(), "repair", damaged.string(), out.string()});
        EXPECT_EQ(r.exitCode, 3) << r.err;
        // Searched for rather than compared as a whole, because the output may also hold lines for
        // other entries. The archive written must still pass unzip, so exit 3 means a usable but
        // partial result.
        EXPECT_NE(r.out.find("lost\t" + big->name + "\t8\n"), std::string::npos) << r.out;
        EXPECT_EQ(run({"unzip", "-tq", out.string()}).exitCode, 0);
    }
    {
        // The product variant without its end record is found without --product.
        const fs::path damaged = ScratchDir() / "tool-damaged.qwt";
        const std::string product = ToProductVariant(bytes, entries);
        // 22 bytes is an end record without a comment, so here the directory itself stays whole.
        writeFile(damaged, product.substr(0, product.size() - 22));
        const fs::path productOut = ScratchDir() / "tool-repaired.qwt";
        const auto r = run({Tool(), "repair", damaged.string(), productOut.string()});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        // The repaired file has to be in the product variant still: it is opened with --product,
        // first for a strict listing and then for a test of the contents.
        const auto l = run({Tool(), "list", productOut.string(), "--product", "--strict"});
        EXPECT_EQ(l.exitCode, 0) << l.err;
        const auto t = run({Tool(), "test", productOut.string(), "--product"});
        EXPECT_EQ(t.exitCode, 0) << t.out << t.err;
    }
    {
        const fs::path text = ScratchDir() / "tool-text.zip";
        writeFile(text, "not an archive at all");
        // The destination exists beforehand with known text, which shows that a repair that finds
        // nothing to recover doesn't create, empty or replace it.
        writeFile(out, "kept");
        const auto r = run({Tool(), "repair", text.string(), out.string()});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err.substr(0, 3), "35\t") << r.err;
        EXPECT_EQ(readFile(out), "kept");
    }
    {
        const fs::path stub = ScratchDir() / "tool-stub.bin";
        writeFile(stub, std::string(777, 'S'));
        const fs::path sfx = ScratchDir() / "tool.sfx";
        const auto r = run({Tool(), "sfx", PeerArchive("zip").string(), stub.string(), sfx.string()});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, "sfx\t" + sfx.string() + "\n");
        // unzip returns a warning code when bytes in front of the archive aren't counted in its
        // offsets, so 0 shows that they allow for the 777 bytes of the stub.
        EXPECT_EQ(run({"unzip", "-tq", sfx.string()}).exitCode, 0);
        // An archive that already has a stub is refused, and the destination must not be left
        // behind.
        const auto again = run({Tool(), "sfx", sfx.string(), stub.string(), (ScratchDir() / "twice.sfx").string()});
        EXPECT_EQ(again.exitCode, 1);
        EXPECT_EQ(again.err.substr(0, 3), "50\t") << again.err;
        EXPECT_FALSE(fs::exists(ScratchDir() / "twice.sfx"));
        const auto noStub = run({Tool(), "sfx", PeerArchive("zip").string(), (ScratchDir() / "nostub").string(), sfx.string()});
        EXPECT_EQ(noStub.exitCode, 1);
        EXPECT_EQ(noStub.err.substr(0, 3), "18\t") << noStub.err;
    }
}

}  // namespace
}  // namespace orvane::test
