// orvane-zip's choice between the single-entry forms and the batch forms.
#include "ArchiveTestSupport.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <set>

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

TEST(ZipBatchTool, SingleEntryAndBatchFormsOfExtract)
{
    TempDir dir;
    const std::string tool = (binDir() / "orvane-zip").string();
    fs::create_directories(dir / "tree/docs");
    writeFile(dir / "tree/docs/t.txt", "text");
    writeFile(dir / "tree/e", "e");
    const std::string archive = (dir / "a.zip").string();
    // The archive gets three entries: docs/, docs/t.txt and e. The folder entry shows up again in
    // the output of the test command below.
    ASSERT_EQ(run({tool, "add", archive, "--base-dir", (dir / "tree").string(), "--recurse", "*"}).exitCode, 0);
    // Runs the tool from inside the given folder, creating it first, so relative output paths land
    // there. Each case uses a folder of its own, so no file from an earlier one can satisfy a
    // check. The exec replaces the shell, and the exit code is the tool's own.
    auto in = [&](const fs::path& cwd, const std::vector<std::string>& args) {
        std::string cmd = "mkdir -p " + shellQuote(cwd.string()) + " && cd " + shellQuote(cwd.string()) + " && exec";
        for (const std::string& a : args)
            cmd += " " + shellQuote(a);
        return run({"sh", "-c", cmd});
    };
    // NAME OUT, OUT no entry and no folder: the entry's bytes into the file OUT.
    const auto single = in(dir / "c1", {tool, "extract", archive, "docs/t.txt", "copy.txt"});
    EXPECT_EQ(single.exitCode, 0) << single.err;
    EXPECT_EQ(single.out, "extracted\tdocs/t.txt\n");
    EXPECT_EQ(readFile(dir / "c1/copy.txt"), "text");
    // Two entries: both extracted below the current folder.
    const auto two = in(dir / "c2", {tool, "extract", archive, "docs/t.txt", "e"});
    EXPECT_EQ(two.exitCode, 0) << two.err;
    EXPECT_EQ(readFile(dir / "c2/docs/t.txt"), "text");
    EXPECT_EQ(readFile(dir / "c2/e"), "e");
    // --dest makes it a batch whatever the rest.
    const auto dest = in(dir / "c3", {tool, "extract", archive, "--dest", "out", "e"});
    EXPECT_EQ(dest.out, "extracted\te\n");
    EXPECT_EQ(readFile(dir / "c3/out/e"), "e");
    // Add: an ENTRY=FILE argument makes the single-entry form.
    const auto old = run({tool, "add", (dir / "b.zip").string(), "x=" + (dir / "tree/e").string()});
    EXPECT_EQ(old.out, "added\tx\n");
    // Test with masks checks the matching entries only.
    const auto t = run({tool, "test", archive, "docs/*"});
    // The mask also matches the folder entry itself, while "e" is not reported at all.
    EXPECT_EQ(t.out, "ok\tdocs/\nok\tdocs/t.txt\n");
    // Commands without an archive or masks are usage errors.
    EXPECT_EQ(run({tool, "delete", archive}).exitCode, 2);
    EXPECT_EQ(run({tool, "move"}).exitCode, 2);
    // Exit code 2 also covers an option the command does not take, as here, and an unknown value
    // for a known option, as in the next check.
    EXPECT_EQ(run({tool, "update", archive, "--dest", "x"}).exitCode, 2);
    EXPECT_EQ(run({tool, "extract", archive, "--overwrite", "sometimes"}).exitCode, 2);
}

TEST(ZipBatchTool, FoldersAddedWithAPasswordStayInTheClear)
{
    // A folder entry has no data to encrypt; 7z and unzip reject one that claims to be.
    TempDir dir;
    const std::string tool = (binDir() / "orvane-zip").string();
    fs::create_directories(dir / "tree/sub");
    writeFile(dir / "tree/sub/f.txt", "secret text");
    const fs::path archive = dir / "a.zip";
    // With --aes the entries use AES-256; with the password alone they get the classic PKZIP
    // cipher.
    for (const std::vector<std::string>& cipher : {std::vector<std::string>{"--aes", "256"}, std::vector<std::string>{}}) {
        // Otherwise the second round would add to the archive of the first.
        fs::remove(archive);
        std::vector<std::string> args = {tool, "add", archive.string(), "--password", "pw", "--base-dir",
                                         (dir / "tree").string(), "--recurse"};
        args.insert(args.end(), cipher.begin(), cipher.end());
        args.push_back("*");
        const auto added = run(args);
        ASSERT_EQ(added.exitCode, 0) << added.err;
        int folders = 0, files = 0;
        for (const PeerEntry& e : PeerList(archive)) {
            if (e.name.ends_with("/")) {
                ++folders;
                EXPECT_EQ(e.method, 0) << e.name;
                // Bit 0 of the flags marks an entry as encrypted; it must be clear for the folder
                // and set for the file.
                EXPECT_EQ(e.flags & 1, 0) << e.name;
            } else {
                ++files;
                // For AES entries ZIP records method 99 and keeps the real method in an extra
                // field. The classic cipher leaves the method visible, here 8 for deflate.
                EXPECT_EQ(e.method, cipher.empty() ? 8 : 99) << e.name;
                EXPECT_EQ(e.flags & 1, 1) << e.name;
            }
        }
        // The exact counts make sure that both branches of the loop ran; an empty listing would
        // otherwise pass.
        EXPECT_EQ(folders, 1);
        EXPECT_EQ(files, 1);
        const auto tested = run({"7z", "t", "-ppw", archive.string()});
        EXPECT_EQ(tested.exitCode, 0) << tested.out;
    }
}

TEST(ZipBatchTool, RecurseTakesAFolderWithItsTreeAsZipDoes)
{
    TempDir dir;
    const std::string tool = (binDir() / "orvane-zip").string();
    fs::create_directories(dir / "F/sub/deeper");
    writeFile(dir / "F/a.txt", "a");
    writeFile(dir / "F/sub/b.txt", "b");
    writeFile(dir / "F/sub/deeper/c.txt", "c");
    writeFile(dir / "other.txt", "not asked for");
    // A set, because the tool and zip may list the same entries in a different order.
    auto names = [](const fs::path& archive) {
        std::set<std::string> out;
        for (const PeerEntry& e : PeerList(archive))
            out.insert(e.name);
        return out;
    };
    const fs::path peer = dir / "peer.zip";
    // Run from the parent of F, so the names start with "F/" just as --base-dir makes them for the
    // tool. The result is the reference for both masks.
    const auto z = run({"sh", "-c", "cd " + shellQuote(dir.path().string()) + " && zip -q -r peer.zip F"});
    ASSERT_EQ(z.exitCode, 0) << z.err;
    for (const std::string& mask : {std::string("F"), std::string("F/")}) {
        SCOPED_TRACE(mask);
        const fs::path ours = dir / "ours.zip";
        fs::remove(ours);
        const auto a = run({tool, "add", ours.string(), "--base-dir", dir.path().string(), "--recurse", mask});
        ASSERT_EQ(a.exitCode, 0) << a.err;
        // Equal sets mean that the folder entries match as well as the files, and that other.txt
        // was not picked up.
        EXPECT_EQ(names(ours), names(peer));
        const auto t = run({"unzip", "-t", ours.string()});
        EXPECT_EQ(t.exitCode, 0) << t.out;
    }
    // Without --recurse the folder is no file: nothing matched.
    EXPECT_EQ(run({tool, "add", (dir / "flat.zip").string(), "--base-dir", dir.path().string(), "F"}).exitCode, 4);
}

}  // namespace
}  // namespace orvane::test
