#include "FFLogger.h"

#include <algorithm>

namespace orvane {

TLogLevel LogLevelFromAV(int avLevel)
{
    return static_cast<TLogLevel>(std::clamp(avLevel / 8 + 1, 0, 8));
}

TFFLogger& TFFLogger::Instance()
{
    static TFFLogger logger;
    return logger;
}

void TFFLogger::SetOnLog(TLogEvent handler)
{
    m_onLog = std::move(handler);
}

void TFFLogger::Log(const void* sender, const std::string& context, TLogLevel level, const std::string& msg)
{
    if (!m_onLog)
        return;
    m_onLog(sender, 0, level,
            std::to_string(pkt_pos()) + "|" + std::to_string(pkt_size()) + "|[" + context + "] " + msg);
}

}  // namespace orvane
