// The client service's status block "Global\KelvaraClientIPC": 16384 bytes of shared memory
// with the service's state for other programs, and the run-now request they may write. Every
// access takes the global IPC mutex. The block and the mutex are created owner-only, so only
// processes of the service's own user can read the state or ask for a run; the service refuses
// run requests from a block that others could have written.
// Thread rules: any thread; each call locks the mutex for its own access only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "code/DateUtils.h"
#include "platform/SharedMemory.h"

namespace kelvara {

constexpr const char* kClientIPCName = "Global\\KelvaraClientIPC";
constexpr const char* kClientIPCMutexName = "Global\\KelvaraIPCMutex";
constexpr size_t kClientIPCSize = 16384;

// Offsets of the fields.
constexpr size_t kIPCServicePresent = 0;   // u8
constexpr size_t kIPCLastChange = 8;       // f64
constexpr size_t kIPCChangeToken = 16;     // i32
constexpr size_t kIPCStatus = 20;          // i32
constexpr size_t kIPCProgress = 24;        // i32
constexpr size_t kIPCJobTitle = 28;        // char[1024]
constexpr size_t kIPCJobTitleSize = 1024;
constexpr size_t kIPCRunJobRequest = 1056;  // i64

enum TClientServiceStatus : int32_t {
  csNone = 0,
  csJobRunning = 1,
  csJobFinished = 2,
  csBackupFailed = 3,
  csAuthFailed = 4,
  csNoConnection = 5
};

struct TClientIPCState {
  uint8_t ServicePresent = 0;
  TDateTime LastChange = 0;
  int32_t ChangeToken = 0;
  int32_t Status = 0;
  int32_t Progress = 0;
  std::string JobTitle;
  int64_t RunJobRequest = 0;
};

// A token that differs from `previous`: random below 0xFFFFFFF.
int32_t NewChangeToken(int32_t previous);

// True when a shared object with these attributes can only have been written by processes of
// the user `uid` or the group `gid`: owned by `uid`, nothing for others, and group write only
// for `gid`.
bool IsTrustedSharedObject(uid_t ownerUid, gid_t ownerGid, mode_t mode, uid_t uid, gid_t gid);

class TClientIPCBlock {
 public:
  enum TRole { Reader, Service };

  // Opens (or creates) the block and the mutex. The service's own block must be trusted (see
  // IsTrustedSharedObject): one of its own user with wider rights is made anew; one of another
  // user is kept for the status, but its run requests are ignored.
  explicit TClientIPCBlock(TRole role = Reader);
  ~TClientIPCBlock();

  // False when the block belongs to someone else or others may write it.
  bool Trusted() const { return trusted_; }

  void SetServicePresent();
  // The service's end: ServicePresent 0, then the block's name is removed (when it still names
  // this block and is the service's own), so that no reader takes a block left behind for a
  // running service. The mutex stays: other programs share it.
  void Withdraw();
  // Status, LastChange and a new token.
  void SetStatus(int32_t status);
  void SetProgress(int32_t progress);
  // The start of a job: progress 0, the title (at most 1023 bytes), status running.
  void SetJobStarted(const std::string& title);
  // Reads and clears the run-now request; 0 when none.
  int64_t TakeRunJobRequest();
  // What an outside program does to ask for a run.
  void WriteRunJobRequest(int64_t jobID);
  TClientIPCState Read();

 private:
  class Lock;
  uint8_t* Bytes() const;
  void Changed(int32_t status);

  std::unique_ptr<platform::SharedMemory> memory_;
  std::unique_ptr<platform::GlobalMutex> mutex_;
  bool trusted_ = true;
};

}  // namespace kelvara
