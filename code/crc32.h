// The system's CRC-32: the reflected table CRC of polynomial 0xEDB88320, started from
// 0xFFFFFFFF by the callers and used WITHOUT the final inversion, so every stored value is the
// bitwise complement of the common CRC-32 ("123456789" gives 0x340BC6D9). Block streams, the
// chunk index and path hashes depend on this exact convention. Pure function; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvara {

// Continues `crc` over `len` bytes of `buffer`; no inversion at either end. A null buffer
// returns `crc` unchanged.
uint32_t CalcCRC32(uint32_t crc, const void* buffer, size_t len);

}  // namespace kelvara
