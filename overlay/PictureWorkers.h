#pragma once
// The overlay's two decoding workers and the display's wait for a row.
//
// After a selection is chosen the cache worker decodes the whole selection once into the
// picture pool when its raw pictures fit in CacheLimitBytes; otherwise it hands over to
// the read-ahead worker, which fills 2 x MaxGOPSize buffers after the row the display
// asks for. Each worker is exclusive (starting it while it runs does nothing) and ends by
// itself; the owner joins it (Stop, StartSelection, destruction).
//
// Sharing: the flags are atomics; the pool, the rows' ptr/LookedAt and every buffer are
// changed by a worker only under m_Mutex, and the display reads a buffer while holding
// that same lock (TRowPicture), so a worker never repacks, re-allocates or frees a buffer
// the display is reading. Waits are condition-variable waits woken by the other side.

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
#include <mutex>
#include <thread>

namespace orvane {

class TFFDecoder;
class TYUVHandler;
class TIFrameRecord;

struct TPictureWorkerSettings {
    // A selection whose raw pictures (MaxYUVBytes x rows) need more than this is served by
    // the read-ahead worker.
    int64_t CacheLimitBytes = 2147483648LL;
    // The display gives up on a row (empty picture) after this long.
    std::chrono::milliseconds RowWaitTimeout{4000};
    // The read-ahead worker rests this long after each picture it stores (a new request,
    // a cancel or the end of buffering wakes it at once).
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

    // User-interface thread: stops a running worker (cancel and join), then runs Rebuild
    // (which may clear and reload Frames), then asks for row 0 and starts the cache worker
    // for the selection's rows. Source, Selection and Frames outlive the workers' run
    // (the next StartSelection, Stop or the destruction).
    void StartSelection(const TOrvaneSource& Source, const TOrvaneSelection& Selection, TFrameRecords& Frames,
                        const std::function<void()>& Rebuild = {});
    // Cancels and joins both workers. Rows and buffers may be freed afterwards.
    void Stop();

    // User-interface thread: the picture of row i, asking the read-ahead worker for it
    // when the row has none. Empty when the row does not exist, no running worker will
    // deliver it, or RowWaitTimeout passes.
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
    // Pictures stored since the last StartSelection.
    int64_t StoredCount() const { return m_Stored.load(); }
    // True when the cache worker stored every row of the selection.
    bool CachedAllFrames();
    const TPictureWorkerSettings& Settings() const { return m_Settings; }
    TPictureWorkerSettings& Settings() { return m_Settings; }

    // Whether MaxYUVBytes x FrameCount (64-bit) exceeds Limit.
    static bool NeedsReadAhead(int64_t MaxYUVBytes, int64_t FrameCount, int64_t Limit);

    // Shared with the workers.
    std::atomic<bool> m_Cancel{false};
    std::atomic<bool> m_Buffer{false};
    std::atomic<bool> m_Buffering{false};
    std::atomic<bool> m_Seeking{false};
    std::atomic<int64_t> m_SeekIndex{0};

private:
    void StartCache();
    void StartBuffer();
    // Sets a flag under the lock and wakes every waiter.
    void Signal(std::atomic<bool>& Flag, bool Value);
    // Waits until a request, a cancel or the end of buffering, at most Timeout.
    void RestReadAhead(std::chrono::milliseconds Timeout);
    bool Stopping() const { return m_Cancel.load() || !m_Buffer.load(); }
    // One next-picture call; counts calls without a picture. False when the stream gave
    // up (too many such calls) or a cancel came.
    enum class TStep { Picture, NoPicture, End, GiveUp };
    TStep DecodeNext(int stream, int64_t& Pos, int64_t& Status, AVFramePtr& Frame, int32_t& NoPicture);
    void SeekToKeyFrame(const TIFrameRecord* Key);
    // Replaces the pool's buffers; the rows forget the old ones in the same step.
    void Reallocate(int32_t Count, int64_t Size);

    TFFDecoder& m_Decoder;
    TYUVHandler& m_YUV;
    TOrvaneMemQs& m_Pool;
    TPictureWorkerSettings m_Settings;

    const TOrvaneSource* m_Source = nullptr;
    const TOrvaneSelection* m_Selection = nullptr;
    TFrameRecords* m_Frames = nullptr;

    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::thread m_CacheThread, m_BufferThread;
    std::atomic<bool> m_CacheRunning{false}, m_BufferRunning{false};
    std::atomic<int64_t> m_Stored{0};
};

}  // namespace orvane
