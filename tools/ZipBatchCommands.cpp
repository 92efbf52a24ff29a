// orvane-zip's batch commands: many files at once, chosen by masks.
//
//   orvane-zip add    ARCHIVE [--base-dir D] [--recurse] [--exclude MASK]... [--store MASK]... MASK...
//   orvane-zip move   ARCHIVE (options of add) MASK...
//   orvane-zip update ARCHIVE [--base-dir D] [--recurse] [--exclude MASK]... [--store MASK]... [MASK...]
//   orvane-zip delete ARCHIVE [--exclude MASK]... MASK...
//   orvane-zip extract ARCHIVE [--dest D] [--overwrite always|never|newer|older] [--exclude MASK]... [MASK...] [FOLDER]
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
// below --dest, else below an existing folder given as the last argument, else below the
// current folder; names are confined to it. An existing file is kept unless --overwrite
// says otherwise; without --overwrite, on a terminal, the user is asked for each (yes,
// no, all, none), as unzip does. test checks them.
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
// form (it writes OUT and nothing else); test ARCHIVE alone is the whole-archive test.
// Everything else is a batch form.
//
// Extract and test print each entry's line as soon as the entry is done; while standard
// error is a terminal (and without -q) a progress line shows the entry being worked on.
//
// Exit codes: 0 done; 1 an error (nothing changed; stderr: native number, tab, message);
// 2 wrong command line; 3 some entries failed (test: damaged or wrong password; extract:
// not written; move: sources kept); 4 the masks matched nothing (a new archive is not left
// behind).

#include "ZipBatchCommands.h"
#include "ZipVolumeCommands.h"
#include "ZipText.h"

#include "ToolProgress.h"
#include "ToolText.h"

#include "ZABufferedStream.h"
#include "ZAExcept.h"
#include "ZipArchiver.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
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
    TVolumeArgs volume;
    std::vector<std::string> positional;
};

// The options the table let through for the command; the problem with their values, if any.
std::string Read(const TToolArgs& Args, TBatchArgs& a)
{
    a.product = Args.Has("--product");
    a.recurse = Args.Has("--recurse");
    a.exclude = Args.Values("--exclude");
    a.store = Args.Values("--store");
    for (const char* option : {"--base-dir", "--dest"})
        if (Args.Has(option) && Args.Value(option).empty())
            return std::string(option) + " needs a value";
    a.baseDir = Args.Value("--base-dir");
    a.hasDest = Args.Has("--dest");
    a.dest = Args.Value("--dest");
    for (const std::string& m : a.exclude)
        if (m.empty())
            return "--exclude needs a value";
    for (const std::string& m : a.store)
        if (m.empty())
            return "--store needs a value";
    if (Args.Has("--overwrite")) {
        const auto mode = OverwriteModeOf(Args.Value("--overwrite"));
        if (!mode)
            return "--overwrite takes always, never, newer or older, not '" + Escaped(Args.Value("--overwrite")) + "'";
        a.overwrite = *mode;
    }
    if (a.command & kWriting) {
        if (const std::string problem = ReadWriteOptions(Args, a); !problem.empty())
            return problem;
        if (const std::string problem = ReadVolumeOptions(Args, a.volume); !problem.empty())
            return problem;
    } else {
        a.password = zipcli::PasswordOf(Args);
    }
    a.positional = Args.Arguments;
    return {};
}

// The file and the system's reason of the archive's exception being handled, if it has them.
std::string DetailOfCurrentFailure()
{
    try {
        if (const std::exception_ptr current = std::current_exception())
            std::rethrow_exception(current);
    } catch (const EZAException& e) {
        return e.Detail;
    } catch (...) {
    }
    return {};
}

void Line(const char* what, const std::string& name)
{
    tooltext::Out(EntryLine(what, name));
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
        zipcli::OpenExisting(z, a.positional[0], a.product, kFileModeReadOnlyShared);
        TZAArchiveItem f;
        return !z.FindFirst(out, f);
    } catch (const std::exception&) {
        return true;  // the single-entry form reports the archive's error as it always did
    }
}

// With --recurse a mask that names a folder stands for the folder and all it holds, as
// with zip -r: the component adds the folder entry for the folder's own name, the mask
// FOLDER/* the tree below it.
std::vector<std::string> WithFolderTrees(const std::vector<std::string>& Masks, const std::string& BaseDir)
{
    std::vector<std::string> out;
    for (const std::string& m : Masks) {
        out.push_back(m);
        std::string folder = m;
        while (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\'))
            folder.pop_back();
        if (folder.empty() || folder == "/" || folder == "\\" || folder.find_first_of("*?") != std::string::npos)
            continue;
        // A mask starting with one "\" names a path below the base folder.
        std::string path = folder.size() > 1 && folder[0] == '\\' && folder[1] != '\\' ? folder.substr(1) : folder;
        std::replace(path.begin(), path.end(), '\\', '/');
        const fs::path p = fs::path(path).is_absolute() || BaseDir.empty() ? fs::path(path) : fs::path(BaseDir) / path;
        std::error_code ec;
        if (fs::is_directory(p, ec)) {
            out.back() = folder;  // "F/" names no folder entry of its own; "F" does
            out.push_back(folder + "/*");
        }
    }
    return out;
}

// The question of a batch extraction without --overwrite on a terminal, as unzip asks it:
// yes, no, all (every later one too), none (no later one either).
void AskBeforeOverwriting(TZipArchiver& z, TToolProgress& progress)
{
    z.OnConfirmOverwrite = [&z, &progress](TZABaseArchiver&, const std::string&, std::string& target, bool& confirm) {
        progress.Clear();
        for (;;) {
            std::fprintf(stderr, "replace %s? [y]es, [n]o, [A]ll, [N]one: ", Escaped(target).c_str());
            std::fflush(stderr);
            std::string answer;
            if (!std::getline(std::cin, answer)) {
                std::fputc('\n', stderr);
                answer.assign(1, 'N');  // the end of the input answers "none"
            }
            if (answer == "y" || answer == "Y" || answer == "yes") {
                confirm = true;
            } else if (answer == "n" || answer == "no") {
                confirm = false;
            } else if (answer == "A") {
                confirm = true;
                z.Options().OverwriteMode = omAlways;
            } else if (answer == "N") {
                confirm = false;
                z.Options().OverwriteMode = omNever;
            } else {
                continue;
            }
            return;
        }
    };
}

int Run(const TBatchArgs& a)
{
    const bool reading = a.command & (kExtract | kTest);
    std::string archive = a.positional[0];
    if (!reading) {
        // A change goes through a link into the archive it leads to; a device, a pipe or a
        // folder is never replaced by an archive.
        try {
            archive = FileToReplace(archive, a.command & (kAdd | kMove) ? 19 : 12);
        } catch (const std::exception& e) {
            return PrintFailure(e);
        }
    }
    const std::vector<std::string> masks(a.positional.begin() + 1, a.positional.end());
    TZipArchiver z;
    Prepare(z, a);
    ApplyVolumeOptions(z, a.volume);
    int matched = 0;
    int failures = 0;
    int kept = 0;  // existing files an extraction left alone
    z.OnConfirmProcessFile = [&](TZABaseArchiver&, const std::string&, TZAProcessOperation, bool&) { ++matched; };
    TToolProgress progress("orvane-zip", Quiet());
    ShowProgress(z, progress);
    // Extract and test tell each entry's outcome as soon as the next one starts (and the
    // last one at the end), not all at once when the batch is over.
    size_t told = 0;
    auto tell = [&] {
        const auto& results = z.BatchResults();
        if (told >= results.size())
            return;
        progress.Clear();
        for (; told < results.size(); ++told) {
            const auto& r = results[told];
            ++matched;
            if (a.command == kExtract) {
                kept += r.Outcome == TZABaseArchiver::boSkipped;
                Line(r.Outcome == TZABaseArchiver::boDone ? "extracted"
                     : r.Outcome == TZABaseArchiver::boSkipped ? "skipped"
                                                               : "failed",
                     r.Name);
            } else {
                Line(r.Outcome == TZABaseArchiver::boFailed ? "failed" : "ok", r.Name);
            }
        }
        tooltext::FlushOut();
    };
    if (reading) {
        auto show = std::move(z.OnFileProgress);
        z.OnFileProgress = [&tell, show](TZABaseArchiver& s, const std::string& name, double percent,
                                         TZAProcessOperation op, TZAProgressPhase phase, bool& cancel) {
            if (phase == ppStart)
                tell();
            if (show)
                show(s, name, percent, op, phase, cancel);
        };
    }
    // Entries of extract and test, and moved sources that must stay, are reported and
    // passed over; any other failure drops the whole change.
    // A failure that drops the change is told once, as the command's error.
    z.OnProcessFileFailure = [&](TZABaseArchiver&, const std::string&, TZAProcessOperation Op, int Native, int,
                                 const std::string& Message, TZAAction& Action) {
        const bool movedSource = Op == poMove && (Native == 27 || Native == 60);
        if (!reading && !movedSource) {
            Action = fxaAbort;
            return;
        }
        progress.Clear();
        std::fprintf(stderr, "%s\n", FailureText(Native, WithDetail(Message, DetailOfCurrentFailure())).c_str());
        ++failures;
        Action = fxaIgnore;
    };
    std::error_code ec;
    std::vector<std::string> written;  // the entries an add or update wrote
    try {
        if (reading) {
            zipcli::OpenExisting(z, archive, a.product, kFileModeReadOnlyShared);
        } else if (a.command & (kAdd | kMove)) {
            if (fs::exists(archive, ec)) {
                zipcli::OpenExisting(z, archive, a.product, kFileModeReadWriteDenyWrite);
            } else {
                z.SetFileName(archive);
                z.SetORVANEFormat(a.product);
                z.OpenArchive();
                TellJournalNote(z);
            }
        } else {
            zipcli::OpenExisting(z, archive, a.product, kFileModeReadWriteDenyWrite);
        }
        Prepare(z, a);  // the open may have switched the variant; the rest stays as asked
        if ((a.command & kWriting) && !CheckVolumeOptions(z, a.volume)) {
            z.RemoveCreatedArchive();
            return 2;
        }
        TZAOptions& o = z.Options();
        o.Recurse = a.recurse;
        // Every change runs inside an update of this command's own: a split set changes only
        // so (the component refuses anything else with native 52).
        const bool ownUpdate = !reading;
        if (ownUpdate)
            z.BeginUpdate();
        z.FileMasks() = masks;
        z.ExclusionMasks() = a.exclude;
        z.NoCompressionMasks() = a.store;
        switch (a.command) {
        case kAdd:
        case kMove:
            z.SetBaseDir(a.baseDir);
            if (a.recurse)
                z.FileMasks() = WithFolderTrees(masks, a.baseDir);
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
            // Existing files are kept unless the command line or the user says otherwise.
            if (a.overwrite >= 0) {
                o.OverwriteMode = TZAOverwriteMode(a.overwrite);
            } else if (tooltext::IsTerminal(STDIN_FILENO) && tooltext::IsTerminal(STDERR_FILENO)) {
                o.OverwriteMode = omPrompt;
                AskBeforeOverwriting(z, progress);
            } else {
                o.OverwriteMode = omNever;
            }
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
        if (a.command & (kAdd | kUpdate)) {
            const TZADirArray& dir = z.DirManager()->CDir;
            for (int i = 0; i < dir.Count(); ++i)
                if (dir.GetItemPtr(i)->Modified)
                    written.push_back(dir.GetItemPtr(i)->Name);
        }
        if (ownUpdate)
            z.EndUpdate();
    } catch (const std::exception& e) {
        if (reading)
            tell();
        progress.Clear();
        const int rc = PrintFailure(e);
        z.CancelUpdate();  // nothing of a failed update is committed by the close
        // Closed; an archive this command made goes again (only the very file it made, its
        // lock held until the name is gone, so that no other writer's work goes with it).
        z.RemoveCreatedArchive();
        return rc;
    }

    progress.Clear();
    if (a.command & (kAdd | kMove | kUpdate)) {
        std::set<std::string> staying;
        for (const auto& r : z.BatchResults())
            if (r.Operation == poMove && r.Outcome == TZABaseArchiver::boFailed)
                staying.insert(r.Name);
        for (const std::string& name : written)
            Line(a.command == kAdd ? "added" : "updated", name);
        const TZADirArray& dir = z.DirManager()->CDir;
        for (int i = 0; i < dir.Count() && a.command == kMove; ++i) {
            const TDirItem& it = *dir.GetItemPtr(i);
            if (it.Modified)
                Line(staying.count(it.SrcFileName) ? "stored" : "moved", it.Name);
        }
        if (a.command == kUpdate)
            matched = int(z.BatchResults().size());
    } else if (reading) {
        tell();
    } else {
        for (const auto& r : z.BatchResults()) {
            ++matched;
            Line(r.Outcome == TZABaseArchiver::boDone ? "deleted" : "kept", r.Name);
        }
    }
    if (matched == 0) {
        z.RemoveCreatedArchive();
        std::fprintf(stderr, "orvane-zip: nothing matched\n");
        return kNothingMatched;
    }
    z.CloseArchive();
    if (kept > 0 && a.overwrite < 0)
        std::fprintf(stderr, "orvane-zip: %d existing file%s kept (skipped); --overwrite always replaces them\n", kept,
                     kept == 1 ? "" : "s");
    return failures > 0 ? 3 : 0;
}

}  // namespace

std::optional<int> RunBatchCommand(const TToolArgs& Args)
{
    const std::string& cmd = Args.Command;
    TBatchArgs a;
    a.command = cmd == "add" ? unsigned(kAdd) : cmd == "move" ? kMove : cmd == "update" ? kUpdate : cmd == "delete" ? kDelete
              : cmd == "extract" ? kExtract : cmd == "test" ? kTest : 0u;
    if (a.command == 0)
        return std::nullopt;
    // Which form, before the options are read (an encryption may ask for a password).
    const std::vector<std::string>& given = Args.Arguments;
    if (a.command == kAdd)
        for (size_t i = 1; i < given.size(); ++i)
            if (given[i].find('=') != std::string::npos)
                return std::nullopt;
    if (a.command == kTest && given.size() == 1 && !Args.Has("--exclude"))
        return std::nullopt;
    if (const std::string problem = Read(Args, a); !problem.empty())
        return UsageError(problem);
    if (a.command == kExtract) {
        if (IsSingleEntryExtract(a))
            return std::nullopt;
        // An existing folder given last is where the entries go.
        if (!a.hasDest && a.positional.size() >= 3) {
            std::error_code ec;
            if (fs::is_directory(a.positional.back(), ec)) {
                a.dest = a.positional.back();
                a.hasDest = true;
                a.positional.pop_back();
            }
        }
    }
    return Run(a);
}

}  // namespace orvane::zipcli
