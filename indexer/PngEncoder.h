#pragma once
// Quick PNG and zlib for the picture streams. A picture stream is zlib around a PNG, so
// the PNG's own compression only needs to be light: rows filtered against the row above
// and deflated as runs only; the zlib around it packs the rest (zlib at its default
// level, or for a frame's picture our quick deflater's repeat matching, which comes
// within a percent or two of that size in a third of the time).
// Both deflate in independent pieces on several threads, each piece ending on a byte
// boundary (a sync flush) so that the pieces joined form one valid stream that any
// inflater reads; the Adler-32 of the whole is combined from the pieces'. A PNG's pieces
// are bands of rows, each in IDAT chunks of its own, the image data's Adler-32 in a last
// chunk of four bytes.

#include <cstddef>
#include <cstdint>
#include <string>

class QImage;
struct AVFrame;

namespace orvane {

// Threads worth using here: the CPUs this process may run on.
unsigned UsableCpus();

// One zlib stream (RFC 1950) of `size` bytes at `level` (0..9, or -1 for zlib's
// default), deflated in up to `threads` pieces. Input that is too small to split gives
// the same bytes as zlib's compress2. Throws std::runtime_error when zlib fails.
std::string PackZ(const uint8_t* data, size_t size, int level, unsigned threads);

// The picture as a PNG file image: 8-bit RGB (colour type 2), the image's pixel
// density as pHYs when it has one, the rows filtered "Up" and deflated (runs only) in
// bands on up to `threads` threads. Any PNG reader gets the image's pixels back exactly. Takes
// QImage::Format_BGR888 and Format_RGB888 pictures; others, and an empty image, give
// an empty string.
std::string EncodePngRGB(const QImage& image, unsigned threads);

class TYUVHandler;

// The PNG file image that EncodePngRGB makes of the bitmap `yuv`'s DecodeYUV gives for
// the frame (same bytes), converted band by band on up to `threads` threads straight into
// the PNG's rows, so that the whole bitmap is never in memory. Takes frames FFmpeg
// allocated (buf[0] set); others, and frames that cannot be converted, give an empty string.
std::string EncodePngFrame(const TYUVHandler& yuv, const AVFrame* frame, unsigned threads);

// The picture stream's content for the frame in one go: a zlib stream (its header that of
// the default level) of the PNG file image EncodePngFrame gives, each band packed on the
// thread that encoded it, so that packing takes no pass of its own after the encoding.
// Empty as above.
std::string PackPngFrame(const TYUVHandler& yuv, const AVFrame* frame, unsigned threads);

}  // namespace orvane
