/*
 * Checks the length-prefixed string format, the in-place memory stream, the zlib stream helpers
 * and the lookup of the program's folder. Streams start at chosen positions with marker bytes
 * around the data, so a test sees where a call began, where it stopped and what it left alone. For
 * zlib, Python produces the reference data through files in a temporary folder, and the results
 * are compared byte for byte. Refused or damaged input is checked for its effect on the
 * destination and the position as well as for its result.
 */
#include "CommonLibs.h"
#include "QVMemStream.h"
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

// Copies the value as it lies in memory, so the bytes are little-endian on a little-endian
// machine.
std::string le64(int64_t v)
{
    return std::string(reinterpret_cast<const char*>(&v), 8);
}

// Mixed content: compressible runs and noise, so that zlib has real work.
std::string sample(size_t size, unsigned seed)
{
    // mt19937 gives the same numbers for a seed on every platform, so a failure can be repeated.
    std::mt19937 rng(seed);
    std::string s(size, '\0');
    // Blocks of 64 bytes alternate: 0 to 63 repeat the letters a to g, 64 to 127 are random, and
    // so on.
    for (size_t i = 0; i < size; ++i)
        s[i] = (i / 64) % 2 ? static_cast<char>(rng()) : static_cast<char>('a' + i % 7);
    return s;
}

// With -c the two paths arrive as sys.argv[1] and sys.argv[2]. The result comes back through the
// file and not through standard output, which keeps binary data unchanged.
std::string python(const std::string& code, const std::filesystem::path& in, const std::filesystem::path& out)
{
    const auto r = run({"python3", "-c", code, in.string(), out.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return readFile(out);
}

}  // namespace

TEST(CommonLibs, StringFormBytes)
{
    struct Case {
        std::string text;
        std::string bytes;
    };
    // The prefix is an eight-byte count of bytes, not characters. The prefixes hold zero bytes, so
    // std::string needs the explicit length 8; without it the literal would end at its first zero.
    const std::vector<Case> cases = {
        {"SOURCEINFO1", std::string("\x0b\0\0\0\0\0\0\0", 8) + "SOURCEINFO1"},
        {"", std::string(8, '\0')},
        {"\xe2\x82\xac", std::string("\x03\0\0\0\0\0\0\0", 8) + "\xe2\x82\xac"},  // one character, 3 bytes
    };
    for (const Case& c : cases) {
        // The two bytes in front must survive, and reading starts again at 2. For the empty text
        // just the prefix is written, so the position ends at 2 + 8 = 10.
        TMemoryStream ms(std::string("xy"));
        ms.SetPosition(2);
        WriteUTF8String(ms, c.text);
        EXPECT_EQ(ms.Data(), "xy" + c.bytes);
        ms.SetPosition(2);
        EXPECT_EQ(ReadUTF8String(ms), c.text);
        EXPECT_EQ(ms.Position(), ms.Size());
    }
}

TEST(CommonLibs, ReadUTF8StringNeverReadsPastWhatIsStored)
{
    struct Case {
        const char* what;
        std::string data;
        int32_t count;
        std::string expect;
        int64_t endPosition;  // from a start at 1
    };
    // A count of 0 reads the stored form with its prefix; a positive count takes that many raw
    // bytes. The huge count, cut to 32 bits, would be 3 and would match the three bytes present,
    // so it catches a narrowed comparison. Successful reads end at 1 + 8 + 4 = 13 and 1 + 4 = 5.
    // Refused ones go back to 1, even where the prefix itself was readable.
    const std::vector<Case> cases = {
        {"seven bytes left", "#" + std::string(7, '\0'), 0, "", 1},
        {"stored count beyond the data", "#" + le64(5) + "abcd", 0, "", 1},
        {"huge stored count", "#" + le64(INT64_C(0x100000003)) + "abc", 0, "", 1},
        {"negative stored count", "#" + le64(-1) + "abc", 0, "", 1},
        {"exact", "#" + le64(4) + "abcd", 0, "abcd", 13},
        {"raw bytes by count", "#abcdef", 4, "abcd", 5},
        {"raw count beyond the data", "#abc", 4, "", 1},
        {"negative count", "#abc", -2, "", 1},
    };
    for (const Case& c : cases) {
        TMemoryStream ms(c.data);
        ms.SetPosition(1);
        EXPECT_EQ(ReadUTF8String(ms, c.count), c.expect) << c.what;
        EXPECT_EQ(ms.Position(), c.endPosition) << c.what;
    }
}

TEST(QVMemStream, ReadsTheCallersBlockInPlace)
{
    const std::string block = "0123456789abcdef";
    TQVMemStream s;
    // The position is set while there is no block yet, and handing one in must not reset it.
    s.Seek(10, TSeekOrigin::soBeginning);
    s.SetPointer(block.data(), static_cast<int64_t>(block.size()));
    // The same address shows that the block isn't copied, so the caller has to keep it alive while
    // the stream reads from it.
    EXPECT_EQ(s.Memory(), block.data());
    EXPECT_EQ(s.Position(), 10);
    EXPECT_EQ(s.Size(), 16);

    char buf[8] = {};
    EXPECT_EQ(s.Read(buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "abcd");
    EXPECT_EQ(s.Read(buf, 8), 2);  // past the end: what remains, then nothing
    EXPECT_EQ(std::string(buf, 2), "ef");
    EXPECT_EQ(s.Read(buf, 8), 0);

    // Positions outside the block are stored as given and not clamped; reads from there return 0.
    // From the end, -3 gives 16 - 3 = 13.
    EXPECT_EQ(s.Seek(-5, TSeekOrigin::soBeginning), -5);
    EXPECT_EQ(s.Read(buf, 1), 0);
    EXPECT_EQ(s.Seek(-3, TSeekOrigin::soEnd), 13);
    EXPECT_EQ(s.Seek(1, TSeekOrigin::soCurrent), 14);
    EXPECT_EQ(s.Seek(100, TSeekOrigin::soBeginning), 100);
    EXPECT_EQ(s.Read(buf, 1), 0);

    // The array form fills from the offset and never beyond the array.
    std::vector<uint8_t> arr(6, '.');
    s.SetPosition(0);
    // 100 bytes are asked for, but the array has room for 6 - 2 = 4. An offset past its end or
    // below zero reads nothing instead of throwing.
    EXPECT_EQ(s.Read(arr, 2, 100), 4);
    EXPECT_EQ(std::string(arr.begin(), arr.end()), "..0123");
    EXPECT_EQ(s.Read(arr, 7, 1), 0);
    EXPECT_EQ(s.Read(arr, -1, 1), 0);

    // Read-only, and the size of a borrowed block cannot grow past it.
    EXPECT_THROW(s.WriteBuffer("x", 1), EWriteError);
    // Growing to 1000 leaves the 16 bytes that were handed in. Shrinking to 4 does take effect, so
    // a read at position 3 gets one byte.
    s.SetDataSize(1000);
    EXPECT_EQ(s.DataSize(), 16);
    s.SetDataSize(4);
    s.SetPosition(3);
    EXPECT_EQ(s.Read(buf, 8), 1);

    int tag = 0;
    s.SetObjPtr(&tag);
    EXPECT_EQ(s.objPtr(), &tag);
}

TEST(QVMemStream, SavesTheWholeBlock)
{
    const std::string block = "whole block";
    TQVMemStream s;
    s.SetPointer(block.data(), static_cast<int64_t>(block.size()));
    s.SetPosition(6);
    TMemoryStream out(std::string("> "));
    out.SetPosition(2);
    // Saving starts at the beginning of the block whatever the position is, and puts the position
    // back to 6. The target is written from its own position, after "> ".
    s.SaveToStream(out);
    EXPECT_EQ(out.Data(), "> whole block");
    EXPECT_EQ(s.Position(), 6);

    TempDir dir;
    s.SaveToFile((dir / "block").string());
    EXPECT_EQ(readFile(dir / "block"), block);
    TQVMemStream empty;
    empty.SaveToFile((dir / "empty").string());
    EXPECT_TRUE(std::filesystem::exists(dir / "empty"));
    EXPECT_EQ(readFile(dir / "empty"), "");

    // Without a handed-in block the stream keeps a zero-filled one of its own.
    TQVMemStream own;
    own.SetDataSize(3);
    // Filled with ones so that a read that leaves the buffer alone can't pass for one that
    // delivers zeros.
    char buf[3] = {1, 1, 1};
    EXPECT_EQ(own.Read(buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), std::string(3, '\0'));
}

TEST(CommonLibs, CompressStreamZMatchesZlibAtTheDefaultLevel)
{
    TempDir dir;
    const std::string code =
        "import sys, zlib\n"
        "d = open(sys.argv[1], 'rb').read()\n"
        "open(sys.argv[2], 'wb').write(zlib.compress(d))\n";
    for (const size_t size : {size_t(0), size_t(1), size_t(100000)}) {
        const std::string data = sample(size, 7);
        writeFile(dir / "in", data);
        const std::string expected = python(code, dir / "in", dir / "out");

        TMemoryStream src(data);
        // The source stands in the middle, yet its full content is expected: compression starts
        // from 0 and leaves the source at its end.
        src.SetPosition(size / 2);
        TMemoryStream dest(std::string("hdr"));
        dest.SetPosition(3);
        EXPECT_TRUE(CompressStreamZ(src, dest));
        EXPECT_EQ(src.Position(), static_cast<int64_t>(size));
        EXPECT_EQ(dest.Position(), dest.Size());
        EXPECT_EQ(dest.Data(), "hdr" + expected) << size;
        // An empty input still makes a complete zlib stream: two bytes of header, two for an empty
        // final block and four for the checksum.
        if (size == 0) {
            EXPECT_EQ(dest.Size(), 3 + 8);
        }
    }
}

TEST(CommonLibs, DecompressStreamZReadsZlibStreams)
{
    TempDir dir;
    const std::string code =
        "import sys, zlib\n"
        "d = open(sys.argv[1], 'rb').read()\n"
        "open(sys.argv[2], 'wb').write(zlib.compress(d, 9))\n";
    for (const size_t size : {size_t(0), size_t(5), size_t(300000)}) {
        const std::string data = sample(size, 3);
        writeFile(dir / "in", data);
        TMemoryStream src(python(code, dir / "in", dir / "out"));
        // Starting at 2 would skip the zlib header, so success shows that the source is rewound
        // first. The destination is left at 0, ready to be read.
        src.SetPosition(2);
        TMemoryStream dest;
        EXPECT_TRUE(DecompressStreamZ(src, dest));
        EXPECT_EQ(dest.Position(), 0);
        EXPECT_TRUE(dest.Data() == data) << size;
    }

    // Our own output round-trips.
    const std::string data = sample(70000, 9);
    TMemoryStream src(data), packed, back;
    // packed stands at its end after this call and goes into DecompressStreamZ without a rewind by
    // the caller.
    CompressStreamZ(src, packed);
    EXPECT_TRUE(DecompressStreamZ(packed, back));
    EXPECT_TRUE(back.Data() == data);

    // An empty source is reported with false, not with an exception. The destination keeps its
    // bytes, but its position still moves from 4 to 0.
    TMemoryStream empty, untouched(std::string("keep"));
    untouched.SetPosition(4);
    EXPECT_FALSE(DecompressStreamZ(empty, untouched));
    EXPECT_EQ(untouched.Data(), "keep");
    EXPECT_EQ(untouched.Position(), 0);

    const std::string whole = packed.Data();
    // Without its last byte the stream lacks just a part of the checksum, although the data before
    // it can be decoded. That must throw as well, and nothing decoded may have reached the
    // destination.
    for (const std::string& bad : {whole.substr(0, whole.size() / 2), whole.substr(0, whole.size() - 1),
                                   std::string("not zlib at all")}) {
        TMemoryStream in(bad), out(std::string("keep"));
        EXPECT_THROW(DecompressStreamZ(in, out), EZDecompressionError);
        EXPECT_EQ(out.Data(), "keep");
    }
}

TEST(CommonLibs, GetAppFolderIsTheProgramsFolder)
{
    const std::string folder = GetAppFolder();
    // An assertion that ends the test, because back() on an empty string is undefined.
    ASSERT_FALSE(folder.empty());
    EXPECT_NE(folder.back(), '/');
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(folder) / "common_tests"));
}
