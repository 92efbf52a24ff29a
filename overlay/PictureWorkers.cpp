#include "PictureWorkers.h"

#include "FFDecode.h"
#include "YUVHandler.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

#include <algorithm>
#include <new>

namespace orvane {

namespace {

std::string Bytes(int64_t n)
{
    return std::to_string(n) + " bytes";
}

}  // namespace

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

void TPictureWorkers::Say(const std::string& Message)
{
    {
        std::lock_guard<std::mutex> lock(m_ErrorMutex);
        if (Message == m_LastError)
            return;  // once per run of the same trouble, not once per picture
        m_LastError = Message;
    }
    if (OnError)
        OnError(Message);
}

std::string TPictureWorkers::LastError()
{
    std::lock_guard<std::mutex> lock(m_ErrorMutex);
    return m_LastError;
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
        // Nothing of an earlier run holds for these rows.
        for (int64_t i = 0; i < Frames.Count(); ++i) {
            TFrameRecord* row = Frames.GetRecordBy_Index(i);
            row->ptr = nullptr;
            row->LookedAt = false;
        }
        m_Stored = 0;
        m_Decoded = 0;
        m_Seeks = 0;
        m_SeekIndex = 0;
        m_Showing = 0;
        m_Seeking = true;
    }
    {
        std::lock_guard<std::mutex> lock(m_ErrorMutex);
        m_LastError.clear();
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
        try {
            threadCacheExecute();
        } catch (const std::exception& e) {
            // Nothing a worker meets may end the program.
            Say(std::string("the picture cache stopped: ") + e.what());
            GiveUpRows();
        }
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
        try {
            threadBufferExecute();
        } catch (const std::exception& e) {
            Say(std::string("the read-ahead stopped: ") + e.what());
            GiveUpRows();
        }
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Buffering = false;
            m_BufferRunning = false;
        }
        m_Changed.notify_all();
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

int32_t TPictureWorkers::Reallocate(int64_t Count, int64_t Size, bool Whole)
{
    Count = std::clamp<int64_t>(Count, 0, INT32_MAX);
    Size = std::max<int64_t>(Size, 0);
    int64_t made = Count;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        for (int64_t i = 0; i < m_Frames->Count(); ++i)
            m_Frames->GetRecordBy_Index(i)->ptr = nullptr;
        // Memory that runs out gives a smaller pool (when a part will do), down to none;
        // never the end of the program.
        for (; made > 0; made = Whole ? 0 : made / 2) {
            try {
                m_Pool.Allocate(static_cast<int32_t>(made), Size);
                break;
            } catch (const std::bad_alloc&) {
            }
        }
    }
    if (made < Count)
        Say("out of memory for " + std::to_string(Count) + " picture buffers of " + Bytes(Size) +
            (made > 0 ? "; " + std::to_string(made) + " are used instead" : ""));
    return static_cast<int32_t>(made);
}

bool TPictureWorkers::FallBackToStreamSize(int Stream)
{
    const int64_t real = StreamPictureBytes(Stream);
    if (real <= 0 || real >= m_PictureBytes)
        return false;
    Say("the stream's own " + Bytes(real) + " a picture are used instead of the header's " + Bytes(m_PictureBytes));
    m_PictureBytes = real;
    return true;
}

int64_t TPictureWorkers::StreamPictureBytes(int Stream) const
{
    const AVFormatContext* fc = m_Decoder.FileHandle();
    if (!fc || Stream < 0 || static_cast<unsigned>(Stream) >= fc->nb_streams)
        return 0;
    const AVCodecParameters* p = fc->streams[Stream]->codecpar;
    if (p->codec_type != AVMEDIA_TYPE_VIDEO || p->width <= 0 || p->height <= 0 || p->format < 0)
        return 0;
    const int n = av_image_get_buffer_size(static_cast<AVPixelFormat>(p->format), p->width, p->height, 1);
    return n > 0 ? n : 0;
}

// The header's largest picture decides the buffers' size. The stream's own pictures count
// too: where the header gives no sizes (0, "unknown"), names smaller ones, or names one
// larger than any pool may hold, the stream's size is what the pictures need.
int64_t TPictureWorkers::BufferBytes(int Stream)
{
    const int64_t limit = std::max(m_Settings.CacheLimitBytes, m_Settings.ReadAheadLimitBytes);
    const int64_t header = m_Source->MaxYUVBytes();
    const int64_t real = StreamPictureBytes(Stream);
    int64_t size = header > 0 ? std::max(header, real) : real;
    if (size > limit && real > 0 && real < size) {
        Say("the header's picture sizes (" + m_Source->FDimensions + ") need " + Bytes(header) +
            " a picture, more than the picture pool's limit of " + Bytes(limit) + "; the stream's own " +
            Bytes(real) + " a picture are used");
        size = real;
    }
    // A stream whose own pictures are larger than the limits still gets the one picture the
    // read-ahead always holds; a header's size that nothing confirms does not.
    if (size > limit && real <= 0) {
        Say("a picture of this stream needs " + Bytes(size) + ", more than the picture pool's limit of " +
            Bytes(limit) + "; no pictures are kept");
        return -1;
    }
    return size;
}

// A raw elementary stream (H.264 without a container): no index, no time stamps to search
// by, no start time. FFmpeg cannot seek it by time (it reads on to the end trying and
// leaves the demuxer there); by byte position it can.
bool TPictureWorkers::SeeksByTime(int Stream) const
{
    const AVFormatContext* fc = m_Decoder.FileHandle();
    if (!fc || !fc->iformat || Stream < 0 || static_cast<unsigned>(Stream) >= fc->nb_streams)
        return true;
    const AVInputFormat* f = fc->iformat;
    return f->read_seek || f->read_seek2 || f->read_timestamp || fc->streams[Stream]->start_time != AV_NOPTS_VALUE;
}

// Seeks address the stream the decoder chose last, and a time counts from that stream's
// start: the stream is chosen first. Without one the whole file would be sought through
// FFmpeg's default stream, whose key frame at a time may lie after this stream's.
void TPictureWorkers::Rewind(int Stream)
{
    m_Decoder.ChooseVideoStream(Stream);
    if (SeeksByTime(Stream))
        m_Decoder.Seek(0, 0);
    else
        m_Decoder.Seek(0, sfByte);
}

void TPictureWorkers::SeekToKeyFrame(const TIFrameRecord* Key)
{
    ++m_Seeks;
    const int stream = Key->stream_index;
    m_Decoder.ChooseVideoStream(stream);
    if (m_Source->SearchByPos() || !SeeksByTime(stream))
        m_Decoder.Seek(Key->pkt_pos, sfByte);
    else
        m_Decoder.Seek(Key->actual_pkt_pts_seek, sfBackward);
}

const TIFrameRecord* TPictureWorkers::KeyFrameFor(const TFrameRecord& Row) const
{
    const TIFrameRecord* key = m_Source->IFrames.GetClosestIFrame(Row.display_picture_number, Row.stream_index);
    // Where every key frame lies after the picture the index answers with the first of
    // them; starting there would pass the picture by.
    return key && key->display_picture_number <= Row.display_picture_number ? key : nullptr;
}

TPictureWorkers::TStep TPictureWorkers::DecodeNext(int stream, int64_t& Pos, int64_t& Status, AVFramePtr& Frame,
                                                   int32_t& NoPicture)
{
    Status = 0;
    if (!m_Decoder.DecodeVideoStreamQVQ(stream, Pos, Status, Frame)) {
        // A packet without a picture (decoder delay, a damaged packet) or a stream that
        // cannot be decoded at all: the latter never ends by itself.
        if (++NoPicture > m_Settings.MaxNoPictureCalls) {
            Say("stream " + std::to_string(stream) + " of the media file gives no pictures");
            return TStep::GiveUp;
        }
        return TStep::NoPicture;
    }
    NoPicture = 0;
    if (Status == -2)
        return TStep::End;
    ++m_Decoded;
    return TStep::Picture;
}

void TPictureWorkers::Handled(int64_t Row)
{
    bool answered = false;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (m_Seeking && m_SeekIndex.load() == Row) {
            m_Seeking = false;
            answered = true;
        }
    }
    m_Changed.notify_all();
    if (answered && OnRowReady)
        OnRowReady(Row);
}

void TPictureWorkers::GiveUpRows()
{
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (m_Frames)
            for (int64_t i = 0; i < m_Frames->Count(); ++i)
                m_Frames->GetRecordBy_Index(i)->LookedAt = true;
    }
    Handled(m_SeekIndex.load());
}

bool TPictureWorkers::StoreInto(const AVFrame* frame, TFrameRecord* row, TOrvaneMemQ* q)
{
    std::string trouble;
    bool stored = false;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // The block grows when the picture needs more than it holds, as long as the pool
        // stays within its limit.
        const int need = av_image_get_buffer_size(static_cast<AVPixelFormat>(frame->format), frame->width,
                                                  frame->height, 1);
        bool room = need >= 0;
        if (room && need > q->Capacity() && m_Pool.Bytes() - q->Capacity() + need > m_PoolLimit) {
            room = false;
            trouble = "a picture of " + std::to_string(frame->width) + "x" + std::to_string(frame->height) +
                      " needs " + Bytes(need) + ", more than the picture pool's limit of " +
                      Bytes(m_PoolLimit) + " leaves";
        }
        if (room) {
            try {
                room = q->Reserve(need);
            } catch (const std::bad_alloc&) {
                room = false;
                trouble = "out of memory for a picture of " + Bytes(need);
            }
        }
        int64_t size = 0;
        if (!room || !m_YUV.Frame2YUV2(frame, q->ptr_data(), q->Capacity(), size)) {
            m_Pool.ReturnFreeItem(q);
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
        row->LookedAt = true;
    }
    if (!trouble.empty())
        Say(trouble);
    m_Changed.notify_all();
    return stored;
}

bool TPictureWorkers::StoreDecodedFrame(const AVFrame* frame, TFrameRecord* row)
{
    if (!frame || !row || frame->width == 0)
        return false;
    TOrvaneMemQ* q;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        q = m_Pool.GetFreeItem();
        if (!q)
            row->LookedAt = true;
    }
    if (!q) {
        m_Changed.notify_all();
        return false;
    }
    return StoreInto(frame, row, q);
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
    const int32_t rows = m_Frames->Count();
    TFrameRecord* first = m_Frames->GetRecordBy_Index(0);
    if (!first)
        return;
    Rewind(first->stream_index);
    m_PictureBytes = BufferBytes(first->stream_index);
    if (m_PictureBytes < 0) {
        GiveUpRows();
        return;
    }
    // Pictures of unknown size cannot be counted against the limit: the read-ahead
    // worker's pool grows picture by picture within it. A whole selection that memory
    // cannot hold at the header's size may fit at the stream's own.
    bool cached = false;
    m_PoolLimit = m_Settings.CacheLimitBytes;
    for (bool retried = false;; retried = true) {
        if (m_PictureBytes == 0 || NeedsReadAhead(m_PictureBytes, rows, m_Settings.CacheLimitBytes))
            break;
        if (Reallocate(rows, m_PictureBytes, true) == rows) {
            cached = true;
            break;
        }
        if (retried || !FallBackToStreamSize(first->stream_index)) {
            Say("the selection's pictures are read ahead instead of kept whole");
            break;
        }
    }
    if (!cached) {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Buffer = true;
        }
        StartBuffer();
        return;
    }

    const TIFrameRecord* key = KeyFrameFor(*first);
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
            if (!row->ptr.load() && StoreDecodedFrame(frame.get(), row))
                ++stored;
            Handled(row->Idx());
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

void TPictureWorkers::RestReadAhead(std::chrono::milliseconds Timeout, int64_t Showing)
{
    std::unique_lock<std::mutex> lock(m_Mutex);
    auto woken = [this, Showing] { return m_Seeking || Stopping() || m_Showing.load() != Showing; };
    if (Timeout.count() < 0)
        m_Changed.wait(lock, woken);
    else
        m_Changed.wait_for(lock, Timeout, woken);
}

bool TPictureWorkers::HeldFor(const TFrameRecord& Row) const
{
    const TOrvaneMemQ* q = Row.ptr.load();
    return q && q->display_picture_number.load() == Row.display_picture_number;
}

int64_t TPictureWorkers::FirstRowAtOrAfter(int64_t Dpn) const
{
    // Rows come in display order.
    int64_t lo = 0, hi = m_Frames->Count();
    while (lo < hi) {
        const int64_t mid = lo + (hi - lo) / 2;
        if (m_Frames->GetRecordBy_Index(mid)->display_picture_number < Dpn)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// A row is sought only when the decoder has passed it, or when it lies beyond the window
// in a later group of pictures than the one being decoded; any other row is reached by
// decoding on.
bool TPictureWorkers::NeedsSeek(int64_t Row, const TFrameRecord& R, const TReadAhead& St) const
{
    if (!St.Positioned || Row < St.Cursor)
        return true;
    if (Row < St.Cursor + St.Window)
        return false;
    // Without a key frame no seek lands nearer the row than the decoder stands: decode on.
    const TIFrameRecord* key = KeyFrameFor(R);
    return key && key->display_picture_number > St.PosDpn;
}

void TPictureWorkers::SeekForRow(const TFrameRecord& Row, TReadAhead& St)
{
    const TIFrameRecord* key = KeyFrameFor(Row);
    if (key) {
        SeekToKeyFrame(key);
    } else {
        ++m_Seeks;
        Rewind(Row.stream_index);  // no key frame before the row: from the start
    }
    St.Positioned = true;
    St.Ended = false;
    St.Cursor = key ? FirstRowAtOrAfter(key->display_picture_number) : 0;
    St.PosDpn = key ? key->display_picture_number : INT64_MIN;
}

// How little a row's picture is worth keeping, seen from the row the display stands on:
// rows ahead by their distance, rows behind by twice theirs (stepping on is the common
// way, stepping back the next).
int64_t TPictureWorkers::TReadAhead::Cost(int64_t Row) const
{
    return Row >= KeepFrom ? Row - KeepFrom : 2 * (KeepFrom - Row);
}

// The held row that is worth least, Held.end() when none is held.
std::map<int64_t, TOrvaneMemQ*>::iterator TPictureWorkers::TReadAhead::Cheapest()
{
    auto best = Held.end();
    for (auto it = Held.begin(); it != Held.end(); ++it)
        if (best == Held.end() || Cost(it->first) > Cost(best->first))
            best = it;
    return best;
}

bool TPictureWorkers::Worth(TReadAhead& St, int64_t Row)
{
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (m_Pool.FreeCount() > 0)
            return true;
    }
    const auto cheapest = St.Cheapest();
    return cheapest != St.Held.end() && St.Cost(cheapest->first) > St.Cost(Row);
}

// A free buffer, else the one of the row worth least when it is worth less than Row;
// nullptr when every buffer holds a row worth more.
TOrvaneMemQ* TPictureWorkers::TakeBuffer(TReadAhead& St, int64_t Row)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (TOrvaneMemQ* q = m_Pool.GetFreeItem())
        return q;
    const auto victim = St.Cheapest();
    if (victim == St.Held.end() || St.Cost(victim->first) <= St.Cost(Row))
        return nullptr;
    TFrameRecord* row = m_Frames->GetRecordBy_Index(victim->first);
    row->ptr = nullptr;
    row->LookedAt = false;  // asked for again, it is decoded again
    TOrvaneMemQ* q = victim->second;
    St.Held.erase(victim);
    return q;
}

void TPictureWorkers::threadBufferExecute()
{
    m_Buffering = true;
    TFrameRecord* first = m_Frames->GetRecordBy_Index(0);
    if (!first)
        return;
    int stream = first->stream_index;
    // The cache worker that started this one has chosen the pictures' size.
    TReadAhead st;
    // The limit bounds the read-ahead's buffers, except that one picture it always holds:
    // with none it could show nothing at all.
    if (m_PictureBytes > m_Settings.ReadAheadLimitBytes)
        FallBackToStreamSize(stream);
    m_PoolLimit = std::max(m_Settings.ReadAheadLimitBytes, m_PictureBytes);
    for (;;) {
        // Twice the longest group of pictures, as many as the limit holds.
        int64_t count = 2 * static_cast<int64_t>(std::max(m_Source->MaxGOPSize(), 1));
        if (m_PictureBytes > 0)
            count = std::min(count, m_PoolLimit / m_PictureBytes);
        st.Window = Reallocate(std::max<int64_t>(count, 1), m_PictureBytes, false);
        if (st.Window > 0)
            break;
        if (!FallBackToStreamSize(stream)) {
            Say("no picture buffer could be made: no pictures are kept");
            GiveUpRows();
            return;
        }
    }

    int64_t status = 0;
    int32_t noPicture = 0;
    AVFramePtr frame;
    while (!Stopping()) {
        int64_t wanted = -1;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            if (m_Seeking)
                wanted = m_SeekIndex.load();
            // The window follows the display, also where it shows rows already at hand.
            st.KeepFrom = m_Showing.load();
        }
        if (wanted >= 0) {
            const TFrameRecord* row = m_Frames->GetRecordBy_Index(wanted);
            if (!row) {
                Handled(wanted);
                continue;
            }
            bool held;
            {
                std::lock_guard<std::mutex> lock(m_Mutex);
                held = HeldFor(*row);
            }
            if (held) {
                Handled(wanted);
                continue;
            }
            if (NeedsSeek(wanted, *row, st)) {
                stream = row->stream_index;
                SeekForRow(*row, st);
            } else if (st.Ended) {
                // The decoder passed the end without meeting the row: nothing will come.
                {
                    std::lock_guard<std::mutex> lock(m_Mutex);
                    m_Frames->GetRecordBy_Index(wanted)->LookedAt = true;
                }
                Handled(wanted);
                continue;
            }
        } else if (!st.Positioned || st.Ended || st.Cursor >= m_Frames->Count() || !Worth(st, st.Cursor)) {
            // Nothing asked and nothing to read ahead (the window is full, or the stream
            // has ended): wait until the display asks or moves.
            RestReadAhead(std::chrono::milliseconds(-1), st.KeepFrom);
            continue;
        }

        int64_t pos = -1;
        const TStep step = DecodeNext(stream, pos, status, frame, noPicture);
        if (step == TStep::GiveUp) {
            GiveUpRows();
            break;
        }
        if (step == TStep::NoPicture)
            continue;
        if (step == TStep::End) {
            st.Ended = true;
            continue;  // a waiting request learns it on the next turn
        }
        TFrameRecord* row = m_Frames->GetRecordBy_Key(pos, frame->pkt_size);
        if (!row)
            continue;
        const int64_t idx = row->Idx();
        st.Cursor = std::max(st.Cursor, idx + 1);
        st.PosDpn = std::max(st.PosDpn, row->display_picture_number);
        // The display may have asked for another row or moved on while this one was
        // decoded: what it wants now decides.
        int64_t current = -1;
        bool have;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            if (m_Seeking)
                current = m_SeekIndex.load();
            st.KeepFrom = m_Showing.load();
            have = HeldFor(*row);
        }
        bool stored = false;
        if (!have && frame->width > 0) {
            if (TOrvaneMemQ* q = TakeBuffer(st, idx)) {
                stored = StoreInto(frame.get(), row, q);
                if (stored)
                    st.Held[idx] = q;
            }
        }
        if (current >= 0 && idx == current) {
            if (!have && !stored) {
                std::lock_guard<std::mutex> lock(m_Mutex);
                row->LookedAt = true;  // handled, without a picture
            }
            Handled(current);
        } else if (current >= 0 && current == wanted && idx > wanted) {
            // Decoding went past the row it was serving without its picture: none will come.
            {
                std::lock_guard<std::mutex> lock(m_Mutex);
                m_Frames->GetRecordBy_Index(wanted)->LookedAt = true;
            }
            Handled(wanted);
        } else if (current < 0 && stored && m_Settings.ReadAheadPause.count() > 0) {
            RestReadAhead(m_Settings.ReadAheadPause, st.KeepFrom);
        }
    }
    Signal(m_Buffering, false);
}

TRowPicture TPictureWorkers::TryRow(int64_t i, bool* Asked)
{
    if (Asked)
        *Asked = false;
    std::unique_lock<std::mutex> lock(m_Mutex);
    TFrameRecord* row = m_Frames ? m_Frames->GetRecordBy_Index(i) : nullptr;
    if (!row)
        return {};
    if (m_Showing.exchange(i) != i)
        m_Changed.notify_all();  // the read-ahead window moves with the display
    if (HeldFor(*row))
        return TRowPicture(std::move(lock), row->ptr.load());
    // Handled without a picture: asking again would give none. No worker: none will come.
    if (row->LookedAt || (!m_CacheRunning && !m_BufferRunning))
        return {};
    m_SeekIndex = i;
    m_Seeking = true;
    if (Asked)
        *Asked = true;
    lock.unlock();
    m_Changed.notify_all();
    return {};
}

TRowPicture TPictureWorkers::WaitForRow(int64_t i)
{
    if (TRowPicture p = TryRow(i))
        return p;
    std::unique_lock<std::mutex> lock(m_Mutex);
    TFrameRecord* row = m_Frames ? m_Frames->GetRecordBy_Index(i) : nullptr;
    if (!row)
        return {};
    const auto handled = [&] {
        return HeldFor(*row) || row->LookedAt.load() || m_Cancel || (!m_CacheRunning && !m_BufferRunning);
    };
    if (m_Settings.RowWaitTimeout.count() < 0)
        m_Changed.wait(lock, handled);
    else
        m_Changed.wait_for(lock, m_Settings.RowWaitTimeout, handled);
    if (HeldFor(*row))
        return TRowPicture(std::move(lock), row->ptr.load());
    return {};
}

}  // namespace orvane
