// MD5 (RFC 1321) of file and chunk data. A digest is computed on a copy of the running state,
// so more data may follow and a later digest covers everything added since Init; the last
// digest is cached until new data arrives. One object per thread; the free functions are pure.
#pragma once

#include <nettle/md5.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelvara {

using TMD5Digest = std::array<uint8_t, 16>;

class TCustomMD5 {
 public:
  TCustomMD5() { Init(); }
  virtual ~TCustomMD5() = default;

  void Init();
  void Update(const void* buffer, size_t len);
  // The digest of all data since Init; the running state is left as it was.
  TMD5Digest GetDigest();

 private:
  md5_ctx state_{};
  TMD5Digest digest_{};
  bool dirty_ = true;
};

class TMD5 : public TCustomMD5 {
 public:
  TMD5() = default;
  void Reset() { Init(); }
  void Add(const void* buffer, size_t len) { Update(buffer, len); }
};

// 32 upper-case hexadecimal digits.
std::string MD5DigestToStr(const TMD5Digest& digest);
// 32 hexadecimal digits of either case; anything else throws std::runtime_error
// ""<text>" is not a valid MD5 digest string.".
TMD5Digest StrToMD5Digest(std::string_view text);
bool SameMD5Digest(const TMD5Digest& a, const TMD5Digest& b);

}  // namespace kelvara
