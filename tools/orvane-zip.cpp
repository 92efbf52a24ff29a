// orvane-zip: the archive component from the command line. Its forms, output columns and
// exit codes are the help text below (docs/cli.md gives the same with examples); the batch
// forms are run by ZipBatchCommands.cpp, the maintenance forms by ZipMaintCommands.cpp.

#include "OutputFile.h"
#include "Stream.h"
#include "ToolProgress.h"
#include "ToolText.h"
#include "ZADirManager.h"
#include "ZipBatchCommands.h"
#include "ZAExcept.h"
#include "ZipArchiver.h"
#include "ZipMaintCommands.h"
#include "ZipText.h"
#include "ZipVolumeCommands.h"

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
    "Options:\n"
    "  --product          the product's variant only (its own record signatures)\n"
    "  --password PW      (also from ORVANE_ZIP_PASSWORD, so that it stays out of the process list)\n"
    "  -q                 no progress line (it is shown on standard error only when that is a terminal)\n"
    "  WRITE: --password PW, --aes 128|192|256, --level 0-9, --zip64-always, --no-oem-names,\n"
    "         --split BYTES [--advanced-naming] (a new archive as a split set, NAME.z01 ... NAME.zip)\n"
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
    "message; 0 for errors of the system rather than the archive); 2 a wrong command line; 3 some\n"
    "entries failed (test: damaged or wrong password; extract: not written; move: sources kept;\n"
    "repair: entries lost); 4 the masks matched nothing. A command that fails leaves the archive as\n"
    "it was, and an archive that did not exist before it does not exist after it.\n";

int List(const std::string& path, bool product, bool strict)
{
    try {
        // The open that test and extract use: a split set through its volumes, an archive
        // whose update was interrupted as it was before that update, under the readers' lock.
        zipcli::RequireReadableFile(path, 33);
        TZipArchiver z;
        z.SetFileName(path);
        z.SetORVANEFormat(product);
        z.SetOpenCorruptedArchives(!strict);
        z.OpenArchive(kFileModeReadOnlyShared);
        zipcli::TellJournalNote(z);
        const TZADirArray& dir = z.DirManager()->CDir;
        for (int i = 0; i < dir.Count(); ++i) {
            const TDirItem& it = *dir.GetItemPtr(i);
            const std::string name = Escaped(it.Name);
            std::fwrite(name.data(), 1, name.size(), stdout);
            std::printf("\t%" PRId64 "\t%" PRId64 "\t%08" PRIx32 "\t%u\t%04x\t%" PRId64 "\n", it.UncompressedSize(),
                        it.CompressedSize(), uint32_t{it.CentralDir.crc32}, unsigned{it.CompressionMethod},
                        unsigned{it.CentralDir.genPurposeFlag}, it.LocalHeaderOffset());
        }
        return 0;
    } catch (const EStreamError&) {
        return PrintFailure(EZAException(33, {path}));
    } catch (const std::exception& e) {
        return PrintFailure(e);
    }
}

}  // namespace

struct TArgs : orvane::zipcli::TWriteOptions {
    bool product = false;
    TVolumeArgs volume;
    std::vector<std::string> rest;
};

// The options of the single-entry forms; the problem with them, if any.
std::string ParseArgs(int argc, char** argv, int from, TArgs& a)
{
    if (const char* env = std::getenv("ORVANE_ZIP_PASSWORD"))
        a.password = env;
    std::string problem;
    for (int i = from; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--product") {
            a.product = true;
        } else if (const int used = zipcli::ParseWriteOption(argc, argv, i, a, problem); used != 0) {
            if (used < 0)
                return problem;
            i += used - 1;
        } else if (const int vol = ParseVolumeOption(argc, argv, i, a.volume); vol != 0) {
            if (vol < 0)
                return i + 1 < argc ? arg + " takes a size in bytes, not '" + argv[i + 1] + "'" : arg + " needs a value";
            i += vol - 1;
        } else if (arg.rfind("--", 0) == 0) {
            return "unknown option " + arg;
        } else {
            a.rest.push_back(arg);
        }
    }
    return {};
}

// Opens an existing archive (for reading unless Mode says otherwise): ZIP variant first,
// then the product variant.
void OpenForReading(TZipArchiver& z, const std::string& path, bool product, uint16_t Mode = kFileModeReadOnlyShared)
{
    zipcli::RequireReadableFile(path, 12);
    z.SetFileName(path);
    z.SetOpenCorruptedArchives(false);
    if (product) {
        z.SetORVANEFormat(true);
        z.OpenArchive(Mode);
    } else {
        try {
            z.OpenArchive(Mode);
        } catch (const EZAException& e) {
            if (e.NativeError != 48)
                throw;
            z.SetORVANEFormat(true);
            z.OpenArchive(Mode);
        }
    }
    zipcli::TellJournalNote(z);
}

int Add(const TArgs& a)
{
    if (a.rest.size() < 2)
        return UsageError(a.rest.empty() ? "add needs an ARCHIVE and ENTRY=FILE or MASK arguments"
                                         : "add needs ENTRY=FILE or MASK arguments");
    std::vector<std::string> names;
    std::vector<std::string> files;
    for (size_t i = 1; i < a.rest.size(); ++i) {
        const auto eq = a.rest[i].find('=');
        if (eq == std::string::npos || eq == 0)
            return UsageError("not ENTRY=FILE: '" + a.rest[i] + "' (with one ENTRY=FILE argument, all must be)");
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
            try {
                sources.push_back(std::make_unique<TFileStream>(file, TFileStream::fmOpenRead));
            } catch (const EStreamError&) {
                throw EZAException(33, {file});
            }
        }
        TZipArchiver z;
        z.SetFileName(archive);
        z.SetORVANEFormat(a.product);
        orvane::zipcli::ApplyWriteOptions(z, a);
        ApplyVolumeOptions(z, a.volume);
        TToolProgress progress("orvane-zip", zipcli::Quiet());
        zipcli::ShowProgress(z, progress);
        try {
            z.OpenArchive();
            zipcli::TellJournalNote(z);
            if (!CheckVolumeOptions(z, a.volume))
                return 2;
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
        progress.Clear();
        for (const std::string& n : names)
            std::printf("added\t%s\n", Escaped(n).c_str());
        return 0;
    } catch (const std::exception& e) {
        return PrintFailure(e);
    }
}

int Extract(const TArgs& a)
{
    if (a.rest.size() != 3)
        return UsageError("extract ARCHIVE NAME OUT takes three arguments");
    const std::string& name = a.rest[1];
    try {
        TZipArchiver z;
        OpenForReading(z, a.rest[0], a.product);
        z.SetPassword(a.password);
        // A failed or cut extraction leaves OUT as it was: the entry goes to a temporary
        // beside it that replaces it only once the data and their check passed.
        TOutputFile out(a.rest[2]);
        // Data going to the terminal itself leaves no room for a progress line.
        TToolProgress progress("orvane-zip", zipcli::Quiet() || (out.Direct() && tooltext::IsTerminal(out.Descriptor())));
        zipcli::ShowProgress(z, progress);
        zipcli::TOutputFileStream stream(out);
        z.ExtractToStream(name, stream);
        out.Commit();
        progress.Clear();
        if (!out.IsStandardOutput())
            std::printf("extracted\t%s\n", Escaped(name).c_str());
        return 0;
    } catch (const std::exception& e) {
        return PrintFailure(e);
    }
}

int Test(const TArgs& a)
{
    if (a.rest.size() != 1)
        return UsageError("test ARCHIVE takes one archive");
    try {
        TZipArchiver z;
        OpenForReading(z, a.rest[0], a.product);
        z.SetPassword(a.password);
        z.SetExtractCorruptedFiles(true);  // a bad entry is reported, the test goes on
        TToolProgress progress("orvane-zip", zipcli::Quiet());
        zipcli::ShowProgress(z, progress);
        bool allOk = true;
        TZADirManager& dm = *z.DirManager();
        for (int i = 0; i < dm.CDir.Count(); ++i) {
            const std::string name = dm.CDir.GetItemPtr(i)->Name;
            progress.Show(name);
            bool ok = false;
            try {
                TNullStream sink;
                ok = dm.CDir.GetItemPtr(i)->IsFolder() || z.ExtractItem(i, sink, 0, 0);
            } catch (const EZAException&) {
                ok = false;
            }
            allOk = allOk && ok;
            progress.Clear();
            std::printf("%s\t%s\n", ok ? "ok" : "failed", Escaped(name).c_str());
            std::fflush(stdout);
        }
        return allOk ? 0 : 3;
    } catch (const std::exception& e) {
        return PrintFailure(e);
    }
}

int Merge(int argc, char** argv)
{
    std::vector<std::string> rest;
    bool product = false;
    TZAOverwriteMode mode = omAlways;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--product") {
            product = true;
        } else if (arg == "--overwrite") {
            const std::string v = i + 1 < argc ? argv[++i] : "";
            if (v == "always")
                mode = omAlways;
            else if (v == "never")
                mode = omNever;
            else if (v == "newer")
                mode = omIfNewer;
            else if (v == "older")
                mode = omIfOlder;
            else
                return UsageError(v.empty() ? std::string("--overwrite needs a value")
                                            : "--overwrite takes always, never, newer or older, not '" + v + "'");
        } else if (arg.rfind("--", 0) == 0) {
            return UsageError("unknown option " + arg);
        } else {
            rest.push_back(arg);
        }
    }
    if (rest.size() != 2)
        return UsageError("merge takes ARCHIVE and OTHER");
    try {
        zipcli::RequireReadableFile(rest[1], 12);
        TZipArchiver z;
        OpenForReading(z, zipcli::FileToReplace(rest[0], 12), product, kFileModeReadWriteDenyWrite);
        // OTHER's names, for the report; a damaged OTHER is an error here, never rebuilt.
        std::vector<std::string> names;
        {
            TZipArchiver o;
            OpenForReading(o, rest[1], false);
            for (int i = 0; i < o.DirManager()->CDir.Count(); ++i)
                names.push_back(o.DirManager()->CDir.GetItemPtr(i)->Name);
        }
        z.Options().OverwriteMode = mode;
        z.MergeWith(rest[1]);
        // Merged entries are the ones the update wrote.
        TZADirArray& dir = z.DirManager()->CDir;
        for (const std::string& n : names) {
            int index = -1;
            const bool merged = dir.FileExists(n, index) && dir.GetItemPtr(index)->Modified;
            std::printf("%s\t%s\n", merged ? "merged" : "kept", Escaped(n).c_str());
        }
        z.CloseArchive();
        return 0;
    } catch (const std::exception& e) {
        return PrintFailure(e);
    }
}

int main(int argc, char** argv)
{
    if (const auto rc = tooltext::AnswerHelpOrVersion(argc, argv, "orvane-zip", kHelp))
        return *rc;
    // -q may stand anywhere; the commands never see it.
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && (std::strcmp(argv[i], "-q") == 0 || std::strcmp(argv[i], "--quiet") == 0))
            zipcli::SetQuiet(true);
        else
            args.push_back(argv[i]);
    }
    argc = static_cast<int>(args.size());
    args.push_back(nullptr);
    argv = args.data();
    if (argc < 2)
        return UsageError("missing command (list, add, extract, test, move, update, delete, rename, comment, attr, "
                          "repair, sfx or merge)");
    if (std::strcmp(argv[1], "merge") == 0)
        return Merge(argc, argv);
    if (IsZipMaintCommand(argv[1]))
        return RunZipMaintCommand(argc, argv);
    if (const auto rc = orvane::zipcli::RunBatchCommand(argc, argv))
        return *rc;
    const std::string command = argv[1];
    if (command == "add" || command == "extract" || command == "test") {
        TArgs a;
        if (const std::string problem = ParseArgs(argc, argv, 2, a); !problem.empty())
            return UsageError(problem);
        if (command == "add")
            return Add(a);
        if (command == "extract")
            return Extract(a);
        return Test(a);
    }
    if (command != "list")
        return UsageError("unknown command '" + command + "'");
    bool product = false, strict = false;
    std::vector<std::string> paths;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--product")
            product = true;
        else if (arg == "--strict")
            strict = true;
        else if (arg.rfind("--", 0) == 0)
            return UsageError("unknown option " + arg);
        else
            paths.push_back(arg);
    }
    if (paths.size() != 1)
        return UsageError(paths.empty() ? "list needs an ARCHIVE" : "list takes one ARCHIVE");
    return List(paths[0], product, strict);
}
