#include "code/fastMd5.h"

#include <stdexcept>

namespace kelvara {

void TCustomMD5::Init() {
  md5_init(&state_);
  dirty_ = true;
}

void TCustomMD5::Update(const void* buffer, size_t len) {
  if (len == 0) return;
  md5_update(&state_, len, static_cast<const uint8_t*>(buffer));
  dirty_ = true;
}

TMD5Digest TCustomMD5::GetDigest() {
  if (dirty_) {
    // Nettle's md5_digest pads and then re-initialises its context; padding a copy keeps the
    // running hash so a file digest can be taken mid-stream and the stream continued.
    md5_ctx copy = state_;
    md5_digest(&copy, digest_.size(), digest_.data());
    dirty_ = false;
  }
  return digest_;
}

std::string MD5DigestToStr(const TMD5Digest& digest) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(32);
  for (uint8_t b : digest) {
    s.push_back(kHex[b >> 4]);
    s.push_back(kHex[b & 15]);
  }
  return s;
}

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}
}  // namespace

TMD5Digest StrToMD5Digest(std::string_view text) {
  const auto bad = [&] {
    // Appended piece by piece: GCC 12 at -O2 reports a false -Wrestrict for "\"" + string
    // (GCC bug 105329).
    std::string message(1, '"');
    message.append(text);
    message.append("\" is not a valid MD5 digest string.");
    return std::runtime_error(message);
  };
  TMD5Digest d{};
  // A text of another length is refused like a bad pair rather than read past its end.
  if (text.size() != 32) throw bad();
  for (size_t i = 0; i < 16; ++i) {
    int hi = HexValue(text[2 * i]);
    int lo = HexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) throw bad();
    d[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return d;
}

bool SameMD5Digest(const TMD5Digest& a, const TMD5Digest& b) { return a == b; }

}  // namespace kelvara
