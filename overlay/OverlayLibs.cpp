/*
 * Provides natural text ordering, a window check, showing a file in the file manager, and
 * recursive file listing. Showing a file has a blocking and an event-loop form with the same
 * steps: ExistingFile checks the path, a D-Bus ShowItems call is tried, and if that fails the
 * opener program is started on the parent folder and watched through OpenerState. The listing
 * shares one set of visited folders across its recursion.
 */
#include "OverlayLibs.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <dirent.h>
#include <fnmatch.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>
#include <utility>

// POSIX leaves this declaration to the program. StartOpener passes it on, so the opener gets this
// process's environment.
extern char** environ;

namespace orvane {

// Built on the first call, which C++ makes thread-safe, so it can serve as a default argument
// whatever the initialisation order.
const TOverlaySettings& DefaultOverlaySettings()
{
    static const TOverlaySettings settings;
    return settings;
}

// Compares digit runs by value and other characters case-folded, so "file2" comes before "File10".
// Different texts can compare equal, as "a01" and "A1" do: 0 does not mean identical.
int CompareNaturalText(const std::string& A, const std::string& B)
{
    const QList<uint> a = QString::fromUtf8(A.data(), static_cast<qsizetype>(A.size())).toUcs4();
    const QList<uint> b = QString::fromUtf8(B.data(), static_cast<qsizetype>(B.size())).toUcs4();
    auto isDigit = [](uint c) { return c >= '0' && c <= '9'; };
    qsizetype i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            qsizetype ei = i, ej = j;
            while (ei < a.size() && isDigit(a[ei]))
                ++ei;
            while (ej < b.size() && isDigit(b[ej]))
                ++ej;
            // Compare by value: drop leading zeros, then the longer run is larger.
            qsizetype si = i, sj = j;
            // Stops one short of the run's end, so "000" keeps one zero and equals "0".
            while (si + 1 < ei && a[si] == '0')
                ++si;
            while (sj + 1 < ej && b[sj] == '0')
                ++sj;
            // With the zeros gone, more digits mean a larger number. Nothing is converted to an
            // integer, so long runs cannot overflow.
            if (ei - si != ej - sj)
                return ei - si < ej - sj ? -1 : 1;
            for (; si < ei; ++si, ++sj)
                if (a[si] != b[sj])
                    return a[si] < b[sj] ? -1 : 1;
            i = ei;
            j = ej;
            continue;
        }
        const uint ca = QChar::toCaseFolded(a[i]);
        const uint cb = QChar::toCaseFolded(b[j]);
        if (ca != cb)
            return ca < cb ? -1 : 1;
        ++i;
        ++j;
    }
    // Everything up to the shorter end matched, so the text with something left is the larger: "a"
    // comes before "a1".
    if (i < a.size())
        return 1;
    if (j < b.size())
        return -1;
    return 0;
}

// A bad index throws std::out_of_range; a negative one does too, since the cast makes it huge.
int CompareNatural(const std::vector<std::string>& List, int Index1, int Index2)
{
    return CompareNaturalText(List.at(static_cast<size_t>(Index1)), List.at(static_cast<size_t>(Index2)));
}

bool WindowExists(TXWindowId Handle, const std::string& Display)
{
    if (Handle == 0)
        return false;
    TX11Window x(Display);
    return x.Connected() && x.Exists(Handle);
}

namespace {

void RemoveAll(std::string& s, const std::string& what)
{
    // The text to remove must not be empty, or find would succeed at 0 without end. Searching from
    // the start again also catches a match formed by joining the two sides.
    for (size_t p; (p = s.find(what)) != std::string::npos;)
        s.erase(p, what.size());
}

}  // namespace

namespace {

// How long the file manager may take to answer, and the opener to end.
constexpr int kShowItemsTimeoutMs = 5000;
constexpr int kOpenerWaitMs = 3000;

// An empty setting means the session bus. The connection name includes the address, so two
// addresses do not share a connection.
QDBusConnection FileManagerBus(const TOverlaySettings& Settings)
{
    const QString address = QString::fromStdString(Settings.FileManagerBus);
    return address.isEmpty() ? QDBusConnection::sessionBus()
                             : QDBusConnection::connectToBus(address, "orvane-files:" + address);
}

// The freedesktop way: the file manager shows the folder with the file selected.
QDBusMessage ShowItemsCall(const std::filesystem::path& File)
{
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                       "org.freedesktop.FileManager1", "ShowItems");
    // The URI from the bytes of the path, whatever their encoding (a name that is not UTF-8
    // would not survive a detour through text).
    const QByteArray path = QByteArray::fromStdString(File.string());
    call << QStringList{"file://" + QString::fromLatin1(path.toPercentEncoding("/"))} << QString();
    return call;
}

bool ShowItemsOnBus(const std::filesystem::path& File, const TOverlaySettings& Settings)
{
    const QDBusConnection bus = FileManagerBus(Settings);
    if (!bus.isConnected())
        return false;
    // An error or a timeout comes back as another message type, and ShowInExplorer then turns to
    // the opener.
    return bus.call(ShowItemsCall(File), QDBus::Block, kShowItemsTimeoutMs).type() == QDBusMessage::ReplyMessage;
}

// The opener program started on the folder, without a shell; -1 when it cannot start.
pid_t StartOpener(const std::filesystem::path& Folder, const TOverlaySettings& Settings)
{
    // Local copies, because argv needs writable char pointers.
    std::string program = Settings.FileManagerProgram, folder = Folder.string();
    char* argv[] = {program.data(), folder.data(), nullptr};
    pid_t pid = -1;
    if (program.empty() || posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0)
        return -1;
    return pid;
}

// Whether the opener has done its work: it ended with 0 (Done), or still runs (it shows the
// folder itself: its end is collected whenever it comes).
enum class TOpenerState { Running, Done, Failed };
// With WNOHANG, waitpid gives 0 while the opener runs. After Done or Failed the pid must not be
// polled again: it may have been collected, or a thread may be waiting for it.
TOpenerState OpenerState(pid_t Pid, bool GiveUpWaiting)
{
    int status = 0;
    const pid_t r = waitpid(Pid, &status, WNOHANG);
    if (r == Pid)
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? TOpenerState::Done : TOpenerState::Failed;
    if (r < 0)
        return TOpenerState::Failed;
    if (!GiveUpWaiting)
        return TOpenerState::Running;
    // An opener that outlasts the wait counts as success. The detached thread blocks until it
    // ends, so that no zombie process remains.
    std::thread([Pid] { waitpid(Pid, nullptr, 0); }).detach();
    return TOpenerState::Done;
}

// The folder opened by the opener program.
bool OpenFolder(const std::filesystem::path& Folder, const TOverlaySettings& Settings)
{
    const pid_t pid = StartOpener(Folder, Settings);
    if (pid < 0)
        return false;
    // At 3000 counted milliseconds GiveUpWaiting becomes true; OpenerState then cannot return
    // Running, so the loop ends.
    for (int waited = 0;; waited += 10) {
        const TOpenerState state = OpenerState(pid, waited >= kOpenerWaitMs);
        if (state != TOpenerState::Running)
            return state == TOpenerState::Done;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The same, watched from Context's event loop.
void OpenFolderLater(const std::filesystem::path& Folder, const TOverlaySettings& Settings, QObject* Context,
                     const std::function<void(bool)>& Done)
{
    const pid_t pid = StartOpener(Folder, Settings);
    if (pid < 0) {
        if (Done)
            Done(false);
        return;
    }
    // Context owns the timer, and its thread needs a running event loop. If Context is destroyed
    // first, Done is not called.
    auto* timer = new QTimer(Context);
    timer->setInterval(10);
    const auto started = std::chrono::steady_clock::now();
    QObject::connect(timer, &QTimer::timeout, timer, [timer, pid, started, Done] {
        const bool late = std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(kOpenerWaitMs);
        const TOpenerState state = OpenerState(pid, late);
        if (state == TOpenerState::Running)
            return;
        // Stopped before Done runs, so an event loop inside Done cannot tick again and poll a
        // finished pid. deleteLater is used because this runs within the timer's own signal.
        timer->stop();
        timer->deleteLater();
        if (Done)
            Done(state == TOpenerState::Done);
    });
    timer->start();
}

// The path as ShowInExplorer takes it: the long-path prefix dropped, made absolute; empty
// when there is no such file.
std::filesystem::path ExistingFile(const std::string& Path)
{
    std::string path = Path;
    RemoveAll(path, "\\\\?\\");
    if (path.empty())
        return {};
    std::error_code ec;
    const std::filesystem::path p = std::filesystem::absolute(path, ec);
    if (ec || !std::filesystem::exists(p, ec))
        return {};
    return p;
}

}  // namespace

// Blocks the caller: the D-Bus wait and the opener wait can add up to about eight seconds.
bool ShowInExplorer(const std::string& Path, const TOverlaySettings& Settings)
{
    const std::filesystem::path p = ExistingFile(Path);
    if (p.empty())
        return false;
    return ShowItemsOnBus(p, Settings) || OpenFolder(p.parent_path(), Settings);
}

// Done can run before this returns, when the file is missing or when the bus is down and the
// opener cannot start. Otherwise it is called from the event loop.
void ShowInExplorerLater(const std::string& Path, const TOverlaySettings& Settings, QObject* Context,
                         std::function<void(bool)> Done)
{
    const std::filesystem::path p = ExistingFile(Path);
    if (p.empty()) {
        if (Done)
            Done(false);
        return;
    }
    const QDBusConnection bus = FileManagerBus(Settings);
    if (!bus.isConnected()) {
        OpenFolderLater(p.parent_path(), Settings, Context, Done);
        return;
    }
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(ShowItemsCall(p), kShowItemsTimeoutMs), Context);
    // Settings and Done are captured by value because they are used after this function has
    // returned. With Context as receiver, the handler does not run once Context is gone.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, Context,
                     [watcher, folder = p.parent_path(), Settings, Context, Done] {
                         watcher->deleteLater();
                         if (!watcher->isError()) {
                             if (Done)
                                 Done(true);
                             return;
                         }
                         OpenFolderLater(folder, Settings, Context, Done);
                     });
}

namespace {

struct DirClose {
    void operator()(DIR* d) const { closedir(d); }
};

bool MatchesMask(const std::string& name, const std::string& mask)
{
    // fnmatch would demand a dot for "*.*"; here that mask also takes "README".
    if (mask == "*.*" || mask == "*")
        return true;
    return fnmatch(mask.c_str(), name.c_str(), FNM_CASEFOLD | FNM_NOESCAPE) == 0;
}

// Folder + "/" + name with doubled separators collapsed, keeping a leading "//".
std::string JoinCollapsed(const std::string& folder, const std::string& name)
{
    // "/a//b/" and "c" give "/a/b/c", while "//host/share" and "c" give "//host/share/c".
    const std::string joined = folder + "/" + name;
    const bool network = joined.rfind("//", 0) == 0;
    std::string out;
    for (char c : joined)
        if (!(c == '/' && !out.empty() && out.back() == '/'))
            out.push_back(c);
    return network ? "/" + out : out;
}

void ListInto(std::vector<std::string>& List, const std::string& Folder, const std::string& Mask,
              std::set<std::pair<dev_t, ino_t>>& seen)
{
    struct stat st {};
    // stat follows symbolic links, so a link back to a visited folder yields a device and inode
    // pair already in the set, which ends the recursion.
    if (stat(Folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !seen.insert({st.st_dev, st.st_ino}).second)
        return;
    const std::string f = (!Folder.empty() && Folder.back() == '/') ? Folder : Folder + "/";
    std::unique_ptr<DIR, DirClose> dir(opendir(f.c_str()));
    if (!dir)
        return;
    std::vector<std::string> subfolders;
    while (const dirent* e = readdir(dir.get())) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat es {};
        const bool isDir = stat((f + name).c_str(), &es) == 0 && S_ISDIR(es.st_mode);
        // Files with a leading dot are listed, but subfolders with one are not entered.
        if (!isDir) {
            if (MatchesMask(name, Mask))
                List.push_back(f + name);
        } else if (name[0] != '.') {
            subfolders.push_back(JoinCollapsed(Folder, name));
        }
    }
    // Closed before descending, so open folder handles do not add up with depth.
    dir.reset();
    for (const std::string& sub : subfolders)
        ListInto(List, sub, Mask, seen);
}

}  // namespace

// Appends to List without clearing or sorting it. A folder's own files come before those of its
// subfolders.
void ListFilesRecursive(std::vector<std::string>& List, const std::string& Folder, const std::string& Mask)
{
    std::set<std::pair<dev_t, ino_t>> seen;
    ListInto(List, Folder, Mask.empty() ? "*.*" : Mask, seen);
}

}  // namespace orvane
