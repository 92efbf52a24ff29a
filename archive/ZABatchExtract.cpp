// File batches: writing one entry into a file below the output folder.
//
// Whatever an entry's name says (a "..", a drive, a leading separator, "\" between
// folders), the file lands below the output folder or nowhere; a link met on the way is
// followed only when it stays inside the output folder. The data go first into a
// temporary file beside the target, which replaces the target only once the whole entry
// decompressed and its CRC-32 (or AES code) checked out: a failed or cancelled
// extraction leaves no partial file and an existing target as it was. The temporary is
// locked while it is written; a kill leaves it behind, and the next extraction into that
// folder removes it.
#include "ZABatchState.h"
#include "ZATempFiles.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace orvane {

namespace {

constexpr uint16_t kExtraTimestamp = 0x5455;  // "UT": Unix times, the modification time first
constexpr int kHostUnix = 3;

bool HasDrive(const std::string& p)
{
    return p.size() >= 2 && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'));
}

int32_t DosDateTimeOf(time_t t)
{
    struct tm lt {};
    localtime_r(&t, &lt);
    if (lt.tm_year + 1900 < 1980)
        return int32_t((1u << 21) | (1u << 16));
    const uint32_t date = uint32_t((lt.tm_year + 1900 - 1980) << 9 | (lt.tm_mon + 1) << 5 | lt.tm_mday);
    const uint32_t time = uint32_t(lt.tm_hour << 11 | lt.tm_min << 5 | lt.tm_sec / 2);
    return int32_t(date << 16 | time);
}

// The stored Unix mode (high 16 bits of archives made on Unix), -1 when there is none.
int UnixModeOf(const TDirItem& Item, uint32_t Attributes, bool Folder)
{
    if ((Item.CentralDir.versionMadeBy >> 8) != kHostUnix)
        return -1;
    const uint32_t mode = Attributes >> 16;
    const uint32_t type = mode & S_IFMT;
    if (mode == 0 || (type != 0 && type != (Folder ? S_IFDIR : S_IFREG)))
        return -1;
    // Permission bits only: set-user and set-group bits from an archive are not trusted.
    return int(mode & 0777);
}

// Writes into an open file; the position is kept here, so asking for it costs nothing.
class TFdStream : public TStream {
public:
    explicit TFdStream(int Fd) : m_Fd(Fd) {}
    int64_t Read(void*, int64_t) override { return 0; }
    int64_t Write(const void* b, int64_t n) override
    {
        const char* p = static_cast<const char*>(b);
        int64_t done = 0;
        while (done < n) {
            const ssize_t w = ::pwrite(m_Fd, p + done, size_t(n - done), off_t(m_Pos + done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                break;
            done += w;
        }
        m_Pos += done;
        m_End = std::max(m_End, m_Pos);
        return done > 0 || n == 0 ? done : -1;
    }
    int64_t Seek(int64_t o, TSeekOrigin origin) override
    {
        m_Pos = origin == TSeekOrigin::soBeginning ? o : origin == TSeekOrigin::soCurrent ? m_Pos + o : m_End + o;
        return m_Pos;
    }
    int64_t Size() override { return m_End; }

private:
    int m_Fd;
    int64_t m_Pos = 0, m_End = 0;
};

std::string FolderPathOfFd(int Fd)
{
    char buf[PATH_MAX];
    std::string link = "/proc/self/fd/";
    link += std::to_string(Fd);
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

bool Inside(const std::string& Path, const std::string& Root)
{
    if (Root == "/")
        return !Path.empty() && Path[0] == '/';
    return Path == Root || (Path.size() > Root.size() && Path.compare(0, Root.size(), Root) == 0 && Path[Root.size()] == '/');
}

// The output folder, opened (and made with its parents when allowed) once per batch.
int OpenRoot(TZABatchState& B, const std::string& Output, bool Create)
{
    if (B.Root.Fd() >= 0 && B.RootPath == Output)
        return B.Root.Fd();
    B.CloseTarget();
    std::string native = ExcludeBackslash(NativePath(Output));
    if (native.empty())
        native.assign(1, '/');
    int fd = ::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && Create && MakeFolders(native))
        fd = ::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        throw EZAException(20, {native}, "ZipArchiver");
    B.Root = TZAFolderHandle(fd);
    B.RootPath = Output;
    B.RootReal = FolderPathOfFd(fd);
    if (B.RootReal.empty())
        B.RootReal = native;
    return fd;
}

// The folder Relative ("a/b") below the output folder, made when missing and allowed.
int OpenFolder(TZABatchState& B, const std::string& Relative, bool Create)
{
    if (Relative.empty())
        return B.Root.Fd();
    if (B.Last.Fd() >= 0 && B.LastFolder == Relative)
        return B.Last.Fd();
    TZAFolderHandle current;
    int at = B.Root.Fd();
    size_t from = 0;
    while (from < Relative.size()) {
        size_t to = Relative.find('/', from);
        if (to == std::string::npos)
            to = Relative.size();
        const std::string part = Relative.substr(from, to - from);
        const auto fail = [&] {
            return EZAException(20, {IncludeBackslash(B.RootReal) + Relative.substr(0, to)}, "ZipArchiver");
        };
        int fd = ::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT && Create) {
            if (::mkdirat(at, part.c_str(), 0777) != 0 && errno != EEXIST)
                throw fail();
            fd = ::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0 && (errno == ELOOP || errno == ENOTDIR)) {
            // A link on the way: followed only when it leads to a folder inside the output
            // folder, never out of it.
            struct stat st {};
            if (::fstatat(at, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
                const std::string linkPath = FolderPathOfFd(at) + "/" + part;
                if (char* real = ::realpath(linkPath.c_str(), nullptr)) {
                    const std::string target = real;
                    std::free(real);
                    if (Inside(target, B.RootReal))
                        fd = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                }
            }
        }
        if (fd < 0)
            throw fail();
        current = TZAFolderHandle(fd);
        at = fd;
        from = to + 1;
    }
    B.Last = std::move(current);
    B.LastFolder = Relative;
    return B.Last.Fd();
}

// Before the first file goes into a folder, what killed extractions left there goes.
void SweepFolder(TZABatchState& B, int Folder)
{
    struct stat st {};
    if (::fstat(Folder, &st) == 0 && B.Swept.insert({st.st_dev, st.st_ino}).second)
        RemoveStaleExtractTemps(Folder);
}

}  // namespace

bool ConfinedEntryName(const std::string& Name, std::string& Relative)
{
    Relative.clear();
    if (Name.find('\0') != std::string::npos)
        return false;
    std::string n = NativePath(Name);
    if (HasDrive(n))
        n.erase(0, 2);
    size_t from = 0;
    while (from <= n.size()) {
        size_t to = n.find('/', from);
        if (to == std::string::npos)
            to = n.size();
        const std::string part = n.substr(from, to - from);
        if (part == "..")
            return false;
        if (!part.empty() && part != ".") {
            if (!Relative.empty())
                Relative += '/';
            Relative += part;
        }
        from = to + 1;
    }
    return true;
}

int64_t EntryModTime(const TDirItem& Item)
{
    for (const TZAExtraFieldDataBlock& b : Item.ExtraFields) {
        if (b.headerID == kExtraTimestamp && b.pData.size() >= 5 && (b.pData[0] & 1)) {
            int32_t t;
            std::memcpy(&t, b.pData.data() + 1, 4);
            return t;
        }
    }
    const uint16_t d = Item.CentralDir.lastModDate, t = Item.CentralDir.lastModTime;
    struct tm tm {};
    tm.tm_year = 80 + (d >> 9);
    tm.tm_mon = std::max(1, (d >> 5) & 15) - 1;
    tm.tm_mday = std::max(1, d & 31);
    tm.tm_hour = t >> 11;
    tm.tm_min = (t >> 5) & 63;
    tm.tm_sec = (t & 31) * 2;
    tm.tm_isdst = -1;
    return int64_t(mktime(&tm));
}

bool TZABaseArchiver::ExtractItemToFile(int Index, const std::string& Name, const std::string& OutputFolder)
{
    TZABatchState& b = BatchStateOf(m_Batch);
    const TDirItem& entry = *DMHandle->CDir.GetItemPtr(Index);
    uint32_t attributes = entry.CentralDir.externalAttr;
    std::string name = Name;
    DoExtractFile(name, attributes, entry.Comment);
    const bool folderEntry = (attributes & faDirectory) || (!name.empty() && IsPathDelimiter(name.back())) ||
                             (!entry.Name.empty() && entry.Name.back() == '/');
    std::string relative;
    if (!ConfinedEntryName(name, relative) || (relative.empty() && !folderEntry))
        throw EZAException(19, {name}, "ZipArchiver");
    std::string folder = FolderPart(relative);
    folder = ExcludeBackslash(folder);
    const std::string fileName = FileNamePart(relative);
    if (!FOptions.CreateDirs)
        folder.clear();
    OpenRoot(b, OutputFolder, FOptions.CreateDirs);
    if (folderEntry) {
        if (FOptions.CreateDirs && !relative.empty()) {
            OpenFolder(b, relative, true);
            const int mode = FOptions.SetAttributes ? UnixModeOf(entry, attributes, true) : -1;
            b.FolderFixes.push_back({IncludeBackslash(b.RootReal) + relative, EntryModTime(entry), mode});
        }
        return true;
    }
    const int dir = OpenFolder(b, folder, FOptions.CreateDirs);
    const std::string target = IncludeBackslash(b.RootReal) + (folder.empty() ? fileName : folder + "/" + fileName);

    struct stat st {};
    if (::fstatat(dir, fileName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode))
            throw EZAException(19, {target}, "ZipArchiver");
        if (S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR) && !FOptions.ReplaceReadOnly)
            return false;
        const uint32_t entryTime = uint32_t(entry.CentralDir.lastModDate) << 16 | entry.CentralDir.lastModTime;
        const uint32_t targetTime = uint32_t(DosDateTimeOf(st.st_mtime));
        switch (FOptions.OverwriteMode) {
        case omPrompt: {
            std::string dest = target;
            bool confirm = false;
            DoConfirmOverwrite(name, dest, confirm);
            if (!confirm)
                return false;
            break;
        }
        case omNever: return false;
        case omIfNewer:
            if (targetTime >= entryTime)
                return false;
            break;
        case omIfOlder:
            if (entryTime >= targetTime)
                return false;
            break;
        case omAlways: break;
        }
    }

    SweepFolder(b, dir);
    std::string temp;
    const int fd = CreateExtractTemp(dir, fileName, temp);
    if (fd < 0)
        throw EZAException(19, {target}, "ZipArchiver");
    auto drop = [&] {
        ::close(fd);
        ::unlinkat(dir, temp.c_str(), 0);
    };
    bool ok = false;
    try {
        TFdStream out(fd);
        ok = ExtractItem(Index, out, 0, 0);
    } catch (...) {
        drop();
        throw;
    }
    // A damaged entry stays only when asked for (ExtractCorruptedFiles); a cancelled or
    // skipped one never.
    if (!ok && (FProgressCancel || FSkipFile || !FExtractCorruptedFiles)) {
        drop();
        return false;
    }
    const timespec times[2] = {{0, UTIME_NOW}, {time_t(EntryModTime(entry)), 0}};
    ::futimens(fd, times);
    if (FOptions.SetAttributes) {
        const int mode = UnixModeOf(entry, attributes, false);
        struct stat now {};
        if (mode >= 0 && mode_t(mode) != (0666 & ~CreationMask()))
            ::fchmod(fd, mode_t(mode));
        else if ((attributes & faReadOnly) && ::fstat(fd, &now) == 0)
            ::fchmod(fd, now.st_mode & 07555);
    }
    if (FOptions.FlushBuffers && IsRemovablePath(target))
        ::fsync(fd);
    if (::close(fd) != 0) {
        ::unlinkat(dir, temp.c_str(), 0);
        throw EZAException(19, {target}, "ZipArchiver");
    }
    if (::renameat(dir, temp.c_str(), dir, fileName.c_str()) != 0) {
        ::unlinkat(dir, temp.c_str(), 0);
        throw EZAException(19, {target}, "ZipArchiver");
    }
    return true;
}

}  // namespace orvane
