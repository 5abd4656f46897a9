// Binary archive records, the storage interface, the archive reader and the crypto buffer:
// record sizes and byte positions as the format fixes them, a whole archive of a small tree
// written and read back (plain, encrypted, behind an extractor stub), and damaged archives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "code/DCPsha1.h"
#include "code/DCPtwofish.h"
#include "code/KelvaraStorage.h"
#include "code/crc32.h"
#include "code/fastMd5.h"
#include "support/TestSupport.h"

using namespace kelvara;
using kelvara::test::TempDir;

namespace {

// Encodes one record into a fresh ByteWriter and returns its bytes, so sizes and byte positions
// can be checked directly.
std::vector<uint8_t> Encoded(const auto& record) {
  ByteWriter w;
  record.Encode(w);
  return w.Take();
}

// Reads the little-endian Int32 that starts at byte offset `at`.
int32_t ReadI32At(const std::string& bytes, size_t at) {
  ByteReader r(bytes.data() + at, 4);
  return r.I32();
}

int64_t ReadI64At(const std::string& bytes, size_t at) {
  ByteReader r(bytes.data() + at, 8);
  return r.I64();
}

// Runs f and returns the code of the EKelvaraException it throws, or 0 if it throws none. Other
// exception types pass through and fail the test.
template <class F>
int32_t CodeOf(F&& f) {
  try {
    f();
  } catch (const EKelvaraException& e) {
    return e.Code();
  }
  return 0;
}

// Runs f and returns the text of the EKelvaraException it throws, or an empty string if it throws
// none.
template <class F>
std::string MessageOf(F&& f) {
  try {
    f();
  } catch (const EKelvaraException& e) {
    return e.what();
  }
  return "";
}

// ---------------------------------------------------------------------------------------------
// Records

TEST(ArchiveRecords, HeaderIs4399BytesWithFieldsAtTheirOffsetsAndRoundTrips) {
  TKelvaraArchiveHeader h;
  h.Flags = ArchiveFlagEncrypted | ArchiveFlagDeduplicated;
  for (size_t i = 0; i < 16; ++i) h.ArchiveID.BackupID[i] = static_cast<uint8_t>(i * 7 + 1);
  h.ArchiveID.Sequence = 42;
  h.CreationDate = EncodeDateTime(2024, 2, 29, 13, 14, 15, 16);
  h.BackupName = "Wöchentliche Sicherung";
  h.UserName = "ann";
  std::vector<uint8_t> bytes = Encoded(h);
  ASSERT_EQ(bytes.size(), kArchiveHeaderSize);
  ASSERT_EQ(bytes.size(), 4399u);
  // Layout checked below: 11 magic bytes, Version 1000 at 11 (0x03E8 gives E8 03), Flags at 15
  // (the two flags give low byte 0x42), and the 16-byte BackupID at 19 (its first byte is 0*7+1).
  // Sequence sits at 35, then 12 bytes up to 47 for Sequence and date. BackupName is 4096 bytes at
  // 47, reaching 4143, and UserName is 256 bytes at 4143, reaching 4399.
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 11), "<<KELVARA>>");
  EXPECT_EQ(bytes[11], 0xE8);  // 1000 little-endian
  EXPECT_EQ(bytes[12], 0x03);
  EXPECT_EQ(bytes[15], 0x42);
  EXPECT_EQ(bytes[19], 1);     // identifier
  EXPECT_EQ(bytes[35], 42);    // sequence
  EXPECT_EQ(bytes[47], 'W');   // BackupName
  EXPECT_EQ(bytes[4143], 'a'); // UserName

  TKelvaraArchiveHeader back;
  ByteReader r(bytes.data(), bytes.size());
  // Decoding must consume exactly the 4399 bytes and restore every field.
  back.Decode(r);
  EXPECT_EQ(r.Remaining(), 0u);
  EXPECT_EQ(back.Magic, "<<KELVARA>>");
  EXPECT_EQ(back.Version, 1000);
  EXPECT_EQ(back.Flags, h.Flags);
  EXPECT_TRUE(SameArchiveID(back.ArchiveID, h.ArchiveID));
  EXPECT_EQ(back.CreationDate, h.CreationDate);
  EXPECT_EQ(back.BackupName, h.BackupName);
  EXPECT_EQ(back.UserName, h.UserName);
}

TEST(ArchiveRecords, OverlongHeaderTextsAreCutOnCharacterBoundaryKeepingTheirTerminator) {
  TKelvaraArchiveHeader h;
  // BackupName holds at most 4095 text bytes plus its terminator. The 4094 x's fill bytes 0 to
  // 4093, and the two-byte é would take 4094 and 4095, leaving no room for the terminator. So é
  // and everything after it are dropped.
  h.BackupName = std::string(4094, 'x') + "é" + "tail";  // the 2-byte é would straddle 4095
  h.UserName = std::string(300, 'u');
  std::vector<uint8_t> bytes = Encoded(h);
  ASSERT_EQ(bytes.size(), 4399u);
  EXPECT_EQ(bytes[47 + 4094], 0);  // é did not fit whole, so it is left out
  EXPECT_EQ(bytes[47 + 4095], 0);
  // UserName's 256-byte field keeps 255 of the 300 u's and a terminator at 255.
  EXPECT_EQ(bytes[4143 + 254], 'u');
  EXPECT_EQ(bytes[4143 + 255], 0);
  TKelvaraArchiveHeader back;
  ByteReader r(bytes.data(), bytes.size());
  back.Decode(r);
  EXPECT_EQ(back.BackupName, std::string(4094, 'x'));
  EXPECT_EQ(back.UserName, std::string(255, 'u'));
}

TEST(ArchiveRecords, ContentOffsetAndEndRecordsHaveTheirFixedSizesAndBytes) {
  TKelvaraArchiveContentDescriptor c;
  c.FolderCount = 2;
  c.FileCount = 0x01020304;
  std::vector<uint8_t> content = Encoded(c);
  // 11 tag bytes, then FolderCount at 11 and FileCount at 15. 0x01020304 stored little-endian puts
  // 4 at 15 and 1 at 18.
  ASSERT_EQ(content.size(), 19u);
  EXPECT_EQ(std::string(content.begin(), content.begin() + 11), "<<CONTENT>>");
  EXPECT_EQ(content[11], 2);
  EXPECT_EQ(content[15], 4);
  EXPECT_EQ(content[18], 1);

  TKelvaraArchiveOffsetDescriptor o;
  o.ItemID = 9;
  o.ArcOffset = 0x0000000100000002LL;
  o.CompressedSize = 3;
  o.StreamSize = 4;
  o.FileMD5.fill(0xAB);
  std::vector<uint8_t> offset = Encoded(o);
  // ItemID at 0, ArcOffset as 8 bytes at 4 (0x0000000100000002 puts 2 at 4 and 1 at 8),
  // CompressedSize at 12, StreamSize at 20 and the 16-byte MD5 at 28, giving 44.
  ASSERT_EQ(offset.size(), 44u);
  EXPECT_EQ(offset[4], 2);
  EXPECT_EQ(offset[8], 1);
  EXPECT_EQ(offset[12], 3);
  EXPECT_EQ(offset[20], 4);
  EXPECT_EQ(offset[28], 0xAB);
  TKelvaraArchiveOffsetDescriptor oBack;
  ByteReader ro(offset.data(), offset.size());
  oBack.Decode(ro);
  EXPECT_EQ(oBack.ItemID, 9);
  EXPECT_EQ(oBack.ArcOffset, o.ArcOffset);
  EXPECT_EQ(oBack.CompressedSize, 3);
  EXPECT_EQ(oBack.StreamSize, 4);
  EXPECT_EQ(oBack.FileMD5, o.FileMD5);

  TKelvaraArchiveEndOfArchiveBlock e;
  e.OffsetCount = 5;
  std::vector<uint8_t> end = Encoded(e);
  // OffsetCount as an Int32, then a length byte of 7 and the seven characters of <<EOA>>: 4 + 1 +
  // 7 = 12.
  const uint8_t expected[12] = {5, 0, 0, 0, 7, '<', '<', 'E', 'O', 'A', '>', '>'};
  ASSERT_EQ(end.size(), 12u);
  EXPECT_EQ(std::memcmp(end.data(), expected, 12), 0);
}

TEST(ArchiveRecords, DamagedTagsAndCountsAreCorruptArchiveErrors) {
  TKelvaraArchiveContentDescriptor c;
  std::vector<uint8_t> content = Encoded(c);
  // Byte 3 lies inside the <<CONTENT>> tag.
  content[3] = 'X';
  EXPECT_EQ(MessageOf([&] {
              ByteReader r(content.data(), content.size());
              c.Decode(r);
            }),
            "Invalid/Corrupted Archive, content header mismatch");
  content = Encoded(c);
  content[14] = 0x80;  // FolderCount negative
  EXPECT_EQ(CodeOf([&] {
              ByteReader r(content.data(), content.size());
              c.Decode(r);
            }),
            101);

  TKelvaraArchiveEndOfArchiveBlock e;
  // Byte 4 is the text length and bytes 6 and 11 are tag characters. Flipping bit 0x20 in any of
  // them must give code 101 with the end-of-file message.
  for (size_t at : {4u, 6u, 11u}) {
    std::vector<uint8_t> end = Encoded(e);
    end[at] ^= 0x20;
    ByteReader r(end.data(), end.size());
    try {
      e.Decode(r);
      ADD_FAILURE() << "byte " << at;
    } catch (const EKelvaraException& x) {
      EXPECT_EQ(x.Code(), 101);
      EXPECT_STREQ(x.what(), "corrupted archive, unexpected end of file.");
    }
  }
}

TEST(ArchiveRecords, FolderRecordIs12BytesPlusTwicePathAndRoundTripsWideText) {
  TKelvaraArchiveFolderDescriptor f;
  f.ItemID = 3;
  f.Path = "/home/zoë/Документы";  // 19 UTF-16 characters
  std::vector<uint8_t> bytes = Encoded(f);
  // ItemID and path length take 8 bytes and the description length 4 more. The path takes 2 bytes
  // per UTF-16 unit: "/home/" 6 + "zoë" 3 + "/" 1 + 9 Cyrillic letters = 19.
  EXPECT_EQ(bytes.size(), 12u + 2 * 19);
  EXPECT_EQ(bytes[4], 19);              // length in UTF-16 characters
  // ë is unit 8 of the path, so its bytes start at 8 + 2 * 8. U+00EB gives EB 00.
  EXPECT_EQ(bytes[8 + 2 * 8], 0xEB);    // ë as UTF-16LE
  EXPECT_EQ(bytes[8 + 2 * 8 + 1], 0x00);

  f.Description = "Desktop files";
  bytes = Encoded(f);
  TKelvaraArchiveFolderDescriptor back;
  ByteReader r(bytes.data(), bytes.size());
  back.Decode(r);
  EXPECT_EQ(r.Remaining(), 0u);
  EXPECT_EQ(back.ItemID, 3);
  EXPECT_EQ(back.Path, f.Path);
  EXPECT_EQ(back.Description, f.Description);
}

TEST(ArchiveRecords, FileRecordIs76BytesPlusNameKeepsLowFlagByteAndRoundTrips) {
  TKelvaraArchiveFileDescriptor d;
  d.ItemID = 11;
  d.SequenceNr = 2;
  d.FolderID = 1;
  d.Flags = FileFlagSelected | FileFlagDirectory;  // 0x401
  d.FileSize = 5000000000LL;
  d.CompressedSize = 77;
  for (size_t i = 0; i < 16; ++i) d.FileMD5[i] = static_cast<uint8_t>(i);
  d.ArcOffset = 4418;
  d.CreationDate = EncodeDateTime(2000, 1, 2, 3, 4, 5);
  d.LastModified = EncodeDateTime(2023, 12, 31, 23, 59, 59, 500);
  d.FileName = "日本語😀.txt";  // the emoji takes two UTF-16 units: 3 + 2 + 4 = 9
  std::vector<uint8_t> bytes = Encoded(d);
  // The name "日本語😀.txt" is 9 units. The fixed part holds ItemID 0, SequenceNr 4, FolderID 8, Flags
  // 12, FileSize 16, CompressedSize 24, the MD5 at 32 to 47, ArcOffset 48 and the name length 72.
  // The name starts at 76.
  ASSERT_EQ(bytes.size(), 76u + 2 * 9);
  std::string s(bytes.begin(), bytes.end());
  EXPECT_EQ(ReadI32At(s, 0), 11);
  EXPECT_EQ(ReadI32At(s, 4), 2);
  EXPECT_EQ(ReadI32At(s, 8), 1);
  // In memory the flags are 0x401, but only 0x01 reaches the record: the selected flag is not
  // written.
  EXPECT_EQ(ReadI32At(s, 12), 0x01);
  EXPECT_EQ(ReadI64At(s, 16), 5000000000LL);
  EXPECT_EQ(ReadI64At(s, 24), 77);
  EXPECT_EQ(bytes[32 + 15], 15);
  EXPECT_EQ(ReadI64At(s, 48), 4418);
  EXPECT_EQ(ReadI32At(s, 72), 9);

  TKelvaraArchiveFileDescriptor back;
  ByteReader r(bytes.data(), bytes.size());
  back.Decode(r);
  EXPECT_EQ(r.Remaining(), 0u);
  EXPECT_EQ(back.Flags, 0x01);
  EXPECT_EQ(back.ItemID, d.ItemID);

  // Permission bits ride in bits 16-27, clear of the in-memory flags; a reader that keeps only
  // the low byte still sees the same flags.
  d.Flags = FileFlagSelected | FileFlagSelfExtractorCompress | FileFlagCompressed |
            FileModeToFlags(01755);
  bytes = Encoded(d);
  s.assign(bytes.begin(), bytes.end());
  EXPECT_EQ(ReadI32At(s, 12), FileFlagCompressed | (03755 << 16));  // with the marker
  EXPECT_EQ(ReadI32At(s, 12) & 0xFF, FileFlagCompressed);
  ByteReader again(bytes.data(), bytes.size());
  back.Decode(again);
  EXPECT_EQ(FileModeOfFlags(back.Flags), 01755u);
  EXPECT_EQ(FileModeToFlags(04755), FileModeToFlags(0755));  // never setuid or setgid
  EXPECT_TRUE(HasFileMode(back.Flags));
  // A mode of 0000 is carried as such, told apart from a record that carries none.
  d.Flags = FileModeToFlags(0);
  bytes = Encoded(d);
  ByteReader zero(bytes.data(), bytes.size());
  back.Decode(zero);
  EXPECT_TRUE(HasFileMode(back.Flags));
  EXPECT_EQ(FileModeOfFlags(back.Flags), 0u);
  EXPECT_FALSE(HasFileMode(FileFlagReadOnly));
  EXPECT_EQ(back.SequenceNr, d.SequenceNr);
  EXPECT_EQ(back.FolderID, d.FolderID);
  EXPECT_EQ(back.FileSize, d.FileSize);
  EXPECT_EQ(back.CompressedSize, d.CompressedSize);
  EXPECT_EQ(back.FileMD5, d.FileMD5);
  EXPECT_EQ(back.ArcOffset, d.ArcOffset);
  EXPECT_EQ(back.CreationDate, d.CreationDate);
  EXPECT_EQ(back.LastModified, d.LastModified);
  EXPECT_EQ(back.FileName, d.FileName);
}

TEST(ArchiveRecords, NamesBeyondTheirRecordAreCutOnCharacterBoundariesNotOverflowed) {
  // 4094 ASCII characters and an emoji: the emoji's pair would end at unit 4096, so it goes.
  TKelvaraArchiveFileDescriptor d;
  // Names are limited to 4095 units, and the emoji's pair at units 4094 and 4095 would make 4096.
  // So the emoji and "more" are dropped, leaving 4094 units.
  d.FileName = std::string(4094, 'n') + "😀" + "more";
  std::vector<uint8_t> bytes = Encoded(d);
  ASSERT_EQ(bytes.size(), 76u + 2 * 4094);
  TKelvaraArchiveFileDescriptor back;
  ByteReader r(bytes.data(), bytes.size());
  back.Decode(r);
  EXPECT_EQ(back.FileName, std::string(4094, 'n'));

  TKelvaraArchiveFolderDescriptor f;
  // The path is cut to 4095 units. The description's 4094 d's and the two-byte ü would make 4096
  // bytes, so ü is dropped. Descriptions are stored at one byte per byte, hence 12 + 2*4095 +
  // 4094.
  f.Path = std::string(5000, 'p');
  f.Description = std::string(4094, 'd') + "ü";
  bytes = Encoded(f);
  ASSERT_EQ(bytes.size(), 12u + 2 * 4095 + 4094);
  TKelvaraArchiveFolderDescriptor fBack;
  ByteReader rf(bytes.data(), bytes.size());
  fBack.Decode(rf);
  EXPECT_EQ(fBack.Path, std::string(4095, 'p'));
  EXPECT_EQ(fBack.Description, std::string(4094, 'd'));

  // 8-bit text that is not UTF-8 is cut at the limit itself.
  f.Path.clear();
  f.Description = std::string(5000, '\x80');
  EXPECT_EQ(Encoded(f).size(), 12u + 4095);
}

TEST(ArchiveRecords, NameLengthsOutsideTheirLimitAreCorruptArchiveErrors) {
  TKelvaraArchiveFileDescriptor d;
  d.FileName = "a";
  // Each bad length is written little-endian into the name length at bytes 72 to 75. 4096 is one
  // past the limit, -1 is negative and 0x7FFFFFFF is far beyond the record, and each must give
  // code 101.
  for (int32_t bad : {4096, -1, 0x7FFFFFFF}) {
    ByteWriter w;
    d.Encode(w);
    std::vector<uint8_t> bytes = w.Take();
    bytes[72] = static_cast<uint8_t>(bad);
    bytes[73] = static_cast<uint8_t>(bad >> 8);
    bytes[74] = static_cast<uint8_t>(bad >> 16);
    bytes[75] = static_cast<uint8_t>(bad >> 24);
    EXPECT_EQ(CodeOf([&] {
                ByteReader r(bytes.data(), bytes.size());
                d.Decode(r);
              }),
              101)
        << bad;
  }
  TKelvaraArchiveFolderDescriptor f;
  std::vector<uint8_t> bytes = Encoded(f);
  // With an empty path, the description length lies at bytes 8 to 11, so byte 11 is its high byte.
  bytes[11] = 0x80;  // description length negative
  EXPECT_EQ(CodeOf([&] {
              ByteReader r(bytes.data(), bytes.size());
              f.Decode(r);
            }),
            101);
}

TEST(ArchiveRecords, NamesThatAreNotValidUtf8SurviveTheRecord) {
  TKelvaraArchiveFileDescriptor d;
  // The explicit length 11 keeps every byte: a stray 0xFF, a lead byte 0xC3 with no follower, and
  // a three-byte sequence cut after two bytes. The round trip through UTF-16 units must restore
  // them byte for byte.
  d.FileName = std::string("bad\xFF\xC3name\xE2\x82", 11);  // stray bytes, cut sequences
  std::vector<uint8_t> bytes = Encoded(d);
  TKelvaraArchiveFileDescriptor back;
  ByteReader r(bytes.data(), bytes.size());
  back.Decode(r);
  EXPECT_EQ(back.FileName, d.FileName);
}

// ---------------------------------------------------------------------------------------------
// Lists and descriptors

TEST(ArchiveLists, OffsetDescriptorsStaySortedAndRejectDuplicatesAndForeignItems) {
  TKelvaraArchiveOffsetDescriptors list;
  // Added out of order, the ids come back sorted by ItemID.
  for (int32_t id : {5, 1, 3}) {
    auto o = std::make_unique<TKelvaraArchiveOffsetDescriptor>();
    o->ItemID = id;
    list.Add(std::move(o));
  }
  ASSERT_EQ(list.Count(), 3);
  EXPECT_EQ(list.GetItem(0)->ItemID, 1);
  EXPECT_EQ(list.GetItem(1)->ItemID, 3);
  EXPECT_EQ(list.GetItem(2)->ItemID, 5);
  int32_t index = -1;
  EXPECT_TRUE(list.Find(5, index));
  EXPECT_EQ(index, 2);
  EXPECT_FALSE(list.Find(4, index));
  EXPECT_EQ(index, 2);

  auto again = std::make_unique<TKelvaraArchiveOffsetDescriptor>();
  again->ItemID = 3;
  // A duplicate id throws with this text and leaves the count at 3. A descriptor of another type
  // throws EAssertionFailed.
  EXPECT_EQ(MessageOf([&] { list.Add(std::move(again)); }),
            "TKelvaraArchiveOffsetDescriptors.Add: ID 3 already found");
  EXPECT_EQ(list.Count(), 3);
  EXPECT_THROW(list.Add(std::unique_ptr<TKelvaraBaseClass>(new TKelvaraArchiveFolderDescriptor)),
               EAssertionFailed);
}

// Ids are found in lists numbered in order (the entry in the id's place) and in lists numbered
// otherwise (an incremental merge, a list read as it came), and an id not there is not found.
TEST(ArchiveLists, FindByIDFindsEveryEntryWhateverTheNumbering) {
  // The lists are in order, reversed, with gaps, and in order but for one entry out of place.
  const std::vector<std::vector<int32_t>> numberings = {
      {1, 2, 3, 4, 5}, {5, 4, 3, 2, 1}, {2, 1, 7, 4, 9}, {1, 2, 9, 3, 4}};
  for (const auto& ids : numberings) {
    SCOPED_TRACE(testing::PrintToString(ids));
    TKelvaraBackupFiles files;
    TKelvaraBackupFolders folders;
    for (int32_t id : ids) {
      auto f = std::make_unique<TKelvaraArchiveFileDescriptor>();
      f->ItemID = id;
      f->FileName = "file " + std::to_string(id);
      files.Add(std::move(f));
      auto d = std::make_unique<TKelvaraArchiveFolderDescriptor>();
      d->ItemID = id;
      d->Path = "/folder " + std::to_string(id);
      folders.Add(std::move(d));
    }
    for (int32_t id : ids) {
      ASSERT_NE(files.FindByID(id), nullptr);
      EXPECT_EQ(files.FindByID(id)->FileName, "file " + std::to_string(id));
      ASSERT_NE(folders.FindByID(id), nullptr);
      EXPECT_EQ(folders.FindByID(id)->Path, "/folder " + std::to_string(id));
    }
    for (int32_t missing : {0, -1, 6, 8, 100}) {
      // Ids that are in the current list are skipped, so only absent ids are checked.
      if (std::find(ids.begin(), ids.end(), missing) != ids.end()) continue;
      EXPECT_EQ(files.FindByID(missing), nullptr);
      EXPECT_EQ(folders.FindByID(missing), nullptr);
    }
  }
}

TEST(ArchiveLists, FindByPathAndSameFileAreCaseSensitive) {
  TKelvaraBackupFolders folders;
  auto a = std::make_unique<TKelvaraArchiveFolderDescriptor>();
  a->ItemID = 1;
  a->Path = "/data/Photos";
  auto b = std::make_unique<TKelvaraArchiveFolderDescriptor>();
  b->ItemID = 2;
  b->Path = "/data/photos";
  folders.Add(std::move(a));
  folders.Add(std::move(b));
  // Paths that differ only in case are distinct entries, and an upper-case path finds neither.
  EXPECT_EQ(folders.FindByPath("/data/photos")->ItemID, 2);
  EXPECT_EQ(folders.FindByPath("/data/Photos")->ItemID, 1);
  EXPECT_EQ(folders.FindByPath("/DATA/PHOTOS"), nullptr);
  EXPECT_EQ(folders.FindByID(2)->Path, "/data/photos");
  EXPECT_EQ(folders.FindByID(3), nullptr);

  TKelvaraArchiveFileDescriptor x, y;
  x.FileName = y.FileName = "Report.txt";
  x.FileSize = y.FileSize = 10;
  x.LastModified = y.LastModified = 45000.5;
  EXPECT_TRUE(x.SameFile(y));
  y.FileName = "report.txt";
  EXPECT_FALSE(x.SameFile(y));
  y.FileName = x.FileName;
  // Dates are counted in days, so 1/86400 is one second. That much change in LastModified makes
  // SameFile false, just as the case change of the name does.
  y.LastModified += 1.0 / 86400;
  EXPECT_FALSE(x.SameFile(y));
}

TEST(ArchiveLists, AbsolutePathJoinsFolderAndNameWithCrcOverUtf16) {
  TKelvaraFilesAndFolders ff;
  auto folder = std::make_unique<TKelvaraArchiveFolderDescriptor>();
  folder->ItemID = 7;
  folder->Path = "/home/é";
  ff.Folders.Add(std::move(folder));
  auto file = std::make_unique<TKelvaraArchiveFileDescriptor>();
  file->FolderID = 7;
  file->FileName = "a.txt";
  TKelvaraArchiveFileDescriptor* f = ff.Files.Add(std::move(file));
  // The folder path and the file name are joined with "/". GetAbsolutePath then gives the same
  // text.
  EXPECT_EQ(ff.AbsolutePath(*f), "/home/é/a.txt");
  EXPECT_EQ(f->GetAbsolutePath(), "/home/é/a.txt");
  const uint8_t utf16[] = {'/', 0, 'h', 0, 'o', 0, 'm', 0, 'e', 0, '/', 0, 0xE9, 0,
                           '/', 0, 'a', 0, '.', 0, 't', 0, 'x', 0, 't', 0};
  // The CRC starts from 0xFFFFFFFF and runs over the joined path as UTF-16LE. Here é is U+00E9,
  // giving E9 00.
  EXPECT_EQ(f->PathCRC(), CalcCRC32(0xFFFFFFFF, utf16, sizeof utf16));

  // No folder has id 8, so joining fails with this message.
  f->FolderID = 8;
  EXPECT_EQ(MessageOf([&] { ff.AbsolutePath(*f); }), "TKelvaraFilesAndFolders.AbsolutePath");
}

TEST(ArchiveLists, AssignAndCloneCopyEveryDescriptorDeeply) {
  TKelvaraFilesAndFolders ff;
  ff.UserValue1 = 4;
  ff.UserValue2 = -9;
  auto folder = std::make_unique<TKelvaraArchiveFolderDescriptor>();
  folder->ItemID = 1;
  folder->Path = "/x";
  ff.Folders.Add(std::move(folder));
  auto file = std::make_unique<TKelvaraArchiveFileDescriptor>();
  file->ItemID = 2;
  file->FolderID = 1;
  file->FileName = "y";
  file->Flags = FileFlagSelected | FileFlagCompressed;
  ff.Files.Add(std::move(file));
  // The joined path is built before cloning, and the clone's GetAbsolutePath gives "/x/y".
  ff.AbsolutePath(*ff.Files.GetItem(0));

  std::unique_ptr<TKelvaraFilesAndFolders> copy = ff.Clone();
  // The original is changed after cloning, so the copy's unchanged name shows it holds its own
  // descriptors.
  ff.Files.GetItem(0)->FileName = "changed";
  ASSERT_EQ(copy->Files.Count(), 1);
  ASSERT_EQ(copy->Folders.Count(), 1);
  EXPECT_EQ(copy->Files.GetItem(0)->FileName, "y");
  EXPECT_EQ(copy->Files.GetItem(0)->Flags, FileFlagSelected | FileFlagCompressed);
  EXPECT_EQ(copy->Files.GetItem(0)->GetAbsolutePath(), "/x/y");
  EXPECT_EQ(copy->Folders.GetItem(0)->Path, "/x");
  EXPECT_EQ(copy->UserValue1, 4);
  EXPECT_EQ(copy->UserValue2, -9);

  TKelvaraFilesAndFolders other;
  other.Assign(*copy);
  EXPECT_EQ(other.Files.GetItem(0)->FileName, "y");
  other.Clear();
  EXPECT_EQ(other.Files.Count(), 0);
  EXPECT_EQ(other.Folders.Count(), 0);
}

// ---------------------------------------------------------------------------------------------
// Crypto buffer

TEST(CryptoBuffer, FullBlocksComeFromAddDataAndTheTailFromFlushAndDecryptBack) {
  std::vector<uint8_t> plain(16384 + 20);
  std::mt19937 rng(7);
  for (auto& b : plain) b = static_cast<uint8_t>(rng());

  TKelvaraCryptoBuffer buffer;
  buffer.SetPassword("secret");
  std::vector<uint8_t> cipher;
  // The first 20 bytes give no output. Adding 16384 more makes 16404 pending, so one 16384-byte
  // block comes out and 20 bytes stay for Flush. A second Flush has nothing left.
  EXPECT_EQ(buffer.AddData(plain.data(), 20), 0u);
  ASSERT_EQ(buffer.AddData(plain.data() + 20, 16384), 16384u);
  cipher.insert(cipher.end(), buffer.Output(), buffer.Output() + 16384);
  ASSERT_EQ(buffer.Flush(), 20u);
  cipher.insert(cipher.end(), buffer.Output(), buffer.Output() + 20);
  EXPECT_EQ(buffer.Flush(), 0u);
  EXPECT_NE(std::memcmp(cipher.data(), plain.data(), 64), 0);

  // The chaining runs across the blocks of a file: the same as one CBC pass keyed with the
  // SHA-1 of the password and the encrypted zero block as IV.
  TDCP_twofish reference;
  reference.InitStr<TDCP_sha1>("secret");
  reference.SetCipherMode(cmCBC);
  std::vector<uint8_t> expected(plain.size());
  reference.EncryptCBC(plain.data(), expected.data(), plain.size());
  EXPECT_EQ(cipher, expected);

  // Decrypt also chains across calls, so after Reset, a 16384-byte call and a 20-byte call restore
  // the data.
  buffer.Reset();
  ASSERT_EQ(buffer.Decrypt(cipher.data(), 16384), 16384u);
  std::vector<uint8_t> back(buffer.Output(), buffer.Output() + 16384);
  buffer.Decrypt(cipher.data() + 16384, 20);
  back.insert(back.end(), buffer.Output(), buffer.Output() + 20);
  EXPECT_EQ(back, plain);
}

TEST(CryptoBuffer, ResetStartsEachFileFromTheIvAndOversizedAddIsRefused) {
  TKelvaraCryptoBuffer buffer;
  buffer.SetPassword("pw");
  std::vector<uint8_t> data(100, 0x5A);
  buffer.AddData(data.data(), data.size());
  ASSERT_EQ(buffer.Flush(), 100u);
  std::vector<uint8_t> first(buffer.Output(), buffer.Output() + 100);
  // Without Reset, the second file continues the chain from the first, so the same 100 bytes
  // encrypt differently.
  buffer.AddData(data.data(), data.size());
  buffer.Flush();
  std::vector<uint8_t> chained(buffer.Output(), buffer.Output() + 100);
  EXPECT_NE(first, chained);
  buffer.Reset();
  buffer.AddData(data.data(), data.size());
  buffer.Flush();
  EXPECT_EQ(std::vector<uint8_t>(buffer.Output(), buffer.Output() + 100), first);

  std::vector<uint8_t> big(16385);
  // 16384 bytes per call were accepted with 20 pending, so the limit is on one call's size. 16385
  // throws.
  EXPECT_THROW(buffer.AddData(big.data(), big.size()), EAssertionFailed);
}

// ---------------------------------------------------------------------------------------------
// Storage interface

TEST(StorageInterface, OpenWriteAndReadFailuresCarryTheirCodesFileNameAndReason) {
  TempDir dir;
  std::string missingFolder = (dir / "no/such/folder/a.kvb").string();
  TKelvaraLocalStorageInterface s;
  // The message names the file and the system's reason, and the code is 201. A missing file opened
  // for reading also gives 201.
  EXPECT_EQ(MessageOf([&] { s.CreateNew(missingFolder); }),
            "Error opening " + missingFolder + ": No such file or directory");
  EXPECT_EQ(CodeOf([&] { s.CreateNew(missingFolder); }), 201);
  EXPECT_EQ(CodeOf([&] { s.OpenForRead((dir / "missing.kvb").string(), 0); }), 201);

  std::string name = (dir / "a.kvb").string();
  // The file starts with 1000 bytes, and after CreateNew only the six written bytes remain.
  kelvara::test::WriteFile(name, std::string(1000, 'o'));  // CreateNew empties it
  s.CreateNew(name);
  s.Write("abcdef", 6);
  EXPECT_EQ(s.BytesWritten(), 6);
  EXPECT_EQ(s.GetPosition(), 6);
  EXPECT_THROW(s.CreateNew(name), EAssertionFailed);
  s.Close();
  EXPECT_EQ(kelvara::test::ReadFile(name), "abcdef");
  EXPECT_EQ(s.GetFileSize(), 6);

  // Reading starts at offset 2, so three bytes give "cde". Only "f" is left, so a 2-byte read
  // fails with this message.
  s.OpenForRead(name, 2);
  char buf[8] = {};
  s.Read(buf, 3);
  EXPECT_EQ(std::string(buf, 3), "cde");
  EXPECT_EQ(MessageOf([&] { s.Read(buf, 2); }), "Error reading from " + name + " (not enough data)");
  s.Close();
  // GetFileSize still answers after Close: 6 while the file exists and -1 once it is removed.
  std::filesystem::remove(name);
  EXPECT_EQ(s.GetFileSize(), -1);

  s.SetOwnsStream();
  EXPECT_THROW(s.SetOwnsStream(), EAssertionFailed);
  s.FreeStream();
  EXPECT_FALSE(s.OwnsStream());
}

// ---------------------------------------------------------------------------------------------
// Whole archives

struct TreeEntry {
  // 1-based index into Tree::folders; ExpectTreeReadBack looks up folderID - 1.
  int32_t folderID;
  std::string name;
  bool directory;
  std::string data;
};

struct Tree {
  std::vector<std::pair<std::string, std::string>> folders;  // path, description
  std::vector<TreeEntry> entries;
};

// Sizes around the 16384-byte crypto block: empty, 40000 bytes (two full blocks and 7232), one
// block plus one byte, and exactly one block. The fixed seed keeps big.bin the same each run.
Tree SmallTree() {
  std::mt19937 rng(11);
  std::string big(40000, '\0');
  for (auto& c : big) c = static_cast<char>(rng());
  Tree t;
  t.folders = {{"/home/ann/Documents", "work"}, {"/srv/shared/Ünïcödé", ""}};
  t.entries = {
      {1, "empty.txt", false, ""},
      {1, "big.bin", false, big},
      {1, "sub", true, ""},
      {1, "sub/note.txt", false, "short note\n"},
      {2, "Résumé 日本 😀.odt", false, std::string(16384, 'r') + "x"},
      {2, "Exactly16K.dat", false, std::string(16384, 'e')},
  };
  return t;
}

struct WrittenArchive {
  // The positions appear in this order, and data end equals offsetsStart.
  std::vector<int64_t> recordStarts;  // header, content, folders..., files..., data end
  int64_t offsetsStart = 0;
};

// Writes the archive the way the upload does: records, then each file's data (encrypted per
// file when a password is given), then the sorted offset records and the end record.
WrittenArchive WriteArchive(const std::string& name, const Tree& tree, const std::string& password,
                            const std::string& stub = "") {
  WrittenArchive w;
  TKelvaraLocalStorageInterface s;
  s.CreateNew(name);
  // A stub shifts every position, and GetPosition includes it, so every offset stored is absolute
  // in the file.
  if (!stub.empty()) s.Write(stub.data(), stub.size());
  TKelvaraArchiveHeader h;
  h.Flags = password.empty() ? 0 : ArchiveFlagEncrypted;
  h.ArchiveID.BackupID.fill(0x5C);
  h.ArchiveID.Sequence = 3;
  h.CreationDate = EncodeDateTime(2025, 6, 7, 8, 9, 10);
  h.BackupName = "Nightly";
  h.UserName = "ann";
  w.recordStarts.push_back(s.GetPosition());
  h.WriteToStorage(s);
  TKelvaraArchiveContentDescriptor c;
  c.FolderCount = static_cast<int32_t>(tree.folders.size());
  c.FileCount = static_cast<int32_t>(tree.entries.size());
  w.recordStarts.push_back(s.GetPosition());
  c.WriteToStorage(s);
  for (size_t i = 0; i < tree.folders.size(); ++i) {
    TKelvaraArchiveFolderDescriptor f;
    f.ItemID = static_cast<int32_t>(i + 1);
    f.Path = tree.folders[i].first;
    f.Description = tree.folders[i].second;
    w.recordStarts.push_back(s.GetPosition());
    f.WriteToStorage(s);
  }
  for (size_t i = 0; i < tree.entries.size(); ++i) {
    const TreeEntry& e = tree.entries[i];
    TKelvaraArchiveFileDescriptor d;
    // File ids start at 10, clear of the folder ids 1 and 2.
    d.ItemID = static_cast<int32_t>(i + 10);
    d.SequenceNr = 1;  // the reader sets it to the archive's own sequence for stored data
    d.FolderID = e.folderID;
    d.Flags = e.directory ? FileFlagDirectory : FileFlagReadOnly;
    d.FileSize = static_cast<int64_t>(e.data.size());
    d.CreationDate = EncodeDateTime(2020, 1, 1) + static_cast<double>(i);
    d.LastModified = EncodeDateTime(2024, 5, 1, 12) + static_cast<double>(i) / 24;
    d.FileName = e.name;
    w.recordStarts.push_back(s.GetPosition());
    d.WriteToStorage(s);
  }
  TKelvaraCryptoBuffer crypto;
  if (!password.empty()) crypto.SetPassword(password);
  TKelvaraArchiveOffsetDescriptors offsets;
  for (size_t i = 0; i < tree.entries.size(); ++i) {
    const TreeEntry& e = tree.entries[i];
    // Directories get no data and no offset record, so 6 entries give 5 offset records.
    if (e.directory) continue;
    auto o = std::make_unique<TKelvaraArchiveOffsetDescriptor>();
    o->ItemID = static_cast<int32_t>(i + 10);
    o->ArcOffset = s.GetPosition();
    o->CompressedSize = static_cast<int64_t>(e.data.size());
    o->StreamSize = o->CompressedSize;
    TMD5 md5;
    md5.Add(e.data.data(), e.data.size());
    o->FileMD5 = md5.GetDigest();
    if (password.empty()) {
      s.Write(e.data.data(), e.data.size());
    } else {
      // Reset per file makes each file's data start its chain from the IV, as ReadData expects.
      // Only a full block is written inside the loop, and the rest comes from Flush.
      crypto.Reset();
      for (size_t at = 0; at < e.data.size(); at += 16384) {
        size_t n = std::min<size_t>(16384, e.data.size() - at);
        if (crypto.AddData(e.data.data() + at, n) != 0) s.Write(crypto.Output(), 16384);
      }
      if (size_t n = crypto.Flush(); n != 0) s.Write(crypto.Output(), n);
    }
    offsets.Add(std::move(o));
  }
  w.recordStarts.push_back(s.GetPosition());
  w.offsetsStart = s.GetPosition();
  // Written in reverse order of data so that the sorted list matters.
  for (int32_t i = 0; i < offsets.Count(); ++i) offsets.GetItem(i)->WriteToStorage(s);
  TKelvaraArchiveEndOfArchiveBlock end;
  end.OffsetCount = offsets.Count();
  end.WriteToStorage(s);
  s.Close();
  return w;
}

std::string ReadData(const std::string& name, const TKelvaraArchiveFileDescriptor& f,
                     const std::string& password) {
  TKelvaraLocalStorageInterface s;
  // ArcOffset is absolute, so this works behind a stub too.
  s.OpenForRead(name, f.ArcOffset);
  std::string data(static_cast<size_t>(f.CompressedSize), '\0');
  s.Read(data.data(), data.size());
  s.Close();
  if (password.empty()) return data;
  TKelvaraCryptoBuffer crypto;
  crypto.SetPassword(password);
  // Decryption goes in 16384-byte pieces from the IV, as WriteArchive encrypted each file. An
  // empty password returns the stored bytes as they are.
  crypto.Reset();
  std::string plain;
  for (size_t at = 0; at < data.size(); at += 16384) {
    size_t n = std::min<size_t>(16384, data.size() - at);
    crypto.Decrypt(data.data() + at, n);
    plain.append(reinterpret_cast<const char*>(crypto.Output()), n);
  }
  return plain;
}

void ExpectTreeReadBack(const std::string& name, const Tree& tree, const std::string& password,
                        int64_t start) {
  TKelvaraFilesAndFolders ff;
  TKelvaraArchiveHeader h;
  TKelvaraLocalStorageInterface s;
  // The header is filled through &h, reading starts at byte `start`, and s must be closed again
  // afterwards.
  ff.LoadFromArchive(name, &h, start, &s);
  EXPECT_FALSE(s.IsOpen());
  EXPECT_EQ(h.Magic, "<<KELVARA>>");
  EXPECT_EQ(h.Version, 1000);
  EXPECT_EQ(h.Flags, password.empty() ? 0 : ArchiveFlagEncrypted);
  EXPECT_EQ(h.ArchiveID.Sequence, 3);
  EXPECT_EQ(h.ArchiveID.BackupID[15], 0x5C);
  EXPECT_EQ(h.CreationDate, EncodeDateTime(2025, 6, 7, 8, 9, 10));
  EXPECT_EQ(h.BackupName, "Nightly");
  EXPECT_EQ(h.UserName, "ann");

  ASSERT_EQ(ff.Folders.Count(), static_cast<int32_t>(tree.folders.size()));
  for (size_t i = 0; i < tree.folders.size(); ++i) {
    EXPECT_EQ(ff.Folders.GetItem(static_cast<int32_t>(i))->ItemID, static_cast<int32_t>(i + 1));
    EXPECT_EQ(ff.Folders.GetItem(static_cast<int32_t>(i))->Path, tree.folders[i].first);
    EXPECT_EQ(ff.Folders.GetItem(static_cast<int32_t>(i))->Description, tree.folders[i].second);
  }
  ASSERT_EQ(ff.Files.Count(), static_cast<int32_t>(tree.entries.size()));
  for (size_t i = 0; i < tree.entries.size(); ++i) {
    const TreeEntry& e = tree.entries[i];
    const TKelvaraArchiveFileDescriptor* f = ff.Files.GetItem(static_cast<int32_t>(i));
    SCOPED_TRACE(e.name);
    EXPECT_EQ(f->ItemID, static_cast<int32_t>(i + 10));
    EXPECT_EQ(f->FolderID, e.folderID);
    EXPECT_EQ(f->FileName, e.name);
    EXPECT_EQ(f->IsFolder(), e.directory);
    EXPECT_EQ(f->Flags, e.directory ? FileFlagDirectory : FileFlagReadOnly);
    EXPECT_EQ(f->FileSize, static_cast<int64_t>(e.data.size()));
    EXPECT_EQ(f->CreationDate, EncodeDateTime(2020, 1, 1) + static_cast<double>(i));
    EXPECT_EQ(f->LastModified, EncodeDateTime(2024, 5, 1, 12) + static_cast<double>(i) / 24);
    EXPECT_EQ(f->GetAbsolutePath(), tree.folders[static_cast<size_t>(e.folderID - 1)].first + "/" + e.name);
    if (e.directory) {
      // Stored files take the archive's sequence 3 and their sizes and MD5 from their offset
      // record instead.
      EXPECT_EQ(f->SequenceNr, 1);  // no offset record: the record's own values stay
      continue;
    }
    EXPECT_EQ(f->SequenceNr, 3);
    EXPECT_EQ(f->CompressedSize, static_cast<int64_t>(e.data.size()));
    EXPECT_EQ(f->StreamSize, static_cast<int64_t>(e.data.size()));
    TMD5 md5;
    md5.Add(e.data.data(), e.data.size());
    EXPECT_EQ(f->FileMD5, md5.GetDigest());
    std::string data = ReadData(name, *f, password);
    EXPECT_TRUE(data == e.data) << "data of " << e.name << " differs";
    // Empty data is skipped because its stored and plain forms are both empty.
    if (!password.empty() && !e.data.empty()) {
      std::string raw = ReadData(name, *f, "");
      EXPECT_NE(raw, e.data);
      EXPECT_EQ(raw.size(), e.data.size());  // encryption keeps the size
    }
  }
}

class ArchiveRoundTrip : public ::testing::TestWithParam<std::string> {};

TEST_P(ArchiveRoundTrip, SmallTreeComesBackWithEveryRecordNameDateAndDataByte) {
  TempDir dir;
  std::string name = (dir / "tree.kvb").string();
  Tree tree = SmallTree();
  WrittenArchive w = WriteArchive(name, tree, GetParam());
  std::string bytes = kelvara::test::ReadFile(name);

  // Record positions the format fixes: header 4399, content 19, folder 12 + 2 x path,
  // file 76 + 2 x name, offset records of 44 directly before the 12-byte end record.
  ASSERT_EQ(w.recordStarts[0], 0);
  ASSERT_EQ(w.recordStarts[1], 4399);
  ASSERT_EQ(w.recordStarts[2], 4399 + 19);
  EXPECT_EQ(bytes.substr(4399, 11), "<<CONTENT>>");
  // The first folder record is 12 + 2 * 19 for the path + 4 one-byte characters for "work". The
  // second path is "/srv/" 5 + "shared/" 7 + 7 letters = 19 units.
  EXPECT_EQ(w.recordStarts[3] - w.recordStarts[2], 12 + 2 * 19 + 4);  // "/home/ann/Documents", "work"
  EXPECT_EQ(w.recordStarts[4] - w.recordStarts[3], 12 + 2 * 19);      // "/srv/shared/Ünïcödé"
  EXPECT_EQ(w.recordStarts[5] - w.recordStarts[4], 76 + 2 * 9);       // "empty.txt"
  const int32_t offsetCount = 5;
  // Five offset records of 44 and the end record close the file, and the end record's first Int32
  // is the count.
  EXPECT_EQ(static_cast<int64_t>(bytes.size()), w.offsetsStart + 44 * offsetCount + 12);
  EXPECT_EQ(ReadI32At(bytes, bytes.size() - 12), offsetCount);
  EXPECT_EQ(bytes.substr(bytes.size() - 8), std::string("\x07<<EOA>>"));
  int32_t previous = -1;
  for (int32_t k = 0; k < offsetCount; ++k) {
    int32_t id = ReadI32At(bytes, static_cast<size_t>(w.offsetsStart + 44 * k));
    EXPECT_GT(id, previous);  // sorted by ItemID
    previous = id;
  }

  ExpectTreeReadBack(name, tree, GetParam(), 0);
}

TEST_P(ArchiveRoundTrip, ArchiveBehindAnExtractorStubReadsFromItsStartWithAbsoluteOffsets) {
  TempDir dir;
  std::string name = (dir / "tree.bin").string();
  std::string stub(3000, 'S');
  Tree tree = SmallTree();
  WriteArchive(name, tree, GetParam(), stub);
  // The stub's 3000 bytes come first, so the archive is read from byte 3000.
  ExpectTreeReadBack(name, tree, GetParam(), 3000);

  TKelvaraFilesAndFolders ff;
  // At 0 the reader finds stub bytes instead of the magic. A start past the file or a negative one
  // gives 101, and no files are kept after the failures.
  EXPECT_EQ(MessageOf([&] { ff.LoadFromArchive(name, nullptr, 0, nullptr); }),
            name + " is not a valid archive");
  EXPECT_EQ(CodeOf([&] { ff.LoadFromArchive(name, nullptr, 1 << 30, nullptr); }), 101);
  EXPECT_EQ(CodeOf([&] { ff.LoadFromArchive(name, nullptr, -5, nullptr); }), 101);
  EXPECT_EQ(ff.Files.Count(), 0);
}

// Every round-trip test runs once without a password and once with a non-ASCII one.
INSTANTIATE_TEST_SUITE_P(PlainAndEncrypted, ArchiveRoundTrip, ::testing::Values("", "pässwörd"),
                         [](const auto& info) { return info.param.empty() ? "Plain" : "Encrypted"; });

TEST(ArchiveReader, MissingFileIsAnOpenError) {
  TempDir dir;
  TKelvaraFilesAndFolders ff;
  // A missing file is an open error (201), not a corrupt archive (101).
  EXPECT_EQ(CodeOf([&] { ff.LoadFromArchive((dir / "none.kvb").string(), nullptr, 0, nullptr); }), 201);
}

// ---------------------------------------------------------------------------------------------
// Damaged archives

// Loads `bytes` as an archive; returns false for code 101 and true for a clean read, and fails
// the test for anything else. A clean read's data ranges must lie inside the file.
bool LoadDamaged(const std::string& name, const std::string& bytes, const std::string& what) {
  kelvara::test::WriteFile(name, bytes);
  TKelvaraFilesAndFolders ff;
  TKelvaraArchiveHeader h;
  try {
    ff.LoadFromArchive(name, &h, 0, nullptr);
  } catch (const EKelvaraException& e) {
    EXPECT_EQ(e.Code(), 101) << what << ": " << e.what();
    // A failed load must leave no files behind.
    EXPECT_EQ(ff.Files.Count(), 0) << what;
    return false;
  } catch (const std::exception& e) {
    ADD_FAILURE() << what << ": unexpected " << e.what();
    return false;
  }
  for (int32_t i = 0; i < ff.Files.Count(); ++i) {
    const TKelvaraArchiveFileDescriptor* f = ff.Files.GetItem(i);
    // Only data stored in this archive (it took the archive's sequence from an offset record)
    // is read from it.
    if (f->IsFolder() || f->CompressedSize == 0 || f->SequenceNr != h.ArchiveID.Sequence) continue;
    EXPECT_GE(f->ArcOffset, 0) << what;
    // Each data run must end before the 12-byte end record.
    EXPECT_LE(f->ArcOffset + f->CompressedSize, static_cast<int64_t>(bytes.size()) - 12) << what;
  }
  return true;
}

TEST(ArchiveReader, TruncatedOrFlippedFixtureEndsInCode101OrACleanRead) {
  TempDir dir;
  std::string name = (dir / "fixture.kvb").string();
  Tree tree = SmallTree();
  WrittenArchive w = WriteArchive(name, tree, "pw");
  const std::string fixture = kelvara::test::ReadFile(name);
  const size_t size = fixture.size();
  std::string damaged = (dir / "damaged.kvb").string();

  // Every field that steers the reader: magic, content tag and counts, the text lengths of the
  // first folder and file, the data offsets, and the end record.
  const size_t folder0 = static_cast<size_t>(w.recordStarts[2]);
  const size_t file0 = static_cast<size_t>(w.recordStarts[4]);
  const size_t offsets = static_cast<size_t>(w.offsetsStart);
  struct Case {
    size_t at;
    uint8_t value;
    bool mustFail;
  };
  // The content record spans 4399 to 4417, so 4413 and 4417 are the high bytes of FolderCount and
  // FileCount. Byte 5 of a path length adds 4096 to 19 and byte 7 makes it negative. Offset
  // records sort as ids 10, 11, 13, 14, 15, so the second is big.bin and the fifth is the last
  // data run. OffsetCount sits at size - 12 to size - 9. An ItemID of 99 matches no file, so
  // either outcome is accepted there.
  const Case cases[] = {
      {0, 'X', true},               // magic
      {4401, 'X', true},            // content tag
      {4413, 0x7F, true},           // FolderCount huge
      {4417, 0x7F, true},           // FileCount huge
      {4413, 0xFF, true},           // FolderCount negative
      {folder0 + 5, 0x10, true},    // path length 4096+
      {folder0 + 7, 0x80, true},    // path length negative
      {file0 + 75, 0x40, true},     // name length huge
      {file0 + 8, 0x55, true},      // FolderID without folder
      {file0 + 23, 0x80, true},     // FileSize negative
      {offsets + 44 + 11, 0x7F, true},  // ArcOffset of big.bin far outside
      {offsets + 19, 0xFF, true},   // CompressedSize negative
      {offsets + 44 * 4 + 14, 0xFF, true},  // last data run past the offset records
      {offsets + 0, 0x63, false},   // ItemID of no file: ignored
      {size - 10, 0xFF, true},      // OffsetCount larger than the file
      {size - 9, 0x80, true},       // OffsetCount negative
      {size - 8, 6, true},          // end text length
      {size - 2, 'x', true},        // end text
  };
  for (const Case& c : cases) {
    std::string bytes = fixture;
    bytes[c.at] = static_cast<char>(c.value);
    bool clean = LoadDamaged(damaged, bytes, "byte " + std::to_string(c.at));
    if (c.mustFail) {
      EXPECT_FALSE(clean) << "byte " << c.at;
    }
  }

  // The cuts fall at the empty file, inside and just after the header, inside and just after the
  // content record, inside the first folder record, around the end record, and one byte into every
  // record.
  std::vector<size_t> cuts = {0, 1, 11, 4398, 4399, 4417, 4418, 4430, 4431, size - 13, size - 12,
                              size - 11, size - 1};
  for (int64_t start : w.recordStarts) cuts.push_back(static_cast<size_t>(start) + 1);
  for (size_t cut : cuts) {
    EXPECT_FALSE(LoadDamaged(damaged, fixture.substr(0, cut), "cut at " + std::to_string(cut)))
        << "cut at " << cut;
  }

  // Random damage: a few flipped bytes, often inside the records, sometimes a cut as well.
  std::mt19937 rng(20261213);
  int clean = 0;
  for (int round = 0; round < 300; ++round) {
    std::string bytes = fixture;
    int flips = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < flips; ++k) {
      size_t at = rng() % 2 == 0 ? rng() % (file0 + 200) : rng() % size;
      if (rng() % 3 == 0) at = offsets + rng() % (size - offsets);
      bytes[at] = static_cast<char>(bytes[at] ^ static_cast<char>(1u << (rng() % 8)));
    }
    if (rng() % 5 == 0) bytes.resize(rng() % size);
    if (LoadDamaged(damaged, bytes, "round " + std::to_string(round))) ++clean;
  }
  // At least one damaged round must still read cleanly.
  EXPECT_GT(clean, 0);  // damage inside data or dates still reads
}

}  // namespace
