// The catalogue work behind the archive commands of a session: the archive list that drops
// archives whose file is gone, the offline mark of base contents, the file search over the
// user's index and the password change check. Works on the session's own storage database
// object (catalogue and the user's index) and the shared settings database.
// Threads: one call at a time per storage object (a session's own thread).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "code/DateUtils.h"
#include "code/KelvaraStorage.h"
#include "code/KelvaraTypes.h"
#include "server/KelvaraDatabase.h"

namespace kelvara {

inline constexpr int32_t kMaxSearchHits = 500;

// How an archive's file stands in the user folder.
enum class TArchiveFileState { Present, Gone, Unknown };

// Present or definitely gone; Unknown when the folder or the file cannot be examined (a share
// that went away, no permission): such a file must not count as deleted.
TArchiveFileState ArchiveFileState(const std::filesystem::path& userFolder,
                                   const std::string& fileName);

// The user's archives (all series when `series` is all zero, else that series) within the
// creation dates (both 0: all), in creation order. Archives whose file is definitely gone are
// removed from the catalogue and the index (chunks released) and from the list, all in one
// transaction; once it has committed, `dropped` (when given) receives each of them, its
// UserName set to `user`. The user's index must be open.
void ListUserArchives(TKelvaraStorageDatabase& db, const std::string& user,
                      const std::filesystem::path& userFolder, const TKelvaraArchiveID& series,
                      bool allSeries, TDateTime from, TDateTime to, TKelvaraArchiveList& list,
                      std::vector<TKelvaraArchiveDescriptor>* dropped = nullptr);

// The folders and files of `archive` (catalogue row `row`) from the user's index, which must be
// open. An index that lists no file of an archive whose catalogue row counts some (an emptied
// index, or a copy older than the archive) cannot serve it: EKelvaraDatabaseDamaged names it
// and the way back, rather than contents with nothing in them.
void LoadListedContents(TKelvaraStorageDatabase& db, const TKelvaraArchiveDescriptor& archive,
                        int64_t row, TKelvaraBackupFolders& folders, TKelvaraBackupFiles& files);

// True for an entry no archive holds data for: Status 1 (left out of its upload, or its data
// lost since), or a file whose MD5 is all zeros, which was never stored although a server that
// did not mark such files registered it with Status 0.
bool HoldsNoData(const TKelvaraArchiveFileDescriptor& f);

// Gives Status 1 to every file whose MD5 is all zeros (see HoldsNoData): the contents of an
// archive show what it can restore, whichever server registered it.
void MarkNeverStoredFiles(TKelvaraBackupFiles& files);

// Gives Status 1 to every entry with data (a file, or a folder with a security stream) whose
// data lies in another archive of the series that the catalogue does not have, whose file is
// not in the user folder, or whose file holds another archive (the base's own sequence
// included), and to every file that was never stored (MarkNeverStoredFiles).
void MarkOfflineFiles(TKelvaraStorageDatabase& db, const std::string& user,
                      const std::filesystem::path& userFolder, const TKelvaraArchiveID& id,
                      TKelvaraBackupFiles& files);

// At most 500 hits of live, stored files whose name matches `pattern` ("*" is the wildcard, matched
// without regard to the case of ASCII letters) and whose modification time lies in [from, to].
// Archives the catalogue does not list for `user` are left out.
void SearchFiles(TKelvaraStorageDatabase& db, const std::string& user, const std::string& pattern,
                 TDateTime from, TDateTime to, TKelvaraArchiveSearchResultList& hits);

// The description an account has now ("" when it has none or does not exist).
std::string AccountDescription(TKelvaraConfigDatabase& config, const std::string& name);

}  // namespace kelvara
