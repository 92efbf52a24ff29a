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

namespace orvane {

class ISelectionPictures {
public:
    virtual ~ISelectionPictures() = default;

    // The source was loaded: open its media file for decoding and take its colours. A file
    // that cannot be opened leaves selections without pictures (the reason goes to stderr).
    virtual void Open(const TOrvaneSource& Source) { (void)Source; }

    // A selection was chosen: stop whatever runs (cancel and wait: the rows are about to be
    // rebuilt), after which the controller rebuilds Frames and calls Start.
    virtual void Stop() = 0;
    // Start decoding the rows of Selection (Frames stays alive and unchanged until the next
    // Stop); the first request is row 0.
    virtual void Start(TOrvaneSource& Source, TOrvaneSelection& Selection, TFrameRecords& Frames) = 0;

    // The picture of row Index as a 24-bit bitmap in the source's colours when it is at hand.
    // Otherwise false at once, never waiting on decoding: the workers are asked for the row
    // and the ready handler is called when they have handled it (no call when the row has
    // no picture to come, or no worker runs).
    virtual bool Picture(int64_t Index, QImage& Bitmap) = 0;
    // Sets what is called, on the user-interface thread, with a row asked for through
    // Picture once it has been handled.
    virtual void SetRowReady(std::function<void(int64_t Row)> Handler) { (void)Handler; }
};

}  // namespace orvane
