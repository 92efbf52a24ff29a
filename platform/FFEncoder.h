#pragma once
// The transcoder: a list of tasks (one input and one output each) that run one after
// another. Start(0) runs them on the calling thread; every decoded picture of a task's
// video stream goes to OnFrameInputHook with the fields of the packet it came from, and
// every picture that reaches the output after its filter graph (-vf) goes to
// OnFrameOutputHook with the fields of the packet decoded last. Both hooks of all tasks
// run under one lock and share one record.
//
// Events of one run: for each task OnStart(i), its hooks, OnTerminate(i); then one more
// OnTerminate with task index -1 and Finished true (false when the run was stopped).

#include "FFEncoderTypes.h"
#include "FFmpeg.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvane {

class TFFEncoder;

using TEncFrameHookEvent =
    std::function<void(TFFEncoder* sender, TFrameHookInfo* hookInfo, int64_t pkt_pos, int64_t pkt_size,
                       int64_t coded_pic_num, int pict_type, int64_t pkt_pts, int64_t pkt_dts, int pkt_flags)>;
using TStartEvent = std::function<void(TFFEncoder* sender, int taskIndex)>;
using TTerminateEvent = std::function<void(TFFEncoder* sender, const TTerminateInfo& info)>;

class TFFEncoder {
public:
    TFFEncoder();
    // Stops and waits for a running run, whose events no longer reach their handlers.
    // A handler of the run may destroy the encoder (its OnTerminate, for one): the run
    // then ends without touching the encoder again.
    virtual ~TFFEncoder();
    TFFEncoder(const TFFEncoder&) = delete;
    TFFEncoder& operator=(const TFFEncoder&) = delete;

    // The FFmpeg libraries are linked in; kept for the callers that load them first.
    bool LoadAVLib(const std::string& folder = {});
    // Nothing to do on this platform: FPU exceptions are masked already.
    static void DisableFPUExceptions() {}

    // Index of the new task, or -1 with LastErrMsg (unknown option, unknown forced
    // format, unreadable input).
    int AddTask(const std::string& fileName, const TInputOptions* options = nullptr);
    // 0, or -1 with LastErrMsg (no such task, unknown option, no stream to convert).
    int SetOutput(int taskIndex, const std::string& fileName, const TOutputOptions* options = nullptr);
    // Stops a running run first (except when called from one of its own events).
    void ClearTasks();
    int TasksCount() const;

    // threads == 0: runs every task on the calling thread and returns when all have
    // ended. Otherwise the run goes on a thread of its own and Start returns at once.
    // Does nothing while a run is going on.
    void Start(int threads);
    // Ends the running task at its next packet (a WAV output is completed) and runs no
    // further task. With `wait`, returns when the run has ended (not when called from
    // the run's own thread); on the main thread it meanwhile runs the run's events that
    // wait for it there, and no other event.
    void Stop(bool wait);
    bool Running() const { return m_running.load(); }

    std::string LastErrMsg() const;

    // Default true: OnStart and OnTerminate run on the Qt main thread when there is one.
    bool TriggerEventInMainThread() const { return m_triggerInMainThread.load(); }
    void SetTriggerEventInMainThread(bool value) { m_triggerInMainThread.store(value); }

    TStartEvent OnStart;
    TTerminateEvent OnTerminate;
    TEncFrameHookEvent OnFrameInputHook;
    TEncFrameHookEvent OnFrameOutputHook;

protected:
    // Fill the hook record and call OnFrameInputHook / OnFrameOutputHook under the hook lock.
    virtual void DoInputFrameHook(TFFmpeg* sender, const TFrameHookPicture* picture, int pixFmt, int frameNumber,
                                  int width, int height, int64_t pts, int64_t pkt_pos, int64_t pkt_size,
                                  int64_t coded_pic_num, int pict_type, int64_t pkt_pts, int64_t pkt_dts,
                                  int pkt_flags);
    virtual void DoOutputFrameHook(TFFmpeg* sender, const TFrameHookPicture* picture, int pixFmt, int frameNumber,
                                   int width, int height, int64_t pts, int64_t pkt_pos, int64_t pkt_size,
                                   int64_t coded_pic_num, int pict_type, int64_t pkt_pts, int64_t pkt_dts,
                                   int pkt_flags);

private:
    struct TRunState {
        std::atomic<bool> abandoned{false};  // the encoder was destroyed by the run's own handler
    };
    void runAll(const std::shared_ptr<TRunState>& run);
    bool marshal() const;
    template <typename Handler, typename... Args>
    void fireEvent(const Handler& member, Args&&... args);
    void fireStart(int taskIndex);
    void fireTerminate(const TTerminateInfo& info);
    void setError(const std::string& msg);
    int indexOf(const TFFmpeg* task) const;
    void dispatchHook(const TEncFrameHookEvent& handler, TFFmpeg* sender, const TFrameHookPicture* picture, int pixFmt,
                      int frameNumber, int width, int height, int64_t pts, int64_t pkt_pos, int64_t pkt_size,
                      int64_t coded_pic_num, int pict_type, int64_t pkt_pts, int64_t pkt_dts, int pkt_flags);

    std::vector<std::unique_ptr<TFFmpeg>> m_tasks;
    mutable std::mutex m_errMutex;
    std::string m_lastErrMsg;

    std::mutex m_frameHookLock;
    TFrameHookInfo m_frameHookInfo;

    std::atomic<bool> m_triggerInMainThread{true};
    std::atomic<bool> m_stopRequested{false};
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_clearAfterRun{false};
    std::atomic<std::thread::id> m_runThread{};
    std::atomic<std::thread::id> m_eventThread{};  // the thread running one of the run's events
    std::atomic<bool> m_destroying{false};
    std::shared_ptr<TRunState> m_run = std::make_shared<TRunState>();
    std::mutex m_runMutex;
    std::condition_variable m_runCv;
    std::thread m_worker;
};

}  // namespace orvane
