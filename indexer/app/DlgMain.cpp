#include "DlgMain.h"

#include "CommonLibs.h"
#include "ErrorList.h"
#include "IndexerRun.h"
#include "PictureWriter.h"
#include "PngEncoder.h"
#include "SourceIndexer.h"
#include "StreamPath.h"
#include "YUVHandler.h"
#include "ZipArchiver.h"

extern "C" {
#include <libavutil/imgutils.h>
}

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
#include <exception>
#include <filesystem>
#include <system_error>

namespace orvane {

namespace {

// The two timers only hand work to the next turn of the event loop (the run's start
// after the form is up, the end after the worker's last event); a fixed delay would
// only add to every run.
constexpr int kTimerMs = 0;
// A message box stays up this long at most: nobody may have to close it for the
// program to end.
constexpr int kMessageBoxMs = 500;
// The logger hands a line over in microseconds; this bound only keeps a wedged
// handler from holding the run forever.
constexpr int kLogFlushMs = 60000;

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

// What the host reads instead of a debugger's output.
void Report(const std::string& msg)
{
    std::fprintf(stderr, "Quernix: %s\n", msg.c_str());
    std::fflush(stderr);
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

    // ZipArchiver1 as the form stores it.
    m_ZipArchiver1 = std::make_unique<TZipArchiver>();
    ZipArchiver1 = m_ZipArchiver1.get();
    ZipArchiver1->SetCompressionLevel(clFastest);
    ZipArchiver1->SetCompressionMode(1);
    ZipArchiver1->SpanningOptions().SetCustomVolumeSize(65536);
    ZipArchiver1->Options().FlushBuffers = true;
    ZipArchiver1->Options().OEMFileNames = true;
    ZipArchiver1->SetZip64Mode(zmAlways);
    ZipArchiver1->SetEncryptionMethod(caPkzipClassic);

    tmrEnd.setInterval(kTimerMs);
    connect(&tmrEnd, &QTimer::timeout, this, [this] { tmrEndTimer(); });
    tmrDecode.setInterval(kTimerMs);
    connect(&tmrDecode, &QTimer::timeout, this, [this] { tmrDecodeTimer(); });

    Button1 = new QPushButton(QStringLiteral("Button1"), this);
    connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });
    Label1 = new QLabel(this);
    // The tray icon is made once the run has started (tmrDecodeTimer): asking for the
    // tray and drawing the icon (fonts) would otherwise hold up the decoding's start.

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
    m_lstErrors = std::make_unique<TErrorList>();
    m_oYUV = std::make_unique<TYUVHandler>(-1);
    m_PictureWriter = std::make_unique<TPictureWriter>(
        [](const std::string& path, const std::string& error) { Report("no picture " + path + ": " + error); });
    m_FFEncoder = std::make_unique<TFFEncoder>();
    m_FFEncoder->LoadAVLib(GetAppFolder());
    // The events stay on the worker: the user-interface thread may be waiting for it.
    m_FFEncoder->SetTriggerEventInMainThread(false);
    TFFEncoder::DisableFPUExceptions();
    m_FFEncoder->OnFrameInputHook = [this](TFFEncoder* sender, TFrameHookInfo* info, int64_t pkt_pos,
                                           int64_t pkt_size, int64_t coded_pic_num, int pict_type, int64_t pkt_pts,
                                           int64_t pkt_dts, int pkt_flags) {
        FFEncoderFrameInputHook(sender, info, pkt_pos, pkt_size, coded_pic_num, pict_type, pkt_pts, pkt_dts,
                                pkt_flags);
    };
    m_FFEncoder->OnStart = [this](TFFEncoder* sender, int taskIndex) { FFEncoderStart(sender, taskIndex); };
    m_FFEncoder->OnTerminate = [this](TFFEncoder* sender, const TTerminateInfo& info) {
        FFEncoderTerminate(sender, info);
    };
    m_AudioEncoder = std::make_unique<TFFEncoder>();
    m_AudioEncoder->SetTriggerEventInMainThread(false);
    // The audio thread is muted for the logger: a task that fails says so here, as a
    // video task does in FFEncoderTerminate.
    m_AudioEncoder->OnTerminate = [this](TFFEncoder*, const TTerminateInfo& info) {
        const auto it = m_AudioTaskStreams.find(info.TaskIndex);
        if (info.Exception && it != m_AudioTaskStreams.end())
            Report("stream " + std::to_string(it->second) + ": " + info.ExceptionMsg);
    };

    // Lines are handed over on the logger's own thread, so that the worker can wait for
    // a task's last lines without needing the user-interface thread.
    TFFLogger& logger = TFFLogger::Instance();
    logger.SetTriggerEventInMainThread(false);
    logger.SetOnLog([this](const void* sender, int threadId, TLogLevel level, const std::string& msg) {
        FFLogger1Log(sender, threadId, level, msg);
    });
    m_LogAttached = true;

    tmrDecode.start();
}

void TdlgMain::tmrDecodeTimer()
{
    tmrDecode.stop();
    hide();
    // One worker at a time: a second start while it runs does nothing.
    if (!JvThread1.joinable() && m_FFEncoder) {
        try {
            JvThread1 = std::thread([this] { JvThread1Execute(); });
        } catch (const std::exception& e) {
            // Nothing may leave a timer's handler into Qt: without a worker the run is over.
            Report(std::string("cannot start the run: ") + e.what());
            tmrEnd.start();
        }
    }
    // Shown while the worker already decodes; the icon only tells the user that it does.
    if (!TrayIcon1 && QSystemTrayIcon::isSystemTrayAvailable())
        TrayIcon1 = std::make_unique<QSystemTrayIcon>(ProgramIcon());
    if (TrayIcon1) {
        const std::string name = std::filesystem::path(m_VideoFile).filename().string();
        TrayIcon1->setToolTip(QStringLiteral("Scanning ") + QString::fromStdString(name));
        TrayIcon1->show();
    }
}

void TdlgMain::JvThread1Execute()
{
    try {
        StartTasks();
    } catch (const std::exception& e) {
        Report(std::string("the run failed: ") + e.what());
    } catch (...) {
        Report("the run failed");
    }
    // The last pictures are written before the run counts as over.
    m_PictureWriter->Wait();
    // Whatever happened above, the run is over now and the program must end.
    RequestEnd();
}

void TdlgMain::StartTasks()
{
    m_FFEncoder->ClearTasks();
    m_AudioEncoder->ClearTasks();
    m_TaskCount = 0;
    m_TaskStreams.clear();

    // The records that exist, by stream index: the indexes need not be contiguous.
    std::vector<TSourceFileInfoStream*> streams;
    for (int32_t i = 0; i < m_oFileInfo->StreamCount(); ++i)
        if (TSourceFileInfoStream* s = m_oFileInfo->GetStreamDataByIndex(i))
            streams.push_back(s);
    std::stable_sort(streams.begin(), streams.end(),
                     [](const auto* a, const auto* b) { return a->stream_index() < b->stream_index(); });
    streams.erase(std::unique(streams.begin(), streams.end(),
                              [](const auto* a, const auto* b) { return a->stream_index() == b->stream_index(); }),
                  streams.end());

    std::vector<TSourceFileInfoStream*> audio;
    for (TSourceFileInfoStream* s : streams) {
        if (m_Cancel.load())
            break;
        if (s->stream_type() == "Audio") {
            audio.push_back(s);
            continue;
        }
        if (s->stream_type() != "Video")
            continue;
        // Only a task that was added will end, so only such a task is awaited.
        const int task = AddStreamTask(*m_FFEncoder, s);
        if (task >= 0) {
            m_TaskStreams[task] = s;
            ++m_TaskCount;
        }
    }

    // The audio tasks run beside the video tasks instead of after them, on a thread of
    // their own: they write only the WAV, which is the same whenever it is made, and their
    // thread is muted, so that nothing they log (nor their packets) reaches the logger and
    // the video tasks' logs are exactly those of a run in which the audio came later.
    std::thread audioThread;
    bool audioLater = false;
    if (!audio.empty() && !m_Cancel.load()) {
        try {
            audioThread = std::thread([this, audio] { RunAudioTasks(audio); });
        } catch (const std::system_error&) {
            audioLater = true;  // no thread to be had: after the video tasks, as ever
        }
    }
    struct TJoin {
        std::thread& t;
        ~TJoin()
        {
            if (t.joinable())
                t.join();
        }
    } join{audioThread};
    if (m_FFEncoder->TasksCount() > 0 && !m_Cancel.load())
        m_FFEncoder->Start(0);
    if (audioLater)
        RunAudioTasks(audio);
}

void TdlgMain::RunAudioTasks(const std::vector<TSourceFileInfoStream*>& streams)
{
    const TFFLogger::TMuteThread mute;
    try {
        m_AudioTaskStreams.clear();
        for (TSourceFileInfoStream* s : streams) {
            if (m_Cancel.load())
                return;
            const int task = AddStreamTask(*m_AudioEncoder, s);
            if (task >= 0)
                m_AudioTaskStreams[task] = s->stream_index();
        }
        if (m_AudioEncoder->TasksCount() > 0 && !m_Cancel.load())
            m_AudioEncoder->Start(0);
    } catch (const std::exception& e) {
        Report(std::string("the audio run failed: ") + e.what());
    } catch (...) {
        Report("the audio run failed");
    }
    // The WAV is complete: it becomes the raw PCM now, while the video tasks still run,
    // rather than at the end, where the run would wait for it. The program's end cuts
    // whatever WAV is still there (one written after this).
    try {
        CutAudio();
    } catch (const std::exception& e) {
        Report(std::string("cannot cut the audio: ") + e.what());
    }
}

int TdlgMain::AddStreamTask(TFFEncoder& encoder, TSourceFileInfoStream* s)
{
    TInputOptions input;
    InitInputOptions(input);
    TOutputOptions output;
    InitOutputOptions(output);
    const std::string index = std::to_string(s->stream_index());
    std::string outputFile;
    if (s->stream_type() == "Audio") {
        if (!m_ForceFormat.empty())
            input.Options = "-f " + m_ForceFormat;
        output.Options = "-vn -sn -ar 44100 -ac 2 -c:a pcm_s16le";
        outputFile = m_SourceFolder + "File_a.wav";
    } else {
        input.Options = m_ForceFormat.empty() ? "-vsync passthrough" : "-f " + m_ForceFormat + " -vsync passthrough";
        output.Options = "-map 0:" + index + " -an -sn -f null";
        // The null output writes nothing: the name is only a name.
        outputFile = "C:\\Video_" + index + ".mkv";
        output.FrameInputHook = true;
    }

    const int task = encoder.AddTask(m_VideoFile, &input);
    if (task < 0) {
        Report("no task for stream " + index + ": " + encoder.LastErrMsg());
        return -1;
    }
    if (encoder.SetOutput(task, outputFile, &output) < 0)
        Report("stream " + index + ": " + encoder.LastErrMsg());
    return task;
}

void TdlgMain::FFEncoderStart(TFFEncoder* /*Sender*/, int ATaskIndex)
{
    m_FrameIndex = -1;
    m_TaskHasPicture = false;
    m_StartDue = true;
    const auto it = m_TaskStreams.find(ATaskIndex);
    if (it == m_TaskStreams.end()) {
        m_StreamIndex = -1;
        m_StreamType.clear();
        return;
    }
    m_StreamIndex = it->second->stream_index();
    m_StreamType = it->second->stream_type();
    if (m_StreamType == "Video") {
        m_oIndexer = std::make_unique<TSourceIndexer>(ZipArchiver1, "Stream[" + std::to_string(m_StreamIndex) + "].Index");
        // Lines of the tasks before this one are handed over now and left behind.
        FlushLog();
        m_lstErrors->Clear();
    }
    if (m_Cancel.load())
        m_FFEncoder->Stop(false);
}

void TdlgMain::FFEncoderFrameInputHook(TFFEncoder* /*Sender*/, TFrameHookInfo* AHookInfo, int64_t pkt_pos,
                                       int64_t pkt_size, int64_t coded_pic_num, int pict_type, int64_t pkt_pts,
                                       int64_t pkt_dts, int /*pkt_flags*/)
{
    if (!m_oIndexer || !AHookInfo)
        return;
    m_oIndexer->AddFrame(m_StreamIndex, pkt_pos, pkt_size, pkt_pts, pkt_dts, coded_pic_num, AHookInfo->Width,
                         AHookInfo->Height, PictureTypeLetters(pict_type));

    m_FrameIndex = coded_pic_num;
    const int size = AHookInfo->Picture
                         ? av_image_get_buffer_size(static_cast<AVPixelFormat>(AHookInfo->PixFmt), AHookInfo->Width,
                                                    AHookInfo->Height, 1)
                         : -1;
    if (size <= 0) {
        // Indexed, but no picture to keep: the last whole picture stays the one held.
        return;
    }
    m_imgSize = size;
    m_TaskHasPicture = KeepPicture(*AHookInfo);
    if (!m_TaskHasPicture)
        return;
    m_iFormat = AHookInfo->PixFmt;
    m_iWidth = AHookInfo->Width;
    m_iHeight = AHookInfo->Height;

    // The first picture of the task that could be kept: one that could not be copied
    // must not cost the stream its first picture.
    if (m_StartDue) {
        m_StartDue = false;
        const std::string start = m_SourceFolder + "Stream" + std::to_string(m_StreamIndex) + "_Start";
        // The first picture of an earlier run stays.
        if (!StreamExists(start))
            WritePicture("Stream" + std::to_string(m_StreamIndex) + "_Start", false, TExistingStream::Keep);
    }
}

bool TdlgMain::KeepPicture(const TFrameHookInfo& info)
{
    const TFrameHookPicture* pic = info.Picture;
    const AVFrame* f = pic->Frame;
    // The decoder's own frame, as the hook describes it: a reference keeps it for as
    // long as needed and costs nothing per picture.
    if (f && f->buf[0] && f->data[0] == pic->data[0] && f->format == info.PixFmt && f->width == info.Width &&
        f->height == info.Height) {
        if (!m_LastFrame)
            m_LastFrame = MakeAVFrame();
        else
            av_frame_unref(m_LastFrame.get());
        if (m_LastFrame && av_frame_ref(m_LastFrame.get(), f) >= 0) {
            m_KeptFrame = true;
            return true;
        }
    }
    m_KeptFrame = false;
    if (m_LastFrame)
        av_frame_unref(m_LastFrame.get());
    if (m_ptrSize < m_imgSize) {
        // The buffer only grows: pictures of one stream rarely change their size.
        m_ptr.clear();
        m_ptr.shrink_to_fit();
        m_ptr.resize(static_cast<size_t>(m_imgSize));
        m_ptrSize = m_imgSize;
    }
    const int copied = av_image_copy_to_buffer(m_ptr.data(), static_cast<int>(m_imgSize), pic->data, pic->linesize,
                                               static_cast<AVPixelFormat>(info.PixFmt), info.Width, info.Height, 1);
    return copied == m_imgSize;
}

void TdlgMain::WritePicture(const std::string& name, bool handOver, TExistingStream existing)
{
    if (m_KeptFrame) {
        // Straight from the decoder's planes, converted a band at a time into the PNG's
        // rows and each band packed as soon as it is encoded, on every CPU: neither a packed
        // copy of the raw picture nor the whole bitmap is ever made (fresh memory of that
        // size costs more than the conversion), so this thread, which feeds the decoding,
        // is back soon, and the last picture is ready soon after the decoding ends.
        std::string packed;
        std::string error = "cannot convert the picture";
        try {
            packed = PackPngFrame(*m_oYUV, m_LastFrame.get(), UsableCpus());
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (handOver) {
            // The last picture: the frame is not needed any longer.
            av_frame_unref(m_LastFrame.get());
            m_KeptFrame = false;
        }
        if (packed.empty()) {
            Report("no picture " + m_SourceFolder + name + ": " + error);
            return;
        }
        m_PictureWriter->PostPacked(std::move(packed), m_SourceFolder + name, existing);
        return;
    }
    std::vector<uint8_t> picture;
    if (handOver) {
        picture.swap(m_ptr);
        m_ptrSize = 0;
    } else {
        picture.assign(m_ptr.begin(), m_ptr.begin() + m_imgSize);
    }
    m_PictureWriter->Post(std::move(picture), m_imgSize, m_iWidth, m_iHeight, m_iFormat, m_SourceFolder + name,
                          existing);
}

void TdlgMain::FFEncoderTerminate(TFFEncoder* /*Sender*/, const TTerminateInfo& ATerminateInfo)
{
    // The event after the last task: the worker ends the run when Start returns.
    if (ATerminateInfo.TaskIndex < 0 || m_TaskCount == 0)
        return;
    if (ATerminateInfo.Exception)
        Report("stream " + std::to_string(m_StreamIndex) + ": " + ATerminateInfo.ExceptionMsg);

    if (m_StreamType == "Video") {
        const std::string i = std::to_string(m_StreamIndex);
        if (m_oIndexer) {
            m_oIndexer->EndAdd();
            std::string why;
            if (!m_oIndexer->SaveToFile(m_SourceFolder + "Stream[" + i + "].Index", &why))
                Report("cannot write Stream[" + i + "].Index: " + why);
        }
        const std::string endName = "Stream" + i + "_End";
        std::string error;
        if (!DeleteStream(m_SourceFolder + endName, &error))
            Report(error);
        // A task that gave no picture has no last picture: the one held is another stream's.
        if (!StreamExists(m_SourceFolder + endName) && m_TaskHasPicture)
            WritePicture(endName, true, TExistingStream::Replace);
        m_TaskHasPicture = false;
        // A frame still held (its "_End" could not be replaced) is let go: nothing writes it later.
        if (m_KeptFrame) {
            av_frame_unref(m_LastFrame.get());
            m_KeptFrame = false;
        }

        // Every line of this task was queued by now; have them all before saving.
        FlushLog();
        const std::vector<std::string> lines = m_lstErrors->Take();
        if (!lines.empty() && !WriteStream(m_SourceFolder + "Stream[" + i + "].log", ErrorLogText(lines), &error))
            Report(error);
    }

    if (--m_TaskCount == 0)
        RequestEnd();
}

void TdlgMain::FFLogger1Log(const void* /*Sender*/, int /*AThreadID*/, TLogLevel /*ALogLevel*/,
                            const std::string& ALogMsg)
{
    if (m_lstErrors && IsDecoderErrorLine(ALogMsg))
        m_lstErrors->Add(ALogMsg, TFFLogger::DeliveredPacket().order);
}

void TdlgMain::FlushLog()
{
    if (!TFFLogger::Instance().Flush(kLogFlushMs))
        Report("the logger did not hand over every line in time");
}

void TdlgMain::RequestEnd()
{
    // Timers belong to the user-interface thread; the call is dropped if the form is gone.
    QMetaObject::invokeMethod(this, [this] { tmrEnd.start(); }, Qt::QueuedConnection);
}

void TdlgMain::Button1Click()
{
    m_Cancel.store(true);
    // The running task stops at its next packet; the tasks after it do not start.
    if (m_FFEncoder)
        m_FFEncoder->Stop(true);
    if (m_AudioEncoder)
        m_AudioEncoder->Stop(true);
}

void TdlgMain::tmrEndTimer()
{
    tmrEnd.stop();
    if (ZipArchiver1 && ZipArchiver1->Active())
        ZipArchiver1->CloseArchive();
    if (TrayIcon1)
        TrayIcon1->hide();
    EndRun(false);
    if (m_MessageBox)
        m_MessageBox->hide();
    QCoreApplication::quit();
}

void TdlgMain::EndRun(bool destroying)
{
    if (destroying) {
        tmrDecode.stop();
        tmrEnd.stop();
        // Ended from outside while the worker still runs: stop it at its next packet.
        m_Cancel.store(true);
        if (m_FFEncoder && JvThread1.joinable())
            m_FFEncoder->Stop(false);
        if (m_AudioEncoder && JvThread1.joinable())
            m_AudioEncoder->Stop(false);
    }
    // The worker may still be between its last event and the end of Start; nothing it
    // uses goes away before it has returned.
    if (JvThread1.joinable())
        JvThread1.join();
    if (m_FFEncoder) {
        m_FFEncoder->OnFrameInputHook = nullptr;
        m_FFEncoder->ClearTasks();
    }
    if (m_AudioEncoder)
        m_AudioEncoder->ClearTasks();
    if (!destroying)
        return;

    if (m_LogAttached) {
        // After this no line reaches the handler, so the error list can go.
        TFFLogger::Instance().SetOnLog(nullptr);
        m_LogAttached = false;
    }
    m_FFEncoder.reset();
    m_AudioEncoder.reset();
    m_oIndexer.reset();
    m_LastFrame.reset();
    m_KeptFrame = false;
    m_ptr.clear();
    m_ptr.shrink_to_fit();
    m_ptrSize = 0;
    m_imgSize = 0;
    m_lstErrors.reset();
    m_oYUV.reset();
    // Writes what is still queued.
    m_PictureWriter.reset();
    CutAudio();
}

void TdlgMain::CutAudio()
{
    if (m_SourceFolder.empty())
        return;
    const std::string wav = m_SourceFolder + "File_a.wav";
    if (!StreamExists(wav))
        return;
    std::string error;
    if (!CutWaveToPCM(wav, m_SourceFolder + "File_a", &error))
        Report(error);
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
