#pragma once
// The selection pictures of the overlay program: the decoder on the source's media file, the
// YUV handler with the source's colours, the picture pool "cache" and the two decoding
// workers over it.

#include "FFDecode.h"
#include "OrvaneMemQ.h"
#include "PictureWorkers.h"
#include "SelectionPictures.h"
#include "YUVHandler.h"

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

    // Whether the media file is open for decoding, and why not when it is not.
    bool Opened() const { return m_Opened; }
    const std::string& LastError() const { return m_LastError; }

private:
    TFFDecoder m_Decoder;
    TYUVHandler m_YUVHandler;
    TOrvaneMemQs m_FramePics{"cache"};
    bool m_LibLoaded = false;
    bool m_Opened = false;
    std::string m_LastError;
    // Last: destroyed first, so no worker outlives what it decodes with.
    TPictureWorkers m_Workers;
};

}  // namespace orvane
