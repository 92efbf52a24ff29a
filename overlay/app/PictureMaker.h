#pragma once
// The thread that makes what the overlay page shows, so that the user-interface thread only
// paints: picture files are opened, read and decoded here, selection rows converted, the
// effects applied and picture folders listed. The user-interface thread posts a job and
// goes on; the job's answer comes back to it as a call on its own event loop.
//
// Jobs run one at a time in the order posted, with one rule: a job that has not started yet
// is dropped when a newer one of the same lane comes (stepping quickly through pictures
// makes only the last). A running job of a lane learns of a newer one through its
// Superseded flag and may stop early.

#include <QObject>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace orvane {

class TPictureMaker {
public:
    // Source: what the source's streams hold (the source itself, a selection's rows).
    enum class TLane { Picture, Folder, Source };
    // What a job hands back: run on the owner's thread (nothing when empty).
    using TAnswer = std::function<void()>;
    using TJob = std::function<TAnswer(const std::atomic<bool>& Superseded)>;

    // Answers are called on Context's thread, and dropped when Context is gone by then.
    explicit TPictureMaker(QObject* Context);
    // Drops the jobs not started, waits for the running one and drops its answer.
    ~TPictureMaker();
    TPictureMaker(const TPictureMaker&) = delete;
    TPictureMaker& operator=(const TPictureMaker&) = delete;

    void Post(TLane Lane, TJob Job);
    // No job waits or runs and every answer has been called (or dropped).
    bool Idle() const { return m_Unanswered->load() == 0; }

private:
    struct TItem {
        TLane Lane;
        TJob Job;
        std::shared_ptr<std::atomic<bool>> Superseded;
    };
    void Run();

    QObject* m_Context;
    std::mutex m_Mutex;
    std::condition_variable m_Wake;
    std::deque<TItem> m_Jobs;
    std::shared_ptr<std::atomic<bool>> m_Running[3];  // the running job's flag, per lane
    bool m_Stopping = false;
    // Shared with the answers on their way, which may arrive after the maker is gone.
    std::shared_ptr<std::atomic<int>> m_Unanswered = std::make_shared<std::atomic<int>>(0);
    std::thread m_Thread;
};

}  // namespace orvane
