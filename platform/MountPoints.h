// Stands in for FindFirstVolumeMountPointW/FindNextVolumeMountPointW: the folders at which a
// file system is mounted, read from the kernel's mount table (/proc/self/mountinfo). Pure
// functions over a text or a file; safe from any thread.
#pragma once

#include <string>
#include <vector>

namespace kelvara::platform {

inline constexpr char kMountInfoFile[] = "/proc/self/mountinfo";

// The mount point column (the fifth) of every line, with the table's octal escapes ("\040" for
// a space) decoded, in the table's order. Lines with fewer columns are passed over.
std::vector<std::string> ParseMountInfo(const std::string& text);

// ParseMountInfo of the file; an empty list when it cannot be read.
std::vector<std::string> ReadMountPoints(const std::string& mountInfoFile = kMountInfoFile);

}  // namespace kelvara::platform
