/*
 * Builds the header, selection and key-frame streams as strings that grow only by appending. The
 * builders consist of calls to the number and text appenders, so the order of those calls is the
 * layout and a moved line shifts everything after it. Counts and lengths normally come from the
 * data, but a few overrides can make them disagree with the bytes that follow.
 */
#include "HostWriter.h"

#include "SealedText.h"

#include <cstring>

namespace orvane::test {

void PutI32(std::string& s, int32_t v)
{
    // Shifting the unsigned form keeps negative values in two's complement: 42 gives 2A 00 00 00,
    // -1 gives four FF bytes.
    for (int i = 0; i < 4; ++i)
        s.push_back(static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xFF));
}

void PutI64(std::string& s, int64_t v)
{
    for (int i = 0; i < 8; ++i)
        s.push_back(static_cast<char>((static_cast<uint64_t>(v) >> (8 * i)) & 0xFF));
}

void PutF64(std::string& s, double v)
{
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    PutI64(s, static_cast<int64_t>(bits));
}

void PutText(std::string& s, const std::string& t)
{
    // The length counts bytes, not characters, so embedded zeros and multi-byte text survive.
    PutI64(s, static_cast<int64_t>(t.size()));
    s += t;
}

std::string HeaderBytes(const HostHeader& h, const HostPasswords& pw)
{
    // The magic has no length in front. With eight bytes of it, ID sits at offset 8 and
    // QuickHash's length at 12.
    std::string s = h.magic;
    auto sealed = [&](const std::string& plain, const std::string& password) { PutText(s, EncryptText(plain, password)); };
    PutI32(s, h.ID);
    sealed(h.QuickHash, pw.quickHash);
    sealed(h.Path, pw.path);
    PutText(s, h.Alias);
    sealed(h.FileInfo, pw.fileInfo);
    PutText(s, h.ForceFormat);
    PutText(s, h.SourceType);
    PutF64(s, h.Size);
    PutF64(s, h.Modified);
    PutF64(s, h.FPS);
    PutF64(s, h.Duration);
    sealed(h.GOPPattern, pw.gop);
    sealed(h.Reserved14, pw.reserved);
    sealed(h.FPSDetails, pw.fps);
    for (int64_t c : h.Counts)
        PutI64(s, c);
    for (int32_t c : h.FrameCounts)
        PutI32(s, c);
    PutF64(s, h.dOffsetPTS);
    PutI32(s, h.firstStreamsOverride >= 0 ? h.firstStreamsOverride : static_cast<int32_t>(h.aFrameCount.size()));
    for (int64_t c : h.aFrameCount)
        PutI64(s, c);
    PutI32(s, h.Streams);
    sealed(h.FDimensions, pw.dims);
    sealed(h.DimensionPosPts, pw.dimPos);
    sealed(h.StreamNamePosPts, pw.streamName);
    // -2 marks "no override", which leaves -1 free to be written as a damaged length. The
    // thumbnail bytes follow in full either way.
    PutI64(s, h.thumbnailLengthOverride == -2 ? static_cast<int64_t>(h.Thumbnail.size()) : h.thumbnailLengthOverride);
    s += h.Thumbnail;
    PutText(s, h.sParseErrors);
    PutI32(s, h.ScannedDropped);
    PutI32(s, h.Index);
    PutF64(s, h.DateAdded);
    PutF64(s, h.DateAccessed);
    PutText(s, h.sLog);
    PutI64(s, h.iLogSeconds);
    PutText(s, h.Name);
    PutText(s, "reserved 43");
    PutText(s, h.MD5);
    PutText(s, h.SHA1);
    PutText(s, h.SHA256);
    PutText(s, h.SHA512);
    PutText(s, "reserved 48");
    PutText(s, "reserved 49");
    PutI64(s, h.FontColor);
    PutI64(s, h.BackColor);
    PutText(s, "reserved 52");
    PutText(s, h.Notes);
    PutText(s, h.Columns);
    PutText(s, "reserved 55");
    PutText(s, "reserved 56");
    PutText(s, h.sExtraData);
    return s;
}

std::string SelectionBytes(const std::vector<std::string>& records, const HostPasswords& pw)
{
    std::string s;
    PutI32(s, static_cast<int32_t>(records.size()));
    for (const std::string& r : records)
        PutText(s, EncryptText(r, pw.selection));
    return s;
}

std::string KeyFrameBytes(const std::vector<HostKeyFrame>& records, int32_t count)
{
    std::string s;
    PutI32(s, count < 0 ? static_cast<int32_t>(records.size()) : count);
    for (const HostKeyFrame& r : records) {
        PutI64(s, r.pkt_id);
        PutI64(s, r.display_picture_number);
        PutI64(s, r.pkt_pos);
        PutI64(s, r.pkt_pts);
        PutI64(s, r.pkt_size);
        PutI64(s, r.actual_pkt_pts_seek);
        s.push_back(static_cast<char>(r.pkt_flag));
        s.push_back(static_cast<char>(r.stream_index));
        // Six zero bytes bring the record to 56: six numbers of 8, two single bytes, then these.
        s.append(6, '\0');
    }
    return s;
}

}  // namespace orvane::test
