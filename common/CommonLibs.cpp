/*
 * Turns whole streams into zlib data and back, stores strings behind an 8-byte length, and finds
 * the running program's folder. Both zlib directions load all of the source into memory first and
 * write to the destination in one call only after zlib has succeeded, so a zlib error leaves the
 * destination unwritten. The string reader and writer share one layout and must change together.
 */
#include "CommonLibs.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

namespace orvane {

namespace {

std::vector<unsigned char> readWhole(TStream& Source)
{
    Source.SetPosition(0);
    const int64_t size = Source.Size();
    std::vector<unsigned char> data(static_cast<size_t>(std::max<int64_t>(size, 0)));
    // An empty vector's data() may be null, so a stream of size zero or less skips the read.
    if (!data.empty())
        Source.ReadBuffer(data.data(), static_cast<int64_t>(data.size()));
    return data;
}

std::string zlibMessage(const char* what, int code, const z_stream* zs)
{
    std::string msg = std::string(what) + ": ";
    // inflate's own text names the exact damage; compress2 exposes no z_stream, so its errors use
    // zlib's general text for the code.
    if (zs && zs->msg)
        msg += zs->msg;
    else
        msg += zError(code);
    return msg;
}

}  // namespace

bool CompressStreamZ(TStream& Source, TStream& Dest)
{
    const std::vector<unsigned char> in = readWhole(Source);
    // The worst-case size for this input, so compress2 cannot run out of room; the call then
    // replaces outSize with the real length.
    uLongf outSize = compressBound(static_cast<uLong>(in.size()));
    std::vector<unsigned char> out(outSize);
    const int rc = compress2(out.data(), &outSize, in.data(), static_cast<uLong>(in.size()), Z_DEFAULT_COMPRESSION);
    if (rc != Z_OK)
        throw EZCompressionError(zlibMessage("zlib compression failed", rc, nullptr));
    Dest.WriteBuffer(out.data(), static_cast<int64_t>(outSize));
    return true;
}

bool DecompressStreamZ(TStream& Source, TMemoryStream& Dest)
{
    Source.SetPosition(0);
    if (Source.Size() <= 0) {
        Dest.SetPosition(0);
        return false;
    }
    std::vector<unsigned char> in = readWhole(Source);

    z_stream zs{};
    if (const int rc = inflateInit(&zs); rc != Z_OK)
        throw EZDecompressionError(zlibMessage("zlib decompression failed", rc, &zs));
    // Frees inflate's state on the throws below as well as on return.
    std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&zs, inflateEnd);

    std::string out;
    // A guess that the loop doubles when full: 1000 bytes in start at 4096, 3000 at 6000. The
    // floor keeps the size above zero, so doubling works.
    out.resize(std::max<size_t>(in.size() * 2, 4096));
    size_t produced = 0;
    zs.next_in = in.data();
    int rc = Z_OK;
    size_t inLeft = in.size();
    while (true) {
        if (produced == out.size())
            out.resize(out.size() * 2);
        // zlib counts in 32 bits, so larger buffers go through in pieces; next_in advances by
        // itself and is never reset.
        const uInt inChunk = static_cast<uInt>(std::min<size_t>(inLeft, UINT32_MAX));
        const uInt outChunk = static_cast<uInt>(std::min<size_t>(out.size() - produced, UINT32_MAX));
        zs.avail_in = inChunk;
        zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
        zs.avail_out = outChunk;
        rc = inflate(&zs, Z_NO_FLUSH);
        inLeft -= inChunk - zs.avail_in;
        produced += outChunk - zs.avail_out;
        if (rc == Z_STREAM_END)
            break;
        // No progress with output room left and no input means truncation. Other buffer errors
        // just go round again.
        if (rc == Z_BUF_ERROR && inLeft == 0 && zs.avail_out != 0)
            throw EZDecompressionError("zlib decompression failed: the data ends before the stream does");
        if (rc != Z_OK && rc != Z_BUF_ERROR)
            throw EZDecompressionError(zlibMessage("zlib decompression failed", rc, &zs));
    }
    Dest.WriteBuffer(out.data(), static_cast<int64_t>(produced));
    Dest.SetPosition(0);
    return true;
}

void WriteUTF8String(TStream& Stream, const std::string& S)
{
    // For "abc" this is 11 bytes: the count 3 in eight, then the text.
    std::string block(8 + S.size(), '\0');
    const int64_t count = static_cast<int64_t>(S.size());
    std::memcpy(block.data(), &count, 8);
    std::memcpy(block.data() + 8, S.data(), S.size());
    Stream.WriteBuffer(block.data(), static_cast<int64_t>(block.size()));
}

std::string ReadUTF8String(TStream& Stream, int32_t Count)
{
    if (Count < 0)
        return {};
    const int64_t start = Stream.Position();
    const int64_t available = Stream.Size() - start;
    int64_t length = Count;
    if (Count == 0) {
        if (start < 0 || available < 8)
            return {};
        Stream.ReadBuffer(&length, 8);
        // Subtracting from available, not adding to length, keeps a huge stored count from
        // overflowing.
        if (length < 0 || length > available - 8) {
            // A count that the stream cannot back is damage: report nothing read.
            Stream.SetPosition(start);
            return {};
        }
    } else if (start < 0 || available < Count) {
        return {};
    }
    std::string s(static_cast<size_t>(length), '\0');
    if (length > 0)
        Stream.ReadBuffer(s.data(), length);
    return s;
}

std::string GetAppFolder()
{
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return {};
    return exe.parent_path().string();
}

}  // namespace orvane
