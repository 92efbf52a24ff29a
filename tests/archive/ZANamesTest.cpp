// Entry names and texts: the stored bytes of names other tools wrote survive updates,
// names this archiver writes read back as written, renamed entries keep the name list in
// step, strings are UTF-8 both ways, and a name finds exactly its entry.
#include "ArchiveTestSupport.h"
#include "TestSupport.h"
#include "ZipArchiver.h"

#include <gtest/gtest.h>

#include <functional>

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

// Each entry's name bytes in its directory record and in its local header, as Python
// reads them (hex, tab-separated), and whether both agree.
std::string StoredNames(const fs::path& archive)
{
    const auto r = run({"python3", "-c",
                        "import sys,struct,zipfile\n"
                        "d=open(sys.argv[1],'rb').read()\n"
                        "for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
                        "  c=i.orig_filename.encode('utf-8' if i.flag_bits & 0x800 else 'cp437')\n"
                        "  n=struct.unpack('<H',d[i.header_offset+26:i.header_offset+28])[0]\n"
                        "  l=d[i.header_offset+30:i.header_offset+30+n]\n"
                        "  print(c.hex(), 'same' if c==l else 'local '+l.hex(), sep='\\t')\n",
                        archive.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
}

void Update(const fs::path& archive, const std::function<void(TZipArchiver&)>& change)
{
    TZipArchiver z;
    z.SetFileName(archive.string());
    z.OpenArchive();
    change(z);
    z.CloseArchive();
}

TEST(Names, StoredBytesOfOtherToolsSurviveEveryUpdate)
{
    // zip on Linux: UTF-8 names without the flag. An OEM name with a character the ANSI
    // code page lacks (0xCD, a box-drawing line in code page 437).
    const fs::path utf8 = ScratchDir() / "names-utf8.zip";
    fs::remove(utf8);
    fs::copy_file(PeerArchive("zip-utf8"), utf8);
    const fs::path oem = ScratchDir() / "names-oem.zip";
    const auto made = run({"python3", "-c",
                           "import sys,zipfile\n"
                           "with zipfile.ZipFile(sys.argv[1],'w') as z:\n"
                           "  z.writestr('box_line.txt','one')\n"
                           "  z.writestr('other.txt','two')\n"
                           "d=open(sys.argv[1],'rb').read().replace(b'box_line',b'box\\xcdline')\n"
                           "open(sys.argv[1],'wb').write(d)\n",
                           oem.string()});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    {
        TZipArchiver z;
        z.SetFileName(oem.string());
        z.OpenArchive(kFileModeReadOnlyShared);
        EXPECT_EQ(z.DirManager()->CDir.GetItemPtr(0)->Name, "box\xe2\x95\x90line.txt");  // read as code page 437
    }
    for (const fs::path& archive : {utf8, oem}) {
        SCOPED_TRACE(archive.filename().string());
        const std::string before = StoredNames(archive);
        // An entry added, then another one deleted: every stored record moves, none is renamed.
        Update(archive, [](TZipArchiver& z) { z.AddFromString("added.txt", "new"); });
        Update(archive, [](TZipArchiver& z) {
            z.ChangeFilesComment("*", "noted");
            z.DeleteFiles("added.txt");
        });
        Update(archive, [](TZipArchiver& z) {
            const std::string first = z.DirManager()->CDir.GetItemPtr(0)->Name;
            z.DeleteFiles(first);
        });
        const std::string after = StoredNames(archive);
        EXPECT_NE(after.find("same"), std::string::npos);
        EXPECT_EQ(after, before.substr(before.find('\n') + 1));  // all but the deleted first entry
        const auto t = run({"unzip", "-t", archive.string()});
        EXPECT_EQ(t.exitCode, 0) << t.out << t.err;
    }
}

TEST(Names, WrittenWithoutOemNamesReadBackAsWritten)
{
    const std::string tool = (binDir() / "orvane-zip").string();
    const fs::path dir = ScratchDir() / "no-oem";
    fs::remove_all(dir);
    const std::string folder = "\xc3\xbcn\xc3\xaf c\xc3\xb8" "d\xc3\xa9";  // ünï cødé
    fs::create_directories(dir / folder);
    writeFile(dir / folder / "f.txt", "text");
    for (const std::vector<std::string>& options : {std::vector<std::string>{}, std::vector<std::string>{"--zip64-always"}}) {
        const fs::path archive = dir / "a.zip";
        fs::remove(archive);
        std::vector<std::string> add = {tool, "add", archive.string(), "--no-oem-names", "--recurse", "--base-dir", dir.string(), folder};
        add.insert(add.end(), options.begin(), options.end());
        const auto a = run(add);
        ASSERT_EQ(a.exitCode, 0) << a.err;
        const auto l = run({tool, "list", archive.string()});
        EXPECT_EQ(l.exitCode, 0) << l.err;
        std::string names;
        for (size_t p = 0; p < l.out.size(); p = l.out.find('\n', p) + 1)
            names += l.out.substr(p, l.out.find('\t', p) - p) + "\n";
        EXPECT_EQ(names, folder + "/\n" + folder + "/f.txt\n");
        // Still the ANSI bytes (é is 0xE9 in code page 1252), no UTF-8 flag.
        EXPECT_NE(readFile(archive).find("\xfcn\xef c\xf8" "d\xe9/f.txt"), std::string::npos);
    }
}

TEST(Names, RenamedByTheStoreEventTheNameCanBeAddedAgain)
{
    const fs::path p = ScratchDir() / "store-renamed.zip";
    fs::remove(p);
    TZipArchiver z;
    z.SetFileName(p.string());
    z.OpenArchive();
    z.OnStoreFile = [](TZABaseArchiver&, std::string& name, int32_t&, std::string&, const std::string&) {
        if (name == "a.txt")
            name = "dir\\renamed.txt";
    };
    z.AddFromString("a.txt", "one");
    z.AddFromString("b.txt", "two");
    z.OnStoreFile = nullptr;
    z.AddFromString("dir/renamed.txt", "three");  // replaces the renamed entry
    z.AddFromString("a.txt", "four");
    int index = -1;
    EXPECT_TRUE(z.DirManager()->CDir.FileExists("b.txt", index));
    EXPECT_EQ(index, 1);
    z.CloseArchive();
    const auto l = PeerList(p);
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[0].name, "dir/renamed.txt");
    EXPECT_EQ(l[1].name, "b.txt");
    EXPECT_EQ(l[2].name, "a.txt");
    const auto t = run({"unzip", "-p", p.string(), "dir/renamed.txt"});
    EXPECT_EQ(t.out, "three");
}

TEST(Names, StringsAreUtf8BothWaysAndNamesFindExactlyTheirEntry)
{
    const fs::path p = ScratchDir() / "strings.zip";
    fs::remove(p);
    TZipArchiver z;
    z.SetFileName(p.string());
    z.OpenArchive();
    const std::vector<std::pair<std::string, std::string>> texts = {
        {"cjk.txt", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e"},  // 日本語: not in 1252
        {"cafe.txt", "caf\xc3\xa9"},                           // café: stored as 1252
        {"mojibake.txt", "\xc3\x83\xc2\xa9"},                  // Ã©: 1252 bytes C3 A9 would read as é
        {"sub/x.txt", "below"},
    };
    for (const auto& [name, text] : texts)
        z.AddFromString(name, text);
    for (const auto& [name, text] : texts) {
        std::string back;
        z.ExtractToString(name, back);
        EXPECT_EQ(back, text) << name;
    }
    TMemoryStream raw;
    z.ExtractToStream("cafe.txt", raw);
    EXPECT_EQ(raw.Data(), "caf\xe9");

    // Only sub/x.txt: "x.txt" is no entry for any of the extractions.
    std::string text;
    TMemoryStream out;
    char buf[4];
    for (const auto& extract : std::vector<std::function<void()>>{[&] { z.ExtractToString("x.txt", text); },
                                                                   [&] { z.ExtractToStream("x.txt", out); },
                                                                   [&] { z.ExtractToBuffer("x.txt", buf, 4, 0); }}) {
        try {
            extract();
            ADD_FAILURE() << "found sub/x.txt for x.txt";
        } catch (const EZAException& e) {
            EXPECT_EQ(e.NativeError, 15);
        }
    }
    EXPECT_TRUE(z.Options().Recurse);  // as it was before the calls
    z.AddFromString("x.txt", "top");
    z.ExtractToString("x.txt", text);
    EXPECT_EQ(text, "top");
}

}  // namespace
}  // namespace orvane::test
