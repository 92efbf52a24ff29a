// The archiver component end to end: what it writes passes the peers, what the peers
// write it reads, and a failed or cancelled update leaves the archive as it was.
#include "ArchiveTestSupport.h"
#include "TestSupport.h"
#include "ZipArchiver.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

// Entries every written archive holds: text, random (incompressible), empty, UTF-8 name,
// a nested folder, and more than one read buffer of the fastest mode.
const std::vector<std::pair<std::string, std::string>>& Contents()
{
    // Built once, on the first call, so the loop that writes the entries and the loop that reads
    // them back compare the same strings. The size of big.txt is 0x80000 + 777 = 525065 bytes.
    static const std::vector<std::pair<std::string, std::string>> c = {
        {"a.txt", TextBytes(70000)},
        {"dir/sub/r.bin", RandomBytes(40000, 1)},
        {"empty", ""},
        {"n\xC3\xBC\xE2\x82\xAC.txt", "euro"},
        {"big.txt", TextBytes(0x80000 + 777)},
    };
    return c;
}

// Collects one entry in memory. Exceptions from ExtractToStream pass through to the caller, which
// the wrong-password check below relies on to read the error number.
std::string Extract(TZABaseArchiver& z, const std::string& name)
{
    TMemoryStream out;
    z.ExtractToStream(name, out);
    return out.Data();
}

// One way of writing an archive. The label goes into both the file name and the test name, so it
// must be unique. The crypto field also decides which peers run: a case without a password must
// carry caPkzipClassic, or unzip and Python are skipped for it.
struct WriteCase {
    std::string label;
    int level;
    std::string password;
    TZACryptoAlgorithm crypto;
    TZip64Mode zip64;
};

class Written : public ::testing::TestWithParam<WriteCase> {};

TEST_P(Written, PassesPeersAndReadsBack)
{
    const WriteCase& c = GetParam();
    const fs::path path = ScratchDir() / ("w-" + c.label + ".zip");
    // A file left by an earlier run would be opened and extended rather than created, so the test
    // would no longer start from nothing.
    fs::remove(path);
    {
        // The writer lives in its own block, so it is closed and destroyed before any other
        // program opens the file.
        TZipArchiver z;
        z.SetFileName(path.string());
        z.SetCompressionMode(uint8_t(c.level));
        z.SetPassword(c.password);
        z.SetEncryptionMethod(c.crypto);
        z.SetZip64Mode(c.zip64);
        z.OpenArchive();
        // All five entries go into one update and are committed together by EndUpdate.
        z.BeginUpdate();
        for (const auto& [name, data] : Contents())
            z.AddFromString(name, data);  // ASCII/UTF-8 test data stay byte for byte
        z.EndUpdate();
        z.CloseArchive();
    }
    // With a bare "-p" 7z would ask for the password on the terminal and the test would hang. The
    // "x" is ignored by entries that are not encrypted.
    const std::string pw = c.password.empty() ? "x" : c.password;
    const auto sevenZ = run({"7z", "t", "-p" + pw, path.string()});
    EXPECT_EQ(sevenZ.exitCode, 0) << sevenZ.out << sevenZ.err;
    // Python's zipfile decrypts the classic PKZIP cipher but not AES, and unzip is held to the
    // same set, so AES cases are judged by 7z alone. Cases without a password come through here
    // too, since they carry caPkzipClassic.
    if (c.crypto == caPkzipClassic) {
        const auto unzip = run({"unzip", "-t", "-P", pw, path.string()});
        EXPECT_EQ(unzip.exitCode, 0) << unzip.out << unzip.err;
        // testzip returns the name of the first bad entry, or None when all of them pass. A name
        // becomes exit code 1, and an uncaught exception also ends Python with a nonzero code.
        const auto py = run({"python3", "-c",
                             "import sys,zipfile\nz=zipfile.ZipFile(sys.argv[1])\nz.setpassword(sys.argv[2].encode())\n"
                             "sys.exit(0 if z.testzip() is None else 1)",
                             path.string(), pw});
        EXPECT_EQ(py.exitCode, 0) << py.err;
    }
    // A fresh archiver gets the file name and the password but neither level, cipher nor Zip64
    // mode: it has to learn those from the archive itself.
    TZipArchiver r;
    r.SetFileName(path.string());
    r.SetPassword(c.password);
    r.OpenArchive();
    for (const auto& [name, data] : Contents())
        EXPECT_EQ(Extract(r, name), data) << name;
}

// The cases cover levels 0, 1, 6 and 9 and give each AES key size a different level, so encryption
// is tried over stored as well as deflated data. zmAlways asks for Zip64 on entries far below 4
// GiB, which tests that format without huge files.
INSTANTIATE_TEST_SUITE_P(
    Archiver, Written,
    ::testing::Values(WriteCase{"stored", 0, "", caPkzipClassic, zmAuto}, WriteCase{"fast", 1, "", caPkzipClassic, zmAuto},
                      WriteCase{"max", 9, "", caPkzipClassic, zmAuto},
                      WriteCase{"zip64", 6, "", caPkzipClassic, zmAlways},
                      WriteCase{"pkware", 6, "s3cr3t!", caPkzipClassic, zmAuto},
                      WriteCase{"pkware-stored", 0, "pw", caPkzipClassic, zmAuto},
                      WriteCase{"aes128", 6, "pw", caAES_128, zmAuto}, WriteCase{"aes192", 1, "pw", caAES_192, zmAuto},
                      WriteCase{"aes256", 0, "pw", caAES_256, zmAuto}),
    [](const auto& info) { return info.param.label == "zip64" ? std::string("zip64") : [&] {
        // GoogleTest accepts only letters, digits and underscores in a parameterized test name, so
        // "pkware-stored" becomes "pkware_stored". Two labels that differ only in '-' against '_'
        // would collide.
        std::string s = info.param.label;
        for (char& ch : s)
            if (ch == '-')
                ch = '_';
        return s;
    }(); });

TEST(Archiver, ReadsWhatPeersWrite)
{
    // The source tree has one compressible file, one random file in a subfolder and one empty
    // file, and the three Extract calls below expect exactly these.
    const fs::path dir = ScratchDir() / "peer-src";
    fs::create_directories(dir / "d");
    const std::string text = TextBytes(90000), random = RandomBytes(30000, 7);
    writeFile(dir / "t.txt", text);
    writeFile(dir / "d" / "r.bin", random);
    writeFile(dir / "e", "");
    struct Peer {
        std::string label;
        std::vector<std::string> argv;  // archive path appended by the case
        std::string password;
    };
    // The options end where the archive path is expected, because both zip and 7z take the archive
    // first and the files after it. An empty password marks an unencrypted archive and skips the
    // wrong-password check.
    const std::vector<Peer> peers = {
        {"zip-e", {"zip", "-q", "-r", "-P", "pw"}, "pw"},
        {"7z-aes256", {"7z", "a", "-tzip", "-mem=AES256", "-ppw"}, "pw"},
        {"7z-aes128", {"7z", "a", "-tzip", "-mem=AES128", "-ppw"}, "pw"},
        {"zip-stored", {"zip", "-q", "-r", "-0"}, ""},
    };
    for (const Peer& p : peers) {
        SCOPED_TRACE(p.label);
        const fs::path archive = ScratchDir() / ("peer-" + p.label + ".zip");
        // Both zip and "7z a" update an archive that already exists, so a leftover would mix old
        // entries into the result.
        fs::remove(archive);
        // Peers store the paths as given: run them from inside the tree.
        std::string cmd = "cd " + shellQuote(dir.string()) + " &&";
        // Each argument is quoted by itself, so the shell passes it on as one word. The cd happens
        // in the child shell and leaves the working folder of the test process alone.
        for (const std::string& a : p.argv)
            cmd += " " + shellQuote(a);
        cmd += " " + shellQuote(archive.string()) + " t.txt d/r.bin e >/dev/null";
        // An assertion rather than an expectation: without the peer's archive the checks below
        // would have nothing to read.
        ASSERT_EQ(run({"sh", "-c", cmd}).exitCode, 0);
        TZipArchiver z;
        z.SetFileName(archive.string());
        z.SetPassword(p.password);
        z.OpenArchive();
        EXPECT_EQ(Extract(z, "t.txt"), text);
        EXPECT_EQ(Extract(z, "d/r.bin"), random);
        EXPECT_EQ(Extract(z, "e"), "");
        if (!p.password.empty()) {
            // The archive stays open while the password changes, so this also shows that the
            // password set last is the one used for the next extraction. Error 67 is the expected
            // answer; ADD_FAILURE records a miss without leaving the loop, so the remaining peers
            // still run.
            z.SetPassword("wrong");
            try {
                Extract(z, "t.txt");
                ADD_FAILURE() << "a wrong password extracted";
            } catch (const EZAException& e) {
                EXPECT_EQ(e.NativeError, 67);
            }
        }
    }
}

// The product variant: its own signatures; with them swapped back it is a plain ZIP.
TEST(Archiver, ProductVariantIsZipWithItsSignatures)
{
    TMemoryStream s;
    {
        TZipArchiver z;
        z.SetORVANEFormat(true);
        // The second argument true starts a new archive on the stream; the later open with false
        // reads an existing one.
        z.OpenArchive(s, true);
        z.AddFromString("one.txt", TextBytes(5000));
        z.AddFromString("two/2.bin", RandomBytes(3000, 3));
        z.CloseArchive();
    }
    std::string bytes = s.Data();
    ASSERT_EQ(bytes.substr(0, 4), "QWTF");
    // The end record is 22 bytes long when the archive has no comment, so it starts 22 bytes
    // before the end.
    ASSERT_EQ(bytes.substr(bytes.size() - 22, 4), "QWTD");
    TMemoryStream copy(bytes);  // a caller's stream outlives the archiver on it
    TZipArchiver r;
    r.SetORVANEFormat(true);
    r.OpenArchive(copy, false);
    EXPECT_EQ(Extract(r, "one.txt"), TextBytes(5000));
    // Swap back: every "QWTF" at a local header and the end record's "QWTD".
    for (int i = 0; i < r.DirManager()->CDir.Count(); ++i)
        bytes.replace(size_t(r.DirManager()->CDir.GetItemPtr(i)->LocalHeaderOffset()), 4, "PK\x03\x04");
    // Both signatures are replaced by others of four bytes, so no offset in the archive moves. The
    // central records are left as written, and unzip accepts them.
    bytes.replace(bytes.size() - 22, 4, "PK\x05\x06");
    const fs::path zip = ScratchDir() / "product-swapped.zip";
    writeFile(zip, bytes);
    const auto unzip = run({"unzip", "-t", zip.string()});
    EXPECT_EQ(unzip.exitCode, 0) << unzip.out;
}

// A stream that gives up after some bytes: a source that fails in the middle of a commit.
class FailingStream : public TMemoryStream {
public:
    using TMemoryStream::TMemoryStream;
    // Delivers the first 1000 bytes and then reports the end of the data, while the stream itself
    // holds more. The min keeps one large read from crossing the limit: at position 600 a request
    // for 1000 bytes is cut to 400.
    int64_t Read(void* b, int64_t n) override
    {
        if (Position() >= 1000)
            return 0;
        return TMemoryStream::Read(b, std::min<int64_t>(n, 1000 - Position()));
    }
};

TEST(Archiver, FailedOrCancelledCommitLeavesArchiveUntouched)
{
    const fs::path path = ScratchDir() / "rollback.zip";
    fs::remove(path);
    {
        // There is no BeginUpdate here, so each add is committed by itself, and no CloseArchive
        // either: the file must be complete once the archiver is destroyed, because its bytes are
        // the reference for every round below.
        TZipArchiver z;
        z.SetFileName(path.string());
        z.OpenArchive();
        z.AddFromString("keep1", TextBytes(3000));
        z.AddFromString("keep2", RandomBytes(2000, 5));
    }
    const std::string before = readFile(path);
    // The four ways to break a commit: the source of a new entry runs dry, the user cancels at the
    // start, the user cancels while data is processed, or the source of a replacement for a stored
    // entry runs dry.
    enum Kind { FailingSource, CancelAtStart, CancelInData, ReplaceFirstFails };
    for (Kind kind : {FailingSource, CancelAtStart, CancelInData, ReplaceFirstFails}) {
        SCOPED_TRACE(int(kind));
        TZipArchiver z;
        z.SetFileName(path.string());
        z.OpenArchive();
        FailingStream bad(RandomBytes(5000, 9));
        TMemoryStream good(TextBytes(0x90000));
        bool threw = false;
        if (kind == CancelAtStart)
            z.OnOverallProgress = [](TZABaseArchiver&, double, TZAProcessOperation, TZAProgressPhase ph, bool& c) {
                // The callback cancels by setting c, here in the start phase and in no other.
                c = ph == ppStart;
            };
        if (kind == CancelInData)
            z.OnFileProgress = [](TZABaseArchiver&, const std::string&, double, TZAProcessOperation, TZAProgressPhase ph,
                                  bool& c) { c = ph == ppProcess; };
        try {
            z.BeginUpdate();
            z.AddFromStream("new-good", good, false);
            // The bad source comes second, so a good entry has already been added when it fails.
            // The two cancel kinds use the good stream for both entries, so a read error cannot be
            // mistaken for the cancellation.
            z.AddFromStream(kind == ReplaceFirstFails ? "keep1" : "new-bad", kind == CancelAtStart || kind == CancelInData ? good : bad,
                            false);
            z.EndUpdate();
        } catch (const EZAException& e) {
            threw = true;
            EXPECT_EQ(e.NativeError, 34) << e.what();
        }
        // A failed source surfaces as an exception with error 34, whereas a cancelled update
        // returns normally. Callers therefore cannot tell from the lack of an exception that their
        // entries were stored.
        EXPECT_EQ(threw, kind == FailingSource || kind == ReplaceFirstFails);
        // The directory shows what the file holds; no pending entry survives as stored.
        ASSERT_EQ(z.DirManager()->CDir.Count(), 2);
        z.OnFileProgress = nullptr;  // it would cancel the extraction too
        // For ReplaceFirstFails this proves that the old content of keep1 is still there and not
        // the first part of its replacement.
        EXPECT_EQ(Extract(z, "keep1"), TextBytes(3000));
        z.CloseArchive();
        // Compared inside EXPECT_TRUE so that a mismatch does not print two binary archives.
        EXPECT_TRUE(readFile(path) == before);
        // A commit that was given up must not leave its temporary file, recognised by ".FC" in the
        // name, beside the archive.
        for (const auto& e : fs::directory_iterator(path.parent_path()))
            EXPECT_EQ(e.path().filename().string().find(".FC"), std::string::npos) << e.path();
    }
}

TEST(Archiver, AppendingLeavesStoredRecordsInPlace)
{
    for (bool onFile : {true, false}) {
        SCOPED_TRACE(onFile);
        const fs::path path = ScratchDir() / "append.zip";
        fs::remove(path);
        TMemoryStream mem;
        // Opens the archive of either kind, new or existing. For the stream an empty one means
        // create, so round 0 creates it and later rounds, like the final reader, open what is
        // there.
        auto open = [&](TZipArchiver& z) {
            if (onFile) {
                z.SetFileName(path.string());
                z.OpenArchive();
            } else {
                z.OpenArchive(mem, mem.Size() == 0);
            }
        };
        auto bytes = [&] { return onFile ? readFile(path) : mem.Data(); };
        std::vector<std::string> names;
        for (int round = 0; round < 3; ++round) {
            // A new archiver each round has to work from the stored bytes, not from what a
            // previous one remembered.
            TZipArchiver z;
            open(z);
            // Taken before the add: this is where the stored records end and the old central
            // directory begins, and so where the next entry should go.
            const int64_t dirOffset = z.DirManager()->CentralDirOffset;
            const std::string old = bytes();
            const std::string name = "e" + std::to_string(round);
            z.AddFromString(name, TextBytes(1000 + round));
            names.push_back(name);
            // Read before CloseArchive: an add outside BeginUpdate has already been committed when
            // it returns.
            const std::string now = bytes();
            if (round > 0) {
                // Everything below the old directory must be byte for byte the same, and the new
                // local header must take the directory's former place. Round 0 is left out because
                // it has no stored records. New entries go to the end of the directory, so the one
                // added in a round has that round's number as its index.
                EXPECT_EQ(now.substr(0, size_t(dirOffset)), old.substr(0, size_t(dirOffset)));
                EXPECT_EQ(z.DirManager()->CDir.GetItemPtr(round)->LocalHeaderOffset(), dirOffset);
            }
            z.CloseArchive();
        }
        TZipArchiver r;
        open(r);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(Extract(r, names[size_t(i)]), TextBytes(1000 + size_t(i)));
    }
}

TEST(Archiver, UpdatesNestAndCancelDropsPendingEntries)
{
    TMemoryStream s;
    TZipArchiver z;
    z.OpenArchive(s, true);
    // Creating an archive on a stream writes the 22-byte end record at once, so this size means
    // that no entry has been committed.
    EXPECT_EQ(s.Size(), 22);
    z.BeginUpdate();
    z.BeginUpdate();
    z.AddFromString("a", "1");
    z.EndUpdate();
    EXPECT_EQ(s.Size(), 22);  // the inner end commits nothing
    z.EndUpdate();
    EXPECT_GT(s.Size(), 22);
    const std::string committed = s.Data();
    z.BeginUpdate();
    z.AddFromString("b", "2");
    z.CancelUpdate();
    z.EndUpdate();  // nothing: the count is 0
    EXPECT_EQ(z.DirManager()->CDir.Count(), 1);
    z.AddFromString("c", "3");  // a later update must not take "b" for a stored entry
    EXPECT_EQ(Extract(z, "a"), "1");
    EXPECT_EQ(Extract(z, "c"), "3");
    // "a" and "c" are left; the cancelled "b" has not come back with the later commit.
    EXPECT_EQ(z.DirManager()->CDir.Count(), 2);
}

TEST(Archiver, ReadOnlyOpenRefusesUpdatesAndCommitKeepsPermissions)
{
    const fs::path path = ScratchDir() / "perm.zip";
    fs::remove(path);
    {
        TZipArchiver z;
        z.SetFileName(path.string());
        z.OpenArchive();
        z.AddFromString("a", "1");
    }
    // Sets the mode to 0644 explicitly. Since the commit below replaces the file by rename, the
    // new file would bring its own mode unless the old one is carried over.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    {
        TZipArchiver z;
        z.SetFileName(path.string());
        z.OpenArchive();
        z.AddFromString("b", "2");  // committed through a new file renamed into place
    }
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    TZipArchiver r;
    r.SetFileName(path.string());
    r.OpenArchive(kFileModeReadOnlyShared);
    EXPECT_EQ(Extract(r, "b"), "2");
    try {
        // The refusal comes from BeginUpdate itself, with error 32, before any entry is given.
        r.BeginUpdate();
        ADD_FAILURE();
    } catch (const EZAException& e) {
        EXPECT_EQ(e.NativeError, 32);
    }
}

TEST(Archiver, NewFileArchiveClosedUnchangedHoldsOneEndRecord)
{
    for (bool product : {false, true}) {
        const fs::path path = ScratchDir() / "empty-new.zip";
        fs::remove(path);
        TZipArchiver z;
        z.SetORVANEFormat(product);
        z.SetFileName(path.string());
        z.OpenArchive();
        // Unlike a stream, a new file stays empty after opening; the end record is written when
        // the archive is closed, even if nothing was added.
        EXPECT_EQ(fs::file_size(path), 0u);
        z.CloseArchive();
        const std::string b = readFile(path);
        ASSERT_EQ(b.size(), 22u);
        EXPECT_EQ(b.substr(0, 4), product ? std::string("QWTD") : std::string("PK\x05\x06"));
    }
}

TEST(Archiver, EntryFieldsRangesAndSearch)
{
    TMemoryStream s;
    TZipArchiver z;
    z.OpenArchive(s, true);
    const std::string big = TextBytes(0x250000);
    z.BeginUpdate();
    z.AddFromString("docs/big.txt", big);
    z.AddFromString("docs/b.dat", "");
    z.AddFromStreamNoCompress("raw.bin", *std::make_unique<TMemoryStream>(std::string("stored bytes")));
    z.EndUpdate();

    // Entries keep the order in which they were added, so index 1 is docs/b.dat. An empty entry is
    // recorded as stored, with method 0 and no data, although compression is on.
    const TDirItem& empty = *z.DirManager()->CDir.GetItemPtr(1);
    EXPECT_EQ(empty.CentralDir.compMethod, 0);
    EXPECT_EQ(empty.CentralDir.compSize, 0u);
    EXPECT_EQ(empty.CentralDir.crc32, 0u);

    int64_t size = 0;
    const int64_t pos = z.GetFilePosition("raw.bin", size);
    EXPECT_EQ(size, 12);
    // Held at level 0 the entry is deflate's one stored block: a 5-byte block header first.
    EXPECT_EQ(s.Data().substr(size_t(pos) + 5, 12), "stored bytes");
    // A name that is not found gives -1 and also resets size, which still held 12 from the call
    // before.
    EXPECT_EQ(z.GetFilePosition("missing", size), -1);
    EXPECT_EQ(size, 0);

    struct Range {
        int64_t start;
        int32_t count;
    };
    // The ranges start at the beginning, near it, 3 bytes before the 1 MiB mark so that 6 of the 9
    // bytes lie beyond it, and past 2 MiB. All end inside the 0x250000 bytes of the entry, as
    // substr would otherwise return less than the buffer holds.
    for (const Range r : {Range{0, 10}, Range{5, 100}, Range{0x100000 - 3, 9}, Range{0x200000 + 17, 4000}}) {
        std::string buf(size_t(r.count), '\0');
        z.ExtractToBuffer("docs/big.txt", buf.data(), r.count, r.start);
        EXPECT_EQ(buf, big.substr(size_t(r.start), size_t(r.count))) << r.start;
    }
    std::string text;
    z.ExtractToString("raw.bin", text);
    EXPECT_EQ(text, "stored bytes");

    struct Find {
        std::string mask;
        std::vector<std::string> hits;
    };
    // The expected hits fix the matching rules: a mask without a folder also finds entries inside
    // folders, a backslash counts as a slash, and case is ignored. The reported FileName leaves
    // out the folder, and hits come in directory order.
    for (const Find& f : {Find{"*.txt", {"big.txt"}}, Find{"docs\\*", {"big.txt", "b.dat"}}, Find{"RAW.BIN", {"raw.bin"}},
                          Find{"docs/b.dat", {"b.dat"}}, Find{"nothing*", {}}}) {
        std::vector<std::string> got;
        TZAArchiveItem item;
        for (bool ok = z.FindFirst(f.mask, item, kDefaultSearchAttr, {}); ok; ok = z.FindNext(item))
            got.push_back(item.FileName);
        EXPECT_EQ(got, f.hits) << f.mask;
    }
    try {
        TMemoryStream out;
        z.ExtractToStream("nope", out);
        ADD_FAILURE();
    } catch (const EZAException& e) {
        // Asking for a name the archive does not hold is error 15, not an empty result.
        EXPECT_EQ(e.NativeError, 15);
    }
}

// The calls that store one entry uncompressed leave the caller's compression as it was:
// the next ordinary entry is deflated (before, it was stored: the method stayed 0).
TEST(Archiver, NoCompressionCallsGiveTheCallersMethodBack)
{
    const std::string text = TextBytes(20000);
    const std::vector<std::pair<std::string, std::function<void(TZipArchiver&)>>> calls = {
        {"stream", [](TZipArchiver& z) {
             // The stream ends with this lambda, which works because no update is open: the entry
             // is committed before the call returns.
             TMemoryStream raw(std::string("stored bytes"));
             z.AddFromStreamNoCompress("raw.bin", raw);
         }},
        {"string", [](TZipArchiver& z) { z.AddFromStringNoCompression("raw.bin", "stored bytes"); }},
    };
    for (const auto& [label, call] : calls) {
        SCOPED_TRACE(label);
        TMemoryStream s;
        TZipArchiver z;
        z.OpenArchive(s, true);
        // A level other than the default, so that a call which merely reset the setting would be
        // noticed by the two checks of level and mode below.
        z.SetCompressionLevel(clFastest);
        call(z);
        z.AddFromString("next.txt", text);
        TZADirArray& dir = z.DirManager()->CDir;
        int raw = -1, next = -1;
        ASSERT_TRUE(dir.FileExists("raw.bin", raw) && dir.FileExists("next.txt", next));
        EXPECT_EQ(dir.GetItemPtr(raw)->CompressedSize(), 12 + 5);  // deflate's one stored block
        EXPECT_EQ(dir.GetItemPtr(next)->CentralDir.compMethod, 8);
        // The method number alone would also fit deflate's stored blocks, so the size is checked
        // too: 20000 bytes of text must shrink below 5000.
        EXPECT_LT(dir.GetItemPtr(next)->CompressedSize(), int64_t(text.size()) / 4);
        EXPECT_EQ(z.CompressionLevel(), clFastest);
        EXPECT_EQ(z.CompressionMode(), 1);
        std::string back;
        z.ExtractToString("next.txt", back);
        EXPECT_EQ(back, text);
    }
}

// A damaged entry that inflates to more than it declares stops at its size, with an error.
TEST(Archiver, InflateIsBoundedByTheDeclaredSize)
{
    TMemoryStream s;
    {
        TZipArchiver z;
        z.OpenArchive(s, true);
        // 1 MiB of zeros deflates to very little and inflates to far more than the 1000 bytes
        // declared below.
        z.AddFromString("zeros", std::string(1 << 20, '\0'));
        z.CloseArchive();
    }
    // Declare 1000 bytes in the central record.
    std::string bytes = s.Data();
    const size_t central = bytes.find("PK\x01\x02");
    // Needed before the replace: npos + 24 wraps around to 23, and the patch would land in the
    // first local header.
    ASSERT_NE(central, std::string::npos);
    const uint32_t small = 1000;
    // In a central record the uncompressed size is the four bytes at offset 24. The compressed
    // size at offset 20 stays as it was, so the reader still gets the whole deflate stream. The
    // number is copied in the byte order of the machine, which matches ZIP on little-endian ones.
    bytes.replace(central + 24, 4, reinterpret_cast<const char*>(&small), 4);
    TMemoryStream damaged(bytes);
    TZipArchiver z;
    z.OpenArchive(damaged, false);
    TMemoryStream out;
    try {
        z.ExtractToStream("zeros", out);
        ADD_FAILURE();
    } catch (const EZAException& e) {
        EXPECT_EQ(e.NativeError, 8);
    }
    // The error alone is not enough: output written before it must also stay within the declared
    // size.
    EXPECT_LE(out.Size(), 1000);
}

}  // namespace
}  // namespace orvane::test
