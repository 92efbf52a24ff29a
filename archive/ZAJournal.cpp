#include "ZAJournal.h"

#include "ZACrypto.h"
#include "ZAExcept.h"
#include "SysUtils.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane {

namespace {

namespace fs = std::filesystem;

constexpr char kRangeMagic[8] = {'O', 'R', 'V', 'J', 'R', 'N', 'L', '1'};
constexpr char kSetMagic[8] = {'O', 'R', 'V', 'J', 'S', 'E', 'T', '1'};
constexpr int64_t kRangeHeader = 40;  // magic, start, old size, length, data sum, header sum
constexpr int64_t kSetHeader = 24;    // magic, body length, body sum, header sum
constexpr int64_t kPiece = 1 << 20;

void Put64(uint8_t* p, int64_t v)
{
    StoreLittleEndian(v, p);
}
int64_t Get64(const uint8_t* p)
{
    return LoadLittleEndian<int64_t>(p);
}
void Put32(uint8_t* p, uint32_t v)
{
    StoreLittleEndian(v, p);
}
uint32_t Get32(const uint8_t* p)
{
    return LoadLittleEndian<uint32_t>(p);
}
uint32_t Sum(const void* p, size_t n, uint32_t crc = 0xFFFFFFFF)
{
    return UpdateCRC32(crc, p, n);
}

std::string FolderOfPath(const std::string& Path)
{
    const fs::path p(Path);
    return p.has_parent_path() ? p.parent_path().string() : std::string(".");
}

std::string BaseNameOf(const std::string& Path)
{
    return fs::path(Path).filename().string();
}

void SyncFolderFd(int Fd)
{
    if (Fd >= 0)
        ::fsync(Fd);
}

void SyncFolderOfPath(const std::string& Path)
{
    const int fd = ::open(FolderOfPath(Path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Reads a file through its descriptor (borrowed), positioned by the stream itself.
class TZAJournalFile : public TStream {
public:
    TZAJournalFile(int Fd, int64_t Size) : m_Fd(Fd), m_Size(Size) {}
    int64_t Read(void* Buffer, int64_t Count) override
    {
        const int64_t n = std::max<int64_t>(0, std::min(Count, m_Size - m_Pos));
        if (n <= 0 || m_Pos < 0 || !PReadAll(m_Fd, Buffer, n, m_Pos))
            return 0;
        m_Pos += n;
        return n;
    }
    int64_t Write(const void*, int64_t) override { return 0; }
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override
    {
        m_Pos = Origin == TSeekOrigin::soBeginning ? Offset : Origin == TSeekOrigin::soCurrent ? m_Pos + Offset : m_Size + Offset;
        return m_Pos;
    }
    int64_t Size() override { return m_Size; }
    void SetSize(int64_t) override { throw EWriteError("Stream write error"); }

private:
    int m_Fd;
    int64_t m_Size, m_Pos = 0;
};

// A journal of a rewritten range as found on disk.
struct TZARangeJournal {
    int64_t Start = 0, OldSize = 0, Length = 0;
};

// Whether the descriptor holds a complete journal of a range (every check sum right).
bool ReadRangeJournal(int Fd, int64_t FileSize, TZARangeJournal& J)
{
    uint8_t h[kRangeHeader];
    if (FileSize < kRangeHeader || !PReadAll(Fd, h, kRangeHeader, 0) || std::memcmp(h, kRangeMagic, 8) != 0)
        return false;
    if (Get32(h + 36) != Sum(h, 36))
        return false;
    J.Start = Get64(h + 8), J.OldSize = Get64(h + 16), J.Length = Get64(h + 24);
    if (J.Start < 0 || J.Length < 0 || J.OldSize < J.Start || J.OldSize - J.Start != J.Length ||
        FileSize - kRangeHeader != J.Length)
        return false;
    std::vector<uint8_t> buf(size_t(std::min<int64_t>(kPiece, std::max<int64_t>(J.Length, 1))));
    uint32_t crc = 0xFFFFFFFF;
    for (int64_t at = 0; at < J.Length;) {
        const int64_t n = std::min<int64_t>(int64_t(buf.size()), J.Length - at);
        if (!PReadAll(Fd, buf.data(), n, kRangeHeader + at))
            return false;
        crc = Sum(buf.data(), size_t(n), crc);
        at += n;
    }
    return Get32(h + 32) == crc;
}

// The renames and removals of a set's journal, when it is complete.
bool ReadSetJournal(int Fd, int64_t FileSize, std::vector<std::pair<std::string, std::string>>& Renames,
                    std::vector<std::string>& Removals)
{
    uint8_t h[kSetHeader];
    if (FileSize < kSetHeader || !PReadAll(Fd, h, kSetHeader, 0) || std::memcmp(h, kSetMagic, 8) != 0)
        return false;
    if (Get32(h + 20) != Sum(h, 20))
        return false;
    const int64_t length = Get64(h + 8);
    if (length != FileSize - kSetHeader || length > (int64_t(1) << 24))
        return false;
    std::string body(size_t(length), '\0');
    if (!PReadAll(Fd, body.data(), length, kSetHeader) || Get32(h + 16) != Sum(body.data(), body.size()))
        return false;
    size_t p = 0;
    auto number = [&](uint32_t& v) {
        if (body.size() - p < 4)
            return false;
        v = Get32(reinterpret_cast<const uint8_t*>(body.data() + p));
        p += 4;
        return true;
    };
    auto text = [&](std::string& s) {
        uint32_t n = 0;
        if (!number(n) || body.size() - p < n)
            return false;
        s = body.substr(p, n);
        p += n;
        return !s.empty();
    };
    uint32_t count = 0;
    if (!number(count))
        return false;
    for (uint32_t i = 0; i < count; ++i) {
        std::string from, to;
        if (!text(from) || !text(to))
            return false;
        Renames.emplace_back(std::move(from), std::move(to));
    }
    if (!number(count))
        return false;
    for (uint32_t i = 0; i < count; ++i) {
        std::string name;
        if (!text(name))
            return false;
        Removals.push_back(std::move(name));
    }
    return p == body.size();
}

bool IsRegularFile(const std::string& Path)
{
    struct stat st {};
    return ::lstat(Path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The archive as it was: its unchanged bytes up to the start of the rewrite, then the
// bytes the journal saved.
class TZAJournalView : public TStream {
public:
    TZAJournalView(int Archive, int Journal, const TZARangeJournal& J) : m_Archive(Archive), m_Journal(Journal), m_J(J) {}
    ~TZAJournalView() override
    {
        ::close(m_Archive);
        ::close(m_Journal);
    }
    int64_t Read(void* Buffer, int64_t Count) override
    {
        auto* out = static_cast<uint8_t*>(Buffer);
        int64_t done = 0;
        while (done < Count && m_Pos >= 0 && m_Pos < m_J.OldSize) {
            const bool front = m_Pos < m_J.Start;
            const int64_t n = std::min(Count - done, (front ? m_J.Start : m_J.OldSize) - m_Pos);
            const bool ok = front ? PReadAll(m_Archive, out + done, n, m_Pos)
                                  : PReadAll(m_Journal, out + done, n, kRangeHeader + m_Pos - m_J.Start);
            if (!ok)
                break;
            done += n;
            m_Pos += n;
        }
        return done;
    }
    int64_t Write(const void*, int64_t) override { return 0; }
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override
    {
        m_Pos = Origin == TSeekOrigin::soBeginning ? Offset : Origin == TSeekOrigin::soCurrent ? m_Pos + Offset
                                                                                            : m_J.OldSize + Offset;
        return m_Pos;
    }
    int64_t Size() override { return m_J.OldSize; }
    void SetSize(int64_t) override { throw EWriteError("Stream write error"); }

private:
    int m_Archive, m_Journal;
    TZARangeJournal m_J;
    int64_t m_Pos = 0;
};

}  // namespace

std::string RealFileName(const std::string& Path)
{
    if (Path.empty())
        return Path;
    if (char* real = ::realpath(Path.c_str(), nullptr)) {
        std::string r = real;
        std::free(real);
        return r;
    }
    return Path;
}

std::string JournalFileName(const std::string& RealPath)
{
    std::string name(1, '.');
    name.append(BaseNameOf(RealPath)).append(".journal");
    return (fs::path(FolderOfPath(RealPath)) / name).string();
}

TZAJournal::~TZAJournal()
{
    m_Saved.reset();
    if (m_Fd >= 0)
        ::close(m_Fd);
    if (m_Folder >= 0)
        ::close(m_Folder);
}

void TZAJournal::Create(const std::string& RealPath)
{
    m_RealPath = RealPath;
    const std::string journal = JournalFileName(RealPath);
    m_Name = BaseNameOf(journal);
    m_Folder = ::open(FolderOfPath(journal).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_Folder >= 0)
        m_Fd = ::openat(m_Folder, m_Name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (m_Fd < 0) {
        if (m_Folder >= 0)
            ::close(m_Folder);
        m_Folder = -1;
        throw EZAException(19, {journal}, "ZipArchiver");
    }
}

void TZAJournal::SyncFolder()
{
    SyncFolderFd(m_Folder);
}

int64_t TZAJournal::Base() const
{
    return m_Start - kRangeHeader;
}

void TZAJournal::Begin(const std::string& RealPath, TStream& Archive, int64_t Start)
{
    Create(RealPath);
    try {
        m_Start = Start;
        m_OldSize = Archive.Size();
        const int64_t length = std::max<int64_t>(0, m_OldSize - Start);
        std::vector<uint8_t> buf(size_t(std::min<int64_t>(kPiece, std::max<int64_t>(length, 1))));
        uint32_t crc = 0xFFFFFFFF;
        Archive.SetPosition(Start);
        for (int64_t at = 0; at < length;) {
            const int64_t n = std::min<int64_t>(int64_t(buf.size()), length - at);
            Archive.ReadBuffer(buf.data(), n);
            crc = Sum(buf.data(), size_t(n), crc);
            if (!PWriteAll(m_Fd, buf.data(), n, kRangeHeader + at))
                throw EZAException(46);
            at += n;
        }
        uint8_t h[kRangeHeader];
        std::memcpy(h, kRangeMagic, 8);
        Put64(h + 8, Start);
        Put64(h + 16, m_OldSize);
        Put64(h + 24, length);
        Put32(h + 32, crc);
        Put32(h + 36, Sum(h, 36));
        // The header goes last: until it is there the journal counts as never made.
        if (!PWriteAll(m_Fd, h, kRangeHeader, 0) || ::fdatasync(m_Fd) != 0)
            throw EZAException(46);
        SyncFolder();
        m_Saved = std::make_unique<TZAJournalFile>(m_Fd, kRangeHeader + length);
    } catch (...) {
        // The archive has not been touched: the journal is dropped.
        ::unlinkat(m_Folder, m_Name.c_str(), 0);
        ::close(m_Fd);
        ::close(m_Folder);
        m_Fd = m_Folder = -1;
        throw;
    }
}

void TZAJournal::BeginSet(const std::string& RealPath, const std::vector<std::pair<std::string, std::string>>& Renames,
                          const std::vector<std::string>& Removals)
{
    std::string body;
    auto number = [&](uint32_t v) {
        uint8_t b[4];
        Put32(b, v);
        body.append(reinterpret_cast<const char*>(b), 4);
    };
    auto text = [&](const std::string& s) {
        number(uint32_t(s.size()));
        body += s;
    };
    number(uint32_t(Renames.size()));
    for (const auto& [from, to] : Renames)
        text(from), text(to);
    number(uint32_t(Removals.size()));
    for (const std::string& r : Removals)
        text(r);
    Create(RealPath);
    uint8_t h[kSetHeader];
    std::memcpy(h, kSetMagic, 8);
    Put64(h + 8, int64_t(body.size()));
    Put32(h + 16, Sum(body.data(), body.size()));
    Put32(h + 20, Sum(h, 20));
    if (!PWriteAll(m_Fd, body.data(), int64_t(body.size()), kSetHeader) || !PWriteAll(m_Fd, h, kSetHeader, 0) ||
        ::fdatasync(m_Fd) != 0) {
        ::unlinkat(m_Folder, m_Name.c_str(), 0);
        ::close(m_Fd);
        ::close(m_Folder);
        m_Fd = m_Folder = -1;
        throw EZAException(46);
    }
    SyncFolder();
}

void TZAJournal::Finish()
{
    if (m_Fd < 0)
        return;
    m_Saved.reset();
    const bool removed = ::unlinkat(m_Folder, m_Name.c_str(), 0) == 0 || errno == ENOENT;
    SyncFolder();
    ::close(m_Fd);
    ::close(m_Folder);
    m_Fd = m_Folder = -1;
    // A journal left in place would undo the finished update at the next open.
    if (!removed)
        throw EZAException(27, {JournalFileName(m_RealPath)}, "ZipArchiver");
}

void TZAJournal::RollBack(TStream& Archive)
{
    if (m_Fd < 0 || !m_Saved)
        return;
    try {
        Archive.SetPosition(m_Start);
        const int64_t length = m_OldSize - m_Start;
        std::vector<uint8_t> buf(size_t(std::min<int64_t>(kPiece, std::max<int64_t>(length, 1))));
        for (int64_t at = 0; at < length;) {
            const int64_t n = std::min<int64_t>(int64_t(buf.size()), length - at);
            if (!PReadAll(m_Fd, buf.data(), n, kRangeHeader + at))
                throw EZAException(46);
            Archive.WriteBuffer(buf.data(), n);
            at += n;
        }
        Archive.SetSize(m_OldSize);
        const int fd = ::open(m_RealPath.c_str(), O_RDONLY | O_CLOEXEC);
        const bool synced = fd >= 0 && ::fdatasync(fd) == 0;
        if (fd >= 0)
            ::close(fd);
        if (!synced)
            throw EZAException(46);
    } catch (...) {
        // The journal stays: the next open finishes the rollback.
        m_Saved.reset();
        ::close(m_Fd);
        ::close(m_Folder);
        m_Fd = m_Folder = -1;
        throw;
    }
    Finish();
}

TZAJournalState RecoverJournal(const std::string& RealPath, TZAWriterLock& Lock)
{
    const std::string journal = JournalFileName(RealPath);
    const int folder = ::open(FolderOfPath(journal).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return jsNone;
    const std::string name = BaseNameOf(journal);
    const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const bool none = errno == ENOENT;
        ::close(folder);
        return none ? jsNone : jsLeft;
    }
    struct stat st {}, archive {};
    const bool haveArchive = ::stat(RealPath.c_str(), &archive) == 0;
    // A journal is applied only when its writer could have written the archive: this
    // user, or the archive's owner; anything else is left alone.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !haveArchive ||
        (st.st_uid != ::geteuid() && st.st_uid != archive.st_uid)) {
        ::close(fd);
        ::close(folder);
        return jsLeft;
    }
    auto drop = [&](TZAJournalState State) {
        ::close(fd);
        if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT)
            State = jsLeft;
        ::fsync(folder);
        ::close(folder);
        return State;
    };
    TZARangeJournal range;
    std::vector<std::pair<std::string, std::string>> renames;
    std::vector<std::string> removals;
    if (ReadRangeJournal(fd, int64_t(st.st_size), range)) {
        // The update never cut the archive below its start: a shorter file is not the one
        // this journal was made for.
        if (int64_t(archive.st_size) < range.Start)
            return drop(jsDiscarded);
        const int out = ::open(RealPath.c_str(), O_RDWR | O_CLOEXEC);
        bool ok = out >= 0;
        std::vector<uint8_t> buf(size_t(std::min<int64_t>(kPiece, std::max<int64_t>(range.Length, 1))));
        for (int64_t at = 0; ok && at < range.Length;) {
            const int64_t n = std::min<int64_t>(int64_t(buf.size()), range.Length - at);
            ok = PReadAll(fd, buf.data(), n, kRangeHeader + at) && PWriteAll(out, buf.data(), n, range.Start + at);
            at += n;
        }
        ok = ok && ::ftruncate(out, off_t(range.OldSize)) == 0 && ::fdatasync(out) == 0;
        if (out >= 0)
            ::close(out);
        if (!ok) {
            ::close(fd);
            ::close(folder);
            return jsLeft;
        }
        return drop(jsRecovered);
    }
    if (ReadSetJournal(fd, int64_t(st.st_size), renames, removals)) {
        bool ok = true;
        for (const auto& [from, to] : renames) {
            if (!IsRegularFile(from))
                continue;  // renamed before the interruption
            if (to == RealPath) {
                // The new last volume carries the lock from here on.
                const int lock = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
                if (lock < 0 || !TryLockFile(lock) || ::rename(from.c_str(), to.c_str()) != 0) {
                    if (lock >= 0)
                        ::close(lock);
                    ok = false;
                    continue;
                }
                Lock.Adopt(lock);
            } else if (::rename(from.c_str(), to.c_str()) != 0) {
                ok = false;
                continue;
            }
            SyncFolderOfPath(to);
        }
        for (const std::string& r : removals) {
            const bool reused = std::any_of(renames.begin(), renames.end(), [&](const auto& p) { return p.second == r; });
            if (!reused && IsRegularFile(r) && ::unlink(r.c_str()) == 0)
                SyncFolderOfPath(r);
        }
        if (!ok) {
            ::close(fd);
            ::close(folder);
            return jsLeft;
        }
        return drop(jsRecovered);
    }
    // Incomplete: the update had not touched anything yet.
    return drop(jsDiscarded);
}

std::unique_ptr<TStream> OpenJournalView(const std::string& RealPath)
{
    const std::string journal = JournalFileName(RealPath);
    const int fd = ::open(journal.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st {};
    TZARangeJournal range;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !ReadRangeJournal(fd, int64_t(st.st_size), range)) {
        ::close(fd);
        return nullptr;
    }
    const int archive = ::open(RealPath.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat a {};
    if (archive < 0 || ::fstat(archive, &a) != 0 || int64_t(a.st_size) < range.Start) {
        if (archive >= 0)
            ::close(archive);
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<TZAJournalView>(archive, fd, range);
}

}  // namespace orvane
