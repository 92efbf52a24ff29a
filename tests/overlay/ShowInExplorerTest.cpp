// Showing a file in the file manager the freedesktop way: a stand-in file manager on a
// private D-Bus bus of the test's own gets the ShowItems call with the file's URI. Where no
// file manager answers, or it answers with an error, the folder is opened instead, and only
// an opener that did its work counts as success.

#include "FileManagerStandIn.h"
#include "OverlayLibs.h"
#include "TestSupport.h"

#include <QCoreApplication>
#include <QUrl>

#include <gtest/gtest.h>

#include <chrono>
#include <future>

using namespace orvane;
using namespace orvane::test;
namespace fs = std::filesystem;

namespace {

// The stand-in answers on this thread's event loop while the call runs on another.
bool ShowWhileServing(const std::string& path, const TOverlaySettings& settings)
{
    std::future<bool> shown = std::async(std::launch::async, [&] { return ShowInExplorer(path, settings); });
    while (shown.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return shown.get();
}

class ShowInExplorerTest : public testing::Test {
protected:
    void SetUp() override
    {
        static int argc = 1;
        static char name[] = "overlay_tests";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance())
            new QCoreApplication(argc, argv);  // lives as long as the process
        folder = dir / "shots #1";
        fs::create_directories(folder);
        file = folder / "frame 7%.png";
        writeFile(file, "x");
        record = dir / "opened.txt";
        const fs::path opener = dir / "opener.sh";
        writeFile(opener, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record.string() + "'\nexit \"$OPENER_EXIT\"\n");
        fs::permissions(opener, fs::perms::owner_all);
        settings.FileManagerProgram = opener.string();
        setenv("OPENER_EXIT", "0", 1);
    }
    TempDir dir;
    fs::path folder, file, record;
    TOverlaySettings settings;
};

}  // namespace

TEST_F(ShowInExplorerTest, FileManagerOnTheBusShowsTheFileElseTheFolderIsOpened)
{
    PrivateBus bus(dir.path());
    ASSERT_FALSE(bus.Address().empty()) << "dbus-daemon did not start";
    settings.FileManagerBus = bus.Address();
    const QString serviceName = QString::fromStdString("standin:" + bus.Address());
    FileManagerStandIn standIn;
    {
        QDBusConnection service = QDBusConnection::connectToBus(QString::fromStdString(bus.Address()), serviceName);
        ASSERT_TRUE(service.isConnected());
        ASSERT_TRUE(service.registerVirtualObject("/org/freedesktop/FileManager1", &standIn));
        ASSERT_TRUE(service.registerService("org.freedesktop.FileManager1"));
    }

    // Answered: the file's URI, the long-path prefix gone; no folder opened.
    EXPECT_TRUE(ShowWhileServing("\\\\?\\" + file.string(), settings));
    EXPECT_EQ(standIn.Calls, 1);
    EXPECT_EQ(standIn.Items, QStringList{QUrl::fromLocalFile(QString::fromStdString(file.string())).toString(
                                 QUrl::FullyEncoded)});
    EXPECT_FALSE(fs::exists(record));
    // A name that is not UTF-8 reaches the file manager byte for byte.
    const fs::path latin1 = folder / "caf\xe9.png";
    writeFile(latin1, "x");
    EXPECT_TRUE(ShowWhileServing(latin1.string(), settings));
    EXPECT_EQ(standIn.Items.join("|").toStdString(), "file://" + dir.path().string() + "/shots%20%231/caf%E9.png");

    // Answered with an error: the folder is opened instead, as one argument.
    standIn.Fail = true;
    EXPECT_TRUE(ShowWhileServing(file.string(), settings));
    EXPECT_EQ(standIn.Calls, 3);
    EXPECT_EQ(readFile(record), folder.string() + "\n");

    // Nobody on the bus, and an opener that fails: not shown.
    QDBusConnection(serviceName).unregisterService("org.freedesktop.FileManager1");
    fs::remove(record);
    setenv("OPENER_EXIT", "3", 1);
    EXPECT_FALSE(ShowWhileServing(file.string(), settings));
    EXPECT_EQ(readFile(record), folder.string() + "\n");
    EXPECT_EQ(standIn.Calls, 3);

    // A file that is not there is shown by neither.
    fs::remove(record);
    EXPECT_FALSE(ShowWhileServing((folder / "gone.png").string(), settings));
    EXPECT_FALSE(fs::exists(record));
    EXPECT_EQ(standIn.Calls, 3);
    QDBusConnection::disconnectFromBus(serviceName);
}

TEST_F(ShowInExplorerTest, WithoutABusTheOpenerDecides)
{
    settings.FileManagerBus = "unix:path=" + (dir / "no-bus-here").string();
    EXPECT_TRUE(ShowWhileServing(file.string(), settings));
    EXPECT_EQ(readFile(record), folder.string() + "\n");
    setenv("OPENER_EXIT", "1", 1);
    EXPECT_FALSE(ShowWhileServing(file.string(), settings));
    settings.FileManagerProgram = (dir / "no-such-program").string();
    EXPECT_FALSE(ShowWhileServing(file.string(), settings));
}
