#pragma once
// A file a source names (its media file, its packet database), opened the one way the overlay
// opens it: only a regular file. A pipe under that name would hold the opener in open() until
// some writer comes (for ever), and a device such as /dev/zero would feed the probe without
// end. The name is opened once without waiting, the descriptor checked, and the decoder (or
// SQLite) then reads that very file through the descriptor's own name, whatever happens to
// the path meanwhile.

#include <string>

namespace orvane {

class TFFDecoder;

class TMediaFile {
public:
    TMediaFile() = default;
    ~TMediaFile() { Close(); }
    TMediaFile(const TMediaFile&) = delete;
    TMediaFile& operator=(const TMediaFile&) = delete;

    // Opens Path for reading when it is a regular file; False with the reason otherwise
    // (the system's text, or "not a regular file").
    bool Open(const std::string& Path, std::string& Error);
    // Opens the file with the decoder as the overlay does (FormatName forced when not empty);
    // False with the reason. The file stays open as long as this
    // object does or until Close: the decoder reads through it.
    bool OpenWith(TFFDecoder& Decoder, const std::string& Path, const std::string& FormatName, std::string& Error);
    void Close();

    // The name under which the open file reads again ("/proc/self/fd/N"); empty when closed.
    std::string ReadPath() const;

private:
    int m_Fd = -1;
};

}  // namespace orvane
