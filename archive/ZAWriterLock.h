#pragma once
// Who may touch an archive file while others use it. Two locks live on the archive file
// itself, as byte-range locks of the open file (OFD locks: held per open, in this process
// as against others, never lost by closing another descriptor of the same file), far beyond
// any byte the archive holds:
//
// - the writer's lock, one byte at kZALockByte: whoever opens an archive for writing holds
//   it until the archive is closed; a second writer, in this process or another, finds it
//   taken and gets the archive's "read-only" error instead of overwriting the first one's
//   work. A commit that renames a new file to the archive's name locks the new file before
//   the rename, and a taker checks after locking that the name still leads to the file it
//   locked.
// - the readers' lock, the bytes below kZALockByte: a reader holds it shared for as long as
//   the archive is open; a commit that writes the archive in place holds the bytes from
//   where it writes exclusively while it writes, so that a reader sees the archive as it
//   was before the commit or as the commit left it, never a mixture. A reader waits for such
//   a commit to end; the commit waits for the readers that came before it.

#include <cstdint>
#include <string>

#include <sys/stat.h>

namespace orvane {

constexpr int64_t kZALockByte = int64_t(1) << 62;

class TZAWriterLock {
public:
    enum TResult { lrLocked, lrBusy, lrMissing, lrExists };
    enum TCreate { crExisting, crNew, crEither };

    TZAWriterLock() = default;
    ~TZAWriterLock() { Release(); }
    TZAWriterLock(const TZAWriterLock&) = delete;
    TZAWriterLock& operator=(const TZAWriterLock&) = delete;

    // Opens the file RealPath names for reading and writing (never through a link: the
    // caller resolved the name once) and locks it, without waiting. crNew makes the file,
    // exclusively (lrExists when it is there, made by another in the meantime); crEither
    // makes it when it is missing; neither truncates. lrMissing: no such regular file
    // (Errno tells why). On a file system without locks the lock is taken as held.
    TResult TryAcquire(const std::string& RealPath, TCreate Create);
    // Takes over Fd, on which the caller holds the lock already; the former lock goes.
    void Adopt(int Fd);
    void Release();
    bool Held() const { return m_Fd >= 0; }
    // The locked descriptor (open for reading and writing), -1 when none is held.
    int Fd() const { return m_Fd; }
    // Whether this lock made the file (the file it holds is then new).
    bool Created() const { return m_Created; }
    int Errno() const { return m_Errno; }

private:
    int m_Fd = -1;
    bool m_Created = false;
    int m_Errno = 0;
};

// Takes the writer's lock on the open file Fd without waiting: False when another holder
// has it.
bool TryLockFile(int Fd);

// The readers' lock on the open file Fd, shared; waits while a commit writes the file in
// place. Another archiver of this process reading the same file is counted, so that a
// commit of this process does not wait for it (it would wait forever).
class TZAReadLock {
public:
    TZAReadLock() = default;
    ~TZAReadLock() { Release(); }
    TZAReadLock(const TZAReadLock&) = delete;
    TZAReadLock& operator=(const TZAReadLock&) = delete;
    void Acquire(int Fd);
    void Release();

private:
    int m_Fd = -1;
    dev_t m_Dev = 0;
    ino_t m_Ino = 0;
};

// A commit's hold on the bytes of the open file Fd from From on: exclusive, so that no
// reader reads while they are written. Waits for the readers of other processes that hold
// them; readers of this process do not count.
class TZACommitLock {
public:
    TZACommitLock() = default;
    ~TZACommitLock() { Release(); }
    TZACommitLock(const TZACommitLock&) = delete;
    TZACommitLock& operator=(const TZACommitLock&) = delete;
    void Acquire(int Fd, int64_t From);
    void Release();

private:
    int m_Fd = -1;
};

}  // namespace orvane
