// Helpers of the server tests: a private shared-memory prefix per test process, so test runs
// never meet a real server's status block or each other's; what was made under it goes with it.
#pragma once

#include <string>

#include "platform/SharedMemory.h"
#include "server/KelvaraIPC.h"
#include "support/TestSupport.h"

namespace kelvara::test {

class PrivateSharedMemory {
 public:
  PrivateSharedMemory() : shm_(ShmPrefix("kvbtest")) {}
  const std::string& Prefix() const { return shm_.Prefix(); }

 private:
  ScopedShmPrefix shm_;
};

}  // namespace kelvara::test
