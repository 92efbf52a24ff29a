// The default questions of the archiver's events, asked in a Qt application on an X
// server of the test's own and answered with real clicks; and the same application on a
// platform without a screen, where nothing is asked and nothing waits.
#include "ArchiveTestSupport.h"
#include "TestSupport.h"
#include "Xvfb.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <optional>

extern char** environ;

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

// The probe program with its output read line by line; killed if still running at the end.
class Probe {
public:
    Probe(const std::string& scenario, const fs::path& folder, const std::vector<std::string>& env)
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        std::vector<std::string> envStore;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            if (entry.rfind("DISPLAY=", 0) != 0 && entry.rfind("QT_QPA_PLATFORM=", 0) != 0)
                envStore.push_back(entry);
        }
        envStore.insert(envStore.end(), env.begin(), env.end());
        std::vector<char*> envp;
        for (auto& e : envStore)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string program = (binDir() / "archive_dialog_probe").string(), dir = folder.string();
        std::string s = scenario;
        char* argv[] = {program.data(), s.data(), dir.data(), nullptr};
        if (posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv, envp.data()) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        m_fd = fds[0];
    }
    ~Probe()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // The next line, or nothing once the program has ended (or after a minute: a bound
    // for a broken run only).
    std::optional<std::string> Line()
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            if (const auto nl = m_buffer.find('\n'); nl != std::string::npos) {
                std::string line = m_buffer.substr(0, nl);
                m_buffer.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{m_fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0)
                return std::nullopt;
            char buf[4096];
            const ssize_t n = ::read(m_fd, buf, sizeof buf);
            if (n <= 0)
                return std::nullopt;
            m_buffer.append(buf, size_t(n));
        }
    }
    // Lines up to the one that equals Last (included).
    std::vector<std::string> LinesUpTo(const std::string& last)
    {
        std::vector<std::string> lines;
        while (auto l = Line()) {
            lines.push_back(*l);
            if (*l == last)
                break;
        }
        return lines;
    }
    int Wait()
    {
        int status = 0;
        if (m_pid <= 0 || ::waitpid(m_pid, &status, 0) != m_pid)
            return -1;
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t m_pid = -1;
    int m_fd = -1;
    std::string m_buffer;
};

// "button TEXT X Y" and "edit X Y" lines of one shown dialog, by text ("edit" for the edit).
std::map<std::string, std::pair<int, int>> Places(const std::vector<std::string>& lines)
{
    std::map<std::string, std::pair<int, int>> out;
    for (const std::string& l : lines) {
        const bool button = l.rfind("button ", 0) == 0;
        if (!button && l.rfind("edit ", 0) != 0)
            continue;
        const size_t y = l.rfind(' '), x = l.rfind(' ', y - 1);
        out[button ? l.substr(7, x - 7) : "edit"] = {std::stoi(l.substr(x + 1, y - x - 1)), std::stoi(l.substr(y + 1))};
    }
    return out;
}

void Click(const XvfbServer& x, std::pair<int, int> at)
{
    const auto r = run({"env", "DISPLAY=" + x.display(), "xdotool", "mousemove", std::to_string(at.first),
                        std::to_string(at.second), "click", "1"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

std::string Rest(Probe& p)
{
    std::string out;
    while (auto l = p.Line())
        out += *l + "\n";
    return out;
}

TEST(DefaultQuestions, AskedOnTheScreenAndAnsweredByClicks)
{
    XvfbServer x;
    ASSERT_TRUE(x.ok()) << "Xvfb did not start";
    TempDir dir;
    const std::vector<std::string> screen = {"DISPLAY=" + x.display(), "QT_QPA_PLATFORM=xcb"};

    // Overwrite, asked for an update on a worker thread: "Yes to all" replaces the entry
    // and switches the mode, so the next one is not asked.
    {
        Probe p("overwrite", dir.path(), screen);
        const auto shown = p.LinesUpTo("shown");
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown.front(), "dialog Confirm");
        const auto places = Places(shown);
        for (const char* b : {"Yes", "No", "No to all", "Yes to all"})
            EXPECT_TRUE(places.count(b)) << b;
        ASSERT_TRUE(places.count("Yes to all"));
        Click(x, places.at("Yes to all"));
        EXPECT_EQ(Rest(p), "mode 1\na.txt new a\nb.txt new b\ndone\n");
        EXPECT_EQ(p.Wait(), 0);
    }
    // The password of an encrypted entry, asked on the main thread: typed and confirmed.
    {
        Probe p("password", dir.path(), screen);
        const auto shown = p.LinesUpTo("shown");
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown.front(), "dialog Password for \"s.txt\"");
        const auto places = Places(shown);
        ASSERT_TRUE(places.count("edit") && places.count("OK") && places.count("Cancel"));
        Click(x, places.at("edit"));
        EXPECT_EQ(run({"env", "DISPLAY=" + x.display(), "xdotool", "type", "--delay", "20", "secret"}).exitCode, 0);
        Click(x, places.at("OK"));
        EXPECT_EQ(Rest(p), "s.txt the secret text\ndone\n");
        EXPECT_EQ(p.Wait(), 0);
    }
    // A source that went before the commit: "Ignore" drops that entry, the rest is stored.
    {
        Probe p("failure", dir.path(), screen);
        const auto shown = p.LinesUpTo("shown");
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown.front(), "dialog Confirm");
        const auto places = Places(shown);
        for (const char* b : {"Abort", "Retry", "Ignore"})
            EXPECT_TRUE(places.count(b)) << b;
        ASSERT_TRUE(places.count("Ignore"));
        Click(x, places.at("Ignore"));
        EXPECT_EQ(Rest(p), "entry kept.txt\ndone\n");
        EXPECT_EQ(p.Wait(), 0);
    }
}

// The "text ..." line of one shown dialog.
std::string TextOf(const std::vector<std::string>& lines)
{
    for (const std::string& l : lines)
        if (l.rfind("text ", 0) == 0)
            return l.substr(5);
    return {};
}

// The next question: its text, and a click on Button once Before (what the user does
// first, such as inserting a disk) is done.
void Answer(const XvfbServer& x, Probe& p, const std::string& text, const std::string& button,
            const std::function<void()>& before = {})
{
    const auto shown = p.LinesUpTo("shown");
    ASSERT_FALSE(shown.empty()) << "no question: " << text;
    EXPECT_EQ(shown.front(), "dialog Confirm");
    EXPECT_EQ(TextOf(shown), text);
    const auto places = Places(shown);
    ASSERT_TRUE(places.count("OK") && places.count("Cancel")) << text;
    if (before)
        before();
    Click(x, places.at(button));
}

// A spanned archive's disks are asked for with OK/Cancel questions: each blank disk while
// writing, with the disk-full question in between until there is room; each disk of a set
// read whose volumes are elsewhere, asked again until it is in; the last disk, its file
// missing, until the user cancels (native 45).
TEST(DefaultQuestions, SpanningQuestionsAskedOnTheScreen)
{
    XvfbServer x;
    ASSERT_TRUE(x.ok()) << "Xvfb did not start";
    TempDir dir;
    const std::vector<std::string> screen = {"DISPLAY=" + x.display(), "QT_QPA_PLATFORM=xcb"};
    {
        Probe p("span-write", dir.path(), screen);
        Answer(x, p, "Please insert a blank disk #1", "OK");
        Answer(x, p,
               "Disk is full. Required free space: 65536 bytes, but available only: 1000 bytes. Clean the disk or "
               "find another blank disk",
               "OK", [&] { writeFile(dir.path() / "room", ""); });
        Answer(x, p, "Please insert a blank disk #1", "OK");
        Answer(x, p, "Please insert a blank disk #2", "OK");
        EXPECT_EQ(Rest(p), "volumes 2\ndata.bin read back\ndone\n");
        EXPECT_EQ(p.Wait(), 0);
    }
    {
        Probe p("span-read", dir.path(), screen);
        EXPECT_EQ(p.Line(), "moved away");
        auto insert = [&](const char* volume) {
            return [&dir, volume] { fs::rename(dir.path() / "away" / volume, dir.path() / volume); };
        };
        Answer(x, p, "Please insert the first disk", "OK");  // not in yet: asked again
        Answer(x, p, "Please insert the first disk", "OK", insert("span-read.z01"));
        Answer(x, p, "Please insert disk #2", "OK", insert("span-read.z02"));
        EXPECT_EQ(Rest(p), "volumes 3\ndata.bin read back\ndone\n");
        EXPECT_EQ(p.Wait(), 0);
    }
    {
        Probe p("span-last", dir.path(), screen);
        const std::string missing = (dir.path() / "span-last.zip").string();
        Answer(x, p, "Please insert the last disk", "OK");
        Answer(x, p, "File '" + missing + "' not found on inserted disk. Please insert last disk with required file",
               "Cancel");
        const std::string rest = Rest(p);
        EXPECT_NE(rest.find("00045"), std::string::npos) << rest;
        EXPECT_EQ(p.Wait(), 1);
    }
}

TEST(DefaultQuestions, WithoutAScreenNothingIsAskedAndNothingWaits)
{
    TempDir dir;
    const std::vector<std::string> headless = {"QT_QPA_PLATFORM=offscreen"};
    // The windowless answers: No, skip (the extraction fails with its native error), Abort.
    Probe o("overwrite", dir.path(), headless);
    EXPECT_EQ(Rest(o), "mode 0\na.txt old a\nb.txt old b\ndone\n");
    EXPECT_EQ(o.Wait(), 0);
    Probe p("password", dir.path(), headless);
    const std::string password = Rest(p);
    EXPECT_NE(password.find("error"), std::string::npos) << password;
    EXPECT_NE(password.find("00067"), std::string::npos) << password;
    Probe f("failure", dir.path(), headless);
    const std::string failure = Rest(f);
    EXPECT_NE(failure.find("error"), std::string::npos) << failure;
    EXPECT_NE(failure.find("00033"), std::string::npos) << failure;
    // Spanning: a full disk is native 65 and leaves no volume behind; a disk that is not
    // there is named (12); a missing last disk is a cancelled request (45).
    struct Span {
        std::string scenario, native;
    };
    for (const Span& c : {Span{"span-write", "00065"}, Span{"span-read", "00012"}, Span{"span-last", "00045"}}) {
        Probe p(c.scenario, dir.path(), headless);
        const std::string out = Rest(p);
        EXPECT_NE(out.find("error"), std::string::npos) << c.scenario << ": " << out;
        EXPECT_NE(out.find(c.native), std::string::npos) << c.scenario << ": " << out;
        EXPECT_EQ(out.find("dialog"), std::string::npos) << out;
    }
    for (const auto& e : fs::directory_iterator(dir.path()))
        EXPECT_EQ(e.path().filename().string().rfind("span-write", 0), std::string::npos) << e.path();
}

}  // namespace
}  // namespace orvane::test
