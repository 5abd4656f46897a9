/*
 * Tests the fixed-size client/server records and the IP range filters. Each record test fills a
 * block, writes it, checks bytes at given offsets, then reads it back. The filter tests turn
 * dotted address text into ranges and check which host-order addresses a filter or a filter list
 * admits.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "code/KelvaraCSRecords.h"
#include "code/KelvaraTypes.h"

namespace kelvara {
namespace {

// Four 64-byte text fields sit at 0, 64, 128 and 192, then AccountType at 256, for 260 bytes in
// all. raw[256] holding 0x04 and raw[259] holding 0x01 show the low byte goes first.
TEST(KelvaraCSRecords, LoginBlockFieldsSitAtTheirOffsets) {
  TKelvaraClientServerLoginBlock b;
  StringToTextField("alice", b.UserName);
  StringToTextField("pw", b.Password);
  StringToTextField("desc", b.Description);
  StringToTextField("new", b.NewPassword);
  b.AccountType = 0x01020304;
  auto raw = b.Write();
  ASSERT_EQ(raw.size(), 260u);
  EXPECT_EQ(std::memcmp(raw.data() + 0, "alice\0", 6), 0);
  EXPECT_EQ(std::memcmp(raw.data() + 64, "pw\0", 3), 0);
  EXPECT_EQ(std::memcmp(raw.data() + 128, "desc\0", 5), 0);
  EXPECT_EQ(std::memcmp(raw.data() + 192, "new\0", 4), 0);
  EXPECT_EQ(raw[256], 0x04);
  EXPECT_EQ(raw[259], 0x01);
  auto back = TKelvaraClientServerLoginBlock::Read(raw.data(), raw.size());
  EXPECT_EQ(TextFieldToString(back.UserName), "alice");
  EXPECT_EQ(TextFieldToString(back.NewPassword), "new");
  EXPECT_EQ(back.AccountType, 0x01020304u);
}

TEST(KelvaraCSRecords, SixtyFourCharacterTextHasNoTerminatorAndLongerIsCut) {
  TKelvaraTextField f;
  std::string full(64, 'x');
  // 66 characters go in and 64 come back, so a full field keeps 64 bytes and needs no terminator.
  StringToTextField(full + "yz", f);
  EXPECT_EQ(TextFieldToString(f), full);
}

TEST(KelvaraCSRecords, ShortPayloadReadsMissingBytesAsZero) {
  uint8_t raw[3] = {1, 'a', 'b'};
  // The session block is one IsAdmin byte plus a 64-byte password, 65 bytes in all. With only 3
  // bytes given, the rest read as zero, so the password ends after "ab".
  auto s = TKelvaraClientServerSessionBlock::Read(raw, sizeof raw);
  EXPECT_EQ(s.IsAdmin, 1);
  EXPECT_EQ(TextFieldToString(s.AdminPassword), "ab");
  EXPECT_EQ(s.Write().size(), 65u);
}

TEST(KelvaraCSRecords, ServerInfoBlockLayoutIsPackedLittleEndian) {
  TKelvaraClientServerServerInfoBlock b;
  b.AllowClientAccounts = 1;
  b.RetentionUnit = 'w';
  b.RetentionCount = 2;
  b.ServerVersion = 0x01000000;
  b.BandwidthLimit = 100000;
  b.EncryptPackets = 1;
  for (int i = 0; i < 16; ++i) b.InitVector[i] = static_cast<uint8_t>(0xA0 + i);
  // Layout with no padding: ServerVersion ends at 12 (its high byte 0x01), BandwidthLimit starts
  // at 13, EncryptPackets is at 17, and InitVector fills 18 to 33.
  auto raw = b.Write();
  ASSERT_EQ(raw.size(), 34u);
  EXPECT_EQ(raw[0], 1);
  EXPECT_EQ(raw[4], 'w');
  EXPECT_EQ(raw[5], 2);
  EXPECT_EQ(raw[12], 0x01);
  EXPECT_EQ(raw[13], 0xA0);  // 100000 = 0x186A0
  EXPECT_EQ(raw[14], 0x86);
  EXPECT_EQ(raw[17], 1);
  EXPECT_EQ(raw[18], 0xA0);
  EXPECT_EQ(raw[33], 0xAF);
  auto back = TKelvaraClientServerServerInfoBlock::Read(raw.data(), raw.size());
  EXPECT_EQ(back.RetentionUnit, 'w');
  EXPECT_EQ(back.BandwidthLimit, 100000u);
  EXPECT_EQ(back.InitVector, b.InitVector);
}

TEST(KelvaraCSRecords, JobStampRoundTrips) {
  TKelvaraClientServerJobStampBlock b;
  b.JobUID = 0x1122334455667788ull;
  b.LastModified = 46000.5;
  auto raw = b.Write();
  ASSERT_EQ(raw.size(), 16u);
  // 0x88 is JobUID's low byte; LastModified takes the last 8 of the 16 bytes.
  EXPECT_EQ(raw[0], 0x88);
  auto back = TKelvaraClientServerJobStampBlock::Read(raw.data(), raw.size());
  EXPECT_EQ(back.JobUID, b.JobUID);
  EXPECT_EQ(back.LastModified, 46000.5);
}

TEST(KelvaraIPFilter, RangesAdmitOnlyTheirAddresses) {
  const uint32_t a10 = 0xC0A8010A, a20 = 0xC0A80114, a21 = 0xC0A80115;
  TKelvaraIPFilters list;
  EXPECT_TRUE(list.Admits(a21)) << "an empty list admits every address";
  auto f = std::make_unique<TKelvaraIPFilter>();
  f->SetStartRange("192.168.1.10");
  f->SetEndRange("192.168.1.20");
  EXPECT_EQ(f->StartAddress(), a10);
  list.Add(std::move(f));
  // Both ends count as inside: .10 and .20 are admitted, while .21 and .9 are not.
  EXPECT_TRUE(list.Admits(a10));
  EXPECT_TRUE(list.Admits(a20));
  EXPECT_FALSE(list.Admits(a21));
  EXPECT_FALSE(list.Admits(a10 - 1));
}

TEST(KelvaraIPFilter, MalformedTextAdmitsNothingInsteadOfEverything) {
  // inet_addr would read a bad end as 255.255.255.255 and open the range to the top.
  TKelvaraIPFilter f;
  f.SetStartRange("10.0.0.1");
  f.SetEndRange("10.0.0.x");
  // With a malformed end, even the start address falls outside the range.
  EXPECT_FALSE(f.Contains(0x0A000001));
  EXPECT_FALSE(f.Contains(0xFFFFFFFE));
}

}  // namespace
}  // namespace kelvara
