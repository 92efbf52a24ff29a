/*
 * Gives tests their scratch folders, child processes, cached media, file access and zlib
 * unpacking. The tool helpers build on each other: makeMedia and ffprobe assemble a command line
 * and hand it to run, which collects the child's output through files in a TempDir and reads them
 * back with readFile. The folder lookups prefer an environment variable and fall back to paths
 * fixed at build time.
 */
#include "TestSupport.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QStringList>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace orvane::test {

TempDir::TempDir()
{
    std::random_device rd;
    const fs::path base = fs::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::ostringstream name;
        name << "orvane-test-" << ::getpid() << "-" << std::hex << rd();
        fs::path candidate = base / name.str();
        std::error_code ec;
        // True only when this call made the folder. One that already exists is never adopted,
        // because the destructor would delete somebody else's files; another random name is tried
        // instead.
        if (fs::create_directory(candidate, ec)) {
            m_path = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir()
{
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(m_path, ec);
}

CommandResult run(const std::vector<std::string>& argv)
{
    // posix_spawn, not QProcess: Qt starts its child with a clone() that ThreadSanitizer
    // does not see, which leaves the sanitizer's picture of the calling thread wrong.
    CommandResult r;
    if (argv.empty())
        return r;
    // The output goes to files, not pipes, so a child that writes a lot cannot block on a full
    // pipe while we wait for it. The folder must live until both files have been read.
    TempDir dir;
    const std::string outPath = (dir / "out").string(), errPath = (dir / "err").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A tool that reads its standard input sees the end at once instead of waiting on the test's
    // terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args;
    // The pointers borrow the strings of argv, which outlive the spawn call; the cast only meets
    // the signature.
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        r.err = "cannot start " + argv[0];
        return r;
    }
    int status = 0;
    // A signal may interrupt the wait; only then is it repeated.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.out = readFile(outPath);
    r.err = readFile(errPath);
    // A child killed by a signal has no exit code and gives -1, the same value as one that could
    // not be started.
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // A failed exec may show up only as a child that exits with 127, not as an error from
    // posix_spawnp. With no output at all, it is reported like a failed start.
    if (r.exitCode == 127 && r.out.empty() && r.err.empty())
        r.err = "cannot start " + argv[0];
    return r;
}

// Nothing is special inside single quotes except the quote itself, so each one closes the string,
// adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shellQuote(const std::string& s)
{
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

fs::path makeMedia(const std::vector<std::string>& ffmpegArgs, const std::string& ext)
{
    QCryptographicHash h(QCryptographicHash::Sha1);
    for (const auto& a : ffmpegArgs) {
        h.addData(QByteArray::fromStdString(a));
        // The zero byte after each argument keeps the boundaries in the hash: without it {"ab",
        // "c"} and {"a", "bc"} would share one file.
        h.addData(QByteArray(1, '\0'));
    }
    const fs::path dir = ORVANE_MEDIA_CACHE;
    fs::create_directories(dir);
    // The extension is not hashed but is part of the name, so the same arguments with another
    // extension get their own file.
    const fs::path target = dir / (h.result().toHex().left(16).toStdString() + "." + ext);
    if (fs::exists(target))
        return target;

    // Write under a unique name, then rename: parallel test processes may race here.
    const fs::path tmp = dir / (target.stem().string() + ".tmp" + std::to_string(::getpid()) + "." + ext);
    std::vector<std::string> argv{"ffmpeg", "-y", "-hide_banner", "-loglevel", "error", "-nostdin"};
    argv.insert(argv.end(), ffmpegArgs.begin(), ffmpegArgs.end());
    argv.push_back(tmp.string());
    CommandResult r = run(argv);
    // The partial file is removed and the target never appears, so a later call tries again. The
    // caller gets an empty path along with the recorded test failure.
    if (r.exitCode != 0) {
        std::error_code ec;
        fs::remove(tmp, ec);
        ADD_FAILURE() << "ffmpeg failed making test media: " << r.err;
        return {};
    }
    // Both names lie in the same folder, so the rename replaces the target in one step. A process
    // that loses the race only puts its own output from the same arguments there.
    fs::rename(tmp, target);
    return target;
}

QJsonDocument ffprobe(const std::vector<std::string>& args, const fs::path& file)
{
    std::vector<std::string> argv{"ffprobe", "-v", "error", "-of", "json"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(file.string());
    CommandResult r = run(argv);
    // The check does not stop the test: after a failure the caller still gets whatever the output
    // parses to, which is a null document when it is not JSON.
    EXPECT_EQ(r.exitCode, 0) << "ffprobe failed: " << r.err;
    return QJsonDocument::fromJson(QByteArray::fromStdString(r.out));
}

std::string readFile(const fs::path& p)
{
    std::ifstream f(p, std::ios::binary);
    if (!f)
        return {};
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void writeFile(const fs::path& p, const std::string& data)
{
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

fs::path binDir()
{
    if (const char* d = std::getenv("ORVANE_BIN_DIR"))
        return d;
    // Run directly (not through CTest): the test programs are built into the same bin/
    // folder as the programs they run.
    std::error_code ec;
    // The link names the running test program itself, so its parent is the folder wanted whatever
    // the working directory is.
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec)
        return self.parent_path();
    return ORVANE_BUILD_BIN_DIR;
}

fs::path sourceDir()
{
    if (const char* d = std::getenv("ORVANE_SOURCE_DIR"))
        return d;
    return ORVANE_SOURCE_TREE;
}

std::optional<std::string> Inflate(const std::string& packed)
{
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        return std::nullopt;
    std::string out;
    char buf[65536];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    z.avail_in = static_cast<uInt>(packed.size());
    int r = Z_OK;
    // Each round yields at most 64 KiB; 100000 bytes take one of 65536 and one of 34464. The loop
    // ends on Z_STREAM_END or on an error, and input cut short also ends it, since inflate reports
    // Z_BUF_ERROR once it can make no progress.
    while (r == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        r = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
    }
    inflateEnd(&z);
    // Input left over after the stream's end means other bytes follow it, which counts as a
    // failure just like damage does.
    if (r != Z_STREAM_END || z.avail_in != 0)
        return std::nullopt;
    return out;
}

}  // namespace orvane::test
