// Every tool and program of the project driven the way users and scripts drive them: no
// arguments, --help, --version, a bad option, a missing file, a folder, an unreadable file
// and an output that is a link, checked by exit code, by both streams and by what is in
// the folder afterwards.
#include "StreamPath.h"
#include "TestSupport.h"
#include "Xvfb.h"

#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kEntryData = "entry data\n";

struct Result {
    int exitCode = -1;
    bool crashed = false;
    std::string out, err;
};

struct RunOptions {
    fs::path cwd = {};
    std::map<std::string, std::string> env = {};  // an empty value removes the variable
    std::string input = {};                        // standard input (closed after it)
    bool withoutReadRights = false;                // root's right to read every file dropped
    std::string stdoutFile = {};                   // standard output goes there (/dev/full)
};

Result RunTool(const std::string& program, const std::vector<std::string>& args, const RunOptions& o)
{
    QStringList list;
    std::string exe = program.find('/') == std::string::npos ? (binDir() / program).string() : program;
    if (o.withoutReadRights) {
        // Root reads a file of mode 000 all the same; without these two capabilities it
        // is refused like anyone else.
        list << "--bounding-set=-dac_override,-dac_read_search" << QString::fromStdString(exe);
        exe = "/usr/bin/setpriv";
    }
    for (const std::string& a : args)
        list << QString::fromStdString(a);
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const auto& [k, v] : o.env) {
        if (v.empty())
            env.remove(QString::fromStdString(k));
        else
            env.insert(QString::fromStdString(k), QString::fromStdString(v));
    }
    p.setProcessEnvironment(env);
    if (!o.stdoutFile.empty())
        p.setStandardOutputFile(QString::fromStdString(o.stdoutFile));
    if (!o.cwd.empty())
        p.setWorkingDirectory(QString::fromStdString(o.cwd.string()));
    p.start(QString::fromStdString(exe), list);
    Result r;
    if (!p.waitForStarted(-1))
        return r;
    p.write(o.input.data(), static_cast<qint64>(o.input.size()));
    p.closeWriteChannel();
    p.waitForFinished(-1);
    r.crashed = p.exitStatus() != QProcess::NormalExit;
    r.exitCode = r.crashed ? -1 : p.exitCode();
    r.out = p.readAllStandardOutput().toStdString();
    r.err = p.readAllStandardError().toStdString();
    return r;
}

bool RunningAsRoot()
{
    return ::geteuid() == 0;
}

bool CanDropReadRights()
{
    static const bool can = fs::exists("/usr/bin/setpriv") &&
                            run({"/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search", "true"}).exitCode == 0;
    return can;
}

// Everything below a folder, links not followed: name -> kind and content.
std::map<std::string, std::string> Snapshot(const fs::path& dir)
{
    std::map<std::string, std::string> all;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path rel = fs::relative(it->path(), dir);
        const auto st = it->symlink_status();
        if (fs::is_symlink(st))
            all[rel.string()] = "link to " + fs::read_symlink(it->path()).string();
        else if (fs::is_directory(st))
            all[rel.string()] = "folder";
        else if (fs::is_regular_file(st))
            all[rel.string()] = (::access(it->path().c_str(), R_OK) == 0 || RunningAsRoot()) ? readFile(it->path()) : "";
        else
            all[rel.string()] = "special";
    }
    return all;
}

// What every case starts from, in a folder of its own (a copy of one made once).
struct Fixture {
    TempDir dir;
    Fixture();
};

struct FixtureTemplate {
    TempDir dir;
    fs::path clip;
    FixtureTemplate()
    {
        clip = dir / "clip.ts";
        fs::copy_file(makeMedia({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1", "-c:v", "mpeg2video",
                                 "-g", "5"},
                                "ts"),
                      clip);
        fs::copy_file(makeMedia({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=1"}, "wav"),
                      dir / "tone.wav");
        writeFile(dir / "e.txt", kEntryData);
        fs::create_directories(dir / "tree/docs");
        writeFile(dir / "tree/e.txt", kEntryData);
        writeFile(dir / "tree/docs/t.txt", "text\n");
        // The archive comes from zip itself.
        EXPECT_EQ(run({"sh", "-c", "cd " + shellQuote((dir / "tree").string()) + " && zip -qr ../a.zip e.txt docs"}).exitCode,
                  0);
        fs::remove_all(dir / "tree");
        writeFile(dir / "mine.txt", "mine\n");
        fs::create_directories(dir / "folder");
        writeFile(dir / "target.txt", "old\n");
        fs::create_symlink("target.txt", dir / "link");
        for (const char* name : {"locked.zip", "locked.ts", "locked.data"})
            fs::copy_file(name == std::string("locked.ts") ? clip : dir / "a.zip", dir / name);
        // Entry names that would act on a terminal: a window title, a colour, a cleared screen.
        EXPECT_EQ(run({"python3", "-c",
                       "import sys, zipfile\n"
                       "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
                       "z.writestr('t\\x1b]0;pwned\\x07.txt', 'x')\n"
                       "z.writestr('d\\x1b[31m/x.txt', 'x')\n"
                       "z.writestr('c\\x1b[2J.txt', 'x')\n",
                       (dir / "hostile.zip").string()})
                      .exitCode,
                  0);
        // a.zip with one byte of e.txt's data changed.
        EXPECT_EQ(run({"python3", "-c",
                       "import sys, struct, zipfile\n"
                       "d = bytearray(open(sys.argv[1], 'rb').read())\n"
                       "o = zipfile.ZipFile(sys.argv[1]).getinfo('e.txt').header_offset\n"
                       "n, m = struct.unpack('<HH', d[o + 26:o + 30])\n"
                       "d[o + 30 + n + m] ^= 0x55\n"
                       "open(sys.argv[2], 'wb').write(d)\n",
                       (dir / "a.zip").string(), (dir / "bad.zip").string()})
                      .exitCode,
                  0);
        // The product's variant of an archive, as the component writes it.
        EXPECT_EQ(run({(binDir() / "orvane-zip").string(), "add", "--product", (dir / "product.zip").string(),
                       "p.txt=" + (dir / "e.txt").string()})
                      .exitCode,
                  0);
        // A raw H.264 stream: its pictures have no time stamps.
        fs::copy_file(makeMedia({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1", "-c:v", "libx264", "-bf",
                                 "2"},
                                "h264"),
                      dir / "raw.h264");
        // A transport stream with a damaged stretch, on which FFmpeg's demuxer has remarks.
        fs::copy_file(makeMedia({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=2", "-c:v", "libx264",
                                 "-f", "mpegts"},
                                "ts"),
                      dir / "damaged.ts");
        std::string damaged = readFile(dir / "damaged.ts");
        for (size_t i = 0; i < 2000 && 3000 + i < damaged.size(); ++i)
            damaged[3000 + i] = static_cast<char>((i * 37) & 255);
        writeFile(dir / "damaged.ts", damaged);
    }
};

Fixture::Fixture()
{
    static const FixtureTemplate made;
    fs::copy(made.dir.path(), dir.path(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    // Unreadable copies of each kind of input.
    for (const char* name : {"locked.zip", "locked.ts", "locked.data"})
        fs::permissions(dir / name, fs::perms::none);
}

struct Expect {
    int exitCode = 0;
    std::string outStarts;                  // standard output begins with it
    std::vector<std::string> outHas;        // and holds each of these
    bool outEmpty = false;
    std::string errStarts;
    std::vector<std::string> errHas;
    bool errEmpty = false;
};

struct Case {
    std::string tool;
    std::string column;
    std::vector<std::string> args;
    Expect expect;
    // Names that appear in the folder (all else stays as it was, byte for byte, except
    // what `changes` allows); then a look at the result.
    std::set<std::string> creates = {};
    std::set<std::string> changes = {};
    std::function<void(const fs::path&, const Result&)> check = {};
    RunOptions options = {};
    std::function<void(const fs::path&)> prepare = {};  // before the run and the first look
};

Expect UsageError(const std::string& tool, const std::string& what)
{
    Expect e;
    e.exitCode = 2;
    e.outEmpty = true;
    e.errStarts = tool + ": ";
    e.errHas = {what, "Try '" + tool + " --help' for more information."};
    return e;
}

Expect Help(const std::string& tool, std::vector<std::string> mentions = {})
{
    Expect e;
    e.outStarts = "usage: " + tool;
    e.outHas = std::move(mentions);
    e.errEmpty = true;
    return e;
}

Expect Version(const std::string& tool)
{
    Expect e;
    e.outStarts = tool + " " + ORVANE_EXPECTED_VERSION + "\n";
    e.errEmpty = true;
    return e;
}

Expect Failure(int exitCode, std::vector<std::string> errHas)
{
    Expect e;
    e.exitCode = exitCode;
    e.outEmpty = true;
    e.errHas = std::move(errHas);
    return e;
}

Expect Done(std::string out, std::vector<std::string> errHas = {})
{
    Expect e;
    e.outStarts = std::move(out);
    e.errHas = std::move(errHas);
    e.errEmpty = e.errHas.empty();
    return e;
}

// The usual four columns of a tool that takes files.
std::vector<Case> Basics(const std::string& tool, const std::vector<std::string>& helpMentions)
{
    return {
        {tool, "no args", {}, UsageError(tool, "missing command")},
        {tool, "--help", {"--help"}, Help(tool, helpMentions)},
        {tool, "-h", {"-h"}, Help(tool, helpMentions)},
        {tool, "--version", {"--version"}, Version(tool)},
    };
}

void ExpectLinkKept(const fs::path& dir, const std::string& content)
{
    EXPECT_TRUE(fs::is_symlink(dir / "link"));
    EXPECT_EQ(fs::read_symlink(dir / "link"), "target.txt");
    EXPECT_EQ(readFile(dir / "target.txt"), content);
}

// What Python's zipfile reads in an archive: its names (sorted, one a line) and its comment,
// every entry's check passed; "bad: ..." otherwise.
std::string ZipfileView(const fs::path& archive)
{
    const auto r = run({"python3", "-c",
                        "import sys, zipfile\n"
                        "z = zipfile.ZipFile(sys.argv[1])\n"
                        "bad = z.testzip()\n"
                        "print('bad: ' + bad if bad else '\\n'.join(sorted(z.namelist())) + '\\n' + z.comment.decode())\n",
                        archive.string()});
    return r.exitCode == 0 ? r.out : "bad: " + r.err;
}

// The archive behind the link "alink" changed, the link stayed.
void ExpectArchiveLinkKept(const fs::path& dir, const std::string& view)
{
    EXPECT_TRUE(fs::is_symlink(dir / "alink"));
    EXPECT_EQ(fs::read_symlink(dir / "alink"), "a.zip");
    EXPECT_EQ(ZipfileView(dir / "a.zip"), view);
}

// Things that are no archive and never become one: a folder, a character device (one of
// our own where we may make it, else a link to /dev/null) and a FIFO.
void MakeSpecialFiles(const fs::path& dir)
{
    if (::mknod((dir / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
        fs::create_symlink("/dev/null", dir / "null");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
}

std::vector<Case> ZipCases()
{
    const std::string t = "orvane-zip";
    std::vector<Case> c = Basics(t, {"CRC-32", "local header offset", "Exit codes"});
    const std::vector<Case> more = {
        {t, "bad option", {"add", "new.zip", "--level", "12", "x=e.txt"}, UsageError(t, "--level takes 0 to 9, not '12'")},
        {t, "bad option", {"list", "a.zip", "--bogus"}, UsageError(t, "unknown option '--bogus'")},
        {t, "bad option", {"delete", "a.zip"}, UsageError(t, "missing arguments: delete ARCHIVE")},
        {t, "bad option", {"move", "m.zip"}, UsageError(t, "missing arguments: move ARCHIVE")},
        {t, "bad option", {"extract", "a.zip", "--overwrite", "sometimes"}, UsageError(t, "--overwrite takes always")},
        {t, "missing file", {"list", "missing.zip"},
         Failure(1, {"33\tCannot open file \"missing.zip\"", "(No such file or directory)"})},
        {t, "missing file", {"test", "missing.zip"}, Failure(1, {"12\t", "(No such file or directory)"})},
        // A failed single-entry add leaves no archive behind.
        {t, "missing file", {"add", "new.zip", "x=missing.txt"}, Failure(1, {"33\t", "(No such file or directory)"})},
        {t, "folder", {"list", "folder"}, Failure(1, {"33\t", "(Is a directory)"})},
        {t, "folder", {"delete", "folder", "*"}, Failure(1, {"33\t", "(Is a directory)"})},
        // An existing folder as the last argument takes the entry; ./e.txt stays as it was.
        {t, "folder", {"extract", "a.zip", "e.txt", "folder"}, Done("extracted\te.txt\n"), {"folder/e.txt"}, {},
         [](const fs::path& d, const Result&) { EXPECT_EQ(readFile(d / "folder/e.txt"), kEntryData); }},
        {t, "unreadable file", {"list", "locked.zip"}, Failure(1, {"33\t", "(Permission denied)"})},
        // A file that is there but cannot be read is not "not found".
        {t, "unreadable file", {"extract", "locked.zip", "e.txt", "out.txt"},
         Failure(1, {"33\tCannot open file \"locked.zip\"", "(Permission denied)"})},
        // The single-entry extract writes through a link; the link stays a link.
        {t, "symlink output", {"extract", "a.zip", "e.txt", "link"}, Done("extracted\te.txt\n"), {}, {"target.txt"},
         [](const fs::path& d, const Result&) { ExpectLinkKept(d, kEntryData); }},
        // "-" is standard output: the data alone.
        {t, "symlink output", {"extract", "a.zip", "e.txt", "-"}, Done(kEntryData), {}, {},
         [](const fs::path&, const Result& r) { EXPECT_EQ(r.out, kEntryData); }},
        // Batch extraction keeps an existing file unless told otherwise, and says so.
        {t, "symlink output", {"extract", "a.zip", "--dest", "folder"}, Done("", {"1 existing file kept"}),
         {"folder/docs", "folder/docs/t.txt"}, {},
         [](const fs::path& d, const Result& r) {
             EXPECT_EQ(readFile(d / "folder/e.txt"), "mine\n");
             EXPECT_NE(r.out.find("skipped\te.txt\n"), std::string::npos) << r.out;
             EXPECT_NE(r.out.find("extracted\tdocs/t.txt\n"), std::string::npos) << r.out;
         }},
        {t, "symlink output", {"extract", "a.zip", "--dest", "folder", "--overwrite", "always"}, Done(""),
         {"folder/docs", "folder/docs/t.txt"}, {"folder/e.txt"},
         [](const fs::path& d, const Result&) { EXPECT_EQ(readFile(d / "folder/e.txt"), kEntryData); }},
        // A change through a link changes the archive it leads to; the link stays a link.
        {t, "symlink archive", {"add", "alink", "x=mine.txt"}, Done("added\tx\n"), {}, {"a.zip"},
         [](const fs::path& d, const Result&) {
             ExpectArchiveLinkKept(d, "docs/\ndocs/t.txt\ne.txt\nx\n\n");
             EXPECT_EQ(run({"unzip", "-p", (d / "a.zip").string(), "x"}).out, "mine\n");
         }},
        {t, "symlink archive", {"delete", "alink", "e.txt"}, Done("deleted\te.txt\n"), {}, {"a.zip"},
         [](const fs::path& d, const Result&) { ExpectArchiveLinkKept(d, "docs/\ndocs/t.txt\n\n"); }},
        {t, "symlink archive", {"comment", "alink", "said"}, Done("commented\n"), {}, {"a.zip"},
         [](const fs::path& d, const Result&) { ExpectArchiveLinkKept(d, "docs/\ndocs/t.txt\ne.txt\nsaid\n"); }},
        // What is no archive is refused by name and stays as it was; nothing is made.
        {t, "special archive", {"add", "folder", "x=e.txt"}, Failure(1, {"19\t", "\"folder\"", "(Is a directory)"})},
        {t, "special archive", {"comment", "folder", "said"}, Failure(1, {"12\t", "\"folder\"", "(Is a directory)"})},
        {t, "special archive", {"add", "null", "x=e.txt"}, Failure(1, {"19\t", "\"null\"", "not a regular file"})},
        {t, "special archive", {"add", "fifo", "x=e.txt"}, Failure(1, {"19\t", "\"fifo\"", "not a regular file"})},
        {t, "special archive", {"add", "fifo", "--recurse", "*.txt"}, Failure(1, {"19\t", "\"fifo\"", "not a regular file"})},
        {t, "special archive", {"delete", "null", "e.txt"}, Failure(1, {"12\t", "\"null\"", "not a regular file"})},
        {t, "special archive", {"comment", "fifo", "said"}, Failure(1, {"12\t", "\"fifo\"", "not a regular file"})},
        {t, "special archive", {"merge", "fifo", "a.zip"}, Failure(1, {"12\t", "\"fifo\"", "not a regular file"})},
        // "-" as OUT: the archive alone on standard output, the report on standard error.
        {t, "standard streams", {"repair", "damaged.zip", "-"}, Done("PK", {"recovered\te.txt\n", "recovered\tdocs/t.txt\n"}),
         {}, {},
         [](const fs::path& d, const Result& r) {
             writeFile(d / "out.zip", r.out);
             EXPECT_EQ(ZipfileView(d / "out.zip"), "docs/\ndocs/t.txt\ne.txt\n\n");
         }},
        {t, "standard streams", {"sfx", "a.zip", "mine.txt", "-"}, Done("mine\nPK"), {}, {},
         [](const fs::path& d, const Result& r) {
             writeFile(d / "out.exe", r.out);
             EXPECT_EQ(ZipfileView(d / "out.exe"), "docs/\ndocs/t.txt\ne.txt\n\n");
             EXPECT_EQ(run({"unzip", "-tq", (d / "out.exe").string()}).exitCode, 0);
         }},
    };
    c.insert(c.end(), more.begin(), more.end());
    // The batch cases start from a folder that already holds e.txt.
    for (Case& k : c)
        if (k.args.size() > 3 && k.args[2] == "--dest")
            k.prepare = [](const fs::path& d) { writeFile(d / "folder/e.txt", "mine\n"); };
    for (Case& k : c) {
        if (k.column == "symlink archive")
            k.prepare = [](const fs::path& d) { fs::create_symlink("a.zip", d / "alink"); };
        if (k.column == "special archive")
            k.prepare = MakeSpecialFiles;
        if (k.column == "standard streams")  // a.zip without its central directory
            k.prepare = [](const fs::path& d) {
                const std::string whole = readFile(d / "a.zip");
                writeFile(d / "damaged.zip", whole.substr(0, whole.find("PK\x01\x02")));
            };
    }
    return c;
}

std::vector<Case> DecodeCases()
{
    const std::string t = "orvane-decode";
    std::vector<Case> c = Basics(t, {"picture type", "N/A", "Exit codes"});
    const std::vector<Case> more = {
        {t, "bad option", {"frames", "clip.ts", "--bogus", "1"}, UsageError(t, "unknown option '--bogus'")},
        {t, "bad option", {"table", "clip.ts", "nonsense"}, UsageError(t, "unknown table kind 'nonsense'")},
        {t, "bad option", {"ppm", "clip.ts", "x", "out.ppm"}, UsageError(t, "picture number")},
        {t, "missing file", {"frames", "missing.ts"}, Failure(1, {"missing.ts: No such file or directory"})},
        {t, "folder", {"frames", "folder"}, Failure(1, {"folder: Is a directory"})},
        {t, "unreadable file", {"frames", "locked.ts"}, Failure(1, {"locked.ts: Permission denied"})},
        {t, "symlink output", {"ppm", "clip.ts", "0", "link"}, Done(""), {}, {"target.txt"},
         [](const fs::path& d, const Result&) {
             EXPECT_TRUE(fs::is_symlink(d / "link"));
             EXPECT_EQ(readFile(d / "target.txt").substr(0, 2), "P6");
         }},
        {t, "symlink output", {"ppm", "clip.ts", "0", "folder"}, Failure(4, {"folder: Is a directory"})},
        {t, "symlink output", {"ppm", "clip.ts", "99", "link"}, Failure(3, {"no picture 99"})},
        // "-" as the source reads standard input.
        {t, "standard streams", {"frames", "clip.ts"}, Done("0\t"), {}, {},
         [](const fs::path& d, const Result& r) {
             const Result piped = RunTool("orvane-decode", {"frames", "-"}, {d, {}, readFile(d / "clip.ts")});
             EXPECT_EQ(piped.exitCode, 0) << piped.err;
             EXPECT_EQ(piped.out, r.out);
         }},
        {t, "standard streams", {"audio", "tone.wav", "-"}, Done(""), {}, {},
         [](const fs::path& d, const Result& r) {
             // The same bytes as the audio written to a file.
             const Result file = RunTool("orvane-decode", {"audio", "tone.wav", "a.raw"}, {d});
             ASSERT_EQ(file.exitCode, 0) << file.err;
             EXPECT_GT(r.out.size(), 100000u);
             EXPECT_TRUE(r.out == readFile(d / "a.raw"));
             fs::remove(d / "a.raw");
         }},
    };
    c.insert(c.end(), more.begin(), more.end());
    return c;
}

std::vector<Case> HostCases()
{
    const std::string t = "orvane-host";
    std::vector<Case> c = Basics(t, {"KEYROW", "Exit codes"});
    const std::set<std::string> sourceStreams = {"src", "src:File_bin", "src:File_i", "src:File_s", "src:File_h"};
    const std::vector<Case> more = {
        {t, "bad option", {"show", "--bogus"}, UsageError(t, "unknown option '--bogus'")},
        {t, "bad option", {"overlay", "src", "--pictures"}, UsageError(t, "--pictures needs --selection")},
        {t, "bad option", {"source", "src", "clip.ts", "s:5:2:0"}, UsageError(t, "not after END")},
        {t, "missing file", {"show", "missing.data"}, Failure(1, {"missing.data: No such file or directory"})},
        {t, "missing file", {"prepare", "p.orvane", "missing.ts"}, Failure(1, {"missing.ts: No such file or directory"})},
        {t, "folder", {"prepare", "p.orvane", "folder"}, Failure(1, {"folder: Is a directory"})},
        {t, "folder", {"show", "folder"}, Failure(1, {"folder: Is a directory"})},
        {t, "unreadable file", {"show", "locked.data"}, Failure(1, {"locked.data: Permission denied"})},
        // A file that is no data file is an error, not an empty listing.
        {t, "unreadable file", {"show", "e.txt"}, Failure(1, {"e.txt: not a source's data file"})},
        // The source file is made when missing; selections the video cannot fill are refused
        // before anything is written.
        {t, "symlink output", {"source", "src", "clip.ts", "s:0:3:0"}, Done(""), sourceStreams},
        {t, "symlink output", {"source", "src", "clip.ts", "s:0:3:7"}, Failure(1, {"no video stream 7"})},
        {t, "symlink output", {"source", "src", "clip.ts", "s:0:10:0"}, Failure(1, {"has 10 (0 to 9)"})},
    };
    c.insert(c.end(), more.begin(), more.end());
    return c;
}

std::vector<Case> SendCases()
{
    const std::string t = "orvane-manual-send";
    const RunOptions noDisplay{{}, {{"DISPLAY", ""}}};
    return {
        {t, "no args", {}, UsageError(t, "missing arguments: COMMAND")},
        {t, "--help", {"--help"}, Help(t, {"Exit codes"})},
        {t, "--version", {"--version"}, Version(t)},
        {t, "bad option", {"abc"}, UsageError(t, "not a 32-bit page number")},
        {t, "bad option", {"--bogus"}, UsageError(t, "not a 32-bit page number")},
        {t, "no display", {"5"}, Failure(1, {"cannot open the X display"}), {}, {}, {}, noDisplay},
    };
}

std::vector<Case> ProgramCases()
{
    const RunOptions noDisplay{{}, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}}};
    std::vector<Case> c;
    for (const std::string t : {"Quernix", "OrvaneOverlay", "Orvane_Manual"}) {
        c.push_back({t, "--help", {"--help"}, Help(t, {"Exit code"})});
        c.push_back({t, "--version", {"--version"}, Version(t)});
    }
    // The indexer keeps its exit code: the host reads the outcome from the streams.
    c.push_back({"Quernix", "no args", {}, Done("", {"quick exit "}), {}, {}, {}, noDisplay});
    c.push_back({"OrvaneOverlay", "no args", {}, Failure(1, {"cannot open the X display"}), {}, {}, {}, noDisplay});
    c.push_back({"Orvane_Manual", "no args", {}, Failure(1, {"cannot open the X display"}), {}, {}, {}, noDisplay});
    RunOptions unreachable = noDisplay;
    unreachable.env["DISPLAY"] = ":4093";
    c.push_back({"Orvane_Manual", "no display", {}, Failure(1, {"cannot open the X display \":4093\""}), {}, {}, {},
                 unreachable});
    return c;
}

std::vector<Case> BenchCases()
{
    std::vector<Case> c;
    for (const std::string t : {"bench_decoder", "bench_pool", "bench_quernix", "bench_tables", "bench_transcoder",
                                "bench_viewer", "bench_zip", "bench_zip_batch"}) {
        if (!fs::exists(binDir() / t))
            continue;  // the benchmarks are not part of every build
        c.push_back({t, "--help", {"--help"}, Help(t)});
        if (t != "bench_viewer")
            c.push_back({t, "bad option", {"--bogus"}, UsageError(t, "--bogus")});
    }
    return c;
}

void RunCase(const Case& k)
{
    SCOPED_TRACE(k.tool + " [" + k.column + "] " + [&] {
        std::string a;
        for (const auto& s : k.args)
            a += " " + s;
        return a;
    }());
    Fixture f;
    RunOptions o = k.options;
    o.cwd = f.dir.path();
    if (k.column == "unreadable file" && RunningAsRoot()) {
        if (!CanDropReadRights()) {
            std::printf("[ SKIPPED  ] %s %s: running as root and setpriv cannot drop the right to read every file\n",
                        k.tool.c_str(), k.column.c_str());
            return;
        }
        o.withoutReadRights = true;
    }
    if (k.prepare)
        k.prepare(f.dir.path());
    const auto before = Snapshot(f.dir.path());
    const Result r = RunTool(k.tool, k.args, o);
    ASSERT_FALSE(r.crashed) << r.err;
    const Expect& e = k.expect;
    EXPECT_EQ(r.exitCode, e.exitCode) << r.err;
    if (e.outEmpty) {
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(r.out.substr(0, e.outStarts.size()), e.outStarts);
    for (const std::string& s : e.outHas)
        EXPECT_NE(r.out.find(s), std::string::npos) << s << " in\n" << r.out;
    if (e.errEmpty) {
        EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(r.err.substr(0, e.errStarts.size()), e.errStarts) << r.err;
    for (const std::string& s : e.errHas)
        EXPECT_NE(r.err.find(s), std::string::npos) << s << " in\n" << r.err;
    // The folder afterwards: what the case makes appears, what it may change changes,
    // everything else (and no temporary) is as it was.
    const auto after = Snapshot(f.dir.path());
    for (const auto& [name, content] : after) {
        if (!before.count(name)) {
            EXPECT_TRUE(k.creates.count(name)) << "new: " << name;
        } else if (!k.changes.count(name)) {
            EXPECT_TRUE(content == before.at(name)) << "changed: " << name;
        }
    }
    for (const auto& [name, content] : before)
        EXPECT_TRUE(after.count(name)) << "gone: " << name;
    for (const std::string& name : k.creates)
        EXPECT_TRUE(after.count(name)) << "not made: " << name;
    if (k.check)
        k.check(f.dir.path(), r);
}

// One test per tool, so that they run side by side.
TEST(ToolTable, OrvaneZip)
{
    for (const Case& k : ZipCases())
        RunCase(k);
}

TEST(ToolTable, OrvaneDecode)
{
    for (const Case& k : DecodeCases())
        RunCase(k);
}

TEST(ToolTable, OrvaneHost)
{
    for (const Case& k : HostCases())
        RunCase(k);
}

TEST(ToolTable, OrvaneManualSend)
{
    for (const Case& k : SendCases())
        RunCase(k);
}

TEST(ToolTable, Programs)
{
    for (const Case& k : ProgramCases())
        RunCase(k);
}

TEST(ToolTable, Benchmarks)
{
    for (const Case& k : BenchCases())
        RunCase(k);
}

// The overlay on a display, refused a host: it says why and fails.
TEST(ToolTable, OverlayWithoutAHostFails)
{
    XvfbServer x;
    if (!x.ok())
        GTEST_SKIP() << "no Xvfb";
    for (const std::string arg : {"", "src|abc", "src|4093"})
        RunCase({"OrvaneOverlay", "bad option", {arg}, Failure(1, {"OrvaneOverlay: ", "host window"}), {}, {}, {},
                 RunOptions{{}, {{"DISPLAY", x.display()}, {"QT_QPA_PLATFORM", ""}}}});
}

// `show` lists a data file's streams, not the files a stream writer keeps beside one while
// it writes (its lock and its temporary), nor a killed writer's leftovers of them.
TEST(ToolTable, ShowListsStreamsNotWritersFiles)
{
    Fixture f;
    const Result prepared = RunTool("orvane-host", {"prepare", "p.orvane", "clip.ts"}, {f.dir.path()});
    ASSERT_EQ(prepared.exitCode, 0) << prepared.err;
    const std::string data = prepared.out.substr(11, prepared.out.find('\n') - 11);
    ASSERT_TRUE(fs::exists(data)) << prepared.out;
    auto listed = [&] {
        const Result r = RunTool("orvane-host", {"show", data}, {f.dir.path()});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        // The names of the "streams:" block's lines.
        std::string names;
        std::istringstream lines(r.out.substr(std::min(r.out.size(), r.out.find("streams:\n") + 9)));
        for (std::string line; std::getline(lines, line) && line.rfind("  ", 0) == 0;)
            names += line.substr(2, line.find(' ', 2) - 2) + " ";
        return names;
    };
    TStreamWriter writer(StreamPath(data, "File_a"));
    ASSERT_TRUE(writer.Open());
    ASSERT_TRUE(writer.Write("pcm", 3));
    writeFile(StreamPath(data, "Stream[0].Index.lock"), "");
    size_t beside = 0;
    for (const auto& e : fs::directory_iterator(fs::path(data).parent_path()))
        beside += e.path().filename().string().rfind(fs::path(data).filename().string() + ":", 0) == 0;
    ASSERT_GE(beside, 4u) << "the writer keeps no files beside the stream";
    EXPECT_EQ(listed(), "Stream.Info ");
    ASSERT_TRUE(writer.Commit());
    fs::remove(StreamPath(data, "Stream[0].Index.lock"));
    EXPECT_EQ(listed(), "File_a Stream.Info ");
}


// On a terminal: batch extraction asks before it replaces a file, as unzip does, and the
// progress line shows unless -q is given. (Without a terminal the table above sees
// neither: standard error stays empty.)
TEST(ToolTable, OnATerminalAsksAndShowsProgress)
{
    if (!fs::exists("/usr/bin/script"))
        GTEST_SKIP() << "no script(1) to give the tool a terminal";
    struct Answer {
        std::string typed;
        std::vector<std::string> options;
        std::string left;  // folder/e.txt afterwards
        bool progress;
    };
    for (const Answer& a : {Answer{"y\n", {}, kEntryData, true}, Answer{"n\n", {}, "mine\n", true},
                            Answer{"N\n", {"-q"}, "mine\n", false}}) {
        SCOPED_TRACE(a.typed);
        Fixture f;
        writeFile(f.dir / "folder/e.txt", "mine\n");
        std::string command = shellQuote((binDir() / "orvane-zip").string()) + " extract a.zip --dest folder";
        for (const std::string& o : a.options)
            command += " " + o;
        const Result r = RunTool("/usr/bin/script", {"-q", "-e", "-c", command, "/dev/null"}, {f.dir.path(), {}, a.typed});
        EXPECT_EQ(r.exitCode, 0) << r.out;
        EXPECT_NE(r.out.find("replace "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("e.txt? [y]es, [n]o, [A]ll, [N]one: "), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("\x1b[K") != std::string::npos, a.progress) << r.out;
        EXPECT_EQ(readFile(f.dir / "folder/e.txt"), a.left);
        EXPECT_EQ(readFile(f.dir / "folder/docs/t.txt"), "text\n");
    }
}

}  // namespace
}  // namespace orvane::test
