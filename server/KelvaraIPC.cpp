#include "server/KelvaraIPC.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "code/ByteOrder.h"
#include "platform/SharedMemory.h"

namespace kelvara {

namespace {

// One block and one mutex handle per process: a program publishes or reads exactly one status
// block. `gStateLock` only guards opening and closing them inside this process.
std::mutex gStateLock;
std::string gBlockName;
std::unique_ptr<platform::SharedMemory> gBlock;
std::unique_ptr<platform::GlobalMutex> gMutex;

platform::GlobalMutex& Mutex() {
  std::lock_guard<std::mutex> lock(gStateLock);
  if (!gMutex) gMutex = std::make_unique<platform::GlobalMutex>(kIPCMutexName);
  return *gMutex;
}

}  // namespace

void IPCOpen(const char* name) {
  auto block = std::make_unique<platform::SharedMemory>(name, kIPCBlockSize);
  std::lock_guard<std::mutex> lock(gStateLock);
  gBlock = std::move(block);
  gBlockName = name;
}

void IPCOpenExisting(const char* name) {
  auto block = platform::SharedMemory::OpenExisting(name, kIPCBlockSize);
  std::lock_guard<std::mutex> lock(gStateLock);
  gBlock = std::move(block);
  gBlockName = name;
}

namespace {

// The block the name gives now, when it is another than the mapped one (a publisher stopped and
// another started) or none was mapped yet; never creates one. Under gStateLock.
void FollowNamedBlock() {
  if (gBlockName.empty() || (gBlock && gBlock->StillNamed())) return;
  try {
    if (auto named = platform::SharedMemory::OpenExisting(gBlockName, kIPCBlockSize)) gBlock = std::move(named);
  } catch (const std::exception&) {
    // The old block stays: its publisher cleared it when it went.
  }
}

}  // namespace

bool IPCPresent() {
  std::lock_guard<std::mutex> lock(gStateLock);
  FollowNamedBlock();
  return gBlock != nullptr;
}

void* IPCData() {
  std::lock_guard<std::mutex> lock(gStateLock);
  FollowNamedBlock();
  return gBlock ? gBlock->Data() : nullptr;
}

void IPCClose() {
  std::lock_guard<std::mutex> lock(gStateLock);
  gBlock.reset();
  gBlockName.clear();
}

void IPCWithdraw() {
  IPCLockGuard ipc;
  std::lock_guard<std::mutex> lock(gStateLock);
  if (!gBlock) return;
  WriteIPCData(gBlock->Data(), TKelvaraIPCData{});
  gBlock->UnlinkIfStillNamed();
  gBlock.reset();
  gBlockName.clear();
}

void IPCLock() { Mutex().Lock(); }

void IPCUnlock() { Mutex().Unlock(); }

void WriteIPCData(void* block, const TKelvaraIPCData& data) {
  ByteWriter w(kKelvaraIPCDataSize);
  w.U32(data.ServerVersion);
  w.U32(data.ClientCount);
  static_assert(kKelvaraIPCDataSize == 8);
  std::memcpy(block, w.Data().data(), w.Size());
}

TKelvaraIPCData ReadIPCData(const void* block) {
  ByteReader r(block, kKelvaraIPCDataSize);
  TKelvaraIPCData d;
  d.ServerVersion = r.U32();
  d.ClientCount = r.U32();
  return d;
}

}  // namespace kelvara
