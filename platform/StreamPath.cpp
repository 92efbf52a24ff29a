#include "StreamPath.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace orvane {

namespace {

std::string sysError(const char* what, const std::string& path)
{
    return std::string(what) + " \"" + path + "\": " + std::strerror(errno);
}

void setError(std::string* error, std::string msg)
{
    if (error)
        *error = std::move(msg);
}

// Writes all bytes to an open descriptor, retrying short writes.
bool writeAll(int fd, const char* p, size_t size)
{
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool writeFileDirect(const std::string& path, const char* data, size_t size, std::string* error)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        setError(error, sysError("cannot create", path));
        return false;
    }
    bool ok = writeAll(fd, data, size);
    int saved = errno;
    if (!ok)
        setError(error, sysError("cannot write", path));
    if (::close(fd) != 0 && ok) {
        saved = errno;
        setError(error, sysError("cannot close", path));
        ok = false;
    }
    errno = saved;  // the caller decides on the first failure's cause
    return ok;
}

// Real NTFS streams can be neither renamed nor named after another stream: errors
// that say so send a write into the stream itself.
bool streamSemantics(int err)
{
    return err == EXDEV || err == ENOTSUP || err == EINVAL || err == EPERM || err == EOPNOTSUPP;
}

std::string tempName(const std::string& streamPath)
{
    std::random_device rd;
    return streamPath + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(rd());
}

}  // namespace

std::string StreamPath(const std::string& file, const std::string& name)
{
    return file + ":" + name;
}

bool StreamExists(const std::string& streamPath)
{
    struct stat st{};
    return ::stat(streamPath.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int64_t StreamSize(const std::string& streamPath)
{
    struct stat st{};
    if (::stat(streamPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return static_cast<int64_t>(st.st_size);
}

std::optional<std::string> ReadStream(const std::string& streamPath, std::string* error)
{
    int fd = ::open(streamPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        setError(error, sysError("cannot open", streamPath));
        return std::nullopt;
    }
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            setError(error, sysError("cannot read", streamPath));
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0)
            break;
        data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return data;
}

bool WriteStream(const std::string& streamPath, const void* data, size_t size, std::string* error)
{
    const char* bytes = static_cast<const char*>(data);

    // Write beside the target and rename over it, so that readers never see half a stream.
    const std::string tmp = tempName(streamPath);
    std::string tmpError;
    int failedErrno = 0;
    if (writeFileDirect(tmp, bytes, size, &tmpError)) {
        if (::rename(tmp.c_str(), streamPath.c_str()) == 0)
            return true;
        failedErrno = errno;
        tmpError = sysError("cannot replace", streamPath);
    } else {
        failedErrno = errno;
    }
    ::unlink(tmp.c_str());

    // Only where no sibling works is the stream written in place, and removed again when
    // that fails.
    if (!streamSemantics(failedErrno)) {
        setError(error, tmpError);
        return false;
    }
    if (writeFileDirect(streamPath, bytes, size, error))
        return true;
    ::unlink(streamPath.c_str());
    return false;
}

TStreamWriter::TStreamWriter(std::string streamPath) : m_path(std::move(streamPath)) {}

TStreamWriter::~TStreamWriter()
{
    abandon();
}

void TStreamWriter::abandon()
{
    if (m_fd < 0)
        return;
    ::close(m_fd);
    m_fd = -1;
    ::unlink(m_inPlace ? m_path.c_str() : m_tmp.c_str());
}

bool TStreamWriter::Open(std::string* error)
{
    abandon();
    m_tmp = tempName(m_path);
    m_inPlace = false;
    m_fd = ::open(m_tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (m_fd >= 0)
        return true;
    if (!streamSemantics(errno)) {
        setError(error, sysError("cannot create", m_tmp));
        return false;
    }
    m_inPlace = true;
    m_fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (m_fd >= 0)
        return true;
    setError(error, sysError("cannot create", m_path));
    return false;
}

bool TStreamWriter::Write(const void* data, size_t size, std::string* error)
{
    if (m_fd < 0) {
        setError(error, "\"" + m_path + "\" is not open for writing");
        return false;
    }
    if (writeAll(m_fd, static_cast<const char*>(data), size))
        return true;
    setError(error, sysError("cannot write", m_inPlace ? m_path : m_tmp));
    abandon();
    return false;
}

bool TStreamWriter::Commit(std::string* error)
{
    if (m_fd < 0) {
        setError(error, "\"" + m_path + "\" is not open for writing");
        return false;
    }
    const int fd = m_fd;
    m_fd = -1;
    if (::close(fd) != 0) {
        setError(error, sysError("cannot close", m_inPlace ? m_path : m_tmp));
        ::unlink(m_inPlace ? m_path.c_str() : m_tmp.c_str());
        return false;
    }
    if (m_inPlace || ::rename(m_tmp.c_str(), m_path.c_str()) == 0)
        return true;
    const int err = errno;
    std::string msg = sysError("cannot replace", m_path);
    bool ok = false;
    if (streamSemantics(err)) {
        // The sibling could be made but not moved: copy it into the stream piece by piece.
        const int in = ::open(m_tmp.c_str(), O_RDONLY | O_CLOEXEC);
        const int out = in < 0 ? -1 : ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out >= 0) {
            std::vector<char> buf(1 << 20);
            ok = true;
            for (;;) {
                const ssize_t n = ::read(in, buf.data(), buf.size());
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0) {
                    ok = n == 0;
                    break;
                }
                if (!writeAll(out, buf.data(), static_cast<size_t>(n))) {
                    ok = false;
                    break;
                }
            }
            if (!ok)
                msg = sysError("cannot write", m_path);
            if (::close(out) != 0 && ok) {
                msg = sysError("cannot close", m_path);
                ok = false;
            }
            if (!ok)
                ::unlink(m_path.c_str());
        }
        if (in >= 0)
            ::close(in);
    }
    ::unlink(m_tmp.c_str());
    if (!ok)
        setError(error, msg);
    return ok;
}

bool DeleteStream(const std::string& streamPath, std::string* error)
{
    if (::unlink(streamPath.c_str()) == 0 || errno == ENOENT)
        return true;
    setError(error, sysError("cannot delete", streamPath));
    return false;
}

}  // namespace orvane
