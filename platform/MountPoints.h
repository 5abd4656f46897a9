// Stands in for FindFirstVolumeMountPointW/FindNextVolumeMountPointW: the folders at which a
// file system is mounted, read from the kernel's mount table (/proc/self/mountinfo), with each
// mount's file system type and source (for network mounts, the share it shows). Pure
// functions over a text or a file; safe from any thread.
#pragma once

#include <string>
#include <vector>

namespace kelvara::platform {

inline constexpr char kMountInfoFile[] = "/proc/self/mountinfo";

// One line of the mount table.
struct TMountEntry {
  std::string MountPoint;  // the fifth column
  std::string FileSystem;  // the first field after the " - " separator ("ext4", "cifs")
  std::string Source;      // the field after it ("/dev/sda1", "//server/share")
};

// Every line with a mount point, the table's octal escapes ("\040" for a space) decoded, in the
// table's order. A line without the separator keeps an empty file system and source.
std::vector<TMountEntry> ParseMountTable(const std::string& text);
// ParseMountTable of the file; an empty list when it cannot be read.
std::vector<TMountEntry> ReadMountTable(const std::string& mountInfoFile = kMountInfoFile);

// The mount point column (the fifth) of every line, with the table's octal escapes ("\040" for
// a space) decoded, in the table's order. Lines with fewer columns are passed over.
std::vector<std::string> ParseMountInfo(const std::string& text);

// ParseMountInfo of the file; an empty list when it cannot be read.
std::vector<std::string> ReadMountPoints(const std::string& mountInfoFile = kMountInfoFile);

}  // namespace kelvara::platform
