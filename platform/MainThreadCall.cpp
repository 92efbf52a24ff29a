#include "MainThreadCall.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>

namespace orvane {

namespace {

struct Call {
    std::function<void()> fn;
    enum State { Queued, Running, Done } state = Queued;
    std::exception_ptr failure;
};

struct Calls {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::shared_ptr<Call>> queue;
};

Calls& calls()
{
    static Calls c;
    return c;
}

// Runs one queued call on the main thread; false when there was none.
bool runOne()
{
    Calls& c = calls();
    std::shared_ptr<Call> call;
    {
        std::lock_guard lk(c.mutex);
        if (c.queue.empty())
            return false;
        call = std::move(c.queue.front());
        c.queue.pop_front();
        call->state = Call::Running;
    }
    std::exception_ptr failure;
    try {
        call->fn();
    } catch (...) {
        failure = std::current_exception();
    }
    {
        // Moved, not copied: the waiting thread becomes the exception's only owner.
        std::lock_guard lk(c.mutex);
        call->failure = std::move(failure);
        call->state = Call::Done;
    }
    c.cv.notify_all();
    return true;
}

}  // namespace

bool OnMainThread()
{
    const QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

int RunPendingMainThreadCalls()
{
    if (!OnMainThread())
        return 0;
    int n = 0;
    while (runOne())
        ++n;
    return n;
}

bool RunInMainThread(const std::function<void()>& fn, const std::function<bool()>& giveUp)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || OnMainThread()) {
        fn();
        return true;
    }
    Calls& c = calls();
    auto call = std::make_shared<Call>();
    call->fn = fn;
    {
        std::lock_guard lk(c.mutex);
        c.queue.push_back(call);
    }
    // The event only says "there is work": whoever runs the queue first runs this call.
    QMetaObject::invokeMethod(app, [] { RunPendingMainThreadCalls(); }, Qt::QueuedConnection);

    std::unique_lock lk(c.mutex);
    while (call->state != Call::Done) {
        c.cv.wait_for(lk, std::chrono::milliseconds(10));
        if (call->state != Call::Queued)
            continue;
        // Withdrawn before it started: when the caller gives up, or when the application
        // is gone and nobody would ever run it.
        const bool noApp = QCoreApplication::instance() == nullptr;
        lk.unlock();
        const bool stop = noApp || (giveUp && giveUp());
        lk.lock();
        if (stop && call->state == Call::Queued) {
            std::erase(c.queue, call);
            lk.unlock();
            if (noApp && !(giveUp && giveUp())) {
                fn();  // no main thread any more: the caller's thread is the only one
                return true;
            }
            return false;
        }
    }
    std::exception_ptr failure = std::move(call->failure);
    lk.unlock();
    if (failure)
        std::rethrow_exception(failure);
    return true;
}

}  // namespace orvane
