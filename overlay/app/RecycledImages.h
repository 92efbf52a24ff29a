#pragma once
// A few picture blocks that pictures are made into one after the other. Each block goes out
// wrapped in a QImage that shares it (copies of that image share it too) and comes back
// the moment the last copy is let go, on whatever thread that happens; the next picture of
// the same size is then made into it without allocating or touching fresh pages.
//
// Take never waits: when every block is still out (the display holds one, another is on its
// way to it), it gives a picture of its own memory instead.

#include <QImage>

#include <memory>

namespace orvane {

class TRecycledImages {
public:
    explicit TRecycledImages(int Blocks = 3);
    ~TRecycledImages();
    TRecycledImages(const TRecycledImages&) = delete;
    TRecycledImages& operator=(const TRecycledImages&) = delete;

    // A picture of that size and format that nobody else holds, its pixels undefined.
    // Throws std::bad_alloc when memory runs out (nothing is kept then).
    QImage Take(int Width, int Height, QImage::Format Format);

    // Pictures handed out so far that were made into a block already used before (tests and
    // diagnostics).
    long Reused() const;

private:
    struct TShared;
    std::shared_ptr<TShared> m_Shared;
};

}  // namespace orvane
