#include "clientservice/ClientIPC.h"

#include <sys/random.h>

#include <algorithm>
#include <cstring>


namespace kelvara {

namespace {

uint32_t RandomBits() {
  uint32_t value = 0;
  while (::getrandom(&value, sizeof value, 0) != ssize_t(sizeof value)) {
  }
  return value;
}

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

TClientIPCBlock::TClientIPCBlock()
    : memory_(std::make_unique<platform::SharedMemory>(kClientIPCName, kClientIPCSize)),
      mutex_(std::make_unique<platform::GlobalMutex>(kClientIPCMutexName)) {}

TClientIPCBlock::~TClientIPCBlock() = default;

uint8_t* TClientIPCBlock::Bytes() const { return static_cast<uint8_t*>(memory_->Data()); }

void TClientIPCBlock::SetServicePresent() {
  Lock lock(*mutex_);
  Bytes()[kIPCServicePresent] = 1;
}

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
  std::memcpy(b + kIPCJobTitle, title.data(), std::min(title.size(), kIPCJobTitleSize - 1));
  Changed(csJobRunning);
}

int64_t TClientIPCBlock::TakeRunJobRequest() {
  Lock lock(*mutex_);
  uint8_t* b = Bytes();
  int64_t request = int64_t(GetU64(b + kIPCRunJobRequest));
  if (request != 0) PutU64(b + kIPCRunJobRequest, 0);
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
  s.JobTitle.assign(title, strnlen(title, kIPCJobTitleSize - 1));
  s.RunJobRequest = int64_t(GetU64(b + kIPCRunJobRequest));
  return s;
}

}  // namespace kelvara
