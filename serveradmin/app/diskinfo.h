// GetDiskDeviceInfo: the model and bus type of the disk that holds a folder, read from sysfs:
// the folder's device number leads to /sys/dev/block/<major>:<minor>, a partition to its whole
// disk; the model is the vendor and model files trimmed and joined (a file that holds a raw
// number, such as a PCI vendor id, is left out), else the device's name ("vda"); the bus type follows from
// the device's path (usb "USB", ata "IDE", scsi or sas "SCSI", ieee1394 "Firewire", fc
// "Fibrechannel", md "RAID", else "Unknown"). False, with empty texts, for a folder that lies
// on no block device (tmpfs, overlay, a network file system). The sysfs root is a parameter so
// that tests can hand in a tree of their own. Pure functions; safe from any thread.
#pragma once

#include <filesystem>
#include <string>

namespace kelvara {

bool GetDiskDeviceInfo(const std::string& Drive, std::string& Model, std::string& BusType,
                       const std::filesystem::path& SysfsRoot = "/sys");
// The same for a device number.
bool GetBlockDeviceInfo(unsigned Major, unsigned Minor, std::string& Model, std::string& BusType,
                        const std::filesystem::path& SysfsRoot = "/sys");

// Where the file system that holds Folder is mounted and its type ("/srv", "ext4"): the deepest
// mount point of the mount table that contains the folder (the last one mounted where several
// lie on the same point). False, with empty texts, when the table names none.
bool GetFolderFileSystem(const std::string& Folder, std::string& MountPoint, std::string& FileSystem,
                         const std::string& MountTable = "/proc/self/mountinfo");

}  // namespace kelvara
