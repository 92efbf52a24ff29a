/*
 * Checks LZMA2 packing and unpacking of buffers, files and streams, with Python's lzma module on
 * the other side so that a mistake shared by packer and unpacker still shows. The packed form is
 * one property byte giving the dictionary size, then the chunks and a zero end mark; unpacking
 * also accepts an "lzm2" marker in front. Plain data, fixed or from a seeded generator, goes
 * through one codec and is compared after the other has undone it. Further tests feed empty, cut,
 * damaged or oversized input and pin down the returned code and the state of the output.
 */
#include "LZMA2.h"
#include "LZMAHandler.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

using namespace orvane;
using orvane::test::readFile;
using orvane::test::run;
using orvane::test::TempDir;
using orvane::test::writeFile;

namespace {

// Python's lzma module as the independent LZMA2 codec. The dictionary size comes
// from the property byte: (2 | (p & 1)) << (p / 2 + 11), 40 meaning 4 GiB - 1.
const char* const kPyDict =
    "def dict_size(p):\n"
    "    return 0xFFFFFFFF if p == 40 else (2 | (p & 1)) << (p // 2 + 11)\n";

// The property byte is taken off because a raw LZMA2 decoder gets its dictionary size as a filter
// option: property 16 gives (2 | 0) << 19, or 1 MiB. Input must start with that byte, without the
// marker. Overwrites the files packed and plain in dir.
std::string pyUnpack(const TempDir& dir, const std::string& packed)
{
    writeFile(dir / "packed", packed);
    const std::string code = std::string("import sys, lzma\n") + kPyDict +
                             "d = open(sys.argv[1], 'rb').read()\n"
                             "f = [{'id': lzma.FILTER_LZMA2, 'dict_size': dict_size(d[0])}]\n"
                             "open(sys.argv[2], 'wb').write(lzma.decompress(d[1:], format=lzma.FORMAT_RAW, filters=f))\n";
    const auto r = run({"python3", "-c", code, (dir / "packed").string(), (dir / "plain").string()});
    // EXPECT is used because ASSERT returns without a value and cannot stand in a function
    // returning a string. The test is marked failed, but the caller goes on.
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return readFile(dir / "plain");
}

// Packs with Python at a preset and dictionary size, prefixed with the property byte
// of that dictionary (the smallest p whose size holds it).
std::string pyPack(const TempDir& dir, const std::string& plain, int preset, uint32_t dictSize)
{
    writeFile(dir / "plain", plain);
    // The explicit dictionary size overrides the one implied by the preset. 3 << 16 is met exactly
    // by p = 11, since (2 | 1) << (5 + 11) is 196608; a size between two steps gets the next
    // larger p.
    const std::string code = std::string("import sys, lzma\n") + kPyDict +
                             "preset, dsz = int(sys.argv[3]), int(sys.argv[4])\n"
                             "p = next(p for p in range(41) if dict_size(p) >= dsz)\n"
                             "f = [{'id': lzma.FILTER_LZMA2, 'preset': preset, 'dict_size': dsz}]\n"
                             "d = open(sys.argv[1], 'rb').read()\n"
                             "c = lzma.compress(d, format=lzma.FORMAT_RAW, filters=f)\n"
                             "open(sys.argv[2], 'wb').write(bytes([p]) + c)\n";
    const auto r = run({"python3", "-c", code, (dir / "plain").string(), (dir / "packed").string(),
                        std::to_string(preset), std::to_string(dictSize)});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return readFile(dir / "packed");
}

// Alternates 300 random bytes with 600 bytes of repeated text, so the packer meets both
// incompressible and very compressible stretches: 0 to 299 random, 300 to 899 text, 900 to 1199
// random again. The same size and seed give the same string.
std::string mixed(size_t size, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i)
        s[i] = (i / 300) % 3 == 0 ? static_cast<char>(rng()) : static_cast<char>("frame index "[i % 12]);
    return s;
}

std::string asString(const std::vector<uint8_t>& v)
{
    return std::string(v.begin(), v.end());
}

}  // namespace

TEST(LZMA2, PackedBuffersReadByPython)
{
    TempDir dir;
    for (const std::string& plain : {std::string(1 << 20, 'A'), mixed(200000, 1), std::string("abcabcabcabcabcabcabc")}) {
        std::vector<uint8_t> out;
        const int64_t r = LZMA2CompressBuffer(plain.data(), static_cast<int64_t>(plain.size()), out, 1);
        ASSERT_GT(r, 0);
        ASSERT_EQ(static_cast<size_t>(r), out.size());
        EXPECT_LT(out.size(), plain.size());
        EXPECT_EQ(out.back(), 0x00);  // end mark
        EXPECT_TRUE(pyUnpack(dir, asString(out)) == plain) << plain.size();
    }
    // Level 1 uses a 1 MiB dictionary: property byte 16. A 1 MiB run packs tiny.
    std::vector<uint8_t> out;
    const std::string run1m(1 << 20, 'A');
    EXPECT_LT(LZMA2CompressBuffer(run1m.data(), 1 << 20, out, 1), 1024);
    EXPECT_EQ(out[0], 16);
}

TEST(LZMA2, PythonBuffersReadWithAndWithoutMarker)
{
    TempDir dir;
    for (const std::string& plain : {std::string(1 << 20, 'A'), mixed(300000, 2), std::string("x")}) {
        for (const auto& [preset, dictSize] : {std::pair{1, 1u << 20}, std::pair{6, 8u << 20}, std::pair{3, 3u << 16}}) {
            const std::string packed = pyPack(dir, plain, preset, dictSize);
            for (const std::string& input : {packed, "lzm2" + packed}) {
                std::vector<uint8_t> out;
                const int64_t r = LZMA2DecompressBuffer(input.data(), static_cast<int64_t>(input.size()), out);
                ASSERT_EQ(r, static_cast<int64_t>(plain.size())) << input.size();
                EXPECT_TRUE(asString(out) == plain);
            }
        }
    }
}

TEST(LZMA2, RoundTripAtEveryLevel)
{
    const std::string plain = mixed(50000, 5);
    // Levels -3 and 12 lie outside LZMA's usual 0 to 9 and must still pack to something that
    // unpacks, not be rejected.
    for (const int level : {-3, 0, 1, 5, 9, 12}) {
        std::vector<uint8_t> packed, back;
        ASSERT_GT(LZMA2CompressBuffer(plain.data(), static_cast<int64_t>(plain.size()), packed, level), 0) << level;
        ASSERT_EQ(LZMA2DecompressBuffer(packed.data(), static_cast<int64_t>(packed.size()), back),
                  static_cast<int64_t>(plain.size()));
        EXPECT_TRUE(asString(back) == plain) << level;
    }
}

TEST(LZMA2, FailuresGiveTheirCodeAndNoBuffer)
{
    std::vector<uint8_t> good;
    const std::string plain = mixed(20000, 3);
    ASSERT_GT(LZMA2CompressBuffer(plain.data(), static_cast<int64_t>(plain.size()), good, 1), 0);
    const std::string packed = asString(good);
    std::string badControl = packed;
    badControl[1] = 0x03;  // not a valid LZMA2 chunk control byte

    std::mt19937 rng(9);
    std::string noise(4096, '\0');
    for (char& c : noise)
        c = static_cast<char>(rng());

    struct Case {
        const char* what;
        bool compress;
        std::string data;
        int64_t expect;
    };
    // SZ_ERROR_WRITE is expected where packing cannot make the data smaller: a single stored byte
    // needs the property, a three-byte chunk header, the byte itself and the end mark, six bytes
    // in all. Property 0x29 is 41, one past the largest defined value. A missing tail must give
    // SZ_ERROR_INPUT_EOF, an invalid control byte SZ_ERROR_DATA.
    const std::vector<Case> cases = {
        {"pack empty", true, "", LZMA2_BAD_ARGUMENTS},
        {"pack one byte", true, "a", SZ_ERROR_WRITE},
        {"pack two bytes", true, "aa", SZ_ERROR_WRITE},
        {"pack noise", true, noise, SZ_ERROR_WRITE},
        {"unpack empty", false, "", LZMA2_BAD_ARGUMENTS},
        {"marker only", false, "lzm2", SZ_ERROR_INPUT_EOF},
        {"property only", false, packed.substr(0, 1), SZ_ERROR_INPUT_EOF},
        {"marker and property only", false, "lzm2" + packed.substr(0, 1), SZ_ERROR_INPUT_EOF},
        {"no end mark", false, packed.substr(0, packed.size() - 1), SZ_ERROR_INPUT_EOF},
        {"cut in half", false, packed.substr(0, packed.size() / 2), SZ_ERROR_INPUT_EOF},
        {"unknown property", false, "\x29" + packed.substr(1), SZ_ERROR_UNSUPPORTED},
        {"damaged chunk", false, badControl, SZ_ERROR_DATA},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> out{1, 2, 3};  // a buffer passed in is released first
        const int64_t r = c.compress ? LZMA2CompressBuffer(c.data.data(), static_cast<int64_t>(c.data.size()), out, 1)
                                     : LZMA2DecompressBuffer(c.data.data(), static_cast<int64_t>(c.data.size()), out);
        EXPECT_EQ(r, c.expect) << c.what;
        EXPECT_TRUE(out.empty()) << c.what;
    }
    std::vector<uint8_t> out;
    EXPECT_EQ(LZMA2CompressBuffer(nullptr, 10, out, 1), LZMA2_BAD_ARGUMENTS);
    EXPECT_EQ(LZMA2DecompressBuffer(nullptr, 10, out), LZMA2_BAD_ARGUMENTS);
}

TEST(LZMA2Handler, FilesAndStreams)
{
    TempDir dir;
    const std::string plain = mixed(400000, 4);
    writeFile(dir / "in", plain);
    TLZMA2Handler h;
    EXPECT_EQ(h.CompressLevel(), 1);

    ASSERT_TRUE(h.CompressFile((dir / "in").string(), (dir / "in.lz").string()));
    // PtrSize carries the outcome of the last run: the packed size after a success, as here, or
    // the error code after a failure.
    EXPECT_EQ(h.PtrSize(), static_cast<int64_t>(std::filesystem::file_size(dir / "in.lz")));
    EXPECT_TRUE(pyUnpack(dir, readFile(dir / "in.lz")) == plain);
    ASSERT_TRUE(h.DecompressFile((dir / "in.lz").string(), (dir / "out").string()));
    EXPECT_TRUE(readFile(dir / "out") == plain);

    TMemoryStream packed(std::string("stale")), back(std::string("stale"));
    ASSERT_TRUE(h.CompressFile((dir / "in").string(), packed));
    EXPECT_EQ(packed.Data(), readFile(dir / "in.lz"));
    ASSERT_TRUE(h.DecompressStream(packed, back));
    EXPECT_TRUE(back.Data() == plain);

    TMemoryStream src(plain), viaStream;
    ASSERT_TRUE(h.CompressStream(src, viaStream));
    EXPECT_EQ(viaStream.Data(), packed.Data());
    // src is handed in a second time without a rewind and must be packed whole again, so the
    // result may not depend on where the earlier call left the position.
    ASSERT_TRUE(h.CompressStream(src, (dir / "again.lz").string()));
    EXPECT_EQ(readFile(dir / "again.lz"), packed.Data());
    TMemoryStream fromFile(std::string("stale"));
    ASSERT_TRUE(h.DecompressFile((dir / "again.lz").string(), fromFile));
    EXPECT_TRUE(fromFile.Data() == plain);
}

TEST(LZMA2Handler, FailedRunsLeaveOutputsEmptyOrUntouched)
{
    TempDir dir;
    // Property 16 is valid, so the failure comes from 0x03, which is no chunk control byte. The
    // length 9 counts these two bytes and the seven letters.
    writeFile(dir / "damaged", std::string("\x10\x03garbage", 9));
    writeFile(dir / "empty", "");
    writeFile(dir / "out", "previous");
    TLZMA2Handler h;

    EXPECT_FALSE(h.DecompressFile((dir / "damaged").string(), (dir / "out").string()));
    EXPECT_EQ(h.PtrSize(), SZ_ERROR_DATA);
    EXPECT_EQ(readFile(dir / "out"), "previous");
    EXPECT_FALSE(h.CompressFile((dir / "empty").string(), (dir / "out").string()));
    EXPECT_EQ(h.PtrSize(), LZMA2_BAD_ARGUMENTS);
    EXPECT_EQ(readFile(dir / "out"), "previous");
    // Two bytes cannot be packed into fewer, so this run fails, and the target file must not be
    // created, not even empty.
    EXPECT_FALSE(h.CompressStream(*std::make_unique<TMemoryStream>(std::string("ab")), (dir / "new").string()));
    EXPECT_FALSE(std::filesystem::exists(dir / "new"));

    TMemoryStream out(std::string("stale"));
    EXPECT_FALSE(h.DecompressFile((dir / "damaged").string(), out));
    // An output file keeps its old content after a failure, but an output stream is left empty.
    EXPECT_EQ(out.Size(), 0);
    EXPECT_THROW(h.CompressFile((dir / "missing").string(), out), EFOpenError);
}

TEST(LZMA2, DamagedBuffersFailOrUnpackCleanly)
{
    std::vector<uint8_t> good;
    const std::string plain = mixed(20000, 3);
    ASSERT_GT(LZMA2CompressBuffer(plain.data(), static_cast<int64_t>(plain.size()), good, 5), 0);
    std::mt19937_64 rng(31337);
    for (int n = 0; n < 500; ++n) {
        std::string damaged = asString(good);
        if (rng() % 2) {
            // The new length runs from 0 to one less than the old, so this branch always shortens;
            // length 0 leads to LZMA2_BAD_ARGUMENTS.
            damaged.resize(rng() % damaged.size());
        } else {
            // The bound is drawn anew at each check, giving one to three changes: k = 0 always
            // passes and k = 3 never does, as the bound is at most 3. The XOR value is 1 to 255,
            // so no single change leaves its byte as it was.
            for (int k = 0; k < 1 + static_cast<int>(rng() % 3); ++k)
                damaged[rng() % damaged.size()] ^= static_cast<char>(1 + rng() % 255);
        }
        std::vector<uint8_t> out;
        const int64_t r = LZMA2DecompressBuffer(damaged.data(), static_cast<int64_t>(damaged.size()), out);
        // A failure hands back no buffer and a code; a success exactly what it reports.
        if (out.empty()) {
            EXPECT_TRUE(r == LZMA2_BAD_ARGUMENTS || (r >= SZ_ERROR_DATA && r <= SZ_ERROR_FAIL)) << r;
        } else {
            // Raw LZMA2 carries no checksum, so a changed byte may unpack to different data
            // without an error. Only the size is checked here, not the content.
            EXPECT_EQ(static_cast<size_t>(r), out.size());
        }
    }
}

// What unpacking may allocate follows the data and the caller: the property byte alone
// (up to 4 GiB of dictionary) allocates nothing the chunks do not need, and the output
// never grows past the caller's limit. The fuzz regression holds the 2-byte input that
// asked for 4 GiB; here the results are checked.
TEST(LZMA2, UnpackingIsBoundedByTheDataAndTheLimit)
{
    TempDir dir;
    constexpr int64_t kZeros = 2 << 20;
    const std::string zeros(kZeros, '\0');
    std::vector<uint8_t> bomb;
    ASSERT_GT(LZMA2CompressBuffer(zeros.data(), static_cast<int64_t>(zeros.size()), bomb, 1), 0);
    ASSERT_LT(bomb.size(), 4096u);
    const std::string packed = asString(bomb);
    std::string hugeDict = packed;
    hugeDict[0] = 40;  // 4 GiB - 1: any dictionary at least the output's size decodes it
    const std::string mixedPlain = mixed(100000, 6);
    const std::string py = pyPack(dir, mixedPlain, 6, 64u << 20);

    struct Case {
        const char* what;
        std::string data;
        int64_t limit;
        int64_t expect;
    };
    // Literals with zero bytes carry an explicit length, as a C string would end at the first one.
    // In the case that announces more than it holds, control 0xFF supplies the top five size bits:
    // (0x1F << 16 | 0xFFFF) + 1 is 2 MiB unpacked, 0x0000 + 1 is one packed byte, and a properties
    // byte and that byte follow. The 4 MiB limit lies above this, so running out of input is what
    // fails.
    const std::vector<Case> cases = {
        {"end mark under a 4 GiB property", std::string("\x28\x00", 2), 0, 0},
        {"4 GiB property, marker", "lzm2" + std::string("\x28\x00", 2), 1, 0},
        {"4 GiB property over real data", hugeDict, LZMA2_DEFAULT_MAX_OUTPUT, kZeros},
        {"64 MiB dictionary from Python", py, LZMA2_DEFAULT_MAX_OUTPUT, 100000},
        {"exactly the limit", packed, kZeros, kZeros},
        {"one byte over the limit", packed, kZeros - 1, SZ_ERROR_OUTPUT_EOF},
        {"far over the limit", packed, 1 << 20, SZ_ERROR_OUTPUT_EOF},
        {"no output allowed", packed, 0, SZ_ERROR_OUTPUT_EOF},
        {"negative limit", packed, -1, LZMA2_BAD_ARGUMENTS},
        // A chunk announcing 2 MiB with one byte of packed data.
        {"announces more than it holds", std::string("\x10\xFF\xFF\xFF\x00\x00\x00\x00", 8), 4 << 20,
         SZ_ERROR_INPUT_EOF},
        {"announcement cut short", std::string("\x10\xE0\x00", 3), 4 << 20, SZ_ERROR_INPUT_EOF},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> out{9};
        const int64_t r = LZMA2DecompressBuffer(c.data.data(), static_cast<int64_t>(c.data.size()), out, c.limit);
        EXPECT_EQ(r, c.expect) << c.what;
        // Cases with output expect 100000 bytes or more, so r > 100 separates them from the empty
        // results and the error codes, which must leave no buffer.
        if (r == c.expect && r > 100) {
            EXPECT_EQ(static_cast<int64_t>(out.size()), r) << c.what;
        } else {
            EXPECT_TRUE(out.empty()) << c.what;
        }
    }
    std::vector<uint8_t> out;
    ASSERT_EQ(LZMA2DecompressBuffer(hugeDict.data(), static_cast<int64_t>(hugeDict.size()), out), kZeros);
    EXPECT_TRUE(asString(out) == zeros);
    ASSERT_EQ(LZMA2DecompressBuffer(py.data(), static_cast<int64_t>(py.size()), out), 100000);
    EXPECT_TRUE(asString(out) == mixedPlain);
    // Python's codec agrees on the stream with the 4 GiB property.
    EXPECT_TRUE(pyUnpack(dir, hugeDict) == zeros);
}
