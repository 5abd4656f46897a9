/*
 * Holds the key checks shared by the ciphers: Init validates the key size, then calls the
 * subclass's InitKey. InitStr hashes a text and passes the digest to Init as the key.
 */
#include "code/DCPcrypt2.h"

#include <cstring>
#include <new>
#include <vector>

namespace kelvara {

void TDCP_hash::CheckInitialized() const {
  if (!fInitialized) throw EDCP_hash("Hash not initialized");
}

void TDCP_cipher::Init(const void* key, uint32_t sizeBits, const void* /*initVector*/) {
  // Examples: 0 fails at once, and 130 fails the multiple-of-4 rule.
  if (sizeBits == 0 || sizeBits % 4 != 0 || sizeBits > static_cast<uint32_t>(MaxKeySize()))
    throw EDCP_cipher("Invalid key size");
  InitKey(key, sizeBits);
  fInitialized = true;
}

void TDCP_cipher::InitStr(std::string_view key, TDCP_hashclass hashType) {
  std::unique_ptr<TDCP_hash> hash = hashType();
  std::vector<uint8_t> digest;
  try {
    digest.resize(static_cast<size_t>(hash->HashSize()) / 8);
  } catch (const std::bad_alloc&) {
    throw EDCP_cipher("Unable to allocate sufficient memory for hash digest");
  }
  // The digest is key material: overwrite it however Init ends.
  struct Wipe {
    std::vector<uint8_t>& d;
    ~Wipe() { std::memset(d.data(), 0xFF, d.size()); }
  } wipe{digest};
  hash->Init();
  hash->UpdateStr(key);
  hash->Final(digest.data());
  hash->Burn();
  uint32_t size = static_cast<uint32_t>(hash->HashSize());
  // For example, a 256-bit hash with a MaxKeySize of 128 passes a size of 128.
  if (static_cast<uint32_t>(MaxKeySize()) < size) size = static_cast<uint32_t>(MaxKeySize());
  Init(digest.data(), size, nullptr);
}

}  // namespace kelvara
