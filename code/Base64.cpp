/*
 * Encodes bytes as Base64 text with "=" padding and decodes such text back, both through one
 * 64-character alphabet. The decode table is built from that alphabet at compile time. The string
 * helpers size their buffer with the header's length functions, then shrink it to the count the
 * raw routines return.
 */
#include "code/Base64.h"

#include <array>
#include <cstdint>

namespace kelvara {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Characters outside the alphabet map to 0: the decoder never fails, it yields some bytes.
constexpr std::array<uint8_t, 256> MakeDecodeTable() {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  return t;
}
constexpr std::array<uint8_t, 256> kDecode = MakeDecodeTable();

}  // namespace

size_t Base64Encode(const void* buffer, size_t len, char* out) {
  auto in = static_cast<const uint8_t*>(buffer);
  size_t o = 0;
  size_t i = 0;
  for (; i + 3 <= len; i += 3) {
    uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = kAlphabet[(v >> 6) & 63];
    out[o++] = kAlphabet[v & 63];
  }
  // One leftover byte gives two characters and "==", two give three characters and "=". For bytes
  // 0x41 0x42, v is 0x414200, giving "QUI=".
  if (size_t rest = len - i; rest > 0) {
    uint32_t v = uint32_t{in[i]} << 16;
    if (rest == 2) v |= uint32_t{in[i + 1]} << 8;
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out[o++] = '=';
  }
  return o;
}

std::string Base64EncodeStr(std::string_view data) {
  std::string out(Base64EncodedLength(data.size()), '\0');
  out.resize(Base64Encode(data.data(), data.size(), out.data()));
  return out;
}

size_t Base64Decode(std::string_view text, void* outBuffer) {
  auto out = static_cast<uint8_t*>(outBuffer);
  size_t o = 0;
  // The loop stops at the last whole group of four, so up to three trailing characters are never
  // read.
  for (size_t i = 0; i + 4 <= text.size(); i += 4) {
    const auto c = [&](size_t k) { return kDecode[static_cast<uint8_t>(text[i + k])]; };
    uint32_t v = (uint32_t{c(0)} << 18) | (uint32_t{c(1)} << 12) | (uint32_t{c(2)} << 6) | c(3);
    out[o++] = static_cast<uint8_t>(v >> 16);
    // For "QQ==", v = 16<<18 | 16<<12 = 0x410000. One byte, 0x41, is written, and the "=" in the
    // third place ends the group.
    if (text[i + 2] == '=') continue;
    out[o++] = static_cast<uint8_t>(v >> 8);
    if (text[i + 3] == '=') continue;
    out[o++] = static_cast<uint8_t>(v);
  }
  return o;
}

std::string Base64DecodeStr(std::string_view text) {
  // Padding makes the real output shorter than this bound, so the resize trims to the count
  // written.
  std::string out(Base64DecodedMaxLength(text.size()), '\0');
  out.resize(Base64Decode(text, out.data()));
  return out;
}

}  // namespace kelvara
