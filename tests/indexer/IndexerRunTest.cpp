// The run's own rules: which log lines are kept, the picture-type letters handed to
// the index, and where a WAV's samples lie whatever its header holds.

#include "IndexerRun.h"
#include "PictureWriter.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include "StreamPath.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace orvane;
using namespace orvane::test;

TEST(IndexerRun, DecoderErrorLineFilter)
{
    const std::string head = "12|34|10:00:00.000 [00001A2B] ";
    struct Case {
        std::string line;
        bool kept;
    };
    const Case cases[] = {
        {head + "[h264 @ 0x55d0] [Error] error while decoding MB 3 4, bytestream -5", true},
        {head + "[mpeg2video @ 0x55d0] [Fatal] something fatal", true},
        {head + "[h264 @ 0x55d0] [Warning] error while decoding MB 3 4", false},
        {head + "[TFFEncoder] [Error] Error while decoding stream #0:0: Invalid data", false},
        {head + "[graph 0 input from stream 0:0 @ 0x1] [Error] x", false},
        {head + "[AVFilterGraph @ 0x1] [Error] x", false},
        {head + "[h264 @ 0x1] [Info] x", false},
        {head + "[h264 @ 0x1] [Verbose] x", false},
        {head + "[h264 @ 0x1] [Trace] x", false},
        {head + "[h264 @ 0x1] [Error] ct_type:1 pic_struct:0", false},
        {"0|0|10:00:00.000 [00001A2B] [mpegts @ 0x1] [Error] before the first packet", false},
        {head + "[h264 @ 0x1] [Error] this is harmless", false},
        {head + "[h264 @ 0x1] [Error] nal_unit_type: 9(AUD), nal_ref_idc: 0", false},
        {head + "[null @ 0x1] [Error] Application provided invalid, non monotonically increasing dts", false},
        // Tests are case-sensitive.
        {head + "[h264 @ 0x1] [Error] HARMLESS in capitals", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsDecoderErrorLine(c.line), c.kept) << c.line;
    EXPECT_EQ(ErrorLogText({"a", "b\r\nc"}), "a\r\nb\r\nc\r\n");
    EXPECT_EQ(ErrorLogText({}), "");
}

TEST(IndexerRun, PictureTypeLetters)
{
    const char* expected[] = {"?", "I", "P", "B", "S", "SI", "SP", "BI", "?"};
    for (int t = 0; t <= 8; ++t)
        EXPECT_EQ(PictureTypeLetters(t), expected[t]) << t;
    EXPECT_EQ(PictureTypeLetters(-1), "?");
}

namespace {

std::string Le32(uint32_t v)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}

std::string Chunk(const std::string& id, const std::string& body, int64_t declared = -1)
{
    std::string c = id + Le32(static_cast<uint32_t>(declared < 0 ? static_cast<int64_t>(body.size()) : declared)) + body;
    if (body.size() % 2)
        c += '\0';
    return c;
}

// PCM format chunk: 44100 Hz, `channels`, 16 bits.
std::string Fmt(int channels)
{
    std::string b;
    b += std::string("\x01\x00", 2) + std::string(1, static_cast<char>(channels)) + std::string(1, '\0');
    b += Le32(44100) + Le32(44100u * 2u * static_cast<uint32_t>(channels));
    b += std::string(1, static_cast<char>(2 * channels)) + std::string(1, '\0') + std::string("\x10\x00", 2);
    return b;
}

std::string Riff(const std::string& chunks)
{
    return "RIFF" + Le32(static_cast<uint32_t>(4 + chunks.size())) + "WAVE" + chunks;
}

}  // namespace

TEST(IndexerRun, WaveSamplesAreFoundByTheirChunk)
{
    const std::string pcm = "ABCDEFGHIJKLMNOP";  // four stereo frames
    struct Case {
        const char* name;
        std::string wav;
        std::optional<std::string> samples;
    };
    const std::string list = Chunk("LIST", "INFOISFT" + Le32(14) + "Lavf59.27.100" + std::string(1, '\0'));
    const Case cases[] = {
        {"minimal 44-byte header", Riff(Chunk("fmt ", Fmt(2)) + Chunk("data", pcm)), pcm},
        {"info list before the samples", Riff(Chunk("fmt ", Fmt(2)) + list + Chunk("data", pcm)), pcm},
        {"odd chunk padded", Riff(Chunk("fmt ", Fmt(2)) + Chunk("junk", "xyz") + Chunk("data", pcm)), pcm},
        {"chunk after the samples", Riff(Chunk("fmt ", Fmt(2)) + Chunk("data", pcm) + list), pcm},
        {"cut inside a sample frame", Riff(Chunk("fmt ", Fmt(2)) + Chunk("data", pcm, 16)).substr(0, 44 + 10),
         pcm.substr(0, 8)},
        {"size left open by a streaming writer", Riff(Chunk("fmt ", Fmt(2)) + Chunk("data", pcm, 0xFFFFFFFF)), pcm},
        {"no samples", Riff(Chunk("fmt ", Fmt(2)) + Chunk("data", "")), std::string()},
        {"no data chunk", Riff(Chunk("fmt ", Fmt(2))), std::nullopt},
        {"not RIFF", "RIFX" + Riff(Chunk("data", pcm)).substr(4), std::nullopt},
        {"too short", "RIFF", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<TWaveData> d = FindWaveData(c.wav);
        ASSERT_EQ(d.has_value(), c.samples.has_value());
        if (d) {
            EXPECT_EQ(c.wav.substr(static_cast<size_t>(d->Offset), static_cast<size_t>(d->Size)), *c.samples);
        }
    }
}

namespace {

// Peak resident memory of this process in KiB since the last ResetPeakMemory.
int64_t PeakMemoryKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stoll(line.substr(6));
    return -1;
}

bool ResetPeakMemory()
{
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

// Sample bytes [from, from + n) of a pattern that shows any piece out of place.
std::string Samples(int64_t from, int64_t n)
{
    std::string s(static_cast<size_t>(n), '\0');
    for (int64_t i = 0; i < n; ++i)
        s[static_cast<size_t>(i)] = static_cast<char>(static_cast<uint64_t>(from + i) * 2654435761u >> 13);
    return s;
}

// A WAV stream with a header of its own length and `size` bytes of stereo samples.
void WriteBigWave(const std::string& path, int64_t size)
{
    std::ofstream out(path, std::ios::binary);
    out << Riff(Chunk("fmt ", Fmt(2)) + Chunk("junk", "xyz")) << "data" << Le32(static_cast<uint32_t>(size));
    for (int64_t done = 0; done < size; done += 1 << 16)
        out << Samples(done, std::min<int64_t>(1 << 16, size - done));
}

}  // namespace

// The samples of a long source pass through a buffer of bounded size: the cut of a
// WAV of some 96 MiB must not hold it in memory.
TEST(IndexerRun, WaveCutKeepsMemoryBounded)
{
    TempDir dir;
    const std::string wav = StreamPath((dir / "h.data").string(), "File_a.wav");
    const std::string pcm = StreamPath((dir / "h.data").string(), "File_a");
    const int64_t size = 96 << 20;
    WriteBigWave(wav, size);

    ASSERT_TRUE(ResetPeakMemory());
    const int64_t before = PeakMemoryKiB();
    std::string error;
    const bool ok = CutWaveToPCM(wav, pcm, &error);
    const int64_t grown = PeakMemoryKiB() - before;
    ASSERT_TRUE(ok) << error;
    EXPECT_LT(grown, 32 * 1024) << "the cut held " << grown << " KiB at its peak";

    EXPECT_FALSE(StreamExists(wav));
    ASSERT_EQ(StreamSize(pcm), size);
    std::ifstream in(pcm, std::ios::binary);
    std::string piece(1 << 20, '\0');
    for (int64_t done = 0; done < size; done += static_cast<int64_t>(piece.size())) {
        in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
        ASSERT_TRUE(piece == Samples(done, static_cast<int64_t>(piece.size()))) << "at byte " << done;
    }
}

// A cut that fails half-way (here: a file-size limit, as a full disk) leaves the
// earlier "File_a" and the WAV as they were.
TEST(IndexerRun, FailedWaveCutLeavesNoHalfStream)
{
    TempDir dir;
    const std::string data = (dir / "h.data").string();
    const std::string wav = StreamPath(data, "File_a.wav");
    const std::string pcm = StreamPath(data, "File_a");
    WriteBigWave(wav, 4 << 20);
    const std::string wavBytes = readFile(wav);
    ASSERT_TRUE(WriteStream(pcm, std::string("earlier run")));

    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim{1 << 20, 1 << 20};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        std::string err;
        const bool ok = CutWaveToPCM(wav, pcm, &err);
        ::_exit(ok ? 1 : (err.find("File_a") != std::string::npos ? 0 : 2));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the cut claimed success, 2: the error did not name the stream";
    EXPECT_EQ(ReadStream(pcm).value(), "earlier run");
    EXPECT_TRUE(readFile(wav) == wavBytes);
    int entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path()))
        ++entries;
    EXPECT_EQ(entries, 2);
}

// The cut reads and writes streams only: a pipe or device under either name is refused
// at once and left as it is, with the WAV; a link to a regular file is written through.
TEST(IndexerRun, WaveCutRefusesWhatIsNoStream)
{
    TempDir dir;
    const std::string wavBytes = Riff(Chunk("fmt ", Fmt(2)) + Chunk("data", "ABCDEFGH"));
    int n = 0;
    auto paths = [&] {
        const std::string data = (dir / std::string("h").append(std::to_string(++n)).append(".data")).string();
        return std::make_pair(StreamPath(data, "File_a.wav"), StreamPath(data, "File_a"));
    };

    {
        SCOPED_TRACE("File_a is a pipe");
        const auto [wav, pcm] = paths();
        writeFile(wav, wavBytes);
        ASSERT_EQ(::mkfifo(pcm.c_str(), 0600), 0);
        std::string err;
        EXPECT_FALSE(CutWaveToPCM(wav, pcm, &err));
        EXPECT_NE(err.find(pcm), std::string::npos) << err;
        EXPECT_TRUE(std::filesystem::is_fifo(pcm));
        EXPECT_EQ(readFile(wav), wavBytes);
    }
    {
        SCOPED_TRACE("File_a.wav is a pipe");
        const auto [wav, pcm] = paths();
        ASSERT_EQ(::mkfifo(wav.c_str(), 0600), 0);
        ASSERT_TRUE(WriteStream(pcm, std::string("earlier run")));
        std::string err;
        EXPECT_FALSE(CutWaveToPCM(wav, pcm, &err));
        EXPECT_NE(err.find(wav), std::string::npos) << err;
        EXPECT_TRUE(std::filesystem::is_fifo(wav));
        EXPECT_EQ(ReadStream(pcm).value(), "earlier run");
    }
    {
        SCOPED_TRACE("File_a is a link to a regular file");
        const auto [wav, pcm] = paths();
        writeFile(wav, wavBytes);
        const std::string real = (dir / "real").string();
        writeFile(real, "earlier run");
        ASSERT_EQ(::symlink(real.c_str(), pcm.c_str()), 0);
        std::string err;
        ASSERT_TRUE(CutWaveToPCM(wav, pcm, &err)) << err;
        EXPECT_TRUE(std::filesystem::is_symlink(pcm));
        EXPECT_EQ(readFile(real), "ABCDEFGH");
        EXPECT_FALSE(StreamExists(wav));
    }
}

// The first picture of a stream is written only where none is, decided when it is
// written: one that another writer put there meanwhile stays.
TEST(IndexerRun, PictureWriterKeepsAnExistingStartPicture)
{
    TempDir dir;
    const std::string data = (dir / "h.data").string();
    const std::string kept = StreamPath(data, "Stream0_Start");
    const std::string fresh = StreamPath(data, "Stream1_Start");
    const std::string replaced = StreamPath(data, "Stream0_End");
    ASSERT_TRUE(WriteStream(kept, std::string("earlier picture")));
    ASSERT_TRUE(WriteStream(replaced, std::string("earlier picture")));
    int failures = 0;
    {
        TPictureWriter writer([&](const std::string&, const std::string&) { ++failures; });
        writer.PostPacked("new picture", kept, TExistingStream::Keep);
        writer.PostPacked("new picture", fresh, TExistingStream::Keep);
        writer.PostPacked("new picture", replaced);
        writer.Wait();
    }
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(ReadStream(kept).value(), "earlier picture");
    EXPECT_EQ(ReadStream(fresh).value(), "new picture");
    EXPECT_EQ(ReadStream(replaced).value(), "new picture");
}

// A picture writer that falls behind holds the poster back: at most its capacity of
// pictures wait, however many the poster has.
TEST(IndexerRun, PictureWriterQueueIsBounded)
{
    TempDir dir;
    constexpr int kCapacity = 2;
    constexpr int kPictures = 12;
    std::mutex m;
    std::condition_variable cv;
    int posted = 0;
    int postedWhileFirstHeld = -1;
    int failures = 0;
    {
        // Pictures of no known pixel format fail, and the failure event is where the
        // writer's thread is held.
        TPictureWriter writer(
            [&](const std::string&, const std::string&) {
                std::unique_lock lk(m);
                if (++failures == 1) {
                    // Until the poster has posted everything, or is plainly held back.
                    cv.wait_for(lk, std::chrono::seconds(2), [&] { return posted == kPictures; });
                    postedWhileFirstHeld = posted;
                }
            },
            kCapacity);
        std::thread poster([&] {
            for (int i = 0; i < kPictures; ++i) {
                writer.Post(std::vector<uint8_t>(64 * 48 * 4), 64 * 48 * 4, 64, 48, -1,
                            (dir / std::string("p").append(std::to_string(i))).string());
                std::lock_guard lk(m);
                ++posted;
                cv.notify_all();
            }
        });
        poster.join();
        writer.Wait();
    }
    EXPECT_EQ(failures, kPictures);
    // The one being written plus a full queue.
    EXPECT_LE(postedWhileFirstHeld, kCapacity + 1);
}
