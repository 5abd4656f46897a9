#include "code/lzrw1kh.h"

#include <algorithm>
#include <cstring>

#include "code/KelvaraErrors.h"

namespace kelvara {

namespace {
constexpr uint16_t kEmpty = 0xFFFF;
constexpr uint32_t kMaxDistance = 4095;
constexpr uint32_t kMinMatch = 3;
constexpr uint32_t kMaxMatch = 18;
constexpr uint32_t kMinRun = 16;
constexpr uint32_t kMaxRun = 4095;

void PutBE16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

[[noreturn]] void Corrupt() { throw EKelvaraException(kErrGeneral, "LZRW decompression error"); }
}  // namespace

TLZRWCompressor::TLZRWCompressor() { fHashTable.fill(kEmpty); }

bool TLZRWCompressor::GetMatch(const uint8_t* Source, uint32_t X, uint32_t& Pos, uint32_t& Size,
                               uint32_t SourceSize) {
  Size = 0;
  // Fewer than 3 bytes left can never match; not hashing them keeps the hash from reading past
  // the end of the input and changes no output.
  if (X + kMinMatch > SourceSize) return false;
  const uint32_t h =
      ((((((uint32_t{Source[X]} << 4) ^ Source[X + 1]) << 4) ^ Source[X + 2]) * 40543u) >> 4) & 0xFFF;
  const uint16_t candidate = fHashTable[h];
  fHashTable[h] = static_cast<uint16_t>(X);
  if (candidate == kEmpty || X - candidate > kMaxDistance) return false;
  Pos = candidate;
  while (Size < kMaxMatch && X + Size < SourceSize && Source[Pos + Size] == Source[X + Size]) ++Size;
  return Size >= kMinMatch;
}

// The same items as taking GetMatch at every position that starts no run, written out in one
// loop: a run is only looked for where the next byte repeats this one, and a stored position
// that is empty lies further back than any distance (positions are below 32768).
bool TLZRWCompressor::Compress(const uint8_t* Source, uint8_t* Dest, uint32_t& OutputLength,
                               uint32_t InputLength) {
  KELVARA_ASSERT((InputLength & 0xFFFF8000u) == 0);
  fHashTable.fill(kEmpty);
  uint16_t* const table = fHashTable.data();
  const uint32_t n = InputLength;
  Dest[0] = kLZRWFlagCompressed;
  uint32_t controlPos = 1;
  uint32_t control = 0;
  int items = 0;
  uint32_t i = 0;
  uint32_t o = 3;
  while (i < n && o <= n) {
    if (items == 16) {
      PutBE16(Dest + controlPos, control);
      controlPos = o;
      o += 2;
      control = 0;
      items = 0;
    }
    ++items;
    const uint8_t c = Source[i];
    if (i + 1 < n && Source[i + 1] == c) {
      const uint32_t limit = std::min(kMaxRun, n - i);
      uint32_t run = 2;
      while (run < limit && Source[i + run] == c) ++run;
      if (run >= kMinRun) {
        Dest[o] = 0;
        PutBE16(Dest + o + 1, run - kMinRun);
        Dest[o + 3] = c;
        o += 4;
        i += run;
        control = (control << 1) | 1;
        continue;
      }
    }
    if (i + kMinMatch <= n) {
      const uint8_t c1 = Source[i + 1], c2 = Source[i + 2];
      const uint32_t h = ((((((uint32_t{c} << 4) ^ c1) << 4) ^ c2) * 40543u) >> 4) & 0xFFF;
      const uint32_t candidate = table[h];
      table[h] = static_cast<uint16_t>(i);
      // Most candidates differ in their first 3 bytes, which is no match. Tested without a branch
      // per condition: whether the candidate lies within reach is a coin toss on data that does
      // not compress. An empty entry (beyond the block) is read at X instead.
      const uint32_t at = candidate <= i ? candidate : i;
      const bool match = (i - candidate <= kMaxDistance) & (Source[at] == c) &
                         (Source[at + 1] == c1) & (Source[at + 2] == c2);
      if (match) {
        const uint32_t limit = std::min(kMaxMatch, n - i);
        uint32_t size = kMinMatch;
        while (size < limit && Source[candidate + size] == Source[i + size]) ++size;
        PutBE16(Dest + o, ((i - candidate) << 4) | (size - kMinMatch));
        o += 2;
        i += size;
        control = (control << 1) | 1;
        continue;
      }
    }
    Dest[o++] = c;
    ++i;
    control <<= 1;
  }
  PutBE16(Dest + controlPos, control << (16 - items));
  OutputLength = o;
  return o < InputLength;
}

uint32_t TLZRWDecompressor::Decompress(const uint8_t* Source, uint8_t* Dest, uint32_t SourceSize,
                                       uint32_t DestCapacity) {
  if (SourceSize == 0) Corrupt();
  if (Source[0] == kLZRWFlagCopied) {
    const uint32_t n = SourceSize - 1;
    if (n > DestCapacity) Corrupt();
    std::memcpy(Dest, Source + 1, n);
    return n;
  }
  // Only the compressor's own flag is taken; any other first byte is damage.
  if (Source[0] != kLZRWFlagCompressed || SourceSize < 3) Corrupt();
  uint32_t control = (uint32_t{Source[1]} << 8) | Source[2];
  int bits = 16;
  uint32_t s = 3;
  uint32_t o = 0;
  while (s < SourceSize) {
    if (bits == 0) {
      if (SourceSize - s < 2) Corrupt();
      control = (uint32_t{Source[s]} << 8) | Source[s + 1];
      s += 2;
      bits = 16;
    }
    const bool copy = (control & 0x8000) != 0;
    control = (control << 1) & 0xFFFF;
    --bits;
    if (!copy) {
      // s may have reached the end right after a control word.
      if (s >= SourceSize || o >= DestCapacity) Corrupt();
      Dest[o++] = Source[s++];
      continue;
    }
    if (SourceSize - s < 2) Corrupt();
    const uint32_t distance = (uint32_t{Source[s]} << 4) | (Source[s + 1] >> 4);
    if (distance != 0) {
      const uint32_t len = (Source[s + 1] & 0x0F) + kMinMatch;
      s += 2;
      if (distance > o || len > DestCapacity - o) Corrupt();
      // Byte by byte: an overlapping copy repeats what it has just written.
      for (uint32_t k = 0; k < len; ++k, ++o) Dest[o] = Dest[o - distance];
    } else {
      if (SourceSize - s < 4) Corrupt();
      const uint32_t count = ((uint32_t{Source[s + 1]} << 8) | Source[s + 2]) + kMinRun;
      if (count > DestCapacity - o) Corrupt();
      std::memset(Dest + o, Source[s + 3], count);
      o += count;
      s += 4;
    }
  }
  return o;
}

}  // namespace kelvara
