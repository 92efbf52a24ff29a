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
    EXPECT_EQ(ms.Size(), 12);
    EXPECT_EQ(ms.Data().substr(0, 4), std::string("\x04\x03\x02\x01", 4));
    ms.SetPosition(0);
    EXPECT_EQ(ms.ReadValue<int32_t>(), 0x01020304);
    EXPECT_EQ(ms.ReadValue<int64_t>(), -1);
    EXPECT_THROW(ms.ReadValue<int8_t>(), EReadError);

    // A write past the end fills the gap with zeros.
    ms.Seek(4, TSeekOrigin::soEnd);
    ms.WriteValue<char>('x');
    EXPECT_EQ(ms.Size(), 17);
    EXPECT_EQ(ms.Data().substr(12), std::string("\0\0\0\0x", 5));

    // A position far beyond the data refuses the write and leaves the data alone.
    for (const int64_t pos : {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max() - 3,
                              int64_t{1} << 60}) {
        ms.SetPosition(pos);
        EXPECT_THROW(ms.WriteValue<int32_t>(7), EWriteError) << pos;
        EXPECT_EQ(ms.Size(), 17);
    }
}

TEST(Stream, FileStreamErrorsNameTheFile)
{
    orvane::test::TempDir dir;
    const std::string missing = (dir / "missing.bin").string();
    try {
        TFileStream f(missing, TFileStream::fmOpenRead);
        FAIL() << "opened a missing file";
    } catch (const EFOpenError& e) {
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
    EXPECT_EQ(f.Read(buf, 8), 3);
    EXPECT_EQ(f.Size(), 3);
    EXPECT_THROW(f.ReadBuffer(buf, 1), EReadError);
}
