// Streams made of separately compressed pieces: plain zlib inflates them to the input, a stream
// of one piece equals zlib's own output, and the pieces cost little in size.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "code/ParallelDeflate.h"

namespace kelvara {
namespace {

// Text, runs and random bytes by turns, so that every piece mixes what compresses and what
// does not.
std::vector<uint8_t> MixedData(size_t length, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> data(length);
  const std::string words = "backup archive restore chunk folder file stream block ";
  for (size_t i = 0; i < length; ++i) {
    switch ((i / 3000) % 3) {
      case 0: data[i] = static_cast<uint8_t>(words[(i * 7 + i / 50) % words.size()]); break;
      case 1: data[i] = static_cast<uint8_t>(i / 700); break;
      default: data[i] = static_cast<uint8_t>(rng()); break;
    }
  }
  return data;
}

std::vector<uint8_t> Inflate(const std::vector<uint8_t>& stream, size_t expected) {
  std::vector<uint8_t> out(expected + 1);
  uLongf length = static_cast<uLongf>(out.size());
  EXPECT_EQ(uncompress(out.data(), &length, stream.data(), static_cast<uLong>(stream.size())), Z_OK);
  out.resize(length);
  return out;
}

std::vector<uint8_t> ZlibInOneGo(int level, const std::vector<uint8_t>& in) {
  std::vector<uint8_t> out(compressBound(static_cast<uLong>(in.size())));
  uLongf length = static_cast<uLongf>(out.size());
  EXPECT_EQ(compress2(out.data(), &length, in.data(), static_cast<uLong>(in.size()), level), Z_OK);
  out.resize(length);
  return out;
}

TEST(ParallelDeflate, EveryLevelAndPieceBoundaryInflatesWithPlainZlib) {
  constexpr size_t kPiece = 65536;
  const size_t lengths[] = {0, 1, kPiece - 1, kPiece, kPiece + 1, 2 * kPiece, 5 * kPiece + 12345};
  const auto data = MixedData(5 * kPiece + 12345, 1);
  for (int level = 1; level <= 9; ++level) {
    for (size_t length : lengths) {
      SCOPED_TRACE("level " + std::to_string(level) + ", " + std::to_string(length) + " bytes");
      const std::vector<uint8_t> in(data.begin(), data.begin() + static_cast<ptrdiff_t>(length));
      const auto stream = DeflateInPieces(level, in.data(), in.size(), kPiece);
      EXPECT_EQ(Inflate(stream, in.size()), in);
      // Up to one piece the stream is zlib's own, byte for byte, where zlib makes the pieces.
      if (length <= kPiece && !FastDeflateAtLevel(level)) {
        EXPECT_EQ(stream, ZlibInOneGo(level, in));
      }
    }
  }
  // The job levels map to zlib 1, the default and 9.
  EXPECT_EQ(ZlibLevelOfJobLevel(1), 1);
  EXPECT_EQ(ZlibLevelOfJobLevel(2), Z_DEFAULT_COMPRESSION);
  EXPECT_EQ(ZlibLevelOfJobLevel(3), 9);
  const auto in = MixedData(1000, 2);
  EXPECT_EQ(DeflateInPieces(Z_DEFAULT_COMPRESSION, in.data(), in.size(), kPiece),
            ZlibInOneGo(Z_DEFAULT_COMPRESSION, in));
}

TEST(ParallelDeflate, PiecesOfHalfAMegabyteCostLittleInSize) {
  const auto in = MixedData(3 << 20, 3);
  for (int level : {1, 6, 9}) {
    const double whole = static_cast<double>(ZlibInOneGo(level, in).size());
    const auto stream = DeflateInPieces(level, in.data(), in.size(), 512 * 1024);
    // The faster deflate may differ from zlib by a few percent.
    const double allowed = FastDeflateAtLevel(level) ? 1.03 : 1.01;
    EXPECT_LT(static_cast<double>(stream.size()), whole * allowed) << "level " << level;
    EXPECT_EQ(Inflate(stream, in.size()), in);
  }
}

// Repeats a few KB back (as in copied blocks of a file) are found at the fast level as by zlib:
// the fast deflate must not fall back to storing them.
TEST(ParallelDeflate, FastLevelFindsRepeatsAsZlibDoes) {
  std::mt19937 rng(5);
  std::vector<uint8_t> in(2 << 20);
  for (size_t pos = 0; pos < in.size(); pos += 4096) {
    if (pos / 4096 % 2 == 0) {
      for (size_t i = 0; i < 4096; ++i) in[pos + i] = static_cast<uint8_t>(rng());
    } else {
      std::copy_n(in.begin() + static_cast<ptrdiff_t>(pos - 4096), 4096,
                  in.begin() + static_cast<ptrdiff_t>(pos));
    }
  }
  const double whole = static_cast<double>(ZlibInOneGo(1, in).size());
  const auto stream = DeflateInPieces(1, in.data(), in.size(), 512 * 1024);
  EXPECT_LT(static_cast<double>(stream.size()), whole * 1.03);
  EXPECT_EQ(Inflate(stream, in.size()), in);
}

}  // namespace
}  // namespace kelvara
