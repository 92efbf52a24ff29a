/*
 * Trims text by its bytes, and moves whole blocks with pread and pwrite, which take the offset as
 * an argument and leave the descriptor's own position alone.
 */
#include "SysUtils.h"

#include <cerrno>

#include <unistd.h>

namespace orvane {

std::string Trim(const std::string& s)
{
    size_t b = 0, e = s.size();
    // Where char is signed, a byte from 0x80 up would compare as negative without the cast and be
    // trimmed as a blank.
    while (b < e && static_cast<unsigned char>(s[b]) <= ' ')
        ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ')
        --e;
    return s.substr(b, e - b);
}

bool PWriteAll(int Fd, const void* Data, int64_t Count, int64_t At)
{
    const auto* p = static_cast<const unsigned char*>(Data);
    while (Count > 0) {
        const ssize_t n = ::pwrite(Fd, p, size_t(Count), off_t(At));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n, At += n, Count -= n;
    }
    return true;
}

bool PReadAll(int Fd, void* Data, int64_t Count, int64_t At)
{
    auto* p = static_cast<unsigned char*>(Data);
    while (Count > 0) {
        const ssize_t n = ::pread(Fd, p, size_t(Count), off_t(At));
        if (n < 0 && errno == EINTR)
            continue;
        // At the end of the file pread returns 0, so going on would loop forever.
        if (n <= 0)
            return false;
        p += n, At += n, Count -= n;
    }
    return true;
}

}  // namespace orvane
