// The decoder's opening and information side against FFmpeg's own tools: counts, types,
// stream descriptions and the file dump are checked field by field against ffprobe.

#include "DecoderFixtures.h"
#include "FFDecode.h"
#include "FFLogger.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonObject>

extern "C" {
#include <libavutil/pixdesc.h>
#include <libavutil/time.h>
}

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <functional>
#include <map>
#include <set>
#include <mutex>
#include <sstream>

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace orvane::test;

// Cuts at each separator with no regard for quotes and keeps empty pieces, so "a||b" gives "a", ""
// and "b". It suits a description only while none of its fields is quoted; ParseDescription
// handles the general case.
std::vector<std::string> Split(const std::string& s, char sep)
{
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == sep) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    // The last piece is pushed unconditionally, so a trailing separator yields an empty last piece
    // and an empty input yields one empty string, not an empty vector.
    out.push_back(cur);
    return out;
}

// A stream description taken apart as delimited text: fields at "|" outside double
// quotes (quoted ones unquoted), the metadata everything after the first such "~".
struct TDescription {
    std::vector<std::string> fields;
    std::string metadata;
    bool hasMetadata = false;
};

// One pass with a single state, inside or outside quotes. For the field "a|~""" the first quote
// opens, a, | and ~ are taken literally, the next two quotes give one quote character and the last
// one closes, leaving a|~" as the value.
TDescription ParseDescription(const std::string& s)
{
    TDescription d;
    std::string cur;
    bool quoted = false;
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (quoted) {
            // A doubled quote must be tested before a single one. The pre-increment skips the
            // second quote of the pair; without it that quote would be read next and end the field
            // too early.
            if (c == '"' && i + 1 < s.size() && s[i + 1] == '"')
                cur += s[++i];
            else if (c == '"')
                quoted = false;
            else
                cur += c;
        } else if (c == '"') {
            quoted = true;
        } else if (c == '|') {
            d.fields.push_back(cur);
            cur.clear();
        } else if (c == '~') {
            // Everything behind the first unquoted "~" is copied raw, so further "|", "~" and
            // quotes in the metadata stay untouched and no longer split anything.
            d.metadata = s.substr(i + 1);
            d.hasMetadata = true;
            break;
        } else {
            cur += c;
        }
    }
    // Runs after the break at "~" as well as at the end of the text, so the last field is never
    // lost: n separators give n + 1 fields, and an empty text gives one empty field.
    d.fields.push_back(cur);
    return d;
}

// Lines end at CR LF; a lone LF stays inside its line. Unlike Split, a closing line end adds no
// empty element: "a\r\n" gives just "a" and an empty text gives nothing, while "a\r\n\r\nb" keeps
// the empty line in the middle.
std::vector<std::string> SplitLines(const std::string& s)
{
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < s.size()) {
        const size_t e = s.find("\r\n", pos);
        if (e == std::string::npos) {
            out.push_back(s.substr(pos));
            break;
        }
        out.push_back(s.substr(pos, e - pos));
        pos = e + 2;
    }
    return out;
}

// Collects what the decoder sends to the process logger.
class LogCapture {
public:
    LogCapture()
    {
        // The handler is installed on the process-wide logger and holds this, so the object must
        // stay at its address while it is installed. The lock is needed because delivery comes
        // from the logger's queue while the test reads m_lines.
        TFFLogger::Instance().SetOnLog([this](const void*, int, TLogLevel level, const std::string& msg) {
            std::lock_guard<std::mutex> g(m_lock);
            m_lines.push_back({level, msg});
        });
    }
    // Takes the handler out again before the members go, since a message delivered later would be
    // written into a destroyed object. It leaves no handler set rather than putting back an
    // earlier one.
    ~LogCapture() { TFFLogger::Instance().SetOnLog(nullptr); }
    // The logger delivers from its queue: wait for what was logged so far.
    bool Has(TLogLevel level, const std::string& text) const
    {
        // The flush has to come before the lock is taken: the handler needs m_lock to store a
        // line, so waiting for delivery while holding it would block the very messages being
        // waited for.
        TFFLogger::Instance().Flush(5000);
        std::lock_guard<std::mutex> g(m_lock);
        for (const auto& l : m_lines)
            if (l.first == level && l.second.find("] " + text) != std::string::npos)
                return true;
        return false;
    }

private:
    // Guards m_lines, and is mutable because Has is const but still has to lock.
    mutable std::mutex m_lock;
    std::vector<std::pair<TLogLevel, std::string>> m_lines;
};

class DecoderTest : public ::testing::Test {
protected:
    // A failed ASSERT in SetUp makes GoogleTest skip the test body, so the tests built on this
    // fixture can assume that the libraries are loaded. Each test gets a fresh decoder.
    void SetUp() override { ASSERT_TRUE(dec.LoadAVLib(binDir().string())) << dec.LastErrMsg(); }
    TFFDecoder dec;
};

// Without a file the counts are -1, not 0. That keeps "nothing open" apart from an open file that
// lacks a stream type, where ExpectCountsMatchProbe expects a count of 0 and a first index of -1.
void ExpectNoFile(TCustomDecoder& d)
{
    EXPECT_EQ(d.FileHandle(), nullptr);
    EXPECT_EQ(d.FileSize(), -1);
    for (int v : {d.StreamCount(), d.ProgramCount(), d.AudioStreamCount(), d.VideoStreamCount(),
                  d.SubtitleStreamCount(), d.DataStreamCount(), d.FirstAudioStreamIndex(), d.FirstVideoStreamIndex(),
                  d.FirstSubtitleStreamIndex(), d.FirstDataStreamIndex()})
        EXPECT_EQ(v, -1);
}

// ---------------------------------------------------------------------------------------

TEST(DecoderLibraries, WrongVersionFailsTheLoadAndOpenersRaise)
{
    TFFDecoder dec;
    ASSERT_TRUE(dec.LoadAVLib("/opt/orvane")) << dec.LastErrMsg();
    EXPECT_TRUE(TCustomDecoder::AVLibLoaded());

    // Asking for one major version below the one in the headers makes the installed library the
    // wrong one. The load had succeeded just before, so the checks that follow also show that a
    // failed load ends the loaded state.
    SetAVLibExpectedMajor("avformat", LIBAVFORMAT_VERSION_MAJOR - 1);
    EXPECT_FALSE(dec.LoadAVLib("/opt/orvane"));
    EXPECT_TRUE(dec.LastErrMsg().starts_with("Load library ")) << dec.LastErrMsg();
    EXPECT_NE(dec.LastErrMsg().find("libavformat"), std::string::npos) << dec.LastErrMsg();
    EXPECT_NE(dec.LastErrMsg().find("error(#"), std::string::npos) << dec.LastErrMsg();
    EXPECT_FALSE(TCustomDecoder::AVLibLoaded());

    // This decoder has not loaded anything itself. Its openers still depend on the state the
    // failed load of dec left behind, because that state belongs to the class and not to an
    // instance.
    TFFDecoder other;
    try {
        other.LoadFile(mediaWav().string());
        ADD_FAILURE() << "opening without libraries must raise";
    } catch (const EDecoderLibError& e) {
        EXPECT_STREQ(e.what(), "Library avutil not loaded.");
    }
    // The pointer is no real context, only a non-null address, so the call has to throw before it
    // looks behind it.
    EXPECT_THROW(other.SetFileHandle(reinterpret_cast<AVFormatContext*>(&other)), EDecoderLibError);
    // Setting an option reports the lack of libraries through its result and LastErrMsg, whereas
    // the openers throw.
    EXPECT_FALSE(other.opt_default("threads", "1"));
    EXPECT_EQ(other.LastErrMsg(), "FFmpeg libraries not loaded.");

    // The expected versions outlive the decoders, so they are put back here; otherwise the
    // following loads would still ask for the wrong major version.
    ResetAVLibExpectations();
    EXPECT_TRUE(dec.LoadAVLib("/opt/orvane"));
    EXPECT_TRUE(other.LoadFile(mediaWav().string())) << other.LastErrMsg();
    // Unloading works on the class too: other has just opened a file with success, and its next
    // opener throws.
    TCustomDecoder::UnloadAVLib();
    EXPECT_FALSE(TCustomDecoder::AVLibLoaded());
    EXPECT_THROW(other.LoadFileEx(mediaWav().string(), "wav"), EDecoderLibError);
}

// ---------------------------------------------------------------------------------------
// Opening: counts and types agree with ffprobe.

struct OpenCase {
    const char* name;
    // A function pointer and not a path, so that the media file is asked for when a case runs and
    // not while the table is initialised before main.
    fs::path (*media)();
    const char* format;  // forced format for LoadFileEx, empty for none
};

// Three tests walk this table: counts and types, stream descriptions, and the file dump. A new row
// therefore has to hold in each of them, with an ffprobe run that recognises the file without
// being told the format.
const OpenCase kOpenCases[] = {
    {"mp4", &mediaMp4H264, ""},
    {"ts", &mediaTsMpeg2, ""},
    {"rawh264", &mediaRawH264, "h264"},
    {"wav", &mediaWav, ""},
    {"movSubtitleData", &mediaMovSubtitleData, ""},
};

void ExpectCountsMatchProbe(TCustomDecoder& dec, const fs::path& file)
{
    const QJsonObject probe = ffprobe({"-show_streams", "-show_format", "-show_programs"}, file).object();
    const QJsonArray streams = probe["streams"].toArray();
    // The per-stream checks below use ffprobe's indexes on the decoder, so a different count makes
    // them pointless. ASSERT returns from this helper alone; the calling test goes on.
    ASSERT_EQ(dec.StreamCount(), streams.size());
    std::map<std::string, int> count, first;
    for (int i = 0; i < streams.size(); ++i) {
        const std::string type = streams[i].toObject()["codec_type"].toString().toStdString();
        ++count[type];
        if (!first.count(type))
            first[type] = i;
        EXPECT_EQ(dec.IsVideoStream(i), type == "video") << i;
        EXPECT_EQ(dec.IsAudioStream(i), type == "audio") << i;
        EXPECT_EQ(dec.IsSubtitleStream(i), type == "subtitle") << i;
        EXPECT_EQ(dec.IsDataStream(i), type == "data") << i;
    }
    // Looks before reading, because first[t] would insert 0 for a missing type, and 0 is a valid
    // stream index. The counts use that same insertion on purpose: for a file with one audio
    // stream, count["video"] becomes 0 while firstOf("video") is -1.
    auto firstOf = [&](const char* t) { return first.count(t) ? first[t] : -1; };
    EXPECT_EQ(dec.VideoStreamCount(), count["video"]);
    EXPECT_EQ(dec.AudioStreamCount(), count["audio"]);
    EXPECT_EQ(dec.SubtitleStreamCount(), count["subtitle"]);
    EXPECT_EQ(dec.DataStreamCount(), count["data"]);
    EXPECT_EQ(dec.FirstVideoStreamIndex(), firstOf("video"));
    EXPECT_EQ(dec.FirstAudioStreamIndex(), firstOf("audio"));
    EXPECT_EQ(dec.FirstSubtitleStreamIndex(), firstOf("subtitle"));
    EXPECT_EQ(dec.FirstDataStreamIndex(), firstOf("data"));
    EXPECT_EQ(dec.ProgramCount(), probe["programs"].toArray().size());
    const QJsonObject format = probe["format"].toObject();
    EXPECT_EQ(dec.FormatName(), format["format_name"].toString().toStdString());
    EXPECT_EQ(dec.FormatLongName(), format["format_long_name"].toString().toStdString());
    // ffprobe writes the size as a JSON string, so it goes through toString first; reading it as a
    // number would give 0.
    EXPECT_EQ(dec.FileSize(), format["size"].toString().toLongLong());
    EXPECT_EQ(dec.FileName(), file.string());
}

TEST_F(DecoderTest, OpenedFilesMatchFfprobeCountsAndTypes)
{
    for (const auto& c : kOpenCases) {
        SCOPED_TRACE(c.name);
        const fs::path file = c.media();
        ASSERT_TRUE(dec.LoadFileEx(file.string(), c.format)) << dec.LastErrMsg();
        EXPECT_EQ(dec.ForceFormat(), c.format);
        ExpectCountsMatchProbe(dec, file);
        // The same decoder serves the next row, so state surviving the close would spoil more than
        // this case.
        dec.CloseFile();
        ExpectNoFile(dec);
    }
}

TEST_F(DecoderTest, AttachmentCountsAsStreamButInNoType)
{
    TempDir tmp;
    writeFile(tmp / "note.txt", "attached text\n");
    const fs::path mkv = tmp / "att.mkv";
    // Builds a Matroska file with one second of video as stream 0 and the text file attached as
    // stream 1. The MIME type is given because the muxer needs one for an attachment.
    const auto r = run({"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i",
                        "testsrc=size=64x48:rate=5:duration=1", "-attach", (tmp / "note.txt").string(),
                        "-metadata:s:t", "mimetype=text/plain", "-c:v", "ffv1", mkv.string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_TRUE(dec.LoadFile(mkv.string())) << dec.LastErrMsg();
    EXPECT_EQ(dec.StreamCount(), 2);
    // With two streams, the four type counts add up to 1: the video counts, the attachment falls
    // into none of them.
    EXPECT_EQ(dec.VideoStreamCount() + dec.AudioStreamCount() + dec.SubtitleStreamCount() + dec.DataStreamCount(), 1);
    EXPECT_FALSE(dec.IsDataStream(1));
    // The description has no word of its own for an attachment and begins with "Data", although
    // IsDataStream has just denied that type for the same index.
    EXPECT_TRUE(dec.ExtractStreamMetadata(1).starts_with("Data|1|")) << dec.ExtractStreamMetadata(1);
}

// ---------------------------------------------------------------------------------------
// Forced formats and failed opens.

TEST_F(DecoderTest, ForcedFormatOpensWhatProbingCannot)
{
    const fs::path raw = mediaRawYuvUnknownName();
    // Without the format FFmpeg refuses the file.
    EXPECT_FALSE(dec.LoadFile(raw.string()));
    ExpectNoFile(dec);

    // Raw video has no header, so picture size, pixel format and rate must come from outside; a
    // 64x48 yuv420p frame is 64 * 48 * 3 / 2 = 4608 bytes, and without these values the demuxer
    // cannot cut the file into frames. They are set right before the open because options last for
    // one open.
    ASSERT_TRUE(dec.DefaultOptions("-video_size 64x48 -pixel_format yuv420p -framerate 10"));
    ASSERT_TRUE(dec.LoadFileEx(raw.string(), "rawvideo")) << dec.LastErrMsg();
    EXPECT_EQ(dec.FormatName(), "rawvideo");
    EXPECT_EQ(dec.ForceFormat(), "rawvideo");
    EXPECT_EQ(dec.VideoCodecID(), AV_CODEC_ID_RAWVIDEO);
    const TVideoStreamInfo v = dec.FirstVideoStreamInfo();
    EXPECT_EQ(v.Width, 64);
    EXPECT_EQ(v.Height, 48);
    EXPECT_EQ(v.PixFmt, AV_PIX_FMT_YUV420P);
    // The retry context answers to the read timeout like the first one.
    EXPECT_EQ(dec.FileHandle()->interrupt_callback.opaque, static_cast<void*>(&dec));
    EXPECT_NE(dec.FileHandle()->interrupt_callback.callback, nullptr);
}

// A file FFmpeg recognises keeps its own format, but its first video stream is decoded as
// the named format's codec; a format whose codec is no video codec leaves it alone.
TEST_F(DecoderTest, NamedFormatDecidesTheFirstVideoStreamsCodec)
{
    ASSERT_TRUE(dec.LoadFileEx(mediaMp4H264().string(), "mpegvideo")) << dec.LastErrMsg();
    EXPECT_EQ(dec.FormatName(), "mov,mp4,m4a,3gp,3g2,mj2");
    EXPECT_EQ(dec.ForceFormat(), "mpegvideo");
    // The override is written into the stream's own codec parameters, which is why both the
    // decoder's getter and the raw context are checked. The audio stream next to it has to keep
    // AAC.
    EXPECT_EQ(dec.VideoCodecID(), AV_CODEC_ID_MPEG1VIDEO);
    EXPECT_EQ(dec.FileHandle()->streams[dec.FirstVideoStreamIndex()]->codecpar->codec_id, AV_CODEC_ID_MPEG1VIDEO);
    EXPECT_EQ(dec.FileHandle()->streams[dec.FirstAudioStreamIndex()]->codecpar->codec_id, AV_CODEC_ID_AAC);

    // "ac3" names an audio codec, so the video stream stays H.264. It also shows that the MPEG-1
    // choice of the open before does not carry over to the next one.
    ASSERT_TRUE(dec.LoadFileEx(mediaMp4H264().string(), "ac3")) << dec.LastErrMsg();
    EXPECT_EQ(dec.FileHandle()->streams[dec.FirstVideoStreamIndex()]->codecpar->codec_id, AV_CODEC_ID_H264);

    ASSERT_TRUE(dec.LoadFileEx(mediaRawH264().string(), "h264")) << dec.LastErrMsg();
    EXPECT_EQ(dec.FormatName(), "h264");
    EXPECT_EQ(dec.FileHandle()->streams[0]->codecpar->codec_id, AV_CODEC_ID_H264);
}

TEST_F(DecoderTest, FileWithoutStreamsIsReopenedWithTheNamedFormat)
{
    // A metadata header in front of an H.264 stream: probing finds metadata and no stream.
    TempDir tmp;
    const fs::path file = tmp / "combo.bin";
    writeFile(file, ";FFMETADATA1\ntitle=nothing here\n" + readFile(mediaRawH264()));
    // Makes sure of the starting condition: if probing already found a stream here, the open below
    // would succeed at the first try and the second attempt would go untested.
    ASSERT_EQ(ffprobe({"-show_format"}, file).object()["format"].toObject()["nb_streams"].toInt(), 0);

    // The named format is tried on a fresh context; the first one is closed (LeakSanitizer
    // watches this) and the stream keeps the codec the demuxer gave it.
    ASSERT_TRUE(dec.LoadFileEx(file.string(), "h264")) << dec.LastErrMsg();
    EXPECT_EQ(dec.FormatName(), "h264");
    EXPECT_EQ(dec.StreamCount(), 1);
    EXPECT_EQ(dec.FirstVideoStreamInfo().Width, 160);
    EXPECT_EQ(dec.VideoCodecID(), AV_CODEC_ID_H264);
    EXPECT_EQ(dec.FileHandle()->interrupt_callback.opaque, static_cast<void*>(&dec));
}

TEST_F(DecoderTest, FailedOpensReportAndLeaveNoFile)
{
    // A file is opened first so that the failing open has something to drop; ExpectNoFile
    // afterwards shows that the old file does not stay behind as if it were the result.
    ASSERT_TRUE(dec.LoadFile(mediaWav().string()));
    EXPECT_FALSE(dec.LoadFileEx(mediaWav().string(), "nosuchformat"));
    EXPECT_EQ(dec.LastErrMsg(), "Unknown input format: nosuchformat");
    ExpectNoFile(dec);

    TempDir tmp;
    const std::string missing = (tmp / "missing.mp4").string();
    EXPECT_FALSE(dec.LoadFile(missing));
    // The message is the name as it was passed, a colon and the system's error text, so callers
    // can show it without adding the path.
    EXPECT_EQ(dec.LastErrMsg(), missing + ": No such file or directory");
    ExpectNoFile(dec);
    EXPECT_FALSE(dec.LoadFileEx(missing, "h264"));
    ExpectNoFile(dec);

    // Without a file the queries do not throw: type checks give false and set the message, texts
    // come back empty. The size text is the exception, since it formats the -1 of FileSize and so
    // reads "-1 Byte".
    EXPECT_FALSE(dec.IsVideoStream(0));
    EXPECT_EQ(dec.LastErrMsg(), "file not loaded.");
    EXPECT_EQ(dec.FormatName(), "");
    EXPECT_EQ(dec.FileInfoText(), "");
    EXPECT_EQ(dec.ExtractStreamMetadata(0), "");
    EXPECT_EQ(dec.ExtractFileSize(), "-1 Byte");
}

// A name is a path, whatever it holds: "a:b.mp4" is a file, not the protocol "a", for
// the decoder as for the transcoder; a missing one is reported missing.
TEST_F(DecoderTest, NamesWithAColonOpenAsFiles)
{
    TempDir tmp;
    fs::copy_file(mediaMp4H264(), tmp / "a:b.mp4");
    const fs::path before = fs::current_path();
    fs::current_path(tmp.path());
    // Restores the working directory on each way out, including an ASSERT that returns early. It
    // is declared after tmp and so destroyed before it, which means the process has left the
    // temporary directory by the time that one is cleaned up.
    struct Back {
        fs::path p;
        ~Back() { fs::current_path(p); }
    } back{before};
    // The bare name is the hard case, because it starts with "a:" just as a protocol would. In the
    // absolute path a slash comes before the colon, so it serves as the comparison.
    for (const std::string& name : {std::string("a:b.mp4"), (tmp / "a:b.mp4").string()}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(dec.LoadFile(name)) << dec.LastErrMsg();
        EXPECT_EQ(dec.FileName(), name);
        EXPECT_EQ(dec.FileSize(), static_cast<int64_t>(fs::file_size(tmp / "a:b.mp4")));
        EXPECT_TRUE(dec.LoadFileQV(name, "", false)) << dec.LastErrMsg();
    }
    // The missing name also has the form of a protocol prefix, yet the error must speak of a file
    // and not of an unknown protocol.
    EXPECT_FALSE(dec.LoadFile("c:d.mp4"));
    EXPECT_EQ(dec.LastErrMsg(), "c:d.mp4: No such file or directory");
}

// OnBeforeFindStreamInfo on the main thread, asked for by an opener on a worker: its
// exception comes back to the opener (never into the event loop), and a main thread
// that waits for the opener instead of running events ends the open at its read
// timeout rather than in a deadlock.
TEST_F(DecoderTest, BeforeFindStreamInfoFromAWorkerNeitherDeadlocksNorLeaksExceptions)
{
    // QCoreApplication keeps referring to argc and argv, so they are declared before it and
    // outlive it. The object itself is needed for the events that bring the handler to this
    // thread.
    int argc = 1;
    char name[] = "test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    const auto mainId = std::this_thread::get_id();
    const std::string file = mediaMp4H264().string();

    std::thread::id ranOn;
    dec.SetOnBeforeFindStreamInfo([&](TCustomDecoder*, AVFormatContext*) {
        ranOn = std::this_thread::get_id();
        throw std::runtime_error("handler refused");
    });
    // Atomic because the main thread polls it while the opener runs. The string caught needs no
    // such care, as it is read after join.
    std::atomic<bool> done{false};
    std::string caught;
    std::thread opener([&] {
        try {
            dec.LoadFile(file);
        } catch (const std::runtime_error& e) {
            caught = e.what();
        }
        // Set after the catch, so the loop on the main thread ends whether LoadFile returns or
        // throws the expected type. An exception of another type would leave the thread function
        // and terminate the process.
        done = true;
    });
    // The main thread has to run events here: the handler is called from them while the opener is
    // still inside LoadFile. Joining at once would lead to the situation tested further down.
    while (!done)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    opener.join();
    EXPECT_EQ(ranOn, mainId);
    EXPECT_EQ(caught, "handler refused");
    ExpectNoFile(dec);

    // The main thread joins the opener: no event runs, the open gives up.
    bool ran = false;
    dec.SetOnBeforeFindStreamInfo([&](TCustomDecoder*, AVFormatContext*) { ran = true; });
    // This timeout is what ends the second open, since nobody runs the handler the opener is
    // waiting for.
    dec.SetReadTimeout(200);
    bool opened = true;
    const auto start = std::chrono::steady_clock::now();
    std::thread blocked([&] { opened = dec.LoadFile(file); });
    blocked.join();
    // A real deadlock would hang in join and never get here, so this bound catches an open that
    // does end but far too late. Five seconds leave room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(opened);
    EXPECT_FALSE(ran);
    // "Immediate exit requested" is FFmpeg's text for AVERROR_EXIT, the code for an operation
    // stopped from outside, so giving up looks the same as an interrupted read.
    EXPECT_EQ(dec.LastErrMsg(), file + ": Immediate exit requested");
    ExpectNoFile(dec);
    // Gives a call that was left in the queue its chance to run, without which the check after it
    // would prove nothing.
    QCoreApplication::processEvents();
    EXPECT_FALSE(ran);  // withdrawn: it does not run late either
}

TEST_F(DecoderTest, OpenersSetProbeSizeAndFlagsBeforeProbing)
{
    struct Seen {
        int64_t probesize = -1;
        int flags = 0;
    } seen;
    // The handler is called between opening the input and probing its streams, the one moment at
    // which the values the probe is going to use can be read from the context.
    dec.SetOnBeforeFindStreamInfo([&](TCustomDecoder*, AVFormatContext* ctx) {
        seen.probesize = ctx->probesize;
        seen.flags = ctx->flags;
    });
    const std::string file = mediaMp4H264().string();
    // Each row pairs an opener with the values its context must show. Naming a format adds the
    // non-blocking flag but keeps the small probe size, as with "mov"; LoadFileQV sets both the
    // flag and the large size, even without a format.
    struct {
        std::function<bool()> open;
        int64_t probesize;
        bool nonblock;
    } cases[] = {
        {[&] { return dec.LoadFile(file); }, 320, false},
        {[&] { return dec.LoadFileEx(file, ""); }, 320, false},
        {[&] { return dec.LoadFileEx(file, "mov"); }, 320, true},
        {[&] { return dec.LoadFileQV(file, "", true); }, 5000000, true},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(cases[i].open()) << dec.LastErrMsg();
        EXPECT_EQ(seen.probesize, cases[i].probesize);
        EXPECT_EQ((seen.flags & AVFMT_FLAG_NONBLOCK) != 0, cases[i].nonblock);
    }
    EXPECT_TRUE(dec.SideData());
    // A program sharing this build opens as the overlay does when it asks to.
    EXPECT_FALSE(dec.OverlayOpening());
    dec.SetOverlayOpening(true);
    // Goes over the first three openers only. LoadFileQV already had these values without the
    // switch, so the others are now expected to match what it did.
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(cases[i].open()) << dec.LastErrMsg();
        EXPECT_EQ(seen.probesize, 5000000);
        EXPECT_NE(seen.flags & AVFMT_FLAG_NONBLOCK, 0);
    }
}

TEST_F(DecoderTest, AdoptedContextIsNeverClosedByTheDecoder)
{
    AVFormatContext* raw = nullptr;
    ASSERT_EQ(avformat_open_input(&raw, mediaMp4H264().c_str(), nullptr, nullptr), 0);
    // Ownership passes to the smart pointer right after the open, so an ASSERT that returns early
    // still closes the context.
    AVFormatContextPtr ctx(raw);
    ASSERT_GE(avformat_find_stream_info(ctx.get(), nullptr), 0);
    dec.SetFileHandle(ctx.get());
    // Setting the same handle again must be harmless: if the decoder released the old handle
    // before taking the new one, it would keep a dead pointer here.
    dec.SetFileHandle(ctx.get());
    EXPECT_EQ(dec.FileHandle(), ctx.get());
    EXPECT_EQ(dec.StreamCount(), 2);
    EXPECT_EQ(dec.FirstAudioStreamIndex(), 1);
    ASSERT_TRUE(dec.LoadFile(mediaWav().string()));  // closes nothing it does not own
    // Reads through the test's own pointer after the decoder has moved on to another file. Had
    // LoadFile closed the adopted context, this would touch freed memory, which a sanitizer run
    // reports.
    EXPECT_EQ(ctx->nb_streams, 2u);
    dec.SetFileHandle(ctx.get());
    dec.CloseFile();
    ExpectNoFile(dec);
    EXPECT_EQ(ctx->nb_streams, 2u);  // still open and usable; ctx closes it
}

// ---------------------------------------------------------------------------------------
// Options and the interrupt callback.

TEST_F(DecoderTest, DefaultOptionsRouteKnownNamesAndReportTheRest)
{
    LogCapture log;
    EXPECT_TRUE(dec.DefaultOptions(""));
    // The text mixes a word without a dash, a known pair, an unknown pair and a lone dash. The
    // false result stands for the text as a whole, while the log tells the general parse error
    // from the unknown pair, which is named with its value.
    EXPECT_FALSE(dec.DefaultOptions("stray -threads 2 -nosuchoption 1 -"));
    EXPECT_TRUE(log.Has(llInfo, "ParseOptions: stray -threads 2 -nosuchoption 1 -"));
    EXPECT_TRUE(log.Has(llError, "Invalid option found while parsing options, ignore"));
    EXPECT_TRUE(log.Has(llError, "Invalid option -nosuchoption 1 for FFDecoder, ignore"));

    // A format option that the opened format does not have is reported, the open goes on.
    ASSERT_TRUE(dec.DefaultOptions("-video_size 64x48 -sws_flags lanczos"));
    ASSERT_TRUE(dec.LoadFile(mediaMp4H264().string())) << dec.LastErrMsg();
    EXPECT_TRUE(log.Has(llError, "Option video_size not found, ignored."));
    EXPECT_EQ(dec.SwsFlags(), SWS_LANCZOS);
    // Options last for one open only.
    ASSERT_TRUE(dec.LoadFile(mediaMp4H264().string()));
    EXPECT_EQ(dec.SwsFlags(), SWS_BICUBIC);
    // A second decoder starts with the default scaler as well, so the earlier option must not have
    // been kept anywhere the two share.
    TFFDecoder fresh;
    ASSERT_TRUE(fresh.LoadFile(mediaMp4H264().string()));
    EXPECT_EQ(fresh.SwsFlags(), SWS_BICUBIC);
}

// A backslash is special only in front of a quote: c:\dir\x stays as it is, a\"b gives a"b, and in
// "a\\" b the two backslashes become one while the quote closes, so b is a word of its own. Inside
// quotes a doubled quote gives one, and an empty pair of quotes is still an empty word.
TEST(DecoderOptionText, SplitsByWindowsCommandLineRules)
{
    const struct {
        const char* text;
        std::vector<std::string> words;
    } cases[] = {
        {"-a 1  -b\t2", {"-a", "1", "-b", "2"}},
        {"-metadata \"title=a b\"", {"-metadata", "title=a b"}},
        {"-x \"\"", {"-x", ""}},
        {R"(-p a\"b)", {"-p", "a\"b"}},
        {R"(-p "a\\" b)", {"-p", "a\\", "b"}},
        {R"(-p c:\dir\x)", {"-p", "c:\\dir\\x"}},
        {R"(-p "say ""hi""")", {"-p", "say \"hi\""}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ffdecode_text::SplitCommandLine(c.text), c.words) << c.text;
}

TEST_F(DecoderTest, InterruptCallbackHonoursTimeoutAndCancel)
{
    LogCapture log;
    dec.SetReadTimeout(1000);
    // The last read is a time in microseconds on the clock of av_gettime_relative, so the tests
    // move it instead of waiting. A result of 1 tells FFmpeg to abort the blocking call, 0 lets it
    // go on.
    dec.SetLastRead(av_gettime_relative());
    EXPECT_EQ(dec.InterruptCallback(), 0);
    // Puts the last read five seconds into the past, well beyond the timeout.
    dec.SetLastRead(av_gettime_relative() - 5'000'000);
    EXPECT_EQ(dec.InterruptCallback(), 1);
    EXPECT_TRUE(log.Has(llInfo, "connecting/reading timeout"));
    // A last read of 0 is the mark for cancelling. It gives 1 like a timeout but is logged as
    // canceled, so the two can be told apart.
    dec.SetLastRead(0);
    EXPECT_EQ(dec.InterruptCallback(), 1);
    EXPECT_TRUE(log.Has(llInfo, "connecting/reading canceled"));
    // A last read in the far future means that no time has passed, so the timeout cannot strike.
    dec.SetLastRead(INT64_MAX);
    EXPECT_EQ(dec.InterruptCallback(), 0);
    dec.SetLastRead(0);
    // A read timeout of 0 switches the check off altogether: even the cancel mark set just before,
    // which gave 1 a few steps earlier, now gives 0.
    dec.SetReadTimeout(0);
    EXPECT_EQ(dec.InterruptCallback(), 0);
}

// ---------------------------------------------------------------------------------------
// Stream descriptions against ffprobe.

std::vector<std::string> SplitText(const std::string& s, const std::string& sep)
{
    std::vector<std::string> out;
    size_t pos = 0;
    for (;;) {
        const size_t e = s.find(sep, pos);
        if (e == std::string::npos) {
            out.push_back(s.substr(pos));
            return out;
        }
        out.push_back(s.substr(pos, e - pos));
        pos = e + sep.size();
    }
}

// Stream lines of ffprobe's dump: index -> the text after "Stream #0:N...: ".
std::map<int, std::string> ProbeStreamLines(const fs::path& file)
{
    std::map<int, std::string> out;
    // ffprobe prints this dump to its error output, which is why r.err is read although the run is
    // no failure.
    const auto r = run({"ffprobe", "-hide_banner", file.string()});
    std::istringstream in(r.err);
    std::string line;
    while (std::getline(in, line)) {
        const auto at = line.find("Stream #0:");
        // Accepts the marker only when nothing but spaces stands before it, so a metadata value
        // that happens to contain "Stream #0:" is not taken for a stream.
        if (at == std::string::npos || line.find_first_not_of(' ') != at)
            continue;
        // "Stream #0:" is 10 characters long, and atoi stops at the first non-digit, so "Stream
        // #0:1[0x2](und): Audio: aac" gives index 1. The search for a colon followed by a space
        // then passes over the one in "#0:1" and leaves "Audio: aac".
        const int idx = std::atoi(line.c_str() + at + 10);
        const auto colon = line.find(": ", at);
        if (colon != std::string::npos)
            out[idx] = line.substr(colon + 2);
    }
    return out;
}

// "X fps", "X tbr", "X tbn" of each stream line of ffprobe's dump.
std::map<int, std::map<std::string, std::string>> DumpRates(const fs::path& file)
{
    std::map<int, std::map<std::string, std::string>> out;
    for (const auto& [idx, rest] : ProbeStreamLines(file))
        for (const auto& tok : SplitText(rest, ", "))
            for (const char* unit : {"fps", "tbr", "tbn"}) {
                const auto pos = tok.find(std::string(" ") + unit);
                // The piece must begin with a digit, which keeps out other texts that contain a
                // unit. Only what stands before the unit is stored, so "90k tbn (default)" gives
                // "90k" under "tbn".
                if (pos != std::string::npos && pos > 0 && std::isdigit(static_cast<unsigned char>(tok[0])))
                    out[idx][unit] = tok.substr(0, pos);
            }
    return out;
}

// Brings strings and whole numbers to one text form, so a width of 64 becomes "64" and compares
// with a description field. The absent value stands for a missing key only; a present but empty
// string stays empty.
std::string Str(const QJsonObject& o, const char* key, const std::string& absent = "")
{
    if (!o.contains(key))
        return absent;
    const QJsonValue v = o[key];
    return v.isString() ? v.toString().toStdString() : std::to_string(v.toInt());
}

void ExpectDescriptionsMatchProbe(TCustomDecoder& dec, const fs::path& file)
{
    const QJsonArray streams = ffprobe({"-show_streams"}, file).object()["streams"].toArray();
    const auto rates = DumpRates(file);
    for (int i = 0; i < streams.size(); ++i) {
        SCOPED_TRACE("stream " + std::to_string(i));
        const QJsonObject s = streams[i].toObject();
        const std::string desc = dec.ExtractStreamMetadata(i);
        const TDescription parsed = ParseDescription(desc);
        ASSERT_TRUE(parsed.hasMetadata) << desc;
        const auto& f = parsed.fields;
        const std::string type = Str(s, "codec_type");
        // The first 16 fields are common to the stream types; video adds 10 and audio adds 3. The
        // exact count is asserted because the checks below go by position, and one field too few
        // would shift or overrun them.
        const size_t expectedFields = type == "video" ? 26 : type == "audio" ? 19 : 16;
        ASSERT_EQ(f.size(), expectedFields) << desc;

        const std::map<std::string, std::string> typeWord{
            {"video", "Video"}, {"audio", "Audio"}, {"subtitle", "Subtitle"}};
        EXPECT_EQ(f[0], typeWord.count(type) ? typeWord.at(type) : "Data");
        EXPECT_EQ(f[1], std::to_string(i));
        EXPECT_EQ(f[2] + "/" + f[3], Str(s, "time_base"));
        EXPECT_EQ(f[4], Str(s, "codec_name", "none"));
        const std::string profile = Str(s, "profile");
        // A profile without a name is reported by ffprobe as "unknown" or as a bare number, which
        // gives no text to compare with, so those cases are passed over.
        if (!profile.empty() && profile != "unknown" && !std::isdigit(static_cast<unsigned char>(profile[0]))) {
            EXPECT_EQ(f[5], profile);
        }
        EXPECT_EQ(f[6], Str(s, "codec_tag_string"));
        // Compared as values because the padding differs: for a tag of 0 ffprobe writes "0x0000",
        // the decoder "0x00000000". The length check afterwards pins down the decoder's form, "0x"
        // and eight digits.
        EXPECT_EQ(std::stoul(f[7], nullptr, 16), std::stoul(Str(s, "codec_tag"), nullptr, 16));
        EXPECT_EQ(f[7].size(), 10u);
        // Whole kilobits, cut and not rounded: 128900 gives "128 kb/s". A stream without a known
        // bit rate reads "0 kb/s".
        EXPECT_EQ(f[8], std::to_string(std::stoll(Str(s, "bit_rate", "0")) / 1000) + " kb/s");
        if (type == "video") {
            // The space at the end belongs to the field: the rate is formatted with an empty unit,
            // and the gap in front of the unit remains, as in "25 ".
            EXPECT_EQ(f[9], rates.at(i).at("tbr") + " ");
            EXPECT_EQ(f[10], rates.at(i).at("tbn") + " ");
        }
        const std::string start = Str(s, "start_time");
        // An unknown start leaves the first field empty but puts "0" in the second, so a reader
        // who needs to know whether there is a start has to look at the first.
        if (start.empty()) {
            EXPECT_EQ(f[12], "");
            EXPECT_EQ(f[13], "0");
        } else {
            // Compared as numbers, because the same time can be written with different digits,
            // such as 0.08 and 0.080000.
            EXPECT_NEAR(std::stod(f[12]), std::stod(start), 1e-6);
            EXPECT_NEAR(std::stod(f[13]), std::stod(start), 1e-6);
        }
        const std::string duration = Str(s, "duration");
        if (duration.empty()) {
            EXPECT_EQ(f[14], "");
            EXPECT_EQ(f[15], "0");
        } else {
            const double d = std::stod(duration);
            EXPECT_NEAR(std::stoll(f[15]) / 1e6, d, 1e-6);
            // Rounds to milliseconds once and splits the result afterwards, so a carry reaches the
            // higher units. 3723.456 s gives 3723456 ms: 1 hour, 62 % 60 = 2 minutes, 3723 % 60 =
            // 3 seconds and 456, written "01:02:03.456".
            const long long ms = std::llround(d * 1000);
            char expect[32];
            std::snprintf(expect, sizeof expect, "%02lld:%02lld:%02lld.%03lld", ms / 3600000, ms / 60000 % 60,
                          ms / 1000 % 60, ms % 1000);
            EXPECT_EQ(f[14], expect);
        }
        if (type == "video") {
            const std::string avg = Str(s, "avg_frame_rate");
            // Without an average rate the field falls back to a plain "25", with no space behind
            // it; a known rate keeps the space, like the other rate fields.
            EXPECT_EQ(f[16], avg == "0/0" ? "25" : rates.at(i).at("fps") + " ");
            EXPECT_EQ(f[17], Str(s, "pix_fmt"));
            EXPECT_EQ(f[18], Str(s, "color_range", "unknown"));
            EXPECT_EQ(f[19], Str(s, "color_space", "unknown"));
            EXPECT_EQ(f[20], Str(s, "color_transfer", "unknown"));
            EXPECT_EQ(f[21], Str(s, "color_primaries", "unknown"));
            EXPECT_EQ(f[22], Str(s, "width"));
            EXPECT_EQ(f[23], Str(s, "height"));
            // ffprobe leaves the ratios out when the sample ratio is unknown, and then there is
            // nothing to compare with.
            if (s.contains("sample_aspect_ratio")) {
                EXPECT_EQ(f[24], Str(s, "sample_aspect_ratio"));
                EXPECT_EQ(f[25], Str(s, "display_aspect_ratio"));
            }
        } else if (type == "audio") {
            EXPECT_EQ(f[16], Str(s, "sample_rate"));
            const std::map<std::string, std::string> bits{{"u8", "8"},   {"u8p", "8"},   {"s16", "16"}, {"s16p", "16"},
                                                          {"s32", "32"}, {"s32p", "32"}, {"flt", "32"}, {"fltp", "32"},
                                                          {"dbl", "64"}, {"dblp", "64"}};
            const std::string fmt = Str(s, "sample_fmt");
            // Sample formats outside the table are expected as "-1", and planar formats have the
            // same width as their packed forms.
            EXPECT_EQ(f[17], bits.count(fmt) ? bits.at(fmt) : "-1");
            EXPECT_EQ(f[18], Str(s, "channels"));
        }
        // Metadata: every tag but the language, one "key: value" line each.
        std::set<std::string> expectLines;
        const QJsonObject tags = s["tags"].toObject();
        for (auto it = tags.begin(); it != tags.end(); ++it)
            if (it.key() != "language")
                expectLines.insert(it.key().toStdString() + ": " + it.value().toString().toStdString());
        const auto got = SplitLines(parsed.metadata);
        std::set<std::string> gotLines(got.begin(), got.end());
        for (const auto& l : expectLines)
            EXPECT_TRUE(gotLines.count(l)) << l << " in " << parsed.metadata;
        // Together with the loop above this makes the two sets equal: each expected line is
        // present and the sizes agree, so no extra line can hide. Order is left open, since the
        // JSON object does not keep that of the file.
        EXPECT_EQ(gotLines.size(), expectLines.size()) << parsed.metadata;
    }
}

TEST_F(DecoderTest, StreamDescriptionsMatchFfprobeFieldByField)
{
    for (const auto& c : kOpenCases) {
        SCOPED_TRACE(c.name);
        const fs::path file = c.media();
        // LoadFileQV probes with the large size rather than the 320 of LoadFile, so the streams
        // are examined far enough to be compared with ffprobe's own findings.
        ASSERT_TRUE(dec.LoadFileQV(file.string(), c.format, false)) << dec.LastErrMsg();
        ExpectDescriptionsMatchProbe(dec, file);
    }
}

TEST_F(DecoderTest, SeparatorsInsideTextsNeverMoveTheFields)
{
    ASSERT_TRUE(dec.LoadFile(mediaMovSubtitleData().string())) << dec.LastErrMsg();
    const int audio = dec.FirstAudioStreamIndex();
    // The handler name holds "|" and "~": the metadata after the first "~" keeps them as
    // they are.
    const std::string desc = dec.ExtractStreamMetadata(audio);
    TDescription d = ParseDescription(desc);
    EXPECT_EQ(d.fields.size(), 19u) << desc;
    EXPECT_NE(d.metadata.find("handler_name: Sound|Handler~2\r\n"), std::string::npos) << d.metadata;

    // A codec tag made of separator and quote bytes is enclosed in quotes, and one with a
    // zero byte names it.
    AVCodecParameters* par = dec.FileHandle()->streams[dec.FirstVideoStreamIndex()]->codecpar;
    // The tag is written straight into the open context, since no ordinary file would carry one
    // like it. MKTAG puts the first character into the lowest byte: 0x61, 0x7C, 0x7E and 0x22
    // become 0x227E7C61.
    par->codec_tag = MKTAG('a', '|', '~', '"');
    const std::string quoted = dec.ExtractStreamMetadata(dec.FirstVideoStreamIndex());
    EXPECT_NE(quoted.find("|\"a|~\"\"\"|0x227E7C61|"), std::string::npos) << quoted;
    d = ParseDescription(quoted);
    ASSERT_EQ(d.fields.size(), 26u);
    EXPECT_EQ(d.fields[6], "a|~\"");
    EXPECT_EQ(d.fields[7], "0x227E7C61");
    par->codec_tag = MKTAG('a', 'v', 'c', 0);
    // Plain splitting is enough here: the new tag "avc[0]" has no separator and so needs no
    // quotes, and the part behind the first "~" is cut off before the fields are counted.
    auto f = Split(Split(dec.ExtractStreamMetadata(dec.FirstVideoStreamIndex()), '~')[0], '|');
    EXPECT_EQ(f[6], "avc[0]");

    // A picture without a size gives ratios, not a division by zero.
    par->width = 0;
    par->height = 0;
    f = Split(Split(dec.ExtractStreamMetadata(dec.FirstVideoStreamIndex()), '~')[0], '|');
    ASSERT_EQ(f.size(), 26u);
    EXPECT_EQ(f[25], "0:1");
}

// ---------------------------------------------------------------------------------------
// The file dump against ffprobe's.

TEST_F(DecoderTest, FileInfoTextFollowsFfmpegsDump)
{
    for (const auto& c : kOpenCases) {
        SCOPED_TRACE(c.name);
        const fs::path file = c.media();
        ASSERT_TRUE(dec.LoadFileQV(file.string(), c.format, false)) << dec.LastErrMsg();
        const std::string text = dec.FileInfoText();
        ASSERT_TRUE(text.ends_with("\r\n"));
        const auto lines = SplitLines(text);
        const QJsonObject format = ffprobe({"-show_format"}, file).object()["format"].toObject();
        EXPECT_EQ(lines[0], "File Name: " + file.string());
        EXPECT_EQ(lines[1], "Format Name: " + Str(format, "format_name"));
        EXPECT_EQ(lines[2], "Format Long Name: " + Str(format, "format_long_name"));
        EXPECT_EQ(lines[3], "File Size: " + ffdecode_text::FormatSize(std::stoll(Str(format, "size"))));

        const auto probeLines = ProbeStreamLines(file);
        int streamsSeen = 0;
        for (const auto& l : lines) {
            if (!l.starts_with("  Stream #"))
                continue;
            ++streamsSeen;
            // "  Stream #" is 10 characters long, so the number starts right there. Our lines have
            // no "0:" for the file in front of the index, unlike ffprobe's.
            const int idx = std::atoi(l.c_str() + 10);
            const auto colon = l.find(": ");
            ASSERT_NE(colon, std::string::npos) << l;
            // Ours adds the codec time base, start and duration to what ffmpeg prints.
            std::vector<std::string> kept;
            for (const auto& tok : SplitText(l.substr(colon + 2), ", ")) {
                if (tok.starts_with("start: ") || tok.starts_with("duration: "))
                    continue;
                const auto tbc = tok.find(" tbc");
                if (tbc != std::string::npos && std::isdigit(static_cast<unsigned char>(tok[0]))) {
                    // The codec time base can be the last rate on the line, and what follows it
                    // belongs to the stream. From "12800 tbn, 25 tbc (default)" the remainder "
                    // (default)" is moved to the piece before, giving "12800 tbn (default)" as
                    // ffprobe prints it.
                    if (!kept.empty())
                        kept.back() += tok.substr(tbc + 4);
                    continue;
                }
                kept.push_back(tok);
            }
            std::string rest;
            for (size_t k = 0; k < kept.size(); ++k)
                rest += (k ? ", " : "") + kept[k];
            EXPECT_EQ(rest, probeLines.at(idx));
            // The stream's time base, num/den, stands before the first colon and so lies outside
            // the compared part; it is checked here on its own.
            EXPECT_NE(l.find(", " + std::to_string(dec.FileHandle()->streams[idx]->time_base.num) + "/" +
                             std::to_string(dec.FileHandle()->streams[idx]->time_base.den) + ": "),
                      std::string::npos)
                << l;
        }
        // Guards the loop above, which would pass without a single comparison if no line had the
        // expected beginning.
        EXPECT_EQ(streamsSeen, dec.StreamCount());
    }
}

TEST_F(DecoderTest, FileTextsAndMetadata)
{
    const fs::path file = mediaMp4H264();
    ASSERT_TRUE(dec.LoadFile(file.string()));
    const QJsonObject format = ffprobe({"-show_format"}, file).object()["format"].toObject();
    EXPECT_EQ(dec.ExtractFileBitrate(), std::to_string(std::stoll(Str(format, "bit_rate")) / 1000) + " kb/s");
    EXPECT_EQ(dec.ExtractFileHandleStartTime(), Str(format, "start_time"));
    EXPECT_EQ(dec.ExtractFileSize(), ffdecode_text::FormatSize(std::stoll(Str(format, "size"))));
    const long long ms = std::llround(std::stod(Str(format, "duration")) * 1000);
    char dur[32];
    // Hours and minutes are fixed at zero and the seconds are not reduced modulo 60, so this holds
    // as long as the clip is shorter than a minute.
    std::snprintf(dur, sizeof dur, "00:00:%02lld.%03lld", ms / 1000, ms % 1000);
    EXPECT_EQ(dec.ExtractFileHandleDuration(), dur);

    const std::string meta = dec.ExtractFileHandleMetadata();
    EXPECT_NE(meta.find("title: Clip|One~x\r\n"), std::string::npos) << meta;
    // A value with several lines goes on under its first one: 2 characters of indent and 16 for
    // the key make the 18 spaces before the colon. The plain metadata uses the same indent even
    // though its keys are not padded.
    EXPECT_NE(meta.find("comment: line1\r\n" + std::string(18, ' ') + ": line2\r\n"), std::string::npos) << meta;

    const std::string text = dec.FileInfoText();
    EXPECT_NE(text.find("\r\nMetadata:\r\n  major_brand     : "), std::string::npos) << text;
    EXPECT_NE(text.find("\r\n  title           : Clip|One~x\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  comment         : line1\r\n" + std::string(18, ' ') + ": line2\r\n"), std::string::npos);

    const TFileStreamInfo info = dec.FileStreamInfo();
    EXPECT_EQ(info.Title, "Clip|One~x");
    // The record keeps the value as stored, with a bare LF; the turn to CR LF and an aligned
    // second line belongs to the text forms only.
    EXPECT_EQ(info.Comment, "line1\nline2");
    EXPECT_EQ(info.Year, 0);
    EXPECT_NEAR(info.Duration / 1e6, std::stod(Str(format, "duration")), 1e-6);
    EXPECT_EQ(info.BitRate, std::stoll(Str(format, "bit_rate")));
}

TEST_F(DecoderTest, ProgramsAreListedWithTheirStreams)
{
    const fs::path file = mediaTsMpeg2();
    ASSERT_TRUE(dec.LoadFileQV(file.string(), "", false));
    const QJsonArray programs = ffprobe({"-show_programs"}, file).object()["programs"].toArray();
    ASSERT_EQ(dec.ProgramCount(), programs.size());
    const TAVProgram p = dec.Programs(0);
    EXPECT_EQ(p.id, programs[0].toObject()["program_id"].toInt());
    EXPECT_EQ(static_cast<int>(p.nb_stream_indexes), programs[0].toObject()["nb_streams"].toInt());
    const std::string text = dec.FileInfoText();
    // The program line keeps a space after the number, where FFmpeg's dump has room for a name;
    // the service name follows among the metadata.
    EXPECT_NE(text.find("\r\nProgram " + std::to_string(p.id) + " \r\n  Metadata:\r\n    service_name    : Service01"),
              std::string::npos)
        << text;
    // "No Program" is the heading for streams that belong to none, so it must be missing when the
    // program holds them all.
    EXPECT_EQ(text.find("No Program"), std::string::npos);

    // Two different failures: an index beyond the list of a file that has programs, and a file
    // without programs, where even index 0 is refused. Both give back a default record and explain
    // themselves through LastErrMsg.
    const TAVProgram none = dec.Programs(5);
    EXPECT_EQ(none.id, -1);
    EXPECT_EQ(dec.LastErrMsg(), "program index #5 is invalid.");
    ASSERT_TRUE(dec.LoadFile(mediaWav().string()));
    EXPECT_EQ(dec.Programs(0).discard, AVDISCARD_NONE);
    EXPECT_EQ(dec.LastErrMsg(), "no program found.");
}

TEST_F(DecoderTest, StreamRecordsMatchFfprobe)
{
    const fs::path file = mediaMp4H264();
    ASSERT_TRUE(dec.LoadFile(file.string()));
    const QJsonArray streams = ffprobe({"-show_streams"}, file).object()["streams"].toArray();
    const QJsonObject vs = streams[0].toObject();
    const QJsonObject as = streams[1].toObject();

    const TVideoStreamInfo v = dec.FirstVideoStreamInfo();
    // By default the name is the short codec name with the long one in brackets behind it;
    // SetGetLongCodecName(false) below reduces it to the short one.
    EXPECT_EQ(v.CodecName, Str(vs, "codec_name") + "(" + Str(vs, "codec_long_name") + ")");
    EXPECT_EQ(v.Language, "eng");
    EXPECT_EQ(v.Width, vs["width"].toInt());
    EXPECT_EQ(v.Height, vs["height"].toInt());
    EXPECT_EQ(std::to_string(v.SAR.num) + ":" + std::to_string(v.SAR.den), Str(vs, "sample_aspect_ratio"));
    EXPECT_EQ(std::to_string(v.DAR.num) + ":" + std::to_string(v.DAR.den), Str(vs, "display_aspect_ratio"));
    EXPECT_FLOAT_EQ(v.DisplayAspectRatio, 16.0f / 9.0f);
    EXPECT_EQ(std::to_string(v.FrameRate.num) + "/" + std::to_string(v.FrameRate.den), Str(vs, "avg_frame_rate"));
    EXPECT_STREQ(av_get_pix_fmt_name(static_cast<AVPixelFormat>(v.PixFmt)), Str(vs, "pix_fmt").c_str());
    // Duration counts in the stream's time base, as ffprobe's duration_ts does, while
    // DurationScaled is in microseconds and so is divided by 1e6 to get seconds.
    EXPECT_EQ(v.Duration, vs["duration_ts"].toInt());
    EXPECT_NEAR(v.DurationScaled / 1e6, std::stod(Str(vs, "duration")), 1e-6);
    EXPECT_EQ(v.BitRate, std::stoll(Str(vs, "bit_rate")));

    const TAudioStreamInfo a = dec.FirstAudioStreamInfo();
    EXPECT_EQ(a.Channels, as["channels"].toInt());
    EXPECT_EQ(a.SampleRate, std::stoi(Str(as, "sample_rate")));
    EXPECT_STREQ(av_get_sample_fmt_name(static_cast<AVSampleFormat>(a.SampleFormat)), Str(as, "sample_fmt").c_str());
    EXPECT_EQ(a.Language, "und");
    // The setting stays with the decoder across opens: the subtitle check further down expects the
    // bare "mov_text" because of it.
    dec.SetGetLongCodecName(false);
    EXPECT_EQ(dec.FirstAudioStreamInfo().CodecName, "aac");

    // Wrong requests give defaults and say why.
    const struct {
        // Each call checks the default record, and the message is read directly after it, before
        // another call can replace it. The three cases are a stream of another type, an index past
        // the end and a type the file does not have.
        std::function<void()> call;
        const char* message;
    } errors[] = {
        {[&] { EXPECT_EQ(dec.AudioStreamInfos(0).SampleRate, -1); }, "stream #0 is not audio stream."},
        {[&] { EXPECT_EQ(dec.VideoStreamInfos(9).Width, -1); }, "stream index #9 is invalid."},
        {[&] { EXPECT_EQ(dec.SubtitleStreamInfos(-1).SubFormat, -1); }, "no subtitle stream."},
    };
    for (const auto& e : errors) {
        e.call();
        EXPECT_EQ(dec.LastErrMsg(), e.message);
    }

    ASSERT_TRUE(dec.LoadFile(mediaMovSubtitleData().string()));
    const TSubtitleStreamInfo s = dec.FirstSubtitleStreamInfo();
    EXPECT_EQ(s.CodecName, "mov_text");
    EXPECT_EQ(s.SubFormat, 1);

    // A broken time base is repaired before it is used.
    AVStream* st = dec.FileHandle()->streams[dec.FirstVideoStreamIndex()];
    st->time_base = AVRational{0, 0};
    // Called for its side effect and not for its result: the repaired time base is written back
    // into the stream, where the next check finds it.
    dec.FirstVideoStreamInfo();
    EXPECT_EQ(st->time_base.den, 1);
}

// The cases sit at the borders: 1024 is still shown in bytes while 1536 / 1024 gives "1.50 KB",
// 90000 shortens to "90k" but 12800 does not, and small numbers go from 0.00005 to exponent form
// at "3E-6".
TEST(DecoderTexts, NumberTextsKeepFfmpegsLayout)
{
    using namespace ffdecode_text;
    // Durations are given in microseconds and rounded before they are split: 10123500 rounds up to
    // .124, and 3599999600, just short of an hour, carries through to "01:00:00.000". Timestamps
    // are scaled by their time base, so -135000 / 90000 is "-1.500000".
    const struct {
        std::string got, expected;
    } cases[] = {
        {FormatRate(24000.0 / 1001.0, ""), "23.98 "},
        {FormatRate(25, ""), "25 "},
        {FormatRate(90000, ""), "90k "},
        {FormatRate(12800, "tbn"), "12800 tbn"},
        {FormatRate(0.00001, "fps"), "0.0000 fps"},
        {FormatTimestamp(80000, AV_TIME_BASE_Q), "0.080000"},
        {FormatTimestamp(-135000, AVRational{1, 90000}), "-1.500000"},
        {FormatTimestamp(AV_NOPTS_VALUE, AV_TIME_BASE_Q), ""},
        {FormatDuration(10123456), "00:00:10.123"},
        {FormatDuration(10123500), "00:00:10.124"},
        {FormatDuration(3599999600), "01:00:00.000"},
        {FormatDuration(AV_NOPTS_VALUE), "N/A"},
        {FormatSize(-1), "-1 Byte"},
        {FormatSize(1024), "1024 Byte"},
        {FormatSize(1536), "1.50 KB"},
        {FormatSize(3 * 1048576LL), "3.00 MB"},
        {FormatSize(5 * 1073741824LL / 2), "2.50 GB"},
        {FormatFloat(0.08), "0.08"},
        {FormatFloat(-1.5), "-1.5"},
        {FormatFloat(0), "0"},
        {FormatFloat(0.021333), "0.021333"},
        {FormatFloat(0.00005), "0.00005"},
        {FormatFloat(0.000003), "3E-6"},
        {FormatFloat(-0.0000015), "-1.5E-6"},
        {FormatFloat(3600.04), "3600.04"},
        {FormatFloat(100), "100"},
        {FormatFloat(123456.000001), "123456.000001"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.expected);
}

}  // namespace
}  // namespace orvane
