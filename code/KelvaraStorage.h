// The archive unit: the binary records of a backup archive file (header, content, folder, file,
// offset and end records, all little-endian and packed), the descriptors and lists that hold an
// archive's folders and files in memory, the storage interface that owns the archive's file
// stream, and the crypto buffer that encrypts file data with Twofish-CBC. Every object belongs
// to one thread at a time; nothing here is shared between objects.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "code/ByteOrder.h"
#include "code/DCPtwofish.h"
#include "code/KelvaraTypes.h"

namespace kelvara {

class THugeFileStream;
class TKelvaraLocalStorageInterface;

// Names as the records hold them (UTF-16) and as the code holds them (UTF-8). A byte that is not
// valid UTF-8 travels as U+DC00 + byte and comes back as that byte, so any Linux name survives.
std::u16string Utf8ToUtf16(std::string_view s);
std::string Utf16ToUtf8(const std::u16string& s);

// ---------------------------------------------------------------------------------------------
// Format constants

inline constexpr char kArchiveMagic[] = "<<KELVARA>>";
inline constexpr char kArchiveContentTag[] = "<<CONTENT>>";
inline constexpr char kArchiveEndTag[] = "<<EOA>>";
inline constexpr int32_t kArchiveVersion = 1000;

// Sizes of the records on disk.
inline constexpr size_t kArchiveHeaderSize = 4399;
inline constexpr size_t kArchiveContentSize = 19;
inline constexpr size_t kArchiveFolderRecordMinSize = 12;  // empty path and description
inline constexpr size_t kArchiveFileRecordFixedSize = 76;  // the name follows
inline constexpr size_t kArchiveOffsetSize = 44;
inline constexpr size_t kArchiveEndBlockSize = 12;

// Longest text a folder or file record holds: characters of a wide name, bytes of an 8-bit
// description. Longer texts are cut on write; a record claiming more is a damaged archive.
inline constexpr int32_t kArchiveMaxTextLength = 4095;
inline constexpr size_t kArchiveBackupNameSize = 4096;
inline constexpr size_t kArchiveUserNameSize = 256;

// Header flags.
inline constexpr int32_t ArchiveFlagEncrypted = 0x02;
inline constexpr int32_t ArchiveFlagDeduplicated = 0x40;

// File flags: the low byte is stored in the file record, bits 8-15 live only in memory, and
// bits 16-27 carry the entry's permission bits (below).
inline constexpr int32_t FileFlagDirectory = 0x01;
inline constexpr int32_t FileFlagReadOnly = 0x02;
inline constexpr int32_t FileFlagHidden = 0x04;
inline constexpr int32_t FileFlagSystem = 0x08;
inline constexpr int32_t FileFlagSparse = 0x10;
inline constexpr int32_t FileFlagBackupStream = 0x20;
inline constexpr int32_t FileFlagCompressed = 0x40;
inline constexpr int32_t FileFlagDeduplicated = 0x80;
inline constexpr int32_t FileFlagSelected = 0x400;
inline constexpr int32_t FileFlagSelfExtractorCompress = 0x800;
// The permission bits of a file or folder (0777 and the sticky bit; setuid and setgid are never
// restored, since no owner is carried) ride in bits 16-27 of the stored Flags, whatever the
// job's security option, with kFileFlagModeKept beside them. Zero there means a record written
// before they were kept: the restore then falls back to the read-only flag. Readers that keep only the low byte still read these
// records. The field is masked in these places, all with kFileFlagsStoredMask:
// - TKelvaraArchiveFileDescriptor::Encode, which writes every archive and self-extractor record;
// - the file record reader (Decode, ReadFromStorage), so the server's index (fileitems.flags,
//   filled from the archive it registers) holds the flags exactly as stored.
inline constexpr int32_t kFileFlagsModeShift = 16;
inline constexpr int32_t kFileFlagsModeMask = 0x0FFF0000;
inline constexpr uint32_t kFileModeCarried = 01777;
inline constexpr int32_t kFileFlagsStoredMask = 0xFF | kFileFlagsModeMask;

// Set with every mode the scan records, in the place setgid would take (never carried), so
// that a mode of 0000 is told from a record that carries none.
inline constexpr int32_t kFileFlagModeKept = 02000 << kFileFlagsModeShift;

// The Flags bits for a file's st_mode, and the mode back from Flags.
inline int32_t FileModeToFlags(uint32_t mode) {
  return static_cast<int32_t>((mode & kFileModeCarried) << kFileFlagsModeShift) |
         kFileFlagModeKept;
}
inline uint32_t FileModeOfFlags(int32_t flags) {
  return (static_cast<uint32_t>(flags) >> kFileFlagsModeShift) & kFileModeCarried;
}
// True when the record carries permission bits (0000 included); records written before the
// marker carry them when any bit is set.
inline bool HasFileMode(int32_t flags) { return (flags & kFileFlagsModeMask) != 0; }

// ---------------------------------------------------------------------------------------------
// Records
//
// Each record writes itself field by field into a ByteWriter (Encode) and reads itself from a
// ByteReader (Decode); WriteToStorage and ReadFromStorage move exactly those bytes through a
// storage interface. Decode throws ETruncatedData when the bytes run out and EKelvaraException
// code 101 when a tag, count or length is out of its range.

class TKelvaraStorageObject : public TKelvaraBaseClass {
 public:
  virtual void WriteToStorage(TKelvaraLocalStorageInterface& storage) const = 0;
  virtual void ReadFromStorage(TKelvaraLocalStorageInterface& storage) = 0;
};

class TKelvaraArchiveHeader : public TKelvaraStorageObject {
 public:
  std::string Magic = kArchiveMagic;
  int32_t Version = kArchiveVersion;
  int32_t Flags = 0;
  TKelvaraArchiveID ArchiveID;
  TDateTime CreationDate = 0;
  std::string BackupName;  // 8-bit text; cut to 4095 bytes (on a UTF-8 boundary) when written
  std::string UserName;    // 8-bit text; cut to 255 bytes likewise

  void Encode(ByteWriter& writer) const;
  // Magic and version come back as stored; the reading code decides whether they fit.
  void Decode(ByteReader& reader);
  void WriteToStorage(TKelvaraLocalStorageInterface& storage) const override;
  void ReadFromStorage(TKelvaraLocalStorageInterface& storage) override;
};

class TKelvaraArchiveContentDescriptor : public TKelvaraStorageObject {
 public:
  int32_t FolderCount = 0;
  int32_t FileCount = 0;

  void Encode(ByteWriter& writer) const;
  // A tag other than "<<CONTENT>>" or a negative count: code 101.
  void Decode(ByteReader& reader);
  void WriteToStorage(TKelvaraLocalStorageInterface& storage) const override;
  void ReadFromStorage(TKelvaraLocalStorageInterface& storage) override;
};

// One source folder of an archive. Record: int32 ItemID, int32 UTF-16 length + UTF-16LE path,
// int32 byte length + 8-bit description.
class TKelvaraArchiveFolderDescriptor : public TKelvaraStorageObject {
 public:
  int32_t ItemID = 0;       // folder number within the archive
  std::string Path;         // absolute source folder path, UTF-8
  std::string Description;  // 8-bit text

  std::string GetStringValue() const override;
  void SetStringValue(const std::string& text) override;

  void Encode(ByteWriter& writer) const;
  void Decode(ByteReader& reader);
  void WriteToStorage(TKelvaraLocalStorageInterface& storage) const override;
  void ReadFromStorage(TKelvaraLocalStorageInterface& storage) override;

  std::unique_ptr<TKelvaraArchiveFolderDescriptor> Clone() const;
};

// One file (or folder entry) of an archive: 76 fixed bytes, then the UTF-16LE name.
class TKelvaraArchiveFileDescriptor : public TKelvaraStorageObject {
 public:
  int32_t ItemID = 0;
  std::string FileName;  // relative to its folder, UTF-8
  int64_t FileSize = 0;
  TDateTime LastModified = 0;
  TDateTime CreationDate = 0;
  int32_t Status = 0;      // 1: no archive holds the data (gone, or the file was never stored)
  int32_t FolderID = 0;    // ItemID of the folder
  int32_t Flags = 0;
  int32_t SequenceNr = 0;  // sequence of the archive that holds the data
  std::array<uint8_t, 16> FileMD5{};
  int64_t CompressedSize = 0;
  int64_t StreamSize = 0;
  int64_t ArcOffset = 0;
  // In memory only: where a backup reads the file's bytes (may lie inside a snapshot).
  std::string ScanPath;

  std::string GetStringValue() const override;
  // Raises EConvertError for a malformed number, date or digest.
  void SetStringValue(const std::string& text) override;

  // Only the stored bits of Flags are written and read back (see kFileFlagsStoredMask).
  void Encode(ByteWriter& writer) const;
  void Decode(ByteReader& reader);
  void WriteToStorage(TKelvaraLocalStorageInterface& storage) const override;
  void ReadFromStorage(TKelvaraLocalStorageInterface& storage) override;

  // Stores the absolute path and its CRC-32 (over the UTF-16LE bytes, from 0xFFFFFFFF, not
  // inverted), the quick key when paths are compared.
  void SetAbsolutePath(const std::string& path);
  const std::string& GetAbsolutePath() const { return absolutePath_; }
  uint32_t PathCRC() const { return pathCRC_; }

  // Same name (case-sensitive: Linux names that differ in case are different files), same
  // LastModified, same FileSize.
  bool SameFile(const TKelvaraArchiveFileDescriptor& other) const;
  bool IsFolder() const { return (Flags & FileFlagDirectory) != 0; }
  bool IsFile() const { return !IsFolder(); }
  // Whether the entry has data an archive holds: a file, or a folder with a security stream.
  bool HasData() const { return IsFile() || (Flags & FileFlagBackupStream) != 0; }
  bool IsArchiveMissing() const { return Status == 1; }
  bool IsSelected() const { return (Flags & FileFlagSelected) != 0; }

  std::unique_ptr<TKelvaraArchiveFileDescriptor> Clone() const;

 private:
  std::string absolutePath_;
  uint32_t pathCRC_ = 0;
};

// Where one file's data lie in the archive, written after the data.
class TKelvaraArchiveOffsetDescriptor : public TKelvaraStorageObject {
 public:
  int32_t ItemID = 0;
  int64_t ArcOffset = 0;
  int64_t CompressedSize = 0;
  int64_t StreamSize = 0;  // bytes the data expand to
  std::array<uint8_t, 16> FileMD5{};

  void Encode(ByteWriter& writer) const;
  void Decode(ByteReader& reader);
  void WriteToStorage(TKelvaraLocalStorageInterface& storage) const override;
  void ReadFromStorage(TKelvaraLocalStorageInterface& storage) override;
};

// The last 12 bytes of an archive: the number of offset records and "<<EOA>>" as a
// length-prefixed text.
class TKelvaraArchiveEndOfArchiveBlock : public TKelvaraStorageObject {
 public:
  int32_t OffsetCount = 0;

  void Encode(ByteWriter& writer) const;
  // A text other than "<<EOA>>" or a negative count: code 101.
  void Decode(ByteReader& reader);
  void WriteToStorage(TKelvaraLocalStorageInterface& storage) const override;
  void ReadFromStorage(TKelvaraLocalStorageInterface& storage) override;
};

// ---------------------------------------------------------------------------------------------
// Lists

class TKelvaraBackupFolders : public TKelvaraTypedList<TKelvaraArchiveFolderDescriptor> {
 public:
  // nullptr when absent.
  TKelvaraArchiveFolderDescriptor* FindByID(int32_t id) const;
  // Exact, case-sensitive comparison: on Linux two folders that differ only in case are two.
  TKelvaraArchiveFolderDescriptor* FindByPath(const std::string& path) const;
};

class TKelvaraBackupFiles : public TKelvaraTypedList<TKelvaraArchiveFileDescriptor> {
 public:
  TKelvaraArchiveFileDescriptor* FindByID(int32_t id) const;
};

// Kept sorted by ItemID.
class TKelvaraArchiveOffsetDescriptors : public TKelvaraTypedList<TKelvaraArchiveOffsetDescriptor> {
 public:
  using TKelvaraTypedList<TKelvaraArchiveOffsetDescriptor>::Add;
  // Inserts in ItemID order; an ItemID already present raises code 1 "TKelvaraArchiveOffset
  // Descriptors.Add: ID <n> already found"; another class is an assertion failure.
  void Add(std::unique_ptr<TKelvaraBaseClass> item) override;
  // Binary search: true when found; `index` is its index, or where it would be inserted.
  bool Find(int32_t itemID, int32_t& index) const;
};

// The folders and files of one archive.
class TKelvaraFilesAndFolders : public TKelvaraBaseClass {
 public:
  TKelvaraBackupFiles Files;
  TKelvaraBackupFolders Folders;
  // Two values that the code owning the object may use; Assign and Clone carry them along.
  int32_t UserValue1 = 0;
  int32_t UserValue2 = 0;

  TKelvaraFilesAndFolders() = default;
  TKelvaraFilesAndFolders(const TKelvaraFilesAndFolders&) = delete;
  TKelvaraFilesAndFolders& operator=(const TKelvaraFilesAndFolders&) = delete;

  // Copies every descriptor (and both values) of `source`, replacing the current contents.
  void Assign(const TKelvaraFilesAndFolders& source);
  std::unique_ptr<TKelvaraFilesAndFolders> Clone() const;
  void Clear();

  // The file's folder path with a trailing separator plus its name, also stored in the file
  // (SetAbsolutePath). No folder with the file's FolderID: code 1
  // "TKelvaraFilesAndFolders.AbsolutePath".
  std::string AbsolutePath(TKelvaraArchiveFileDescriptor& file) const;

  // Reads the folders and files of the archive that starts at `startOffset` of `fileName` (a
  // self-extracting program carries it behind the extractor), then its offset records from the
  // end of the file, and computes every file's absolute path. `header` (may be null) receives
  // the header, `storage` (may be null) is the interface to read through; it is closed at the
  // end. A file that is not an archive or is damaged gives code 101; every count, length and
  // offset is checked against the file's size before it is used. A file whose data lie in this
  // archive (its sequence, or none) but that has no offset record was left out of the upload
  // and gets Status 1: no archive holds its data. `withOffsetRecord` (may be null) receives the
  // ItemID of every entry that has an offset record, with data or without.
  void LoadFromArchive(const std::string& fileName, TKelvaraArchiveHeader* header,
                       int64_t startOffset, TKelvaraLocalStorageInterface* storage,
                       std::unordered_set<int32_t>* withOffsetRecord = nullptr);
};

// ---------------------------------------------------------------------------------------------
// Storage interface

class TKelvaraLocalStorageInterface : public TKelvaraBaseClass {
 public:
  TKelvaraLocalStorageInterface();
  ~TKelvaraLocalStorageInterface() override;
  TKelvaraLocalStorageInterface(const TKelvaraLocalStorageInterface&) = delete;
  TKelvaraLocalStorageInterface& operator=(const TKelvaraLocalStorageInterface&) = delete;

  // Each failure's text below ends with the system's reason when there is one
  // ("Error writing to <name>: No space left on device").

  // Creates the file or empties an existing one and resets the byte count. Code 201
  // "Error opening <name>"; a stream already open is an assertion failure.
  void CreateNew(const std::string& fileName);
  // Opens an existing file read-only at `position` and zeroes the byte count; code 201.
  void OpenForRead(const std::string& fileName, int64_t position);

  // Counts the bytes, then WriteBuffer.
  void Write(const void* buffer, size_t length);
  // Code 202 "Error writing to <name>".
  void WriteBuffer(const void* buffer, size_t length);
  // Exactly `length` bytes: fewer raise code 203 "Error reading from <name> (not enough
  // data)", other failures code 203 "Error reading from <name>".
  void Read(void* buffer, size_t length);
  void ReadBuffer(void* buffer, size_t length);

  int64_t GetPosition() const;
  void Seek(int64_t position);
  // Size by a directory lookup of the file name, -1 when the file is missing.
  int64_t GetFileSize() const;

  // Makes what was written durable; code 202 "Error writing to <name>".
  void Flush();
  // Closes and frees the stream (nothing happens when none is open); code 202.
  void Close();
  // Frees the stream and clears the ownership flag.
  void FreeStream();
  // Marks the stream as the interface's own; marking it twice is an assertion failure. The
  // interface frees a stream it still holds in its destructor either way, so none is leaked.
  void SetOwnsStream();
  bool OwnsStream() const { return ownsStream_; }

  bool IsOpen() const { return stream_ != nullptr; }
  int64_t BytesWritten() const { return bytesWritten_; }
  const std::string& FileName() const { return fileName_; }
  THugeFileStream* Stream() const { return stream_.get(); }

 private:
  std::unique_ptr<THugeFileStream> stream_;
  std::string fileName_;
  int64_t bytesWritten_ = 0;
  bool ownsStream_ = false;
};

// A short read: code 203 like any read failure, kept apart so that the archive reader can tell
// a file that ends too early (a damaged archive) from a failing disk.
class EKelvaraShortRead : public EKelvaraException {
 public:
  using EKelvaraException::EKelvaraException;
};

// ---------------------------------------------------------------------------------------------
// Crypto buffer

// Encrypts one file's data in 16,384-byte blocks with Twofish-CBC, keyed by the SHA-1 of the
// password, the chaining running on across the blocks of a file and restarting at Reset. The
// encrypted data are exactly as long as the plain data.
class TKelvaraCryptoBuffer : public TKelvaraBaseClass {
 public:
  static constexpr size_t kBlockSize = 16384;

  TKelvaraCryptoBuffer();
  ~TKelvaraCryptoBuffer() override;
  TKelvaraCryptoBuffer(const TKelvaraCryptoBuffer&) = delete;
  TKelvaraCryptoBuffer& operator=(const TKelvaraCryptoBuffer&) = delete;

  // Key = SHA-1 of the password's bytes, IV = the encrypted zero block; also Reset.
  void SetPassword(const std::string& password);
  // Chaining value := IV and the input area emptied: call before each file's data.
  void Reset();
  // Adds at most 16,384 bytes (more is an assertion failure). When the input area fills, it is
  // encrypted into Output() and 16,384 is returned; bytes that did not fit start the next
  // block. Otherwise 0.
  size_t AddData(const void* buffer, size_t length);
  // Encrypts what is left (the CBC tail rule covers a length that is not a multiple of 16)
  // into Output() and returns its length, 0 when nothing was left.
  size_t Flush();
  // Decrypts `length` bytes (at most 32,768) into Output(), continuing the chaining of the
  // previous call since Reset. Pieces before the last must be multiples of 16 bytes.
  size_t Decrypt(const void* buffer, size_t length);

  const uint8_t* Output() const { return output_.data(); }
  size_t Pending() const { return count_; }

 private:
  std::vector<uint8_t> input_;
  std::vector<uint8_t> output_;
  size_t count_ = 0;
  TDCP_twofish cipher_;
};

}  // namespace kelvara
