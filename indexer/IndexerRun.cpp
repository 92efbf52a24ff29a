#include "IndexerRun.h"

#include "CommonLibs.h"
#include "StreamPath.h"
#include "YUVHandler.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>

#include <algorithm>
#include <cstring>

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

uint32_t le32(const std::string& s, size_t at)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<size_t>(i)]);
    return v;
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
                        const std::string& path, std::string* error)
{
    try {
        QImage bmp;
        if (!yuv.ReadYUV(ptr, ptrSize, width, height, pixFmt, bmp)) {
            setError(error, "cannot convert the picture (" + std::to_string(width) + "x" + std::to_string(height) +
                                ", pixel format " + std::to_string(pixFmt) + ")");
            return false;
        }
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        if (!bmp.save(&buffer, "PNG")) {
            setError(error, "cannot encode the picture as PNG");
            return false;
        }
        TMemoryStream source(std::string(png.constData(), static_cast<size_t>(png.size())));
        TMemoryStream packed;
        CompressStreamZ(source, packed);
        return WriteStream(path, packed.Data(), error);
    } catch (const std::exception& e) {
        setError(error, e.what());
        return false;
    }
}

std::optional<TWaveData> FindWaveData(const std::string& wav)
{
    if (wav.size() < 12 || wav.compare(0, 4, "RIFF") != 0 || wav.compare(8, 4, "WAVE") != 0)
        return std::nullopt;
    const int64_t total = static_cast<int64_t>(wav.size());
    int64_t blockAlign = 1;
    int64_t pos = 12;
    while (pos + 8 <= total) {
        const uint32_t size = le32(wav, static_cast<size_t>(pos) + 4);
        const int64_t body = pos + 8;
        if (wav.compare(static_cast<size_t>(pos), 4, "fmt ") == 0 && size >= 16 && body + 16 <= total) {
            const int64_t align = static_cast<unsigned char>(wav[static_cast<size_t>(body) + 12]) |
                                  (static_cast<unsigned char>(wav[static_cast<size_t>(body) + 13]) << 8);
            if (align > 0)
                blockAlign = align;
        }
        if (wav.compare(static_cast<size_t>(pos), 4, "data") == 0) {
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

bool CutWaveToPCM(const std::string& wavPath, const std::string& pcmPath, std::string* error)
{
    std::optional<std::string> wav = ReadStream(wavPath, error);
    if (!wav)
        return false;
    const std::optional<TWaveData> data = FindWaveData(*wav);
    if (!data) {
        setError(error, wavPath + " is not a WAV stream with samples; it is kept as it is");
        return false;
    }
    if (!WriteStream(pcmPath, wav->data() + data->Offset, static_cast<size_t>(data->Size), error))
        return false;
    return DeleteStream(wavPath, error);
}

}  // namespace orvane
