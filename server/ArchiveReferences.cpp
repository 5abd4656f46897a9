/*
 * Reads the chunk references that deduplicated archive files hold, and finds the highest page
 * referred to by archive files the catalogue does not vouch for. CatalogueArchives maps a user's
 * catalogue rows by file name. ReadArchiveReferences opens a file and reads its header, its file
 * records (ReadRecords), its offset records and end block (ReferenceLists) and then each reference
 * list through one TArchiveBytes buffer, passing every reference to a callback. It reports the
 * file as gone, damaged or deduplicated, with a sentence on what is wrong.
 * HighestPageOfUnlistedArchives skips every file whose row, size, index rows and header identity
 * all agree, and reads all the others.
 */
#include "server/ArchiveReferences.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <string>
#include <utility>

#include "code/ByteOrder.h"
#include "code/KelvaraErrors.h"
#include "code/KelvaraStorage.h"
#include "server/KelvaraSQL.h"
#include "server/SQLiteTable3.h"

namespace kelvara {

namespace fs = std::filesystem;

// Empty when there is no catalogue file or no archives table, or when any std::exception occurs
// while reading it. Rows that share a file name end up as the last one read.
std::map<std::string, TCatalogueArchive> CatalogueArchives(const fs::path& storageFolder,
                                                          const std::string& user) {
  std::map<std::string, TCatalogueArchive> rows;
  const fs::path file = storageFolder / "kelvara.db3";
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return rows;
  try {
    const std::vector<std::string> tables = SQLiteTableNames(file.string());
    if (std::find(tables.begin(), tables.end(), "archives") == tables.end()) return rows;
    TKelvaraSQLDatabase catalogue(file.string());
    catalogue.Open();
    catalogue.ExecPrepared(
        std::string("select id, file_name, file_size, ") + kArchiveIdentityColumns +
            " from archives where user=?",
        {user}, [&](sqlite3_stmt* r) {
          // Columns: 0 id, 1 file_name, 2 file_size, then file_id, file_sequence, archivetype and
          // creation_date at 3 to 6.
          const unsigned char* name = sqlite3_column_text(r, 1);
          if (!name) return;
          TCatalogueArchive& row = rows[reinterpret_cast<const char*>(name)];
          row.Row = sqlite3_column_int64(r, 0);
          row.FileSize = sqlite3_column_int64(r, 2);
          const unsigned char* series = sqlite3_column_text(r, 3);
          try {
            // A null file_id is passed as empty text, which is not 32 hexadecimal digits, so the
            // row ends with no identity and its file is always read in full.
            row.Identity = IdentityOfRow(series ? reinterpret_cast<const char*>(series) : "",
                                         sqlite3_column_int64(r, 4), sqlite3_column_int64(r, 5),
                                         sqlite3_column_double(r, 6));
          } catch (const EKelvaraException&) {
            row.Identity.reset();
          }
        });
  } catch (const std::exception&) {
    rows.clear();
  }
  return rows;
}

namespace {

// The end of the bytes an archive file holds was reached where a record was to be. A
// std::exception, so that a read that meets it unforeseen (a file cut while it is read) still
// ends as a damaged file.
struct TArchiveCutShort : std::exception {
  const char* what() const noexcept override { return "the file ends where a record was to be"; }
};
// The last bytes of an archive file are not its end record.
struct TNoEnd {};

// An archive file read front to back (and its tail once), through one buffer.
class TArchiveBytes {
 public:
  explicit TArchiveBytes(int fd, int64_t size) : fd_(fd), size_(size) {}

  int64_t Size() const { return size_; }

  // The `n` bytes at `at` (n at most the buffer's size). TArchiveCutShort beyond the end; an
  // error of the disk raises EKelvaraException.
  const uint8_t* At(int64_t at, size_t n) {
    // The test uses n > size_ - at rather than at + n > size_, so the sum cannot overflow. With
    // size 1000, At(900, 200) throws before anything is read.
    if (at < 0 || n > kBuffer || at > size_ || static_cast<int64_t>(n) > size_ - at)
      throw TArchiveCutShort{};
    // A request served from the buffer needs no read. Otherwise the buffer is refilled starting at
    // `at`, with up to 256 KiB or the rest of the file. The pointer returned stays valid only
    // until the next refill.
    if (at < first_ || at + static_cast<int64_t>(n) > first_ + static_cast<int64_t>(filled_)) {
      buffer_.resize(kBuffer);
      const size_t want = static_cast<size_t>(std::min<int64_t>(kBuffer, size_ - at));
      size_t got = 0;
      while (got < want) {
        const ssize_t r = ::pread(fd_, buffer_.data() + got, want - got, at + int64_t(got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) throw EKelvaraException(kErrCorruptArchive, std::strerror(errno));
        // Zero means the file now ends before the size fstat gave, for example because it was cut
        // while being read. The check below then reports it as cut short.
        if (r == 0) break;
        got += static_cast<size_t>(r);
      }
      first_ = at;
      filled_ = got;
      if (got < n) throw TArchiveCutShort{};
    }
    return buffer_.data() + (at - first_);
  }

 private:
  static constexpr size_t kBuffer = 256 * 1024;
  int fd_;
  int64_t size_;
  std::vector<uint8_t> buffer_;
  int64_t first_ = 0;
  size_t filled_ = 0;
};

// A length field of a record: a count of characters or bytes a record may hold.
int32_t TextLength(const uint8_t* at) {
  ByteReader r(at, 4);
  const int32_t n = r.I32();
  // The limit stops a damaged length from sending the next offset far past the record.
  if (n < 0 || n > kArchiveMaxTextLength)
    throw EKelvaraException(kErrCorruptArchive, "a record claims a text of " + std::to_string(n));
  return n;
}

// What an archive's file records tell: which files are deduplicated, and where the data begin.
struct TRecords {
  std::vector<int32_t> Deduplicated;  // item ids of the deduplicated files, sorted
  int64_t DataStart = 0;              // the first byte behind the file records
};

// Reads the content record, the folder records and the file records that follow the header.
TRecords ReadRecords(TArchiveBytes& bytes) {
  TRecords records;
  int64_t at = static_cast<int64_t>(kArchiveHeaderSize);
  TKelvaraArchiveContentDescriptor content;
  {
    ByteReader r(bytes.At(at, kArchiveContentSize), kArchiveContentSize);
    content.Decode(r);
    at += static_cast<int64_t>(kArchiveContentSize);
  }
  // `left` is the room between the content record and the end block. Each folder needs at least
  // its minimum size and each file its fixed part, so counts that cannot fit are refused before
  // any loop. The products are taken in int64 so they cannot overflow.
  const int64_t left = bytes.Size() - at - static_cast<int64_t>(kArchiveEndBlockSize);
  if (int64_t(content.FolderCount) * int64_t(kArchiveFolderRecordMinSize) +
          int64_t(content.FileCount) * int64_t(kArchiveFileRecordFixedSize) >
      left)
    throw EKelvaraException(kErrCorruptArchive, "its record counts exceed the file");
  for (int32_t i = 0; i < content.FolderCount; ++i) {
    // The path length sits 4 bytes into a folder record and is counted in 2-byte characters, while
    // the description's length field is added as it stands. With at = 100, a path of 10 and a
    // description of 6, description is 128 and the next record starts at 138.
    const int32_t path = TextLength(bytes.At(at + 4, 4));
    const int64_t description = at + 8 + 2 * int64_t(path);
    at = description + 4 + TextLength(bytes.At(description, 4));
  }
  for (int32_t i = 0; i < content.FileCount; ++i) {
    const uint8_t* fixed = bytes.At(at, kArchiveFileRecordFixedSize);
    ByteReader r(fixed, kArchiveFileRecordFixedSize);
    // The item id is at byte 0, the flags follow after 8 skipped bytes, and the name length is at
    // byte 72, with the name in 2-byte characters after the fixed part.
    const int32_t item = r.I32();
    r.Skip(8);
    const int32_t flags = r.I32();
    const int32_t name = TextLength(fixed + 72);
    // Only deduplicated files that are not directories are collected.
    if ((flags & FileFlagDeduplicated) != 0 && (flags & FileFlagDirectory) == 0)
      records.Deduplicated.push_back(item);
    at += static_cast<int64_t>(kArchiveFileRecordFixedSize) + 2 * int64_t(name);
    // This catches a name that runs past the end of the file before the next record is read.
    if (at > bytes.Size()) throw TArchiveCutShort{};
  }
  // Sorted so that ReferenceLists can look up item ids with binary_search.
  std::sort(records.Deduplicated.begin(), records.Deduplicated.end());
  records.DataStart = at;
  return records;
}

// The reference lists of the deduplicated files that have their data in the archive (those with
// an offset record), in the order they lie in the file, each checked to lie between the records
// and the offsets.
struct TReferenceList {
  int64_t Offset = 0;
  int64_t Size = 0;
  bool operator<(const TReferenceList& o) const { return Offset < o.Offset; }
};

std::vector<TReferenceList> ReferenceLists(TArchiveBytes& bytes, const TRecords& records) {
  const int64_t endAt = bytes.Size() - static_cast<int64_t>(kArchiveEndBlockSize);
  TKelvaraArchiveEndOfArchiveBlock end;
  try {
    ByteReader r(bytes.At(endAt, kArchiveEndBlockSize), kArchiveEndBlockSize);
    end.Decode(r);
  } catch (const EKelvaraException&) {
    // An end block that cannot be decoded becomes TNoEnd, which the caller reports as "has no
    // end"; a short read raises TArchiveCutShort instead and passes through unchanged.
    throw TNoEnd{};
  }
  // The OffsetCount offset records lie directly before the end block, and they must begin at or
  // behind the end of the file records.
  const int64_t offsets = endAt - int64_t(end.OffsetCount) * int64_t(kArchiveOffsetSize);
  if (offsets < records.DataStart)
    throw EKelvaraException(kErrCorruptArchive, "its offset records exceed the file");
  std::vector<TReferenceList> lists;
  for (int32_t i = 0; i < end.OffsetCount; ++i) {
    ByteReader r(bytes.At(offsets + int64_t(i) * int64_t(kArchiveOffsetSize), kArchiveOffsetSize),
                 kArchiveOffsetSize);
    TKelvaraArchiveOffsetDescriptor offset;
    offset.Decode(r);
    // Offsets of items that are not deduplicated files are skipped.
    if (!std::binary_search(records.Deduplicated.begin(), records.Deduplicated.end(),
                            offset.ItemID))
      continue;
    // A list must be a whole number of references and lie between the end of the file records and
    // the offset records. ArcOffset > offsets - CompressedSize keeps that bound free of overflow.
    if (offset.CompressedSize < 0 || offset.CompressedSize % int64_t(TChunkReference::kSize) != 0 ||
        offset.ArcOffset < records.DataStart || offset.ArcOffset > offsets - offset.CompressedSize)
      throw EKelvaraException(kErrCorruptArchive, "a reference list lies outside its data");
    lists.push_back({offset.ArcOffset, offset.CompressedSize});
  }
  // Sorting by offset lets the reads move forward through the file, which suits the buffer.
  std::sort(lists.begin(), lists.end());
  return lists;
}

// Trailing periods are removed because the text is placed inside parentheses within a longer
// sentence.
std::string Reason(const std::exception& e) {
  std::string text = e.what();
  while (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

}  // namespace

TArchiveReferenceRead ReadArchiveReferences(const fs::path& archive,
                                            const std::function<void(const TChunkReference&)>& each) {
  TArchiveReferenceRead read;
  const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    read.Opened = false;
    // A missing file is Gone; any other open failure is Damaged, with the system's error text.
    if (error == ENOENT) {
      read.Kind = TArchiveReferenceRead::Gone;
      return read;
    }
    read.Kind = TArchiveReferenceRead::Damaged;
    read.Problem = std::string("cannot be opened: ") + std::strerror(error);
    return read;
  }
  // The descriptor is closed on every return, and also when an exception leaves the function.
  struct TClose {
    int fd;
    ~TClose() { ::close(fd); }
  } close{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    read.Kind = TArchiveReferenceRead::Damaged;
    read.Problem = std::string("cannot be read: ") + std::strerror(errno);
    return read;
  }
  TArchiveBytes bytes(fd, static_cast<int64_t>(st.st_size));
  // A file that cannot hold a single file record holds no reference either.
  if (bytes.Size() < int64_t(kArchiveHeaderSize + kArchiveContentSize + kArchiveFileRecordFixedSize)) {
    // Only Problem is set here; Kind keeps its initial value, so a file this short does not count
    // as Damaged.
    read.Problem = bytes.Size() == 0 ? "is empty"
                                     : "is too short to be an archive (" +
                                           std::to_string(bytes.Size()) + " bytes)";
    return read;
  }
  // What the file's header says of it, for the problems below.
  std::string damage;
  // Joins the header's damage to the later problem. Given "has a damaged header" and "has no end
  // (...)", the second "has" is dropped, giving "has a damaged header and no end (...)".
  const auto damaged = [&](const std::string& what) {
    read.Kind = TArchiveReferenceRead::Damaged;
    read.Problem = damage.empty()                 ? what
                   : what.rfind("has ", 0) == 0 ? damage + " and " + what.substr(4)
                                                : damage + " and " + what;
  };
  TKelvaraArchiveHeader header;
  try {
    ByteReader r(bytes.At(0, kArchiveHeaderSize), kArchiveHeaderSize);
    header.Decode(r);
  } catch (const std::exception& e) {
    damaged("cannot be read (" + Reason(e) + ")");
    return read;
  }
  const bool intact = header.Magic == kArchiveMagic;
  if (intact) read.Identity = IdentityOfHeader(header);
  // An intact header without the deduplicated flag ends the read here. A missing end only sets
  // Problem and does not change Kind.
  if (intact && (header.Flags & ArchiveFlagDeduplicated) == 0) {
    // A normal archive says by its header that it holds no reference; its end record only tells
    // whether it is whole.
    try {
      TKelvaraArchiveEndOfArchiveBlock end;
      ByteReader r(bytes.At(bytes.Size() - int64_t(kArchiveEndBlockSize), kArchiveEndBlockSize),
                   kArchiveEndBlockSize);
      end.Decode(r);
    } catch (const std::exception&) {
      read.Problem = "is a normal archive without its end (it was cut short or damaged)";
    }
    return read;
  }
  // With a damaged header the records are still read, because only they can tell whether the file
  // holds deduplicated files.
  if (!intact) damage = "has a damaged header";
  TRecords records;
  try {
    records = ReadRecords(bytes);
  } catch (const TArchiveCutShort&) {
    damaged("is cut short within its file records");
    return read;
  } catch (const std::exception& e) {
    damaged("has file records that cannot be read (" + Reason(e) + ")");
    return read;
  }
  // With its header damaged, its records say what it is: with no deduplicated file it refers
  // to no page.
  if (!intact && records.Deduplicated.empty()) {
    read.Problem = damage + " and no deduplicated file";
    return read;
  }
  std::vector<TReferenceList> lists;
  try {
    lists = ReferenceLists(bytes, records);
  } catch (const TNoEnd&) {
    damaged("has no end (it was cut short or damaged)");
    return read;
  } catch (const TArchiveCutShort&) {
    damaged("is cut short within its offset records");
    return read;
  } catch (const std::exception& e) {
    damaged("has reference lists that cannot be read (" + Reason(e) + ")");
    return read;
  }
  try {
    for (const TReferenceList& list : lists)
      for (int64_t at = 0; at < list.Size;) {
        // Each list is read in steps of at most 64 KiB, which stays within the 256 KiB that At can
        // serve in one call.
        const size_t n = static_cast<size_t>(std::min<int64_t>(list.Size - at, 64 * 1024));
        const uint8_t* refs = bytes.At(list.Offset + at, n);
        for (size_t i = 0; i < n; i += TChunkReference::kSize)
          each(TChunkReference::Read(refs + i));
        at += static_cast<int64_t>(n);
      }
  } catch (const TArchiveCutShort&) {
    damaged("is cut short within its reference lists");
    return read;
  } catch (const EKelvaraException& e) {
    damaged("cannot be read (" + Reason(e) + ")");
    return read;
  }
  read.Kind = TArchiveReferenceRead::Deduplicated;
  // Problem keeps any header damage even though the references were read.
  read.Problem = damage;
  return read;
}

// Collects the regular ".kvb" files in the folder, sorted. A folder that does not exist gives
// none; any other listing error raises.
std::vector<fs::path> ArchiveFilesOf(const fs::path& userFolder) {
  std::vector<fs::path> files;
  std::error_code ec;
  fs::directory_iterator it(userFolder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code kind;
    if (it->path().extension() == ".kvb" && it->is_regular_file(kind)) files.push_back(it->path());
  }
  if (ec && ec != std::errc::no_such_file_or_directory)
    throw EKelvaraException(kErrGeneral, "the folder \"" + userFolder.string() +
                                             "\" cannot be listed: " + ec.message());
  std::sort(files.begin(), files.end());
  return files;
}

// -1 when there are no archive files, or when none of them refers to a page.
int64_t HighestPageOfUnlistedArchives(TKelvaraSQLDatabase& index, const fs::path& userFolder) {
  const std::vector<fs::path> archives = ArchiveFilesOf(userFolder);
  if (archives.empty()) return -1;
  // Appending "" adds a trailing separator, so "/s/u" and "/s/u/" both give "/s/u". Its parent
  // "/s" is the storage folder that holds kelvara.db3.
  const fs::path folder = (userFolder / "").parent_path();
  const auto listed = CatalogueArchives(folder.parent_path(), AccountOf(userFolder));
  int64_t highest = -1;
  for (const fs::path& archive : archives) {
    const auto it = listed.find(archive.filename().string());
    if (it != listed.end() && it->second.Identity) {
      std::error_code ec;
      const auto size = fs::file_size(archive, ec);
      bool rows = false;
      // The index is asked for file items only when the file's size matches its row's recorded
      // size.
      if (!ec && static_cast<int64_t>(size) == it->second.FileSize)
        index.ExecPrepared("select 1 from fileitems where archive_id=? limit 1", {it->second.Row},
                           [&](sqlite3_stmt*) { rows = true; });
      std::optional<TArchiveIdentity> header;
      if (rows) {
        try {
          // A header that cannot be read leaves `header` empty, so the file is read below.
          header = ReadArchiveIdentity(archive);
        } catch (const EKelvaraException&) {
          // Read below as any unlisted archive is.
        }
      }
      // A file is skipped only when it has a row with an identity, the same size, rows in the
      // index, and a header naming the same archive.
      if (header && SameArchive(*header, *it->second.Identity)) continue;
    }
    const TArchiveReferenceRead read = ReadArchiveReferences(
        archive, [&](const TChunkReference& ref) { highest = std::max(highest, ref.Page); });
    // A damaged file may refer to any page, so it raises; a file that is gone, or one with a
    // problem that is not marked as damage, does not.
    if (read.Kind == TArchiveReferenceRead::Damaged)
      throw EKelvaraException(kErrCorruptArchive, "the archive \"" + archive.string() + "\" " +
                                                      read.Problem + " and may refer to any page");
  }
  return highest;
}

}  // namespace kelvara
