/*
 * Supplies archive tests with material and with second opinions. Archives are made by outside
 * tools (zip, 7z, a Python script), kept in one scratch directory and reused by kind. Their
 * directories are read by the script, by zipinfo or by the project's own directory manager, and
 * each reader fills the same PeerEntry records, so that a test can compare them field by field.
 * Other helpers rewrite signatures, load archives from memory and produce repeatable data. The
 * last part starts child processes, among them a writer that is held in the middle of adding an
 * entry until it is killed.
 */
#include "ArchiveTestSupport.h"

#include "TestSupport.h"
#include "ZAExcept.h"
#include "ZipArchiver.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <sstream>

#include <fcntl.h>
#include <grp.h>
#include <spawn.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace orvane::test {

namespace fs = std::filesystem;

// GoogleTest finds this by its name and argument type, and prints entries with it when a
// comparison fails.
void PrintTo(const PeerEntry& e, std::ostream* os)
{
    *os << "{" << e.name << " size " << e.size << " comp " << e.compSize << " crc " << e.crc << " off " << e.offset
        << " time " << e.time << " date " << e.date << " attr " << e.attr << " flags " << e.flags << " method "
        << e.method << "}";
}

// Runs f and gives the native error of the EZAException it threw, or -1 when it returned normally.
// Exceptions of other types pass through to the test.
int NativeOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const EZAException& e) {
        return e.NativeError;
    }
    return -1;
}

std::string Hex(const std::string& s)
{
    static const char* d = "0123456789abcdef";
    std::string out;
    // The unsigned type matters: a plain char above 0x7F could be negative and index before the
    // digits. 0xAF gives "a" from the high half and "f" from the low one.
    for (unsigned char c : s)
        out += d[c >> 4], out += d[c & 15];
    return out;
}

fs::path ScratchDir()
{
    // Created at the first call and shared by all later ones in this process, so names inside it
    // must not clash between tests.
    static TempDir dir;
    return dir.path();
}

namespace {

// Empty fields are kept, so column positions hold: "a", two tabs and "b" give three fields, and an
// empty string gives one empty field.
std::vector<std::string> Split(const std::string& s, char sep)
{
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == sep) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    out.push_back(cur);
    return out;
}

void Sh(const std::string& script)
{
    const auto r = run({"sh", "-c", script});
    // A fatal assertion leaves only this function; the caller carries on after a failed script.
    ASSERT_EQ(r.exitCode, 0) << script << "\n" << r.out << r.err;
}

// Covers an empty directory, a tiny file, an empty file and a longer one that compresses. The long
// one has 3000 lines, starting 0, 919, 838, and is the same on each run.
void MakeTree(const fs::path& dir)
{
    fs::create_directories(dir / "docs" / "empty");
    writeFile(dir / "readme.txt", "a short text\n");
    std::string big;
    for (int i = 0; i < 3000; ++i)
        big += std::to_string(i * 7919 % 1000) + "\n";
    writeFile(dir / "docs" / "numbers.txt", big);
    writeFile(dir / "docs" / "zero.bin", "");
}

}  // namespace

// The tools run once per kind and process. The returned file is shared by every test that asks for
// that kind, so a test that changes an archive needs its own copy.
fs::path PeerArchive(const std::string& kind)
{
    static std::map<std::string, fs::path> made;
    if (auto it = made.find(kind); it != made.end())
        return it->second;
    const fs::path out = ScratchDir() / (kind + ".zip");
    const fs::path tree = ScratchDir() / ("tree-" + kind);
    const std::string q = shellQuote(out.string());
    if (kind == "zip" || kind == "zip-fz" || kind == "stub") {
        MakeTree(tree);
        // Changing into the tree first keeps entry names relative to it. -fz makes zip write Zip64
        // fields even for small entries.
        Sh("cd " + shellQuote(tree.string()) + " && zip -q -r " + (kind == "zip-fz" ? "-fz " : "") + q + " .");
        if (kind == "stub") {
            // A stub put in front after the archive was made: offsets stay archive-relative.
            std::string bytes = readFile(out);
            // 1234 filler bytes and the 7 of "MZ stub" shift the archive by 1241 bytes: an entry
            // recorded at offset 0 now starts at byte 1241.
            writeFile(out, std::string(1234, '\x90') + "MZ stub" + bytes);
        }
    } else if (kind == "zip-utf8") {
        // Info-ZIP on Unix stores UTF-8 names without the UTF-8 flag.
        fs::create_directories(tree);
        writeFile(tree / "caf\xc3\xa9.txt", "latin");
        writeFile(tree / "\xe6\x97\xa5\xe6\x9c\xac.txt", "cjk");
        writeFile(tree / "plain.txt", "ascii");
        Sh("cd " + shellQuote(tree.string()) + " && LC_ALL=C.UTF-8 zip -q " + q + " caf* plain.txt \xe6*");
    } else if (kind == "7z") {
        MakeTree(tree);
        writeFile(tree / "caf\xc3\xa9.txt", "latin");
        writeFile(tree / "\xe6\x97\xa5\xe6\x9c\xac.txt", "cjk");
        Sh("cd " + shellQuote(tree.string()) + " && 7z a -tzip -bd " + q + " . >/dev/null");
    } else if (kind.rfind("py-", 0) == 0) {
        // The part after "py-" goes to the script as the kind to make: "py-comment" asks for
        // "comment".
        Sh("python3 " + shellQuote((sourceDir() / "tests/archive/zip_oracle.py").string()) + " make " +
           shellQuote(kind.substr(3)) + " " + q);
    } else {
        ADD_FAILURE() << "unknown archive kind " << kind;
    }
    made[kind] = out;
    return out;
}

fs::path OraclePath(const std::string& kind)
{
    // Called for every kind, so the archive has been made before a path derived from it is handed
    // out.
    const fs::path p = PeerArchive(kind);
    return kind == "py-comment" ? fs::path(p.string() + ".plain") : p;
}

std::vector<PeerEntry> PeerList(const fs::path& archive)
{
    const auto r = run({"python3", (sourceDir() / "tests/archive/zip_oracle.py").string(), "list", archive.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<PeerEntry> out;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        const auto f = Split(line, '\t');
        // Checked before the conversions, which index all ten fields; an odd line fails the test
        // but does not stop the listing.
        if (f.size() != 10) {
            ADD_FAILURE() << "odd oracle line: " << line;
            continue;
        }
        PeerEntry e;
        e.name = f[0];
        e.size = std::stoll(f[1]);
        e.compSize = std::stoll(f[2]);
        e.crc = f[3];
        e.offset = std::stoll(f[4]);
        e.time = std::stoi(f[5]);
        e.date = std::stoi(f[6]);
        e.attr = uint32_t(std::stoul(f[7]));
        e.flags = std::stoi(f[8]);
        e.method = std::stoi(f[9]);
        out.push_back(e);
    }
    return out;
}

// Fills only offset, CRC and the two sizes. The other fields keep their defaults, so whole entries
// from here cannot be compared with those of the other readers.
std::vector<PeerEntry> ZipinfoList(const fs::path& archive)
{
    const auto r = run({"zipinfo", "-v", archive.string()});
    EXPECT_TRUE(r.exitCode == 0 || r.exitCode == 1) << r.err;  // 1: warnings only (a stub in front)
    std::vector<PeerEntry> out;
    std::istringstream in(r.out);
    std::string line;
    // Takes what follows the first colon, without leading spaces. A unit behind a number may stay,
    // since stoll stops at the first character that is no digit: "120 bytes" reads as 120.
    auto valueOf = [](const std::string& l) {
        const size_t colon = l.find(':');
        std::string v = l.substr(colon + 1);
        v.erase(0, v.find_first_not_of(' '));
        return v;
    };
    while (std::getline(in, line)) {
        // Each such heading opens a new entry that the following lines fill in. Lines before the
        // first heading describe the archive itself and are passed over.
        if (line.rfind("Central directory entry #", 0) == 0)
            out.emplace_back();
        else if (out.empty())
            continue;
        else if (line.find("offset of local header from start of archive:") != std::string::npos)
            out.back().offset = std::stoll(valueOf(line));
        else if (line.find("32-bit CRC value (hex):") != std::string::npos)
            out.back().crc = valueOf(line);
        else if (line.find("  compressed size:") == 0)
            out.back().compSize = std::stoll(valueOf(line));
        else if (line.find("  uncompressed size:") == 0)
            out.back().size = std::stoll(valueOf(line));
    }
    return out;
}

std::vector<PeerEntry> DirList(const TZADirArray& dir)
{
    std::vector<PeerEntry> out;
    for (int i = 0; i < dir.Count(); ++i) {
        const TDirItem& it = *dir.GetItemPtr(i);
        PeerEntry e;
        e.name = it.Name;
        e.size = it.UncompressedSize();
        e.compSize = it.CompressedSize();
        char crc[16];
        // Eight digits with leading zeros, because CRCs are compared as text: 0x1f becomes
        // "0000001f".
        std::snprintf(crc, sizeof crc, "%08x", it.CentralDir.crc32);
        e.crc = crc;
        e.offset = it.LocalHeaderOffset();
        e.time = it.CentralDir.lastModTime;
        e.date = it.CentralDir.lastModDate;
        e.attr = it.CentralDir.externalAttr;
        e.flags = it.CentralDir.genPurposeFlag;
        e.method = it.CompressionMethod;
        out.push_back(e);
    }
    return out;
}

// Swaps the signatures of the local headers and of the end record for others of equal length, so
// every stored offset stays right. Central directory signatures are left alone. Entry offsets must
// count from the first byte of zip, so this does not suit an archive with a stub in front.
std::string ToProductVariant(std::string zip, const std::vector<PeerEntry>& entries)
{
    for (const auto& e : entries) {
        EXPECT_EQ(zip.compare(size_t(e.offset), 4, "PK\x03\x04"), 0) << e.name;
        zip.replace(size_t(e.offset), 4, "QWTF");
    }
    // The real end record: the last signature whose comment length reaches the end exactly.
    size_t pos = zip.size();
    while ((pos = zip.rfind(std::string("PK\x05\x06", 4), pos == 0 ? 0 : pos - 1)) != std::string::npos) {
        uint16_t commentLength;
        // The comment length sits 20 bytes into the 22-byte end record. In an archive of 100 bytes
        // without a comment, the record is accepted at position 78.
        std::memcpy(&commentLength, zip.data() + pos + 20, 2);
        if (pos + 22 + commentLength == zip.size())
            break;
        // A rejected match at the very start has nothing before it; searching again from 0 would
        // find it forever.
        if (pos == 0) {
            pos = std::string::npos;
            break;
        }
    }
    EXPECT_NE(pos, std::string::npos);
    if (pos != std::string::npos)
        zip.replace(pos, 4, "QWTD");
    return zip;
}

TZADirSettings ZipSettings(bool openCorrupted)
{
    TZADirSettings s;
    s.OpenCorruptedArchives = openCorrupted;
    return s;
}

TZADirSettings ProductSettings(bool openCorrupted)
{
    TZADirSettings s = ZipSettings(openCorrupted);
    s.SetORVANEFormat(true);
    return s;
}

// The manager is built on a reference to the stream. The stream lives on the heap, so moving the
// returned pair does not move it, but it must outlast the manager. With open false the caller
// calls OpenDir itself, for instance to catch what it throws.
LoadedArchive LoadBytes(const std::string& bytes, const TZADirSettings& settings, bool open)
{
    LoadedArchive a;
    a.stream = std::make_unique<TMemoryStream>(bytes);
    a.dm = std::make_unique<TZADirManager>(*a.stream, false, settings);
    if (open)
        a.dm->OpenDir();
    return a;
}

std::string RandomBytes(size_t n, unsigned seed)
{
    // The standard fixes this generator's sequence, so a seed gives the same bytes everywhere;
    // each byte is the low eight bits of one draw.
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = char(gen());
    return s;
}

// Numbered lines that compress well, cut to exactly n bytes: n = 7 with "ab" gives "ab 0", a line
// break and "ab".
std::string TextBytes(size_t n, const std::string& word)
{
    std::string s;
    for (int i = 0; s.size() < n; ++i)
        s += word + " " + std::to_string(i) + "\n";
    s.resize(n);
    return s;
}

namespace {

// A source that tells the pipe it was reached, then never returns.
class TStallingStream : public TStream {
public:
    explicit TStallingStream(int NotifyFd) : m_Fd(NotifyFd) {}
    int64_t Read(void*, int64_t) override
    {
        const char b = 1;
        (void)!::write(m_Fd, &b, 1);
        // pause returns once a signal handler has run, hence the loop.
        for (;;)
            ::pause();
    }
    int64_t Write(const void*, int64_t) override { return 0; }
    int64_t Seek(int64_t o, TSeekOrigin) override { return o; }
    // Announces 1 MiB although no byte is ever delivered, so the source does not look empty.
    int64_t Size() override { return 1 << 20; }

private:
    int m_Fd;
};

}  // namespace

// Starts the program and returns at once with its process id, which the caller hands to WaitFor.
// Args[0] must be a path, since posix_spawn does not search PATH.
int SpawnTo(const std::vector<std::string>& Args, const std::filesystem::path& Out, bool ErrorsToo)
{
    std::vector<char*> argv;
    for (const std::string& a : Args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, Out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // File actions run in the order they were added: descriptor 1 is the output file by now, so
    // errors land in the same file.
    if (ErrorsToo)
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

int WaitFor(int Pid)
{
    int status = 0;
    ::waitpid(Pid, &status, 0);
    // A child ended by a signal has no exit code and gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

StalledWriter::StalledWriter(const std::filesystem::path& archive, const std::string& entry, int uid)
{
    int pipeFd[2];
    if (::pipe(pipeFd) != 0)
        return;
    m_Pid = ::fork();
    if (m_Pid == 0) {
        ::close(pipeFd[0]);
        // Groups go first and the user id last, because giving up root also gives up the right to
        // change groups. A negative uid keeps the current user.
        if (uid >= 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0))
            ::_exit(2);
        // Nothing may escape into the forked copy of the test program. Leaving through _exit also
        // skips static destructors, which here would act on the parent's scratch directory.
        try {
            TZipArchiver z;
            z.SetFileName(archive.string());
            z.OpenArchive();
            TStallingStream source(pipeFd[1]);
            z.AddFromStream(entry, source, false, 0, 0, 32, 0);
        } catch (...) {
        }
        ::_exit(1);
    }
    ::close(pipeFd[1]);
    pollfd p{pipeFd[0], POLLIN, 0};
    char b = 0;
    // Waits up to 60 seconds. poll also reports a pipe whose writer has died, so only a byte
    // actually read proves that the child reached the source's Read.
    m_Stalled = m_Pid > 0 && ::poll(&p, 1, 60000) == 1 && ::read(pipeFd[0], &b, 1) == 1;
    ::close(pipeFd[0]);
}

StalledWriter::~StalledWriter()
{
    Kill();
}

// SIGKILL gives the child no chance to clean up, and waiting makes sure it is gone on return. The
// result is the raw wait status; a second call does nothing and returns 0.
int StalledWriter::Kill()
{
    int status = 0;
    if (m_Pid > 0) {
        ::kill(m_Pid, SIGKILL);
        ::waitpid(m_Pid, &status, 0);
        m_Pid = -1;
    }
    return status;
}

}  // namespace orvane::test
