#include "code/AES_CTR.h"

#include <cstring>

namespace kelvara {

void AES_IncCounter128(TAESBlock& counter) {
  for (int i = 15; i >= 0; --i) {
    if (++counter[i] != 0) break;
  }
}

int AES_Init(const void* key, uint32_t keyBits, TAESContext& ctx) {
  auto k = static_cast<const uint8_t*>(key);
  if (k == nullptr) return AES_Err_NIL_Pointer;
  switch (keyBits) {
    case 128: aes128_set_encrypt_key(&ctx.RoundKeys.k128, k); ctx.Rounds = 10; break;
    case 192: aes192_set_encrypt_key(&ctx.RoundKeys.k192, k); ctx.Rounds = 12; break;
    case 256: aes256_set_encrypt_key(&ctx.RoundKeys.k256, k); ctx.Rounds = 14; break;
    default: return AES_Err_InvalidKeySize;
  }
  ctx.KeyBits = static_cast<uint16_t>(keyBits);
  ctx.Decrypt = false;
  ctx.Position = 0;
  ctx.IncProc = &AES_IncCounter128;
  return AES_Err_OK;
}

int AES_InitEncrypt(const void* key, uint32_t keyBits, TAESContext& ctx) {
  return AES_Init(key, keyBits, ctx);
}

void AES_Encrypt(const TAESContext& ctx, const void* in, void* out) {
  auto src = static_cast<const uint8_t*>(in);
  auto dst = static_cast<uint8_t*>(out);
  switch (ctx.KeyBits) {
    case 128: aes128_encrypt(&ctx.RoundKeys.k128, 16, dst, src); break;
    case 192: aes192_encrypt(&ctx.RoundKeys.k192, 16, dst, src); break;
    default: aes256_encrypt(&ctx.RoundKeys.k256, 16, dst, src); break;
  }
}

namespace {
void NextKeyStream(TAESContext& ctx) {
  ctx.IncProc(ctx.Counter);
  AES_Encrypt(ctx, ctx.Counter.data(), ctx.KeyStream.data());
  ctx.Position = 0;
}
}  // namespace

int AES_CTR_Init(const void* key, uint32_t keyBits, const void* counter, TAESContext& ctx) {
  if (counter == nullptr) return AES_Err_NIL_Pointer;
  if (int rc = AES_Init(key, keyBits, ctx); rc != AES_Err_OK) return rc;
  std::memcpy(ctx.Counter.data(), counter, 16);
  AES_Encrypt(ctx, ctx.Counter.data(), ctx.KeyStream.data());
  ctx.Position = 0;
  return AES_Err_OK;
}

int AES_CTR_Encrypt(const void* in, void* out, size_t len, TAESContext& ctx) {
  if (ctx.Decrypt) return AES_Err_InvalidMode;
  if (len == 0) return AES_Err_OK;
  if (in == nullptr || out == nullptr) return AES_Err_NIL_Pointer;
  auto src = static_cast<const uint8_t*>(in);
  auto dst = static_cast<uint8_t*>(out);
  // Whole blocks go at once whenever the stream is at a block boundary; the key stream is the
  // same as byte by byte.
  while (len > 0) {
    if (ctx.Position == 0 && len >= 16) {
      for (int i = 0; i < 16; ++i) dst[i] = src[i] ^ ctx.KeyStream[i];
      NextKeyStream(ctx);
      src += 16;
      dst += 16;
      len -= 16;
      continue;
    }
    *dst++ = *src++ ^ ctx.KeyStream[ctx.Position++];
    --len;
    if (ctx.Position == 16) NextKeyStream(ctx);
  }
  return AES_Err_OK;
}

int AES_CTR_Decrypt(const void* in, void* out, size_t len, TAESContext& ctx) {
  return AES_CTR_Encrypt(in, out, len, ctx);
}

}  // namespace kelvara
