// Motion vectors of the last decoded picture, from the frame's side data.
#include "FFDecode.h"
#include "FFDecodeInternal.h"

#include "Stream.h"

extern "C" {
#include <libavutil/motion_vector.h>
}

#include <cstring>

namespace orvane {

using namespace ffdecode_detail;

// Reads the motion vectors that the codec attached to FDecodedFrame and hands them out as moving
// records in a stream, as a raw copy or as text lines. MotionVectors finds the side data for all
// three, and a null result becomes false. The raw outputs carry the structure's bytes unchanged,
// so its size is fixed here at compile time.
static_assert(sizeof(AVMotionVector) == 40, "the motion-vector record is 40 bytes");

namespace {

const AVFrameSideData* MotionVectors(const AVFrame* f)
{
    if (!f || f->nb_side_data == 0)
        return nullptr;
    return av_frame_get_side_data(f, AV_FRAME_DATA_MOTION_VECTORS);
}

}  // namespace

bool TFFDecoder::GetMVData(TStream& ms, int& mvCounts)
{
    mvCounts = 0;
    const AVFrameSideData* sd = MotionVectors(FDecodedFrame.get());
    if (!sd)
        return false;
    const size_t n = sd->size / sizeof(AVMotionVector);
    for (size_t i = 0; i < n; ++i) {
        AVMotionVector mv;
        // Copied out because the side data is a plain byte array with no promise of alignment for
        // the structure.
        std::memcpy(&mv, sd->data + i * sizeof mv, sizeof mv);
        // Blocks that did not move are left out, so mvCounts can be lower than n.
        if (mv.src_x != mv.dst_x || mv.src_y != mv.dst_y) {
            ms.WriteBuffer(sd->data + i * sizeof mv, sizeof mv);
            ++mvCounts;
        }
    }
    // Success means vectors were written, not that the stream held something before.
    return mvCounts > 0;
}

bool TFFDecoder::GetSideData(std::vector<uint8_t>& ptr, int64_t& ptrSize)
{
    const AVFrameSideData* sd = MotionVectors(FDecodedFrame.get());
    if (!sd)
        return false;
    // The buffer never shrinks; ptrSize, not the vector's size, tells how many bytes are valid.
    if (ptr.size() < sd->size)
        ptr.resize(sd->size);
    ptrSize = static_cast<int64_t>(sd->size);
    if (sd->size)
        std::memcpy(ptr.data(), sd->data, sd->size);
    return true;
}

bool TFFDecoder::GetSideData(std::vector<std::string>& lst)
{
    const AVFrame* f = FDecodedFrame.get();
    if (!f || f->nb_side_data == 0)
        return false;
    lst.clear();
    const AVFrameSideData* sd = MotionVectors(f);
    if (!sd)
        return false;
    const size_t n = sd->size / sizeof(AVMotionVector);
    for (size_t i = 0; i < n; ++i) {
        AVMotionVector mv;
        std::memcpy(&mv, sd->data + i * sizeof mv, sizeof mv);
        // The last two numbers are the movement, destination minus source: from 100,50 to 104,48
        // gives 4,-2.
        lst.push_back(Fmt("%d,%d,%d,%d,%d,%d,%d,%d,%d", mv.source, mv.w, mv.h, mv.src_x, mv.src_y, mv.dst_x, mv.dst_y,
                          mv.dst_x - mv.src_x, mv.dst_y - mv.src_y));
    }
    return true;
}

}  // namespace orvane
