// The read and write buffers in front of a file give the same bytes, positions and sizes
// as the file alone, for the access patterns of the commit (header, data, the header
// again, the directory) and of extraction (small reads, seeks, large reads).
#include "ArchiveTestSupport.h"
#include "TestSupport.h"
#include "ZABufferedStream.h"

#include <gtest/gtest.h>

#include <random>

namespace orvane::test {
namespace {

// Runs the same random writes, seeks, reads and resizes on the buffered writer and on a memory
// stream that serves as the model. The fixed seeds give the same steps on every run, so a failing
// seed and step can be replayed.
TEST(ZABufferedStream, WriterMatchesTheFileAlone)
{
    TempDir dir;
    for (unsigned seed = 1; seed <= 4; ++seed) {
        SCOPED_TRACE(seed);
        const std::string path = (dir / ("w" + std::to_string(seed))).string();
        TMemoryStream expected;
        {
            TFileStream file(path, TFileStream::fmCreate);
            // These six bytes go straight to the file before the writer exists, so the writer has
            // to start at position 6 of a file that is not empty.
            file.WriteBuffer("prefix", 6);
            expected.WriteBuffer("prefix", 6);
            TZABufferedWriter out(file, 4096);  // small, so that every path is taken
            std::mt19937 gen(seed);
            for (int step = 0; step < 400; ++step) {
                // Of the ten values, 0 to 4 write, 5 to 7 seek, 8 reads and 9 resizes; 8 also
                // resizes when the stream is empty, as there is nothing to read.
                const int what = int(gen() % 10);
                if (what < 5) {
                    // Sizes below, around and above the buffer.
                    const size_t n = std::vector<size_t>{1, 30, 700, 4095, 4096, 9000}[gen() % 6];
                    const std::string data = RandomBytes(n, unsigned(gen()));
                    out.WriteBuffer(data.data(), int64_t(n));
                    expected.WriteBuffer(data.data(), int64_t(n));
                } else if (what < 8) {
                    // Back to an earlier place (a header written again), or to the end.
                    const int64_t to = what == 7 ? expected.Size() : int64_t(gen() % uint64_t(expected.Size() + 1));
                    out.SetPosition(to);
                    expected.SetPosition(to);
                } else if (what == 8 && expected.Size() > 0) {
                    const int64_t from = int64_t(gen() % uint64_t(expected.Size()));
                    // Cut to what is left, so that a full read can be demanded: with 250 bytes and
                    // a start at 200, n is 50.
                    const int64_t n = std::min<int64_t>(100, expected.Size() - from);
                    std::string a(size_t(n), '\0'), b(size_t(n), '\0');
                    // Nothing was flushed before this, so the read must also see bytes the writer
                    // still holds.
                    out.SetPosition(from);
                    expected.SetPosition(from);
                    ASSERT_EQ(out.Read(a.data(), n), n);
                    expected.Read(b.data(), n);
                    ASSERT_EQ(a, b);
                } else {
                    // The new size is never above the old one; the + 1 allows keeping it and
                    // avoids a modulo by zero on an empty stream.
                    const int64_t to = int64_t(gen() % uint64_t(expected.Size() + 1));
                    out.SetSize(to);
                    expected.SetSize(to);
                    // Both positions are set outright, so the comparison below does not depend on
                    // where a resize leaves them.
                    out.SetPosition(to);
                    expected.SetPosition(to);
                }
                ASSERT_EQ(out.Position(), expected.Position()) << step;
                ASSERT_EQ(out.Size(), expected.Size()) << step;
            }
            // Needed before the scope ends, as destroying the writer does not write out what is
            // pending.
            out.Flush();
        }
        EXPECT_EQ(readFile(path), expected.Data());
    }
}

TEST(ZABufferedStream, WriterWithoutFlushLeavesTheFileAsFlushed)
{
    TempDir dir;
    const std::string path = (dir / "dropped").string();
    {
        TFileStream file(path, TFileStream::fmCreate);
        TZABufferedWriter out(file);
        out.WriteBuffer("kept", 4);
        out.Flush();
        out.WriteBuffer("dropped", 7);
    }
    EXPECT_EQ(readFile(path), "kept");
}

TEST(ZABufferedStream, ReaderMatchesTheFileAlone)
{
    TempDir dir;
    const std::string path = (dir / "r").string();
    const std::string data = RandomBytes(1 << 20, 9);
    writeFile(path, data);
    TFileStream file(path, TFileStream::fmOpenRead);
    TZABufferedReader in(file);
    EXPECT_EQ(in.Size(), int64_t(data.size()));
    std::mt19937 gen(3);
    for (int step = 0; step < 300; ++step) {
        const int64_t from = int64_t(gen() % data.size());
        const int64_t n = std::vector<int64_t>{1, 30, 46, 5000, 300000}[gen() % 5];
        std::string got(size_t(n), '\0');
        in.SetPosition(from);
        const int64_t read = in.Read(got.data(), n);
        // Reads near the end come back short: from 1000000 in 1048576 bytes, a request for 300000
        // gives 48576.
        ASSERT_EQ(read, std::min<int64_t>(n, int64_t(data.size()) - from));
        got.resize(size_t(read));
        ASSERT_EQ(got, data.substr(size_t(from), size_t(read))) << step;
        ASSERT_EQ(in.Position(), from + read);
    }
}

}  // namespace
}  // namespace orvane::test
