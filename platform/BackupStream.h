// Stands in for BackupRead and BackupWrite: a file (or folder) read as one self-describing byte
// stream and written back from it. The stream is a run of sections, each opened by the header
// of the Windows backup stream (stream id, attributes, 64-bit size, name size; little-endian):
// first a security section with the extended attributes and POSIX ACLs, then, for regular
// files, the data section. Reader and writer work on a descriptor the caller owns and keep
// their own offsets; one object per open file and thread.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvara::platform {

// Stream ids and attributes of the header, with their Windows values.
constexpr uint32_t BACKUP_DATA = 1;
constexpr uint32_t BACKUP_SECURITY_DATA = 3;
constexpr uint32_t STREAM_NORMAL_ATTRIBUTE = 0;
constexpr uint32_t STREAM_CONTAINS_SECURITY = 2;

constexpr size_t kBackupStreamHeaderSize = 20;  // u32 id, u32 attributes, i64 size, u32 name size

// Limits a written stream is checked against before anything is allocated.
constexpr uint64_t kMaxSecuritySectionSize = 16u << 20;
constexpr uint32_t kMaxStreamNameSize = 64u << 10;

struct BackupStreamHeader {
  uint32_t streamId = 0;
  uint32_t attributes = 0;
  int64_t size = 0;
  uint32_t nameSize = 0;  // bytes of UTF-16 name after the header (none in our sections)
};

std::vector<uint8_t> EncodeBackupStreamHeader(const BackupStreamHeader& header);
// Throws EBackupStreamError when `size` is negative.
BackupStreamHeader DecodeBackupStreamHeader(const uint8_t* bytes /* kBackupStreamHeaderSize */);

// One item of the security section.
struct SecurityItem {
  enum Kind : uint8_t { kAttribute = 1, kAccessAcl = 2, kDefaultAcl = 3 };
  Kind kind = kAttribute;
  std::string name;   // attribute name; empty for ACLs
  std::string value;  // attribute value bytes, or the ACL as text with numeric ids
};

std::vector<uint8_t> EncodeSecuritySection(const std::vector<SecurityItem>& items);
// Throws EBackupStreamError on a malformed section.
std::vector<SecurityItem> DecodeSecuritySection(const std::vector<uint8_t>& bytes);

// A read or write failed, or the stream is malformed: the file's data is affected.
class EBackupStreamError : public std::runtime_error {
 public:
  EBackupStreamError(const std::string& message, int systemError)
      : std::runtime_error(message), systemError_(systemError) {}
  int SystemError() const noexcept { return systemError_; }

 private:
  int systemError_;
};

// Security data could not be applied: the process lacks the privilege (EPERM, EACCES) or the
// file system refuses the attribute or ACL (ENOTSUP, E2BIG). The data itself is intact.
class EBackupPrivilegeError : public std::runtime_error {
 public:
  EBackupPrivilegeError(const std::string& message, int systemError)
      : std::runtime_error(message), systemError_(systemError) {}
  int SystemError() const noexcept { return systemError_; }

 private:
  int systemError_;
};

// Reads the backup stream of an open file or folder. The descriptor must have been opened
// with O_NOFOLLOW; attributes and ACLs are taken through it, so no link is ever followed.
class BackupStreamReader {
 public:
  // Takes the security data and the data size now.
  explicit BackupStreamReader(int fd);
  // A file's data section announced with `dataSize` bytes, whatever the file holds now: reading
  // stops there, and a file that ends sooner is completed with zeros (see DataEndedAt). For a
  // folder the size is ignored.
  BackupStreamReader(int fd, int64_t dataSize);
  // The next bytes of the stream; 0 at its end. Without a given data size, a file that shrinks
  // while it is read fails.
  size_t Read(void* buffer, size_t count);
  // Where the file's data ended before the announced size, or -1 when it did not.
  int64_t DataEndedAt() const { return dataEndedAt_; }

 private:
  int fd_;
  std::vector<uint8_t> head_;  // security section and the data header
  size_t headPos_ = 0;
  int64_t dataSize_ = 0;
  int64_t dataPos_ = 0;
  bool completeWithZeros_ = false;
  int64_t dataEndedAt_ = -1;
};

// Writes a backup stream back onto an open file or folder.
class BackupStreamWriter {
 public:
  // With `processSecurity` every attribute and ACL is applied and a refusal raises
  // EBackupPrivilegeError; without it only user.* attributes are restored, as far as the file
  // system allows.
  BackupStreamWriter(int fd, bool processSecurity);
  // Consumes the next bytes of the stream; sections may be split anywhere.
  void Write(const void* buffer, size_t count);
  // Ends the transfer: puts back attributes that writing the data cleared (file capabilities).
  void Finish();

 private:
  void StartSection();
  void ApplySecurity(const std::vector<uint8_t>& section);
  void ApplyAttribute(const std::string& name, const std::string& value, bool mustSucceed);
  void ApplyAcl(const SecurityItem& item);

  int fd_;
  bool processSecurity_;
  uint8_t header_[kBackupStreamHeaderSize] = {};
  size_t headerFill_ = 0;
  BackupStreamHeader current_{};
  int64_t nameLeft_ = 0;
  int64_t payloadLeft_ = 0;
  bool inSection_ = false;
  std::vector<uint8_t> security_;
  int64_t dataOffset_ = 0;
  bool dataSinceSecurity_ = false;
  std::vector<SecurityItem> reapply_;  // attributes the kernel drops when data is written
};

}  // namespace kelvara::platform
