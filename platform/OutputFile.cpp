/*
 * Writes a tool's output so that a regular target changes in one step. ResolveOutputTarget
 * classifies the path; the TOutputFile constructor then opens a device or pipe directly, or
 * creates a locked temporary in the target's folder. Write fills whichever descriptor resulted,
 * and Commit flushes the temporary and renames it into place. A non-empty m_Temp means the
 * temporary still needs removing, which the destructor does when Commit was not reached or failed.
 */
#include "OutputFile.h"

#include "LockedTemp.h"
#include "ToolText.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane {

namespace {

// TempPrefix writes this mark and IsOutputTempName looks for it. Temporaries made with a different
// mark would no longer be recognised as leftovers.
constexpr const char* kTempMark = ".orvane-part-";
constexpr size_t kRandomPart = 6;  // mkstemp's XXXXXX
constexpr size_t kNameMax = 255;

[[noreturn]] void Fail(const std::string& What, const std::string& Path, int Errno)
{
    throw EOutputFile("cannot " + What + " " + Path + ": " + tooltext::SystemReason(Errno), Errno);
}

// "a.mp4" gives ".", "/a.mp4" gives "/" and "/v/a.mp4" gives "/v". The temporary must be in this
// folder because rename does not work across file systems.
std::string FolderOf(const std::string& Path)
{
    const size_t slash = Path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : Path.substr(0, slash);
}

std::string NameOf(const std::string& Path)
{
    const size_t slash = Path.rfind('/');
    return slash == std::string::npos ? Path : Path.substr(slash + 1);
}

// ".NAME.orvane-part-", with NAME cut so that the whole name fits a folder entry.
std::string TempPrefix(const std::string& Target)
{
    std::string name = NameOf(Target);
    // The leading dot takes 1 byte, the mark 13 and the random part 6, which leaves 235 of 255 for
    // NAME. Cutting it affects the temporary's name, not the target's.
    const size_t room = kNameMax - 1 - std::char_traits<char>::length(kTempMark) - kRandomPart;
    if (name.size() > room)
        name.resize(room);
    return "." + name + kTempMark;
}

bool IsOutputTempName(const std::string& Name)
{
    const size_t mark = std::char_traits<char>::length(kTempMark);
    // The shortest name accepted has 20 characters: the dot, the mark and the random part around
    // an empty NAME.
    if (Name.size() < 1 + mark + kRandomPart || Name[0] != '.')
        return false;
    // Counted from the end, so a NAME that itself contains the mark does no harm.
    // ".a.mp4.orvane-part-Xy12Z9" has 25 characters, and the mark starts at 6.
    const size_t at = Name.size() - kRandomPart - mark;
    if (Name.compare(at, mark, kTempMark) != 0)
        return false;
    // The cast matters for bytes above 127: isalnum is undefined for negative values.
    for (size_t i = Name.size() - kRandomPart; i < Name.size(); ++i)
        if (!std::isalnum(static_cast<unsigned char>(Name[i])))
            return false;
    return true;
}

mode_t CurrentUmask()
{
    // The mask can be read only by setting another, so the old one is put back at once. It belongs
    // to the whole process, not to the calling thread.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

}  // namespace

int RemoveStaleOutputTemps(const std::string& Folder)
{
    return RemoveUnheldTemps(Folder, IsOutputTempName);
}

TOutputTarget ResolveOutputTarget(const std::string& Path)
{
    TOutputTarget t;
    // Returns a copy of t, including any mode and owner already filled in.
    auto refused = [&](int Errno, std::string Why) {
        t.Kind = TOutputTarget::Refused;
        t.Errno = Errno;
        t.Why = std::move(Why);
        return t;
    };
    if (Path.empty())
        return refused(ENOENT, tooltext::SystemReason(ENOENT));
    struct stat link {};
    // lstat looks at the link itself, so a link to nothing counts as an existing entry and is
    // refused below instead of passing for a free name.
    if (::lstat(Path.c_str(), &link) != 0) {
        // Only a missing entry counts as new. Any other failure, such as a folder that may not be
        // searched, says nothing about whether the name is free.
        if (errno != ENOENT)
            return refused(errno, tooltext::SystemReason(errno));
        t.Kind = TOutputTarget::New;
        t.Path = Path;
        return t;
    }
    struct stat st = link;
    if (S_ISLNK(link.st_mode) && ::stat(Path.c_str(), &st) != 0)
        return refused(errno, "a symbolic link to nothing (" + tooltext::SystemReason(errno) + ")");
    t.Mode = st.st_mode;
    t.Owner = st.st_uid;
    t.Group = st.st_gid;
    if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) {
        t.Kind = TOutputTarget::Direct;
        t.Path = Path;
        return t;
    }
    if (S_ISDIR(st.st_mode))
        return refused(EISDIR, tooltext::SystemReason(EISDIR));
    // Block devices and sockets end here; directories were refused above with their own error.
    if (!S_ISREG(st.st_mode))
        return refused(EINVAL, "not a regular file, a character device or a pipe");
    t.Kind = TOutputTarget::File;
    t.Path = Path;
    if (S_ISLNK(link.st_mode)) {
        // Written through: the link's final target is replaced, the link stays.
        char* real = ::realpath(Path.c_str(), nullptr);
        if (!real)
            return refused(errno, tooltext::SystemReason(errno));
        t.Path = real;
        std::free(real);
    }
    return t;
}

TOutputFile::TOutputFile(const std::string& Path) : m_Path(Path)
{
    if (Path == "-") {
        // Text still in stdio's buffer must go out first, as Write bypasses that buffer and would
        // overtake it.
        std::fflush(stdout);
        m_Fd = STDOUT_FILENO;
        m_Direct = m_StandardOutput = true;
        return;
    }
    if (Path.empty())
        Fail("write", "\"\"", ENOENT);

    // The result describes the path at this moment. The later steps check again where a change
    // would matter: fstat after opening a device, and a rename that refuses a taken name.
    const TOutputTarget t = ResolveOutputTarget(Path);
    if (t.Kind == TOutputTarget::Refused)
        throw EOutputFile("cannot write " + Path + ": " + t.Why, t.Errno);
    const bool exists = t.Kind != TOutputTarget::New;
    if (t.Kind == TOutputTarget::Direct) {
        // A terminal, /dev/null, a pipe: written as they are, never renamed over.
        std::fflush(stdout);
        // Without O_CREAT, a device or pipe that has vanished gives an error, not a new regular
        // file. Opening a FIFO waits here until it has a reader.
        m_Fd = ::open(Path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (m_Fd < 0)
            Fail("write", Path, errno);
        struct stat opened {}, out {};
        // Tests what was really opened, since the path may have been given to another file after
        // it was resolved.
        if (::fstat(m_Fd, &opened) != 0 || !(S_ISCHR(opened.st_mode) || S_ISFIFO(opened.st_mode))) {
            ::close(m_Fd);
            m_Fd = -1;
            throw EOutputFile("cannot write " + Path + ": it changed while it was opened", EAGAIN);
        }
        m_Direct = true;
        // Recognises standard output under another name, such as /dev/stdout, by comparing device
        // and inode. Write chooses its exception type by this.
        m_StandardOutput = ::fstat(STDOUT_FILENO, &out) == 0 && SameInode(opened, out);
        return;
    }
    m_Target = t.Path;
    // A file its owner made read-only is not replaced behind their back (cp refuses too).
    if (exists && ::access(m_Target.c_str(), W_OK) != 0)
        Fail("write", Path, errno);
    const std::string folder = FolderOf(m_Target);
    // Done before this writer's own temporary exists, so leftovers of killed writers free their
    // space first.
    RemoveStaleOutputTemps(folder);
    m_Fd = CreateLockedTemp(folder, TempPrefix(m_Target), m_Temp);
    if (m_Fd < 0)
        Fail("create a temporary file in", folder, errno);
    // Owner before permissions, because a change of owner can clear the set-user and set-group
    // bits that fchmod then restores. A new file starts as 0600 from mkostemp and gets the usual
    // mode instead: with a umask of 022, 0644.
    if (exists) {
        // The new file takes the old one's owner (where allowed) and permissions.
        (void)::fchown(m_Fd, t.Owner, t.Group);
        (void)::fchmod(m_Fd, t.Mode & 07777);
    } else {
        (void)::fchmod(m_Fd, 0666 & ~CurrentUmask());
    }
    m_Replaces = exists;
}

TOutputFile::~TOutputFile()
{
    if (!m_Temp.empty())
        ::unlink(m_Temp.c_str());  // before the close: the lock keeps clearings away meanwhile
    // Standard output belongs to the process and stays open; a device opened by name has its own
    // descriptor, closed here.
    if (m_Fd >= 0 && m_Fd != STDOUT_FILENO)
        ::close(m_Fd);
}

void TOutputFile::Write(const void* Data, size_t Size)
{
    const char* p = static_cast<const char*>(Data);
    while (Size > 0) {
        // A pipe or a full disk may take only part: if 10 of 100 bytes go out, the loop continues
        // with the other 90.
        const ssize_t n = ::write(m_Fd, p, Size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Standard output lost is told the way every tool tells it.
            if (m_StandardOutput)
                throw tooltext::EStandardOutput(errno);
            Fail("write", m_Temp.empty() ? m_Path : m_Target, errno);
        }
        p += n;
        Size -= static_cast<size_t>(n);
    }
}

void TOutputFile::Commit()
{
    // A repeated call does nothing: the temporary has already been renamed away, so a second
    // rename would fail.
    if (m_Committed)
        return;
    if (m_Direct) {
        m_Committed = true;
        return;
    }
    // The data must reach the disk before the rename. In the other order, a crash could leave the
    // target's name on an incomplete file.
    if (::fsync(m_Fd) != 0)
        Fail("write", m_Target, errno);
    if (m_Replaces) {
        if (::rename(m_Temp.c_str(), m_Target.c_str()) != 0)
            Fail("replace", m_Target, errno);
    } else {
        // A name that was free must not have become a link or a file of someone else's
        // meanwhile: the new file only takes a free name.
        if (::renameat2(AT_FDCWD, m_Temp.c_str(), AT_FDCWD, m_Target.c_str(), RENAME_NOREPLACE) != 0) {
            // These two codes mean that the kernel or file system lacks RENAME_NOREPLACE. Others,
            // such as EEXIST for a name taken meanwhile, end the commit, and the destructor
            // removes the temporary.
            if (errno != EINVAL && errno != ENOSYS)
                Fail("create", m_Target, errno);
            if (::rename(m_Temp.c_str(), m_Target.c_str()) != 0)  // a file system without the check
                Fail("create", m_Target, errno);
        }
    }
    // Cleared only after a successful rename: from here the destructor has nothing to unlink.
    m_Temp.clear();
    m_Committed = true;
    // The rename is an entry in the folder, so the folder is flushed too for it to survive a
    // crash. A failure here is ignored, as the file is already in place.
    const int dir = ::open(FolderOf(m_Target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

}  // namespace orvane
