// LZRW1-KH: the exact block format (peers and stored chunks depend on it), byte-exact round
// trips, and a decompressor that turns any damaged block into its error without touching memory
// outside its buffers (run this under AddressSanitizer).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "code/KelvaraErrors.h"
#include "code/lzrw1kh.h"
#include "support/TestSupport.h"

using namespace kelvara;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

struct Compressed {
  bool ok;
  Bytes data;
};

Compressed Compress(TLZRWCompressor& c, const Bytes& in) {
  // Exactly the documented room, on the heap, so an overrun is caught by the sanitizer.
  Bytes out(in.size() + 6);
  uint32_t len = 0;
  bool ok = c.Compress(in.data(), out.data(), len, static_cast<uint32_t>(in.size()));
  EXPECT_LE(len, out.size());
  out.resize(len);
  return {ok, out};
}

// The block as the format describes it, one item at a time: a run of 16 or more equal bytes,
// else GetMatch's match, else a literal. The compressor's own loop must give these bytes.
Bytes ItemByItem(TLZRWCompressor& c, const Bytes& in) {
  const auto n = static_cast<uint32_t>(in.size());
  Bytes out(n + 6);
  auto put16 = [&](uint32_t at, uint32_t v) {
    out[at] = static_cast<uint8_t>(v >> 8);
    out[at + 1] = static_cast<uint8_t>(v);
  };
  // GetMatch's table is cleared per block; a block of zeros clears it.
  Bytes scratch(6 + 16);
  uint32_t ignored = 0;
  c.Compress(Bytes(16, 0).data(), scratch.data(), ignored, 0);
  out[0] = kLZRWFlagCompressed;
  uint32_t controlPos = 1, control = 0, i = 0, o = 3;
  int items = 0;
  while (i < n && o <= n) {
    if (items == 16) {
      put16(controlPos, control);
      controlPos = o;
      o += 2;
      control = items = 0;
    }
    uint32_t run = 1;
    while (run < 4095 && i + run < n && in[i + run] == in[i]) ++run;
    uint32_t pos = 0, size = 0;
    if (run >= 16) {
      out[o] = 0;
      put16(o + 1, run - 16);
      out[o + 3] = in[i];
      o += 4;
      i += run;
      control = (control << 1) | 1;
    } else if (c.GetMatch(in.data(), i, pos, size, n)) {
      put16(o, ((i - pos) << 4) | (size - 3));
      o += 2;
      i += size;
      control = (control << 1) | 1;
    } else {
      out[o++] = in[i++];
      control <<= 1;
    }
    ++items;
  }
  put16(controlPos, control << (16 - items));
  out.resize(o);
  return out;
}

Bytes Decompress(const Bytes& block, uint32_t capacity = kLZRWChunkCapacity) {
  Bytes src(block);  // exact size on the heap: an over-read is caught by the sanitizer
  Bytes out(capacity);
  TLZRWDecompressor d;
  uint32_t n = d.Decompress(src.data(), out.data(), static_cast<uint32_t>(src.size()), capacity);
  EXPECT_LE(n, capacity);
  out.resize(n);
  return out;
}

void ExpectCorrupt(const Bytes& block, uint32_t capacity, const std::string& what) {
  try {
    Decompress(block, capacity);
    ADD_FAILURE() << what << ": no error";
  } catch (const EKelvaraException& e) {
    EXPECT_EQ(e.Code(), 1) << what;
    EXPECT_STREQ(e.what(), "LZRW decompression error") << what;
  }
}

Bytes Repeat(const std::string& unit, size_t n) {
  Bytes v;
  while (v.size() < n) v.push_back(static_cast<uint8_t>(unit[v.size() % unit.size()]));
  return v;
}

}  // namespace

TEST(Lzrw1kh, SixteenKilobytesOfZerosGiveTheDocumentedTwentyTwoBytes) {
  TLZRWCompressor c;
  auto r = Compress(c, Bytes(16384, 0));
  ASSERT_TRUE(r.ok);
  // Flag; control bits 1111 01 (four runs, a literal, a match); four runs of 4095 zeros; one
  // literal zero; a match of 3 at distance 1.
  const Bytes expect = {0x40, 0xF4, 0x00, 0x00, 0x0F, 0xEF, 0x00, 0x00, 0x0F, 0xEF, 0x00,
                        0x00, 0x0F, 0xEF, 0x00, 0x00, 0x0F, 0xEF, 0x00, 0x00, 0x00, 0x10};
  EXPECT_EQ(r.data, expect);
  EXPECT_EQ(Decompress(r.data), Bytes(16384, 0));
}

TEST(Lzrw1kh, RunItemsStartAtSixteenEqualBytesAndPatternsBecomeOverlappingMatches) {
  TLZRWCompressor c;
  // 15 equal bytes: a literal, then a match of 14 at distance 1 (0x001B = 1 shl 4 or 11).
  EXPECT_EQ(Compress(c, Repeat("a", 15)).data, (Bytes{0x40, 0x40, 0x00, 'a', 0x00, 0x1B}));
  // 16 equal bytes: one run item of count 16.
  EXPECT_EQ(Compress(c, Repeat("a", 16)).data, (Bytes{0x40, 0x80, 0x00, 0x00, 0x00, 0x00, 'a'}));
  // A 3-byte pattern: three literals, then a match at distance 3 copying its own output.
  auto r = Compress(c, Repeat("abc", 12));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.data, (Bytes{0x40, 0x10, 0x00, 'a', 'b', 'c', 0x00, 0x36}));
  EXPECT_EQ(Decompress(r.data), Repeat("abc", 12));
}

TEST(Lzrw1kh, EmptyAndIncompressibleBlocksReportNoGain) {
  TLZRWCompressor c;
  auto empty = Compress(c, {});
  EXPECT_FALSE(empty.ok);
  EXPECT_EQ(empty.data, (Bytes{0x40, 0x00, 0x00}));
  EXPECT_TRUE(Decompress(empty.data).empty());
  for (size_t n : {1u, 2u, 17u, 1000u, 16384u, 32767u}) {
    EXPECT_FALSE(Compress(c, Random(n, static_cast<uint32_t>(n))).ok) << n;
  }
}

TEST(Lzrw1kh, RoundTripsATableOfBlocksByteExact) {
  // Real source files of the repository: this unit's code, and a test longer than one block.
  const auto here = std::filesystem::path(KELVARA_TEST_SOURCE_DIR);
  const std::string source = kelvara::test::ReadFile(here / "../../code/lzrw1kh.cpp");
  const std::string longSource = kelvara::test::ReadFile(here / "CryptoTest.cpp");
  ASSERT_GT(source.size(), 1000u);
  ASSERT_GT(longSource.size(), 16384u);

  Bytes mixed = Repeat("The quick brown fox. ", 16384);
  Bytes runs;
  for (size_t len : {15u, 16u, 17u, 4095u, 4096u, 4111u, 1u, 3u, 19u}) {
    runs.insert(runs.end(), len, static_cast<uint8_t>(len));
  }
  Bytes halfRandom = Random(8000, 5);
  halfRandom.resize(16384, 0x20);

  const std::vector<std::pair<std::string, Bytes>> cases = {
      {"one byte", {0x7F}},
      {"three bytes", {1, 2, 3}},
      {"long runs of every length class", runs},
      {"text pattern", Bytes(mixed.begin(), mixed.begin() + 16384)},
      {"random then spaces", halfRandom},
      {"zeros 32767", Bytes(32767, 0)},
      {"source file", Bytes(source.begin(), source.end())},
      {"long source file", Bytes(longSource.begin(), longSource.end())},
  };
  TLZRWCompressor c;  // one compressor for every block: blocks must stay independent
  for (const auto& [name, data] : cases) {
    ASSERT_LE(data.size(), kLZRWMaxBlock) << name;
    auto r = Compress(c, data);
    if (!r.ok) {
      EXPECT_LT(data.size(), 8u) << name;  // only the tiny blocks may fail to shrink
      continue;
    }
    EXPECT_EQ(Decompress(r.data, kLZRWMaxBlock), data) << name;
  }
}

TEST(Lzrw1kh, GeneratedMixturesOfRunsRepeatsAndNoiseRoundTripAndMatchTheItemByItemForm) {
  // Pieces at the format's limits: runs around 16 and 4095, repeats near distance 4095,
  // matches of 18 and more, noise; blocks of a few bytes too, where items meet the end.
  std::mt19937 rng(77);
  TLZRWCompressor c, reference;
  for (int round = 0; round < 400; ++round) {
    const size_t size = round < 100 ? rng() % 40 : 1 + rng() % 32767;
    Bytes block;
    while (block.size() < size) {
      switch (rng() % 4) {
        case 0: block.insert(block.end(), 1 + rng() % 4200, static_cast<uint8_t>(rng())); break;
        case 1: {
          if (block.empty()) break;
          size_t dist = 1 + rng() % std::min<size_t>(block.size(), 4200);
          for (size_t k = 1 + rng() % 40; k > 0; --k) block.push_back(block[block.size() - dist]);
          break;
        }
        default:
          for (size_t k = 1 + rng() % 300; k > 0; --k) block.push_back(static_cast<uint8_t>(rng() % 6));
      }
    }
    block.resize(size);
    auto r = Compress(c, block);
    ASSERT_EQ(r.data, ItemByItem(reference, block)) << "round " << round;
    if (r.ok) {
      ASSERT_EQ(Decompress(r.data, kLZRWMaxBlock), block) << "round " << round;
    }
  }
}

TEST(Lzrw1kh, StoredBlocksAreCopiedAfterTheFlag) {
  EXPECT_EQ(Decompress({0x80, 'k', 'v', 'b'}), (Bytes{'k', 'v', 'b'}));
  EXPECT_TRUE(Decompress({0x80}).empty());
  Bytes full(16385, 0x55);
  full[0] = 0x80;
  EXPECT_EQ(Decompress(full).size(), 16384u);
}

TEST(Lzrw1kh, OversizedInputIsAnInternalAssertion) {
  TLZRWCompressor c;
  Bytes in(32768, 0), out(32768 + 6);
  uint32_t len = 0;
  EXPECT_THROW(c.Compress(in.data(), out.data(), len, 32768), EAssertionFailed);
}

TEST(Lzrw1kh, DamagedBlocksRaiseTheDecompressionError) {
  const struct {
    const char* what;
    Bytes block;
    uint32_t capacity;
  } cases[] = {
      {"empty block", {}, 16384},
      {"unknown flag", {0x41, 0x00, 0x00}, 16384},
      {"no control word", {0x40, 0x00}, 16384},
      {"copy before the start of the output", {0x40, 0x40, 0x00, 'a', 0x00, 0x20}, 16384},
      {"copy from the empty output", {0x40, 0x80, 0x00, 0x00, 0x10}, 16384},
      {"match item cut off", {0x40, 0x40, 0x00, 'a', 0x00}, 16384},
      {"run item cut off", {0x40, 0x80, 0x00, 0x00, 0x00, 0x00}, 16384},
      {"literal past the capacity", {0x40, 0x00, 0x00, 'a', 'b', 'c'}, 2},
      {"match past the capacity", {0x40, 0x40, 0x00, 'a', 0x00, 0x1F}, 16},
      {"run past the capacity", {0x40, 0x80, 0x00, 0x00, 0x0F, 0xEF, 'x'}, 4094},
      {"stored block past the capacity", {0x80, 1, 2, 3}, 2},
      {"control word with no item after it",
       {0x40, 0x00, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0x00, 0x00},
       16384},
      {"next control word cut off",
       {0x40, 0x00, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0x00},
       16384},
  };
  for (const auto& c : cases) ExpectCorrupt(c.block, c.capacity, c.what);
}

TEST(Lzrw1kh, RandomlyDamagedBlocksNeverTouchMemoryOutsideTheirBuffers) {
  TLZRWCompressor c;
  std::vector<Bytes> valid;
  Bytes text = Repeat("backup chunk 0123456789 ", 16384);
  valid.push_back(Compress(c, text).data);
  Bytes mix = Random(4000, 9);
  mix.resize(16384, 0);
  for (size_t i = 6000; i < 16384; i += 7) mix[i] = static_cast<uint8_t>(i);
  valid.push_back(Compress(c, mix).data);
  valid.push_back(Compress(c, Bytes(16384, 0)).data);

  std::mt19937 rng(20240613);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int runs = 0;
  for (; runs < 6000 && std::chrono::steady_clock::now() < deadline; ++runs) {
    Bytes block = valid[rng() % valid.size()];
    switch (rng() % 4) {
      case 0:  // flip a few bytes
        for (int k = 1 + static_cast<int>(rng() % 8); k > 0; --k) block[rng() % block.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
        break;
      case 1:  // truncate
        block.resize(rng() % block.size());
        break;
      case 2:  // append junk
        for (int k = static_cast<int>(rng() % 64); k > 0; --k) block.push_back(static_cast<uint8_t>(rng()));
        break;
      default:  // pure noise behind a valid flag
        block = Random(rng() % 2000, rng());
        if (!block.empty()) block[0] = kLZRWFlagCompressed;
        break;
    }
    const uint32_t capacity = (rng() % 4 == 0) ? rng() % 16384 : kLZRWChunkCapacity;
    try {
      Decompress(block, capacity);
    } catch (const EKelvaraException& e) {
      ASSERT_EQ(e.Code(), 1);
    }
  }
  EXPECT_GT(runs, 100);
}
