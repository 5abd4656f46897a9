/*
 * Serializes the archive file format and supplies the file and cipher layers beneath it. Each
 * record encodes into a ByteWriter and decodes from a ByteReader. Variable-length records share
 * one parser that is templated on a read-exactly callback, so the same code reads from a memory
 * buffer or straight from TKelvaraLocalStorageInterface. LoadFromArchive reads the header, the
 * counts, and the folder and file records from the front. It then seeks to the end block and to
 * the offset records before it, merges each offset record into its file, and joins each file to
 * its folder's path. The storage interface wraps one THugeFileStream and turns its failures into
 * EKelvaraException codes, while TKelvaraCryptoBuffer gathers data into whole blocks for CBC.
 */
#include "code/KelvaraStorage.h"

#include <algorithm>
#include <string.h>

#include <cstring>
#include <filesystem>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "code/DCPsha1.h"
#include "code/HugeFilestream.h"
#include "code/crc32.h"
#include "code/fastMd5.h"

namespace kelvara {

namespace {

const char kContentMismatch[] = "Invalid/Corrupted Archive, content header mismatch";
const char kUnexpectedEnd[] = "corrupted archive, unexpected end of file.";

// Every corruption check here ends in code kErrCorruptArchive; only the message tells the cases
// apart.
[[noreturn]] void Corrupt(const std::string& message) {
  throw EKelvaraException(kErrCorruptArchive, message);
}

std::array<uint8_t, 16> HexToDigest(const std::string& text) {
  try {
    // A malformed hex digest reaches callers as EConvertError rather than as the library's
    // runtime_error.
    return StrToMD5Digest(text);
  } catch (const std::runtime_error& e) {
    throw EConvertError(e.what());
  }
}

}  // namespace

// ---- UTF-8 <-> UTF-16 ----
// Linux names are bytes and need not be valid UTF-8. A byte that does not start a valid UTF-8
// sequence travels as the lone low surrogate U+DC00 + byte and turns back into that byte when
// read, so every name survives the round trip through a record unchanged.

std::u16string Utf8ToUtf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (char32_t cp : DecodeUtf8(std::string(s))) {
    // Code points above U+FFFF become a pair. For U+1F600, subtracting 0x10000 leaves 0xF600,
    // which gives a high unit of 0xD800 + 0x3D = 0xD83D and a low unit of 0xDC00 + 0x200 = 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));  // an escaped byte stays a lone U+DC80..DCFF
    }
  }
  return out;
}

std::string Utf16ToUtf8(const std::u16string& s) {
  std::u32string cps;
  cps.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t u = s[i];
    // A high surrogate followed by a low one is rebuilt into one code point, the reverse of
    // Utf8ToUtf16: D83D, DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      cps += 0x10000 + ((u - 0xD800) << 10) + (s[i + 1] - 0xDC00u);
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF && !(u >= 0xDC80 && u <= 0xDCFF)) {
      cps += 0xFFFD;  // an unpaired surrogate from a foreign writer
    } else {
      cps += u;  // U+DC80..DCFF is an escaped byte (see above)
    }
  }
  return EncodeUtf8(cps);
}

namespace {

// At most `max` UTF-16 units, never ending between the two halves of a pair.
void CutUtf16(std::u16string& s, size_t max) {
  if (s.size() <= max) return;
  size_t n = max;
  // If the last kept unit is a high surrogate, its low half lies beyond the cut, so it goes too.
  // For "ab😀" with max 3, s[2] is D83D and 2 units remain.
  if (n > 0 && s[n - 1] >= 0xD800 && s[n - 1] <= 0xDBFF) --n;
  s.resize(n);
}

// At most `max` bytes, never ending inside a UTF-8 sequence.
std::string_view CutUtf8(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  // A UTF-8 character has at most three continuation bytes; text that is not UTF-8 is cut
  // at the limit.
  size_t n = max;
  while (n > 0 && max - n < 3 && (static_cast<uint8_t>(s[n]) & 0xC0) == 0x80) --n;
  // Still on a continuation byte after three steps means the text is not UTF-8, so the plain byte
  // limit applies.
  if ((static_cast<uint8_t>(s[n]) & 0xC0) == 0x80) n = max;
  return s.substr(0, n);
}

void WriteWideText(ByteWriter& w, const std::string& utf8) {
  std::u16string wide = Utf8ToUtf16(utf8);
  CutUtf16(wide, kArchiveMaxTextLength);
  // The prefix counts UTF-16 units, not bytes. Cutting to kArchiveMaxTextLength keeps the count
  // inside the range that ReadTextLength accepts back.
  w.I32(static_cast<int32_t>(wide.size()));
  for (char16_t c : wide) w.U16(c);
}

// Reads a length-prefixed text through `read` (exactly n bytes or an exception).
template <class ReadExact>
int32_t ReadTextLength(ReadExact& read) {
  uint8_t raw[4];
  read(raw, 4);
  ByteReader r(raw, 4);
  int32_t n = r.I32();
  // The bound stops a damaged length from sizing the buffers of ReadWideText or ReadAnsiText.
  if (n < 0 || n > kArchiveMaxTextLength) Corrupt("Invalid/Corrupted Archive, text length out of range");
  return n;
}

template <class ReadExact>
std::string ReadWideText(ReadExact& read) {
  int32_t n = ReadTextLength(read);
  if (n == 0) return std::string();
  std::vector<uint8_t> raw(static_cast<size_t>(n) * 2);
  read(raw.data(), raw.size());
  std::u16string wide(static_cast<size_t>(n), u'\0');
  for (int32_t i = 0; i < n; ++i) {
    // Units are stored little-endian, low byte first.
    wide[static_cast<size_t>(i)] = static_cast<char16_t>(raw[2 * i] | (raw[2 * i + 1] << 8));
  }
  return Utf16ToUtf8(wide);
}

template <class ReadExact>
std::string ReadAnsiText(ReadExact& read) {
  int32_t n = ReadTextLength(read);
  if (n == 0) return std::string();
  std::string text(static_cast<size_t>(n), '\0');
  read(text.data(), text.size());
  return text;
}

template <class ReadExact>
int32_t ReadInt32(ReadExact& read) {
  uint8_t raw[4];
  read(raw, 4);
  ByteReader r(raw, 4);
  return r.I32();
}

// Reads a fixed-size record through the storage interface and decodes it.
template <class Record>
void ReadFixed(Record& record, TKelvaraLocalStorageInterface& storage, size_t size) {
  // `size` is the record's stored size; a short file makes storage.Read throw before Decode runs.
  std::vector<uint8_t> raw(size);
  storage.Read(raw.data(), raw.size());
  ByteReader r(raw.data(), raw.size());
  record.Decode(r);
}

template <class Record>
void WriteEncoded(const Record& record, TKelvaraLocalStorageInterface& storage) {
  // The whole record is encoded first and then handed to storage in one Write call.
  ByteWriter w;
  record.Encode(w);
  storage.Write(w.Data().data(), w.Size());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Header

void TKelvaraArchiveHeader::Encode(ByteWriter& w) const {
  // The layout is an 11-byte magic, version, flags, the archive identifier, the creation date,
  // then the two fixed text fields; Decode reads them back in the same order.
  w.FixedString(Magic, 11);
  w.I32(Version);
  w.I32(Flags);
  WriteArchiveID(w, ArchiveID);
  w.F64(CreationDate);
  // Each text keeps room for its terminating zero.
  w.FixedString(CutUtf8(BackupName, kArchiveBackupNameSize - 1), kArchiveBackupNameSize);
  w.FixedString(CutUtf8(UserName, kArchiveUserNameSize - 1), kArchiveUserNameSize);
}

void TKelvaraArchiveHeader::Decode(ByteReader& r) {
  // Decode does not check the magic; LoadFromArchive compares it with kArchiveMagic.
  Magic = r.FixedString(11);
  Version = r.I32();
  Flags = r.I32();
  ArchiveID = ReadArchiveID(r);
  CreationDate = r.F64();
  BackupName = r.FixedString(kArchiveBackupNameSize);
  UserName = r.FixedString(kArchiveUserNameSize);
}

void TKelvaraArchiveHeader::WriteToStorage(TKelvaraLocalStorageInterface& storage) const {
  WriteEncoded(*this, storage);
}

void TKelvaraArchiveHeader::ReadFromStorage(TKelvaraLocalStorageInterface& storage) {
  ReadFixed(*this, storage, kArchiveHeaderSize);
}

// ---------------------------------------------------------------------------------------------
// Content record

void TKelvaraArchiveContentDescriptor::Encode(ByteWriter& w) const {
  w.FixedString(kArchiveContentTag, 11);
  w.I32(FolderCount);
  w.I32(FileCount);
}

void TKelvaraArchiveContentDescriptor::Decode(ByteReader& r) {
  std::array<uint8_t, 11> tag = r.Array<11>();
  // A wrong tag means the stream is not at a content record, so nothing after it is trusted.
  if (std::memcmp(tag.data(), kArchiveContentTag, 11) != 0) Corrupt(kContentMismatch);
  FolderCount = r.I32();
  FileCount = r.I32();
  // Negative counts are rejected here so that later loops and size products can treat them as
  // non-negative.
  if (FolderCount < 0 || FileCount < 0) Corrupt("Invalid/Corrupted Archive, record count out of range");
}

void TKelvaraArchiveContentDescriptor::WriteToStorage(TKelvaraLocalStorageInterface& storage) const {
  WriteEncoded(*this, storage);
}

void TKelvaraArchiveContentDescriptor::ReadFromStorage(TKelvaraLocalStorageInterface& storage) {
  ReadFixed(*this, storage, kArchiveContentSize);
}

// ---------------------------------------------------------------------------------------------
// Folder descriptor

std::string TKelvaraArchiveFolderDescriptor::GetStringValue() const {
  TKelvaraObjectSerializer s;
  // The field numbers 1 to 3 are the keys that SetStringValue reads back; both methods must keep
  // the same numbering.
  s.WriteInteger(1, ItemID);
  s.WriteWideString(2, Path);
  s.WriteString(3, Description);
  return s.GetText();
}

void TKelvaraArchiveFolderDescriptor::SetStringValue(const std::string& text) {
  TKelvaraObjectSerializer s;
  s.SetText(text);
  ItemID = s.ReadInteger(1);
  Path = s.ReadWideString(2);
  Description = s.ReadString(3);
}

void TKelvaraArchiveFolderDescriptor::Encode(ByteWriter& w) const {
  w.I32(ItemID);
  WriteWideText(w, Path);
  // Unlike the path, the description is stored as raw bytes with a byte count, cut on a whole
  // UTF-8 character.
  std::string_view description = CutUtf8(Description, kArchiveMaxTextLength);
  w.I32(static_cast<int32_t>(description.size()));
  w.Bytes(description.data(), description.size());
}

namespace {
template <class ReadExact>
void ReadFolder(TKelvaraArchiveFolderDescriptor& d, ReadExact& read) {
  d.ItemID = ReadInt32(read);
  d.Path = ReadWideText(read);
  d.Description = ReadAnsiText(read);
}
}  // namespace

void TKelvaraArchiveFolderDescriptor::Decode(ByteReader& r) {
  // This adapter lets ReadFolder, which reads through a callback, take its bytes from a buffer
  // that is already in memory.
  auto read = [&r](void* p, size_t n) { r.Bytes(p, n); };
  ReadFolder(*this, read);
}

void TKelvaraArchiveFolderDescriptor::WriteToStorage(TKelvaraLocalStorageInterface& storage) const {
  WriteEncoded(*this, storage);
}

void TKelvaraArchiveFolderDescriptor::ReadFromStorage(TKelvaraLocalStorageInterface& storage) {
  // The record's length is known only after its length prefixes are read, so it is read from
  // storage piece by piece.
  auto read = [&storage](void* p, size_t n) { storage.Read(p, n); };
  ReadFolder(*this, read);
}

std::unique_ptr<TKelvaraArchiveFolderDescriptor> TKelvaraArchiveFolderDescriptor::Clone() const {
  return std::make_unique<TKelvaraArchiveFolderDescriptor>(*this);
}

// ---------------------------------------------------------------------------------------------
// File descriptor

std::string TKelvaraArchiveFileDescriptor::GetStringValue() const {
  TKelvaraObjectSerializer s;
  s.WriteInteger(1, ItemID);
  s.WriteWideString(2, FileName);
  s.WriteInt64(3, FileSize);
  s.WriteDateTime(4, LastModified);
  s.WriteDateTime(5, CreationDate);
  s.WriteInteger(6, Status);
  s.WriteInteger(7, FolderID);
  s.WriteInteger(8, Flags);
  s.WriteInteger(9, SequenceNr);
  // The digest travels in the text form as a hex string; SetStringValue turns it back through
  // HexToDigest.
  s.WriteString(10, MD5DigestToStr(FileMD5));
  s.WriteInt64(11, CompressedSize);
  s.WriteInt64(12, StreamSize);
  s.WriteInt64(13, ArcOffset);
  return s.GetText();
}

void TKelvaraArchiveFileDescriptor::SetStringValue(const std::string& text) {
  TKelvaraObjectSerializer s;
  s.SetText(text);
  ItemID = s.ReadInteger(1);
  FileName = s.ReadWideString(2);
  FileSize = s.ReadInt64(3);
  LastModified = s.ReadDateTime(4);
  CreationDate = s.ReadDateTime(5);
  Status = s.ReadInteger(6);
  FolderID = s.ReadInteger(7);
  Flags = s.ReadInteger(8);
  SequenceNr = s.ReadInteger(9);
  // A digest that is not valid hex fails the whole load with EConvertError.
  FileMD5 = HexToDigest(s.ReadString(10));
  CompressedSize = s.ReadInt64(11);
  StreamSize = s.ReadInt64(12);
  ArcOffset = s.ReadInt64(13);
}

void TKelvaraArchiveFileDescriptor::Encode(ByteWriter& w) const {
  w.I32(ItemID);
  w.I32(SequenceNr);
  w.I32(FolderID);
  // Only the bits in kFileFlagsStoredMask reach disk. Status and StreamSize are not part of this
  // record; StreamSize comes from the offset record.
  w.I32(Flags & kFileFlagsStoredMask);
  w.I64(FileSize);
  w.I64(CompressedSize);
  w.Bytes(FileMD5.data(), FileMD5.size());
  w.I64(ArcOffset);
  w.F64(CreationDate);
  w.F64(LastModified);
  WriteWideText(w, FileName);
}

namespace {
template <class ReadExact>
void ReadFileRecord(TKelvaraArchiveFileDescriptor& d, ReadExact& read) {
  // kArchiveFileRecordFixedSize also counts the name's 4-byte length, which ReadWideText reads
  // next, so only the rest of the fixed part is read here.
  uint8_t fixed[kArchiveFileRecordFixedSize - 4];
  read(fixed, sizeof fixed);
  ByteReader r(fixed, sizeof fixed);
  d.ItemID = r.I32();
  d.SequenceNr = r.I32();
  d.FolderID = r.I32();
  // The mask is applied on read as well, so unmasked bits in a stored record never show up in
  // Flags.
  d.Flags = r.I32() & kFileFlagsStoredMask;
  d.FileSize = r.I64();
  d.CompressedSize = r.I64();
  d.FileMD5 = r.Array<16>();
  d.ArcOffset = r.I64();
  d.CreationDate = r.F64();
  d.LastModified = r.F64();
  d.FileName = ReadWideText(read);
}
}  // namespace

void TKelvaraArchiveFileDescriptor::Decode(ByteReader& r) {
  auto read = [&r](void* p, size_t n) { r.Bytes(p, n); };
  ReadFileRecord(*this, read);
}

void TKelvaraArchiveFileDescriptor::WriteToStorage(TKelvaraLocalStorageInterface& storage) const {
  WriteEncoded(*this, storage);
}

void TKelvaraArchiveFileDescriptor::ReadFromStorage(TKelvaraLocalStorageInterface& storage) {
  auto read = [&storage](void* p, size_t n) { storage.Read(p, n); };
  ReadFileRecord(*this, read);
}

void TKelvaraArchiveFileDescriptor::SetAbsolutePath(const std::string& path) {
  absolutePath_ = path;
  std::u16string wide = Utf8ToUtf16(path);
  std::vector<uint8_t> bytes;
  bytes.reserve(wide.size() * 2);
  for (char16_t c : wide) {
    bytes.push_back(static_cast<uint8_t>(c & 0xFF));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  // The CRC is taken over the path's UTF-16LE bytes with a starting value of 0xFFFFFFFF; for
  // example, "a" is hashed as the bytes 61 00.
  pathCRC_ = CalcCRC32(0xFFFFFFFF, bytes.data(), bytes.size());
}

bool TKelvaraArchiveFileDescriptor::SameFile(const TKelvaraArchiveFileDescriptor& other) const {
  // Files count as the same when their name, modification time and size match; neither the folder
  // nor the digest is compared.
  return FileName == other.FileName && LastModified == other.LastModified &&
         FileSize == other.FileSize;
}

std::unique_ptr<TKelvaraArchiveFileDescriptor> TKelvaraArchiveFileDescriptor::Clone() const {
  return std::make_unique<TKelvaraArchiveFileDescriptor>(*this);
}

// ---------------------------------------------------------------------------------------------
// Offset record and end record

void TKelvaraArchiveOffsetDescriptor::Encode(ByteWriter& w) const {
  // The record has a fixed size of 4 + 8 + 8 + 8 + 16 = 44 bytes: id, data offset, compressed
  // size, stream size and MD5.
  w.I32(ItemID);
  w.I64(ArcOffset);
  w.I64(CompressedSize);
  w.I64(StreamSize);
  w.Bytes(FileMD5.data(), FileMD5.size());
}

void TKelvaraArchiveOffsetDescriptor::Decode(ByteReader& r) {
  ItemID = r.I32();
  ArcOffset = r.I64();
  CompressedSize = r.I64();
  StreamSize = r.I64();
  FileMD5 = r.Array<16>();
}

void TKelvaraArchiveOffsetDescriptor::WriteToStorage(TKelvaraLocalStorageInterface& storage) const {
  WriteEncoded(*this, storage);
}

void TKelvaraArchiveOffsetDescriptor::ReadFromStorage(TKelvaraLocalStorageInterface& storage) {
  ReadFixed(*this, storage, kArchiveOffsetSize);
}

void TKelvaraArchiveEndOfArchiveBlock::Encode(ByteWriter& w) const {
  w.I32(OffsetCount);
  // A length byte of 7 precedes the 7-byte tag, and Decode checks both.
  w.U8(7);
  w.Bytes(kArchiveEndTag, 7);
}

void TKelvaraArchiveEndOfArchiveBlock::Decode(ByteReader& r) {
  OffsetCount = r.I32();
  uint8_t length = r.U8();
  std::array<uint8_t, 7> tag = r.Array<7>();
  if (length != 7 || std::memcmp(tag.data(), kArchiveEndTag, 7) != 0) Corrupt(kUnexpectedEnd);
  if (OffsetCount < 0) Corrupt("Invalid/Corrupted Archive, record count out of range");
}

void TKelvaraArchiveEndOfArchiveBlock::WriteToStorage(TKelvaraLocalStorageInterface& storage) const {
  WriteEncoded(*this, storage);
}

void TKelvaraArchiveEndOfArchiveBlock::ReadFromStorage(TKelvaraLocalStorageInterface& storage) {
  ReadFixed(*this, storage, kArchiveEndBlockSize);
}

// ---------------------------------------------------------------------------------------------
// Lists

// The lists of an archive are numbered 1, 2, 3 ... in list order, so the entry at id - 1 is
// looked at first: finding every entry of a list of many files by its id is then not
// quadratic. A list numbered otherwise is searched from its start. (Ids are unique in every
// list the system makes; in a list that repeats one, the entry in the id's place is taken.)
TKelvaraArchiveFolderDescriptor* TKelvaraBackupFolders::FindByID(int32_t id) const {
  // Fast path: in a list numbered 1, 2, 3, the id 5 sits at index 4, and the id is checked there
  // before any scan.
  if (id >= 1 && id <= Count() && GetItem(id - 1)->ItemID == id) return GetItem(id - 1);
  for (int32_t i = 0; i < Count(); ++i) {
    if (GetItem(i)->ItemID == id) return GetItem(i);
  }
  return nullptr;
}

TKelvaraArchiveFolderDescriptor* TKelvaraBackupFolders::FindByPath(const std::string& path) const {
  for (int32_t i = 0; i < Count(); ++i) {
    if (GetItem(i)->Path == path) return GetItem(i);
  }
  return nullptr;
}

TKelvaraArchiveFileDescriptor* TKelvaraBackupFiles::FindByID(int32_t id) const {
  if (id >= 1 && id <= Count() && GetItem(id - 1)->ItemID == id) return GetItem(id - 1);
  for (int32_t i = 0; i < Count(); ++i) {
    if (GetItem(i)->ItemID == id) return GetItem(i);
  }
  return nullptr;
}

bool TKelvaraArchiveOffsetDescriptors::Find(int32_t itemID, int32_t& index) const {
  // A binary search over ItemID, which relies on Add keeping the list sorted.
  int32_t lo = 0, hi = Count() - 1;
  while (lo <= hi) {
    int32_t mid = lo + (hi - lo) / 2;
    int32_t id = GetItem(mid)->ItemID;
    if (id < itemID) {
      lo = mid + 1;
    } else if (id > itemID) {
      hi = mid - 1;
    } else {
      index = mid;
      return true;
    }
  }
  // On a miss, lo is the place where itemID would go. For ids 2, 5, 9 and itemID 6, lo moves to 2,
  // then hi drops to 1, and index is 2.
  index = lo;
  return false;
}

void TKelvaraArchiveOffsetDescriptors::Add(std::unique_ptr<TKelvaraBaseClass> item) {
  auto* offset = dynamic_cast<TKelvaraArchiveOffsetDescriptor*>(item.get());
  KELVARA_ASSERT(offset != nullptr);
  int32_t index = 0;
  if (Find(offset->ItemID, index)) {
    // Duplicate ids are refused, so Find matches at most one entry.
    throw EKelvaraException(kErrGeneral, "TKelvaraArchiveOffsetDescriptors.Add: ID " +
                                             std::to_string(offset->ItemID) + " already found");
  }
  Items().insert(Items().begin() + index, std::move(item));
}

void TKelvaraFilesAndFolders::Assign(const TKelvaraFilesAndFolders& source) {
  // Without this check, Clear would empty the source before it is copied.
  if (&source == this) return;
  Clear();
  // Each item is cloned, so the copy owns its own descriptors and shares none with the source.
  for (int32_t i = 0; i < source.Folders.Count(); ++i) Folders.Add(source.Folders.GetItem(i)->Clone());
  for (int32_t i = 0; i < source.Files.Count(); ++i) Files.Add(source.Files.GetItem(i)->Clone());
  UserValue1 = source.UserValue1;
  UserValue2 = source.UserValue2;
}

std::unique_ptr<TKelvaraFilesAndFolders> TKelvaraFilesAndFolders::Clone() const {
  auto copy = std::make_unique<TKelvaraFilesAndFolders>();
  copy->Assign(*this);
  return copy;
}

void TKelvaraFilesAndFolders::Clear() {
  Files.Clear();
  Folders.Clear();
}

namespace {
std::string JoinFolderAndName(const TKelvaraArchiveFolderDescriptor& folder,
                              TKelvaraArchiveFileDescriptor& file) {
  // As a side effect, the file's absolute path and path CRC are set as well.
  std::string path = IncludeTrailingBackslashW(folder.Path) + file.FileName;
  file.SetAbsolutePath(path);
  return path;
}
}  // namespace

std::string TKelvaraFilesAndFolders::AbsolutePath(TKelvaraArchiveFileDescriptor& file) const {
  const TKelvaraArchiveFolderDescriptor* folder = Folders.FindByID(file.FolderID);
  // A file whose FolderID names no folder has no path, and that is reported as an error instead of
  // an empty result.
  if (folder == nullptr) throw EKelvaraException(kErrGeneral, "TKelvaraFilesAndFolders.AbsolutePath");
  return JoinFolderAndName(*folder, file);
}

void TKelvaraFilesAndFolders::LoadFromArchive(const std::string& fileName,
                                              TKelvaraArchiveHeader* header, int64_t startOffset,
                                              TKelvaraLocalStorageInterface* storage,
                                              std::unordered_set<int32_t>* withOffsetRecord) {
  Clear();
  TKelvaraLocalStorageInterface ownStorage;
  // When the caller gives no storage or header, local ones are used and dropped on return.
  TKelvaraLocalStorageInterface& io = storage != nullptr ? *storage : ownStorage;
  TKelvaraArchiveHeader ownHeader;
  TKelvaraArchiveHeader& head = header != nullptr ? *header : ownHeader;

  // Every size below is checked against what the file holds before it is used, so a damaged
  // archive (or a foreign file behind an extractor) ends in code 101, never in a read past its
  // end or an allocation its counts ask for.
  if (startOffset < 0) Corrupt(fileName + " is not a valid archive");
  io.OpenForRead(fileName, startOffset);
  const int64_t fileSize = io.GetFileSize();
  const int64_t minimum =
      static_cast<int64_t>(kArchiveHeaderSize + kArchiveContentSize + kArchiveEndBlockSize);
  // The region from startOffset to the end of the file must hold at least a header, a content
  // record and an end block. A missing file (size -1) fails here too.
  if (fileSize < 0 || startOffset > fileSize || fileSize - startOffset < minimum) {
    io.Close();
    Corrupt(fileName + " is not a valid archive");
  }

  std::unordered_set<int32_t> withData;  // the files with an offset record
  try {
    head.ReadFromStorage(io);
    // Only the magic is checked here; the version and flags are left to callers through `header`.
    if (head.Magic != kArchiveMagic) Corrupt(fileName + " is not a valid archive");

    TKelvaraArchiveContentDescriptor content;
    content.ReadFromStorage(io);
    // `left` is the number of bytes between the current position and the end block. Each folder
    // needs at least kArchiveFolderRecordMinSize bytes and each file kArchiveFileRecordFixedSize
    // bytes. The products are taken in 64 bits, so even counts near INT32_MAX cannot overflow.
    const int64_t left = fileSize - io.GetPosition() - static_cast<int64_t>(kArchiveEndBlockSize);
    if (static_cast<int64_t>(content.FolderCount) * static_cast<int64_t>(kArchiveFolderRecordMinSize) +
            static_cast<int64_t>(content.FileCount) * static_cast<int64_t>(kArchiveFileRecordFixedSize) >
        left) {
      Corrupt("Invalid/Corrupted Archive, record count out of range");
    }
    for (int32_t i = 0; i < content.FolderCount; ++i) {
      // Add returns the stored item, which then reads itself from the stream.
      Folders.Add(std::make_unique<TKelvaraArchiveFolderDescriptor>())->ReadFromStorage(io);
    }
    for (int32_t i = 0; i < content.FileCount; ++i) {
      TKelvaraArchiveFileDescriptor* file = Files.Add(std::make_unique<TKelvaraArchiveFileDescriptor>());
      file->ReadFromStorage(io);
      // A negative size is rejected so that later size arithmetic never sees one.
      if (file->FileSize < 0) Corrupt("Invalid/Corrupted Archive, file size out of range");
    }
    // File data starts right after the last file record.
    const int64_t dataStart = io.GetPosition();

    io.Seek(fileSize - static_cast<int64_t>(kArchiveEndBlockSize));
    TKelvaraArchiveEndOfArchiveBlock end;
    end.ReadFromStorage(io);
    const int64_t room = fileSize - static_cast<int64_t>(kArchiveEndBlockSize) - dataStart;
    // The offset records sit just before the end block and must fit between dataStart and that
    // block.
    if (static_cast<int64_t>(end.OffsetCount) * static_cast<int64_t>(kArchiveOffsetSize) > room) {
      Corrupt("Invalid/Corrupted Archive, record count out of range");
    }
    // The offset records start at dataEnd, so file data must end at or before it.
    const int64_t dataEnd = fileSize - static_cast<int64_t>(kArchiveEndBlockSize) -
                            static_cast<int64_t>(end.OffsetCount) * static_cast<int64_t>(kArchiveOffsetSize);

    std::unordered_map<int32_t, TKelvaraArchiveFileDescriptor*> byID;
    byID.reserve(static_cast<size_t>(Files.Count()));
    // emplace keeps the first file with a given id, so a repeated id receives its offset data only
    // once.
    for (int32_t i = 0; i < Files.Count(); ++i) byID.emplace(Files.GetItem(i)->ItemID, Files.GetItem(i));

    io.Seek(dataEnd);
    // Read in slices so that the buffer never grows with the count alone.
    constexpr int32_t kSlice = 1024;
    std::vector<uint8_t> raw;
    for (int32_t done = 0; done < end.OffsetCount;) {
      // For example, 2500 offset records are read as slices of 1024, 1024 and 452.
      int32_t n = std::min(kSlice, end.OffsetCount - done);
      raw.resize(static_cast<size_t>(n) * kArchiveOffsetSize);
      io.Read(raw.data(), raw.size());
      ByteReader r(raw.data(), raw.size());
      for (int32_t k = 0; k < n; ++k) {
        TKelvaraArchiveOffsetDescriptor offset;
        offset.Decode(r);
        // A file's data must lie between the last file record and the first offset record.
        // An entry without data (an offline file of a self-extracting archive) has size 0.
        if (offset.CompressedSize < 0 || offset.StreamSize < 0 ||
            (offset.CompressedSize > 0 &&
             (offset.ArcOffset < dataStart || offset.ArcOffset > dataEnd - offset.CompressedSize))) {
          // ArcOffset is compared with dataEnd - CompressedSize instead of adding the two, which
          // keeps the test from overflowing. With dataStart 1000, dataEnd 5000 and size 400,
          // ArcOffset must lie in 1000..4600.
          Corrupt("Invalid/Corrupted Archive, data offset out of range");
        }
        auto it = byID.find(offset.ItemID);
        // An offset record for an unknown file is skipped, but its range has already been checked.
        if (it == byID.end()) continue;
        TKelvaraArchiveFileDescriptor* file = it->second;
        withData.insert(offset.ItemID);
        file->FileMD5 = offset.FileMD5;
        file->CompressedSize = offset.CompressedSize;
        file->StreamSize = offset.StreamSize;
        file->ArcOffset = offset.ArcOffset;
        // A file whose data is found here belongs to this archive's sequence, whatever its record
        // said.
        file->SequenceNr = head.ArchiveID.Sequence;
      }
      done += n;
    }
    // A file whose data this archive was to hold but which has no offset record was left out
    // of the upload (it could not be read): no archive holds its data.
    for (int32_t i = 0; i < Files.Count(); ++i) {
      TKelvaraArchiveFileDescriptor* file = Files.GetItem(i);
      // Files with sequence 0 or this archive's sequence should have their data here. A file
      // marked with another sequence has its data in another archive and is left alone.
      const bool ownData = file->SequenceNr == 0 || file->SequenceNr == head.ArchiveID.Sequence;
      if (file->IsFile() && ownData && withData.count(file->ItemID) == 0) file->Status = 1;
    }
    io.Close();
  } catch (const EKelvaraShortRead&) {
    io.Close();
    Clear();
    // A read that comes up short means the file ended inside a record. The partly filled lists are
    // cleared and the error is reported as corruption.
    Corrupt(kUnexpectedEnd);
  } catch (...) {
    // Any other failure, including the Corrupt calls above, also closes the file and leaves both
    // lists empty before it passes on.
    io.Close();
    Clear();
    throw;
  }

  std::unordered_map<int32_t, const TKelvaraArchiveFolderDescriptor*> folders;
  // A map from folder id to folder keeps the path join linear in the number of files.
  for (int32_t i = 0; i < Folders.Count(); ++i) folders.emplace(Folders.GetItem(i)->ItemID, Folders.GetItem(i));
  for (int32_t i = 0; i < Files.Count(); ++i) {
    TKelvaraArchiveFileDescriptor* file = Files.GetItem(i);
    auto it = folders.find(file->FolderID);
    if (it == folders.end()) {
      // The stream is already closed; only the lists need clearing before the error.
      Clear();
      Corrupt("Invalid/Corrupted Archive, file without its folder");
    }
    JoinFolderAndName(*it->second, *file);
  }
  // The set of files with offset records reaches the caller only when the whole load has
  // succeeded.
  if (withOffsetRecord != nullptr) *withOffsetRecord = std::move(withData);
}

// ---------------------------------------------------------------------------------------------
// Storage interface

TKelvaraLocalStorageInterface::TKelvaraLocalStorageInterface() = default;

namespace {

// The system's reason behind a failed file operation (": No space left on device"), when the
// failure carries one; empty otherwise.
std::string SystemReasonOf(const std::exception& failure) {
  const auto* file = dynamic_cast<const EHugeFileStreamException*>(&failure);
  if (file == nullptr || file->SystemError() == 0) return std::string();
  return std::string(": ") + std::strerror(file->SystemError());
}

}  // namespace

TKelvaraLocalStorageInterface::~TKelvaraLocalStorageInterface() {
  try {
    // Close can throw when the last buffered write fails; here that failure is lost.
    Close();
  } catch (...) {
    // A destructor cannot report; callers that care about the last write call Close.
  }
}

void TKelvaraLocalStorageInterface::CreateNew(const std::string& fileName) {
  KELVARA_ASSERT(stream_ == nullptr);
  fileName_ = fileName;
  try {
    auto stream = std::make_unique<THugeFileStream>(fileName);
    // The stream is stored only after it has opened and been truncated, so a failure leaves
    // stream_ null and the interface can be opened again.
    stream->Open(true);
    stream->Truncate();
    stream_ = std::move(stream);
  } catch (const std::exception& e) {
    throw EKelvaraException(kErrArchiveOpen, "Error opening " + fileName + SystemReasonOf(e));
  }
  bytesWritten_ = 0;
}

void TKelvaraLocalStorageInterface::OpenForRead(const std::string& fileName, int64_t position) {
  KELVARA_ASSERT(stream_ == nullptr);
  fileName_ = fileName;
  // Linux files carry no attributes that would stand in the way of reading, so the reset of
  // the attributes has nothing to do here.
  try {
    auto stream = std::make_unique<THugeFileStream>(fileName);
    stream->SetReadOnly(true);
    stream->Open(false);
    // Positions in this stream are file positions, so an archive behind an extractor starts at
    // `position`.
    stream->Seek(TSeekOrigin::soBeginning, position);
    stream_ = std::move(stream);
  } catch (const std::exception&) {
    throw EKelvaraException(kErrArchiveOpen, "Error opening " + fileName);
  }
  bytesWritten_ = 0;
}

void TKelvaraLocalStorageInterface::Write(const void* buffer, size_t length) {
  // bytesWritten_ counts only what passes through Write and is reset by CreateNew and OpenForRead;
  // WriteBuffer does not count.
  bytesWritten_ += static_cast<int64_t>(length);
  WriteBuffer(buffer, length);
}

void TKelvaraLocalStorageInterface::WriteBuffer(const void* buffer, size_t length) {
  KELVARA_ASSERT(stream_ != nullptr);
  try {
    stream_->Write(buffer, length);
  } catch (const EKelvaraException&) {
    throw;
  } catch (const std::exception& e) {
    throw EKelvaraException(kErrWrite, "Error writing to " + fileName_ + SystemReasonOf(e));
  }
}

void TKelvaraLocalStorageInterface::Read(void* buffer, size_t length) { ReadBuffer(buffer, length); }

void TKelvaraLocalStorageInterface::ReadBuffer(void* buffer, size_t length) {
  KELVARA_ASSERT(stream_ != nullptr);
  size_t got = 0;
  try {
    got = stream_->Read(buffer, length);
  } catch (const EKelvaraException&) {
    throw;
  } catch (const std::exception& e) {
    throw EKelvaraException(kErrRead, "Error reading from " + fileName_ + SystemReasonOf(e));
  }
  // A short read gets its own exception type, which LoadFromArchive turns into the unexpected-end
  // message.
  if (got != length) {
    throw EKelvaraShortRead(kErrRead, "Error reading from " + fileName_ + " (not enough data)");
  }
}

int64_t TKelvaraLocalStorageInterface::GetPosition() const {
  KELVARA_ASSERT(stream_ != nullptr);
  return stream_->Position();
}

void TKelvaraLocalStorageInterface::Seek(int64_t position) {
  KELVARA_ASSERT(stream_ != nullptr);
  try {
    stream_->Seek(TSeekOrigin::soBeginning, position);
  } catch (const std::exception&) {
    throw EKelvaraException(kErrRead, "Error reading from " + fileName_);
  }
}

int64_t TKelvaraLocalStorageInterface::GetFileSize() const {
  std::error_code ec;
  // The size is asked of the file system by name, not of the open stream; any error gives -1.
  auto size = std::filesystem::file_size(std::filesystem::path(fileName_), ec);
  if (ec) return -1;
  return static_cast<int64_t>(size);
}

void TKelvaraLocalStorageInterface::Close() {
  if (stream_ == nullptr) return;
  // stream_ is emptied before the stream is closed, so even a failed Close leaves the interface
  // closed and a second Close does nothing.
  std::unique_ptr<THugeFileStream> stream = std::move(stream_);
  try {
    stream->Close();
  } catch (const std::exception& e) {
    throw EKelvaraException(kErrWrite, "Error writing to " + fileName_ + SystemReasonOf(e));
  }
}

void TKelvaraLocalStorageInterface::Flush() {
  KELVARA_ASSERT(stream_ != nullptr);
  try {
    stream_->Flush();
  } catch (const std::exception& e) {
    throw EKelvaraException(kErrWrite, "Error writing to " + fileName_ + SystemReasonOf(e));
  }
}

void TKelvaraLocalStorageInterface::FreeStream() {
  // The stream is dropped without calling Close, so no close error is reported.
  stream_.reset();
  ownsStream_ = false;
}

void TKelvaraLocalStorageInterface::SetOwnsStream() {
  KELVARA_ASSERT(!ownsStream_);
  ownsStream_ = true;
}

// ---------------------------------------------------------------------------------------------
// Crypto buffer

TKelvaraCryptoBuffer::TKelvaraCryptoBuffer() : input_(2 * kBlockSize), output_(2 * kBlockSize) {
  // Every block is chained in CBC mode, so data must be encrypted and decrypted in the same order.
  cipher_.SetCipherMode(cmCBC);
}

TKelvaraCryptoBuffer::~TKelvaraCryptoBuffer() {
  // Plain file data may still sit in the areas.
  explicit_bzero(input_.data(), input_.size());
  explicit_bzero(output_.data(), output_.size());
}

void TKelvaraCryptoBuffer::SetPassword(const std::string& password) {
  // The key is derived from the password through TDCP_sha1. Reset then restarts the chain and
  // discards any bytes that were buffered under the old key.
  cipher_.InitStr<TDCP_sha1>(password);
  Reset();
}

void TKelvaraCryptoBuffer::Reset() {
  // Reset restarts the cipher's chaining and drops any partial block, so the next AddData begins a
  // fresh stream.
  cipher_.Reset();
  count_ = 0;
}

size_t TKelvaraCryptoBuffer::AddData(const void* buffer, size_t length) {
  KELVARA_ASSERT(length <= kBlockSize);
  // count_ is below kBlockSize on entry and length is at most kBlockSize, so input_ (2 ×
  // kBlockSize) never overflows.
  std::memcpy(input_.data() + count_, buffer, length);
  count_ += length;
  if (count_ < kBlockSize) return 0;
  // Only the first full block is encrypted into output_. The return value tells the caller whether
  // output_ now holds kBlockSize bytes or nothing.
  cipher_.EncryptCBC(input_.data(), output_.data(), kBlockSize);
  count_ -= kBlockSize;
  // The leftover bytes move to the front. For example, count_ of kBlockSize - 10 plus a full block
  // leaves kBlockSize - 10 bytes waiting.
  std::memmove(input_.data(), input_.data() + kBlockSize, count_);
  return kBlockSize;
}

size_t TKelvaraCryptoBuffer::Flush() {
  size_t n = count_;
  if (n == 0) return 0;
  // The final partial block, shorter than kBlockSize, is encrypted as it is; its length is what
  // output_ now holds.
  cipher_.EncryptCBC(input_.data(), output_.data(), n);
  count_ = 0;
  return n;
}

size_t TKelvaraCryptoBuffer::Decrypt(const void* buffer, size_t length) {
  // The result lands in output_, so one call can take at most 2 × kBlockSize bytes.
  KELVARA_ASSERT(length <= output_.size());
  cipher_.DecryptCBC(buffer, output_.data(), length);
  return length;
}

}  // namespace kelvara
