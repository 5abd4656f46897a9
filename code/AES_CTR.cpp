#include "code/AES_CTR.h"


#include <algorithm>
#include <bit>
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

namespace {
// Key-stream blocks made per cipher call: the counters of a run are laid out side by side and
// encrypted at once, which lets the cipher work on several blocks in flight.
constexpr size_t kBatchBlocks = 256;

// The 64-bit value with its bytes in big-endian order in memory.
inline uint64_t ToBigEndian64(uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) return __builtin_bswap64(v);
  return v;
}

void EncryptBlocks(const TAESContext& ctx, const uint8_t* in, uint8_t* out, size_t bytes) {
  switch (ctx.KeyBits) {
    case 128: aes128_encrypt(&ctx.RoundKeys.k128, bytes, out, in); break;
    case 192: aes192_encrypt(&ctx.RoundKeys.k192, bytes, out, in); break;
    default: aes256_encrypt(&ctx.RoundKeys.k256, bytes, out, in); break;
  }
}

// dst = src ^ stream over `blocks` blocks, eight bytes at a time (the compiler widens it further).
void XorBlocks(uint8_t* dst, const uint8_t* src, const uint8_t* stream, size_t blocks) {
  for (size_t i = 0; i < blocks * 2; ++i) {
    uint64_t a, b;
    std::memcpy(&a, src + i * 8, 8);
    std::memcpy(&b, stream + i * 8, 8);
    a ^= b;
    std::memcpy(dst + i * 8, &a, 8);
  }
}

// Xors `blocks` whole blocks with the key stream from the current counter on. On entry the
// position is 0 and KeyStream is AES of Counter; on return the same holds for the counter after
// the last block used.
void CryptWholeBlocks(const uint8_t* src, uint8_t* dst, size_t blocks, TAESContext& ctx) {
  alignas(16) uint8_t counters[(kBatchBlocks + 1) * 16];
  alignas(16) uint8_t stream[(kBatchBlocks + 1) * 16];
  while (blocks > 0) {
    const size_t n = std::min(blocks, kBatchBlocks);
    // Counters n+1 blocks: the n used now and the one that becomes KeyStream afterwards.
    if (ctx.IncProc == &AES_IncCounter128) {
      // The 128-bit big-endian counter as two 64-bit halves.
      uint64_t hi = 0, lo = 0;
      for (int i = 0; i < 8; ++i) hi = hi << 8 | ctx.Counter[i];
      for (int i = 8; i < 16; ++i) lo = lo << 8 | ctx.Counter[i];
      for (size_t b = 0; b <= n; ++b) {
        const uint64_t halves[2] = {ToBigEndian64(hi), ToBigEndian64(lo)};
        std::memcpy(counters + b * 16, halves, 16);
        if (++lo == 0) ++hi;
      }
      std::memcpy(ctx.Counter.data(), counters + n * 16, 16);
    } else {
      for (size_t i = 0; i <= n; ++i) {
        if (i > 0) ctx.IncProc(ctx.Counter);
        std::memcpy(counters + i * 16, ctx.Counter.data(), 16);
      }
    }
    EncryptBlocks(ctx, counters, stream, (n + 1) * 16);
    XorBlocks(dst, src, stream, n);
    std::memcpy(ctx.KeyStream.data(), stream + n * 16, 16);
    src += n * 16;
    dst += n * 16;
    blocks -= n;
  }
}
}  // namespace

int AES_CTR_Encrypt(const void* in, void* out, size_t len, TAESContext& ctx) {
  if (ctx.Decrypt) return AES_Err_InvalidMode;
  if (len == 0) return AES_Err_OK;
  if (in == nullptr || out == nullptr) return AES_Err_NIL_Pointer;
  auto src = static_cast<const uint8_t*>(in);
  auto dst = static_cast<uint8_t*>(out);
  // Bytes up to the next block boundary, then whole blocks in batches, then the tail byte by
  // byte: the key stream is the same as byte by byte throughout.
  while (len > 0 && ctx.Position != 0) {
    *dst++ = *src++ ^ ctx.KeyStream[ctx.Position++];
    --len;
    if (ctx.Position == 16) NextKeyStream(ctx);
  }
  if (const size_t blocks = len / 16; blocks > 0) {
    CryptWholeBlocks(src, dst, blocks, ctx);
    src += blocks * 16;
    dst += blocks * 16;
    len -= blocks * 16;
  }
  while (len > 0) {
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
