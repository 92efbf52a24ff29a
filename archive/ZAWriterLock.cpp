#include "ZAWriterLock.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane {

bool TryLockFile(int Fd)
{
    if (::flock(Fd, LOCK_EX | LOCK_NB) == 0)
        return true;
    // Only a holder makes the lock fail; a file system that keeps no locks cannot tell.
    return errno != EWOULDBLOCK && errno != EINTR;
}

TZAWriterLock::TResult TZAWriterLock::TryAcquire(const std::string& Path, bool Create)
{
    Release();
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int fd = ::open(Path.c_str(), (Create ? O_RDWR | O_CREAT : O_RDONLY) | O_CLOEXEC | O_NONBLOCK, 0666);
        if (fd < 0)
            return lrMissing;
        struct stat own {};
        if (::fstat(fd, &own) != 0 || !S_ISREG(own.st_mode)) {
            ::close(fd);
            return lrMissing;
        }
        if (!TryLockFile(fd)) {
            ::close(fd);
            return lrBusy;
        }
        // A writer that renamed a new file to the name in the meantime holds that one;
        // the file locked here is no longer the archive.
        struct stat named {};
        if (::stat(Path.c_str(), &named) == 0 && named.st_dev == own.st_dev && named.st_ino == own.st_ino) {
            m_Fd = fd;
            return lrLocked;
        }
        ::close(fd);
    }
    return lrBusy;
}

void TZAWriterLock::Adopt(int Fd)
{
    Release();
    m_Fd = Fd;
}

void TZAWriterLock::Release()
{
    if (m_Fd >= 0)
        ::close(m_Fd);
    m_Fd = -1;
}

}  // namespace orvane
