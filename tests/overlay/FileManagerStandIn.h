#pragma once
// What the tests of "show in the file manager" share: a D-Bus bus of the test's own and a
// stand-in file manager on it (org.freedesktop.FileManager1), which answers at once or only
// when the test says so.

#include "TestSupport.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QStringList>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace orvane::test {

// A dbus-daemon of the test's own: no service it could start by itself, so only what the
// test puts on it answers.
class PrivateBus {
public:
    explicit PrivateBus(const std::filesystem::path& dir)
    {
        const std::filesystem::path socket = dir / "bus";
        const std::filesystem::path config = dir / "bus.conf";
        writeFile(config, "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                          " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                          "<busconfig><type>session</type><listen>unix:path=" +
                              socket.string() +
                              "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                              "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                              "<allow own=\"*\"/></policy></busconfig>\n");
        std::string program = "dbus-daemon", nofork = "--nofork", conf = "--config-file=" + config.string();
        char* argv[] = {program.data(), nofork.data(), conf.data(), nullptr};
        if (posix_spawnp(&m_Pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
            m_Pid = -1;
            return;
        }
        // The bus is there once its socket is (bounded only to keep a broken run from hanging).
        for (int i = 0; i < 1000 && !std::filesystem::exists(socket); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (std::filesystem::exists(socket))
            m_Address = "unix:path=" + socket.string();
    }
    ~PrivateBus()
    {
        if (m_Pid > 0) {
            ::kill(m_Pid, SIGTERM);
            ::waitpid(m_Pid, nullptr, 0);
        }
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;
    const std::string& Address() const { return m_Address; }

private:
    pid_t m_Pid = -1;
    std::string m_Address;
};

// org.freedesktop.FileManager1 as a file manager offers it: records the items it is asked
// to show and answers, or answers with an error.
class FileManagerStandIn : public QDBusVirtualObject {
public:
    QString introspect(const QString&) const override
    {
        return "<interface name=\"org.freedesktop.FileManager1\"><method name=\"ShowItems\">"
               "<arg type=\"as\" name=\"URIs\" direction=\"in\"/>"
               "<arg type=\"s\" name=\"StartupId\" direction=\"in\"/></method></interface>";
    }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        if (message.interface() != "org.freedesktop.FileManager1" || message.member() != "ShowItems")
            return false;
        const QList<QVariant> args = message.arguments();
        Items = args.value(0).toStringList();
        ++Calls;
        if (Hold)
            m_Held.emplace_back(message, connection);
        else
            Answer(message, connection);
        return true;
    }
    // Answers the calls held so far (as Fail says).
    void AnswerHeld()
    {
        for (const auto& [message, connection] : m_Held)
            Answer(message, connection);
        m_Held.clear();
    }
    QStringList Items;
    int Calls = 0;
    bool Fail = false;
    // Calls are answered only by AnswerHeld: a file manager that takes its time.
    bool Hold = false;

private:
    void Answer(const QDBusMessage& message, const QDBusConnection& connection) const
    {
        connection.send(Fail ? message.createErrorReply("org.freedesktop.DBus.Error.Failed", "cannot show it")
                             : message.createReply());
    }
    std::vector<std::pair<QDBusMessage, QDBusConnection>> m_Held;
};

}  // namespace orvane::test
