// The command-line front end against the same peer archives.
#include "ArchiveTestSupport.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cinttypes>

namespace orvane::test {
namespace {

std::string Expected(const std::vector<PeerEntry>& entries)
{
    std::string out;
    char line[512];
    for (const auto& e : entries) {
        std::snprintf(line, sizeof line, "\t%" PRId64 "\t%" PRId64 "\t%s\t%d\t%04x\t%" PRId64 "\n", e.size,
                      e.compSize, e.crc.c_str(), e.method, e.flags, e.offset);
        out += e.name + line;
    }
    return out;
}

TEST(OrvaneZipTool, ListsBothVariants)
{
    const std::string tool = (binDir() / "orvane-zip").string();
    for (const std::string& kind : std::vector<std::string>{"7z", "py-utf8", "stub"}) {
        SCOPED_TRACE(kind);
        const auto entries = PeerList(OraclePath(kind));
        const auto r = run({tool, "list", PeerArchive(kind).string()});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, Expected(entries));

        const auto product = ScratchDir() / ("tool-" + kind + ".qwt");
        writeFile(product, ToProductVariant(readFile(PeerArchive(kind)), entries));
        const auto p = run({tool, "list", product.string(), "--product"});
        EXPECT_EQ(p.exitCode, 0) << p.err;
        EXPECT_EQ(p.out, Expected(entries));

        const auto wrong = run({tool, "list", product.string(), "--strict"});
        EXPECT_EQ(wrong.exitCode, 1);
        EXPECT_EQ(wrong.out, "");
        EXPECT_EQ(wrong.err, "48\tArchive is damaged. Open failed - Native error: 00048\n");
    }
    // Names that would break the columns are escaped.
    {
        TMemoryStream s;
        TZADirManager dm(s, true, ProductSettings());
        TDirItem it;
        it.Name = std::string("a\tb\\c\nd\0e", 9);
        it.CentralDir.crc32 = 0xABCDEF01;
        dm.CDir.SetCount(1);
        dm.CDir.SetItem(0, it);
        dm.SaveDir(true);
        const auto odd = ScratchDir() / "odd-name.qwt";
        writeFile(odd, s.Data());
        const auto r = run({tool, "list", odd.string(), "--product"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, "a\\tb\\\\c\\nd\\0e\t0\t0\tabcdef01\t0\t0000\t0\n");
    }
    const auto none = run({tool, "list", (ScratchDir() / "no-such.zip").string()});
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_EQ(none.err.substr(0, 3), "33\t");
    EXPECT_EQ(run({tool, "list"}).exitCode, 2);
    EXPECT_EQ(run({tool, "list", "x", "--bogus"}).exitCode, 2);
}

}  // namespace
}  // namespace orvane::test
