// SHA-1 (FIPS 180) as a TDCP_hash: Id 2, "SHA1", 160 bits; the key derivation of InitStr.
// One object per thread.
#pragma once

#include <nettle/sha1.h>

#include "code/DCPcrypt2.h"

namespace kelvara {

class TDCP_sha1 : public TDCP_hash {
 public:
  TDCP_sha1() = default;
  ~TDCP_sha1() override { Burn(); }

  int Id() const override { return 2; }
  std::string Algorithm() const override { return "SHA1"; }
  int HashSize() const override { return 160; }

  void Init() override;
  void Update(const void* buffer, size_t len) override;
  void Final(void* digest) override;
  void Burn() override;

 private:
  sha1_ctx ctx_{};
};

}  // namespace kelvara
