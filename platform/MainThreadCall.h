#pragma once
// Calls that a worker hands to the Qt main thread and waits for (an event that must run
// there). Two hazards of a plain blocking queued call are avoided:
//  - an exception of the call never escapes into the main thread's event loop: it is
//    caught there and thrown again on the waiting worker;
//  - a main thread that waits for the worker itself does not deadlock: our own waits on
//    the main thread (TFFEncoder::Stop, for one) run the pending calls and nothing else
//    (RunPendingMainThreadCalls), and a worker whose caller can give up (a cancelled or
//    timed-out open) withdraws a call that has not started yet.

#include <functional>

namespace orvane {

// True on the Qt main thread, false on any other thread or when there is no application.
bool OnMainThread();

// Runs `fn` on the main thread and waits for it: directly when the caller is the main
// thread or no application exists. `giveUp` is polled while the call waits to start;
// when it returns true the call is withdrawn (it never runs) and the result is false.
// True when `fn` ran; its exception, if any, is thrown here.
bool RunInMainThread(const std::function<void()>& fn, const std::function<bool()>& giveUp = {});

// On the main thread: runs the calls that workers are waiting for, and only those.
// Returns how many ran. Does nothing elsewhere.
int RunPendingMainThreadCalls();

}  // namespace orvane
