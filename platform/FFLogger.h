#pragma once
// The process logger: FFmpeg's own messages and the components' messages, each
// delivered to OnLog prefixed with the position and size of the packet being decoded
// ("pos|size|"). One logger per process; it is FFmpeg's log callback from its first use.
//
// A line is formatted on the thread that logs it, with the packet that is current at
// that moment, and queued; the logger's own thread hands the queued lines to OnLog in
// order: through the Qt event loop of the main thread when TriggerEventInMainThread is
// set and a QCoreApplication exists, on the logger's thread otherwise.
//
// Delivered line: "pos|size|hh:nn:ss.zzz [TTTTTTTT] [context] [Level] message", where
// TTTTTTTT is the logging thread's id in hex, followed by "*" on the main thread, and
// the message's line breaks are CR LF.

#include <atomic>
#include <cstdarg>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace orvane {

enum TLogLevel : int { llQuiet = 0, llPanic, llFatal, llError, llWarning, llInfo, llVerbose, llDebug, llTrace };

// FFmpeg log level (AV_LOG_*) to logger level: level / 8 + 1, limited to 0..8.
TLogLevel LogLevelFromAV(int avLevel);
// "Quiet", "Panic", ... "Trace".
const char* LogLevelName(TLogLevel level);

// (sender, thread id, level, line). The sender is an opaque identity (may be null).
using TLogEvent = std::function<void(const void* sender, int threadId, TLogLevel level, const std::string& msg)>;

class TFFLogger {
public:
    // The process logger, created on first use.
    static TFFLogger& Instance();
    ~TFFLogger();
    TFFLogger(const TFFLogger&) = delete;
    TFFLogger& operator=(const TFFLogger&) = delete;

    // A component's own message; `context` is the sending component's name ("TFFDecoder").
    void Log(const void* sender, const std::string& context, TLogLevel level, const std::string& msg);

    // After SetOnLog returns, the previous handler is not called again.
    void SetOnLog(TLogEvent handler);

    // Messages above this level are dropped where they arise (default llVerbose).
    TLogLevel LogLevel() const { return m_level.load(); }
    void SetLogLevel(TLogLevel level) { m_level.store(level); }

    // Default true: lines reach OnLog on the Qt main thread (when there is one).
    bool TriggerEventInMainThread() const { return m_mainThread.load(); }
    void SetTriggerEventInMainThread(bool value) { m_mainThread.store(value); }

    // Waits until every line queued before the call has been handed to OnLog; lines not
    // yet delivered when the process ends are dropped, so flush before the end.
    // Called on the Qt main thread it delivers them itself. False on timeout
    // (timeoutMs < 0 waits without limit).
    bool Flush(int timeoutMs = -1);

    // Packet most recently handed to a decoder (0|0 before the first).
    int64_t pkt_pos() const { return m_pkt_pos.load(); }
    int64_t pkt_size() const { return m_pkt_size.load(); }
    void SetPacket(int64_t pos, int64_t size)
    {
        m_pkt_pos.store(pos);
        m_pkt_size.store(size);
    }

private:
    struct Line {
        const void* sender;
        int threadId;
        TLogLevel level;
        std::string text;
    };

    TFFLogger();
    static void avLogCallback(void* avcl, int level, const char* fmt, va_list vl);
    static void avLog(void* avcl, int level, const char* fmt, va_list vl);
    void enqueue(const void* sender, TLogLevel level, const std::string& context, const std::string& msg);
    void run();
    void deliverPending();
    bool onQtMainThread() const;

    std::atomic<int64_t> m_pkt_pos{0};
    std::atomic<int64_t> m_pkt_size{0};
    std::atomic<TLogLevel> m_level{llVerbose};
    std::atomic<bool> m_mainThread{true};
    std::atomic<bool> m_hasHandler{false};

    std::recursive_mutex m_deliverMutex;  // held while OnLog runs; SetOnLog waits for it
    TLogEvent m_onLog;

    std::mutex m_queueMutex;
    std::condition_variable m_queueCv;
    std::deque<Line> m_queue;
    uint64_t m_enqueued = 0;
    uint64_t m_delivered = 0;
    bool m_postPending = false;
    bool m_stop = false;
    std::thread m_thread;
};

}  // namespace orvane
