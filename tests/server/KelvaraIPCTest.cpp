#include <gtest/gtest.h>

#include <cstring>

#include "platform/SharedMemory.h"
#include "server/KelvaraIPC.h"
#include "tests/server/ServerTestSupport.h"

using namespace kelvara;

TEST(KelvaraIPC, StatusRecordIsTwoLittleEndianWordsAtTheStartOfTheBlock) {
  unsigned char block[16] = {};
  std::memset(block + 8, 0xEE, 8);
  WriteIPCData(block, TKelvaraIPCData{0x01020304, 2});
  const unsigned char expected[8] = {0x04, 0x03, 0x02, 0x01, 0x02, 0x00, 0x00, 0x00};
  EXPECT_EQ(std::memcmp(block, expected, 8), 0);
  EXPECT_EQ(block[8], 0xEE) << "the record must not write past its 8 bytes";
  TKelvaraIPCData d = ReadIPCData(block);
  EXPECT_EQ(d.ServerVersion, 0x01020304u);
  EXPECT_EQ(d.ClientCount, 2u);
}

TEST(KelvaraIPC, ReopeningTheBlockKeepsWhatAnotherOpenerWrote) {
  test::PrivateSharedMemory shm;
  IPCOpen(kServerIPCName);
  {
    IPCLockGuard lock;
    WriteIPCData(IPCData(), TKelvaraIPCData{7, 3});
  }
  IPCClose();
  EXPECT_EQ(IPCData(), nullptr);
  IPCOpen(kServerIPCName);
  {
    IPCLockGuard lock;
    TKelvaraIPCData d = ReadIPCData(IPCData());
    EXPECT_EQ(d.ServerVersion, 7u);
    EXPECT_EQ(d.ClientCount, 3u);
    auto* p = static_cast<unsigned char*>(IPCData());
    for (size_t i = kKelvaraIPCDataSize; i < kIPCBlockSize; ++i) ASSERT_EQ(p[i], 0) << i;
  }
  IPCClose();
}

// A reader (the administration tool) opens what only the publisher makes: before the server
// runs it makes neither the block nor the mutex, and it finds the block once the server made
// it, reading what the server wrote.
TEST(KelvaraIPC, AReaderMakesNothingAndFindsTheBlockOnceThePublisherMadeIt) {
  test::PrivateSharedMemory shm;
  IPCOpenExisting(kServerIPCName);
  EXPECT_FALSE(IPCPresent());
  EXPECT_EQ(IPCData(), nullptr);
  EXPECT_FALSE(platform::SharedMemory::Exists(kServerIPCName));
  EXPECT_FALSE(platform::SharedMemory::Exists(kIPCMutexName));

  {
    // The publisher, as another process holds it.
    platform::SharedMemory published(kServerIPCName, kIPCBlockSize);
    WriteIPCData(published.Data(), TKelvaraIPCData{0x01020304, 2});
    ASSERT_TRUE(IPCPresent());
    IPCLockGuard lock;
    TKelvaraIPCData d = ReadIPCData(IPCData());
    EXPECT_EQ(d.ServerVersion, 0x01020304u);
    EXPECT_EQ(d.ClientCount, 2u);
  }
  IPCClose();
  EXPECT_FALSE(IPCPresent());
}
