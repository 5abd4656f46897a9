// An archive file against the catalogue row that names it: the identity both hold survives
// registration, any difference in series, sequence, type or creation date tells another archive
// apart, and a file that holds no archive header has no identity.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "code/KelvaraErrors.h"
#include "code/KelvaraStorage.h"
#include "server/ArchiveIdentity.h"
#include "server/KelvaraDatabase.h"
#include "support/TestSupport.h"

namespace kelvara {
namespace {

namespace fs = std::filesystem;

// The series bytes run 0xA0 to 0xAF, which is why the expected mismatch text spells the series as
// A0A1…AF. The extra 0.3 ms is below what that text prints (10:00:01.234), so the date comparison
// must tolerate sub-millisecond parts.
TKelvaraArchiveHeader IdentityTestHeader() {
  TKelvaraArchiveHeader h;
  for (size_t i = 0; i < h.ArchiveID.BackupID.size(); ++i)
    h.ArchiveID.BackupID[i] = static_cast<uint8_t>(0xA0 + i);
  h.ArchiveID.Sequence = 3;
  h.Flags = ArchiveFlagDeduplicated;
  h.CreationDate = EncodeDateTime(2026, 3, 5, 10, 0, 1, 234) + 0.3 / kMSecsPerDay;
  h.BackupName = "Docs";
  h.UserName = "alice";
  return h;
}

// A whole archive of no folders and no files under `header`.
void WriteEmptyArchive(const fs::path& file, const TKelvaraArchiveHeader& header) {
  // The header, an empty content descriptor and the end block, written in that order, make the
  // smallest complete archive that ReadArchiveIdentity can accept.
  TKelvaraLocalStorageInterface out;
  out.CreateNew(file.string());
  header.WriteToStorage(out);
  TKelvaraArchiveContentDescriptor content;
  content.WriteToStorage(out);
  TKelvaraArchiveEndOfArchiveBlock end;
  end.WriteToStorage(out);
  out.Close();
}

TEST(ArchiveIdentity, AHeaderAndTheRowItsRegistrationWroteNameTheSameArchive) {
  test::TempDir dir;
  TKelvaraStorageDatabase db(dir.path());
  db.OpenUserIndex("alice");
  const fs::path file = dir.path() / "alice" / "Docs 20260305.kvb";
  const TKelvaraArchiveHeader header = IdentityTestHeader();
  WriteEmptyArchive(file, header);
  // The returned row id is used below to read the identity straight from the catalogue's columns
  // rather than through GetArchive.
  const int64_t row = db.AddArchive("alice", file, header.CreationDate + 30);

  const auto fromFile = ReadArchiveIdentity(file);
  ASSERT_TRUE(fromFile.has_value());
  TKelvaraArchiveDescriptor listed;
  ASSERT_TRUE(db.GetArchive("alice", header.ArchiveID, listed));
  // An empty mismatch text means every compared field agrees.
  EXPECT_EQ(ArchiveIdentityMismatch(*fromFile, IdentityOfRow(listed)), "");
  auto columns = db.Catalogue().Query(
      std::string("select ") + kArchiveIdentityColumns + " from archives where id=?", {row});
  // The field getters follow the order of kArchiveIdentityColumns (string, integer, integer,
  // double), so reordering that constant breaks this read.
  const TArchiveIdentity fromColumns =
      IdentityOfRow(columns.FieldAsString(0), columns.FieldAsInteger(1),
                    columns.FieldAsInteger(2), columns.FieldAsDouble(3));
  EXPECT_TRUE(SameArchive(*fromFile, fromColumns));
  EXPECT_TRUE(SameArchive(IdentityOfHeader(header), fromColumns));
}

TEST(ArchiveIdentity, EachFieldBothHoldTellsAnotherArchiveApart) {
  // The "row" side stays the unchanged header for every case, so only the file side varies.
  const TArchiveIdentity row = IdentityOfHeader(IdentityTestHeader());
  struct Case {
    const char* what;
    void (*change)(TKelvaraArchiveHeader&);
    bool same;
  };
  // The date cases bound the tolerance: 0.3 + 0.6 = 0.9 ms still matches, while 0.3 + 2 = 2.3 ms
  // does not, and NaN never equals anything.
  const Case cases[] = {
      {"nothing", [](TKelvaraArchiveHeader&) {}, true},
      {"the name and the user, which the row does not compare",
       [](TKelvaraArchiveHeader& h) {
         h.BackupName = "Other";
         h.UserName = "bob";
       },
       true},
      {"the date, by less than a millisecond",
       [](TKelvaraArchiveHeader& h) { h.CreationDate += 0.6 / kMSecsPerDay; }, true},
      {"one byte of the series", [](TKelvaraArchiveHeader& h) { h.ArchiveID.BackupID[15] ^= 1; },
       false},
      {"the sequence", [](TKelvaraArchiveHeader& h) { h.ArchiveID.Sequence = 1; }, false},
      {"the type", [](TKelvaraArchiveHeader& h) { h.Flags = 0; }, false},
      {"the date, by two milliseconds",
       [](TKelvaraArchiveHeader& h) { h.CreationDate += 2.0 / kMSecsPerDay; }, false},
      {"the date, to one that is not a number",
       [](TKelvaraArchiveHeader& h) { h.CreationDate = std::nan(""); }, false},
  };
  // Each case starts from a fresh header, so one case's change never carries into the next.
  for (const Case& c : cases) {
    TKelvaraArchiveHeader h = IdentityTestHeader();
    c.change(h);
    const TArchiveIdentity file = IdentityOfHeader(h);
    EXPECT_EQ(SameArchive(file, row), c.same) << c.what;
    const std::string text = ArchiveIdentityMismatch(file, row);
    if (c.same) {
      EXPECT_EQ(text, "") << c.what;
    } else {
      // Both identities, so the log shows what the file holds instead.
      EXPECT_NE(text.find("its header names series "), std::string::npos) << c.what << ": " << text;
      // The row half of the text is the same for every case because the row identity never
      // changes; only the header half reflects the altered field.
      EXPECT_NE(text.find("its catalogue row series A0A1A2A3A4A5A6A7A8A9AAABACADAEAF, sequence 3, "
                          "deduplicated, created 2026-03-05 10:00:01.234"),
                std::string::npos)
          << c.what << ": " << text;
    }
  }
}

TEST(ArchiveIdentity, AFileWithoutAnArchiveHeaderHasNoIdentity) {
  test::TempDir dir;
  const fs::path whole = dir.path() / "whole.kvb";
  WriteEmptyArchive(whole, IdentityTestHeader());
  const std::string bytes = test::ReadFile(whole);
  struct Case {
    const char* what;
    std::string content;
  };
  // The magic occupies the first 11 bytes: both magic cases replace exactly those and keep the
  // rest of a valid archive, so only the magic check rejects them.
  const Case cases[] = {
      {"an empty file", ""},
      {"a header cut short", bytes.substr(0, kArchiveHeaderSize - 1)},
      {"a zeroed magic", std::string(11, '\0') + bytes.substr(11)},
      {"another magic", "<<KELVARB>>" + bytes.substr(11)},
  };
  // Every case overwrites the same path, so no earlier content can leak into a later case.
  for (const Case& c : cases) {
    const fs::path file = dir.path() / "damaged.kvb";
    test::WriteFile(file, c.content);
    EXPECT_FALSE(ReadArchiveIdentity(file).has_value()) << c.what;
  }
  // The header alone is enough; what follows it is not the identity's business.
  test::WriteFile(dir.path() / "head.kvb", bytes.substr(0, kArchiveHeaderSize));
  const auto head = ReadArchiveIdentity(dir.path() / "head.kvb");
  ASSERT_TRUE(head.has_value());
  EXPECT_TRUE(SameArchive(*head, IdentityOfHeader(IdentityTestHeader())));
  // A file that cannot be opened throws kErrArchiveOpen instead of returning an empty optional.
  // Callers can therefore tell an unreadable path from a file that holds no archive.
  try {
    ReadArchiveIdentity(dir.path() / "missing.kvb");
    ADD_FAILURE() << "a missing file has no header to read";
  } catch (const EKelvaraException& e) {
    EXPECT_EQ(e.Code(), kErrArchiveOpen);
  }
}

}  // namespace
}  // namespace kelvara
