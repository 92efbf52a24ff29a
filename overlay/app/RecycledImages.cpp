#include "RecycledImages.h"

#include "OrvaneMemQ.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

namespace orvane {

struct TRecycledImages::TShared {
    struct TBlock {
        TPoolMemory Memory;  // in large pages where large: few faults bring a picture in
        size_t Bytes = 0;
        bool Out = false;  // wrapped in a picture somebody holds
        bool Used = false;
    };
    std::mutex Mutex;
    std::vector<TBlock> Blocks;
    std::atomic<long> Reused{0};
};

namespace {

// What a handed-out picture keeps of its block: the pool (which may be gone from its owner
// by then) and the block's number.
struct TLease {
    std::shared_ptr<void> Shared;
    size_t Block;
    void (*Return)(void*, size_t);
};

void ReturnLease(void* Info)
{
    std::unique_ptr<TLease> lease(static_cast<TLease*>(Info));
    lease->Return(lease->Shared.get(), lease->Block);
}

}  // namespace

TRecycledImages::TRecycledImages(int Blocks) : m_Shared(std::make_shared<TShared>())
{
    m_Shared->Blocks.resize(static_cast<size_t>(Blocks < 1 ? 1 : Blocks));
}

TRecycledImages::~TRecycledImages() = default;

long TRecycledImages::Reused() const
{
    return m_Shared->Reused.load();
}

QImage TRecycledImages::Take(int Width, int Height, QImage::Format Format)
{
    if (Width <= 0 || Height <= 0)
        return {};
    // Rows 32-bit aligned, as QImage lays out its own.
    const int depth = QImage::toPixelFormat(Format).bitsPerPixel();
    const qsizetype line = (static_cast<qsizetype>(Width) * depth + 31) / 32 * 4;
    const size_t bytes = static_cast<size_t>(line) * static_cast<size_t>(Height);

    auto lease = std::make_unique<TLease>(TLease{m_Shared, 0, [](void* s, size_t i) {
                                                     auto* sh = static_cast<TShared*>(s);
                                                     std::lock_guard<std::mutex> lock(sh->Mutex);
                                                     sh->Blocks[i].Out = false;
                                                 }});
    TShared& shared = *m_Shared;
    uchar* memory = nullptr;
    {
        std::lock_guard<std::mutex> lock(shared.Mutex);
        size_t i = 0;
        for (; i < shared.Blocks.size() && shared.Blocks[i].Out; ++i) {
        }
        if (i < shared.Blocks.size()) {
            TShared::TBlock& b = shared.Blocks[i];
            if (b.Bytes < bytes) {
                b.Memory = TPoolMemory();
                b.Bytes = 0;
                b.Used = false;
                b.Memory = TPoolMemory(bytes);  // may throw: the block stays empty
                b.Bytes = bytes;
            } else if (b.Used) {
                ++shared.Reused;
            }
            b.Out = b.Used = true;
            lease->Block = i;
            memory = b.Memory.data();
        }
    }
    if (!memory) {
        QImage own(Width, Height, Format);
        if (own.isNull())
            throw std::bad_alloc();
        return own;
    }
    // From here the block goes back with the lease, whatever happens.
    TLease* info = lease.release();
    try {
        QImage wrapped(memory, Width, Height, line, Format, ReturnLease, info);
        if (!wrapped.isNull())
            return wrapped;
    } catch (...) {
        ReturnLease(info);
        throw;
    }
    ReturnLease(info);
    throw std::bad_alloc();
}

}  // namespace orvane
