#include "ZATempFiles.h"

#include "LockedTemp.h"
#include "ZAExcept.h"

#include <cctype>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace orvane {

namespace {

constexpr int kRandomPart = 6;  // mkstemp's XXXXXX

std::string FolderOf(const std::string& FileName)
{
    const std::filesystem::path p(FileName);
    return p.has_parent_path() ? p.parent_path().string() : std::string(".");
}

bool IsOurTempName(const std::string& Name, const std::string& Prefix)
{
    if (Name.size() != Prefix.size() + kRandomPart || Name.compare(0, Prefix.size(), Prefix) != 0)
        return false;
    for (size_t i = Prefix.size(); i < Name.size(); ++i)
        if (!std::isalnum(static_cast<unsigned char>(Name[i])))
            return false;
    return true;
}

}  // namespace

void SyncPath(const std::string& Path, bool Directory)
{
    const int fd = ::open(Path.c_str(), (Directory ? O_RDONLY | O_DIRECTORY : O_RDWR) | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

TZALockedTempFile::~TZALockedTempFile()
{
    Release();
}

void TZALockedTempFile::Release()
{
    if (m_Fd >= 0)
        ::close(m_Fd);
    m_Fd = -1;
}

const std::string& TZALockedTempFile::Create(const std::string& Folder, const std::string& Prefix)
{
    Release();
    std::string name;
    const int fd = CreateLockedTemp(Folder, Prefix, name);
    if (fd < 0)
        throw EZAException(19, {(std::filesystem::path(Folder) / (Prefix + "XXXXXX")).string()}, "ZipArchiver");
    m_Fd = fd;
    m_Name = name;
    return m_Name;
}

std::string CommitTempPrefix(const std::string& ArchiveFileName)
{
    return "." + std::filesystem::path(ArchiveFileName).filename().string() + ".FC";
}

int RemoveStaleCommitTemps(const std::string& ArchiveFileName)
{
    const std::string prefix = CommitTempPrefix(ArchiveFileName);
    if (prefix.size() <= 4)
        return 0;
    return RemoveUnheldTemps(FolderOf(ArchiveFileName),
                             [&prefix](const std::string& Name) { return IsOurTempName(Name, prefix); });
}

}  // namespace orvane
