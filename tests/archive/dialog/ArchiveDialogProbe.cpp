// A Qt application that lets the archiver ask its default questions, for the dialog test:
//   archive_dialog_probe overwrite|password|failure FOLDER
// Whenever a question is on the screen it prints "dialog TITLE", then "button TEXT X Y"
// for each button and "edit X Y" for an edit (screen coordinates of their centres), then
// "shown"; at the end what the archiver did with the answers, then "done".
#include "ToolOptions.h"
#include "ZipArchiver.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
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

}  // namespace

int main(int argc, char** argv)
{
    // Answered before the application needs a display.
    const TToolTable table{"archive_dialog_probe",
                           "usage: archive_dialog_probe overwrite|password|failure FOLDER\n"
                           "Lets the archiver ask its default questions on the screen, for the dialog test; prints\n"
                           "each question's title, buttons and edits with their screen positions, then the outcome.\n"
                           "Exit codes: 0 done; 1 the archiver failed; 2 a wrong command line.\n",
                           {},
                           {{"overwrite", "FOLDER", {}, 1, 1}, {"password", "FOLDER", {}, 1, 1}, {"failure", "FOLDER", {}, 1, 1}}};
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
