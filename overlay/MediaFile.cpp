/*
 * Holds one open descriptor and lets the decoder read the media file through its /proc name; m_Fd
 * ties the methods together, and -1 means closed.
 */
#include "MediaFile.h"

#include "FFDecode.h"
#include "StreamPath.h"

#include <unistd.h>

namespace orvane {

bool TMediaFile::Open(const std::string& Path, std::string& Error)
{
    Close();
    m_Fd = OpenRegularFile(Path, Error);
    return m_Fd >= 0;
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
    // Taken before Close, after which ReadPath is empty. With descriptor 7, "/proc/self/fd/7: bad
    // data" becomes "bad data"; a message without that start passes unchanged.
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
