// The server's databases: the archive catalogue "kelvara.db3" with one user's chunk index
// "index.db3" (TKelvaraStorageDatabase), "config.db3" (TKelvaraConfigDatabase) and "events.db3"
// (TKelvaraEventDatabase). Values always travel as bound parameters.
// A database file that exists but holds none of its tables is damaged, never new: only a
// missing file is made afresh (a storage file also when no archive lies beside it), and an
// emptied events database, which holds history only, is made anew and said so.
// Threads: a storage object serves one thread; the config and event objects serialise every
// call with their own recursive lock, so one instance may be shared by all sessions.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "code/DateUtils.h"
#include "code/KelvaraErrors.h"
#include "code/KelvaraStorage.h"
#include "code/KelvaraTypes.h"
#include "server/AccountPassword.h"
#include "server/KelvaraSQL.h"

namespace kelvara {

// Account types of the users table.
enum : int32_t {
  kAccountLimited = 1,
  kAccountNormal = 2,
  kAccountPowerUser = 3,
  kAccountAdministrator = 10,
};

constexpr uint32_t kStorageDBVersion = 1000;

// A database file of the server found damaged: emptied, without its tables beside the data
// it described, or not readable as a database. The message names the file and the way back.
class EKelvaraDatabaseDamaged : public EKelvaraException {
 public:
  explicit EKelvaraDatabaseDamaged(const std::string& message)
      : EKelvaraException(kErrRead, message) {}
};

// True when `folder` holds an archive file (".kvb").
bool FolderHoldsArchiveFiles(const std::filesystem::path& folder);
// True when `folder` holds an archive file or a chunk page file with pages in it: data that
// its index describes.
bool FolderHoldsArchiveData(const std::filesystem::path& folder);

// The local date of `when` as the number YYYYMMDD.
uint32_t DateToDayNumber(TDateTime when);

// The bandwidthlimit setting in bytes per second: "<count> <bps|kbps|mbps>" (unit in any case);
// 0 (unlimited) for an empty text, an unparsable count or any other unit. Saturates at 2^32-1.
uint32_t ParseBandwidthLimit(std::string_view text);

// The reportsendtime setting (HHMM as a number) as a time of day; a text that is not a
// number, or hours above 23 or minutes above 59, give 00:00.
TDateTime ParseReportSendTime(std::string_view text);

// A server flag setting is on unless its text is "0" or empty.
bool SettingIsOn(std::string_view text);

// One row of the jobs table. The job's XML text is kept as it came.
struct TKelvaraJobRecord {
  uint64_t jobuid = 0;
  bool isDefault = false;
  TDateTime lastModified = 0;
  std::string name;
  std::string data;
};

// The published password that "administrator" is created with unless the setting
// initialadminpassword names another.
inline constexpr const char* kDefaultAdminPassword = "plumtreevexon";

// One row of the statistics table: a day's traffic and archives.
struct TKelvaraServerDayStatistic {
  TDateTime Day = 0;  // midnight of the day
  int64_t BytesIn = 0;
  int64_t BytesOut = 0;
  int32_t ArchivesCreated = 0;
};

// The rows GetStatistics loads, in day order.
class TKelvaraServerStatistics {
 public:
  void Clear() { items_.clear(); }
  int Count() const { return static_cast<int>(items_.size()); }
  const TKelvaraServerDayStatistic& GetItem(int Index) const { return items_.at(Index); }
  void Add(const TKelvaraServerDayStatistic& Item) { items_.push_back(Item); }

 private:
  std::vector<TKelvaraServerDayStatistic> items_;
};

class TKelvaraConfigDatabase {
 public:
  TKelvaraConfigDatabase();
  TKelvaraConfigDatabase(const TKelvaraConfigDatabase&) = delete;
  TKelvaraConfigDatabase& operator=(const TKelvaraConfigDatabase&) = delete;

  // Creates the folder, opens folder/"config.db3", creates missing tables and makes sure
  // "administrator" exists. A missing file is made whole under a temporary name (mode 0600, it
  // holds secrets) and then put in place, so no half-made file is ever left under the name.
  // A file that holds none of the tables (emptied) or cannot be read throws
  // EKelvaraDatabaseDamaged and is left as it is.
  void Open(const std::filesystem::path& folder);
  void Close();
  bool IsOpen();
  void Lock() { mutex_.lock(); }
  void Unlock() { mutex_.unlock(); }
  TKelvaraSQLDatabase& Database() { return db_; }

  // Accounts. Names are lower-cased. Passwords are given in clear and stored as a salted hash.
  bool GetUser(const std::string& name, int64_t& id, std::string& storedPassword,
               int32_t& accountType);
  int64_t AddUser(const std::string& name, const std::string& password, int32_t accountType,
                  const std::string& description);
  // `password` absent: the password stays as it is.
  void UpdateUser(const std::string& name, const std::optional<std::string>& password,
                  int32_t accountType, const std::string& description);
  // Checks a password against the account's stored form; a row that still holds an older
  // stored form is accepted by the legacy rule and rewritten as a hash.
  bool CheckUserPassword(const std::string& name, const std::string& password, int64_t& id,
                         int32_t& accountType);
  // The rule that maps a password to the older stored form (ScramblePassword unless set);
  // without one, such rows never verify.
  void SetLegacyPasswordForm(LegacyPasswordForm form);
  void UpdateLastLogin(const std::string& name, const std::string& address);
  // "id;accounttype;user_name;last_login;lastloginip;description" per account, administrator
  // first, the others by name.
  std::vector<std::string> GetUserList();
  // Removes the account (name in any case) and its job memberships; an unknown name changes
  // nothing.
  void DeleteUser(const std::string& UserName);

  void LoadIPFilters(TKelvaraIPFilters& list);
  // Replaces every filter in one transaction.
  void SaveIPFilters(const TKelvaraIPFilters& list);

  // Traffic of the day of `when` (local), added into that day's row.
  void AddStatistics(uint64_t bytesIn, uint64_t bytesOut, uint64_t archives,
                     TDateTime when = NowDateTime());
  // The rows of the days FromDay to ToDay (both included), replacing Statistics' rows.
  void GetStatistics(TKelvaraServerStatistics& Statistics, TDateTime FromDay, TDateTime ToDay);

  // Settings.
  std::string GetGlobal(const std::string& key, const std::string& def);
  void SetGlobal(const std::string& key, const std::string& value);
  // Several settings written in one transaction: all or none.
  void SetGlobals(const std::vector<std::pair<std::string, std::string>>& values);

  std::string GetLocalIP();
  int32_t GetLocalPort();
  std::string GetRetentionPeriod();
  std::string GetBandwidthLimit();
  bool GetEncryption();
  bool GetAllowClientAccounts();
  int32_t GetDefaultAccountType();
  bool GetAutoUpdateClients();
  std::string GetStorageFolder();
  std::string GetStorageAuthUser();
  // storageauthpassword decoded with the storage share table (DecodeStorageSharePassword).
  std::string GetStorageAuthPassword();
  bool GetSendEmailReports();
  TDateTime GetReportSendTime();
  TDateTime GetLastMailSendTime();
  bool GetEmailFailuresOnly();
  std::string GetSMTPServer();
  int32_t GetSMTPPort();
  std::string GetSMTPUser();
  std::string GetSMTPPassword();
  std::string GetSMTPSender();
  std::string GetSMTPRecipient1();
  std::string GetSMTPRecipient2();
  std::string GetSMTPRecipient3();
  // The password given to a newly created "administrator".
  std::string GetInitialAdminPassword();

  void SetStorageFolder(const std::string& folder);
  void SetAllowClientAccounts(bool on);
  void SetAutoUpdateClients(bool on);
  void SetEncryption(bool on);
  void SetBandwidthLimit(const std::string& text);
  void SetDefaultAccountType(int32_t type);
  void SetLastMailSendTime(TDateTime when);
  // Stored in the storage share form (EncodeStorageSharePassword).
  void SetStorageAuthPassword(const std::string& password);
  // The settings the administration tool writes, one globals key each.
  void SetLocalIP(const std::string& text);
  void SetLocalPort(uint16_t port);
  void SetRetentionPeriod(const std::string& text);
  void SetSendEmailReports(bool on);
  void SetSMTPServer(const std::string& text);
  void SetSMTPPort(uint16_t port);
  void SetSMTPUser(const std::string& text);
  void SetSMTPPassword(const std::string& text);
  void SetSMTPSender(const std::string& text);
  void SetSMTPRecipient1(const std::string& text);
  void SetSMTPRecipient2(const std::string& text);
  void SetSMTPRecipient3(const std::string& text);
  void SetStorageAuthUser(const std::string& text);
  void SetEmailFailuresOnly(bool on);
  // hour * 100 + minute as four digits.
  void SetReportSendTime(TDateTime time);
  // "id;user_name" of every account but "administrator", by name.
  std::vector<std::string> GetUserNames();

  // Deployed jobs. A job is stored as the text of its job file (written to a private temporary
  // job file and read back); the row's uid, default flag, modification time and name are the
  // job's JobID, DefaultJob, LastModified and Title.
  void AddJob(const TKelvaraBackupJob& job);
  // The row whose uid is job.JobID.
  void UpdateJob(const TKelvaraBackupJob& job);
  // Every job by name, or the jobs given to one account; each read from its job file text, with
  // JobID, LastModified and DefaultJob taken from the row, appended to `list`. A row that does
  // not read as a job raises the job file's error and appends nothing.
  void GetJobs(TKelvaraBackupJobList& list);
  void GetUserJobs(int64_t userId, TKelvaraBackupJobList& list);
  // The same as rows; the job file's XML text is stored as given.
  void AddJobRecord(const TKelvaraJobRecord& job);
  void UpdateJobRecord(const TKelvaraJobRecord& job);
  void DeleteJob(uint64_t uid);
  void SetJobClients(uint64_t uid, const std::vector<int64_t>& userIds);
  // "id;user_name;description" per account the job is given to.
  std::vector<std::string> GetJobClients(uint64_t uid);
  bool GetJobData(uint64_t uid, std::string& data);
  std::vector<TKelvaraJobRecord> GetJobRecords();
  std::vector<TKelvaraJobRecord> GetUserJobRecords(int64_t userId);

 private:
  using Guard = std::lock_guard<std::recursive_mutex>;
  // Makes a new settings database at `file`, which must not exist.
  void MakeNewFile(const std::filesystem::path& file);
  void CreateTables();
  void EnsureAdministrator();
  int64_t InsertUser(const std::string& name, const std::string& storedPassword,
                     int32_t accountType, const std::string& description);
  std::vector<TKelvaraJobRecord> ReadJobs(TKelvaraSQLResult& r);
  static void AppendJobs(const std::vector<TKelvaraJobRecord>& rows, TKelvaraBackupJobList& list);

  std::recursive_mutex mutex_;
  TKelvaraSQLDatabase db_;
  LegacyPasswordForm legacyForm_;
  std::filesystem::path folder_;  // the folder Open was given
};

class TKelvaraEventDatabase {
 public:
  TKelvaraEventDatabase() = default;
  TKelvaraEventDatabase(const TKelvaraEventDatabase&) = delete;
  TKelvaraEventDatabase& operator=(const TKelvaraEventDatabase&) = delete;

  // Creates the folder, opens folder/"events.db3" and creates missing tables. The file holds
  // only history: one that holds none of the tables (emptied) is made anew, and the result is
  // true so that the caller can say so (EmptiedFileNote). A file that cannot be read throws
  // EKelvaraDatabaseDamaged, whose message names it and the way back
  // (UnreadableEventsWayBack).
  bool Open(const std::filesystem::path& folder);
  void Close();
  bool IsOpen();
  void Lock() { mutex_.lock(); }
  void Unlock() { mutex_.unlock(); }
  TKelvaraSQLDatabase& Database() { return db_; }
  // The line that reports an emptied events database of `folder` made anew.
  static std::string EmptiedFileNote(const std::filesystem::path& folder);
  // What an administrator can do about an events database of `folder` that cannot be read:
  // the file holds only history, so moving it aside starts an empty one.
  static std::string UnreadableEventsWayBack(const std::filesystem::path& folder);

  // A finished backup: type 1, or 2 when files were skipped (each a file descriptor text);
  // the event and its skipped files are written in one transaction.
  void AddBackupEvent(const std::string& user, const std::string& jobName,
                      const std::vector<std::string>& skippedFiles, TDateTime end,
                      TDateTime start, int32_t backupType, int32_t transmitted, int32_t total,
                      int64_t archiveSize, const std::string& host, const std::string& address);
  // The newest 1000 events; with a date range (either date not 0) those inside it.
  void GetEvents(TDateTime from, TDateTime to, TKelvaraEventList& list);
  void GetSkippedFiles(int64_t eventId, TKelvaraSkippedFileInfoList& list);
  // A failed backup (event type 3), with the files the client named as skipped before the
  // run ended (file descriptor texts), written with it in one transaction.
  void AddFailedEvent(const std::string& user, const std::string& jobName, int32_t backupType,
                      TDateTime time, const std::string& host, const std::string& address,
                      const std::string& message,
                      const std::vector<std::string>& skippedFiles = {});
  // Removes events and skipped files inserted before the local day of `date`.
  void DeleteEventsBefore(TDateTime date);

 private:
  using Guard = std::lock_guard<std::recursive_mutex>;
  void CreateTables();
  // Runs the event's insert (its values made from the number of skipped files and today's day
  // number) and one skippedfiles row per file text, in one transaction.
  void AddEventWithSkippedFiles(
      const std::string& insertEvent,
      const std::function<SQLParams(int64_t skippedCount, uint32_t today)>& values,
      const std::vector<std::string>& skippedFiles);

  std::recursive_mutex mutex_;
  TKelvaraSQLDatabase db_;
};

// What registering an archive needs from its header.
struct TKelvaraArchiveRegistration {
  TKelvaraArchiveID ArchiveID;
  std::string BackupName;
  TDateTime CreationDate = 0;
  bool Deduplicated = false;
};

// The result of a chunk lookup in a user's index.
struct TKelvaraChunkRow {
  int64_t id = 0;
  int64_t page = 0;
};

// A note in a user folder that names the archive a registration or a deletion in progress may
// leave half done, so that a later start can finish or undo it: "file=<archive file name>\n
// row=<catalogue row>\n", written atomically and private to the service.
struct TKelvaraArchiveNote {
  std::string FileName;  // empty when the note is unreadable or names no plain file of its folder
  int64_t Row = -1;      // -1 while the catalogue row is not known
};
void WriteArchiveNote(const std::filesystem::path& note, const std::string& fileName, int64_t row);
TKelvaraArchiveNote ReadArchiveNote(const std::filesystem::path& note);

class TKelvaraStorageDatabase {
 public:
  // Opens the catalogue of `storageFolder` when the folder exists or can be made. A catalogue
  // that is missing or holds none of its tables while an account folder holds archive data is
  // damaged: EKelvaraDatabaseDamaged, and nothing is made.
  explicit TKelvaraStorageDatabase(const std::filesystem::path& storageFolder);
  TKelvaraStorageDatabase(const TKelvaraStorageDatabase&) = delete;
  TKelvaraStorageDatabase& operator=(const TKelvaraStorageDatabase&) = delete;

  const std::filesystem::path& StorageFolder() const { return storageFolder_; }
  TKelvaraSQLDatabase& Catalogue() { return catalogue_; }
  // The open user index; EKelvaraDatabaseDamaged when the user's index is damaged, an internal
  // error when none is open.
  TKelvaraSQLDatabase& Index();
  const std::string& IndexUser() const { return indexUser_; }
  // Why the index of IndexUser is damaged (empty while it is sound): it is missing or holds
  // none of its tables while archive files or chunk pages lie beside it.
  const std::string& IndexDamage() const { return indexDamage_; }
  void SetStorageAuth(const std::string& user, const std::string& password) {
    storageUser_ = user;
    storagePassword_ = password;
  }

  // The catalogue is open and its file is there.
  bool IsAvailable();
  // Opens the catalogue again (EKelvaraDatabaseDamaged as at creation).
  void Reconnect();
  // Opens the index of `user`, creating its folder and, for a new index, its tables. An index
  // that is missing or holds none of its tables beside archive data is left as it is: no
  // table is made in it, IndexDamage says why and Index throws until a sound file is there.
  void OpenUserIndex(const std::string& user);
  // True when `user` (any case) has archives here: a catalogue row or an archive file in its
  // folder. Such a name is taken, whoever asks to create an account of it. Throws when the
  // catalogue cannot be read.
  bool HoldsArchivesOf(const std::string& user);

  void BeginTransaction() { catalogue_.BeginTransaction(); }
  void Commit() { catalogue_.Commit(); }
  void Rollback() { catalogue_.Rollback(); }
  void BeginIndexTransaction() { Index().BeginTransaction(); }
  void CommitIndex() { Index().Commit(); }
  void RollbackIndex() { Index().Rollback(); }

  // Ids: the 16 bytes of a series as 32 upper-case hex digits (the sequence is not part of it).
  static std::string ArchiveIDToHex(const TKelvaraArchiveID& id);
  // Sequence 0; EKelvaraException code 502 for a text that is not 32 hex digits.
  static TKelvaraArchiveID HexToArchiveID(const std::string& hex);
  // A fresh series id (sequence 1) that no catalogue row uses.
  TKelvaraArchiveID NewArchiveID();

  // Catalogue queries. Every lookup is limited to the archives of `user`.
  bool GetBackupIDByName(const std::string& user, const std::string& name, TKelvaraArchiveID& id);
  int32_t GetLastSequence(const std::string& user, const TKelvaraArchiveID& id);
  int32_t GetSequenceBefore(const std::string& user, const TKelvaraArchiveID& id, TDateTime date);
  // `row` receives the catalogue row id when given.
  bool GetArchive(const std::string& user, const TKelvaraArchiveID& id,
                  TKelvaraArchiveDescriptor& archive, int64_t* row = nullptr);
  // Lists in creation order; both dates 0: all. `rows` receives the row id of each entry.
  void GetUserArchives(const std::string& user, TDateTime from, TDateTime to,
                       TKelvaraArchiveList& list, std::vector<int64_t>* rows = nullptr);
  void GetBackupArchives(const std::string& user, const TKelvaraArchiveID& id, TDateTime from,
                         TDateTime to, TKelvaraArchiveList& list,
                         std::vector<int64_t>* rows = nullptr);
  // Every user's archives whose expiry date has passed, oldest expiry first.
  void GetExpiredArchives(TKelvaraArchiveList& list, std::vector<int64_t>* rows = nullptr,
                          TDateTime now = NowDateTime());
  void SetPurgeDate(const std::string& user, int64_t row, TDateTime date);
  void SetArchiveDescription(const std::string& user, int64_t row, const std::string& text);
  int64_t RegisterBackupID(const TKelvaraArchiveID& id, bool dedupe);
  // -1 when the series is not registered.
  int64_t GetBackupIDRowAndType(const TKelvaraArchiveID& id, int32_t& type);
  int64_t GetBackupIDRow(const TKelvaraArchiveID& id);
  void ReadArchiveList(TKelvaraSQLResult& r, TKelvaraArchiveList& list,
                       std::vector<int64_t>* rows = nullptr);

  // Reads the records of an archive file of `user` and registers it (RegisterArchive);
  // `contents` receives the folders and files read, for UpdateArchiveLocks.
  int64_t AddArchive(const std::string& user, const std::filesystem::path& archiveFile,
                     TDateTime expiryDate, TKelvaraFilesAndFolders* contents = nullptr,
                     std::vector<std::string>* unavailable = nullptr);
  // Registers an archive file of `user` whose records were read already: catalogue row,
  // folder and file rows of the user's index (which must be open), and for deduplicated files
  // their chunk references. A file's status (1: its data were never stored) goes with its row.
  // A file whose stored data are gone gets status 1 and no reference rows, and its name goes
  // to `unavailable`: one taken over from an earlier archive whose file's header names another
  // archive now, and a deduplicated one with a reference whose chunk row is gone or lies on
  // another page. The caller holds the user's chunk store lock. All or nothing; a (series,
  // sequence) registered before is an error.
  int64_t RegisterArchive(const std::string& user, const std::filesystem::path& archiveFile,
                          const TKelvaraArchiveRegistration& header,
                          const TKelvaraBackupFolders& folders, const TKelvaraBackupFiles& files,
                          TDateTime expiryDate, std::vector<std::string>* unavailable = nullptr);
  // Locks exactly the archives of the series that the newest one (`id`) takes data from.
  void UpdateArchiveLocks(const std::string& user, const TKelvaraArchiveID& id,
                          const TKelvaraBackupFiles& files);
  // True when the series `id` is registered while `user` has no archive in it: another
  // account's series (or one whose archives are all gone), which an upload never joins.
  bool IsSeriesOfOthers(const std::string& user, const TKelvaraArchiveID& id);
  // Removes an archive's index and catalogue rows, releasing its chunks when deduplicated.
  void DeleteArchiveRecords(bool deduplicated, int64_t row);
  // Removes only the user's index rows of catalogue row `row` (folders, files and their chunk
  // references, releasing each chunk), in one index transaction: undoes a registration whose
  // index part committed while its catalogue part did not.
  void DeleteIndexRecords(int64_t row);
  // True when `user` has a catalogue row for the archive file named `fileName`.
  bool IsArchiveFileRegistered(const std::string& user, const std::string& fileName);
  // True when `user` has a catalogue row numbered `row`. Each account has its own index, so
  // only such a row owns the index rows of that number in `user`'s index; a row of another
  // account with the same number does not.
  bool IsArchiveRowRegistered(const std::string& user, int64_t row);
  // The note in a user folder that names the archive being deleted (file and catalogue row)
  // from before its index rows go until its file is gone.
  static constexpr const char* kDeletionNoteName = "~deleting.kvr";
  // Deletes an archive of `user` (rows, then file) under the user's chunk store lock, which
  // the caller must not hold; with `markFiles` the files of later archives whose data lay in
  // it are marked unavailable. Nothing happens for an unknown archive. Returns false, with
  // nothing done, when the lock stayed taken and `keepWaiting` (polled) gave up; an empty
  // `keepWaiting` waits for as long as it takes.
  bool DeleteArchive(const std::string& user, const TKelvaraArchiveID& id, bool markFiles,
                     const std::function<bool()>& keepWaiting = {});
  // Completes what a deletion interrupted by a crash or a failed commit left in the user's
  // folder, from its note: once the index part had committed, the catalogue row (when still
  // there) and the file go; before that nothing had changed and only the note goes. The caller
  // holds the user's chunk store lock; opens the user's index. When the folder cannot be
  // flushed the note stays and std::system_error says why.
  void FinishInterruptedDeletion(const std::string& user);
  void LoadArchiveContents(int64_t row, TKelvaraBackupFolders& folders, TKelvaraBackupFiles& files);

  // Every user that owns an archive, once each.
  void GetArchiveUsers(std::vector<std::string>& List);
  // Deletes every archive of UserName (any case) one by one through DeleteArchive, each waiting
  // for the user's chunk store lock while KeepWaiting says so; then removes the user's folder
  // when it is empty. False when a wait gave up: the archives before it are gone, that one and
  // the rest are whole. An error throws with the same state.
  bool DeleteUserArchives(const std::string& UserName, const std::function<bool()>& KeepWaiting);
  // Administration: the number of catalogue rows.
  int32_t GetArchiveCount();
  // Archives created from `from` (inclusive) to the end of the day of `to`, of `user` only when
  // not empty, only those found expired (a purge date set) with `expiredOnly`.
  void QueryArchives(const std::string& user, bool expiredOnly, TKelvaraArchiveList& list,
                     TDateTime from, TDateTime to, std::vector<int64_t>* rows = nullptr);
  // Throws EKelvaraException "Could not update the selected archive." on any failure.
  void SetExpiryDate(TDateTime date, int64_t row);
  // Deletes the archive of catalogue row `row` through DeleteArchive (its owner's lock, rows,
  // then the file); false, nothing done, when `keepWaiting` gave up on the owner's lock. An
  // unknown row is no error.
  bool DeleteArchiveByRow(bool flagFileItems, int64_t row,
                          const std::function<bool()>& keepWaiting = {});

  // Chunk index of the open user.
  std::optional<TKelvaraChunkRow> FindChunk(uint32_t crc32, const std::array<uint8_t, 16>& md5);
  int64_t AddChunk(uint32_t crc32, const std::array<uint8_t, 16>& md5, int64_t page);
  // A page that no chunk uses any more, taken out of the free list; none when the list is empty.
  std::optional<int64_t> TakeFreePage();
  // FindChunk for the `count` chunks of one batch with one statement: entry j is chunk j's row.
  std::vector<std::optional<TKelvaraChunkRow>> FindChunks(uint32_t count, const uint32_t* crc32s,
                                                          const std::array<uint8_t, 16>* md5s);
  // Every row of each of the `count` chunks, in row order: entry j holds chunk j's rows.
  std::vector<std::vector<TKelvaraChunkRow>> FindChunkRows(uint32_t count, const uint32_t* crc32s,
                                                           const std::array<uint8_t, 16>* md5s);
  // Up to `limit` pages of freeblocks16K (any order), left in the table.
  std::vector<int64_t> FreePages(size_t limit);
  void RemoveFreePage(int64_t page);
  // One reference more to the chunk row `chunkId` on `page`; false, with nothing changed, when
  // no such row lies on that page.
  bool AddChunkRef(int64_t chunkId, int64_t page);
  // One reference less to the chunk row `chunkId` on `page`; at none the row goes and its page
  // is free. A reference whose row is gone or lies on another page changes nothing.
  void ReleaseChunk(int64_t chunkId, int64_t page);
  void AddFilePart(int64_t fileRow, int64_t page, int64_t chunkId);

 private:
  // The statements that remove an archive's folder, file and chunk reference rows from the open
  // index (releasing each chunk when `releaseChunks`); the caller holds the transaction.
  void DeleteIndexRows(int64_t row, bool releaseChunks);
  void OpenCatalogue();
  static void OpenStorageFile(TKelvaraSQLDatabase& db, const std::filesystem::path& file);
  static void CreateCatalogueTables(TKelvaraSQLDatabase& db);
  static void CreateIndexTables(TKelvaraSQLDatabase& db);
  // Runs `create` in one write transaction of `db`.
  static void CreateTablesOnce(TKelvaraSQLDatabase& db,
                               const std::function<void(TKelvaraSQLDatabase&)>& create);

  std::filesystem::path storageFolder_;
  TKelvaraSQLDatabase catalogue_;
  std::unique_ptr<TKelvaraSQLDatabase> index_;
  std::string indexUser_;
  std::string indexDamage_;
  std::string storageUser_;
  std::string storagePassword_;
};

}  // namespace kelvara
