// The YUV handler's picture files and compressed buffers: raw files against ffmpeg's
// rawvideo output, zlib streams unpacked by Python's zlib, UCL block streams against the
// library's own compressor, and damaged inputs refused without a picture.
#include "DecoderFixtures.h"
#include "Stream.h"
#include "UclStream.h"
#include "YUVHandler.h"

#include <gtest/gtest.h>

#include <ucl/ucl.h>

extern "C" {
#include <libavutil/frame.h>
}

// Each test runs a picture through the handler's save, compress and read routes and checks every
// result with an independent tool or library. The helpers above the tests supply those references:
// ffmpeg's planes for a decoded picture, Python's inflater for zlib data, and a patterned frame
// where no media file is needed. Files carry a 16-byte header and memory records a 12-byte one, so
// the offsets used to split header from planes differ between tests. The fuzz entry point declared
// here is linked in so that the damaged files also pass through it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

// Reads four bytes with the lowest first, whatever the host's byte order or the offset's
// alignment: 40 01 00 00 in hex gives 320. There is no bounds check, so the caller must know that
// at + 4 lies within the string.
uint32_t le32(const std::string& s, size_t at) {
    // Going through uint8_t keeps a byte of 0x80 or more from being sign-extended over the others.
    // The top byte is widened to unsigned first, because shifting it by 24 as an int could reach
    // the sign bit.
    return static_cast<uint8_t>(s[at]) | (static_cast<uint8_t>(s[at + 1]) << 8) | (static_cast<uint8_t>(s[at + 2]) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24);
}

std::string rawOfFirstPicture(const fs::path& file) {
    TempDir dir;
    // No pixel format is asked for, so ffmpeg writes the decoder's own format. Its rawvideo output
    // has no header and no row padding, which allows a byte-for-byte comparison with the handler's
    // files.
    const CommandResult r = run({"ffmpeg", "-v", "error", "-i", file.string(), "-frames:v", "1", "-f", "rawvideo",
                                 (dir / "p.yuv").string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return readFile(dir / "p.yuv");
}

std::string zlibInflate(const fs::path& file) {
    // Python raises an error on a cut stream or a wrong checksum and exits non-zero, so a passing
    // call also shows that the handler finished its zlib stream properly.
    const CommandResult r = run({"python3", "-c",
                                 "import sys,zlib;sys.stdout.buffer.write(zlib.decompress(open(sys.argv[1],'rb').read()))",
                                 file.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
}

// Despite the name, the planes hold a pattern, so swapped planes or shifted rows show up in a
// comparison. EXPECT is used because ASSERT can only return from a void function.
AVFramePtr blankFrame(int w, int h) {
    AVFramePtr f = MakeAVFrame();
    f->format = AV_PIX_FMT_YUV420P;
    f->width = w;
    f->height = h;
    EXPECT_EQ(av_frame_get_buffer(f.get(), 0), 0);
    // Chroma planes have half the rows, rounded up: 64 luma rows give 32. The x loop runs over the
    // whole linesize, so padding is filled as well. Values wrap at 256: plane 1, row 2, x = 100
    // gives 303, stored as 47.
    for (int p = 0; p < 3; ++p)
        for (int y = 0; y < (p ? (h + 1) / 2 : h); ++y)
            for (int x = 0; x < f->linesize[p]; ++x) f->data[p][y * f->linesize[p] + x] = static_cast<uint8_t>(x * 3 + y + p);
    return f;
}

TEST(YUVFiles, RawAndHeaderFilesAreTheDecodedPicture) {
    const fs::path media = mediaMp4H264();
    const auto frames = decodePictures(media, 1);
    ASSERT_EQ(frames.size(), 1u);
    const AVFrame* f = frames[0].get();
    const std::string raw = rawOfFirstPicture(media);
    TempDir dir;
    TYUVHandler h;
    ASSERT_TRUE(h.SaveYUV((dir / "a.yuv").string(), f));
    EXPECT_EQ(readFile(dir / "a.yuv"), raw);

    ASSERT_TRUE(h.SaveYUV_ORVANE((dir / "a.oyuv").string(), f));
    const std::string plain = zlibInflate(dir / "a.oyuv");
    // The unpacked file is four little-endian 32-bit fields (zero, pixel format, width, height)
    // followed by the same tightly packed planes as the raw file.
    ASSERT_EQ(plain.size(), 16 + raw.size());
    EXPECT_EQ(le32(plain, 0), 0u);
    EXPECT_EQ(le32(plain, 4), static_cast<uint32_t>(f->format));
    EXPECT_EQ(le32(plain, 8), static_cast<uint32_t>(f->width));
    EXPECT_EQ(le32(plain, 12), static_cast<uint32_t>(f->height));
    EXPECT_EQ(plain.substr(16), raw);
    QImage bmp;
    ASSERT_TRUE(h.ReadYUV((dir / "a.oyuv").string(), bmp));
    EXPECT_EQ(bmp.size(), QSize(f->width, f->height));
    QImage rawBmp;
    // A raw file says nothing about itself, so this overload takes size and format from the
    // caller. Both routes must end in the same bitmap.
    ASSERT_TRUE(h.ReadYUV((dir / "a.yuv").string(), rawBmp, f->width, f->height, f->format));
    EXPECT_EQ(rawBmp, bmp);

    // Fitted into a box: the aspect kept, sizes raised to even numbers.
    ASSERT_TRUE(h.SaveYUV_ORVANE((dir / "box.oyuv").string(), f, 101, 101));
    const std::string boxed = zlibInflate(dir / "box.oyuv");
    // Width sets the limit here: 101 is odd and becomes 102.
    const uint32_t bw = le32(boxed, 8), bh = le32(boxed, 12);
    EXPECT_EQ(bw, 102u);
    auto even = [](double v) {
        const long r = std::lrint(v);
        return static_cast<uint32_t>(r % 2 ? r + 1 : r);
    };
    // The height comes from the box width before it was raised, then is rounded and made even. A
    // 4:3 picture gives 101 / 1.333 = 75.75, so 76; a 16:9 one gives 56.8, so 57 and then 58.
    EXPECT_EQ(bh, even(101.0 / (static_cast<double>(f->width) / f->height)));
    // With both sides even, the two quarter-size chroma planes add exactly half the luma size:
    // 102x76 takes 11628 bytes after the header.
    EXPECT_EQ(boxed.size(), 16 + bw * bh * 3 / 2);
    ASSERT_TRUE(h.SaveYUV((dir / "box.yuv").string(), f, 101, 101));
    EXPECT_EQ(readFile(dir / "box.yuv"), boxed.substr(16));
}

TEST(YUVFiles, DamagedOrShortFilesGiveNoPicture) {
    const auto frames = decodePictures(mediaMp4H264(), 1);
    ASSERT_EQ(frames.size(), 1u);
    TempDir dir;
    TYUVHandler h;
    ASSERT_TRUE(h.SaveYUV_ORVANE((dir / "a.oyuv").string(), frames[0].get()));
    ASSERT_TRUE(h.Picture2FileCompressedYUVUlc(frames[0].get(), frames[0]->format, frames[0]->width, frames[0]->height,
                                               (dir / "a.ucl").string()));
    const std::string z = readFile(dir / "a.oyuv");
    const std::string u = readFile(dir / "a.ucl");
    // A header announcing more picture than follows.
    std::vector<uint8_t> half(100, 7);
    // Format 0 at 64x48 needs 4608 bytes of planes, but only 100 follow the header. The zlib
    // stream itself is intact, so the refusal has to come from comparing sizes.
    ASSERT_TRUE(h.SaveYUV_ORVANE((dir / "short.oyuv").string(), half.data(), 100, 0, 64, 48));
    std::string hugeLen = u;
    // These are the low three bytes of the first block's length, which now reads as at least
    // 8355711, far beyond the data that follows.
    hugeLen[0] = hugeLen[1] = hugeLen[2] = '\x7f';
    std::string flipped = u;
    // Starting at 40 leaves the first block's length whole, so the unpacker gets as far as the
    // damaged compressed bytes.
    for (size_t i = 40; i < flipped.size(); i += 50) flipped[i] = static_cast<char>(~flipped[i]);
    struct Case {
        const char* name;
        std::string bytes;
        bool ucl;
    };
    // The UCL cases cover a last block that ends early, a tail too short to be a four-byte length,
    // a length past the end of the file, and damaged block contents.
    const Case cases[] = {{"cut.oyuv", z.substr(0, z.size() / 2), false},
                          {"junk.oyuv", "not a zlib stream at all", false},
                          {"short.oyuv", readFile(dir / "short.oyuv"), false},
                          {"cut.ucl", u.substr(0, u.size() - 5), true},
                          {"len.ucl", u.substr(0, u.size()) + "\x01\x00", true},
                          {"huge.ucl", hugeLen, true},
                          {"flipped.ucl", flipped, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dir / c.name, c.bytes);
        // A new bitmap for each case, so that isNull shows what this call left and not an earlier
        // one.
        QImage bmp;
        EXPECT_FALSE(c.ucl ? h.CompressedYUVUlc2BitmapEx((dir / c.name).string(), bmp)
                           : h.ReadYUV((dir / c.name).string(), bmp));
        EXPECT_TRUE(bmp.isNull());
        // The result is not used: the check is that the entry point comes back from the same bytes
        // without crashing.
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
    }
    QImage bmp;
    EXPECT_FALSE(h.ReadYUV((dir / "missing").string(), bmp));
    EXPECT_FALSE(h.CompressedYUVUlc2BitmapEx((dir / "missing").string(), bmp));
    // The raw overload reports a missing file by throwing, while the two header-reading calls
    // above return false. Callers have to handle both.
    EXPECT_THROW(h.ReadYUV((dir / "missing").string(), bmp, 64, 48, 0), EStreamError);
}

// A header file unpacks to no more than the picture its header announces: a stream that
// goes on for 64 MiB gives the 64x48 picture it announces (and no more memory), and a
// header announcing the largest picture over a short stream gives none.
TEST(YUVFiles, HeaderFilesUnpackNoMoreThanTheirPicture) {
    TempDir dir;
    // Writes a valid zlib file whose header announces width x height in format 0, followed by the
    // given number of zero bytes. They go out in 1 MiB pieces and a remainder: 64 MiB is 64 pieces
    // and nothing over, 1000 bytes is no piece and 1000 over.
    auto zlibFile = [&](const char* name, int width, int height, int64_t bytes) {
        const fs::path out = dir / name;
        const CommandResult r =
            run({"python3", "-c",
                 "import sys,struct,zlib\n"
                 "w,h,n=int(sys.argv[2]),int(sys.argv[3]),int(sys.argv[4])\n"
                 "c=zlib.compressobj()\n"
                 "f=open(sys.argv[1],'wb')\n"
                 "f.write(c.compress(struct.pack('<iiii',0,0,w,h)))\n"
                 "z=bytes(1<<20)\n"
                 "for i in range(n>>20): f.write(c.compress(z))\n"
                 "f.write(c.compress(bytes(n&((1<<20)-1))))\n"
                 "f.write(c.flush())\n",
                 out.string(), std::to_string(width), std::to_string(height), std::to_string(bytes)});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return out;
    };
    const fs::path longer = zlibFile("long.oyuv", 64, 48, int64_t{64} << 20);
    std::string plain;
    ASSERT_TRUE(TYUVHandler::InflateHeaderPicture(readFile(longer), plain));
    // 16 header bytes and 4608 of planes make 4624; the rest of the 64 MiB must not appear in the
    // output.
    EXPECT_EQ(plain.size(), 16u + 64 * 48 * 3 / 2);
    TYUVHandler h;
    QImage bmp;
    ASSERT_TRUE(h.ReadYUV(longer.string(), bmp));
    EXPECT_EQ(bmp.size(), QSize(64, 48));

    const fs::path shorter = zlibFile("short.oyuv", TYUVHandler::MaxPictureSide, TYUVHandler::MaxPictureSide, 1000);
    EXPECT_FALSE(TYUVHandler::InflateHeaderPicture(readFile(shorter), plain));
    QImage none;
    EXPECT_FALSE(h.ReadYUV(shorter.string(), none));
    EXPECT_TRUE(none.isNull());
}

TEST(YUVFiles, UclBlockStreamsAndTheLibrarysOwnCompressor) {
    const auto frames = decodePictures(mediaMp4H264(), 1);
    ASSERT_EQ(frames.size(), 1u);
    const AVFrame* f = frames[0].get();
    const std::string raw = rawOfFirstPicture(mediaMp4H264());
    TempDir dir;
    TYUVHandler h;
    ASSERT_TRUE(h.Picture2FileCompressedYUVUlc(f, f->format, f->width, f->height, (dir / "a.ucl").string()));
    const std::string u = readFile(dir / "a.ucl");
    // Blocks of 32768 bytes of header and picture, each a length and NRV2E bytes that the
    // library's checked decoder unpacks by itself.
    const size_t plainSize = 16 + raw.size();
    size_t at = 0, blocks = 0;
    std::string unpacked;
    while (at < u.size()) {
        const uint32_t len = le32(u, at);
        // The buffer holds exactly one full block, so the checked decoder returns an error if a
        // block unpacks to more than 32768 bytes.
        std::vector<uint8_t> out(32768);
        ucl_uint outLen = static_cast<ucl_uint>(out.size());
        ASSERT_EQ(ucl_nrv2e_decompress_safe_8(reinterpret_cast<const ucl_bytep>(u.data() + at + 4), len, out.data(),
                                              &outLen, nullptr),
                  UCL_E_OK);
        // Every block but the last must be full. A 320x240 4:2:0 picture has 115216 bytes with its
        // header: three full blocks and one of 16912, which the rounded-up division below counts
        // as 4.
        EXPECT_EQ(outLen, std::min<size_t>(32768, plainSize - unpacked.size()));
        unpacked.append(reinterpret_cast<const char*>(out.data()), outLen);
        at += 4 + len;
        ++blocks;
    }
    EXPECT_EQ(at, u.size());
    EXPECT_EQ(blocks, (plainSize + 32767) / 32768);
    EXPECT_EQ(unpacked.substr(16), raw);
    QImage bmp;
    ASSERT_TRUE(h.CompressedYUVUlc2BitmapEx((dir / "a.ucl").string(), bmp));
    EXPECT_EQ(bmp.size(), QSize(f->width, f->height));

    // A stream packed by the library at another level unpacks too.
    ASSERT_EQ(ucl_init(), UCL_E_OK);
    std::string stream;
    for (size_t from = 0; from < raw.size(); from += 32768) {
        const size_t n = std::min<size_t>(32768, raw.size() - from);
        // Data that does not compress grows a little, so the output buffer is larger than the
        // input: 37120 bytes for a full block.
        std::vector<uint8_t> out(n + n / 8 + 256);
        ucl_uint outLen = static_cast<ucl_uint>(out.size());
        ASSERT_EQ(ucl_nrv2e_99_compress(reinterpret_cast<const ucl_bytep>(raw.data() + from), static_cast<ucl_uint>(n),
                                        out.data(), &outLen, nullptr, 1, nullptr, nullptr),
                  UCL_E_OK);
        // The length goes in front of its block, low byte first, in the layout le32 reads above.
        // This stream has no picture header.
        for (int b = 0; b < 4; ++b) stream += static_cast<char>((outLen >> (8 * b)) & 0xff);
        stream.append(reinterpret_cast<const char*>(out.data()), outLen);
    }
    std::string back;
    ASSERT_TRUE(UclDecompress(reinterpret_cast<const uint8_t*>(stream.data()), static_cast<int64_t>(stream.size()), back));
    EXPECT_EQ(back, raw);
    // The last argument caps the unpacked size, and the picture is larger than 1000 bytes. The
    // string still holds the picture from the call before, so finding it empty shows that a
    // refused call clears it.
    EXPECT_FALSE(UclDecompress(reinterpret_cast<const uint8_t*>(stream.data()), static_cast<int64_t>(stream.size()), back,
                               1000));
    EXPECT_TRUE(back.empty());
    std::string none = "x";
    // Empty input counts as success and leaves the output string as it was.
    EXPECT_TRUE(UclCompress(nullptr, 0, none));
    EXPECT_EQ(none, "x");
}

TEST(YUVFiles, BuffersAndPictureRecords) {
    TYUVHandler h;
    const AVFramePtr tiny = blankFrame(2, 2);
    TMemoryStream ms;
    ASSERT_TRUE(h.Frame2YUVMS(tiny.get(), ms));
    // A memory record's header has format, width and height but no leading zero field, hence 12
    // bytes. The 2x2 picture adds four luma bytes and one for each chroma plane.
    ASSERT_EQ(ms.Size(), 12 + 6);
    EXPECT_EQ(le32(ms.Data(), 0), static_cast<uint32_t>(AV_PIX_FMT_YUV420P));
    EXPECT_EQ(le32(ms.Data(), 4), 2u);
    EXPECT_EQ(le32(ms.Data(), 8), 2u);

    const AVFramePtr f = blankFrame(96, 64);
    const int64_t n = 96 * 64 * 3 / 2;
    // The stream still holds the tiny record; the size check below passes only if the call
    // replaces it instead of appending.
    ASSERT_TRUE(h.Frame2YUVMS(f.get(), ms));
    const std::string plain = ms.Data().substr(12);
    ASSERT_EQ(static_cast<int64_t>(plain.size()), n);
    ASSERT_TRUE(h.Frame2YUVCompressedMS(f.get(), ms));
    std::string back;
    // The header stays uncompressed in both packed records, so unpacking starts at byte 12.
    ASSERT_TRUE(UclDecompress(reinterpret_cast<const uint8_t*>(ms.Data().data()) + 12, ms.Size() - 12, back));
    EXPECT_EQ(back, plain);
    const std::string header = ms.Data().substr(0, 12);
    ASSERT_TRUE(h.Frame2YUVCompressed2Ms(f.get(), ms));
    EXPECT_EQ(ms.Data().substr(0, 12), header);
    TempDir dir;
    writeFile(dir / "z", ms.Data().substr(12));
    EXPECT_EQ(zlibInflate(dir / "z"), plain);

    // The zlib buffer keeps the caller's block when the size stays; the fast UCL buffer only grows.
    AVMallocPtr<uint8_t> block;
    int64_t size = 0;
    ASSERT_TRUE(h.Frame2YUVCompressed(f.get(), block, size));
    // Kept only to compare addresses: an equal pointer after the second call means the block was
    // reused.
    const uint8_t* first = block.get();
    const int64_t firstSize = size;
    ASSERT_TRUE(h.Frame2YUVCompressed(f.get(), block, size));
    EXPECT_EQ(block.get(), first);
    EXPECT_EQ(size, firstSize);
    AVMallocPtr<uint8_t> fast(static_cast<uint8_t*>(av_malloc(1 << 20)));
    // Capacity is what the block can hold and written is what the call used. One MiB is far more
    // than this 9216-byte picture needs, so neither block nor capacity may change.
    int64_t capacity = 1 << 20, written = 0;
    const uint8_t* fastBlock = fast.get();
    ASSERT_TRUE(h.Frame2YUVCompressedFast(f.get(), fast, capacity, written));
    EXPECT_EQ(fast.get(), fastBlock);
    EXPECT_EQ(capacity, 1 << 20);
    ASSERT_TRUE(UclDecompress(fast.get(), written, back));
    EXPECT_EQ(back, plain);
    AVMallocPtr<uint8_t> ucl;
    int64_t uclSize = 0;
    ASSERT_TRUE(h.Frame2YUVCompressed2(f.get(), ucl, uclSize));
    // The ordinary and the fast call must produce the same number of bytes for the same frame.
    EXPECT_EQ(uclSize, written);
    // A picture asked for larger than the frame holds is refused.
    EXPECT_FALSE(h.Frame2YUVCompressedFast(f.get(), AV_PIX_FMT_YUV420P, 200, 64, fast, capacity, written));
}

}  // namespace
}  // namespace orvane::test
