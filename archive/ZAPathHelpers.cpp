/*
 * Splits, joins and resolves paths that may use either slash, a drive letter or a network share,
 * and does the disk work on POSIX calls after turning backslashes into the native delimiter.
 * ResolvePath brings a name and a base folder together, and StoredNameOf builds on it to derive
 * the name kept in an archive. A disk search reads the whole folder at its start and then hands
 * out the matches one by one. Folder trees are removed through open descriptors, so that links
 * inside them are not followed.
 */
#include "ZAPathHelpers.h"

#include "ZAStrFunc.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <system_error>

namespace orvane {

namespace fs = std::filesystem;

namespace {

bool HasDrive(const std::string& p)
{
    return p.size() >= 2 && p[1] == ':' &&
           ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'));
}

bool IsNetworkPath(const std::string& p)
{
    return p.size() >= 2 && IsPathDelimiter(p[0]) && IsPathDelimiter(p[1]);
}

// "X:", "\\server\share" or empty.
std::string DrivePart(const std::string& p)
{
    if (HasDrive(p))
        return p.substr(0, 2);
    if (IsNetworkPath(p)) {
        // Counting starts behind the two leading delimiters and stops at the second one after
        // them: "\\srv\share\a.txt" gives "\\srv\share". With fewer delimiters the whole path is
        // the prefix.
        size_t i = 2;
        int seps = 0;
        for (; i < p.size(); ++i)
            if (IsPathDelimiter(p[i]) && ++seps == 2)
                break;
        return p.substr(0, i);
    }
    return {};
}

// Delimiters at either end and runs of them yield no empty parts: "/a//b/" gives "a" and "b".
std::vector<std::string> Components(const std::string& s)
{
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (IsPathDelimiter(c)) {
            if (!cur.empty())
                out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty())
        out.push_back(cur);
    return out;
}

int32_t AttributesOf(const std::string& native, const struct stat& st)
{
    int32_t a = S_ISDIR(st.st_mode) ? faDirectory : faArchive;
    // Only the owner's write bit decides, whatever group and others may do.
    if (!(st.st_mode & S_IWUSR))
        a |= faReadOnly;
    const std::string name = fs::path(native).filename().string();
    if (name.size() > 1 && name[0] == '.' && name != "..")
        a |= faHidden;
    return a;
}

}  // namespace

// Packs local time into the DOS form, with two-second steps. The year has seven bits counted from
// 1980, hence the limit of 2107. 2024-03-05 14:30:10 gives date 0x5865 and time 0x73C5, together
// 0x586573C5. From 2044 on the top bit is set and the result is negative, so test for failure with
// -1 and not with "< 0".
int32_t DosDateTime(time_t t)
{
    struct tm lt {};
    localtime_r(&t, &lt);
    if (lt.tm_year + 1900 < 1980 || lt.tm_year + 1900 > 2107)
        return -1;
    const uint32_t date = uint32_t((lt.tm_year + 1900 - 1980) << 9 | (lt.tm_mon + 1) << 5 | lt.tm_mday);
    const uint32_t time = uint32_t(lt.tm_hour << 11 | lt.tm_min << 5 | lt.tm_sec / 2);
    return int32_t(date << 16 | time);
}

bool IsPathDelimiter(char c)
{
    return c == '\\' || c == '/';
}

std::string NativePath(const std::string& Path)
{
    std::string p = Path;
    for (char& c : p)
        if (c == '\\')
            c = kPathDelim;
    return p;
}

// An empty path becomes a lone delimiter, that is, the root; BaseFolder puts its fallback in place
// of an empty folder before calling this.
std::string IncludeBackslash(const std::string& Path)
{
    if (!Path.empty() && IsPathDelimiter(Path.back()))
        return Path;
    return Path + kPathDelim;
}

// Takes off one delimiter at most, so the root "/" becomes empty.
std::string ExcludeBackslash(const std::string& Path)
{
    if (!Path.empty() && IsPathDelimiter(Path.back()))
        return Path.substr(0, Path.size() - 1);
    return Path;
}

std::string BaseFolder(const std::string& Folder, const std::string& Fallback)
{
    return IncludeBackslash(Folder.empty() ? Fallback : Folder);
}

bool FolderExists(const std::string& Path)
{
    struct stat st {};
    // stat follows links, so a link to a folder counts as a folder here, unlike in
    // RemoveFolderTree.
    return stat(NativePath(Path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool DiskFileExists(const std::string& Path)
{
    struct stat st {};
    return stat(NativePath(Path).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool MakeFolders(const std::string& Path)
{
    std::error_code ec;
    const std::string p = ExcludeBackslash(NativePath(Path));
    // Both an empty path and the root arrive here as an empty string and are refused.
    if (p.empty())
        return false;
    // create_directories also returns false when the folder was there already, so its result is
    // ignored and the error code and the disk are asked instead.
    fs::create_directories(p, ec);
    return !ec && FolderExists(p);
}

std::string ReplaceText(const std::string& Text, const std::string& Old, const std::string& New, uint32_t Flags)
{
    if (Old.empty())
        return Text;
    const bool ic = Flags & rfIgnoreCase;
    // Matches are found in the lower-cased copy but cut out of Text, so LowerCaseName has to keep
    // every byte position.
    const std::string hay = ic ? LowerCaseName(Text) : Text;
    const std::string needle = ic ? LowerCaseName(Old) : Old;
    std::string out;
    size_t from = 0;
    for (;;) {
        const size_t at = hay.find(needle, from);
        if (at == std::string::npos)
            break;
        out += Text.substr(from, at - from) + New;
        // The search goes on behind the match in the old text, so inserted text is not searched
        // again: replacing all "aa" in "aaa" by "b" gives "ba".
        from = at + Old.size();
        if (!(Flags & rfReplaceAll))
            break;
    }
    return out + Text.substr(from);
}

// Counts the bytes the text would take as UTF-16, not its UTF-8 length: an accented letter such as
// U+00E9 counts 2, a character above U+FFFF counts 4.
int64_t ByteLength(const std::string& Text)
{
    return int64_t(Utf8ToUtf16(Text).size()) * 2;
}

bool DeleteDiskFile(const std::string& Path)
{
    return DiskFileExists(Path) && std::remove(NativePath(Path).c_str()) == 0;
}

bool MoveDiskFile(const std::string& From, const std::string& To)
{
    const std::string from = NativePath(From), to = NativePath(To);
    std::error_code ec;
    // An existing target is refused up front, because rename would replace an existing file
    // silently.
    if (fs::exists(to, ec) || !fs::exists(from, ec))
        return false;
    if (std::rename(from.c_str(), to.c_str()) == 0)
        return true;
    // EXDEV means that the two paths lie on different file systems. Only a regular file is then
    // moved by copying; a folder yields False.
    if (errno != EXDEV || !fs::is_regular_file(from, ec))
        return false;
    // Another file system: a file is copied, then removed.
    if (!fs::copy_file(from, to, ec))
        return false;
    return fs::remove(from, ec);
}

bool CopyDiskFile(const std::string& From, const std::string& To, bool FailIfExists)
{
    std::error_code ec;
    const auto opt = FailIfExists ? fs::copy_options::none : fs::copy_options::overwrite_existing;
    return fs::copy_file(NativePath(From), NativePath(To), opt, ec) && !ec;
}

int32_t FileAttributes(const std::string& Path)
{
    const std::string p = NativePath(Path);
    struct stat st {};
    if (stat(p.c_str(), &st) != 0)
        return -1;
    return AttributesOf(p, st);
}

bool ApplyFileAttributes(const std::string& Path, int32_t Attributes)
{
    const std::string p = NativePath(Path);
    struct stat st {};
    if (stat(p.c_str(), &st) != 0)
        return false;
    mode_t mode = st.st_mode & 07777;
    // Setting read-only takes the write bit from everyone, but clearing it gives it back to the
    // owner alone: 0664 becomes 0444 and then 0644. The other attribute bits have no effect.
    if (Attributes & faReadOnly)
        mode &= ~mode_t(S_IWUSR | S_IWGRP | S_IWOTH);
    else
        mode |= S_IWUSR;
    return chmod(p.c_str(), mode) == 0;
}

// Base must end with a delimiter, or its last part is taken for a file name and dropped. From
// "/a/b/" to "/a/c/x.txt" the common part is "a", one ".." leaves "b", and the result is
// "../c/x.txt".
std::string RelativePath(const std::string& Base, const std::string& Target)
{
    const std::string baseDrive = DrivePart(Base), targetDrive = DrivePart(Target);
    // One drive or share on either side is enough to make all comparisons ignore case; plain POSIX
    // paths stay case-sensitive.
    const bool windowsStyle = !baseDrive.empty() || !targetDrive.empty();
    auto same = [&](const std::string& a, const std::string& b) {
        return windowsStyle ? LowerCaseName(a) == LowerCaseName(b) : a == b;
    };
    // No relative path leads from one drive or share to another, so the target is returned
    // unchanged.
    if (!same(baseDrive, targetDrive))
        return Target;
    const auto base = Components(FolderPart(Base).substr(baseDrive.size()));
    const auto dest = Components(FolderPart(Target).substr(targetDrive.size()));
    size_t common = 0;
    while (common < base.size() && common < dest.size() && same(base[common], dest[common]))
        ++common;
    std::string out;
    for (size_t i = common; i < base.size(); ++i)
        out += std::string("..") + kPathDelim;
    for (size_t i = common; i < dest.size(); ++i)
        out += dest[i] + kPathDelim;
    return out + FileNamePart(Target);
}

std::string FileNamePart(const std::string& Path)
{
    size_t i = Path.size();
    // The colon of a drive ends the scan as a delimiter does, so "C:x.txt" gives "x.txt".
    while (i > 0 && !IsPathDelimiter(Path[i - 1]) && !(i == 2 && HasDrive(Path)))
        --i;
    return Path.substr(i);
}

std::string FolderPart(const std::string& Path)
{
    return Path.substr(0, Path.size() - FileNamePart(Path).size());
}

std::string ExtensionPart(const std::string& Path)
{
    // Looking only at the last part keeps a dot in a folder name out of it: "dir.d/file" has no
    // extension. The dot is included in the result, and ".profile" is all extension.
    const std::string name = FileNamePart(Path);
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot);
}

std::string CurrentFolder()
{
    std::error_code ec;
    const fs::path p = fs::current_path(ec);
    return ec ? std::string() : p.string();
}

// Works on the text alone, without resolving links or asking whether the path exists.
// "/a/./b/../c/" becomes "/a/c/".
std::string FullPath(const std::string& Path)
{
    if (Path.empty())
        return {};
    std::string prefix = DrivePart(Path);
    // Behind a drive the rest is taken from the root of that drive, so "C:x" becomes "C:/x"; the
    // current folder is used only for a path without a prefix.
    std::string rest = Path.substr(prefix.size());
    if (prefix.empty()) {
        if (!IsPathDelimiter(Path[0]))
            rest = CurrentFolder() + kPathDelim + rest;
    } else if (IsNetworkPath(prefix)) {
        prefix = NativePath(prefix);
    }
    std::vector<std::string> out;
    for (const std::string& c : Components(rest)) {
        if (c == ".")
            continue;
        if (c == "..") {
            // A ".." at the top has nothing to take away and is dropped, so "/.." is "/".
            if (!out.empty())
                out.pop_back();
            continue;
        }
        out.push_back(c);
    }
    std::string r = prefix;
    for (const std::string& c : out)
        r += kPathDelim + c;
    // A trailing delimiter is kept, and a path with no parts left still needs one to name the
    // root.
    if (out.empty() || IsPathDelimiter(Path.back()))
        r += kPathDelim;
    return r;
}

int32_t DiskFileAge(const std::string& Path)
{
    struct stat st {};
    if (stat(NativePath(Path).c_str(), &st) != 0)
        return -1;
    return DosDateTime(st.st_mtime);
}

bool IsFloppyPath(const std::string& Path)
{
    // Without a drive letter this is an empty string, which matches neither letter.
    const std::string d = UpperCaseName(Path.substr(0, HasDrive(Path) ? 2 : 0));
    return d == "A:" || d == "B:";
}

bool IsRemovablePath(const std::string& Path)
{
    // Linux paths carry no drive whose type could be asked; only floppy letters count.
    return IsFloppyPath(Path);
}

namespace {

// Removes the folder Name of the folder Parent after its subfolders, deepest first. Every
// step goes through the descriptor of the folder it is in and never through a link: a
// link in the tree (to a folder anywhere) is an entry like a file, and is left.
bool RemoveFolderAt(int Parent, const std::string& Name)
{
    const int fd = ::openat(Parent, Name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // A folder that is already gone counts as removed; a link fails to open because of O_NOFOLLOW.
    if (fd < 0)
        return errno == ENOENT;
    // closedir also closes the descriptor given to fdopendir. Listing through a duplicate keeps fd
    // open for the subfolders.
    const int listFd = ::dup(fd);
    DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!dir) {
        if (listFd >= 0)
            ::close(listFd);
        ::close(fd);
        return false;
    }
    // The names are gathered and the listing is closed before anything is removed, so the removals
    // cannot disturb the reading and each level of recursion holds just one descriptor.
    std::vector<std::string> folders;
    while (const dirent* e = ::readdir(dir)) {
        const std::string n = e->d_name;
        if (n == "." || n == "..")
            continue;
        struct stat st {};
        // Some file systems give no entry type. The entry is then looked up without following a
        // link.
        if (e->d_type == DT_DIR ||
            (e->d_type == DT_UNKNOWN && ::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)))
            folders.push_back(n);
    }
    ::closedir(dir);
    bool ok = true;
    for (const std::string& f : folders)
        if (!(ok = RemoveFolderAt(fd, f)))
            break;
    ::close(fd);
    // Files are not deleted here, so a folder that still holds one makes this call fail and the
    // result False. Subfolders removed before that stay removed.
    return ok && (::unlinkat(Parent, Name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT);
}

}  // namespace

bool RemoveFolderTree(const std::string& Path, const std::string& Root)
{
    // The trailing delimiter has to go first, or the last part would be empty and the name check
    // below would refuse the folder.
    const fs::path p = fs::path(ExcludeBackslash(NativePath(Path))).lexically_normal();
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(st.st_mode))
        return false;  // a link to a folder is not that folder
    const std::string name = p.filename().string();
    if (name.empty() || name == "." || name == "..")
        return false;
    const fs::path parent = p.has_parent_path() ? p.parent_path() : fs::path(".");
    // Below Root the way to the folder is walked one folder at a time without following a
    // link: a folder reached through a link in the tree lies elsewhere and is not removed.
    const fs::path root = Root.empty() ? fs::path() : fs::path(ExcludeBackslash(NativePath(Root))).lexically_normal();
    // With root "/t" a parent "/t/a/b" gives "a/b", the root itself gives "." and a parent outside
    // begins with "..". An empty result means that the two cannot be related, such as one absolute
    // and one relative path.
    const fs::path below = root.empty() ? fs::path() : parent.lexically_relative(root);
    const bool walk = !below.empty() && *below.begin() != "..";
    // Without a walk the parent is opened directly, and links on the way to it are followed. Root
    // itself is opened that way too.
    int parentFd = ::open((walk ? root : parent).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (walk) {
        for (const fs::path& part : below) {
            // After a failed step the descriptor is negative, and the remaining parts are passed
            // over until the check below the loop.
            if (parentFd < 0 || part == ".")
                continue;
            const int next = ::openat(parentFd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            ::close(parentFd);
            parentFd = next;
        }
    }
    if (parentFd < 0)
        return false;
    const bool ok = RemoveFolderAt(parentFd, name);
    ::close(parentFd);
    return ok;
}

// A name with a drive or share is returned as it stands, a name with a leading delimiter ignores
// the base, and other names are appended to it. An empty name asks for the base folder itself.
std::string ResolvePath(const std::string& BaseDir, const std::string& FileName, const std::string& CurrentDir)
{
    const std::string current = CurrentDir.empty() ? CurrentFolder() : CurrentDir;
    const std::string b = BaseFolder(BaseDir, current);
    if (HasDrive(FileName) || IsNetworkPath(FileName))
        return FileName;
    if (!FileName.empty())
        return IsPathDelimiter(FileName[0]) ? FullPath(FileName) : FullPath(b + FileName);
    if (HasDrive(BaseDir))
        return BaseDir;
    // A given base that is not on disk is returned untouched, possibly relative and without a
    // trailing delimiter, so callers must add one before appending.
    if (!FolderExists(b) && !BaseDir.empty())
        return BaseDir;
    if (!(b.size() == 1 && IsPathDelimiter(b[0])))
        return FullPath(b);
    return IncludeBackslash(FolderPart(FullPath(".")));
}

// For the existing base "/data/" and the file "/data/sub/a.txt", spNoPath gives "a.txt",
// spRelativePath "sub/a.txt", spFullPath "data/sub/a.txt" and spFullPathWithDrive
// "/data/sub/a.txt".
std::string StoredNameOf(const std::string& FileName, const std::string& BaseDir, TZAStorePathMode Mode,
                         const std::string& CurrentDir)
{
    const std::string base = ResolvePath(BaseDir, "", CurrentDir);
    std::string p = ResolvePath(base, FileName, CurrentDir);
    // The delimiter goes before the dot, so "sub./" loses both and ends as "sub".
    if (!p.empty() && IsPathDelimiter(p.back()))
        p.pop_back();
    if (!p.empty() && p.back() == '.')
        p.pop_back();
    switch (Mode) {
    case spNoPath:
        p = FileNamePart(p);
        break;
    case spRelativePath: {
        // BaseFolder supplies the trailing delimiter that RelativePath needs to count the last
        // part of the base as a folder.
        const std::string r = RelativePath(BaseFolder(base, CurrentDir.empty() ? CurrentFolder() : CurrentDir), p);
        // A file outside the base would need "..", so its full path is kept: "/etc/x" seen from
        // "/data/" is stored as "etc/x".
        if (r.find("..\\") == std::string::npos && r.find("../") == std::string::npos)
            p = r;
        break;
    }
    case spFullPath:
        break;
    case spFullPathWithDrive:
        p = FullPath(p);
        break;
    }
    size_t restAt = 0;
    if (Mode != spFullPathWithDrive) {
        if (HasDrive(p)) {
            // A bare drive leaves no name to store.
            if (p.size() == 2)
                return {};
            restAt = 2;
        } else {
            // A doubled delimiter marks a share. The server name is cut and the share name stays:
            // "\\srv\share\a.txt" is stored as "share/a.txt".
            for (size_t i = 0; i + 1 < p.size(); ++i) {
                if (IsPathDelimiter(p[i]) && IsPathDelimiter(p[i + 1])) {
                    size_t q = i + 2;
                    while (q < p.size() && !IsPathDelimiter(p[q]))
                        ++q;
                    restAt = q < p.size() ? q + 1 : i + 2;
                    break;
                }
            }
        }
        if (restAt < p.size() && IsPathDelimiter(p[restAt]))
            ++restAt;
    }
    std::string r = p.substr(std::min(restAt, p.size()));
    for (char& c : r)
        if (c == '\\')
            c = '/';
    return r;
}

// Returns 0 with the first match in Rec, 3 when the folder cannot be listed and 2 when nothing
// matches. A path without a folder searches the current one.
int FirstDiskMatch(const std::string& PathMask, int32_t Attributes, TZASearchRec& Rec)
{
    Rec = TZASearchRec{};
    const std::string native = NativePath(PathMask);
    const std::string folder = FolderPart(native);
    const std::string mask = FileNamePart(native);
    const std::string dir = folder.empty() ? std::string(".") : folder;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec)
        return 3;
    // Hidden, system and folder entries only when asked for, as the platform's search does.
    const int32_t exclude = ~Attributes & (faHidden | faSysFile | faDirectory);
    auto consider = [&](const std::string& name) {
        const std::string full = (fs::path(dir) / name).string();
        struct stat st {};
        // stat follows links, so a link shows the size, time and kind of its target, and one that
        // leads nowhere is left out.
        if (stat(full.c_str(), &st) != 0)
            return;
        int32_t a = AttributesOf(full, st);
        if (name == "." || name == "..")
            a = faDirectory;
        // Only the hidden, system and folder bits can exclude an entry; ordinary and read-only
        // files are found whatever Attributes says.
        if ((a & exclude) || !WildcardMatch(name, mask, true))
            return;
        Rec.Pending.push_back({name, a, S_ISDIR(st.st_mode) ? 0 : int64_t(st.st_size), DosDateTime(st.st_mtime)});
    };
    // The directory iterator skips these two names, so they are offered by hand and come first
    // when folders are asked for and the mask fits.
    consider(".");
    consider("..");
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // A read error ends the listing, and the matches gathered until then are still returned.
        if (ec)
            break;
        consider(it->path().filename().string());
    }
    if (Rec.Pending.empty())
        return 2;
    return NextDiskMatch(Rec);
}

int NextDiskMatch(TZASearchRec& Rec)
{
    // When the list is used up, Rec keeps the fields of the last match.
    if (Rec.Next >= Rec.Pending.size())
        return 18;
    const auto& f = Rec.Pending[Rec.Next++];
    Rec.Name = f.Name;
    Rec.Attr = f.Attr;
    Rec.Size = f.Size;
    Rec.Time = f.Time;
    return 0;
}

void CloseDiskSearch(TZASearchRec& Rec)
{
    // The folder was read completely at the start, so no system handle is open and only the list
    // is dropped. NextDiskMatch then returns 18.
    Rec.Pending.clear();
    Rec.Next = 0;
}

}  // namespace orvane
