#pragma once
// Writes a source's streams byte by byte as the host application lays them out, without
// the overlay's own code (only the sealing routine is shared), so that the readers are
// checked against the stored forms rather than against themselves.

#include <cstdint>
#include <string>
#include <vector>

namespace orvane::test {

struct HostHeader {
    std::string magic = "_frames_";
    int32_t ID = 42;
    std::string QuickHash = "a1b2c3d4e5f60718";
    std::string Path = "/media/clip.mp4";
    std::string Alias = "Clip one";
    std::string FileInfo =
        "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'clip.mp4':\r\n"
        "  Stream #0:0[0x1](und): Video: h264 (High) (avc1 / 0x31637661), yuv420p(tv, bt709, progressive), "
        "320x240 [SAR 1:1 DAR 4:3], 25 fps, 25 tbr, 12800 tbn\r\n";
    std::string ForceFormat = "mp4";
    std::string SourceType = "file";
    double Size = 123456.0, Modified = 45000.5, FPS = 25.0, Duration = 2.0;
    std::string GOPPattern = std::string("IBBPBBP") + '\x02' + "IPPPPPPPPPP" + '\x01' + "PPP";
    std::string Reserved14 = "kept aside";
    std::string FPSDetails = "25/1";
    int64_t Counts[6] = {100, 50, 0, 40000, 900000, 0};
    int32_t FrameCounts[4] = {2, 10, 38, 0};
    double dOffsetPTS = 0.04;
    std::vector<int64_t> aFrameCount = {50, 100};
    int32_t Streams = 2;  // the second (kept) value
    int32_t firstStreamsOverride = -1;  // >= 0: written as the first value instead of aFrameCount's size
    std::string FDimensions = "320x240|160x120";
    std::string DimensionPosPts = "0:0|25:40000";
    std::string StreamNamePosPts = "video:0";
    std::string Thumbnail = std::string("\x89PNG\r\n\x1a\n", 8) + "thumb";
    int64_t thumbnailLengthOverride = -2;  // -2: the real length
    std::string sParseErrors = "none";
    int32_t ScannedDropped = 3, Index = 7;
    double DateAdded = 45001.25, DateAccessed = 45002.75;
    std::string sLog = "log line";
    int64_t iLogSeconds = 12;
    std::string Name = "clip";
    std::string MD5 = "md5", SHA1 = "sha1", SHA256 = "sha256", SHA512 = "sha512";
    int64_t FontColor = 0xFFFFFF, BackColor = 0x102030;
    std::string Notes = "first note\nsecond", Columns = "a,b";
    std::string sExtraData = "Other=2\r\nSearchPos=1";
};

struct HostPasswords {
    std::string quickHash = "brommelix", path = "zunt", fileInfo = "tarnoquy", gop = "jqv", reserved = "qjv",
                fps = "qjv", dims = "harlowvenk", dimPos = "harlowvenkmurda", streamName = "culvernoktabrisq",
                selection = "fenwadorp";
};

// The "File_h" bytes.
std::string HeaderBytes(const HostHeader& h, const HostPasswords& pw = {});
// The "File_s" bytes: the count, then each record sealed.
std::string SelectionBytes(const std::vector<std::string>& records, const HostPasswords& pw = {});

struct HostKeyFrame {
    int64_t pkt_id, display_picture_number, pkt_pos, pkt_pts, pkt_size, actual_pkt_pts_seek;
    uint8_t pkt_flag, stream_index;
};
// The "File_i" bytes (count overridable to make damaged copies).
std::string KeyFrameBytes(const std::vector<HostKeyFrame>& records, int32_t count = -1);

// Little-endian appenders.
void PutI32(std::string& s, int32_t v);
void PutI64(std::string& s, int64_t v);
void PutF64(std::string& s, double v);
void PutText(std::string& s, const std::string& t);

}  // namespace orvane::test
