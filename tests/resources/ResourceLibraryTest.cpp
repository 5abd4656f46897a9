/*
 * Checks the resource library, which is loaded by name once for the whole suite and shared through
 * a static pointer. Icon strips are checked against their picture format with an 18-byte header
 * and a 26-byte footer. Bitmaps, icon groups with their images, the message table, the version
 * block and an embedded executable stub are read field by field with ByteReader. Lookups by
 * unknown names or numbers must fail. A separate test runs a probe program with no library beside
 * it, with a broken file of that name, and with the real library.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "code/ByteOrder.h"
#include "resources/ResourceLibrary.h"
#include "support/TestSupport.h"

namespace kelvara {
namespace {

namespace fs = std::filesystem;

class ResourceLibraryTest : public ::testing::Test {
 protected:
  // Load's owning pointer is released into the static and deleted in TearDownTestSuite. A null
  // result makes SetUp fail every test with its message.
  static void SetUpTestSuite() { lib = TResourceLibrary::Load(kResourceLibraryName).release(); }
  static void TearDownTestSuite() {
    delete lib;
    lib = nullptr;
  }
  void SetUp() override { ASSERT_NE(lib, nullptr) << "libkvb_res.so not found by name"; }

  // A missing resource is reported as a failure, and an empty TResourceData is returned so the
  // caller's size check fails instead of crashing.
  static TResourceData Get(const std::string& name, uint16_t type) {
    auto r = lib->Find(name, type);
    EXPECT_TRUE(r.has_value()) << name;
    return r.value_or(TResourceData{});
  }

  static TResourceLibrary* lib;
};
TResourceLibrary* ResourceLibraryTest::lib = nullptr;

std::string Lower(std::string s) {
  // The cast to unsigned char keeps tolower defined for bytes above 127.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST_F(ResourceLibraryTest, LoadsByNameAndAnswersVersionInfo) {
  EXPECT_EQ(lib->VersionInfo(), 1);
  EXPECT_EQ(fs::path(lib->Path()).filename(), "libkvb_res.so");
}

TEST_F(ResourceLibraryTest, EveryIconStripIsFoundByLowerCaseNameWithItsSizeAndGeometry) {
  struct Strip {
    const char* name;
    size_t size;
    uint16_t width, height;
  };
  const Strip strips[] = {
      {"ALPHABUTTONS", 48172, 752, 16},       {"ALPHABUTTONSDISABLED", 48172, 752, 16},
      {"JOBWIZARDICONS", 8236, 128, 16},      {"JOBWIZARDICONSDISABLED", 8236, 128, 16},
      {"LARGEICONS", 41004, 320, 32},         {"SMALLICONS", 24620, 192, 32},
      {"STARTBACKUPICON", 4140, 32, 32},      {"STARTBACKUPICONDISABLED", 4140, 32, 32},
      {"TABICONS", 24620, 384, 16},           {"TABICONSDISABLED", 24620, 384, 16},
  };
  for (const Strip& s : strips) {
    SCOPED_TRACE(s.name);
    const TResourceData r = Get(Lower(s.name), RT_RCDATA);
    ASSERT_EQ(r.Size, s.size);
    EXPECT_EQ(r.Language, kLangGerman);
    ByteReader in(r.Data, r.Size);
    EXPECT_EQ(in.U32(), 0x00020000u);  // uncompressed true colour, no colour map
    in.Skip(8);
    EXPECT_EQ(in.U16(), s.width);
    EXPECT_EQ(in.U16(), s.height);
    EXPECT_EQ(in.U8(), 32);  // bits per pixel
    EXPECT_EQ(in.U8(), 8);   // alpha bits, bottom-up rows
    // A strip is a row of square icons: ALPHABUTTONS, 752 by 16, holds 47 of them.
    EXPECT_EQ(s.width % s.height, 0);
    // For example, LARGEICONS gives 18 + 320 * 32 * 4 + 26 = 41004.
    EXPECT_EQ(18u + size_t{s.width} * s.height * 4 + 26u, r.Size);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.Data) + r.Size - 18, 18),
              std::string("TRUEVISION-XFILE.\0", 18));
    // Pictures, not empty cells: every icon has opaque pixels.
    const size_t icons = s.width / s.height;
    for (size_t i = 0; i < icons; ++i) {
      int opaque = 0;
      for (size_t row = 0; row < s.height; ++row) {
        for (size_t x = 0; x < s.height; ++x) {
          // Pixels are 4 bytes in rows of the full strip width after the 18-byte header, and +3
          // selects alpha. For TABICONS (384 by 16), icon 1 at row 0, x 0 gives 18 + 16 * 4 + 3 =
          // 85.
          const size_t at = 18 + (row * s.width + i * s.height + x) * 4 + 3;
          if (r.Data[at] > 128) ++opaque;
        }
      }
      EXPECT_GT(opaque, 10) << "icon " << i;
    }
  }
}

TEST_F(ResourceLibraryTest, EveryBitmapIsAnEightBitPictureOfItsSize) {
  struct Bmp {
    const char* name;
    size_t size;
    int32_t width, height;
  };
  const Bmp bitmaps[] = {
      {"DIALOG_HEADER_FILL", 7904, 200, 38}, {"DIALOG_HEADER_RIGHT", 3892, 85, 38},
      {"HEADERFILL", 16676, 250, 65},        {"HEADERLOGO", 14112, 210, 65},
      {"DROPSHADOW", 3088, 300, 10},         {"JOBWIZARDHEADER", 5868, 75, 75},
  };
  for (const Bmp& b : bitmaps) {
    SCOPED_TRACE(b.name);
    const TResourceData r = Get(Lower(b.name), RT_BITMAP);
    ASSERT_EQ(r.Size, b.size);
    ByteReader in(r.Data, r.Size);
    EXPECT_EQ(in.U32(), 40u);
    EXPECT_EQ(static_cast<int32_t>(in.U32()), b.width);
    EXPECT_EQ(static_cast<int32_t>(in.U32()), b.height);
    EXPECT_EQ(in.U16(), 1);
    EXPECT_EQ(in.U16(), 8);
    EXPECT_EQ(in.U32(), 0u);
    // Rows are padded to a multiple of 4 bytes. For DIALOG_HEADER_RIGHT, width 85 gives stride 88,
    // and 3892 - 40 - 88 * 38 = 508 bytes, which is 127 colours.
    const uint32_t stride = (static_cast<uint32_t>(b.width) + 3) / 4 * 4;
    EXPECT_EQ(in.U32(), stride * static_cast<uint32_t>(b.height));
    // Skips the two 32-bit fields between the image size and the colour count.
    in.Skip(8);
    const uint32_t colours = in.U32();
    EXPECT_EQ(40 + colours * 4 + stride * static_cast<uint32_t>(b.height), r.Size);
  }
  // The same name under another type is not the bitmap.
  EXPECT_FALSE(lib->Find("headerfill", RT_RCDATA).has_value());
  // A name must match in full; a prefix is not enough.
  EXPECT_FALSE(lib->Find("headerfil", RT_BITMAP).has_value());
  // Case does not matter in lookups.
  EXPECT_TRUE(lib->Find("HeaderFill", RT_BITMAP).has_value());
}

TEST_F(ResourceLibraryTest, JobFileIconGroupsListFourImagesThatExist) {
  // Entry i of group g names image g + i, so group 1 uses images 1 to 4 and group 5 uses 5 to 8.
  for (uint16_t group : {1, 5}) {
    SCOPED_TRACE(group);
    const auto r = lib->Find(group, RT_GROUP_ICON);
    ASSERT_TRUE(r.has_value());
    // 62 bytes is the 6-byte header plus four 14-byte entries.
    ASSERT_EQ(r->Size, 62u);
    // "#" followed by digits looks up the same numbered resource as the number itself.
    EXPECT_TRUE(lib->Find("#" + std::to_string(group), RT_GROUP_ICON).has_value());
    ByteReader in(r->Data, r->Size);
    EXPECT_EQ(in.U16(), 0);
    EXPECT_EQ(in.U16(), 1);
    ASSERT_EQ(in.U16(), 4);
    const std::array<std::pair<int, int>, 4> expected = {{{16, 8}, {32, 8}, {16, 32}, {32, 32}}};
    for (int i = 0; i < 4; ++i) {
      const int side = in.U8();
      EXPECT_EQ(in.U8(), side);
      // Skips the colour count and the reserved byte.
      in.Skip(2);
      EXPECT_EQ(in.U16(), 1);
      const int bits = in.U16();
      const uint32_t bytes = in.U32();
      const uint16_t id = in.U16();
      EXPECT_EQ(side, expected[static_cast<size_t>(i)].first);
      EXPECT_EQ(bits, expected[static_cast<size_t>(i)].second);
      EXPECT_EQ(id, group + i);
      const auto image = lib->Find(id, RT_ICON);
      ASSERT_TRUE(image.has_value()) << id;
      EXPECT_EQ(image->Size, bytes);
      ByteReader header(image->Data, image->Size);
      EXPECT_EQ(header.U32(), 40u);
      EXPECT_EQ(header.U32(), static_cast<uint32_t>(side));
      EXPECT_EQ(header.U32(), static_cast<uint32_t>(side * 2));  // colour rows and mask
    }
  }
}

TEST_F(ResourceLibraryTest, MessageTableHoldsTheEventTexts) {
  const auto r = lib->Find(1, RT_MESSAGETABLE);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->Size, 68u);
  EXPECT_EQ(r->Language, kLangNeutral);
  ByteReader in(r->Data, r->Size);
  ASSERT_EQ(in.U32(), 2u);
  std::vector<std::pair<uint32_t, std::string>> texts;
  // Each block is a range from low to high inclusive, with an offset to its first entry from the
  // start of the resource.
  for (int b = 0; b < 2; ++b) {
    const uint32_t low = in.U32(), high = in.U32(), offset = in.U32();
    ByteReader entry(r->Data + offset, r->Size - offset);
    for (uint32_t id = low; id <= high; ++id) {
      const uint16_t length = entry.U16();
      EXPECT_EQ(entry.U16(), 0);  // 8-bit text
      // The entry length counts its own 4 header bytes.
      std::string text(length - 4u, '\0');
      entry.Bytes(text.data(), text.size());
      // Building from c_str cuts the text at its first zero, which drops any padding.
      texts.emplace_back(id, text.c_str());
    }
  }
  const std::vector<std::pair<uint32_t, std::string>> expected = {
      {1, "Success"}, {2, "Failure"}, {0x1000, "%1"}, {0x1001, "%1"}};
  EXPECT_EQ(texts, expected);
}

TEST_F(ResourceLibraryTest, VersionBlockNamesTheLibrary) {
  const auto r = lib->Find(1, RT_VERSION);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->Size, 800u);
  ByteReader in(r->Data, r->Size);
  // The first field is the total length, which must equal the resource size; the second is the
  // length of the fixed part.
  EXPECT_EQ(in.U16(), 800);
  EXPECT_EQ(in.U16(), 52);
  // Each ASCII character is followed by a zero byte, so the text can be searched for as
  // little-endian UTF-16 in the raw block.
  auto utf16 = [](const std::string& s) {
    std::string out;
    for (char c : s) {
      out += c;
      out += '\0';
    }
    return out;
  };
  const std::string block(reinterpret_cast<const char*>(r->Data), r->Size);
  // The key starts after the three 16-bit header fields.
  EXPECT_EQ(block.find(utf16("VS_VERSION_INFO")), 6u);
  const size_t fixed = 40;  // header 6 + key 32 + padding 2
  ByteReader f(r->Data + fixed, 52);
  EXPECT_EQ(f.U32(), 0xFEEF04BDu);
  f.Skip(4);
  EXPECT_EQ(f.U32(), 0x00010000u);  // 1.0
  EXPECT_EQ(f.U32(), 0x00000001u);  // .0.1
  for (const char* text : {"KelvaraBackup Resource Library", "kvb_res.dll", "KelvaraBackup",
                           "1.0.0.1", "InternalName", "OriginalFilename"}) {
    EXPECT_NE(block.find(utf16(text)), std::string::npos) << text;
  }
}

TEST_F(ResourceLibraryTest, StubExtractsByteForByteAsTheProgramItWasBuiltFrom) {
  const TResourceData r = Get("kvbextract", RT_RCDATA);
  const std::string shipped = test::ReadFile(KVB_STUB_SOURCE);
  ASSERT_GT(shipped.size(), 4u);
  test::TempDir dir;
  // The stub is stored as RCDATA and written out to a file, then compared byte for byte with the
  // built program.
  test::WriteFile(dir / "kvbextract", std::string(r.View()));
  const std::string extracted = test::ReadFile(dir / "kvbextract");
  EXPECT_EQ(extracted.size(), shipped.size());
  EXPECT_TRUE(extracted == shipped) << "stub differs from " << KVB_STUB_SOURCE;
  EXPECT_EQ(extracted.substr(0, 4), "\x7f" "ELF");
}

TEST_F(ResourceLibraryTest, UnknownNamesAndNumbersAreNotFound) {
  EXPECT_FALSE(lib->Find("nosuchresource", RT_RCDATA).has_value());
  EXPECT_FALSE(lib->Find("", RT_RCDATA).has_value());
  // "#" with no digits, digits followed by other characters, and a number above 16 bits are not
  // taken as numbers.
  EXPECT_FALSE(lib->Find("#", RT_GROUP_ICON).has_value());
  EXPECT_FALSE(lib->Find("#1x", RT_GROUP_ICON).has_value());
  EXPECT_FALSE(lib->Find("#70000", RT_GROUP_ICON).has_value());
  EXPECT_FALSE(lib->Find(2, RT_GROUP_ICON).has_value());
  // Groups 1 and 5 use images 1 to 8, so 9 is outside them.
  EXPECT_FALSE(lib->Find(9, RT_ICON).has_value());
}

struct RunResult {
  int exitCode = -1;
  std::string output;
};

RunResult RunProgram(const fs::path& program) {
  // A clean search path: only the program's own folder can supply the library.
  const std::string cmd = "env -u LD_LIBRARY_PATH '" + program.string() + "' 2>&1";
  RunResult result;
  FILE* pipe = popen(cmd.c_str(), "r");
  if (!pipe) return result;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, pipe)) result.output.append(buf, n);
  const int status = pclose(pipe);
  // exitCode stays -1 when popen fails or the program did not exit normally.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

TEST(ResourceLibraryStartup, ProgramWithoutTheLibraryStopsWithTheMessage) {
  test::TempDir dir;
  const fs::path probe = dir / "kvb_res_probe";
  // The probe runs from a fresh folder, so only files placed beside it can serve as the library.
  fs::copy_file(KVB_RES_PROBE, probe);

  RunResult missing = RunProgram(probe);
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_EQ(missing.output, std::string(kResourceLibraryLoadError) + "\n");

  // A file of that name that is no library is as good as none.
  test::WriteFile(dir / kResourceLibraryName, "not a library");
  RunResult broken = RunProgram(probe);
  EXPECT_EQ(broken.exitCode, 1);
  EXPECT_EQ(broken.output, std::string(kResourceLibraryLoadError) + "\n");

  // Beside the program it is found by name.
  fs::remove(dir / kResourceLibraryName);
  // The copy of the library is taken from the path of the one that Load finds by name.
  const auto built = TResourceLibrary::Load(kResourceLibraryName);
  ASSERT_NE(built, nullptr);
  fs::copy_file(built->Path(), dir / kResourceLibraryName);
  RunResult found = RunProgram(probe);
  EXPECT_EQ(found.exitCode, 0) << found.output;
  EXPECT_EQ(found.output, "VersionInfo 1\n");
}

}  // namespace
}  // namespace kelvara
