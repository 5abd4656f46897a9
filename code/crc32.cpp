#include "code/crc32.h"

#include <zlib.h>

namespace kelvara {

uint32_t CalcCRC32(uint32_t crc, const void* buffer, size_t len) {
  if (buffer == nullptr) return crc;
  // zlib inverts on entry and on exit; undoing both leaves the bare table update, which is the
  // form every peer and every stored file of the system expects.
  return ~static_cast<uint32_t>(
      crc32_z(~crc & 0xFFFFFFFFu, static_cast<const Bytef*>(buffer), static_cast<z_size_t>(len)));
}

}  // namespace kelvara
