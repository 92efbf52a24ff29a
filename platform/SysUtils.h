#pragma once
// The few text routines of the class library that several units lean on, with its meaning,
// and positioned file reads and writes that do not stop half-way.

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvane {

// Drops leading and trailing blanks and control characters (every byte up to ' '), as the
// class library's Trim does; bytes of UTF-8 sequences are never taken for blanks.
std::string Trim(const std::string& s);

// Writes or reads all `Count` bytes at offset `At` of an open descriptor, retrying short
// transfers and interrupted calls; false on an error, or (reading) at the end of the file.
bool PWriteAll(int Fd, const void* Data, int64_t Count, int64_t At);
bool PReadAll(int Fd, void* Data, int64_t Count, int64_t At);

}  // namespace orvane
