#include "PictureWorkers.h"

#include "FFDecode.h"
#include "YUVHandler.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

#include <algorithm>

namespace orvane {

TPictureWorkers::TPictureWorkers(TFFDecoder& Decoder, TYUVHandler& YUV, TOrvaneMemQs& Pool,
                                 TPictureWorkerSettings Settings)
    : m_Decoder(Decoder), m_YUV(YUV), m_Pool(Pool), m_Settings(Settings)
{
}

TPictureWorkers::~TPictureWorkers()
{
    Stop();
}

bool TPictureWorkers::NeedsReadAhead(int64_t MaxYUVBytes, int64_t FrameCount, int64_t Limit)
{
    // Sizes come from the source's header: keep the product from wrapping.
    if (MaxYUVBytes <= 0 || FrameCount <= 0)
        return false;
    if (MaxYUVBytes > INT64_MAX / FrameCount)
        return true;
    return MaxYUVBytes * FrameCount > Limit;
}

void TPictureWorkers::Signal(std::atomic<bool>& Flag, bool Value)
{
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        Flag.store(Value);
    }
    m_Changed.notify_all();
}

void TPictureWorkers::Stop()
{
    Signal(m_Cancel, true);
    // The cache worker may start the read-ahead worker: join it first.
    if (m_CacheThread.joinable())
        m_CacheThread.join();
    if (m_BufferThread.joinable())
        m_BufferThread.join();
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Buffer = false;
    m_Seeking = false;
    m_Cancel = false;
}

void TPictureWorkers::StartSelection(const TOrvaneSource& Source, const TOrvaneSelection& Selection,
                                     TFrameRecords& Frames, const std::function<void()>& Rebuild)
{
    // Rows and buffers are about to be replaced: nothing may still be using them.
    Stop();
    if (Rebuild)
        Rebuild();
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Source = &Source;
        m_Selection = &Selection;
        m_Frames = &Frames;
        m_Stored = 0;
        m_SeekIndex = 0;
        m_Seeking = true;
    }
    StartCache();
}

void TPictureWorkers::StartCache()
{
    if (m_CacheRunning.load())
        return;  // exclusive: a running worker goes on
    if (m_CacheThread.joinable())
        m_CacheThread.join();  // it has ended
    m_CacheRunning = true;
    m_CacheThread = std::thread([this] {
        threadCacheExecute();
        Signal(m_CacheRunning, false);
    });
}

void TPictureWorkers::StartBuffer()
{
    if (m_BufferRunning.load())
        return;
    if (m_BufferThread.joinable())
        m_BufferThread.join();
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_BufferRunning = true;
        // Counted as running from here, so a waiting display does not give up in between.
        m_Buffering = true;
    }
    m_BufferThread = std::thread([this] {
        threadBufferExecute();
        Signal(m_BufferRunning, false);
    });
}

bool TPictureWorkers::WaitIdle(std::chrono::milliseconds Timeout)
{
    std::unique_lock<std::mutex> lock(m_Mutex);
    return m_Changed.wait_for(lock, Timeout, [this] { return !m_CacheRunning && !m_BufferRunning; });
}

bool TPictureWorkers::CachedAllFrames()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Pool.CachedAllFrames;
}

void TPictureWorkers::Reallocate(int32_t Count, int64_t Size)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    for (int64_t i = 0; i < m_Frames->Count(); ++i)
        m_Frames->GetRecordBy_Index(i)->ptr = nullptr;
    m_Pool.Allocate(Count, std::max<int64_t>(Size, 0));
}

void TPictureWorkers::SeekToKeyFrame(const TIFrameRecord* Key)
{
    if (m_Source->SearchByPos())
        m_Decoder.Seek(Key->pkt_pos, sfByte);
    else
        m_Decoder.Seek(Key->actual_pkt_pts_seek, sfBackward);
}

TPictureWorkers::TStep TPictureWorkers::DecodeNext(int stream, int64_t& Pos, int64_t& Status, AVFramePtr& Frame,
                                                   int32_t& NoPicture)
{
    Status = 0;
    if (!m_Decoder.DecodeVideoStreamQVQ(stream, Pos, Status, Frame)) {
        // A packet without a picture (decoder delay, a damaged packet) or a stream that
        // cannot be decoded at all: the latter never ends by itself.
        return ++NoPicture > m_Settings.MaxNoPictureCalls ? TStep::GiveUp : TStep::NoPicture;
    }
    NoPicture = 0;
    return Status == -2 ? TStep::End : TStep::Picture;
}

bool TPictureWorkers::StoreDecodedFrame(const AVFrame* frame, TFrameRecord* row)
{
    if (!frame || !row || frame->width == 0)
        return false;
    bool stored = false;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        TOrvaneMemQ* q = m_Pool.GetFreeItem();
        if (q) {
            // The block grows when the picture needs more than it holds.
            const int need = av_image_get_buffer_size(static_cast<AVPixelFormat>(frame->format), frame->width,
                                                      frame->height, 1);
            int64_t size = 0;
            if (need < 0 || !q->Reserve(need) || !m_YUV.Frame2YUV2(frame, q->ptr_data(), q->Capacity(), size)) {
                m_Pool.Add2FreeItem(q);
                row->ptr = nullptr;
            } else {
                q->pkt_pos = frame->pkt_pos;
                q->pkt_pts = frame->pts;
                q->pkt_size = frame->pkt_size;
                q->iFormat = frame->format;
                q->iWidth = frame->width;
                q->iHeight = frame->height;
                q->display_picture_number = row->display_picture_number;
                q->ptr_DataSize = size;
                q->SetIsEmpty(false);
                m_Pool.Add2FullItem(q);
                row->ptr = q;
                stored = true;
                ++m_Stored;
            }
        }
        row->LookedAt = true;
    }
    m_Changed.notify_all();
    return stored;
}

void TPictureWorkers::threadCacheExecute()
{
    // Only one worker uses the decoder at a time: a running read-ahead worker ends first.
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        m_Buffer = false;
        m_Changed.notify_all();
        m_Changed.wait(lock, [this] { return !m_Buffering || m_Cancel; });
        if (m_Cancel)
            return;
    }
    m_Decoder.Seek(0, 0);

    const int32_t rows = m_Frames->Count();
    if (NeedsReadAhead(m_Source->MaxYUVBytes(), rows, m_Settings.CacheLimitBytes)) {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Buffer = true;
        }
        StartBuffer();
        return;
    }
    Reallocate(rows, m_Source->MaxYUVBytes());

    TFrameRecord* first = m_Frames->GetRecordBy_Index(0);
    if (!first)
        return;
    const TIFrameRecord* key = m_Source->IFrames.GetClosestIFrame(first->display_picture_number, first->stream_index);
    if (key && key->display_picture_number != 0)
        SeekToKeyFrame(key);

    const int32_t G = std::max(m_Source->MaxGOPSize(), 1);
    const int stream = first->stream_index;
    int32_t misses = 0, noPicture = 0;
    int64_t stored = 0;
    bool matched = false;
    AVFramePtr frame;
    while (!m_Cancel) {
        int64_t pos = -1, status = 0;
        const TStep step = DecodeNext(stream, pos, status, frame, noPicture);
        if (step == TStep::NoPicture)
            continue;
        if (step != TStep::Picture)
            break;
        if (TFrameRecord* row = m_Frames->GetRecordBy_Key(pos, frame->pkt_size)) {
            // The matching picture counts as the first of the G that may pass without one.
            matched = true;
            misses = 1;
            if (StoreDecodedFrame(frame.get(), row))
                ++stored;
            if (stored >= rows)
                break;  // every row has its picture
            continue;
        }
        // Pictures before the first match (from the key frame up to the first row, or from
        // the start when the first rows precede every key frame) are not misses.
        if (matched && ++misses > G)
            break;
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Pool.IsReady = true;
    m_Pool.CachedAllFrames = stored >= rows;
}

void TPictureWorkers::RestReadAhead(std::chrono::milliseconds Timeout)
{
    std::unique_lock<std::mutex> lock(m_Mutex);
    auto woken = [this] { return m_Seeking || Stopping(); };
    if (Timeout.count() < 0)
        m_Changed.wait(lock, woken);
    else
        m_Changed.wait_for(lock, Timeout, woken);
}

void TPictureWorkers::threadBufferExecute()
{
    m_Buffering = true;
    const int32_t G = std::max(m_Source->MaxGOPSize(), 1);
    Reallocate(2 * G, m_Source->MaxYUVBytes());

    TFrameRecord* first = m_Frames->GetRecordBy_Index(0);
    int stream = first ? first->stream_index : -1;
    int64_t status = 0;
    int32_t noPicture = 0;
    AVFramePtr frame;
    while (!Stopping()) {
        if (m_Seeking) {
            const int64_t index = m_SeekIndex.load();
            {
                std::lock_guard<std::mutex> lock(m_Mutex);
                m_Pool.MarkAllEmpty();  // rows keep their ptr; their pictures may now be replaced
            }
            TFrameRecord* row = m_Frames->GetRecordBy_Index(index);
            if (row) {
                stream = row->stream_index;
                const TIFrameRecord* key =
                    m_Source->IFrames.GetClosestIFrame(row->display_picture_number, row->stream_index);
                if (key)
                    SeekToKeyFrame(key);
                else
                    m_Decoder.Seek(0, 0);  // no key frame before the row: from the start
                // Decode up to the row's picture; pictures before it are not kept.
                bool served = false;
                while (!Stopping()) {
                    int64_t pos = -1;
                    const TStep step = DecodeNext(stream, pos, status, frame, noPicture);
                    if (step == TStep::NoPicture)
                        continue;
                    if (step == TStep::End)
                        m_Decoder.Seek(0, 0);
                    if (step != TStep::Picture)
                        break;
                    if (pos == row->pkt_pos && frame->pkt_size == row->pkt_size) {
                        StoreDecodedFrame(frame.get(), row);  // handles the row either way
                        served = true;
                        break;
                    }
                }
                if (!served) {
                    // Nothing will come for this row: let the display stop waiting.
                    {
                        std::lock_guard<std::mutex> lock(m_Mutex);
                        row->LookedAt = true;
                    }
                    m_Changed.notify_all();
                }
                if (noPicture > m_Settings.MaxNoPictureCalls)
                    break;  // the stream yields no pictures at all
            }
            std::lock_guard<std::mutex> lock(m_Mutex);
            // A newer request stays pending.
            if (m_SeekIndex.load() == index)
                m_Seeking = false;
            continue;
        }
        bool full;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            full = m_Pool.FreeCount() == 0;
        }
        if (full || status == -2) {
            // Every buffer is filled, or the stream has ended: nothing to do until asked.
            RestReadAhead(std::chrono::milliseconds(-1));
            continue;
        }
        int64_t pos = -1;
        const TStep step = DecodeNext(stream, pos, status, frame, noPicture);
        if (step == TStep::GiveUp)
            break;
        if (step != TStep::Picture)
            continue;
        if (TFrameRecord* row = m_Frames->GetRecordBy_Key(pos, frame->pkt_size)) {
            StoreDecodedFrame(frame.get(), row);
            if (m_Settings.ReadAheadPause.count() > 0)
                RestReadAhead(m_Settings.ReadAheadPause);
        }
    }
    Signal(m_Buffering, false);
}

TRowPicture TPictureWorkers::WaitForRow(int64_t i)
{
    std::unique_lock<std::mutex> lock(m_Mutex);
    TFrameRecord* row = m_Frames ? m_Frames->GetRecordBy_Index(i) : nullptr;
    if (!row)
        return {};
    auto held = [row]() -> const TOrvaneMemQ* {
        const TOrvaneMemQ* q = row->ptr.load();
        return q && q->display_picture_number.load() == row->display_picture_number ? q : nullptr;
    };
    if (const TOrvaneMemQ* q = held())
        return TRowPicture(std::move(lock), q);
    // The cache worker handles each row once, in its own order: a row it has handled
    // without a picture gets none later.
    if (!m_BufferRunning && row->LookedAt)
        return {};
    m_SeekIndex = i;
    m_Seeking = true;
    row->LookedAt = false;
    m_Changed.notify_all();
    m_Changed.wait_for(lock, m_Settings.RowWaitTimeout,
                       [&] { return row->LookedAt.load() || m_Cancel || (!m_CacheRunning && !m_BufferRunning); });
    if (const TOrvaneMemQ* q = held())
        return TRowPicture(std::move(lock), q);
    return {};
}

}  // namespace orvane
