#pragma once
// The selection pictures of the overlay program: the decoder on the source's media file, the
// YUV handler with the source's colours, the picture pool "cache" and the two decoding
// workers over it.

#include "FFDecode.h"
#include "OrvaneMemQ.h"
#include "PictureWorkers.h"
#include "SelectionPictures.h"
#include "YUVHandler.h"

#include <QObject>

#include <functional>
#include <string>

namespace orvane {

class TWorkerPictures : public ISelectionPictures {
public:
    // LibraryFolder: where LoadAVLib looks for the FFmpeg libraries (the program's folder).
    explicit TWorkerPictures(const std::string& LibraryFolder, TPictureWorkerSettings Settings = {});
    ~TWorkerPictures() override;

    void Open(const TOrvaneSource& Source) override;
    void Stop() override;
    void Start(TOrvaneSource& Source, TOrvaneSelection& Selection, TFrameRecords& Frames) override;
    bool Picture(int64_t Index, QImage& Bitmap) override;
    void SetRowReady(std::function<void(int64_t Row)> Handler) override { m_RowReady = std::move(Handler); }
    // The picture of row Index, waiting (bounded) while the workers bring it: for callers
    // without an event loop.
    bool WaitPicture(int64_t Index, QImage& Bitmap);

    // Whether the media file is open for decoding, and why not when it is not.
    bool Opened() const { return m_Opened; }
    const std::string& LastError() const { return m_LastError; }
    // The workers' last complaint (a picture size the pool cannot hold, memory that ran out).
    std::string WorkersError() { return m_Workers.LastError(); }

private:
    TFFDecoder m_Decoder;
    TYUVHandler m_YUVHandler;
    TOrvaneMemQs m_FramePics{"cache"};
    bool m_LibLoaded = false;
    bool m_Opened = false;
    std::string m_LastError;
    std::function<void(int64_t)> m_RowReady;
    // Rows handled on a worker's thread are told on the thread this object was made on;
    // what is still queued when it goes is dropped with it.
    QObject m_Context;
    // Last: destroyed first, so no worker outlives what it decodes with.
    TPictureWorkers m_Workers;
};

}  // namespace orvane
