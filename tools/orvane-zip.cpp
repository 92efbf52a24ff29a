// orvane-zip: the archive component from the command line.
//
//   orvane-zip list ARCHIVE [--product] [--strict]
//
// loads ARCHIVE's directory (the ZIP variant, or with --product the product variant with
// its "QWTF"/"QWTD" signatures; with --strict a damaged directory is not rebuilt from the
// local headers) and prints one line per entry in directory order, tab-separated:
//
//   name (UTF-8) | uncompressed size | compressed size | CRC-32 (8 lowercase hex digits) |
//   method (decimal) | flags (4 lowercase hex digits) | local header offset (decimal)
//
// A name is an archive's text: a backslash, tab, line feed, carriage return or NUL in it
// is written as \\, \t, \n, \r or \0 so that every entry stays one line of seven columns;
// any other control character as \xHH (U+0080 to U+009F as \u00HH), so that none reaches
// the terminal.
//
// Exit codes: 0 listed; 1 the archive could not be loaded (stderr: native error number,
// a tab and the message); 2 wrong command line.
//
//   orvane-zip add ARCHIVE [--product] [--password PW] [--aes 128|192|256] [--level 0-9]
//                  [--zip64-always] [--no-oem-names] ENTRY=FILE...
//
// adds (or replaces) each ENTRY with the bytes of FILE in one update, creating ARCHIVE when
// it does not exist, and prints "added", a tab and the entry name per entry. Either all
// entries are stored or the archive is left as it was.
//
//   orvane-zip extract ARCHIVE NAME OUT [--product] [--password PW]
//
// writes entry NAME's data to the file OUT (first to a temporary file beside it, renamed
// into place once the data and their check passed, so that a failure leaves no partial
// OUT) and prints "extracted", a tab and the entry name.
//
//   orvane-zip test ARCHIVE [--product] [--password PW]
//
// decompresses every entry and checks its CRC-32 (or its AES code) and prints one line
// per entry: "ok" or "failed", a tab, the entry name (escaped as above).
//
// Without --product an archive is read as the ZIP variant first and then as the product
// variant. The password may also come from the environment variable ORVANE_ZIP_PASSWORD,
// so that it need not show in the process list; it is never printed.
// Exit codes of add/extract/test: 0 done (every entry ok); 1 an error (stderr: native
// error number, a tab and the message); 2 wrong command line; 3 test found a damaged
// entry or a wrong password.
//
//   orvane-zip add ARCHIVE --split BYTES [--advanced-naming] ...
//
// with --split BYTES (at least 65536; smaller values count as 65536) a new ARCHIVE is written
// as a split set of volumes of at most BYTES: ARCHIVE's name with .z01, .z02, ... (the case
// of ARCHIVE's extension) and ARCHIVE itself as the last volume, or with --advanced-naming
// NAME_001.EXT, NAME_002.EXT, ... and ARCHIVE. An existing set is written again as a whole
// set (with its first volume's size unless --split says otherwise); --split on an existing
// single-file archive is a wrong command line. list, extract and test take a set's last
// volume (ARCHIVE) and find the others beside it; a missing or cut volume is an error that
// names it.
//
//   orvane-zip merge ARCHIVE OTHER [--overwrite always|never|newer|older] [--product]
//
// takes the entries of the archive OTHER into ARCHIVE in one update, their stored bytes
// copied as they are (encrypted entries stay encrypted). An entry whose name ARCHIVE holds
// already replaces it always (the default), never, or only when it is newer or older. Prints
// one line per entry of OTHER: "merged" or "kept" (ARCHIVE's entry stayed), a tab and the
// name. Exit codes: 0 done; 1 an error (stderr: native error number, a tab and the message;
// ARCHIVE is left as it was); 2 wrong command line.

#include "Stream.h"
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

using namespace orvane;
using orvane::zipcli::Escaped;

namespace {

int Usage()
{
    std::fprintf(stderr,
                 "usage: orvane-zip list ARCHIVE [--product] [--strict]\n"
                 "       orvane-zip add ARCHIVE [--product] [--password PW] [--aes 128|192|256] [--level 0-9]\n"
                 "                      [--zip64-always] [--no-oem-names] ENTRY=FILE...\n"
                 "       orvane-zip extract ARCHIVE NAME OUT [--product] [--password PW]\n"
                 "       orvane-zip test ARCHIVE [--product] [--password PW]\n"
                 "       orvane-zip rename ARCHIVE OLD NEW [--product]\n"
                 "       orvane-zip comment ARCHIVE [ENTRY] TEXT [--product]\n"
                 "       orvane-zip attr ARCHIVE (+r|-r|+h|-h|+s|-s|+a|-a|=VALUE|i=VALUE)... [--] MASK... [--product]\n"
                 "       orvane-zip repair DAMAGED OUT [--product] [--password PW]\n"
                 "       orvane-zip sfx ARCHIVE STUB OUT [--product]\n"
                 "       orvane-zip merge ARCHIVE OTHER [--overwrite always|never|newer|older] [--product]\n"
                 "rename/comment/attr/repair/sfx exit with 0 done, 1 error, 2 usage, 3 repair lost entries\n"
                 "       (add also takes --split BYTES [--advanced-naming]: the archive as a split set)\n"
                 "%s",
                 orvane::zipcli::BatchUsage());
    return 2;
}

int List(const std::string& path, bool product, bool strict)
{
    if (int exit = 0; ListVolumeSet(path, product, strict, exit))
        return exit;
    try {
        std::unique_ptr<TFileStream> file;
        try {
            file = std::make_unique<TFileStream>(path, TFileStream::fmOpenRead);
        } catch (const EStreamError&) {
            throw EZAException(33, {path});
        }
        TZADirSettings settings;
        settings.SetORVANEFormat(product);
        settings.OpenCorruptedArchives = !strict;
        TZADirManager dm(*file, false, settings);
        dm.OpenDir();
        for (int i = 0; i < dm.CDir.Count(); ++i) {
            const TDirItem& it = *dm.CDir.GetItemPtr(i);
            const std::string name = Escaped(it.Name);
            std::fwrite(name.data(), 1, name.size(), stdout);
            std::printf("\t%" PRId64 "\t%" PRId64 "\t%08" PRIx32 "\t%u\t%04x\t%" PRId64 "\n", it.UncompressedSize(),
                        it.CompressedSize(), uint32_t{it.CentralDir.crc32}, unsigned{it.CompressionMethod},
                        unsigned{it.CentralDir.genPurposeFlag}, it.LocalHeaderOffset());
        }
        return 0;
    } catch (const EZAException& e) {
        std::fprintf(stderr, "%d\t%s\n", e.NativeError, e.what());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "0\t%s\n", e.what());
    }
    return 1;
}

}  // namespace

struct TArgs : orvane::zipcli::TWriteOptions {
    bool product = false;
    TVolumeArgs volume;
    std::vector<std::string> rest;
};

bool ParseArgs(int argc, char** argv, int from, TArgs& a)
{
    if (const char* env = std::getenv("ORVANE_ZIP_PASSWORD"))
        a.password = env;
    for (int i = from; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= argc)
                return false;
            out = argv[++i];
            return true;
        };
        std::string v;
        if (arg == "--product")
            a.product = true;
        else if (arg == "--password") {
            if (!value(a.password))
                return false;
        } else if (arg == "--aes") {
            if (!value(v) || (v != "128" && v != "192" && v != "256"))
                return false;
            a.aes = std::stoi(v);
        } else if (arg == "--level") {
            if (!value(v) || v.size() != 1 || v[0] < '0' || v[0] > '9')
                return false;
            a.level = v[0] - '0';
        } else if (arg == "--zip64-always")
            a.zip64Always = true;
        else if (arg == "--no-oem-names")
            a.oemNames = false;
        else if (const int used = ParseVolumeOption(argc, argv, i, a.volume); used != 0) {
            if (used < 0)
                return false;
            i += used - 1;
        }
        else if (arg.rfind("--", 0) == 0)
            return false;
        else
            a.rest.push_back(arg);
    }
    return true;
}

int Fail(const EZAException& e)
{
    std::fprintf(stderr, "%d\t%s\n", e.NativeError, e.what());
    return 1;
}

// Opens an existing archive (for reading unless Mode says otherwise): ZIP variant first,
// then the product variant.
void OpenForReading(TZipArchiver& z, const std::string& path, bool product, uint16_t Mode = kFileModeReadOnlyShared)
{
    if (!std::filesystem::exists(path))
        throw EZAException(12, {path});
    z.SetFileName(path);
    z.SetOpenCorruptedArchives(false);
    if (product) {
        z.SetORVANEFormat(true);
        z.OpenArchive(Mode);
        return;
    }
    try {
        z.OpenArchive(Mode);
    } catch (const EZAException& e) {
        if (e.NativeError != 48)
            throw;
        z.SetORVANEFormat(true);
        z.OpenArchive(Mode);
    }
}

int Add(const TArgs& a)
{
    if (a.rest.size() < 2)
        return Usage();
    try {
        TZipArchiver z;
        z.SetFileName(a.rest[0]);
        z.SetORVANEFormat(a.product);
        orvane::zipcli::ApplyWriteOptions(z, a);
        ApplyVolumeOptions(z, a.volume);
        z.OpenArchive();
        if (!CheckVolumeOptions(z, a.volume))
            return 2;
        std::vector<std::unique_ptr<TFileStream>> sources;
        std::vector<std::string> names;
        z.BeginUpdate();
        try {
            for (size_t i = 1; i < a.rest.size(); ++i) {
                const auto eq = a.rest[i].find('=');
                if (eq == std::string::npos || eq == 0) {
                    z.CancelUpdate();
                    return Usage();
                }
                names.push_back(a.rest[i].substr(0, eq));
                const std::string file = a.rest[i].substr(eq + 1);
                try {
                    sources.push_back(std::make_unique<TFileStream>(file, TFileStream::fmOpenRead));
                } catch (const EStreamError&) {
                    throw EZAException(33, {file});
                }
                z.AddFromStream(names.back(), *sources.back(), false, 0, 0, 32, 0);
            }
        } catch (...) {
            z.CancelUpdate();
            throw;
        }
        z.EndUpdate();
        z.CloseArchive();
        for (const std::string& n : names)
            std::printf("added\t%s\n", Escaped(n).c_str());
        return 0;
    } catch (const EZAException& e) {
        return Fail(e);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "0\t%s\n", e.what());
        return 1;
    }
}

int Extract(const TArgs& a)
{
    if (a.rest.size() != 3)
        return Usage();
    const std::string out = a.rest[2];
    const std::string temp = out + ".orvane-zip-part";
    try {
        TZipArchiver z;
        OpenForReading(z, a.rest[0], a.product);
        z.SetPassword(a.password);
        {
            TFileStream f(temp, TFileStream::fmCreate);
            z.ExtractToStream(a.rest[1], f);
        }
        std::filesystem::rename(temp, out);
        std::printf("extracted\t%s\n", Escaped(a.rest[1]).c_str());
        return 0;
    } catch (const EZAException& e) {
        std::error_code ec;
        std::filesystem::remove(temp, ec);
        return Fail(e);
    } catch (const std::exception& e) {
        std::error_code ec;
        std::filesystem::remove(temp, ec);
        std::fprintf(stderr, "0\t%s\n", e.what());
        return 1;
    }
}

int Test(const TArgs& a)
{
    if (a.rest.size() != 1)
        return Usage();
    try {
        TZipArchiver z;
        OpenForReading(z, a.rest[0], a.product);
        z.SetPassword(a.password);
        z.SetExtractCorruptedFiles(true);  // a bad entry is reported, the test goes on
        bool allOk = true;
        TZADirManager& dm = *z.DirManager();
        for (int i = 0; i < dm.CDir.Count(); ++i) {
            const std::string name = dm.CDir.GetItemPtr(i)->Name;
            bool ok = false;
            try {
                TNullStream sink;
                ok = dm.CDir.GetItemPtr(i)->IsFolder() || z.ExtractItem(i, sink, 0, 0);
            } catch (const EZAException&) {
                ok = false;
            }
            allOk = allOk && ok;
            std::printf("%s\t%s\n", ok ? "ok" : "failed", Escaped(name).c_str());
        }
        return allOk ? 0 : 3;
    } catch (const EZAException& e) {
        return Fail(e);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "0\t%s\n", e.what());
        return 1;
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
                return Usage();
        } else if (arg.rfind("--", 0) == 0) {
            return Usage();
        } else {
            rest.push_back(arg);
        }
    }
    if (rest.size() != 2)
        return Usage();
    try {
        if (!std::filesystem::exists(rest[1]))
            throw EZAException(12, {rest[1]});
        TZipArchiver z;
        OpenForReading(z, rest[0], product, kFileModeReadWriteDenyWrite);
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
    } catch (const EZAException& e) {
        return Fail(e);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "0\t%s\n", e.what());
        return 1;
    }
}

int main(int argc, char** argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "merge") == 0)
        return Merge(argc, argv);
    if (argc >= 2 && IsZipMaintCommand(argv[1]))
        return RunZipMaintCommand(argc, argv);
    if (const auto rc = orvane::zipcli::RunBatchCommand(argc, argv))
        return *rc;
    if (argc >= 2 && (std::strcmp(argv[1], "add") == 0 || std::strcmp(argv[1], "extract") == 0 ||
                      std::strcmp(argv[1], "test") == 0)) {
        TArgs a;
        if (!ParseArgs(argc, argv, 2, a))
            return Usage();
        if (std::strcmp(argv[1], "add") == 0)
            return Add(a);
        if (std::strcmp(argv[1], "extract") == 0)
            return Extract(a);
        return Test(a);
    }
    if (argc < 3 || std::strcmp(argv[1], "list") != 0)
        return Usage();
    bool product = false, strict = false;
    for (int i = 3; i < argc; ++i) {
        if (std::strcmp(argv[i], "--product") == 0)
            product = true;
        else if (std::strcmp(argv[i], "--strict") == 0)
            strict = true;
        else
            return Usage();
    }
    return List(argv[2], product, strict);
}
