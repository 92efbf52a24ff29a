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

int64_t LZMA2DecompressBuffer(const void* data, int64_t size, std::vector<uint8_t>& out)
{
    out.clear();
    out.shrink_to_fit();
    if (!data || size <= 0)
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
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};

    lzma_stream strm = LZMA_STREAM_INIT;
    if (const lzma_ret r = lzma_raw_decoder(&strm, filters); r != LZMA_OK)
        return codeOf(r);
    std::unique_ptr<lzma_stream, StreamEnd> guard(&strm);

    // First guess four times the packed size; grow by the packed size when full.
    const size_t growth = std::max<size_t>(inLeft, 1);
    std::vector<uint8_t> buf(std::max<size_t>(inLeft * 4, 16));
    size_t produced = 0;
    while (true) {
        if (produced == buf.size())
            buf.resize(buf.size() + growth);
        const size_t inChunk = std::min(inLeft, kSlice);
        strm.next_in = in;
        strm.avail_in = inChunk;
        strm.next_out = buf.data() + produced;
        strm.avail_out = std::min(buf.size() - produced, kSlice);
        const size_t outBefore = strm.avail_out;
        const lzma_ret r = lzma_code(&strm, LZMA_RUN);
        in += inChunk - strm.avail_in;
        inLeft -= inChunk - strm.avail_in;
        produced += outBefore - strm.avail_out;
        if (r == LZMA_STREAM_END)
            break;
        if (r != LZMA_OK && r != LZMA_BUF_ERROR)
            return codeOf(r);
        // Input used up without the end mark: the stream was cut short.
        if (inLeft == 0 && strm.avail_out != 0)
            return SZ_ERROR_INPUT_EOF;
    }
    buf.resize(produced);
    buf.shrink_to_fit();
    out = std::move(buf);
    return static_cast<int64_t>(out.size());
}

}  // namespace orvane
