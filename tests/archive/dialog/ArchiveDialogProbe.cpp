// A Qt application that lets the archiver ask its default questions, for the dialog test:
//   archive_dialog_probe overwrite|password|failure|span-write|span-read|span-last FOLDER
// Whenever a question is on the screen it prints "dialog TITLE", "text TEXT" for a message
// box, then "button TEXT X Y" for each button and "edit X Y" for an edit (screen
// coordinates of their centres), then "shown"; at the end what the archiver did with the
// answers, then "done".
#include "ToolOptions.h"
#include "ZipArchiver.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QWindow>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace orvane;

namespace {

void Say(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::string Text(TZipArchiver& z, const std::string& name)
{
    std::string text;
    z.ExtractToString(name, text);
    return text;
}

// Reports each modal dialog once it is on the screen.
void WatchDialogs()
{
    static QPointer<QWidget> reported;
    auto* timer = new QTimer(qApp);
    QObject::connect(timer, &QTimer::timeout, [] {
        QWidget* w = QApplication::activeModalWidget();
        if (!w || w == reported || !w->isVisible() || !w->windowHandle() || !w->windowHandle()->isExposed())
            return;
        reported = w;
        Say("dialog " + w->windowTitle().toStdString());
        if (const auto* box = qobject_cast<QMessageBox*>(w))
            Say("text " + box->text().toStdString());
        auto centre = [](QWidget* c) {
            const QPoint p = c->mapToGlobal(c->rect().center());
            return std::to_string(p.x()) + " " + std::to_string(p.y());
        };
        for (QAbstractButton* b : w->findChildren<QAbstractButton*>())
            if (b->isVisible())
                Say("button " + b->text().remove('&').toStdString() + " " + centre(b));
        for (QLineEdit* e : w->findChildren<QLineEdit*>())
            Say("edit " + centre(e));
        Say("shown");
    });
    timer->start(50);
}

// Bytes that do not compress: a spanned archive of them takes several volumes.
std::string Noise(size_t n)
{
    std::string s(n, '\0');
    uint32_t x = 2463534242u;
    for (char& c : s) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = char(x);
    }
    return s;
}

// A disk with too little room until the file "room" appears beside the archive (the user
// cleaned it).
class TCrampedArchiver : public TZipArchiver {
public:
    explicit TCrampedArchiver(std::filesystem::path Folder) : m_Folder(std::move(Folder)) {}
    int64_t DiskFreeSpace(const std::string& FileName) override
    {
        return std::filesystem::exists(m_Folder / "room") ? TZipArchiver::DiskFreeSpace(FileName) : 1000;
    }

private:
    std::filesystem::path m_Folder;
};

// A spanned archive of one entry on volumes of 64 KiB.
void MakeSpanned(TZipArchiver& z, const std::string& Archive, size_t Size)
{
    z.SetFileName(Archive);
    z.SetSpanningMode(smSpanning);
    z.SpanningOptions().VolumeSize = vsCustom;
    z.SpanningOptions().SetCustomVolumeSize(65536);
    z.SetCompressionMode(0);
    z.OpenArchive();
    const std::string data = Noise(Size);
    z.AddFromBuffer("data.bin", data.data(), int32_t(data.size()));
    z.CloseArchive();
}

void SayReadBack(const std::string& Archive, size_t Size)
{
    TZipArchiver r;
    r.SetFileName(Archive);
    r.OpenArchive(kFileModeReadOnlyShared);
    Say("volumes " + std::to_string(r.VolumeFileNames().size()));
    TMemoryStream back;
    r.ExtractToStream("data.bin", back);
    Say(std::string("data.bin ") + (back.Data() == Noise(Size) ? "read back" : "differs"));
}

}  // namespace

int main(int argc, char** argv)
{
    // Answered before the application needs a display.
    const TToolTable table{"archive_dialog_probe",
                           "usage: archive_dialog_probe overwrite|password|failure|span-write|span-read|span-last FOLDER\n"
                           "Lets the archiver ask its default questions on the screen, for the dialog test; prints\n"
                           "each question's title, buttons and edits with their screen positions, then the outcome.\n"
                           "Exit codes: 0 done; 1 the archiver failed; 2 a wrong command line.\n",
                           {},
                           {{"overwrite", "FOLDER", {}, 1, 1},
                            {"password", "FOLDER", {}, 1, 1},
                            {"failure", "FOLDER", {}, 1, 1},
                            {"span-write", "FOLDER", {}, 1, 1},
                            {"span-read", "FOLDER", {}, 1, 1},
                            {"span-last", "FOLDER", {}, 1, 1}}};
    const TToolParse parsed = ParseToolArguments(table, argc, argv);
    if (!parsed.Args)
        return parsed.ExitCode;
    QApplication app(argc, argv);
    const std::string scenario = parsed.Args->Command;
    const std::filesystem::path dir = parsed.Args->Arguments[0];
    const std::string archive = (dir / (scenario + ".zip")).string();
    std::filesystem::remove(archive);
    WatchDialogs();
    int rc = 0;
    std::thread worker;
    QTimer::singleShot(0, [&] {
        try {
            if (scenario == "overwrite") {
                // Asked from a worker thread: the question still comes up on the main thread.
                worker = std::thread([&] {
                    try {
                        TZipArchiver z;
                        z.SetFileName(archive);
                        z.OpenArchive();
                        z.AddFromString("a.txt", "old a");
                        z.AddFromString("b.txt", "old b");
                        z.Options().OverwriteMode = omPrompt;
                        z.AddFromString("a.txt", "new a");  // asked: Yes to all
                        z.AddFromString("b.txt", "new b");  // not asked any more
                        Say("mode " + std::to_string(int(z.Options().OverwriteMode)));
                        Say("a.txt " + Text(z, "a.txt"));
                        Say("b.txt " + Text(z, "b.txt"));
                    } catch (const std::exception& e) {
                        Say(std::string("error ") + e.what());
                        rc = 1;
                    }
                    QMetaObject::invokeMethod(qApp, [] { QApplication::exit(0); }, Qt::QueuedConnection);
                });
                return;
            }
            TZipArchiver z;
            z.SetFileName(archive);
            z.OpenArchive();
            if (scenario == "password") {
                z.SetPassword("secret");
                z.AddFromString("s.txt", "the secret text");
                z.SetPassword("");
                Say("s.txt " + Text(z, "s.txt"));  // asked on the main thread: typed, OK
            } else if (scenario == "span-write") {
                // Asked for each blank disk; the first one is full until there is room.
                z.CloseArchive();
                std::filesystem::remove(archive);
                TCrampedArchiver w(dir);
                MakeSpanned(w, archive, 100000);
                SayReadBack(archive, 100000);
            } else if (scenario == "span-read") {
                // A spanned set whose first two disks are elsewhere: asked for until they are in.
                z.CloseArchive();
                std::filesystem::remove(archive);
                TZipArchiver w;
                w.OnRequestBlankVolume = [](TZABaseArchiver&, int, std::string&, bool&) {};
                MakeSpanned(w, archive, 150000);
                std::filesystem::create_directories(dir / "away");
                for (const char* v : {"span-read.z01", "span-read.z02"})
                    std::filesystem::rename(dir / v, dir / "away" / v);
                Say("moved away");
                SayReadBack(archive, 150000);
            } else if (scenario == "span-last") {
                // The last disk (the one with the directory) asked for and never inserted.
                z.CloseArchive();
                std::filesystem::remove(archive);
                TZipArchiver r;
                r.SetFileName(archive);
                r.SetSpanningMode(smSpanning);
                r.OpenArchive(kFileModeReadOnlyShared);
            } else if (scenario == "failure") {
                const std::filesystem::path gone = dir / "gone.txt";
                { std::ofstream(gone) << "soon gone"; }
                z.SetBaseDir(dir.string());
                z.BeginUpdate();
                z.AddFiles("gone.txt");
                z.AddFromString("kept.txt", "kept");
                std::filesystem::remove(gone);
                z.EndUpdate();  // asked for gone.txt: Ignore
                for (int i = 0; i < z.DirManager()->CDir.Count(); ++i)
                    Say("entry " + z.DirManager()->CDir.GetItemPtr(i)->Name);
            }
        } catch (const std::exception& e) {
            Say(std::string("error ") + e.what());
            rc = 1;
        }
        QApplication::exit(0);
    });
    app.exec();
    if (worker.joinable())
        worker.join();
    Say("done");
    return rc;
}
