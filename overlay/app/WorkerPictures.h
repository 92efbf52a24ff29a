#pragma once
// The selection pictures of the overlay program: the decoder on the source's media file, the
// YUV handler with the source's colours, the picture pool "cache" and the two decoding
// workers over it.
//
// Nothing here holds up the user-interface thread: the media file is opened and probed on a
// thread of its own (a selection chosen meanwhile starts decoding once it is open), and rows
// are converted to bitmaps on the thread that asks for them (the display's picture maker),
// into a few recycled bitmaps.

#include "FFDecode.h"
#include "MediaFile.h"
#include "OrvaneMemQ.h"
#include "PictureWorkers.h"
#include "RecycledImages.h"
#include "SelectionPictures.h"
#include "YUVHandler.h"

#include <QObject>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace orvane {

class TWorkerPictures : public ISelectionPictures {
public:
    // LibraryFolder: where LoadAVLib looks for the FFmpeg libraries (the program's folder).
    explicit TWorkerPictures(const std::string& LibraryFolder, TPictureWorkerSettings Settings = {});
    ~TWorkerPictures() override;

    void Open(const TOrvaneSource& Source) override;
    void Stop() override;
    void Start(TOrvaneSource& Source, TOrvaneSelection& Selection, TFrameRecords& Frames) override;
    TSelectionPicture Picture(int64_t Index) override;
    void SetRowReady(std::function<void(int64_t Row)> Handler) override { m_RowReady = std::move(Handler); }
    // The picture of row Index, waiting (bounded) while the media file opens and the workers
    // bring the row: for callers without an event loop.
    bool WaitPicture(int64_t Index, QImage& Bitmap);

    // Waits (bounded) until the media file is open or has failed to open; whether it is open.
    bool WaitOpened(std::chrono::milliseconds Timeout = std::chrono::seconds(60));
    // Whether the media file is open for decoding, and why not when it failed to open.
    bool Opened() const;
    std::string LastError() const;
    // The workers' last complaint (a picture size the pool cannot hold, memory that ran out).
    std::string WorkersError() { return m_Workers.LastError(); }

private:
    enum class TOpenState { Closed, Opening, Opened, Failed };
    struct TStartRequest {
        TOrvaneSource* Source = nullptr;
        TOrvaneSelection* Selection = nullptr;
        TFrameRecords* Frames = nullptr;
    };
    void OpenMedia(const std::string& Path, const std::string& Format);
    // Ends a running open (cancelled) and closes the media file.
    void CloseMedia();
    // Tells the display (on its thread) that row Row may be asked for again.
    void PostRowReady(int64_t Row);
    // The row's picture converted into a recycled bitmap; the workers' lock is held meanwhile.
    TSelectionPicture Convert(int64_t Index, const TRowPicture& Row);

    TFFDecoder m_Decoder;
    TYUVHandler m_YUVHandler;
    TOrvaneMemQs m_FramePics{"cache"};
    TMediaFile m_Media;
    TRecycledImages m_Bitmaps;
    bool m_LibLoaded = false;
    std::function<void(int64_t)> m_RowReady;

    // Calls into the workers that start or stop them come one at a time (the user-interface
    // thread, and the opener once the file is open).
    std::mutex m_ControlMutex;
    // Held while a row is converted: Stop waits for it, so nothing reads the rows after.
    std::mutex m_UseMutex;
    mutable std::mutex m_StateMutex;
    std::condition_variable m_StateChanged;
    TOpenState m_OpenState = TOpenState::Closed;
    std::string m_LastError;
    bool m_StartWaiting = false;  // a selection was chosen while the file was opening
    TStartRequest m_Start;
    int64_t m_WaitingRow = -1;  // the row asked for while the file was opening
    bool m_Live = false;        // the workers run for m_Start's rows
    std::thread m_Opener;

    // Rows handled on a worker's thread are told on the thread this object was made on;
    // what is still queued when it goes is dropped with it.
    QObject m_Context;
    // Last: destroyed first, so no worker outlives what it decodes with.
    TPictureWorkers m_Workers;
};

}  // namespace orvane
