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
    explicit Fixture(bool Extras = false);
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
    }
};

// The inputs of the conventions' cases, made only by the test programs that need them (each
// test runs as a program of its own): hostile and damaged archives, the product's variant,
// clips FFmpeg has remarks on, a data file and a source file.
struct ExtrasTemplate {
    TempDir dir;
    explicit ExtrasTemplate(const fs::path& base)
    {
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
                       (base / "a.zip").string(), (dir / "bad.zip").string()})
                      .exitCode,
                  0);
        // The product's variant of an archive, as the component writes it.
        EXPECT_EQ(run({(binDir() / "orvane-zip").string(), "add", "--product", (dir / "product.zip").string(),
                       "p.txt=" + (base / "e.txt").string()})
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
        // A source's data file as the host prepares it (data.data with its Stream.Info), and
        // a source file with its overlay streams (made.src).
        const std::string host = (binDir() / "orvane-host").string();
        const auto prepared = run({host, "prepare", (dir / "p.orvane").string(), (base / "clip.ts").string()});
        EXPECT_EQ(prepared.exitCode, 0) << prepared.err;
        const std::string data = prepared.out.substr(11, prepared.out.find('\n') - 11);
        fs::copy_file(StreamPath(data, "Stream.Info"), StreamPath((dir / "data.data").string(), "Stream.Info"));
        writeFile(dir / "data.data", "");
        fs::remove_all(dir / "p_orvane_data");
        EXPECT_EQ(run({host, "source", (dir / "made.src").string(), (base / "clip.ts").string(), "s:0:3:0"}).exitCode, 0);
    }
};

Fixture::Fixture(bool Extras)
{
    static const FixtureTemplate made;
    fs::copy(made.dir.path(), dir.path(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    if (Extras) {
        static const ExtrasTemplate extras(made.dir.path());
        fs::copy(extras.dir.path(), dir.path(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
    // Unreadable copies of each kind of input.
    for (const char* name : {"locked.zip", "locked.ts", "locked.data"})
        fs::permissions(dir / name, fs::perms::none);
}

struct Expect {
    int exitCode = 0;
    std::string outStarts = {};             // standard output begins with it
    std::vector<std::string> outHas = {};   // and holds each of these
    bool outEmpty = false;
    std::string errStarts = {};
    std::vector<std::string> errHas = {};
    bool errEmpty = false;
    std::string errExact = {};  // standard error is exactly this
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
    std::string createsBelow = {};  // a new folder whose contents the check looks at
    std::set<std::string> removes = {};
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

// Standard output that cannot be written: one line that says so, and the tool's exit code.
Expect WriteError(const std::string& tool, int exitCode)
{
    Expect e;
    e.exitCode = exitCode;
    e.errExact = tool + ": write error: No space left on device\n";
    return e;
}

RunOptions ToFullDevice()
{
    RunOptions o;
    o.stdoutFile = "/dev/full";
    return o;
}

// Root reads and deletes what its mode forbids; for these cases it may not.
RunOptions WithoutRootsRights(RunOptions o = {})
{
    o.withoutReadRights = true;
    return o;
}

// What a command prints holds no byte that acts on a terminal (tab and line feed aside).
void ExpectNoControlBytes(const std::string& text)
{
    for (const char c : text)
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t') || c == 0x7f)
            ADD_FAILURE() << "control byte " << int(c) << " in\n" << text;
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
        {t, "special archive", {"comment", "folder", "said"}, Failure(1, {"33\t", "\"folder\"", "(Is a directory)"})},
        {t, "special archive", {"add", "null", "x=e.txt"}, Failure(1, {"19\t", "\"null\"", "not a regular file"})},
        {t, "special archive", {"add", "fifo", "x=e.txt"}, Failure(1, {"19\t", "\"fifo\"", "not a regular file"})},
        {t, "special archive", {"add", "fifo", "--recurse", "*.txt"}, Failure(1, {"19\t", "\"fifo\"", "not a regular file"})},
        {t, "special archive", {"delete", "null", "e.txt"}, Failure(1, {"33\t", "\"null\"", "not a regular file"})},
        {t, "special archive", {"comment", "fifo", "said"}, Failure(1, {"33\t", "\"fifo\"", "not a regular file"})},
        {t, "special archive", {"merge", "fifo", "a.zip"}, Failure(1, {"33\t", "\"fifo\"", "not a regular file"})},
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


// What the tools promise on every command: a lost write is never success, names from
// outside never reach the terminal as they are, the help's forms work and options follow
// one set of rules.
std::vector<Case> ZipConventionCases()
{
    const std::string t = "orvane-zip";
    const RunOptions full = ToFullDevice();
    RunOptions noPassword;
    noPassword.env = {{"ORVANE_ZIP_PASSWORD", ""}};
    RunOptions password;
    password.env = {{"ORVANE_ZIP_PASSWORD", "pw"}};
    // A 150,000-byte file that does not compress: a split set of three volumes.
    static const std::string big = [] {
        std::string b(150000, '\0');
        uint32_t x = 12345;
        for (char& c : b)
            c = static_cast<char>((x = x * 1103515245 + 12345) >> 23);
        return b;
    }();
    auto bigFile = [](const fs::path& d) { writeFile(d / "big.bin", big); };
    // The split set s.zip as zip joins it (into whole.zip) and Python's zipfile reads it;
    // big.bin in it as unzip gives it.
    auto expectJoinedSet = [](const std::string& view) {
        return [view](const fs::path& d, const Result&) {
            ASSERT_EQ(run({"zip", "-q", "-s", "0", (d / "s.zip").string(), "--out", (d / "whole.zip").string()}).exitCode,
                      0);
            EXPECT_EQ(ZipfileView(d / "whole.zip"), view);
            EXPECT_TRUE(run({"unzip", "-p", (d / "whole.zip").string(), "big.bin"}).out == big);
        };
    };
    auto copyAs = [](std::string from, std::string to) {
        return [from, to](const fs::path& d) { fs::copy_file(d / from, d / to); };
    };
    return {
        // Standard output that cannot be written is an error, told in one line.
        {.tool = t, .column = "write error", .args = {"list", "a.zip"}, .expect = WriteError(t, 1), .options = full},
        {.tool = t, .column = "write error", .args = {"test", "a.zip"}, .expect = WriteError(t, 1), .options = full},
        {.tool = t, .column = "write error", .args = {"extract", "a.zip", "e.txt", "-"}, .expect = WriteError(t, 1),
         .options = full},
        // Encryption without a password is refused, not stored in the clear.
        {.tool = t, .column = "encryption", .args = {"add", "new.zip", "--aes", "256", "x=e.txt"},
         .expect = UsageError(t, "--aes needs a password"), .options = noPassword},
        {.tool = t, .column = "encryption", .args = {"add", "new.zip", "--aes", "128", "--recurse", "e.txt"},
         .expect = UsageError(t, "--aes needs a password"), .options = noPassword},
        {.tool = t, .column = "encryption", .args = {"add", "new.zip", "--aes", "256", "x=e.txt"},
         .expect = Done("added\tx\n"), .creates = {"new.zip"},
         .check =
             [](const fs::path& d, const Result&) {
                 const std::string z = (d / "new.zip").string();
                 EXPECT_EQ(run({"7z", "x", "-so", "-ppw", z, "x"}).out, kEntryData);
                 EXPECT_NE(run({"7z", "x", "-so", "-pwrong", z, "x"}).exitCode, 0);
             },
         .options = password},
        // An archive of the product's variant is read by list and added to by the single-entry
        // add, as by every other command, and stays of its variant.
        {.tool = t, .column = "product variant", .args = {"list", "product.zip"}, .expect = Done("p.txt\t11\t")},
        {.tool = t, .column = "product variant", .args = {"add", "product.zip", "q=mine.txt"},
         .expect = Done("added\tq\n"), .changes = {"product.zip"},
         .check =
             [](const fs::path& d, const Result&) {
                 const Result l = RunTool("orvane-zip", {"list", "--product", "product.zip"}, {d});
                 EXPECT_EQ(l.out.substr(0, 6), "p.txt\t") << l.out;
                 EXPECT_NE(l.out.find("\nq\t5\t"), std::string::npos) << l.out;
                 EXPECT_NE(readFile(d / "product.zip").substr(0, 4), std::string("PK\x03\x04"));
             }},
        // --split with the batch forms; zip itself joins the set again. A move removes each
        // source once the set holds it, into a new set as into an existing one.
        {.tool = t, .column = "split", .args = {"add", "s.zip", "--split", "70000", "--recurse", "big.bin"},
         .expect = Done("added\tbig.bin\n"), .creates = {"big.bin", "s.z01", "s.z02", "s.zip"},
         .check = expectJoinedSet("big.bin\n\n"), .prepare = bigFile},
        {.tool = t, .column = "split", .args = {"update", "a.zip", "--split", "70000"},
         .expect = UsageError(t, "--split needs a new archive or an existing split set")},
        {.tool = t, .column = "split", .args = {"move", "s.zip", "--split", "70000", "big.bin", "mine.txt"},
         .expect = Done("moved\tbig.bin\nmoved\tmine.txt\n"), .creates = {"s.z01", "s.z02", "s.zip"},
         .check = expectJoinedSet("big.bin\nmine.txt\n\n"), .prepare = bigFile, .removes = {"big.bin", "mine.txt"}},
        {.tool = t, .column = "split", .args = {"move", "s.zip", "mine.txt"}, .expect = Done("moved\tmine.txt\n"),
         .changes = {"s.z01", "s.z02", "s.zip"}, .check = expectJoinedSet("big.bin\nmine.txt\n\n"),
         .prepare =
             [bigFile](const fs::path& d) {
                 bigFile(d);
                 const std::string s = (d / "s.zip").string(), b = "big.bin=" + (d / "big.bin").string();
                 ASSERT_EQ(run({(binDir() / "orvane-zip").string(), "add", s, "--split", "70000", b}).exitCode, 0);
             },
         .removes = {"mine.txt"}},
        // "--" and --help anywhere, in every command.
        {.tool = t, .column = "option rules", .args = {"list", "--", "-a.zip"}, .expect = Done("e.txt\t"),
         .prepare = copyAs("a.zip", "-a.zip")},
        {.tool = t, .column = "option rules", .args = {"rename", "a.zip", "--", "e.txt", "-e.txt"},
         .expect = Done("renamed\te.txt\t-e.txt\n"), .changes = {"a.zip"},
         .check = [](const fs::path& d, const Result&) { EXPECT_EQ(ZipfileView(d / "a.zip"), "-e.txt\ndocs/\ndocs/t.txt\n\n"); }},
        {.tool = t, .column = "option rules", .args = {"comment", "a.zip", "--", "-said"}, .expect = Done("commented\n"),
         .changes = {"a.zip"},
         .check = [](const fs::path& d, const Result&) { EXPECT_EQ(ZipfileView(d / "a.zip"), "docs/\ndocs/t.txt\ne.txt\n-said\n"); }},
        {.tool = t, .column = "option rules", .args = {"add", "new.zip", "--", "-n=e.txt"}, .expect = Done("added\t-n\n"),
         .creates = {"new.zip"}},
        {.tool = t, .column = "option rules", .args = {"list", "a.zip", "--help"}, .expect = Help(t)},
        {.tool = t, .column = "option rules", .args = {"add", "new.zip", "--recurse", "x=e.txt"},
         .expect = UsageError(t, "--recurse belongs to the batch form of add")},
        // A mask that matches nothing: exit 4, nothing changed.
        {.tool = t, .column = "nothing matched", .args = {"attr", "a.zip", "+r", "nomatch*"},
         .expect = Failure(4, {"31\t", "\"nomatch*\""})},
        {.tool = t, .column = "nothing matched", .args = {"comment", "a.zip", "nomatch", "text"},
         .expect = Failure(4, {"31\t", "\"nomatch\""})},
        // Hostile entry names, escaped on standard output and in the error of the entry
        // whose folder is in the way.
        {.tool = t, .column = "escaped names", .args = {"extract", "hostile.zip", "--dest", "folder"},
         .expect = {.exitCode = 3,
                    .outHas = {"extracted\tt\\x1b]0;pwned\\x07.txt\n", "failed\td\\x1b[31m/x.txt\n",
                               "extracted\tc\\x1b[2J.txt\n"},
                    .errHas = {"d\\x1b[31m"}},
         .creates = {"folder/t\x1b]0;pwned\x07.txt", "folder/c\x1b[2J.txt"},
         .check = [](const fs::path&, const Result& r) { ExpectNoControlBytes(r.out); },
         .prepare = [](const fs::path& d) { writeFile(d / "folder" / "d\x1b[31m", "in the way\n"); }},
        // A damaged journal beside an archive whose name would act on a terminal: the note
        // that it went aside names it escaped.
        {.tool = t, .column = "escaped names", .args = {"list", "j\x1b[2J.zip"},
         .expect = {.outStarts = "e.txt\t", .errHas = {".j\\x1b[2J.zip.journal\"", "damaged"}},
         .creates = {".j\x1b[2J.zip.journal.damaged"},
         .prepare =
             [](const fs::path& d) {
                 fs::copy_file(d / "a.zip", d / "j\x1b[2J.zip");
                 writeFile(d / ".j\x1b[2J.zip.journal", std::string(1000, 'j'));
             },
         .removes = {".j\x1b[2J.zip.journal"}},
        // Messages with the file and the system's reason, and the reason of a failed entry.
        {.tool = t, .column = "messages", .args = {"test", "bad.zip"},
         .expect = {.exitCode = 3, .outHas = {"failed\te.txt\n", "ok\tdocs/t.txt\n"},
                    .errHas = {"8\t", "Invalid size or check sum"}}},
        {.tool = t, .column = "messages", .args = {"comment", "ro.zip", "said"},
         .expect = Failure(1, {"33\t", "Cannot open file \"ro.zip\"", "(Permission denied)"}),
         .options = WithoutRootsRights(),
         .prepare =
             [](const fs::path& d) {
                 fs::copy_file(d / "a.zip", d / "ro.zip");
                 fs::permissions(d / "ro.zip", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
             }},
        {.tool = t, .column = "messages", .args = {"move", "m.zip", "--base-dir", "ro", "mine.txt"},
         .expect = {.exitCode = 3, .outStarts = "stored\tmine.txt\n", .errHas = {"27\t", "ro/mine.txt", "(Permission denied)"}},
         .creates = {"m.zip"},
         .check = [](const fs::path& d, const Result&) { fs::permissions(d / "ro", fs::perms::owner_all); },
         .options = WithoutRootsRights(),
         .prepare =
             [](const fs::path& d) {
                 fs::create_directories(d / "ro");
                 fs::copy_file(d / "mine.txt", d / "ro/mine.txt");
                 fs::permissions(d / "ro", fs::perms::owner_read | fs::perms::owner_exec);
             }},
    };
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


std::vector<Case> DecodeConventionCases()
{
    const std::string t = "orvane-decode";
    const RunOptions full = ToFullDevice();
    RunOptions raw;
    raw.input = std::string("\x00\x10\x20\x30\x40\x50\x60\x70", 8);
    return {
        // Every command that prints says so when its output is lost, and stops.
        {.tool = t, .column = "write error", .args = {"frames", "clip.ts"}, .expect = WriteError(t, 4), .options = full},
        {.tool = t, .column = "write error", .args = {"seek", "clip.ts", "--time", "0.5"}, .expect = WriteError(t, 4),
         .options = full},
        {.tool = t, .column = "write error", .args = {"packets", "clip.ts"}, .expect = WriteError(t, 4), .options = full},
        {.tool = t, .column = "write error", .args = {"table", "clip.ts", "parse"}, .expect = WriteError(t, 4),
         .options = full},
        {.tool = t, .column = "write error", .args = {"table", "clip.ts", "streams"}, .expect = WriteError(t, 4),
         .options = full},
        {.tool = t, .column = "write error", .args = {"bitmaps", "clip.ts"}, .expect = WriteError(t, 4), .options = full},
        {.tool = t, .column = "write error", .args = {"audio", "tone.wav", "-"}, .expect = WriteError(t, 4),
         .options = full},
        // One set of option rules.
        {.tool = t, .column = "option rules", .args = {"frames", "--", "-clip.ts"}, .expect = Done("0\t"),
         .prepare = [](const fs::path& d) { fs::copy_file(d / "clip.ts", d / "-clip.ts"); }},
        {.tool = t, .column = "option rules", .args = {"frames", "clip.ts", "--help"}, .expect = Help(t)},
        {.tool = t, .column = "option rules", .args = {"frames", "clip.ts", "--rate", "5"},
         .expect = UsageError(t, "frames takes no option --rate")},
        {.tool = t, .column = "option rules", .args = {"table", "clip.ts", "parse", "--sqlite", "-"},
         .expect = UsageError(t, "--sqlite takes a database file")},
        {.tool = t, .column = "option rules", .args = {"seek", "clip.ts", "--byte", "1", "--time", "1"},
         .expect = UsageError(t, "--byte and --time exclude each other")},
        {.tool = t, .column = "option rules", .args = {"seek", "clip.ts", "--time", "0", "--stream", "4294967297"},
         .expect = UsageError(t, "--stream takes a stream number from 0, not '4294967297'")},
        {.tool = t, .column = "option rules", .args = {"frames", "clip.ts", "--stream", "-3"},
         .expect = UsageError(t, "--stream takes a stream number from 0, not '-3'")},
        // "-" as RAW reads standard input: 4x2 grey pixels give 24 bytes of B,G,R.
        {.tool = t, .column = "option rules", .args = {"rgb", "-", "gray", "4", "2", "-"}, .expect = Done(""),
         .check =
             [](const fs::path&, const Result& r) {
                 ASSERT_EQ(r.out.size(), 24u);
                 EXPECT_TRUE(r.out[3] == r.out[4] && r.out[4] == r.out[5]);
                 EXPECT_LT(static_cast<unsigned char>(r.out[0]), static_cast<unsigned char>(r.out[21]));
             },
         .options = raw},
        // A picture without a time stamp: the one form of an unknown value.
        {.tool = t, .column = "unknown values", .args = {"bitmaps", "raw.h264", "--pos", "time"},
         .expect = Done("0\tN/A\tI\t")},
        // The file named once, with the reason.
        {.tool = t, .column = "messages", .args = {"frames", "e.txt"},
         .expect = {.exitCode = 1, .outEmpty = true,
                    .errExact = "orvane-decode: e.txt: Invalid data found when processing input\n"}},
    };
}

std::vector<Case> HostConventionCases()
{
    const std::string t = "orvane-host";
    const RunOptions full = ToFullDevice();
    RunOptions unreachable;
    unreachable.env = {{"DISPLAY", ":987"}, {"QT_QPA_PLATFORM", ""}};
    return {
        {.tool = t, .column = "write error", .args = {"show", "data.data"}, .expect = WriteError(t, 4), .options = full},
        {.tool = t, .column = "write error", .args = {"overlay", "made.src"}, .expect = WriteError(t, 4), .options = full},
        {.tool = t, .column = "write error", .args = {"prepare", "p.orvane", "clip.ts"}, .expect = WriteError(t, 4),
         .options = full, .createsBelow = "p_orvane_data"},
        // A source needs a selection; the ones it has stay as they are.
        {.tool = t, .column = "source", .args = {"source", "made.src", "clip.ts"},
         .expect = UsageError(t, "missing arguments: source SOURCEFILE VIDEO")},
        {.tool = t, .column = "source", .args = {"source", "made.src", "clip.ts", "\xc3\xbc:0:1:0"},
         .expect = UsageError(t, "only ASCII")},
        // A display that cannot be reached is told, not aborted on.
        {.tool = t, .column = "no display", .args = {"window"},
         .expect = Failure(1, {"orvane-host: cannot open the X display \":987\""}), .options = unreachable},
        {.tool = t, .column = "option rules", .args = {"prepare", "q.orvane", "--", "-v.ts"},
         .expect = Done("data file: "), .prepare = [](const fs::path& d) { fs::copy_file(d / "clip.ts", d / "-v.ts"); },
         .createsBelow = "q_orvane_data"},
        {.tool = t, .column = "option rules", .args = {"overlay", "made.src", "--help"}, .expect = Help(t)},
        // FFmpeg's own remarks on a damaged source only when asked for.
        {.tool = t, .column = "ffmpeg log", .args = {"prepare", "p.orvane", "damaged.ts"}, .expect = Done("data file: "),
         .createsBelow = "p_orvane_data"},
        {.tool = t, .column = "ffmpeg log", .args = {"prepare", "p.orvane", "damaged.ts", "-v"},
         .expect = Done("data file: ", {"Packet corrupt"}), .createsBelow = "p_orvane_data"},
        // A Stream.Info that cannot be read says why.
        {.tool = t, .column = "messages", .args = {"show", "data.data"},
         .expect = Failure(1, {"data.data:Stream.Info: Permission denied"}), .options = WithoutRootsRights(),
         .prepare = [](const fs::path& d) { fs::permissions(d / "data.data:Stream.Info", fs::perms::none); }},
    };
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
        {t, "bad option", {"--bogus"}, UsageError(t, "unknown option '--bogus'")},
        {t, "no display", {"5"}, Failure(1, {"cannot open the X display"}), {}, {}, {}, noDisplay},
        // "--" lets a negative command (close the viewer) through; --help stands anywhere.
        {t, "option rules", {"--", "-1"}, Failure(1, {"cannot open the X display"}), {}, {}, {}, noDisplay},
        {t, "option rules", {"5", "--help"}, Help(t)},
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
    // The helper program in bin/ that the dialog test starts keeps the conventions too.
    c.push_back({"archive_dialog_probe", "--help", {"--help"}, Help("archive_dialog_probe", {"Exit codes"})});
    c.push_back({"archive_dialog_probe", "no args", {}, UsageError("archive_dialog_probe", "missing command")});
    c.push_back({"archive_dialog_probe", "bad option", {"overwrite", "x", "--bogus"},
                 UsageError("archive_dialog_probe", "unknown option '--bogus'")});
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

void RunCase(const Case& k, bool Extras = false)
{
    SCOPED_TRACE(k.tool + " [" + k.column + "] " + [&] {
        std::string a;
        for (const auto& s : k.args)
            a += " " + s;
        return a;
    }());
    Fixture f(Extras);
    RunOptions o = k.options;
    o.cwd = f.dir.path();
    if ((k.column == "unreadable file" || o.withoutReadRights) && RunningAsRoot()) {
        if (!CanDropReadRights()) {
            std::printf("[ SKIPPED  ] %s %s: running as root and setpriv cannot drop the right to read every file\n",
                        k.tool.c_str(), k.column.c_str());
            return;
        }
        o.withoutReadRights = true;
    } else {
        o.withoutReadRights = false;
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
    if (!e.errExact.empty()) {
        EXPECT_EQ(r.err, e.errExact);
    }
    // No tool lets a byte from outside act on the terminal through its messages.
    ExpectNoControlBytes(r.err);
    // The folder afterwards: what the case makes appears, what it may change changes,
    // everything else (and no temporary) is as it was.
    const auto after = Snapshot(f.dir.path());
    for (const auto& [name, content] : after) {
        if (!before.count(name)) {
            const bool below = !k.createsBelow.empty() && name.rfind(k.createsBelow, 0) == 0;
            EXPECT_TRUE(k.creates.count(name) || below) << "new: " << name;
        } else if (!k.changes.count(name)) {
            EXPECT_TRUE(content == before.at(name)) << "changed: " << name;
        }
    }
    for (const auto& [name, content] : before)
        EXPECT_EQ(after.count(name), k.removes.count(name) ? 0u : 1u) << "gone or kept: " << name;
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

TEST(ToolTable, OrvaneZipConventions)
{
    for (const Case& k : ZipConventionCases())
        RunCase(k, true);
}

TEST(ToolTable, OrvaneDecode)
{
    for (const Case& k : DecodeCases())
        RunCase(k);
}

TEST(ToolTable, OrvaneDecodeConventions)
{
    for (const Case& k : DecodeConventionCases())
        RunCase(k, true);
}

TEST(ToolTable, OrvaneHost)
{
    for (const Case& k : HostCases())
        RunCase(k);
}

TEST(ToolTable, OrvaneHostConventions)
{
    for (const Case& k : HostConventionCases())
        RunCase(k, true);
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


// On a terminal the long walks of orvane-decode show their progress line as table does (its
// data going to a file), and -q keeps it away.
TEST(ToolTable, OnATerminalDecodesShowProgress)
{
    if (!fs::exists("/usr/bin/script"))
        GTEST_SKIP() << "no script(1) to give the tool a terminal";
    Fixture f;
    const std::string tool = shellQuote((binDir() / "orvane-decode").string());
    for (const std::string command : {"frames clip.ts > out.txt", "bitmaps clip.ts > out.txt", "packets clip.ts > out.txt",
                                      "audio tone.wav out.raw"}) {
        for (const bool quiet : {false, true}) {
            SCOPED_TRACE(command + (quiet ? " -q" : ""));
            const std::string line = tool + " " + command.substr(0, command.find(' ', command.find(' ') + 1)) +
                                     (quiet ? " -q" : "") + command.substr(command.find(' ', command.find(' ') + 1));
            const Result r = RunTool("/usr/bin/script", {"-q", "-e", "-c", line, "/dev/null"}, {f.dir.path()});
            EXPECT_EQ(r.exitCode, 0) << r.out;
            EXPECT_EQ(r.out.find("orvane-decode: ") != std::string::npos, !quiet) << r.out;
            EXPECT_EQ(r.out.find("\x1b[K") != std::string::npos, !quiet) << r.out;
        }
    }
}

// Hostile entry names on a terminal: the overwrite question and the progress line show
// them escaped; only the progress line's own control sequence reaches the terminal.
TEST(ToolTable, OnATerminalNamesAreEscaped)
{
    if (!fs::exists("/usr/bin/script"))
        GTEST_SKIP() << "no script(1) to give the tool a terminal";
    Fixture f(true);
    for (const char* name : {"t\x1b]0;pwned\x07.txt", "c\x1b[2J.txt"})
        writeFile(f.dir / "folder" / name, "mine\n");
    const std::string command =
        shellQuote((binDir() / "orvane-zip").string()) + " extract hostile.zip --dest folder > /dev/null";
    const Result r = RunTool("/usr/bin/script", {"-q", "-e", "-c", command, "/dev/null"}, {f.dir.path(), {}, "y\ny\n"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("replace "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("t\\x1b]0;pwned\\x07.txt? [y]es"), std::string::npos) << r.out;
    for (const char* raw : {"\x1b]", "\x1b[2J", "\x1b[31m", "\x07"})
        EXPECT_EQ(r.out.find(raw), std::string::npos) << r.out;
    EXPECT_EQ(readFile(f.dir / "folder" / "c\x1b[2J.txt"), "x");
}


// On a full file system (a small tmpfs of a mount namespace of the test's own) every failed
// write is one line that names the file and gives the system's reason, the exit code says
// so, and nothing is left behind.
TEST(ToolTable, OnAFullDiskMessagesNameTheFileAndTheReason)
{
    if (run({"unshare", "-rm", "sh", "-c", "mount -t tmpfs -o size=64k tmpfs /mnt"}).exitCode != 0)
        GTEST_SKIP() << "no mount namespace with a tmpfs here";
    Fixture f;
    std::string big(150000, '\0');
    uint32_t x = 777;
    for (char& c : big)
        c = static_cast<char>((x = x * 1103515245 + 12345) >> 23);
    writeFile(f.dir / "big.bin", big);
    ASSERT_EQ(RunTool("orvane-zip", {"add", "big.zip", "big.bin"}, {f.dir.path()}).exitCode, 0);
    fs::create_directories(f.dir / "full");
    struct FullCase {
        std::vector<std::string> command;  // run in the full folder; stdout to out.txt there
        int exitCode;
        std::vector<std::string> errHas;
    };
    const std::string zip = (binDir() / "orvane-zip").string(), decode = (binDir() / "orvane-decode").string();
    for (const FullCase& c : std::vector<FullCase>{
             {{zip, "add", "new.zip", "--recurse", "big.bin"}, 1, {"new.zip", "No space left on device"}},
             {{zip, "add", "new.zip", "x=big.bin"}, 1, {"new.zip", "No space left on device"}},
             {{zip, "add", "big.zip", "y=big.bin"}, 1, {"big.zip", "No space left on device"}},
             {{zip, "repair", "big.zip", "out.zip"}, 1, {"out.zip", "No space left on device"}},
             {{zip, "sfx", "big.zip", "big.bin", "out.exe"}, 1, {"56\t", "out.exe", "No space left on device"}},
             {{decode, "frames", "../clip.ts"}, 4, {"orvane-decode: write error: No space left on device"}},
         }) {
        SCOPED_TRACE(c.command[1] + " " + c.command[2]);
        std::vector<std::string> argv = {
            "unshare", "-rm", "sh", "-c",
            "cd \"$1\" && mount -t tmpfs -o size=400k tmpfs full && cp big.bin big.zip full/ && cd full && "
            "{ [ \"$2\" = 0 ] || dd if=/dev/zero of=fill bs=1k count=\"$2\" status=none 2>/dev/null; }; shift 2; "
            "\"$@\" > out.txt; echo $? > ../rc; rm -f fill out.txt; ls -A > ../left",
            "sh", f.dir.path().string(), c.command[1] == "frames" ? "400" : "0"};
        argv.insert(argv.end(), c.command.begin(), c.command.end());
        const CommandResult r = run(argv);
        EXPECT_EQ(readFile(f.dir / "rc"), std::to_string(c.exitCode) + "\n") << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        for (const std::string& s : c.errHas)
            EXPECT_NE(r.err.find(s), std::string::npos) << s << " in\n" << r.err;
        EXPECT_EQ(readFile(f.dir / "left"), "big.bin\nbig.zip\n");
    }
}

}  // namespace
}  // namespace orvane::test
