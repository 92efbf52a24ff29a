#include "WorkerPictures.h"

#include <cstdio>

namespace orvane {

TWorkerPictures::TWorkerPictures(const std::string& LibraryFolder, TPictureWorkerSettings Settings)
    : m_YUVHandler(-1), m_Workers(m_Decoder, m_YUVHandler, m_FramePics, Settings)
{
    // The workers call the decoder on their own threads: its events stay there.
    m_Decoder.SetTriggerEventInMainThread(false);
    m_Decoder.SetBitmapBitsPixel(24);
    m_Workers.OnRowReady = [this](int64_t row) {
        QMetaObject::invokeMethod(
            &m_Context,
            [this, row] {
                if (m_RowReady)
                    m_RowReady(row);
            },
            Qt::QueuedConnection);
    };
    m_Workers.OnError = [](const std::string& message) {
        std::fprintf(stderr, "OrvaneOverlay: %s\n", message.c_str());
    };
    // The overlay opens its media as FFmpeg probes them by default: the streams' start times
    // are known at once, so that time seeks land on the right key picture.
    m_Decoder.SetOverlayOpening(true);
    m_LibLoaded = m_Decoder.LoadAVLib(LibraryFolder);
    if (!m_LibLoaded)
        m_LastError = "cannot load the FFmpeg libraries: " + m_Decoder.LastErrMsg();
}

TWorkerPictures::~TWorkerPictures()
{
    m_Workers.Stop();
    if (m_Opened)
        m_Decoder.CloseFile();
}

void TWorkerPictures::Open(const TOrvaneSource& Source)
{
    m_Workers.Stop();
    if (m_Opened)
        m_Decoder.CloseFile();
    m_Opened = false;
    m_YUVHandler.SetColorInformation(Source.ColorRange(), Source.ColorSpace(), Source.ColorTransfer(),
                                     Source.ColorPrimaries());
    if (m_LibLoaded) {
        m_Opened = m_Decoder.LoadFileEx(Source.Path, Source.ForceFormat);
        if (!m_Opened)
            m_LastError = "cannot open the media file \"" + Source.Path + "\": " + m_Decoder.LastErrMsg();
    }
    if (!m_Opened)
        std::fprintf(stderr, "OrvaneOverlay: %s; selections show no pictures\n", m_LastError.c_str());
}

void TWorkerPictures::Stop()
{
    m_Workers.Stop();
}

void TWorkerPictures::Start(TOrvaneSource& Source, TOrvaneSelection& Selection, TFrameRecords& Frames)
{
    if (m_Opened)
        m_Workers.StartSelection(Source, Selection, Frames);
}

bool TWorkerPictures::Picture(int64_t Index, QImage& Bitmap)
{
    if (!m_Opened)
        return false;
    // The row's buffer stays locked while it is converted; it is let go before returning.
    const TRowPicture p = m_Workers.TryRow(Index);
    return p && m_YUVHandler.ReadYUV(p.ptr_data(), p.ptr_DataSize(), p.iWidth(), p.iHeight(), p.iFormat(), Bitmap);
}

bool TWorkerPictures::WaitPicture(int64_t Index, QImage& Bitmap)
{
    if (!m_Opened)
        return false;
    const TRowPicture p = m_Workers.WaitForRow(Index);
    return p && m_YUVHandler.ReadYUV(p.ptr_data(), p.ptr_DataSize(), p.iWidth(), p.iHeight(), p.iFormat(), Bitmap);
}

}  // namespace orvane
