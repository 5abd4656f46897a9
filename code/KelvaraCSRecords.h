// The fixed-size records of the backup protocol's handshake and login, shared by the server,
// the client engine and the remote administration component: the session block, the login
// block, the server information block, the job stamp and the event query, each read and
// written field by field in little-endian order. Password fields are kept as they travel
// (scrambled); the caller applies ScrambleBuffer to them. Plain values; no shared state.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "code/DateUtils.h"

namespace kelvara {

// A payload shorter than a record reads as if the missing bytes were zero (the receiver
// clears its buffer before each receive); the caller never passes more than the record.
template <size_t N>
std::array<uint8_t, N> PaddedRecord(const uint8_t* data, size_t length) {
  std::array<uint8_t, N> out{};
  if (data != nullptr) std::memcpy(out.data(), data, std::min(length, N));
  return out;
}

// The protocol version both ends announce with cmdProtocolVersion / rplProtocolVersion.
inline constexpr uint32_t ProtocolVersion = 10;

// The u32 payload of rplLoginRefused.
enum TKelvaraLoginRefusal : uint32_t {
  lrInvalidCredentials = 0,    // unknown user or wrong password
  lrAlreadyLoggedIn = 2,       // the account has a session already
  lrAddressRejected = 3,       // the peer address lies outside every IP filter
  lrStorageUnavailable = 4,    // the storage database cannot be opened
  lrInvalidAdminPassword = 5,  // administrator login refused
};

using TKelvaraTextField = std::array<char, 64>;

// The text of a 64-byte field: up to its first NUL, all 64 characters when it has none.
std::string TextFieldToString(const TKelvaraTextField& field);
// Zero-padded; a text longer than 64 characters is cut at 64 (and then has no terminator).
void StringToTextField(std::string_view text, TKelvaraTextField& field);

// 65 bytes: u8 IsAdmin at 0, char[64] AdminPassword at 1 (scrambled; zero for backup clients).
struct TKelvaraClientServerSessionBlock {
  static constexpr size_t kSize = 65;
  uint8_t IsAdmin = 0;
  TKelvaraTextField AdminPassword{};

  std::vector<uint8_t> Write() const;
  // `length` may be shorter than kSize (the missing bytes read as zero); longer is an error of
  // the caller, who receives at most kSize bytes.
  static TKelvaraClientServerSessionBlock Read(const uint8_t* data, size_t length);
};

// 260 bytes: char[64] UserName at 0, Password at 64 (scrambled), Description at 128,
// NewPassword at 192 (scrambled), u32 AccountType at 256.
struct TKelvaraClientServerLoginBlock {
  static constexpr size_t kSize = 260;
  TKelvaraTextField UserName{};
  TKelvaraTextField Password{};
  TKelvaraTextField Description{};
  TKelvaraTextField NewPassword{};
  uint32_t AccountType = 0;

  std::vector<uint8_t> Write() const;
  static TKelvaraClientServerLoginBlock Read(const uint8_t* data, size_t length);
};

// 34 bytes: u32 AllowClientAccounts at 0, char RetentionUnit at 4, u32 RetentionCount at 5,
// u32 ServerVersion at 9, u32 BandwidthLimit at 13, u8 EncryptPackets at 17, 16 bytes
// InitVector (the counter block of the link encryption) at 18.
struct TKelvaraClientServerServerInfoBlock {
  static constexpr size_t kSize = 34;
  uint32_t AllowClientAccounts = 0;
  char RetentionUnit = 'd';
  uint32_t RetentionCount = 0;
  uint32_t ServerVersion = 0;
  uint32_t BandwidthLimit = 0;
  uint8_t EncryptPackets = 0;
  std::array<uint8_t, 16> InitVector{};

  std::vector<uint8_t> Write() const;
  static TKelvaraClientServerServerInfoBlock Read(const uint8_t* data, size_t length);
};

// 16 bytes: u64 JobUID at 0, f64 LastModified at 8 (day count).
struct TKelvaraClientServerJobStampBlock {
  static constexpr size_t kSize = 16;
  uint64_t JobUID = 0;
  TDateTime LastModified = 0;

  std::vector<uint8_t> Write() const;
  static TKelvaraClientServerJobStampBlock Read(const uint8_t* data, size_t length);
};

// 8 bytes: u32 DayFrom at 0, u32 DayTo at 4, whole day counts; both 0 asks for the newest
// events.
struct TKelvaraClientServerEventQueryBlock {
  static constexpr size_t kSize = 8;
  uint32_t DayFrom = 0;
  uint32_t DayTo = 0;

  std::vector<uint8_t> Write() const;
  static TKelvaraClientServerEventQueryBlock Read(const uint8_t* data, size_t length);
};

}  // namespace kelvara
