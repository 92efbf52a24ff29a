// The index and the source information kept as entries of an open archive.
#include "FFLogger.h"
#include "SourceFileInfo.h"
#include "SourceIndexer.h"
#include "TestSupport.h"
#include "ZipArchiver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace orvane {
namespace {

TEST(ArchiveStorage, IndexAndSourceInfoRoundTripThroughAnOpenArchive)
{
    TMemoryStream archive;
    TZipArchiver zip;
    zip.SetZip64Mode(zmAlways);  // as the indexer's component is set up
    zip.OpenArchive(archive, true);
    {
        TSourceIndexer ix(&zip, "Stream[0].Index");
        EXPECT_FALSE(ix.Load());  // no such entry yet
        ix.AddFrame(2, 48, 3089, 0, -512, 0, 160, 120, "I");
        ix.AddFrame(2, 3137, 434, 512, 0, 1, 160, 120, "P");
        ix.EndAdd();
        TSourceFileInfo info(&zip, "Stream.Info");
        info.SetQuickHash("9f2c41aa");
        info.AddStreamData("Video|0|1|25");
        // Destroying them saves what changed: each store is committed at once.
    }
    ASSERT_EQ(zip.DirManager()->CDir.Count(), 2);
    EXPECT_FALSE(zip.InUpdate());

    // A second run replaces the entries rather than adding copies.
    {
        TSourceIndexer ix(&zip, "stream[0].index");  // names compare ignoring ASCII case
        ASSERT_TRUE(ix.Load());
        EXPECT_EQ(ix.GetFrameByIndex(1)->pkt_pos, 3137);
        ix.AddFrame(2, 3571, 500, 1024, 512, 2, 160, 120, "P");
        ix.EndAdd();
        EXPECT_TRUE(ix.AutoSave());
    }
    EXPECT_EQ(zip.DirManager()->CDir.Count(), 2);

    // Read back through a fresh component over the same bytes, as another program would.
    zip.CloseArchive();
    TMemoryStream copy(archive.Data());
    TZipArchiver reader;
    reader.OpenArchive(copy, false);
    TSourceIndexer ix(&reader, "Stream[0].Index");
    ASSERT_TRUE(ix.Load());
    EXPECT_EQ(ix.GetFrameByIndex(2)->pkt_pos, 3571);
    TSourceFileInfo info(&reader, "Stream.Info");
    ASSERT_TRUE(info.Load());
    EXPECT_EQ(info.QuickHash(), "9f2c41aa");
    EXPECT_EQ(info.StreamCount(), 1);
    info.SetNeedSave(false);
    ix.AutoSave();
}

// A medium that takes the archive's first bytes and then is full.
class TFillingStream : public TMemoryStream {
public:
    bool Full = false;
    int64_t Write(const void* buffer, int64_t count) override { return Full ? 0 : TMemoryStream::Write(buffer, count); }
};

// Destroying an object whose changes the archive refuses to store must not end the
// program: the failure goes to the log. Save itself still lets the archive's error out.
TEST(ArchiveStorage, FailedSaveOnDestroyIsLoggedNotThrown)
{
    std::mutex lock;
    std::vector<std::string> lines;
    TFFLogger& logger = TFFLogger::Instance();
    logger.SetOnLog([&](const void*, int, TLogLevel level, const std::string& line) {
        std::lock_guard g(lock);
        if (level == llError)
            lines.push_back(line);
    });
    TFillingStream medium;
    {
        TZipArchiver zip;
        zip.SetZip64Mode(zmAlways);
        zip.OpenArchive(medium, true);
        medium.Full = true;
        {
            TSourceIndexer ix(&zip, "Stream[0].Index");
            ix.AddFrame(2, 48, 3089, 0, -512, 0, 160, 120, "I");
            ix.EndAdd();
            EXPECT_ANY_THROW(ix.Save());
            TSourceFileInfo info(&zip, "Stream.Info");
            info.SetQuickHash("9f2c41aa");
            info.AddStreamData("Video|0|1|25");
        }
        EXPECT_EQ(zip.DirManager()->CDir.Count(), 0);
        medium.Full = false;
    }
    logger.Flush(10000);
    logger.SetOnLog(nullptr);
    std::lock_guard g(lock);
    auto logged = [&](const std::string& what) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(what) != std::string::npos; });
    };
    EXPECT_TRUE(logged("[TSourceIndexer] [Error] Cannot save \"Stream[0].Index\" to the archive: "));
    EXPECT_TRUE(logged("[TSourceFileInfo] [Error] Cannot save \"Stream.Info\" to the archive: "));
}

TEST(ArchiveStorage, ClosedArchiveIsLeftAlone)
{
    TZipArchiver zip;  // never opened, as in the indexer program
    TSourceIndexer ix(&zip, "Stream[0].Index");
    ix.AddFrame(2, 48, 3089, 0, -512, 0, 160, 120, "I");
    ix.EndAdd();
    EXPECT_FALSE(ix.AutoSave());
    EXPECT_FALSE(zip.Active());
    TSourceFileInfo info(&zip, "");
    EXPECT_FALSE(info.Load());
    EXPECT_FALSE(zip.Active());
}

}  // namespace
}  // namespace orvane
