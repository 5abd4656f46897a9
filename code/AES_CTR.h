// AES (FIPS 197) and the counter mode of the encrypted protocol link. The key stream runs on
// across calls of any length, the first block of a stream is AES of the initial counter block
// itself, and the counter is one 128-bit big-endian number: both peers depend on this exactly.
// Routines report by result code and never throw. A context belongs to one connection; its
// owner serialises every call on it.
#pragma once

#include <nettle/aes.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace kelvara {

// Result codes of the AES routines.
enum : int {
  AES_Err_OK = 0,
  AES_Err_InvalidKeySize = -1,
  AES_Err_InvalidMode = -2,  // the context was keyed for decryption
  AES_Err_NIL_Pointer = -6,  // a buffer is missing while the length is not 0
};

using TAESBlock = std::array<uint8_t, 16>;
using TAESIncProc = void (*)(TAESBlock& counter);

struct TAESContext {
  union {
    aes128_ctx k128;
    aes192_ctx k192;
    aes256_ctx k256;
  } RoundKeys{};
  uint16_t KeyBits = 0;
  uint8_t Rounds = 0;
  TAESBlock Counter{};    // the counter block of the next key-stream block
  TAESBlock KeyStream{};  // AES of the current counter
  uint8_t Position = 0;   // bytes of KeyStream already used
  bool Decrypt = false;
  TAESIncProc IncProc = nullptr;
};

// Adds 1 to the 16 bytes as one big-endian number; the carry runs through all 16 bytes.
void AES_IncCounter128(TAESBlock& counter);

// Expands `key` of `keyBits` (128, 192 or 256) for encryption; -1 for any other size.
int AES_Init(const void* key, uint32_t keyBits, TAESContext& ctx);
int AES_InitEncrypt(const void* key, uint32_t keyBits, TAESContext& ctx);
// Encrypts one 16-byte block.
void AES_Encrypt(const TAESContext& ctx, const void* in, void* out);

int AES_CTR_Init(const void* key, uint32_t keyBits, const void* counter, TAESContext& ctx);
// Xors `len` bytes with the continuing key stream. Any length is accepted (the pieces of the
// link are at most 4096 bytes).
int AES_CTR_Encrypt(const void* in, void* out, size_t len, TAESContext& ctx);
int AES_CTR_Decrypt(const void* in, void* out, size_t len, TAESContext& ctx);

}  // namespace kelvara
