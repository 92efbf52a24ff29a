// Maintenance operations: renames, attributes and comments checked by Python's zipfile
// and unzip; password checks against entries the peers encrypted; repairs of damaged
// peer archives checked by unzip, 7z and byte-exact extraction; self-extractors with
// stubs of any content accepted by unzip without a warning.
#include "ArchiveTestSupport.h"
#include "TestSupport.h"
#include "UnicodeExtendedInfo.h"
#include "ZipArchiver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <sstream>

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

// One entry as Python's zipfile reads it. Reading checks the CRC and that the local
// header's name equals the directory's (also for folders, whose header is opened).
struct PyEntry {
    std::string name;
    uint32_t ext = 0, in = 0;
    int flags = 0;
    std::string comment;  // hex
    std::string data;     // hex; empty for folders and unread entries
    std::string time;
};

// What one run of the Python script gave. When the script dies halfway, ok is false but entries
// still holds what was printed up to then, so check ok before trusting the list.
struct PyArchive {
    bool ok = false;
    std::string error;
    std::string comment;  // hex
    std::vector<PyEntry> entries;
    // Linear search that returns the first entry of that name, or null when there is none. The
    // pointer goes into entries, so it lives no longer than this PyArchive: keep the result of
    // PyRead in a variable before calling Find.
    const PyEntry* Find(const std::string& name) const
    {
        for (const auto& e : entries)
            if (e.name == name)
                return &e;
        return nullptr;
    }
    // Names in directory order, duplicates kept. A caller that turns them into a set no longer
    // sees a name that is listed twice.
    std::vector<std::string> Names() const
    {
        std::vector<std::string> n;
        for (const auto& e : entries)
            n.push_back(e.name);
        return n;
    }
};

// Runs the script in a child process and parses its output: the archive comment on the first line,
// then one line of seven tab-separated fields for each entry. Comments and data travel as hex, so
// tabs and line breaks in them cannot upset the parsing; names travel as they are. With readData
// false no file content is read or decrypted, which lets a test look at flags, names and times of
// entries that zipfile cannot decrypt.
PyArchive PyRead(const fs::path& archive, const std::string& password = {}, bool readData = true)
{
    static const char* script = R"(
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
pwd = sys.argv[2].encode() if sys.argv[2] else None
read = sys.argv[3] == '1'
print(z.comment.hex())
for i in z.infolist():
    data = b''
    if i.is_dir():
        z.open(i).close()
    elif read:
        data = z.read(i, pwd=pwd)
    print('\t'.join([i.filename, '%x' % i.external_attr, '%x' % i.internal_attr, '%x' % i.flag_bits,
                     i.comment.hex(), data.hex(), '%d-%d-%d-%d-%d-%d' % i.date_time]))
)";
    // The password is passed even when it is empty, so that the read flag stays the third
    // argument; the script turns an empty one into None.
    const auto r = run({"python3", "-c", script, archive.string(), password, readData ? "1" : "0"});
    PyArchive a;
    a.ok = r.exitCode == 0;
    a.error = r.err;
    std::istringstream lines(r.out);
    std::string line;
    // An archive without a comment still prints an empty first line, so this fails only when the
    // script printed nothing, for instance because zipfile refused the archive. The error text is
    // already stored by then.
    if (!std::getline(lines, a.comment))
        return a;
    while (std::getline(lines, line)) {
        std::vector<std::string> f;
        std::string cur;
        // A tab ends a field, anything else is added to it. Empty fields are kept, which the count
        // below relies on: a folder without a comment gives two empty fields in a row. The cast to
        // void gives both branches of the conditional the same type.
        for (char c : line)
            c == '\t' ? (f.push_back(cur), cur.clear()) : void(cur += c);
        f.push_back(cur);
        // A name with a tab or a line break in it would give another number of fields. Such a line
        // fails the test but not fatally, and is left out of the entries.
        if (f.size() != 7) {
            ADD_FAILURE() << line;
            continue;
        }
        a.entries.push_back({f[0], uint32_t(std::stoul(f[1], nullptr, 16)), uint32_t(std::stoul(f[2], nullptr, 16)),
                             std::stoi(f[3], nullptr, 16), f[4], f[5], f[6]});
    }
    return a;
}

// A mismatch is recorded here as a non-fatal failure with unzip's output, so callers may ignore
// the result; it is there for those that want to stop.
bool UnzipTestsClean(const fs::path& archive, const std::string& password = {})
{
    std::vector<std::string> argv = {"unzip", "-t"};
    if (!password.empty())
        argv.insert(argv.end(), {"-P", password});
    argv.push_back(archive.string());
    const auto r = run(argv);
    // Exit 0 only without warnings (an offset that needs adjusting gives 1).
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    return r.exitCode == 0;
}

bool SevenZipTests(const fs::path& archive, const std::string& password = {})
{
    const auto r = run({"7z", "t", "-p" + password, archive.string()});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    return r.exitCode == 0;
}

// One entry for Build. The default attribute 0x20 is the DOS archive bit; folders need a name
// ending in a slash and 0x10, the DOS directory bit, given explicitly.
struct Item {
    std::string name;
    std::string data;
    int32_t attr = 0x20;
};

// The order is part of the contract: tests take contents by index (1 is dir/metadir.txt, 3 is
// dir/sub/x.bin, 4 is a.txt) and one compares the whole list of names in this order. The folder
// other/ has no entry of its own, so a file below an unlisted folder is covered too. Add new items
// at the end and extend the expected lists with them.
const std::vector<Item>& Items()
{
    static const std::vector<Item> items = {
        {"dir/", "", 0x10},
        {"dir/metadir.txt", TextBytes(3000, "dir")},
        {"dir/sub/", "", 0x10},
        {"dir/sub/x.bin", RandomBytes(50000, 7)},
        {"a.txt", TextBytes(70000)},
        {"other/a2.txt", "second a"},
        {"empty", ""},
    };
    return items;
}

using Setup = std::function<void(TZipArchiver&)>;

// Writes a new archive with the items in the given order, in one update. An earlier file of that
// name is removed first, so a rerun in the same scratch folder does not add to old content. The
// setup runs before OpenArchive, so that format, password and Zip64 mode are in place when the
// archive is created; an empty one leaves the defaults.
void Build(const fs::path& path, const std::vector<Item>& items, const Setup& setup = {})
{
    fs::remove(path);
    TZipArchiver z;
    z.SetFileName(path.string());
    if (setup)
        setup(z);
    z.OpenArchive();
    z.BeginUpdate();
    for (const Item& it : items) {
        TMemoryStream s(it.data);
        z.AddFromStream(it.name, s, true, 0, 0, it.attr, 0);
    }
    z.EndUpdate();
    z.CloseArchive();
}

std::string Extract(TZABaseArchiver& z, const std::string& name)
{
    TMemoryStream out;
    z.ExtractToStream(name, out);
    return out.Data();
}

// Every entry's local header carries the directory's name bytes and the variant's signature.
void ExpectLocalHeadersAgree(const fs::path& path, bool product)
{
    const std::string bytes = readFile(path);
    auto loaded = LoadBytes(bytes, product ? ProductSettings(false) : ZipSettings(false));
    const TZADirArray& dir = loaded.dm->CDir;
    for (int i = 0; i < dir.Count(); ++i) {
        const TDirItem& it = *dir.GetItemPtr(i);
        const size_t at = size_t(it.LocalHeaderOffset());
        // A local header has 30 fixed bytes before the name, so this keeps the reads below inside
        // the buffer. A fatal failure leaves only this helper; the calling test goes on.
        ASSERT_LE(at + 30, bytes.size());
        EXPECT_EQ(bytes.substr(at, 4), product ? std::string("QWTF") : std::string("PK\x03\x04", 4)) << it.Name;
        uint16_t nameLength;
        // Offset 26 of a local header is the two-byte name length. It is copied out because the
        // header can start at an odd address.
        std::memcpy(&nameLength, bytes.data() + at + 26, 2);
        EXPECT_EQ(nameLength, it.CentralDir.nameLength) << it.Name;
    }
}

// --------------------------------------------------------------------------- renaming

struct RenameCase {
    // One archive variant. With product set, the peers are not asked at all; with pythonReads
    // false, 7z checks the archive in place of Python and unzip, as Python's zipfile cannot
    // decrypt AES. The label is part of the file name, so each variant works on its own archive.
    std::string label;
    Setup setup;
    bool product = false, pythonReads = true;
    std::string password;
};

class Rename : public ::testing::TestWithParam<RenameCase> {};

// Builds the archive, renames in a second session with the same settings, then reopens it and
// checks the three places where a name is kept: the directory as the archiver reads it, the
// Unicode block when there is one, and the local headers. Contents are compared after the names,
// since a wrong offset after a record changed its length would show up there.
TEST_P(Rename, MovesNamesNotData)
{
    const RenameCase& c = GetParam();
    const fs::path path = ScratchDir() / ("rename-" + c.label + ".zip");
    Build(path, Items(), c.setup);
    {
        TZipArchiver z;
        z.SetFileName(path.string());
        if (c.setup)
            c.setup(z);
        z.OpenArchive();
        z.RenameFile("dir", "new");        // a folder takes everything below it along
        z.RenameFile("a2.txt", "z.txt");   // the last part of a stored name
        z.BeginUpdate();                   // twice in one update: the stored record is still found
        z.RenameFile("a.txt", "b.txt");
        // The new name takes ten bytes in UTF-8 (one, two and three for the first three
        // characters, four for the extension) where a.txt has five. The record therefore changes
        // its length, and the entries behind it have to be found at their new offsets.
        z.RenameFile("b.txt", "n\xC3\xBC\xE2\x82\xAC.txt");
        z.EndUpdate();
        z.CloseArchive();
    }
    // Seven entries as before. The entry other/a2.txt was asked for by its last part only and
    // keeps its folder: it becomes other/z.txt, not z.txt.
    const std::map<std::string, std::string> expected = {
        {"new/", ""},           {"new/metadir.txt", Items()[1].data}, {"new/sub/", ""},
        {"new/sub/x.bin", Items()[3].data}, {"n\xC3\xBC\xE2\x82\xAC.txt", Items()[4].data},
        {"other/z.txt", "second a"}, {"empty", ""},
    };
    TZipArchiver z;
    z.SetFileName(path.string());
    if (c.setup)
        c.setup(z);
    z.SetOpenCorruptedArchives(false);
    z.OpenArchive();
    std::set<std::string> names;
    for (int i = 0; i < z.DirManager()->CDir.Count(); ++i)
        names.insert(z.DirManager()->CDir.GetItemPtr(i)->Name);
    std::set<std::string> want;
    for (const auto& [n, d] : expected)
        want.insert(n);
    EXPECT_EQ(names, want);
    for (const auto& [n, d] : expected)
        if (n.back() != '/') {
            EXPECT_EQ(Extract(z, n), d) << n;
        }
    if (z.UnicodeFilenames()) {
        // The Unicode name block says the new name too.
        for (int i = 0; i < z.DirManager()->CDir.Count(); ++i) {
            const TDirItem& it = *z.DirManager()->CDir.GetItemPtr(i);
            // Blocks are counted so that a rename has to replace the old one. A stale block left
            // beside a correct new one would give two and fail, and so would a lost block with
            // none.
            int blocks = 0;
            for (const auto& b : it.ExtraFields) {
                if (b.headerID != 0x554E)
                    continue;
                TUnicodeExtendedInfo info;
                ASSERT_TRUE(info.Load(b.pData.data(), int64_t(b.pData.size())));
                EXPECT_EQ(info.Name(), it.Name);
                ++blocks;
            }
            EXPECT_EQ(blocks, 1) << it.Name;
        }
    }
    z.CloseArchive();
    ExpectLocalHeadersAgree(path, c.product);
    // The product variant signs its local headers with QWTF instead of the zip signature, so the
    // checks by other zip tools end here.
    if (c.product)
        return;
    if (c.pythonReads) {
        const PyArchive py = PyRead(path, c.password);
        ASSERT_TRUE(py.ok) << py.error;
        for (const auto& [n, d] : expected) {
            const PyEntry* e = py.Find(n);
            ASSERT_NE(e, nullptr) << n;
            EXPECT_EQ(e->data, Hex(d)) << n;
        }
        UnzipTestsClean(path, c.password);
    } else {
        SevenZipTests(path, c.password);
    }
}

// The label also becomes the test's name. GoogleTest accepts only letters, digits and underscores
// there and wants each name once, hence unicode_block with an underscore.
INSTANTIATE_TEST_SUITE_P(
    Maint, Rename,
    ::testing::Values(RenameCase{"zip", {}, false, true, ""},
                      RenameCase{"zip64", [](TZipArchiver& z) { z.SetZip64Mode(zmAlways); }, false, true, ""},
                      RenameCase{"unicode_block", [](TZipArchiver& z) { z.SetUnicodeFilenames(true); }, false, true, ""},
                      RenameCase{"pkware", [](TZipArchiver& z) { z.SetPassword("pw"); }, false, true, "pw"},
                      RenameCase{"aes",
                                 [](TZipArchiver& z) {
                                     z.SetPassword("pw");
                                     z.SetEncryptionMethod(caAES_256);
                                 },
                                 false, false, "pw"},
                      RenameCase{"product", [](TZipArchiver& z) { z.SetORVANEFormat(true); }, true, true, ""}),
    [](const auto& info) { return info.param.label; });

// Renaming a folder must not depend on the search option: with Recurse off, the entries two levels
// down still move along. The expected list is in the order of Items, so it also shows that a
// rename leaves each entry at its place in the directory.
TEST(Maint, RenamedFolderTakesEveryDepthAlongWithoutRecurse)
{
    const fs::path path = ScratchDir() / "rename-flat.zip";
    Build(path, Items());
    TZipArchiver z;
    z.SetFileName(path.string());
    z.Options().Recurse = false;
    z.OpenArchive();
    z.RenameFile("dir/", "moved");  // without Recurse the search takes the stored name as it is
    std::vector<std::string> names;
    for (int i = 0; i < z.DirManager()->CDir.Count(); ++i)
        names.push_back(z.DirManager()->CDir.GetItemPtr(i)->Name);
    EXPECT_EQ(names, (std::vector<std::string>{"moved/", "moved/metadir.txt", "moved/sub/", "moved/sub/x.bin", "a.txt",
                                               "other/a2.txt", "empty"}));
    z.CloseArchive();
    UnzipTestsClean(path);
}

TEST(Maint, RenameOfRecordsWithDataDescriptors)
{
    const fs::path path = ScratchDir() / "rename-descriptors.zip";
    // The peer archive is shared between tests, so the rename works on a copy.
    fs::copy_file(PeerArchive("py-descriptors"), path, fs::copy_options::overwrite_existing);
    const PyArchive before = PyRead(path);
    ASSERT_TRUE(before.ok) << before.error;
    {
        TZipArchiver z;
        z.SetFileName(path.string());
        z.OpenArchive();
        z.RenameFile("one.txt", "uno.txt");
    }
    const PyArchive after = PyRead(path);
    ASSERT_TRUE(after.ok) << after.error;
    ASSERT_EQ(after.entries.size(), before.entries.size());
    EXPECT_EQ(after.entries[0].name, "uno.txt");
    // Compared by index, as a rename keeps the order of the directory. A data descriptor puts the
    // CRC and sizes behind the data, so a record cut or moved by its header alone would lose them;
    // Python checks the CRC of each file it reads here.
    for (size_t i = 0; i < after.entries.size(); ++i)
        EXPECT_EQ(after.entries[i].data, before.entries[i].data) << i;
    UnzipTestsClean(path);
}

TEST(Maint, RenameRefusalsLeaveTheArchiveAsItWas)
{
    const fs::path path = ScratchDir() / "rename-refused.zip";
    Build(path, Items());
    const std::string original = readFile(path);
    struct Case {
        std::string from, to;
        int native;
    };
    // Error 30 is for a name that is not found, 23 for a target that clashes with what is there, 9
    // for an empty new name. Each case opens the archive afresh, so a refusal cannot lean on the
    // state left by the one before.
    for (const Case& c : std::vector<Case>{{"missing.txt", "x", 30},
                                           {"a.txt", "empty", 23},         // the name is taken
                                           {"A.TXT", "Empty", 23},         // names compare without case
                                           {"dir", "empty", 23},           // a folder onto a file's name
                                           {"a.txt", "dir", 23},           // a file onto a folder's name
                                           {"a.txt", "", 9},
                                           {"a.txt", "folder/", 23}}) {    // a file under a folder's name
        SCOPED_TRACE(c.from + " -> " + c.to);
        TZipArchiver z;
        z.SetFileName(path.string());
        z.OpenArchive();
        try {
            z.RenameFile(c.from, c.to);
            ADD_FAILURE() << "no error";
        } catch (const EZAException& e) {
            EXPECT_EQ(e.NativeError, c.native) << e.what();
        }
        // RenameFile outside BeginUpdate runs an update of its own. After a refusal that update
        // must be over, or the next call would join it.
        EXPECT_FALSE(z.InUpdate());
        z.CloseArchive();
        EXPECT_TRUE(readFile(path) == original);
    }
    // A collision below a folder cancels the whole rename.
    Build(path, {{"d/", "", 0x10}, {"d/x", "1"}, {"e/x", "2"}});
    const std::string two = readFile(path);
    TZipArchiver z;
    z.SetFileName(path.string());
    z.OpenArchive();
    // The folder d/ itself could become e/ without a clash; only d/x meets the existing e/x. The
    // refusal therefore has to take back whatever was already renamed in the same call.
    EXPECT_THROW(z.RenameFile("d", "e"), EZAException);
    z.CloseArchive();
    EXPECT_TRUE(readFile(path) == two);
    TZipArchiver closed;
    try {
        closed.RenameFile("a", "b");
        ADD_FAILURE();
    } catch (const EZAException& e) {
        EXPECT_EQ(e.NativeError, 13);
    }
}

// --------------------------------------------------------------------------- attributes, comments

TEST(Maint, AttributesAndCommentsChangeOnlyTheDirectory)
{
    const fs::path path = ScratchDir() / "attr.zip";
    Build(path, Items());
    // The bytes in front of the central directory, read from disk anew at each call. The
    // directory's offset comes from the archive as it is at that moment, so a directory of another
    // size does not disturb the comparison.
    auto recordsPart = [&] {
        auto loaded = LoadBytes(readFile(path), ZipSettings(false));
        return readFile(path).substr(0, size_t(loaded.dm->CentralDirOffset));
    };
    const std::string records = recordsPart();
    {
        TZipArchiver z;
        z.SetFileName(path.string());
        z.OpenArchive();
        // The pattern also reaches files in folders: a.txt, dir/metadir.txt and other/a2.txt. Of
        // 0x11 only 0x01 is kept for them, because 0x10 is the folder bit. The next call works the
        // other way: 0x02 on the folder dir/sub gives 0x12.
        z.ChangeFilesAttr("*.txt", 0x11);  // read-only; a file never gets the folder bit
        z.ChangeFilesAttr("dir/sub", 0x02);  // hidden; a folder keeps its bit
        z.ChangeFilesIntAttr("a.txt", 1);
        // Matches what is below dir at any depth, the folder dir/sub/ included, but not the entry
        // dir/ itself, whose comment stays empty.
        z.ChangeFilesComment("dir/*", "below dir");
        z.ChangeFilesComment("empty", "nothing \xC3\xBC");
        z.SetComment("the archive");
        // A pattern without a match is an error, not a silent no-op, and the internal attributes
        // have a code of their own. The calls come after the successful changes, so the checks
        // below also show that a refused call does not undo those.
        for (const auto& [call, native] : std::vector<std::pair<std::function<void()>, int>>{
                 {[&] { z.ChangeFilesAttr("*.none", 1); }, 31},
                 {[&] { z.ChangeFilesIntAttr("*.none", 1); }, 38},
                 {[&] { z.ChangeFilesComment("*.none", "x"); }, 31}}) {
            try {
                call();
                ADD_FAILURE();
            } catch (const EZAException& e) {
                EXPECT_EQ(e.NativeError, native);
            }
        }
        z.CloseArchive();
    }
    EXPECT_TRUE(recordsPart() == records);  // no entry's bytes were rewritten
    const PyArchive py = PyRead(path);
    ASSERT_TRUE(py.ok) << py.error;
    EXPECT_EQ(py.comment, Hex("the archive"));
    // For each entry the external attributes, the internal attributes and the comment in hex.
    // Entries that no pattern touched are listed as well, so a change that spreads too far is
    // noticed.
    const std::map<std::string, std::tuple<uint32_t, uint32_t, std::string>> want = {
        {"dir/", {0x10, 0, ""}},        {"dir/metadir.txt", {0x01, 0, Hex("below dir")}},
        {"dir/sub/", {0x12, 0, Hex("below dir")}},    {"dir/sub/x.bin", {0x20, 0, Hex("below dir")}},
        {"a.txt", {0x01, 1, ""}},                     {"other/a2.txt", {0x01, 0, ""}},
        {"empty", {0x20, 0, Hex("nothing \xC3\xBC")}},
    };
    for (const auto& [name, w] : want) {
        const PyEntry* e = py.Find(name);
        ASSERT_NE(e, nullptr) << name;
        EXPECT_EQ(e->ext, std::get<0>(w)) << name;
        EXPECT_EQ(e->in, std::get<1>(w)) << name;
        EXPECT_EQ(e->comment, std::get<2>(w)) << name;
    }
    UnzipTestsClean(path);
}

// --------------------------------------------------------------------------- password check

TEST(Maint, PasswordCheckOfPeerAndOwnEntries)
{
    const fs::path tree = ScratchDir() / "pw-tree";
    fs::create_directories(tree);
    writeFile(tree / "s.txt", TextBytes(20000));
    writeFile(tree / "t.txt", "tiny");
    struct Case {
        std::string label;
        std::function<void(const fs::path&)> make;
    };
    // The same two files encrypted by other tools and by the archiver itself, with PKWARE and AES
    // encryption. The tiny file matters as much as the long one: a password check has very little
    // data to go by there.
    const std::vector<Case> cases = {
        {"zip-pkware",
         [&](const fs::path& p) {
             ASSERT_EQ(run({"sh", "-c", "cd " + shellQuote(tree.string()) + " && zip -q -P right " + shellQuote(p.string()) +
                                             " s.txt t.txt"})
                           .exitCode,
                       0);
         }},
        {"7z-aes256",
         [&](const fs::path& p) {
             ASSERT_EQ(run({"sh", "-c", "cd " + shellQuote(tree.string()) + " && 7z a -tzip -mem=AES256 -pright -bd " +
                                             shellQuote(p.string()) + " s.txt t.txt >/dev/null"})
                           .exitCode,
                       0);
         }},
        {"own-pkware",
         [&](const fs::path& p) {
             Build(p, {{"s.txt", TextBytes(20000)}, {"t.txt", "tiny"}}, [](TZipArchiver& z) { z.SetPassword("right"); });
         }},
        {"own-aes128",
         [&](const fs::path& p) {
             Build(p, {{"s.txt", TextBytes(20000)}, {"t.txt", "tiny"}}, [](TZipArchiver& z) {
                 z.SetPassword("right");
                 z.SetEncryptionMethod(caAES_128);
             });
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path p = ScratchDir() / ("pw-" + c.label + ".zip");
        fs::remove(p);
        c.make(p);
        TZipArchiver z;
        z.SetFileName(p.string());
        // The check takes its password as an argument. This other password and the counting
        // handler below show at the end that it neither replaces the archiver's own password nor
        // asks the user for one.
        z.SetPassword("kept");
        int asked = 0;
        z.OnPassword = [&](TZABaseArchiver&, const std::string&, std::string&, bool& skip) { ++asked, skip = true; };
        z.OpenArchive();
        EXPECT_TRUE(z.IsFilePasswordValid("s.txt", "right"));
        EXPECT_TRUE(z.IsFilePasswordValid("t.txt", "right"));
        EXPECT_FALSE(z.IsFilePasswordValid("s.txt", "wrong"));
        EXPECT_FALSE(z.IsFilePasswordValid("t.txt", ""));
        // A wrong password that passes the quick check (one in 256 for PKWARE) is still
        // found out by decompressing the entry.
        const int candidates = c.label.find("pkware") != std::string::npos ? 2000 : 20;
        // With 2000 wrong passwords and a chance of one in 256, about eight pass the quick check
        // for PKWARE, so the decompression behind it is really reached. AES derives its key slowly
        // on purpose and its check value has two bytes, so a longer loop would cost time and
        // hardly ever get further.
        for (int i = 0; i < candidates; ++i)
            EXPECT_FALSE(z.IsFilePasswordValid("s.txt", "w" + std::to_string(i))) << "w" << i;
        try {
            z.IsFilePasswordValid("none.txt", "right");
            ADD_FAILURE();
        } catch (const EZAException& e) {
            // A missing entry throws instead of returning false, so a caller can tell it from a
            // wrong password.
            EXPECT_EQ(e.NativeError, 42);
        }
        EXPECT_EQ(asked, 0);
        EXPECT_EQ(z.Password(), "kept");
    }
    // An entry stored in the clear opens with any password.
    const fs::path plain = ScratchDir() / "pw-plain.zip";
    Build(plain, {{"p.txt", "clear"}});
    TZipArchiver z;
    z.SetFileName(plain.string());
    z.OpenArchive();
    EXPECT_TRUE(z.IsFilePasswordValid("p.txt", "anything"));
}

// --------------------------------------------------------------------------- archive check

TEST(Maint, IsValidArchiveFile)
{
    const fs::path good = PeerArchive("zip");
    const std::string bytes = readFile(good);
    struct Case {
        std::string label;
        std::string content;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"good", bytes, true},
        {"stub", readFile(PeerArchive("stub")), true},
        {"truncated", bytes.substr(0, bytes.size() * 2 / 3), true},  // its entries can still be found
        {"text", TextBytes(5000), false},
        {"random", RandomBytes(70000, 3), false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path p = ScratchDir() / ("valid-" + c.label + ".zip");
        writeFile(p, c.content);
        TZipArchiver z;
        z.SetFileName(p.string());
        // Damaged entries are reported here as failures of a test operation. Ignoring them lets
        // the check go on to its own verdict: the truncated archive counts as valid although not
        // all of it can be read.
        z.OnProcessFileFailure = [&](TZABaseArchiver&, const std::string&, TZAProcessOperation op, int, int,
                                     const std::string&, TZAAction& action) {
            EXPECT_EQ(op, poTest);
            action = fxaIgnore;
        };
        // The check may change nothing that the caller can see: the archiver is closed again, its
        // tolerance for corrupted archives is back at the default, and the file has the same
        // bytes.
        EXPECT_EQ(z.IsValidArchiveFile(), c.valid);
        EXPECT_FALSE(z.Active());
        EXPECT_TRUE(z.OpenCorruptedArchives());
        EXPECT_EQ(readFile(p), c.content);
    }
    TZipArchiver z;
    z.SetFileName((ScratchDir() / "valid-missing.zip").string());
    // A file that is not there gives false, not an exception. The last check below covers an
    // archive that is already open, which must not be refused either.
    EXPECT_FALSE(z.IsValidArchiveFile());
    z.SetFileName(good.string());
    z.OpenArchive(kFileModeReadOnlyShared);
    EXPECT_TRUE(z.IsValidArchiveFile());
}

// --------------------------------------------------------------------------- repair

// A peer archive with more entries than the shared one: stored and deflated files,
// folders, an empty file.
fs::path RepairSource()
{
    // Built once and then reused by later calls in the same scratch folder. The tree it was made
    // from stays on disk, because RepairTreeFiles reads the expected contents from there; so call
    // this function first.
    const fs::path out = ScratchDir() / "repair-source.zip";
    if (fs::exists(out))
        return out;
    const fs::path tree = ScratchDir() / "repair-tree";
    fs::create_directories(tree / "docs" / "empty");
    writeFile(tree / "readme.txt", "a short text\n");
    writeFile(tree / "docs" / "numbers.txt", TextBytes(40000, "number"));
    writeFile(tree / "docs" / "zero.bin", "");
    writeFile(tree / "noise.bin", RandomBytes(30000, 11));
    writeFile(tree / "last.txt", TextBytes(9000, "last"));
    const auto r = run({"sh", "-c", "cd " + shellQuote(tree.string()) + " && zip -q -r " + shellQuote(out.string()) +
                                        " readme.txt docs noise.bin last.txt"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return out;
}

// The expected entries, keyed as zip writes them: paths relative to the tree with forward slashes,
// folders ending in a slash and with empty content. The map can thus be compared with archive
// names directly.
std::map<std::string, std::string> RepairTreeFiles()
{
    std::map<std::string, std::string> files;
    const fs::path tree = ScratchDir() / "repair-tree";
    for (const auto& e : fs::recursive_directory_iterator(tree)) {
        const std::string rel = fs::relative(e.path(), tree).generic_string();
        files[e.is_directory() ? rel + "/" : rel] = e.is_directory() ? "" : readFile(e.path());
    }
    return files;
}

// Byte offsets into an undamaged archive, so that a test can hit an exact part of it: a header,
// some data, the directory or the end record.
struct Layout {
    struct Rec {
        std::string name;
        size_t header, data, end;  // local header, first data byte, end of the record
    };
    std::vector<Rec> recs;  // in file order
    size_t dirStart = 0, endRecord = 0;
};

Layout LayoutOf(const std::string& bytes)
{
    Layout l;
    auto loaded = LoadBytes(bytes, ZipSettings(false));
    for (int i = 0; i < loaded.dm->CDir.Count(); ++i) {
        const TDirItem& it = *loaded.dm->CDir.GetItemPtr(i);
        const size_t at = size_t(it.LocalHeaderOffset());
        uint16_t n, x;
        std::memcpy(&n, bytes.data() + at + 26, 2);
        std::memcpy(&x, bytes.data() + at + 28, 2);
        // The lengths of name and extra field come from the local header, as its extra field may
        // differ in size from the one in the directory. With a name of nine bytes and 28 extra
        // bytes, the data begin 30 + 9 + 28 = 67 bytes behind the header's start. The end is
        // reckoned from the compressed size and leaves out a data descriptor, should there be one.
        l.recs.push_back({it.Name, at, at + 30 + n + x, at + 30 + n + x + size_t(it.CompressedSize())});
    }
    // The directory need not list entries in file order, and the repair test relies on file order
    // to tell what lies behind the damage.
    std::sort(l.recs.begin(), l.recs.end(), [](const auto& a, const auto& b) { return a.header < b.header; });
    l.dirStart = size_t(loaded.dm->CentralDirOffset);
    // Searched from the end, so that the same four bytes occurring by chance in compressed data
    // are not taken for the end record.
    l.endRecord = bytes.rfind(std::string("PK\x05\x06", 4));
    return l;
}

TEST(Maint, RepairRecoversEveryIntactEntry)
{
    const std::string bytes = readFile(RepairSource());
    const Layout l = LayoutOf(bytes);
    const auto files = RepairTreeFiles();
    ASSERT_EQ(l.recs.size(), files.size());
    auto indexOf = [&](const std::string& name) {
        for (size_t i = 0; i < l.recs.size(); ++i)
            if (l.recs[i].name == name)
                return i;
        ADD_FAILURE() << name;
        return size_t(0);
    };
    const size_t numbers = indexOf("docs/numbers.txt");
    const size_t noise = indexOf("noise.bin");
    // Overwrites a range in a copy and keeps the length, so the other offsets in the layout still
    // hold.
    auto zeroed = [&](size_t from, size_t count) {
        std::string b = bytes;
        std::fill_n(b.begin() + std::ptrdiff_t(from), count, '\0');
        return b;
    };
    struct Case {
        std::string label;
        std::string damaged;
        std::set<std::string> lost;  // the entries that must be reported lost
        bool keepsAfterLost;         // entries behind the damage are still there
    };
    std::set<std::string> all;
    for (const auto& r : l.recs)
        all.insert(r.name);
    // Both routes to an entry are damaged in turn, its local header and its directory record. In
    // cut-in-data the cut also removes the directory, so last.txt behind noise.bin is neither
    // recovered nor reported lost: nothing names it any more. In zeroed-header the directory
    // survives and still names noise.bin, so that loss is reported.
    const std::vector<Case> cases = {
        {"cut-in-data", bytes.substr(0, (l.recs[noise].data + l.recs[noise].end) / 2), {"noise.bin"}, false},
        {"cut-directory", bytes.substr(0, (l.dirStart + l.endRecord) / 2), {}, true},
        {"zeroed-directory", zeroed(l.dirStart + 60, 90), {}, true},
        {"zeroed-end-record", zeroed(l.endRecord, 22), {}, true},
        {"zeroed-data", zeroed(l.recs[numbers].data + 100, 200), {"docs/numbers.txt"}, true},
        {"zeroed-header", zeroed(l.recs[noise].header, 30), {"noise.bin"}, true},
        // From inside the third-last entry's name to the directory's first record: that
        // entry's header is left with a name of NULs, the last two headers are gone; what
        // remains of the directory still names all three.
        {"zeroed-last-headers-and-directory-start",
         zeroed(l.recs[l.recs.size() - 3].header + 32, l.dirStart + 10 - (l.recs[l.recs.size() - 3].header + 32)),
         {l.recs[l.recs.size() - 3].name, l.recs[l.recs.size() - 2].name, l.recs.back().name},
         false},
        {"intact", bytes, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path damaged = ScratchDir() / ("damaged-" + c.label + ".zip");
        const fs::path out = ScratchDir() / ("repaired-" + c.label + ".zip");
        writeFile(damaged, c.damaged);
        fs::remove(out);
        TZipArchiver z;
        z.SetFileName(damaged.string());
        z.RepairArchive(out.string());
        EXPECT_FALSE(z.Active());
        EXPECT_EQ(readFile(damaged), c.damaged);  // the damaged archive is only read

        std::set<std::string> recovered, lost;
        for (const auto& r : z.RepairReport())
            (r.Recovered ? recovered : lost).insert(r.FileName);
        EXPECT_EQ(lost, c.lost);
        // Walks the entries in file order. Lost ones are left out, and from the first of them on
        // the rest counts only when keepsAfterLost is set. For cut-in-data that leaves what comes
        // before noise.bin; for zeroed-data it leaves everything but docs/numbers.txt.
        std::set<std::string> want;
        bool behind = false;
        for (const auto& r : l.recs) {
            if (c.lost.count(r.name)) {
                behind = true;
                continue;
            }
            if (!behind || c.keepsAfterLost)
                want.insert(r.name);
        }
        EXPECT_EQ(recovered, want);

        UnzipTestsClean(out);
        SevenZipTests(out);
        const PyArchive py = PyRead(out);
        ASSERT_TRUE(py.ok) << py.error;
        const std::vector<std::string> names = py.Names();
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), want);
        // Read without data, since only the times are needed from it; the contents are compared
        // with the files on disk.
        const PyArchive original = PyRead(RepairSource(), {}, false);
        for (const PyEntry& e : py.entries) {
            EXPECT_EQ(e.data, Hex(files.at(e.name))) << e.name;
            EXPECT_EQ(e.name.back() == '/', (e.ext & 0x10) != 0) << e.name;
            EXPECT_EQ(e.time, original.Find(e.name)->time) << e.name;
        }
    }
}

TEST(Maint, RepairInPlaceLeavesNoTemporaryFiles)
{
    const fs::path folder = ScratchDir() / "repair-in-place";
    const fs::path temp = ScratchDir() / "repair-temp";
    fs::remove_all(folder);
    fs::remove_all(temp);
    fs::create_directories(folder);
    fs::create_directories(temp);
    const std::string bytes = readFile(RepairSource());
    const fs::path archive = folder / "a.zip";
    // Cuts ten bytes off the 22 of the end record, so the archive has to be rebuilt while its
    // entries are intact.
    writeFile(archive, bytes.substr(0, bytes.size() - 10));
    TZipArchiver z;
    z.SetFileName(archive.string());
    z.SetTempDir(temp.string());
    // An empty output name repairs the archive in place. The result has to pass through something
    // temporary, so both the archive's folder and the temporary folder are checked for remains.
    z.RepairArchive("");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(folder))
        left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"a.zip"});
    EXPECT_TRUE(fs::is_empty(temp));
    UnzipTestsClean(archive);
    EXPECT_EQ(PyRead(archive).entries.size(), RepairTreeFiles().size());

    // An empty archive behind a stub stays an empty archive.
    const fs::path empty = folder / "empty.zip";
    const fs::path stub = folder / "stub.bin";
    // The stub begins like a local header, followed by random bytes. A repair that searches for
    // signatures must not make an entry of it.
    writeFile(stub, std::string("PK\x03\x04", 4) + RandomBytes(300, 2));
    {
        TZipArchiver e;
        e.SetFileName(empty.string());
        e.SetSFXStub(stub.string());
        e.OpenArchive();
        e.CloseArchive();
    }
    z.SetFileName(empty.string());
    z.RepairArchive("");
    // The same archiver has just repaired an archive with entries, so an empty report also shows
    // that each repair starts a new one.
    EXPECT_TRUE(z.RepairReport().empty());
    const PyArchive py = PyRead(empty);
    EXPECT_TRUE(py.ok) << py.error;
    EXPECT_TRUE(py.entries.empty());
}

TEST(Maint, FailedRepairWritesNothing)
{
    const fs::path folder = ScratchDir() / "repair-fails";
    fs::remove_all(folder);
    fs::create_directories(folder);
    const fs::path notZip = folder / "text.zip";
    const fs::path out = folder / "out.zip";
    writeFile(notZip, TextBytes(4000));
    writeFile(out, "keep me");
    TZipArchiver z;
    z.SetFileName(notZip.string());
    try {
        z.RepairArchive(out.string());
        ADD_FAILURE();
    } catch (const EZAException& e) {
        EXPECT_EQ(e.NativeError, 35);
    }
    EXPECT_EQ(readFile(out), "keep me");
    // Just the text file and the output from before: the failed repair left no temporary file
    // beside them.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);
    EXPECT_FALSE(z.Active());

    z.SetFileName(PeerArchive("zip").string());
    z.OpenArchive(kFileModeReadOnlyShared);
    try {
        z.RepairArchive(out.string());
        ADD_FAILURE();
    } catch (const EZAException& e) {
        // Repair wants a closed archiver. The code differs from the 35 above, which means that the
        // file held nothing to repair.
        EXPECT_EQ(e.NativeError, 37);
    }
    EXPECT_EQ(readFile(out), "keep me");
}

TEST(Maint, RepairKeepsEachEntrysEncryption)
{
    for (const TZACryptoAlgorithm crypto : {caPkzipClassic, caAES_256}) {
        SCOPED_TRACE(int(crypto));
        const fs::path path = ScratchDir() / "repair-crypt.zip";
        fs::remove(path);
        {
            TZipArchiver z;
            z.SetFileName(path.string());
            z.SetEncryptionMethod(crypto);
            z.OpenArchive();
            z.AddFromString("plain.txt", TextBytes(5000, "plain"));
            // The password applies to entries added from here on, so plain.txt before it is stored
            // in the clear and the archive holds both kinds.
            z.SetPassword("pw");
            z.AddFromString("secret.txt", TextBytes(8000, "secret"));
            z.CloseArchive();
        }
        std::string bytes = readFile(path);
        bytes.resize(bytes.size() - 22);  // the end record is gone
        writeFile(path, bytes);
        const fs::path out = ScratchDir() / "repair-crypt-out.zip";
        // With the wrong password the secret entry cannot be verified and is reported lost, but
        // the plain one beside it must still be recovered. One unreadable entry does not fail the
        // whole repair.
        for (const std::string& password : {std::string("pw"), std::string("bad")}) {
            fs::remove(out);
            TZipArchiver z;
            z.SetFileName(path.string());
            z.SetPassword(password);
            z.RepairArchive(out.string());
            std::map<std::string, bool> report;
            for (const auto& r : z.RepairReport())
                report[r.FileName] = r.Recovered;
            const bool right = password == "pw";
            EXPECT_EQ(report, (std::map<std::string, bool>{{"plain.txt", true}, {"secret.txt", right}}));
            // Only the directory is read, because zipfile cannot decrypt the AES variant. Bit 0 of
            // the flags says whether an entry is encrypted, which is enough to see that the repair
            // neither encrypted the plain entry nor stripped the secret one; 7z and the archiver
            // check the contents.
            const PyArchive py = PyRead(out, "pw", false);
            ASSERT_TRUE(py.ok) << py.error;
            ASSERT_NE(py.Find("plain.txt"), nullptr);
            EXPECT_EQ(py.Find("plain.txt")->flags & 1, 0);
            if (right) {
                ASSERT_NE(py.Find("secret.txt"), nullptr);
                EXPECT_EQ(py.Find("secret.txt")->flags & 1, 1);
                SevenZipTests(out, "pw");
                TZipArchiver r;
                r.SetFileName(out.string());
                r.SetPassword("pw");
                r.OpenArchive();
                EXPECT_EQ(Extract(r, "secret.txt"), TextBytes(8000, "secret"));
                EXPECT_EQ(Extract(r, "plain.txt"), TextBytes(5000, "plain"));
            }
        }
    }
}

// --------------------------------------------------------------------------- self-extractors

TEST(Maint, MakeSFXWithAnyStub)
{
    const fs::path stubs = ScratchDir() / "stubs";
    fs::create_directories(stubs);
    const fs::path elf = stubs / "true.elf";
    fs::copy_file("/bin/true", elf, fs::copy_options::overwrite_existing);
    writeFile(stubs / "random.bin", RandomBytes(5000, 5));
    // Starts with the signature of a local header and ends with that of an end record, right in
    // front of the real archive. A reader that trusts the first signature it meets would go astray
    // here.
    writeFile(stubs / "looks-like-zip.bin", std::string("PK\x03\x04", 4) + RandomBytes(700, 9) + std::string("PK\x05\x06", 4));
    writeFile(stubs / "empty.bin", "");
    const fs::path source = ScratchDir() / "sfx-source.zip";
    Build(source, Items());
    const fs::path product = ScratchDir() / "sfx-source.qwt";
    Build(product, Items(), [](TZipArchiver& z) { z.SetORVANEFormat(true); });
    int n = 0;
    // Four stubs, each with the archiver open and closed and in both formats: sixteen outputs,
    // numbered so that none overwrites another.
    for (const std::string stub : {"true.elf", "random.bin", "looks-like-zip.bin", "empty.bin"}) {
        for (const bool open : {false, true}) {
            for (const bool isProduct : {false, true}) {
                SCOPED_TRACE(stub + (open ? " open" : " closed") + (isProduct ? " product" : ""));
                const fs::path out = ScratchDir() / ("sfx-" + std::to_string(n++) + ".exe");
                TZipArchiver z;
                z.SetORVANEFormat(isProduct);
                z.SetFileName((isProduct ? product : source).string());
                z.SetSFXStub((stubs / stub).string());
                if (open)
                    z.OpenArchive(kFileModeReadOnlyShared);
                z.MakeSFX(out.string());
                EXPECT_EQ(z.Active(), open);
                const std::string stubBytes = readFile(stubs / stub);
                const std::string written = readFile(out);
                ASSERT_EQ(written.substr(0, stubBytes.size()), stubBytes);
                TZipArchiver r;
                r.SetORVANEFormat(isProduct);
                r.SetFileName(out.string());
                r.SetOpenCorruptedArchives(false);
                r.OpenArchive(kFileModeReadOnlyShared);
                // Offsets must count from the start of the output file, stub included. With the
                // 5000 bytes of random.bin the first entry is at 5000; with the empty stub it is
                // at 0. Offsets left as they were in the source would make unzip warn, which
                // UnzipTestsClean treats as a failure.
                EXPECT_EQ(r.DirManager()->CDir.GetItemPtr(0)->LocalHeaderOffset(), int64_t(stubBytes.size()));
                EXPECT_EQ(Extract(r, "a.txt"), Items()[4].data);
                if (isProduct)
                    continue;
                UnzipTestsClean(out);
                const PyArchive py = PyRead(out);
                ASSERT_TRUE(py.ok) << py.error;
                for (const Item& it : Items())
                    EXPECT_EQ(py.Find(it.name)->data, Hex(it.data)) << it.name;
                // Running it needs more than the right bytes: MakeSFX also has to leave the output
                // executable.
                if (stub == "true.elf") {
                    // The stub still runs: the archive behind it is just data to it.
                    EXPECT_EQ(run({out.string()}).exitCode, 0);
                }
            }
        }
    }
}

TEST(Maint, MakeSFXRefusalsAndCancelWriteNothing)
{
    const fs::path folder = ScratchDir() / "sfx-refused";
    fs::remove_all(folder);
    fs::create_directories(folder);
    const fs::path stub = folder / "stub.bin";
    writeFile(stub, "STUB");
    const fs::path source = ScratchDir() / "sfx-refused.zip";
    Build(source, Items());
    const fs::path out = folder / "out.exe";
    writeFile(out, "old output");
    struct Case {
        std::string label;
        std::function<void(TZipArchiver&)> setup;
        int native;
    };
    // Each setup runs after the valid source and stub are set and spoils one thing, so the error
    // can come from that alone.
    const std::vector<Case> cases = {
        {"no stub", [](TZipArchiver& z) { z.SetSFXStub(""); }, 17},
        {"missing stub", [&](TZipArchiver& z) { z.SetSFXStub((folder / "none").string()); }, 18},
        {"spanning", [](TZipArchiver& z) { z.SetSpanningMode(smSplitting); }, 49},
        {"has a stub", [](TZipArchiver& z) { z.SetFileName(PeerArchive("stub").string()); }, 50},
        {"cancelled",
         [](TZipArchiver& z) {
             z.OnOverallProgress = [](TZABaseArchiver&, double p, TZAProcessOperation op, TZAProgressPhase ph, bool& cancel) {
                 EXPECT_EQ(op, poMakeSFX);
                 // Lets the start report pass and cancels in the processing phase, when output is
                 // already being produced. The old output must survive even then.
                 cancel = ph == ppProcess && p >= 0;
             };
         },
         56},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TZipArchiver z;
        z.SetFileName(source.string());
        z.SetSFXStub(stub.string());
        c.setup(z);
        try {
            z.MakeSFX(out.string());
            ADD_FAILURE();
        } catch (const EZAException& e) {
            EXPECT_EQ(e.NativeError, c.native) << e.what();
        }
        EXPECT_EQ(readFile(out), "old output");
        EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);
    }
}

// A stream that claims more bytes than it gives.
class ShortStream : public TStream {
public:
    explicit ShortStream(std::string d) : m_d(std::move(d)) {}
    int64_t Read(void* b, int64_t n) override
    {
        // Gives what is left, at most n bytes, and 0 at the end or beyond it. With 3 bytes left
        // and 10 asked for, it returns 3.
        n = std::clamp<int64_t>(int64_t(m_d.size()) - m_pos, 0, n);
        std::memcpy(b, m_d.data() + m_pos, size_t(n));
        m_pos += n;
        return n;
    }
    int64_t Write(const void*, int64_t) override { return 0; }
    int64_t Seek(int64_t o, TSeekOrigin origin) override
    {
        // Seeking from the end uses the claimed size, which puts the position ten bytes past the
        // real data; a read there gives 0.
        return m_pos = origin == TSeekOrigin::soBeginning ? o : origin == TSeekOrigin::soCurrent ? m_pos + o : Size() + o;
    }
    int64_t Size() override { return int64_t(m_d.size()) + 10; }

private:
    std::string m_d;
    int64_t m_pos = 0;
};

TEST(Maint, FastFileAppendReportsProgressAndEveryShortfall)
{
    const std::string data = RandomBytes(0x100000 * 2 + 5, 4);
    TZipArchiver z;
    std::vector<std::pair<TZAProgressPhase, double>> seen;
    z.OnOverallProgress = [&](TZABaseArchiver&, double p, TZAProcessOperation op, TZAProgressPhase ph, bool&) {
        EXPECT_EQ(op, poMakeSFX);
        seen.emplace_back(ph, p);
    };
    // FastFileAppend is called directly here, without the operation around it, so the test turns
    // the reports on itself.
    z.FProgressEnabled = true;
    {
        TMemoryStream in(data), out(std::string("head"));
        EXPECT_TRUE(z.FastFileAppend(out, in, "x"));
        EXPECT_EQ(out.Data(), "head" + data);
        // The data are two blocks of 0x100000 bytes and five bytes more, which makes three pieces
        // when copied in such blocks. With the start and end reports that gives five.
        ASSERT_EQ(seen.size(), 5u);
        EXPECT_EQ(seen.front(), std::make_pair(ppStart, 0.0));
        EXPECT_EQ(seen[1].first, ppProcess);
        EXPECT_EQ(seen.back(), std::make_pair(ppEnd, 100.0));
    }
    {
        ShortStream in(data);
        TMemoryStream out;
        // The source runs dry ten bytes before its claimed size. The copy must end and return
        // false, not wait for the rest or count it as done.
        EXPECT_FALSE(z.FastFileAppend(out, in, "x"));
    }
    {
        // A cancelled copy is not reported as done.
        z.OnFileProgress = [](TZABaseArchiver&, const std::string&, double p, TZAProcessOperation, TZAProgressPhase,
                              bool& cancel) { cancel = p > 0; };
        // The handler lets a report of 0 percent pass and cancels at the first one above it, so
        // some of the data may have been written already. The output then has to be shorter than
        // the input, and the caller learns of it by the result alone.
        TMemoryStream in(data), out;
        EXPECT_FALSE(z.FastFileAppend(out, in, "x"));
        EXPECT_LT(out.Size(), int64_t(data.size()));
    }
}

}  // namespace
}  // namespace orvane::test
