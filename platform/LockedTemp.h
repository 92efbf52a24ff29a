#pragma once
// Temporary files beside a target that a killed writer may leave behind, and their
// clearing. A writer holds an exclusive advisory lock (flock) on its temporary for as long
// as the file exists under that name, so a file of the writer's naming that nobody holds is
// a leftover. The clearing takes the lock itself before removing, and the writer checks
// after taking its lock that its name still leads to its file: the two never remove a
// live file.

#include <functional>
#include <string>

#include <sys/stat.h>

namespace orvane {

// The two describe one file (device and inode).
bool SameInode(const struct stat& A, const struct stat& B);

// Creates Folder/Prefix + six random letters or digits, exclusively (O_EXCL, mode 0600,
// never through a link), and locks it. Returns the descriptor (Name is the file's path),
// or -1 with errno set.
int CreateLockedTemp(const std::string& Folder, const std::string& Prefix, std::string& Name);

// Removes every entry of Folder whose name IsOurs accepts and that is a regular file of
// the current user held by nobody; never through a symbolic link, never a FIFO's open.
// Failures are not errors. Returns how many were removed.
int RemoveUnheldTemps(const std::string& Folder, const std::function<bool(const std::string&)>& IsOurs);

}  // namespace orvane
