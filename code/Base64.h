// Base64 with the RFC 4648 alphabet and "=" padding, and the system's tolerant decoder: only
// whole groups of 4 characters are decoded (a trailing partial group is ignored), "=" in the
// third place ends a group after one byte, in the fourth after two, and characters outside the
// alphabet count as zero bits instead of raising. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvara {

// Writes 4 characters per started group of 3 bytes to `out` (which must hold
// Base64EncodedLength(len) characters) and returns that count.
size_t Base64Encode(const void* buffer, size_t len, char* out);
std::string Base64EncodeStr(std::string_view data);

constexpr size_t Base64EncodedLength(size_t len) { return (len + 2) / 3 * 4; }
// Upper bound of the bytes Base64Decode writes for a text of `textLen` characters.
constexpr size_t Base64DecodedMaxLength(size_t textLen) { return textLen / 4 * 3; }

// Decodes `text` into `out` (at least Base64DecodedMaxLength(text.size()) bytes) and returns
// the number of bytes written.
size_t Base64Decode(std::string_view text, void* out);
std::string Base64DecodeStr(std::string_view text);

}  // namespace kelvara
