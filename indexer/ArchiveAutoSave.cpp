#include "ArchiveAutoSave.h"

#include "FFLogger.h"

#include <cstdio>

namespace orvane {

void LogAutoSaveFailure(const void* sender, const char* className, const std::string& entry,
                        const std::string& reason) noexcept
{
    try {
        TFFLogger::Instance().Log(sender, className, llError,
                                  "Cannot save \"" + entry + "\" to the archive: " + reason);
    } catch (...) {
        // No memory for the line, or no logger left (the process is ending): stderr at least.
        std::fprintf(stderr, "%s: cannot save \"%s\" to the archive\n", className, entry.c_str());
    }
}

}  // namespace orvane
