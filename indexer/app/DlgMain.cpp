#include "DlgMain.h"

#include "StreamPath.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QSystemTrayIcon>

#include <algorithm>
#include <cstdio>
#include <filesystem>

namespace orvane {

namespace {

constexpr int kTimerMs = 100;
// A message box stays up this long at most: nobody may have to close it for the
// program to end.
constexpr int kMessageBoxMs = 500;

const char* const kProjectExt = ".orvane";

bool FileExists(const std::string& path)
{
    std::error_code ec;
    return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

std::vector<std::string> SplitAll(const std::string& s, char sep)
{
    std::vector<std::string> parts;
    size_t b = 0;
    for (;;) {
        const size_t e = s.find(sep, b);
        parts.push_back(s.substr(b, e == std::string::npos ? std::string::npos : e - b));
        if (e == std::string::npos)
            return parts;
        b = e + 1;
    }
}

std::string ReplaceAll(std::string s, const std::string& from, const std::string& to)
{
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
        s.replace(p, from.size(), to);
    return s;
}

// The quick hash names a file in the Sources folder; it must not reach outside it.
bool IsSafeHash(const std::string& hash)
{
    return hash.find('/') == std::string::npos && hash.find('\\') == std::string::npos && hash != "." &&
           hash != "..";
}

QIcon ProgramIcon()
{
    QPixmap pm(32, 32);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(QColor(0x1f, 0x4e, 0x79));
    p.setPen(Qt::NoPen);
    p.drawEllipse(2, 2, 28, 28);
    p.setPen(Qt::white);
    p.drawText(pm.rect(), Qt::AlignCenter, QStringLiteral("Q"));
    return QIcon(pm);
}

}  // namespace

bool HasDisplay()
{
    const QString platform = QGuiApplication::platformName();
    return !platform.isEmpty() && platform != QLatin1String("offscreen") && !platform.startsWith(QLatin1String("minimal"));
}

TdlgMain::TdlgMain(std::vector<std::string> args) : m_Args(std::move(args))
{
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
    setWindowTitle(QStringLiteral("qIDX"));

    tmrEnd.setInterval(kTimerMs);
    connect(&tmrEnd, &QTimer::timeout, this, [this] { tmrEndTimer(); });
    tmrDecode.setInterval(kTimerMs);
    connect(&tmrDecode, &QTimer::timeout, this, [this] { tmrDecodeTimer(); });

    Button1 = new QPushButton(QStringLiteral("Button1"), this);
    connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });
    Label1 = new QLabel(this);

    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        TrayIcon1 = std::make_unique<QSystemTrayIcon>(ProgramIcon());
        TrayIcon1->hide();
    }

    FormCreate();
}

TdlgMain::~TdlgMain()
{
    FormDestroy();
}

void TdlgMain::FormCreate()
{
    move(-1000, -1000);
    if (std::optional<std::string> code = RunChecks())
        QuickExit(*code);
    else
        PrepareRun();
}

std::optional<std::string> TdlgMain::RunChecks()
{
    std::string line;
    for (const std::string& a : m_Args)
        line += a;

    if (line.find('|') == std::string::npos)
        return "";
    const std::vector<std::string> parts = SplitAll(line, '|');
    if (parts.size() != 3)
        return "";
    m_ProjectFile = parts[0];
    m_QuickHash = parts[1];
    m_VideoFile = parts[2];

    // The data file lies in the project's data folder, named after the quick hash; its
    // streams are addressed as the data file's path, ":" and the stream name.
    const bool derivable = m_ProjectFile.find(kProjectExt) != std::string::npos && IsSafeHash(m_QuickHash);
    const std::string dataFile =
        ReplaceAll(m_ProjectFile, kProjectExt, "_orvane_data/Sources/" + m_QuickHash + ".data");
    if (derivable)
        m_SourceFolder = StreamPath(dataFile, "");

    if (!FileExists(m_VideoFile))
        return "1";
    if (!derivable || !FileExists(dataFile))
        return "2";
    const std::string infoPath = m_SourceFolder + "Stream.Info";
    if (!StreamExists(infoPath))
        return "3";

    m_oFileInfo = std::make_unique<TSourceFileInfo>(ZipArchiver1, "");
    if (m_oFileInfo->LoadFromFile(infoPath))
        m_ForceFormat = m_oFileInfo->ForceFormat();
    if (m_oFileInfo->QuickHash() != m_QuickHash)
        return "4: " + m_oFileInfo->QuickHash() + "<>" + m_QuickHash;
    if (!m_oFileInfo->HasVideoStream())
        return "5";
    return std::nullopt;
}

void TdlgMain::QuickExit(const std::string& code)
{
    const std::string text = "quick exit " + code;
    // One line for whoever reads the log, even when a hash carries a line break.
    std::string line = text;
    std::replace_if(line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);

    if (!HasDisplay()) {
        tmrEnd.start();
        return;
    }
    // Shown beside the batch run, never waited for.
    m_MessageBox = std::make_unique<QMessageBox>(QMessageBox::Information, QStringLiteral("qIDX"),
                                                 QString::fromStdString(text), QMessageBox::Ok);
    m_MessageBox->setModal(false);
    connect(m_MessageBox.get(), &QMessageBox::finished, this, [this] { tmrEnd.start(); });
    QTimer::singleShot(kMessageBoxMs, this, [this] { tmrEnd.start(); });
    m_MessageBox->show();
}

void TdlgMain::PrepareRun()
{
    // The run's objects (transcoder, index, picture state, logger hook) are made here.
    tmrDecode.start();
}

void TdlgMain::tmrDecodeTimer()
{
    tmrDecode.stop();
    if (TrayIcon1) {
        const std::string name = std::filesystem::path(m_VideoFile).filename().string();
        TrayIcon1->setToolTip(QStringLiteral("Scanning ") + QString::fromStdString(name));
        TrayIcon1->show();
    }
    hide();
    StartTasks();
}

void TdlgMain::StartTasks()
{
    // No transcoder is attached yet, so no task can be added: a run without tasks ends
    // through the end timer at once.
    tmrEnd.start();
}

void TdlgMain::Button1Click()
{
    m_Cancel = true;
}

void TdlgMain::tmrEndTimer()
{
    tmrEnd.stop();
    // ZipArchiver1 is never opened here, so there is no archive to close.
    if (TrayIcon1)
        TrayIcon1->hide();
    EndRun(false);
    if (m_MessageBox)
        m_MessageBox->hide();
    QCoreApplication::quit();
}

void TdlgMain::EndRun(bool /*destroying*/)
{
    // Nothing of the run exists before the transcoding run is attached.
}

void TdlgMain::FormDestroy()
{
    if (m_Destroyed)
        return;
    m_Destroyed = true;
    EndRun(true);
    m_oFileInfo.reset();
}

}  // namespace orvane
