#include "FFLogger.h"

#include "FFPacketTags.h"

extern "C" {
#include <libavcodec/avcodec.h>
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

// "hh:nn:ss.zzz [TTTTTTTT] " for the calling thread, "*" after the bracket on the main thread.
std::string lineHead()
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
    return head;
}

// The message without its trailing line breaks, the others made CR LF.
std::string lineBody(const std::string& msg)
{
    size_t n = msg.size();
    while (n > 0 && (msg[n - 1] == '\n' || msg[n - 1] == '\r'))
        --n;
    std::string body;
    body.reserve(n + 8);
    for (size_t i = 0; i < n; ++i) {
        if (msg[i] == '\r' && i + 1 < n && msg[i + 1] == '\n')
            continue;  // the '\n' that follows writes the pair
        if (msg[i] == '\n' || msg[i] == '\r')
            body += "\r\n";
        else
            body += msg[i];
    }
    return body;
}

thread_local bool t_muted = false;
// The packet of the line being handed to OnLog on this thread.
thread_local TFFLogger::TPacket t_delivered;

// Identical lines closer together than this fold into one.
constexpr auto kFoldWindow = std::chrono::milliseconds(50);
// A main thread that takes no line for this long is not going to take them soon.
constexpr auto kMainThreadStall = std::chrono::milliseconds(1000);

}  // namespace

std::string TFFLogger::Line::Text() const
{
    std::string text = std::to_string(packet.pos) + "|" + std::to_string(packet.size) + "|" + head + "[" + context +
                       "] [" + LogLevelName(level) + "] " + body;
    if (repeats > 0)
        text += " (repeated " + std::to_string(repeats) + " times)";
    return text;
}

bool TFFLogger::Line::SameAs(const Line& other) const
{
    return sender == other.sender && threadId == other.threadId && level == other.level &&
           packet.pos == other.packet.pos && packet.size == other.packet.size &&
           packet.order == other.packet.order && context == other.context && body == other.body;
}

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

TFFLogger::TPacket TFFLogger::Packet() const
{
    std::lock_guard lk(m_packetMutex);
    return m_packet;
}

TFFLogger::TMuteThread::TMuteThread() : m_previous(t_muted)
{
    t_muted = true;
}

TFFLogger::TMuteThread::~TMuteThread()
{
    t_muted = m_previous;
}

bool TFFLogger::ThreadMuted()
{
    return t_muted;
}

TFFLogger::TPacket TFFLogger::SetPacket(int64_t pos, int64_t size)
{
    if (t_muted)
        return TPacket{pos, size, 0};
    std::lock_guard lk(m_packetMutex);
    m_packet = TPacket{pos, size, ++m_packetOrder};
    return m_packet;
}

TFFLogger::TPacket TFFLogger::DeliveredPacket()
{
    return t_delivered;
}

void TFFLogger::RegisterPacketTags(const TPacketTags* tags)
{
    std::lock_guard lk(m_tagsMutex);
    m_tags.push_back(tags);
}

void TFFLogger::UnregisterPacketTags(const TPacketTags* tags)
{
    std::lock_guard lk(m_tagsMutex);
    std::erase(m_tags, tags);
}

TFFLogger::TPacket TFFLogger::packetOf(void* avcl) const
{
    if (avcl && *static_cast<const AVClass* const*>(avcl) == avcodec_get_class()) {
        const auto* ctx = static_cast<const AVCodecContext*>(avcl);
        // Followed only while registered: the tags cannot go away during the lookup.
        {
            std::lock_guard lk(m_tagsMutex);
            for (const TPacketTags* tags : m_tags) {
                TPacket p;
                if (tags->Owns(ctx))
                    return tags->Lookup(ctx, p) ? p : Packet();
            }
        }
    }
    return Packet();
}

bool TFFLogger::mutedContext(void* avcl) const
{
    if (!avcl || *static_cast<const AVClass* const*>(avcl) != avcodec_get_class())
        return false;
    const auto* ctx = static_cast<const AVCodecContext*>(avcl);
    std::lock_guard lk(m_tagsMutex);
    for (const TPacketTags* tags : m_tags)
        if (tags->Owns(ctx))
            return tags->Muted();
    return false;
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
    if (t_muted || !m_hasHandler.load() || level > m_level.load())
        return;
    // The packet is the one current now, on the thread that logs, not at delivery.
    Line line;
    line.sender = sender ? sender : this;
    line.threadId = currentThreadId();
    line.level = level;
    line.packet = Packet();
    line.context = context;
    line.head = lineHead();
    line.body = lineBody(msg);
    push(std::move(line));
}

void TFFLogger::releaseHeld()
{
    if (!m_held)
        return;
    m_queue.push_back(std::move(*m_held));
    m_held.reset();
    ++m_enqueued;
}

void TFFLogger::push(Line line)
{
    {
        std::lock_guard lk(m_queueMutex);
        if (m_held && m_held->SameAs(line) && std::chrono::steady_clock::now() < m_heldUntil) {
            ++m_held->repeats;
            return;
        }
        releaseHeld();
        m_held = std::move(line);
        m_heldUntil = std::chrono::steady_clock::now() + kFoldWindow;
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
    if (t_muted || !self.m_hasHandler.load() || ll > self.m_level.load() || self.mutedContext(avcl))
        return;

    char stackBuf[1024];
    int printPrefix = 0;  // the context tag is written by the line itself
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
        TPacket packet;
        std::string head;
        bool open = false;
    };
    thread_local Partial partial;
    if (!partial.open) {
        partial.context = context;
        partial.level = ll;
        partial.packet = self.packetOf(avcl);
        partial.head = lineHead();
        partial.open = true;
    }
    partial.text += text;
    if (partial.text.empty() || (partial.text.back() != '\n' && partial.text.back() != '\r'))
        return;
    Partial done = std::move(partial);
    partial = Partial{};

    Line line;
    line.body = lineBody(done.text);
    if (line.body.empty())
        return;
    line.sender = avcl ? avcl : &self;
    line.threadId = currentThreadId();
    line.level = done.level;
    line.packet = done.packet;
    line.context = std::move(done.context);
    line.head = std::move(done.head);
    self.push(std::move(line));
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
            t_delivered = line.packet;
            try {
                m_onLog(line.sender, line.threadId, line.level, line.Text());
            } catch (...) {
                // A failing handler loses its own line, never the logger.
            }
            t_delivered = TPacket{};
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
        // At process exit the handler's owner is most likely gone already: what was not
        // flushed by then is dropped rather than handed to it.
        if (m_stop)
            return;
        if (m_held && std::chrono::steady_clock::now() >= m_heldUntil)
            releaseHeld();
        if (m_queue.empty() || m_postPending) {
            if (m_held)
                m_queueCv.wait_until(lk, m_heldUntil);
            else
                m_queueCv.wait(lk);
            continue;
        }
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
        {
            std::lock_guard lk(m_queueMutex);
            releaseHeld();
        }
        deliverPending();
        return true;
    }
    std::unique_lock lk(m_queueMutex);
    releaseHeld();
    const uint64_t target = m_enqueued;
    m_queueCv.notify_all();
    auto done = [&] { return m_delivered >= target; };
    if (timeoutMs >= 0)
        return m_queueCv.wait_for(lk, std::chrono::milliseconds(timeoutMs), done);
    // Without a limit: as long as lines get delivered. Lines that wait for a main thread
    // which takes none of them are not waited for forever: that thread may well be
    // blocked waiting for this one.
    uint64_t seen = m_delivered;
    auto lastProgress = std::chrono::steady_clock::now();
    while (!done()) {
        m_queueCv.wait_for(lk, std::chrono::milliseconds(50));
        const auto now = std::chrono::steady_clock::now();
        if (m_delivered != seen) {
            seen = m_delivered;
            lastProgress = now;
        } else if (m_postPending && now - lastProgress >= kMainThreadStall) {
            return false;
        }
    }
    return true;
}

}  // namespace orvane
