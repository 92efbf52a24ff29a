/*
 * Provides positioned byte streams over memory and over file descriptors, with exact-count helpers
 * built on the Read, Write and Seek of the stream at hand. Read and Write may stop short and say
 * so by their count; ReadBuffer and WriteBuffer turn a short count into an exception, and CopyFrom
 * and the load and save calls rely on that. A memory stream keeps its bytes in a string. A file
 * stream that can seek keeps its position in the object and hands it to pread and pwrite, while a
 * pipe is simply read and written in order.
 */
#include "Stream.h"

#include "StreamPath.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane {

// Measures by seeking to the end and back, so it suits only a stream whose Seek works; both
// streams below override it with a direct answer.
int64_t TStream::Size()
{
    const int64_t pos = Seek(0, TSeekOrigin::soCurrent);
    const int64_t end = Seek(0, TSeekOrigin::soEnd);
    Seek(pos, TSeekOrigin::soBeginning);
    return end;
}

void TStream::SetSize(int64_t)
{
    throw EStreamError("Stream size cannot be changed");
}

void TStream::ReadBuffer(void* buffer, int64_t count)
{
    // A zero count succeeds without calling Read. After a short read the position is not put back:
    // the bytes that did arrive stay consumed.
    if (count < 0 || (count > 0 && Read(buffer, count) != count))
        throw EReadError("Stream read error");
}

void TStream::WriteBuffer(const void* buffer, int64_t count)
{
    if (count < 0 || (count > 0 && Write(buffer, count) != count))
        throw EWriteError(WriteFailure().empty() ? std::string("Stream write error") : WriteFailure());
}

int64_t TStream::CopyFrom(TStream& source, int64_t count)
{
    // Only a zero count rewinds the source; other counts copy from where it stands. An empty
    // source leaves count at 0, and the loop is skipped.
    if (count == 0) {
        source.SetPosition(0);
        count = source.Size();
    }
    // The buffer holds at most 1 MiB: a count of 2,621,440 goes as two pieces of 1,048,576 and one
    // of 524,288. Pieces written before a failure stay written.
    std::vector<char> buf(static_cast<size_t>(std::min<int64_t>(count, 1 << 20)));
    int64_t left = count;
    while (left > 0) {
        const int64_t n = std::min<int64_t>(left, static_cast<int64_t>(buf.size()));
        source.ReadBuffer(buf.data(), n);
        WriteBuffer(buf.data(), n);
        left -= n;
    }
    return count;
}

// ---------------------------------------------------------------- memory

namespace {
// Beyond what std::string can ever hold on this platform.
constexpr int64_t kMaxMemoryStreamSize = int64_t{1} << 47;
}  // namespace

int64_t TMemoryStream::Read(void* buffer, int64_t count)
{
    const int64_t size = Size();
    // Seek allows a position past the end; reading there counts as the end of the data, not as an
    // error.
    if (count <= 0 || m_position < 0 || m_position >= size)
        return 0;
    // With 10 bytes held, position 7 and count 5, this gives 3.
    const int64_t n = std::min(count, size - m_position);
    std::memcpy(buffer, m_data.data() + m_position, static_cast<size_t>(n));
    m_position += n;
    return n;
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count)
{
    // A position sought far beyond the data cannot be written at: no wrap-around, and
    // no attempt to allocate up to it.
    if (count <= 0 || m_position < 0 || m_position > kMaxMemoryStreamSize - count)
        return 0;
    // The limit above was tested by subtraction, so this sum cannot overflow.
    const int64_t end = m_position + count;
    // Writing past the end fills the gap with zero bytes: size 4, position 10 and count 3 grow the
    // string to 13, with bytes 4 to 9 zero. Writing inside the data overwrites without growing.
    if (end > Size())
        m_data.resize(static_cast<size_t>(end));
    std::memcpy(m_data.data() + m_position, buffer, static_cast<size_t>(count));
    m_position = end;
    return count;
}

// The position is not held to the data: it may lie past the end or before the start, and Read and
// Write deal with that when they are called.
int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin)
{
    switch (origin) {
    case TSeekOrigin::soBeginning: m_position = offset; break;
    case TSeekOrigin::soCurrent: m_position += offset; break;
    case TSeekOrigin::soEnd: m_position = Size() + offset; break;
    }
    return m_position;
}

void TMemoryStream::SetSize(int64_t newSize)
{
    // Growing appends zero bytes; shrinking cuts the tail, and a position beyond the new end is
    // then pulled back.
    m_data.resize(static_cast<size_t>(std::max<int64_t>(newSize, 0)));
    if (m_position > newSize)
        m_position = newSize;
}

void TMemoryStream::Clear()
{
    m_data.clear();
    // clear() alone may keep the memory allocated; this asks the string to give it back.
    m_data.shrink_to_fit();
    m_position = 0;
}

void TMemoryStream::LoadFromStream(TStream& source)
{
    source.SetPosition(0);
    const int64_t n = source.Size();
    // The string gets its full length first because ReadBuffer writes straight into it. The old
    // contents are gone from here on, even if the read then throws.
    m_data.assign(static_cast<size_t>(n), '\0');
    source.ReadBuffer(m_data.data(), n);
    m_position = 0;
}

void TMemoryStream::SaveToStream(TStream& dest) const
{
    // The whole content goes out whatever m_position is, and m_position does not move.
    dest.WriteBuffer(m_data.data(), static_cast<int64_t>(m_data.size()));
}

void TMemoryStream::LoadFromFile(const std::string& fileName)
{
    TFileStream f(fileName, TFileStream::fmOpenRead);
    LoadFromStream(f);
}

void TMemoryStream::SaveToFile(const std::string& fileName) const
{
    std::string err;
    if (!WriteStream(fileName, m_data, &err))
        throw EFCreateError(err);
}

// ---------------------------------------------------------------- file

TFileStream::TFileStream(const std::string& fileName, Mode mode) : m_fileName(fileName)
{
    if (mode == fmOpenReadRegular) {
        std::string reason;
        m_fd = OpenRegularFile(fileName, reason);
        if (m_fd < 0)
            throw EFOpenError("Cannot open file \"" + fileName + "\". " + reason);
        // OpenRegularFile has already established that this is a regular file, so no seek probe is
        // needed.
        m_seekable = true;
        return;
    }
    int flags = O_CLOEXEC;
    switch (mode) {
    case fmOpenRead: flags |= O_RDONLY; break;
    case fmOpenWrite: flags |= O_WRONLY; break;
    case fmOpenReadWrite: flags |= O_RDWR; break;
    case fmCreate: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
    case fmOpenReadRegular: break;
    }
    m_fd = ::open(fileName.c_str(), flags, 0644);
    if (m_fd < 0) {
        // Taken at once, before later calls can change errno.
        const std::string reason = std::strerror(errno);
        if (mode == fmCreate)
            throw EFCreateError("Cannot create file \"" + fileName + "\". " + reason);
        throw EFOpenError("Cannot open file \"" + fileName + "\". " + reason);
    }
    struct stat st{};
    // Opening a folder read-only succeeds, so it has to be refused here. The descriptor is closed
    // by hand because the destructor does not run when a constructor throws.
    if (::fstat(m_fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(m_fd);
        m_fd = -1;
        throw EFOpenError("Cannot open file \"" + fileName + "\". Is a directory");
    }
    // Asking for the current offset moves nothing and fails on a pipe, which makes it a harmless
    // probe.
    m_seekable = ::lseek(m_fd, 0, SEEK_CUR) >= 0;
}

// m_pos starts at 0 whatever offset fd already has, so a seekable descriptor is read from the
// start of its file and a pipe from wherever it is.
TFileStream::TFileStream(int fd, std::string name, bool borrowed)
    : m_fileName(std::move(name)), m_fd(fd), m_borrowed(borrowed), m_seekable(::lseek(fd, 0, SEEK_CUR) >= 0)
{
}

TFileStream::~TFileStream()
{
    if (!m_borrowed && m_fd >= 0)
        ::close(m_fd);
}

int64_t TFileStream::Read(void* buffer, int64_t count)
{
    int64_t done = 0;
    char* p = static_cast<char*>(buffer);
    while (done < count && m_pos >= 0) {
        const size_t want = static_cast<size_t>(count - done);
        const ssize_t n = m_seekable ? ::pread(m_fd, p + done, want, static_cast<off_t>(m_pos))
                                     : ::read(m_fd, p + done, want);
        if (n < 0 && errno == EINTR)
            continue;
        // The end of the file and an error both end the loop; the caller sees only the short
        // count.
        if (n <= 0)
            break;
        done += n;
        if (m_seekable)
            m_pos += n;
    }
    return done;
}

int64_t TFileStream::Write(const void* buffer, int64_t count)
{
    int64_t done = 0;
    const char* p = static_cast<const char*>(buffer);
    // A position before the start skips the loop and leaves m_writeErrno as it was.
    while (done < count && m_pos >= 0) {
        const size_t want = static_cast<size_t>(count - done);
        const ssize_t n = m_seekable ? ::pwrite(m_fd, p + done, want, static_cast<off_t>(m_pos))
                                     : ::write(m_fd, p + done, want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            m_writeErrno = n < 0 ? errno : ENOSPC;  // a write that takes nothing found no room
            break;
        }
        done += n;
        if (m_seekable)
            m_pos += n;
    }
    return done;
}

std::string TFileStream::WriteFailure() const
{
    return m_writeErrno == 0 ? std::string() : "Cannot write \"" + m_fileName + "\": " + std::strerror(m_writeErrno);
}

int64_t TFileStream::Seek(int64_t offset, TSeekOrigin origin)
{
    if (!m_seekable)
        return -1;
    const int64_t base = origin == TSeekOrigin::soBeginning ? 0 : origin == TSeekOrigin::soCurrent ? m_pos : Size();
    // Before the start nothing is read or written until the next seek.
    m_pos = base + offset;
    // The negative position is kept, and a relative seek counts from it: from 5, an offset of -8
    // stores -3 and returns -1, and a further +4 then gives 1.
    return m_pos < 0 ? -1 : m_pos;
}

int64_t TFileStream::Size()
{
    if (!m_seekable)
        return -1;
    struct stat st{};
    if (::fstat(m_fd, &st) != 0)
        return -1;
    if (S_ISREG(st.st_mode))
        return static_cast<int64_t>(st.st_size);
    const off_t end = ::lseek(m_fd, 0, SEEK_END);  // a device tells its size only so
    return end < 0 ? -1 : static_cast<int64_t>(end);
}

void TFileStream::SetSize(int64_t newSize)
{
    // The stream's position stays where it was, even if the file now ends before it.
    if (::ftruncate(m_fd, static_cast<off_t>(newSize)) != 0)
        throw EWriteError("Cannot set the size of \"" + m_fileName + "\": " + std::strerror(errno));
}

}  // namespace orvane
