// Entries beyond 4 GiB (Zip64 sizes) both ways: what orvane-zip writes from a sparse file
// passes the peers' checks, and an entry a peer wrote extracts byte for byte. The data are
// zeros with a few marker bytes (one on each side of the 4 GiB boundary), so the sources
// stay sparse, deflate shrinks them a thousandfold and nothing large is ever written out.
#include "ArchiveTestSupport.h"
#include "TestSupport.h"
#include "ZipArchiver.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kSize = (int64_t(1) << 32) + (1 << 20) + 7;
const std::map<int64_t, char> kMarkers = {
    {0, 'A'}, {0xFFFFFFFE, 'B'}, {0xFFFFFFFF, 'C'}, {int64_t(1) << 32, 'D'}, {kSize - 1, 'E'}};

void MakeSparse(const fs::path& p)
{
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, kSize), 0);
    for (const auto& [at, c] : kMarkers)
        ASSERT_EQ(::pwrite(fd, &c, 1, at), 1);
    ::close(fd);
}

// Compares what it is given with the sparse content as it arrives; holds nothing.
class TSparseCheck : public TStream {
public:
    int64_t Write(const void* b, int64_t n) override
    {
        const char* p = static_cast<const char*>(b);
        for (int64_t i = 0; i < n && m_Bad < 0;) {
            const int64_t at = m_Pos + i;
            const auto next = kMarkers.lower_bound(at);
            if (next != kMarkers.end() && next->first == at) {
                if (p[i] != next->second)
                    m_Bad = at;
                ++i;
                continue;
            }
            // Zeros up to the next marker or the end of this piece.
            const int64_t run = std::min<int64_t>(n - i, (next == kMarkers.end() ? kSize : next->first) - at);
            for (int64_t k = 0; k < run && m_Bad < 0; k += int64_t(sizeof m_Zeros)) {
                const int64_t len = std::min<int64_t>(run - k, int64_t(sizeof m_Zeros));
                if (std::memcmp(p + i + k, m_Zeros, size_t(len)) != 0)
                    m_Bad = at + k;
            }
            i += run;
        }
        m_Pos += n;
        return n;
    }
    int64_t Read(void*, int64_t) override { return 0; }
    int64_t Seek(int64_t o, TSeekOrigin origin) override
    {
        if (origin == TSeekOrigin::soBeginning)
            m_Pos = o;
        else if (origin == TSeekOrigin::soCurrent)
            m_Pos += o;
        return m_Pos;
    }
    int64_t Size() override { return m_Pos; }
    int64_t Received() const { return m_Pos; }
    int64_t FirstDifference() const { return m_Bad; }

private:
    int64_t m_Pos = 0, m_Bad = -1;
    const char m_Zeros[65536] = {};
};

// The stored bytes of an entry pass the 32-bit limit where its source does not (an
// encryption header, deflate on data it cannot shrink, the AES blocks): the entry must be
// Zip64 in both headers, with version 4.5 and the local Zip64 block, or the peers reject
// it. The limit is lowered to 1000 bytes so that small entries stand in for 4 GiB ones.
TEST(Archiver, StoredBytesPastTheLimitMakeTheEntryZip64)
{
    struct Case {
        std::string label;
        int level;
        std::string password;
        TZACryptoAlgorithm crypto;
        size_t size;
        bool zip64;
    };
    for (const Case& c : std::vector<Case>{{"pkware-stored", 0, "pw", caPkzipClassic, 990, true},
                                           {"deflate-grows", 1, "", caPkzipClassic, 996, true},
                                           {"aes-stored", 0, "pw", caAES_256, 980, true},
                                           {"small", 1, "pw", caPkzipClassic, 10, false}}) {
        SCOPED_TRACE(c.label);
        const fs::path p = ScratchDir() / ("limit-" + c.label + ".zip");
        fs::remove(p);
        const std::string data = RandomBytes(c.size, 11);
        {
            TZipArchiver z;
            z.SetFileName(p.string());
            z.SetZip64Mode(zmAuto);
            z.SetZip64Limit(1000);
            z.SetCompressionMode(uint8_t(c.level));
            z.SetPassword(c.password);
            z.SetEncryptionMethod(c.crypto);
            z.OpenArchive();
            z.AddFromBuffer("r.bin", data.data(), int32_t(data.size()));
            z.CloseArchive();
        }
        const std::string bytes = readFile(p);
        TZAZipLocalHeader lh;
        std::memcpy(&lh, bytes.data(), 30);
        const auto cd = bytes.find(std::string("PK\x01\x02", 4));
        ASSERT_NE(cd, std::string::npos);
        TZAZipCentralDir central;
        std::memcpy(&central, bytes.data() + cd, 46);
        if (c.zip64) {
            EXPECT_EQ(uint16_t{lh.extractVersion}, kVersionZip64);
            EXPECT_EQ(uint16_t{central.extractVersion}, kVersionZip64);
            EXPECT_EQ(uint32_t{lh.compSize}, kAllOnes32);
            EXPECT_EQ(uint32_t{lh.unCompSize}, kAllOnes32);
            ASSERT_GE(uint16_t{lh.extraLength}, 20);
            int64_t sizes[2];
            EXPECT_EQ(bytes.substr(30 + lh.nameLength, 4), std::string("\x01\x00\x10\x00", 4));
            std::memcpy(sizes, bytes.data() + 30 + lh.nameLength + 4, 16);
            EXPECT_EQ(sizes[0], int64_t(c.size));
            EXPECT_GE(sizes[1], 1000);
        } else {
            EXPECT_EQ(uint16_t{lh.extractVersion}, kVersionOEM);
            EXPECT_LT(uint32_t{lh.compSize}, 1000u);
        }
        const std::string pw = c.password.empty() ? "x" : c.password;
        const auto sevenZ = run({"7z", "t", "-p" + pw, p.string()});
        EXPECT_EQ(sevenZ.exitCode, 0) << sevenZ.out << sevenZ.err;
        if (c.crypto == caPkzipClassic) {
            const auto unzip = run({"unzip", "-t", "-P", pw, p.string()});
            EXPECT_EQ(unzip.exitCode, 0) << unzip.out << unzip.err;
            const auto py = run({"python3", "-c",
                                 "import sys,zipfile\nz=zipfile.ZipFile(sys.argv[1])\nz.setpassword(sys.argv[2].encode())\n"
                                 "sys.exit(0 if z.read('r.bin')==bytes.fromhex(sys.argv[3]) else 1)",
                                 p.string(), pw, Hex(data)});
            EXPECT_EQ(py.exitCode, 0) << py.err;
        }
        TZipArchiver r;
        r.SetFileName(p.string());
        r.SetPassword(c.password);
        r.OpenArchive(kFileModeReadOnlyShared);
        TMemoryStream back;
        r.ExtractToStream("r.bin", back);
        EXPECT_EQ(back.Data(), data);
    }
    // Without Zip64 such an entry is refused, never written with a header that lies.
    const fs::path p = ScratchDir() / "limit-disabled.zip";
    fs::remove(p);
    TZipArchiver z;
    z.SetFileName(p.string());
    z.SetZip64Limit(1000);
    z.SetCompressionMode(0);
    z.SetPassword("pw");
    z.OpenArchive();
    try {
        const std::string data = RandomBytes(990, 11);
        z.AddFromBuffer("r.bin", data.data(), int32_t(data.size()));
        ADD_FAILURE() << "stored past the limit without Zip64";
    } catch (const EZAException& e) {
        EXPECT_EQ(e.NativeError, 41);
    }
    z.CloseArchive();
}

// Only the values that overflow go to the Zip64 fields. Below a limit lowered to 1000 bytes:
// an entry at offset 0 with large sizes carries both sizes (local block of 16, central of
// 16); the small entries behind it, far into the archive, carry only their offsets (no
// local block, a central block of 8 bytes) and the real sizes in both headers. The peers
// read every value from where it is.
TEST(Archiver, FarEntriesCarryOnlyTheirOffsetInZip64Fields)
{
    const fs::path p = ScratchDir() / "far-offsets.zip";
    fs::remove(p);
    const std::string big = RandomBytes(1200, 5);
    {
        TZipArchiver z;
        z.SetFileName(p.string());
        z.SetZip64Mode(zmAuto);
        z.SetZip64Limit(1000);
        z.SetCompressionMode(0);
        z.OpenArchive();
        z.BeginUpdate();
        z.AddFromBuffer("big.bin", big.data(), int32_t(big.size()));
        z.AddFromString("far.txt", "a small entry far in");
        z.AddFromString("dir/", "", 0x10);
        z.EndUpdate();
        z.CloseArchive();
    }
    const std::string bytes = readFile(p);
    struct Want {
        std::string name;
        bool sizes, offset;
    };
    size_t cd = bytes.find(std::string("PK\x01\x02", 4));
    for (const Want& w : {Want{"big.bin", true, false}, Want{"far.txt", false, true}, Want{"dir/", false, true}}) {
        SCOPED_TRACE(w.name);
        ASSERT_NE(cd, std::string::npos);
        TZAZipCentralDir c;
        std::memcpy(&c, bytes.data() + cd, 46);
        ASSERT_EQ(bytes.substr(cd + 46, c.nameLength), w.name);
        std::string extra = bytes.substr(cd + 46 + c.nameLength, c.extraLength);
        EXPECT_EQ(uint16_t{c.extractVersion}, kVersionZip64);
        EXPECT_EQ(uint32_t{c.unCompSize} == kAllOnes32, w.sizes);
        EXPECT_EQ(uint32_t{c.compSize} == kAllOnes32, w.sizes);
        EXPECT_EQ(uint32_t{c.relOffsetLH} == kAllOnes32, w.offset);
        int64_t at = c.relOffsetLH;
        if (w.offset) {
            ASSERT_EQ(extra.size(), 12u);
            EXPECT_EQ(extra.substr(0, 4), std::string("\x01\x00\x08\x00", 4));
            std::memcpy(&at, extra.data() + 4, 8);
            EXPECT_GE(at, 1000);
        } else {
            ASSERT_EQ(extra.size(), 20u);
            EXPECT_EQ(extra.substr(0, 4), std::string("\x01\x00\x10\x00", 4));
            at = 0;
        }
        TZAZipLocalHeader lh;
        std::memcpy(&lh, bytes.data() + at, 30);
        ASSERT_EQ(bytes.substr(size_t(at) + 30, lh.nameLength), w.name);
        EXPECT_EQ(uint16_t{lh.extractVersion}, kVersionZip64);
        EXPECT_EQ(uint16_t{lh.extraLength}, w.sizes ? 20 : 0);
        EXPECT_EQ(uint32_t{lh.unCompSize} == kAllOnes32, w.sizes);
        if (!w.sizes) {
            EXPECT_EQ(uint32_t{lh.compSize}, uint32_t{c.compSize});
        }
        cd += 46 + c.nameLength + c.extraLength + c.commentLength;
    }
    EXPECT_EQ(run({"unzip", "-tqq", p.string()}).exitCode, 0);
    const auto sevenZ = run({"7z", "t", p.string()});
    EXPECT_EQ(sevenZ.exitCode, 0) << sevenZ.out;
    const auto py = run({"python3", "-c",
                         "import sys,zipfile\nz=zipfile.ZipFile(sys.argv[1])\n"
                         "ok=z.testzip() is None and z.read('big.bin')==bytes.fromhex(sys.argv[2]) and "
                         "z.read('far.txt')==b'a small entry far in' and z.getinfo('far.txt').header_offset>=1000\n"
                         "sys.exit(0 if ok else 1)",
                         p.string(), Hex(big)});
    EXPECT_EQ(py.exitCode, 0) << py.err;
}

// About a minute under the sanitizers (three peers inflating 4 GiB, zip deflating it, the
// component compressing and extracting it): only on request.
TEST(Archiver, EntryBeyond4GiBBothWays)
{
    const char* large = std::getenv("ORVANE_LARGE_TESTS");
    if (!large || std::string(large) != "1")
        GTEST_SKIP() << "set ORVANE_LARGE_TESTS=1 to run the >4 GiB Zip64 interop case";
    const fs::path dir = ScratchDir() / "large";
    fs::create_directories(dir);
    std::error_code ec;
    const auto space = fs::space(dir, ec);
    if (ec || space.available < (uint64_t(12) << 30))
        GTEST_SKIP() << "needs 12 GiB free beside " << dir << " (sparse sources may be written out by the peers)";

    const fs::path source = dir / "zeros.bin";
    MakeSparse(source);
    const std::string tool = (binDir() / "orvane-zip").string();

    // orvane-zip writes it beside a small entry behind it (its offset needs no Zip64, the
    // big one's sizes do); the three peers check the archive side by side.
    writeFile(dir / "small.txt", "after the big one\n");
    const fs::path ours = dir / "ours.zip";
    fs::remove(ours);
    const auto a = run({tool, "add", ours.string(), "big/zeros.bin=" + source.string(),
                        "small.txt=" + (dir / "small.txt").string()});
    ASSERT_EQ(a.exitCode, 0) << a.err;
    EXPECT_LT(fs::file_size(ours), uint64_t(64) << 20);  // zeros deflate to under 1/200
    const std::string q = shellQuote(ours.string());
    const auto peers = run(
        {"sh", "-c",
         "cd " + shellQuote(dir.string()) + " && "
         "{ unzip -tq " + q + " >u.log 2>&1 & u=$!; 7z t " + q + " >7.log 2>&1 & s=$!; "
         "python3 -c 'import sys,zipfile; z=zipfile.ZipFile(sys.argv[1]); print(z.getinfo(\"big/zeros.bin\").file_size); "
         "sys.exit(0 if z.testzip() is None else 1)' " + q + " >p.log 2>&1 & p=$!; "
         "r=0; wait $u || { r=1; cat u.log; }; wait $s || { r=1; cat 7.log; }; wait $p || { r=1; cat p.log; }; "
         "cat p.log; exit $r; }"});
    EXPECT_EQ(peers.exitCode, 0) << peers.out << peers.err;
    EXPECT_EQ(peers.out, std::to_string(kSize) + "\n");

    // zip writes it; the component extracts it into a stream that compares as it goes.
    const fs::path theirs = dir / "theirs.zip";
    fs::remove(theirs);
    const auto z = run({"sh", "-c", "cd " + shellQuote(dir.string()) + " && zip -q -1 " + shellQuote(theirs.string()) +
                                        " zeros.bin small.txt"});
    ASSERT_EQ(z.exitCode, 0) << z.out << z.err;
    TZipArchiver r;
    r.SetFileName(theirs.string());
    r.OpenArchive(kFileModeReadOnlyShared);
    int64_t size = 0;
    EXPECT_GE(r.GetFilePosition("zeros.bin", size), 0);
    EXPECT_EQ(size, kSize);
    TSparseCheck check;
    r.ExtractToStream("zeros.bin", check);
    EXPECT_EQ(check.Received(), kSize);
    EXPECT_EQ(check.FirstDifference(), -1);
    std::string small;
    r.ExtractToString("small.txt", small);
    EXPECT_EQ(small, "after the big one\n");
    r.CloseArchive();
    fs::remove_all(dir);
}

}  // namespace
}  // namespace orvane::test
