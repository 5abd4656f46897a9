/*
 * Finds the mount point that holds a path. The first lookup under a root scans the mount table
 * once and caches the results. FindMountPoint then picks the longest cached mount point that
 * prefixes the path.
 */
#include "code/KelvaraMountpoints.h"

#include <algorithm>

#include "code/KelvaraErrors.h"
#include "code/Tools.h"
#include "platform/MountPoints.h"

namespace kelvara {

TKelvaraMountPointList::TKelvaraMountPointList(std::string mountInfoFile)
    : mountInfoFile_(std::move(mountInfoFile)) {}

bool TKelvaraMountPointList::FindMountPoint(const std::string& path, std::string& mountPoint) {
  // A POSIX path has no drive; its "drive" is the root every absolute path shares.
  std::string drive = ExtractFileDriveW(path);
  if (drive.empty()) {
    // A relative or empty path, with no drive, has no mount point.
    if (path.empty() || path[0] != '/') return false;
    drive = std::string(1, '/');
  }
  // Each root is scanned once; mountPoints_ keeps growing across roots.
  if (std::find(scannedDrives_.begin(), scannedDrives_.end(), drive) == scannedDrives_.end()) {
    ScanVolume(drive);
    scannedDrives_.push_back(drive);
  }
  // Compare whole path components: "/mnt/data/" must not claim "/mnt/database".
  std::string probe = IncludeTrailingBackslashW(path);
  const std::string* best = nullptr;
  // For probe "/mnt/data/x/", both "/" and "/mnt/data/" match, and "/mnt/data/" wins because 10 >
  // 1.
  for (const std::string& candidate : mountPoints_) {
    if (probe.compare(0, candidate.size(), candidate) == 0 &&
        (best == nullptr || candidate.size() > best->size()))
      best = &candidate;
  }
  if (best == nullptr) return false;
  mountPoint = *best;
  return true;
}

void TKelvaraMountPointList::ScanVolume(const std::string& root) {
  KELVARA_ASSERT(!root.empty());
  std::string prefix = IncludeTrailingBackslashW(root);
  for (const std::string& point : platform::ReadMountPoints(mountInfoFile_)) {
    std::string entry = IncludeTrailingBackslashW(point);
    // Entries outside the root's prefix are skipped; with root "/", every absolute entry passes.
    if (entry.compare(0, prefix.size(), prefix) != 0) continue;
    if (std::find(mountPoints_.begin(), mountPoints_.end(), entry) == mountPoints_.end())
      mountPoints_.push_back(entry);
  }
}

}  // namespace kelvara
