#pragma once
// The process logger: FFmpeg's own messages and the components' messages, each
// delivered to OnLog prefixed with the position and size of the packet being decoded
// ("pos|size|"). One logger per process.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace orvane {

enum TLogLevel : int { llQuiet = 0, llPanic, llFatal, llError, llWarning, llInfo, llVerbose, llDebug, llTrace };

// FFmpeg log level (AV_LOG_*) to logger level: level / 8 + 1, limited to 0..8.
TLogLevel LogLevelFromAV(int avLevel);

// (sender, thread id, level, line). The sender is an opaque identity (may be null).
using TLogEvent = std::function<void(const void* sender, int threadId, TLogLevel level, const std::string& msg)>;

class TFFLogger {
public:
    // The process logger, created on first use.
    static TFFLogger& Instance();

    // A component's own message; `context` is the sending component's name ("TFFDecoder").
    void Log(const void* sender, const std::string& context, TLogLevel level, const std::string& msg);

    void SetOnLog(TLogEvent handler);

    // Packet most recently handed to a decoder (0|0 before the first).
    int64_t pkt_pos() const { return m_pkt_pos.load(); }
    int64_t pkt_size() const { return m_pkt_size.load(); }
    void SetPacket(int64_t pos, int64_t size)
    {
        m_pkt_pos.store(pos);
        m_pkt_size.store(size);
    }

private:
    TFFLogger() = default;
    std::atomic<int64_t> m_pkt_pos{0};
    std::atomic<int64_t> m_pkt_size{0};
    TLogEvent m_onLog;
};

}  // namespace orvane
