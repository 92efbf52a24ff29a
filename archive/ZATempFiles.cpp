#include "ZATempFiles.h"

#include "LockedTemp.h"
#include "ZAExcept.h"

#include <cerrno>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <functional>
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

constexpr char kTagDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";

// The eight letters or digits of an extraction temporary's name: a digest of the file's
// own identity (device and inode). A file that only looks like a temporary (the user's
// ".notes.20240101.part") carries other letters than its own inode gives.
std::string ExtractTempTag(const struct stat& St)
{
    uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a
    auto mix = [&h](uint64_t v) {
        for (int i = 0; i < 8; ++i) {
            h ^= (v >> (8 * i)) & 0xFF;
            h *= 0x100000001b3ull;
        }
    };
    mix(0x7061727420667a6full);  // this kind of file's own key
    mix(uint64_t(St.st_dev));
    mix(uint64_t(St.st_ino));
    std::string tag;
    for (int k = 0; k < 8; ++k, h /= 36)
        tag += kTagDigits[h % 36];
    return tag;
}

// Whether Name has the shape of what CreateExtractTemp makes: ".", a name, ".", 8 of
// [0-9a-z], ".part" (whether it is one, only the file's tag tells).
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
// holds locked (the lock is taken for the removal) and IsOurs accepts; never through a link.
bool RemoveUnlockedFileAt(int Folder, const std::string& Name, const std::function<bool(const struct stat&)>& IsOurs)
{
    // O_NOFOLLOW: a link of that name is not ours and is left alone; O_NONBLOCK: a FIFO of
    // that name must not hang the open.
    const int fd = ::openat(Folder, Name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat own {}, named {};
    const bool removed = ::fstat(fd, &own) == 0 && S_ISREG(own.st_mode) && own.st_uid == ::geteuid() && IsOurs(own) &&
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
    // Short enough for any file-name limit, whatever the target's length.
    const std::string stem = "." + FileName.substr(0, 64) + ".";
    // The name depends on the file, so the file is made first: without a name (O_TMPFILE)
    // and linked under its name once locked, so that nothing unnamed or unlocked is ever
    // seen; where the file system cannot, under a scratch name renamed (never over another
    // file) at once.
    bool unnamed = true;
    for (int attempt = 0; attempt < 100; ++attempt) {
        int fd = unnamed ? ::openat(Folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666) : -1;
        std::string scratch;
        if (fd < 0) {
            unnamed = false;
            std::string suffix;
            for (int k = 0; k < 8; ++k)
                suffix += kTagDigits[gen() % 36];
            scratch = stem + suffix + ".new";
            fd = ::openat(Folder, scratch.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd < 0) {
                if (errno == EEXIST)
                    continue;
                return -1;
            }
        }
        (void)::flock(fd, LOCK_EX);
        struct stat own {};
        if (::fstat(fd, &own) != 0) {
            const int err = errno;
            if (!scratch.empty())
                ::unlinkat(Folder, scratch.c_str(), 0);
            ::close(fd);
            errno = err;
            return -1;
        }
        TempName = stem + ExtractTempTag(own) + ".part";
        bool named = false;
        if (scratch.empty()) {
            const std::string self = "/proc/self/fd/" + std::to_string(fd);
            named = ::linkat(AT_FDCWD, self.c_str(), Folder, TempName.c_str(), AT_SYMLINK_FOLLOW) == 0;
        } else {
            named = ::renameat2(Folder, scratch.c_str(), Folder, TempName.c_str(), RENAME_NOREPLACE) == 0;
        }
        if (named)
            return fd;
        const int err = errno;
        if (!scratch.empty())
            ::unlinkat(Folder, scratch.c_str(), 0);
        ::close(fd);
        // A file of that very name is never replaced: another file gives another name.
        if (err == EEXIST)
            continue;
        if (!scratch.empty()) {
            errno = err;
            return -1;
        }
        unnamed = false;  // no way to link an unnamed file here (no /proc): the scratch name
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
        removed += RemoveUnlockedFileAt(Folder, n, [&n](const struct stat& St) {
            return n.compare(n.size() - 13, 8, ExtractTempTag(St)) == 0;
        }) ? 1 : 0;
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
