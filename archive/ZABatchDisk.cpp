// File batches, the disk side: which files and folders a set of masks names below the
// base folder, with recursion, exclusions and no-compression masks, and their entries.
//
// Masks come in the archive's home-system style or natively: "\" and "/" both separate
// folders. A mask that starts with one "\" names a path below the base folder; one that
// starts with "/" is an absolute path of this system (what a drive path is on the home
// system); "X:" at the start is such a drive path and is used as it stands.
#include "ZABatchState.h"
#include "ZAStrFunc.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <cerrno>

namespace orvane {

namespace {

bool HasDrive(const std::string& p)
{
    return p.size() >= 2 && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'));
}

bool IsAscii(const std::string& s)
{
    return std::all_of(s.begin(), s.end(), [](char c) { return uint8_t(c) < 0x80; });
}

bool Wild(const std::string& Name, const std::string& Mask)
{
    // "?" stands for one character, not one byte, in names outside ASCII.
    if (IsAscii(Name) && IsAscii(Mask))
        return WildcardMatch(Name, Mask, true);
    return WildcardMatch(Utf8ToUtf16(Name), Utf8ToUtf16(Mask), true);
}

struct TListed {
    std::string Name;
    int32_t Attr = 0;
    int64_t Size = 0;
    bool IsFolder = false;
    dev_t Dev = 0;
    ino_t Ino = 0;
    int32_t Time = -1;
};

// The files and folders of a folder, links followed, sorted by name so that the same tree
// always gives the same archive. Devices, pipes and sockets are left out: reading a pipe
// could wait for ever, and none of them holds a file's bytes. Broken links are left out.
std::vector<TListed> ListFolder(const std::string& Folder)
{
    std::vector<TListed> out;
    DIR* d = ::opendir(Folder.empty() ? "." : Folder.c_str());
    if (!d)
        return out;
    const int fd = ::dirfd(d);
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat st {};
        if (::fstatat(fd, name.c_str(), &st, 0) != 0)
            continue;
        const bool folder = S_ISDIR(st.st_mode);
        if (!folder && !S_ISREG(st.st_mode))
            continue;
        TListed l;
        l.Name = name;
        l.IsFolder = folder;
        l.Attr = folder ? faDirectory : faArchive;
        if (!(st.st_mode & S_IWUSR))
            l.Attr |= faReadOnly;
        if (name.size() > 1 && name[0] == '.')
            l.Attr |= faHidden;
        l.Size = folder ? 0 : int64_t(st.st_size);
        l.Dev = st.st_dev;
        l.Ino = st.st_ino;
        l.Time = DosDateTime(st.st_mtime);
        out.push_back(std::move(l));
    }
    ::closedir(d);
    std::sort(out.begin(), out.end(), [](const TListed& a, const TListed& b) { return a.Name < b.Name; });
    return out;
}

}  // namespace

TZADiskSource::~TZADiskSource()
{
    if (m_Fd >= 0)
        ::close(m_Fd);
}

void TZADiskSource::Open()
{
    if (m_Fd >= 0)
        return;
    m_Fd = ::open(m_Path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (m_Fd < 0 || ::fstat(m_Fd, &st) != 0)
        throw EZAException(33, {m_Path}, "ZipArchiver").About("", errno);
    m_Size = int64_t(st.st_size);
}

int64_t TZADiskSource::Read(void* Buffer, int64_t Count)
{
    Open();
    return TZAReadOnlyStream::Read(Buffer, Count);
}

int64_t TZADiskSource::ReadPiece(int64_t Pos, uint8_t* Out, int64_t Count)
{
    for (;;) {
        const ssize_t n = ::pread(m_Fd, Out, size_t(Count), off_t(Pos));
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

int64_t TZADiskSource::Size()
{
    Open();
    return m_Size;
}

bool HasWildcards(const std::string& Mask)
{
    return Mask.find_first_of("*?") != std::string::npos;
}

bool DiskMaskMatches(const std::string& Name, const std::string& Mask)
{
    if (Wild(Name, Mask))
        return true;
    // "name." stands for the name without an extension.
    if (!Mask.empty() && Mask.back() == '.' && FileNamePart(Name).find('.') == std::string::npos)
        return Wild(Name + ".", Mask);
    return false;
}

std::string TZABaseArchiver::ResolveDiskPath(const std::string& Mask, const std::string& Folder, bool& BareName) const
{
    BareName = false;
    if (Mask.empty())
        return {};
    const std::string folder = IncludeBackslash(NativePath(Folder));
    if (Mask[0] == '/')
        return NativePath(Mask);
    if (Mask[0] == '\\') {
        if (Mask.size() == 1)
            return folder;
        if (IsPathDelimiter(Mask[1]))
            return NativePath(Mask);
        return folder + NativePath(Mask.substr(1));
    }
    if (Mask.size() >= 2 && Mask[0] == '.' && IsPathDelimiter(Mask[1]))
        return folder + NativePath(Mask.substr(2));
    if (HasDrive(Mask) || Mask.find("..\\") != std::string::npos || Mask.find("../") != std::string::npos)
        return NativePath(Mask);
    BareName = FolderPart(Mask).empty();
    return folder + NativePath(Mask);
}

bool TZABaseArchiver::DiskFileMatches(const std::string& Path, const std::string& Mask, bool IsFolder) const
{
    if (Mask == "*.*")
        return true;
    if (Mask.empty())
        return false;
    const std::string current = IncludeBackslash(FCurrentDir.empty() ? CurrentFolder() : FCurrentDir);
    std::string p = NativePath(Path.empty() ? current : Path);
    std::string m = Mask;
    if (IsFolder) {
        p = IncludeBackslash(p);
        if (m.back() != '*')
            m = IncludeBackslash(m);
    }
    bool bare = false;
    std::string resolved = (HasDrive(m) || m[0] == '/') ? NativePath(m) : ResolveDiskPath(m, current, bare);
    if (!resolved.empty() && !HasDrive(resolved) && resolved[0] != '/')
        resolved = FullPath(resolved);
    if (bare) {
        const std::string relative = RelativePath(current, p);
        std::string name = FileNamePart(relative);
        if (name.empty())
            name = FileNamePart(ExcludeBackslash(p));
        if (DiskMaskMatches(name, FileNamePart(m)))
            return true;
        const std::string baseFolder = IncludeBackslash(FBaseDir.empty() ? current : FullPath(NativePath(FBaseDir)));
        return Wild(relative, RelativePath(baseFolder, resolved));
    }
    const std::string pathFolder = LowerCaseName(FolderPart(p));
    const std::string maskFolder = LowerCaseName(FolderPart(resolved));
    if (pathFolder == maskFolder)
        return Wild(p, resolved) || (FileNamePart(resolved).back() == '.' && DiskMaskMatches(p, resolved));
    return FileNamePart(resolved) == "*.*" && LowerCaseName(p).rfind(maskFolder, 0) == 0;
}

void TZABaseArchiver::AddFilesFromDisk(const std::vector<std::string>& Masks, int32_t SearchAttr,
                                       const std::vector<std::string>& Exclusions, bool Move, bool Recurse)
{
    TZAGlobalLockGuard lock;
    TZABatchState& b = BatchStateOf(m_Batch);
    b.Exclusions = Exclusions;
    b.SearchAttr = SearchAttr;
    b.Move = Move;
    const std::string saved = FCurrentDir, savedBase = FBaseDir;
    const std::string base = IncludeBackslash(FBaseDir.empty() ? CurrentFolder() : FullPath(NativePath(FBaseDir)));
    FCurrentDir = base;
    // The base folder in its absolute form while the names are made, so that each name
    // does not ask the process for its folder again.
    if (!FBaseDir.empty())
        FBaseDir = base;
    try {
        for (const std::string& mask : Masks) {
            b.Visited.clear();
            struct stat st {};
            if (::stat(base.c_str(), &st) == 0)
                b.Visited.emplace(st.st_dev, st.st_ino);
            AddMatchingFiles(base, base, mask, Recurse);
        }
    } catch (...) {
        FCurrentDir = saved;
        FBaseDir = savedBase;
        throw;
    }
    FCurrentDir = saved;
    FBaseDir = savedBase;
}

void TZABaseArchiver::AddMatchingFiles(const std::string& Folder, const std::string& Base, const std::string& MaskIn,
                                       bool Recurse)
{
    TZABatchState& b = BatchStateOf(m_Batch);
    std::string mask = MaskIn;
    bool bare = false;
    const std::string pattern = ResolveDiskPath(mask, Folder, bare);
    if (pattern.empty())
        return;
    // A pattern used as it stands may still be relative to the process's folder.
    const std::string absolute = pattern[0] == '/' ? pattern : FullPath(pattern);
    const std::string patternFolder = FolderPart(absolute);
    const std::string patternName = FileNamePart(absolute);
    const int32_t fileAttr = b.SearchAttr & ~faDirectory;

    if (pattern != mask || HasWildcards(mask)) {
        const std::vector<TListed> listing = ListFolder(patternFolder);
        for (const TListed& e : listing) {
            if (e.IsFolder || ((e.Attr & faHidden) && !(fileAttr & faHidden)))
                continue;
            if (!((e.Attr & fileAttr) != 0 || (e.Attr == 0 && (fileAttr & 0x27) == 0x27)))
                continue;
            if (!DiskMaskMatches(e.Name, patternName))
                continue;
            AddMatchingFile({e.Name, e.Attr, e.Size, false, uint64_t(e.Dev), uint64_t(e.Ino), e.Time}, patternFolder, Base);
        }
        if (!(b.SearchAttr & faDirectory) && !Recurse)
            return;
        for (const TListed& e : listing) {
            if (!e.IsFolder)
                continue;
            const std::string sub = patternFolder + e.Name + "/";
            bool excluded = false;
            for (const std::string& x : b.Exclusions)
                if (!x.empty() && DiskFileMatches(sub, x, true)) {
                    excluded = true;
                    break;
                }
            // A link back to a folder already on the way would never end.
            if (excluded || !b.Visited.emplace(e.Dev, e.Ino).second)
                continue;
            if (b.SearchAttr & faDirectory) {
                const std::string path = ExcludeBackslash(sub);
                if (Wild(path, absolute) || Wild(path + ".", absolute)) {
                    if (AddMatchingFile({e.Name, e.Attr, 0, true, uint64_t(e.Dev), uint64_t(e.Ino), e.Time}, patternFolder,
                                        Base)) {
                        mask = FileNamePart(mask);
                        AddMatchingFiles(sub, Base, mask, true);
                        continue;
                    }
                }
            }
            if (!Recurse)
                continue;
            const bool folderPart = !FolderPart(mask).empty();
            if (!folderPart)
                AddMatchingFiles(sub, Base, mask, Recurse);
            else if (HasWildcards(mask))
                AddMatchingFiles(sub, Base, patternName, Recurse);
        }
        return;
    }
    // A plain path: that one file (or, when folders are asked for, that folder).
    const std::string path = ExcludeBackslash(absolute);
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0)
        return;
    const bool folder = S_ISDIR(st.st_mode);
    if ((folder && !(b.SearchAttr & faDirectory)) || (!folder && !S_ISREG(st.st_mode)))
        return;
    TZADiskHit hit{FileNamePart(path), folder ? faDirectory : faArchive, folder ? 0 : int64_t(st.st_size), folder,
                   uint64_t(st.st_dev), uint64_t(st.st_ino), DosDateTime(st.st_mtime)};
    if (!(st.st_mode & S_IWUSR))
        hit.Attr |= faReadOnly;
    if (hit.Name.size() > 1 && hit.Name[0] == '.') {
        hit.Attr |= faHidden;
        if (!(b.SearchAttr & faHidden))
            return;
    }
    AddMatchingFile(hit, FolderPart(path), Base);
}

bool TZABaseArchiver::AddMatchingFile(const TZADiskHit& Hit, const std::string& Folder, const std::string& Base)
{
    TZABatchState& b = BatchStateOf(m_Batch);
    const std::string path = IncludeBackslash(NativePath(Folder)) + Hit.Name + (Hit.IsFolder ? "/" : "");
    for (const std::string& x : b.Exclusions)
        if (!x.empty() && DiskFileMatches(path, x, Hit.IsFolder))
            return false;
    if (!Hit.IsFolder && !b.ArchiveFiles.empty()) {
        std::pair<dev_t, ino_t> id{dev_t(Hit.Device), ino_t(Hit.Inode)};
        struct stat st {};
        if (Hit.Device == 0 && Hit.Inode == 0 && ::stat(path.c_str(), &st) == 0)
            id = {st.st_dev, st.st_ino};
        if (std::find(b.ArchiveFiles.begin(), b.ArchiveFiles.end(), id) != b.ArchiveFiles.end())
            return false;
    }
    AddDiskFile(path, Base, Hit);
    return true;
}

void TZABaseArchiver::AddDiskFile(const std::string& Path, const std::string& Base, const TZADiskHit& Hit)
{
    TZABatchState& b = BatchStateOf(m_Batch);
    bool confirm = true;
    DoConfirmProcessFile(Path, b.Move ? poMove : poAdd, confirm);
    if (!confirm)
        return;
    (void)Base;  // the stored name follows StorePath relative to BaseDir, held at the base
    const int index = AddDiskItem(Path, Hit);
    if (index < 0)
        return;
    TDirItem& it = *DMHandle->CDir.GetItemPtr(index);
    if (b.Move)
        it.Operation = poMove;
    ApplyNoCompressionMasks(it, Path);
    if (!it.IsFolder()) {
        // The file is opened when the commit writes its entry (a file that cannot be
        // opened then fails as an entry whose source cannot be opened).
        it.Stream = std::make_shared<TZADiskSource>(Path);
        it.Position = 0;
        it.bDestroyStream = true;
    }
    if (Hit.Size < int64_t(kAllOnes32) && FZip64Mode != zmAlways) {
        it.CentralDir.unCompSize = uint32_t(Hit.Size);
    } else {
        it.bHugeFile = true;
        it.CentralDir.unCompSize = kAllOnes32;
        it.Zip64ExtInfo.uncompSize = Hit.Size;
    }
}

}  // namespace orvane

namespace orvane {

// AddItem for a file (or folder) whose attributes and time the disk search already
// read: the same entry as AddItem(Path, base, from a file, 0, 0) makes, without asking
// the disk again for what is known.
int TZABaseArchiver::AddDiskItem(const std::string& Path, const TZADiskHit& Hit)
{
    const bool folder = Hit.IsFolder;
    std::string stored = StoredNameOf(Path, FBaseDir, FOptions.StorePath, FCurrentDir);
    if (folder && !stored.empty() && stored.back() != '/')
        stored += '/';
    std::string name = stored;
    int32_t attr = Hit.Attr;
    std::string comment;
    DoStoreFile(name, attr, comment, Path);
    const int index = ClaimItemSlot(name, Path, uint32_t(Hit.Time));
    if (index < 0)
        return -1;
    const uint32_t dosTime = Hit.Time == -1 ? uint32_t(DosDateTime(std::time(nullptr))) : uint32_t(Hit.Time);
    FillDirItem(index, stored, folder, dosTime, Hit.Attr, Path);
    FinishAddedItem(index, name, attr, comment);
    return index;
}

}  // namespace orvane
