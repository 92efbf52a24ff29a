#pragma once
// Archives made by peer tools (zip, 7z, Python's zipfile) and their listings, shared by
// the archive tests; each archive is made once per test process.

#include "Stream.h"
#include "ZADirManager.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace orvane::test {

// One entry as a peer lists it.
struct PeerEntry {
    std::string name;
    int64_t size = 0, compSize = 0;
    std::string crc;  // 8 lowercase hex digits
    int64_t offset = 0;
    int time = 0, date = 0;
    uint32_t attr = 0;
    int flags = 0, method = 0;
    bool operator==(const PeerEntry&) const = default;
};
void PrintTo(const PeerEntry& e, std::ostream* os);

// Python's zipfile listing of an archive.
std::vector<PeerEntry> PeerList(const std::filesystem::path& archive);
// zipinfo -v of an archive: offset, CRC, compressed and uncompressed size of each entry
// (the other fields stay empty).
std::vector<PeerEntry> ZipinfoList(const std::filesystem::path& archive);
// The same fields read from a loaded directory.
std::vector<PeerEntry> DirList(const TZADirArray& dir);

// The archive of a kind, made once: "zip", "zip-fz", "7z", "stub", "py-<kind>" (zip_oracle.py).
std::filesystem::path PeerArchive(const std::string& kind);
// The archive the peer listing describes (differs only for archives whose comment
// misleads Python).
std::filesystem::path OraclePath(const std::string& kind);
std::filesystem::path ScratchDir();

// The product-variant copy of ZIP bytes: the local headers at the given offsets and the
// end record start with "QWTF" / "QWTD".
std::string ToProductVariant(std::string zip, const std::vector<PeerEntry>& entries);

// A directory manager over its own copy of the bytes.
struct LoadedArchive {
    std::unique_ptr<TMemoryStream> stream;
    std::unique_ptr<TZADirManager> dm;
};
LoadedArchive LoadBytes(const std::string& bytes, const TZADirSettings& settings, bool open = true);
TZADirSettings ZipSettings(bool openCorrupted = true);
TZADirSettings ProductSettings(bool openCorrupted = true);

// The native error number of the EZAException f throws, -1 when it throws none.
int NativeOf(const std::function<void()>& f);
// Bytes as lowercase hex digits (how the Python oracles print data).
std::string Hex(const std::string& s);

// N bytes of a fixed pseudo-random sequence: incompressible entry data that a seed repeats.
std::string RandomBytes(size_t n, unsigned seed);
// N bytes of numbered lines ("WORD 0", "WORD 1", ...): compressible entry data.
std::string TextBytes(size_t n, const std::string& word = "text");

// Starts argv (argv[0] a path) with its standard output (and, with ErrorsToo, its standard
// error) going to the file Out; its process id.
int SpawnTo(const std::vector<std::string>& Args, const std::filesystem::path& Out, bool ErrorsToo);
// Waits for the process; its exit code, or -1 when a signal ended it.
int WaitFor(int Pid);

// A writer in a child process held inside its commit: it opens the archive for writing and
// adds `entry` from a source whose first read never returns. Killed and reaped by Kill() or
// at the end of the object. With a user id, the child runs as that user (and group).
class StalledWriter {
public:
    StalledWriter(const std::filesystem::path& archive, const std::string& entry, int uid = -1);
    ~StalledWriter();
    StalledWriter(const StalledWriter&) = delete;
    StalledWriter& operator=(const StalledWriter&) = delete;
    // Whether the writer reached the read of its source (within a minute).
    bool Stalled() const { return m_Stalled; }
    // Kills the writer; its wait status.
    int Kill();

private:
    int m_Pid = -1;
    bool m_Stalled = false;
};

}  // namespace orvane::test
