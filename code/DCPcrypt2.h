// Base classes of the hashes and ciphers: a hash (Init/Update/Final) and a keyed cipher whose
// key may be derived from a text through a hash (InitStr). Errors are EDCP_hash and EDCP_cipher
// with fixed texts. An object is used by one thread at a time; objects share no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kelvara {

class EDCP_hash : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class EDCP_cipher : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TDCP_hash {
 public:
  TDCP_hash() = default;
  TDCP_hash(const TDCP_hash&) = delete;
  TDCP_hash& operator=(const TDCP_hash&) = delete;
  virtual ~TDCP_hash() = default;

  virtual int Id() const = 0;
  virtual std::string Algorithm() const = 0;
  virtual int HashSize() const = 0;  // bits

  virtual void Init() = 0;
  virtual void Update(const void* buffer, size_t len) = 0;
  void UpdateStr(std::string_view text) { Update(text.data(), text.size()); }
  // Writes HashSize()/8 bytes and starts the hash afresh.
  virtual void Final(void* digest) = 0;
  virtual void Burn() { fInitialized = false; }
  bool Initialized() const { return fInitialized; }

 protected:
  // Throws EDCP_hash "Hash not initialized".
  void CheckInitialized() const;
  bool fInitialized = false;
};

// Stands for the hash class argument of InitStr: makes a fresh hash object.
using TDCP_hashclass = std::unique_ptr<TDCP_hash> (*)();

class TDCP_cipher {
 public:
  TDCP_cipher() = default;
  TDCP_cipher(const TDCP_cipher&) = delete;
  TDCP_cipher& operator=(const TDCP_cipher&) = delete;
  virtual ~TDCP_cipher() = default;

  virtual int Id() const = 0;
  virtual std::string Algorithm() const = 0;
  virtual int MaxKeySize() const = 0;  // bits

  // Keys the cipher with `sizeBits` bits of `key`; 0, a size that is not a multiple of 4 or a
  // size above MaxKeySize() throws EDCP_cipher "Invalid key size". Block ciphers take the
  // 16-byte `initVector` or, when it is null, derive it from the key.
  virtual void Init(const void* key, uint32_t sizeBits, const void* initVector);
  // Keys the cipher with the digest of `key` under a fresh hash from `hashType`
  // (min(HashSize, MaxKeySize) bits) and no initialisation vector.
  void InitStr(std::string_view key, TDCP_hashclass hashType);
  template <class THash>
  void InitStr(std::string_view key) {
    InitStr(key, [] { return std::unique_ptr<TDCP_hash>(new THash); });
  }
  virtual void Burn() { fInitialized = false; }
  bool Initialized() const { return fInitialized; }

 protected:
  virtual void InitKey(const void* key, uint32_t sizeBits) = 0;
  bool fInitialized = false;
};

}  // namespace kelvara
