// Every input kept for the directory's fuzz target (seeds of both variants, former
// findings) loads, rebuilds or fails with EZAException only, in both variants; extracted
// or merged into another archive, it keeps the promises of those fuzz targets.
#include "Stream.h"
#include "TestSupport.h"
#include "ZADirManager.h"
#include "ZAExcept.h"
#include "ZAExtractAll.h"
#include "ZAMergeCheck.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace orvane::test {
namespace {

TEST(ArchiveFuzzCorpus, ReplaysWithoutOtherFailures)
{
    const auto dir = sourceDir() / "fuzz" / "corpus" / "archive_dir";
    ASSERT_TRUE(std::filesystem::is_directory(dir));
    int files = 0, loaded = 0;
    for (const auto& f : std::filesystem::directory_iterator(dir)) {
        ++files;
        const std::string bytes = readFile(f.path());
        for (bool product : {false, true}) {
            for (bool corrupted : {false, true}) {
                TZADirSettings st;
                st.SetORVANEFormat(product);
                st.OpenCorruptedArchives = corrupted;
                TMemoryStream s(bytes);
                TZADirManager dm(s, false, st);
                try {
                    dm.OpenDir();
                    dm.SaveDir(true);
                    ++loaded;
                } catch (const EZAException&) {
                }
            }
        }
    }
    EXPECT_GT(files, 0);
    EXPECT_GT(loaded, 0);
}

// The same inputs through extraction of every entry: only the component's own errors.
TEST(ArchiveFuzzCorpus, ExtractionReplaysWithoutOtherFailures)
{
    const auto dir = sourceDir() / "fuzz" / "corpus" / "archive_dir";
    int whole = 0;
    for (const auto& f : std::filesystem::directory_iterator(dir)) {
        const std::string bytes = readFile(f.path());
        for (bool product : {false, true})
            for (const char* password : {"", "pw"})
                whole += ExtractAllForCheck(bytes, product, password);
        // The encrypted seeds (PKWARE, AES by 7z) open with their password only.
        if (f.path().filename().string().rfind("pw-", 0) == 0) {
            EXPECT_EQ(ExtractAllForCheck(bytes, false, "pw"), 1) << f.path();
            EXPECT_EQ(ExtractAllForCheck(bytes, false, "px"), 0) << f.path();
        }
    }
    EXPECT_GT(whole, 0);
}

// The same inputs merged as the other archive: a failure changes nothing, a success keeps
// every entry of ours that nothing replaced.
TEST(ArchiveFuzzCorpus, MergeReplaysKeepTheirPromises)
{
    const auto dir = sourceDir() / "fuzz" / "corpus" / "archive_merge";
    TempDir work;
    int merged = 0;
    for (const auto& f : std::filesystem::directory_iterator(dir)) {
        const std::string bytes = readFile(f.path());
        for (bool product : {false, true}) {
            bool done = false;
            EXPECT_EQ(MergeForCheck(bytes, product, work.path().string(), done), "") << f.path() << " " << product;
            merged += done ? 1 : 0;
        }
    }
    EXPECT_GT(merged, 0);
}

}  // namespace
}  // namespace orvane::test
