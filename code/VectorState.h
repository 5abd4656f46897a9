// ISA-L's routines for processors with wide vector registers return with the upper halves of
// those registers still in use. Code compiled for the plain SSE encoding that runs afterwards on
// the same thread (Nettle's AES-NI, zlib, our own) then pays a state transition on every vector
// instruction: AES-CTR ran at a quarter of its speed after one CRC-32. Each call into ISA-L is
// followed by ClearUpperVectorState.
#pragma once

namespace kelvara {

inline void ClearUpperVectorState() {
#if defined(__x86_64__) || defined(__i386__)
  static const bool avx = __builtin_cpu_supports("avx");
  if (avx) asm volatile("vzeroupper");
#endif
}

}  // namespace kelvara
