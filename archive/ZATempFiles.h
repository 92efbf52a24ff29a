#pragma once
// The temporary file a commit builds the new archive in, beside the archive itself
// (".NAME.FC" and six letters or digits), and the clearing of such files that a killed
// writer left behind.
//
// A writer holds an exclusive advisory lock (flock) on its temporary for as long as the
// file exists under that name; a file of the pattern that nobody holds locked is stale.
// The clearing takes the lock itself before removing, and the writer checks after taking
// its lock that its name still leads to its file, so the two never remove a live file.

#include <string>

#include <sys/types.h>

namespace orvane {

// The process's file-creation mask (what a new file's 0666 becomes), read once without
// changing it.
mode_t CreationMask();

class TZALockedTempFile {
public:
    TZALockedTempFile() = default;
    ~TZALockedTempFile();
    TZALockedTempFile(const TZALockedTempFile&) = delete;
    TZALockedTempFile& operator=(const TZALockedTempFile&) = delete;

    // Makes Folder/PrefixXXXXXX (mode 0600), locked; native 19 when it cannot.
    const std::string& Create(const std::string& Folder, const std::string& Prefix);
    // Drops the lock (the file itself stays where it is).
    void Release();
    // Hands over the locked descriptor (the caller closes it); the file is forgotten here.
    int Detach();
    const std::string& Name() const { return m_Name; }

private:
    int m_Fd = -1;
    std::string m_Name;
};

// Flushes the file Path (or, with Directory, the folder's list of names) to disk, so that
// a rename over a target lands only after the data it points to; failures are ignored.
void SyncPath(const std::string& Path, bool Directory);

// The name prefix of the commit temporaries of the archive ArchiveFileName.
std::string CommitTempPrefix(const std::string& ArchiveFileName);

// Removes the commit temporaries of ArchiveFileName that no writer holds: only regular
// files of the current user whose name is the prefix and six letters or digits, never
// through a symbolic link. Failures are not errors; returns how many were removed.
int RemoveStaleCommitTemps(const std::string& ArchiveFileName);

// The temporary an extraction writes before it renames it to its target FileName in the
// folder Folder (a descriptor): ".NAME.XXXXXXXX.part" (NAME cut to 64 bytes, XXXXXXXX a
// digest of the file's device and inode), made exclusively, never through a link, never
// over another file, and locked while the descriptor is open. Returns the descriptor (open
// for writing) and the name, or -1 with errno set.
int CreateExtractTemp(int Folder, const std::string& FileName, std::string& TempName);

// Removes from the folder Folder the temporaries that killed extractions left: regular
// files of the current user that nobody holds locked and whose name is the one
// CreateExtractTemp gave that very file (a name of that shape alone is not enough), never
// through a link. Returns how many were removed.
int RemoveStaleExtractTemps(int Folder);

}  // namespace orvane
