/*
 * Reads and writes at a position kept in the object, using positioned calls, so the descriptor's
 * own file offset plays no part. Seek only sets that position without checking it; Read and Write
 * then transfer nothing while it is negative. Failed writes are remembered for WriteFailure,
 * whereas SetSize throws.
 */
#include "ZADescriptorStream.h"

#include "SysUtils.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

namespace orvane {

TZADescriptorStream::TZADescriptorStream(int Fd, std::string Name, bool Borrowed)
    : m_Fd(Fd), m_Name(std::move(Name)), m_Borrowed(Borrowed)
{
}

TZADescriptorStream::~TZADescriptorStream()
{
    if (!m_Borrowed && m_Fd >= 0)
        ::close(m_Fd);
}

int64_t TZADescriptorStream::Read(void* Buffer, int64_t Count)
{
    int64_t done = 0;
    auto* p = static_cast<char*>(Buffer);
    while (done < Count && m_Pos >= 0) {
        const ssize_t n = ::pread(m_Fd, p + done, size_t(Count - done), off_t(m_Pos));
        // A signal interrupted the call before any data arrived, so it is repeated; end of file
        // and other errors return what was read so far.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += n;
        m_Pos += n;
    }
    return done;
}

int64_t TZADescriptorStream::Write(const void* Buffer, int64_t Count)
{
    if (Count <= 0 || m_Pos < 0)
        return 0;
    // Otherwise an errno left by an earlier call could be reported as the cause.
    errno = 0;
    if (!PWriteAll(m_Fd, Buffer, Count, m_Pos)) {
        m_WriteErrno = errno != 0 ? errno : ENOSPC;  // a write that takes nothing found no room
        return 0;
    }
    m_Pos += Count;
    return Count;
}

std::string TZADescriptorStream::WriteFailure() const
{
    return m_WriteErrno == 0 ? std::string() : "Cannot write \"" + m_Name + "\": " + std::strerror(m_WriteErrno);
}

int64_t TZADescriptorStream::Seek(int64_t Offset, TSeekOrigin Origin)
{
    // An origin that is neither the beginning nor the current position counts from the end, asking
    // for the size afresh.
    const int64_t base = Origin == TSeekOrigin::soBeginning ? 0 : Origin == TSeekOrigin::soCurrent ? m_Pos : Size();
    m_Pos = base + Offset;
    return m_Pos;
}

int64_t TZADescriptorStream::Size()
{
    struct stat st {};
    return ::fstat(m_Fd, &st) == 0 ? int64_t(st.st_size) : 0;
}

void TZADescriptorStream::SetSize(int64_t NewSize)
{
    if (::ftruncate(m_Fd, off_t(NewSize)) != 0)
        throw EWriteError("Cannot set the size of \"" + m_Name + "\": " + std::strerror(errno));
}

}  // namespace orvane
