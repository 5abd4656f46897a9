// LZRW1-KH block compression of deduplication chunks: the client compresses each chunk, the
// server decompresses it. Blocks are independent (the hash table is cleared per block). The
// decompressor takes blocks from the network and from archives made elsewhere, so it checks
// every read and write and raises EKelvaraException 1 "LZRW decompression error" instead.
// One compressor object per thread (it owns its 8 KB table); the decompressor has no state.
#pragma once

#include <array>
#include <cstdint>

namespace kelvara {

constexpr uint8_t kLZRWFlagCompressed = 0x40;
constexpr uint8_t kLZRWFlagCopied = 0x80;
// The largest input block the compressor takes (its positions are 15-bit).
constexpr uint32_t kLZRWMaxBlock = 32767;
// A chunk is at most this long after decompression.
constexpr uint32_t kLZRWChunkCapacity = 16384;

class TLZRWCompressor {
 public:
  TLZRWCompressor();

  // Compresses InputLength (< 32768) bytes of Source into Dest, which must hold
  // InputLength + 6 bytes. True when the output (OutputLength bytes) is shorter than the input;
  // false means the block did not compress and is to be sent or stored as it is.
  bool Compress(const uint8_t* Source, uint8_t* Dest, uint32_t& OutputLength, uint32_t InputLength);
  // Looks up the one candidate with the same hash as the 3 bytes at X and records X in its
  // place; true when it matches 3 to 18 bytes (Pos, Size).
  bool GetMatch(const uint8_t* Source, uint32_t X, uint32_t& Pos, uint32_t& Size, uint32_t SourceSize);

 private:
  std::array<uint16_t, 4096> fHashTable;
};

class TLZRWDecompressor {
 public:
  // Decompresses the SourceSize-byte block into Dest (DestCapacity bytes, normally
  // kLZRWChunkCapacity) and returns the number of bytes produced.
  uint32_t Decompress(const uint8_t* Source, uint8_t* Dest, uint32_t SourceSize, uint32_t DestCapacity);
};

}  // namespace kelvara
