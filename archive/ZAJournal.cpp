#include "ZAJournal.h"

#include "LockedTemp.h"
#include "SysUtils.h"
#include "ZACrypto.h"
#include "Stream.h"
#include "ZAReadOnlyStream.h"
#include "ZAExcept.h"
#include "ZATempFiles.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace orvane {

namespace {

namespace fs = std::filesystem;

constexpr char kRangeMagic[8] = {'O', 'R', 'V', 'J', 'R', 'N', 'L', '2'};
constexpr char kSetMagic[8] = {'O', 'R', 'V', 'J', 'S', 'E', 'T', '2'};
constexpr char kPointerName[] = "user.orvane.journal";
constexpr int64_t kRangeHeader = 128;
constexpr int64_t kHeaderSummed = 88;      // the tie, checked by the header's own sum
constexpr int64_t kArmedAt = 104;          // "ARMD" once the archive has been cut
constexpr int64_t kCommittedAt = 108;      // "DONE", the new size, the new tail's sum, a sum
constexpr int64_t kSetHeader = 64;
constexpr int64_t kSample = 65536;         // bytes in front of the rewrite that tie it
constexpr int64_t kPiece = 1 << 20;
constexpr uint32_t kArmed = 0x444D5241;    // "ARMD"
constexpr uint32_t kCommitted = 0x454E4F44;  // "DONE"

void Put64(uint8_t* p, uint64_t v)
{
    StoreLittleEndian(v, p);
}
uint64_t Get64(const uint8_t* p)
{
    return LoadLittleEndian<uint64_t>(p);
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

std::string UserName(uid_t Uid)
{
    std::string name = std::to_string(Uid);
    if (const passwd* pw = ::getpwuid(Uid))
        name = std::string(pw->pw_name) + " (" + name + ")";
    return name;
}

std::string AsciiLower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return s;
}

bool AllDigits(const std::string& s, size_t Least)
{
    return s.size() >= Least && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether Name is a plain name of a folder's entry: no folder part, no "." or "..".
bool IsPlainName(const std::string& Name)
{
    return !Name.empty() && Name != "." && Name != ".." && Name.find('/') == std::string::npos &&
           Name.find('\0') == std::string::npos;
}

// A commit temporary of the last volume LastName: its prefix and six letters or digits.
bool IsCommitTempOf(const std::string& LastName, const std::string& Name)
{
    const std::string prefix = CommitTempPrefix(LastName);
    if (!IsPlainName(Name) || Name.size() != prefix.size() + 6 || Name.compare(0, prefix.size(), prefix) != 0)
        return false;
    return std::all_of(Name.begin() + long(prefix.size()), Name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// Computes the SHA-256 digest of a file's bytes [At, At + Count) through its descriptor.
bool DigestOf(int Fd, int64_t At, int64_t Count, uint8_t (&Digest)[32])
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
    std::vector<uint8_t> buf(size_t(std::min<int64_t>(kPiece, std::max<int64_t>(Count, 1))));
    for (int64_t done = 0; ok && done < Count;) {
        const int64_t n = std::min<int64_t>(int64_t(buf.size()), Count - done);
        ok = PReadAll(Fd, buf.data(), n, At + done) && EVP_DigestUpdate(ctx, buf.data(), size_t(n)) == 1;
        done += n;
    }
    unsigned len = 0;
    ok = ok && EVP_DigestFinal_ex(ctx, Digest, &len) == 1 && len == 32;
    EVP_MD_CTX_free(ctx);
    return ok;
}

// The check sum of a file's bytes [At, At + Count); 0 when they cannot all be read.
uint32_t RangeSum(int Fd, int64_t At, int64_t Count, bool& Ok)
{
    std::vector<uint8_t> buf(size_t(std::max<int64_t>(Count, 1)));
    Ok = Count <= 0 || PReadAll(Fd, buf.data(), Count, At);
    return Ok ? Sum(buf.data(), size_t(std::max<int64_t>(Count, 0))) : 0;
}

// The sum that ties a journal to the bytes in front of the rewrite.
uint32_t PrefixSum(int Fd, int64_t Start, bool& Ok)
{
    const int64_t from = std::max<int64_t>(0, Start - kSample);
    return RangeSum(Fd, from, Start - from, Ok);
}

// The sum that tells a committed archive: its last bytes.
uint32_t TailSum(int Fd, int64_t Size, bool& Ok)
{
    const int64_t from = std::max<int64_t>(0, Size - kSample);
    return RangeSum(Fd, from, Size - from, Ok);
}

// The journal's file: where it lies (its folder open, its name) and the file itself.
struct TJournalFile {
    int Folder = -1, Fd = -1;
    std::string Name, Path;
    bool ByPointer = false;  // found through the archive's extended attribute
    struct stat St {};
    ~TJournalFile()
    {
        if (Fd >= 0)
            ::close(Fd);
        if (Folder >= 0)
            ::close(Folder);
    }
};

// Opens the journal at Folder/Name: never through a link, never hanging on a pipe.
// Returns 1 found, 0 none there, -1 something there that cannot be opened (Why).
int OpenJournalAt(const std::string& Path, TJournalFile& J, std::string& Why)
{
    J.Path = Path;
    J.Name = BaseNameOf(Path);
    J.Folder = ::open(FolderOfPath(Path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (J.Folder < 0)
        return errno == ENOENT ? 0 : (Why = std::strerror(errno), -1);
    J.Fd = ::openat(J.Folder, J.Name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (J.Fd < 0) {
        if (errno == ENOENT)
            return 0;
        Why = errno == ELOOP ? "it is a symbolic link" : std::strerror(errno);
        return -1;
    }
    if (::fstat(J.Fd, &J.St) != 0 || !S_ISREG(J.St.st_mode)) {
        Why = "it is not a regular file";
        return -1;
    }
    return 1;
}

// The journal pointer of the archive open as ArchiveFd, empty when it has none.
std::string PointerOf(int ArchiveFd)
{
    char buf[4096];
    const ssize_t n = ::fgetxattr(ArchiveFd, kPointerName, buf, sizeof buf - 1);
    if (n <= 0)
        return {};
    const std::string p(buf, size_t(n));
    return p[0] == '/' && p.find('\0') == std::string::npos ? p : std::string();
}

// Finds the journal of the archive: beside it, else where the archive points.
int LocateJournal(const std::string& RealPath, int ArchiveFd, TJournalFile& J, std::string& Why)
{
    const int beside = OpenJournalAt(JournalFileName(RealPath), J, Why);
    if (beside != 0)
        return beside;
    const std::string pointer = PointerOf(ArchiveFd);
    if (pointer.empty())
        return 0;
    TJournalFile other;
    const int found = OpenJournalAt(pointer, other, Why);
    if (found != 0) {
        std::swap(J.Folder, other.Folder);
        std::swap(J.Fd, other.Fd);
        J.Name = other.Name, J.Path = other.Path, J.St = other.St;
        J.ByPointer = true;
    }
    return found;
}

void SyncFd(int Fd)
{
    if (Fd >= 0)
        ::fsync(Fd);
}

// Removes the journal's name when it still leads to the journal's file; synced.
bool RemoveJournal(TJournalFile& J, int ArchiveFd)
{
    struct stat now {};
    if (::fstatat(J.Folder, J.Name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && SameInode(now, J.St) &&
        ::unlinkat(J.Folder, J.Name.c_str(), 0) != 0 && errno != ENOENT)
        return false;
    SyncFd(J.Folder);
    if (ArchiveFd >= 0 && !PointerOf(ArchiveFd).empty())
        ::fremovexattr(ArchiveFd, kPointerName);
    return true;
}

// Moves a damaged journal aside under a name that says so; never replaces a file.
std::string MoveAside(TJournalFile& J)
{
    struct stat now {};
    if (::fstatat(J.Folder, J.Name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !SameInode(now, J.St))
        return {};
    for (int n = 0; n < 100; ++n) {
        std::string to = J.Name + ".damaged";
        if (n > 0)
            to.append(1, '-').append(std::to_string(n));
        if (::renameat2(J.Folder, J.Name.c_str(), J.Folder, to.c_str(), RENAME_NOREPLACE) == 0) {
            SyncFd(J.Folder);
            return (fs::path(FolderOfPath(J.Path)) / to).string();
        }
        if (errno != EEXIST)
            break;
    }
    return {};
}

// A range journal as found on disk.
struct TRangeJournal {
    int64_t Start = 0, OldSize = 0, Length = 0;
    uint64_t Dev = 0, Ino = 0;
    uint32_t Uid = 0, Prefix = 0;
    uint8_t Digest[32] = {};
    bool Armed = false, Committed = false;
    int64_t NewSize = 0;
    uint32_t NewTail = 0;
};

enum THeader { hNone, hIncomplete, hDamaged, hRange, hSet };

// What the journal's first bytes say it is.
THeader ReadHeaderKind(const TJournalFile& J, uint8_t (&h)[kRangeHeader])
{
    const int64_t size = int64_t(J.St.st_size);
    std::memset(h, 0, sizeof h);
    const int64_t n = std::min<int64_t>(size, kRangeHeader);
    if (n > 0 && !PReadAll(J.Fd, h, n, 0))
        return hDamaged;
    // The header is written last: a journal without one was never complete, and the
    // archive was not touched yet.
    if (std::all_of(h, h + 8, [](uint8_t b) { return b == 0; }))
        return hIncomplete;
    if (std::memcmp(h, kRangeMagic, 8) == 0)
        return hRange;
    if (std::memcmp(h, kSetMagic, 8) == 0)
        return hSet;
    return hDamaged;
}

// Reads a range journal: False when it is damaged (a wrong sum, a body of another length,
// a digest that does not match).
bool ReadRangeJournal(const TJournalFile& J, const uint8_t (&h)[kRangeHeader], TRangeJournal& R)
{
    if (J.St.st_size < kRangeHeader || Get32(h + kHeaderSummed) != Sum(h, size_t(kHeaderSummed)))
        return false;
    R.Start = int64_t(Get64(h + 8)), R.OldSize = int64_t(Get64(h + 16)), R.Length = int64_t(Get64(h + 24));
    R.Dev = Get64(h + 32), R.Ino = Get64(h + 40);
    R.Uid = Get32(h + 48), R.Prefix = Get32(h + 52);
    std::memcpy(R.Digest, h + 56, 32);
    if (R.Start < 0 || R.Length < 0 || R.OldSize < R.Start || R.OldSize - R.Start != R.Length ||
        int64_t(J.St.st_size) - kRangeHeader != R.Length)
        return false;
    uint8_t digest[32];
    if (!DigestOf(J.Fd, kRangeHeader, R.Length, digest) || std::memcmp(digest, R.Digest, 32) != 0)
        return false;
    R.Armed = Get32(h + kArmedAt) == kArmed;
    R.Committed = Get32(h + kCommittedAt) == kCommitted && Get32(h + 124) == Sum(h + kCommittedAt, 16);
    R.NewSize = int64_t(Get64(h + 112));
    R.NewTail = Get32(h + 120);
    return true;
}

// Compares the archive's bytes from Start with the journal's saved bytes.
bool ArchiveHoldsSaved(int ArchiveFd, int JournalFd, const TRangeJournal& R)
{
    std::vector<uint8_t> a(size_t(std::min<int64_t>(kPiece, std::max<int64_t>(R.Length, 1)))), j(a.size());
    for (int64_t at = 0; at < R.Length;) {
        const int64_t n = std::min<int64_t>(int64_t(a.size()), R.Length - at);
        if (!PReadAll(ArchiveFd, a.data(), n, R.Start + at) || !PReadAll(JournalFd, j.data(), n, kRangeHeader + at) ||
            std::memcmp(a.data(), j.data(), size_t(n)) != 0)
            return false;
        at += n;
    }
    return true;
}

// Writes the journal's saved bytes back over the archive from Start, cuts the archive to
// its old size and syncs it; False when any of it fails.
bool PutSavedBack(int JournalFd, int ArchiveFd, int64_t Start, int64_t OldSize)
{
    const int64_t length = OldSize - Start;
    std::vector<uint8_t> buf(size_t(std::min<int64_t>(kPiece, std::max<int64_t>(length, 1))));
    for (int64_t at = 0; at < length;) {
        const int64_t n = std::min<int64_t>(int64_t(buf.size()), length - at);
        if (!PReadAll(JournalFd, buf.data(), n, kRangeHeader + at) || !PWriteAll(ArchiveFd, buf.data(), n, Start + at))
            return false;
        at += n;
    }
    return ::ftruncate(ArchiveFd, off_t(OldSize)) == 0 && ::fdatasync(ArchiveFd) == 0;
}

// How a sound range journal stands to the archive it names.
enum TMatch {
    mForeign,    // another file, or the archive as someone else changed it: never applied
    mUntouched,  // the archive is as it was before the update: nothing to undo
    mComplete,   // the archive is as the committed update left it: nothing to undo
    mTorn        // the update was under way: the saved bytes go back
};

TMatch MatchArchive(const TRangeJournal& R, int ArchiveFd, int JournalFd, const struct stat& A, std::string& Why)
{
    if (uint64_t(A.st_dev) != R.Dev || uint64_t(A.st_ino) != R.Ino) {
        Why = "it was made for another file";
        return mForeign;
    }
    const int64_t size = int64_t(A.st_size);
    bool ok = false;
    if (size < R.Start || PrefixSum(ArchiveFd, R.Start, ok) != R.Prefix || !ok) {
        Why = "the archive has changed in front of the update it records";
        return mForeign;
    }
    if (R.Committed) {
        if (size == R.NewSize && TailSum(ArchiveFd, size, ok) == R.NewTail && ok)
            return mComplete;
        Why = "the archive has changed since the update it records was committed";
        return mForeign;
    }
    if (R.Armed)
        return mTorn;
    // Made but not armed: the archive is untouched, or cut where the update starts (the
    // writer ended between the cut and the mark); anything else is someone else's change.
    if (size == R.Start && size != R.OldSize)
        return mTorn;
    if (size == R.OldSize && ArchiveHoldsSaved(ArchiveFd, JournalFd, R))
        return mUntouched;
    Why = "the archive was changed by another program after the update began";
    return mForeign;
}

// The archive as it was: its unchanged bytes up to the start of the rewrite, then the
// bytes the journal saved.
class TZAJournalView : public TZAReadOnlyStream {
public:
    TZAJournalView(int Archive, int Journal, const TRangeJournal& J)
        : TZAReadOnlyStream(J.OldSize), m_Archive(Archive), m_Journal(Journal), m_J(J)
    {
    }
    ~TZAJournalView() override { ::close(m_Journal); }

private:
    int64_t ReadPiece(int64_t Pos, uint8_t* Out, int64_t Count) override
    {
        const bool front = Pos < m_J.Start;
        const int64_t n = std::min(Count, (front ? m_J.Start : m_J.OldSize) - Pos);
        const bool ok = front ? PReadAll(m_Archive, Out, n, Pos)
                              : PReadAll(m_Journal, Out, n, kRangeHeader + Pos - m_J.Start);
        return ok ? n : 0;
    }
    int m_Archive, m_Journal;
    TRangeJournal m_J;
};

// The renames and removals of a set's journal, when it is complete; Dev/Ino: the old and
// the new last volume.
bool ReadSetJournal(const TJournalFile& J, std::vector<std::pair<std::string, std::string>>& Renames,
                    std::vector<std::string>& Removals, uint64_t (&Ids)[4])
{
    uint8_t h[kSetHeader];
    const int64_t fileSize = int64_t(J.St.st_size);
    if (fileSize < kSetHeader || !PReadAll(J.Fd, h, kSetHeader, 0) || Get32(h + 56) != Sum(h, 56))
        return false;
    const int64_t length = int64_t(Get64(h + 8));
    if (length != fileSize - kSetHeader || length > (int64_t(1) << 24))
        return false;
    for (int i = 0; i < 4; ++i)
        Ids[i] = Get64(h + 24 + 8 * i);
    std::string body(size_t(length), '\0');
    if (!PReadAll(J.Fd, body.data(), length, kSetHeader) || Get32(h + 16) != Sum(body.data(), body.size()))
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

bool IsRegularFileAt(int Folder, const std::string& Name, struct stat* St = nullptr)
{
    struct stat st {};
    const bool ok = ::fstatat(Folder, Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    if (St)
        *St = st;
    return ok;
}

// Finishes a set's renames. Every name must be one of the set's: a temporary of its last
// volume becoming one of its volumes; only volumes of the set go.
TZAJournalFinding FinishSet(const std::string& RealPath, TZAWriterLock& Lock, TJournalFile& J, const struct stat& Archive)
{
    TZAJournalFinding f;
    std::vector<std::pair<std::string, std::string>> renames;
    std::vector<std::string> removals;
    uint64_t ids[4] = {};
    const std::string last = BaseNameOf(RealPath);
    auto keep = [&](const std::string& Why) {
        f.Kind = TZAJournalFinding::jfKept;
        f.Unfinished = true;
        f.Note = "the journal \"" + J.Path + "\" was left in place, not applied: " + Why;
        return f;
    };
    if (!ReadSetJournal(J, renames, removals, ids)) {
        const std::string aside = MoveAside(J);
        f.Kind = TZAJournalFinding::jfDamaged;
        f.Note = "the journal \"" + J.Path + "\" is damaged" +
                 (aside.empty() ? std::string(" and was left in place") : "; it was moved to \"" + aside + "\"");
        f.Unfinished = aside.empty();
        return f;
    }
    const bool oldLast = uint64_t(Archive.st_dev) == ids[0] && uint64_t(Archive.st_ino) == ids[1];
    const bool newLast = uint64_t(Archive.st_dev) == ids[2] && uint64_t(Archive.st_ino) == ids[3];
    if (!oldLast && !newLast)
        return keep("it was made for another file");
    for (const auto& [from, to] : renames)
        if (!IsCommitTempOf(last, from) || !(to == last || IsVolumeNameOf(last, to)))
            return keep("it names \"" + (IsCommitTempOf(last, from) ? to : from) + "\", which is no volume of this set");
    for (const std::string& r : removals)
        if (!IsVolumeNameOf(last, r) || r == last)
            return keep("it names \"" + r + "\", which is no volume of this set");
    const uid_t me = ::geteuid();
    bool ok = true;
    for (const auto& [from, to] : renames) {
        struct stat st {};
        if (!IsRegularFileAt(J.Folder, from, &st))
            continue;  // renamed before the interruption
        if (st.st_uid != me) {
            ok = false;
            continue;
        }
        if (to == last) {
            // The new last volume carries the lock from here on.
            const int lock = ::openat(J.Folder, from.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
            struct stat own {};
            if (lock < 0 || ::fstat(lock, &own) != 0 || uint64_t(own.st_dev) != ids[2] || uint64_t(own.st_ino) != ids[3] ||
                !TryLockFile(lock) || ::renameat(J.Folder, from.c_str(), J.Folder, to.c_str()) != 0) {
                if (lock >= 0)
                    ::close(lock);
                ok = false;
                continue;
            }
            Lock.Adopt(lock);
        } else if (::renameat(J.Folder, from.c_str(), J.Folder, to.c_str()) != 0) {
            ok = false;
            continue;
        }
        SyncFd(J.Folder);
    }
    for (const std::string& r : removals) {
        struct stat st {};
        const bool reused = std::any_of(renames.begin(), renames.end(), [&](const auto& p) { return p.second == r; });
        if (!reused && IsRegularFileAt(J.Folder, r, &st) && st.st_uid == me && ::unlinkat(J.Folder, r.c_str(), 0) == 0)
            SyncFd(J.Folder);
    }
    if (!ok)
        return keep("its volumes could not all be renamed");
    if (!RemoveJournal(J, -1))
        return keep("it could not be removed");
    f.Kind = TZAJournalFinding::jfRecovered;
    return f;
}

std::string OwnerNote(const std::string& Journal, uid_t Owner)
{
    return "an update of the archive is unfinished (journal \"" + Journal + "\"); only its owner, user " +
           UserName(Owner) + ", can finish it by opening the archive";
}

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

bool IsVolumeNameOf(const std::string& LastName, const std::string& Name)
{
    if (!IsPlainName(Name))
        return false;
    const std::string last = AsciiLower(BaseNameOf(LastName)), name = AsciiLower(Name);
    if (name == last)
        return true;
    const fs::path p(last);
    const std::string stem = p.stem().string(), ext = p.extension().string();
    if (name.size() <= stem.size() || name.compare(0, stem.size(), stem) != 0)
        return false;
    const std::string rest = name.substr(stem.size());
    // STEM.z01, STEM.f01 (classic numbering), STEM_001.EXT (advanced), STEM.exe (a
    // self-extracting first volume), STEM.zip / STEM.za (the last one behind a stub).
    if (rest.size() >= 4 && rest[0] == '.' && (rest[1] == 'z' || rest[1] == 'f') && AllDigits(rest.substr(2), 2))
        return true;
    if (rest == ".exe" || rest == ".zip" || rest == ".za")
        return true;
    if (rest.size() > 4 && rest[0] == '_') {
        const size_t dot = rest.find('.');
        const std::string digits = rest.substr(1, dot == std::string::npos ? std::string::npos : dot - 1);
        const std::string tail = dot == std::string::npos ? std::string() : rest.substr(dot);
        return AllDigits(digits, 3) && (tail == ext || tail == ".exe");
    }
    return false;
}

TZAJournal::~TZAJournal()
{
    m_Saved.reset();
    if (m_Fd >= 0)
        ::close(m_Fd);
    if (m_Folder >= 0)
        ::close(m_Folder);
}

void TZAJournal::Drop()
{
    m_Saved.reset();
    if (m_Fd >= 0)
        ::close(m_Fd);
    if (m_Folder >= 0)
        ::close(m_Folder);
    m_Fd = m_Folder = -1;
}

void TZAJournal::Create(const std::string& RealPath, const struct stat& Archive, const std::string& TempFolder,
                        bool PointFromArchive)
{
    auto fail = [&](const std::string& Path, const std::string& Why) {
        Drop();
        throw EZAException(19, {Path}, "ZipArchiver").Because(Why);
    };
    m_Path = JournalFileName(RealPath);
    m_Name = BaseNameOf(m_Path);
    m_Folder = ::open(FolderOfPath(m_Path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_Folder >= 0)
        m_Fd = ::openat(m_Folder, m_Name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    const int besideErr = errno;
    bool inTemp = false;
    if (m_Fd < 0 && besideErr == EEXIST)
        fail(m_Path, "a journal of an unfinished update is in the way");
    if (m_Fd < 0 && (besideErr == EACCES || besideErr == EPERM || besideErr == EROFS)) {
        // The archive's folder cannot be written: the journal goes to the temporary folder
        // and the archive names it.
        if (m_Folder >= 0)
            ::close(m_Folder);
        m_Folder = -1;
        m_Name = ".orvane-" + std::to_string(uint64_t(Archive.st_dev)) + "-" + std::to_string(uint64_t(Archive.st_ino)) +
                 ".journal";
        m_Path = (fs::absolute(fs::path(TempFolder)) / m_Name).string();
        m_Folder = ::open(TempFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (m_Folder < 0)
            fail(m_Path, std::strerror(errno));
        m_Fd = ::openat(m_Folder, m_Name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (m_Fd < 0)
            fail(m_Path, errno == EEXIST ? "a journal of an unfinished update is in the way" : std::strerror(errno));
        PointFromArchive = inTemp = true;
    } else if (m_Fd < 0) {
        fail(m_Path, std::strerror(besideErr));
    }
    // Whoever may read the archive may read what it held; the archive's owner may finish
    // the update.
    struct stat own {};
    ::fstat(m_Fd, &own);
    mode_t mode = 0600 | (Archive.st_mode & 0004);
    const uid_t uid = ::geteuid() == 0 ? Archive.st_uid : uid_t(-1);
    if (::fchown(m_Fd, uid, Archive.st_gid) == 0 || own.st_gid == Archive.st_gid)
        mode |= Archive.st_mode & 0040;
    else if (uid != uid_t(-1))
        (void)::fchown(m_Fd, uid, gid_t(-1));
    ::fchmod(m_Fd, mode);
    if (PointFromArchive) {
        if (::fsetxattr(m_ArchiveFd, kPointerName, m_Path.data(), m_Path.size(), 0) == 0) {
            m_Pointer = true;
            ::fsync(m_ArchiveFd);  // found through the archive after a power loss too
        } else if (inTemp) {
            const std::string why = std::strerror(errno);
            ::unlinkat(m_Folder, m_Name.c_str(), 0);
            fail(m_Path, "the archive's folder cannot be written, and the archive cannot name a journal elsewhere: " + why);
        }
        // (Another name of the archive then finds no journal: it finds the archive cut,
        // which no update takes for an archive.)
    }
}

int64_t TZAJournal::Base() const
{
    return m_Start - kRangeHeader;
}

void TZAJournal::Begin(const std::string& RealPath, int ArchiveFd, int64_t Start, const std::string& TempFolder)
{
    struct stat a {};
    if (::fstat(ArchiveFd, &a) != 0)
        throw EZAException(46);
    m_ArchiveFd = ArchiveFd;
    Create(RealPath, a, TempFolder, a.st_nlink > 1);
    try {
        m_Start = Start;
        m_OldSize = int64_t(a.st_size);
        const int64_t length = std::max<int64_t>(0, m_OldSize - Start);
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
        std::vector<uint8_t> buf(size_t(std::min<int64_t>(kPiece, std::max<int64_t>(length, 1))));
        for (int64_t at = 0; ok && at < length;) {
            const int64_t n = std::min<int64_t>(int64_t(buf.size()), length - at);
            ok = PReadAll(ArchiveFd, buf.data(), n, Start + at) && EVP_DigestUpdate(ctx, buf.data(), size_t(n)) == 1 &&
                 PWriteAll(m_Fd, buf.data(), n, kRangeHeader + at);
            at += n;
        }
        uint8_t h[kRangeHeader] = {};
        unsigned len = 0;
        ok = ok && EVP_DigestFinal_ex(ctx, h + 56, &len) == 1;
        EVP_MD_CTX_free(ctx);
        bool sampled = false;
        const uint32_t prefix = PrefixSum(ArchiveFd, Start, sampled);
        if (!ok || !sampled)
            throw EZAException(46);
        std::memcpy(h, kRangeMagic, 8);
        Put64(h + 8, uint64_t(Start));
        Put64(h + 16, uint64_t(m_OldSize));
        Put64(h + 24, uint64_t(length));
        Put64(h + 32, uint64_t(a.st_dev));
        Put64(h + 40, uint64_t(a.st_ino));
        Put32(h + 48, uint32_t(a.st_uid));
        Put32(h + 52, prefix);
        Put32(h + kHeaderSummed, Sum(h, size_t(kHeaderSummed)));
        // The header goes last: until it is there the journal counts as never made.
        if (!PWriteAll(m_Fd, h, kRangeHeader, 0) || ::fdatasync(m_Fd) != 0)
            throw EZAException(46);
        SyncFd(m_Folder);
        m_Saved = std::make_unique<TFileStream>(m_Fd, m_Path, true);
    } catch (...) {
        // The archive has not been touched: the journal is dropped.
        ::unlinkat(m_Folder, m_Name.c_str(), 0);
        if (m_Pointer)
            ::fremovexattr(m_ArchiveFd, kPointerName);
        Drop();
        throw;
    }
}

void TZAJournal::Arm()
{
    uint8_t b[4];
    Put32(b, kArmed);
    // On disk before any new byte of the archive can be: after a power loss, an unarmed
    // journal beside an archive that is neither cut nor as it was is someone else's change.
    if (m_Fd >= 0 && (!PWriteAll(m_Fd, b, 4, kArmedAt) || ::fdatasync(m_Fd) != 0))
        throw EZAException(46);
}

void TZAJournal::MarkCommitted()
{
    if (m_Fd < 0)
        return;
    struct stat a {};
    bool ok = ::fstat(m_ArchiveFd, &a) == 0;
    uint8_t b[20];
    Put32(b, kCommitted);
    Put64(b + 4, uint64_t(a.st_size));
    Put32(b + 12, ok ? TailSum(m_ArchiveFd, int64_t(a.st_size), ok) : 0);
    Put32(b + 16, Sum(b, 16));
    // Without the mark the journal still undoes the update: a failure here costs nothing.
    if (ok)
        (void)PWriteAll(m_Fd, b, 20, kCommittedAt);
}

void TZAJournal::BeginSet(const std::string& RealPath, const struct stat& OldLast, const struct stat& NewLast,
                          const std::vector<std::pair<std::string, std::string>>& Renames,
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
    m_ArchiveFd = -1;
    Create(RealPath, OldLast, FolderOfPath(RealPath), false);
    uint8_t h[kSetHeader] = {};
    std::memcpy(h, kSetMagic, 8);
    Put64(h + 8, body.size());
    Put32(h + 16, Sum(body.data(), body.size()));
    Put64(h + 24, uint64_t(OldLast.st_dev));
    Put64(h + 32, uint64_t(OldLast.st_ino));
    Put64(h + 40, uint64_t(NewLast.st_dev));
    Put64(h + 48, uint64_t(NewLast.st_ino));
    Put32(h + 56, Sum(h, 56));
    if (!PWriteAll(m_Fd, body.data(), int64_t(body.size()), kSetHeader) || !PWriteAll(m_Fd, h, kSetHeader, 0) ||
        ::fdatasync(m_Fd) != 0) {
        ::unlinkat(m_Folder, m_Name.c_str(), 0);
        Drop();
        throw EZAException(46);
    }
    SyncFd(m_Folder);
}

void TZAJournal::Finish()
{
    if (m_Fd < 0)
        return;
    m_Saved.reset();
    const bool removed = ::unlinkat(m_Folder, m_Name.c_str(), 0) == 0 || errno == ENOENT;
    SyncFd(m_Folder);
    if (m_Pointer && removed)
        ::fremovexattr(m_ArchiveFd, kPointerName);
    Drop();
    // A journal left in place would undo the finished update at the next open.
    if (!removed)
        throw EZAException(27, {m_Path}, "ZipArchiver");
}

void TZAJournal::RollBack()
{
    if (m_Fd < 0 || !m_Saved)
        return;
    if (!PutSavedBack(m_Fd, m_ArchiveFd, m_Start, m_OldSize)) {
        // The journal stays: the next open finishes the rollback.
        Drop();
        throw EZAException(46);
    }
    Finish();
}

bool HasJournal(const std::string& RealPath, int ArchiveFd)
{
    TJournalFile j;
    std::string why;
    return LocateJournal(RealPath, ArchiveFd, j, why) != 0;
}

TZAJournalFinding RecoverJournal(const std::string& RealPath, int ArchiveFd, TZAWriterLock& Lock)
{
    TZAJournalFinding f;
    TJournalFile j;
    std::string why;
    const int found = LocateJournal(RealPath, ArchiveFd, j, why);
    if (found == 0)
        return f;
    struct stat a {};
    ::fstat(ArchiveFd, &a);
    f.Kind = TZAJournalFinding::jfKept;
    if (found < 0) {
        f.Unfinished = true;
        f.Note = "the journal \"" + j.Path + "\" was left in place, not applied: " + why;
        return f;
    }
    const uid_t me = ::geteuid();
    const bool owner = me == a.st_uid && j.St.st_uid == a.st_uid;
    if (!owner) {
        // Never applied by anyone else, root included: the bytes it writes and the names
        // it touches are its maker's choice.
        f.Unfinished = true;
        f.Note = j.St.st_uid == a.st_uid ? OwnerNote(j.Path, a.st_uid)
                                         : "the journal \"" + j.Path + "\" (of user " + UserName(j.St.st_uid) +
                                               ") was left in place, not applied: it is not the archive owner's";
        return f;
    }
    uint8_t h[kRangeHeader];
    const THeader kind = ReadHeaderKind(j, h);
    // A journal with nothing to undo goes.
    auto discard = [&] {
        if (!RemoveJournal(j, ArchiveFd)) {
            f.Unfinished = true;
            f.Note = "the journal \"" + j.Path + "\" could not be removed";
            return f;
        }
        f.Kind = TZAJournalFinding::jfDiscarded;
        return f;
    };
    if (kind == hIncomplete)
        return discard();  // never complete: the update had not touched anything yet
    if (kind == hSet)
        return FinishSet(RealPath, Lock, j, a);
    TRangeJournal r;
    if (kind != hRange || !ReadRangeJournal(j, h, r)) {
        const std::string aside = MoveAside(j);
        f.Kind = aside.empty() ? TZAJournalFinding::jfKept : TZAJournalFinding::jfDamaged;
        f.Unfinished = aside.empty();
        f.Note = "the journal \"" + j.Path + "\" is damaged and was not applied" +
                 (aside.empty() ? std::string("; it was left in place") : "; it was moved to \"" + aside + "\"");
        return f;
    }
    const TMatch match = MatchArchive(r, ArchiveFd, j.Fd, a, why);
    if (match == mForeign) {
        f.Unfinished = true;
        f.Note = "the journal \"" + j.Path + "\" was left in place, not applied: " + why;
        return f;
    }
    if (match == mTorn) {
        // Readers of other processes wait while the saved bytes go back.
        TZACommitLock commit;
        commit.Acquire(ArchiveFd, r.Start);
        const bool ok = PutSavedBack(j.Fd, ArchiveFd, r.Start, r.OldSize) && ArchiveHoldsSaved(ArchiveFd, j.Fd, r) &&
                        RemoveJournal(j, ArchiveFd);
        if (!ok) {
            f.Unfinished = true;
            f.Note = "the journal \"" + j.Path + "\" could not be applied: " + std::strerror(errno);
            return f;
        }
        f.Kind = TZAJournalFinding::jfRecovered;
        return f;
    }
    return discard();  // the archive is as it was, or as the committed update left it
}

std::unique_ptr<TStream> OpenJournalView(const std::string& RealPath, int ArchiveFd, TZAJournalFinding& Finding)
{
    Finding = {};
    TJournalFile j;
    std::string why;
    const int found = LocateJournal(RealPath, ArchiveFd, j, why);
    if (found == 0)
        return nullptr;
    Finding.Kind = TZAJournalFinding::jfKept;
    Finding.Unfinished = true;
    struct stat a {};
    ::fstat(ArchiveFd, &a);
    if (found < 0) {
        Finding.Note = "the journal \"" + j.Path + "\" was not read: " + why;
        return nullptr;
    }
    if (j.St.st_uid != a.st_uid) {
        Finding.Note = "the journal \"" + j.Path + "\" (of user " + UserName(j.St.st_uid) +
                       ") was not read: it is not the archive owner's";
        return nullptr;
    }
    uint8_t h[kRangeHeader];
    const THeader kind = ReadHeaderKind(j, h);
    TRangeJournal r;
    if (kind == hIncomplete) {
        Finding.Unfinished = false;
        return nullptr;  // the archive was not touched yet
    }
    if (kind == hSet) {
        Finding.Note = OwnerNote(j.Path, a.st_uid);
        return nullptr;
    }
    if (kind != hRange || !ReadRangeJournal(j, h, r)) {
        Finding.Note = "the journal \"" + j.Path + "\" is damaged and was not read";
        return nullptr;
    }
    const TMatch match = MatchArchive(r, ArchiveFd, j.Fd, a, why);
    if (match == mForeign) {
        Finding.Note = "the journal \"" + j.Path + "\" was not read: " + why;
        return nullptr;
    }
    if (match != mTorn) {
        Finding = {};
        return nullptr;  // the archive is whole as it stands
    }
    Finding.Note = "the archive is read as it was before an unfinished update; " + OwnerNote(j.Path, a.st_uid);
    Finding.Unfinished = false;
    const int fd = j.Fd;
    j.Fd = -1;
    return std::make_unique<TZAJournalView>(ArchiveFd, fd, r);
}

}  // namespace orvane
