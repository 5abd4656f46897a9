// The shared-memory status blocks: one named 16 KB block per process (the server's
// "Global\KelvaraIPC", or the client service's "Global\KelvaraClientIPC"), guarded between
// processes by the global mutex "Global\KelvaraIPCMutex". The routines keep the process's one
// block and one mutex; the block's bytes are read and written only between IPCLock and
// IPCUnlock. Lock order in the server: the client-list lock before the IPC mutex, always.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvara {

constexpr size_t kIPCBlockSize = 16384;
constexpr const char* kServerIPCName = "Global\\KelvaraIPC";
constexpr const char* kClientIPCName = "Global\\KelvaraClientIPC";
constexpr const char* kIPCMutexName = "Global\\KelvaraIPCMutex";

// The server's status at the start of its block (8 bytes, little-endian); the rest is zero.
struct TKelvaraIPCData {
  uint32_t ServerVersion = 0;  // major shl 24 or minor shl 16 or release shl 8 or build
  uint32_t ClientCount = 0;    // sessions in the server's client list
};
constexpr size_t kKelvaraIPCDataSize = 8;

// The publisher's open: creates the block of that name or opens the existing one (a new block
// is all zeros) and maps it; a block this process already had open is closed first. Throws
// std::system_error.
void IPCOpen(const char* name);
// A reader's open: maps the block of that name only when it exists, and creates nothing, neither
// the block nor (until IPCLock) the mutex. A block is its publisher's alone: one a reader made
// would read as a server of version 0.0.0.0 and stay behind. While the block does not exist,
// IPCPresent looks for it again, so a publisher that starts later is found. Throws
// std::system_error when an existing block cannot be mapped.
void IPCOpenExisting(const char* name);
// True when a block is mapped (a reader's that did not exist yet is looked for once more first):
// only then may a reader take the mutex and read IPCData.
bool IPCPresent();
// The mapped block (kIPCBlockSize bytes), or nullptr when none is open. A block its publisher
// has removed and another made anew under the name since (a server stopped and started again)
// is followed, so that a reader never keeps reading the stopped one's. Call it under the mutex.
void* IPCData();
void IPCClose();
// The publisher's end: under the mutex its status record is cleared and the block's name
// removed (when it still names this block), then the block is closed, so that no reader takes
// it for a running server's. The mutex stays: other programs share it.
void IPCWithdraw();
// Opens the mutex on first use, then waits for it without time-out. Throws std::system_error.
void IPCLock();
void IPCUnlock();

// Holds the IPC mutex for a scope.
class IPCLockGuard {
 public:
  IPCLockGuard() { IPCLock(); }
  ~IPCLockGuard() { IPCUnlock(); }
  IPCLockGuard(const IPCLockGuard&) = delete;
  IPCLockGuard& operator=(const IPCLockGuard&) = delete;
};

// The server status record at the start of a block, field by field.
void WriteIPCData(void* block, const TKelvaraIPCData& data);
TKelvaraIPCData ReadIPCData(const void* block);

}  // namespace kelvara
