#pragma once
// A file a command-line tool was told to write (a picture, decoded audio, an extracted
// entry), written the way users expect of their tools and without ever losing what was
// there:
//
//   "-"                      the standard output
//   a character device/FIFO  written as it is (a terminal, /dev/null, a pipe), also when
//                            reached through symbolic links; no temporary, no rename
//   a regular file           a new file beside it, created exclusively, filled, flushed to
//                            disk and renamed over it by Commit; a symbolic link to a
//                            regular file is written through (the link stays a link)
//   a new name               the same, in the folder that will hold it
//   anything else            refused: a folder, a block device, a socket, a link to
//                            nothing are never replaced by a regular file
//
// Until Commit the target is untouched; a writer dropped without Commit (a failure, an
// exception) removes its temporary. A temporary is named ".NAME.orvane-part-XXXXXX" and
// held under an exclusive advisory lock while it exists, so that a killed writer's
// leftovers can be told from a live writer's: every writer first removes the leftovers in
// its folder that are regular files of this user and held by nobody.

#include <cstddef>
#include <stdexcept>
#include <string>

#include <sys/types.h>

namespace orvane {

// Names the path, what failed and the system's reason.
class EOutputFile : public std::runtime_error {
public:
    EOutputFile(const std::string& Message, int Errno) : std::runtime_error(Message), SystemError(Errno) {}
    int SystemError = 0;
};

// Where writing Path (not "-") would go, as the table above says, looked at without
// touching anything; for those who let another writer make the file (it too writes aside
// and renames into place) but keep the same rules.
struct TOutputTarget {
    enum TKind {
        New,      // nothing there yet: Path is created
        File,     // a regular file (Path: the file a link leads to), replaced whole
        Direct,   // a character device or a FIFO, written as it is
        Refused,  // anything else: Why says what it is, Errno the system's code
    };
    TKind Kind = Refused;
    std::string Path;  // New, File: the name to create or replace; Direct: the name as given
    std::string Why;
    int Errno = 0;
    mode_t Mode = 0;  // of an existing target, links followed
    uid_t Owner = 0;
    gid_t Group = 0;
};
TOutputTarget ResolveOutputTarget(const std::string& Path);

class TOutputFile {
public:
    // Opens (or, for a regular file, prepares the temporary for) Path; throws EOutputFile.
    explicit TOutputFile(const std::string& Path);
    ~TOutputFile();
    TOutputFile(const TOutputFile&) = delete;
    TOutputFile& operator=(const TOutputFile&) = delete;

    // Writes everything or throws EOutputFile (tooltext::EStandardOutput for standard output).
    void Write(const void* Data, size_t Size);
    // A regular file: flushed and renamed over the target. Throws EOutputFile.
    void Commit();

    // Written straight to the target (standard output, a device, a pipe).
    bool Direct() const { return m_Direct; }
    // The target is the process's standard output (by "-" or by any other name of it):
    // then nothing else may be printed there.
    bool IsStandardOutput() const { return m_StandardOutput; }
    int Descriptor() const { return m_Fd; }
    // The temporary's name while there is one (empty for a direct target).
    const std::string& TemporaryName() const { return m_Temp; }

private:
    std::string m_Path;    // as given
    std::string m_Target;  // the file renamed over (links followed)
    std::string m_Temp;
    int m_Fd = -1;
    bool m_Direct = false;
    bool m_StandardOutput = false;
    bool m_Committed = false;
    bool m_Replaces = false;  // the target existed: renamed over, else created
};

// Removes the writers' leftovers in Folder (see above); failures are not errors. Returns
// how many were removed.
int RemoveStaleOutputTemps(const std::string& Folder);

}  // namespace orvane
