#pragma once
// Named streams of a file ("alternate data streams"). A stream is addressed as the
// file's path, ":" and the stream's name, and that path is opened literally: on an
// ordinary Linux file system it is a sibling file whose name holds a colon, on an NTFS
// volume mounted with streams_interface=windows it is the file's real stream.
// Everything in the project that reads or writes a stream goes through this unit.
//
// How a stream is changed, whoever changes it:
// - The new content goes to a temporary file created exclusively beside the target
//   ("NAME.tmpPID-RANDOM"), is synced, and is renamed over the target; then the folder
//   is synced. Readers see the old stream or the new one, never a part; a crash at any
//   moment leaves one of the two.
// - Writers of one stream take turns: each holds a lock ("NAME.lock", removed again
//   when it is let go) from before it looks at the target until its rename is done. A
//   writer in another thread or process waits; a second writer of a stream in the thread
//   that has it open already fails at once instead of waiting for itself.
// - A target that is a link to a regular file is written through: the file it leads to
//   is replaced and the link stays. Anything else that is not a regular file (a device,
//   a pipe, a socket, a folder, a link to any of these or to nothing) is refused with an
//   error and left as it is.
// - Temporaries that a killed writer of the same target left behind (its own naming,
//   regular files of this user that no writer holds) are removed by the next writer.
// - Where no temporary can be made or renamed (a real NTFS stream can be neither
//   renamed nor named after another one), the stream is written in place under the
//   same lock, and removed again when that fails.

#include <cstdint>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace orvane {

// file + ":" + name.
std::string StreamPath(const std::string& file, const std::string& name);

// True when the stream (or any path) exists as a regular file.
bool StreamExists(const std::string& streamPath);

// Size in bytes, or -1 when the stream does not exist or cannot be examined.
int64_t StreamSize(const std::string& streamPath);

// Opens the stream (or any path; links are followed) for reading, and only when it is a
// regular file: without waiting (opening a pipe for reading waits for a writer, and a device
// may feed its reader without end), and checked on the descriptor, so that what is read is
// what was checked whatever becomes of the name meanwhile. The descriptor (close-on-exec;
// the caller closes it), or -1 with `reason` set: the system's text with errno as open()
// left it (ENOENT: nothing has that name), or, with errno 0, "Is a directory" or "not a
// regular file".
int OpenRegularFile(const std::string& path, std::string& reason);

// The whole stream, or nothing when it does not exist, is no regular file or cannot be read.
std::optional<std::string> ReadStream(const std::string& streamPath, std::string* error = nullptr);

// What a write does where the stream exists already.
enum class TExistingStream {
    Replace,  // replaces it
    Keep,  // keeps it and writes nothing; decided under the writers' lock
};

// Replaces the stream with `data`, whole or not at all. Returns false with a message
// naming the stream and the reason when it could not; the old stream (or no stream)
// is then left. With TExistingStream::Keep a stream that exists is left as it is, and
// that is a success too.
bool WriteStream(const std::string& streamPath, const void* data, size_t size, std::string* error = nullptr,
                 TExistingStream existing = TExistingStream::Replace);
inline bool WriteStream(const std::string& streamPath, const std::string& data, std::string* error = nullptr,
                        TExistingStream existing = TExistingStream::Replace)
{
    return WriteStream(streamPath, data.data(), data.size(), error, existing);
}

// Writes a stream piece by piece with the promise WriteStream makes: Open takes the
// writers' lock and makes the temporary, the pieces go there, and Commit moves it into
// place and lets the lock go. A writer that fails, or is dropped before Commit, leaves
// the old stream (or no stream) and no temporary behind.
class TStreamWriter {
public:
    explicit TStreamWriter(std::string streamPath, TExistingStream existing = TExistingStream::Replace);
    ~TStreamWriter();
    TStreamWriter(const TStreamWriter&) = delete;
    TStreamWriter& operator=(const TStreamWriter&) = delete;

    // False with a message, or (TExistingStream::Keep) false with Kept() true and no
    // message when the stream exists and is left as it is.
    bool Open(std::string* error = nullptr);
    bool Kept() const { return m_kept; }
    bool Write(const void* data, size_t size, std::string* error = nullptr);
    // Writes over bytes written before (a header whose sizes are known at the end).
    bool WriteAt(int64_t offset, const void* data, size_t size, std::string* error = nullptr);
    // The stream now holds everything written; false (and the old stream kept) otherwise.
    bool Commit(std::string* error = nullptr);

private:
    friend bool DeleteStream(const std::string& streamPath, std::string* error);

    // Finds the file to change, opens its folder, takes the lock and clears away what
    // killed writers left. `followLink`: a link to a regular file stands for that file.
    // `exists` and `found` tell what the lock found under the file's name.
    bool begin(bool followLink, bool& exists, struct ::stat& found, std::string* error);
    bool lock(std::string* error);
    void sweep();
    bool createTemporary(std::string* error);
    bool syncFolder(std::string* error);
    void abandon();
    void release();
    std::string inFolder(const std::string& name) const;

    std::string m_path;  // as the caller named it
    TExistingStream m_existing;
    std::string m_folder;  // folder of the file that is changed
    std::string m_name;  // that file's name in it
    std::string m_own;  // what the writers' own files beside it are named after
    std::string m_tmp;  // the temporary's name, empty when there is none
    int m_dirFd = -1;
    int m_lockFd = -1;
    int m_fd = -1;
    dev_t m_dirDev = 0;
    ino_t m_dirIno = 0;
    bool m_kept = false;
    bool m_inPlace = false;  // no temporary possible: written straight into the stream
};

// Removes the stream; true when it is gone afterwards (also when it never existed). A
// link is removed, not what it leads to; a device, pipe or other non-regular file is
// refused. Takes the writers' lock, so it waits for a writer of the stream.
bool DeleteStream(const std::string& streamPath, std::string* error = nullptr);

namespace detail {
// For tests: the next temporaries are named NAME.tmp + these suffixes, in order, before
// the usual PID-RANDOM ones are used again.
void SetTemporarySuffixesForTest(const std::vector<std::string>& suffixes);
}  // namespace detail

}  // namespace orvane
