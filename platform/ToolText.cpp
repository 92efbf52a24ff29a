#include "ToolText.h"

#include "OrvaneVersion.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane::tooltext {

const char* Version()
{
    return ORVANE_VERSION;
}

std::optional<int> AnswerHelpOrVersion(int argc, char** argv, const std::string& Name, const std::string& Usage)
{
    for (int i = 1; i < argc && i <= 2; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(Usage.c_str(), stdout);
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
        if (a == "--version") {
            std::printf("%s %s\n", Name.c_str(), Version());
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
        // Only a command word may stand before them.
        if (a.empty() || a[0] == '-')
            break;
    }
    return std::nullopt;
}

int UsageError(const std::string& Name, const std::string& What)
{
    std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", Name.c_str(), What.c_str(), Name.c_str());
    return 2;
}

std::string SystemReason(int Errno)
{
    char buf[256];
    // The GNU variant returns its text, which need not be the buffer.
    return ::strerror_r(Errno, buf, sizeof buf);
}

std::optional<std::string> UnreadableFileReason(const std::string& Path)
{
    struct stat st {};
    if (::stat(Path.c_str(), &st) != 0)
        return SystemReason(errno);
    if (S_ISDIR(st.st_mode))
        return SystemReason(EISDIR);
    if (!S_ISREG(st.st_mode))
        return std::string("Not a regular file");
    const int fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return SystemReason(errno);
    ::close(fd);
    return std::nullopt;
}

bool IsTerminal(int Fd)
{
    return ::isatty(Fd) == 1;
}

std::string Escaped(const std::string& Name)
{
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(Name.size());
    for (size_t i = 0; i < Name.size(); ++i) {
        const auto c = static_cast<unsigned char>(Name[i]);
        switch (c) {
        case '\\': out += "\\\\"; continue;
        case '\t': out += "\\t"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\0': out += "\\0"; continue;
        default: break;
        }
        if (c < 0x20 || c == 0x7F) {
            // ESC, BEL, BS and the rest would act on the terminal instead of showing.
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else if (c == 0xC2 && i + 1 < Name.size() && static_cast<unsigned char>(Name[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(Name[i + 1]) <= 0x9F) {
            // The controls U+0080 to U+009F in UTF-8 (U+009B starts a terminal command too).
            const auto d = static_cast<unsigned char>(Name[++i]);
            out += "\\u00";
            out += kHex[d >> 4];
            out += kHex[d & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

namespace {

// The first write error of standard output, kept for the closing message: later calls
// may have changed errno meanwhile.
int gOutError = 0;
bool gOutErrorTold = false;

}  // namespace

EStandardOutput::EStandardOutput(int Errno) : std::runtime_error("write error: " + SystemReason(Errno)), SystemError(Errno)
{
}

void Out(const std::string& Text)
{
    if (gOutError != 0)
        throw EStandardOutput(gOutError);
    errno = 0;
    if (std::fwrite(Text.data(), 1, Text.size(), stdout) != Text.size() || std::ferror(stdout)) {
        gOutError = errno != 0 ? errno : EIO;
        throw EStandardOutput(gOutError);
    }
}

void OutOrCancel(const std::string& Text, std::atomic<bool>& Cancel)
{
    try {
        Out(Text);
    } catch (const EStandardOutput&) {
        Cancel = true;
    }
}

void FlushOut()
{
    if (gOutError != 0)
        throw EStandardOutput(gOutError);
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        gOutError = errno != 0 ? errno : EIO;
        throw EStandardOutput(gOutError);
    }
}

void CheckStandardOutput()
{
    if (gOutError != 0)
        throw EStandardOutput(gOutError);
}

int WriteError(const std::string& Name, int Errno, int WriteErrorExit)
{
    if (!gOutErrorTold)
        std::fprintf(stderr, "%s: write error: %s\n", Name.c_str(), SystemReason(Errno).c_str());
    gOutErrorTold = true;
    return WriteErrorExit;
}

int FinishStandardOutput(const std::string& Name, int ExitCode, int WriteErrorExit)
{
    int error = gOutError;
    errno = 0;
    if (std::fflush(stdout) != 0 && error == 0)
        error = errno != 0 ? errno : EIO;
    if (std::ferror(stdout) && error == 0)
        error = errno != 0 ? errno : EIO;
    // The close reports what a file system only finds out then (NFS, a quota).
    if (std::fclose(stdout) != 0 && error == 0 && errno != EBADF)
        error = errno != 0 ? errno : EIO;
    if (error == 0 || gOutErrorTold)
        return ExitCode;
    // A run that failed for another reason keeps its exit code; the lost output is told too.
    const int rc = WriteError(Name, error, WriteErrorExit);
    return ExitCode != 0 ? ExitCode : rc;
}

int WriteStandardOutput(const std::string& Name, const std::string& Text, int WriteErrorExit)
{
    try {
        Out(Text);
    } catch (const EStandardOutput&) {
    }
    return FinishStandardOutput(Name, 0, WriteErrorExit);
}

}  // namespace orvane::tooltext
