#include "ZATempFiles.h"

#include "ZAExcept.h"

#include <cctype>
#include <filesystem>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane {

namespace {

constexpr int kRandomPart = 6;  // mkstemp's XXXXXX

std::string FolderOf(const std::string& FileName)
{
    const std::filesystem::path p(FileName);
    return p.has_parent_path() ? p.parent_path().string() : std::string(".");
}

bool IsOurTempName(const std::string& Name, const std::string& Prefix)
{
    if (Name.size() != Prefix.size() + kRandomPart || Name.compare(0, Prefix.size(), Prefix) != 0)
        return false;
    for (size_t i = Prefix.size(); i < Name.size(); ++i)
        if (!std::isalnum(static_cast<unsigned char>(Name[i])))
            return false;
    return true;
}

bool SameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

void SyncPath(const std::string& Path, bool Directory)
{
    const int fd = ::open(Path.c_str(), (Directory ? O_RDONLY | O_DIRECTORY : O_RDWR) | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

TZALockedTempFile::~TZALockedTempFile()
{
    Release();
}

void TZALockedTempFile::Release()
{
    if (m_Fd >= 0)
        ::close(m_Fd);
    m_Fd = -1;
}

const std::string& TZALockedTempFile::Create(const std::string& Folder, const std::string& Prefix)
{
    Release();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string templ = (std::filesystem::path(Folder) / (Prefix + "XXXXXX")).string();
        const int fd = ::mkostemp(templ.data(), O_CLOEXEC);
        if (fd < 0)
            throw EZAException(19, {templ}, "ZipArchiver");
        // Between mkstemp and the lock a clearing of another process may have taken the
        // new, still unlocked file for a stale one; then the name no longer leads here.
        // On a file system without locks the lock fails, and so does every clearing's.
        (void)::flock(fd, LOCK_EX);
        struct stat own {}, named {};
        if (::fstat(fd, &own) == 0 && ::lstat(templ.c_str(), &named) == 0 && SameFile(own, named)) {
            m_Fd = fd;
            m_Name = templ;
            return m_Name;
        }
        ::close(fd);
    }
    throw EZAException(19, {(std::filesystem::path(Folder) / Prefix).string()}, "ZipArchiver");
}

std::string CommitTempPrefix(const std::string& ArchiveFileName)
{
    return "." + std::filesystem::path(ArchiveFileName).filename().string() + ".FC";
}

int RemoveStaleCommitTemps(const std::string& ArchiveFileName)
{
    const std::string prefix = CommitTempPrefix(ArchiveFileName);
    if (prefix.size() <= 4)
        return 0;
    const int dirFd = ::open(FolderOf(ArchiveFileName).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
        if (!IsOurTempName(name, prefix))
            continue;
        // O_NOFOLLOW: a link of that name is not ours and is left alone; O_NONBLOCK: a
        // FIFO of that name must not hang the open.
        const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat own {}, named {};
        if (::fstat(fd, &own) == 0 && S_ISREG(own.st_mode) && own.st_uid == me && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::fstatat(dirFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(own, named) &&
            ::unlinkat(dirFd, name.c_str(), 0) == 0)
            ++removed;
        ::close(fd);
    }
    ::closedir(dir);
    ::close(dirFd);
    return removed;
}

}  // namespace orvane
