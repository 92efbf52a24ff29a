#include "LockedTemp.h"

#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane {

bool SameInode(const struct stat& A, const struct stat& B)
{
    return A.st_dev == B.st_dev && A.st_ino == B.st_ino;
}

int CreateLockedTemp(const std::string& Folder, const std::string& Prefix, std::string& Name)
{
    const std::string base = (Folder.empty() ? std::string(".") : Folder) + "/" + Prefix;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string templ = base + "XXXXXX";
        const int fd = ::mkostemp(templ.data(), O_CLOEXEC);
        if (fd < 0)
            return -1;
        // Between mkstemp and the lock another process's clearing may have taken the new,
        // still unlocked file for a leftover; then the name no longer leads here. On a
        // file system without locks the lock fails, and so does every clearing's.
        (void)::flock(fd, LOCK_EX);
        struct stat own {}, named {};
        if (::fstat(fd, &own) == 0 && ::lstat(templ.c_str(), &named) == 0 && SameInode(own, named)) {
            Name = templ;
            return fd;
        }
        ::close(fd);
    }
    errno = EEXIST;
    return -1;
}

int RemoveUnheldTemps(const std::string& Folder, const std::function<bool(const std::string&)>& IsOurs)
{
    const int dirFd = ::open(Folder.empty() ? "." : Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0)
        return 0;
    // The listing goes through its own descriptor; opening and removing go through dirFd,
    // so every step looks at the same folder.
    const int listFd = ::dup(dirFd);
    DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!dir) {
        if (listFd >= 0)
            ::close(listFd);
        ::close(dirFd);
        return 0;
    }
    int removed = 0;
    const uid_t me = ::geteuid();
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (!IsOurs(name))
            continue;
        const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0)
            continue;
        struct stat own {}, named {};
        if (::fstat(fd, &own) == 0 && S_ISREG(own.st_mode) && own.st_uid == me && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::fstatat(dirFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && SameInode(own, named) &&
            ::unlinkat(dirFd, name.c_str(), 0) == 0)
            ++removed;
        ::close(fd);
    }
    ::closedir(dir);
    ::close(dirFd);
    return removed;
}

}  // namespace orvane
