// Fuzz target: an update of any archive the reader accepts. The first input byte picks
// the update (bits 0-2: add, delete, rename, archive comment, attributes, entry comments,
// replace, add and delete at once), the variant (bit 3: the product variant) and an entry
// (bits 4-7); the rest is the archive file. From the last "ORVJ" on, the rest is a journal
// planted beside the archive instead: one of an interrupted update (its tie to the archive
// file, its sums and its digest made right, so that it may be applied) or of a split set.
//
// The promise: an update either fails with the archive's own error and leaves the file
// byte for byte as it was (as the open found it, after what a planted journal did), or
// every entry that it did not mean to change and that read back before reads back after
// with the same bytes (a renamed entry's bytes under its new name); nothing is left beside
// the archive either way but a planted journal, kept or moved aside; and nothing outside
// the archive's folder is touched, whatever a journal names.

#include "../FuzzCheck.h"
#include "Stream.h"
#include "ZACrypto.h"
#include "ZAJournal.h"
#include "ZAExcept.h"
#include "ZipArchiver.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <openssl/evp.h>

using namespace orvane;

namespace {

namespace fs = std::filesystem;

const fs::path& Base()
{
    static const fs::path dir = [] {
        auto d = fs::temp_directory_path() / ("fuzz-update-" + std::to_string(::getpid()));
        fs::create_directories(d / "archive");
        fs::create_directories(d / "outside");
        return d;
    }();
    return dir;
}

const fs::path& Folder()
{
    static const fs::path dir = Base() / "archive";
    return dir;
}

// A file beside the archive's folder that no journal may reach.
const fs::path& Outside()
{
    static const fs::path file = Base() / "outside" / "kept";
    return file;
}

void Put(std::string& s, size_t At, uint64_t V, int Bytes)
{
    for (int i = 0; i < Bytes; ++i)
        s[At + size_t(i)] = char(V >> (8 * i));
}

uint32_t Crc(const char* p, size_t n)
{
    return UpdateCRC32(0xFFFFFFFF, p, n);
}

// The planted journal made to belong to the archive file Path: its device, inode and
// owner, its sums and its digest right; the fuzzer chooses the rest.
std::string TiedJournal(std::string J, const std::string& Path)
{
    struct stat st {};
    if (::stat(Path.c_str(), &st) != 0)
        return J;
    if (J.size() >= 128 && J.compare(0, 8, "ORVJRNL2") == 0) {
        Put(J, 24, J.size() - 128, 8);
        Put(J, 32, st.st_dev, 8), Put(J, 40, st.st_ino, 8), Put(J, 48, st.st_uid, 4);
        unsigned len = 0;
        EVP_Digest(J.data() + 128, J.size() - 128, reinterpret_cast<unsigned char*>(J.data() + 56), &len, EVP_sha256(),
                   nullptr);
        Put(J, 88, Crc(J.data(), 88), 4);
    } else if (J.size() >= 64 && J.compare(0, 8, "ORVJSET2") == 0) {
        Put(J, 8, J.size() - 64, 8);
        Put(J, 16, Crc(J.data() + 64, J.size() - 64), 4);
        Put(J, 24, st.st_dev, 8), Put(J, 32, st.st_ino, 8), Put(J, 40, st.st_dev, 8), Put(J, 48, st.st_ino, 8);
        Put(J, 56, Crc(J.data(), 56), 4);
    }
    return J;
}

std::string ReadAll(const std::string& Path)
{
    TFileStream f(Path, TFileStream::fmOpenRead);
    std::string bytes(size_t(f.Size()), '\0');
    f.ReadBuffer(bytes.data(), f.Size());
    return bytes;
}

struct TCapReached {};

// Keeps what an entry decompresses to, up to a bound (a bomb is simply not checked).
class TCappedSink : public TMemoryStream {
public:
    int64_t Write(const void* Buffer, int64_t Count) override
    {
        if (Size() + Count > (int64_t(1) << 20))
            throw TCapReached{};
        return TMemoryStream::Write(Buffer, Count);
    }
};

struct TEntry {
    std::string name;
    bool readable = false;
    std::string data;
};

std::string Lower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return s;
}

// The entries of the archive at Path as the reader gives them; false when it refuses it.
bool Snapshot(const std::string& Path, bool Product, std::vector<TEntry>& Entries, std::string& Comment)
{
    Entries.clear();
    TZipArchiver z;
    z.SetORVANEFormat(Product);
    z.SetFileName(Path);
    z.SetPassword("pw");
    z.SetSuppressPasswordEvent(true);
    try {
        z.OpenArchive(kFileModeReadOnlyShared);
    } catch (const EZAException&) {
        return false;
    }
    Comment = z.Comment();
    TZADirArray& d = z.DirManager()->CDir;
    for (int i = 0; i < d.Count() && i < 512; ++i) {
        TEntry e;
        e.name = d.GetItemPtr(i)->Name;
        TCappedSink sink;
        try {
            e.readable = z.ExtractItem(i, sink, 0, 0);
        } catch (const EZAException&) {
        } catch (const TCapReached&) {
        } catch (const std::exception&) {
            // What the reader does with such an entry is not this target's concern.
        }
        if (e.readable)
            e.data = sink.Data();
        Entries.push_back(std::move(e));
    }
    return true;
}

// What is left beside the archive, but a planted journal (kept or moved aside).
std::vector<std::string> Leftovers()
{
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(Folder())) {
        const std::string name = e.path().filename().string();
        if (name[0] == '.' && name.rfind(".a.zip.journal", 0) != 0)
            out.push_back(name);
    }
    return out;
}

void UpdateOnce(uint8_t Control, const std::string& Input)
{
    const bool product = Control & 8;
    const std::string path = (Folder() / "a.zip").string();
    for (const auto& e : fs::directory_iterator(Folder()))
        fs::remove_all(e.path());
    const size_t planted = Input.rfind("ORVJ");
    const std::string archiveBytes = planted == std::string::npos ? Input : Input.substr(0, planted);
    {
        TFileStream f(path, TFileStream::fmCreate);
        f.WriteBuffer(archiveBytes.data(), int64_t(archiveBytes.size()));
        TFileStream o(Outside().string(), TFileStream::fmCreate);
        o.WriteBuffer("kept", 4);
    }
    if (planted != std::string::npos) {
        const std::string journal = TiedJournal(Input.substr(planted), path);
        TFileStream j(JournalFileName(path), TFileStream::fmCreate);
        j.WriteBuffer(journal.data(), int64_t(journal.size()));
    }
    std::vector<TEntry> before;
    std::string comment;
    const bool opened = Snapshot(path, product, before, comment);
    FUZZ_CHECK(ReadAll(Outside().string()) == "kept" && "a journal reaches nothing outside the archive's folder");
    if (!opened)
        return;
    // The archive as the open left it (a planted journal may have been applied).
    const std::string Bytes = ReadAll(path);
    int op = Control & 7;
    const TEntry* target = before.empty() ? nullptr : &before[size_t(Control >> 4) % before.size()];
    // A name that the lookups of the operations take as it stands: no wildcard, no drive
    // or share part, no "\" (which they read as "/").
    const bool plainName = target && !target->name.empty() && target->name.find_first_of("*?:\\") == std::string::npos &&
                           target->name[0] != '/';
    if ((op == 1 || op == 2 || op == 6 || op == 7) && !plainName)
        op = 0;
    const std::string added = "fuzz-added.bin", addedData = "new data of the update\n";
    // Names the update may change: every entry of the target's name (names compare
    // without regard to case), the added one, and for a rename everything below it.
    auto touched = [&](const std::string& Name) {
        if (Lower(Name) == Lower(added))
            return true;
        if (!target || op == 0 || op == 3 || op == 4 || op == 5)
            return false;
        if (op == 2)
            return Lower(Name).find(Lower(target->name)) != std::string::npos;
        return Lower(Name) == Lower(target->name);
    };

    bool failed = false;
    {
        TZipArchiver z;
        z.SetORVANEFormat(product);
        z.SetFileName(path);
        z.SetPassword("pw");
        z.SetSuppressPasswordEvent(true);
        z.OnProcessFileFailure = [](TZABaseArchiver&, const std::string&, TZAProcessOperation, int, int,
                                    const std::string&, TZAAction& Action) { Action = fxaAbort; };
        z.Options().Recurse = false;
        try {
            z.OpenArchive();
            switch (op) {
            case 0: z.AddFromString(added, addedData); break;
            case 1: z.DeleteFiles(target->name); break;
            case 2: z.RenameFile(target->name, "renamed/" + target->name); break;
            case 3: z.SetComment(Bytes.substr(0, std::min<size_t>(Bytes.size(), 40))); break;
            case 4: z.ChangeFilesAttr("*", 0x21); break;
            case 5: z.ChangeFilesComment("*", "entry comment"); break;
            case 6: z.AddFromString(target->name, addedData); break;
            case 7:
                z.BeginUpdate();
                z.AddFromString(added, addedData);
                z.DeleteFiles(target->name);
                z.EndUpdate();
                break;
            }
            z.CloseArchive();
        } catch (const EZAException&) {
            failed = true;
            z.CancelUpdate();
            z.CloseArchive();
        }
    }
    FUZZ_CHECK(Leftovers().empty() && "nothing left beside the archive");
    FUZZ_CHECK(ReadAll(Outside().string()) == "kept" && "a journal reaches nothing outside the archive's folder");
    if (failed) {
        FUZZ_CHECK(ReadAll(path) == Bytes && "a failed update leaves the archive as it was");
        return;
    }

    std::vector<TEntry> after;
    std::string commentAfter;
    FUZZ_CHECK(Snapshot(path, product, after, commentAfter) && "the updated archive opens");
    // What reads back now, matched against what read back before: first by name and
    // bytes; what is left by bytes alone (a renamed entry, or a name the writer stores in
    // another form: how names are stored is not this target's concern).
    std::multimap<std::string, std::string> byName;  // name -> bytes
    for (const TEntry& e : after)
        if (e.readable)
            byName.emplace(e.name, e.data);
    std::vector<const TEntry*> unmatched;
    for (const TEntry& e : before) {
        if (!e.readable || (touched(e.name) && op != 2))
            continue;
        bool found = false;
        const auto [from, to] = byName.equal_range(e.name);
        for (auto it = from; it != to && !found; ++it) {
            if (it->second == e.data) {
                byName.erase(it);
                found = true;
            }
        }
        if (!found)
            unmatched.push_back(&e);
    }
    std::multiset<std::string> rest;
    for (const auto& [name, data] : byName)
        rest.insert(data);
    for (const TEntry* e : unmatched) {
        const auto it = rest.find(e->data);
        if (it == rest.end())
            std::fprintf(stderr, "lost: \"%s\" (%zu bytes)\n", e->name.c_str(), e->data.size());
        FUZZ_CHECK(it != rest.end() && "an entry the update did not mean to change reads back with the same bytes");
        rest.erase(it);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    UpdateOnce(data[0], std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    return 0;
}
