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

}  // namespace orvane::tooltext
