// The universal random number generator of Marsaglia and Zaman (RANMAR, as published with its
// test values), used where the server needs cheap, reproducible spreading (which user folder
// the chunk cleanup looks at next); never for anything secret.
// Thread rules: one instance per thread; nothing is shared.
#pragma once

#include <array>
#include <cstdint>

namespace kelvara {

class TRandGen {
 public:
  static constexpr int32_t kMaxSeed1 = 31328;
  static constexpr int32_t kMaxSeed2 = 30081;

  // Seeds with (0, 0) until Init is called.
  TRandGen();
  // Fills the lag table from the two seeds. Throws EKelvaraException code 1 "Random generator
  // seed not within the valid range!" unless 0 <= seed1 <= 31328 and 0 <= seed2 <= 30081.
  void Init(int32_t seed1, int32_t seed2);
  // The next value in [0, 1).
  double Random();

 private:
  std::array<double, 97> u_{};
  double c_ = 0, cd_ = 0, cm_ = 0;
  int i97_ = 97, j97_ = 33;
};

}  // namespace kelvara
