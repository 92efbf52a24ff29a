#pragma once
// Main form of the indexer: never shown. It reads the command line the host passes,
// derives the source's data file, checks the video, the data file and its source
// information, and then hands over to the indexing run. A failed check ends the
// program with "quick exit " and a code.

#include "SourceFileInfo.h"

#include <QTimer>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QMessageBox;
class QPushButton;
class QSystemTrayIcon;

namespace orvane {

class TZipArchiver;

class TdlgMain : public QWidget {
public:
    // `args` are the program's arguments without the program itself.
    explicit TdlgMain(std::vector<std::string> args);
    ~TdlgMain() override;

    void FormCreate();
    void FormDestroy();
    void tmrEndTimer();
    void tmrDecodeTimer();
    void Button1Click();

    const std::string& ProjectFile() const { return m_ProjectFile; }
    const std::string& QuickHash() const { return m_QuickHash; }
    const std::string& VideoFile() const { return m_VideoFile; }
    const std::string& SourceFolder() const { return m_SourceFolder; }
    const std::string& ForceFormat() const { return m_ForceFormat; }

private:
    // The checks in order; the failed check's code, or nothing when all passed.
    std::optional<std::string> RunChecks();
    void QuickExit(const std::string& code);
    // Hand-over to the indexing run once every check has passed.
    void PrepareRun();
    // Adds one task per video and audio stream and runs them (worker side of the run).
    void StartTasks();
    // Releases what the run made; called from the end timer and on destroy.
    void EndRun(bool destroying);

    std::vector<std::string> m_Args;

    QTimer tmrEnd;
    QTimer tmrDecode;
    TZipArchiver* ZipArchiver1 = nullptr;  // never opened by the indexer
    std::unique_ptr<QSystemTrayIcon> TrayIcon1;
    QPushButton* Button1 = nullptr;  // owned by the form as its child
    QLabel* Label1 = nullptr;
    std::unique_ptr<QMessageBox> m_MessageBox;

    std::string m_ProjectFile;
    std::string m_QuickHash;
    std::string m_VideoFile;
    std::string m_SourceFolder;
    std::string m_ForceFormat;
    std::unique_ptr<TSourceFileInfo> m_oFileInfo;
    bool m_Cancel = false;
    bool m_Destroyed = false;
};

// True when the program runs on a real display, where a message box can be seen.
bool HasDisplay();

}  // namespace orvane
