// Paths of any length. The system refuses a path of PATH_MAX bytes or more in one call, but a
// backup's tree may lie deeper than that: these helpers reach such a path a part at a time,
// each part opened below the descriptor of the one before, so depth is never a limit. A
// path that fits is handled in one call as before. Every descriptor returned is the caller's
// to close; all of them are safe from any thread.
#pragma once

#include <sys/stat.h>

#include <string>

namespace kelvara {

// openat(dirfd, path, flags, mode) for a path of any length. Folders on the way are followed
// as open follows them; only the last part sees `flags` (O_NOFOLLOW and the like). -1 with
// errno set on failure.
int OpenDeep(int dirfd, const std::string& path, int flags, mode_t mode = 0);

// Opens the folder at absolute `path` for reading, creating the folders that are missing
// (mode 0777 less the umask) on the way; links on the way are followed, since the caller
// chose the path. -1 with errno set on failure.
int OpenOrMakeFolderDeep(const std::string& path);

// statx of the entry itself (a link is not followed) at a path of any length; false with
// errno set when it cannot be described.
bool DescribeDeep(const std::string& path, struct statx& stx);

}  // namespace kelvara
