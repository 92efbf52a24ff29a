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
//
// The packet: a decoder message names the packet whose decoding produced it, also with
// frame threads (see TPacketTags); any other line names the packet last handed to a
// decoder (SetPacket) when it was logged.
//
// Repeats: identical lines that follow each other within 50 ms (same packet, thread,
// context, level and text) are delivered once, with " (repeated N times)" after the
// text, N being the number of repeats after the first, as FFmpeg's own log counts them.
// A line that names another packet is never folded into one before it. The last line is
// therefore handed over up to 50 ms late, or at once by Flush.

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvane {

class TPacketTags;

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

    // Waits until every line logged before the call has been handed to OnLog; lines not
    // yet delivered when the process ends are dropped, so flush before the end.
    // Called on the Qt main thread it delivers them itself. False on timeout. With
    // timeoutMs < 0 it waits as long as delivery goes on; off the main thread, when the
    // lines wait for a main thread that takes none of them for a second (it is blocked,
    // perhaps waiting for the caller), it gives up with false instead of waiting forever.
    bool Flush(int timeoutMs = -1);

    // Packet most recently handed to a decoder (0|0 before the first); the pair is one
    // value: a reader never sees the position of one packet with the size of another.
    // `order` numbers the packets in the order they were handed over (from 1; 0 before
    // the first), so that lines can be put in packet order whatever thread logged them.
    struct TPacket {
        int64_t pos = 0;
        int64_t size = 0;
        int64_t order = 0;
    };
    TPacket Packet() const;
    int64_t pkt_pos() const { return Packet().pos; }
    int64_t pkt_size() const { return Packet().size; }
    // The packet as recorded, with its number (on a muted thread: nothing is recorded).
    TPacket SetPacket(int64_t pos, int64_t size);
    // While OnLog runs: the packet of the line it is handed (its number included).
    static TPacket DeliveredPacket();

    // Work whose lines nobody reads, run beside work whose log must stay exact: while a
    // thread is muted, what it logs (and what the decoders it sets up log on their own
    // threads) is dropped where it arises, and its SetPacket calls change nothing, so the
    // lines and packets of the other threads are exactly those of a run without it.
    // Muting lasts for the scope of the object, on the thread that made it.
    class TMuteThread {
    public:
        TMuteThread();
        ~TMuteThread();
        TMuteThread(const TMuteThread&) = delete;
        TMuteThread& operator=(const TMuteThread&) = delete;

    private:
        bool m_previous;
    };
    // True on a thread that a TMuteThread mutes.
    static bool ThreadMuted();

    // Tag sources whose decoder contexts the logger may read (TPacketTags does this).
    void RegisterPacketTags(const TPacketTags* tags);
    void UnregisterPacketTags(const TPacketTags* tags);

private:
    struct Line {
        const void* sender = nullptr;
        int threadId = 0;
        TLogLevel level = llQuiet;
        TPacket packet;
        std::string context;
        std::string head;  // time and thread
        std::string body;  // the message, CR LF line breaks
        int repeats = 0;
        std::string Text() const;
        bool SameAs(const Line& other) const;
    };

    TFFLogger();
    static void avLogCallback(void* avcl, int level, const char* fmt, va_list vl);
    static void avLog(void* avcl, int level, const char* fmt, va_list vl);
    void enqueue(const void* sender, TLogLevel level, const std::string& context, const std::string& msg);
    void push(Line line);
    void releaseHeld();  // m_queueMutex held
    // The packet of a message from `avcl`: its tag when it is a tagged decoder context.
    TPacket packetOf(void* avcl) const;
    // True for a decoder context tagged by tags made on a muted thread.
    bool mutedContext(void* avcl) const;
    void run();
    void deliverPending();
    bool onQtMainThread() const;

    mutable std::mutex m_packetMutex;
    TPacket m_packet;
    int64_t m_packetOrder = 0;
    mutable std::mutex m_tagsMutex;
    std::vector<const TPacketTags*> m_tags;
    std::atomic<TLogLevel> m_level{llVerbose};
    std::atomic<bool> m_mainThread{true};
    std::atomic<bool> m_hasHandler{false};

    std::recursive_mutex m_deliverMutex;  // held while OnLog runs; SetOnLog waits for it
    TLogEvent m_onLog;

    std::mutex m_queueMutex;
    std::condition_variable m_queueCv;
    std::deque<Line> m_queue;
    // The last line, kept back a moment so that its repeats fold into it.
    std::optional<Line> m_held;
    std::chrono::steady_clock::time_point m_heldUntil;
    uint64_t m_enqueued = 0;
    uint64_t m_delivered = 0;
    bool m_postPending = false;
    bool m_stop = false;
    std::thread m_thread;
};

}  // namespace orvane
