#pragma once
// Where the controller gets the pictures of a selection's frame rows. The decoding workers
// (the cache and read-ahead workers over the picture pool) fill this in; without them the
// controller still lists selections and rows but shows no picture for them.

#include "FrameRecords.h"
#include "OrvaneSelection.h"
#include "OrvaneSource.h"

#include <QImage>

#include <cstdint>

namespace orvane {

class ISelectionPictures {
public:
    virtual ~ISelectionPictures() = default;

    // A selection was chosen: stop whatever runs (cancel and wait: the rows are about to be
    // rebuilt), after which the controller rebuilds Frames and calls Start.
    virtual void Stop() = 0;
    // Start decoding the rows of Selection (Frames stays alive and unchanged until the next
    // Stop); the first request is row 0.
    virtual void Start(TOrvaneSource& Source, TOrvaneSelection& Selection, TFrameRecords& Frames) = 0;

    // The picture of row Index as a 24-bit bitmap in the source's colours, asking the workers
    // for it and waiting as long as a worker can still deliver it (bounded). False when the
    // row has no picture (not stored, or no worker will handle it).
    virtual bool Picture(int64_t Index, QImage& Bitmap) = 0;
};

}  // namespace orvane
