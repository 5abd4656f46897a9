// Helpers of the server tests: a private shared-memory prefix per test process, so test runs
// never meet a real server's status block or each other's.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "platform/SharedMemory.h"
#include "server/KelvaraIPC.h"

namespace kelvara::test {

class PrivateSharedMemory {
 public:
  PrivateSharedMemory() : prefix_("kvbtest" + std::to_string(getpid()) + "_") {
    setenv("KELVARA_SHM_PREFIX", prefix_.c_str(), 1);
  }
  ~PrivateSharedMemory() {
    platform::SharedMemory::Unlink(kServerIPCName);
    platform::GlobalMutex::Unlink(kIPCMutexName);
  }
  const std::string& Prefix() const { return prefix_; }

 private:
  std::string prefix_;
};

}  // namespace kelvara::test
