#include "LZMA2.h"

#include <lzma.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace orvane {

namespace {

struct StreamEnd {
    void operator()(lzma_stream* s) const { lzma_end(s); }
};

int64_t codeOf(lzma_ret r)
{
    switch (r) {
    case LZMA_MEM_ERROR:
    case LZMA_MEMLIMIT_ERROR: return SZ_ERROR_MEM;
    case LZMA_FORMAT_ERROR:
    case LZMA_DATA_ERROR: return SZ_ERROR_DATA;
    case LZMA_OPTIONS_ERROR: return SZ_ERROR_UNSUPPORTED;
    case LZMA_BUF_ERROR: return SZ_ERROR_INPUT_EOF;
    case LZMA_PROG_ERROR: return SZ_ERROR_PARAM;
    default: return SZ_ERROR_FAIL;
    }
}

// liblzma takes size_t counts; feed it in slices so that no count is narrowed.
constexpr size_t kSlice = size_t(1) << 30;

// The bytes an LZMA2 stream announces it unpacks to: the sum of its chunks' unpacked
// sizes, read from the chunk headers up to the end mark. A header that is cut short or
// unknown ends the walk; the decoder reports that damage when it gets there, and never
// needs room beyond what was announced before it.
uint64_t AnnouncedSize(const uint8_t* in, size_t n)
{
    uint64_t total = 0;
    size_t pos = 0;
    while (pos < n) {
        const uint8_t control = in[pos];
        if (control == 0x00)
            break;
        if (control == 0x01 || control == 0x02) {  // stored chunk
            if (n - pos < 3)
                break;
            const size_t unpacked = ((size_t(in[pos + 1]) << 8) | in[pos + 2]) + 1;
            total += unpacked;
            pos += 3 + unpacked;
        } else if (control >= 0x80) {  // LZMA chunk, with new properties from 0xC0 on
            const size_t header = control >= 0xC0 ? 6 : 5;
            if (n - pos < header)
                break;
            total += ((size_t(control & 0x1F) << 16) | (size_t(in[pos + 1]) << 8) | in[pos + 2]) + 1;
            pos += header + ((size_t(in[pos + 3]) << 8) | in[pos + 4]) + 1;
        } else {
            break;
        }
    }
    return total;
}

}  // namespace

int64_t LZMA2CompressBuffer(const void* data, int64_t size, std::vector<uint8_t>& out, int32_t level)
{
    out.clear();
    out.shrink_to_fit();
    if (!data || size <= 0)
        return LZMA2_BAD_ARGUMENTS;
    if (level < 0)
        level = 5;
    if (level > 9)
        level = 9;

    lzma_options_lzma options{};
    if (lzma_lzma_preset(&options, static_cast<uint32_t>(level)))
        return LZMA2_BAD_ARGUMENTS;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    uint8_t prop = 0;
    if (lzma_properties_encode(&filters[0], &prop) != LZMA_OK)
        return LZMA2_BAD_ARGUMENTS;

    // The packed result must stay below the input's size: the property byte plus at
    // most size - 2 bytes of stream. One- and two-byte inputs leave no room at all.
    if (size < 3)
        return SZ_ERROR_WRITE;
    const size_t room = static_cast<size_t>(size - 2);

    lzma_stream strm = LZMA_STREAM_INIT;
    if (const lzma_ret r = lzma_raw_encoder(&strm, filters); r != LZMA_OK)
        return r == LZMA_MEM_ERROR ? SZ_ERROR_MEM : SZ_ERROR_PARAM;
    std::unique_ptr<lzma_stream, StreamEnd> guard(&strm);

    std::vector<uint8_t> buf(static_cast<size_t>(size - 1));
    buf[0] = prop;
    const uint8_t* in = static_cast<const uint8_t*>(data);
    size_t inLeft = static_cast<size_t>(size);
    size_t written = 0;
    while (true) {
        const size_t inChunk = std::min(inLeft, kSlice);
        strm.next_in = in;
        strm.avail_in = inChunk;
        strm.next_out = buf.data() + 1 + written;
        strm.avail_out = std::min(room - written, kSlice);
        const size_t outBefore = strm.avail_out;
        const lzma_ret r = lzma_code(&strm, inChunk == inLeft ? LZMA_FINISH : LZMA_RUN);
        in += inChunk - strm.avail_in;
        inLeft -= inChunk - strm.avail_in;
        written += outBefore - strm.avail_out;
        if (r == LZMA_STREAM_END)
            break;
        if (r != LZMA_OK && r != LZMA_BUF_ERROR)
            return codeOf(r);
        if (written == room)
            return SZ_ERROR_WRITE;
    }
    buf.resize(written + 1);
    buf.shrink_to_fit();
    out = std::move(buf);
    return static_cast<int64_t>(out.size());
}

int64_t LZMA2DecompressBuffer(const void* data, int64_t size, std::vector<uint8_t>& out, int64_t maxOutput)
{
    out.clear();
    out.shrink_to_fit();
    if (!data || size <= 0 || maxOutput < 0)
        return LZMA2_BAD_ARGUMENTS;
    const uint8_t* in = static_cast<const uint8_t*>(data);
    size_t inLeft = static_cast<size_t>(size);
    if (inLeft >= 4 && std::memcmp(in, "lzm2", 4) == 0) {
        in += 4;
        inLeft -= 4;
    }
    if (inLeft < 1)
        return SZ_ERROR_INPUT_EOF;

    lzma_options_lzma options{};
    lzma_filter filter{LZMA_FILTER_LZMA2, nullptr};
    if (lzma_properties_decode(&filter, nullptr, in, 1) != LZMA_OK)
        return SZ_ERROR_UNSUPPORTED;
    // liblzma allocated the options; keep them in our own struct and free theirs.
    options = *static_cast<lzma_options_lzma*>(filter.options);
    free(filter.options);
    ++in;
    --inLeft;

    const uint64_t announced = AnnouncedSize(in, inLeft);
    if (announced > static_cast<uint64_t>(maxOutput))
        return SZ_ERROR_OUTPUT_EOF;
    const size_t bound = static_cast<size_t>(announced);
    // A match never reaches further back than the output's start, so a dictionary as
    // large as the output decodes every valid stream the property byte's size would.
    options.dict_size = static_cast<uint32_t>(
        std::min<uint64_t>(options.dict_size, std::max<uint64_t>(announced, LZMA_DICT_SIZE_MIN)));
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};

    lzma_stream strm = LZMA_STREAM_INIT;
    if (const lzma_ret r = lzma_raw_decoder(&strm, filters); r != LZMA_OK)
        return codeOf(r);
    std::unique_ptr<lzma_stream, StreamEnd> guard(&strm);

    // First guess four times the packed size; grow by the packed size when full, never
    // beyond what the chunks announced.
    const size_t growth = std::max<size_t>(inLeft, 1);
    std::vector<uint8_t> buf(std::min(bound, std::max<size_t>(inLeft * 4, 16)));
    size_t produced = 0;
    while (true) {
        if (produced == buf.size() && buf.size() < bound)
            buf.resize(std::min(bound, buf.size() + growth));
        const size_t inChunk = std::min(inLeft, kSlice);
        strm.next_in = in;
        strm.avail_in = inChunk;
        strm.next_out = buf.data() + produced;
        strm.avail_out = std::min(buf.size() - produced, kSlice);
        const size_t outBefore = strm.avail_out;
        // The decoder also runs without output room: it still reads the end mark or
        // finds a damaged chunk header.
        const lzma_ret r = lzma_code(&strm, LZMA_RUN);
        const size_t used = inChunk - strm.avail_in;
        const size_t made = outBefore - strm.avail_out;
        in += used;
        inLeft -= used;
        produced += made;
        if (r == LZMA_STREAM_END)
            break;
        if (r != LZMA_OK && r != LZMA_BUF_ERROR)
            return codeOf(r);
        if (used == 0 && made == 0) {
            // Input used up without the end mark: the stream was cut short. Otherwise
            // the stream wants more room than its chunks announced.
            if (inLeft == 0)
                return SZ_ERROR_INPUT_EOF;
            return SZ_ERROR_DATA;
        }
    }
    buf.resize(produced);
    buf.shrink_to_fit();
    out = std::move(buf);
    return static_cast<int64_t>(out.size());
}

}  // namespace orvane
