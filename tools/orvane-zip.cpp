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
// is written as \\, \t, \n, \r or \0 so that every entry stays one line of seven columns.
//
// Exit codes: 0 listed; 1 the archive could not be loaded (stderr: native error number,
// a tab and the message); 2 wrong command line.

#include "Stream.h"
#include "ZADirManager.h"
#include "ZAExcept.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

using namespace orvane;

namespace {

int Usage()
{
    std::fprintf(stderr, "usage: orvane-zip list ARCHIVE [--product] [--strict]\n");
    return 2;
}

std::string Escaped(const std::string& name)
{
    std::string out;
    for (char c : name) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\0': out += "\\0"; break;
        default: out += c;
        }
    }
    return out;
}

int List(const std::string& path, bool product, bool strict)
{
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

int main(int argc, char** argv)
{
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
