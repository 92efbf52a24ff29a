#pragma once
// Small helpers shared by the decoder's operation files; not part of its public face.

#include <cstdarg>
#include <cstdio>
#include <string>

namespace orvane::ffdecode_detail {

inline constexpr const char* kClassName = "TFFDecoder";

// printf into a std::string.
std::string Fmt(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The text of a subtitle event line as libavcodec writes it ("ReadOrder,Layer,Style,Name,
// MarginL,MarginR,MarginV,Effect,Text"): the whole last field, commas and all, trimmed of
// blanks and control characters; a line of fewer fields gives its last one. False without
// a line.
bool AssEventText(const char* ass, std::string& text);

// Whether libswscale takes pictures of this format number; it aborts the process on a
// number it does not know, so every conversion asks first.
bool ScalerReads(int format);

// The codec of a raw demuxer (FFmpeg's input format name), AV_CODEC_ID_NONE for any other.
int RawCodecOfFormat(const std::string& name);

// How many reads in a row may fail without reaching the end before the input is
// treated as ended.
inline constexpr int kMaxReadFailures = 64;

// The most pictures a decoder holds back for reordering (H.264's and HEVC's largest
// picture buffer).
inline constexpr int kMaxReorderPictures = 16;

}  // namespace orvane::ffdecode_detail
