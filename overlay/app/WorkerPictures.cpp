#include "WorkerPictures.h"

#include <cstdio>
#include <new>

namespace orvane {

TWorkerPictures::TWorkerPictures(const std::string& LibraryFolder, TPictureWorkerSettings Settings)
    : m_YUVHandler(-1), m_Workers(m_Decoder, m_YUVHandler, m_FramePics, Settings)
{
    // The workers call the decoder on their own threads: its events stay there.
    m_Decoder.SetTriggerEventInMainThread(false);
    m_Decoder.SetBitmapBitsPixel(24);
    m_Workers.OnRowReady = [this](int64_t row) { PostRowReady(row); };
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
    Stop();
    CloseMedia();
}

void TWorkerPictures::PostRowReady(int64_t Row)
{
    QMetaObject::invokeMethod(
        &m_Context,
        [this, Row] {
            if (m_RowReady)
                m_RowReady(Row);
        },
        Qt::QueuedConnection);
}

void TWorkerPictures::CloseMedia()
{
    if (m_Opener.joinable()) {
        // An open still probing ends at its next read.
        m_Decoder.SetLastRead(0);
        m_Opener.join();
    }
    std::lock_guard<std::mutex> control(m_ControlMutex);
    m_Workers.Stop();
    if (m_Decoder.FileHandle())
        m_Decoder.CloseFile();
    m_Media.Close();
    std::lock_guard<std::mutex> lock(m_StateMutex);
    m_OpenState = TOpenState::Closed;
}

void TWorkerPictures::Open(const TOrvaneSource& Source)
{
    Stop();
    CloseMedia();
    m_YUVHandler.SetColorInformation(Source.ColorRange(), Source.ColorSpace(), Source.ColorTransfer(),
                                     Source.ColorPrimaries());
    if (!m_LibLoaded) {
        std::fprintf(stderr, "OrvaneOverlay: %s; selections show no pictures\n", m_LastError.c_str());
        std::lock_guard<std::mutex> lock(m_StateMutex);
        m_OpenState = TOpenState::Failed;
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_StateMutex);
        m_OpenState = TOpenState::Opening;
        m_LastError.clear();
    }
    // A pipe or a device under the media's name, or a file that takes long to probe, must not
    // hold up the user-interface thread (nor the host check that runs on it).
    m_Opener = std::thread([this, path = Source.Path, format = Source.ForceFormat] { OpenMedia(path, format); });
}

void TWorkerPictures::OpenMedia(const std::string& Path, const std::string& Format)
{
    std::string error;
    const bool opened = m_Media.OpenWith(m_Decoder, Path, Format, error);
    if (!opened)
        std::fprintf(stderr, "OrvaneOverlay: cannot open the media file \"%s\": %s; selections show no pictures\n",
                     Path.c_str(), error.c_str());
    int64_t waitingRow = -1;
    {
        // A selection chosen meanwhile starts now; the state changes only once it runs, so
        // that whoever sees the file open also sees its workers.
        std::lock_guard<std::mutex> control(m_ControlMutex);
        TStartRequest start;
        bool startNow;
        {
            std::lock_guard<std::mutex> lock(m_StateMutex);
            startNow = opened && m_StartWaiting;
            start = m_Start;
        }
        if (startNow)
            m_Workers.StartSelection(*start.Source, *start.Selection, *start.Frames);
        {
            std::lock_guard<std::mutex> lock(m_StateMutex);
            m_OpenState = opened ? TOpenState::Opened : TOpenState::Failed;
            m_LastError = opened ? std::string() : "cannot open the media file \"" + Path + "\": " + error;
            m_Live = startNow;
            m_StartWaiting = false;
            waitingRow = m_WaitingRow;
            m_WaitingRow = -1;
        }
        m_StateChanged.notify_all();
    }
    // The display asked for a row meanwhile: it may ask again (and gets it, or learns that
    // none comes).
    if (waitingRow >= 0)
        PostRowReady(waitingRow);
}

bool TWorkerPictures::WaitOpened(std::chrono::milliseconds Timeout)
{
    std::unique_lock<std::mutex> lock(m_StateMutex);
    m_StateChanged.wait_for(lock, Timeout, [this] { return m_OpenState != TOpenState::Opening; });
    return m_OpenState == TOpenState::Opened;
}

bool TWorkerPictures::Opened() const
{
    std::lock_guard<std::mutex> lock(m_StateMutex);
    return m_OpenState == TOpenState::Opened;
}

std::string TWorkerPictures::LastError() const
{
    std::lock_guard<std::mutex> lock(m_StateMutex);
    return m_LastError;
}

void TWorkerPictures::Stop()
{
    std::lock_guard<std::mutex> control(m_ControlMutex);
    // A conversion under way ends first; none starts after.
    std::lock_guard<std::mutex> use(m_UseMutex);
    {
        std::lock_guard<std::mutex> lock(m_StateMutex);
        m_Live = false;
        m_StartWaiting = false;
        m_WaitingRow = -1;
    }
    m_Workers.Stop();
}

void TWorkerPictures::Start(TOrvaneSource& Source, TOrvaneSelection& Selection, TFrameRecords& Frames)
{
    std::lock_guard<std::mutex> control(m_ControlMutex);
    {
        std::lock_guard<std::mutex> lock(m_StateMutex);
        m_Start = {&Source, &Selection, &Frames};
        if (m_OpenState == TOpenState::Opening) {
            m_StartWaiting = true;  // the opener starts the workers
            return;
        }
        if (m_OpenState != TOpenState::Opened)
            return;
        m_Live = true;
    }
    m_Workers.StartSelection(Source, Selection, Frames);
}

TSelectionPicture TWorkerPictures::Convert(int64_t Index, const TRowPicture& Row)
{
    TSelectionPicture out;
    const std::string what = "the picture of row " + std::to_string(Index) + " (" + std::to_string(Row.iWidth()) +
                             "x" + std::to_string(Row.iHeight()) + ")";
    try {
        out.Bitmap = m_Bitmaps.Take(Row.iWidth(), Row.iHeight(), QImage::Format_RGB888);
        if (m_YUVHandler.ReadYUV(Row.ptr_data(), Row.ptr_DataSize(), Row.iWidth(), Row.iHeight(), Row.iFormat(),
                                 out.Bitmap, QImage::Format_RGB888)) {
            out.State = TSelectionPicture::TState::Ready;
            return out;
        }
        out.Why = what + " cannot be converted";
    } catch (const std::bad_alloc&) {
        out.Why = "out of memory for " + what;
    }
    out.Bitmap = QImage();
    return out;
}

TSelectionPicture TWorkerPictures::Picture(int64_t Index)
{
    std::lock_guard<std::mutex> use(m_UseMutex);
    {
        std::lock_guard<std::mutex> lock(m_StateMutex);
        if (!m_Live) {
            TSelectionPicture waiting;
            if (m_StartWaiting) {
                m_WaitingRow = Index;
                waiting.State = TSelectionPicture::TState::Pending;
            }
            return waiting;
        }
    }
    bool asked = false;
    const TRowPicture row = m_Workers.TryRow(Index, &asked);
    if (!row) {
        TSelectionPicture none;
        if (asked)
            none.State = TSelectionPicture::TState::Pending;
        return none;
    }
    return Convert(Index, row);
}

bool TWorkerPictures::WaitPicture(int64_t Index, QImage& Bitmap)
{
    WaitOpened();
    std::lock_guard<std::mutex> use(m_UseMutex);
    {
        std::lock_guard<std::mutex> lock(m_StateMutex);
        if (!m_Live)
            return false;
    }
    const TRowPicture row = m_Workers.WaitForRow(Index);
    if (!row)
        return false;
    TSelectionPicture made = Convert(Index, row);
    Bitmap = made.Bitmap;
    return made.State == TSelectionPicture::TState::Ready;
}

}  // namespace orvane
