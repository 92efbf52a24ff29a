// orvane-zip's batch commands: many files at once, chosen by masks.
//
//   orvane-zip add    ARCHIVE [--base-dir D] [--recurse] [--exclude MASK]... [--store MASK]... MASK...
//   orvane-zip move   ARCHIVE (options of add) MASK...
//   orvane-zip update ARCHIVE [--base-dir D] [--recurse] [--exclude MASK]... [--store MASK]... [MASK...]
//   orvane-zip delete ARCHIVE [--exclude MASK]... MASK...
//   orvane-zip extract ARCHIVE [--dest D] [--overwrite always|never|newer|older] [--exclude MASK]... [MASK...]
//   orvane-zip test   ARCHIVE [--exclude MASK]... MASK...
//
// with the common options --product, --password PW (or ORVANE_ZIP_PASSWORD), and for
// add, move and update --aes 128|192|256, --level 0-9, --zip64-always, --no-oem-names.
//
// add stores the files the masks name below the base folder (--base-dir, else the current
// folder) under their paths relative to it; without --recurse only the files the masks
// name directly, with --recurse also the folders they name (as folder entries, with all
// they hold) and the matching files of every subfolder. --exclude leaves out matching
// files and folders, --store keeps matching files uncompressed. The archive itself is
// never taken in. Masks: "*" and "?" match case-insensitively, "*" across folders too;
// "*.*" matches every name; a mask ending in "." names files without an extension.
// move does the same and then removes each source whose entry was committed and reads
// back identical to the file. update replaces the entries whose file under the base
// folder is newer than the stored one (all entries without masks). delete removes the
// entries the masks match. extract writes the matching entries (all without masks)
// below --dest (else the current folder); names are confined to it. test checks them.
//
// Output, one line per entry, tab-separated, names escaped as in list:
//   add: "added" NAME; move: "moved" NAME, or "stored" NAME when the source had to stay;
//   update: "updated" NAME; delete: "deleted" NAME;
//   extract: "extracted", "skipped" (kept by --overwrite) or "failed", then NAME;
//   test: "ok" or "failed", then NAME.
// A failed entry also gives a line on stderr: native error number, a tab and the message.
//
// Which form: add with an argument holding "=" is the single-entry form ENTRY=FILE...;
// extract ARCHIVE NAME OUT without --dest, --overwrite and --exclude, where OUT has no
// wildcard, is no existing folder and names no entry of the archive, is the single-entry
// form; test ARCHIVE alone is the whole-archive test. Everything else is a batch form.
//
// Exit codes: 0 done; 1 an error (nothing changed; stderr: native number, tab, message);
// 2 wrong command line; 3 some entries failed (test: damaged or wrong password; extract:
// not written; move: sources kept); 4 the masks matched nothing (a new archive is not left
// behind).

#include "ZipBatchCommands.h"
#include "ZipVolumeCommands.h"
#include "ZipText.h"

#include "ZABufferedStream.h"
#include "ZAExcept.h"
#include "ZipArchiver.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace orvane::zipcli {

namespace {

namespace fs = std::filesystem;

enum TScope : unsigned {
    kAdd = 1, kMove = 2, kUpdate = 4, kDelete = 8, kExtract = 16, kTest = 32,
    kWriting = kAdd | kMove | kUpdate, kAll = 63
};

struct TBatchArgs : TWriteOptions {
    unsigned command = 0;
    bool product = false;
    std::string baseDir;
    bool recurse = false;
    std::vector<std::string> exclude, store;
    std::string dest;
    bool hasDest = false;
    int overwrite = -1;  // TZAOverwriteMode
    std::vector<std::string> positional;
};

enum class TParse { ok, usage, unknownOption };

// The options, with the commands that take them. Options of other areas (volumes, for
// one) go into this table and into Prepare below.
TParse Parse(int argc, char** argv, TBatchArgs& a)
{
    if (const char* env = std::getenv("ORVANE_ZIP_PASSWORD"))
        a.password = env;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.size() < 3 || arg.compare(0, 2, "--") != 0) {
            a.positional.push_back(arg);
            continue;
        }
        std::string v;
        auto value = [&] {
            if (i + 1 >= argc)
                return false;
            v = argv[++i];
            return true;
        };
        auto in = [&](unsigned scope) { return (a.command & scope) != 0; };
        if (arg == "--product" && in(kAll))
            a.product = true;
        else if (arg == "--password" && in(kAll)) {
            if (!value())
                return TParse::usage;
            a.password = v;
        } else if (arg == "--aes" && in(kWriting)) {
            if (!value() || (v != "128" && v != "192" && v != "256"))
                return TParse::usage;
            a.aes = std::atoi(v.c_str());
        } else if (arg == "--level" && in(kWriting)) {
            if (!value() || v.size() != 1 || v[0] < '0' || v[0] > '9')
                return TParse::usage;
            a.level = v[0] - '0';
        } else if (arg == "--zip64-always" && in(kWriting))
            a.zip64Always = true;
        else if (arg == "--no-oem-names" && in(kWriting))
            a.oemNames = false;
        else if (arg == "--base-dir" && in(kWriting)) {
            if (!value() || v.empty())
                return TParse::usage;
            a.baseDir = v;
        } else if (arg == "--recurse" && in(kWriting))
            a.recurse = true;
        else if (arg == "--exclude" && in(kAll)) {
            if (!value() || v.empty())
                return TParse::usage;
            a.exclude.push_back(v);
        } else if (arg == "--store" && in(kWriting)) {
            if (!value() || v.empty())
                return TParse::usage;
            a.store.push_back(v);
        } else if (arg == "--dest" && in(kExtract)) {
            if (!value() || v.empty())
                return TParse::usage;
            a.dest = v;
            a.hasDest = true;
        } else if (arg == "--overwrite" && in(kExtract)) {
            if (!value())
                return TParse::usage;
            if (v == "always")
                a.overwrite = omAlways;
            else if (v == "never")
                a.overwrite = omNever;
            else if (v == "newer")
                a.overwrite = omIfNewer;
            else if (v == "older")
                a.overwrite = omIfOlder;
            else
                return TParse::usage;
        } else {
            return TParse::unknownOption;
        }
    }
    return TParse::ok;
}

void Line(const char* what, const std::string& name)
{
    const std::string n = Escaped(name);
    std::printf("%s\t%s\n", what, n.c_str());
}

// An existing archive: the ZIP variant first, then the product variant (or the product
// variant alone with --product). A damaged directory is an error, never rebuilt here.
void OpenExisting(TZipArchiver& z, const std::string& path, bool product, bool writing)
{
    std::error_code ec;
    if (!fs::is_regular_file(path, ec))
        throw EZAException(12, {path});
    z.SetFileName(path);
    z.SetOpenCorruptedArchives(false);
    const uint16_t mode = writing ? kFileModeReadWriteDenyWrite : kFileModeReadOnlyShared;
    z.SetORVANEFormat(product);
    try {
        z.OpenArchive(mode);
    } catch (const EZAException& e) {
        if (e.NativeError != 48 || product)
            throw;
        z.SetORVANEFormat(true);
        z.OpenArchive(mode);
    }
}

// An existing archive for reading, opened on a buffered stream of its file: its
// directory and entries are read in large pieces.
struct TReadOnlyArchive {
    std::unique_ptr<TFileStream> file;
    std::unique_ptr<TZABufferedReader> reader;
};

void OpenForReading(TZipArchiver& z, TReadOnlyArchive& r, const std::string& path, bool product)
{
    std::error_code ec;
    if (!fs::is_regular_file(path, ec))
        throw EZAException(12, {path});
    // A split set is read through its volumes, which only an open by name finds; so is an
    // archive with a journal beside it (an update under way or interrupted), which is read
    // as it was before that update.
    if (fs::exists(fs::symlink_status(JournalFileName(RealFileName(path)), ec)) || IsLastVolumeOfSet(path, product) ||
        (!product && IsLastVolumeOfSet(path, true))) {
        OpenExisting(z, path, product, false);
        return;
    }
    try {
        r.file = std::make_unique<TFileStream>(path, TFileStream::fmOpenRead);
    } catch (const EStreamError&) {
        throw EZAException(12, {path});
    }
    r.reader = std::make_unique<TZABufferedReader>(*r.file);
    z.SetOpenCorruptedArchives(false);
    z.SetORVANEFormat(product);
    try {
        z.OpenArchive(*r.reader, false);
    } catch (const EZAException& e) {
        if (e.NativeError != 48 || product)
            throw;
        z.SetORVANEFormat(true);
        r.reader->SetPosition(0);
        z.OpenArchive(*r.reader, false);
    }
}

void Prepare(TZipArchiver& z, const TBatchArgs& a)
{
    ApplyWriteOptions(z, a);
}

// The single-entry extract: exactly NAME OUT, OUT no mask, no folder and no entry.
bool IsSingleEntryExtract(const TBatchArgs& a)
{
    if (a.hasDest || a.overwrite >= 0 || !a.exclude.empty() || a.positional.size() != 3)
        return false;
    const std::string& out = a.positional[2];
    std::error_code ec;
    if (out.find_first_of("*?") != std::string::npos || fs::is_directory(out, ec))
        return false;
    try {
        TZipArchiver z;
        OpenExisting(z, a.positional[0], a.product, false);
        TZAArchiveItem f;
        return !z.FindFirst(out, f);
    } catch (const std::exception&) {
        return true;  // the single-entry form reports the archive's error as it always did
    }
}

int Fail(const std::exception& e)
{
    if (const auto* z = dynamic_cast<const EZAException*>(&e))
        std::fprintf(stderr, "%d\t%s\n", z->NativeError, z->what());
    else
        std::fprintf(stderr, "0\t%s\n", e.what());
    return 1;
}

int Run(const TBatchArgs& a)
{
    const std::string archive = a.positional[0];
    const std::vector<std::string> masks(a.positional.begin() + 1, a.positional.end());
    TZipArchiver z;
    Prepare(z, a);
    int matched = 0;
    int failures = 0;
    z.OnConfirmProcessFile = [&](TZABaseArchiver&, const std::string&, TZAProcessOperation, bool&) { ++matched; };
    const bool reading = a.command & (kExtract | kTest);
    // Entries of extract and test, and moved sources that must stay, are reported and
    // passed over; any other failure drops the whole change.
    z.OnProcessFileFailure = [&](TZABaseArchiver&, const std::string&, TZAProcessOperation Op, int Native, int,
                                 const std::string& Message, TZAAction& Action) {
        const bool movedSource = Op == poMove && (Native == 27 || Native == 60);
        std::fprintf(stderr, "%d\t%s\n", Native, Message.c_str());
        if (reading || movedSource) {
            ++failures;
            Action = fxaIgnore;
        } else {
            Action = fxaAbort;
        }
    };
    std::error_code ec;
    bool created = false;
    TReadOnlyArchive readOnly;
    try {
        if (reading) {
            OpenForReading(z, readOnly, archive, a.product);
        } else if (a.command & (kAdd | kMove)) {
            if (fs::exists(archive, ec)) {
                OpenExisting(z, archive, a.product, true);
            } else {
                z.SetFileName(archive);
                z.SetORVANEFormat(a.product);
                z.OpenArchive();
                created = true;
            }
        } else {
            OpenExisting(z, archive, a.product, true);
        }
        Prepare(z, a);  // the open may have switched the variant; the rest stays as asked
        TZAOptions& o = z.Options();
        o.Recurse = a.recurse;
        z.FileMasks() = masks;
        z.ExclusionMasks() = a.exclude;
        z.NoCompressionMasks() = a.store;
        switch (a.command) {
        case kAdd:
        case kMove:
            z.SetBaseDir(a.baseDir);
            // Folders (as entries, with what they hold) only when recursing.
            o.SearchAttr = a.recurse ? kDefaultSearchAttr : (kDefaultSearchAttr & ~faDirectory);
            a.command == kAdd ? z.AddFiles() : z.MoveFiles();
            break;
        case kUpdate:
            z.SetBaseDir(a.baseDir);
            o.OverwriteMode = omIfNewer;
            if (masks.empty())
                z.FileMasks() = {"*"};
            z.UpdateFiles();
            break;
        case kDelete: z.DeleteFiles(); break;
        case kExtract:
            z.SetBaseDir(a.hasDest ? a.dest : fs::current_path().string());
            o.Recurse = true;
            if (a.overwrite >= 0)
                o.OverwriteMode = TZAOverwriteMode(a.overwrite);
            if (masks.empty())
                z.FileMasks() = {"*"};
            z.ExtractFiles();
            break;
        case kTest:
            o.Recurse = true;
            if (masks.empty())
                z.FileMasks() = {"*"};
            z.TestFiles();
            break;
        }
    } catch (const std::exception& e) {
        const int rc = Fail(e);
        z.CloseArchive();
        if (created)
            fs::remove(archive, ec);
        return rc;
    }

    if (a.command & (kAdd | kMove | kUpdate)) {
        std::set<std::string> kept;
        for (const auto& r : z.BatchResults())
            if (r.Operation == poMove && r.Outcome == TZABaseArchiver::boFailed)
                kept.insert(r.Name);
        const TZADirArray& dir = z.DirManager()->CDir;
        for (int i = 0; i < dir.Count(); ++i) {
            const TDirItem& it = *dir.GetItemPtr(i);
            if (!it.Modified)
                continue;
            if (a.command == kAdd)
                Line("added", it.Name);
            else if (a.command == kUpdate)
                Line("updated", it.Name);
            else
                Line(kept.count(it.SrcFileName) ? "stored" : "moved", it.Name);
        }
        if (a.command == kUpdate)
            matched = int(z.BatchResults().size());
    } else {
        for (const auto& r : z.BatchResults()) {
            ++matched;
            switch (a.command) {
            case kDelete: Line(r.Outcome == TZABaseArchiver::boDone ? "deleted" : "kept", r.Name); break;
            case kExtract:
                Line(r.Outcome == TZABaseArchiver::boDone ? "extracted"
                     : r.Outcome == TZABaseArchiver::boSkipped ? "skipped"
                                                               : "failed",
                     r.Name);
                break;
            default: Line(r.Outcome == TZABaseArchiver::boFailed ? "failed" : "ok", r.Name); break;
            }
        }
    }
    z.CloseArchive();
    if (matched == 0) {
        if (created)
            fs::remove(archive, ec);
        std::fprintf(stderr, "nothing matched\n");
        return 4;
    }
    return failures > 0 ? 3 : 0;
}

}  // namespace

const char* BatchUsage()
{
    return "       orvane-zip add|move|update ARCHIVE [--base-dir D] [--recurse] [--exclude MASK]... [--store MASK]...\n"
           "                      [--product] [--password PW] [--aes 128|192|256] [--level 0-9] MASK...\n"
           "       orvane-zip delete ARCHIVE [--exclude MASK]... MASK...\n"
           "       orvane-zip extract ARCHIVE [--dest D] [--overwrite always|never|newer|older] [--exclude MASK]...\n"
           "                      [--product] [--password PW] [MASK...]\n"
           "       orvane-zip test ARCHIVE [--exclude MASK]... MASK...\n"
           "  add with an ENTRY=FILE argument is the single-entry add; extract ARCHIVE NAME OUT (no --dest,\n"
           "  --overwrite or --exclude; OUT no mask, no folder, no entry) the single-entry extract.\n"
           "  exit codes: 0 done, 1 error, 2 usage, 3 some entries failed (or sources kept), 4 nothing matched\n";
}

std::optional<int> RunBatchCommand(int argc, char** argv)
{
    if (argc < 2)
        return std::nullopt;
    const std::string cmd = argv[1];
    TBatchArgs a;
    a.command = cmd == "add" ? unsigned(kAdd) : cmd == "move" ? kMove : cmd == "update" ? kUpdate : cmd == "delete" ? kDelete
              : cmd == "extract" ? kExtract : cmd == "test" ? kTest : 0u;
    if (a.command == 0)
        return std::nullopt;
    const TParse parsed = Parse(argc, argv, a);
    const bool hasSingleForm = a.command & (kAdd | kExtract | kTest);
    if (parsed == TParse::unknownOption && hasSingleForm)
        return std::nullopt;  // perhaps an option of the single-entry form
    if (parsed != TParse::ok || a.positional.empty())
        return hasSingleForm ? std::nullopt : std::optional<int>(2);
    switch (a.command) {
    case kAdd:
        for (size_t i = 1; i < a.positional.size(); ++i)
            if (a.positional[i].find('=') != std::string::npos)
                return std::nullopt;
        if (a.positional.size() < 2)
            return std::nullopt;
        break;
    case kMove:
    case kDelete:
    case kTest:
        if (a.command == kTest && a.positional.size() == 1 && a.exclude.empty())
            return std::nullopt;
        if (a.positional.size() < 2)
            return 2;
        break;
    case kExtract:
        if (IsSingleEntryExtract(a))
            return std::nullopt;
        break;
    default: break;
    }
    return Run(a);
}

}  // namespace orvane::zipcli
