#include "code/DCPtwofish.h"

#include <string.h>  // explicit_bzero

#include <cstring>

namespace kelvara {

void TDCP_twofish::InitKey(const void* key, uint32_t sizeBits) {
  // The padded length follows the key's bit size (128, 192 or 256); the key's own bytes come
  // first and zero bytes fill the rest. Nettle would pick the padded length from the byte count
  // alone, so it gets the already padded key.
  const size_t padded = sizeBits <= 128 ? 16 : sizeBits <= 192 ? 24 : 32;
  const size_t given = (sizeBits + 7) / 8;
  uint8_t material[32] = {};
  std::memcpy(material, key, given);
  twofish_set_key(&ctx_, padded, material);
  explicit_bzero(material, sizeof material);
}

void TDCP_twofish::EncryptECB(const void* in, void* out) {
  CheckInitialized();
  twofish_encrypt(&ctx_, 16, static_cast<uint8_t*>(out), static_cast<const uint8_t*>(in));
}

void TDCP_twofish::DecryptECB(const void* in, void* out) {
  CheckInitialized();
  twofish_decrypt(&ctx_, 16, static_cast<uint8_t*>(out), static_cast<const uint8_t*>(in));
}

void TDCP_twofish::DecryptECBBlocks(const void* in, void* out, size_t blocks) {
  CheckInitialized();
  twofish_decrypt(&ctx_, blocks * 16, static_cast<uint8_t*>(out), static_cast<const uint8_t*>(in));
}

void TDCP_twofish::Burn() {
  explicit_bzero(&ctx_, sizeof ctx_);  // key schedule: not elided before destruction
  TDCP_blockcipher128::Burn();
}

}  // namespace kelvara
