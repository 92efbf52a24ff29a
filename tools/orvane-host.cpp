// orvane-host: does what the host application does before it starts the indexer.
//
//   orvane-host prepare PROJECT.orvane VIDEO [FORMAT]
//
// works out the video's quick hash, creates the source's data file in the project's
// data folder, writes its "Stream.Info" from the decoder's own stream descriptions
// (opening the video with the input format FORMAT when given) and prints the indexer's
// command line "project|hash|video" as its last line.

#include "CommonLibs.h"
#include "FFDecode.h"
#include "SourceFileInfo.h"
#include "StreamPath.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace orvane;

namespace {

constexpr int64_t kMiB = 1024 * 1024;

int Usage()
{
    std::fprintf(stderr, "usage: orvane-host prepare PROJECT.orvane VIDEO [FORMAT]\n");
    return 2;
}

int Fail(const std::string& msg)
{
    std::fprintf(stderr, "orvane-host: %s\n", msg.c_str());
    return 1;
}

// The host's quick hash: the first 16 hex digits of SHA-256 over the file size (8 bytes,
// little-endian), the first MiB and the last MiB of the file. Cheap on any file size,
// and it changes when the file is replaced or cut.
std::optional<std::string> QuickHash(const fs::path& video)
{
    std::ifstream in(video, std::ios::binary);
    std::error_code ec;
    const auto size = fs::file_size(video, ec);
    if (!in || ec)
        return std::nullopt;
    const int64_t total = static_cast<int64_t>(size);
    auto readAt = [&in](int64_t pos, int64_t count) {
        std::string buf(static_cast<size_t>(count), '\0');
        in.seekg(pos);
        in.read(buf.data(), count);
        buf.resize(static_cast<size_t>(std::max<std::streamsize>(0, in.gcount())));
        in.clear();
        return buf;
    };
    const std::string head = readAt(0, std::min(total, kMiB));
    const std::string tail = readAt(std::max<int64_t>(0, total - kMiB), std::min(total, kMiB));

    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    unsigned char sizeBytes[8];
    for (int i = 0; i < 8; ++i)
        sizeBytes[i] = static_cast<unsigned char>((static_cast<uint64_t>(total) >> (8 * i)) & 0xFF);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), sizeBytes, sizeof sizeBytes) != 1 ||
        EVP_DigestUpdate(ctx.get(), head.data(), head.size()) != 1 ||
        EVP_DigestUpdate(ctx.get(), tail.data(), tail.size()) != 1 || EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1)
        return std::nullopt;
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < 8 && i < len; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0xF];
    }
    return out;
}

std::string ReplaceAll(std::string s, const std::string& from, const std::string& to)
{
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
        s.replace(p, from.size(), to);
    return s;
}

int Prepare(const std::string& projectArg, const std::string& videoArg, const std::string& format)
{
    const std::string project = fs::absolute(projectArg).lexically_normal().string();
    const std::string video = fs::absolute(videoArg).lexically_normal().string();
    if (project.find(".orvane") == std::string::npos)
        return Fail("the project file must be a .orvane file: " + project);
    std::error_code ec;
    if (!fs::is_regular_file(video, ec))
        return Fail("no such video file: " + video);
    const std::optional<std::string> hash = QuickHash(video);
    if (!hash)
        return Fail("cannot read " + video);

    // Read everything first: a video the decoder cannot open leaves no data file behind.
    TFFDecoder decoder;
    decoder.LoadAVLib(GetAppFolder());
    if (!decoder.LoadFile(video, format))
        return Fail("cannot open " + video + ": " + decoder.LastErrMsg());

    TSourceFileInfo info(nullptr, "");
    info.SetQuickHash(*hash);
    info.SetForceFormat(format);
    info.SetFormatName(decoder.FormatName());
    info.SetFormatLongName(decoder.FormatLongName());
    info.SetContainers(decoder.FormatName());
    info.SetSize(decoder.ExtractFileSize());
    info.SetFileSize(decoder.FileSize());
    info.SetDuration(decoder.ExtractFileHandleDuration());
    const int64_t duration = decoder.FileStreamInfo().Duration;
    info.SetlDuration(duration > 0 ? duration : 0);
    // After the duration: the creation time in the metadata gives the end time with it.
    info.SetMetadata(decoder.ExtractFileHandleMetadata());
    info.SetStart(decoder.ExtractFileHandleStartTime());
    info.SetBitrate(decoder.ExtractFileBitrate());
    for (int i = 0; i < decoder.StreamCount(); ++i)
        info.AddStreamData(decoder.ExtractStreamMetadata(i));
    info.SortAdded();
    decoder.CloseFile();
    if (!info.HasVideoStream())
        std::fprintf(stderr, "orvane-host: warning: %s has no video stream\n", video.c_str());

    const std::string dataFile = ReplaceAll(project, ".orvane", "_orvane_data/Sources/" + *hash + ".data");
    fs::create_directories(fs::path(dataFile).parent_path(), ec);
    if (ec)
        return Fail("cannot create " + fs::path(dataFile).parent_path().string() + ": " + ec.message());
    if (!fs::exists(dataFile)) {
        std::string err;
        if (!WriteStream(dataFile, std::string(), &err))
            return Fail(err);
    }
    if (!info.SaveToFile(StreamPath(dataFile, "Stream.Info")))
        return Fail("cannot write " + StreamPath(dataFile, "Stream.Info"));

    std::printf("data file: %s\n", dataFile.c_str());
    std::printf("%s|%s|%s\n", project.c_str(), hash->c_str(), video.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() < 3 || args.size() > 4 || args[0] != "prepare")
        return Usage();
    try {
        return Prepare(args[1], args[2], args.size() == 4 ? args[3] : std::string());
    } catch (const std::exception& e) {
        return Fail(e.what());
    }
}
