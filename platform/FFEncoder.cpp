/*
 * Runs a list of conversion tasks in order, on the caller's thread or on one worker, and reports
 * their progress to handlers. Start claims m_running and runAll walks the list; Stop sets
 * m_stopRequested, which is read between tasks and also handed to the running task. Tasks can be
 * added or given an output only while no run is on. Start and end events go through fireEvent,
 * which may move them to the main thread, while picture hooks are called directly on the thread
 * that delivers the picture. The run holds its own reference to a TRunState, which outlives the
 * encoder and tells the run when the encoder is gone.
 */
#include "FFEncoder.h"

#include "FFLogger.h"
#include "MainThreadCall.h"

#include <QCoreApplication>

#include <chrono>
#include <exception>

namespace orvane {

TFFEncoder::TFFEncoder() = default;

TFFEncoder::~TFFEncoder()
{
    // From here on no event reaches a handler: the objects behind them are going away.
    m_destroying.store(true);
    const auto self = std::this_thread::get_id();
    // Two threads can be inside the run: the one that executes the tasks, and the one an event was
    // moved to, which m_eventThread names.
    if (m_running.load() && (m_eventThread.load() == self || m_runThread.load() == self)) {
        // Destroyed by a handler of its own run (its OnTerminate, say): that run cannot be
        // waited for from inside itself. It is told to end and touches nothing of this
        // object again once the handler has returned.
        m_run->abandoned.store(true);
        m_stopRequested.store(true);
        // A std::thread destroyed while still joinable ends the process, and joining here would
        // wait for the very handler that is executing.
        if (m_worker.joinable())
            m_worker.detach();
        return;
    }
    Stop(true);
    // Stop returns at once when no run is on, yet a worker whose run ended by itself still has to
    // be joined.
    if (m_worker.joinable())
        m_worker.join();
}

bool TFFEncoder::LoadAVLib(const std::string&)
{
    return true;
}

void TFFEncoder::setError(const std::string& msg)
{
    {
        std::lock_guard lk(m_errMutex);
        m_lastErrMsg = msg;
    }
    TFFLogger::Instance().Log(this, "TFFEncoder", llError, msg);
}

std::string TFFEncoder::LastErrMsg() const
{
    // Returned as a copy made under the lock, since the run's thread may set a new message at any
    // time.
    std::lock_guard lk(m_errMutex);
    return m_lastErrMsg;
}

int TFFEncoder::TasksCount() const
{
    return static_cast<int>(m_tasks.size());
}

int TFFEncoder::AddTask(const std::string& fileName, const TInputOptions* options)
{
    if (m_running.load()) {
        setError("Cannot add a task while the tasks are running.");
        return -1;
    }
    TInputOptions opts;
    if (options)
        opts = *options;
    auto task = std::make_unique<TFFmpeg>();
    std::string error;
    if (!task->OpenInput(fileName, opts, error)) {
        setError(error);
        return -1;
    }
    // The task joins the list only once its input is open, so a failed call leaves the indices of
    // the others unchanged. With two tasks present, the new one gets index 2.
    m_tasks.push_back(std::move(task));
    return static_cast<int>(m_tasks.size()) - 1;
}

int TFFEncoder::SetOutput(int taskIndex, const std::string& fileName, const TOutputOptions* options)
{
    if (m_running.load()) {
        setError("Cannot set an output while the tasks are running.");
        return -1;
    }
    if (taskIndex < 0 || taskIndex >= TasksCount()) {
        setError("Task index " + std::to_string(taskIndex) + " out of range.");
        return -1;
    }
    TOutputOptions opts;
    if (options)
        opts = *options;
    TFFmpeg& task = *m_tasks[static_cast<size_t>(taskIndex)];
    std::string error;
    if (!task.SetOutput(fileName, opts, error)) {
        setError(error);
        return -1;
    }
    // The hooks go through the virtual Do... methods, so a derived class can step in. The else
    // branches remove a hook that an earlier SetOutput for this task had installed.
    if (opts.FrameInputHook) {
        task.OnInputFrameHook = [this](TFFmpeg* sender, const TFrameHookPicture* picture, int pixFmt,
                                       int frameNumber, int width, int height, int64_t pts, int64_t pkt_pos,
                                       int64_t pkt_size, int64_t coded_pic_num, int pict_type, int64_t pkt_pts,
                                       int64_t pkt_dts, int pkt_flags) {
            DoInputFrameHook(sender, picture, pixFmt, frameNumber, width, height, pts, pkt_pos, pkt_size,
                             coded_pic_num, pict_type, pkt_pts, pkt_dts, pkt_flags);
        };
    } else {
        task.OnInputFrameHook = nullptr;
    }
    if (opts.FrameOutputHook) {
        task.OnOutputFrameHook = [this](TFFmpeg* sender, const TFrameHookPicture* picture, int pixFmt,
                                        int frameNumber, int width, int height, int64_t pts, int64_t pkt_pos,
                                        int64_t pkt_size, int64_t coded_pic_num, int pict_type, int64_t pkt_pts,
                                        int64_t pkt_dts, int pkt_flags) {
            DoOutputFrameHook(sender, picture, pixFmt, frameNumber, width, height, pts, pkt_pos, pkt_size,
                              coded_pic_num, pict_type, pkt_pts, pkt_dts, pkt_flags);
        };
    } else {
        task.OnOutputFrameHook = nullptr;
    }
    return 0;
}

void TFFEncoder::ClearTasks()
{
    if (m_running.load()) {
        if (m_runThread.load() == std::this_thread::get_id()) {
            // From one of the run's own events: the running task cannot go away under
            // itself, so the list is emptied when the run ends.
            m_clearAfterRun.store(true);
            // The stop request keeps further tasks from starting; the body in Start empties the
            // list after runAll returns.
            m_stopRequested.store(true);
            return;
        }
        Stop(true);
    }
    m_tasks.clear();
}

int TFFEncoder::indexOf(const TFFmpeg* task) const
{
    for (size_t i = 0; i < m_tasks.size(); ++i)
        if (m_tasks[i].get() == task)
            return static_cast<int>(i);
    return -1;
}

void TFFEncoder::dispatchHook(const TEncFrameHookEvent& handler, TFFmpeg* sender, const TFrameHookPicture* picture,
                              int pixFmt, int frameNumber, int width, int height, int64_t pts, int64_t pkt_pos,
                              int64_t pkt_size, int64_t coded_pic_num, int pict_type, int64_t pkt_pts,
                              int64_t pkt_dts, int pkt_flags)
{
    if (!handler || m_destroying.load())
        return;
    // One record serves all hooks, so its contents hold only until the handler returns. The mutex
    // is not recursive: a handler must not set off another hook on its own thread.
    std::lock_guard lock(m_frameHookLock);  // released when the handler throws, too
    m_frameHookInfo.TaskIndex = indexOf(sender);
    m_frameHookInfo.Picture = picture;
    m_frameHookInfo.PixFmt = pixFmt;
    m_frameHookInfo.FrameNumber = frameNumber;
    m_frameHookInfo.Width = width;
    m_frameHookInfo.Height = height;
    m_frameHookInfo.PTS = pts;
    handler(this, &m_frameHookInfo, pkt_pos, pkt_size, coded_pic_num, pict_type, pkt_pts, pkt_dts, pkt_flags);
}

void TFFEncoder::DoInputFrameHook(TFFmpeg* sender, const TFrameHookPicture* picture, int pixFmt, int frameNumber,
                                  int width, int height, int64_t pts, int64_t pkt_pos, int64_t pkt_size,
                                  int64_t coded_pic_num, int pict_type, int64_t pkt_pts, int64_t pkt_dts,
                                  int pkt_flags)
{
    dispatchHook(OnFrameInputHook, sender, picture, pixFmt, frameNumber, width, height, pts, pkt_pos, pkt_size,
                 coded_pic_num, pict_type, pkt_pts, pkt_dts, pkt_flags);
}

void TFFEncoder::DoOutputFrameHook(TFFmpeg* sender, const TFrameHookPicture* picture, int pixFmt, int frameNumber,
                                   int width, int height, int64_t pts, int64_t pkt_pos, int64_t pkt_size,
                                   int64_t coded_pic_num, int pict_type, int64_t pkt_pts, int64_t pkt_dts,
                                   int pkt_flags)
{
    dispatchHook(OnFrameOutputHook, sender, picture, pixFmt, frameNumber, width, height, pts, pkt_pos, pkt_size,
                 coded_pic_num, pict_type, pkt_pts, pkt_dts, pkt_flags);
}

bool TFFEncoder::marshal() const
{
    // Without a Qt application there is no main thread to hand the event to, and on the main
    // thread itself the handler can be called directly.
    return m_triggerInMainThread.load() && QCoreApplication::instance() && !OnMainThread();
}

template <typename Handler, typename... Args>
void TFFEncoder::fireEvent(const Handler& member, Args&&... args)
{
    if (m_destroying.load() || !member)
        return;
    // A copy: a handler that destroys the encoder destroys the member, not what runs.
    const Handler handler = member;
    // Captures by reference, so the call must not be run after fireEvent has returned.
    auto call = [&] {
        // Checked a second time because the destructor may have begun while the call waited for
        // the main thread.
        if (m_destroying.load())
            return;
        // The previous value is put back afterwards, also when the handler throws, so an event
        // fired from within another leaves the outer one's thread in place. Restore holds its own
        // reference to the run state: after the handler has destroyed the encoder, the slot no
        // longer exists and must not be written.
        const auto previous = m_eventThread.exchange(std::this_thread::get_id());
        struct Restore {
            std::atomic<std::thread::id>& slot;
            std::thread::id previous;
            const std::shared_ptr<TRunState> run;
            ~Restore()
            {
                if (!run->abandoned.load())
                    slot.store(previous);
            }
        } restore{m_eventThread, previous, m_run};
        handler(this, std::forward<Args>(args)...);
    };
    if (marshal())
        RunInMainThread(call, [this] { return m_destroying.load(); });
    else
        call();
}

void TFFEncoder::fireStart(int taskIndex)
{
    // An exception from OnStart is not caught here: it reaches the try in runAll, which skips the
    // task's Run and reports the exception in its OnTerminate.
    fireEvent(OnStart, taskIndex);
}

void TFFEncoder::fireTerminate(const TTerminateInfo& info)
{
    // runAll calls this outside its own try, and an exception that left the worker's body would
    // end the process.
    try {
        fireEvent(OnTerminate, info);
    } catch (const std::exception& e) {
        TFFLogger::Instance().Log(this, "TFFEncoder", llError, std::string("OnTerminate failed: ") + e.what());
    } catch (...) {
        TFFLogger::Instance().Log(this, "TFFEncoder", llError, "OnTerminate failed.");
    }
}

void TFFEncoder::runAll(const std::shared_ptr<TRunState>& run)
{
    // After every event: a handler may have destroyed the encoder, and then nothing of
    // it may be touched again.
    bool stopped = false;
    for (size_t i = 0; i < m_tasks.size(); ++i) {
        // A task not yet started gets no events at all. With three tasks and a stop during task 1,
        // the events are start 0, end 0 (Finished true), start 1, end 1 (Finished false), then -1
        // with Finished false.
        if (m_stopRequested.load()) {
            stopped = true;
            break;
        }
        TTerminateInfo info;
        info.TaskIndex = static_cast<int>(i);
        // Lines logged before the task's first packet carry 0|0.
        TFFLogger::Instance().SetPacket(0, 0);
        try {
            fireStart(info.TaskIndex);
            if (run->abandoned.load())
                return;
            m_tasks[i]->Run(m_stopRequested);
            // A task that reaches its end just as a stop is requested also counts as not finished.
            info.Finished = !m_stopRequested.load();
        } catch (const std::exception& e) {
            info.Exception = true;
            info.ExceptionMsg = e.what();
        } catch (...) {
            info.Exception = true;
            info.ExceptionMsg = "Unknown exception.";
        }
        if (run->abandoned.load())
            return;
        // Set before the event is fired, so an OnTerminate handler already finds the text in
        // LastErrMsg.
        if (info.Exception)
            setError("Task #" + std::to_string(i) + ": " + info.ExceptionMsg);
        stopped = stopped || m_stopRequested.load();
        fireTerminate(info);
        if (run->abandoned.load())
            return;
    }
    TTerminateInfo last;
    last.TaskIndex = -1;
    // Only a stop makes this false: a run in which a task failed with an exception still reports
    // Finished true.
    last.Finished = !stopped && !m_stopRequested.load();
    fireTerminate(last);
}

void TFFEncoder::Start(int threads)
{
    bool expected = false;
    // Test and claim are one atomic step, so of two simultaneous calls only one starts a run.
    if (!m_running.compare_exchange_strong(expected, true))
        return;
    // The worker of the previous run has ended but may not have been joined, and assigning to a
    // joinable std::thread ends the process.
    if (m_worker.joinable())
        m_worker.join();
    m_stopRequested.store(false);
    m_clearAfterRun.store(false);
    // A new state for each run, shared with the body below, which can thus still read it when the
    // encoder's own reference is gone.
    m_run = std::make_shared<TRunState>();
    auto body = [this, run = m_run] {
        m_runThread.store(std::this_thread::get_id());
        runAll(run);
        if (run->abandoned.load())
            return;  // the encoder is gone
        // Done while m_running is still true, so AddTask and SetOutput keep refusing until the
        // list has been emptied.
        if (m_clearAfterRun.exchange(false))
            m_tasks.clear();
        m_runThread.store(std::thread::id{});
        // Notified under the lock: a waiter in Stop may destroy the encoder as soon as
        // it sees the run over, and must not find the condition gone from under it.
        std::lock_guard lk(m_runMutex);
        m_running.store(false);
        m_runCv.notify_all();
    };
    // Any value other than 0 gives one worker thread, not that many; the tasks still run one after
    // another.
    if (threads == 0)
        body();
    else
        m_worker = std::thread(body);
}

void TFFEncoder::Stop(bool wait)
{
    if (!m_running.load())
        return;
    m_stopRequested.store(true);
    // The run's own thread would wait here for itself, so it only leaves the request behind.
    if (!wait || m_runThread.load() == std::this_thread::get_id())
        return;
    // The run may be waiting for an event of its own on this thread: those run here, and
    // nothing else does (no event loop turns while the caller waits, its destructor say).
    const bool mainThread = OnMainThread();
    std::unique_lock lk(m_runMutex);
    while (m_running.load()) {
        if (mainThread) {
            // Released while events run: a handler may take its time or call back into the
            // encoder, and the run needs this mutex to report its end.
            lk.unlock();
            RunPendingMainThreadCalls();
            lk.lock();
        }
        // The end of the run wakes this wait, but an event newly queued for the main thread does
        // not notify m_runCv, so the main thread looks again every 5 ms.
        m_runCv.wait_for(lk, std::chrono::milliseconds(mainThread ? 5 : 100));
    }
    lk.unlock();
    // m_running goes false shortly before the worker's function returns; joining waits for that
    // last stretch.
    if (m_worker.joinable() && m_worker.get_id() != std::this_thread::get_id())
        m_worker.join();
}

}  // namespace orvane
