#include "server/KelvaraDatabase.h"

#include <sqlite3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <fstream>
#include <set>
#include <system_error>
#include <thread>

#include "code/ByteOrder.h"
#include "code/FileUtils.h"
#include "code/KelvaraErrors.h"
#include "code/KelvaraUtil.h"
#include "code/Tools.h"
#include "server/ArchiveIdentity.h"
#include "server/KelvaraChunkStorage.h"
#include "platform/ProgramPaths.h"

namespace kelvara {

namespace {

constexpr int32_t kDefaultLocalPort = 17017;
constexpr const char* kAdministrator = "administrator";
// File record flags of the archive format.
constexpr int32_t kFlagDirectory = 0x01;
constexpr int32_t kFlagDeduplicated = 0x80;

std::string LowerAscii(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A whole decimal integer (optional sign, blanks around allowed), as the settings store them.
template <typename T>
bool ParseInt(std::string_view text, T& value) {
  text = Trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  auto res = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && res.ec == std::errc() && res.ptr == text.data() + text.size();
}

std::string HexOf(const uint8_t* data, size_t size) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

// Creates an empty file readable by its owner only, unless it exists already.
void CreatePrivateFile(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return;
  }
  if (errno != EEXIST) throw std::system_error(errno, std::generic_category(), file.string());
}

// The tables each database file holds; a file with none of them was emptied.
const std::initializer_list<const char*> kConfigTables = {"users",      "ipfilters", "statistics",
                                                          "globals",    "jobs",      "jobclients"};
const std::initializer_list<const char*> kEventTables = {"events", "skippedfiles"};
const std::initializer_list<const char*> kCatalogueTables = {"archives", "backupids"};
const std::initializer_list<const char*> kIndexTables = {"fileitems", "folderitems", "fileparts",
                                                         "chunks16k", "freeblocks16k"};

// What a database file holds of its own tables, read without changing the file.
enum class TDatabaseFile { Missing, WithoutTables, WithTables };

// `what` names the kind of file in a message ("The settings database"), `wayBack` what the
// administrator can do about a file that cannot be read.
TDatabaseFile InspectDatabaseFile(const std::filesystem::path& file,
                                  std::initializer_list<const char*> tables,
                                  const std::string& what,
                                  const std::string& wayBack = "Restore it from a copy.") {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    if (!ec) return TDatabaseFile::Missing;
    throw EKelvaraDatabaseDamaged(what + " \"" + file.string() +
                                  "\" cannot be reached: " + ec.message() + ".");
  }
  std::vector<std::string> names;
  try {
    names = SQLiteTableNames(file.string());
  } catch (const std::exception& e) {
    throw EKelvaraDatabaseDamaged(what + " \"" + file.string() + "\" cannot be read (" +
                                  e.what() + "). " + wayBack);
  }
  for (const char* table : tables)
    if (std::find(names.begin(), names.end(), LowerAscii(table)) != names.end())
      return TDatabaseFile::WithTables;
  return TDatabaseFile::WithoutTables;
}

// A name that stays one folder of the storage folder.
bool IsPlainFolderName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         std::none_of(name.begin(), name.end(), [](unsigned char c) {
           return c == '/' || c == '\\' || c < 0x20;
         });
}

std::string StateText(TDatabaseFile state) {
  return state == TDatabaseFile::Missing ? "is missing" : "holds none of its tables";
}

// A fresh private temporary job file (mode 0600: job files carry the job password), removed
// when the object goes.
class TemporaryJobFile {
 public:
  TemporaryJobFile() : path_(GetTempFileNameA(".kvbjob")) {}
  ~TemporaryJobFile() { ::unlink(path_.c_str()); }
  TemporaryJobFile(const TemporaryJobFile&) = delete;
  TemporaryJobFile& operator=(const TemporaryJobFile&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Going through a real job file keeps the stored text byte for byte what every other reader
// of job files (client, administration tool, client service) reads and writes.
std::string JobFileText(const TKelvaraBackupJob& job) {
  TemporaryJobFile file;
  job.SaveToFile(file.Path());
  return ReadFileToString(file.Path());
}

std::unique_ptr<TKelvaraBackupJob> JobFromRecord(const TKelvaraJobRecord& row) {
  auto job = std::make_unique<TKelvaraBackupJob>();
  {
    TemporaryJobFile file;
    WriteFileAtomically(file.Path(), row.data, 0600);
    job->LoadFromFile(file.Path());
  }
  // The temporary file is gone; the job has no file of its own.
  job->FileName.clear();
  job->JobID = static_cast<int64_t>(row.jobuid);
  job->LastModified = row.lastModified;
  job->DefaultJob = row.isDefault;
  return job;
}

TKelvaraJobRecord RecordOfJob(const TKelvaraBackupJob& job) {
  TKelvaraJobRecord row;
  row.jobuid = static_cast<uint64_t>(job.JobID);
  row.isDefault = job.DefaultJob;
  row.lastModified = job.LastModified;
  row.name = job.Title;
  row.data = JobFileText(job);
  return row;
}

}  // namespace

uint32_t DateToDayNumber(TDateTime when) {
  const DateTimeParts p = DecodeDateTime(when);
  return static_cast<uint32_t>(p.year * 10000 + p.month * 100 + p.day);
}

uint32_t ParseBandwidthLimit(std::string_view text) {
  text = Trim(text);
  if (text.empty()) return 0;
  const size_t blank = text.find(' ');
  if (blank == std::string_view::npos) return 0;
  uint64_t count = 0;
  if (!ParseInt(text.substr(0, blank), count)) return 0;
  const std::string unit = LowerAscii(std::string(Trim(text.substr(blank + 1))));
  int shift;
  if (unit == "bps") {
    shift = 0;
  } else if (unit == "kbps") {
    shift = 10;
  } else if (unit == "mbps") {
    shift = 20;
  } else {
    return 0;
  }
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  if (count > (kMax >> shift)) return static_cast<uint32_t>(kMax);
  return static_cast<uint32_t>(count << shift);
}

TDateTime ParseReportSendTime(std::string_view text) {
  int32_t n = 0;
  if (!ParseInt(text, n) || n < 0) return 0;
  const int hours = n / 100;
  const int minutes = n % 100;
  // Out-of-range times read as midnight: the reporting thread must not die on a bad setting.
  if (hours > 23 || minutes > 59) return 0;
  return (hours * 60.0 + minutes) / (24.0 * 60.0);
}

bool SettingIsOn(std::string_view text) { return !text.empty() && text != "0"; }

bool FolderHoldsArchiveFiles(const std::filesystem::path& folder) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
    if (entry.path().extension() == ".kvb" && entry.is_regular_file(ec)) return true;
  return false;
}

bool FolderHoldsArchiveData(const std::filesystem::path& folder) {
  if (FolderHoldsArchiveFiles(folder)) return true;
  std::error_code ec;
  const auto pages = std::filesystem::file_size(folder / kChunkPageFileName, ec);
  return !ec && pages > 0;
}

namespace {

// True when an account folder of `storage` holds archive data.
bool StorageHoldsArchiveData(const std::filesystem::path& storage) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(storage, ec))
    if (entry.is_directory(ec) && FolderHoldsArchiveData(entry.path())) return true;
  return false;
}

}  // namespace

// ---------------------------------------------------------------- TKelvaraConfigDatabase

// Rows written by older installations hold the reversible scrambled form; they verify by it
// once and are then rewritten as a hash.
TKelvaraConfigDatabase::TKelvaraConfigDatabase()
    : legacyForm_([](std::string_view password) {
        return ScramblePassword(std::string(password));
      }) {}

void TKelvaraConfigDatabase::Open(const std::filesystem::path& folder) {
  Guard g(mutex_);
  std::filesystem::create_directories(folder);
  const std::filesystem::path file = folder / "config.db3";
  folder_ = folder;
  switch (InspectDatabaseFile(file, kConfigTables, "The settings database")) {
    case TDatabaseFile::Missing:
      MakeNewFile(file);
      break;
    case TDatabaseFile::WithoutTables:
      // Taken for new, it would be a server without accounts, open to account creation,
      // whose clients could take the names of the accounts that own the archives.
      throw EKelvaraDatabaseDamaged(
          "The settings database \"" + file.string() +
          "\" holds none of its tables: the file is damaged, not new. Restore it from a copy "
          "(removing it starts the server afresh, without its accounts and settings).");
    case TDatabaseFile::WithTables:
      break;
  }
  db_.SetFileName(file.string());
  try {
    db_.Open();
    // A file cut short still names its tables; its pages tell. The file is small, the check
    // quick, and a start that fails here names the file rather than a later statement.
    const std::string check = db_.Query("PRAGMA quick_check(1)").FieldAsString(0);
    if (check != "ok") throw ESQLiteException(check);
    CreateTables();
    EnsureAdministrator();
  } catch (const ESQLiteException& e) {
    db_.Close();
    throw EKelvaraDatabaseDamaged("The settings database \"" + file.string() +
                                  "\" cannot be read (" + e.what() + "). Restore it from a copy.");
  } catch (...) {
    db_.Close();
    throw;
  }
}

void TKelvaraConfigDatabase::MakeNewFile(const std::filesystem::path& file) {
  // Made whole under a name of its own first: a crash while the tables are made must not leave
  // a file without tables under the real name, which the next start would refuse as damaged.
  const std::filesystem::path made = file.parent_path() / ("~" + file.filename().string() + "." +
                                                           std::to_string(::getpid()) + ".new");
  std::error_code ec;
  std::filesystem::remove(made, ec);
  CreatePrivateFile(made);
  try {
    db_.SetFileName(made.string());
    db_.Open();
    CreateTables();
    EnsureAdministrator();
    db_.Close();  // the last connection folds its write-ahead log into the file
    // Another program that made the file meanwhile keeps its own.
    if (!RenameNoReplace(made, file)) std::filesystem::remove(made, ec);
    SyncFolder(file.parent_path());
  } catch (...) {
    db_.Close();
    for (const char* suffix : {"", "-wal", "-shm"})
      std::filesystem::remove(made.string() + suffix, ec);
    throw;
  }
}

void TKelvaraConfigDatabase::Close() {
  Guard g(mutex_);
  db_.Close();
}

bool TKelvaraConfigDatabase::IsOpen() {
  Guard g(mutex_);
  return db_.IsOpen();
}

void TKelvaraConfigDatabase::CreateTables() {
  if (db_.TableExists("jobclients")) return;
  db_.BeginTransaction();
  try {
    if (!db_.TableExists("users")) {
      db_.ExecSQL(
          "create table users (id integer primary key,user_name text,password text,description "
          "text,last_login float default 0,lastloginip text,accounttype integer default "
          "1,locked integer default 0)");
      db_.ExecSQL("create unique index idxusername on users (user_name)");
    }
    if (!db_.TableExists("ipfilters"))
      db_.ExecSQL("create table ipfilters (id integer primary key,startrange text,endrange text)");
    if (!db_.TableExists("statistics")) {
      db_.ExecSQL(
          "create table statistics (id integer primary key,day integer,bytesin integer,bytesout "
          "integer,arcscreated integer)");
      db_.ExecSQL("create index idxday on statistics (day)");
    }
    if (!db_.TableExists("globals"))
      db_.ExecSQL("create table globals (itemkey text primary key,itemvalue text)");
    if (!db_.TableExists("jobs")) {
      db_.ExecSQL(
          "create table jobs (jobuid integer,isdefault integer default 0,lastmodified float "
          "default 0,name text,data text)");
      db_.ExecSQL("create index idxjobids on jobs (jobuid)");
    }
    db_.ExecSQL("create table jobclients (jobid integer,userid integer)");
    db_.ExecSQL("create index idxjobclients on jobclients (userid)");
    db_.ExecSQL("create index idxclientjob on jobclients (jobid)");
    db_.Commit();
  } catch (...) {
    db_.Rollback();
    throw;
  }
}

void TKelvaraConfigDatabase::EnsureAdministrator() {
  int64_t id;
  std::string stored;
  int32_t type;
  if (GetUser(kAdministrator, id, stored, type)) return;
  AddUser(kAdministrator, GetInitialAdminPassword(), kAccountAdministrator, "");
}

bool TKelvaraConfigDatabase::GetUser(const std::string& name, int64_t& id,
                                     std::string& storedPassword, int32_t& accountType) {
  Guard g(mutex_);
  auto r = db_.Query("select * from users where (user_name=?) limit 1", {LowerAscii(name)});
  if (r.Eof()) return false;
  id = r.IntField("id");
  storedPassword = r.StringField("password");
  accountType = static_cast<int32_t>(r.IntField("accounttype"));
  return true;
}

int64_t TKelvaraConfigDatabase::InsertUser(const std::string& name,
                                           const std::string& storedPassword,
                                           int32_t accountType, const std::string& description) {
  Guard g(mutex_);
  db_.BeginTransaction();
  try {
    db_.ExecSQL(
        "insert into users (user_name, password, description, accounttype) values (?, ?, ?, ?)",
        {LowerAscii(name), storedPassword, description, accountType});
    const int64_t id = db_.GetLastInsertRowID();
    auto jobs = db_.Query("select jobuid from jobs where isdefault <> 0");
    for (; !jobs.Eof(); jobs.Next())
      db_.ExecSQL("insert into jobclients (jobid, userid) values (?, ?)",
                  {jobs.FieldAsInteger(0), id});
    db_.Commit();
    return id;
  } catch (...) {
    db_.Rollback();
    throw;
  }
}

int64_t TKelvaraConfigDatabase::AddUser(const std::string& name, const std::string& password,
                                        int32_t accountType, const std::string& description) {
  return InsertUser(name, HashAccountPassword(password), accountType, description);
}

void TKelvaraConfigDatabase::UpdateUser(const std::string& name,
                                        const std::optional<std::string>& password,
                                        int32_t accountType, const std::string& description) {
  Guard g(mutex_);
  if (password) {
    db_.ExecSQL(
        "update users set password=?, description=?, accounttype=? where user_name=?",
        {HashAccountPassword(*password), description, accountType, LowerAscii(name)});
  } else {
    db_.ExecSQL("update users set description=?, accounttype=? where user_name=?",
                {description, accountType, LowerAscii(name)});
  }
}

bool TKelvaraConfigDatabase::CheckUserPassword(const std::string& name,
                                               const std::string& password, int64_t& id,
                                               int32_t& accountType) {
  Guard g(mutex_);
  std::string stored;
  int64_t rowId;
  int32_t type;
  if (!GetUser(name, rowId, stored, type)) return false;
  const TPasswordCheck check = VerifyAccountPassword(stored, password, legacyForm_);
  if (check == TPasswordCheck::Refused) return false;
  if (check == TPasswordCheck::AcceptedLegacy)
    db_.ExecSQL("update users set password=? where id=?", {HashAccountPassword(password), rowId});
  id = rowId;
  accountType = type;
  return true;
}

void TKelvaraConfigDatabase::SetLegacyPasswordForm(LegacyPasswordForm form) {
  Guard g(mutex_);
  legacyForm_ = std::move(form);
}

void TKelvaraConfigDatabase::UpdateLastLogin(const std::string& name, const std::string& address) {
  Guard g(mutex_);
  db_.ExecSQL("update users set last_login=?, lastloginip=? where user_name=?",
              {NowDateTime(), address, LowerAscii(name)});
}

void TKelvaraConfigDatabase::DeleteUser(const std::string& UserName) {
  Guard g(mutex_);
  // Names are stored lower-case: the name as typed would miss "Bob".
  const std::string name = LowerAscii(UserName);
  auto r = db_.Query("select ID from users where user_name=? limit 1", {name});
  if (r.Eof()) return;
  const int64_t id = r.FieldAsInteger(0);
  db_.BeginTransaction();
  try {
    db_.ExecSQL("delete from users where user_name=?", {name});
    db_.ExecSQL("delete from jobclients where userid=?", {id});
    db_.Commit();
  } catch (...) {
    db_.Rollback();
    throw;
  }
}

std::vector<std::string> TKelvaraConfigDatabase::GetUserList() {
  Guard g(mutex_);
  auto r = db_.Query(
      "select id, user_name, last_login, lastloginip, description, accounttype from users order "
      "by user_name");
  std::vector<std::string> list;
  for (; !r.Eof(); r.Next()) {
    const double lastLogin = r.FieldAsDouble(2);
    std::string row = std::to_string(r.FieldAsInteger(0)) + ";" +
                      std::to_string(r.FieldAsInteger(5)) + ";" + r.FieldAsString(1) + ";" +
                      (lastLogin == 0 ? std::string() : FloatToDotStr(lastLogin)) + ";" +
                      r.FieldAsString(3) + ";" + r.FieldAsString(4);
    if (r.FieldAsString(1) == kAdministrator)
      list.insert(list.begin(), std::move(row));
    else
      list.push_back(std::move(row));
  }
  return list;
}

void TKelvaraConfigDatabase::LoadIPFilters(TKelvaraIPFilters& list) {
  Guard g(mutex_);
  auto r = db_.Query("select * from ipfilters");
  for (; !r.Eof(); r.Next()) {
    auto f = std::make_unique<TKelvaraIPFilter>();
    f->StartRange = r.StringField("startrange");
    f->EndRange = r.StringField("endrange");
    list.Add(std::move(f));
  }
}

void TKelvaraConfigDatabase::SaveIPFilters(const TKelvaraIPFilters& list) {
  Guard g(mutex_);
  db_.BeginTransaction();
  try {
    db_.ExecSQL("delete from ipfilters");
    for (int32_t i = 0; i < list.Count(); ++i)
      db_.ExecSQL("insert into ipfilters values (null, ?, ?)",
                  {list.GetItem(i)->StartRange, list.GetItem(i)->EndRange});
    db_.Commit();
  } catch (...) {
    db_.Rollback();
    throw;
  }
}

void TKelvaraConfigDatabase::AddStatistics(uint64_t bytesIn, uint64_t bytesOut, uint64_t archives,
                                           TDateTime when) {
  Guard g(mutex_);
  const uint32_t day = DateToDayNumber(when);
  // One transaction, so that two writers (the statistics thread and the administration tool)
  // cannot both read the old totals and lose one addition.
  db_.BeginTransaction();
  try {
    auto r = db_.Query("select * from statistics where (day=?) limit 1", {day});
    if (!r.Eof()) {
      db_.ExecSQL("update statistics set bytesin=?, bytesout=?, arcscreated=? where (day=?)",
                  {r.IntField("bytesin") + static_cast<int64_t>(bytesIn),
                   r.IntField("bytesout") + static_cast<int64_t>(bytesOut),
                   r.IntField("arcscreated") + static_cast<int64_t>(archives), day});
    } else {
      db_.ExecSQL("insert into statistics values (NULL, ?, ?, ?, ?)",
                  {day, bytesIn, bytesOut, archives});
    }
    db_.Commit();
  } catch (...) {
    db_.Rollback();
    throw;
  }
}

void TKelvaraConfigDatabase::GetStatistics(TKelvaraServerStatistics& Statistics, TDateTime FromDay,
                                           TDateTime ToDay) {
  Guard g(mutex_);
  Statistics.Clear();
  auto r = db_.Query("select * from statistics where (day >= ?) and (day <= ?) order by day",
                     {DateToDayNumber(FromDay), DateToDayNumber(ToDay)});
  for (; !r.Eof(); r.Next()) {
    const int64_t day = r.FieldAsInteger(1);
    TKelvaraServerDayStatistic item;
    TDateTime date = 0;
    if (!TryEncodeDateTime(static_cast<int>(day / 10000), static_cast<int>(day / 100 % 100),
                           static_cast<int>(day % 100), 0, 0, 0, 0, date))
      continue;  // a row no writer of ours made
    item.Day = date;
    item.BytesIn = r.FieldAsInteger(2);
    item.BytesOut = r.FieldAsInteger(3);
    item.ArchivesCreated = static_cast<int32_t>(r.FieldAsInteger(4));
    Statistics.Add(item);
  }
}

std::string TKelvaraConfigDatabase::GetGlobal(const std::string& key, const std::string& def) {
  Guard g(mutex_);
  auto r = db_.Query("select itemvalue from globals where itemkey=? limit 1", {key});
  if (r.Eof()) return def;
  return r.FieldAsString(0);
}

void TKelvaraConfigDatabase::SetGlobal(const std::string& key, const std::string& value) {
  Guard g(mutex_);
  db_.ExecSQL("insert or replace into globals values (?, ?)", {key, value});
}

void TKelvaraConfigDatabase::SetGlobals(
    const std::vector<std::pair<std::string, std::string>>& values) {
  Guard g(mutex_);
  db_.BeginTransaction();
  try {
    for (const auto& [key, value] : values) SetGlobal(key, value);
    db_.Commit();
  } catch (...) {
    db_.Rollback();
    throw;
  }
}

std::string TKelvaraConfigDatabase::GetLocalIP() {
  const std::string ip = GetGlobal("localip", "");
  in_addr addr;
  // An address that does not parse means all interfaces, as an empty one does.
  if (ip.empty() || inet_pton(AF_INET, ip.c_str(), &addr) != 1) return "";
  return ip;
}

int32_t TKelvaraConfigDatabase::GetLocalPort() {
  int32_t port = 0;
  if (!ParseInt(GetGlobal("localport", "17017"), port)) return kDefaultLocalPort;
  return port;
}

std::string TKelvaraConfigDatabase::GetRetentionPeriod() {
  return LowerAscii(GetGlobal("retentionperiod", "30d"));
}

std::string TKelvaraConfigDatabase::GetBandwidthLimit() { return GetGlobal("bandwidthlimit", ""); }
bool TKelvaraConfigDatabase::GetEncryption() { return SettingIsOn(GetGlobal("encryption", "0")); }
bool TKelvaraConfigDatabase::GetAllowClientAccounts() {
  return SettingIsOn(GetGlobal("allowclientaccounts", "1"));
}

int32_t TKelvaraConfigDatabase::GetDefaultAccountType() {
  int32_t type = 0;
  if (!ParseInt(GetGlobal("defaultacctype", "2"), type)) return kAccountNormal;
  return type;
}

bool TKelvaraConfigDatabase::GetAutoUpdateClients() {
  return SettingIsOn(GetGlobal("autoupdateclients", "1"));
}

std::string TKelvaraConfigDatabase::GetStorageFolder() {
  // Unset: "storage" beside the config folder, the server's home (also when the
  // administration tool opened it).
  std::filesystem::path home = platform::ProgramHome();
  if (!folder_.empty()) {
    std::filesystem::path config = folder_.lexically_normal();
    if (!config.has_filename()) config = config.parent_path();
    home = config.parent_path();
  }
  return GetGlobal("storagefolder", (home / "storage" / "").string());
}

std::string TKelvaraConfigDatabase::GetStorageAuthUser() { return GetGlobal("storageauthuser", ""); }
std::string TKelvaraConfigDatabase::GetStorageAuthPassword() {
  return DecodeStorageSharePassword(GetGlobal("storageauthpassword", ""));
}
bool TKelvaraConfigDatabase::GetSendEmailReports() {
  return SettingIsOn(GetGlobal("sendemailreports", "0"));
}
TDateTime TKelvaraConfigDatabase::GetReportSendTime() {
  return ParseReportSendTime(GetGlobal("reportsendtime", "0000"));
}
TDateTime TKelvaraConfigDatabase::GetLastMailSendTime() {
  return DotStrToFloatDef(GetGlobal("lastmailsendtime", "0.0"), 0.0);
}
bool TKelvaraConfigDatabase::GetEmailFailuresOnly() {
  return SettingIsOn(GetGlobal("emailfailuresonly", "0"));
}
std::string TKelvaraConfigDatabase::GetSMTPServer() { return GetGlobal("smtpserver", ""); }
int32_t TKelvaraConfigDatabase::GetSMTPPort() {
  int32_t port = 0;
  if (!ParseInt(GetGlobal("smtpport", "25"), port)) return 25;
  return port;
}
std::string TKelvaraConfigDatabase::GetSMTPUser() { return GetGlobal("smtpuser", ""); }
std::string TKelvaraConfigDatabase::GetSMTPPassword() { return GetGlobal("smtppassword", ""); }
std::string TKelvaraConfigDatabase::GetSMTPSender() { return GetGlobal("smtpsender", ""); }
std::string TKelvaraConfigDatabase::GetSMTPRecipient1() { return GetGlobal("smtprcpt1", ""); }
std::string TKelvaraConfigDatabase::GetSMTPRecipient2() { return GetGlobal("smtprcpt2", ""); }
std::string TKelvaraConfigDatabase::GetSMTPRecipient3() { return GetGlobal("smtprcpt3", ""); }
std::string TKelvaraConfigDatabase::GetInitialAdminPassword() {
  return GetGlobal("initialadminpassword", kDefaultAdminPassword);
}

void TKelvaraConfigDatabase::SetStorageFolder(const std::string& folder) {
  SetGlobal("storagefolder", folder);
}
void TKelvaraConfigDatabase::SetAllowClientAccounts(bool on) {
  SetGlobal("allowclientaccounts", on ? "1" : "0");
}
void TKelvaraConfigDatabase::SetAutoUpdateClients(bool on) {
  SetGlobal("autoupdateclients", on ? "1" : "0");
}
void TKelvaraConfigDatabase::SetEncryption(bool on) { SetGlobal("encryption", on ? "1" : "0"); }
void TKelvaraConfigDatabase::SetBandwidthLimit(const std::string& text) {
  SetGlobal("bandwidthlimit", text);
}
void TKelvaraConfigDatabase::SetDefaultAccountType(int32_t type) {
  SetGlobal("defaultacctype", std::to_string(type));
}
void TKelvaraConfigDatabase::SetLastMailSendTime(TDateTime when) {
  SetGlobal("lastmailsendtime", FloatToDotStr(when));
}
void TKelvaraConfigDatabase::SetStorageAuthPassword(const std::string& password) {
  SetGlobal("storageauthpassword", EncodeStorageSharePassword(password));
}
void TKelvaraConfigDatabase::SetLocalIP(const std::string& text) { SetGlobal("localip", text); }
void TKelvaraConfigDatabase::SetLocalPort(uint16_t port) {
  SetGlobal("localport", std::to_string(port));
}
void TKelvaraConfigDatabase::SetRetentionPeriod(const std::string& text) {
  SetGlobal("retentionperiod", text);
}
void TKelvaraConfigDatabase::SetSendEmailReports(bool on) {
  SetGlobal("sendemailreports", on ? "1" : "0");
}
void TKelvaraConfigDatabase::SetSMTPServer(const std::string& text) { SetGlobal("smtpserver", text); }
void TKelvaraConfigDatabase::SetSMTPPort(uint16_t port) {
  SetGlobal("smtpport", std::to_string(port));
}
void TKelvaraConfigDatabase::SetSMTPUser(const std::string& text) { SetGlobal("smtpuser", text); }
void TKelvaraConfigDatabase::SetSMTPPassword(const std::string& text) {
  SetGlobal("smtppassword", text);
}
void TKelvaraConfigDatabase::SetSMTPSender(const std::string& text) { SetGlobal("smtpsender", text); }
void TKelvaraConfigDatabase::SetSMTPRecipient1(const std::string& text) {
  SetGlobal("smtprcpt1", text);
}
void TKelvaraConfigDatabase::SetSMTPRecipient2(const std::string& text) {
  SetGlobal("smtprcpt2", text);
}
void TKelvaraConfigDatabase::SetSMTPRecipient3(const std::string& text) {
  SetGlobal("smtprcpt3", text);
}
void TKelvaraConfigDatabase::SetStorageAuthUser(const std::string& text) {
  SetGlobal("storageauthuser", text);
}
void TKelvaraConfigDatabase::SetEmailFailuresOnly(bool on) {
  SetGlobal("emailfailuresonly", on ? "1" : "0");
}
void TKelvaraConfigDatabase::SetReportSendTime(TDateTime time) {
  const DateTimeParts t = DecodeDateTime(time);
  char text[16];
  std::snprintf(text, sizeof text, "%.4d", t.hour * 100 + t.minute);
  SetGlobal("reportsendtime", text);
}

std::vector<std::string> TKelvaraConfigDatabase::GetUserNames() {
  Guard g(mutex_);
  auto r = db_.Query("select id, user_name from users order by user_name");
  std::vector<std::string> list;
  for (; !r.Eof(); r.Next())
    if (r.FieldAsString(1) != kAdministrator)
      list.push_back(std::to_string(r.FieldAsInteger(0)) + ";" + r.FieldAsString(1));
  return list;
}

// The job files are written and read outside the lock; only the row work holds it.
void TKelvaraConfigDatabase::AddJob(const TKelvaraBackupJob& job) {
  AddJobRecord(RecordOfJob(job));
}

void TKelvaraConfigDatabase::UpdateJob(const TKelvaraBackupJob& job) {
  UpdateJobRecord(RecordOfJob(job));
}

void TKelvaraConfigDatabase::GetJobs(TKelvaraBackupJobList& list) {
  AppendJobs(GetJobRecords(), list);
}

void TKelvaraConfigDatabase::GetUserJobs(int64_t userId, TKelvaraBackupJobList& list) {
  AppendJobs(GetUserJobRecords(userId), list);
}

void TKelvaraConfigDatabase::AppendJobs(const std::vector<TKelvaraJobRecord>& rows,
                                        TKelvaraBackupJobList& list) {
  std::vector<std::unique_ptr<TKelvaraBackupJob>> jobs;
  jobs.reserve(rows.size());
  for (const TKelvaraJobRecord& row : rows) jobs.push_back(JobFromRecord(row));
  for (auto& job : jobs) list.Add(std::move(job));
}

void TKelvaraConfigDatabase::AddJobRecord(const TKelvaraJobRecord& job) {
  Guard g(mutex_);
  db_.ExecSQL(
      "insert into jobs (jobuid, isdefault, lastmodified, name, data) values (?, ?, ?, ?, ?)",
      {job.jobuid, job.isDefault ? 1 : 0, job.lastModified, job.name, job.data});
}

void TKelvaraConfigDatabase::UpdateJobRecord(const TKelvaraJobRecord& job) {
  Guard g(mutex_);
  db_.ExecSQL("update jobs set lastmodified=?, isdefault=?, name=?, data=? where jobuid=?",
              {job.lastModified, job.isDefault ? 1 : 0, job.name, job.data, job.jobuid});
}

void TKelvaraConfigDatabase::DeleteJob(uint64_t uid) {
  Guard g(mutex_);
  db_.BeginTransaction();
  try {
    db_.ExecSQL("delete from jobs where jobuid=?", {uid});
    db_.ExecSQL("delete from jobclients where jobid=?", {uid});
    db_.Commit();
  } catch (...) {
    db_.Rollback();
    throw;
  }
}

void TKelvaraConfigDatabase::SetJobClients(uint64_t uid, const std::vector<int64_t>& userIds) {
  Guard g(mutex_);
  // The delete belongs to the same transaction: a failure keeps the old assignment whole.
  // A job another administrator removed meanwhile gets no rows: they would outlive it, since
  // only the job's own deletion removes its members.
  db_.BeginTransaction();
  try {
    db_.ExecSQL("delete from jobclients where jobid=?", {uid});
    for (int64_t id : userIds)
      db_.ExecSQL("insert into jobclients (jobid, userid) select ?, ? "
                  "where exists (select 1 from jobs where jobuid=?)",
                  {uid, id, uid});
    db_.Commit();
  } catch (...) {
    db_.Rollback();
    throw;
  }
}

std::vector<std::string> TKelvaraConfigDatabase::GetJobClients(uint64_t uid) {
  Guard g(mutex_);
  auto r = db_.Query(
      "select distinct users.id, users.user_name, users.description from users, jobclients "
      "where (jobclients.jobid = ?) and (users.id = jobclients.userid)",
      {uid});
  std::vector<std::string> list;
  for (; !r.Eof(); r.Next())
    list.push_back(std::to_string(r.FieldAsInteger(0)) + ";" + r.FieldAsString(1) + ";" +
                   r.FieldAsString(2));
  return list;
}

bool TKelvaraConfigDatabase::GetJobData(uint64_t uid, std::string& data) {
  Guard g(mutex_);
  auto r = db_.Query("select data from jobs where jobuid=? limit 1", {uid});
  if (r.Eof()) return false;
  data = r.FieldAsString(0);
  return true;
}

std::vector<TKelvaraJobRecord> TKelvaraConfigDatabase::ReadJobs(TKelvaraSQLResult& r) {
  std::vector<TKelvaraJobRecord> jobs;
  for (; !r.Eof(); r.Next()) {
    TKelvaraJobRecord job;
    job.jobuid = static_cast<uint64_t>(r.IntField("jobuid"));
    job.isDefault = r.IntField("isdefault") != 0;
    job.lastModified = r.DoubleField("lastmodified");
    job.name = r.StringField("name");
    job.data = r.StringField("data");
    jobs.push_back(std::move(job));
  }
  return jobs;
}

std::vector<TKelvaraJobRecord> TKelvaraConfigDatabase::GetJobRecords() {
  Guard g(mutex_);
  auto r = db_.Query("select * from jobs order by name");
  return ReadJobs(r);
}

std::vector<TKelvaraJobRecord> TKelvaraConfigDatabase::GetUserJobRecords(int64_t userId) {
  Guard g(mutex_);
  auto r = db_.Query(
      "select distinct jobs.* from jobs, jobclients where (jobclients.userid = ?) and "
      "(jobs.jobuid = jobclients.jobid)",
      {userId});
  return ReadJobs(r);
}

// ---------------------------------------------------------------- TKelvaraEventDatabase

bool TKelvaraEventDatabase::Open(const std::filesystem::path& folder) {
  Guard g(mutex_);
  std::filesystem::create_directories(folder);
  const std::filesystem::path file = folder / "events.db3";
  const std::string wayBack = UnreadableEventsWayBack(folder);
  const bool emptied =
      InspectDatabaseFile(file, kEventTables, "The events database", wayBack) ==
      TDatabaseFile::WithoutTables;
  db_.SetFileName(file.string());
  try {
    db_.Open();
    CreateTables();
  } catch (const ESQLiteException& e) {
    db_.Close();
    throw EKelvaraDatabaseDamaged("The events database \"" + file.string() +
                                  "\" cannot be read (" + e.what() + "). " + wayBack);
  } catch (...) {
    db_.Close();
    throw;
  }
  return emptied;
}

std::string TKelvaraEventDatabase::UnreadableEventsWayBack(const std::filesystem::path& folder) {
  const std::filesystem::path file = folder / "events.db3";
  return "It holds only the backup history: restore it from a copy, or move it aside (for "
         "example to \"" + file.string() + ".damaged\") and the server starts with an empty "
         "history.";
}

std::string TKelvaraEventDatabase::EmptiedFileNote(const std::filesystem::path& folder) {
  return "The events database \"" + (folder / "events.db3").string() +
         "\" held none of its tables and was made anew; the backup history it held is lost.";
}

void TKelvaraEventDatabase::Close() {
  Guard g(mutex_);
  db_.Close();
}

bool TKelvaraEventDatabase::IsOpen() {
  Guard g(mutex_);
  return db_.IsOpen();
}

void TKelvaraEventDatabase::CreateTables() {
  if (!db_.TableExists("events")) {
    db_.ExecSQL(
        "create table events (id integer primary key,eventtype integer,username text,backup_time "
        "float,backup_name text,duration float,backupsize integer,totalfiles "
        "integer,transmittedfiles integer,skippedfiles integer,errormessage text,clientip "
        "text,clienthost text,timestamp integer,backuptype integer)");
    db_.ExecSQL("create index idxevents on events (username, backup_time)");
  }
  if (!db_.TableExists("skippedfiles")) {
    db_.ExecSQL(
        "create table skippedfiles (id integer primary key,event integer,filename text,filedate "
        "float,filesize integer,timestamp integer)");
    db_.ExecSQL("create index idxskipped on skippedfiles (event)");
  }
}

void TKelvaraEventDatabase::AddEventWithSkippedFiles(
    const std::string& insertEvent,
    const std::function<SQLParams(int64_t skippedCount, uint32_t today)>& values,
    const std::vector<std::string>& skippedFiles) {
  Guard g(mutex_);
  // Every skipped-file text is read before anything is written, so a bad one changes nothing.
  std::vector<TKelvaraArchiveFileDescriptor> skipped(skippedFiles.size());
  for (size_t i = 0; i < skippedFiles.size(); ++i) skipped[i].SetStringValue(skippedFiles[i]);
  const uint32_t today = DateToDayNumber(NowDateTime());
  db_.BeginTransaction();
  try {
    db_.ExecSQL(insertEvent, values(static_cast<int64_t>(skipped.size()), today));
    const int64_t eventId = db_.GetLastInsertRowID();
    for (const auto& f : skipped)
      db_.ExecSQL("insert into skippedfiles values (NULL, ?, ?, ?, ?, ?)",
                  {eventId, f.FileName, f.LastModified, f.FileSize, today});
    db_.Commit();
  } catch (...) {
    db_.Rollback();
    throw;
  }
}

void TKelvaraEventDatabase::AddBackupEvent(const std::string& user, const std::string& jobName,
                                           const std::vector<std::string>& skippedFiles,
                                           TDateTime end, TDateTime start, int32_t backupType,
                                           int32_t transmitted, int32_t total,
                                           int64_t archiveSize, const std::string& host,
                                           const std::string& address) {
  AddEventWithSkippedFiles(
      "insert into events (eventtype, username, backup_time, backup_name, duration, "
      "backupsize, totalfiles, transmittedfiles, skippedfiles, clientip, clienthost, "
      "timestamp, backuptype) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      [&](int64_t skipped, uint32_t today) -> SQLParams {
        return {skipped == 0 ? 1 : 2, user, start, jobName, end - start, archiveSize, total,
                transmitted, skipped, address, host, today, backupType};
      },
      skippedFiles);
}

void TKelvaraEventDatabase::GetEvents(TDateTime from, TDateTime to, TKelvaraEventList& list) {
  Guard g(mutex_);
  auto read = [&](TKelvaraSQLResult& r) {
    for (; !r.Eof(); r.Next()) {
      auto e = std::make_unique<TKelvaraBackupEvent>();
      e->ID = r.IntField("id");
      e->EventType = static_cast<int32_t>(r.IntField("eventtype"));
      e->UserName = r.StringField("username");
      e->BackupTime = r.DoubleField("backup_time");
      e->BackupName = r.StringField("backup_name");
      e->BackupType = static_cast<int32_t>(r.IntField("backuptype"));
      e->Duration = r.DoubleField("duration");
      e->BackupSize = r.IntField("backupsize");
      e->TotalFiles = static_cast<int32_t>(r.IntField("totalfiles"));
      e->TransmittedFiles = static_cast<int32_t>(r.IntField("transmittedfiles"));
      e->SkippedFiles = static_cast<int32_t>(r.IntField("skippedfiles"));
      e->ErrorMessage = r.StringField("errormessage");
      e->ClientIP = r.StringField("clientip");
      e->ClientHost = r.StringField("clienthost");
      list.Add(std::move(e));
      std::this_thread::yield();
    }
  };
  if (from == 0 && to == 0) {
    auto r = db_.Query("select * from events order by backup_time desc limit 1000");
    read(r);
  } else {
    auto r = db_.Query(
        "select * from events where (backup_time >= ?) and (backup_time <= ?) order by "
        "backup_time desc limit 1000",
        {from, to});
    read(r);
  }
}

void TKelvaraEventDatabase::GetSkippedFiles(int64_t eventId, TKelvaraSkippedFileInfoList& list) {
  Guard g(mutex_);
  auto r = db_.Query("select * from skippedfiles where event=?", {eventId});
  for (; !r.Eof(); r.Next()) {
    auto f = std::make_unique<TKelvaraSkippedFileInfo>();
    f->ID = r.IntField("id");
    f->FileName = r.StringField("filename");
    f->FileSize = r.IntField("filesize");
    f->FileDate = r.DoubleField("filedate");
    list.Add(std::move(f));
  }
}

void TKelvaraEventDatabase::AddFailedEvent(const std::string& user, const std::string& jobName,
                                           int32_t backupType, TDateTime time,
                                           const std::string& host, const std::string& address,
                                           const std::string& message,
                                           const std::vector<std::string>& skippedFiles) {
  AddEventWithSkippedFiles(
      "insert into events (eventtype, username, backup_time, backup_name, errormessage, "
      "skippedfiles, clientip, clienthost, timestamp, backuptype) values (?, ?, ?, ?, ?, ?, ?, ?, "
      "?, ?)",
      [&](int64_t skipped, uint32_t today) -> SQLParams {
        return {3, user, time, jobName, message, skipped, address, host, today, backupType};
      },
      skippedFiles);
}

void TKelvaraEventDatabase::DeleteEventsBefore(TDateTime date) {
  Guard g(mutex_);
  const uint32_t day = DateToDayNumber(date);
  db_.BeginTransaction();
  try {
    db_.ExecSQL("delete from events where (timestamp < ?)", {day});
    db_.ExecSQL("delete from skippedfiles where (timestamp < ?)", {day});
    db_.Commit();
  } catch (...) {
    db_.Rollback();
    throw;
  }
}

// ---------------------------------------------------------------- TKelvaraStorageDatabase

TKelvaraStorageDatabase::TKelvaraStorageDatabase(const std::filesystem::path& storageFolder)
    : storageFolder_(storageFolder) {
  catalogue_.SetFileName((storageFolder_ / "kelvara.db3").string());
  std::error_code ec;
  std::filesystem::create_directories(storageFolder_, ec);
  if (!ec && std::filesystem::is_directory(storageFolder_, ec)) OpenCatalogue();
}

void TKelvaraStorageDatabase::OpenCatalogue() {
  const std::filesystem::path file = catalogue_.FileName();
  const TDatabaseFile state =
      InspectDatabaseFile(file, kCatalogueTables, "The archive catalogue");
  // A fresh catalogue beside existing archives would hand out row numbers that the accounts'
  // indexes already use for other archives.
  if (state != TDatabaseFile::WithTables && StorageHoldsArchiveData(storageFolder_))
    throw EKelvaraDatabaseDamaged(
        "The archive catalogue \"" + file.string() + "\" " + StateText(state) +
        " while the storage holds archives: the file is damaged. Restore it from a copy. Until "
        "then no account can log in.");
  OpenStorageFile(catalogue_, file);
  try {
    CreateCatalogueTables(catalogue_);
  } catch (...) {
    catalogue_.Close();
    throw;
  }
}

void TKelvaraStorageDatabase::OpenStorageFile(TKelvaraSQLDatabase& db,
                                              const std::filesystem::path& file) {
  // Opening switches a file to its write-ahead log, which SQLite may refuse outright (busy,
  // without waiting) while another connection is doing the same to a file that is still new;
  // the sessions of this process therefore open storage files one at a time.
  static std::mutex openLock;
  std::lock_guard<std::mutex> guard(openLock);
  std::error_code ec;
  const bool isNew = !std::filesystem::exists(file, ec);
  db.SetFileName(file.string());
  db.Open();
  try {
    if (isNew) {
      db.Pragma("page_size = 4096");
      db.Pragma("encoding = \"UTF-8\"");
    }
    // Two sessions may open a new file at the same moment: the write lock of the transaction
    // lets one of them make the version row, and the other then finds it.
    CreateTablesOnce(db, [](TKelvaraSQLDatabase& d) {
      d.ExecSQL("create table if not exists dbversion (version integer)");
      if (d.Query("select count(*) from dbversion").FieldAsInteger(0) == 0)
        d.ExecSQL("insert into dbversion values (?)", {kStorageDBVersion});
    });
  } catch (...) {
    db.Close();
    throw;
  }
}

void TKelvaraStorageDatabase::CreateTablesOnce(
    TKelvaraSQLDatabase& db, const std::function<void(TKelvaraSQLDatabase&)>& create) {
  db.BeginTransaction();
  try {
    create(db);
    db.Commit();
  } catch (...) {
    db.Rollback();
    throw;
  }
}

// Every statement tolerates what a concurrent opening made already, so sessions that open the
// catalogue or an index at once never fail on each other's tables.
void TKelvaraStorageDatabase::CreateCatalogueTables(TKelvaraSQLDatabase& db) {
  CreateTablesOnce(db, [](TKelvaraSQLDatabase& d) {
    d.ExecSQL(
        "create table if not exists archives (id integer primary key,archivetype integer,user "
        "text,status integer,backup_name text,file_name text,file_size integer,file_id "
        "text,file_sequence integer,content_size integer,locked integer,num_files "
        "integer,creation_date real,expiry_date real,purge_date real,description text)");
    d.ExecSQL("create index if not exists idxbackupname on archives (user, backup_name)");
    d.ExecSQL("create index if not exists idxuserid on archives (user, creation_date)");
    d.ExecSQL(
        "create index if not exists idxarchiveid on archives (file_id, file_sequence, "
        "creation_date)");
    d.ExecSQL("create index if not exists idxarcexpiry on archives (expiry_date, purge_date)");
    d.ExecSQL(
        "create table if not exists backupids (id integer primary key,backup_type "
        "integer,backup_id text)");
    d.ExecSQL("create unique index if not exists idxbackupid on backupids (backup_id)");
  });
}

void TKelvaraStorageDatabase::CreateIndexTables(TKelvaraSQLDatabase& db) {
  CreateTablesOnce(db, [](TKelvaraSQLDatabase& d) {
    d.ExecSQL(
        "create table if not exists fileitems (id integer primary key,status integer default "
        "0,item_id integer,backup_id integer,archive_id integer,sequence_nr integer,folder_id "
        "integer,flags integer,filesize integer,creationdate real,lastmodified real,filename "
        "text,relpath text,arcoffset integer,compressedsize integer,filemd5 text,streamsize "
        "integer)");
    d.ExecSQL("create index if not exists idxarcidseqnr on fileitems (archive_id, sequence_nr)");
    d.ExecSQL("create index if not exists idxfilename on fileitems (filename)");
    d.ExecSQL(
        "create table if not exists folderitems (id integer primary key,item_id "
        "integer,archive_id integer,path text,description text)");
    d.ExecSQL("create index if not exists idxitemid on folderitems (archive_id)");
    d.ExecSQL("create table if not exists fileparts (file_id integer,page integer,chunk_id integer)");
    d.ExecSQL("create index if not exists idxfileparts on fileparts (file_id)");
    d.ExecSQL(
        "create table if not exists chunks16K (id integer primary key,crc32 integer,md5 "
        "blob,page integer,refcount integer default 0)");
    d.ExecSQL("create index if not exists idxchunks16Kcrc on chunks16K (crc32)");
    d.ExecSQL("create table if not exists freeblocks16K (page integer primary key)");
  });
}

TKelvaraSQLDatabase& TKelvaraStorageDatabase::Index() {
  if (!index_ && !indexDamage_.empty()) throw EKelvaraDatabaseDamaged(indexDamage_);
  KELVARA_ASSERT(index_ && index_->IsOpen());
  return *index_;
}

// A connection that is closed (never opened, or closed when its file went away) serves nothing
// even when a file is back under the name: the caller reconnects first.
bool TKelvaraStorageDatabase::IsAvailable() {
  return catalogue_.IsOpen() && catalogue_.FileAvailable();
}

void TKelvaraStorageDatabase::Reconnect() {
  // Network shares are mounted by the system on Linux; there is no per-program connection to
  // make, so the stored share user and password are not used here.
  if (catalogue_.IsOpen()) catalogue_.Close();
  OpenCatalogue();
}

void TKelvaraStorageDatabase::OpenUserIndex(const std::string& user) {
  const std::string name = LowerAscii(user);
  // The name becomes a folder below the storage folder: it must stay one plain component.
  if (!IsPlainFolderName(name))
    throw EKelvaraException(kErrGeneral, "Invalid account name \"" + user + "\"");
  if (index_ && index_->IsOpen() && indexUser_ == name) return;
  index_.reset();
  indexUser_.clear();
  indexDamage_.clear();
  const std::filesystem::path folder = storageFolder_ / name;
  std::filesystem::create_directories(folder);
  const std::filesystem::path file = folder / "index.db3";
  // An index that cannot be read, or one without tables beside what it described (tables made
  // in it would know no archive and no chunk, and every page of the chunk store would count as
  // unknown and be cut off), is left as it is; the account may still log in and list.
  const std::string until =
      " Until then the account's archives cannot be read and nothing is stored for it.";
  try {
    const TDatabaseFile state = InspectDatabaseFile(file, kIndexTables, "The archive index");
    if (state != TDatabaseFile::WithTables && FolderHoldsArchiveData(folder))
      indexDamage_ = "The archive index \"" + file.string() + "\" of account \"" + name + "\" " +
                     StateText(state) +
                     " while archives or chunks of the account lie beside it: the file is damaged. "
                     "Restore it from a copy." + until;
  } catch (const EKelvaraDatabaseDamaged& e) {
    indexDamage_ = e.what() + until;
  }
  if (!indexDamage_.empty()) {
    indexUser_ = name;
    return;
  }
  auto db = std::make_unique<TKelvaraSQLDatabase>();
  OpenStorageFile(*db, file);
  try {
    CreateIndexTables(*db);
  } catch (...) {
    db->Close();
    throw;
  }
  index_ = std::move(db);
  indexUser_ = name;
}

bool TKelvaraStorageDatabase::HoldsArchivesOf(const std::string& user) {
  const std::string name = LowerAscii(user);
  if (IsPlainFolderName(name) && FolderHoldsArchiveFiles(storageFolder_ / name)) return true;
  if (!IsAvailable()) Reconnect();
  return !catalogue_.Query("select id from archives where (user=?) limit 1", {name}).Eof();
}

std::string TKelvaraStorageDatabase::ArchiveIDToHex(const TKelvaraArchiveID& id) {
  return HexOf(id.BackupID.data(), id.BackupID.size());
}

TKelvaraArchiveID TKelvaraStorageDatabase::HexToArchiveID(const std::string& hex) {
  if (hex.size() != 32) throw EKelvaraException(kErrBadArchiveID, "");
  TKelvaraArchiveID id;
  for (size_t i = 0; i < 16; ++i) {
    uint8_t byte = 0;
    auto res = std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, byte, 16);
    if (res.ec != std::errc() || res.ptr != hex.data() + 2 * i + 2)
      throw EKelvaraException(kErrBadArchiveID, "");
    id.BackupID[i] = byte;
  }
  id.Sequence = 0;
  return id;
}

TKelvaraArchiveID TKelvaraStorageDatabase::NewArchiveID() {
  for (;;) {
    TKelvaraArchiveID id = CreateArchiveID();
    auto r = catalogue_.Query("select * from archives where (file_id=?) limit 1",
                              {ArchiveIDToHex(id)});
    if (r.Eof()) return id;
    std::this_thread::yield();
  }
}

bool TKelvaraStorageDatabase::GetBackupIDByName(const std::string& user, const std::string& name,
                                                TKelvaraArchiveID& id) {
  auto r = catalogue_.Query(
      "select file_id from archives where (user=?) and (backup_name=?) limit 1",
      {LowerAscii(user), name});
  if (r.Eof()) return false;
  id = HexToArchiveID(r.FieldAsString(0));
  return true;
}

int32_t TKelvaraStorageDatabase::GetLastSequence(const std::string& user,
                                                 const TKelvaraArchiveID& id) {
  auto r = catalogue_.Query(
      "select file_sequence from archives where (file_id=?) and (user=?) order by file_sequence "
      "desc limit 1",
      {ArchiveIDToHex(id), LowerAscii(user)});
  return r.Eof() ? 0 : static_cast<int32_t>(r.FieldAsInteger(0));
}

int32_t TKelvaraStorageDatabase::GetSequenceBefore(const std::string& user,
                                                   const TKelvaraArchiveID& id, TDateTime date) {
  auto r = catalogue_.Query(
      "select file_sequence from archives where (file_id=?) and (user=?) and (file_sequence > 0) "
      "and (creation_date<?) order by creation_date desc limit 1",
      {ArchiveIDToHex(id), LowerAscii(user), date});
  return r.Eof() ? 0 : static_cast<int32_t>(r.FieldAsInteger(0));
}

bool TKelvaraStorageDatabase::GetArchive(const std::string& user, const TKelvaraArchiveID& id,
                                         TKelvaraArchiveDescriptor& archive, int64_t* row) {
  auto r = catalogue_.Query(
      "select * from archives where (file_id=?) and (file_sequence=?) and (user=?) limit 1",
      {ArchiveIDToHex(id), id.Sequence, LowerAscii(user)});
  if (r.Eof()) return false;
  TKelvaraArchiveList list;
  std::vector<int64_t> rows;
  ReadArchiveList(r, list, &rows);
  archive = *list.GetItem(0);
  if (row) *row = rows[0];
  return true;
}

void TKelvaraStorageDatabase::GetUserArchives(const std::string& user, TDateTime from,
                                              TDateTime to, TKelvaraArchiveList& list,
                                              std::vector<int64_t>* rows) {
  if (from == 0 && to == 0) {
    auto r = catalogue_.Query("select * from archives where (user=?) order by creation_date",
                              {LowerAscii(user)});
    ReadArchiveList(r, list, rows);
  } else {
    auto r = catalogue_.Query(
        "select * from archives where (user=?) and (creation_date >= ?) and (creation_date <= ?) "
        "order by creation_date",
        {LowerAscii(user), from, to});
    ReadArchiveList(r, list, rows);
  }
}

void TKelvaraStorageDatabase::GetBackupArchives(const std::string& user,
                                                const TKelvaraArchiveID& id, TDateTime from,
                                                TDateTime to, TKelvaraArchiveList& list,
                                                std::vector<int64_t>* rows) {
  if (from == 0 && to == 0) {
    auto r = catalogue_.Query(
        "select * from archives where (user=?) and (file_id=?) order by creation_date",
        {LowerAscii(user), ArchiveIDToHex(id)});
    ReadArchiveList(r, list, rows);
  } else {
    auto r = catalogue_.Query(
        "select * from archives where (user=?) and (file_id=?) and (creation_date >= ?) and "
        "(creation_date <= ?) order by creation_date",
        {LowerAscii(user), ArchiveIDToHex(id), from, to});
    ReadArchiveList(r, list, rows);
  }
}

void TKelvaraStorageDatabase::GetExpiredArchives(TKelvaraArchiveList& list,
                                                 std::vector<int64_t>* rows, TDateTime now) {
  auto r = catalogue_.Query("select * from archives where (? > expiry_date) order by expiry_date",
                            {now});
  ReadArchiveList(r, list, rows);
}

void TKelvaraStorageDatabase::SetPurgeDate(const std::string& user, int64_t row, TDateTime date) {
  try {
    catalogue_.ExecSQL("update archives set purge_date = ? where id = ? and (user=?)",
                       {date, row, LowerAscii(user)});
  } catch (const ESQLiteException&) {
    throw EKelvaraException(kErrGeneral, "Could not set purge date on selected archive.");
  }
  if (catalogue_.Changes() != 1)
    throw EKelvaraException(kErrGeneral, "Could not set purge date on selected archive.");
}

void TKelvaraStorageDatabase::SetArchiveDescription(const std::string& user, int64_t row,
                                                    const std::string& text) {
  try {
    catalogue_.ExecSQL("update archives set description=? where (id=?) and (user=?)",
                       {text, row, LowerAscii(user)});
  } catch (const ESQLiteException&) {
    throw EKelvaraException(kErrGeneral, "Could not update the description for this archive.");
  }
  if (catalogue_.Changes() != 1)
    throw EKelvaraException(kErrGeneral, "Could not update the description for this archive.");
}

int64_t TKelvaraStorageDatabase::GetBackupIDRowAndType(const TKelvaraArchiveID& id,
                                                       int32_t& type) {
  auto r = catalogue_.Query("select id, backup_type from backupids where backup_id=? limit 1",
                            {ArchiveIDToHex(id)});
  if (r.Eof()) return -1;
  type = static_cast<int32_t>(r.FieldAsInteger(1));
  return r.FieldAsInteger(0);
}

int64_t TKelvaraStorageDatabase::GetBackupIDRow(const TKelvaraArchiveID& id) {
  int32_t type;
  return GetBackupIDRowAndType(id, type);
}

int64_t TKelvaraStorageDatabase::RegisterBackupID(const TKelvaraArchiveID& id, bool dedupe) {
  int32_t type = 0;
  const int64_t row = GetBackupIDRowAndType(id, type);
  const int32_t wanted = dedupe ? kArchiveTypeDedupe : kArchiveTypeNormal;
  if (row >= 0) {
    if (type != wanted)
      throw EKelvaraException(kErrGeneral,
                              "This backup sequence was started with a different backup type.");
    return row;
  }
  catalogue_.ExecSQL("insert into backupids values (NULL, ?, ?)", {wanted, ArchiveIDToHex(id)});
  return catalogue_.GetLastInsertRowID();
}

void TKelvaraStorageDatabase::ReadArchiveList(TKelvaraSQLResult& r, TKelvaraArchiveList& list,
                                              std::vector<int64_t>* rows) {
  for (; !r.Eof(); r.Next()) {
    auto a = std::make_unique<TKelvaraArchiveDescriptor>();
    a->ArchiveType = static_cast<int32_t>(r.IntField("archivetype"));
    a->UserName = r.StringField("user");
    a->Status = static_cast<int32_t>(r.IntField("status"));
    a->BackupName = r.StringField("backup_name");
    a->FileName = r.StringField("file_name");
    a->FileSize = r.IntField("file_size");
    a->ArchiveID = HexToArchiveID(r.StringField("file_id"));
    a->ArchiveID.Sequence = static_cast<int32_t>(r.IntField("file_sequence"));
    a->ContentSize = r.IntField("content_size");
    a->Locked = r.IntField("locked") != 0;
    a->NumFiles = static_cast<int32_t>(r.IntField("num_files"));
    a->CreationDate = r.DoubleField("creation_date");
    a->ExpiryDate = r.DoubleField("expiry_date");
    a->PurgeDate = r.DoubleField("purge_date");
    a->Description = r.StringField("description");
    if (rows) rows->push_back(r.IntField("id"));
    list.Add(std::move(a));
  }
}

namespace {

// The data sequence a file record names; a record without one has its data in its own archive.
int32_t DataSequence(const TKelvaraArchiveFileDescriptor& f, int32_t own) {
  return f.SequenceNr != 0 ? f.SequenceNr : own;
}

void SplitStoredName(const std::string& name, std::string& path, std::string& file) {
  const size_t cut = name.find_last_of("\\/");
  if (cut == std::string::npos) {
    path.clear();
    file = name;
  } else {
    path = name.substr(0, cut + 1);
    file = name.substr(cut + 1);
  }
}

}  // namespace

int64_t TKelvaraStorageDatabase::RegisterArchive(const std::string& user,
                                                 const std::filesystem::path& archiveFile,
                                                 const TKelvaraArchiveRegistration& header,
                                                 const TKelvaraBackupFolders& folders,
                                                 const TKelvaraBackupFiles& files,
                                                 TDateTime expiryDate,
                                                 std::vector<std::string>* unavailable) {
  const std::string owner = LowerAscii(user);
  const std::string fileName = archiveFile.filename().string();
  const std::string seriesHex = ArchiveIDToHex(header.ArchiveID);
  const int32_t ownSequence = header.ArchiveID.Sequence;
  {
    auto r = catalogue_.Query(
        "select id from archives where (file_id=?) and (file_sequence=?) and (user=?) limit 1",
        {seriesHex, ownSequence, owner});
    // Registering a (series, sequence) twice would let two files claim one archive.
    if (!r.Eof())
      throw EKelvaraException(kErrGeneral,
                              "Archive \"" + fileName + "\" is already registered.");
  }
  int64_t contentSize = 0;
  int32_t numFiles = 0;
  for (int32_t i = 0; i < files.Count(); ++i) {
    const auto* f = files.GetItem(i);
    if (f->Flags & kFlagDirectory) continue;
    contentSize += f->FileSize;
    ++numFiles;
  }
  const int64_t fileSize = static_cast<int64_t>(std::filesystem::file_size(archiveFile));
  const int64_t seriesRow = RegisterBackupID(header.ArchiveID, header.Deduplicated);

  TKelvaraSQLDatabase& index = Index();
  catalogue_.BeginTransaction();
  try {
    index.BeginTransaction();
  } catch (...) {
    catalogue_.Rollback();
    throw;
  }
  try {
    catalogue_.ExecSQL(
        "insert into archives values (NULL, ?, ?, 0, ?, ?, ?, ?, ?, ?, 0, ?, ?, ?, 0, NULL)",
        {header.Deduplicated ? kArchiveTypeDedupe : kArchiveTypeNormal, owner,
         header.BackupName, fileName, fileSize, seriesHex, ownSequence, contentSize, numFiles,
         header.CreationDate, expiryDate});
    const int64_t archiveRow = catalogue_.GetLastInsertRowID();
    for (int32_t i = 0; i < folders.Count(); ++i) {
      const auto* d = folders.GetItem(i);
      index.ExecSQL("insert into folderitems values (NULL, ?, ?, ?, ?)",
                    {d->ItemID, archiveRow, d->Path, d->Description});
    }
    // The archive that holds the chunk lists of the files being registered; the last one
    // opened stays open for the next file.
    std::ifstream data;
    int32_t dataSequence = -1;
    int64_t dataSize = 0;
    std::filesystem::path dataPath;
    // Earlier archives of the series whose file holds another archive now (its name was taken
    // again after the catalogue was copied): the files taken over from them hold nothing. Only
    // a header that names another archive counts; a missing file is judged where its data are
    // read, and the restore refuses one that has no header.
    std::map<int32_t, bool> heldByAnother;
    const auto isHeldByAnother = [&](int32_t seq) {
      if (const auto it = heldByAnother.find(seq); it != heldByAnother.end()) return it->second;
      TKelvaraArchiveID other = header.ArchiveID;
      other.Sequence = seq;
      TKelvaraArchiveDescriptor held;
      const bool another = GetArchive(owner, other, held) &&
                           HoldsAnotherArchive(archiveFile.parent_path() / held.FileName, held);
      return heldByAnother.emplace(seq, another).first->second;
    };
    for (int32_t i = 0; i < files.Count(); ++i) {
      const auto* f = files.GetItem(i);
      if (f->FileName.empty()) continue;
      std::string relPath, name;
      SplitStoredName(f->FileName, relPath, name);
      const int32_t seq = DataSequence(*f, ownSequence);
      const bool lost = f->Status != 1 && f->HasData() && seq != ownSequence && isHeldByAnother(seq);
      if (lost && unavailable) unavailable->push_back(f->FileName);
      // A file the upload left out (LoadFromArchive found no data for it), or one taken over
      // from an archive whose file holds another, goes in with status 1, as one whose archive
      // is gone: the next incremental run sends it as new, the contents show it unavailable and
      // the search leaves it out.
      index.ExecPrepared(
          "insert into fileitems values (NULL, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          {f->Status == 1 || lost ? 1 : 0, f->ItemID, seriesRow, archiveRow, f->SequenceNr, f->FolderID, f->Flags, f->FileSize,
           f->CreationDate, f->LastModified, name, relPath, f->ArcOffset, f->CompressedSize,
           HexOf(f->FileMD5.data(), f->FileMD5.size()), f->StreamSize});
      if (!(f->Flags & kFlagDeduplicated) || lost) continue;
      const int64_t fileRow = index.GetLastInsertRowID();
      if (seq != dataSequence) {
        data.close();
        dataSequence = -1;
        if (seq == ownSequence) {
          dataPath = archiveFile;
        } else {
          TKelvaraArchiveID other = header.ArchiveID;
          other.Sequence = seq;
          TKelvaraArchiveDescriptor held;
          if (!GetArchive(owner, other, held))
            throw EKelvaraException(kErrBadArchiveID, "Could not register archive \"" + fileName +
                                                          "\": referenced archives are missing.");
          dataPath = archiveFile.parent_path() / held.FileName;
        }
        std::error_code ec;
        dataSize = static_cast<int64_t>(std::filesystem::file_size(dataPath, ec));
        data.open(dataPath, std::ios::binary);
        if (ec || !data)
          throw EKelvaraException(kErrBadArchiveID, "Could not register archive \"" + fileName +
                                                        "\": referenced archives are missing.");
        dataSequence = seq;
      }
      // The chunk list must lie whole inside its archive.
      if (f->CompressedSize < 0 || f->CompressedSize % 16 != 0 || f->ArcOffset < 0 ||
          f->ArcOffset > dataSize - f->CompressedSize)
        throw EKelvaraException(kErrCorruptArchive,
                                dataPath.string() + " is not a valid archive");
      std::string refs(static_cast<size_t>(f->CompressedSize), '\0');
      data.seekg(f->ArcOffset);
      data.read(refs.data(), static_cast<std::streamsize>(refs.size()));
      if (!data) throw EKelvaraException(kErrRead, "Could not read " + dataPath.string());
      // Every reference must name a chunk row on its own page before the file's references
      // are recorded: the store's check may have dropped the file's chunks after the client
      // took the file over from the base contents. Such a file is registered as held by no
      // archive, so that the next run sends it again.
      const auto refAt = [&](size_t i) {
        return TChunkReference::Read(reinterpret_cast<const uint8_t*>(refs.data()) +
                                     i * TChunkReference::kSize);
      };
      const size_t count = refs.size() / TChunkReference::kSize;
      size_t counted = 0;
      while (counted < count && AddChunkRef(refAt(counted).ChunkID, refAt(counted).Page)) ++counted;
      if (counted < count) {
        for (size_t i = 0; i < counted; ++i)
          index.ExecPrepared("update chunks16k set refcount=refcount-1 where id=? and page=?",
                             {refAt(i).ChunkID, refAt(i).Page});
        index.ExecPrepared("update fileitems set status=1 where id=?", {fileRow});
        if (unavailable) unavailable->push_back(f->FileName);
        continue;
      }
      for (size_t i = 0; i < count; ++i) AddFilePart(fileRow, refAt(i).Page, refAt(i).ChunkID);
    }
    index.Commit();
    catalogue_.Commit();
    return archiveRow;
  } catch (...) {
    // The index commits first: should the catalogue commit then fail, the index keeps rows of
    // an archive nobody lists (their chunks stay referenced, so no page is freed in use);
    // the other order could free chunks that a listed archive still needs.
    if (index.IsOpen()) index.Rollback();
    if (catalogue_.IsOpen()) catalogue_.Rollback();
    throw;
  }
}

int64_t TKelvaraStorageDatabase::AddArchive(const std::string& user,
                                            const std::filesystem::path& archiveFile,
                                            TDateTime expiryDate,
                                            TKelvaraFilesAndFolders* contents,
                                            std::vector<std::string>* unavailable) {
  TKelvaraFilesAndFolders own;
  TKelvaraFilesAndFolders& read = contents ? *contents : own;
  TKelvaraArchiveHeader header;
  read.LoadFromArchive(archiveFile.string(), &header, 0, nullptr);
  TKelvaraArchiveRegistration reg;
  reg.ArchiveID = header.ArchiveID;
  reg.BackupName = header.BackupName;
  reg.CreationDate = header.CreationDate;
  reg.Deduplicated = (header.Flags & ArchiveFlagDeduplicated) != 0;
  return RegisterArchive(user, archiveFile, reg, read.Folders, read.Files, expiryDate,
                         unavailable);
}

bool TKelvaraStorageDatabase::IsSeriesOfOthers(const std::string& user,
                                               const TKelvaraArchiveID& id) {
  return GetBackupIDRow(id) >= 0 &&
         catalogue_
             .Query("select id from archives where (file_id=?) and (user=?) limit 1",
                    {ArchiveIDToHex(id), LowerAscii(user)})
             .Eof();
}

void TKelvaraStorageDatabase::UpdateArchiveLocks(const std::string& user,
                                                 const TKelvaraArchiveID& id,
                                                 const TKelvaraBackupFiles& files) {
  std::set<int32_t> needed;
  for (int32_t i = 0; i < files.Count(); ++i)
    needed.insert(DataSequence(*files.GetItem(i), id.Sequence));
  needed.insert(id.Sequence);
  const std::string hex = ArchiveIDToHex(id);
  catalogue_.BeginTransaction();
  try {
    // A series is one account's: the same id under another account is not touched.
    const std::string owner = LowerAscii(user);
    catalogue_.ExecSQL(
        "update archives set locked = 0 where (file_id=?) and (user=?) and (locked <> 0)",
        {hex, owner});
    for (int32_t seq : needed)
      catalogue_.ExecSQL(
          "update archives set locked=1, purge_date=0 where (file_id=?) and (file_sequence=?) "
          "and (user=?)",
          {hex, seq, owner});
    catalogue_.Commit();
  } catch (...) {
    catalogue_.Rollback();
    throw;
  }
}

void TKelvaraStorageDatabase::DeleteArchiveRecords(bool deduplicated, int64_t row) {
  TKelvaraSQLDatabase& index = Index();
  // The index rows and the catalogue row go together: both transactions commit only after
  // every statement of both succeeded.
  index.BeginTransaction();
  try {
    catalogue_.BeginTransaction();
  } catch (...) {
    index.Rollback();
    throw;
  }
  try {
    DeleteIndexRows(row, deduplicated);
    catalogue_.ExecSQL("delete from archives where (id=?)", {row});
    index.Commit();
    catalogue_.Commit();
  } catch (...) {
    if (index.IsOpen()) index.Rollback();
    if (catalogue_.IsOpen()) catalogue_.Rollback();
    throw;
  }
}

void TKelvaraStorageDatabase::DeleteIndexRows(int64_t row, bool releaseChunks) {
  TKelvaraSQLDatabase& index = Index();
  if (releaseChunks) {
    auto items = index.Query("select id from fileitems where (archive_id=?)", {row});
    for (; !items.Eof(); items.Next()) {
      const int64_t fileRow = items.FieldAsInteger(0);
      auto parts = index.Query("select chunk_id, page from fileparts where file_id=?", {fileRow});
      for (; !parts.Eof(); parts.Next())
        ReleaseChunk(parts.FieldAsInteger(0), parts.FieldAsInteger(1));
      index.ExecSQL("delete from fileparts where file_id=?", {fileRow});
    }
  }
  index.ExecSQL("delete from fileitems where (archive_id=?)", {row});
  index.ExecSQL("delete from folderitems where (archive_id=?)", {row});
}

void TKelvaraStorageDatabase::DeleteIndexRecords(int64_t row) {
  TKelvaraSQLDatabase& index = Index();
  index.BeginTransaction();
  try {
    DeleteIndexRows(row, true);
    index.Commit();
  } catch (...) {
    if (index.IsOpen()) index.Rollback();
    throw;
  }
}

bool TKelvaraStorageDatabase::IsArchiveFileRegistered(const std::string& user,
                                                      const std::string& fileName) {
  return !catalogue_
              .Query("select id from archives where (user=?) and (file_name=?) limit 1",
                     {LowerAscii(user), fileName})
              .Eof();
}

bool TKelvaraStorageDatabase::IsArchiveRowRegistered(const std::string& user, int64_t row) {
  return !catalogue_
              .Query("select id from archives where (id=?) and (user=?) limit 1",
                     {row, LowerAscii(user)})
              .Eof();
}

void WriteArchiveNote(const std::filesystem::path& note, const std::string& fileName, int64_t row) {
  WriteFileAtomically(note, "file=" + fileName + "\nrow=" + std::to_string(row) + "\n", 0600);
}

TKelvaraArchiveNote ReadArchiveNote(const std::filesystem::path& note) {
  std::string text;
  try {
    text = ReadFileToString(note);
  } catch (const std::exception&) {
    // Unreadable: nothing in it can be acted on.
  }
  TKelvaraArchiveNote result;
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    if (line.rfind("file=", 0) == 0) result.FileName = line.substr(5);
    if (line.rfind("row=", 0) == 0) result.Row = std::atoll(line.c_str() + 4);
    pos = end + 1;
  }
  // Only a plain name of the note's own folder is ever acted on.
  const std::string& name = result.FileName;
  if (name == "." || name == ".." || name.find('/') != std::string::npos) result.FileName.clear();
  return result;
}

void TKelvaraStorageDatabase::FinishInterruptedDeletion(const std::string& user) {
  OpenUserIndex(user);
  const std::filesystem::path folder = storageFolder_ / indexUser_;
  std::error_code ec;
  const std::string halfWritten = std::string(".") + kDeletionNoteName + ".";
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
    if (entry.path().filename().string().rfind(halfWritten, 0) == 0)
      std::filesystem::remove(entry.path(), ec);
  const std::filesystem::path note = folder / kDeletionNoteName;
  if (!std::filesystem::exists(note, ec)) return;
  // An unreadable note names nothing to act on; it goes below either way.
  const TKelvaraArchiveNote named = ReadArchiveNote(note);
  const std::string& fileName = named.FileName;
  const int64_t row = named.Row;
  if (!fileName.empty() && row > 0) {
    // The index part commits first and removes every folder and file row of the archive; with
    // any of them left the deletion never committed and the archive stays as it was. (An
    // archive that had no such rows is completed either way: its deletion had been asked for.)
    const bool indexLeft =
        !Index().Query("select id from fileitems where (archive_id=?) limit 1", {row}).Eof() ||
        !Index().Query("select id from folderitems where (archive_id=?) limit 1", {row}).Eof();
    if (!indexLeft) {
      auto r = catalogue_.Query(
          "select archivetype from archives where (id=?) and (user=?) and (file_name=?) limit 1",
          {row, indexUser_, fileName});
      // No index rows are left to release, so this drops only the catalogue row.
      if (!r.Eof()) DeleteArchiveRecords(r.FieldAsInteger(0) == kArchiveTypeDedupe, row);
      if (!IsArchiveFileRegistered(indexUser_, fileName)) std::filesystem::remove(folder / fileName, ec);
    }
  }
  // The note goes only once what it completed is on disk: a folder that cannot be flushed
  // keeps it for the next completion, and the failure tells the caller why.
  SyncFolder(folder);
  std::filesystem::remove(note, ec);
  try {
    SyncFolder(folder);
  } catch (const std::system_error&) {
    // A note that a crash brings back names a complete deletion: its completion finds neither
    // rows nor file and only removes the note.
  }
}

bool TKelvaraStorageDatabase::DeleteArchive(const std::string& user, const TKelvaraArchiveID& id,
                                            bool markFiles,
                                            const std::function<bool()>& keepWaiting) {
  const auto lookUp = [&] {
    return catalogue_.Query(
        "select id, user, file_name, archivetype from archives where (file_id=?) and "
        "(file_sequence=?) and (user=?) limit 1",
        {ArchiveIDToHex(id), id.Sequence, LowerAscii(user)});
  };
  if (lookUp().Eof()) return true;
  OpenUserIndex(user);
  const std::filesystem::path folder = storageFolder_ / indexUser_;
  // One deletion note per folder, and no upload registering or trim cutting pages meanwhile:
  // the deletion runs under the user's chunk store lock, like those.
  std::unique_ptr<TKelvaraChunkStoreLock> lock;
  while (!(lock = TKelvaraChunkStoreLock::TryAcquire(folder / kChunkPageFileName))) {
    if (keepWaiting && !keepWaiting()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  FinishInterruptedDeletion(user);
  // Found again under the lock: another deletion may have taken it while this one waited.
  auto r = lookUp();
  if (r.Eof()) return true;
  const int64_t row = r.FieldAsInteger(0);
  const std::string fileName = r.FieldAsString(2);
  const bool deduplicated = r.FieldAsInteger(3) == kArchiveTypeDedupe;
  TKelvaraSQLDatabase& index = Index();
  // From here until the file is gone the note says what is being deleted: a crash after the
  // index part committed is completed from it (FinishInterruptedDeletion) at the next start,
  // upload or deletion of this user, so no unregistered archive file stays behind.
  try {
    WriteArchiveNote(folder / kDeletionNoteName, fileName, row);
  } catch (...) {
    // Not durable (the folder could not be flushed): nothing has begun, and the note goes.
    std::error_code ec;
    std::filesystem::remove(folder / kDeletionNoteName, ec);
    throw;
  }
  // The index commits before the catalogue: when the catalogue's commit fails, its row and the
  // file stay for the note's completion, which finds no index rows left and so releases no
  // chunk twice. The other order would lose the row and keep the chunks referenced for good.
  index.BeginTransaction();
  try {
    catalogue_.BeginTransaction();
  } catch (...) {
    index.Rollback();
    std::error_code ec;
    std::filesystem::remove(folder / kDeletionNoteName, ec);
    throw;
  }
  try {
    DeleteArchiveRecords(deduplicated, row);
    if (markFiles)
      index.ExecSQL("update fileitems set status=? where (backup_id=?) and (sequence_nr=?)",
                    {1, GetBackupIDRow(id), id.Sequence});
    index.Commit();
  } catch (...) {
    if (index.IsOpen()) index.Rollback();
    if (catalogue_.IsOpen()) catalogue_.Rollback();
    // Nothing committed: the archive stays whole and the note has nothing to complete.
    std::error_code ec;
    std::filesystem::remove(folder / kDeletionNoteName, ec);
    throw;
  }
  // A failure from here on leaves the note for the completion.
  catalogue_.Commit();
  // The file goes only once no row refers to it any more, and the note only once the file's
  // removal is on disk: a folder that cannot be flushed keeps the note, so that the next start,
  // upload or deletion of this user removes the file again should a crash have brought it
  // back. The deletion itself has committed either way.
  std::error_code ec;
  std::filesystem::remove(folder / fileName, ec);
  try {
    SyncFolder(folder);
  } catch (const std::system_error&) {
    return true;
  }
  std::filesystem::remove(folder / kDeletionNoteName, ec);
  try {
    SyncFolder(folder);
  } catch (const std::system_error&) {
    // A note that a crash brings back names a deletion that is complete: its completion finds
    // neither rows nor file and only removes the note.
  }
  return true;
}

void TKelvaraStorageDatabase::GetArchiveUsers(std::vector<std::string>& List) {
  List.clear();
  auto r = catalogue_.Query("select distinct user from archives");
  for (; !r.Eof(); r.Next()) List.push_back(r.FieldAsString(0));
}

bool TKelvaraStorageDatabase::DeleteUserArchives(const std::string& UserName,
                                                 const std::function<bool()>& KeepWaiting) {
  const std::string user = LowerAscii(UserName);
  TKelvaraArchiveList archives;
  GetUserArchives(user, 0, 0, archives);
  // Archive by archive, each committed before its file goes: an error or a give-up leaves no
  // catalogue row without its file.
  for (int i = 0; i < archives.Count(); ++i)
    if (!DeleteArchive(user, archives.GetItem(i)->ArchiveID, false, KeepWaiting)) return false;
  if (indexUser_ == user) {
    index_.reset();
    indexUser_.clear();
  }
  std::error_code ec;
  std::filesystem::remove(storageFolder_ / user, ec);  // only an empty folder goes
  return true;
}

int32_t TKelvaraStorageDatabase::GetArchiveCount() {
  auto r = catalogue_.Query("select count(*) from archives");
  return r.Eof() ? 0 : static_cast<int32_t>(r.FieldAsInteger(0));
}

void TKelvaraStorageDatabase::QueryArchives(const std::string& user, bool expiredOnly,
                                            TKelvaraArchiveList& list, TDateTime from,
                                            TDateTime to, std::vector<int64_t>* rows) {
  // The end is the midnight after the day of `to`, so the whole of that day counts.
  const double end = std::floor(to) + 1;
  // A catalogue row gets purge date 0 at registration; only a set date means "found expired".
  const std::string expired = expiredOnly ? " and (purge_date is not null) and (purge_date <> 0)" : "";
  const std::string dates = "(creation_date >= ?) and (creation_date < ?)";
  auto r = user.empty()
               ? catalogue_.Query("select * from archives where " + dates + expired, {from, end})
               : catalogue_.Query("select * from archives where (user=?) and " + dates + expired,
                                  {user, from, end});
  ReadArchiveList(r, list, rows);
}

void TKelvaraStorageDatabase::SetExpiryDate(TDateTime date, int64_t row) {
  try {
    catalogue_.ExecSQL("update archives set expiry_date = ? where (id = ?)", {date, row});
  } catch (const std::exception&) {
    throw EKelvaraException(0, "Could not update the selected archive.");
  }
}

bool TKelvaraStorageDatabase::DeleteArchiveByRow(bool flagFileItems, int64_t row,
                                                 const std::function<bool()>& keepWaiting) {
  auto r = catalogue_.Query(
      "select id, user, file_name, file_sequence, archivetype, file_id from archives where "
      "(id=?) limit 1",
      {row});
  if (r.Eof()) return true;
  const std::string user = r.FieldAsString(1);
  TKelvaraArchiveID id = HexToArchiveID(r.FieldAsString(5));
  id.Sequence = static_cast<int32_t>(r.FieldAsInteger(3));
  return DeleteArchive(user, id, flagFileItems, keepWaiting);
}

void TKelvaraStorageDatabase::LoadArchiveContents(int64_t row, TKelvaraBackupFolders& folders,
                                                  TKelvaraBackupFiles& files) {
  auto f = Index().Query("select * from fileitems where archive_id=?", {row});
  for (; !f.Eof(); f.Next()) {
    auto d = std::make_unique<TKelvaraArchiveFileDescriptor>();
    d->Status = static_cast<int32_t>(f.IntField("status"));
    d->ItemID = static_cast<int32_t>(f.IntField("item_id"));
    d->SequenceNr = static_cast<int32_t>(f.IntField("sequence_nr"));
    d->FolderID = static_cast<int32_t>(f.IntField("folder_id"));
    d->Flags = static_cast<int32_t>(f.IntField("flags"));
    d->FileSize = f.IntField("filesize");
    d->CreationDate = f.DoubleField("creationdate");
    d->LastModified = f.DoubleField("lastmodified");
    d->FileName = f.StringField("relpath") + f.StringField("filename");
    d->ArcOffset = f.IntField("arcoffset");
    d->CompressedSize = f.IntField("compressedsize");
    d->StreamSize = f.IntField("streamsize");
    const std::string md5 = f.StringField("filemd5");
    if (md5.size() == 32) {
      const TKelvaraArchiveID asBytes = HexToArchiveID(md5);
      d->FileMD5 = asBytes.BackupID;
    }
    files.Add(std::move(d));
  }
  auto d = Index().Query("select * from folderitems where archive_id=?", {row});
  for (; !d.Eof(); d.Next()) {
    auto folder = std::make_unique<TKelvaraArchiveFolderDescriptor>();
    folder->ItemID = static_cast<int32_t>(d.IntField("item_id"));
    folder->Path = d.StringField("path");
    folder->Description = d.StringField("description");
    folders.Add(std::move(folder));
  }
}

// The statements of the chunk index run once or twice per chunk of an upload, so they are
// prepared once per connection.
std::optional<TKelvaraChunkRow> TKelvaraStorageDatabase::FindChunk(
    uint32_t crc32, const std::array<uint8_t, 16>& md5) {
  std::optional<TKelvaraChunkRow> found;
  Index().ExecPrepared("select id, page, md5 from chunks16k where crc32=?", {crc32},
                       [&](sqlite3_stmt* row) {
                         if (found || sqlite3_column_bytes(row, 2) != 16) return;
                         if (std::memcmp(sqlite3_column_blob(row, 2), md5.data(), 16) == 0)
                           found = TKelvaraChunkRow{sqlite3_column_int64(row, 0),
                                                    sqlite3_column_int64(row, 1)};
                       });
  return found;
}

int64_t TKelvaraStorageDatabase::AddChunk(uint32_t crc32, const std::array<uint8_t, 16>& md5,
                                          int64_t page) {
  Index().ExecPrepared("insert into chunks16k (crc32, md5, page) values (?, ?, ?)",
                       {crc32, SQLBlob{std::string(reinterpret_cast<const char*>(md5.data()),
                                                   md5.size())},
                        page});
  return Index().GetLastInsertRowID();
}

std::optional<int64_t> TKelvaraStorageDatabase::TakeFreePage() {
  std::optional<int64_t> page;
  Index().ExecPrepared("select page from freeblocks16K limit 1", {},
                       [&](sqlite3_stmt* row) { page = sqlite3_column_int64(row, 0); });
  if (page) Index().ExecPrepared("delete from freeblocks16K where page=?", {*page});
  return page;
}

std::vector<std::optional<TKelvaraChunkRow>> TKelvaraStorageDatabase::FindChunks(
    uint32_t count, const uint32_t* crc32s, const std::array<uint8_t, 16>* md5s) {
  std::vector<std::optional<TKelvaraChunkRow>> found(count);
  const auto rows = FindChunkRows(count, crc32s, md5s);
  for (uint32_t j = 0; j < count; ++j)
    if (!rows[j].empty()) found[j] = rows[j].front();
  return found;
}

std::vector<std::vector<TKelvaraChunkRow>> TKelvaraStorageDatabase::FindChunkRows(
    uint32_t count, const uint32_t* crc32s, const std::array<uint8_t, 16>* md5s) {
  std::vector<std::vector<TKelvaraChunkRow>> found(count);
  if (count == 0) return found;
  std::string sql = "select id, page, md5, crc32 from chunks16k where crc32 in (?";
  SQLParams params{crc32s[0]};
  for (uint32_t j = 1; j < count; ++j) {
    sql += ",?";
    params.emplace_back(crc32s[j]);
  }
  sql += ")";
  Index().ExecPrepared(sql, params, [&](sqlite3_stmt* row) {
    if (sqlite3_column_bytes(row, 2) != 16) return;
    const auto* md5 = sqlite3_column_blob(row, 2);
    const uint32_t crc = static_cast<uint32_t>(sqlite3_column_int64(row, 3));
    const TKelvaraChunkRow r{sqlite3_column_int64(row, 0), sqlite3_column_int64(row, 1)};
    for (uint32_t j = 0; j < count; ++j)
      if (crc32s[j] == crc && std::memcmp(md5, md5s[j].data(), 16) == 0) found[j].push_back(r);
  });
  // In row order, as FindChunk reads them; a chunk has one row but where a check found its
  // page holding other data.
  for (auto& rows : found)
    if (rows.size() > 1)
      std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return found;
}

std::vector<int64_t> TKelvaraStorageDatabase::FreePages(size_t limit) {
  std::vector<int64_t> pages;
  Index().ExecPrepared("select page from freeblocks16K limit ?", {static_cast<int64_t>(limit)},
                       [&](sqlite3_stmt* row) { pages.push_back(sqlite3_column_int64(row, 0)); });
  return pages;
}

void TKelvaraStorageDatabase::RemoveFreePage(int64_t page) {
  Index().ExecPrepared("delete from freeblocks16K where page=?", {page});
}

// Run for every reference of a registered archive, like AddFilePart.
bool TKelvaraStorageDatabase::AddChunkRef(int64_t chunkId, int64_t page) {
  Index().ExecPrepared("update chunks16k set refcount=refcount+1 where id=? and page=?",
                       {chunkId, page});
  return Index().Changes() == 1;
}

void TKelvaraStorageDatabase::ReleaseChunk(int64_t chunkId, int64_t page) {
  // By id and page: ids are not AUTOINCREMENT, so the id of a dropped chunk may name a newer
  // one, whose count a stale reference must not lower nor free its page.
  auto r = Index().Query("select refcount from chunks16k where id=? and page=? limit 1",
                         {chunkId, page});
  if (r.Eof()) return;
  const int64_t count = r.FieldAsInteger(0);
  if (count > 1) {
    Index().ExecSQL("update chunks16k set refcount=? where id=?", {count - 1, chunkId});
  } else {
    Index().ExecSQL("delete from chunks16k where id=?", {chunkId});
    Index().ExecSQL("insert into freeblocks16K values(?)", {page});
  }
}

void TKelvaraStorageDatabase::AddFilePart(int64_t fileRow, int64_t page, int64_t chunkId) {
  Index().ExecPrepared("insert into fileparts values (?, ?, ?)", {fileRow, page, chunkId});
}

}  // namespace kelvara
