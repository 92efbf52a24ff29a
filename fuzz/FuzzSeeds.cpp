// fuzz_seeds DIR: writes the starting corpus of every fuzz target into DIR/<target>/,
// each seed made by the project's own writers (the index, the source information, the
// sorted list, the LZMA2 and zlib packers, the WAV writer, the archiver), so that fuzzing
// starts from the forms the programs really store and exchange.

#include "CommonLibs.h"
#include "IntList.h"
#include "LZMA2.h"
#include "SourceFileInfo.h"
#include "SourceIndexer.h"
#include "StreamPath.h"
#include "WavWriter.h"
#include "YUVHandler.h"
#include "ZipArchiver.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

using namespace orvane;
namespace fs = std::filesystem;

namespace {

// Set once by main before any seed function runs. Seed and WaveSeeds both build their paths from
// it.
fs::path g_root;

// Writes bytes unchanged as DIR/target/name. The temporary stream is destroyed at the end of its
// statement, which flushes and closes the file, and a second call with the same target and name
// replaces the first file, so names have to differ within a target.
void Seed(const std::string& target, const std::string& name, const std::string& bytes)
{
    const fs::path dir = g_root / target;
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Copies the number's own memory, so the byte order is the machine's: on a little-endian one
// 90000000 (0x055D4A80) becomes 80 4A 5D 05 and four zero bytes.
std::string Le64(int64_t v)
{
    return std::string(reinterpret_cast<const char*>(&v), 8);
}

// The order matters: SourceInfoSeeds walks indexes 0 to 5 and picks entry 0 again by number, and
// entry 2 serves alone as a seed. The records differ on purpose in their empty fields, in a quoted
// field with the separator inside it, in text after a tilde and in a last record that stops early.
const char* const kDescriptions[] = {
    "Video|0|1|12800|h264|High|avc1|0x31637661|301 kb/s|25|12800|50|0.000000|0|00:00:02.005|2005000|25|yuv420p|tv|"
    "bt709|bt709|bt709|320|240|1:1|4:3~handler_name: VideoHandler",
    "Audio|1|1|44100|aac|LC|mp4a|0x6134706D|128 kb/s||44100||0.000000|0|00:00:02.000|2000000|44100|32|2~title: a|b",
    "Video|0|1|90000|mpeg2video|Main|[2][0][0][0]|0x00000002|0 kb/s|29.97|90k|59.94|00:00:01.400000|1.4|||29.97|"
    "yuv420p|tv|unknown|unknown|unknown|720|480|8:9|4:3",
    "Audio|1|1|90000|mp2||[3][0][0][0]|0x00000003|192 kb/s||90k||00:00:01.400000|1.4|||48000|32|2",
    "Subtitle|3|1|1000|subrip||\"a|\"\"b\"|0x00000000|0 kb/s||1k||0.000000|0|||",
    "Data|4|1|25",
};

// Ten frames per index in three variants: 0 is regular, 1 passes -1 in place of the rising second
// value, and 2 changes the picture from 320x240 to 160x120 from frame 6 on. Adding has to be
// closed with EndAdd before the index is saved.
void IndexSeeds()
{
    const char* types[] = {"I", "B", "B", "P", "SI", "P", "I", "P", "BI", "?"};
    for (int variant = 0; variant < 3; ++variant) {
        TSourceIndexer idx;
        for (int i = 0; i < 10; ++i) {
            const int w = variant == 2 && i > 5 ? 160 : 320;
            // Since 7 and 10 share no factor, (i * 7) % 10 visits each of 0 to 9 once: the fourth
            // value runs 0, 280, 160, 40 and so on, out of order but without repeats. The fifth
            // starts below zero, at -80 and -40, and the variant shifts the type table so that the
            // types fall on other frames.
            idx.AddFrame(0, variant == 1 ? -1 : 1000 * i, 100 + i, 40 * ((i * 7) % 10), 40 * i - 80, i, w, w * 3 / 4,
                         types[(i + variant) % 10]);
        }
        idx.EndAdd();
        TMemoryStream ms;
        idx.SaveToStream(ms);
        Seed("source_indexer", "index-" + std::to_string(variant), ms.Data());
    }
}

void SourceInfoSeeds()
{
    for (int variant = 0; variant < 3; ++variant) {
        TSourceFileInfo info(nullptr, "");
        info.SetQuickHash("5d41402abc4b2a76b9719d911017c592");
        info.SetFormatName("mov,mp4,m4a,3gp,3g2,mj2");
        info.SetMetadata("major_brand     : isom\r\ncreation_time: 2021-05-01T10:20:30.000000Z");
        info.SetlDuration(variant == 1 ? 0 : 2005000);
        info.SetFileSize(123456);
        // Variant 0 adds all six records, variant 1 leaves out 1 and 4, and variant 2 leaves out 0
        // and 3.
        for (int d = 0; d < 6; ++d)
            if ((d + variant) % 3 != 2 || variant == 0)
                info.AddStreamData(kDescriptions[d]);
        // Record 0 was left out by the loop for this variant, so here it comes after record 2,
        // which carries the same index 0.
        if (variant == 2)
            info.AddStreamData(kDescriptions[0]);  // two records with one stream index
        info.SortAdded();
        if (TSourceFileInfoStream* v = info.FirstVideoStream()) {
            v->AddPictureType("I", 320, 240);
            v->AddPictureType("P", 160, 120);
            v->AddPictureType("B", 320, 240);
        }
        TMemoryStream ms;
        info.SaveToStream(ms);
        Seed("source_file_info", "info-" + std::to_string(variant), ms.Data());
    }
    std::string all;
    for (const char* d : kDescriptions)
        all += std::string(d) + "\n";
    // The input is eight bytes of number followed by text lines. The number here equals the
    // 2005000 in the first record; the seed after it pairs a single record with a two-digit year.
    Seed("stream_description", "descriptions", Le64(2005000) + all + "creation_time: 2021-05-01T10:20:30Z");
    Seed("stream_description", "one", Le64(90000000) + kDescriptions[2] + "\ncreation_time: 21-05-01 10:20Z");
}

void PackedSeeds()
{
    // A fixed start value makes the generator give the same bytes on every run, so the corpus can
    // be reproduced.
    std::mt19937 rng(7);
    std::string mixed(30000, '\0');
    // Blocks of 300 bytes: the first of each three is random and hardly packs, while the other two
    // repeat a 12-letter text and pack well. One buffer thus holds both kinds of data.
    for (size_t i = 0; i < mixed.size(); ++i)
        mixed[i] = (i / 300) % 3 == 0 ? static_cast<char>(rng()) : "frame index "[i % 12];
    const std::string plains[] = {mixed, std::string(1 << 20, 'A'), "abcabcabcabcabcabcabcabcabc"};
    int n = 0;
    for (const std::string& plain : plains) {
        for (int level : {1, 9}) {
            std::vector<uint8_t> out;
            if (LZMA2CompressBuffer(plain.data(), static_cast<int64_t>(plain.size()), out, level) > 0) {
                const std::string packed(out.begin(), out.end());
                Seed("lzma2", "lzma2-" + std::to_string(n), packed);
                // The same packed bytes once more behind the mark, so that the target starts with
                // both forms it accepts.
                Seed("lzma2", "lzm2-" + std::to_string(n), "lzm2" + packed);
                ++n;
            }
        }
        // The counter is shared with the loop above: when both levels pack for every text, the
        // zlib seeds are numbered 2, 4 and 6.
        TMemoryStream src(plain), dst;
        CompressStreamZ(src, dst);
        Seed("zlib", "zlib-" + std::to_string(n), dst.Data());
    }
}

void ListAndStringSeeds()
{
    TIntList list;
    // The keys include a repeated 5, negative numbers and both ends of the 64-bit range, in no
    // sorted order.
    for (int64_t v : {int64_t(5), int64_t(-3), int64_t(1000000000000), int64_t(5), int64_t(0), INT64_MIN, INT64_MAX})
        list.Add(v);
    // The first byte is what the list target reads as its mode: bit 0 turns sorting on and bit 1
    // picks the duplicates policy. 0 is unsorted, 1 is sorted with the first policy, and 3 is
    // sorted with the second.
    for (const char mode : {'\0', '\1', '\3'}) {
        TMemoryStream ms;
        list.SaveToStream(ms);
        Seed("int_list", std::string("list-") + static_cast<char>('0' + mode), std::string(1, mode) + ms.Data());
    }
    TMemoryStream strings;
    for (const char* s : {"SOURCEINFO1", "", "Stream.Info", "ä UTF-8 text"})
        WriteUTF8String(strings, s);
    // The fuzz target takes its block from the front and its numbers from the back, the
    // block's size last of all (two bytes, most significant at the very end).
    const std::string block = strings.Data();
    std::string steps = "\x07\x30\x02\x10\x00\x05\x02\x40\x01\x03\x00\x20\x04\x02";
    // The target reduces this two-byte number modulo 4097, so a block of up to 4096 bytes gets
    // exactly its own size back.
    Seed("mem_stream", "strings",
         block + steps + static_cast<char>(block.size() & 0xFF) + static_cast<char>(block.size() >> 8));
}

void PictureSeeds()
{
    const int formats[] = {AV_PIX_FMT_YUV420P, AV_PIX_FMT_NV12, AV_PIX_FMT_RGB24, AV_PIX_FMT_YUV422P,
                           AV_PIX_FMT_YUV420P10LE, AV_PIX_FMT_GRAY8};
    for (int f : formats) {
        for (const auto& [w, h] : {std::pair{16, 16}, std::pair{6, 4}}) {
            // A negative size means there is no picture to build for this format and size, so no
            // seed is written.
            const int64_t n = TYUVHandler::PictureSize(f, w, h);
            if (n < 0)
                continue;
            // The header goes out as the raw memory of the struct, so the seed follows its layout
            // in this build, and the format number is the one from the FFmpeg headers in use.
            const TYUVHeaderData head{0, f, w, h};
            std::string bytes(reinterpret_cast<const char*>(&head), sizeof head);
            // Only the low byte of i * 37 is kept, so i = 7 gives 259 and is stored as 3. As 37 is
            // odd, all 256 values occur before the pattern repeats.
            for (int64_t i = 0; i < n; ++i)
                bytes += static_cast<char>(i * 37);
            Seed("yuv_header", "picture-" + std::to_string(f) + "-" + std::to_string(w), bytes);
        }
    }
}

void WaveSeeds()
{
    const fs::path tmp = g_root / "wav.tmp";
    {
        // The inner scope destroys the writer before the file is read back and removed. Its 400
        // bytes make 100 frames of two 16-bit samples.
        TWavWriter w(tmp.string(), 44100, 2, 16);
        std::string samples(400, '\0');
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = static_cast<char>(i);
        w.Write(samples.data(), samples.size());
        w.Finish();
    }
    std::string wav = ReadStream(tmp.string()).value_or("");
    fs::remove(tmp);
    Seed("wave_data", "writer", wav);
    std::string streaming = wav;
    // Offset 4 holds the RIFF size and the last four header bytes hold the data size. All ones in
    // both is the form a writer leaves when it can't go back to fill in the length.
    std::memset(streaming.data() + 4, 0xFF, 4);
    std::memset(streaming.data() + TWavWriter::HeaderSize - 4, 0xFF, 4);
    Seed("wave_data", "streaming", streaming);
}

void TextSeeds()
{
    int n = 0;
    for (const char* t : {"-vn -sn -ar 44100 -ac 2 -c:a pcm_s16le", "-map 0:1 -an -sn -f null", "-f mpegts -vsync passthrough",
                          "-vsync passthrough", "-map 0:v:0 -acodec pcm_s16le -f wav", "-f \"h264\" -vsync cfr"})
        Seed("option_parser", "options-" + std::to_string(n++), t);
    n = 0;
    // The arguments are separated by zero bytes, so each literal needs its exact length: without
    // it the string would end at the first zero. A changed literal needs a new count, as in 4 + 1
    // + 5 + 1 + 8 = 19 for the first.
    for (const std::string& t : {std::string("list\0a.zip\0--strict", 19), std::string("seek\0x\0--byte=1\0-q", 18),
                                std::string("attr\0a.zip\0-h\0--exclude\0m\0--\0-r", 31),
                                std::string("--help\0--\0list", 14)})
        Seed("tool_options", "command-line-" + std::to_string(n++), t);
    // One generator runs on through all four files, so they differ from each other but come out
    // the same on every run.
    std::mt19937 rng(3);
    for (int i = 0; i < 4; ++i) {
        std::string steps(200, '\0');
        for (char& c : steps)
            c = static_cast<char>(rng());
        Seed("stream_path", "steps-" + std::to_string(i), steps);
    }
}

}  // namespace

// Archives of both variants with the shapes an update must keep whole (a stub in front,
// a directory that has to be rebuilt, Zip64 records, odd and encrypted entries), each
// behind the control byte of the update target: an update of every kind, every variant.
void ArchiveUpdateSeeds()
{
    struct TKind {
        const char* name;
        bool product;
        TZip64Mode zip64;
    };
    for (const TKind& k : {TKind{"zip", false, zmAuto}, TKind{"product", true, zmAuto}, TKind{"zip64", false, zmAlways}}) {
        TMemoryStream ms;
        {
            // The archiver works on ms and is closed and destroyed in this scope before the bytes
            // are taken.
            TZipArchiver z;
            z.SetORVANEFormat(k.product);
            z.SetZip64Mode(k.zip64);
            z.OpenArchive(ms, true);
            z.BeginUpdate();
            std::string text;
            for (int i = 0; i < 200; ++i)
                text += "line " + std::to_string(i) + "\n";
            z.AddFromString("a.txt", text);
            z.AddFromString("dir/", "", 0x10);
            z.SetCompressionMode(0);
            // The length of 14 keeps the zero byte inside the text: 2 + 6 + 1 + 5.
            z.AddFromString("dir/b.bin", std::string("\x01\x02" "stored\0" "bytes", 14));
            z.AddFromString("../../slip_dotdot2.txt", "outside");
            // The literal is split after \xbc because b and e are hex digits and would otherwise
            // be read as part of the escape.
            z.AddFromString("\xc3\xbc" "ber/caf\xc3\xa9.txt", "utf-8 name");
            z.SetCompressionMode(6);
            z.EndUpdate();
            // Set only after the batch has ended, so that the entries before it were added without
            // a password.
            z.SetPassword("pw");
            z.AddFromString("secret.txt", "encrypted entry");
            z.SetComment("archive comment");
            z.CloseArchive();
        }
        const std::string bytes = ms.Data();
        // The second shape puts 302 bytes in front of the archive. The third cuts 40 from its end:
        // in a plain zip the end record takes 22 bytes plus the 15 of the comment, 37 in all, so
        // the cut also reaches three bytes into what stands before it.
        const std::string shapes[] = {bytes, std::string(300, '\x90') + "MZ" + bytes, bytes.substr(0, bytes.size() - 40)};
        if (!k.product && k.zip64 == zmAuto) {
            // Journals planted beside it (the target ties them to its file): an update
            // interrupted after it cut the archive at its directory, and a split set's
            // journal naming files outside the set.
            auto put = [](std::string& t, size_t at, uint64_t v, int n) {
                // Stores the lowest byte first and overwrites in place, so the string must already
                // be at least at + n long: a length of 15 in four bytes becomes 0F 00 00 00.
                for (int i = 0; i < n; ++i)
                    t[at + size_t(i)] = char(v >> (8 * i));
            };
            const size_t dir = bytes.find("PK\x01\x02");
            std::string range(128, '\0');
            range.replace(0, 8, "ORVJRNL2");
            put(range, 8, dir, 8);
            put(range, 16, bytes.size(), 8);
            range.replace(104, 4, "ARMD");
            // The journal carries the archive's old tail from the directory on, its length being
            // the difference of the two numbers just stored. Put back at dir, it would give the
            // whole archive again.
            range += bytes.substr(dir);
            const std::string torn = bytes.substr(0, dir) + "PK\x03\x04 half a new record";
            std::string set(64, '\0');
            set.replace(0, 8, "ORVJSET2");
            std::string body;
            auto text = [&](const std::string& t) {
                std::string n(4, '\0');
                put(n, 0, t.size(), 4);
                body += n + t;
            };
            body += std::string("\x01\0\0\0", 4);
            text(".a.zip.FCabc123"), text("../outside/kept");
            body += std::string("\x02\0\0\0", 4);
            text("../outside/kept"), text("a.z01");
            // The control bytes are 0x10, 0x11 and 0x17. Archive and journal follow without a
            // length between them, so only the journal's leading mark shows where it begins.
            for (int op : {0, 1, 7}) {
                Seed("archive_update", "journal-torn-" + std::to_string(op), std::string(1, char(op | 0x10)) + torn + range);
                Seed("archive_update", "journal-set-" + std::to_string(op), std::string(1, char(op | 0x10)) + bytes + set + body);
            }
        }
        const char* shapeNames[] = {"", "-stub", "-cut"};
        for (int shape = 0; shape < 3; ++shape) {
            for (int op = 0; op < 8; ++op) {
                // Bits 0 to 2 hold the operation and bit 3 the product variant. The upper part is
                // 0 for an even operation and 3 for an odd one, so operation 5 gives 0x35, or 0x3D
                // for the product.
                const char control = char(op | (k.product ? 8 : 0) | ((op * 3 % 6) << 4));
                Seed("archive_update", std::string("update-") + k.name + shapeNames[shape] + "-" + std::to_string(op),
                     std::string(1, control) + shapes[shape]);
            }
        }
    }
}

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_seeds DIR\n");
        return 2;
    }
    g_root = argv[1];
    // WaveSeeds puts its scratch file straight into the root, so the root itself has to exist, not
    // just the target directories.
    fs::create_directories(g_root);
    IndexSeeds();
    SourceInfoSeeds();
    PackedSeeds();
    ListAndStringSeeds();
    PictureSeeds();
    WaveSeeds();
    TextSeeds();
    ArchiveUpdateSeeds();
    return 0;
}
