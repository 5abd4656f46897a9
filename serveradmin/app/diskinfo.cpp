#include "serveradmin/app/diskinfo.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <system_error>

namespace kelvara {

namespace {

std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::string();
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

std::string ReadTrimmed(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return Trim(text);
}

bool PathHas(const std::string& path, const char* part) {
  return path.find(part) != std::string::npos;
}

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

}  // namespace

bool GetBlockDeviceInfo(unsigned Major, unsigned Minor, std::string& Model, std::string& BusType,
                        const std::filesystem::path& SysfsRoot) {
  namespace fs = std::filesystem;
  Model.clear();
  BusType.clear();
  if (Major == 0) return false;  // anonymous devices: tmpfs, overlay, network file systems
  std::error_code ec;
  const fs::path link = SysfsRoot / "dev" / "block" / (std::to_string(Major) + ":" + std::to_string(Minor));
  fs::path device = fs::canonical(link, ec);
  if (ec) return false;
  if (fs::exists(device / "partition", ec)) device = device.parent_path();
  const std::string vendor = ReadTrimmed(device / "device" / "vendor");
  const std::string model = ReadTrimmed(device / "device" / "model");
  Model = Trim(vendor.empty() ? model : vendor + " " + model);
  BusType = BusTypeOf(device.string());
  return true;
}

bool GetDiskDeviceInfo(const std::string& Drive, std::string& Model, std::string& BusType,
                       const std::filesystem::path& SysfsRoot) {
  Model.clear();
  BusType.clear();
  struct stat st {};
  if (::stat(Drive.c_str(), &st) != 0) return false;
  return GetBlockDeviceInfo(major(st.st_dev), minor(st.st_dev), Model, BusType, SysfsRoot);
}

}  // namespace kelvara
