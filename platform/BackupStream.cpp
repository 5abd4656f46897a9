/*
 * Converts between a file and a backup stream made of sections, each a header followed by a name
 * and a payload. BackupStreamReader gathers the file's extended attributes and ACLs into one
 * security section when it is constructed, prepares every header, and then Read serves those bytes
 * followed by the file's data read with pread. BackupStreamWriter accepts such a stream in chunks
 * of any size and keeps its parsing state between calls. It applies a security section once the
 * section is complete and writes data sections at consecutive offsets. Finish must come last, to
 * set capability attributes again after the data that followed them.
 */
#include "platform/BackupStream.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "code/ByteOrder.h"

namespace kelvara::platform {

namespace {

// Marks a security section written by this layer; anything else in a security section (such
// as a Windows security descriptor) cannot be applied here and is refused as malformed.
constexpr char kSecurityMagic[4] = {'K', 'V', 'S', 'D'};
// The largest attribute name accepted when decoding; a longer name in a stream is refused as
// malformed before any memory is sized for it.
constexpr uint32_t kMaxAttributeNameSize = 255;  // XATTR_NAME_MAX

// These names are how Linux exposes ACLs as extended attributes. They are left out of the
// attribute items because ACLs travel as separate text items.
const char kAclAccessAttribute[] = "system.posix_acl_access";
const char kAclDefaultAttribute[] = "system.posix_acl_default";
// The file capability attribute, which Linux removes when a file's data is written; the writer
// keeps a copy so that Finish can set it again.
const char kCapabilityAttribute[] = "security.capability";

// Compares at most strlen(prefix) characters, so a string shorter than the prefix compares
// unequal.
bool StartsWith(const std::string& s, const char* prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// These errors mean that the kernel or file system lacks the feature, as opposed to a failure on
// this particular file.
bool IsUnsupported(int err) { return err == ENOTSUP || err == EOPNOTSUPP || err == ENOSYS; }

// The /proc path of an open descriptor: the only way libacl reaches a default ACL without
// resolving the original path again (the magic link names the open inode itself).
std::string ProcPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Asks for the size of the name list, then reads the list. If an attribute appeared between the
// two calls, the read fails with ERANGE and the pair is retried, at most eight times. A file
// system without attribute support yields an empty list.
std::vector<std::string> ListAttributes(int fd) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    ssize_t size = ::flistxattr(fd, nullptr, 0);
    if (size < 0) {
      if (IsUnsupported(errno)) return {};
      throw EBackupStreamError("Cannot list extended attributes", errno);
    }
    std::string names(static_cast<size_t>(size), '\0');
    if (size > 0) {
      size = ::flistxattr(fd, names.data(), names.size());
      if (size < 0) {
        if (errno == ERANGE) continue;  // an attribute was added meanwhile
        throw EBackupStreamError("Cannot list extended attributes", errno);
      }
    }
    std::vector<std::string> out;
    // The list holds names that each end in NUL, so "user.a\0user.b\0" gives two names. Empty
    // pieces are skipped, and a final name without a NUL is still taken.
    for (size_t pos = 0; pos < static_cast<size_t>(size);) {
      size_t end = names.find('\0', pos);
      if (end == std::string::npos) end = static_cast<size_t>(size);
      if (end > pos) out.emplace_back(names, pos, end - pos);
      pos = end + 1;
    }
    return out;
  }
  throw EBackupStreamError("Cannot list extended attributes", ERANGE);
}

// False when the attribute vanished between listing and reading.
bool ReadAttribute(int fd, const std::string& name, std::string& value) {
  // Uses the same two-step read as ListAttributes, retrying up to eight times on ERANGE when the
  // value grew in between. A value that shrank is cut to the size actually returned.
  for (int attempt = 0; attempt < 8; ++attempt) {
    ssize_t size = ::fgetxattr(fd, name.c_str(), nullptr, 0);
    if (size < 0) {
      if (errno == ENODATA) return false;
      throw EBackupStreamError("Cannot read extended attribute \"" + name + "\"", errno);
    }
    value.assign(static_cast<size_t>(size), '\0');
    // An empty value is legal and needs no second call.
    if (size == 0) return true;
    size = ::fgetxattr(fd, name.c_str(), value.data(), value.size());
    if (size >= 0) {
      value.resize(static_cast<size_t>(size));
      return true;
    }
    if (errno == ENODATA) return false;
    if (errno != ERANGE) {
      throw EBackupStreamError("Cannot read extended attribute \"" + name + "\"", errno);
    }
  }
  throw EBackupStreamError("Cannot read extended attribute \"" + name + "\"", ERANGE);
}

// Renders the ACL one entry per line with numeric user and group ids, so a restore does not depend
// on names resolving the same way. The libacl buffer is freed before returning.
std::string AclText(acl_t acl) {
  char* text = acl_to_any_text(acl, nullptr, '\n', TEXT_NUMERIC_IDS);
  if (!text) throw EBackupStreamError("Cannot convert an ACL to text", errno);
  std::string out(text);
  acl_free(text);
  return out;
}

// Gathers, in this order, every extended attribute except the two ACL attributes, then the access
// ACL, then, for a directory, its default ACL if that has entries. An attribute removed while the
// list is being read is dropped without error.
std::vector<SecurityItem> CollectSecurity(int fd, const struct stat& st) {
  std::vector<SecurityItem> items;
  for (const std::string& name : ListAttributes(fd)) {
    // ACLs are carried as their own items, in text form with numeric ids.
    if (name == kAclAccessAttribute || name == kAclDefaultAttribute) continue;
    SecurityItem item;
    item.kind = SecurityItem::kAttribute;
    item.name = name;
    if (ReadAttribute(fd, name, item.value)) items.push_back(std::move(item));
  }

  acl_t access = acl_get_fd(fd);
  // Without ACL support, an access ACL equivalent to the permission bits is built instead, so
  // every stream built here carries an access ACL item.
  if (!access && IsUnsupported(errno)) access = acl_from_mode(st.st_mode);
  if (!access) throw EBackupStreamError("Cannot read the ACL", errno);
  SecurityItem acl;
  acl.kind = SecurityItem::kAccessAcl;
  // acl_free must run on the error path too, hence the catch that frees and rethrows.
  try {
    acl.value = AclText(access);
  } catch (...) {
    acl_free(access);
    throw;
  }
  acl_free(access);
  items.push_back(std::move(acl));

  if (S_ISDIR(st.st_mode)) {
    // The default ACL is reached through the descriptor's /proc path; ENOENT and missing support
    // both mean that no default ACL item is written.
    acl_t def = acl_get_file(ProcPath(fd).c_str(), ACL_TYPE_DEFAULT);
    if (!def) {
      if (!IsUnsupported(errno) && errno != ENOENT)
        throw EBackupStreamError("Cannot read the default ACL", errno);
    } else {
      SecurityItem item;
      item.kind = SecurityItem::kDefaultAcl;
      // A directory without a default ACL gives an ACL with no entries, and no item is written for
      // it.
      bool any = acl_entries(def) > 0;
      try {
        if (any) item.value = AclText(def);
      } catch (...) {
        acl_free(def);
        throw;
      }
      acl_free(def);
      if (any) items.push_back(std::move(item));
    }
  }
  return items;
}

void Append(std::vector<uint8_t>& to, const std::vector<uint8_t>& bytes) {
  to.insert(to.end(), bytes.begin(), bytes.end());
}

}  // namespace

// The fields go in this order: stream id, attributes, 64-bit payload size, name size. The
// section's name bytes follow the header, and its payload follows the name.
std::vector<uint8_t> EncodeBackupStreamHeader(const BackupStreamHeader& header) {
  ByteWriter w(kBackupStreamHeaderSize);
  w.U32(header.streamId);
  w.U32(header.attributes);
  w.I64(header.size);
  w.U32(header.nameSize);
  return w.Take();
}

// bytes must hold kBackupStreamHeaderSize bytes. A negative size is refused here, so later code
// can treat the size as a count of bytes still to come.
BackupStreamHeader DecodeBackupStreamHeader(const uint8_t* bytes) {
  ByteReader r(bytes, kBackupStreamHeaderSize);
  BackupStreamHeader h;
  h.streamId = r.U32();
  h.attributes = r.U32();
  h.size = r.I64();
  h.nameSize = r.U32();
  if (h.size < 0) throw EBackupStreamError("Invalid section size in backup stream", EINVAL);
  return h;
}

// Layout: the magic, the item count, then for each item its kind byte, the name's length and
// bytes, and the value's length and bytes.
std::vector<uint8_t> EncodeSecuritySection(const std::vector<SecurityItem>& items) {
  ByteWriter w;
  w.Bytes(kSecurityMagic, sizeof kSecurityMagic);
  w.U32(static_cast<uint32_t>(items.size()));
  for (const SecurityItem& item : items) {
    w.U8(item.kind);
    w.U32(static_cast<uint32_t>(item.name.size()));
    w.Bytes(item.name.data(), item.name.size());
    w.U32(static_cast<uint32_t>(item.value.size()));
    w.Bytes(item.value.data(), item.value.size());
  }
  return w.Take();
}

// Every truncated read becomes the same malformed-section error, and so does trailing data after
// the last item, so a section is accepted only if it parses exactly.
std::vector<SecurityItem> DecodeSecuritySection(const std::vector<uint8_t>& bytes) {
  const auto malformed = [] {
    return EBackupStreamError("Invalid security section in backup stream", EINVAL);
  };
  std::vector<SecurityItem> items;
  try {
    ByteReader r(bytes.data(), bytes.size());
    char magic[sizeof kSecurityMagic];
    r.Bytes(magic, sizeof magic);
    if (std::memcmp(magic, kSecurityMagic, sizeof magic) != 0) throw malformed();
    uint32_t count = r.U32();
    // Each item takes at least 9 bytes: never trust a count the bytes cannot hold.
    if (count > r.Remaining() / 9) throw malformed();
    // The count was checked against the remaining bytes just above: a count of 10 with 80 bytes
    // left is refused, since 80 / 9 is 8, before reserve can allocate for it.
    items.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
      SecurityItem item;
      uint8_t kind = r.U8();
      // Kinds outside the range from kAttribute to kDefaultAcl are refused before the cast.
      if (kind < SecurityItem::kAttribute || kind > SecurityItem::kDefaultAcl) throw malformed();
      item.kind = static_cast<SecurityItem::Kind>(kind);
      uint32_t nameSize = r.U32();
      if (nameSize > kMaxAttributeNameSize || nameSize > r.Remaining()) throw malformed();
      item.name.resize(nameSize);
      r.Bytes(item.name.data(), nameSize);
      uint32_t valueSize = r.U32();
      if (valueSize > r.Remaining()) throw malformed();
      item.value.resize(valueSize);
      r.Bytes(item.value.data(), valueSize);
      // An attribute item needs a name that fsetxattr can take as a C string: not empty, and
      // without an embedded NUL.
      if (item.kind == SecurityItem::kAttribute &&
          (item.name.empty() || item.name.find('\0') != std::string::npos))
        throw malformed();
      items.push_back(std::move(item));
    }
    if (r.Remaining() != 0) throw malformed();
  } catch (const ETruncatedData&) {
    throw malformed();
  }
  return items;
}

// ---------------------------------------------------------------------------------------------

BackupStreamReader::BackupStreamReader(int fd) : BackupStreamReader(fd, -1) {}

// Everything before the file's data is prepared here: the file's status, its security section and
// the headers. A dataSize of zero or more fixes the announced size, and a file that turns out
// shorter is completed with zeros; -1 uses the file's current size.
BackupStreamReader::BackupStreamReader(int fd, int64_t dataSize) : fd_(fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw EBackupStreamError("Cannot read the file's status", errno);
  std::vector<uint8_t> section = EncodeSecuritySection(CollectSecurity(fd, st));
  // The security section carries no name, so its name size is 0.
  BackupStreamHeader security{BACKUP_SECURITY_DATA, STREAM_CONTAINS_SECURITY,
                              static_cast<int64_t>(section.size()), 0};
  Append(head_, EncodeBackupStreamHeader(security));
  Append(head_, section);
  // Security comes first, as BackupRead delivers it, so that a restore learns at its first
  // write whether the security data can be applied.
  if (S_ISREG(st.st_mode)) {
    // Only regular files get a data section; for directories and other file types the stream ends
    // after the security section.
    completeWithZeros_ = dataSize >= 0;
    dataSize_ = completeWithZeros_ ? dataSize : st.st_size;
    // The data header announces dataSize_, which is exactly the number of data bytes Read will
    // deliver.
    Append(head_, EncodeBackupStreamHeader({BACKUP_DATA, STREAM_NORMAL_ATTRIBUTE, dataSize_, 0}));
  }
}

// Copies from the prepared head first, then reads data. It returns less than count only when the
// stream is exhausted, and 0 once it has ended.
size_t BackupStreamReader::Read(void* buffer, size_t count) {
  auto out = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  if (headPos_ < head_.size()) {
    size_t n = std::min(count, head_.size() - headPos_);
    std::memcpy(out, head_.data() + headPos_, n);
    headPos_ += n;
    done += n;
  }
  // Data is read with pread at dataPos_, so the descriptor's own offset is neither used nor moved,
  // and reading stops at dataSize_ even if the file has grown.
  while (done < count && dataPos_ < dataSize_) {
    size_t want = static_cast<size_t>(
        std::min<int64_t>(static_cast<int64_t>(count - done), dataSize_ - dataPos_));
    ssize_t n = ::pread(fd_, out + done, want, dataPos_);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw EBackupStreamError("Cannot read the file's data", errno);
    }
    // The header already announced the size; a shorter file would corrupt the stream.
    if (n == 0) {
      if (!completeWithZeros_)
        throw EBackupStreamError("The file became shorter while it was read", EIO);
      // dataEndedAt_ records, on the first occurrence only, the offset where the real data ran
      // out. With dataSize 100 and a 60 byte file, bytes 60 to 99 are zeros and dataEndedAt_ is
      // 60.
      if (dataEndedAt_ < 0) dataEndedAt_ = dataPos_;
      n = static_cast<ssize_t>(want);
      std::memset(out + done, 0, want);
    }
    dataPos_ += n;
    done += static_cast<size_t>(n);
  }
  return done;
}

// ---------------------------------------------------------------------------------------------

BackupStreamWriter::BackupStreamWriter(int fd, bool processSecurity)
    : fd_(fd), processSecurity_(processSecurity) {}

// Parses as a state machine across calls: header bytes collect in header_ until a header is
// complete, the name bytes are then skipped, and the payload is either buffered as security data
// or written to the file. A section boundary may fall anywhere inside a chunk.
void BackupStreamWriter::Write(const void* buffer, size_t count) {
  auto in = static_cast<const uint8_t*>(buffer);
  while (count > 0) {
    if (!inSection_) {
      size_t n = std::min(count, kBackupStreamHeaderSize - headerFill_);
      std::memcpy(header_ + headerFill_, in, n);
      headerFill_ += n;
      in += n;
      count -= n;
      if (headerFill_ == kBackupStreamHeaderSize) StartSection();
      continue;
    }
    if (nameLeft_ > 0) {
      size_t n = static_cast<size_t>(std::min<int64_t>(nameLeft_, static_cast<int64_t>(count)));
      nameLeft_ -= static_cast<int64_t>(n);
      in += n;
      count -= n;
    } else {
      size_t n = static_cast<size_t>(std::min<int64_t>(payloadLeft_, static_cast<int64_t>(count)));
      if (current_.streamId == BACKUP_SECURITY_DATA) {
        security_.insert(security_.end(), in, in + n);
      } else {
        const uint8_t* p = in;
        size_t left = n;
        while (left > 0) {
          // Data goes to dataOffset_, which keeps growing across all data sections, so several
          // data sections are written one after another. Partial writes and EINTR are repeated.
          ssize_t w = ::pwrite(fd_, p, left, dataOffset_);
          if (w < 0) {
            if (errno == EINTR) continue;
            throw EBackupStreamError("Cannot write the file's data", errno);
          }
          p += w;
          left -= static_cast<size_t>(w);
          dataOffset_ += w;
        }
        // Notes that data was written after the last security section, which is what makes Finish
        // set the capability attributes again.
        if (n > 0) dataSinceSecurity_ = true;
      }
      payloadLeft_ -= static_cast<int64_t>(n);
      in += n;
      count -= n;
    }
    // The security payload is applied only after its last byte has arrived, and before any byte of
    // the next section is handled.
    if (nameLeft_ == 0 && payloadLeft_ == 0) {
      inSection_ = false;
      if (current_.streamId == BACKUP_SECURITY_DATA) ApplySecurity(security_);
    }
  }
}

// Checks the header before any of its payload is taken. Unknown stream ids, long names and
// security payloads above kMaxSecuritySectionSize are refused; the size limit matters because that
// payload is held in memory.
void BackupStreamWriter::StartSection() {
  headerFill_ = 0;
  current_ = DecodeBackupStreamHeader(header_);
  if (current_.streamId != BACKUP_DATA && current_.streamId != BACKUP_SECURITY_DATA)
    throw EBackupStreamError("Unknown section in backup stream", EINVAL);
  if (current_.nameSize > kMaxStreamNameSize)
    throw EBackupStreamError("Invalid section name size in backup stream", EINVAL);
  if (current_.streamId == BACKUP_SECURITY_DATA &&
      static_cast<uint64_t>(current_.size) > kMaxSecuritySectionSize)
    throw EBackupStreamError("Security section in backup stream is too large", EINVAL);
  nameLeft_ = current_.nameSize;
  payloadLeft_ = current_.size;
  security_.clear();
  inSection_ = true;
  // A section with no name and no payload ends at once. An empty security section reaches
  // ApplySecurity with no bytes and is refused as malformed, because it lacks the magic.
  if (nameLeft_ == 0 && payloadLeft_ == 0) {
    inSection_ = false;
    if (current_.streamId == BACKUP_SECURITY_DATA) ApplySecurity(security_);
  }
}

// With processSecurity_, every attribute must be restored and ACL items are applied. Without it,
// only user. attributes are set, their failures are ignored, and ACL items and all other
// attributes are skipped.
void BackupStreamWriter::ApplySecurity(const std::vector<uint8_t>& section) {
  std::vector<SecurityItem> items = DecodeSecuritySection(section);
  for (const SecurityItem& item : items) {
    if (item.kind != SecurityItem::kAttribute) {
      if (processSecurity_) ApplyAcl(item);
      continue;
    }
    // ACL attributes are never set as plain attributes, so ACLs come only from ACL items.
    if (item.name == kAclAccessAttribute || item.name == kAclDefaultAttribute) continue;
    if (processSecurity_) {
      ApplyAttribute(item.name, item.value, true);
    } else if (StartsWith(item.name, "user.")) {
      ApplyAttribute(item.name, item.value, false);
    } else {
      continue;
    }
    // Capability attributes that were set are kept for Finish.
    if (item.name == kCapabilityAttribute) reapply_.push_back(item);
  }
  // Earlier data no longer matters, since only data written after this section can remove what was
  // just set.
  dataSinceSecurity_ = false;
}

// Permission errors, and values the file system rejects as unsupported, too big or out of range,
// become EBackupPrivilegeError; any other failure is an EBackupStreamError.
void BackupStreamWriter::ApplyAttribute(const std::string& name, const std::string& value,
                                        bool mustSucceed) {
  if (::fsetxattr(fd_, name.c_str(), value.data(), value.size(), 0) == 0) return;
  int err = errno;
  // Without security processing the caller has chosen to keep the data whatever becomes of
  // the attributes (the restore already fell back once, or restores onto any file system).
  if (!mustSucceed) return;
  if (err == EPERM || err == EACCES)
    throw EBackupPrivilegeError(
        "Restoring the attribute \"" + name + "\" needs privileges this process does not have",
        err);
  if (IsUnsupported(err) || err == E2BIG || err == ERANGE)
    throw EBackupPrivilegeError(
        "The file system does not accept the attribute \"" + name + "\"", err);
  throw EBackupStreamError("Cannot write the attribute \"" + name + "\"", err);
}

void BackupStreamWriter::ApplyAcl(const SecurityItem& item) {
  // The text must parse and form a valid ACL; otherwise the stream is refused before anything on
  // the file changes.
  acl_t acl = acl_from_text(item.value.c_str());
  if (!acl || acl_valid(acl) != 0) {
    if (acl) acl_free(acl);
    throw EBackupStreamError("Invalid ACL in backup stream", EINVAL);
  }
  int rc;
  int err = 0;
  if (item.kind == SecurityItem::kAccessAcl) {
    rc = acl_set_fd(fd_, acl);
    if (rc != 0) {
      err = errno;
      mode_t mode = 0;
      struct stat st {};
      // A file system without ACLs still takes an ACL that says no more than the mode.
      if (IsUnsupported(err) && acl_equiv_mode(acl, &mode) == 0 && ::fstat(fd_, &st) == 0) {
        // For example, an ACL of user::rw-, group::r--, other::r-- is equivalent to mode 0644, so
        // a file with mode 04755 becomes 04644: the set-id and sticky bits are kept from the file.
        rc = ::fchmod(fd_, (st.st_mode & 07000) | mode);
        if (rc != 0) err = errno;
      }
    }
  } else {
    struct stat st {};
    // A default ACL is accepted only on a directory, which is checked on the open descriptor.
    if (::fstat(fd_, &st) != 0 || !S_ISDIR(st.st_mode)) {
      acl_free(acl);
      throw EBackupStreamError("Default ACL in backup stream of a file", EINVAL);
    }
    rc = acl_set_file(ProcPath(fd_).c_str(), ACL_TYPE_DEFAULT, acl);
    if (rc != 0) err = errno;
  }
  acl_free(acl);
  // acl_free has already run, so every path below only reports the saved errno.
  if (rc == 0) return;
  const char* what = item.kind == SecurityItem::kAccessAcl ? "the ACL" : "the default ACL";
  if (err == EPERM || err == EACCES)
    throw EBackupPrivilegeError(
        std::string("Restoring ") + what + " needs privileges this process does not have", err);
  if (IsUnsupported(err))
    throw EBackupPrivilegeError(std::string("The file system does not accept ") + what, err);
  throw EBackupStreamError(std::string("Cannot write ") + what, err);
}

// Reapplies only when data followed the last security section. Failures count only with
// processSecurity_, as on the first application. reapply_ is cleared afterwards, so a second call
// does nothing more.
void BackupStreamWriter::Finish() {
  // A stream that ends inside a section is not an error here: the caller closes after an
  // abort as well, and checks the data it wrote against the archive's digest.
  if (dataSinceSecurity_) {
    for (const SecurityItem& item : reapply_) ApplyAttribute(item.name, item.value, processSecurity_);
  }
  reapply_.clear();
}

}  // namespace kelvara::platform
