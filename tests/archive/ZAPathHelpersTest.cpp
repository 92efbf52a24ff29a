/*
 * Checks the path helpers against fixed results, with Windows and POSIX spellings side by side.
 * The stored-name and separator tests compare strings. The disk test works in a temporary folder,
 * and its steps build on each other: the file written early on is what the later copies, the
 * search and the refused folder removal rely on. Resolving a path can depend on the disk too, so
 * that test uses a real folder as its base.
 */
#include "TestSupport.h"
#include "ZAPathHelpers.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace orvane {
namespace {

TEST(PathHelpers, StoredNames)
{
    struct Case {
        const char* file;
        const char* base;
        TZAStorePathMode mode;
        const char* stored;
    };
    // Outside the base, a relative name falls back to the whole path without drive or leading
    // slash: C:\other\a.bin against C:\data gives other/a.bin. A UNC path loses its server but
    // keeps its share, and colons in a POSIX name stay.
    const Case cases[] = {
        {"C:\\data\\a.bin", "C:\\data", spFullPath, "data/a.bin"},
        {"\\\\server\\share\\a.bin", "C:\\data", spFullPath, "share/a.bin"},
        {"C:\\data\\a.bin", "C:\\data", spFullPathWithDrive, "C:/data/a.bin"},
        {"C:\\data\\sub\\a.bin", "C:\\data", spRelativePath, "sub/a.bin"},
        {"C:\\other\\a.bin", "C:\\data", spRelativePath, "other/a.bin"},
        {"C:\\data\\sub\\a.bin", "C:\\data", spNoPath, "a.bin"},
        {"C:", "C:\\data", spFullPath, ""},
        {"C:\\data\\folder\\", "C:\\data", spRelativePath, "folder"},
        {"/srv/data/sub/a.bin", "/srv/data", spRelativePath, "sub/a.bin"},
        {"/srv/other/a.bin", "/srv/data", spRelativePath, "srv/other/a.bin"},
        {"/srv/data/a.bin", "/srv/data", spFullPath, "srv/data/a.bin"},
        {"sub/./x/../a.bin", "/srv/data", spRelativePath, "sub/a.bin"},
        {"/srv/data/name:with:colons", "/srv/data", spRelativePath, "name:with:colons"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(StoredNameOf(c.file, c.base, c.mode, "/tmp"), c.stored) << c.file << " " << c.mode;
}

TEST(PathHelpers, NamePartsAndSeparators)
{
    EXPECT_EQ(IncludeBackslash(""), "/");
    EXPECT_EQ(IncludeBackslash("a\\"), "a\\");
    EXPECT_EQ(IncludeBackslash("a"), "a/");
    EXPECT_EQ(ExcludeBackslash("a/"), "a");
    EXPECT_EQ(ExcludeBackslash(""), "");
    EXPECT_EQ(BaseFolder("", "/cur"), "/cur/");
    EXPECT_EQ(FileNamePart("C:\\d\\x.tar.gz"), "x.tar.gz");
    EXPECT_EQ(FolderPart("C:\\d\\x.tar.gz"), "C:\\d\\");
    // The dot belongs to the folder d.x, not to the file name, so there is no extension.
    EXPECT_EQ(ExtensionPart("/d.x/name"), "");
    EXPECT_EQ(ExtensionPart("/d/x.tar.gz"), ".gz");
    EXPECT_EQ(FileNamePart("C:x"), "x");
    EXPECT_EQ(FullPath("C:\\a\\..\\b\\.\\c"), "C:/b/c");
    EXPECT_EQ(FullPath("/a/b/../"), "/a/");
    EXPECT_EQ(RelativePath("/a/b/", "/a/c/d.txt"), "../c/d.txt");
    // No relative path leads from one drive to another, so the target comes back as given.
    EXPECT_EQ(RelativePath("C:\\a\\", "D:\\a\\x"), "D:\\a\\x");
    EXPECT_EQ(ReplaceText("aXbxc", "x", "-", rfReplaceAll | rfIgnoreCase), "a-b-c");
    EXPECT_EQ(ReplaceText("aXbxc", "x", "-", rfReplaceAll), "aXb-c");
    EXPECT_EQ(ReplaceText("axbxc", "x", "-", 0), "a-bxc");
    // The literal has 7 UTF-8 bytes; 8 is its size in UTF-16, two bytes each for a and é and four
    // for the surrogate pair.
    EXPECT_EQ(ByteLength("a\xc3\xa9\xf0\x9f\x98\x80"), 8);
    EXPECT_TRUE(IsFloppyPath("a:\\x"));
    EXPECT_FALSE(IsFloppyPath("C:\\x"));
}

TEST(PathHelpers, DiskFilesAndFolders)
{
    test::TempDir dir;
    const std::string d = dir.path().string();
    const std::string win = d + "\\sub\\deeper";  // Windows separators reach the disk as "/"
    ASSERT_TRUE(MakeFolders(win));
    EXPECT_TRUE(FolderExists(d + "/sub/deeper"));
    test::writeFile(dir / "sub" / "f.txt", "12345");
    EXPECT_TRUE(DiskFileExists(d + "\\sub\\f.txt"));
    EXPECT_FALSE(DiskFileExists(d + "/sub"));
    EXPECT_EQ(FileAttributes(d + "/sub"), faDirectory);
    EXPECT_EQ(FileAttributes(d + "/sub/f.txt"), faArchive);
    EXPECT_EQ(FileAttributes(d + "/none"), -1);
    EXPECT_TRUE(ApplyFileAttributes(d + "/sub/f.txt", faReadOnly));
    EXPECT_EQ(FileAttributes(d + "/sub/f.txt") & faReadOnly, faReadOnly);
    EXPECT_TRUE(ApplyFileAttributes(d + "/sub/f.txt", faArchive));
    EXPECT_NE(DiskFileAge(d + "/sub/f.txt"), -1);
    EXPECT_EQ(DiskFileAge(d + "/none"), -1);

    EXPECT_TRUE(CopyDiskFile(d + "/sub/f.txt", d + "/g.txt", true));
    // The same call now fails, because the copy above left g.txt in place and the last argument
    // forbids replacing it.
    EXPECT_FALSE(CopyDiskFile(d + "/sub/f.txt", d + "/g.txt", true));
    EXPECT_FALSE(MoveDiskFile(d + "/sub/f.txt", d + "/g.txt"));  // the target exists
    EXPECT_TRUE(MoveDiskFile(d + "/g.txt", d + "/h.txt"));
    EXPECT_TRUE(DeleteDiskFile(d + "/h.txt"));
    EXPECT_FALSE(DeleteDiskFile(d + "/h.txt"));

    TZASearchRec rec;
    // The mask is in upper case and the file is not: matching ignores case.
    ASSERT_EQ(FirstDiskMatch(d + "/sub/*.TXT", 0, rec), 0);
    EXPECT_EQ(rec.Name, "f.txt");
    EXPECT_EQ(rec.Size, 5);
    // Running out after a match gives 18, while a search that finds nothing from the start gives
    // 2.
    EXPECT_EQ(NextDiskMatch(rec), 18);
    EXPECT_EQ(FirstDiskMatch(d + "/sub/*.none", faDirectory, rec), 2);

    // A file inside keeps the tree; empty folders all go.
    EXPECT_FALSE(RemoveFolderTree(d + "/sub/"));
    // A false result does not mean nothing happened: the empty subfolder is gone, and the folder
    // holding f.txt remains.
    EXPECT_TRUE(FolderExists(d + "/sub/deeper") == false);
    EXPECT_TRUE(FolderExists(d + "/sub"));
    ASSERT_TRUE(MakeFolders(d + "/t/a/b"));
    ASSERT_TRUE(MakeFolders(d + "/t/c"));
    EXPECT_TRUE(RemoveFolderTree(d + "/t/"));
    EXPECT_FALSE(FolderExists(d + "/t"));
    EXPECT_TRUE(RemoveFolderTree(d + "/t/"));  // already gone
}

TEST(PathHelpers, ResolvePath)
{
    test::TempDir dir;
    const std::string d = dir.path().string();
    EXPECT_EQ(ResolvePath(d, "x/../y.txt", "/tmp"), d + "/y.txt");
    EXPECT_EQ(ResolvePath(d, "/abs/z", "/tmp"), "/abs/z");
    EXPECT_EQ(ResolvePath(d, "C:\\w\\v", "/tmp"), "C:\\w\\v");
    EXPECT_EQ(ResolvePath("", "q", "/tmp"), "/tmp/q");
    // An empty name yields the base itself; the existing temporary folder gains a slash, the
    // missing one below does not.
    EXPECT_EQ(ResolvePath(d, "", "/tmp"), d + "/");
    EXPECT_EQ(ResolvePath("C:\\base", "", "/tmp"), "C:\\base");
    EXPECT_EQ(ResolvePath(d + "/missing", "", "/tmp"), d + "/missing");
}

}  // namespace
}  // namespace orvane
