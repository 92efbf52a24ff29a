// What the archiver does with damaged or left-over state: a tampered AES entry hands the
// caller nothing, and temporaries of a commit that was killed are cleared on the next
// open for writing, while those of a live writer and anything not ours stay.
#include "ArchiveTestSupport.h"
#include "TestSupport.h"
#include "ZipArchiver.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

struct TamperCase {
    std::string label;
    int mode;      // deflate level, 0 stored
    size_t size;   // bytes of the entry
    bool code;     // flip a byte of the authentication code, else one of the enciphered data
};

void PrintTo(const TamperCase& c, std::ostream* os)
{
    *os << c.label;
}

class AESTamper : public ::testing::TestWithParam<TamperCase> {};

// One byte flipped anywhere in an AES entry: every extraction raises native 8 and the
// caller's stream receives nothing, even when the flipped byte lies in the last of many
// read buffers (a one-pass check would have written the first ones already).
TEST_P(AESTamper, ExtractionHandsOverNothing)
{
    const TamperCase& c = GetParam();
    const std::string data = c.size > 100000 ? RandomBytes(c.size, 7) : std::string(c.size, 'x') + "tail";
    TMemoryStream archive;
    {
        TZipArchiver z;
        z.SetCompressionMode(uint8_t(c.mode));
        z.SetPassword("pw");
        z.SetEncryptionMethod(caAES_256);
        z.OpenArchive(archive, true);
        z.AddFromBuffer("e.bin", data.data(), int32_t(data.size()));
        z.AddFromString("other", "untouched");
        z.CloseArchive();
    }
    TZipArchiver z;
    z.SetPassword("pw");
    z.OpenArchive(archive, false);
    {
        TMemoryStream out;
        z.ExtractToStream("e.bin", out);
        ASSERT_EQ(out.Data(), data);  // intact, it reads back
    }
    int64_t size = 0;
    const int64_t pos = z.GetFilePosition("e.bin", size);
    TZAArchiveItem f;
    ASSERT_TRUE(z.FindFirst("e.bin", f));
    // Stored bytes: 18 of salt and check value, the data, 10 of code.
    const int64_t flip = c.code ? pos + f.CompressedSize - 3 : pos + f.CompressedSize - 10 - 5;
    ASSERT_GT(flip, pos + 18);
    archive.Data()[size_t(flip)] ^= 0x01;

    TMemoryStream out;
    try {
        z.ExtractToStream("e.bin", out);
        FAIL() << "no error";
    } catch (const EZAException& e) {
        EXPECT_EQ(e.NativeError, 8);
    }
    EXPECT_EQ(out.Size(), 0);
    std::string text = "kept";
    EXPECT_THROW(z.ExtractToString("e.bin", text), EZAException);
    EXPECT_EQ(text, "kept");
    std::string buffer(16, '-');
    EXPECT_THROW(z.ExtractToBuffer("e.bin", buffer.data(), 16, 0), EZAException);
    EXPECT_EQ(buffer, std::string(16, '-'));
    // The other entry is not affected.
    std::string other;
    z.ExtractToString("other", other);
    EXPECT_EQ(other, "untouched");
    // Whoever asks for corrupted files still gets the bytes, as the option says.
    if (c.code) {
        z.SetExtractCorruptedFiles(true);
        int index = -1;
        ASSERT_TRUE(z.DirManager()->CDir.FileExists("e.bin", index));
        TMemoryStream anyway;
        EXPECT_FALSE(z.ExtractItem(index, anyway, 0, 0));
        EXPECT_EQ(anyway.Data(), data);
    }
}

INSTANTIATE_TEST_SUITE_P(Archiver, AESTamper,
                         ::testing::Values(TamperCase{"stored_data", 0, 3000, false},
                                           TamperCase{"stored_code", 0, 3000, true},
                                           TamperCase{"deflate_many_buffers_data", 1, 0x280000, false},
                                           TamperCase{"deflate_many_buffers_code", 1, 0x280000, true}),
                         [](const auto& info) { return info.param.label; });

std::vector<std::string> TempsOf(const fs::path& dir, const std::string& archiveName)
{
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string n = e.path().filename().string();
        if (n.rfind("." + archiveName + ".FC", 0) == 0)
            out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A writer killed half-way through its commit leaves its temporary beside the archive.
// While the writer lives, opening the archive elsewhere leaves the temporary alone (the
// writer holds it locked); once it is dead, the next open by the archive's owner removes
// it, a read-only one too, and nothing else: not a link, a FIFO or a file of another
// pattern.
TEST(Archiver, KilledCommitTemporaryIsClearedOnNextWritableOpen)
{
    const fs::path dir = ScratchDir() / "stale-temps";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path archive = dir / "k.zip";
    {
        TZipArchiver z;
        z.SetFileName(archive.string());
        z.OpenArchive();
        z.AddFromString("keep", "stored before");
        z.CloseArchive();
    }
    // Things that look alike but are not a stale temporary of k.zip.
    writeFile(dir / "outside", "not ours");
    fs::create_symlink(dir / "outside", dir / ".k.zip.FClink00");
    ASSERT_EQ(::mkfifo((dir / ".k.zip.FCfifo00").c_str(), 0600), 0);
    for (const char* n : {".k.zip.FCshort", ".k.zip.FC1234567", ".k.zip.FC12-456", ".j.zip.FC123456", "k.zip.FC123456"})
        writeFile(dir / n, "x");
    const std::vector<std::string> decoys = TempsOf(dir, "k.zip");

    // Replacing the only entry rewrites the whole archive: built aside and renamed.
    StalledWriter writer(archive, "keep");
    ASSERT_TRUE(writer.Stalled()) << "the writer did not reach its commit";
    const std::vector<std::string> during = TempsOf(dir, "k.zip");
    ASSERT_EQ(during.size(), decoys.size() + 1);
    {
        // A live writer's temporary stays.
        TZipArchiver other;
        other.SetFileName(archive.string());
        other.OpenArchive();
        other.CloseArchive();
        EXPECT_EQ(TempsOf(dir, "k.zip"), during);
    }
    EXPECT_TRUE(WIFSIGNALED(writer.Kill()));

    TZipArchiver z;
    z.SetFileName(archive.string());
    z.OpenArchive(kFileModeReadOnlyShared);
    EXPECT_EQ(TempsOf(dir, "k.zip"), decoys);
    z.OpenArchive();
    EXPECT_EQ(TempsOf(dir, "k.zip"), decoys);
    EXPECT_EQ(readFile(dir / "outside"), "not ours");
    std::string text;
    z.ExtractToString("keep", text);
    EXPECT_EQ(text, "stored before");
    EXPECT_EQ(z.FileCount(), 1);
}

}  // namespace
}  // namespace orvane::test
