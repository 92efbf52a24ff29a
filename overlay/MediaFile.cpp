#include "MediaFile.h"

#include "FFDecode.h"
#include "ToolText.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace orvane {

bool TMediaFile::Open(const std::string& Path, std::string& Error)
{
    Close();
    // Not blocking: opening a pipe for reading would wait for a writer.
    const int fd = ::open(Path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        Error = tooltext::SystemReason(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int err = errno;
        Error = S_ISDIR(st.st_mode) ? tooltext::SystemReason(EISDIR)
                : st.st_mode != 0   ? std::string("not a regular file")
                                    : tooltext::SystemReason(err);
        ::close(fd);
        return false;
    }
    m_Fd = fd;
    return true;
}

bool TMediaFile::OpenWith(TFFDecoder& Decoder, const std::string& Path, const std::string& FormatName,
                          std::string& Error)
{
    if (!Open(Path, Error))
        return false;
    if (Decoder.LoadFileEx(ReadPath(), FormatName))
        return true;
    // The decoder names the file by the descriptor's name: the user knows it by its own.
    std::string why = Decoder.LastErrMsg();
    const std::string alias = ReadPath() + ": ";
    if (why.rfind(alias, 0) == 0)
        why.erase(0, alias.size());
    Error = why;
    Close();
    return false;
}

void TMediaFile::Close()
{
    if (m_Fd >= 0)
        ::close(m_Fd);
    m_Fd = -1;
}

std::string TMediaFile::ReadPath() const
{
    return m_Fd >= 0 ? "/proc/self/fd/" + std::to_string(m_Fd) : std::string();
}

}  // namespace orvane
