#pragma once
// The journal that makes an update of an archive file safe against a crash at any moment.
//
// An update written in place: before the first byte of the archive is overwritten, the
// bytes that will be overwritten (from where the rewrite starts to the end of the file) go
// into a journal, ".NAME.journal" beside the archive, with what ties it to the archive: the
// file's device and inode, its size before the update, a check sum of the bytes in front of
// the rewrite and a SHA-256 digest of the saved bytes. The journal is synced to disk with
// its folder; then the archive is cut where the rewrite starts, the journal is marked armed
// (and synced again), the archive is written and synced, the journal is marked committed
// with the archive's new size, and it goes (the commit point). An open after a crash puts
// the saved bytes back through the descriptor it checked against the journal, or, when the
// archive is exactly as the commit left it, keeps it. A journal that belongs to another
// file, or to the archive as it was before someone else changed it, is never applied: it
// stays where it is and is reported. One whose body is damaged is moved aside
// (".NAME.journal.damaged"), never deleted: it may be the only copy of the old bytes.
//
// Only a process of the user who owns both the archive and the journal applies it; anyone
// else reads the archive as it was before the update (the journal is readable by whoever
// may read the archive) or is told that the update is unfinished and whose it is.
//
// Where the archive's folder cannot be written, the journal goes to the temporary folder
// as ".orvane-DEVICE-INODE.journal"; the archive then names it in its extended attribute
// "user.orvane.journal", as does an archive with several hard links, so that an open
// through any of its names finds it.
//
// A split set rewritten whole: its new volumes are written and synced under temporary
// names first; then a journal lists, by names within the set's folder, which temporary
// becomes which volume and which old volumes go, and is synced; then the renames happen.
// An open that finds that journal finishes the renames (each name checked to be one of the
// set's volumes or temporaries), so the set is always the old one or the new one whole.

#include "Stream.h"
#include "ZAWriterLock.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

namespace orvane {

// The file behind Path with every link followed (Path itself when it cannot be resolved):
// the archive that is written, and the folder its journal and temporaries go to.
std::string RealFileName(const std::string& Path);
// The journal of the archive file RealPath when it lies beside it.
std::string JournalFileName(const std::string& RealPath);

// What an open found of an interrupted update.
struct TZAJournalFinding {
    enum TKind {
        jfNone,       // no journal
        jfRecovered,  // an interrupted update was undone (or a set's renames finished)
        jfDiscarded,  // the journal went: the archive had not been touched, or was complete
        jfKept,       // a journal is there that was not applied (see Note)
        jfDamaged     // a damaged journal was moved aside
    };
    TKind Kind = jfNone;
    // An update is unfinished that this process may not finish: a writer must not go on.
    bool Unfinished = false;
    std::string Note;  // one line for the user; empty when there is nothing to tell
};

class TZAJournal {
public:
    TZAJournal() = default;
    ~TZAJournal();
    TZAJournal(const TZAJournal&) = delete;
    TZAJournal& operator=(const TZAJournal&) = delete;

    // Saves the bytes from Start to the end of the archive open for writing as ArchiveFd
    // (borrowed until the journal is done; the file RealPath) into a new journal, synced
    // with its folder before this returns. The journal goes beside the archive, or into
    // TempFolder when the archive's folder cannot be written. Native 19 naming the journal
    // and the reason when none can be made.
    void Begin(const std::string& RealPath, int ArchiveFd, int64_t Start, const std::string& TempFolder);
    // The archive has been cut where the rewrite starts: from here on a crash is undone.
    void Arm();
    // The archive is complete and synced: a journal found after a crash from here on is
    // dropped when the archive is exactly as it is now.
    void MarkCommitted();
    // Records, by names within the folder of the set's last volume RealPath, that the
    // files Renames[i].first become Renames[i].second and the files Removals go, synced
    // with the folder, before any of it happens. OldLast and NewLast: the last volume as
    // it is and the file that becomes it.
    void BeginSet(const std::string& RealPath, const struct stat& OldLast, const struct stat& NewLast,
                  const std::vector<std::pair<std::string, std::string>>& Renames, const std::vector<std::string>& Removals);
    bool Active() const { return m_Fd >= 0; }
    // The saved bytes; the archive's byte at offset X lies at position X - Base().
    TStream& Saved() { return *m_Saved; }
    int64_t Base() const;
    // The update is complete and synced: the journal goes (its removal synced too).
    void Finish();
    // Writes the saved bytes back into the archive, cuts it to its old length and syncs
    // it; then the journal goes. When any of that fails the journal stays for the next
    // open, and the error goes on.
    void RollBack();

private:
    void Create(const std::string& RealPath, const struct stat& Archive, const std::string& TempFolder, bool PointFromArchive);
    void Drop();
    int m_Fd = -1;
    int m_Folder = -1;
    int m_ArchiveFd = -1;
    bool m_Pointer = false;  // the archive names the journal in its extended attribute
    std::string m_Name, m_Path;
    int64_t m_Start = 0, m_OldSize = 0;
    std::unique_ptr<TStream> m_Saved;
};

// Done at the opening of the archive file RealPath for writing, through the descriptor
// ArchiveFd on which Lock holds the writer's lock (a set's recovery hands Lock to the new
// last volume): applies what an interrupted update left, when this process may.
TZAJournalFinding RecoverJournal(const std::string& RealPath, int ArchiveFd, TZAWriterLock& Lock);

// Whether a journal of the archive open as ArchiveFd (the file RealPath) is there at all.
bool HasJournal(const std::string& RealPath, int ArchiveFd);

// For a reader that may not, or could not, apply it: the archive open as ArchiveFd
// (borrowed) as it was before the interrupted update whose journal lies beside it, read
// only; nullptr when there is no journal that may be read so (Finding tells why).
std::unique_ptr<TStream> OpenJournalView(const std::string& RealPath, int ArchiveFd, TZAJournalFinding& Finding);

// Whether Name (a name within the folder of the last volume LastName) is one of the
// volumes of that set, by the set's naming.
bool IsVolumeNameOf(const std::string& LastName, const std::string& Name);

}  // namespace orvane
