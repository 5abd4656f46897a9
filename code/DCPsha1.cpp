/*
 * Wraps a Nettle SHA-1 context: Init must come before Update and Final, which check for it, and
 * Burn zeroes the context before calling the base class's Burn.
 */
#include "code/DCPsha1.h"

#include <string.h>  // explicit_bzero

#include <cstring>

namespace kelvara {

void TDCP_sha1::Init() {
  sha1_init(&ctx_);
  fInitialized = true;
}

void TDCP_sha1::Update(const void* buffer, size_t len) {
  CheckInitialized();
  if (len > 0) sha1_update(&ctx_, len, static_cast<const uint8_t*>(buffer));
}

void TDCP_sha1::Final(void* digest) {
  CheckInitialized();
  sha1_digest(&ctx_, SHA1_DIGEST_SIZE, static_cast<uint8_t*>(digest));  // also re-inits ctx_
}

void TDCP_sha1::Burn() {
  explicit_bzero(&ctx_, sizeof ctx_);
  TDCP_hash::Burn();
}

}  // namespace kelvara
