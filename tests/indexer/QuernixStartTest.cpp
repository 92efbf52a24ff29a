// The Quernix program's start: the command line, the data file it derives, the checks
// and their "quick exit " codes, run as the real program with and without a display.

#include "SourceFileInfo.h"

#include "StreamPath.h"
#include "TestSupport.h"
#include "Xvfb.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>

#include <optional>
#include <sstream>

using namespace orvane;
using namespace orvane::test;
namespace fs = std::filesystem;

namespace {

fs::path Video()
{
    return makeMedia({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=5:duration=1", "-pix_fmt", "yuv420p"}, "mp4");
}

// Creates the data file and, unless `info` is empty, its "Stream.Info" stream.
void WriteDataFile(const fs::path& dataFile, const std::optional<std::string>& info)
{
    fs::create_directories(dataFile.parent_path());
    writeFile(dataFile, "");
    if (info)
        writeFile(StreamPath(dataFile.string(), "Stream.Info"), *info);
}

// A "SOURCEINFO1" stream as the host writes it.
std::string InfoBytes(const std::string& hash, bool withVideo = true)
{
    TSourceFileInfo info(nullptr, "");
    info.SetQuickHash(hash);
    if (withVideo)
        info.AddStreamData("Video|0|1|25|h264||avc1|0x31637661|0 kb/s|||||||||yuv420p|||||64|48");
    info.AddStreamData("Audio|1|1|44100|aac|||||||||||||44100|16|2");
    info.SortAdded();
    TMemoryStream ms;
    info.SaveToStream(ms);
    return ms.Data();
}

struct Outcome {
    int exitCode = -1;
    std::vector<std::string> quickExits;  // every "quick exit ..." line on standard error
    std::string err;
};

Outcome Parse(int exitCode, const std::string& err)
{
    Outcome o{exitCode, {}, err};
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("quick exit ", 0) == 0)
            o.quickExits.push_back(line);
    return o;
}

Outcome RunQuernix(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{(binDir() / "Quernix").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    CommandResult r = run(argv);
    return Parse(r.exitCode, r.err);
}

// Runs the program with the display variables replaced: unset where the value is empty.
Outcome RunQuernixEnv(const std::vector<std::string>& args, const std::vector<std::pair<QString, QString>>& env)
{
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    for (const auto& [k, v] : env) {
        if (v.isEmpty())
            e.remove(k);
        else
            e.insert(k, v);
    }
    QProcess p;
    p.setProcessEnvironment(e);
    QStringList qargs;
    for (const auto& a : args)
        qargs << QString::fromStdString(a);
    p.start(QString::fromStdString((binDir() / "Quernix").string()), qargs);
    EXPECT_TRUE(p.waitForStarted(30000));
    p.waitForFinished(-1);
    return Parse(p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardError().toStdString());
}

void ExpectQuickExit(const Outcome& o, const std::optional<std::string>& code)
{
    EXPECT_EQ(o.exitCode, 0) << o.err;
    if (code) {
        ASSERT_EQ(o.quickExits.size(), 1u) << o.err;
        EXPECT_EQ(o.quickExits[0], "quick exit " + *code);
    } else {
        EXPECT_TRUE(o.quickExits.empty()) << o.err;
    }
}

}  // namespace

TEST(QuernixStart, ChecksAndQuickExitCodes)
{
    TempDir dir;
    const std::string video = Video().string();
    const std::string project = (dir / "p.orvane").string();
    const fs::path sources = dir / "p_orvane_data" / "Sources";

    WriteDataFile(sources / "good.data", InfoBytes("good"));
    WriteDataFile(sources / ".data", InfoBytes(""));
    WriteDataFile(sources / "noinfo.data", std::nullopt);
    WriteDataFile(sources / "other.data", InfoBytes("stored"));
    WriteDataFile(sources / "junk.data", std::string("not source information at all"));
    const std::string whole = InfoBytes("cut");
    WriteDataFile(sources / "cut.data", whole.substr(0, whole.size() - 3));
    WriteDataFile(sources / "wrongmagic.data", std::string("\x0b\0\0\0\0\0\0\0", 8) + "SOURCEINFO2" + whole.substr(19));
    WriteDataFile(sources / "audio.data", InfoBytes("audio", false));
    WriteDataFile(sources / "two\nlines.data", InfoBytes("stored\nhash"));
    // Two places named .orvane: the data folder comes in at both.
    const std::string twice = (dir / "a.orvane" / "p.orvane").string();
    WriteDataFile(dir / "a_orvane_data" / "Sources" / "good.data" / "p_orvane_data" / "Sources" / "good.data",
                  InfoBytes("good"));

    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> code;  // nothing: every check passes
    };
    const std::vector<Case> cases{
        {{}, ""},
        {{"no separator"}, ""},
        {{"a|b"}, ""},
        {{"a|b|c|d"}, ""},
        {{project + "|good|" + video + "|"}, ""},
        {{project + "|good|" + video}, std::nullopt},
        // Arguments are joined with nothing between them.
        {{(dir / "p").string(), ".orvane|good|", video}, std::nullopt},
        {{project + "|go", "od|" + video}, std::nullopt},
        {{project, "|good|", video}, std::nullopt},
        {{project, " |good|", video}, "2"},
        {{project + "||" + video}, std::nullopt},
        {{twice + "|good|" + video}, std::nullopt},
        {{project + "|good|" + (dir / "none.mp4").string()}, "1"},
        {{project + "|good|" + dir.path().string()}, "1"},
        {{project + "|good|"}, "1"},
        {{project + "|missing|" + video}, "2"},
        {{project + "|Good|" + video}, "2"},
        {{project + "|noinfo|" + video}, "3"},
        {{project + "|other|" + video}, "4: stored<>other"},
        {{project + "|junk|" + video}, "4: <>junk"},
        {{project + "|cut|" + video}, "4: <>cut"},
        {{project + "|wrongmagic|" + video}, "4: <>wrongmagic"},
        {{project + "|audio|" + video}, "5"},
        {{project + "|two\nlines|" + video}, "4: stored hash<>two lines"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const auto& a : c.args)
            shown += "[" + a + "]";
        SCOPED_TRACE(shown);
        ExpectQuickExit(RunQuernix(c.args), c.code);
    }
}

// The quick hash names a file in the Sources folder; one that would name a file
// elsewhere is refused as a missing data file, even when that file exists and holds
// matching source information.
TEST(QuernixStart, HashThatLeavesTheSourcesFolderIsRefused)
{
    TempDir dir;
    const std::string video = Video().string();
    const std::string project = (dir / "p.orvane").string();
    const fs::path sources = dir / "p_orvane_data" / "Sources";
    fs::create_directories(sources);

    WriteDataFile(dir / "evil.data", InfoBytes("../../evil"));
    WriteDataFile(sources / "a\\b.data", InfoBytes("a\\b"));
    WriteDataFile(sources / "..data", InfoBytes("."));
    WriteDataFile(sources / "...data", InfoBytes(".."));
    for (const std::string hash : {"../../evil", "a\\b", ".", ".."}) {
        SCOPED_TRACE(hash);
        ExpectQuickExit(RunQuernix({project + "|" + hash + "|" + video}), "2");
    }
    // A project file that is not a ".orvane" file has no data folder at all.
    const std::string plain = (dir / "p.proj").string();
    WriteDataFile(plain, InfoBytes("good"));
    ExpectQuickExit(RunQuernix({plain + "|good|" + video}), "2");
}

// A batch tool: it decides for itself how to run when there is no display, and a
// message box on a real display never holds it up.
TEST(QuernixStart, EndsByItselfWithAndWithoutDisplay)
{
    TempDir dir;
    const std::string video = Video().string();
    const std::string project = (dir / "p.orvane").string();
    WriteDataFile(dir / "p_orvane_data" / "Sources" / "h.data", InfoBytes("h"));
    WriteDataFile(dir / "p_orvane_data" / "Sources" / "x.data", InfoBytes("h"));

    const std::vector<std::pair<QString, QString>> noDisplay{
        {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}};
    ExpectQuickExit(RunQuernixEnv({"a|b"}, noDisplay), "");
    ExpectQuickExit(RunQuernixEnv({project + "|h|" + video}, noDisplay), std::nullopt);
    // A display that does not answer counts as none.
    ExpectQuickExit(RunQuernixEnv({"a|b"}, {{"DISPLAY", ":9731"}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}}),
                    "");

    XvfbServer xvfb;
    ASSERT_TRUE(xvfb.ok()) << "Xvfb did not start";
    const std::vector<std::pair<QString, QString>> onX{{"DISPLAY", QString::fromStdString(xvfb.display())},
                                                       {"WAYLAND_DISPLAY", ""},
                                                       {"QT_QPA_PLATFORM", ""}};
    ExpectQuickExit(RunQuernixEnv({"a|b"}, onX), "");
    ExpectQuickExit(RunQuernixEnv({project + "|x|" + video}, onX), "4: h<>x");
    ExpectQuickExit(RunQuernixEnv({project + "|h|" + video}, onX), std::nullopt);
}
