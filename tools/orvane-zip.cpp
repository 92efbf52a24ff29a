// orvane-zip: the archive component from the command line. Its forms, output columns and
// exit codes are the help text below (docs/cli.md gives the same with examples); the batch
// forms are run by ZipBatchCommands.cpp, the maintenance forms by ZipMaintCommands.cpp.

#include "OutputFile.h"
#include "Stream.h"
#include "ToolOptions.h"
#include "ToolProgress.h"
#include "ToolText.h"
#include "ZADirManager.h"
#include "ZipBatchCommands.h"
#include "ZAExcept.h"
#include "ZipArchiver.h"
#include "ZipMaintCommands.h"
#include "ZipText.h"
#include "ZipVolumeCommands.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include <sys/stat.h>

using namespace orvane;
using orvane::zipcli::Escaped;
using orvane::zipcli::PrintFailure;
using orvane::zipcli::UsageError;

namespace {

// A change to a command or option has to be made twice: here, where the user reads it, and in
// ZipTable, whose rows decide what is accepted. The exit codes named at the end are return values
// of the functions below, such as 3 from Test. In the part on escaping, each pair of backslashes
// in the source prints as one.
constexpr const char* kHelp =
    "usage: orvane-zip COMMAND ARCHIVE [OPTION]... [ARGUMENT]...\n"
    "ZIP archives and the product's variant of them (read as either unless --product is given).\n"
    "\n"
    "  list ARCHIVE [--strict]                  the archive's entries, one line each\n"
    "  add ARCHIVE [WRITE]... ENTRY=FILE...     store FILE's bytes as ENTRY (one update: all or none)\n"
    "  add|move|update ARCHIVE [WRITE]... [--base-dir D] [--recurse] [--exclude MASK]... [--store MASK]...\n"
    "                  MASK...                  files below D (else the current folder) chosen by masks;\n"
    "                                           move removes each source once stored; update replaces\n"
    "                                           entries whose file is newer (every entry without masks)\n"
    "  delete ARCHIVE [--exclude MASK]... MASK...\n"
    "  extract ARCHIVE NAME OUT                 entry NAME into the file OUT (\"-\": standard output)\n"
    "  extract ARCHIVE [--dest D] [--overwrite always|never|newer|older] [--exclude MASK]... [MASK...]\n"
    "                                           matching entries (all without masks) below D, else below\n"
    "                                           an existing folder given last, else the current folder\n"
    "  test ARCHIVE [--exclude MASK]... [MASK...]  decompress and check entries\n"
    "  rename ARCHIVE OLD NEW                   an entry (a folder with what it holds)\n"
    "  comment ARCHIVE [ENTRY] TEXT             the archive's comment, or the matching entries'\n"
    "  attr ARCHIVE CHANGE... [--] MASK...      CHANGE: +r -r +h -h +s -s +a -a =VALUE i=VALUE\n"
    "  repair DAMAGED OUT [--password PW]       every entry that still checks into a new archive OUT\n"
    "  sfx ARCHIVE STUB OUT                     STUB and ARCHIVE as the self-extractor OUT\n"
    "  merge ARCHIVE OTHER [--overwrite always|never|newer|older]\n"
    "                                           OTHER's entries into ARCHIVE, their stored bytes as they\n"
    "                                           are; a name ARCHIVE holds is replaced always (default),\n"
    "                                           never, or when newer or older\n"
    "\n"
    "Options (before, between or after the arguments; \"--\" ends them):\n"
    "  --product          the product's variant only (its own record signatures)\n"
    "  --password PW      (also from ORVANE_ZIP_PASSWORD, so that it stays out of the process list)\n"
    "                     add, move, update, delete, extract, test and repair\n"
    "  -q                 no progress line (it is shown on standard error only when that is a terminal)\n"
    "  WRITE: --password PW, --aes 128|192|256 (needs a password: asked for on a terminal, else a\n"
    "         usage error), --level 0-9, --zip64-always, --no-oem-names, and on add, move and update\n"
    "         --split BYTES [--advanced-naming] (a new archive as a split set, NAME.z01 ... NAME.zip)\n"
    "  attr takes -r -h -s -a before \"--\" as changes.\n"
    "  Masks: \"*\" and \"?\" match without regard to case, \"*\" across folders too.\n"
    "  Batch extraction keeps existing files unless --overwrite says otherwise; on a terminal, without\n"
    "  --overwrite, it asks for each one.\n"
    "\n"
    "Output on standard output, one tab-separated line per entry. Names are escaped: backslash, tab,\n"
    "line feed, carriage return and NUL read \\\\ \\t \\n \\r \\0, any other control character\n"
    "\\xHH (U+0080 to U+009F \\u00HH).\n"
    "  list     name, uncompressed size, compressed size, CRC-32 (8 hex digits), method, flags\n"
    "           (4 hex digits), local header offset\n"
    "  add \"added\" NAME; move \"moved\" NAME or \"stored\" NAME (the source had to stay); update\n"
    "  \"updated\" NAME; delete \"deleted\" NAME; extract \"extracted\", \"skipped\" (kept) or \"failed\",\n"
    "  then NAME; test \"ok\" or \"failed\", then NAME; rename \"renamed\" OLD NEW; comment \"commented\"\n"
    "  [NAME]; attr \"attr\" EXTERNAL (8 hex) INTERNAL (4 hex) NAME; repair \"recovered\" NAME or\n"
    "  \"lost\" NAME NATIVE, or \"note\" TEXT; sfx \"sfx\" OUT; merge \"merged\" or \"kept\" (ARCHIVE's\n"
    "  entry stayed), then NAME. Extraction to standard output prints no line.\n"
    "\n"
    "Exit codes: 0 done; 1 an error (standard error: the native error number, a tab and the\n"
    "message; 0 for errors of the system rather than the archive; standard output that cannot be\n"
    "written: \"orvane-zip: write error: REASON\"); 2 a wrong command line; 3 some\n"
    "entries failed (test: damaged or wrong password; extract: not written; move: sources kept;\n"
    "repair: entries lost); 4 the masks matched nothing. A command that fails leaves the archive as\n"
    "it was, and an archive that did not exist before it does not exist after it.\n";

// An existing archive's directory without the archiver: the ZIP variant first, then the
// product variant (or the product variant alone).
int List(const std::string& path, bool product, bool strict)
{
    try {
        // The open that test and extract use: a split set through its volumes, an archive
        // whose update was interrupted as it was before that update, under the readers' lock.
        zipcli::RequireReadableFile(path, 33);
        // The name, the variant and the tolerance for damage are set before OpenArchive because
        // opening goes by them. Without --strict a corrupted archive may still be listed; with it,
        // the same archive ends in an error.
        TZipArchiver z;
        z.SetFileName(path);
        z.SetORVANEFormat(product);
        z.SetOpenCorruptedArchives(!strict);
        try {
            z.OpenArchive(kFileModeReadOnlyShared);
        } catch (const EZAException& e) {
            // No record of the ZIP variant anywhere: perhaps the product's.
            if (product || (e.NativeError != 35 && e.NativeError != 48))
                throw;
            z.SetORVANEFormat(true);
            try {
                z.OpenArchive(kFileModeReadOnlyShared);
            } catch (const EZAException&) {
                // When both readings fail, the user is told why the first one did. The exception
                // is named on purpose: a bare throw inside this inner handler would pass on the
                // second one instead.
                throw e;
            }
        }
        zipcli::TellJournalNote(z);
        // The directory belongs to z and is only borrowed here, so it is read while z is still in
        // scope. An archive without entries prints nothing and still returns 0.
        const TZADirArray& dir = z.DirManager()->CDir;
        for (int i = 0; i < dir.Count(); ++i)
            tooltext::Out(zipcli::ListLine(*dir.GetItemPtr(i)));
        return 0;
    } catch (const EStreamError&) {
        // A stream failure is turned into native error 33 with the path, so that it is printed in
        // the same form as the archiver's own errors.
        EZAException e(33, {path});
        e.About("", errno);
        return PrintFailure(e);
    } catch (const std::exception& e) {
        return PrintFailure(e);
    }
}

}  // namespace

// What Run hands to Add, Extract and Test. Deriving from TWriteOptions lets one object go to
// ReadWriteOptions and later to ApplyWriteOptions, and it is where the password comes from.
struct TArgs : orvane::zipcli::TWriteOptions {
    bool product = false;
    TVolumeArgs volume;
    // The first element is the archive's path. After it come the ENTRY=FILE pairs for Add or NAME
    // and OUT for Extract; Test reads the path alone.
    std::vector<std::string> rest;
};

// Splits the arguments, opens every source, and only then opens the archive and stores them in one
// update. The vectors run in parallel: names[i] is stored from sources[i], which was opened from
// files[i]. The "added" lines are printed after CloseArchive has returned, so an update that
// failed reports no entry as added.
int Add(const TArgs& a)
{
    if (a.rest.size() < 2)
        return UsageError(a.rest.empty() ? "add needs an ARCHIVE and ENTRY=FILE or MASK arguments"
                                         : "add needs ENTRY=FILE or MASK arguments");
    std::vector<std::string> names;
    std::vector<std::string> files;
    for (size_t i = 1; i < a.rest.size(); ++i) {
        // The first "=" divides the argument: "x=dir/a=b" stores the file "dir/a=b" as entry "x",
        // so an entry name given this way cannot hold an equals sign. A leading "=" would mean an
        // empty entry name and is refused.
        const auto eq = a.rest[i].find('=');
        if (eq == std::string::npos || eq == 0)
            return UsageError("not ENTRY=FILE: '" + Escaped(a.rest[i]) + "' (with one ENTRY=FILE argument, all must be)");
        names.push_back(a.rest[i].substr(0, eq));
        files.push_back(a.rest[i].substr(eq + 1));
    }
    try {
        // Through a link to the archive; a device or a folder is never replaced by one.
        const std::string archive = zipcli::FileToReplace(a.rest[0], 19);
        // Every source opens before the archive does: a missing one leaves nothing behind.
        std::vector<std::unique_ptr<TFileStream>> sources;
        for (const std::string& file : files) {
            zipcli::RequireReadableFile(file, 33);
            // An open can still fail after the check above, for instance when the file vanishes in
            // between; the error is then given the file's name and native error 33.
            try {
                sources.push_back(std::make_unique<TFileStream>(file, TFileStream::fmOpenRead));
            } catch (const EStreamError&) {
                throw EZAException(33, {file});
            }
        }
        // Declared after the sources and so destroyed before them: the streams outlive the
        // archiver that reads from them.
        TZipArchiver z;
        TToolProgress progress("orvane-zip", zipcli::Quiet());
        zipcli::ShowProgress(z, progress);
        try {
            orvane::zipcli::ApplyWriteOptions(z, a);
            ApplyVolumeOptions(z, a.volume);
            // An existing archive is read as either variant, as every command reads it (a
            // damaged one is rebuilt from its local headers, as the component opens it).
            z.SetFileName(archive);
            z.SetORVANEFormat(a.product);
            try {
                z.OpenArchive();
            } catch (const EZAException& e) {
                // Only native errors 35 and 48 lead to a second try, and only without --product;
                // any other failure goes on to the outer handler unchanged. If the second open
                // fails too, its own error is the one reported, unlike in List.
                if (a.product || (e.NativeError != 35 && e.NativeError != 48))
                    throw;
                z.SetORVANEFormat(true);
                z.OpenArchive();
            }
            zipcli::TellJournalNote(z);
            // The check takes the opened archive, so it has to follow OpenArchive, which may
            // already have created the file. A return does not pass through the handler below,
            // hence the removal here before exit code 2.
            if (!CheckVolumeOptions(z, a.volume)) {
                z.RemoveCreatedArchive();
                return 2;
            }
            // One update spans all entries. If the third of five throws, CancelUpdate gives up the
            // two before it as well, and the exception travels on to the handler that removes a
            // newly created archive.
            z.BeginUpdate();
            try {
                for (size_t i = 0; i < names.size(); ++i)
                    z.AddFromStream(names[i], *sources[i], false, 0, 0, 32, 0);
            } catch (...) {
                z.CancelUpdate();
                throw;
            }
            z.EndUpdate();
            z.CloseArchive();
        } catch (...) {
            // An archive this command created goes again when the command fails (only the
            // very file it made: another writer's stays).
            z.RemoveCreatedArchive();
            throw;
        }
        // The progress line goes before the report starts, or the two would run together on a
        // terminal.
        progress.Clear();
        for (const std::string& n : names)
            tooltext::Out(zipcli::EntryLine("added", n));
        return 0;
    } catch (const std::exception& e) {
        return PrintFailure(e);
    }
}

// The archive is opened before the output object is made, so an archive that cannot be opened ends
// the command before OUT is dealt with at all.
int Extract(const TArgs& a)
{
    // The table can demand only one argument for extract, because the batch form shares the
    // command; the exact count of this form is therefore checked here.
    if (a.rest.size() != 3)
        return UsageError("extract ARCHIVE NAME OUT takes three arguments");
    const std::string& name = a.rest[1];
    try {
        TZipArchiver z;
        zipcli::OpenExisting(z, a.rest[0], a.product, kFileModeReadOnlyShared);
        z.SetPassword(a.password);
        // A failed or cut extraction leaves OUT as it was: the entry goes to a temporary
        // beside it that replaces it only once the data and their check passed.
        TOutputFile out(a.rest[2]);
        // Data going to the terminal itself leaves no room for a progress line.
        TToolProgress progress("orvane-zip", zipcli::Quiet() || (out.Direct() && tooltext::IsTerminal(out.Descriptor())));
        zipcli::ShowProgress(z, progress);
        zipcli::TOutputFileStream stream(out);
        z.ExtractToStream(name, stream);
        // An exception from ExtractToStream jumps past this line, so reaching it is what marks the
        // data as complete.
        out.Commit();
        progress.Clear();
        // With "-" the entry's bytes are themselves the standard output, and a report line would
        // be appended to them.
        if (!out.IsStandardOutput())
            tooltext::Out(zipcli::EntryLine("extracted", name));
        return 0;
    } catch (const std::exception& e) {
        return PrintFailure(e);
    }
}

// Walks the directory by index and decompresses each entry into a stream that keeps nothing. An
// EZAException from an entry ends only that entry; an exception of another type leaves the loop
// and ends the whole test through the outer handler.
int Test(const TArgs& a)
{
    try {
        TZipArchiver z;
        zipcli::OpenExisting(z, a.rest[0], a.product, kFileModeReadOnlyShared);
        z.SetPassword(a.password);
        TToolProgress progress("orvane-zip", zipcli::Quiet());
        zipcli::ShowProgress(z, progress);
        bool allOk = true;
        TZADirManager& dm = *z.DirManager();
        for (int i = 0; i < dm.CDir.Count(); ++i) {
            const std::string name = dm.CDir.GetItemPtr(i)->Name;
            progress.Show(Escaped(name));
            // A bad entry is told with its reason, as extract tells it; the test goes on.
            std::string why;
            // An entry can fail in two ways: ExtractItem returns false, which is told as error 8,
            // or it throws an exception with its own number. A folder is not extracted at all and
            // counts as passed.
            try {
                TNullStream sink;
                if (!dm.CDir.GetItemPtr(i)->IsFolder() && !z.ExtractItem(i, sink, 0, 0))
                    why = zipcli::FailureText(8, EZAException(8, "ZipArchiver").what());
            } catch (const EZAException& e) {
                why = zipcli::FailureText(e.NativeError, zipcli::MessageOf(e));
            }
            // An empty reason means the entry passed, and one failure keeps allOk false to the
            // end. Three entries with a bad second one give "ok", "failed", "ok" and exit code 3.
            allOk = allOk && why.empty();
            progress.Clear();
            if (!why.empty())
                std::fprintf(stderr, "%s\n", why.c_str());
            tooltext::Out(zipcli::EntryLine(why.empty() ? "ok" : "failed", name));
            // The reasons go to standard error and the verdicts to standard output. Flushing after
            // each entry keeps a verdict next to its reason when both reach the same terminal.
            tooltext::FlushOut();
        }
        return allOk ? 0 : 3;
    } catch (const std::exception& e) {
        return PrintFailure(e);
    }
}

// Reads OTHER's names first, lets MergeWith do the work, then looks each name up in ARCHIVE's
// directory to tell what became of it. The merge itself reports nothing per entry here, so the
// result is derived from the directory afterwards.
int Merge(const TToolArgs& args)
{
    const std::vector<std::string>& rest = args.Arguments;
    const bool product = args.Has("--product");
    TZAOverwriteMode mode = omAlways;
    if (args.Has("--overwrite")) {
        // The result is empty for a word it does not know, so a misspelt mode ends as a usage
        // error before either archive is opened.
        const auto m = zipcli::OverwriteModeOf(args.Value("--overwrite"));
        if (!m)
            return UsageError("--overwrite takes always, never, newer or older, not '" +
                              Escaped(args.Value("--overwrite")) + "'");
        mode = *m;
    }
    try {
        // OTHER is checked before ARCHIVE is opened for writing, so an unreadable OTHER stops the
        // command early.
        zipcli::RequireReadableFile(rest[1], 12);
        TZipArchiver z;
        zipcli::OpenExisting(z, zipcli::FileToReplace(rest[0], 12), product, kFileModeReadWriteDenyWrite);
        // OTHER's names, for the report; a damaged OTHER is an error here, never rebuilt.
        std::vector<std::string> names;
        {
            // The inner scope closes this second archiver before MergeWith is given the same path.
            TZipArchiver o;
            // The false stands where ARCHIVE's open passes product: --product narrows how ARCHIVE
            // is read, not OTHER.
            zipcli::OpenExisting(o, rest[1], false, kFileModeReadOnlyShared);
            for (int i = 0; i < o.DirManager()->CDir.Count(); ++i)
                names.push_back(o.DirManager()->CDir.GetItemPtr(i)->Name);
        }
        // The mode is read by the merge and so has to be in place before it.
        z.Options().OverwriteMode = mode;
        z.MergeWith(rest[1]);
        // Merged entries are the ones the update wrote.
        TZADirArray& dir = z.DirManager()->CDir;
        for (const std::string& n : names) {
            int index = -1;
            // The name must be found before its index is used, which the order of the two tests
            // ensures. An entry that is present but not modified is the one ARCHIVE had already:
            // with "never" and a.txt in both archives, the line reads "kept a.txt".
            const bool merged = dir.FileExists(n, index) && dir.GetItemPtr(index)->Modified;
            tooltext::Out(zipcli::EntryLine(merged ? "merged" : "kept", n));
        }
        z.CloseArchive();
        return 0;
    } catch (const std::exception& e) {
        return PrintFailure(e);
    }
}

namespace {

// A row gives a command's name, its short usage, the options it accepts and its lowest and highest
// argument counts, the archive included: rename takes exactly three. Where a command has two
// forms, the row has to admit both, and Run or the command itself sorts out the rest. The table is
// static, so it is built on the first call only.
const TToolTable& ZipTable()
{
    // --password goes to the commands that read or write entries' data.
    static const std::vector<std::string> common = {"--product", "--quiet"};
    // Appends the common options to a command's own. A row that uses neither this nor the common
    // list would refuse --product and --quiet.
    auto with = [](std::vector<std::string> more) {
        more.insert(more.end(), common.begin(), common.end());
        return more;
    };
    // Shared by add, move and update, which is why Run has to refuse the mask options for the
    // ENTRY=FILE form itself.
    static const std::vector<std::string> writing = with({"--password", "--aes", "--level", "--zip64-always",
                                                          "--no-oem-names", "--split", "--advanced-naming",
                                                          "--base-dir", "--recurse", "--exclude", "--store"});
    // attr's changes -r -h -s -a are arguments, not options.
    auto attrChange = [](const std::string& a) { return a == "-r" || a == "-h" || a == "-s" || a == "-a"; };
    static const TToolTable table{
        "orvane-zip",
        kHelp,
        {
            {"--product"}, {"--password", "", "PW"}, {"--quiet", "-q"}, {"--aes", "", "BITS"}, {"--level", "", "N"},
            {"--zip64-always"}, {"--no-oem-names"}, {"--split", "", "BYTES"}, {"--advanced-naming"},
            {"--base-dir", "", "D"}, {"--recurse"}, {"--exclude", "", "MASK", true}, {"--store", "", "MASK", true},
            {"--dest", "", "D"}, {"--overwrite", "", "always|never|newer|older"}, {"--strict"},
        },
        {
            {"list", "ARCHIVE", with({"--strict"}), 1, 1},
            {"add", "ARCHIVE [WRITE]... (ENTRY=FILE... | [--base-dir D] [--recurse] MASK...)", writing, 2},
            {"move", "ARCHIVE [WRITE]... [--base-dir D] [--recurse] MASK...", writing, 2},
            {"update", "ARCHIVE [WRITE]... [--base-dir D] [--recurse] [MASK...]", writing, 1},
            {"delete", "ARCHIVE [--exclude MASK]... MASK...", with({"--exclude", "--password"}), 2},
            {"extract", "ARCHIVE (NAME OUT | [--dest D] [--overwrite MODE] [--exclude MASK]... [MASK...] [FOLDER])",
             with({"--dest", "--overwrite", "--exclude", "--password"}), 1},
            {"test", "ARCHIVE [--exclude MASK]... [MASK...]", with({"--exclude", "--password"}), 1},
            {"rename", "ARCHIVE OLD NEW", common, 3, 3},
            {"comment", "ARCHIVE [ENTRY] TEXT", common, 2, 3},
            {"attr", "ARCHIVE CHANGE... [--] MASK...", common, 3, SIZE_MAX, {}, attrChange},
            {"repair", "DAMAGED OUT [--password PW]", with({"--password"}), 2, 2},
            {"sfx", "ARCHIVE STUB OUT", common, 3, 3},
            {"merge", "ARCHIVE OTHER [--overwrite MODE]", with({"--overwrite"}), 2, 2},
        },
        zipcli::kWriteErrorExit,
    };
    return table;
}

// The order of the tests is the dispatch. Merge, the maintenance commands and list are taken
// whole; the batch code then sees the rest. Whatever passes every test ends in Test, so a new
// command that nothing above claims would run as one.
int Run(const TToolArgs& args)
{
    const std::string& command = args.Command;
    if (command == "merge")
        return Merge(args);
    if (IsZipMaintCommand(command))
        return RunZipMaintCommand(args);
    // Indexing is allowed because list's row in the table demands exactly one argument.
    if (command == "list")
        return List(args.Arguments[0], args.Has("--product"), args.Has("--strict"));
    // An empty result means the arguments are not a batch form and the code below has to handle
    // them; any value, 0 included, is the exit code.
    if (const auto rc = orvane::zipcli::RunBatchCommand(args))
        return *rc;
    // The single-entry forms: add ARCHIVE ENTRY=FILE..., extract ARCHIVE NAME OUT, test ARCHIVE.
    TArgs a;
    a.product = args.Has("--product");
    a.rest = args.Arguments;
    // Both option readers return the text of the problem, or an empty string when the options are
    // in order.
    if (const std::string problem = zipcli::ReadWriteOptions(args, a); !problem.empty())
        return UsageError(problem);
    if (const std::string problem = ReadVolumeOptions(args, a.volume); !problem.empty())
        return UsageError(problem);
    if (command == "add") {
        for (const char* batchOnly : {"--base-dir", "--recurse", "--exclude", "--store"})
            if (args.Has(batchOnly))
                return UsageError(std::string(batchOnly) + " belongs to the batch form of add (MASK...), not to ENTRY=FILE");
        return Add(a);
    }
    if (command == "extract")
        return Extract(a);
    return Test(a);
}

}  // namespace

// The quiet flag is set before Run because Add, Extract and Test consult it when they create their
// progress line. The handler here catches what a command did not catch itself.
int main(int argc, char** argv)
{
    return RunToolMain(ZipTable(), argc, argv, [](const TToolArgs& args) {
        zipcli::SetQuiet(args.Has("--quiet"));
        try {
            return Run(args);
        } catch (const std::exception& e) {
            return PrintFailure(e);  // a lost standard output too
        }
    });
}
