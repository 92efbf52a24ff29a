// Split and spanned archives: the volumes the component writes pass the peers and read
// back byte for byte, sets made by zip -s are read, and a missing, cut or cancelled volume
// leaves a clear error and no half-written files.
#include "ArchiveTestSupport.h"
#include "TestSupport.h"
#include "ZAVolumeCheck.h"
#include "ZipArchiver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

// Incompressible entries about a volume long, text, an empty entry and a non-ASCII name,
// so that headers, data and directory records meet volume ends. (No entry spans more than
// two volumes: zip 3.0's joining of a split set mangles such entries, its own included.)
const std::vector<std::pair<std::string, std::string>>& Contents()
{
    static const std::vector<std::pair<std::string, std::string>> c = {
        {"a.bin", RandomBytes(60000, 11)},
        {"text/a.txt", TextBytes(50000, "volume line")},
        {"empty", ""},
        {"b.bin", RandomBytes(64000, 12)},
        {"c.bin", RandomBytes(50000, 13)},
        {"d.bin", RandomBytes(30000, 14)},
        {"n\xC3\xBC.txt", "unicode name"},
    };
    return c;
}

bool IsAscii(const std::string& s)
{
    return std::all_of(s.begin(), s.end(), [](char c) { return (unsigned char)c < 0x80; });
}

std::vector<std::string> Listing(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

struct SplitOptions {
    bool advanced = false;
    bool product = false;
    TZip64Mode zip64 = zmAuto;
    int64_t volumeSize = 65536;
    std::string password;
};

void WriteSplit(const fs::path& archive, const SplitOptions& o, TZipArchiver* configured = nullptr)
{
    TZipArchiver own;
    TZipArchiver& z = configured ? *configured : own;
    z.SetFileName(archive.string());
    z.SetORVANEFormat(o.product);
    z.SetZip64Mode(o.zip64);
    z.SetPassword(o.password);
    z.SetSpanningMode(smSplitting);
    z.SpanningOptions().AdvancedNaming = o.advanced;
    z.SpanningOptions().VolumeSize = vsCustom;
    z.SpanningOptions().SetCustomVolumeSize(o.volumeSize);
    z.OpenArchive();
    z.BeginUpdate();
    for (const auto& [name, data] : Contents())
        z.AddFromString(name, data);
    z.EndUpdate();
    z.CloseArchive();
}

void ExpectReadsBack(const fs::path& archive, bool product, const std::string& password = {})
{
    TZipArchiver r;
    r.SetFileName(archive.string());
    r.SetORVANEFormat(product);
    r.SetPassword(password);
    r.OpenArchive();
    EXPECT_EQ(r.SpanningMode(), smSplitting);
    EXPECT_GE(r.DirManager()->CDir.Count(), int(Contents().size()));
    for (const auto& [name, data] : Contents()) {
        TMemoryStream out;
        r.ExtractToStream(name, out);
        EXPECT_TRUE(out.Data() == data) << name;
    }
}

// Classic names as peers expect them beside the set's last volume: NAME.z01 ... NAME.zip.
fs::path ClassicCopy(const std::vector<std::string>& volumes, const fs::path& dir)
{
    fs::create_directories(dir);
    for (size_t i = 0; i + 1 < volumes.size(); ++i) {
        char ext[24];
        std::snprintf(ext, sizeof ext, ".z%02zu", i + 1);
        fs::copy_file(volumes[i], dir / ("set" + std::string(ext)), fs::copy_options::overwrite_existing);
    }
    fs::copy_file(volumes.back(), dir / "set.zip", fs::copy_options::overwrite_existing);
    return dir / "set.zip";
}

TEST(Volumes, NamesOfBothSchemes)
{
    TZipArchiver z;
    struct Case {
        TZASpanningMode mode;
        bool advanced;
        std::string name;
        int n;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {smSplitting, false, "d/arc.ZIP", 0, "d/arc.Z01"},
        {smSplitting, false, "d/arc.ZIP", 11, "d/arc.Z12"},
        {smSplitting, false, "d/arc.zip", 1, "d/arc.z02"},  // the case of the archive's extension
        {smSplitting, false, "d/arc.zip", -1, "d/arc.zip"},
        {smSplitting, true, "d/arc.zip", 0, "d/arc_001.zip"},
        {smSplitting, true, "d/arc.zip", 122, "d/arc_123.zip"},
        {smSplitting, false, "d/arc.exe", 0, "d/arc.exe"},
        {smSplitting, false, "d/arc.exe", 2, "d/arc.z03"},
        {smSplitting, false, "d/arc.exe", -1, "d/arc.zip"},
        {smSpanning, false, "d/arc.zip", 3, "d/arc.zip"},
        {smSpanning, true, "d/arc.zip", 3, "d/arc_004.zip"},
        {smNone, true, "d/arc.zip", 3, "d/arc.zip"},
    };
    for (const Case& c : cases) {
        z.SetSpanningMode(c.mode);
        z.SpanningOptions().AdvancedNaming = c.advanced;
        EXPECT_EQ(z.MakeVolumeFileName(c.name, c.n, false), c.expected) << c.name << " " << c.n;
    }
    // With the check, the other naming is taken when only its file exists.
    TempDir dir;
    writeFile(dir / "x_002.zip", "v");
    z.SetSpanningMode(smSplitting);
    z.SpanningOptions().AdvancedNaming = false;
    EXPECT_EQ(z.MakeVolumeFileName((dir / "x.zip").string(), 1, true), (dir / "x_002.zip").string());
    EXPECT_EQ(z.MakeVolumeFileName((dir / "x.zip").string(), 0, true), (dir / "x.z01").string());
}

// The sorted file names of a set of n volumes of arc.zip.
std::vector<std::string> SetNames(size_t n, bool advanced)
{
    std::vector<std::string> names = {"arc.zip"};
    for (size_t i = 1; i < n; ++i) {
        char b[32];
        std::snprintf(b, sizeof b, advanced ? "arc_%03zu.zip" : "arc.z%02zu", i);
        names.push_back(b);
    }
    std::sort(names.begin(), names.end());
    return names;
}

struct SchemeCase {
    std::string label;
    SplitOptions options;
};

class Split : public ::testing::TestWithParam<SchemeCase> {};

TEST_P(Split, WritesVolumesThatReadBack)
{
    const SchemeCase& c = GetParam();
    TempDir dir;
    const fs::path archive = dir / "arc.zip";
    std::vector<int> asked;
    TZipArchiver z;
    z.OnRequestBlankVolume = [&](TZABaseArchiver&, int n, std::string&, bool&) { asked.push_back(n); };
    WriteSplit(archive, c.options, &z);
    const std::vector<std::string> names = SetNames(asked.size(), c.options.advanced);
    EXPECT_GE(names.size(), 4u);
    EXPECT_EQ(Listing(dir.path()), names);  // nothing else: no temporary files left
    for (size_t i = 0; i < asked.size(); ++i)
        EXPECT_EQ(asked[i], int(i) + 1);
    for (const std::string& n : names)
        EXPECT_LE(fs::file_size(dir / n), uint64_t(65536 + 22)) << n;
    ExpectReadsBack(archive, c.options.product, c.options.password);

    TZipArchiver r;
    r.SetFileName(archive.string());
    r.SetORVANEFormat(c.options.product);
    r.OpenArchive();
    const std::vector<std::string> volumes = r.VolumeFileNames();
    ASSERT_EQ(volumes.size(), names.size());
    r.CloseArchive();
    if (c.options.product)
        return;
    // Peers read the set under the classic names they look for.
    const fs::path set = ClassicCopy(volumes, dir / "peer");
    const fs::path out = dir / "x";
    const std::string pw = c.options.password.empty() ? "x" : c.options.password;
    const auto seven = run({"7z", "x", "-y", "-p" + pw, "-o" + out.string(), set.string()});
    ASSERT_EQ(seven.exitCode, 0) << seven.out << seven.err;
    for (const auto& [name, data] : Contents())
        if (IsAscii(name)) {  // 7z decodes other names in its own code page
            EXPECT_TRUE(readFile(out / name) == data) << name;
        }
    const fs::path joined = dir / "joined.zip";
    const auto join = run({"zip", "-s", "0", set.string(), "--out", joined.string()});
    ASSERT_EQ(join.exitCode, 0) << join.out << join.err;
    const auto test = run({"unzip", "-t", "-P", pw, joined.string()});
    EXPECT_EQ(test.exitCode, 0) << test.out << test.err;
}

INSTANTIATE_TEST_SUITE_P(
    Volumes, Split,
    ::testing::Values(
        SchemeCase{"classic", {}},
        SchemeCase{"advanced", {.advanced = true, .password = {}}},
        SchemeCase{"product", {.product = true, .password = {}}},
        SchemeCase{"zip64", {.zip64 = zmAlways, .password = {}}},
        SchemeCase{"encrypted", {.password = "pw"}}),
    [](const auto& info) { return info.param.label; });

// Sets made by zip -s: the volumes are found from the last one, in either letter case.
TEST(Volumes, ReadsSetsMadeByZip)
{
    TempDir dir;
    const fs::path src = dir / "src";
    fs::create_directories(src / "sub");
    const std::string a = RandomBytes(200000, 3), b = TextBytes(120000, "volume line");
    writeFile(src / "a.bin", a);
    writeFile(src / "sub" / "b.txt", b);
    writeFile(src / "e", "");
    for (const std::string method : {"-6", "-0"}) {
        SCOPED_TRACE(method);
        const fs::path archive = dir / ("zs" + method + ".zip");
        const auto made = run({"sh", "-c",
                               "cd " + shellQuote(src.string()) + " && zip -q -r " + method + " -s 64k " +
                                   shellQuote(archive.string()) + " a.bin sub e"});
        ASSERT_EQ(made.exitCode, 0) << made.err;
        TZipArchiver z;
        z.SetFileName(archive.string());
        z.OpenArchive();
        EXPECT_EQ(z.SpanningMode(), smSplitting);
        EXPECT_GE(z.VolumeFileNames().size(), 4u);
        TMemoryStream oa, ob, oe;
        z.ExtractToStream("a.bin", oa);
        z.ExtractToStream("sub/b.txt", ob);
        z.ExtractToStream("e", oe);
        EXPECT_TRUE(oa.Data() == a);
        EXPECT_TRUE(ob.Data() == b);
        EXPECT_EQ(oe.Data(), "");
    }
}

// A volume that is missing or cut short is named in the error; nothing is read from it.
TEST(Volumes, MissingOrCutVolumeIsNamed)
{
    TempDir dir;
    const fs::path archive = dir / "arc.zip";
    WriteSplit(archive, {});
    const std::string keep = readFile(dir / "arc.z03");
    struct Case {
        std::string label;
        std::string volume;  // the one damaged
        bool remove;
        int64_t cut;  // bytes cut from its end
        int native;
    };
    const std::vector<Case> cases = {
        {"missing middle", "arc.z03", true, 0, 12},
        {"missing first", "arc.z01", true, 0, 12},
        {"cut middle", "arc.z03", false, 100, 57},
        {"cut first", "arc.z01", false, 70000, 57},
        {"cut last", "arc.zip", false, 10, 57},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path v = dir / c.volume;
        const std::string saved = readFile(v);
        if (c.remove)
            fs::remove(v);
        else
            fs::resize_file(v, std::max<int64_t>(0, int64_t(saved.size()) - c.cut));
        TZipArchiver z;
        z.SetFileName(archive.string());
        try {
            z.OpenArchive();
            ADD_FAILURE() << "opened";
        } catch (const EZAException& e) {
            EXPECT_EQ(e.NativeError, c.native) << e.what();
            const std::string told = std::string(e.what()) + " " + e.Detail;
            EXPECT_NE(told.find(c.volume), std::string::npos) << told;
        }
        EXPECT_FALSE(z.Active());
        writeFile(v, saved);
    }
    ExpectReadsBack(archive, false);

    // A single-file archive without its end record, beside a program of the same name, is
    // still rebuilt from its local headers as before.
    const fs::path single = dir / "setup.zip";
    {
        TZipArchiver z;
        z.SetFileName(single.string());
        z.OpenArchive();
        z.AddFromString("one.txt", TextBytes(3000, "volume line"));
    }
    fs::resize_file(single, fs::file_size(single) - 22);
    writeFile(dir / "setup.exe", "MZ program");
    TZipArchiver z;
    z.SetFileName(single.string());
    z.OpenArchive();
    TMemoryStream out;
    z.ExtractToStream("one.txt", out);
    EXPECT_EQ(out.Data(), TextBytes(3000, "volume line"));
}

// The tests of a whole set on disk; the names and bytes of every file in the folder.
std::vector<std::pair<std::string, std::string>> Snapshot(const fs::path& dir)
{
    std::vector<std::pair<std::string, std::string>> s;
    for (const std::string& n : Listing(dir))
        s.emplace_back(n, readFile(dir / n));
    return s;
}

// A cancel or a failure anywhere while the volumes are written leaves no volume behind, and
// an existing set as it was.
TEST(Volumes, CancelOrFailureLeavesNothing)
{
    struct Case {
        std::string label;
        std::function<void(TZipArchiver&)> arm;
        bool raises;
    };
    const std::vector<Case> cases = {
        {"blank volume cancelled",
         [](TZipArchiver& z) {
             z.OnRequestBlankVolume = [](TZABaseArchiver&, int n, std::string&, bool& cancel) { cancel = n == 3; };
         },
         true},
        {"copy progress cancelled",
         [](TZipArchiver& z) {
             int calls = 0;
             z.OnCopyTempFileProgress = [calls](TZABaseArchiver&, double, TZAProgressPhase, bool& cancel) mutable {
                 cancel = ++calls == 4;
             };
         },
         false},
        {"handler throws",
         [](TZipArchiver& z) {
             z.OnRequestBlankVolume = [](TZABaseArchiver&, int n, std::string&, bool&) {
                 if (n == 2)
                     throw EZAException(46);
             };
         },
         true},
        {"volume in a missing folder",
         [](TZipArchiver& z) {
             z.OnRequestBlankVolume = [](TZABaseArchiver&, int n, std::string& name, bool&) {
                 if (n == 4)
                     name = "/nonexistent-folder/v.z04";
             };
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        for (const bool existing : {false, true}) {
            SCOPED_TRACE(existing ? "existing set" : "new set");
            TempDir dir;
            const fs::path archive = dir / "arc.zip";
            if (existing) {
                WriteSplit(archive, {});
            }
            const auto before = Snapshot(dir.path());
            TZipArchiver z;
            z.SetFileName(archive.string());
            if (!existing)
                z.SetSpanningMode(smSplitting);
            z.SpanningOptions().VolumeSize = vsCustom;
            z.SpanningOptions().SetCustomVolumeSize(65536);
            z.OpenArchive();
            c.arm(z);
            z.BeginUpdate();
            z.AddFromString("more.bin", RandomBytes(150000, 5));
            if (!existing)
                z.AddFromString("big.bin", RandomBytes(150000, 6));
            bool raised = false;
            try {
                z.EndUpdate();
            } catch (const EZAException&) {
                raised = true;
            }
            EXPECT_EQ(raised, c.raises);
            z.CloseArchive();
            EXPECT_EQ(Snapshot(dir.path()), before);
        }
    }
}

// A move into a split set removes a source once the new set is in place, and only when the
// set holds its entry as the file now is: a source the commit could not read, one changed
// after it was stored, and every source of a commit that did not finish stay.
TEST(Volumes, MoveIntoASetRemovesOnlyTheStoredSources)
{
    TempDir dir, src;
    const fs::path archive = dir / "arc.zip";
    WriteSplit(archive, {});
    // Across a volume end (zip 3.0 joins no entry over more than two volumes).
    const std::string big = RandomBytes(60000, 21);
    writeFile(src / "big.bin", big);
    writeFile(src / "b.txt", "bee");
    writeFile(src / "gone.txt", "moved away before the commit reads it");
    writeFile(src / "changed.txt", "as stored");
    auto open = [&](TZipArchiver& z) {
        z.SetFileName(archive.string());
        z.SpanningOptions().VolumeSize = vsCustom;
        z.SpanningOptions().SetCustomVolumeSize(65536);
        z.OpenArchive();
        z.SetBaseDir(src.path().string());
    };
    {
        // Cancelled while the volumes are written: the set and every source as they were.
        const auto set = Snapshot(dir.path()), sources = Snapshot(src.path());
        TZipArchiver z;
        open(z);
        int calls = 0;
        z.OnCopyTempFileProgress = [&](TZABaseArchiver&, double, TZAProgressPhase, bool& cancel) { cancel = ++calls == 4; };
        z.MoveFiles("*");
        z.CloseArchive();
        EXPECT_EQ(Snapshot(dir.path()), set);
        EXPECT_EQ(Snapshot(src.path()), sources);
    }
    TZipArchiver z;
    open(z);
    std::vector<std::pair<std::string, int>> failures;
    z.OnProcessFileFailure = [&](TZABaseArchiver&, const std::string& name, TZAProcessOperation, int native, int,
                                 const std::string&, TZAAction& action) {
        failures.emplace_back(FileNamePart(name), native);
        action = fxaIgnore;
    };
    z.OnStoreFile = [&](TZABaseArchiver&, std::string&, int32_t&, std::string&, const std::string& original) {
        if (FileNamePart(original) == "gone.txt")
            fs::rename(src / "gone.txt", src / "gone.kept");
    };
    z.OnFileProgress = [&](TZABaseArchiver&, const std::string& name, double, TZAProcessOperation op,
                           TZAProgressPhase phase, bool&) {
        if (op == poMove && phase == ppEnd && FileNamePart(name) == "changed.txt")
            writeFile(src / "changed.txt", "changed meanwhile");
    };
    z.MoveFiles("*");
    z.CloseArchive();
    std::sort(failures.begin(), failures.end());
    EXPECT_EQ(failures, (std::vector<std::pair<std::string, int>>{{"changed.txt", 27}, {"gone.txt", 33}}));
    EXPECT_EQ(Listing(src.path()), (std::vector<std::string>{"changed.txt", "gone.kept"}));
    EXPECT_EQ(readFile(src / "changed.txt"), "changed meanwhile");

    // zip joins the set; Python's zipfile checks every entry of it.
    const fs::path whole = src / "whole.zip";
    const auto joined = run({"zip", "-q", "-s", "0", archive.string(), "--out", whole.string()});
    ASSERT_EQ(joined.exitCode, 0) << joined.err;
    const auto view = run({"python3", "-c",
                           "import sys, zipfile\n"
                           "z = zipfile.ZipFile(sys.argv[1])\n"
                           "assert z.testzip() is None\n"
                           "print(' '.join(sorted(z.namelist())), z.read('changed.txt').decode(), len(z.read('big.bin')))\n",
                           whole.string()});
    EXPECT_EQ(view.out, "a.bin b.bin b.txt big.bin c.bin changed.txt d.bin empty n\xC3\xBC.txt text/a.txt as stored 60000\n")
        << view.err;
    EXPECT_TRUE(run({"unzip", "-p", whole.string(), "big.bin"}).out == big);
}

// Spanning: each volume goes where the next-disk question says (here one folder per disk),
// and reading asks for the disks the same way.
TEST(Volumes, SpannedVolumesGoWhereTheEventsSay)
{
    TempDir dir;
    auto disk = [&](int n) {
        const fs::path d = dir / ("disk" + std::to_string(n));
        fs::create_directories(d);
        return d;
    };
    const fs::path archive = disk(0) / "arc.zip";
    int volumes = 0;
    {
        TZipArchiver z;
        z.SetFileName(archive.string());
        z.SetSpanningMode(smSpanning);
        z.SpanningOptions().VolumeSize = vsCustom;
        z.SpanningOptions().SetCustomVolumeSize(100000);
        z.OnRequestBlankVolume = [&](TZABaseArchiver&, int n, std::string& name, bool&) {
            name = (disk(n) / "arc.zip").string();
            volumes = n;
        };
        z.OpenArchive();
        z.BeginUpdate();
        for (const auto& [name, data] : Contents())
            z.AddFromString(name, data);
        z.EndUpdate();
    }
    // The last volume carries the archive's name; the others sit on their own disks.
    ASSERT_TRUE(fs::exists(archive));
    ASSERT_GE(volumes, 3);
    for (int n = 1; n < volumes; ++n)
        EXPECT_TRUE(fs::exists(disk(n) / "arc.zip")) << n;
    EXPECT_FALSE(fs::exists(disk(volumes) / "arc.zip"));
    std::vector<std::string> asked;
    TZipArchiver r;
    r.SetFileName(archive.string());
    r.OnRequestFirstVolume = [&](TZABaseArchiver&, int, std::string& name, bool&) {
        asked.push_back("first");
        name = (disk(1) / "arc.zip").string();
    };
    r.OnRequestMiddleVolume = [&](TZABaseArchiver&, int n, std::string& name, bool&) {
        asked.push_back(std::to_string(n));
        name = (disk(n) / "arc.zip").string();
    };
    r.OpenArchive();
    EXPECT_EQ(r.SpanningMode(), smSpanning);
    std::vector<std::string> expected = {"first"};
    for (int n = 2; n < volumes; ++n)
        expected.push_back(std::to_string(n));
    EXPECT_EQ(asked, expected);
    for (const auto& [name, data] : Contents()) {
        TMemoryStream out;
        r.ExtractToStream(name, out);
        EXPECT_TRUE(out.Data() == data) << name;
    }
    // Without handlers the other disks cannot be found: the first one is named.
    TZipArchiver plain;
    plain.SetFileName(archive.string());
    try {
        plain.OpenArchive();
        ADD_FAILURE() << "opened";
    } catch (const EZAException& e) {
        EXPECT_EQ(e.NativeError, 12);
        EXPECT_NE(std::string(e.what()).find("arc.z01"), std::string::npos) << e.what();
    }
    // A handler that cancels ends the open with native 45.
    TZipArchiver cancelled;
    cancelled.SetFileName(archive.string());
    cancelled.OnRequestFirstVolume = [](TZABaseArchiver&, int, std::string&, bool& cancel) { cancel = true; };
    try {
        cancelled.OpenArchive();
        ADD_FAILURE() << "opened";
    } catch (const EZAException& e) {
        EXPECT_EQ(e.NativeError, 45);
    }
}

// An existing set takes one more update, written again as a whole set; a second one in
// the same session is refused, and a change outside an update too.
TEST(Volumes, UpdatesOfAnExistingSet)
{
    TempDir dir;
    const fs::path archive = dir / "arc.zip";
    WriteSplit(archive, {});
    const size_t before = Listing(dir.path()).size();
    TZipArchiver z;
    z.SetFileName(archive.string());
    z.SpanningOptions().VolumeSize = vsCustom;
    z.SpanningOptions().SetCustomVolumeSize(65536);
    z.OpenArchive();
    try {
        z.AddFromString("x", "y");
        ADD_FAILURE() << "changed outside an update";
    } catch (const EZAException& e) {
        EXPECT_EQ(e.NativeError, 52);
    }
    z.BeginUpdate();
    z.AddFromString("added.bin", RandomBytes(80000, 9));
    z.EndUpdate();
    TMemoryStream out;
    z.ExtractToStream("added.bin", out);
    EXPECT_TRUE(out.Data() == RandomBytes(80000, 9));
    try {
        z.BeginUpdate();
        ADD_FAILURE() << "second update";
    } catch (const EZAException& e) {
        EXPECT_EQ(e.NativeError, 62);
    }
    z.CloseArchive();
    ExpectReadsBack(archive, false);
    EXPECT_EQ(Listing(dir.path()), SetNames(before + 1, false));

    // Written again with bigger volumes, the set has fewer files; the old ones go.
    TZipArchiver bigger;
    bigger.SetFileName(archive.string());
    bigger.SpanningOptions().VolumeSize = vsCustom;
    bigger.SpanningOptions().SetCustomVolumeSize(200000);
    bigger.OpenArchive();
    bigger.BeginUpdate();
    bigger.AddFromString("tiny", "t");
    bigger.EndUpdate();
    bigger.CloseArchive();
    EXPECT_EQ(Listing(dir.path()), SetNames(2, false));
    ExpectReadsBack(archive, false);
}

}  // namespace
}  // namespace orvane::test

namespace orvane::test {
namespace {

// One entry over many volumes, and an archive whose entries fit in one volume: then the
// set is a single file under the archive's name.
TEST(Volumes, EntryOverManyVolumesAndSetOfOne)
{
    TempDir dir;
    const std::string big = RandomBytes(400000, 21);
    const fs::path archive = dir / "big.zip";
    {
        TZipArchiver z;
        z.SetFileName(archive.string());
        z.SetSpanningMode(smSplitting);
        z.SpanningOptions().VolumeSize = vsCustom;
        z.SpanningOptions().SetCustomVolumeSize(65536);
        z.OpenArchive();
        z.AddFromString("big.bin", big);
    }
    EXPECT_EQ(Listing(dir.path()).size(), 7u);
    {
        TZipArchiver r;
        r.SetFileName(archive.string());
        r.OpenArchive();
        TMemoryStream out;
        r.ExtractToStream("big.bin", out);
        EXPECT_TRUE(out.Data() == big);
    }
    const auto seven = run({"7z", "x", "-y", "-o" + (dir / "x").string(), archive.string()});
    ASSERT_EQ(seven.exitCode, 0) << seven.out << seven.err;
    EXPECT_TRUE(readFile(dir / "x" / "big.bin") == big);

    TempDir one;
    const fs::path small = one / "small.zip";
    {
        TZipArchiver z;
        z.SetFileName(small.string());
        z.SetSpanningMode(smSplitting);
        z.SpanningOptions().VolumeSize = vsCustom;
        z.SpanningOptions().SetCustomVolumeSize(65536);
        z.OpenArchive();
        z.AddFromString("s.txt", TextBytes(1000, "volume line"));
    }
    EXPECT_EQ(Listing(one.path()), std::vector<std::string>{"small.zip"});
    const auto test = run({"unzip", "-tq", small.string()});
    EXPECT_EQ(test.exitCode, 0) << test.out;
    TZipArchiver r;
    r.SetFileName(small.string());
    r.OpenArchive();
    EXPECT_EQ(r.SpanningMode(), smNone);
    TMemoryStream out;
    r.ExtractToStream("s.txt", out);
    EXPECT_EQ(out.Data(), TextBytes(1000, "volume line"));
}

// The command-line front end: add --split, then list, extract and test on the set.
TEST(Volumes, ToolWritesAndReadsSplitSets)
{
    const std::string tool = (binDir() / "orvane-zip").string();
    TempDir dir;
    const std::string a = RandomBytes(150000, 31), b = TextBytes(40000, "volume line");
    writeFile(dir / "a.bin", a);
    writeFile(dir / "b.txt", b);
    for (const bool advanced : {false, true}) {
        SCOPED_TRACE(advanced ? "advanced" : "classic");
        const fs::path set = dir / (advanced ? "adv" : "cls");
        fs::create_directories(set);
        const fs::path archive = set / "t.zip";
        std::vector<std::string> add = {tool, "add", archive.string(), "--split", "70000"};
        if (advanced)
            add.push_back("--advanced-naming");
        add.push_back("a.bin=" + (dir / "a.bin").string());
        add.push_back("d/b.txt=" + (dir / "b.txt").string());
        const auto added = run(add);
        ASSERT_EQ(added.exitCode, 0) << added.err;
        EXPECT_EQ(added.out, "added\ta.bin\nadded\td/b.txt\n");
        const std::vector<std::string> names =
            advanced ? std::vector<std::string>{"t.zip", "t_001.zip", "t_002.zip"}
                     : std::vector<std::string>{"t.z01", "t.z02", "t.zip"};
        EXPECT_EQ(Listing(set), names);
        const auto tested = run({tool, "test", archive.string()});
        EXPECT_EQ(tested.exitCode, 0) << tested.err;
        EXPECT_EQ(tested.out, "ok\ta.bin\nok\td/b.txt\n");
        if (advanced)
            continue;  // the rest reads the same way whatever the names
        const auto listed = run({tool, "list", archive.string()});
        ASSERT_EQ(listed.exitCode, 0) << listed.err;
        EXPECT_EQ(listed.out.substr(0, 12), "a.bin\t150000");
        EXPECT_NE(listed.out.find("\nd/b.txt\t40000\t"), std::string::npos) << listed.out;
        const auto extracted = run({tool, "extract", archive.string(), "a.bin", (set / "out.bin").string()});
        EXPECT_EQ(extracted.exitCode, 0) << extracted.err;
        EXPECT_TRUE(readFile(set / "out.bin") == a);
        fs::remove(set / "out.bin");
        // A missing volume: an error naming it, exit code 1.
        const fs::path second = set / "t.z02";
        const std::string keep = readFile(second);
        fs::remove(second);
        const auto missing = run({tool, "test", archive.string()});
        EXPECT_EQ(missing.exitCode, 1);
        EXPECT_EQ(missing.err.substr(0, 3), "12\t");
        EXPECT_NE(missing.err.find(second.filename().string()), std::string::npos) << missing.err;
        writeFile(second, keep);
    }
    // --split on an existing single-file archive is refused; the archive stays as it was.
    const fs::path single = dir / "single.zip";
    ASSERT_EQ(run({tool, "add", single.string(), "b=" + (dir / "b.txt").string()}).exitCode, 0);
    const std::string before = readFile(single);
    EXPECT_EQ(run({tool, "add", single.string(), "--split", "70000", "a=" + (dir / "a.bin").string()}).exitCode, 2);
    EXPECT_EQ(readFile(single), before);
    EXPECT_EQ(run({tool, "add", single.string(), "--split", "x", "a=b"}).exitCode, 2);
}


// A self-extracting split set: the stub starts the first volume, NAME.exe; the set opens
// from either end.
TEST(Volumes, SelfExtractingSet)
{
    TempDir dir;
    const std::string stub = "MZ" + RandomBytes(3000, 41);
    writeFile(dir / "stub.bin", stub);
    const fs::path archive = dir / "sfx.zip";
    {
        TZipArchiver z;
        z.SetFileName(archive.string());
        z.SetSFXStub((dir / "stub.bin").string());
        z.SetSpanningMode(smSplitting);
        z.SpanningOptions().VolumeSize = vsCustom;
        z.SpanningOptions().SetCustomVolumeSize(65536);
        z.OpenArchive();
        z.BeginUpdate();
        for (const auto& [name, data] : Contents())
            z.AddFromString(name, data);
        z.EndUpdate();
    }
    EXPECT_EQ(readFile(dir / "sfx.exe").substr(0, stub.size()), stub);
    EXPECT_TRUE(fs::exists(dir / "sfx.z02"));
    EXPECT_FALSE(fs::exists(dir / "sfx.z01"));
    for (const char* open : {"sfx.zip", "sfx.exe"}) {
        SCOPED_TRACE(open);
        TZipArchiver r;
        r.SetFileName((dir / open).string());
        r.OpenArchive();
        EXPECT_EQ(r.VolumeFileNames().front(), (dir / "sfx.exe").string());
        for (const auto& [name, data] : Contents()) {
            TMemoryStream out;
            r.ExtractToStream(name, out);
            EXPECT_TRUE(out.Data() == data) << name;
        }
    }
    // A stub that does not fit on the first volume: native 47, nothing written.
    TempDir small;
    writeFile(small / "stub.bin", RandomBytes(70000, 42));
    TZipArchiver z;
    z.SetFileName((small / "s.zip").string());
    z.SetSFXStub((small / "stub.bin").string());
    z.SetSpanningMode(smSplitting);
    z.SpanningOptions().VolumeSize = vsCustom;
    z.SpanningOptions().SetCustomVolumeSize(65536);
    try {
        z.OpenArchive();
        z.BeginUpdate();
        z.AddFromString("a", "b");
        z.EndUpdate();
        ADD_FAILURE() << "written";
    } catch (const EZAException& e) {
        EXPECT_EQ(e.NativeError, 47);
    }
    z.CloseArchive();
    EXPECT_EQ(Listing(small.path()), std::vector<std::string>{"stub.bin"});
}


// A file system that reports its free space: what the archiver sees of a full disk.
class SmallDisk : public TZipArchiver {
public:
    int64_t free = 0;
    int64_t DiskFreeSpace(const std::string&) override { return free; }
};

// A full disk: the disk-full event is asked; without a handler native 65 ends the commit
// and nothing is left; a handler that makes room lets the volume be written.
TEST(Volumes, DiskFull)
{
    for (const bool handled : {false, true}) {
        SCOPED_TRACE(handled ? "handled" : "no handler");
        TempDir dir;
        SmallDisk z;
        z.SetFileName((dir / "arc.zip").string());
        z.SetSpanningMode(smSplitting);
        z.SpanningOptions().VolumeSize = vsCustom;
        z.SpanningOptions().SetCustomVolumeSize(65536);
        z.free = 300000;
        std::vector<int> full;
        if (handled)
            z.OnDiskFull = [&](TZABaseArchiver&, int n, const std::string&, bool&) {
                full.push_back(n);
                z.free = 300000;  // the user made room
            };
        // Room for two volumes, then the disk is full.
        int asked = 0;
        z.OnRequestBlankVolume = [&](TZABaseArchiver&, int, std::string&, bool&) {
            if (++asked == 3)
                z.free = 1000;
        };
        z.OpenArchive();
        z.BeginUpdate();
        for (const auto& [name, data] : Contents())
            z.AddFromString(name, data);
        try {
            z.EndUpdate();
            EXPECT_TRUE(handled);
        } catch (const EZAException& e) {
            EXPECT_FALSE(handled);
            EXPECT_EQ(e.NativeError, 65);
        }
        z.CloseArchive();
        if (handled) {
            EXPECT_EQ(full, std::vector<int>{3});
            ExpectReadsBack(dir / "arc.zip", false);
        } else {
            EXPECT_TRUE(Listing(dir.path()).empty());
        }
    }
}


// Small sets the archiver writes (a first volume of a few hundred bytes), packed for the
// volume fuzz target.
std::vector<std::pair<std::string, std::string>> SeedSets()
{
    std::vector<std::pair<std::string, std::string>> seeds;
    struct Kind {
        std::string name;
        bool product;
        TZip64Mode zip64;
        int64_t first;
    };
    for (const Kind& k : {Kind{"zip", false, zmAuto, 300}, Kind{"product", true, zmAuto, 200},
                          Kind{"zip64", false, zmAlways, 120}}) {
        TempDir dir;
        {
            TZipArchiver z;
            z.SetFileName((dir / "s.zip").string());
            z.SetORVANEFormat(k.product);
            z.SetZip64Mode(k.zip64);
            z.SetSpanningMode(smSplitting);
            z.SpanningOptions().VolumeSize = vsCustom;
            z.SpanningOptions().SetCustomVolumeSize(65536);
            z.SpanningOptions().FirstVolumeSize = k.first;
            z.OpenArchive();
            z.BeginUpdate();
            z.AddFromString("a.txt", TextBytes(700, "volume line"));
            z.AddFromString("d/b.bin", RandomBytes(150, 51));
            z.AddFromString("e", "");
            z.EndUpdate();
        }
        TZipArchiver r;
        r.SetFileName((dir / "s.zip").string());
        r.SetORVANEFormat(k.product);
        r.OpenArchive();
        std::vector<std::string> volumes;
        for (const std::string& v : r.VolumeFileNames())
            volumes.push_back(readFile(v));
        seeds.emplace_back(k.name, PackVolumeSet(volumes));
    }
    return seeds;
}

// The volume fuzz target's inputs (seeds and former findings) open, extract or fail with
// EZAException only; the seeds are sets this archiver writes today, whole.
// ORVANE_WRITE_VOLUME_SEEDS=FOLDER writes the seeds there.
TEST(Volumes, FuzzCorpusReplays)
{
    const fs::path corpus = sourceDir() / "fuzz" / "corpus" / "archive_volumes";
    if (const char* out = std::getenv("ORVANE_WRITE_VOLUME_SEEDS"))
        for (const auto& [name, bytes] : SeedSets())
            writeFile(fs::path(out) / ("set-" + name), bytes);
    TempDir work;
    int whole = 0;
    for (const auto& [name, bytes] : SeedSets()) {
        SCOPED_TRACE(name);
        EXPECT_EQ(UnpackVolumeSet(bytes).size(), 2u);
        EXPECT_EQ(ExtractVolumeSetForCheck(bytes, (work / "w").string(), name == "product"), 3);
    }
    ASSERT_TRUE(fs::is_directory(corpus));
    for (const auto& f : fs::directory_iterator(corpus))
        for (const bool product : {false, true})
            whole += ExtractVolumeSetForCheck(readFile(f.path()), (work / "w").string(), product);
    EXPECT_GT(whole, 0);
}

}  // namespace
}  // namespace orvane::test
