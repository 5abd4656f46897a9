/*
 * Implements the status block: fields sit at fixed offsets in little-endian byte order, and every
 * public call holds the global mutex while it touches them. The constructor maps the block and
 * opens the mutex. For the service role it also checks the shared object's owner and mode,
 * recreates one of its own user that others could reach, and records whether the block is trusted.
 * That flag decides whether Withdraw removes the name and whether TakeRunJobRequest passes a
 * request on.
 */
#include "clientservice/ClientIPC.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>


namespace kelvara {

namespace {

// Loops until getrandom returns all four bytes; a short or failed call is simply retried.
uint32_t RandomBits() {
  uint32_t value = 0;
  while (::getrandom(&value, sizeof value, 0) != ssize_t(sizeof value)) {
  }
  return value;
}

// Byte-by-byte little-endian, independent of host order, so 0x01020304 is stored as 04 03 02 01
// for every process that reads the block.
void PutU32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = uint8_t(v >> (8 * i));
}
uint32_t GetU32(const uint8_t* at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t(at[i]) << (8 * i);
  return v;
}
void PutU64(uint8_t* at, uint64_t v) {
  for (int i = 0; i < 8; ++i) at[i] = uint8_t(v >> (8 * i));
}
uint64_t GetU64(const uint8_t* at) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t(at[i]) << (8 * i);
  return v;
}
// A double is stored as its raw 64-bit pattern, copied with memcpy rather than cast.
void PutF64(uint8_t* at, double d) {
  uint64_t v;
  std::memcpy(&v, &d, 8);
  PutU64(at, v);
}
double GetF64(const uint8_t* at) {
  uint64_t v = GetU64(at);
  double d;
  std::memcpy(&d, &v, 8);
  return d;
}

}  // namespace

int32_t NewChangeToken(int32_t previous) {
  int32_t token;
  do {
    // The modulus keeps the value below 0xFFFFFFF, so it is never negative as int32_t; a draw
    // equal to the previous token is redrawn, so readers always see a change.
    token = int32_t(RandomBits() % 0xFFFFFFFu);
  } while (token == previous);
  return token;
}

class TClientIPCBlock::Lock {
 public:
  explicit Lock(platform::GlobalMutex& m) : m_(m) { m_.Lock(); }
  ~Lock() { m_.Unlock(); }

 private:
  platform::GlobalMutex& m_;
};

// Mode 0660 with group gid passes; 0620 with another group fails; any bit for others, such as
// 0604, fails.
bool IsTrustedSharedObject(uid_t ownerUid, gid_t ownerGid, mode_t mode, uid_t uid, gid_t gid) {
  if (ownerUid != uid) return false;
  if ((mode & S_IRWXO) != 0) return false;
  return (mode & S_IWGRP) == 0 || ownerGid == gid;
}

namespace {

enum class TObjectCheck { Trusted, OwnLax, Foreign };

// Looks at the named object as it is now (it exists: the caller has just opened it).
TObjectCheck CheckObject(const std::string& posixName) {
  // A failure to reopen or stat counts as Foreign, so the block ends up untrusted.
  int fd = ::shm_open(posixName.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return TObjectCheck::Foreign;
  struct stat st {};
  int rc = ::fstat(fd, &st);
  ::close(fd);
  if (rc != 0) return TObjectCheck::Foreign;
  if (IsTrustedSharedObject(st.st_uid, st.st_gid, st.st_mode, ::geteuid(), ::getegid()))
    return TObjectCheck::Trusted;
  // OwnLax is the service's own object with too wide rights, which the constructor may replace;
  // another owner's is Foreign.
  return st.st_uid == ::geteuid() ? TObjectCheck::OwnLax : TObjectCheck::Foreign;
}

}  // namespace

TClientIPCBlock::TClientIPCBlock(TRole role)
    : memory_(std::make_unique<platform::SharedMemory>(kClientIPCName, kClientIPCSize)) {
  try {
    mutex_ = std::make_unique<platform::GlobalMutex>(kClientIPCMutexName);
  } catch (const std::exception&) {
    // A block made here and left behind would pass for a running service's with nobody to
    // withdraw it.
    if (memory_->Created()) memory_->UnlinkIfStillNamed();
    throw;
  }
  // Readers skip the check and keep trusted_ at true.
  if (role != Service) return;
  std::string posixName = platform::SharedObjectName(kClientIPCName);
  TObjectCheck check = CheckObject(posixName);
  if (check == TObjectCheck::OwnLax) {
    // Whoever holds the old block mapped keeps it; the service and its readers meet in a new
    // one that only its user can open.
    memory_.reset();
    platform::SharedMemory::Unlink(kClientIPCName);
    memory_ = std::make_unique<platform::SharedMemory>(kClientIPCName, kClientIPCSize);
    // If the name again leads to a lax or foreign object, trusted_ ends false.
    check = CheckObject(posixName);
  }
  trusted_ = check == TObjectCheck::Trusted;
}

TClientIPCBlock::~TClientIPCBlock() = default;

uint8_t* TClientIPCBlock::Bytes() const { return static_cast<uint8_t*>(memory_->Data()); }

void TClientIPCBlock::SetServicePresent() {
  Lock lock(*mutex_);
  Bytes()[kIPCServicePresent] = 1;
}

void TClientIPCBlock::Withdraw() {
  Lock lock(*mutex_);
  Bytes()[kIPCServicePresent] = 0;
  // A block of another user's is left where it is.
  if (trusted_) memory_->UnlinkIfStillNamed();
}

// Takes no lock: SetStatus and SetJobStarted call it with the mutex held.
void TClientIPCBlock::Changed(int32_t status) {
  uint8_t* b = Bytes();
  PutU32(b + kIPCStatus, uint32_t(status));
  PutF64(b + kIPCLastChange, NowDateTime());
  PutU32(b + kIPCChangeToken, uint32_t(NewChangeToken(int32_t(GetU32(b + kIPCChangeToken)))));
}

void TClientIPCBlock::SetStatus(int32_t status) {
  Lock lock(*mutex_);
  Changed(status);
}

void TClientIPCBlock::SetProgress(int32_t progress) {
  Lock lock(*mutex_);
  PutU32(Bytes() + kIPCProgress, uint32_t(progress));
}

void TClientIPCBlock::SetJobStarted(const std::string& title) {
  Lock lock(*mutex_);
  uint8_t* b = Bytes();
  PutU32(b + kIPCProgress, 0);
  std::memset(b + kIPCJobTitle, 0, kIPCJobTitleSize);
  // At most 1023 bytes after zeroing, so the title stays NUL-terminated; longer titles are cut.
  std::memcpy(b + kIPCJobTitle, title.data(), std::min(title.size(), kIPCJobTitleSize - 1));
  Changed(csJobRunning);
}

int64_t TClientIPCBlock::TakeRunJobRequest() {
  Lock lock(*mutex_);
  uint8_t* b = Bytes();
  int64_t request = int64_t(GetU64(b + kIPCRunJobRequest));
  // The request is cleared before the trust check, so an untrusted one is dropped rather than seen
  // again.
  if (request != 0) PutU64(b + kIPCRunJobRequest, 0);
  // A request in a block that others could write is cleared but never run.
  if (!trusted_) return 0;
  return request;
}

void TClientIPCBlock::WriteRunJobRequest(int64_t jobID) {
  Lock lock(*mutex_);
  PutU64(Bytes() + kIPCRunJobRequest, uint64_t(jobID));
}

TClientIPCState TClientIPCBlock::Read() {
  Lock lock(*mutex_);
  const uint8_t* b = Bytes();
  TClientIPCState s;
  s.ServicePresent = b[kIPCServicePresent];
  s.LastChange = GetF64(b + kIPCLastChange);
  s.ChangeToken = int32_t(GetU32(b + kIPCChangeToken));
  s.Status = int32_t(GetU32(b + kIPCStatus));
  s.Progress = int32_t(GetU32(b + kIPCProgress));
  const char* title = reinterpret_cast<const char*>(b + kIPCJobTitle);
  // strnlen bounds the title even when a writer left no NUL.
  s.JobTitle.assign(title, strnlen(title, kIPCJobTitleSize - 1));
  s.RunJobRequest = int64_t(GetU64(b + kIPCRunJobRequest));
  return s;
}

}  // namespace kelvara
