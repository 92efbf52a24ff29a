// Merging another archive into this one: what the peers read afterwards, the overwrite
// modes, the question, the progress with its cancel, and a failure that changes nothing.
#include "ArchiveTestSupport.h"
#include "TestSupport.h"
#include "ZipArchiver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

struct PeerFile {
    std::string name, data, time;  // time as touch -d takes it (even seconds: DOS times)
};

// An archive zip makes of the files, in their order.
fs::path ZipOf(const std::string& label, const std::vector<PeerFile>& files, const std::vector<std::string>& options = {})
{
    const fs::path dir = ScratchDir() / ("merge-src-" + label);
    fs::remove_all(dir);
    std::vector<std::string> cmd = {"zip", "-q", "-X"};
    cmd.insert(cmd.end(), options.begin(), options.end());
    const fs::path archive = ScratchDir() / ("merge-" + label + ".zip");
    fs::remove(archive);
    cmd.push_back(archive.string());
    for (const PeerFile& f : files) {
        fs::create_directories((dir / f.name).parent_path());
        writeFile(dir / f.name, f.data);
        EXPECT_EQ(run({"touch", "-d", f.time, (dir / f.name).string()}).exitCode, 0);
        cmd.push_back(f.name);
    }
    std::string script = "cd " + shellQuote(dir.string()) + " &&";
    for (const auto& a : cmd)
        script += " " + shellQuote(a);
    const auto z = run({"sh", "-c", script});
    EXPECT_EQ(z.exitCode, 0) << z.err;
    return archive;
}

// What Python's zipfile reads: one line per entry, name, date and time, the data in hex.
std::string PeerContents(const fs::path& archive, const std::string& password = {})
{
    const auto r = run({"python3", "-c",
                        "import sys,zipfile\n"
                        "z=zipfile.ZipFile(sys.argv[1])\n"
                        "if sys.argv[2]: z.setpassword(sys.argv[2].encode())\n"
                        "for i in z.infolist():\n"
                        "  print(i.filename, '%04d-%02d-%02d %02d:%02d:%02d' % i.date_time, z.read(i).hex(), sep='\\t')\n",
                        archive.string(), password});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
}

std::string Line(const PeerFile& f)
{
    return f.name + "\t" + f.time + "\t" + Hex(f.data) + "\n";
}

void PeersPass(const fs::path& archive, const std::string& password = "x")
{
    const auto u = run({"unzip", "-t", "-P", password, archive.string()});
    EXPECT_EQ(u.exitCode, 0) << u.out << u.err;
    const auto s = run({"7z", "t", "-p" + password, archive.string()});
    EXPECT_EQ(s.exitCode, 0) << s.out << s.err;
}

fs::path CopyOf(const fs::path& from, const std::string& name)
{
    const fs::path to = ScratchDir() / name;
    fs::remove(to);
    fs::copy_file(from, to);
    return to;
}

const PeerFile kOldCommon{"common.txt", "the old text\n", "2020-01-02 03:04:06"};
const PeerFile kOnlyA{"only-a.txt", "A", "2020-01-02 03:04:08"};
const PeerFile kNewCommon{"common.txt", "the new text, longer\n", "2021-05-06 07:08:10"};
const PeerFile kOnlyB{"only-b.bin", RandomBytes(3000, 7), "2021-05-06 07:08:12"};
const PeerFile kSubC{"sub/c.txt", TextBytes(20000), "2021-05-06 07:08:14"};

TEST(Merge, PeersReadTheUnionByEveryOverwriteMode)
{
    const fs::path a = ZipOf("a", {kOldCommon, kOnlyA});
    const fs::path b = ZipOf("b", {kNewCommon, kOnlyB, kSubC});
    struct Case {
        TZAOverwriteMode mode;
        bool takesB;
    };
    for (const Case c : {Case{omAlways, true}, Case{omNever, false}, Case{omIfNewer, true}, Case{omIfOlder, false}}) {
        SCOPED_TRACE(int(c.mode));
        const fs::path work = CopyOf(a, "merge-work.zip");
        {
            TZipArchiver z;
            z.SetFileName(work.string());
            z.OpenArchive();
            z.Options().OverwriteMode = c.mode;
            z.MergeWith(b.string());
            z.CloseArchive();
        }
        // The common entry stays where it was; the new ones follow in the other's order.
        EXPECT_EQ(PeerContents(work),
                  Line(c.takesB ? kNewCommon : kOldCommon) + Line(kOnlyA) + Line(kOnlyB) + Line(kSubC));
        PeersPass(work);
    }
    // Seen from the other side: b is older than nothing here, newer than a's entry.
    const fs::path work = CopyOf(b, "merge-work-b.zip");
    TZipArchiver z;
    z.SetFileName(work.string());
    z.OpenArchive();
    z.Options().OverwriteMode = omIfNewer;
    z.MergeWith(a.string());
    z.CloseArchive();
    EXPECT_EQ(PeerContents(work), Line(kNewCommon) + Line(kOnlyB) + Line(kSubC) + Line(kOnlyA));
}

TEST(Merge, EncryptedEntriesAndTheProductVariantKeepTheirBytes)
{
    // zip's PKWARE entries are copied as stored: they open with their password only.
    const fs::path a = ZipOf("plain", {kOnlyA});
    const fs::path b = ZipOf("secret", {kOnlyB, kSubC}, {"-P", "s3cret"});
    {
        TZipArchiver z;
        z.SetFileName(a.string());
        z.OpenArchive();
        z.MergeWith(b.string());
        z.CloseArchive();
    }
    PeersPass(a, "s3cret");
    EXPECT_EQ(PeerContents(a, "s3cret"), Line(kOnlyA) + Line(kOnlyB) + Line(kSubC));
    const auto wrong = run({"unzip", "-t", "-P", "nope", a.string()});
    EXPECT_NE(wrong.exitCode, 0);

    // Product-variant archives, and a ZIP archive taken into one: every record of the
    // result carries the product signatures.
    const fs::path p1 = ScratchDir() / "merge-p1.qwt", p2 = ScratchDir() / "merge-p2.qwt";
    for (const auto& [path, name] : {std::pair{p1, std::string("one.txt")}, std::pair{p2, std::string("two.txt")}}) {
        fs::remove(path);
        TZipArchiver z;
        z.SetORVANEFormat(true);
        z.SetFileName(path.string());
        z.OpenArchive();
        z.AddFromString(name, "text of " + name);
        z.CloseArchive();
    }
    TZipArchiver z;
    z.SetORVANEFormat(true);
    z.SetFileName(p1.string());
    z.OpenArchive();
    z.MergeWith(p2.string());
    z.MergeWith(ZipOf("plain2", {kOnlyA}).string());
    z.SetPassword("s3cret");
    z.MergeWith(b.string());
    z.CloseArchive();
    const std::string bytes = readFile(p1);
    EXPECT_EQ(bytes.find("PK\x03\x04"), std::string::npos);
    EXPECT_EQ(bytes.find("PK\x05\x06"), std::string::npos);
    TZipArchiver r;
    r.SetORVANEFormat(true);
    r.SetOpenCorruptedArchives(false);
    r.SetFileName(p1.string());
    r.SetPassword("s3cret");
    r.OpenArchive(kFileModeReadOnlyShared);
    std::vector<std::string> names;
    for (int i = 0; i < r.DirManager()->CDir.Count(); ++i) {
        names.push_back(r.DirManager()->CDir.GetItemPtr(i)->Name);
        TMemoryStream out;
        EXPECT_TRUE(r.ExtractItem(i, out, 0, 0)) << names.back();
    }
    EXPECT_EQ(names, (std::vector<std::string>{"one.txt", "two.txt", "only-a.txt", "only-b.bin", "sub/c.txt"}));
    // Nothing of the other archive's own stub or directory came along.
    const auto strict = run({(binDir() / "orvane-zip").string(), "test", p1.string(), "--product", "--password", "s3cret"});
    EXPECT_EQ(strict.exitCode, 0) << strict.out << strict.err;
}

TEST(Merge, QuestionProgressCancelAndFailureLeaveTheRest)
{
    const fs::path a = ZipOf("q-a", {kOldCommon, kOnlyA});
    const fs::path b = ZipOf("q-b", {kOnlyB, kNewCommon, kSubC});

    // A refusal in the question ends the merge there; what came before it stays.
    {
        const fs::path work = CopyOf(a, "merge-q.zip");
        TZipArchiver z;
        z.SetFileName(work.string());
        z.OpenArchive();
        z.Options().OverwriteMode = omPrompt;
        std::vector<std::pair<std::string, std::string>> asked;
        z.OnConfirmOverwrite = [&](TZABaseArchiver&, const std::string& source, std::string& dest, bool& confirm) {
            asked.emplace_back(source, dest);
            confirm = false;
        };
        z.MergeWith(b.string());
        z.CloseArchive();
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].first, b.string() + "\\common.txt");
        EXPECT_EQ(asked[0].second, work.string() + "\\common.txt");
        EXPECT_EQ(PeerContents(work), Line(kOldCommon) + Line(kOnlyA) + Line(kOnlyB));
    }
    // Progress: the merge's own events, with the other archive's name; a cancel in the
    // middle leaves the archive byte for byte as it was.
    for (bool cancelMidway : {false, true}) {
        SCOPED_TRACE(cancelMidway);
        const fs::path work = CopyOf(a, "merge-p.zip");
        const std::string before = readFile(work);
        TZipArchiver z;
        z.SetFileName(work.string());
        z.OpenArchive();
        std::vector<std::string> seen;
        std::string backslashed = b.string();
        std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
        z.OnFileProgress = [&](TZABaseArchiver&, const std::string& name, double pct, TZAProcessOperation op,
                               TZAProgressPhase phase, bool& cancel) {
            if (op != poMerge)
                return;
            EXPECT_EQ(name, backslashed);
            seen.push_back(std::to_string(int(phase)) + ":" + std::to_string(int(pct)));
            if (cancelMidway && phase == ppProcess && pct > 0)
                cancel = true;
        };
        z.MergeWith(b.string());
        z.CloseArchive();
        ASSERT_GE(seen.size(), 4u);
        EXPECT_EQ(seen.front(), "0:0");
        EXPECT_EQ(seen.back(), "2:100");
        if (cancelMidway)
            EXPECT_EQ(readFile(work), before);
        else
            EXPECT_EQ(PeerContents(work), Line(kNewCommon) + Line(kOnlyA) + Line(kOnlyB) + Line(kSubC));
    }
    // An entry of the other archive whose record is not where its directory says: the
    // merge fails with the entry's native error and takes nothing in; merging an archive
    // with itself changes nothing either.
    {
        std::string damaged = readFile(b);
        const size_t cd = damaged.rfind(std::string("PK\x01\x02", 4));  // the last entry's directory record
        ASSERT_NE(cd, std::string::npos);
        // Into the directory: no other record shares its bytes (that would refuse the whole
        // directory), but no local header is there.
        const auto inside = uint32_t(damaged.find(std::string("PK\x01\x02", 4)));
        std::memcpy(&damaged[cd + 42], &inside, 4);
        const fs::path bad = ScratchDir() / "merge-bad.zip";
        writeFile(bad, damaged);
        const fs::path work = CopyOf(a, "merge-f.zip");
        const std::string before = readFile(work);
        TZipArchiver z;
        z.SetFileName(work.string());
        z.OpenArchive();
        try {
            z.MergeWith(bad.string());
            ADD_FAILURE() << "merged a damaged record";
        } catch (const EZAException& e) {
            EXPECT_EQ(e.NativeError, 8);
        }
        z.MergeWith(work.string());
        z.CloseArchive();
        EXPECT_EQ(readFile(work), before);
    }
}

TEST(Merge, ToolReportsEachEntryOfTheOther)
{
    const std::string tool = (binDir() / "orvane-zip").string();
    const fs::path a = ZipOf("t-a", {kOldCommon, kOnlyA});
    const fs::path b = ZipOf("t-b", {kNewCommon, kOnlyB});
    const fs::path work = CopyOf(a, "merge-tool.zip");
    const auto kept = run({tool, "merge", work.string(), b.string(), "--overwrite", "never"});
    EXPECT_EQ(kept.exitCode, 0) << kept.err;
    EXPECT_EQ(kept.out, "kept\tcommon.txt\nmerged\tonly-b.bin\n");
    EXPECT_EQ(PeerContents(work), Line(kOldCommon) + Line(kOnlyA) + Line(kOnlyB));
    PeersPass(work);
    const auto all = run({tool, "merge", work.string(), b.string()});
    EXPECT_EQ(all.exitCode, 0) << all.err;
    EXPECT_EQ(all.out, "merged\tcommon.txt\nmerged\tonly-b.bin\n");
    EXPECT_EQ(PeerContents(work), Line(kNewCommon) + Line(kOnlyA) + Line(kOnlyB));

    const std::string before = readFile(work);
    EXPECT_EQ(run({tool, "merge", work.string(), b.string(), "--overwrite", "sometimes"}).exitCode, 2);
    EXPECT_EQ(run({tool, "merge", work.string()}).exitCode, 2);
    const auto missing = run({tool, "merge", work.string(), (ScratchDir() / "no-such.zip").string()});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_EQ(missing.err.substr(0, 3), "12\t");
    EXPECT_EQ(readFile(work), before);
}

}  // namespace
}  // namespace orvane::test
