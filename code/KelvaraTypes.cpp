/*
 * Supplies the shared groundwork for the classes it implements: a guard word in the base
 * destructor that catches a second destruction, a class name taken from the runtime type, and an
 * owning list of base objects. It also converts archive identifiers to a 20-byte binary form and a
 * 52-character text form. The line serializer stores values as "key=value" lines (keys 1 to 99,
 * CRLF-separated) and reads them back through a key-to-line index built by SetText. Each
 * descriptor's GetStringValue and SetStringValue use one fixed key table, so the writer and reader
 * of a class must agree on keys and on which string writer each key uses.
 */
#include "code/KelvaraTypes.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <typeinfo>

namespace kelvara {

namespace {

// Marks a plain or wide string value that was escaped because it held a line break. Names on
// the systems that made the original wire format never hold CR, LF or this control byte, so
// every value those peers exchange keeps its exact form.
constexpr char kEscapedValueMarker = '\x01';

// Value of one hex digit in either case, e.g. 'b' gives 11; -1 marks any other character so the
// caller can reject the text.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A start past the end gives an empty column rather than an exception, and substr clamps a count
// that runs past the end; the number parse of that column then decides what a short text does.
std::string Column(const std::string& text, size_t first, size_t count) {
  return first < text.size() ? text.substr(first, count) : std::string();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TKelvaraBaseClass

TKelvaraBaseClass::~TKelvaraBaseClass() {
  // A guard that no longer holds the guard word means the object was already destroyed (it was
  // zeroed below) or its memory was overwritten.
  if (guard_ != kGuardWord) ThrowAssertionFailed(__FILE__, __LINE__);
  // Volatile so the store survives: the point is that a second destruction sees it.
  *const_cast<volatile uint32_t*>(&guard_) = 0;
}

// Classes without a text form inherit this, so asking one for it fails with kErrGeneral naming the
// class.
std::string TKelvaraBaseClass::GetStringValue() const {
  throw EKelvaraException(kErrGeneral,
                          "Class " + ClassName() + " has not implemented the StringValue property.");
}

void TKelvaraBaseClass::SetStringValue(const std::string&) {
  throw EKelvaraException(kErrGeneral,
                          "Class " + ClassName() + " has not implemented the StringValue property.");
}

// typeid of *this gives the dynamic class, so a derived object reports its own name, with the
// namespace stripped: "kelvara::TKelvaraIPFilter" becomes "TKelvaraIPFilter"; when demangling
// fails, the mangled name is used as is.
std::string TKelvaraBaseClass::ClassName() const {
  const char* mangled = typeid(*this).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled != nullptr) ? demangled : mangled;
  std::free(demangled);
  size_t colon = name.rfind("::");
  if (colon != std::string::npos) name.erase(0, colon + 2);
  return name;
}

// ---------------------------------------------------------------------------------------------
// TKelvaraListClass

void TKelvaraListClass::Add(std::unique_ptr<TKelvaraBaseClass> item) {
  // The list owns every item; a null item is an assertion failure.
  KELVARA_ASSERT(item != nullptr);
  items_.push_back(std::move(item));
}

// Matches by pointer identity and hands ownership back to the caller; the items after it move down
// one index, and nullptr means the object was not in the list.
std::unique_ptr<TKelvaraBaseClass> TKelvaraListClass::Remove(const TKelvaraBaseClass* item) {
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    if (it->get() == item) {
      std::unique_ptr<TKelvaraBaseClass> taken = std::move(*it);
      items_.erase(it);
      return taken;
    }
  }
  return nullptr;
}

std::unique_ptr<TKelvaraBaseClass> TKelvaraListClass::Delete(int32_t index) {
  // ItemAt throws out_of_range before anything is moved, so a bad index leaves the list untouched.
  ItemAt(index);  // range check
  std::unique_ptr<TKelvaraBaseClass> taken = std::move(items_[static_cast<size_t>(index)]);
  items_.erase(items_.begin() + index);
  return taken;
}

TKelvaraBaseClass* TKelvaraListClass::ItemAt(int32_t index) const {
  if (index < 0 || index >= Count())
    throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
  return items_[static_cast<size_t>(index)].get();
}

// ---------------------------------------------------------------------------------------------
// Archive identifier

void WriteArchiveID(ByteWriter& writer, const TKelvaraArchiveID& id) {
  // 16 identifier bytes, then the int32 sequence: 20 bytes, read back in the same order by
  // ReadArchiveID.
  writer.Bytes(id.BackupID.data(), id.BackupID.size());
  writer.I32(id.Sequence);
}

TKelvaraArchiveID ReadArchiveID(ByteReader& reader) {
  TKelvaraArchiveID id;
  id.BackupID = reader.Array<16>();
  id.Sequence = reader.I32();
  return id;
}

// A new backup gets random identifier bytes and starts at sequence 1.
TKelvaraArchiveID CreateArchiveID() {
  TKelvaraArchiveID id;
  GetRandomBytes(id.BackupID.data(), id.BackupID.size());
  id.Sequence = 1;
  return id;
}

// Each byte gives two uppercase hex digits and a colon (48 characters), then the sequence
// zero-padded to at least four digits: sequence 7 gives "...:0007", 52 characters in all.
std::string ArchiveIDToStr(const TKelvaraArchiveID& id) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(52);
  for (uint8_t b : id.BackupID) {
    text += kHex[b >> 4];
    text += kHex[b & 0x0F];
    text += ':';
  }
  char seq[16];
  std::snprintf(seq, sizeof seq, "%.4d", id.Sequence);
  return text + seq;
}

TKelvaraArchiveID StrToArchiveID(const std::string& text) {
  TKelvaraArchiveID id;
  // 48 characters of hex pairs plus at least one sequence digit.
  if (text.size() < 49) throw EKelvaraException(kErrBadArchiveID, "");
  for (size_t i = 0; i < 16; ++i) {
    // Only the pair at 3i and 3i+1 is checked; the separator at 3i+2 may be any character, and
    // lowercase hex is accepted.
    int hi = HexDigit(text[3 * i]);
    int lo = HexDigit(text[3 * i + 1]);
    if (hi < 0 || lo < 0) throw EKelvaraException(kErrBadArchiveID, "");
    id.BackupID[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  try {
    // The sequence is everything from position 48 on, so "0007" reads as 7; a malformed sequence
    // becomes the same kErrBadArchiveID as a malformed byte.
    id.Sequence = StrToInt(text.substr(48));
  } catch (const EConvertError&) {
    throw EKelvaraException(kErrBadArchiveID, "");
  }
  return id;
}

bool SameArchiveID(const TKelvaraArchiveID& a, const TKelvaraArchiveID& b) {
  return a.BackupID == b.BackupID && a.Sequence == b.Sequence;
}

// ---------------------------------------------------------------------------------------------
// TKelvaraBackupStatistics

void TKelvaraBackupStatistics::Reset() {
  // Zeroes all six counters, for instance before a new backup run.
  BytesTotal = 0;
  BytesSent = 0;
  FilesTotal = 0;
  FilesDone = 0;
  BytesReceived = 0;
  FilesScanned = 0;
}

// ---------------------------------------------------------------------------------------------
// Serializer texts

std::string DateTimeToSerialText(TDateTime value) {
  DateTimeParts p = DecodeDateTime(value);
  char buf[64];
  // Fixed-width text: two-digit fields are zero-padded (hour 9 gives "09") and milliseconds follow
  // the seconds after a colon, padded to three digits.
  std::snprintf(buf, sizeof buf, "%.4d-%.2d-%.2d %.2d:%.2d:%.2d:%.3d", p.year, p.month, p.day,
                p.hour, p.minute, p.second, p.millisecond);
  return buf;
}

TDateTime SerialTextToDateTime(const std::string& text) {
  // Fields are read by position (0, 5, 8, 11, 14, 17, 20) and the separators between them are
  // never checked.
  int year = StrToInt(Column(text, 0, 4));
  int month = StrToInt(Column(text, 5, 2));
  int day = StrToInt(Column(text, 8, 2));
  int hour = StrToInt(Column(text, 11, 2));
  int minute = StrToInt(Column(text, 14, 2));
  int second = StrToInt(Column(text, 17, 2));
  int millisecond = StrToInt(Column(text, 20, 6));
  TDateTime value = 0;
  // An impossible combination, such as month 13, raises EConvertError just as a non-numeric field
  // does.
  if (!TryEncodeDateTime(year, month, day, hour, minute, second, millisecond, value))
    throw EConvertError("Invalid argument to date encode");
  return value;
}

std::string EscapeSerialText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      // The backslash is doubled so that UnescapeSerialText can tell a literal backslash followed
      // by 'n' from an escaped line feed.
      case '\\': out += "\\\\"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

std::string UnescapeSerialText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      char n = text[i + 1];
      if (n == 'r' || n == 'n' || n == '\\') {
        out += n == 'r' ? '\r' : n == 'n' ? '\n' : '\\';
        ++i;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// TKelvaraObjectSerializer

TKelvaraObjectSerializer::TKelvaraObjectSerializer() { index_.fill(-1); }

void TKelvaraObjectSerializer::Append(int key, const std::string& value) {
  // The index keeps the last line written for each key, so a key appended twice reads back its
  // later value while both lines still appear in GetText.
  KELVARA_ASSERT(key >= 1 && key <= 99);
  lines_.push_back(std::to_string(key) + "=" + value);
  index_[static_cast<size_t>(key - 1)] = static_cast<int>(lines_.size() - 1);
}

void TKelvaraObjectSerializer::WriteBool(int key, bool value) { Append(key, value ? "1" : "0"); }

void TKelvaraObjectSerializer::WriteInteger(int key, int32_t value) {
  Append(key, std::to_string(value));
}

void TKelvaraObjectSerializer::WriteInt64(int key, int64_t value) {
  Append(key, std::to_string(value));
}

void TKelvaraObjectSerializer::WriteDateTime(int key, TDateTime value) {
  Append(key, DateTimeToSerialText(value));
}

void TKelvaraObjectSerializer::WriteString(int key, const std::string& value) {
  // A line break would end the line early and let the rest of the text pose as further keys.
  if (value.find_first_of("\r\n") != std::string::npos ||
      (!value.empty() && value[0] == kEscapedValueMarker))
    Append(key, kEscapedValueMarker + EscapeSerialText(value));
  else
    Append(key, value);
}

void TKelvaraObjectSerializer::WriteEscapedString(int key, const std::string& value) {
  // Always escaped and never marked, so such a key must be read with ReadEscapedString; ReadString
  // would leave the backslashes in.
  Append(key, EscapeSerialText(value));
}

void TKelvaraObjectSerializer::WriteWideString(int key, const std::string& utf8) {
  // Wide strings are held as UTF-8, so they take the same path as plain strings.
  WriteString(key, utf8);
}

std::string TKelvaraObjectSerializer::ReadRawValue(int key) const {
  // An out-of-range or absent key gives an empty value rather than an error.
  if (key < 1 || key > 99) return std::string();
  int line = index_[static_cast<size_t>(key - 1)];
  if (line < 0) return std::string();
  const std::string& text = lines_[static_cast<size_t>(line)];
  // The value starts after "k=" for a one-digit key or after "kk=" for a two-digit one: "7=abc"
  // and "12=abc" both give "abc".
  if (text.size() >= 2 && text[1] == '=') return text.substr(2);
  return text.size() > 3 ? text.substr(3) : std::string();
}

// Only the exact text "1" is true; an absent key reads as false.
bool TKelvaraObjectSerializer::ReadBool(int key) const { return ReadRawValue(key) == "1"; }

int32_t TKelvaraObjectSerializer::ReadInteger(int key) const { return StrToInt(ReadRawValue(key)); }

int64_t TKelvaraObjectSerializer::ReadInt64(int key) const { return StrToInt64(ReadRawValue(key)); }

TDateTime TKelvaraObjectSerializer::ReadDateTime(int key) const {
  return SerialTextToDateTime(ReadRawValue(key));
}

std::string TKelvaraObjectSerializer::ReadString(int key) const {
  std::string value = ReadRawValue(key);
  if (!value.empty() && value[0] == kEscapedValueMarker) return UnescapeSerialText(value.substr(1));
  return value;
}

std::string TKelvaraObjectSerializer::ReadEscapedString(int key) const {
  return UnescapeSerialText(ReadRawValue(key));
}

std::string TKelvaraObjectSerializer::ReadWideString(int key) const { return ReadString(key); }

std::string TKelvaraObjectSerializer::GetText() const {
  std::string text;
  for (const std::string& line : lines_) {
    text += line;
    // Every line ends with CRLF, the last one included.
    text += "\r\n";
  }
  return text;
}

void TKelvaraObjectSerializer::SetText(const std::string& text) {
  lines_.clear();
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) {
      lines_.push_back(text.substr(start));
      break;
    }
    lines_.push_back(text.substr(start, end - start));
    // CRLF counts as one break, a lone CR or LF as one each: "1=a\r\n2=b" gives two lines, while
    // "1=a\n\n2=b" gives an empty line between them.
    start = end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
  }
  BuildIndex();
}

void TKelvaraObjectSerializer::BuildIndex() {
  index_.fill(-1);
  for (size_t i = 0; i < lines_.size(); ++i) {
    size_t eq = lines_[i].find('=');
    int32_t key;
    try {
      key = StrToInt(eq == std::string::npos ? std::string() : lines_[i].substr(0, eq));
    } catch (const EConvertError&) {
      return;  // indexing ends at the first line without a numeric key
    }
    // A key outside 1 to 99 also ends the indexing; every line after the first such line is
    // unreachable by key.
    if (key < 1 || key > 99) return;
    index_[static_cast<size_t>(key - 1)] = static_cast<int>(i);
  }
}

// ---------------------------------------------------------------------------------------------
// Key tables

std::string TKelvaraArchiveDescriptor::GetStringValue() const {
  TKelvaraObjectSerializer s;
  // Any type other than dedupe, including a missing key 1 on read, comes back as normal.
  s.WriteString(1, ArchiveType == kArchiveTypeDedupe ? "dedupe" : "normal");
  s.WriteString(2, FileName);
  s.WriteString(3, BackupName);
  s.WriteInt64(4, FileSize);
  s.WriteString(5, ArchiveIDToStr(ArchiveID));
  s.WriteInteger(6, NumFiles);
  s.WriteInt64(7, ContentSize);
  s.WriteDateTime(8, CreationDate);
  s.WriteBool(9, Locked);
  s.WriteDateTime(10, ExpiryDate);
  s.WriteDateTime(11, PurgeDate);
  s.WriteInteger(12, Status);
  s.WriteString(13, UserName);
  // The description alone uses the always-escaped form, so SetStringValue must read key 14 with
  // ReadEscapedString.
  s.WriteEscapedString(14, Description);
  return s.GetText();
}

void TKelvaraArchiveDescriptor::SetStringValue(const std::string& text) {
  TKelvaraObjectSerializer s;
  s.SetText(text);
  ArchiveType = s.ReadString(1) == "dedupe" ? kArchiveTypeDedupe : kArchiveTypeNormal;
  FileName = s.ReadString(2);
  BackupName = s.ReadString(3);
  FileSize = s.ReadInt64(4);
  // A missing or short key 5 throws kErrBadArchiveID at this point, after the fields above have
  // already been overwritten.
  ArchiveID = StrToArchiveID(s.ReadString(5));
  NumFiles = s.ReadInteger(6);
  ContentSize = s.ReadInt64(7);
  CreationDate = s.ReadDateTime(8);
  Locked = s.ReadBool(9);
  ExpiryDate = s.ReadDateTime(10);
  PurgeDate = s.ReadDateTime(11);
  Status = s.ReadInteger(12);
  UserName = s.ReadString(13);
  Description = s.ReadEscapedString(14);
}

std::string TKelvaraArchiveSearchResult::GetStringValue() const {
  TKelvaraObjectSerializer s;
  s.WriteString(1, ArchiveIDToStr(ArchiveID));
  // ItemID travels as a 64-bit number.
  s.WriteInt64(2, ItemID);
  s.WriteWideString(3, FileName);
  s.WriteInt64(4, FileSize);
  s.WriteBool(5, IsFolder);
  s.WriteDateTime(6, CreationDate);
  s.WriteDateTime(7, LastModified);
  s.WriteString(8, BackupName);
  s.WriteDateTime(9, ArchiveDate);
  return s.GetText();
}

void TKelvaraArchiveSearchResult::SetStringValue(const std::string& text) {
  TKelvaraObjectSerializer s;
  s.SetText(text);
  ArchiveID = StrToArchiveID(s.ReadString(1));
  ItemID = s.ReadInt64(2);
  FileName = s.ReadWideString(3);
  FileSize = s.ReadInt64(4);
  IsFolder = s.ReadBool(5);
  CreationDate = s.ReadDateTime(6);
  LastModified = s.ReadDateTime(7);
  BackupName = s.ReadString(8);
  ArchiveDate = s.ReadDateTime(9);
}

std::string TKelvaraIPFilter::GetStringValue() const {
  TKelvaraObjectSerializer s;
  s.WriteString(1, StartRange);
  s.WriteString(2, EndRange);
  return s.GetText();
}

void TKelvaraIPFilter::SetStringValue(const std::string& text) {
  TKelvaraObjectSerializer s;
  s.SetText(text);
  StartRange = s.ReadString(1);
  EndRange = s.ReadString(2);
}

void TKelvaraIPFilter::SetStartRange(const std::string& text) { StartRange = text; }

void TKelvaraIPFilter::SetEndRange(const std::string& text) { EndRange = text; }

std::optional<uint32_t> TKelvaraIPFilter::ParseIPv4(const std::string& text) {
  in_addr a{};
  // inet_pton takes only the four-part dotted form; inet_addr would also turn garbage (and
  // "255.255.255.255") into the all-ones address.
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  // Returned in host order, so the first dotted part ends up in the high byte and ranges compare
  // numerically.
  return ntohl(a.s_addr);
}

bool TKelvaraIPFilter::Contains(uint32_t hostOrderAddress) const {
  auto start = StartAddress();
  auto end = EndAddress();
  // Both bounds are inclusive; a bound that gives no value makes the filter match nothing.
  return start && end && *start <= hostOrderAddress && hostOrderAddress <= *end;
}

bool TKelvaraIPFilters::Admits(uint32_t hostOrderAddress) const {
  // An empty filter list admits every address; otherwise one matching filter is enough.
  if (Count() == 0) return true;
  for (int32_t i = 0; i < Count(); ++i)
    if (GetItem(i)->Contains(hostOrderAddress)) return true;
  return false;
}

std::string TKelvaraBackupEvent::GetStringValue() const {
  TKelvaraObjectSerializer s;
  s.WriteInt64(1, ID);
  s.WriteInteger(2, EventType);
  s.WriteString(3, UserName);
  s.WriteDateTime(4, BackupTime);
  s.WriteString(5, BackupName);
  s.WriteInteger(6, BackupType);
  // The duration travels in the date-time text format, the same as a point in time.
  s.WriteDateTime(7, Duration);
  s.WriteInt64(8, BackupSize);
  s.WriteInteger(9, TotalFiles);
  s.WriteInteger(10, TransmittedFiles);
  s.WriteInteger(11, SkippedFiles);
  // The error message is escaped in every case, so it must be read back with ReadEscapedString.
  s.WriteEscapedString(12, ErrorMessage);
  s.WriteString(13, ClientIP);
  s.WriteString(14, ClientHost);
  return s.GetText();
}

void TKelvaraBackupEvent::SetStringValue(const std::string& text) {
  TKelvaraObjectSerializer s;
  s.SetText(text);
  ID = s.ReadInt64(1);
  EventType = s.ReadInteger(2);
  UserName = s.ReadString(3);
  BackupTime = s.ReadDateTime(4);
  BackupName = s.ReadString(5);
  BackupType = s.ReadInteger(6);
  Duration = s.ReadDateTime(7);
  BackupSize = s.ReadInt64(8);
  TotalFiles = s.ReadInteger(9);
  TransmittedFiles = s.ReadInteger(10);
  SkippedFiles = s.ReadInteger(11);
  ErrorMessage = s.ReadEscapedString(12);
  ClientIP = s.ReadString(13);
  ClientHost = s.ReadString(14);
}

std::string TKelvaraSkippedFileInfo::GetStringValue() const {
  TKelvaraObjectSerializer s;
  s.WriteInt64(1, ID);
  s.WriteWideString(2, FileName);
  s.WriteInt64(3, FileSize);
  s.WriteDateTime(4, FileDate);
  return s.GetText();
}

void TKelvaraSkippedFileInfo::SetStringValue(const std::string& text) {
  TKelvaraObjectSerializer s;
  s.SetText(text);
  ID = s.ReadInt64(1);
  FileName = s.ReadWideString(2);
  FileSize = s.ReadInt64(3);
  FileDate = s.ReadDateTime(4);
}

const std::array<std::string, 7>& LongDayNames() {
  // Monday comes first.
  static const std::array<std::string, 7> names = {"Monday", "Tuesday", "Wednesday", "Thursday",
                                                   "Friday", "Saturday", "Sunday"};
  return names;
}

}  // namespace kelvara
