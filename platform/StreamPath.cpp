/*
 * Reads, replaces and deletes regular files and named streams, the latter addressed as
 * "file:name". A replacement runs through TStreamWriter: Open finds the target, opens its folder,
 * takes a lock file beside it, sweeps leftovers and creates a temporary; Write fills it; Commit
 * syncs it, renames it over the target and syncs the folder. Where the file system refuses the
 * temporary or the rename in certain ways, the bytes go into the target itself. DeleteStream works
 * under the same lock, and a process-wide list of held locks stops a thread from waiting for
 * itself.
 */
#include "StreamPath.h"

#include "SysUtils.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <random>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace orvane {

namespace {

// Reads errno, so it has to be called before a close or an unlink can overwrite the cause.
std::string sysError(const char* what, const std::string& path)
{
    return std::string(what) + " \"" + path + "\": " + std::strerror(errno);
}

// Callers may pass null when they do not want the message; it is then dropped.
void setError(std::string* error, std::string msg)
{
    if (error)
        *error = std::move(msg);
}

// Writes all bytes to an open descriptor, retrying short writes.
bool writeAll(int fd, const char* p, size_t size)
{
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Only an interrupted call is repeated. On false, errno still holds the cause for the caller's
// message.
bool fsyncRetrying(int fd)
{
    while (::fsync(fd) != 0)
        if (errno != EINTR)
            return false;
    return true;
}

// Real NTFS streams can be neither renamed nor named after another stream: errors
// that say so send a write into the stream itself.
bool streamSemantics(int err)
{
    // Errors outside this list, such as ENOSPC or EACCES, are real failures and never lead to
    // writing in place.
    return err == EXDEV || err == ENOTSUP || err == EINVAL || err == EPERM || err == EOPNOTSUPP;
}

// "is a pipe" and the like, for a target that is no regular file.
std::string notRegularFile(const std::string& path, mode_t mode, bool viaLink)
{
    const char* kind = S_ISDIR(mode)                     ? "a folder"
                       : S_ISFIFO(mode)                  ? "a pipe"
                       : S_ISCHR(mode) || S_ISBLK(mode)  ? "a device"
                       : S_ISSOCK(mode)                  ? "a socket"
                       : S_ISLNK(mode)                   ? "a link"
                                                         : "a special file";
    // The message names the path as the caller gave it, so a link to a folder reads "leads to a
    // folder" instead of naming a path the caller never used.
    return "\"" + path + "\" " + (viaLink ? "leads to " : "is ") + kind +
           ", not a regular file: it is left as it is";
}

// ".tmp" + PID + "-" + RANDOM, or ".lock", behind the writers' own names.
constexpr size_t kSuffixRoom = 32;
// Longest file name, in bytes, that the writers' own files may reach, suffix included.
constexpr size_t kNameMax = 255;

// FNV-1a: a short mark of a name that is too long to carry a suffix.
uint64_t nameMark(const std::string& s)
{
    uint64_t h = 14695981039346656037ull;
    for (const char c : s) {
        // The cast keeps the mark the same whether char is signed or not; a negative char would
        // otherwise flip the upper bits too. The multiplication wraps modulo 2^64.
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ull;
    }
    return h;
}

// What the writers' own files beside `name` are named after: the name itself, or its
// start and a mark of the whole where the name leaves no room for a suffix.
std::string ownFileStem(const std::string& name)
{
    // Names of up to 223 bytes are used as they are (223 + 32 = 255). The longest suffix is far
    // below 32: ".tmp", a ten-digit PID, a dash and a ten-digit number make 25.
    if (name.size() + kSuffixRoom <= kNameMax)
        return name;
    char mark[24];
    std::snprintf(mark, sizeof mark, "~%016llx", static_cast<unsigned long long>(nameMark(name)));
    // The mark is "~" and 16 hex digits, 17 bytes, so a longer name keeps its first 206 bytes and
    // the stem is again 223. The result depends on the name alone: every writer of a target must
    // arrive at the same lock name.
    return name.substr(0, kNameMax - kSuffixRoom - 17) + mark;
}

// An empty range is no number, so a name with nothing before or after the dash is rejected.
bool allDigits(const char* p, const char* end)
{
    return p < end && std::all_of(p, end, [](char c) { return c >= '0' && c <= '9'; });
}

// head + PID + "-" + RANDOM.
bool isOwnTemporary(const std::string& name, const std::string& head)
{
    // With the head "a.tmp", the name "a.tmp12-34" matches, while "a.tmp12", "a.tmp-34" and
    // "a.tmp1-2-3" do not. The match is strict because sweep deletes what passes it.
    if (name.size() <= head.size() || name.compare(0, head.size(), head) != 0)
        return false;
    const char* rest = name.data() + head.size();
    const char* end = name.data() + name.size();
    const char* dash = std::find(rest, end, '-');
    return dash != end && allDigits(rest, dash) && allDigits(dash + 1, end);
}

std::mutex& temporarySuffixMutex()
{
    static std::mutex m;
    return m;
}
// Callers hold temporarySuffixMutex while they use the queue.
std::deque<std::string>& temporarySuffixesForTest()
{
    static std::deque<std::string> q;
    return q;
}

std::string nextTemporarySuffix()
{
    {
        std::lock_guard guard(temporarySuffixMutex());
        auto& q = temporarySuffixesForTest();
        // Suffixes queued by a test are used up first, in their order; once the queue is empty the
        // random ones take over.
        if (!q.empty()) {
            std::string s = std::move(q.front());
            q.pop_front();
            return s;
        }
    }
    // The PID and a random number make a clash unlikely but not impossible; createTemporary copes
    // with one by trying another name.
    std::random_device rd;
    return std::to_string(::getpid()) + "-" + std::to_string(rd());
}

// The stream locks this process holds, and which thread holds each: a thread that asks
// again for a lock it holds would wait for itself for ever.
struct THeldStreamLock {
    // Device and inode identify the folder however its path was spelled, so two spellings of one
    // target are seen as the same lock.
    dev_t dev;
    ino_t ino;
    // Name of the lock file, not of the target.
    std::string name;
    std::thread::id thread;
    // The writer that owns the entry; it is only compared, and release finds the entry by it.
    const void* holder;
};
std::mutex& heldStreamLockMutex()
{
    static std::mutex m;
    return m;
}
// Callers hold heldStreamLockMutex while they use the list.
std::vector<THeldStreamLock>& heldStreamLocks()
{
    static std::vector<THeldStreamLock> held;
    return held;
}

}  // namespace

namespace detail {
void SetTemporarySuffixesForTest(const std::vector<std::string>& suffixes)
{
    std::lock_guard guard(temporarySuffixMutex());
    // Replaces whatever was still queued; an empty list brings back random suffixes.
    temporarySuffixesForTest().assign(suffixes.begin(), suffixes.end());
}
}  // namespace detail

std::string StreamPath(const std::string& file, const std::string& name)
{
    // "a.txt" and "s" give "a.txt:s".
    return file + ":" + name;
}

bool StreamExists(const std::string& streamPath)
{
    struct stat st{};
    // stat follows links, so a link to a regular file counts as existing. A failed look, for
    // whatever reason, counts as absent.
    return ::stat(streamPath.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Returns -1 when there is no regular file to measure, which keeps that apart from an empty one at
// 0.
int64_t StreamSize(const std::string& streamPath)
{
    struct stat st{};
    if (::stat(streamPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return static_cast<int64_t>(st.st_size);
}

int OpenRegularFile(const std::string& path, std::string& reason)
{
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a pipe, and O_NOCTTY
    // keeps a terminal from becoming the process's own. The type is then checked on the
    // descriptor, so what was examined is what gets read.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    struct stat st{};
    if (fd >= 0 && ::fstat(fd, &st) != 0) {
        // close may change errno, so the cause is carried around it.
        const int err = errno;
        ::close(fd);
        fd = -1;
        errno = err;
    }
    if (fd < 0) {
        const int err = errno;
        reason = std::strerror(err);
        errno = err;
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        reason = S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file";
        ::close(fd);
        // Zero tells the caller that the open itself worked but the kind of file was refused;
        // ReadStream picks its wording by it.
        errno = 0;
        return -1;
    }
    return fd;
}

// An empty stream gives an empty string; nullopt means failure only. Bytes read before an error
// are discarded.
std::optional<std::string> ReadStream(const std::string& streamPath, std::string* error)
{
    std::string why;
    const int fd = OpenRegularFile(streamPath, why);
    if (fd < 0) {
        setError(error, std::string(errno ? "cannot open \"" : "cannot read \"") + streamPath + "\": " + why);
        return std::nullopt;
    }
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            setError(error, sysError("cannot read", streamPath));
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0)
            break;
        data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return data;
}

bool WriteStream(const std::string& streamPath, const void* data, size_t size, std::string* error,
                 TExistingStream existing)
{
    TStreamWriter w(streamPath, existing);
    // Open also returns false when an existing stream is to be kept. That is success here, and
    // Kept tells it from a failure.
    if (!w.Open(error))
        return w.Kept();
    return w.Write(data, size, error) && w.Commit(error);
}

TStreamWriter::TStreamWriter(std::string streamPath, TExistingStream existing)
    : m_path(std::move(streamPath)), m_existing(existing)
{
}

TStreamWriter::~TStreamWriter()
{
    // A writer dropped without a successful Commit removes its own temporary and lock; after a
    // Commit nothing is left for this to do.
    abandon();
}

std::string TStreamWriter::inFolder(const std::string& name) const
{
    // Avoids a double slash for files directly under the root.
    return m_folder == "/" ? "/" + name : m_folder + "/" + name;
}

// Finds the target, locks it and reports what is there. On true the folder and the lock are held
// and the caller must let them go; on false nothing is held. A writer that already holds them must
// release them first, because m_dirFd is overwritten here.
bool TStreamWriter::begin(bool followLink, bool& exists, struct ::stat& found, std::string* error)
{
    exists = false;
    std::string file = m_path;
    struct stat st{};
    // This first look comes before anything is created, so a target that is refused gets no lock
    // file beside it.
    if (::lstat(m_path.c_str(), &st) == 0) {
        bool viaLink = false;
        if (S_ISLNK(st.st_mode) && followLink) {
            // The real path replaces the link's, so the temporary is made beside the file the link
            // leads to and the rename replaces that file, leaving the link in place. A link that
            // leads nowhere is an error.
            char* real = ::realpath(m_path.c_str(), nullptr);
            if (!real) {
                setError(error, sysError("cannot follow the link", m_path));
                return false;
            }
            file = real;
            std::free(real);
            if (::lstat(file.c_str(), &st) != 0) {
                setError(error, sysError("cannot follow the link", m_path));
                return false;
            }
            viaLink = true;
        }
        // A link gets through only when it is not to be followed, which is how DeleteStream
        // removes the link and not its target.
        if (!S_ISREG(st.st_mode) && !(S_ISLNK(st.st_mode) && !followLink)) {
            setError(error, notRegularFile(m_path, st.st_mode, viaLink));
            return false;
        }
    } else if (errno != ENOENT) {
        setError(error, sysError("cannot examine", m_path));
        return false;
    }

    const size_t slash = file.rfind('/');
    // "d/a.txt:s" splits into "d" and "a.txt:s", "a.txt" into "." and "a.txt", and "/a.txt" into
    // "/" and "a.txt".
    m_folder = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
    m_name = slash == std::string::npos ? file : file.substr(slash + 1);
    if (m_name.empty() || m_name == "." || m_name == "..") {
        setError(error, "\"" + m_path + "\" names no file");
        return false;
    }
    m_own = ownFileStem(m_name);
    // From here on files are opened, renamed and removed relative to this descriptor, so moving
    // the folder meanwhile cannot split the work between two places.
    m_dirFd = ::open(m_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat dir{};
    if (m_dirFd < 0 || ::fstat(m_dirFd, &dir) != 0) {
        setError(error, sysError("cannot open the folder of", m_path));
        release();
        return false;
    }
    m_dirDev = dir.st_dev;
    m_dirIno = dir.st_ino;
    if (!lock(error)) {
        release();
        return false;
    }

    // Under the lock: what is there now is what the change applies to.
    if (::fstatat(m_dirFd, m_name.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISREG(found.st_mode) && !(S_ISLNK(found.st_mode) && !followLink)) {
            setError(error, notRegularFile(m_path, found.st_mode, file != m_path));
            release();
            return false;
        }
        exists = true;
    } else if (errno != ENOENT) {
        setError(error, sysError("cannot examine", m_path));
        release();
        return false;
    }
    // Only now, with the lock held and the target accepted, may leftovers be judged.
    sweep();
    return true;
}

// Takes the target's lock, waiting for writers in other threads and processes. On success the lock
// is entered in the process-wide list, and release takes it out.
bool TStreamWriter::lock(std::string* error)
{
    const std::string name = m_own + ".lock";
    const std::thread::id self = std::this_thread::get_id();
    {
        std::lock_guard guard(heldStreamLockMutex());
        for (const THeldStreamLock& h : heldStreamLocks())
            if (h.dev == m_dirDev && h.ino == m_dirIno && h.name == name && h.thread == self) {
                // flock belongs to the open descriptor, not to the thread, so a second open here
                // would wait for the first for ever. It is refused instead.
                setError(error, "\"" + m_path + "\" is being written already (by this thread)");
                return false;
            }
    }
    for (;;) {
        // Not blocking and never through a link: whatever is planted under the lock's
        // name is examined, not written.
        const int fd = ::openat(m_dirFd, name.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
        if (fd < 0) {
            if (errno == EINTR)
                continue;
            setError(error, sysError("cannot lock", inFolder(name)));
            return false;
        }
        struct stat mine{};
        if (::fstat(fd, &mine) != 0 || !S_ISREG(mine.st_mode)) {
            setError(error, "cannot lock \"" + inFolder(name) + "\": not a regular file");
            ::close(fd);
            return false;
        }
        int r;
        // A signal may interrupt the wait; the wait is then simply resumed.
        while ((r = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
        }
        if (r != 0) {
            setError(error, sysError("cannot lock", inFolder(name)));
            ::close(fd);
            return false;
        }
        // The writer before may have removed the lock as it let it go: then the lock
        // is the file under the name now.
        struct stat now{};
        // Say B waits on inode 10 while A holds it. A unlinks the name and closes, C creates inode
        // 11 under it and locks that. B now gets 10, sees 11 under the name, and goes round again
        // to wait for 11. Without this check B and C would both write.
        if (::fstatat(m_dirFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == mine.st_dev &&
            now.st_ino == mine.st_ino) {
            m_lockFd = fd;
            std::lock_guard guard(heldStreamLockMutex());
            heldStreamLocks().push_back({m_dirDev, m_dirIno, name, self, this});
            return true;
        }
        ::close(fd);
    }
}

// May be called at any point and repeatedly: each descriptor is set to -1 once closed.
void TStreamWriter::release()
{
    if (m_lockFd >= 0) {
        // The name is removed while the lock is still held. After closing, another writer could
        // already own the file under this name, and the unlink would take its lock away.
        const std::string name = m_own + ".lock";
        ::unlinkat(m_dirFd, name.c_str(), 0);
        {
            std::lock_guard guard(heldStreamLockMutex());
            auto& held = heldStreamLocks();
            // By its holder: a writer may be let go by another thread than the one that opened it.
            const auto it = std::find_if(held.begin(), held.end(),
                                         [this](const THeldStreamLock& h) { return h.holder == this; });
            if (it != held.end())
                held.erase(it);
        }
        ::close(m_lockFd);
        m_lockFd = -1;
    }
    if (m_dirFd >= 0) {
        ::close(m_dirFd);
        m_dirFd = -1;
    }
}

// Removes temporaries left by writers that died. It is a best effort: a folder that cannot be
// listed, or a file that cannot be opened, is passed over without an error.
void TStreamWriter::sweep()
{
    // A fresh descriptor, because closedir closes the one it was given and m_dirFd is needed
    // later.
    const int fd = ::openat(m_dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
    if (!dir) {
        if (fd >= 0)
            ::close(fd);
        return;
    }
    const std::string head = m_own + ".tmp";
    // Names are collected first, so that nothing is deleted while the folder is being listed.
    std::vector<std::string> found;
    while (const dirent* e = ::readdir(dir))
        if (isOwnTemporary(e->d_name, head))
            found.emplace_back(e->d_name);
    ::closedir(dir);

    // Every live writer of this target holds its temporary locked (and waits for the
    // target's lock before it makes one): one that nobody holds is a dead writer's.
    for (const std::string& name : found) {
        const int t = ::openat(m_dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (t < 0)
            continue;
        struct stat st{}, now{};
        // A file goes only if it is regular, belongs to this user, is locked by nobody, and is
        // still the one under the name. A live writer's lock makes the non-blocking flock fail,
        // and its file stays.
        if (::fstat(t, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
            ::flock(t, LOCK_EX | LOCK_NB) == 0 && ::fstatat(m_dirFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
            now.st_dev == st.st_dev && now.st_ino == st.st_ino)
            ::unlinkat(m_dirFd, name.c_str(), 0);
        ::close(t);
    }
}

bool TStreamWriter::createTemporary(std::string* error)
{
    // Taken names and interrupted calls use up attempts; other errors end the loop at once, since
    // another name would not help.
    for (int attempt = 0; attempt < 64; ++attempt) {
        const std::string name = m_own + ".tmp" + nextTemporarySuffix();
        // Exclusive and never through a link: a name taken by anything is passed over.
        const int fd = ::openat(m_dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::flock(fd, LOCK_EX | LOCK_NB);  // held: no sweeping writer takes it for a leftover
            // m_fd and m_tmp are set together: abandon closes the one and deletes the other.
            m_fd = fd;
            m_tmp = name;
            return true;
        }
        if (errno != EEXIST && errno != EINTR)
            break;
    }
    const int err = errno;
    setError(error, sysError("cannot create a temporary file beside", m_path));
    errno = err;  // the caller decides on the cause
    return false;
}

// A rename or an unlink is recorded in the folder, so without this a crash could bring the old
// entry back even though the file's bytes were synced.
bool TStreamWriter::syncFolder(std::string* error)
{
    while (::fsync(m_dirFd) != 0) {
        if (errno == EINTR)
            continue;
        if (errno == EINVAL || errno == ENOTSUP)
            return true;  // a file system that cannot sync a folder
        setError(error, sysError("cannot sync the folder of", m_path));
        return false;
    }
    return true;
}

// Undoes an unfinished write: closes the file, deletes what was being written and lets the lock
// go. It does nothing on a writer that holds nothing.
void TStreamWriter::abandon()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    // Deleting needs the folder's descriptor and should happen under the lock, so release comes
    // last. When writing in place the target itself is removed, because it was emptied on opening
    // and holds only part of the new bytes.
    if (m_dirFd >= 0) {
        if (m_inPlace)
            ::unlinkat(m_dirFd, m_name.c_str(), 0);
        else if (!m_tmp.empty())
            ::unlinkat(m_dirFd, m_tmp.c_str(), 0);
    }
    m_tmp.clear();
    m_inPlace = false;
    release();
}

bool TStreamWriter::Open(std::string* error)
{
    // Opening again drops an unfinished write on this writer, so its lock is not met as its own.
    abandon();
    m_kept = false;
    bool exists = false;
    struct stat found{};
    if (!begin(true, exists, found, error))
        return false;
    // Decided under the lock, so no other writer of this kind can create the stream between the
    // check and the answer. No error text is set.
    if (exists && m_existing == TExistingStream::Keep) {
        m_kept = true;
        release();
        return false;
    }
    std::string tmpError;
    if (createTemporary(&tmpError)) {
        if (exists) {
            // The new stream is the old one's: same owner (where this user may give it)
            // and same permissions.
            if ((found.st_uid != ::geteuid() || found.st_gid != ::getegid()) &&
                ::fchown(m_fd, found.st_uid, found.st_gid) != 0) {
                // Not this user's to give: the stream becomes this user's.
            }
            ::fchmod(m_fd, found.st_mode & 07777);
        }
        return true;
    }
    // errno is the one createTemporary put back after building its message. Only a refusal typical
    // of named streams leads on to writing in place.
    if (!streamSemantics(errno)) {
        setError(error, tmpError);
        release();
        return false;
    }
    m_fd = ::openat(m_dirFd, m_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (m_fd >= 0) {
        // Tells abandon and Commit that the target itself is being written and there is nothing to
        // rename.
        m_inPlace = true;
        return true;
    }
    setError(error, sysError("cannot create", m_path));
    release();
    return false;
}

// Appends at the descriptor's offset and may be called repeatedly. A failure ends the whole write:
// the temporary and the lock are gone, and later calls report that the writer is not open.
bool TStreamWriter::Write(const void* data, size_t size, std::string* error)
{
    if (m_fd < 0) {
        setError(error, "\"" + m_path + "\" is not open for writing");
        return false;
    }
    if (writeAll(m_fd, static_cast<const char*>(data), size))
        return true;
    // The message is built before abandon, whose calls may change errno.
    setError(error, sysError("cannot write", m_path));
    abandon();
    return false;
}

// Writes at a given offset, which may be before or after what is there, for example to fill in a
// header once the rest is known. A failure abandons the write, as in Write.
bool TStreamWriter::WriteAt(int64_t offset, const void* data, size_t size, std::string* error)
{
    if (m_fd < 0) {
        setError(error, "\"" + m_path + "\" is not open for writing");
        return false;
    }
    if (offset >= 0 && PWriteAll(m_fd, data, static_cast<int64_t>(size), offset))
        return true;
    // No system call ran for a negative offset, so the cause is set by hand for the message.
    if (offset < 0)
        errno = EINVAL;
    setError(error, sysError("cannot write", m_path));
    abandon();
    return false;
}

// Finishes the write and lets the lock go, whether it succeeds or not. Once the rename is done,
// false can only mean that the folder could not be synced: the new bytes are already under the
// name.
bool TStreamWriter::Commit(std::string* error)
{
    if (m_fd < 0) {
        setError(error, "\"" + m_path + "\" is not open for writing");
        return false;
    }
    // The bytes are on the disk before the name points at them.
    const bool synced = fsyncRetrying(m_fd);
    // Kept because the close below may replace it, and the failed sync is the cause to report.
    const int syncErrno = errno;
    const int fd = m_fd;
    // Cleared before closing, so abandon cannot close the same number again after another thread
    // was given it. Closing also drops the lock on the temporary, but the target's lock still
    // keeps sweeping writers out.
    m_fd = -1;
    if (!synced || ::close(fd) != 0) {
        if (!synced) {
            ::close(fd);
            errno = syncErrno;
        }
        setError(error, sysError("cannot write", m_path));
        abandon();
        return false;
    }
    if (m_inPlace) {
        // Cleared first: the stream is complete, and a later abandon must not delete it.
        m_inPlace = false;
        const bool ok = syncFolder(error);
        release();
        return ok;
    }
    if (::renameat(m_dirFd, m_tmp.c_str(), m_dirFd, m_name.c_str()) == 0) {
        // The temporary's name is gone, so abandon has nothing left to remove.
        m_tmp.clear();
        const bool ok = syncFolder(error);
        release();
        return ok;
    }
    const int err = errno;
    // Stays the message if the copy below is not tried or cannot open its files; a later failure
    // replaces it with its own.
    std::string msg = sysError("cannot replace", m_path);
    bool ok = false;
    if (streamSemantics(err)) {
        // The temporary could be made but not moved: copy it into the stream piece by piece.
        const int in = ::openat(m_dirFd, m_tmp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        const int out =
            in < 0 ? -1 : ::openat(m_dirFd, m_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        // Opening has already emptied the target, so from here on the old contents exist no more.
        if (out >= 0) {
            std::vector<char> buf(1 << 20);
            ok = true;
            for (;;) {
                const ssize_t n = ::read(in, buf.data(), buf.size());
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0) {
                    // Zero is the end of the temporary and means success; a negative count is a
                    // read error.
                    ok = n == 0;
                    break;
                }
                if (!writeAll(out, buf.data(), static_cast<size_t>(n))) {
                    ok = false;
                    break;
                }
            }
            // Synced before the temporary is deleted below, since until then that is the only
            // complete copy on the disk.
            if (ok && !fsyncRetrying(out))
                ok = false;
            if (!ok)
                msg = sysError("cannot write", m_path);
            // A close error is reported only if all went well before, so the first cause is not
            // overwritten.
            if (::close(out) != 0 && ok) {
                msg = sysError("cannot close", m_path);
                ok = false;
            }
            // A partly copied stream is removed, so that it cannot pass for a complete one.
            if (!ok)
                ::unlinkat(m_dirFd, m_name.c_str(), 0);
        }
        if (in >= 0)
            ::close(in);
    }
    ::unlinkat(m_dirFd, m_tmp.c_str(), 0);
    m_tmp.clear();
    if (ok)
        ok = syncFolder(&msg);
    release();
    if (!ok)
        setError(error, msg);
    return ok;
}

bool DeleteStream(const std::string& streamPath, std::string* error)
{
    struct stat st{};
    // Nothing to delete is success, and it is settled before begin would put a lock file there.
    // Other errors are left for begin to report.
    if (::lstat(streamPath.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR))
        return true;
    TStreamWriter w(streamPath);
    bool exists = false;
    struct stat found{};
    // Without following links: a link under this name is deleted itself and its target stays.
    if (!w.begin(false, exists, found, error))
        return false;
    bool ok = true;
    if (exists) {
        // A file that vanished since begin looked counts as deleted, and the folder is still
        // synced.
        if (::unlinkat(w.m_dirFd, w.m_name.c_str(), 0) != 0 && errno != ENOENT) {
            setError(error, sysError("cannot delete", streamPath));
            ok = false;
        } else {
            ok = w.syncFolder(error);
        }
    }
    w.release();
    return ok;
}

}  // namespace orvane
