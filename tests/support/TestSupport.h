#pragma once
// Helpers shared by every test binary: temporary folders, running peer tools
// (ffmpeg, ffprobe, unzip, ...) and media made on demand with the ffmpeg command line.

#include <QJsonDocument>

// Set in the builds with AddressSanitizer or ThreadSanitizer: their allocators stop the
// process on a request they cannot meet instead of failing it, and they need more address
// space than a test could leave a program.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ORVANE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ORVANE_SANITIZED 1
#endif
#endif

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orvane::test {

// A fresh folder removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

struct CommandResult {
    int exitCode = -1;
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs argv[0] found on PATH with the given arguments, no shell involved.
CommandResult run(const std::vector<std::string>& argv);

// Quotes one argument for /bin/sh.
std::string shellQuote(const std::string& s);

// Makes (once per build tree, shared between test processes) a media file with
//   ffmpeg -y -hide_banner -loglevel error <args...> <output>
// and returns its path. `ext` is the output's extension, e.g. "mp4".
// The same args and ext always give the same file; creation is atomic.
std::filesystem::path makeMedia(const std::vector<std::string>& ffmpegArgs, const std::string& ext);

// ffprobe -of json with the given arguments on a file; fails the test on error.
QJsonDocument ffprobe(const std::vector<std::string>& args, const std::filesystem::path& file);

// The whole content of a file, or empty when it cannot be read.
std::string readFile(const std::filesystem::path& p);
void writeFile(const std::filesystem::path& p, const std::string& data);

// Folder holding the project's built programs (bin/ of the build tree).
std::filesystem::path binDir();

// A whole zlib stream unpacked, as an independent reader of what the project packs; empty
// when the stream is damaged, cut short or followed by other bytes.
std::optional<std::string> Inflate(const std::string& packed);
// The project's source tree.
std::filesystem::path sourceDir();

}  // namespace orvane::test
