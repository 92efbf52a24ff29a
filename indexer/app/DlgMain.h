#pragma once
// Main form of the indexer: never shown. It reads the command line the host passes,
// derives the source's data file, checks the video, the data file and its source
// information, and then runs the source through the transcoder: one task per video
// and audio stream on a worker thread, a frame index and first and last pictures per
// video stream, the decoder-error logs and the audio as raw PCM. A failed check ends
// the program with "quick exit " and a code.
//
// Threads: the user-interface thread runs the form and its timers; the worker runs the
// video tasks with their start, frame-hook and terminate events; the audio tasks run
// meanwhile on a thread of their own, muted for the logger, on a transcoder whose one
// event reports a failed task; the logger hands its lines to FFLogger1Log on its own
// thread. The worker and the logger share only the error list, which serialises itself;
// the worker flushes the logger at a task's edges so that every line of a task lands in
// that task's log.

#include "SourceFileInfo.h"
#include "StreamPath.h"

#include "AVPtr.h"
#include "FFEncoder.h"
#include "FFLogger.h"

#include <QTimer>
#include <QWidget>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class QLabel;
class QMessageBox;
class QPushButton;
class QSystemTrayIcon;

namespace orvane {

class TErrorList;
class TPictureWriter;
class TSourceIndexer;
class TYUVHandler;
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

    // Worker side of the run.
    void JvThread1Execute();
    void FFEncoderStart(TFFEncoder* Sender, int ATaskIndex);
    void FFEncoderTerminate(TFFEncoder* Sender, const TTerminateInfo& ATerminateInfo);
    void FFEncoderFrameInputHook(TFFEncoder* Sender, TFrameHookInfo* AHookInfo, int64_t pkt_pos, int64_t pkt_size,
                                 int64_t coded_pic_num, int pict_type, int64_t pkt_pts, int64_t pkt_dts,
                                 int pkt_flags);
    // Logger side: keeps the lines that report decoder errors.
    void FFLogger1Log(const void* Sender, int AThreadID, TLogLevel ALogLevel, const std::string& ALogMsg);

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
    // The audio streams' tasks, on the audio transcoder, on a muted thread (see StartTasks).
    void RunAudioTasks(const std::vector<TSourceFileInfoStream*>& streams);
    // The task of one stream on `encoder`; its index, or -1 when the transcoder refused it.
    int AddStreamTask(TFFEncoder& encoder, TSourceFileInfoStream* s);
    // Keeps the hooked picture as the task's last one; false when it cannot be had whole.
    bool KeepPicture(const TFrameHookInfo& info);
    // The kept picture as the picture stream `name` of the data file, written in the
    // background; `handOver` gives it away instead of sharing or copying it.
    // The "_Start" picture is written only where none is: a writer of the stream that
    // came first (an earlier run, or another at the same time) keeps its picture.
    void WritePicture(const std::string& name, bool handOver, TExistingStream existing);
    // Hands the end of the run to the user-interface thread (any thread).
    void RequestEnd();
    // Waits until the logger has handed over every line queued so far (worker).
    void FlushLog();
    // Releases what the run made; called from the end timer and on destroy.
    void EndRun(bool destroying);
    // The extracted WAV becomes the raw PCM stream "File_a": once the audio tasks have
    // ended, and again on destroy for a WAV still there.
    void CutAudio();

    std::vector<std::string> m_Args;

    QTimer tmrEnd;
    QTimer tmrDecode;
    // The form's archive component, set up for the ZIP variant; the indexer never opens
    // it, so the storage classes handed it find no open archive and store nothing.
    // Declared before the objects that refer to it, so it outlives them.
    std::unique_ptr<TZipArchiver> m_ZipArchiver1;
    TZipArchiver* ZipArchiver1 = nullptr;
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

    // The run. The picture state and the indexer belong to the worker while it runs.
    // The kept picture is a reference to the decoder's frame when the hook hands one out
    // (no copy per picture), otherwise a packed copy in m_ptr.
    AVFramePtr m_LastFrame;       // holds a picture when m_KeptFrame
    bool m_KeptFrame = false;
    std::vector<uint8_t> m_ptr;   // the kept raw picture; its size is the capacity
    int64_t m_ptrSize = 0;        // capacity of m_ptr
    int64_t m_imgSize = 0;        // bytes of the picture now in m_ptr
    int64_t m_FrameIndex = -1;    // coded picture number of the last picture, -1 at a task's start
    bool m_TaskHasPicture = false;  // the running task has put a whole picture in m_ptr
    bool m_StartDue = false;        // the running task has not yet kept a whole picture
    std::atomic<bool> m_Cancel{false};
    int32_t m_TaskCount = 0;      // task endings still awaited
    int32_t m_StreamIndex = -1;
    std::string m_StreamType;
    int32_t m_iFormat = -1;
    int32_t m_iWidth = 0;
    int32_t m_iHeight = 0;
    std::unique_ptr<TFFEncoder> m_FFEncoder;
    // Runs the audio tasks beside the video ones; its only event reports a failed task.
    std::unique_ptr<TFFEncoder> m_AudioEncoder;
    // Stream index of each audio task, by task index (the audio thread's).
    std::map<int, int32_t> m_AudioTaskStreams;
    std::unique_ptr<TSourceIndexer> m_oIndexer;
    std::unique_ptr<TErrorList> m_lstErrors;
    std::unique_ptr<TYUVHandler> m_oYUV;  // converts the first picture on the worker
    // Converts kept pictures (with its own YUV handler) and writes their streams.
    std::unique_ptr<TPictureWriter> m_PictureWriter;
    // Stream information of the stream each task was added for, by task index.
    std::map<int, TSourceFileInfoStream*> m_TaskStreams;
    std::thread JvThread1;
    bool m_LogAttached = false;
    bool m_Destroyed = false;
};

// True when the program runs on a real display, where a message box can be seen.
bool HasDisplay();

}  // namespace orvane
