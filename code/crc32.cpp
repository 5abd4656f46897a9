#include "code/crc32.h"

#include <zlib.h>

#ifdef KELVARA_HAVE_ISAL
#include <isa-l/crc.h>

#include "code/VectorState.h"
#endif

namespace kelvara {

uint32_t CalcCRC32(uint32_t crc, const void* buffer, size_t len) {
  if (buffer == nullptr) return crc;
  // Both libraries invert on entry and on exit; undoing both leaves the bare table update,
  // which is the form every peer and every stored file of the system expects. ISA-L's folding
  // form (carry-less multiplication) is several times faster than zlib's tables, and every
  // block of a transfer passes through here on both ends.
#ifdef KELVARA_HAVE_ISAL
  const uint32_t result = ~crc32_gzip_refl(~crc, static_cast<const unsigned char*>(buffer), len);
  ClearUpperVectorState();
  return result;
#else
  return ~static_cast<uint32_t>(
      crc32_z(~crc & 0xFFFFFFFFu, static_cast<const Bytef*>(buffer), static_cast<z_size_t>(len)));
#endif
}

}  // namespace kelvara
