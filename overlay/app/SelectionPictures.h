#pragma once
// Where the controller gets the pictures of a selection's frame rows. The decoding workers
// (the cache and read-ahead workers over the picture pool) fill this in; without them the
// controller still lists selections and rows but shows no picture for them.

#include "FrameRecords.h"
#include "OrvaneSelection.h"
#include "OrvaneSource.h"

#include <QImage>

#include <cstdint>
#include <functional>
#include <string>

namespace orvane {

// A row's picture as the display asks for it.
struct TSelectionPicture {
    enum class TState {
        Ready,    // Bitmap holds it
        Pending,  // asked for: the ready handler names the row once it has been handled
        None,     // there is none to come (Why says why, when something failed)
    };
    TState State = TState::None;
    QImage Bitmap;  // 24-bit RGB (QImage::Format_RGB888) in the source's colours
    std::string Why;
};

class ISelectionPictures {
public:
    virtual ~ISelectionPictures() = default;

    // The source was loaded: open its media file for decoding and take its colours, on a
    // thread of its own (the caller never waits). A file that cannot be opened leaves
    // selections without pictures (the reason goes to stderr).
    virtual void Open(const TOrvaneSource& Source) { (void)Source; }

    // A selection was chosen: stop whatever runs (cancel and wait: the rows are about to be
    // rebuilt), after which the controller rebuilds Frames and calls Start. From Stop to the
    // next Start no Picture call reads the rows.
    virtual void Stop() = 0;
    // Start decoding the rows of Selection (Frames stays alive and unchanged until the next
    // Stop); the first request is row 0.
    virtual void Start(TOrvaneSource& Source, TOrvaneSelection& Selection, TFrameRecords& Frames) = 0;

    // The picture of row Index when it is at hand, converted on the calling thread (the
    // display's picture maker, never the user-interface thread). Never waits on decoding: a
    // row not at hand yet is asked for and Pending.
    virtual TSelectionPicture Picture(int64_t Index) = 0;
    // Sets what is called, on the user-interface thread, with a row asked for through
    // Picture once it has been handled.
    virtual void SetRowReady(std::function<void(int64_t Row)> Handler) { (void)Handler; }
};

}  // namespace orvane
