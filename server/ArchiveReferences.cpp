#include "server/ArchiveReferences.h"

#include <sys/stat.h>

#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include "code/KelvaraErrors.h"
#include "code/KelvaraStorage.h"
#include "server/KelvaraSQL.h"
#include "server/SQLiteTable3.h"

namespace kelvara {

namespace fs = std::filesystem;

std::map<std::string, std::pair<int64_t, int64_t>> CatalogueArchives(const fs::path& storageFolder,
                                                                   const std::string& user) {
  std::map<std::string, std::pair<int64_t, int64_t>> rows;
  const fs::path file = storageFolder / "kelvara.db3";
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return rows;
  try {
    const std::vector<std::string> tables = SQLiteTableNames(file.string());
    if (std::find(tables.begin(), tables.end(), "archives") == tables.end()) return rows;
    TKelvaraSQLDatabase catalogue(file.string());
    catalogue.Open();
    catalogue.ExecPrepared("select id, file_name, file_size from archives where user=?", {user},
                           [&](sqlite3_stmt* r) {
                             const unsigned char* name = sqlite3_column_text(r, 1);
                             if (!name) return;
                             rows[reinterpret_cast<const char*>(name)] = {
                                 sqlite3_column_int64(r, 0), sqlite3_column_int64(r, 2)};
                           });
  } catch (const std::exception&) {
    rows.clear();
  }
  return rows;
}

bool ForEachArchiveReference(const fs::path& archive,
                             const std::function<void(const TChunkReference&, int32_t)>& each) {
  TKelvaraFilesAndFolders contents;
  TKelvaraArchiveHeader header;
  TKelvaraLocalStorageInterface reader;
  struct TList {
    int32_t ItemID;
    int64_t Offset, Size;
  };
  std::vector<TList> lists;
  try {
    contents.LoadFromArchive(archive.string(), &header, 0, nullptr);
    if ((header.Flags & ArchiveFlagDeduplicated) == 0) return false;
    for (int32_t i = 0; i < contents.Files.Count(); ++i) {
      const TKelvaraArchiveFileDescriptor* f = contents.Files.GetItem(i);
      // Only the lists this archive holds: an inherited file's list lies in the archive of its
      // sequence, which is read for its own sake.
      if ((f->Flags & FileFlagDeduplicated) == 0 || f->Status == 1) continue;
      if (f->SequenceNr != 0 && f->SequenceNr != header.ArchiveID.Sequence) continue;
      lists.push_back({f->ItemID, f->ArcOffset, f->CompressedSize});
    }
    std::sort(lists.begin(), lists.end(),
              [](const TList& a, const TList& b) { return a.Offset < b.Offset; });
    reader.OpenForRead(archive.string(), 0);
    const int64_t size = reader.GetFileSize();
    std::vector<uint8_t> buffer(256 * 1024);
    for (const TList& list : lists) {
      if (list.Offset < 0 || list.Size < 0 || list.Size % TChunkReference::kSize != 0 ||
          list.Offset > size || list.Size > size - list.Offset)
        throw EKelvaraException(kErrCorruptArchive, "a reference list lies outside the file");
      ForEachReferenceIn(reader, list.Offset, list.Size, buffer, [&](const TChunkReference& ref) {
        each(ref, list.ItemID);
        return true;
      });
    }
  } catch (const std::exception& e) {
    throw EKelvaraException(kErrCorruptArchive,
                            "the archive \"" + archive.string() + "\" cannot be read whole: " + e.what());
  }
  return true;
}

std::vector<fs::path> ArchiveFilesOf(const fs::path& userFolder) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(userFolder, ec)) {
    std::error_code kind;
    if (entry.path().extension() == ".kvb" && entry.is_regular_file(kind))
      files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

int64_t HighestPageOfUnlistedArchives(TKelvaraSQLDatabase& index, const fs::path& userFolder) {
  const std::vector<fs::path> archives = ArchiveFilesOf(userFolder);
  if (archives.empty()) return -1;
  const fs::path folder = (userFolder / "").parent_path();
  const auto listed = CatalogueArchives(folder.parent_path(), AccountOf(userFolder));
  int64_t highest = -1;
  for (const fs::path& archive : archives) {
    const auto it = listed.find(archive.filename().string());
    if (it != listed.end()) {
      std::error_code ec;
      const auto size = fs::file_size(archive, ec);
      bool rows = false;
      if (!ec && static_cast<int64_t>(size) == it->second.second)
        index.ExecPrepared("select 1 from fileitems where archive_id=? limit 1", {it->second.first},
                           [&](sqlite3_stmt*) { rows = true; });
      if (rows) continue;
    }
    ForEachArchiveReference(archive, [&](const TChunkReference& ref, int32_t) {
      highest = std::max(highest, ref.Page);
    });
  }
  return highest;
}

}  // namespace kelvara
