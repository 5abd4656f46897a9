// Model base classes, owning lists, archive identifiers, counters and the object serializer
// with the key tables of the catalogue, search, filter and event classes.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "code/KelvaraTypes.h"

using namespace kelvara;

namespace {

// Implements no StringValue, so both the get and the set fall through to the base class's error
// path.
class TUnserializable : public TKelvaraBaseClass {};

// Raises the counter its constructor is given each time one is destroyed, so the list tests can
// tell which items were freed and when.
struct Tracked : TKelvaraBaseClass {
  explicit Tracked(int* counter) : freed(counter) {}
  ~Tracked() override { ++*freed; }
  int* freed;
};

class TTrackedList : public TKelvaraTypedList<Tracked> {};

// Returns the code of the EKelvaraException that f throws, or -1 when it throws none, so a missing
// exception fails the caller's equality check.
template <class F>
int32_t ThrownCodeOf(F&& f) {
  try {
    f();
  } catch (const EKelvaraException& e) {
    return e.Code();
  }
  return -1;
}

// Splits only on CR LF; a bare CR or LF stays inside its line, so the line count shows whether a
// value's break leaked onto the wire.
std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0, end;
  while ((end = text.find("\r\n", start)) != std::string::npos) {
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  // Text not ending in CR LF leaves a tail after the last pair, and that fails here.
  EXPECT_EQ(start, text.size()) << "every line ends with CR LF";
  return lines;
}

}  // namespace

TEST(KelvaraBaseClass, MissingStringValueRaisesCodeOneNamingTheClass) {
  TUnserializable object;
  const std::string expected = "Class TUnserializable has not implemented the StringValue property.";
  try {
    (void)object.GetStringValue();
    FAIL() << "no exception";
  } catch (const EKelvaraException& e) {
    EXPECT_EQ(e.Code(), 1);
    // The message names the derived class, TUnserializable, not the base class.
    EXPECT_EQ(e.what(), expected);
  }
  try {
    object.SetStringValue("1=x");
    FAIL() << "no exception";
  } catch (const EKelvaraException& e) {
    EXPECT_EQ(e.Code(), 1);
    EXPECT_EQ(e.what(), expected);
  }
  // Both throws leave the object passing GuardIntact.
  EXPECT_TRUE(object.GuardIntact());
}

TEST(KelvaraListClass, OwnsItemsAndRemoveOrDeleteHandOwnershipBack) {
  int freed = 0;
  {
    TTrackedList list;
    Tracked* a = list.Add(std::make_unique<Tracked>(&freed));
    Tracked* b = list.Add(std::make_unique<Tracked>(&freed));
    list.Add(std::make_unique<Tracked>(&freed));
    ASSERT_EQ(list.Count(), 3);
    EXPECT_EQ(list.GetItem(0), a);

    // Remove finds the item by pointer and hands it back; a second Remove of the same pointer
    // yields null instead of throwing.
    std::unique_ptr<Tracked> removed = list.Remove(a);
    ASSERT_EQ(removed.get(), a);
    EXPECT_EQ(list.Count(), 2);
    EXPECT_EQ(list.Remove(a), nullptr) << "an item no longer in the list";

    std::unique_ptr<Tracked> deleted = list.Delete(0);
    EXPECT_EQ(deleted.get(), b);
    EXPECT_EQ(list.Count(), 1);
    EXPECT_EQ(freed, 0) << "Remove and Delete must not free";
    // Only index 0 remains, so Delete(1) throws; GetItem(-1) throws as well, so negative indexes
    // are checked too, not just ones past the end.
    EXPECT_THROW(list.Delete(1), std::out_of_range);
    EXPECT_THROW(list.GetItem(-1), std::out_of_range);

    // Clear frees the one item still owned, the first destruction the counter sees.
    list.Clear();
    EXPECT_EQ(freed, 1);
    EXPECT_EQ(list.Count(), 0);
    list.Add(std::make_unique<Tracked>(&freed));
  }
  EXPECT_EQ(freed, 4) << "the two handed back and the one left in the list are all freed once";
}

TEST(KelvaraListClass, TypedListRefusesItemsOfAnotherClass) {
  TKelvaraIPFilters filters;
  // Add takes a base-class pointer but checks the item's class against the list's; a backup event
  // in the IP-filter list raises EAssertionFailed and nothing is added.
  EXPECT_THROW(filters.Add(std::unique_ptr<TKelvaraBaseClass>(new TKelvaraBackupEvent)),
               EAssertionFailed);
  EXPECT_EQ(filters.Count(), 0);
}

TEST(ArchiveID, TextFormOfZeroIdAndBack) {
  TKelvaraArchiveID id;
  id.Sequence = 1;
  // Each of the 16 zero bytes prints as "00:", 48 characters, then the sequence in at least four
  // decimal digits, "0001" for 1, 52 in all.
  std::string text = ArchiveIDToStr(id);
  std::string expected;
  for (int i = 0; i < 16; ++i) expected += "00:";
  expected += "0001";
  EXPECT_EQ(text, expected);
  EXPECT_EQ(text.size(), 52u);
  EXPECT_TRUE(SameArchiveID(StrToArchiveID(text), id));
}

TEST(ArchiveID, RandomIdsRoundTripWithLongAndNegativeSequences) {
  TKelvaraArchiveID a = CreateArchiveID();
  TKelvaraArchiveID b = CreateArchiveID();
  // A new series starts at sequence 1.
  EXPECT_EQ(a.Sequence, 1);
  EXPECT_FALSE(SameArchiveID(a, b)) << "two new series must differ";
  // Sequences wider than four digits, and a negative one, also round-trip, so the sequence field
  // is not fixed at four characters.
  for (int32_t seq : {1, 9999, 123456, -7}) {
    a.Sequence = seq;
    std::string text = ArchiveIDToStr(a);
    // The first byte prints as two upper-case hex digits followed by a colon.
    EXPECT_EQ(text.substr(0, 3), std::string(1, "0123456789ABCDEF"[a.BackupID[0] >> 4]) +
                                     "0123456789ABCDEF"[a.BackupID[0] & 15] + ":");
    EXPECT_TRUE(SameArchiveID(StrToArchiveID(text), a)) << text;
  }
  // Lower-case digits are read as well.
  a.Sequence = 3;
  std::string lower = ArchiveIDToStr(a);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_TRUE(SameArchiveID(StrToArchiveID(lower), a));
  // The lower-case text still carries sequence 3, so it no longer matches once the sequence
  // becomes 4: SameArchiveID compares the sequence as well as the bytes.
  a.Sequence = 4;
  EXPECT_FALSE(SameArchiveID(StrToArchiveID(lower), a));
}

TEST(ArchiveID, BadTextRaisesCode502WithEmptyMessage) {
  std::string good = ArchiveIDToStr(TKelvaraArchiveID{{}, 5});
  std::string badHex = good;
  badHex[3] = 'G';
  std::string badSeq = good.substr(0, 48) + "12a";
  // Rejected texts: empty, too short, bytes with no sequence, a G as the first digit of the second
  // byte, a sequence containing a letter, and eleven digits that cannot fit in 32 bits.
  for (const std::string& text : {std::string(), std::string("00:11"), good.substr(0, 48), badHex,
                                  badSeq, good.substr(0, 48) + "99999999999"}) {
    try {
      StrToArchiveID(text);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const EKelvaraException& e) {
      EXPECT_EQ(e.Code(), 502) << text;
      // Every rejection carries code 502 and an empty message.
      EXPECT_STREQ(e.what(), "") << text;
    }
  }
}

TEST(ArchiveID, WireFormIsTwentyBytesLittleEndian) {
  TKelvaraArchiveID id = CreateArchiveID();
  id.Sequence = 0x01020304;
  ByteWriter w;
  WriteArchiveID(w, id);
  ASSERT_EQ(w.Size(), kArchiveIDSize);
  // The 16 identifier bytes come first, then the sequence low byte first: 0x01020304 puts 0x04 at
  // offset 16 and 0x01 at offset 19.
  EXPECT_EQ(w.Data()[16], 0x04);
  EXPECT_EQ(w.Data()[19], 0x01);
  ByteReader r(w.Data());
  EXPECT_TRUE(SameArchiveID(ReadArchiveID(r), id));
}

TEST(BackupStatistics, ResetKeepsStartTimeAndTick) {
  TKelvaraBackupStatistics stats;
  // Reset is called between Lock and Unlock.
  stats.Lock();
  stats.BytesTotal = 1;
  stats.BytesSent = 2;
  stats.FilesTotal = 3;
  stats.FilesDone = 4;
  stats.BytesReceived = 5;
  stats.FilesScanned = 6;
  stats.StartTime = 45000.5;
  stats.StartTick = 77;
  // Reset zeroes the six counters, while StartTime and StartTick keep their values.
  stats.Reset();
  stats.Unlock();
  EXPECT_EQ(stats.BytesTotal + stats.BytesSent + stats.FilesTotal + stats.FilesDone +
                stats.BytesReceived + stats.FilesScanned,
            0);
  EXPECT_EQ(stats.StartTime, 45000.5);
  EXPECT_EQ(stats.StartTick, 77u);
}

TEST(SerialDateText, FixedColumnsBothWays) {
  TDateTime t = EncodeDateTime(2024, 2, 29, 13, 5, 9, 7);
  // Every field has a fixed, zero-padded width: 9 seconds print as 09 and 7 milliseconds as 007,
  // after a colon rather than a dot.
  EXPECT_EQ(DateTimeToSerialText(t), "2024-02-29 13:05:09:007");
  EXPECT_EQ(SerialTextToDateTime("2024-02-29 13:05:09:007"), t);
  // A TDateTime of 0 is midnight of 1899-12-30.
  EXPECT_EQ(DateTimeToSerialText(0), "1899-12-30 00:00:00:000");
  // Rejected: empty text, 30 February, month 13, a letter in the year, missing milliseconds and
  // hour 25.
  for (const char* bad : {"", "2024-02-30 00:00:00:000", "2024-13-01 00:00:00:000",
                          "20x4-01-01 00:00:00:000", "2024-01-01 00:00:00", "2024-01-01 25:00:00:000"}) {
    EXPECT_THROW(SerialTextToDateTime(bad), EConvertError) << bad;
  }
}

TEST(SerialEscaping, EscapesOnlyBackslashAndLineBreaks) {
  struct Case {
    std::string plain, escaped;
  };
  for (const Case& c : std::vector<Case>{{"plain", "plain"},
                                         {"a\\b", "a\\\\b"},
                                         {"x\r\ny", "x\\r\\ny"},
                                         {"\\n", "\\\\n"},
                                         {"tab\there", "tab\there"}}) {
    EXPECT_EQ(EscapeSerialText(c.plain), c.escaped);
    EXPECT_EQ(UnescapeSerialText(c.escaped), c.plain);
  }
  // Unknown escapes and a lone trailing backslash stay as they are.
  EXPECT_EQ(UnescapeSerialText("a\\tb\\"), "a\\tb\\");
}

TEST(ObjectSerializer, EscapedStringWithBreakAndBackslashesSurvives) {
  const std::string description = "line one\r\nline two\\ and \\n literally";
  TKelvaraObjectSerializer w;
  // The escaped value keeps its CR LF inside one wire line; key 3 then makes the second line.
  w.WriteEscapedString(14, description);
  w.WriteInteger(3, 7);
  ASSERT_EQ(LinesOf(w.GetText()).size(), 2u);
  TKelvaraObjectSerializer r;
  r.SetText(w.GetText());
  EXPECT_EQ(r.ReadEscapedString(14), description);
  EXPECT_EQ(r.ReadInteger(3), 7);
}

TEST(ObjectSerializer, IndexRules) {
  TKelvaraObjectSerializer s;
  // CR LF, a bare LF and a bare CR all end a line for the reader, so this text holds five keyed
  // lines.
  s.SetText("5=abc\r\n12=a=b\n7=first\r7=second\r\n3=\r\n");
  EXPECT_EQ(s.ReadRawValue(5), "abc");
  EXPECT_EQ(s.ReadString(12), "a=b") << "the value is everything after the first '='";
  EXPECT_EQ(s.ReadString(7), "second") << "a later line of the same key wins";
  EXPECT_EQ(s.ReadString(3), "");
  EXPECT_EQ(s.ReadString(9), "") << "a key that no line carries reads as empty";
  // The missing key reads as empty text, which ReadInteger cannot convert, so it throws instead of
  // returning 0.
  EXPECT_THROW(s.ReadInteger(9), EConvertError);

  // Once "100=b" is met, indexing stops, so key 2 on the next line reads as empty even though that
  // line is well formed.
  s.SetText("1=a\r\n100=b\r\n2=c\r\n");
  EXPECT_EQ(s.ReadString(1), "a");
  EXPECT_EQ(s.ReadString(2), "") << "indexing stops at key 100";
  s.SetText("1=a\r\nnokey\r\n2=c\r\n");
  EXPECT_EQ(s.ReadString(2), "") << "indexing stops at a line without a numeric key";
}

TEST(ObjectSerializer, ReadersConvertStrictly) {
  TKelvaraObjectSerializer s;
  s.SetText("1=true\r\n2=1\r\n3=12x\r\n4=-9000000000\r\n5=0\r\n");
  EXPECT_FALSE(s.ReadBool(1)) << "only \"1\" is true";
  EXPECT_TRUE(s.ReadBool(2));
  EXPECT_FALSE(s.ReadBool(5));
  // "12x" is rejected whole; trailing characters are not ignored.
  EXPECT_THROW(s.ReadInteger(3), EConvertError);
  // ReadInt64 accepts a value below the 32-bit range that ReadInteger refuses.
  EXPECT_EQ(s.ReadInt64(4), -9000000000LL);
  EXPECT_THROW(s.ReadInteger(4), EConvertError) << "out of 32-bit range";
}

TEST(ObjectSerializer, StringWithLineBreakCannotInjectKeys) {
  // The name holds CR LF and a bare LF around key-shaped text; the writer must keep all of it
  // inside key 2's line, so the text has exactly four lines.
  const std::string name = "evil\r\n5=injected\nname";
  TKelvaraObjectSerializer w;
  w.WriteWideString(2, name);
  w.WriteString(3, "bs\\only");
  // A value that begins with byte 0x01 must also read back exactly as written.
  w.WriteString(4, "\x01starts with marker");
  w.WriteString(5, "real");
  std::vector<std::string> lines = LinesOf(w.GetText());
  ASSERT_EQ(lines.size(), 4u) << w.GetText();
  EXPECT_EQ(lines[1], "3=bs\\only") << "text without line breaks keeps its exact wire form";

  TKelvaraObjectSerializer r;
  r.SetText(w.GetText());
  EXPECT_EQ(r.ReadWideString(2), name);
  EXPECT_EQ(r.ReadString(3), "bs\\only");
  EXPECT_EQ(r.ReadString(4), "\x01starts with marker");
  EXPECT_EQ(r.ReadString(5), "real");
}

TEST(KeyTables, ArchiveDescriptorRoundTripsInKeyOrder) {
  TKelvaraArchiveDescriptor d;
  d.FileName = "job_0003.kvb";
  d.FileSize = 5000000000LL;
  d.ArchiveID = CreateArchiveID();
  d.ArchiveID.Sequence = 3;
  d.NumFiles = 1234;
  d.ContentSize = 7000000000LL;
  d.CreationDate = EncodeDateTime(2023, 5, 6, 7, 8, 9, 10);
  d.BackupName = "Documents";
  d.UserName = "alice";
  d.Status = 2;
  d.ExpiryDate = EncodeDateTime(2024, 5, 6);
  d.Locked = true;
  d.PurgeDate = EncodeDateTime(2024, 6, 6, 1, 2, 3, 4);
  d.Description = "two\r\nlines \\ and more";
  d.ArchiveType = kArchiveTypeDedupe;

  std::string text = d.GetStringValue();
  std::vector<std::string> lines = LinesOf(text);
  ASSERT_EQ(lines.size(), 14u);
  // Each line's key is its position plus one, so the keys go out in order from 1 to 14.
  for (size_t i = 0; i < lines.size(); ++i)
    EXPECT_EQ(lines[i].substr(0, lines[i].find('=')), std::to_string(i + 1));
  // Key 1 holds the archive type as text, "dedupe" here.
  EXPECT_EQ(lines[0], "1=dedupe");
  EXPECT_EQ(lines[4], "5=" + ArchiveIDToStr(d.ArchiveID));
  // Key 9 is the only field set to a value written as 1, Locked, in the same form that ReadBool
  // takes as true.
  EXPECT_EQ(lines[8], "9=1");

  TKelvaraArchiveDescriptor back;
  back.SetStringValue(text);
  EXPECT_EQ(back.FileName, d.FileName);
  EXPECT_EQ(back.FileSize, d.FileSize);
  EXPECT_TRUE(SameArchiveID(back.ArchiveID, d.ArchiveID));
  EXPECT_EQ(back.NumFiles, d.NumFiles);
  EXPECT_EQ(back.ContentSize, d.ContentSize);
  EXPECT_EQ(back.CreationDate, d.CreationDate);
  EXPECT_EQ(back.BackupName, d.BackupName);
  EXPECT_EQ(back.UserName, d.UserName);
  EXPECT_EQ(back.Status, d.Status);
  EXPECT_EQ(back.ExpiryDate, d.ExpiryDate);
  EXPECT_EQ(back.Locked, d.Locked);
  EXPECT_EQ(back.PurgeDate, d.PurgeDate);
  EXPECT_EQ(back.Description, d.Description);
  EXPECT_EQ(back.ArchiveType, kArchiveTypeDedupe);

  d.ArchiveType = kArchiveTypeNormal;
  EXPECT_EQ(LinesOf(d.GetStringValue())[0], "1=normal");
  // Only the exact text "dedupe" reads as a deduplicated archive.
  std::string upper = text;
  // "1=dedupe" is 8 characters, so this swaps in just the capitalised type text.
  upper.replace(0, 8, "1=Dedupe");
  back.SetStringValue(upper);
  EXPECT_EQ(back.ArchiveType, kArchiveTypeNormal);
}

TEST(KeyTables, ArchiveDescriptorWithBadIdentifierRaises502) {
  TKelvaraArchiveDescriptor d;
  d.ArchiveID.Sequence = 1;
  std::string text = d.GetStringValue();
  size_t at = text.find("5=");
  // Turns the identifier's first hex digit into Z; the descriptor passes on the identifier's code
  // 502 rather than an EConvertError.
  text.replace(at, 3, "5=Z");
  TKelvaraArchiveDescriptor back;
  EXPECT_EQ(ThrownCodeOf([&] { back.SetStringValue(text); }), 502);
}

TEST(KeyTables, SearchResultRoundTrips) {
  TKelvaraArchiveSearchResult s;
  s.ArchiveID = CreateArchiveID();
  // An ItemID beyond 32 bits and a name with an LF and non-ASCII letters must come back unchanged;
  // 9 lines show the LF stayed inside its value.
  s.ItemID = 9876543210LL;
  s.FileName = "/home/ann/Müller\nnotes.txt";
  s.FileSize = 42;
  s.CreationDate = EncodeDateTime(2020, 1, 2, 3, 4, 5, 6);
  s.LastModified = EncodeDateTime(2021, 1, 2, 3, 4, 5, 6);
  s.BackupName = "Home";
  s.ArchiveDate = EncodeDateTime(2022, 1, 2);
  s.IsFolder = true;
  std::string text = s.GetStringValue();
  EXPECT_EQ(LinesOf(text).size(), 9u);
  TKelvaraArchiveSearchResult back;
  back.SetStringValue(text);
  EXPECT_TRUE(SameArchiveID(back.ArchiveID, s.ArchiveID));
  EXPECT_EQ(back.ItemID, s.ItemID);
  EXPECT_EQ(back.FileName, s.FileName);
  EXPECT_EQ(back.FileSize, s.FileSize);
  EXPECT_EQ(back.CreationDate, s.CreationDate);
  EXPECT_EQ(back.LastModified, s.LastModified);
  EXPECT_EQ(back.BackupName, s.BackupName);
  EXPECT_EQ(back.ArchiveDate, s.ArchiveDate);
  EXPECT_TRUE(back.IsFolder);
}

TEST(KeyTables, IPFilterWireTextAndRoundTrip) {
  TKelvaraIPFilter f;
  f.StartRange = "10.0.0.1";
  f.EndRange = "10.0.0.254";
  EXPECT_EQ(f.GetStringValue(), "1=10.0.0.1\r\n2=10.0.0.254\r\n");
  TKelvaraIPFilter back;
  back.SetStringValue(f.GetStringValue());
  EXPECT_EQ(back.StartRange, f.StartRange);
  EXPECT_EQ(back.EndRange, f.EndRange);
}

TEST(KeyTables, BackupEventRoundTrips) {
  TKelvaraBackupEvent e;
  e.ID = 5000000001LL;
  e.EventType = 2;
  e.UserName = "bob";
  e.BackupTime = EncodeDateTime(2025, 3, 4, 5, 6, 7, 8);
  e.BackupName = "Work";
  e.BackupType = 1;
  // Duration is a time on day zero, 1899-12-30, so it stands for 1 h 2 min 3 s.
  e.Duration = EncodeDateTime(1899, 12, 30, 1, 2, 3, 0);
  e.BackupSize = 123456789012LL;
  e.TotalFiles = 10;
  e.TransmittedFiles = 8;
  e.SkippedFiles = 2;
  // Quotes, CR LF and a backslash must come back as they were while the text stays at 14 lines.
  e.ErrorMessage = "File \"a\" locked\r\nretry \\later";
  e.ClientIP = "192.168.1.20";
  e.ClientHost = "ws-20";
  std::string text = e.GetStringValue();
  EXPECT_EQ(LinesOf(text).size(), 14u);
  TKelvaraBackupEvent back;
  back.SetStringValue(text);
  EXPECT_EQ(back.ID, e.ID);
  EXPECT_EQ(back.EventType, e.EventType);
  EXPECT_EQ(back.UserName, e.UserName);
  EXPECT_EQ(back.BackupTime, e.BackupTime);
  EXPECT_EQ(back.BackupName, e.BackupName);
  EXPECT_EQ(back.BackupType, e.BackupType);
  EXPECT_EQ(back.Duration, e.Duration);
  EXPECT_EQ(back.BackupSize, e.BackupSize);
  EXPECT_EQ(back.TotalFiles, e.TotalFiles);
  EXPECT_EQ(back.TransmittedFiles, e.TransmittedFiles);
  EXPECT_EQ(back.SkippedFiles, e.SkippedFiles);
  EXPECT_EQ(back.ErrorMessage, e.ErrorMessage);
  EXPECT_EQ(back.ClientIP, e.ClientIP);
  EXPECT_EQ(back.ClientHost, e.ClientHost);
}

TEST(KeyTables, SkippedFileInfoRoundTripsNameWithLineBreak) {
  TKelvaraSkippedFileInfo s;
  s.ID = 77;
  s.FileName = "/srv/data/report\r\n2024.pdf";
  s.FileSize = 3000000000LL;
  s.FileDate = EncodeDateTime(2019, 9, 9, 9, 9, 9, 9);
  std::string text = s.GetStringValue();
  EXPECT_EQ(LinesOf(text).size(), 4u);
  TKelvaraSkippedFileInfo back;
  back.SetStringValue(text);
  EXPECT_EQ(back.ID, s.ID);
  EXPECT_EQ(back.FileName, s.FileName);
  EXPECT_EQ(back.FileSize, s.FileSize);
  EXPECT_EQ(back.FileDate, s.FileDate);
}

TEST(LongDayNames, MondayFirst) {
  // Index 0 is Monday and index 6 is Sunday, so the week starts on Monday.
  EXPECT_EQ(LongDayNames()[0], "Monday");
  EXPECT_EQ(LongDayNames()[6], "Sunday");
}
