#pragma once
// The journal that makes an update of an archive file safe against a crash at any moment.
//
// An update written in place: before the first byte of the archive is overwritten, the
// bytes that will be overwritten (from where the rewrite starts to the end of the file)
// go into a journal beside the archive, ".NAME.journal", with their offset, the old
// length and check sums, and the journal is synced to disk with its folder. Then the
// archive is written and synced, and the journal is removed (the commit point). An open
// that finds a complete journal writes the saved bytes back and cuts the archive to its
// old length; an incomplete one means the archive was not touched yet and just goes.
//
// A split set rewritten whole: its new volumes are written and synced under temporary
// names first; then a journal lists which temporary becomes which volume and which old
// volumes go, and is synced; then the renames happen. An open that finds that journal
// finishes the renames, so the set is always the old one or the new one as a whole.

#include "Stream.h"
#include "ZAWriterLock.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

// The file behind Path with every link followed (Path itself when it cannot be resolved):
// the archive that is written, and the folder its journal and temporaries go to.
std::string RealFileName(const std::string& Path);
// The journal of the archive file RealPath.
std::string JournalFileName(const std::string& RealPath);

class TZAJournal {
public:
    TZAJournal() = default;
    ~TZAJournal();
    TZAJournal(const TZAJournal&) = delete;
    TZAJournal& operator=(const TZAJournal&) = delete;

    // Saves Archive's bytes from Start to its end into a new journal of RealPath, synced
    // with its folder before this returns. Native 19 when no journal can be made (one is
    // there already, or the folder cannot be written).
    void Begin(const std::string& RealPath, TStream& Archive, int64_t Start);
    // Records that the volumes Renames[i].first become Renames[i].second and the files
    // Removals go, synced with the folder, before any of it happens.
    void BeginSet(const std::string& RealPath, const std::vector<std::pair<std::string, std::string>>& Renames,
                  const std::vector<std::string>& Removals);
    bool Active() const { return m_Fd >= 0; }
    // The saved bytes; the archive's byte at offset X lies at position X - Base().
    TStream& Saved() { return *m_Saved; }
    int64_t Base() const;
    // The update is complete and synced: the journal goes (its removal synced too).
    void Finish();
    // Writes the saved bytes back into Archive, cuts it to its old length and syncs it
    // (through RealPath); then the journal goes. When any of that fails the journal
    // stays for the next open, and the error goes on.
    void RollBack(TStream& Archive);

private:
    void Create(const std::string& RealPath);
    void SyncFolder();
    int m_Fd = -1;
    int m_Folder = -1;
    std::string m_Name, m_RealPath;
    int64_t m_Start = 0, m_OldSize = 0;
    std::unique_ptr<TStream> m_Saved;
};

enum TZAJournalState {
    jsNone,        // no journal
    jsRecovered,   // an interrupted update was undone (or a set's renames finished)
    jsDiscarded,   // an incomplete journal went; the archive had not been touched
    jsLeft         // a journal is there but was not applied (not ours, or it failed)
};

// Done at the opening of the archive file RealPath by whoever holds its writer lock
// (Lock; a set's recovery hands it to the new last volume): applies what an interrupted
// update left.
TZAJournalState RecoverJournal(const std::string& RealPath, TZAWriterLock& Lock);

// The archive as it was before the interrupted update whose complete journal lies beside
// it, read only; nullptr when there is no such journal. For readers that cannot (or, while
// the writer lives, must not) apply it.
std::unique_ptr<TStream> OpenJournalView(const std::string& RealPath);

}  // namespace orvane
