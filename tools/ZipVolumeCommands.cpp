// orvane-zip's volume options and the listing of a split set.
#include "ZipVolumeCommands.h"
#include "ZipText.h"

#include "Stream.h"
#include "ZAExcept.h"

#include <cinttypes>
#include <cstdio>
#include <filesystem>

using namespace orvane;
using orvane::zipcli::Escaped;

int ParseVolumeOption(int argc, char** argv, int i, TVolumeArgs& Args)
{
    const std::string arg = argv[i];
    if (arg == "--advanced-naming") {
        Args.AdvancedNaming = true;
        return 1;
    }
    if (arg != "--split")
        return 0;
    if (i + 1 >= argc)
        return -1;
    const std::string v = argv[i + 1];
    if (v.empty() || v.size() > 15 || v.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    Args.SplitBytes = std::stoll(v);
    return Args.SplitBytes > 0 ? 2 : -1;
}

void ApplyVolumeOptions(TZipArchiver& Archiver, const TVolumeArgs& Args)
{
    if (Args.SplitBytes <= 0)
        return;
    Archiver.SetSpanningMode(smSplitting);
    Archiver.SpanningOptions().AdvancedNaming = Args.AdvancedNaming;
    Archiver.SpanningOptions().VolumeSize = vsCustom;
    Archiver.SpanningOptions().SetCustomVolumeSize(Args.SplitBytes);
}

bool CheckVolumeOptions(TZipArchiver& Archiver, const TVolumeArgs& Args)
{
    if (Archiver.SpanningMode() == smNone) {
        if (Args.SplitBytes > 0) {
            std::fprintf(stderr, "--split needs a new archive or an existing split set\n");
            return false;
        }
        return true;
    }
    if (Args.SplitBytes <= 0 && !Archiver.VolumeFileNames().empty()) {
        std::error_code ec;
        const auto first = std::filesystem::file_size(Archiver.VolumeFileNames().front(), ec);
        Archiver.SpanningOptions().VolumeSize = vsCustom;
        Archiver.SpanningOptions().SetCustomVolumeSize(ec ? 65536 : int64_t(first));
    }
    return true;
}

