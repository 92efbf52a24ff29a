#pragma once
// Path and file helpers of the archiver. Paths come in Windows style or native: "\" and
// "/" both separate folders, a drive is "X:" at the start, a network path starts with two
// separators. What the helpers add or build uses the native separator "/"; what touches
// the disk turns "\" into "/" first. Stored entry names always use "/".

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace orvane {

constexpr char kPathDelim = '/';

enum TZAStorePathMode { spNoPath, spRelativePath, spFullPath, spFullPathWithDrive };

enum TZAReplaceFlag : uint32_t { rfReplaceAll = 1, rfIgnoreCase = 2 };

// Windows file attributes as the archive stores them.
constexpr int32_t faReadOnly = 0x01;
constexpr int32_t faHidden = 0x02;
constexpr int32_t faSysFile = 0x04;
constexpr int32_t faDirectory = 0x10;
constexpr int32_t faArchive = 0x20;

bool IsPathDelimiter(char c);
std::string NativePath(const std::string& Path);  // "\" -> "/"

std::string IncludeBackslash(const std::string& Path);
std::string ExcludeBackslash(const std::string& Path);
std::string BaseFolder(const std::string& Folder, const std::string& Fallback);
bool FolderExists(const std::string& Path);
bool DiskFileExists(const std::string& Path);
bool MakeFolders(const std::string& Path);
std::string ReplaceText(const std::string& Text, const std::string& Old, const std::string& New, uint32_t Flags);
int64_t ByteLength(const std::string& Text);  // 2 bytes per UTF-16 code unit
bool DeleteDiskFile(const std::string& Path);
bool MoveDiskFile(const std::string& From, const std::string& To);  // fails when To exists
bool CopyDiskFile(const std::string& From, const std::string& To, bool FailIfExists);
int32_t FileAttributes(const std::string& Path);  // -1 when the file does not exist
bool ApplyFileAttributes(const std::string& Path, int32_t Attributes);
std::string RelativePath(const std::string& Base, const std::string& Target);
std::string FileNamePart(const std::string& Path);
std::string FolderPart(const std::string& Path);
std::string ExtensionPart(const std::string& Path);
std::string FullPath(const std::string& Path);
std::string CurrentFolder();
int32_t DiskFileAge(const std::string& Path);  // MS-DOS date (high 16 bits) and time, -1 when missing
int32_t DosDateTime(time_t t);  // MS-DOS date and time of a file time, -1 outside 1980-2107
bool IsFloppyPath(const std::string& Path);
bool IsRemovablePath(const std::string& Path);
// Removes the folder Path and the empty folders below it, deepest first; never follows a
// link, neither inside the tree nor on the way to it below Root (when Path lies there).
bool RemoveFolderTree(const std::string& Path, const std::string& Root = {});
std::string ResolvePath(const std::string& BaseDir, const std::string& FileName, const std::string& CurrentDir);
std::string StoredNameOf(const std::string& FileName, const std::string& BaseDir, TZAStorePathMode Mode,
                         const std::string& CurrentDir);

// The platform's file search: 0 when something was found, else an error number
// (2 nothing matches, 18 no more entries, 3 no such folder).
struct TZASearchRec {
    std::string Name;
    int32_t Attr = 0;
    int64_t Size = 0;
    int32_t Time = 0;  // MS-DOS date and time

    struct Found {
        std::string Name;
        int32_t Attr;
        int64_t Size;
        int32_t Time;
    };
    std::vector<Found> Pending;
    size_t Next = 0;
};
int FirstDiskMatch(const std::string& PathMask, int32_t Attributes, TZASearchRec& Rec);
int NextDiskMatch(TZASearchRec& Rec);
void CloseDiskSearch(TZASearchRec& Rec);

}  // namespace orvane
