/*
 * Checks typed reads and writes on memory and file streams: byte layout, positions at and past the
 * end, and the errors thrown. Each test fills its own streams, then compares the raw bytes with
 * spelled-out literals or rewinds and reads the values back. The file test works in a temporary
 * folder and saves and loads through a path built by StreamPath.
 */
#include "Stream.h"
#include "StreamPath.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <limits>

using namespace orvane;

TEST(Stream, MemoryStreamReadsWritesAndSeeks)
{
    TMemoryStream ms;
    ms.WriteValue<int32_t>(0x01020304);
    ms.WriteValue<int64_t>(-1);
    // Values are packed with no padding or length prefix: 4 + 8 = 12 bytes.
    EXPECT_EQ(ms.Size(), 12);
    EXPECT_EQ(ms.Data().substr(0, 4), std::string("\x04\x03\x02\x01", 4));
    ms.SetPosition(0);
    EXPECT_EQ(ms.ReadValue<int32_t>(), 0x01020304);
    EXPECT_EQ(ms.ReadValue<int64_t>(), -1);
    // The two reads used up all 12 bytes, so even a single byte more must throw instead of
    // returning a made-up value.
    EXPECT_THROW(ms.ReadValue<int8_t>(), EReadError);

    // A write past the end fills the gap with zeros.
    ms.Seek(4, TSeekOrigin::soEnd);
    // The end is 12, so the seek lands on 16 and the char becomes byte 16: size 17, with bytes 12
    // to 15 as the gap.
    ms.WriteValue<char>('x');
    EXPECT_EQ(ms.Size(), 17);
    EXPECT_EQ(ms.Data().substr(12), std::string("\0\0\0\0x", 5));

    // A position far beyond the data refuses the write and leaves the data alone.
    for (const int64_t pos : {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max() - 3,
                              int64_t{1} << 60}) {
        // Setting the position must not throw by itself; only the write may. Adding the 4 bytes to
        // either of the first two positions overflows int64_t (max - 3 + 4 is one too many), while
        // 2^60 + 4 fits but is far more than memory can hold.
        ms.SetPosition(pos);
        EXPECT_THROW(ms.WriteValue<int32_t>(7), EWriteError) << pos;
        EXPECT_EQ(ms.Size(), 17);
    }
}

TEST(Stream, ValuesAreStoredLittleEndianByteForByte)
{
    // The stored formats fix the byte order: the bytes are spelled out here, not taken
    // from the machine's own layout of the numbers.
    TMemoryStream ms;
    ms.WriteValue<int16_t>(-2);
    ms.WriteValue<uint32_t>(0xA1B2C3D4u);
    ms.WriteValue<int64_t>(0x0102030405060708);
    ms.WriteValue<double>(1.0);
    ms.WriteValue<float>(-2.5f);
    ms.WriteValue<uint8_t>(0x9C);
    // The length is given because the zero bytes inside 1.0 would end a plain C string: 2 + 4 + 8
    // + 8 + 4 + 1 = 27. As bit patterns, 1.0 is 0x3FF0000000000000 and -2.5f is 0xC0200000, each
    // stored lowest byte first.
    const std::string expected("\xFE\xFF"
                               "\xD4\xC3\xB2\xA1"
                               "\x08\x07\x06\x05\x04\x03\x02\x01"
                               "\x00\x00\x00\x00\x00\x00\xF0\x3F"
                               "\x00\x00\x20\xC0"
                               "\x9C",
                               27);
    EXPECT_EQ(ms.Data(), expected);

    // Read back from bytes laid down by hand.
    TMemoryStream in(expected);
    EXPECT_EQ(in.ReadValue<int16_t>(), -2);
    EXPECT_EQ(in.ReadValue<uint32_t>(), 0xA1B2C3D4u);
    EXPECT_EQ(in.ReadValue<int64_t>(), 0x0102030405060708);
    EXPECT_EQ(in.ReadValue<double>(), 1.0);
    EXPECT_EQ(in.ReadValue<float>(), -2.5f);
    EXPECT_EQ(in.ReadValue<uint8_t>(), 0x9C);
    EXPECT_EQ(in.Remaining(), 0);

    // The extremes keep every bit.
    TMemoryStream ends;
    ends.WriteValue<int64_t>(std::numeric_limits<int64_t>::min());
    ends.WriteValue<int32_t>(std::numeric_limits<int32_t>::max());
    // The smallest int64_t has only its top bit set, so its 0x80 comes last of the eight bytes.
    EXPECT_EQ(ends.Data(), std::string("\0\0\0\0\0\0\0\x80\xFF\xFF\xFF\x7F", 12));
    ends.SetPosition(0);
    EXPECT_EQ(ends.ReadValue<int64_t>(), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(ends.ReadValue<int32_t>(), std::numeric_limits<int32_t>::max());
}

TEST(Stream, FileStreamErrorsNameTheFile)
{
    orvane::test::TempDir dir;
    const std::string missing = (dir / "missing.bin").string();
    try {
        TFileStream f(missing, TFileStream::fmOpenRead);
        FAIL() << "opened a missing file";
    } catch (const EFOpenError& e) {
        // Only a part of the message is compared, so the stream may add more text around it.
        EXPECT_NE(std::string(e.what()).find("Cannot open file \"" + missing + "\""), std::string::npos);
    }

    const std::string stream = StreamPath((dir / "a.data").string(), "Stream.Info");
    TMemoryStream out(std::string("abc"));
    out.SaveToFile(stream);
    TMemoryStream in;
    in.LoadFromFile(stream);
    EXPECT_EQ(in.Data(), "abc");

    TFileStream f(stream, TFileStream::fmOpenRead);
    char buf[8];
    // Read gives back what there is, 3 of the 8 bytes asked for, and leaves the position at the
    // end; ReadBuffer must deliver the full count or throw, so one more byte fails.
    EXPECT_EQ(f.Read(buf, 8), 3);
    EXPECT_EQ(f.Size(), 3);
    EXPECT_THROW(f.ReadBuffer(buf, 1), EReadError);
}
