#include "ZAWriterLock.h"

#include "LockedTemp.h"

#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane {

namespace {

// Open-file locks: -1 when the lock is held by another, 0 when taken, 1 when the file
// system keeps no such locks (then nothing can be held against anyone).
int RangeLock(int Fd, short Type, int64_t From, int64_t Length, bool Wait)
{
    struct flock l {};
    l.l_type = Type;
    l.l_whence = SEEK_SET;
    l.l_start = off_t(From);
    l.l_len = off_t(Length);
    for (;;) {
        if (::fcntl(Fd, Wait ? F_OFD_SETLKW : F_OFD_SETLK, &l) == 0)
            return 0;
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EACCES ? -1 : 1;
    }
}

// Files of this process open for reading under the readers' lock, by device and inode.
std::mutex g_ReadersMutex;
std::map<std::pair<dev_t, ino_t>, int> g_Readers;

bool ReadByThisProcess(const struct stat& St)
{
    std::lock_guard<std::mutex> guard(g_ReadersMutex);
    const auto it = g_Readers.find({St.st_dev, St.st_ino});
    return it != g_Readers.end() && it->second > 0;
}

}  // namespace

bool TryLockFile(int Fd)
{
    return RangeLock(Fd, F_WRLCK, kZALockByte, 1, false) >= 0;
}

TZAWriterLock::TResult TZAWriterLock::TryAcquire(const std::string& RealPath, TCreate Create)
{
    Release();
    m_Created = false;
    m_Errno = 0;
    for (int attempt = 0; attempt < 50; ++attempt) {
        bool created = false;
        int fd = Create == crNew ? -1 : ::open(RealPath.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (Create == crNew || (fd < 0 && errno == ENOENT && Create == crEither)) {
            fd = ::open(RealPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
            if (fd < 0 && errno == EEXIST && Create == crEither)
                continue;
            if (fd < 0 && errno == EEXIST) {
                m_Errno = EEXIST;
                return lrExists;  // another made it between the look and the creation
            }
            created = fd >= 0;
        }
        if (fd < 0) {
            m_Errno = errno;
            return lrMissing;
        }
        struct stat own {};
        if (::fstat(fd, &own) != 0 || !S_ISREG(own.st_mode)) {
            m_Errno = EINVAL;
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
        if (::lstat(RealPath.c_str(), &named) == 0 && SameInode(named, own)) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            m_Fd = fd;
            m_Created = created;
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
    m_Created = false;
}

void TZAWriterLock::Release()
{
    if (m_Fd >= 0)
        ::close(m_Fd);
    m_Fd = -1;
}

void TZAReadLock::Acquire(int Fd)
{
    Release();
    struct stat st {};
    if (::fstat(Fd, &st) != 0)
        return;
    RangeLock(Fd, F_RDLCK, 0, kZALockByte, true);
    m_Fd = Fd;
    m_Dev = st.st_dev;
    m_Ino = st.st_ino;
    std::lock_guard<std::mutex> guard(g_ReadersMutex);
    ++g_Readers[{m_Dev, m_Ino}];
}

void TZAReadLock::Release()
{
    if (m_Fd < 0)
        return;
    RangeLock(m_Fd, F_UNLCK, 0, kZALockByte, false);
    m_Fd = -1;
    std::lock_guard<std::mutex> guard(g_ReadersMutex);
    const auto it = g_Readers.find({m_Dev, m_Ino});
    if (it != g_Readers.end() && --it->second <= 0)
        g_Readers.erase(it);
}

void TZACommitLock::Acquire(int Fd, int64_t From)
{
    Release();
    struct stat st {};
    // A reader of this process holds the bytes shared: waiting for it here would never end.
    if (Fd < 0 || ::fstat(Fd, &st) != 0 || ReadByThisProcess(st))
        return;
    if (RangeLock(Fd, F_WRLCK, From, kZALockByte - From, true) == 0)
        m_Fd = Fd;
}

void TZACommitLock::Release()
{
    if (m_Fd >= 0)
        RangeLock(m_Fd, F_UNLCK, 0, kZALockByte, false);
    m_Fd = -1;
}

}  // namespace orvane
