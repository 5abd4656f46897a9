/*
 * Seeds a 97-entry lag table from two range-checked seeds, then draws each value in [0, 1) from
 * the difference of two table entries, adjusted by a separately stepped correction term that wraps
 * below zero.
 */
#include "server/RandGen.h"

#include "code/KelvaraErrors.h"

namespace kelvara {

TRandGen::TRandGen() { Init(0, 0); }

void TRandGen::Init(int32_t seed1, int32_t seed2) {
  if (seed1 < 0 || seed1 > kMaxSeed1 || seed2 < 0 || seed2 > kMaxSeed2)
    throw EKelvaraException(kErrGeneral, "Random generator seed not within the valid range!");
  int i = (seed1 / 177) % 177 + 2;
  int j = seed1 % 177 + 2;
  int k = (seed2 / 169) % 178 + 1;
  int l = seed2 % 169;
  for (double& value : u_) {
    double s = 0.0, t = 0.5;
    // Each entry is built from 24 halving fractions, so every table value is a multiple of 2^-24
    // below 1.
    for (int bit = 0; bit < 24; ++bit) {
      const int m = (((i * j) % 179) * k) % 179;
      i = j;
      j = k;
      k = m;
      l = (53 * l + 1) % 169;
      if ((l * m) % 64 >= 32) s += t;
      t *= 0.5;
    }
    value = s;
  }
  c_ = 362436.0 / 16777216.0;
  cd_ = 7654321.0 / 16777216.0;
  cm_ = 16777213.0 / 16777216.0;
  i97_ = 97;
  j97_ = 33;
}

double TRandGen::Random() {
  double uni = u_[i97_ - 1] - u_[j97_ - 1];
  if (uni < 0.0) uni += 1.0;
  u_[i97_ - 1] = uni;
  // Both indices walk down from 97 and 33 and wrap to 97 after reaching 1.
  if (--i97_ == 0) i97_ = 97;
  if (--j97_ == 0) j97_ = 97;
  c_ -= cd_;
  if (c_ < 0.0) c_ += cm_;
  uni -= c_;
  if (uni < 0.0) uni += 1.0;
  return uni;
}

}  // namespace kelvara
