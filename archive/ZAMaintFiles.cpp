/*
 * Creates uniquely named empty files and moves a finished one over its target. Both creators share
 * one exclusive-create loop and return a name whose descriptor is already closed, so the caller
 * reopens it by name and must rename or remove it. Replacement needs the temporary file on the
 * target's file system, because a rename cannot cross file systems.
 */
#include "ZAMaintFiles.h"

#include "ZAExcept.h"
#include "ZATempFiles.h"

#include <cerrno>
#include <filesystem>
#include <random>

#include <fcntl.h>
#include <unistd.h>

namespace orvane {

namespace {

std::string RandomSuffix()
{
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device rd;
    std::string s(8, 'x');
    // sizeof counts the closing NUL, so 1 is taken off: of 36 characters, a draw of 38 gives index
    // 2, 'c'.
    for (char& c : s)
        c = kChars[rd() % (sizeof kChars - 1)];
    return s;
}

std::string CreateExclusive(const std::filesystem::path& Folder, const std::string& Stem)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = (Folder / (Stem + RandomSuffix())).string();
        // O_EXCL makes the test and the creation one step, so a file that already has this name is
        // never opened.
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::close(fd);
            return name;
        }
        // Only a taken name merits a new suffix; other errors end the loop at once.
        if (errno != EEXIST)
            throw EZAException(19, {name}, "ZipArchiver");
    }
    throw EZAException(19, {(Folder / Stem).string()}, "ZipArchiver");
}

std::filesystem::path FolderOf(const std::string& Path)
{
    const std::filesystem::path p(Path);
    // A bare "a.zip" has no parent path, so the current folder stands in.
    return p.has_parent_path() ? p.parent_path() : std::filesystem::path(".");
}

}  // namespace

std::string MakeSiblingTempFile(const std::string& Target)
{
    // "/d/a.zip" becomes "/d/.a.zip." plus eight random characters.
    return CreateExclusive(FolderOf(Target), "." + std::filesystem::path(Target).filename().string() + ".");
}

std::string MakeScratchFile(const std::string& Folder, const std::string& Prefix)
{
    std::filesystem::path folder = Folder;
    if (folder.empty()) {
        std::error_code ec;
        folder = std::filesystem::temp_directory_path(ec);
        if (ec)
            folder = "/tmp";
    }
    return CreateExclusive(folder, Prefix);
}

void ReplaceFileWith(const std::string& Temp, const std::string& Target)
{
    // The contents go first: renamed before that, a crash could leave the target's name on
    // incomplete data.
    SyncPath(Temp, false);
    std::error_code ec;
    std::filesystem::rename(Temp, Target, ec);
    if (ec) {
        RemoveQuietly(Temp);
        throw EZAException(36, {Target}, "ZipArchiver");
    }
    // The rename itself is a change to the folder, so the folder is synced after it.
    SyncPath(FolderOf(Target).string(), true);
}

void RemoveQuietly(const std::string& Path)
{
    std::error_code ec;
    // An empty path means no file was created yet, as when a repair fails early.
    if (!Path.empty())
        std::filesystem::remove(Path, ec);
}

}  // namespace orvane
