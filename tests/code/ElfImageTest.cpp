// Where an ELF image ends: the exact size of real programs and libraries, the same with data
// appended (the self-extracting archive case), both byte orders and classes, and damaged or
// foreign files refused with code 101 instead of read past their end.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "code/ElfImage.h"
#include "code/KelvaraErrors.h"
#include "support/TestSupport.h"

using namespace kelvara;
namespace fs = std::filesystem;

namespace {

bool IsElf(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return false;
  std::string head = test::ReadFile(p).substr(0, 4);
  return head == "\x7f" "ELF";
}

std::vector<fs::path> RealElfFiles() {
  std::vector<fs::path> found;
  for (const char* name : {"/usr/bin/ls", "/usr/bin/cat", "/usr/bin/env", "/usr/bin/cmake",
                           "/usr/bin/sqlite3", "/usr/lib/x86_64-linux-gnu/libc.so.6",
                           "/usr/lib/x86_64-linux-gnu/libz.so.1", "/proc/self/exe"}) {
    std::error_code ec;
    fs::path p = fs::canonical(name, ec);
    if (!ec && IsElf(p)) found.push_back(p);
  }
  return found;
}

int32_t ElfCodeOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const EKelvaraException& e) {
    return e.Code();
  }
  return 0;
}

// Big-endian field writer for the synthetic 32-bit image.
void PutBE(std::string& s, size_t at, uint64_t v, size_t width) {
  for (size_t i = 0; i < width; ++i) s[at + i] = static_cast<char>(v >> (8 * (width - 1 - i)));
}

}  // namespace

TEST(ElfImage, EndIsTheExactSizeOfRealProgramsAndLibraries) {
  std::vector<fs::path> files = RealElfFiles();
  ASSERT_GE(files.size(), 3u);
  for (const fs::path& p : files) {
    SCOPED_TRACE(p.string());
    EXPECT_EQ(ElfImageEnd(p), fs::file_size(p));
    std::string bytes = test::ReadFile(p);
    EXPECT_EQ(ElfImageEnd(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
              bytes.size());
  }
}

TEST(ElfImage, AppendedDataIsNotPartOfTheImage) {
  test::TempDir dir;
  std::string stub = test::ReadFile("/usr/bin/env");
  test::WriteFile(dir / "sfx", stub + std::string(100000, 'A') + "<<KELVARA>>");
  EXPECT_EQ(ElfImageEnd(dir / "sfx"), stub.size());
}

TEST(ElfImage, BigEndian32BitImageCountsSectionsButNotNoBitsOnes) {
  std::string elf(400, '\0');
  elf.replace(0, 4, "\x7f" "ELF");
  elf[4] = 1;  // 32-bit
  elf[5] = 2;  // big-endian
  PutBE(elf, 32, 200, 4);  // e_shoff
  PutBE(elf, 40, 52, 2);   // e_ehsize
  PutBE(elf, 46, 40, 2);   // e_shentsize
  PutBE(elf, 48, 3, 2);    // e_shnum
  // Section 1: PROGBITS at 100, 250 bytes -> ends at 350, past the table's end (320).
  PutBE(elf, 240 + 4, 1, 4);
  PutBE(elf, 240 + 16, 100, 4);
  PutBE(elf, 240 + 20, 250, 4);
  // Section 2: NOBITS claiming far more than the file holds: occupies no file bytes.
  PutBE(elf, 280 + 4, 8, 4);
  PutBE(elf, 280 + 16, 300, 4);
  PutBE(elf, 280 + 20, 0x10000000, 4);
  EXPECT_EQ(ElfImageEnd(reinterpret_cast<const uint8_t*>(elf.data()), elf.size()), 350u);
}

TEST(ElfImage, ForeignShortAndDamagedFilesGiveCode101) {
  std::string real = test::ReadFile("/usr/bin/env");
  auto end = [](const std::string& s) {
    return [s] { ElfImageEnd(reinterpret_cast<const uint8_t*>(s.data()), s.size()); };
  };
  EXPECT_EQ(ElfCodeOf(end("#!/bin/sh\necho hi\n")), kErrCorruptArchive);
  EXPECT_EQ(ElfCodeOf(end("\x7f" "EL")), kErrCorruptArchive);
  EXPECT_EQ(ElfCodeOf(end(real.substr(0, real.size() / 2))), kErrCorruptArchive);  // tables cut off
  std::string badTable = real;
  for (int i = 40; i < 48; ++i) badTable[i] = '\xff';  // e_shoff far past the end
  EXPECT_EQ(ElfCodeOf(end(badTable)), kErrCorruptArchive);
  EXPECT_EQ(ElfCodeOf([] { ElfImageEnd(fs::path("/nonexistent/kvbextract")); }), kErrArchiveOpen);
}
