/*
 * Answers a session's archive queries from the catalogue and the user's index: it lists archives
 * and prunes those whose file is definitely gone, loads and checks an archive's contents, marks
 * entries whose data cannot be restored, searches file names, and reads an account's description
 * from the settings user list. ArchiveFileState is the one test of an archive file, used by both
 * list pruning and offline marking. It answers Unknown rather than Gone whenever the folder cannot
 * be examined. ListUserArchives keeps the index and catalogue transactions in step, beginning and
 * committing the index first.
 */
#include "server/KelvaraArchiveQueries.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <map>
#include <memory>
#include <vector>

#include "code/KelvaraErrors.h"
#include "server/ArchiveIdentity.h"

namespace kelvara {

namespace {

// Folds only the ASCII letters A to Z, byte by byte; every other byte, including those of UTF-8
// sequences, is kept as it is.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// A SequenceNr of 0 means the entry's data lies in the archive itself; e.g. SequenceNr 0 with own
// 7 gives 7, while SequenceNr 3 gives 3.
int32_t DataSequence(const TKelvaraArchiveFileDescriptor& f, int32_t own) {
  return f.SequenceNr != 0 ? f.SequenceNr : own;
}

}  // namespace

TArchiveFileState ArchiveFileState(const std::filesystem::path& userFolder,
                                   const std::string& fileName) {
  // A catalogue name is one plain component; anything else is not a file of this folder.
  if (fileName.empty() || fileName == "." || fileName == ".." ||
      fileName.find('/') != std::string::npos)
    return TArchiveFileState::Unknown;
  struct stat st {};
  // The folder must be there and searchable, otherwise a missing file proves nothing.
  if (::stat(userFolder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      ::access(userFolder.c_str(), X_OK) != 0)
    return TArchiveFileState::Unknown;
  const std::filesystem::path file = userFolder / fileName;
  // lstat examines the entry itself, so a dangling symbolic link still counts as Present.
  if (::lstat(file.c_str(), &st) == 0) return TArchiveFileState::Present;
  // Only ENOENT proves absence; EACCES, ENOTDIR or an I/O error give Unknown, so a caller never
  // drops a row on them.
  return errno == ENOENT ? TArchiveFileState::Gone : TArchiveFileState::Unknown;
}

void ListUserArchives(TKelvaraStorageDatabase& db, const std::string& user,
                      const std::filesystem::path& userFolder, const TKelvaraArchiveID& series,
                      bool allSeries, TDateTime from, TDateTime to, TKelvaraArchiveList& list,
                      std::vector<TKelvaraArchiveDescriptor>* dropped) {
  // rows[i] is the catalogue row id of list item i, filled by the same query, so the two stay
  // paired while items are deleted.
  std::vector<int64_t> rows;
  std::vector<TKelvaraArchiveDescriptor> removed;
  if (allSeries)
    db.GetUserArchives(user, from, to, list, &rows);
  else
    db.GetBackupArchives(user, series, from, to, list, &rows);

  bool inTransaction = false;
  try {
    // Walking backwards keeps the indexes of items not yet visited valid as list.Delete(i) shifts
    // the later ones.
    for (int32_t i = list.Count() - 1; i >= 0; --i) {
      const TKelvaraArchiveDescriptor* a = list.GetItem(i);
      if (ArchiveFileState(userFolder, a->FileName) != TArchiveFileState::Gone) continue;
      // The transactions begin only at the first gone archive, so a list with nothing to drop
      // writes nothing.
      if (!inTransaction) {
        // Index first, as DeleteArchiveRecords commits them: the catalogue row never goes
        // while index rows that hold chunks stay behind.
        db.BeginIndexTransaction();
        try {
          db.BeginTransaction();
        } catch (...) {
          db.RollbackIndex();
          throw;
        }
        inTransaction = true;
      }
      db.DeleteArchiveRecords(a->ArchiveType == kArchiveTypeDedupe, rows[static_cast<size_t>(i)]);
      removed.push_back(*a);
      removed.back().UserName = user;
      list.Delete(i);
    }
    if (inTransaction) {
      db.CommitIndex();
      db.Commit();
    }
    // removed was filled from the end backwards, so reverse iteration restores creation order; it
    // is appended only after both commits succeed.
    if (dropped) dropped->insert(dropped->end(), removed.rbegin(), removed.rend());
  } catch (...) {
    if (inTransaction) {
      // Each rollback is guarded by IsOpen, since a failing commit may have closed that database.
      if (db.Index().IsOpen()) db.RollbackIndex();
      if (db.Catalogue().IsOpen()) db.Rollback();
    }
    throw;
  }
}

void LoadListedContents(TKelvaraStorageDatabase& db, const TKelvaraArchiveDescriptor& archive,
                        int64_t row, TKelvaraBackupFolders& folders, TKelvaraBackupFiles& files) {
  db.LoadArchiveContents(row, folders, files);
  // An archive whose catalogue row counts no files is accepted with whatever the index returned.
  if (archive.NumFiles <= 0) return;
  // One non-folder entry is enough to accept the contents; e.g. NumFiles 12 with an index giving
  // three folders and no file throws.
  for (int32_t i = 0; i < files.Count(); ++i)
    if (!files.GetItem(i)->IsFolder()) return;
  const std::filesystem::path index = db.StorageFolder() / db.IndexUser() / "index.db3";
  throw EKelvaraDatabaseDamaged("The archive index \"" + index.string() + "\" lists no file of \"" +
                                archive.FileName + "\", which the catalogue counts " +
                                std::to_string(archive.NumFiles) +
                                " files: the index is damaged or older than the archive. Restore it from "
                                "a copy that holds the archive.");
}

bool HoldsNoData(const TKelvaraArchiveFileDescriptor& f) {
  // Every stored file carries the MD5 of its bytes; a left-out one kept zeros.
  return f.Status == 1 || (f.IsFile() && f.FileMD5 == std::array<uint8_t, 16>{});
}

void MarkNeverStoredFiles(TKelvaraBackupFiles& files) {
  for (int32_t i = 0; i < files.Count(); ++i) {
    TKelvaraArchiveFileDescriptor* f = files.GetItem(i);
    if (HoldsNoData(*f)) f->Status = 1;
  }
}

void MarkOfflineFiles(TKelvaraStorageDatabase& db, const std::string& user,
                      const std::filesystem::path& userFolder, const TKelvaraArchiveID& id,
                      TKelvaraBackupFiles& files) {
  MarkNeverStoredFiles(files);
  // Caches, per data sequence, whether that archive's data is unavailable, so the catalogue lookup
  // and file checks run once per sequence however many entries share it.
  std::map<int32_t, bool> missing;
  for (int32_t i = 0; i < files.Count(); ++i) {
    TKelvaraArchiveFileDescriptor* f = files.GetItem(i);
    // Entries already at Status 1, including those just set by MarkNeverStoredFiles, need no
    // lookup.
    if (f->Status == 1) continue;
    const int32_t seq = DataSequence(*f, id.Sequence);
    // A folder without a security stream has no data that could be missing.
    if (!f->HasData()) continue;
    auto it = missing.find(seq);
    if (it == missing.end()) {
      TKelvaraArchiveID other = id;
      other.Sequence = seq;
      TKelvaraArchiveDescriptor held;
      bool gone;
      // A missing catalogue row marks another sequence's entries as gone, but not those of the
      // base's own sequence.
      if (!db.GetArchive(user, other, held))
        gone = seq != id.Sequence;
      else if (seq != id.Sequence && ArchiveFileState(userFolder, held.FileName) != TArchiveFileState::Present)
        gone = true;
      else
        // A file whose name was taken again by another archive after the catalogue was copied
        // holds nothing of these files, the base's own included: they are sent again at once.
        gone = HoldsAnotherArchive(userFolder / held.FileName, held);
      it = missing.emplace(seq, gone).first;
    }
    if (it->second) f->Status = 1;
  }
}

void SearchFiles(TKelvaraStorageDatabase& db, const std::string& user, const std::string& pattern,
                 TDateTime from, TDateTime to, TKelvaraArchiveSearchResultList& hits) {
  std::string like = pattern;
  // '*' becomes the SQL LIKE wildcard '%'; '%' and '_' already in the pattern pass through
  // unchanged and act as wildcards too.
  for (char& c : like)
    if (c == '*') c = '%';
  // An empty pattern matches every name.
  if (like.empty()) like = "%";
  // Status 0 selects live entries; repeating the join condition in the where clause drops entries
  // that have no folder row.
  auto rows = db.Index().Query(
      "select fileitems.*, folderitems.path from fileitems left join folderitems on "
      "((fileitems.folder_id = folderitems.item_id) and (fileitems.archive_id = "
      "folderitems.archive_id)) where (fileitems.status=?) and (folderitems.item_id = "
      "fileitems.folder_id) and (fileitems.lastmodified >= ?) and (fileitems.lastmodified <= ?) "
      // A file whose MD5 is all zeros was never stored, whatever its status says.
      "and not (((fileitems.flags & 1) = 0) and (coalesce(ltrim(fileitems.filemd5, '0'), '') = '')) "
      "and (fileitems.filename like ?) limit 500",
      {0, from, to, like});
  const int pathColumn = rows.FieldIndex("path");
  for (; !rows.Eof(); rows.Next()) {
    // Each index hit is checked against the catalogue for the lower-cased user, one query per row;
    // hits from archives of other users are skipped, so fewer than 500 may result.
    auto a = db.Catalogue().Query(
        "select archives.id, archives.backup_name, archives.creation_date, archives.file_id, "
        "archives.file_sequence from archives where archives.id=? and (archives.user=?) limit 1",
        {rows.IntField("archive_id"), Lower(user)});
    if (a.Eof()) continue;
    auto hit = std::make_unique<TKelvaraArchiveSearchResult>();
    // Columns 3 and 4 are file_id and file_sequence, by their order in the select list.
    hit->ArchiveID = TKelvaraStorageDatabase::HexToArchiveID(a.FieldAsString(3));
    hit->ArchiveID.Sequence = static_cast<int32_t>(a.FieldAsInteger(4));
    hit->BackupName = a.FieldAsString(1);
    hit->ArchiveDate = a.FieldAsDouble(2);
    hit->ItemID = rows.IntField("item_id");
    hit->FileName = rows.FieldAsString(pathColumn) + rows.StringField("relpath") +
                    rows.StringField("filename");
    hit->FileSize = rows.IntField("filesize");
    hit->IsFolder = (rows.IntField("flags") & 1) != 0;
    hit->CreationDate = rows.DoubleField("creationdate");
    hit->LastModified = rows.DoubleField("lastmodified");
    hits.Add(std::move(hit));
    // The count includes any entries hits held before the call.
    if (hits.Count() >= kMaxSearchHits) break;
  }
}

std::string AccountDescription(TKelvaraConfigDatabase& config, const std::string& name) {
  const std::string wanted = Lower(name);
  for (const std::string& line : config.GetUserList()) {
    // "id;accounttype;user_name;last_login;lastloginip;description"
    size_t p = 0;
    std::vector<size_t> cuts;
    while (cuts.size() < 5 && (p = line.find(';', p)) != std::string::npos) cuts.push_back(p++);
    if (cuts.size() < 5) continue;
    // The user name field lies between the second and third semicolons and is compared after ASCII
    // lower-casing on both sides.
    if (Lower(line.substr(cuts[1] + 1, cuts[2] - cuts[1] - 1)) != wanted) continue;
    return line.substr(cuts[4] + 1);
  }
  return std::string();
}

}  // namespace kelvara
