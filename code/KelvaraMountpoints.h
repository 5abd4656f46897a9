// TKelvaraMountPointList: finds the mounted file system that holds a path, so that a backup can
// ask for the snapshot of the right volume. Mount points come from the kernel's mount table
// (platform/MountPoints.h), read once per root and kept for the list's life. One thread.
#pragma once

#include <string>
#include <vector>

#include "code/KelvaraTypes.h"

namespace kelvara {

class TKelvaraMountPointList : public TKelvaraBaseClass {
 public:
  // `mountInfoFile` is the mount table to read; tests hand in their own.
  explicit TKelvaraMountPointList(std::string mountInfoFile = "/proc/self/mountinfo");

  // True and the mount point (with a trailing "/") that holds `path`. Where mount points nest,
  // the longest one that holds the path wins, so a volume mounted below another is found
  // rather than its parent. Linux names are case-sensitive, and so is the comparison.
  bool FindMountPoint(const std::string& path, std::string& mountPoint);

  // Adds the mount points at or below `root` (an empty root is an assertion failure).
  void ScanVolume(const std::string& root);

  const std::vector<std::string>& MountPoints() const { return mountPoints_; }

 private:
  std::string mountInfoFile_;
  std::vector<std::string> scannedDrives_;
  std::vector<std::string> mountPoints_;
};

}  // namespace kelvara
