#include "Xvfb.h"

#include "TestSupport.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace orvane::test {

namespace {

pid_t spawn(const std::vector<std::string>& argv, const posix_spawn_file_actions_t* actions,
            const std::vector<std::string>& extraEnv = {})
{
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> envStore;
    for (char** e = environ; *e; ++e) {
        bool replaced = false;
        for (const auto& x : extraEnv)
            if (std::strncmp(*e, x.c_str(), x.find('=') + 1) == 0)
                replaced = true;
        if (!replaced)
            envStore.emplace_back(*e);
    }
    envStore.insert(envStore.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> env;
    for (auto& e : envStore)
        env.push_back(e.data());
    env.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0].c_str(), actions, nullptr, args.data(), env.data()) != 0)
        return -1;
    return pid;
}

}  // namespace

XvfbServer::XvfbServer(bool windowManager, int width, int height)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return;
    // The server writes its display number to descriptor 3 once it accepts clients.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    m_xvfb = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-dpi", "96", "-nolisten", "tcp", "-noreset"},
                   &actions);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);

    std::string number;
    pollfd pfd{fds[0], POLLIN, 0};
    while (m_xvfb > 0 && ::poll(&pfd, 1, 30000) > 0) {
        char buf[32];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        number.append(buf, static_cast<size_t>(n));
        if (number.find('\n') != std::string::npos)
            break;
    }
    ::close(fds[0]);
    while (!number.empty() && (number.back() == '\n' || number.back() == '\r'))
        number.pop_back();
    if (number.empty()) {
        stop(m_xvfb);
        return;
    }
    m_display = ":" + number;

    if (windowManager) {
        m_wm = spawn({"openbox"}, nullptr, {"DISPLAY=" + m_display});
        // Ready when it has announced itself on the root window.
        bool ready = false;
        for (int i = 0; i < 300 && m_wm > 0 && !ready; ++i) {
            const CommandResult r = run({"xprop", "-display", m_display, "-root", "_NET_SUPPORTING_WM_CHECK"});
            ready = r.exitCode == 0 && r.out.find("window id") != std::string::npos;
            if (!ready)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!ready) {
            stop(m_wm);
            stop(m_xvfb);
            return;
        }
    }
    m_ok = true;
}

XvfbServer::~XvfbServer()
{
    stop(m_wm);
    stop(m_xvfb);
}

void XvfbServer::stop(pid_t& pid)
{
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
}

}  // namespace orvane::test
