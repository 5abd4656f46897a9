// Twofish (the authors' published cipher) as a TDCP_blockcipher128: Id 6, "Twofish", keys up to
// 256 bits. Archive data and the remembered login are encrypted with it. A key is padded with
// zero bytes to the next of 128, 192 or 256 bits, so a 160-bit SHA-1 key is a 192-bit key
// ending in 4 zero bytes. One object per thread; the key-independent tables are static.
#pragma once

#include <nettle/twofish.h>

#include "code/DCPblockciphers.h"

namespace kelvara {

class TDCP_twofish : public TDCP_blockcipher128 {
 public:
  TDCP_twofish() = default;
  ~TDCP_twofish() override { Burn(); }

  int Id() const override { return 6; }
  std::string Algorithm() const override { return "Twofish"; }
  int MaxKeySize() const override { return 256; }

  void EncryptECB(const void* in, void* out) override;
  void DecryptECB(const void* in, void* out) override;
  void DecryptECBBlocks(const void* in, void* out, size_t blocks) override;
  void Burn() override;

 protected:
  void InitKey(const void* key, uint32_t sizeBits) override;

 private:
  twofish_ctx ctx_{};
};

}  // namespace kelvara
