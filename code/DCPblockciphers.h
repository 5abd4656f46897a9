// Block ciphers and their chaining modes over 128-bit blocks. Both ends of an archive or a
// remembered login depend on the exact modes: CBC with its partial-tail rule (the output is as
// long as the input), CFB-8 for EncryptString/DecryptString, and a CTR counter that is one
// 128-bit big-endian number. An object is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "code/DCPcrypt2.h"

namespace kelvara {

class EDCP_blockcipher : public EDCP_cipher {
 public:
  using EDCP_cipher::EDCP_cipher;
};

enum TDCP_ciphermode { cmCBC, cmCFB8bit, cmCFBblock, cmOFB, cmCTR };

class TDCP_blockcipher : public TDCP_cipher {
 public:
  virtual int BlockSize() const = 0;  // bits
  TDCP_ciphermode CipherMode() const { return fCipherMode; }
  void SetCipherMode(TDCP_ciphermode mode) { fCipherMode = mode; }

  // Run the routine of CipherMode(); output as long as the input, in place allowed.
  void Encrypt(const void* in, void* out, size_t len);
  void Decrypt(const void* in, void* out, size_t len);
  // CFB-8 from the current chaining value whatever CipherMode() is, as Base64 text.
  std::string EncryptString(std::string_view text);
  std::string DecryptString(std::string_view text);

  virtual void EncryptECB(const void* in, void* out) = 0;
  virtual void DecryptECB(const void* in, void* out) = 0;
  // `blocks` whole blocks one after another (in place allowed); a cipher that can do many in one
  // call overrides it.
  virtual void DecryptECBBlocks(const void* in, void* out, size_t blocks);
  virtual void EncryptCBC(const void* in, void* out, size_t len) = 0;
  virtual void DecryptCBC(const void* in, void* out, size_t len) = 0;
  virtual void EncryptCFB8bit(const void* in, void* out, size_t len) = 0;
  virtual void DecryptCFB8bit(const void* in, void* out, size_t len) = 0;
  virtual void EncryptCFBblock(const void* in, void* out, size_t len) = 0;
  virtual void DecryptCFBblock(const void* in, void* out, size_t len) = 0;
  virtual void EncryptOFB(const void* in, void* out, size_t len) = 0;
  virtual void DecryptOFB(const void* in, void* out, size_t len) = 0;
  virtual void EncryptCTR(const void* in, void* out, size_t len) = 0;
  virtual void DecryptCTR(const void* in, void* out, size_t len) = 0;

 protected:
  // Throws EDCP_blockcipher "Cipher not initialized".
  void CheckInitialized() const;

 private:
  TDCP_ciphermode fCipherMode = cmCBC;
};

class TDCP_blockcipher128 : public TDCP_blockcipher {
 public:
  int BlockSize() const override { return 128; }

  // After the key: IV := the 16 bytes at `initVector`, or E(16 zero bytes) when it is null;
  // then Reset.
  void Init(const void* key, uint32_t sizeBits, const void* initVector) override;
  // CV := IV, before each independent message.
  void Reset();
  // SetIV sets the IV and resets; GetIV gives the current chaining value (the IV right after
  // Init, Reset or SetIV).
  void SetIV(const void* value);
  void GetIV(void* value) const;
  // IV and CV become 0xFF bytes and the cipher is uninitialised.
  void Burn() override;

  void EncryptCBC(const void* in, void* out, size_t len) override;
  void DecryptCBC(const void* in, void* out, size_t len) override;
  void EncryptCFB8bit(const void* in, void* out, size_t len) override;
  void DecryptCFB8bit(const void* in, void* out, size_t len) override;
  void EncryptCFBblock(const void* in, void* out, size_t len) override;
  void DecryptCFBblock(const void* in, void* out, size_t len) override;
  void EncryptOFB(const void* in, void* out, size_t len) override;
  void DecryptOFB(const void* in, void* out, size_t len) override;
  void EncryptCTR(const void* in, void* out, size_t len) override;
  void DecryptCTR(const void* in, void* out, size_t len) override;

 protected:
  uint8_t IV[16] = {};
  uint8_t CV[16] = {};

 private:
  // The tail rule shared by every mode: CV := E(CV), out = in xor the first n bytes of CV.
  void PartialTail(const uint8_t* in, uint8_t* out, size_t n);
  void CFB8(const uint8_t* in, uint8_t* out, size_t len, bool decrypt);
  void OFBOrCTR(const uint8_t* in, uint8_t* out, size_t len, bool counter);
};

}  // namespace kelvara
