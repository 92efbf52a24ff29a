#pragma once
// The overlay's two decoding workers and the display's requests for rows.
//
// After a selection is chosen the cache worker decodes the whole selection once into the
// picture pool when its raw pictures fit in CacheLimitBytes; otherwise it hands over to
// the read-ahead worker, which keeps a window of pictures from the row the display stands
// on (2 x MaxGOPSize buffers, fewer when they would need more than ReadAheadLimitBytes). Each
// worker is exclusive (starting it while it runs does nothing) and ends by itself; the
// owner joins it (Stop, StartSelection, destruction).
//
// The display never waits on decoding: TryRow gives the row's picture when a buffer holds
// it and otherwise asks for it; OnRowReady says when the asked row has been handled. The
// read-ahead worker seeks only for a row behind it or beyond its window; a row it is about
// to reach is decoded to, not sought, and so is a row ahead that has no key frame before
// it (one behind it without a key frame is decoded to from the start).
//
// Sharing: the flags are atomics; the pool, the rows' ptr/LookedAt and every buffer are
// changed by a worker only under m_Mutex, and the display reads a buffer while holding
// that same lock (TRowPicture), so a worker never repacks, re-allocates or frees a buffer
// the display is reading.
//
// The source's key-frame index is looked up per stream only once its multiple stream
// search is on (TIFrameRecords::EnableMultipleStreamSearch); sources with more than one
// video stream need it.

#include "FrameRecords.h"
#include "OrvaneMemQ.h"
#include "OrvaneSelection.h"
#include "OrvaneSource.h"

#include "AVPtr.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace orvane {

class TFFDecoder;
class TYUVHandler;
class TIFrameRecord;

struct TPictureWorkerSettings {
    // A selection whose raw pictures (picture bytes x rows) need more than this is served
    // by the read-ahead worker.
    int64_t CacheLimitBytes = 2147483648LL;
    // The read-ahead worker's buffers together stay within this.
    int64_t ReadAheadLimitBytes = 2147483648LL;
    // WaitForRow gives up on a row (empty picture) after this long; negative: it waits until
    // the row is handled or no worker runs (for tools that must have the worker's answer).
    std::chrono::milliseconds RowWaitTimeout{4000};
    // The read-ahead worker rests this long after each picture it stores ahead of the
    // display (a request, a cancel or the end of buffering wakes it at once). It does not
    // rest while the display waits for a row.
    std::chrono::milliseconds ReadAheadPause{100};
    // Calls in a row that give no picture before a worker takes the stream as one that can
    // never yield a picture (no such stream, no decoder, nothing decodable) and stops.
    int32_t MaxNoPictureCalls = 2048;
};

// The picture of one row as the display reads it. Holds the workers' lock while alive:
// convert it and let it go before asking for another row or stopping the workers (both
// take the same lock), and never keep it across a wait for user input.
class TRowPicture {
public:
    TRowPicture() = default;
    TRowPicture(std::unique_lock<std::mutex> Lock, const TOrvaneMemQ* Buffer) : m_Lock(std::move(Lock)), m_Buffer(Buffer) {}
    explicit operator bool() const { return m_Buffer != nullptr; }
    const uint8_t* ptr_data() const { return m_Buffer ? m_Buffer->ptr_data() : nullptr; }
    int64_t ptr_DataSize() const { return m_Buffer ? m_Buffer->ptr_DataSize : 0; }
    int32_t iWidth() const { return m_Buffer ? m_Buffer->iWidth : 0; }
    int32_t iHeight() const { return m_Buffer ? m_Buffer->iHeight : 0; }
    int32_t iFormat() const { return m_Buffer ? m_Buffer->iFormat : -1; }
    const TOrvaneMemQ* Buffer() const { return m_Buffer; }

private:
    std::unique_lock<std::mutex> m_Lock;
    const TOrvaneMemQ* m_Buffer = nullptr;
};

class TPictureWorkers {
public:
    // The decoder must have the source's media file open; the YUV handler packs pictures
    // on the workers' thread. All four outlive this object.
    TPictureWorkers(TFFDecoder& Decoder, TYUVHandler& YUV, TOrvaneMemQs& Pool, TPictureWorkerSettings Settings = {});
    ~TPictureWorkers();
    TPictureWorkers(const TPictureWorkers&) = delete;
    TPictureWorkers& operator=(const TPictureWorkers&) = delete;

    // Called on a worker thread, without the workers' lock, once the row last asked for
    // has been handled (its picture stored, or none to come). Set before StartSelection.
    std::function<void(int64_t Row)> OnRowReady;
    // Called on a worker thread with each reason why pictures are not kept as they should
    // be (a picture size the pool cannot hold, memory that ran out, a stream without
    // pictures). Set before StartSelection.
    std::function<void(const std::string& Message)> OnError;

    // User-interface thread: stops a running worker (cancel and join), then runs Rebuild
    // (which may clear and reload Frames), then asks for row 0 and starts the cache worker
    // for the selection's rows. Source, Selection and Frames outlive the workers' run
    // (the next StartSelection, Stop or the destruction).
    void StartSelection(const TOrvaneSource& Source, const TOrvaneSelection& Selection, TFrameRecords& Frames,
                        const std::function<void()>& Rebuild = {});
    // Cancels and joins both workers. Rows and buffers may be freed afterwards.
    void Stop();

    // Never waiting on decoding: the picture of row i when a buffer holds it. Otherwise the
    // row is asked for (unless it was handled without a picture or no worker runs) and the
    // result is empty; OnRowReady tells when it has come. Asked (when given) says whether
    // it was asked for, that is whether OnRowReady is to come.
    TRowPicture TryRow(int64_t i, bool* Asked = nullptr);
    // The same, waiting (at most RowWaitTimeout) until the row is handled: for callers
    // that step through rows without an event loop. Empty when the row does not exist,
    // no running worker will deliver it, or the time passes.
    TRowPicture WaitForRow(int64_t i);

    // Worker bodies (each runs on its own thread; public for the owner's diagnostics).
    void threadCacheExecute();
    void threadBufferExecute();
    // Packs one picture into a free buffer and hangs it on the row; marks the row handled.
    bool StoreDecodedFrame(const AVFrame* frame, TFrameRecord* row);

    bool CacheRunning() const { return m_CacheRunning.load(); }
    bool BufferRunning() const { return m_BufferRunning.load(); }
    bool Busy() const { return CacheRunning() || BufferRunning(); }
    // Blocks until no worker runs (the workers end by themselves) or the time passes.
    bool WaitIdle(std::chrono::milliseconds Timeout);
    // Since the last StartSelection: pictures stored, pictures decoded, seeks made.
    int64_t StoredCount() const { return m_Stored.load(); }
    int64_t DecodedCount() const { return m_Decoded.load(); }
    int64_t SeekCount() const { return m_Seeks.load(); }
    // True when the cache worker stored every row of the selection.
    bool CachedAllFrames();
    // The last reason given through OnError (empty when none since the last StartSelection).
    std::string LastError();
    const TPictureWorkerSettings& Settings() const { return m_Settings; }
    TPictureWorkerSettings& Settings() { return m_Settings; }

    // Whether MaxYUVBytes x FrameCount (64-bit) exceeds Limit.
    static bool NeedsReadAhead(int64_t MaxYUVBytes, int64_t FrameCount, int64_t Limit);

    // Shared with the workers.
    std::atomic<bool> m_Cancel{false};
    std::atomic<bool> m_Buffer{false};
    std::atomic<bool> m_Buffering{false};
    std::atomic<bool> m_Seeking{false};  // row m_SeekIndex is asked for and not yet handled
    std::atomic<int64_t> m_SeekIndex{0};
    std::atomic<int64_t> m_Showing{0};   // the row the display last asked for

private:
    // The read-ahead worker's own state: where the decoder stands among the rows and the
    // window of rows it keeps.
    struct TReadAhead {
        bool Positioned = false;  // a seek for a row has been made
        bool Ended = false;       // the decoder reached the end of the stream
        int64_t Cursor = 0;       // the first row the decoder has not passed
        int64_t PosDpn = INT64_MIN;  // display number the decoder has reached
        int64_t KeepFrom = 0;     // the row the display stands on
        int64_t Window = 0;       // rows the window holds (the pool's buffers)
        std::map<int64_t, TOrvaneMemQ*> Held;  // row -> its buffer
        int64_t Cost(int64_t Row) const;
        std::map<int64_t, TOrvaneMemQ*>::iterator Cheapest();
    };

    void StartCache();
    void StartBuffer();
    // Sets a flag under the lock and wakes every waiter.
    void Signal(std::atomic<bool>& Flag, bool Value);
    // Waits until a request, a cancel, the end of buffering or the display moving from
    // row Showing; a negative Timeout waits for one of them alone.
    void RestReadAhead(std::chrono::milliseconds Timeout, int64_t Showing);
    bool Stopping() const { return m_Cancel.load() || !m_Buffer.load(); }
    enum class TStep { Picture, NoPicture, End, GiveUp };
    // One next-picture call; counts calls without a picture (GiveUp after too many).
    TStep DecodeNext(int stream, int64_t& Pos, int64_t& Status, AVFramePtr& Frame, int32_t& NoPicture);
    bool SeeksByTime(int Stream) const;
    // Puts the decoder at the start of the stream, or at the key frame.
    void Rewind(int Stream);
    void SeekToKeyFrame(const TIFrameRecord* Key);
    // The key frame to start decoding a row from: at or before its picture; nullptr when
    // none is (decoding then starts at the beginning).
    const TIFrameRecord* KeyFrameFor(const TFrameRecord& Row) const;
    // Bytes of one packed picture as the stream's own parameters say; 0 when unknown.
    int64_t StreamPictureBytes(int Stream) const;
    // The size the pool's buffers are made with (see the .cpp); -1 when the stream's
    // pictures are larger than the pool may ever hold.
    int64_t BufferBytes(int Stream);
    // Replaces the pool's buffers by Count buffers of Size bytes (fewer when memory runs out,
    // unless Whole: then all or none); the rows forget the old buffers in the same step.
    // The number made.
    int32_t Reallocate(int64_t Count, int64_t Size, bool Whole);
    // Memory ran out at m_PictureBytes: takes the stream's own smaller size instead when
    // there is one.
    bool FallBackToStreamSize(int Stream);
    // Packs the picture into buffer q for the row (q taken from the pool by the caller and
    // given back to it when packing fails); marks the row handled.
    bool StoreInto(const AVFrame* frame, TFrameRecord* row, TOrvaneMemQ* q);
    // Marks every row handled without a picture (nothing will come for any of them).
    void GiveUpRows();
    // The row was handled: answers a request for it.
    void Handled(int64_t Row);
    // Read-ahead helpers.
    bool HeldFor(const TFrameRecord& Row) const;
    bool NeedsSeek(int64_t Row, const TFrameRecord& R, const TReadAhead& St) const;
    void SeekForRow(const TFrameRecord& Row, TReadAhead& St);
    bool Worth(TReadAhead& St, int64_t Row);
    TOrvaneMemQ* TakeBuffer(TReadAhead& St, int64_t Row);
    int64_t FirstRowAtOrAfter(int64_t Dpn) const;
    void Say(const std::string& Message);

    TFFDecoder& m_Decoder;
    TYUVHandler& m_YUV;
    TOrvaneMemQs& m_Pool;
    TPictureWorkerSettings m_Settings;

    const TOrvaneSource* m_Source = nullptr;
    const TOrvaneSelection* m_Selection = nullptr;
    TFrameRecords* m_Frames = nullptr;
    // Bytes of one picture as the cache worker chose them for both workers (0: unknown).
    int64_t m_PictureBytes = 0;
    // What the running worker's pool may hold in all.
    int64_t m_PoolLimit = 0;

    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::thread m_CacheThread, m_BufferThread;
    std::atomic<bool> m_CacheRunning{false}, m_BufferRunning{false};
    std::atomic<int64_t> m_Stored{0}, m_Decoded{0}, m_Seeks{0};
    std::mutex m_ErrorMutex;
    std::string m_LastError;
};

}  // namespace orvane
