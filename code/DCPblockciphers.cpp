/*
 * Implements the chaining modes over a 16-byte block cipher whose single-block EncryptECB and
 * DecryptECB come from a subclass. IV holds the starting value and CV the value carried from call
 * to call. Init keys the cipher, fixes IV and copies it into CV; each mode then reads and updates
 * CV, so consecutive calls continue one stream until Reset or SetIV. Encrypt and Decrypt pick the
 * routine by CipherMode, while the string methods always use CFB-8 and Base64.
 */
#include "code/DCPblockciphers.h"

#include <algorithm>
#include <cstring>

#include "code/DCPbase64.h"

namespace kelvara {

namespace {
constexpr size_t kBlock = 16;

void XorBlock(uint8_t* dst, const uint8_t* a, const uint8_t* b, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] = a[i] ^ b[i];
}

void IncrementBigEndian(uint8_t* block) {
  for (int i = 15; i >= 0; --i) {
    if (++block[i] != 0) break;
  }
}
}  // namespace

void TDCP_blockcipher::CheckInitialized() const {
  if (!fInitialized) throw EDCP_blockcipher("Cipher not initialized");
}

void TDCP_blockcipher::Encrypt(const void* in, void* out, size_t len) {
  switch (fCipherMode) {
    case cmCBC: EncryptCBC(in, out, len); break;
    case cmCFB8bit: EncryptCFB8bit(in, out, len); break;
    case cmCFBblock: EncryptCFBblock(in, out, len); break;
    case cmOFB: EncryptOFB(in, out, len); break;
    case cmCTR: EncryptCTR(in, out, len); break;
  }
}

void TDCP_blockcipher::Decrypt(const void* in, void* out, size_t len) {
  switch (fCipherMode) {
    case cmCBC: DecryptCBC(in, out, len); break;
    case cmCFB8bit: DecryptCFB8bit(in, out, len); break;
    case cmCFBblock: DecryptCFBblock(in, out, len); break;
    case cmOFB: DecryptOFB(in, out, len); break;
    case cmCTR: DecryptCTR(in, out, len); break;
  }
}

// Starts from the current CV rather than resetting, so a second call without Reset uses a
// different chaining value.
std::string TDCP_blockcipher::EncryptString(std::string_view text) {
  std::string cipher(text.size(), '\0');
  EncryptCFB8bit(text.data(), cipher.data(), text.size());
  return Base64EncodeStr(cipher);
}

std::string TDCP_blockcipher::DecryptString(std::string_view text) {
  // Decrypted in place, since CFB-8 output is as long as its input.
  std::string data = Base64DecodeStr(text);
  DecryptCFB8bit(data.data(), data.data(), data.size());
  return data;
}

void TDCP_blockcipher128::Init(const void* key, uint32_t sizeBits, const void* initVector) {
  // The key is set first because deriving the IV below encrypts with it.
  TDCP_cipher::Init(key, sizeBits, initVector);
  if (initVector != nullptr) {
    std::memcpy(IV, initVector, kBlock);
  } else {
    // No IV given: the key fixes it, so equal texts under one key encrypt equally.
    std::memset(IV, 0, kBlock);
    EncryptECB(IV, IV);
  }
  Reset();
}

void TDCP_blockcipher128::Reset() { std::memcpy(CV, IV, kBlock); }

void TDCP_blockcipher128::SetIV(const void* value) {
  std::memcpy(IV, value, kBlock);
  Reset();
}

// Returns CV, not IV, so after any data it gives the running chaining value.
void TDCP_blockcipher128::GetIV(void* value) const { std::memcpy(value, CV, kBlock); }

void TDCP_blockcipher128::Burn() {
  // Overwritten before the base Burn clears the initialised flag.
  std::memset(IV, 0xFF, kBlock);
  std::memset(CV, 0xFF, kBlock);
  TDCP_blockcipher::Burn();
}

void TDCP_blockcipher128::PartialTail(const uint8_t* in, uint8_t* out, size_t n) {
  // Leaves CV at E(CV), so a following call chains on from that value.
  EncryptECB(CV, CV);
  XorBlock(out, in, CV, n);
}

void TDCP_blockcipher128::EncryptCBC(const void* inBuf, void* outBuf, size_t len) {
  CheckInitialized();
  auto in = static_cast<const uint8_t*>(inBuf);
  auto out = static_cast<uint8_t*>(outBuf);
  for (; len >= kBlock; len -= kBlock, in += kBlock, out += kBlock) {
    // CV := P xor CV, encrypted in place, is both the output block and the next chaining value.
    XorBlock(CV, in, CV, kBlock);
    EncryptECB(CV, CV);
    std::memcpy(out, CV, kBlock);
  }
  if (len > 0) PartialTail(in, out, len);
}

void TDCP_blockcipher::DecryptECBBlocks(const void* in, void* out, size_t blocks) {
  // For this 128-bit class the stride is 16 bytes.
  const size_t size = static_cast<size_t>(BlockSize() / 8);
  for (size_t i = 0; i < blocks; ++i)
    DecryptECB(static_cast<const uint8_t*>(in) + i * size, static_cast<uint8_t*>(out) + i * size);
}

void TDCP_blockcipher128::DecryptCBC(const void* inBuf, void* outBuf, size_t len) {
  CheckInitialized();
  auto in = static_cast<const uint8_t*>(inBuf);
  auto out = static_cast<uint8_t*>(outBuf);
  // Unlike encryption, every block decrypts on its own: runs of blocks go to the cipher at once,
  // then each is xored with the ciphertext before it.
  constexpr size_t kRun = 64;
  // 64 blocks make 1024 bytes on the stack.
  uint8_t plain[kRun * kBlock];
  while (len >= kBlock) {
    const size_t blocks = std::min(len / kBlock, kRun);
    DecryptECBBlocks(in, plain, blocks);
    uint8_t next[kBlock];
    // The run's last ciphertext block is saved before any output is written, because in place the
    // loop overwrites it and it becomes the next CV.
    std::memcpy(next, in + (blocks - 1) * kBlock, kBlock);
    // From the last block back, so that in place each ciphertext is read before it is replaced.
    for (size_t i = blocks; i-- > 1;)
      XorBlock(out + i * kBlock, plain + i * kBlock, in + (i - 1) * kBlock, kBlock);
    // Only the first block of a run chains through CV. For a run of 3, the loop gave out[2] =
    // D(C2)^C1 and out[1] = D(C1)^C0.
    XorBlock(out, plain, CV, kBlock);
    std::memcpy(CV, next, kBlock);
    in += blocks * kBlock;
    out += blocks * kBlock;
    len -= blocks * kBlock;
  }
  // Here CV is the last ciphertext block, as in EncryptCBC, so both sides derive the same tail key
  // stream.
  if (len > 0) PartialTail(in, out, len);
}

void TDCP_blockcipher128::CFB8(const uint8_t* in, uint8_t* out, size_t len, bool decrypt) {
  CheckInitialized();
  uint8_t k[kBlock];
  for (size_t i = 0; i < len; ++i) {
    // One whole block encryption per byte; only k[0] is used.
    EncryptECB(CV, k);
    const uint8_t c = in[i];
    const uint8_t o = c ^ k[0];
    out[i] = o;
    // The register shifts left one byte and takes the ciphertext byte at the end. Decryption feeds
    // its input byte and encryption its output byte, so both feed the same value.
    std::memmove(CV, CV + 1, kBlock - 1);
    CV[kBlock - 1] = decrypt ? c : o;  // the ciphertext byte
  }
}

void TDCP_blockcipher128::EncryptCFB8bit(const void* in, void* out, size_t len) {
  CFB8(static_cast<const uint8_t*>(in), static_cast<uint8_t*>(out), len, false);
}

void TDCP_blockcipher128::DecryptCFB8bit(const void* in, void* out, size_t len) {
  CFB8(static_cast<const uint8_t*>(in), static_cast<uint8_t*>(out), len, true);
}

void TDCP_blockcipher128::EncryptCFBblock(const void* inBuf, void* outBuf, size_t len) {
  CheckInitialized();
  auto in = static_cast<const uint8_t*>(inBuf);
  auto out = static_cast<uint8_t*>(outBuf);
  for (; len >= kBlock; len -= kBlock, in += kBlock, out += kBlock) {
    // E(CV) xor P is the ciphertext and also the next CV.
    EncryptECB(CV, CV);
    XorBlock(CV, in, CV, kBlock);
    std::memcpy(out, CV, kBlock);
  }
  if (len > 0) PartialTail(in, out, len);
}

void TDCP_blockcipher128::DecryptCFBblock(const void* inBuf, void* outBuf, size_t len) {
  CheckInitialized();
  auto in = static_cast<const uint8_t*>(inBuf);
  auto out = static_cast<uint8_t*>(outBuf);
  uint8_t cipher[kBlock];
  for (; len >= kBlock; len -= kBlock, in += kBlock, out += kBlock) {
    // The ciphertext is copied first, because writing out in place would overwrite it before it
    // becomes the next CV.
    std::memcpy(cipher, in, kBlock);
    EncryptECB(CV, CV);
    XorBlock(out, cipher, CV, kBlock);
    std::memcpy(CV, cipher, kBlock);
  }
  if (len > 0) PartialTail(in, out, len);
}

void TDCP_blockcipher128::OFBOrCTR(const uint8_t* in, uint8_t* out, size_t len, bool counter) {
  CheckInitialized();
  uint8_t k[kBlock];
  while (len > 0) {
    // A short final piece still uses up a whole key-stream block, and the next call starts at a
    // fresh block. Split calls therefore match a single call only when every earlier length is a
    // multiple of 16.
    const size_t n = len < kBlock ? len : kBlock;
    if (counter) {
      // The counter is encrypted before it is incremented, so the first key-stream block is E(IV).
      // The carry runs through all 16 bytes, e.g. ...00 FF becomes ...01 00.
      EncryptECB(CV, k);
      IncrementBigEndian(CV);
    } else {
      // OFB feeds each key-stream block back as the next CV, independent of the data.
      EncryptECB(CV, CV);
      std::memcpy(k, CV, kBlock);
    }
    XorBlock(out, in, k, n);
    in += n;
    out += n;
    len -= n;
  }
}

void TDCP_blockcipher128::EncryptOFB(const void* in, void* out, size_t len) {
  OFBOrCTR(static_cast<const uint8_t*>(in), static_cast<uint8_t*>(out), len, false);
}

// Decryption is the same xor with the same key stream.
void TDCP_blockcipher128::DecryptOFB(const void* in, void* out, size_t len) {
  OFBOrCTR(static_cast<const uint8_t*>(in), static_cast<uint8_t*>(out), len, false);
}

void TDCP_blockcipher128::EncryptCTR(const void* in, void* out, size_t len) {
  OFBOrCTR(static_cast<const uint8_t*>(in), static_cast<uint8_t*>(out), len, true);
}

void TDCP_blockcipher128::DecryptCTR(const void* in, void* out, size_t len) {
  OFBOrCTR(static_cast<const uint8_t*>(in), static_cast<uint8_t*>(out), len, true);
}

}  // namespace kelvara
