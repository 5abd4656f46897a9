/*
 * Reads disk facts for the storage pages from sysfs and the mount table. GetDiskDeviceInfo turns a
 * path into the device number of the file system that holds it and passes the major and minor
 * numbers to GetBlockDeviceInfo. That function resolves the sysfs link, climbs from a partition to
 * its disk, and builds the model text and the bus type. GetFolderFileSystem stands apart from them
 * and matches the folder against each mount point component by component. The helpers in the
 * anonymous namespace read and clean the small text files sysfs provides.
 */
#include "serveradmin/app/diskinfo.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/MountPoints.h"

namespace kelvara {

namespace {

// Cuts the spaces, tabs and line ends from both ends, and returns empty text when nothing else is
// there; " WDC \n" gives "WDC".
std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::string();
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// A missing or unreadable file leaves the stream empty, so the result is empty text rather than an
// error.
std::string ReadTrimmed(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return Trim(text);
}

bool PathHas(const std::string& path, const char* part) {
  return path.find(part) != std::string::npos;
}

// The first match wins. A path that holds both "/usb" and "/target", as a USB-attached SCSI disk
// does, is reported as "USB".
std::string BusTypeOf(const std::string& devicePath) {
  if (PathHas(devicePath, "/usb")) return "USB";
  if (PathHas(devicePath, "/ata")) return "IDE";
  if (PathHas(devicePath, "/ieee1394") || PathHas(devicePath, "/fw")) return "Firewire";
  if (PathHas(devicePath, "/rport-") || PathHas(devicePath, "/fc_")) return "Fibrechannel";
  if (PathHas(devicePath, "/block/md")) return "RAID";
  if (PathHas(devicePath, "/scsi") || PathHas(devicePath, "/sas") ||
      PathHas(devicePath, "/target"))
    return "SCSI";
  return "Unknown";
}

// A vendor or model file that holds a number instead of a name: virtio disks put the PCI
// vendor id ("0x1af4") into their vendor file.
bool IsRawNumber(const std::string& text) {
  // Only digits, or "0x" followed by hex digits, count. "0x" alone fails on its 'x', so only a
  // full number such as "0x1af4" is dropped.
  if (text.empty()) return false;
  size_t i = 0;
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  if (hex) i = 2;
  for (; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!(hex ? std::isxdigit(c) : std::isdigit(c))) return false;
  }
  return true;
}

std::string NameText(const std::filesystem::path& file) {
  const std::string text = ReadTrimmed(file);
  return IsRawNumber(text) ? std::string() : text;
}

}  // namespace

bool GetBlockDeviceInfo(unsigned Major, unsigned Minor, std::string& Model, std::string& BusType,
                        const std::filesystem::path& SysfsRoot) {
  namespace fs = std::filesystem;
  Model.clear();
  BusType.clear();
  if (Major == 0) return false;  // anonymous devices: tmpfs, overlay, network file systems
  std::error_code ec;
  // The link is named "major:minor", for example "8:1". Resolving it gives the device's real
  // directory, whose path also names the buses above it.
  const fs::path link = SysfsRoot / "dev" / "block" / (std::to_string(Major) + ":" + std::to_string(Minor));
  fs::path device = fs::canonical(link, ec);
  if (ec) return false;
  // A partition's directory carries a "partition" file and sits inside its disk's directory, so
  // ".../sda/sda1" becomes ".../sda".
  if (fs::exists(device / "partition", ec)) device = device.parent_path();
  const std::string vendor = NameText(device / "device" / "vendor");
  const std::string model = NameText(device / "device" / "model");
  // The space is added only when there is a vendor. Vendor "ATA" and model "Foo" give "ATA Foo";
  // with no vendor the result is just "Foo".
  Model = Trim(vendor.empty() ? model : vendor + " " + model);
  // A disk that names no model (virtio, device mapper) is named by its device: "vda", "dm-0".
  if (Model.empty()) Model = device.filename().string();
  BusType = BusTypeOf(device.string());
  return true;
}

bool GetFolderFileSystem(const std::string& Folder, std::string& MountPoint, std::string& FileSystem,
                         const std::string& MountTable) {
  namespace fs = std::filesystem;
  MountPoint.clear();
  FileSystem.clear();
  std::error_code ec;
  // weakly_canonical resolves links in the part that exists, so a folder that is not yet created
  // still maps to the mount that would hold it.
  const fs::path folder = fs::weakly_canonical(fs::path(Folder), ec);
  if (ec || !folder.is_absolute()) return false;
  size_t best = 0;
  for (const platform::TMountEntry& mount : platform::ReadMountTable(MountTable)) {
    const fs::path point(mount.MountPoint);
    // Component by component: "/srv/data" does not contain "/srv/database".
    auto f = folder.begin();
    auto p = point.begin();
    for (; p != point.end() && f != folder.end() && *p == *f; ++p, ++f) {
    }
    // The point must be used up, and the folder may go deeper. A relative mount point is never
    // taken.
    if (p != point.end() || !point.is_absolute()) continue;
    // "/" counts one component and "/srv" counts two. Because the test is ">=", a later entry on
    // the same point replaces an earlier one.
    const size_t depth = static_cast<size_t>(std::distance(point.begin(), point.end()));
    if (MountPoint.empty() || depth >= best) {
      best = depth;
      MountPoint = mount.MountPoint;
      FileSystem = mount.FileSystem;
    }
  }
  return !MountPoint.empty();
}

bool GetDiskDeviceInfo(const std::string& Drive, std::string& Model, std::string& BusType,
                       const std::filesystem::path& SysfsRoot) {
  Model.clear();
  BusType.clear();
  struct stat st {};
  // st_dev is the device of the file system that holds Drive, so a folder is traced to the disk it
  // lies on.
  if (::stat(Drive.c_str(), &st) != 0) return false;
  return GetBlockDeviceInfo(major(st.st_dev), minor(st.st_dev), Model, BusType, SysfsRoot);
}

}  // namespace kelvara
