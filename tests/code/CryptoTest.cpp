// Hashes, ciphers, CRC-32 and Base64: published known answers for the primitives, and the
// conventions of our own on top of them that peers and stored files depend on bit for bit.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "code/AES_CTR.h"
#include "code/Base64.h"
#include "code/DCPbase64.h"
#include "code/DCPsha1.h"
#include "code/DCPtwofish.h"
#include "code/crc32.h"
#include "code/fastMd5.h"

using namespace kelvara;

namespace {

// Turns each pair of hex digits into one byte, high digit first, so "0a1B" gives {0x0a, 0x1b}.
// std::stoi with base 16 accepts either case. The loop needs two characters left, so a lone
// trailing digit is dropped: "abc" gives only {0xab}.
std::vector<uint8_t> Hex(std::string_view s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}

// Writes each byte as two lowercase digits, high nibble first: 0x3A becomes "3a", and n bytes give
// 2n characters. The SHA-1, Twofish and AES expectations below are lowercase. MD5DigestToStr
// produces uppercase instead, so the MD5 tests do not use this.
std::string ToHex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(d[p[i] >> 4]);
    s.push_back(d[p[i] & 15]);
  }
  return s;
}
std::string ToHex(const std::vector<uint8_t>& v) { return ToHex(v.data(), v.size()); }

// Gives reproducible pseudo-random bytes from a linear congruential step, taking bits 16 to 23 of
// each new state as the byte. The same n and seed always give the same bytes, and a shorter run is
// a prefix of a longer one with that seed. Distinct seeds keep the key, IV and data of one test
// apart.
std::vector<uint8_t> Pattern(size_t n, uint32_t seed = 1) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<uint8_t>(seed >> 16);
  }
  return v;
}

// Runs the full Init, UpdateStr, Final sequence on a fresh object. It returns the 20-byte
// (160-bit) digest as 40 lowercase hex characters.
std::string Sha1Hex(std::string_view text) {
  TDCP_sha1 h;
  h.Init();
  h.UpdateStr(text);
  uint8_t d[20];
  h.Final(d);
  return ToHex(d, 20);
}

}  // namespace

// ---- SHA-1 -------------------------------------------------------------------------------

TEST(Sha1, MatchesFips180KnownAnswers) {
  // The one-block FIPS 180 message.
  EXPECT_EQ(Sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // 56 bytes plus the 0x80 pad byte and the 8-byte length come to 65, more than one 64-byte block,
  // so padding spills into a second block.
  EXPECT_EQ(Sha1Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  // The empty message hashes padding alone.
  EXPECT_EQ(Sha1Hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  // HashSize is in bits: 20 digest bytes times 8 is 160.
  TDCP_sha1 h;
  EXPECT_EQ(h.Id(), 2);
  EXPECT_EQ(h.Algorithm(), "SHA1");
  EXPECT_EQ(h.HashSize(), 160);
}

// "a" then "bc" must equal "abc" in one call, so input is buffered across updates that do not fill
// a block.
TEST(Sha1, FinalStartsAFreshHashAndPiecesEqualOneUpdate) {
  TDCP_sha1 h;
  h.Init();
  h.UpdateStr("a");
  h.UpdateStr("bc");
  uint8_t d[20];
  h.Final(d);
  EXPECT_EQ(ToHex(d, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // There is no Init before this second use. The expectation holds only because Final leaves the
  // object initialised, with a fresh state.
  h.UpdateStr("abc");
  h.Final(d);
  EXPECT_EQ(ToHex(d, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

// A new object is uninitialised, and Burn returns an initialised one to that state. Both UpdateStr
// and Final check for it and raise EDCP_hash.
TEST(Sha1, UseBeforeInitOrAfterBurnRaisesHashNotInitialized) {
  TDCP_sha1 h;
  uint8_t d[20];
  try {
    h.UpdateStr("x");
    // Reached only if UpdateStr returned instead of throwing.
    FAIL() << "no exception";
  } catch (const EDCP_hash& e) {
    EXPECT_STREQ(e.what(), "Hash not initialized");
  }
  h.Init();
  h.Burn();
  EXPECT_THROW(h.Final(d), EDCP_hash);
}

// ---- MD5 ---------------------------------------------------------------------------------

TEST(Md5, MatchesRfc1321TestSuite) {
  // RFC 1321 appendix suite, with digests in the uppercase form MD5DigestToStr produces. Lengths
  // come from strlen, so the empty case adds zero bytes.
  const struct {
    const char* text;
    const char* digest;
  } cases[] = {
      {"", "D41D8CD98F00B204E9800998ECF8427E"},
      {"a", "0CC175B9C0F1B6A831C399E269772661"},
      {"abc", "900150983CD24FB0D6963F7D28E17F72"},
      {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
      {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57EDF4A22BE3C955AC49DA2E2107B67A"},
  };
  for (const auto& c : cases) {
    TMD5 md5;
    md5.Add(c.text, std::strlen(c.text));
    EXPECT_EQ(MD5DigestToStr(md5.GetDigest()), c.digest) << c.text;
  }
}

// GetDigest finishes a copy of the state, so the running hash can keep taking data after a digest
// has been read.
TEST(Md5, DigestLeavesRunningHashIntactSoLaterDigestCoversAllData) {
  TMD5 md5;
  md5.Add("ab", 2);
  TMD5Digest early = md5.GetDigest();
  md5.Add("c", 1);
  EXPECT_EQ(MD5DigestToStr(md5.GetDigest()), "900150983CD24FB0D6963F7D28E17F72");
  EXPECT_EQ(MD5DigestToStr(md5.GetDigest()), "900150983CD24FB0D6963F7D28E17F72");  // cached
  EXPECT_EQ(MD5DigestToStr(early), "187EF4436122D1CC2F40DC2B92F0EBA0");  // MD5("ab")
  // Reset returns to the empty-message state, giving the digest of "".
  md5.Reset();
  EXPECT_EQ(MD5DigestToStr(md5.GetDigest()), "D41D8CD98F00B204E9800998ECF8427E");
}

TEST(Md5, DigestTextRoundTripsInEitherCaseAndRejectsBadText) {
  // Parsing accepts lowercase digits, and printing turns them to uppercase.
  const TMD5Digest d = StrToMD5Digest("900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(MD5DigestToStr(d), "900150983CD24FB0D6963F7D28E17F72");
  EXPECT_TRUE(SameMD5Digest(d, StrToMD5Digest("900150983CD24FB0D6963F7D28E17F72")));
  // Changing only the last digit must compare unequal.
  EXPECT_FALSE(SameMD5Digest(d, StrToMD5Digest("900150983CD24FB0D6963F7D28E17F73")));
  try {
    // 'Z' is not a hex digit. The error message quotes the whole input inside double quotes.
    StrToMD5Digest("900150983CD24FB0D6963F7D28E17FZ2");
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "\"900150983CD24FB0D6963F7D28E17FZ2\" is not a valid MD5 digest string.");
  }
  EXPECT_THROW(StrToMD5Digest("9001"), std::runtime_error);  // short text: no read past its end
  // Empty text is rejected like any other wrong length.
  EXPECT_THROW(StrToMD5Digest(""), std::runtime_error);
}

// ---- CRC-32 ------------------------------------------------------------------------------

TEST(Crc32, StoredFormIsComplementOfCommonCrcWithoutFinalInversion) {
  // The common CRC-32 check value of "123456789" is 0xCBF43926. Flipping every bit gives
  // 0x340BC6D9, so CalcCRC32 returns the register without the final inversion. The caller supplies
  // the 0xFFFFFFFF start.
  EXPECT_EQ(CalcCRC32(0xFFFFFFFFu, "123456789", 9), 0x340BC6D9u);
  // Continuing from a previous result gives the same as one pass.
  uint32_t part = CalcCRC32(0xFFFFFFFFu, "1234", 4);
  // The raw register from the first four bytes serves as the seed for the rest.
  EXPECT_EQ(CalcCRC32(part, "56789", 5), 0x340BC6D9u);
  // No bytes leave the seed unchanged.
  EXPECT_EQ(CalcCRC32(0xFFFFFFFFu, "", 0), 0xFFFFFFFFu);
  // A null buffer leaves the seed as is, even with a nonzero length.
  EXPECT_EQ(CalcCRC32(0x12345678u, nullptr, 10), 0x12345678u);
}

// Checks CalcCRC32 against a bit-at-a-time reference over many shapes of input.
TEST(Crc32, MatchesTheBitwiseRuleAtEveryLengthAlignmentAndSeed) {
  // Reflected CRC with polynomial 0xEDB88320 and no inversion at either end, which matches the
  // stored form. 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the
  // polynomial is XORed in only on a 1 bit.
  auto bitwise = [](uint32_t crc, const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      crc ^= p[i];
      for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc;
  };
  // 70000 bytes cover the longest case, 65537 bytes at offset 7, which ends at 65544.
  std::vector<uint8_t> data(70000);
  // A shift-and-XOR generator; each byte keeps the low 8 bits of the state.
  uint32_t x = 2463534242u;
  for (auto& b : data) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  // The lengths sit on and on either side of several powers of two, so both whole runs and
  // leftovers of many sizes are compared.
  const size_t lengths[] = {0, 1, 3, 15, 16, 17, 63, 64, 65, 255, 256, 1000, 4096, 16384, 65537};
  // Offsets 1 and 7 start the data off any word boundary. Seed 0 and a nonstandard seed show that
  // the seed is used as given.
  for (size_t offset : {0, 1, 7})
    for (size_t n : lengths)
      for (uint32_t seed : {0xFFFFFFFFu, 0u, 0x9E3779B9u})
        EXPECT_EQ(CalcCRC32(seed, data.data() + offset, n), bitwise(seed, data.data() + offset, n))
            << "offset " << offset << " length " << n << " seed " << seed;
}

// ---- Base64 ------------------------------------------------------------------------------

TEST(Base64, EncodesRfc4648VectorsWithPadding) {
  // RFC 4648 vectors. Output is padded with "=" to a multiple of four characters, one or two pad
  // characters for a 1- or 2-byte final group.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},         {"f", "Zg=="},        {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, text] : cases) {
    EXPECT_EQ(Base64EncodeStr(plain), text);
    EXPECT_EQ(Base64DecodeStr(text), plain);
    // 16 chars is more than the longest output, "Zm9vYmFy" at 8. The return value is the count of
    // characters produced.
    char out[16];
    EXPECT_EQ(Base64Encode(plain, std::strlen(plain), out), std::strlen(text));
  }
  // All 256 byte values, including zero, must round trip. The string is built from an iterator
  // range so embedded zero bytes are kept.
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  std::string bin(all.begin(), all.end());
  EXPECT_EQ(Base64DecodeStr(Base64EncodeStr(bin)), bin);
}

TEST(Base64, DecoderIsTolerantOfPartialGroupsAndForeignCharacters) {
  EXPECT_EQ(Base64DecodeStr("Zm9vYg"), "foo");      // trailing partial group ignored
  EXPECT_EQ(Base64DecodeStr("Zg=xZm9v"), "ffoo");   // "=" third ends the group after one byte
  EXPECT_EQ(Base64DecodeStr("Zm8=Zm9v"), "fofoo");  // "=" fourth after two, decoding goes on
  // Three characters form only a partial group, so nothing is decoded.
  EXPECT_EQ(Base64DecodeStr("Zm9"), "");
  EXPECT_EQ(Base64DecodeStr("!!!!").size(), 3u);    // decodes to some bytes, never raises
  // Four characters decode to exactly three bytes, the size of this buffer.
  char buf[3];
  EXPECT_EQ(Base64Decode("Zm9v", buf), 3u);
}

// ---- Twofish and the chaining modes -------------------------------------------------------

TEST(Twofish, MatchesPublishedKnownAnswersFor128192And256BitKeys) {
  // Keys of 16, 24 and 32 bytes give 128, 192 and 256 bits through key.size() * 8. A null IV is
  // enough because ECB does not chain.
  const struct {
    const char* key;
    const char* plain;
    const char* cipher;
  } cases[] = {
      {"00000000000000000000000000000000", "00000000000000000000000000000000",
       "9f589f5cf6122c32b6bfec2f2ae8c35a"},
      {"0123456789abcdeffedcba98765432100011223344556677", "00000000000000000000000000000000",
       "cfd1d2e5a9be9cdf501f13b892bd2248"},
      {"0123456789abcdeffedcba987654321000112233445566778899aabbccddeeff",
       "00000000000000000000000000000000", "37527be0052334b89f0cfccae87cfa20"},
  };
  for (const auto& c : cases) {
    auto key = Hex(c.key);
    auto plain = Hex(c.plain);
    TDCP_twofish tf;
    tf.Init(key.data(), static_cast<uint32_t>(key.size() * 8), nullptr);
    std::vector<uint8_t> out(16), back(16);
    tf.EncryptECB(plain.data(), out.data());
    EXPECT_EQ(ToHex(out), c.cipher) << c.key;
    // DecryptECB must invert EncryptECB on the same key schedule.
    tf.DecryptECB(out.data(), back.data());
    EXPECT_EQ(back, plain);
  }
  // A freshly built object reports CBC as its mode before any Init.
  TDCP_twofish tf;
  EXPECT_EQ(tf.Id(), 6);
  EXPECT_EQ(tf.Algorithm(), "Twofish");
  EXPECT_EQ(tf.MaxKeySize(), 256);
  EXPECT_EQ(tf.BlockSize(), 128);
  EXPECT_EQ(tf.CipherMode(), cmCBC);
}

TEST(Twofish, ShortKeysArePaddedWithZeroBytesToTheNextStandardLength) {
  // Case (bits, padded): the first bits/8 key bytes, zero-filled to padded bytes, must encrypt
  // like the short key. For example, 160 bits is 20 bytes, padded to 24 bytes (192 bits), and 40
  // bits is 5 bytes, padded to 16.
  const auto key = Pattern(32, 7);
  const uint8_t zero[16] = {};
  const struct {
    uint32_t bits;
    size_t padded;
  } cases[] = {{40, 16}, {120, 16}, {160, 24}, {200, 32}};
  for (const auto& c : cases) {
    std::vector<uint8_t> padded(c.padded, 0);
    // Every case is a multiple of 8 bits, so bits / 8 copies whole bytes.
    std::memcpy(padded.data(), key.data(), c.bits / 8);
    TDCP_twofish shortKey, longKey;
    shortKey.Init(key.data(), c.bits, zero);
    longKey.Init(padded.data(), static_cast<uint32_t>(c.padded * 8), zero);
    uint8_t a[16], b[16];
    shortKey.EncryptECB(zero, a);
    longKey.EncryptECB(zero, b);
    EXPECT_EQ(ToHex(a, 16), ToHex(b, 16)) << c.bits;
  }
}

// 0, 6 and 130 bits are not whole-byte sizes from 8 to 256, and 264 exceeds MaxKeySize. Each must
// raise EDCP_cipher without leaving the object usable.
TEST(Twofish, InvalidKeySizesRaiseAndUninitialisedUseRaises) {
  const auto key = Pattern(40);
  TDCP_twofish tf;
  for (uint32_t bits : {0u, 6u, 130u, 264u}) {
    try {
      tf.Init(key.data(), bits, nullptr);
      FAIL() << bits;
    } catch (const EDCP_cipher& e) {
      EXPECT_STREQ(e.what(), "Invalid key size");
    }
  }
  // The failed Inits left tf uninitialised, so any cipher call raises EDCP_blockcipher.
  uint8_t buf[20] = {};
  try {
    tf.EncryptCBC(buf, buf, sizeof buf);
    FAIL() << "no exception";
  } catch (const EDCP_blockcipher& e) {
    EXPECT_STREQ(e.what(), "Cipher not initialized");
  }
  // Burn after a good Init again blocks both generic Encrypt and DecryptString.
  tf.Init(key.data(), 128, nullptr);
  tf.Burn();
  EXPECT_THROW(tf.Encrypt(buf, buf, sizeof buf), EDCP_blockcipher);
  EXPECT_THROW(tf.DecryptString("AAAA"), EDCP_blockcipher);
}

// 20 bytes are one full CBC block plus a 4-byte tail. The tail is not padded but XORed with key
// stream.
TEST(Twofish, CbcFollowsTheChainingRuleAndItsPartialTail) {
  const auto key = Pattern(16, 3);
  const auto iv = Pattern(16, 4);
  const auto plain = Pattern(20, 5);
  TDCP_twofish tf;
  tf.Init(key.data(), 128, iv.data());
  std::vector<uint8_t> cipher(20);
  tf.Encrypt(plain.data(), cipher.data(), plain.size());

  // Expected from the block primitive: C0 = E(P0 xor IV); tail = P1 xor first 4 bytes of E(C0).
  TDCP_twofish ref;
  // ref is used only for single ECB blocks, which ignore its IV.
  ref.Init(key.data(), 128, iv.data());
  uint8_t x[16], c0[16], k[16];
  for (int i = 0; i < 16; ++i) x[i] = plain[i] ^ iv[i];
  ref.EncryptECB(x, c0);
  // k is E(C0), the key stream whose first four bytes cover the tail.
  ref.EncryptECB(c0, k);
  std::vector<uint8_t> expect(c0, c0 + 16);
  for (int i = 0; i < 4; ++i) expect.push_back(plain[16 + i] ^ k[i]);
  EXPECT_EQ(cipher, expect);

  // 20 bytes decrypt (in place) to the same 20 bytes after a reset.
  tf.Reset();
  tf.Decrypt(cipher.data(), cipher.data(), cipher.size());
  EXPECT_EQ(cipher, plain);
}

// CBC decryption hands runs of blocks to the cipher at once: the result equals the chaining
// rule applied block by block, in place or not, over runs longer than one batch, in pieces.
TEST(Twofish, CbcDecryptionInRunsEqualsTheBlockByBlockRule) {
  const auto key = Pattern(24, 12);
  const auto iv = Pattern(16, 13);
  // Lengths are 1, 64, 65 and 1024 whole blocks, and 1 and 1024 blocks with a 15- or 7-byte tail.
  for (size_t length : {16u, 31u, 64u * 16u, 64u * 16u + 16u, 16384u + 7u}) {
    SCOPED_TRACE(length);
    const auto cipher = Pattern(length, 14);
    TDCP_twofish ref;
    ref.Init(key.data(), 192, iv.data());
    std::vector<uint8_t> expect(length);
    // cv holds the previous ciphertext block, the IV at first: each P = D(C) xor cv.
    uint8_t cv[16];
    std::copy(iv.begin(), iv.end(), cv);
    size_t pos = 0;
    for (; pos + 16 <= length; pos += 16) {
      uint8_t p[16];
      ref.DecryptECB(cipher.data() + pos, p);
      for (int i = 0; i < 16; ++i) expect[pos + i] = p[i] ^ cv[i];
      // The chain carries ciphertext, not plaintext, so cv is taken from cipher.
      std::copy_n(cipher.data() + pos, 16, cv);
    }
    // After the whole blocks, any tail is XORed with E(last ciphertext block). When length is a
    // multiple of 16, the loop writes nothing.
    uint8_t k[16];
    ref.EncryptECB(cv, k);
    for (size_t i = 0; pos + i < length; ++i) expect[pos + i] = cipher[pos + i] ^ k[i];

    TDCP_twofish tf;
    tf.Init(key.data(), 192, iv.data());
    std::vector<uint8_t> out(length);
    tf.Decrypt(cipher.data(), out.data(), length);
    EXPECT_EQ(out, expect);
    tf.Reset();
    std::vector<uint8_t> inPlace(cipher);
    // About half, rounded down to whole blocks: length 31 gives 0, so the first call is empty, and
    // 16391 gives 8192.
    const size_t first = length / 32 * 16;  // a whole number of blocks, then the rest
    tf.Decrypt(inPlace.data(), inPlace.data(), first);
    // The second call must continue from the chaining value left by the first.
    tf.Decrypt(inPlace.data() + first, inPlace.data() + first, length - first);
    EXPECT_EQ(inPlace, expect);
  }
}

// Each of the five modes is tried with a null IV. The same object is Reset before decrypting, so
// both directions start from one derived IV.
TEST(Twofish, EveryModeRoundTripsAnyLengthInPlace) {
  const auto key = Pattern(32, 9);
  const auto plain = Pattern(77, 10);
  for (auto mode : {cmCBC, cmCFB8bit, cmCFBblock, cmOFB, cmCTR}) {
    for (size_t len : {0u, 1u, 15u, 16u, 17u, 48u, 77u}) {
      TDCP_twofish tf;
      tf.Init(key.data(), 256, nullptr);
      tf.SetCipherMode(mode);
      std::vector<uint8_t> buf(plain.begin(), plain.begin() + len);
      tf.Encrypt(buf.data(), buf.data(), len);
      // Only from one full block on must the output differ from the input.
      if (len >= 16) {
        EXPECT_NE(buf, std::vector<uint8_t>(plain.begin(), plain.begin() + len));
      }
      tf.Reset();
      tf.Decrypt(buf.data(), buf.data(), len);
      EXPECT_EQ(buf, std::vector<uint8_t>(plain.begin(), plain.begin() + len)) << mode << " " << len;
    }
  }
}

// CFB-8: each byte is XORed with the first byte of E(cv). cv then shifts left one byte and takes
// the ciphertext byte at its end.
TEST(Twofish, Cfb8ShiftsInTheCiphertextByte) {
  const auto key = Pattern(16, 11);
  const auto iv = Pattern(16, 12);
  const uint8_t plain[3] = {'k', 'v', 'b'};
  TDCP_twofish tf;
  tf.Init(key.data(), 128, iv.data());
  tf.SetCipherMode(cmCFB8bit);
  uint8_t out[3];
  tf.Encrypt(plain, out, 3);

  TDCP_twofish ref;
  ref.Init(key.data(), 128, iv.data());
  uint8_t cv[16], k[16];
  std::memcpy(cv, iv.data(), 16);
  for (int i = 0; i < 3; ++i) {
    ref.EncryptECB(cv, k);
    EXPECT_EQ(out[i], plain[i] ^ k[0]) << i;
    // memmove because source and destination overlap.
    std::memmove(cv, cv + 1, 15);
    cv[15] = out[i];
  }
}

TEST(Twofish, InitStrKeysWithSha1DigestAndEncryptedZeroIv) {
  const std::string pass = "correct horse";
  TDCP_twofish a, b;
  // Two objects given the same pass phrase must produce identical ciphertext.
  a.InitStr<TDCP_sha1>(pass);
  b.InitStr<TDCP_sha1>(pass);
  const auto plain = Pattern(40, 13);
  std::vector<uint8_t> ca(40), cb(40);
  a.Encrypt(plain.data(), ca.data(), 40);
  b.Encrypt(plain.data(), cb.data(), 40);
  EXPECT_EQ(ca, cb);  // the IV is fixed by the key

  // Key = the 160-bit digest; IV = E(zero block) under it.
  TDCP_sha1 h;
  h.Init();
  h.UpdateStr(pass);
  uint8_t digest[20];
  h.Final(digest);
  TDCP_twofish byHand;
  // A 160-bit key goes through the zero padding to 192 bits shown above.
  byHand.Init(digest, 160, nullptr);
  const uint8_t zero[16] = {};
  uint8_t iv[16], ivA[16];
  byHand.EncryptECB(zero, iv);
  TDCP_twofish fresh;
  // A fresh instance, so nothing has been encrypted before GetIV reads the IV.
  fresh.InitStr<TDCP_sha1>(pass);
  fresh.GetIV(ivA);
  EXPECT_EQ(ToHex(iv, 16), ToHex(ivA, 16));
  std::vector<uint8_t> cc(40);
  // byHand had a null IV yet must match ca, so Init with a null IV also derives E(zero block)
  // under the key.
  byHand.Encrypt(plain.data(), cc.data(), 40);
  EXPECT_EQ(cc, ca);
}

TEST(Twofish, EncryptStringIsCfb8ThenBase64AndDecryptStringReverses) {
  TDCP_twofish enc;
  enc.InitStr<TDCP_sha1>("pass phrase");  // CBC mode: EncryptString still uses CFB-8
  const std::string text = "12:secret words";
  const std::string sealed = enc.EncryptString(text);

  TDCP_twofish ref;
  ref.InitStr<TDCP_sha1>("pass phrase");
  // Placeholder bytes of the right length. Since C++17 raw.data() is writable.
  std::string raw(text.size(), '\0');
  // A fresh ref starts from the same IV that enc started from.
  ref.EncryptCFB8bit(text.data(), raw.data(), text.size());
  EXPECT_EQ(sealed, Base64EncodeStr(raw));

  TDCP_twofish dec;
  // A separate instance so decryption starts from the initial IV.
  dec.InitStr<TDCP_sha1>("pass phrase");
  EXPECT_EQ(dec.DecryptString(sealed), text);
  TDCP_twofish other;
  other.InitStr<TDCP_sha1>("other phrase");
  // A wrong phrase yields different text rather than an exception.
  EXPECT_NE(other.DecryptString(sealed), text);
}

// ---- AES and counter mode ----------------------------------------------------------------

TEST(Aes, MatchesFips197KnownAnswers) {
  // FIPS 197 appendix vectors with 128, 192 and 256-bit keys; the second is the appendix B
  // example. AES_InitEncrypt returns 0 on success.
  const struct {
    const char* key;
    const char* plain;
    const char* cipher;
  } cases[] = {
      {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
       "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734",
       "3925841d02dc09fbdc118597196a0b32"},
      {"000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
       "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
  };
  for (const auto& c : cases) {
    auto key = Hex(c.key);
    auto plain = Hex(c.plain);
    TAESContext ctx;
    ASSERT_EQ(AES_InitEncrypt(key.data(), static_cast<uint32_t>(key.size() * 8), ctx), 0);
    std::vector<uint8_t> out(16);
    AES_Encrypt(ctx, plain.data(), out.data());
    EXPECT_EQ(ToHex(out), c.cipher) << c.key;
  }
  TAESContext ctx;
  const uint8_t key[32] = {};
  // Bad key sizes are reported as return codes, not exceptions, by both plain and counter-mode
  // Init.
  EXPECT_EQ(AES_Init(key, 64, ctx), AES_Err_InvalidKeySize);
  EXPECT_EQ(AES_CTR_Init(key, 100, key, ctx), AES_Err_InvalidKeySize);
}

TEST(AesCtr, MatchesSp800_38AVectorIncludingCounterCarry) {
  // NIST SP 800-38A F.5.1: the counter ends in 0xFF, so the second block's counter carries.
  auto key = Hex("2b7e151628aed2a6abf7158809cf4f3c");
  auto ctr = Hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  auto plain = Hex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  TAESContext ctx;
  // ctr is the initial counter block. A return of 0 means success.
  ASSERT_EQ(AES_CTR_Init(key.data(), 128, ctr.data(), ctx), 0);
  std::vector<uint8_t> out(plain.size());
  // 64 bytes are four counter blocks. The second counter wraps the last byte from 0xff to 0x00 and
  // carries into the byte before it.
  ASSERT_EQ(AES_CTR_Encrypt(plain.data(), out.data(), out.size(), ctx), 0);
  EXPECT_EQ(ToHex(out),
            "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
            "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee");
}

// The block is treated as one 128-bit big-endian number. Carry runs from the last byte toward the
// first, and all ones wraps to all zeros.
TEST(AesCtr, CounterIncrementCarriesThroughAll16Bytes) {
  const struct {
    const char* before;
    const char* after;
  } cases[] = {
      {"000000000000000000000000000000ff", "00000000000000000000000000000100"},
      {"0000000000000000ffffffffffffffff", "00000000000000010000000000000000"},
      {"ffffffffffffffffffffffffffffffff", "00000000000000000000000000000000"},
      {"00000000000000000000000000000001", "00000000000000000000000000000002"},
  };
  for (const auto& c : cases) {
    auto v = Hex(c.before);
    TAESBlock b;
    std::copy(v.begin(), v.end(), b.begin());
    AES_IncCounter128(b);
    EXPECT_EQ(ToHex(b.data(), 16), c.after);
  }
}

TEST(AesCtr, KeyStreamContinuesAcrossCallsOfAnyLength) {
  const auto key = Pattern(16, 21);
  const auto ctr = Hex("0102030405060708090a0b0c0d0effff");  // carries after the first block
  // 12411 bytes: 775 whole blocks plus an 11-byte tail.
  const auto plain = Pattern(3 * 4096 + 123, 22);
  TAESContext whole;
  ASSERT_EQ(AES_CTR_Init(key.data(), 128, ctr.data(), whole), 0);
  std::vector<uint8_t> expect(plain.size());
  ASSERT_EQ(AES_CTR_Encrypt(plain.data(), expect.data(), plain.size(), whole), 0);

  // The first block of the stream uses the initial counter itself.
  TAESContext raw;
  ASSERT_EQ(AES_InitEncrypt(key.data(), 128, raw), 0);
  uint8_t ks[16];
  // No increment happens before the first block.
  AES_Encrypt(raw, ctr.data(), ks);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(expect[i], plain[i] ^ ks[i]);

  // Piece sizes cycle: {7, 16, 4096} gives 7, 16, 4096, 7 and so on. The 0 in the last split
  // checks that an empty call leaves the stream position alone.
  const std::vector<std::vector<size_t>> splits = {
      {7, 16, 4096}, {1, 1, 1, 15, 16, 17}, {4096, 4096, 5}, {16, 16, 16}, {3, 4096, 0, 9}};
  for (const auto& pieces : splits) {
    TAESContext ctx;
    ASSERT_EQ(AES_CTR_Init(key.data(), 128, ctr.data(), ctx), 0);
    std::vector<uint8_t> out(plain.size());
    size_t pos = 0, k = 0;
    while (pos < plain.size()) {
      // The last piece is cut to what remains.
      size_t n = std::min(pieces[k++ % pieces.size()], plain.size() - pos);
      ASSERT_EQ(AES_CTR_Encrypt(plain.data() + pos, out.data() + pos, n, ctx), 0);
      pos += n;
    }
    EXPECT_EQ(out, expect);
  }

  // Decryption is the same operation from the same start.
  TAESContext dec;
  ASSERT_EQ(AES_CTR_Init(key.data(), 128, ctr.data(), dec), 0);
  std::vector<uint8_t> back(expect);
  ASSERT_EQ(AES_CTR_Decrypt(back.data(), back.data(), back.size(), dec), 0);
  EXPECT_EQ(back, plain);
}

// The batched key stream against the one-block-at-a-time definition: AES of the counter,
// counter plus one, ..., over lengths that end inside a block, runs longer than one batch and
// counters that wrap through all 16 bytes.
TEST(AesCtr, BatchedKeyStreamEqualsOneBlockPerCall) {
  // The first counter wraps all 16 bytes after three blocks. The second carries into its
  // third-last byte after 16 blocks, and the third turns 0x7f into 0x80 after 64 blocks.
  const char* counters[] = {"fffffffffffffffffffffffffffffffd", "00000000000000000000000000fffff0",
                            "000000000000007fffffffffffffffc0", "0102030405060708090a0b0c0d0e0f10"};
  const size_t lengths[] = {1, 15, 17, 4095, 4097, 4096 * 3 + 31, 70001};
  // Nested loops without braces. The key is keyBits / 8 pattern bytes.
  for (const uint32_t keyBits : {128u, 192u, 256u})
  for (const char* counterText : counters) {
    const auto key = Pattern(keyBits / 8, 41);
    const auto ctr = Hex(counterText);
    for (size_t length : lengths) {
      SCOPED_TRACE(std::to_string(keyBits) + " " + counterText + " " + std::to_string(length));
      const auto plain = Pattern(length, 42);
      TAESContext raw;
      ASSERT_EQ(AES_InitEncrypt(key.data(), keyBits, raw), 0);
      TAESBlock counter;
      std::copy(ctr.begin(), ctr.end(), counter.begin());
      std::vector<uint8_t> expect(length);
      // Reference: one AES call per block, incrementing after each. A final partial block uses
      // only its first bytes of key stream.
      for (size_t pos = 0; pos < length; pos += 16) {
        uint8_t ks[16];
        AES_Encrypt(raw, counter.data(), ks);
        for (size_t i = 0; i < 16 && pos + i < length; ++i) expect[pos + i] = plain[pos + i] ^ ks[i];
        AES_IncCounter128(counter);
      }
      // In one call, in place, and in odd pieces that leave the stream inside a block.
      TAESContext one;
      ASSERT_EQ(AES_CTR_Init(key.data(), keyBits, ctr.data(), one), 0);
      std::vector<uint8_t> out(plain);
      ASSERT_EQ(AES_CTR_Encrypt(out.data(), out.data(), out.size(), one), 0);
      EXPECT_EQ(out, expect);
      TAESContext split;
      ASSERT_EQ(AES_CTR_Init(key.data(), keyBits, ctr.data(), split), 0);
      std::vector<uint8_t> pieces(length);
      for (size_t pos = 0, k = 0; pos < length; ++k) {
        // 4103 is 256 blocks plus 7 bytes, so even-numbered calls stop mid-block. The following 9
        // bytes complete 7 + 9 = 16, which returns the stream to a block boundary.
        size_t n = std::min<size_t>(k % 2 == 0 ? 4103 : 9, length - pos);
        ASSERT_EQ(AES_CTR_Encrypt(plain.data() + pos, pieces.data() + pos, n, split), 0);
        pos += n;
      }
      EXPECT_EQ(pieces, expect);
    }
  }
}

TEST(AesCtr, ReportsMissingBuffersAndDecryptKeyedContextsByCode) {
  const auto key = Pattern(16, 31);
  TAESContext ctx;
  // The key bytes double as the initial counter.
  ASSERT_EQ(AES_CTR_Init(key.data(), 128, key.data(), ctx), 0);
  uint8_t buf[4] = {};
  EXPECT_EQ(AES_CTR_Encrypt(nullptr, buf, 4, ctx), AES_Err_NIL_Pointer);
  EXPECT_EQ(AES_CTR_Encrypt(buf, nullptr, 4, ctx), AES_Err_NIL_Pointer);
  // A null input or output is reported only when there are bytes to process; zero length succeeds.
  EXPECT_EQ(AES_CTR_Encrypt(nullptr, nullptr, 0, ctx), AES_Err_OK);
  // Marking the context as decrypt-keyed makes counter mode refuse it, since it needs the forward
  // cipher in both directions.
  ctx.Decrypt = true;
  EXPECT_EQ(AES_CTR_Encrypt(buf, buf, 4, ctx), AES_Err_InvalidMode);
}
