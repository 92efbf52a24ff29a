#include "PictureMaker.h"

#include <QMetaObject>

#include <atomic>
#include <cstdio>
#include <exception>

namespace orvane {

namespace {

size_t LaneIndex(TPictureMaker::TLane Lane)
{
    return static_cast<size_t>(Lane);
}

}  // namespace

TPictureMaker::TPictureMaker(QObject* Context) : m_Context(Context)
{
    m_Thread = std::thread([this] { Run(); });
}

TPictureMaker::~TPictureMaker()
{
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Stopping = true;
        *m_Unanswered -= static_cast<int>(m_Jobs.size());
        m_Jobs.clear();
        for (auto& running : m_Running)
            if (running)
                *running = true;
    }
    m_Wake.notify_all();
    m_Thread.join();
}

void TPictureMaker::Post(TLane Lane, TJob Job)
{
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        for (auto it = m_Jobs.begin(); it != m_Jobs.end();) {
            if (it->Lane == Lane) {
                it = m_Jobs.erase(it);
                --*m_Unanswered;
            } else {
                ++it;
            }
        }
        if (auto& running = m_Running[LaneIndex(Lane)])
            *running = true;
        m_Jobs.push_back({Lane, std::move(Job), std::make_shared<std::atomic<bool>>(false)});
        ++*m_Unanswered;
    }
    m_Wake.notify_one();
}

void TPictureMaker::Run()
{
    for (;;) {
        TItem item;
        {
            std::unique_lock<std::mutex> lock(m_Mutex);
            m_Wake.wait(lock, [this] { return m_Stopping || !m_Jobs.empty(); });
            if (m_Stopping)
                return;
            item = std::move(m_Jobs.front());
            m_Jobs.pop_front();
            m_Running[LaneIndex(item.Lane)] = item.Superseded;
        }
        TAnswer answer;
        try {
            answer = item.Job(*item.Superseded);
        } catch (const std::exception& e) {
            // A job reports its own failures; what escapes it is said here and the thread
            // goes on with the next.
            std::fprintf(stderr, "OrvaneOverlay: a picture could not be made: %s\n", e.what());
        }
        bool stopping;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Running[LaneIndex(item.Lane)].reset();
            stopping = m_Stopping;
        }
        if (stopping) {
            --*m_Unanswered;
            return;
        }
        // The answer travels in a holder of its own, so that it is let go (with any picture
        // it holds) on the owner's thread, or here when the owner is gone. Its flag orders
        // all the job did before the answer runs, in terms the thread checkers see too (the
        // event queue's own lock is not theirs).
        struct THolder {
            TAnswer Answer;
            std::atomic<bool> Ready{false};
        };
        auto holder = std::make_shared<THolder>();
        holder->Answer = std::move(answer);
        holder->Ready.store(true, std::memory_order_release);
        const bool queued = QMetaObject::invokeMethod(
            m_Context,
            [count = m_Unanswered, holder] {
                (void)holder->Ready.load(std::memory_order_acquire);
                TAnswer a = std::move(holder->Answer);
                --*count;
                if (a)
                    a();
            },
            Qt::QueuedConnection);
        if (!queued)
            --*m_Unanswered;
    }
}

}  // namespace orvane
