#pragma once
// Small helpers shared by the decoder's operation files; not part of its public face.

#include <cstdarg>
#include <cstdio>
#include <string>

namespace orvane::ffdecode_detail {

inline constexpr const char* kClassName = "TFFDecoder";

// printf into a std::string.
std::string Fmt(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// How many reads in a row may fail without reaching the end before the input is
// treated as ended.
inline constexpr int kMaxReadFailures = 64;

// The most pictures a decoder holds back for reordering (H.264's and HEVC's largest
// picture buffer).
inline constexpr int kMaxReorderPictures = 16;

}  // namespace orvane::ffdecode_detail
