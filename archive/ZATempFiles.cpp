#include "ZATempFiles.h"

#include "LockedTemp.h"
#include "ZAExcept.h"

#include <cerrno>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <vector>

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

// Whether Name is what CreateExtractTemp makes: ".", a name, ".", 8 of [0-9a-z], ".part".
bool IsExtractTempName(const std::string& Name)
{
    constexpr size_t kTail = 1 + 8 + 5;  // ".XXXXXXXX.part"
    if (Name.size() < 2 + kTail || Name[0] != '.' || Name.compare(Name.size() - 5, 5, ".part") != 0 ||
        Name[Name.size() - kTail] != '.')
        return false;
    for (size_t i = Name.size() - kTail + 1; i < Name.size() - 5; ++i)
        if (!((Name[i] >= '0' && Name[i] <= '9') || (Name[i] >= 'a' && Name[i] <= 'z')))
            return false;
    return true;
}

// Removes Name of the folder Folder when it is a regular file of this user that no one
// holds locked (the lock is taken for the removal); never through a link.
bool RemoveUnlockedFileAt(int Folder, const std::string& Name)
{
    // O_NOFOLLOW: a link of that name is not ours and is left alone; O_NONBLOCK: a FIFO of
    // that name must not hang the open.
    const int fd = ::openat(Folder, Name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat own {}, named {};
    const bool removed = ::fstat(fd, &own) == 0 && S_ISREG(own.st_mode) && own.st_uid == ::geteuid() &&
                         ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                         ::fstatat(Folder, Name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && SameInode(own, named) &&
                         ::unlinkat(Folder, Name.c_str(), 0) == 0;
    ::close(fd);
    return removed;
}

}  // namespace

mode_t CreationMask()
{
    static const mode_t mask = [] {
        if (FILE* f = std::fopen("/proc/self/status", "r")) {
            char line[256];
            unsigned value = 0;
            bool found = false;
            while (!found && std::fgets(line, sizeof line, f))
                found = std::sscanf(line, "Umask: %o", &value) == 1;
            std::fclose(f);
            if (found)
                return mode_t(value);
        }
        const mode_t m = ::umask(022);
        ::umask(m);
        return m;
    }();
    return mask;
}

int CreateExtractTemp(int Folder, const std::string& FileName, std::string& TempName)
{
    static thread_local std::mt19937_64 gen{std::random_device{}()};
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string suffix;
        for (int k = 0; k < 8; ++k)
            suffix += digits[gen() % 36];
        // Short enough for any file-name limit, whatever the target's length.
        TempName.assign(1, '.');
        TempName.append(FileName, 0, 64).append(1, '.').append(suffix).append(".part");
        const int fd = ::openat(Folder, TempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return -1;
        }
        // Between the creation and the lock another extraction's clearing may have taken
        // the new, still unlocked file for a leftover; then the name no longer leads here.
        (void)::flock(fd, LOCK_EX);
        struct stat own {}, named {};
        if (::fstat(fd, &own) == 0 && ::fstatat(Folder, TempName.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            SameInode(own, named))
            return fd;
        ::close(fd);
    }
    errno = EEXIST;
    return -1;
}

int RemoveStaleExtractTemps(int Folder)
{
    const int listFd = ::dup(Folder);
    DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!dir) {
        if (listFd >= 0)
            ::close(listFd);
        return 0;
    }
    ::rewinddir(dir);
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir))
        if (IsExtractTempName(e->d_name))
            names.emplace_back(e->d_name);
    ::closedir(dir);
    int removed = 0;
    for (const std::string& n : names)
        removed += RemoveUnlockedFileAt(Folder, n) ? 1 : 0;
    return removed;
}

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

int TZALockedTempFile::Detach()
{
    const int fd = m_Fd;
    m_Fd = -1;
    m_Name.clear();
    return fd;
}

const std::string& TZALockedTempFile::Create(const std::string& Folder, const std::string& Prefix)
{
    Release();
    std::string name;
    const int fd = CreateLockedTemp(Folder, Prefix, name);
    if (fd < 0)
        throw EZAException(19, {(std::filesystem::path(Folder) / (Prefix + "XXXXXX")).string()}, "ZipArchiver")
            .About("", errno);
    m_Fd = fd;
    m_Name = name;
    return m_Name;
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
    return RemoveUnheldTemps(FolderOf(ArchiveFileName),
                             [&prefix](const std::string& Name) { return IsOurTempName(Name, prefix); });
}

}  // namespace orvane
