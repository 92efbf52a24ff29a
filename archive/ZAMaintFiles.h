#pragma once
// Files of the maintenance operations: an output is written under a temporary name beside
// its target and renamed into place only when complete, so that a failure, a cancel or a
// kill never leaves a half-written file under the target's name.

#include <string>

namespace orvane {

// A new empty file in Target's folder, named after Target with a random suffix, created
// with the permissions a new file gets (0666 less the umask); native 19 when it cannot be.
std::string MakeSiblingTempFile(const std::string& Target);
// A new empty file in Folder (the system's temporary folder when empty).
std::string MakeScratchFile(const std::string& Folder, const std::string& Prefix);
// Flushes Temp to disk and renames it over Target (native 36 when that fails; Temp is
// then removed).
void ReplaceFileWith(const std::string& Temp, const std::string& Target);
// Removes a file, ignoring any failure.
void RemoveQuietly(const std::string& Path);

}  // namespace orvane
