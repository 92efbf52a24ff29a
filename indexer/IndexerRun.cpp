#include "IndexerRun.h"

#include "PngEncoder.h"
#include "StreamPath.h"
#include "YUVHandler.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane {

namespace {

void setError(std::string* error, std::string msg)
{
    if (error)
        *error = std::move(msg);
}

bool contains(const std::string& s, const char* part)
{
    return s.find(part) != std::string::npos;
}

}  // namespace

std::string PictureTypeLetters(int pict_type)
{
    static const char* const letters[] = {"I", "P", "B", "S", "SI", "SP", "BI"};
    if (pict_type >= 1 && pict_type <= 7)
        return letters[pict_type - 1];
    return "?";
}

bool IsDecoderErrorLine(const std::string& line)
{
    // Chatter of the transcoder itself, of filter graphs, and lines below error level.
    static const char* const dropped[] = {"[Trace]", "[TFFEncoder]", "[graph",   "[AVFilterGraph",
                                          "[Info]",  "[Verbose]",    "[Warning]", "ct_type:1 pic_struct:0"};
    // Lines logged before any packet was read, and messages known to be harmless.
    static const char* const ignored[] = {"0|0|", "harmless", "nal_unit_type: ", "Application provided invalid"};
    for (const char* p : dropped)
        if (contains(line, p))
            return false;
    for (const char* p : ignored)
        if (contains(line, p))
            return false;
    return true;
}

std::string ErrorLogText(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& l : lines) {
        text += l;
        text += "\r\n";
    }
    return text;
}

bool WritePictureStream(TYUVHandler& yuv, const uint8_t* ptr, int64_t ptrSize, int width, int height, int pixFmt,
                        const std::string& path, std::string* error, unsigned threads, TExistingStream existing)
{
    try {
        QImage bmp;
        if (!yuv.ReadYUV(ptr, ptrSize, width, height, pixFmt, bmp)) {
            setError(error, "cannot convert the picture (" + std::to_string(width) + "x" + std::to_string(height) +
                                ", pixel format " + std::to_string(pixFmt) + ")");
            return false;
        }
        return WritePictureImage(bmp, path, error, threads, existing);
    } catch (const std::exception& e) {
        setError(error, e.what());
        return false;
    }
}

bool WritePictureImage(const QImage& bmp, const std::string& path, std::string* error, unsigned threads,
                       TExistingStream existing)
{
    try {
        // The stream packs the PNG again, so the PNG's own compression is kept light.
        std::string png = EncodePngRGB(bmp, threads);
        if (png.empty()) {
            // A picture in a layout the quick encoder does not take goes through Qt's.
            QByteArray qpng;
            QBuffer buffer(&qpng);
            buffer.open(QIODevice::WriteOnly);
            if (!bmp.save(&buffer, "PNG")) {
                setError(error, "cannot encode the picture as PNG");
                return false;
            }
            png.assign(qpng.constData(), static_cast<size_t>(qpng.size()));
        }
        const bool written = WritePngStream(png, path, error, threads, existing);
        std::string().swap(png);
        return written;
    } catch (const std::exception& e) {
        setError(error, e.what());
        return false;
    }
}

bool WritePngStream(const std::string& png, const std::string& path, std::string* error, unsigned threads,
                    TExistingStream existing)
{
    try {
        const std::string packed =
            PackZ(reinterpret_cast<const uint8_t*>(png.data()), png.size(), -1 /* zlib's default level */, threads);
        return WriteStream(path, packed, error, existing);
    } catch (const std::exception& e) {
        setError(error, e.what());
        return false;
    }
}

namespace {

// Reads `n` bytes at `pos` of a WAV image; false when they are not all there.
using TReadAt = std::function<bool(int64_t pos, char* buf, size_t n)>;

uint32_t le32(const char* p)
{
    return static_cast<uint32_t>(static_cast<unsigned char>(p[0])) |
           static_cast<uint32_t>(static_cast<unsigned char>(p[1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(p[2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(p[3])) << 24;
}

std::optional<TWaveData> findWaveData(int64_t total, const TReadAt& readAt)
{
    char head[12];
    if (total < 12 || !readAt(0, head, 12) || std::memcmp(head, "RIFF", 4) != 0 ||
        std::memcmp(head + 8, "WAVE", 4) != 0)
        return std::nullopt;
    int64_t blockAlign = 1;
    int64_t pos = 12;
    while (pos + 8 <= total) {
        char chunk[8];
        if (!readAt(pos, chunk, 8))
            return std::nullopt;
        const uint32_t size = le32(chunk + 4);
        const int64_t body = pos + 8;
        char fmt[16];
        if (std::memcmp(chunk, "fmt ", 4) == 0 && size >= 16 && body + 16 <= total && readAt(body, fmt, 16)) {
            const int64_t align = static_cast<unsigned char>(fmt[12]) | (static_cast<unsigned char>(fmt[13]) << 8);
            if (align > 0)
                blockAlign = align;
        }
        if (std::memcmp(chunk, "data", 4) == 0) {
            // A streaming writer leaves the size at its largest value: the samples then
            // run to the end. A stream cut short keeps its whole sample frames only.
            const int64_t left = total - body;
            int64_t n = size == 0xFFFFFFFFu ? left : std::min<int64_t>(size, left);
            n -= n % blockAlign;
            return TWaveData{body, n};
        }
        // Chunks are padded to an even length.
        pos = body + static_cast<int64_t>(size) + (size & 1);
    }
    return std::nullopt;
}

// Closes a descriptor on every way out.
struct TFd {
    int fd;
    ~TFd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

bool preadAll(int fd, int64_t pos, char* buf, size_t n)
{
    while (n > 0) {
        const ssize_t got = ::pread(fd, buf, n, static_cast<off_t>(pos));
        if (got < 0 && errno == EINTR)
            continue;
        if (got == 0)
            errno = 0;  // the stream ends before the bytes it promised
        if (got <= 0)
            return false;
        buf += got;
        pos += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

}  // namespace

std::optional<TWaveData> FindWaveData(const std::string& wav)
{
    return findWaveData(static_cast<int64_t>(wav.size()), [&wav](int64_t pos, char* buf, size_t n) {
        if (pos < 0 || static_cast<uint64_t>(pos) + n > wav.size())
            return false;
        std::memcpy(buf, wav.data() + pos, n);
        return true;
    });
}

namespace {

bool cutWaveToPCM(const std::string& wavPath, const std::string& pcmPath, std::string* error)
{
    // A source of some hours gives a WAV of gigabytes: the samples pass through one
    // buffer of bounded size, never the whole stream at once.
    constexpr size_t kPiece = 1 << 20;
    // Not blocking: a pipe under the WAV's name must not hold the closing program up.
    const TFd in{::open(wavPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    struct stat st{};
    if (in.fd < 0 || ::fstat(in.fd, &st) != 0) {
        setError(error, "cannot open \"" + wavPath + "\": " + std::strerror(errno));
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        setError(error, "\"" + wavPath + "\" is not a regular file; it is kept as it is");
        return false;
    }
    const std::optional<TWaveData> data = findWaveData(
        static_cast<int64_t>(st.st_size), [&in](int64_t pos, char* buf, size_t n) { return preadAll(in.fd, pos, buf, n); });
    if (!data) {
        setError(error, wavPath + " is not a WAV stream with samples; it is kept as it is");
        return false;
    }
    TStreamWriter out(pcmPath);
    if (!out.Open(error))
        return false;
    std::vector<char> piece(static_cast<size_t>(std::min<int64_t>(data->Size, kPiece)));
    for (int64_t done = 0; done < data->Size;) {
        const size_t n = static_cast<size_t>(std::min<int64_t>(data->Size - done, kPiece));
        if (!preadAll(in.fd, data->Offset + done, piece.data(), n)) {
            setError(error, "cannot read \"" + wavPath + "\": " + (errno ? std::strerror(errno) : "cut short"));
            return false;
        }
        if (!out.Write(piece.data(), n, error))
            return false;
        done += static_cast<int64_t>(n);
    }
    if (!out.Commit(error))
        return false;
    return DeleteStream(wavPath, error);
}

}  // namespace

bool CutWaveToPCM(const std::string& wavPath, const std::string& pcmPath, std::string* error)
{
    // Runs while the program closes: a failure is reported, never thrown.
    try {
        return cutWaveToPCM(wavPath, pcmPath, error);
    } catch (const std::exception& e) {
        setError(error, "cannot cut \"" + wavPath + "\": " + e.what());
        return false;
    }
}

}  // namespace orvane
