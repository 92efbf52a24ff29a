#pragma once
// Helpers that the stored formats rely on: whole-stream zlib, the length-prefixed
// UTF-8 string, and the program's own folder.

#include "Stream.h"

#include <cstdint>
#include <stdexcept>
#include <string>

namespace orvane {

class EZLibError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
class EZCompressionError : public EZLibError {
public:
    using EZLibError::EZLibError;
};
class EZDecompressionError : public EZLibError {
public:
    using EZLibError::EZLibError;
};

// Compresses the whole of Source (from its start) into one zlib stream at the default
// level, written at Dest's position. Source ends at its end, Dest after the data.
// Raises EZCompressionError (writing nothing) when zlib fails; true otherwise.
bool CompressStreamZ(TStream& Source, TStream& Dest);

// Inflates the whole of Source (from its start) as one zlib stream and writes the
// output at Dest's position, then rewinds Dest. An empty Source gives false and
// writes nothing. Damaged or truncated data raises EZDecompressionError and leaves
// Dest's content untouched.
bool DecompressStreamZ(TStream& Source, TMemoryStream& Dest);

// The string form of every stored stream: byte count as little-endian int64, then
// the UTF-8 bytes, no terminator.
void WriteUTF8String(TStream& Stream, const std::string& S);

// With Count 0 reads one stored string; with a Count reads exactly Count raw bytes.
// Gives empty and leaves the position unchanged when the stream does not hold the
// whole string: fewer than 8 (or Count) bytes left, or a stored count that is
// negative or larger than what follows it.
std::string ReadUTF8String(TStream& Stream, int32_t Count = 0);

// Folder of the running program's file without a trailing separator ("/" stays).
std::string GetAppFolder();

}  // namespace orvane
