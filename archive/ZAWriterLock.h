#pragma once
// One writer at a time per archive file. Whoever opens an archive for writing holds an
// advisory lock (flock) on the file until the archive is closed; a second writer, in
// this process or another, finds it taken and gets the archive's "read-only" error
// instead of overwriting the first one's work. The lock lives on the file itself, so a
// commit that renames a new file to the archive's name hands the lock over to that file
// (it locks the new file before the rename), and a taker checks after locking that the
// name still leads to the file it locked.

#include <string>

namespace orvane {

class TZAWriterLock {
public:
    enum TResult { lrLocked, lrBusy, lrMissing };

    TZAWriterLock() = default;
    ~TZAWriterLock() { Release(); }
    TZAWriterLock(const TZAWriterLock&) = delete;
    TZAWriterLock& operator=(const TZAWriterLock&) = delete;

    // Locks the file Path names (following links: the real archive is what is locked),
    // without waiting. With Create a missing file is made empty (never truncated).
    // lrMissing: no such file (or it cannot be opened at all). On a file system without
    // locks the lock is taken as held.
    TResult TryAcquire(const std::string& Path, bool Create);
    // Takes over Fd, on which the caller holds the lock already; the former lock goes.
    void Adopt(int Fd);
    void Release();
    bool Held() const { return m_Fd >= 0; }

private:
    int m_Fd = -1;
};

// Locks the open file Fd without waiting: False when another holder has it.
bool TryLockFile(int Fd);

}  // namespace orvane
