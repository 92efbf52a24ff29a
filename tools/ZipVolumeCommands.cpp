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

std::string ReadVolumeOptions(const TToolArgs& Given, TVolumeArgs& Args)
{
    Args.AdvancedNaming = Given.Has("--advanced-naming");
    if (!Given.Has("--split")) {
        if (Args.AdvancedNaming)
            return "--advanced-naming goes with --split";
        return {};
    }
    const std::string v = Given.Value("--split");
    // The tests run in this order so that stoll sees digits only, and at most 15 of them, which
    // cannot overflow. "1048576" passes; "0", "-5" and "10k" are refused.
    if (v.empty() || v.size() > 15 || v.find_first_not_of("0123456789") != std::string::npos || std::stoll(v) <= 0)
        return "--split takes a size in bytes, not '" + Escaped(v) + "'";
    Args.SplitBytes = std::stoll(v);
    return {};
}

void ApplyVolumeOptions(TZipArchiver& Archiver, const TVolumeArgs& Args)
{
    // Without --split the archiver keeps its spanning settings as they are.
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
            orvane::zipcli::UsageError("--split needs a new archive or an existing split set");
            return false;
        }
        return true;
    }
    // No --split on an existing set: the size is taken from the first volume's file, so a set
    // whose first volume has 1000000 bytes goes on with 1000000. If that size cannot be read,
    // 65536 is used.
    if (Args.SplitBytes <= 0 && !Archiver.VolumeFileNames().empty()) {
        std::error_code ec;
        const auto first = std::filesystem::file_size(Archiver.VolumeFileNames().front(), ec);
        Archiver.SpanningOptions().VolumeSize = vsCustom;
        Archiver.SpanningOptions().SetCustomVolumeSize(ec ? 65536 : int64_t(first));
    }
    return true;
}

