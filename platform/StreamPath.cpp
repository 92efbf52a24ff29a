#include "StreamPath.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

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
    std::random_device rd;
    const std::string tmp = streamPath + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(rd());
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

    // Real NTFS streams can be neither renamed nor named after another stream; only
    // there is the stream written in place, and removed again when that fails.
    const bool streamSemantics = failedErrno == EXDEV || failedErrno == ENOTSUP || failedErrno == EINVAL ||
                                 failedErrno == EPERM || failedErrno == EOPNOTSUPP;
    if (!streamSemantics) {
        setError(error, tmpError);
        return false;
    }
    if (writeFileDirect(streamPath, bytes, size, error))
        return true;
    ::unlink(streamPath.c_str());
    return false;
}

bool DeleteStream(const std::string& streamPath, std::string* error)
{
    if (::unlink(streamPath.c_str()) == 0 || errno == ENOENT)
        return true;
    setError(error, sysError("cannot delete", streamPath));
    return false;
}

}  // namespace orvane
