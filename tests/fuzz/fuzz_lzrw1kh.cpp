// The LZRW1-KH decompressor over any block (the server takes chunks from the network), and the
// compressor's round trip: whatever compresses must decompress to the same bytes.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "code/lzrw1kh.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvara;
  static std::vector<uint8_t> out(kLZRWChunkCapacity);
  fuzz::ExpectCleanRefusal([&] {
    uint32_t n = TLZRWDecompressor().Decompress(data, out.data(), static_cast<uint32_t>(size),
                                                kLZRWChunkCapacity);
    if (n > kLZRWChunkCapacity) std::abort();
  });

  if (size <= kLZRWChunkCapacity) {
    static TLZRWCompressor compressor;
    std::vector<uint8_t> packed(size + 6);
    uint32_t packedLength = 0;
    if (compressor.Compress(data, packed.data(), packedLength, static_cast<uint32_t>(size))) {
      uint32_t n = TLZRWDecompressor().Decompress(packed.data(), out.data(), packedLength,
                                                  kLZRWChunkCapacity);
      if (n != size || std::memcmp(out.data(), data, size) != 0) std::abort();
    }
  }
  return 0;
}
