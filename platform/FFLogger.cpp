#include "FFLogger.h"

extern "C" {
#include <libavutil/log.h>
}

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <sys/syscall.h>
#include <unistd.h>

namespace orvane {

TLogLevel LogLevelFromAV(int avLevel)
{
    return static_cast<TLogLevel>(std::clamp(avLevel / 8 + 1, 0, 8));
}

const char* LogLevelName(TLogLevel level)
{
    static const char* const names[] = {"Quiet", "Panic", "Fatal", "Error", "Warning", "Info", "Verbose", "Debug", "Trace"};
    return names[std::clamp(static_cast<int>(level), 0, 8)];
}

namespace {

int currentThreadId()
{
    return static_cast<int>(::syscall(SYS_gettid));
}

// "hh:nn:ss.zzz [TTTTTTTT] [context] [Level] message" with CR LF line breaks.
std::string formatLine(TLogLevel level, const std::string& context, std::string msg)
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    localtime_r(&t, &tm);
    const int tid = currentThreadId();
    char head[64];
    std::snprintf(head, sizeof head, "%02d:%02d:%02d.%03d [%08X]%s ", tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(ms), static_cast<unsigned>(tid), tid == ::getpid() ? "*" : "");

    while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r'))
        msg.pop_back();
    std::string body;
    body.reserve(msg.size() + 8);
    for (size_t i = 0; i < msg.size(); ++i) {
        if (msg[i] == '\r' && i + 1 < msg.size() && msg[i + 1] == '\n')
            continue;  // the '\n' that follows writes the pair
        if (msg[i] == '\n' || msg[i] == '\r')
            body += "\r\n";
        else
            body += msg[i];
    }
    return std::string(head) + "[" + context + "] [" + LogLevelName(level) + "] " + body;
}

}  // namespace

TFFLogger& TFFLogger::Instance()
{
    static TFFLogger logger;
    return logger;
}

TFFLogger::TFFLogger()
{
    m_thread = std::thread([this] { run(); });
    av_log_set_callback(&TFFLogger::avLogCallback);
}

TFFLogger::~TFFLogger()
{
    av_log_set_callback(av_log_default_callback);
    {
        std::lock_guard lk(m_queueMutex);
        m_stop = true;
    }
    m_queueCv.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void TFFLogger::SetOnLog(TLogEvent handler)
{
    std::lock_guard d(m_deliverMutex);
    m_onLog = std::move(handler);
    m_hasHandler.store(static_cast<bool>(m_onLog));
}

void TFFLogger::Log(const void* sender, const std::string& context, TLogLevel level, const std::string& msg)
{
    enqueue(sender, level, context, msg);
}

void TFFLogger::enqueue(const void* sender, TLogLevel level, const std::string& context, const std::string& msg)
{
    if (!m_hasHandler.load() || level > m_level.load())
        return;
    // The packet is the one current now, on the thread that logs, not at delivery.
    std::string text = std::to_string(pkt_pos()) + "|" + std::to_string(pkt_size()) + "|" +
                       formatLine(level, context, msg);
    {
        std::lock_guard lk(m_queueMutex);
        m_queue.push_back(Line{sender ? sender : this, currentThreadId(), level, std::move(text)});
        ++m_enqueued;
    }
    m_queueCv.notify_all();
}

void TFFLogger::avLogCallback(void* avcl, int level, const char* fmt, va_list vl)
{
    // Called from inside FFmpeg's C code, which no exception may cross: a line that
    // cannot be built (out of memory) is lost, nothing else.
    try {
        avLog(avcl, level, fmt, vl);
    } catch (...) {
    }
}

void TFFLogger::avLog(void* avcl, int level, const char* fmt, va_list vl)
{
    TFFLogger& self = Instance();
    level &= 0xFF;  // strip colour flags, as FFmpeg's own callback does
    const TLogLevel ll = LogLevelFromAV(level);
    if (!self.m_hasHandler.load() || ll > self.m_level.load())
        return;

    char stackBuf[1024];
    int printPrefix = 0;  // the context tag is written by formatLine
    va_list copy;
    va_copy(copy, vl);
    const int n = av_log_format_line2(avcl, level, fmt, vl, stackBuf, sizeof stackBuf, &printPrefix);
    std::string text;
    if (n >= static_cast<int>(sizeof stackBuf)) {
        std::string big(static_cast<size_t>(n) + 1, '\0');
        printPrefix = 0;
        av_log_format_line2(avcl, level, fmt, copy, big.data(), static_cast<int>(big.size()), &printPrefix);
        big.resize(static_cast<size_t>(n));
        text = std::move(big);
    } else if (n > 0) {
        text.assign(stackBuf, static_cast<size_t>(n));
    }
    va_end(copy);

    std::string context = "FFmpeg";
    if (avcl) {
        const AVClass* avc = *static_cast<AVClass**>(avcl);
        if (avc && avc->item_name) {
            char addr[32];
            std::snprintf(addr, sizeof addr, "%p", avcl);
            context = std::string(avc->item_name(avcl)) + " @ " + addr;
        }
    }

    // FFmpeg builds some lines from several calls; a line is complete at its line break.
    struct Partial {
        std::string text, context;
        TLogLevel level = llQuiet;
        int64_t pos = 0, size = 0;
        bool open = false;
    };
    thread_local Partial partial;
    if (!partial.open) {
        partial.context = context;
        partial.level = ll;
        partial.pos = self.pkt_pos();
        partial.size = self.pkt_size();
        partial.open = true;
    }
    partial.text += text;
    if (partial.text.empty() || (partial.text.back() != '\n' && partial.text.back() != '\r'))
        return;
    Partial line = std::move(partial);
    partial = Partial{};

    std::string msg = line.text;
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r'))
        msg.pop_back();
    if (msg.empty())
        return;
    std::string full = std::to_string(line.pos) + "|" + std::to_string(line.size) + "|" +
                       formatLine(line.level, line.context, msg);
    {
        std::lock_guard lk(self.m_queueMutex);
        self.m_queue.push_back(Line{avcl ? avcl : &self, currentThreadId(), line.level, std::move(full)});
        ++self.m_enqueued;
    }
    self.m_queueCv.notify_all();
}

bool TFFLogger::onQtMainThread() const
{
    const QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

void TFFLogger::deliverPending()
{
    std::lock_guard d(m_deliverMutex);
    for (;;) {
        Line line;
        {
            std::lock_guard lk(m_queueMutex);
            if (m_queue.empty()) {
                m_postPending = false;
                break;
            }
            line = std::move(m_queue.front());
            m_queue.pop_front();
        }
        if (m_onLog) {
            try {
                m_onLog(line.sender, line.threadId, line.level, line.text);
            } catch (...) {
                // A failing handler loses its own line, never the logger.
            }
        }
        {
            std::lock_guard lk(m_queueMutex);
            ++m_delivered;
        }
        m_queueCv.notify_all();
    }
    m_queueCv.notify_all();
}

void TFFLogger::run()
{
    std::unique_lock lk(m_queueMutex);
    for (;;) {
        m_queueCv.wait(lk, [&] { return m_stop || (!m_queue.empty() && !m_postPending); });
        // At process exit the handler's owner is most likely gone already: what was not
        // flushed by then is dropped rather than handed to it.
        if (m_stop)
            return;
        QCoreApplication* app = m_mainThread.load() ? QCoreApplication::instance() : nullptr;
        if (!app) {
            lk.unlock();
            deliverPending();
            lk.lock();
            continue;
        }
        // Hand the batch to the main thread and wait for it; should the application
        // go away meanwhile, this thread takes delivery over again.
        m_postPending = true;
        lk.unlock();
        QMetaObject::invokeMethod(app, [this] { deliverPending(); }, Qt::QueuedConnection);
        lk.lock();
        while (m_postPending && !m_stop) {
            m_queueCv.wait_for(lk, std::chrono::milliseconds(50));
            if (m_postPending && !QCoreApplication::instance())
                m_postPending = false;
        }
    }
}

bool TFFLogger::Flush(int timeoutMs)
{
    if (m_mainThread.load() && onQtMainThread()) {
        deliverPending();
        return true;
    }
    std::unique_lock lk(m_queueMutex);
    const uint64_t target = m_enqueued;
    auto done = [&] { return m_delivered >= target; };
    if (timeoutMs < 0) {
        m_queueCv.wait(lk, done);
        return true;
    }
    return m_queueCv.wait_for(lk, std::chrono::milliseconds(timeoutMs), done);
}

}  // namespace orvane
