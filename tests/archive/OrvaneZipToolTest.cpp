// The command-line front end against the same peer archives.
#include "ArchiveTestSupport.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cinttypes>

namespace orvane::test {
namespace {

// Builds the exact text the list command should print for these entries: name, size, compressed
// size, CRC, method, flags as four hex digits, and offset, separated by tabs. An entry with method
// 8 and flags 0x800 gives "8" and "0800". Names go in unescaped, so this only suits listings whose
// names hold no tabs, newlines or other escaped characters.
std::string Expected(const std::vector<PeerEntry>& entries)
{
    std::string out;
    char line[512];
    for (const auto& e : entries) {
        // The name stays out of the fixed buffer, so a long one cannot cut the numeric columns
        // short.
        std::snprintf(line, sizeof line, "\t%" PRId64 "\t%" PRId64 "\t%s\t%d\t%04x\t%" PRId64 "\n", e.size,
                      e.compSize, e.crc.c_str(), e.method, e.flags, e.offset);
        out += e.name + line;
    }
    return out;
}

// Each archive is listed three ways against one expected text: as made by the peer, as a product
// copy with --product, and as the same copy without it. The later blocks cover name escaping and
// the exit codes of failed calls.
TEST(OrvaneZipTool, ListsBothVariants)
{
    const std::string tool = (binDir() / "orvane-zip").string();
    for (const std::string& kind : std::vector<std::string>{"7z", "py-utf8", "stub"}) {
        SCOPED_TRACE(kind);
        const auto entries = PeerList(OraclePath(kind));
        const auto r = run({tool, "list", PeerArchive(kind).string()});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, Expected(entries));

        const auto product = ScratchDir() / ("tool-" + kind + ".qwt");
        // The entries supply the offsets of the local headers to rewrite. The four-byte signatures
        // are replaced by others of equal length, so nothing moves and the same expected listing
        // holds for the copy.
        writeFile(product, ToProductVariant(readFile(PeerArchive(kind)), entries));
        const auto p = run({tool, "list", product.string(), "--product"});
        EXPECT_EQ(p.exitCode, 0) << p.err;
        EXPECT_EQ(p.out, Expected(entries));

        // Without --product either variant is read, as every command reads it.
        const auto either = run({tool, "list", product.string(), "--strict"});
        EXPECT_EQ(either.exitCode, 0) << either.err;
        EXPECT_EQ(either.out, Expected(entries));
    }
    // Names that would break the columns are escaped.
    {
        TMemoryStream s;
        TZADirManager dm(s, true, ProductSettings());
        TDirItem it;
        // The explicit length of 20 keeps the embedded NUL, which would otherwise end the string
        // after "d". The literal is split before "1m" because a hex escape takes every hex digit
        // that follows, so \x9b would swallow the 1.
        it.Name = std::string("a\tb\\c\nd\0e\x1b[2J\x07\x08\x7f\xc2\x9b" "1m", 20);
        it.CentralDir.crc32 = 0xABCDEF01;
        // Only a directory is written, with no entry data behind it; listing needs nothing more.
        dm.CDir.SetCount(1);
        dm.CDir.SetItem(0, it);
        dm.SaveDir(true);
        const auto odd = ScratchDir() / "odd-name.qwt";
        writeFile(odd, s.Data());
        const auto r = run({tool, "list", odd.string(), "--product"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        // ESC, BEL, BS, DEL and U+009B (a terminal command of its own) arrive as text.
        EXPECT_EQ(r.out, "a\\tb\\\\c\\nd\\0e\\x1b[2J\\x07\\x08\\x7f\\u009b1m\t0\t0\tabcdef01\t0\t0800\t0\n");
    }
    const auto none = run({tool, "list", (ScratchDir() / "no-such.zip").string()});
    EXPECT_EQ(none.exitCode, 1);
    // Comparing three characters checks the number together with its tab, so a longer number such
    // as 331 would not pass.
    EXPECT_EQ(none.err.substr(0, 3), "33\t");
    // Exit code 2 marks a wrong command line, here a missing archive and an unknown option, as
    // opposed to 1 for an archive that could not be read.
    EXPECT_EQ(run({tool, "list"}).exitCode, 2);
    EXPECT_EQ(run({tool, "list", "x", "--bogus"}).exitCode, 2);
}


// Takes each kind of archive through add, test and extract by running the tool as separate
// processes, so what one command wrote must be readable by the next from the file alone. The
// encrypted kinds are also tried with a wrong password.
TEST(OrvaneZipTool, AddExtractTestWithExitCodes)
{
    namespace fs = std::filesystem;
    const std::string tool = (binDir() / "orvane-zip").string();
    const fs::path dir = ScratchDir() / "tool-add";
    fs::create_directories(dir);
    std::string text;
    for (int i = 0; text.size() < 200000; ++i)
        text += std::to_string(i) + " text\n";
    writeFile(dir / "t.txt", text);
    // An empty entry covers the case with no data to compress or encrypt.
    writeFile(dir / "e", "");
    struct Case {
        std::string label;
        std::vector<std::string> options;
    };
    for (const Case& c : std::vector<Case>{{"plain", {}},
                                           {"product", {"--product", "--level", "9"}},
                                           {"pkware", {"--password", "Secret1"}},
                                           {"aes", {"--password", "Secret1", "--aes", "256", "--zip64-always"}}}) {
        SCOPED_TRACE(c.label);
        const fs::path archive = dir / (c.label + ".zip");
        // The scratch folder may hold an archive from before; removing it makes add create a new
        // one.
        fs::remove(archive);
        std::vector<std::string> add = {tool, "add", archive.string()};
        add.insert(add.end(), c.options.begin(), c.options.end());
        add.push_back("docs/t.txt=" + (dir / "t.txt").string());
        add.push_back("e=" + (dir / "e").string());
        const auto a = run(add);
        ASSERT_EQ(a.exitCode, 0) << a.err;
        EXPECT_EQ(a.out, "added\tdocs/t.txt\nadded\te\n");
        // Only these two kinds get a password for reading. The product archive is read back
        // without --product, so its variant has to be recognised from the file.
        const bool secret = c.label == "pkware" || c.label == "aes";
        std::vector<std::string> pw = secret ? std::vector<std::string>{"--password", "Secret1"} : std::vector<std::string>{};
        auto test = std::vector<std::string>{tool, "test", archive.string()};
        test.insert(test.end(), pw.begin(), pw.end());
        const auto t = run(test);
        EXPECT_EQ(t.exitCode, 0) << t.err;
        EXPECT_EQ(t.out, "ok\tdocs/t.txt\nok\te\n");
        auto extract = std::vector<std::string>{tool, "extract", archive.string(), "docs/t.txt", (dir / "out").string()};
        extract.insert(extract.end(), pw.begin(), pw.end());
        const auto x = run(extract);
        EXPECT_EQ(x.exitCode, 0) << x.err;
        EXPECT_EQ(readFile(dir / "out"), text);
        if (secret) {
            const auto bad = run({tool, "test", archive.string(), "--password", "nope"});
            // A wrong password gives 3 from test, which checks entries, but 1 with an error number
            // from extract, which fails as a whole.
            EXPECT_EQ(bad.exitCode, 3);
            const auto badx = run({tool, "extract", archive.string(), "docs/t.txt", (dir / "out2").string(), "--password", "nope"});
            EXPECT_EQ(badx.exitCode, 1);
            EXPECT_EQ(badx.err.substr(0, 3), "67\t");
            EXPECT_FALSE(fs::exists(dir / "out2"));  // no partial output
            // The password must not be echoed in any of these outputs, whether the run succeeded
            // or failed.
            EXPECT_EQ((a.out + a.err + t.out + t.err + bad.out + bad.err + badx.err).find("Secret1"), std::string::npos);
        }
    }
    // Errors: one line with the native number, never a crash.
    const auto missing = run({tool, "test", (dir / "none.zip").string()});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_EQ(missing.err.substr(0, 3), "12\t");
    // Uses plain.zip, which the first round of the loop above left in the folder.
    const auto noEntry = run({tool, "extract", (dir / "plain.zip").string(), "absent", (dir / "o").string()});
    EXPECT_EQ(noEntry.exitCode, 1);
    EXPECT_EQ(noEntry.err.substr(0, 3), "15\t");
    // With one ENTRY=FILE argument every other must be one too; without, they are masks.
    EXPECT_EQ(run({tool, "add", (dir / "x.zip").string(), "--base-dir", dir.string(), "noequals"}).exitCode, 4);
    // Checked before the next call, which names the same archive path.
    EXPECT_FALSE(fs::exists(dir / "x.zip"));
    EXPECT_EQ(run({tool, "add", (dir / "x.zip").string(), "a=" + (dir / "e").string(), "noequals"}).exitCode, 2);
    EXPECT_EQ(run({tool, "add", (dir / "x.zip").string(), "--aes", "100", "a=b"}).exitCode, 2);
}

// A commit killed at any moment loses nothing that was stored before it: the archive is
// either the old one, byte for byte, or the complete new one.
TEST(OrvaneZipTool, KilledCommitKeepsStoredEntries)
{
    namespace fs = std::filesystem;
    const std::string tool = (binDir() / "orvane-zip").string();
    const fs::path dir = ScratchDir() / "tool-kill";
    fs::create_directories(dir);
    std::string big;
    // The product is taken in 64 bits because i passes 500000 before 6 MiB are reached, and 500000
    // * 7919 is already beyond a 32-bit int.
    for (int i = 0; big.size() < (6u << 20); ++i)
        big += std::to_string(int64_t(i) * 7919) + "\n";
    writeFile(dir / "big", big);
    writeFile(dir / "small", "stored before");
    const fs::path archive = dir / "k.zip";
    // The delays spread the kill over different moments of the run, from right after the start to
    // 0.2 seconds in; which step each one hits depends on the machine.
    for (const char* delay : {"0", "0.01", "0.03", "0.06", "0.1", "0.2"}) {
        SCOPED_TRACE(delay);
        fs::remove(archive);
        ASSERT_EQ(run({tool, "add", archive.string(), "keep=" + (dir / "small").string()}).exitCode, 0);
        const std::string before = readFile(archive);
        // The shell starts the writer in the background, kills it after the delay and waits for
        // it, so no writer is still running when the archive is read. Errors of kill are dropped
        // because the writer may already have finished.
        const std::string cmd = shellQuote(tool) + " add " + shellQuote(archive.string()) + " --level 9 new=" +
                                shellQuote((dir / "big").string()) + " >/dev/null & p=$!; sleep " + delay +
                                "; kill -9 $p 2>/dev/null; wait $p; true";
        run({"sh", "-c", cmd});
        const std::string after = readFile(archive);
        // Any difference from the old bytes counts as a finished commit, so both entries must then
        // test well; a half-written archive would fail here.
        if (after != before) {
            const auto t = run({tool, "test", archive.string()});
            EXPECT_EQ(t.out, "ok\tkeep\nok\tnew\n");
        }
        const auto x = run({tool, "extract", archive.string(), "keep", (dir / "keep.out").string()});
        EXPECT_EQ(x.exitCode, 0) << x.err;
        EXPECT_EQ(readFile(dir / "keep.out"), "stored before");
    }
    // A writer killed once its temporary exists leaves the archive as it was and the
    // temporary beside it; the next writer's open removes it.
    auto temps = [&] {
        // Names of the temporaries lying beside k.zip, recognised by their prefix.
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().filename().string().rfind(".k.zip.FC", 0) == 0)
                out.push_back(e.path().filename().string());
        return out;
    };
    // Temporaries left by the rounds above must go first, or the wait loop below would find one at
    // once and kill the new writer before it had made its own.
    for (const std::string& t : temps())
        fs::remove(dir / t);
    const std::string before = readFile(archive);
    // Polls for the temporary up to 1000 times with 0.01 seconds between, so at least 10 seconds,
    // and kills the writer as soon as one shows up or the tries run out.
    const std::string cmd = shellQuote(tool) + " add " + shellQuote(archive.string()) + " --level 9 new=" +
                            shellQuote((dir / "big").string()) + " >/dev/null & p=$!; i=0; " +
                            "while [ $i -lt 1000 ] && ! ls -a " + shellQuote(dir.string()) +
                            " | grep -q '^\\.k\\.zip\\.FC'; do sleep 0.01; i=$((i+1)); done; " +
                            "kill -9 $p 2>/dev/null; wait $p; true";
    run({"sh", "-c", cmd});
    // A writer that finished in time leaves no temporary, and then there is no interrupted state
    // to check.
    if (temps().empty())
        GTEST_SKIP() << "the writer finished before it could be killed";
    EXPECT_EQ(readFile(archive), before);
    ASSERT_EQ(run({tool, "add", archive.string(), "later=" + (dir / "small").string()}).exitCode, 0);
    EXPECT_TRUE(temps().empty());
    const auto t = run({tool, "test", archive.string()});
    EXPECT_EQ(t.exitCode, 0) << t.out;
    // Searched for rather than compared whole, because the archive may also hold "new" if the last
    // round of the loop completed its commit.
    EXPECT_NE(t.out.find("ok\tkeep\n"), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("ok\tlater\n"), std::string::npos) << t.out;
}

}  // namespace
}  // namespace orvane::test
