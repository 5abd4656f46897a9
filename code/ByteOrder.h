// Little-endian field-by-field serialisation: the one writer and reader that every record of the
// wire, the archive files and the page files goes through. Records are never memcpy'd as structs.
// ByteReader checks every read against what is left and throws ETruncatedData instead of
// reading past the end; callers turn that into their own format or protocol error.
// Plain value types, no shared state.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara {

class ETruncatedData : public std::runtime_error {
 public:
  ETruncatedData() : std::runtime_error("Unexpected end of data") {}
};

class ByteWriter {
 public:
  ByteWriter() = default;
  explicit ByteWriter(size_t reserve) { buf_.reserve(reserve); }

  void U8(uint8_t v) { buf_.push_back(v); }
  void Bool(bool v) { U8(v ? 1 : 0); }
  void U16(uint16_t v) { Le(v, 2); }
  void U32(uint32_t v) { Le(v, 4); }
  void U64(uint64_t v) { Le(v, 8); }
  void I32(int32_t v) { Le(static_cast<uint32_t>(v), 4); }
  void I64(int64_t v) { Le(static_cast<uint64_t>(v), 8); }
  void F64(double v) { U64(std::bit_cast<uint64_t>(v)); }
  void Bytes(const void* p, size_t n) {
    if (n == 0) return;
    auto b = static_cast<const uint8_t*>(p);
    buf_.insert(buf_.end(), b, b + n);
  }
  void Bytes(std::span<const uint8_t> s) { Bytes(s.data(), s.size()); }
  // A fixed-size field: the text's bytes cut at `size`, the rest zero-filled.
  void FixedString(std::string_view s, size_t size) {
    size_t n = s.size() < size ? s.size() : size;
    Bytes(s.data(), n);
    Zeros(size - n);
  }
  void Zeros(size_t n) { buf_.insert(buf_.end(), n, 0); }

  size_t Size() const { return buf_.size(); }
  const std::vector<uint8_t>& Data() const { return buf_; }
  std::vector<uint8_t> Take() { return std::move(buf_); }

 private:
  void Le(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) buf_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  std::vector<uint8_t> buf_;
};

class ByteReader {
 public:
  ByteReader(const void* data, size_t size) : p_(static_cast<const uint8_t*>(data)), size_(size) {}
  explicit ByteReader(std::span<const uint8_t> s) : ByteReader(s.data(), s.size()) {}

  uint8_t U8() { Need(1); return p_[pos_++]; }
  bool Bool() { return U8() != 0; }
  uint16_t U16() { return static_cast<uint16_t>(Le(2)); }
  uint32_t U32() { return static_cast<uint32_t>(Le(4)); }
  uint64_t U64() { return Le(8); }
  int32_t I32() { return static_cast<int32_t>(U32()); }
  int64_t I64() { return static_cast<int64_t>(U64()); }
  double F64() { return std::bit_cast<double>(U64()); }
  void Bytes(void* out, size_t n) {
    Need(n);
    if (n == 0) return;  // out may be null for an empty target
    std::memcpy(out, p_ + pos_, n);
    pos_ += n;
  }
  template <size_t N>
  std::array<uint8_t, N> Array() {
    std::array<uint8_t, N> a{};
    Bytes(a.data(), N);
    return a;
  }
  // A fixed-size, zero-padded text field: the bytes up to the first zero.
  std::string FixedString(size_t size) {
    Need(size);
    const char* s = reinterpret_cast<const char*>(p_ + pos_);
    size_t n = 0;
    while (n < size && s[n] != '\0') ++n;
    pos_ += size;
    return std::string(s, n);
  }
  void Skip(size_t n) { Need(n); pos_ += n; }

  size_t Position() const { return pos_; }
  size_t Remaining() const { return size_ - pos_; }

 private:
  void Need(size_t n) const {
    if (n > size_ - pos_) throw ETruncatedData();
  }
  uint64_t Le(int n) {
    Need(static_cast<size_t>(n));
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(p_[pos_ + i]) << (8 * i);
    pos_ += static_cast<size_t>(n);
    return v;
  }
  const uint8_t* p_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace kelvara
