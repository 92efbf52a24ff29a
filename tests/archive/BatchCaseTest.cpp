// The file batches of orvane-zip, one small case per behaviour, kept as data in
// tests/archive/cases/*.case and run by this one driver. Each case runs in two worlds
// made alike: "ours", where orvane-zip runs, and "peer", where zip/unzip run on the same
// tree; the checks compare our results with the expected ones written in the case and
// with what the peer gave (entry listings, disk trees, extracted bytes).
//
// A case is a list of lines; "#" starts a comment. Paths are relative to the world's
// tree, or to its extraction folder when they start with "@out/".
//
//   file PATH TEXT         a file in both worlds (TEXT with \n, \t, \\ and \xHH escapes;
//                          "@repeat:N:TEXT" repeats TEXT N times), time 2022-01-01 12:00
//   newer PATH TEXT        the same, one day later
//   dir PATH               a folder in both worlds
//   chmod PATH OCTAL       permissions of a file in both worlds
//   archive-in-tree        the archive lives inside the tree (tree/a.zip) in both worlds
//   prepare SHELL          runs in our tree with $ARCHIVE set; its archive is copied to the peer
//   orvane CMD ARGS...     orvane-zip CMD ARCHIVE ARGS... in our world, with --base-dir TREE
//                          (add, move, update) or --dest OUT (extract) added
//   peer SHELL             runs in the peer's tree with $ARCHIVE and $DEST set
//   exit N                 the exit code of the run before (0 when not given)
//   stdout LINE            one expected line of the orvane run before (all lines, in order)
//   entries NAME...        our entries (sorted); with a peer run, the peer's are the same
//   tree PATH...           what our tree holds (folders with "/"); the peer's the same, byte for byte
//   out PATH...            the same for the extraction folders
//   same-data              our archive extracted by unzip and by orvane-zip, and the peer's
//                          archive extracted by unzip, give the same files byte for byte
//   method NAME N          our entry NAME has compression method N
//   corrupt NAME           one byte of entry NAME's data flipped in both archives
//   perm PATH OCTAL        permission bits of a file in our world (and the peer's the same)
#include "ArchiveTestSupport.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <ctime>
#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

struct TLine {
    int number = 0;
    std::vector<std::string> words;  // first the directive
    std::string rest;                // everything behind the directive, as written
};

std::vector<std::string> Words(const std::string& s)
{
    std::vector<std::string> out;
    std::string cur;
    bool any = false, quoted = false;
    for (char c : s) {
        if (c == '\'') {
            quoted = !quoted;
            any = true;
        } else if (!quoted && (c == ' ' || c == '\t')) {
            if (any)
                out.push_back(cur);
            cur.clear();
            any = false;
        } else {
            cur += c;
            any = true;
        }
    }
    if (any)
        out.push_back(cur);
    return out;
}

std::string Unescape(const std::string& s)
{
    std::string text = s;
    if (text.rfind("@repeat:", 0) == 0) {
        const size_t colon = text.find(':', 8);
        const int n = std::stoi(text.substr(8, colon - 8));
        const std::string unit = Unescape(text.substr(colon + 1));
        std::string out;
        for (int i = 0; i < n; ++i)
            out += unit;
        return out;
    }
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        if (c == 'n')
            out += '\n';
        else if (c == 't')
            out += '\t';
        else if (c == 'x' && i + 2 < text.size() + 1) {
            out += char(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else
            out += c;
    }
    return out;
}

std::vector<TLine> ReadCase(const fs::path& file)
{
    std::vector<TLine> lines;
    std::ifstream in(file);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        const size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#')
            continue;
        TLine l;
        l.number = number;
        l.words = Words(line.substr(start));
        const size_t space = line.find_first_of(" \t", start);
        if (space != std::string::npos)
            l.rest = line.substr(line.find_first_not_of(" \t", space));
        lines.push_back(l);
    }
    return lines;
}

std::vector<std::string> CaseNames()
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(sourceDir() / "tests/archive/cases"))
        if (e.path().extension() == ".case")
            names.push_back(e.path().stem().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Everything below a folder: relative paths (folders with "/") and file bytes.
std::map<std::string, std::string> Snapshot(const fs::path& root)
{
    std::map<std::string, std::string> out;
    if (!fs::exists(root))
        return out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = fs::relative(it->path(), root).string();
        if (it->is_directory())
            out[rel + "/"] = "";
        else
            out[rel] = readFile(it->path());
    }
    return out;
}

std::vector<std::string> Keys(const std::map<std::string, std::string>& m)
{
    std::vector<std::string> k;
    for (const auto& [name, data] : m)
        k.push_back(name);
    return k;
}

std::vector<std::string> EntryNames(const fs::path& archive)
{
    std::vector<std::string> names;
    for (const PeerEntry& e : PeerList(archive))
        names.push_back(e.name);
    std::sort(names.begin(), names.end());
    return names;
}

struct TWorld {
    fs::path root, tree, out, archive;
    explicit TWorld(const fs::path& r) : root(r), tree(r / "tree"), out(r / "out"), archive(r / "a.zip")
    {
        fs::create_directories(tree);
    }
    fs::path At(const std::string& p) const { return p.rfind("@out/", 0) == 0 ? out / p.substr(5) : tree / p; }
};

void SetTime(const fs::path& p, int dayOffset)
{
    // 2022-01-01 12:00:00 in local time (DOS times are local), plus days.
    std::tm tm{};
    tm.tm_year = 122;
    tm.tm_mday = 1 + dayOffset;
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    const timespec times[2] = {{std::mktime(&tm), 0}, {std::mktime(&tm), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

void Flip(const fs::path& archive, const std::string& name)
{
    std::string bytes = readFile(archive);
    for (const PeerEntry& e : PeerList(archive)) {
        if (e.name != name)
            continue;
        uint16_t nameLength, extraLength;
        std::memcpy(&nameLength, bytes.data() + e.offset + 26, 2);
        std::memcpy(&extraLength, bytes.data() + e.offset + 28, 2);
        const size_t data = size_t(e.offset) + 30 + nameLength + extraLength;
        ASSERT_GT(e.compSize, 0) << name;
        bytes[data + size_t(e.compSize) / 2] ^= 0x55;
    }
    writeFile(archive, bytes);
}

class BatchCase : public ::testing::TestWithParam<std::string> {};

TEST_P(BatchCase, Runs)
{
    const fs::path file = sourceDir() / "tests/archive/cases" / (GetParam() + ".case");
    const std::vector<TLine> lines = ReadCase(file);
    ASSERT_FALSE(lines.empty()) << file;
    TempDir dir;
    TWorld ours(dir.path() / "ours"), peer(dir.path() / "peer");
    const std::string tool = (binDir() / "orvane-zip").string();
    bool peerRan = false;
    auto both = [&](auto&& f) {
        f(ours);
        f(peer);
    };
    for (size_t k = 0; k < lines.size(); ++k) {
        const TLine& l = lines[k];
        const std::vector<std::string>& w = l.words;
        const std::string& d = w[0];
        SCOPED_TRACE(file.filename().string() + ":" + std::to_string(l.number) + " " + d);
        // The exit code and output lines that follow a run.
        auto expectations = [&](int& exitCode, std::vector<std::string>& out) {
            exitCode = 0;
            while (k + 1 < lines.size() && (lines[k + 1].words[0] == "exit" || lines[k + 1].words[0] == "stdout")) {
                ++k;
                if (lines[k].words[0] == "exit")
                    exitCode = std::stoi(lines[k].words.at(1));
                else
                    out.push_back(Unescape(lines[k].rest));
            }
        };
        if (d == "file" || d == "newer") {
            const std::string text = Unescape(l.rest.substr(l.rest.find_first_of(" \t") == std::string::npos
                                                                ? l.rest.size()
                                                                : l.rest.find_first_of(" \t") + 1));
            both([&](TWorld& x) {
                fs::create_directories(x.At(w.at(1)).parent_path());
                writeFile(x.At(w[1]), text);
                SetTime(x.At(w[1]), d == "newer" ? 1 : 0);
            });
        } else if (d == "dir") {
            both([&](TWorld& x) { fs::create_directories(x.At(w.at(1))); });
        } else if (d == "chmod") {
            both([&](TWorld& x) { ::chmod(x.At(w.at(1)).c_str(), mode_t(std::stoi(w.at(2), nullptr, 8))); });
        } else if (d == "archive-in-tree") {
            both([&](TWorld& x) { x.archive = x.tree / "a.zip"; });
        } else if (d == "prepare") {
            const auto r = run({"sh", "-c", "cd " + shellQuote(ours.tree.string()) + " && ARCHIVE=" +
                                                shellQuote(ours.archive.string()) + " && " + l.rest});
            ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
            fs::copy_file(ours.archive, peer.archive, fs::copy_options::overwrite_existing);
        } else if (d == "orvane") {
            std::vector<std::string> argv = {tool, w.at(1), ours.archive.string()};
            if (w[1] == "add" || w[1] == "move" || w[1] == "update")
                argv.insert(argv.end(), {"--base-dir", ours.tree.string()});
            if (w[1] == "extract" && std::find(w.begin(), w.end(), "--dest") == w.end())
                argv.insert(argv.end(), {"--dest", ours.out.string()});
            argv.insert(argv.end(), w.begin() + 2, w.end());
            const auto r = run(argv);
            int exitCode;
            std::vector<std::string> out;
            expectations(exitCode, out);
            EXPECT_EQ(r.exitCode, exitCode) << r.out << r.err;
            if (!out.empty()) {
                std::string joined;
                for (const std::string& o : out)
                    joined += o + "\n";
                EXPECT_EQ(r.out, joined);
            }
        } else if (d == "peer") {
            const auto r = run({"sh", "-c", "cd " + shellQuote(peer.tree.string()) + " && ARCHIVE=" +
                                                shellQuote(peer.archive.string()) + " DEST=" +
                                                shellQuote(peer.out.string()) + " && " + l.rest});
            int exitCode;
            std::vector<std::string> out;
            expectations(exitCode, out);
            EXPECT_EQ(r.exitCode, exitCode) << r.out << r.err;
            peerRan = true;
        } else if (d == "entries") {
            std::vector<std::string> expected(w.begin() + 1, w.end());
            std::sort(expected.begin(), expected.end());
            const std::vector<std::string> got = fs::exists(ours.archive) ? EntryNames(ours.archive) : std::vector<std::string>{};
            EXPECT_EQ(got, expected);
            if (peerRan && fs::exists(peer.archive)) {
                EXPECT_EQ(EntryNames(peer.archive), got) << "the peer's entries differ";
            }
        } else if (d == "tree" || d == "out") {
            std::vector<std::string> expected(w.begin() + 1, w.end());
            std::sort(expected.begin(), expected.end());
            const auto mine = Snapshot(d == "tree" ? ours.tree : ours.out);
            EXPECT_EQ(Keys(mine), expected);
            if (peerRan) {
                EXPECT_EQ(Snapshot(d == "tree" ? peer.tree : peer.out), mine) << "the peer's files differ";
            }
        } else if (d == "same-data") {
            const fs::path byUnzip = dir.path() / "x-unzip", byUs = dir.path() / "x-orvane", peerData = dir.path() / "x-peer";
            for (const fs::path& p : {byUnzip, byUs, peerData})
                fs::remove_all(p);
            const auto u = run({"unzip", "-q", ours.archive.string(), "-d", byUnzip.string()});
            EXPECT_EQ(u.exitCode, 0) << u.out << u.err;
            const auto o = run({tool, "extract", ours.archive.string(), "--dest", byUs.string()});
            EXPECT_EQ(o.exitCode, 0) << o.out << o.err;
            EXPECT_FALSE(Snapshot(byUs).empty());
            EXPECT_EQ(Snapshot(byUs), Snapshot(byUnzip));
            if (peerRan && fs::exists(peer.archive)) {
                const auto p = run({"unzip", "-q", peer.archive.string(), "-d", peerData.string()});
                EXPECT_EQ(p.exitCode, 0) << p.out << p.err;
                EXPECT_EQ(Snapshot(byUs), Snapshot(peerData)) << "the peer's archive holds other data";
            }
        } else if (d == "method") {
            bool found = false;
            for (const PeerEntry& e : PeerList(ours.archive))
                if (e.name == w.at(1)) {
                    found = true;
                    EXPECT_EQ(e.method, std::stoi(w.at(2))) << e.name;
                }
            EXPECT_TRUE(found) << w[1];
        } else if (d == "corrupt") {
            both([&](TWorld& x) { Flip(x.archive, w.at(1)); });
        } else if (d == "perm") {
            const int expected = std::stoi(w.at(2), nullptr, 8);
            struct stat st {};
            ASSERT_EQ(::stat(ours.At(w.at(1)).c_str(), &st), 0) << w[1];
            EXPECT_EQ(int(st.st_mode & 07777), expected) << w[1];
            if (peerRan) {
                ASSERT_EQ(::stat(peer.At(w[1]).c_str(), &st), 0) << w[1];
                EXPECT_EQ(int(st.st_mode & 07777), expected) << "the peer's " << w[1];
            }
        } else {
            FAIL() << "unknown directive " << d;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, BatchCase, ::testing::ValuesIn(CaseNames()),
                         [](const ::testing::TestParamInfo<std::string>& i) {
                             std::string n = i.param;
                             std::replace(n.begin(), n.end(), '-', '_');
                             return n;
                         });

}  // namespace
}  // namespace orvane::test
