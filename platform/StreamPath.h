#pragma once
// Named streams of a file ("alternate data streams"). A stream is addressed as the
// file's path, ":" and the stream's name, and that path is opened literally: on an
// ordinary Linux file system it is a sibling file whose name holds a colon, on an NTFS
// volume mounted with streams_interface=windows it is the file's real stream.
// Everything in the project that reads or writes a stream goes through this unit.

#include <cstdint>
#include <optional>
#include <string>

namespace orvane {

// file + ":" + name.
std::string StreamPath(const std::string& file, const std::string& name);

// True when the stream (or any path) exists as a regular file.
bool StreamExists(const std::string& streamPath);

// Size in bytes, or -1 when the stream does not exist or cannot be examined.
int64_t StreamSize(const std::string& streamPath);

// The whole stream, or nothing when it does not exist or cannot be read.
std::optional<std::string> ReadStream(const std::string& streamPath, std::string* error = nullptr);

// Replaces the stream with `data`. The new content appears whole or not at all:
// it is written aside and moved into place, so a failed write leaves the old
// stream (or no stream) behind. Returns false with a message naming what failed.
bool WriteStream(const std::string& streamPath, const void* data, size_t size, std::string* error = nullptr);
inline bool WriteStream(const std::string& streamPath, const std::string& data, std::string* error = nullptr)
{
    return WriteStream(streamPath, data.data(), data.size(), error);
}

// Writes a stream piece by piece with the promise WriteStream makes: the pieces go to a
// file beside the stream, and Commit moves it into place. A writer that fails, or is
// dropped before Commit, leaves the old stream (or no stream) and no temporary behind.
class TStreamWriter {
public:
    explicit TStreamWriter(std::string streamPath);
    ~TStreamWriter();
    TStreamWriter(const TStreamWriter&) = delete;
    TStreamWriter& operator=(const TStreamWriter&) = delete;

    bool Open(std::string* error = nullptr);
    bool Write(const void* data, size_t size, std::string* error = nullptr);
    // The stream now holds everything written; false (and the old stream kept) otherwise.
    bool Commit(std::string* error = nullptr);

private:
    void abandon();

    std::string m_path;
    std::string m_tmp;
    int m_fd = -1;
    bool m_inPlace = false;  // no sibling possible: written straight into the stream
};

// Removes the stream; true when it is gone afterwards (also when it never existed).
bool DeleteStream(const std::string& streamPath, std::string* error = nullptr);

}  // namespace orvane
