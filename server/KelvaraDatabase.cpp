#include "server/KelvaraDatabase.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <system_error>

#include "code/KelvaraErrors.h"
#include "platform/ProgramPaths.h"

namespace kelvara {

namespace {

constexpr int32_t kDefaultLocalPort = 17017;
constexpr const char* kAdministrator = "administrator";
constexpr const char* kDefaultAdminPassword = "plumtreevexon";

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

// ---------------------------------------------------------------- TKelvaraConfigDatabase

void TKelvaraConfigDatabase::Open(const std::filesystem::path& folder) {
  Guard g(mutex_);
  std::filesystem::create_directories(folder);
  const std::filesystem::path file = folder / "config.db3";
  CreatePrivateFile(file);
  db_.SetFileName(file.string());
  db_.Open();
  try {
    CreateTables();
    EnsureAdministrator();
  } catch (...) {
    db_.Close();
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
  return GetGlobal("storagefolder", (platform::ProgramHome() / "storage" / "").string());
}

std::string TKelvaraConfigDatabase::GetStorageAuthUser() { return GetGlobal("storageauthuser", ""); }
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
  db_.BeginTransaction();
  try {
    db_.ExecSQL("delete from jobclients where jobid=?", {uid});
    for (int64_t id : userIds)
      db_.ExecSQL("insert into jobclients (jobid, userid) values (?, ?)", {uid, id});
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

void TKelvaraEventDatabase::Open(const std::filesystem::path& folder) {
  Guard g(mutex_);
  std::filesystem::create_directories(folder);
  db_.SetFileName((folder / "events.db3").string());
  db_.Open();
  try {
    CreateTables();
  } catch (...) {
    db_.Close();
    throw;
  }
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

void TKelvaraEventDatabase::AddFailedEvent(const std::string& user, const std::string& jobName,
                                           int32_t backupType, TDateTime time,
                                           const std::string& host, const std::string& address,
                                           const std::string& message) {
  Guard g(mutex_);
  db_.ExecSQL(
      "insert into events (eventtype, username, backup_time, backup_name, errormessage, "
      "clientip, clienthost, timestamp, backuptype) values (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {3, user, time, jobName, message, address, host, DateToDayNumber(NowDateTime()),
       backupType});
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
  OpenStorageFile(catalogue_, catalogue_.FileName());
  try {
    CreateCatalogueTables(catalogue_);
  } catch (...) {
    catalogue_.Close();
    throw;
  }
}

void TKelvaraStorageDatabase::OpenStorageFile(TKelvaraSQLDatabase& db,
                                              const std::filesystem::path& file) {
  std::error_code ec;
  const bool isNew = !std::filesystem::exists(file, ec);
  db.SetFileName(file.string());
  db.Open();
  if (!isNew) return;
  try {
    db.Pragma("page_size = 4096");
    db.Pragma("encoding = \"UTF-8\"");
    if (!db.TableExists("dbversion")) {
      db.ExecSQL("create table dbversion (version integer)");
      db.ExecSQL("insert into dbversion values (?)", {kStorageDBVersion});
    }
  } catch (...) {
    db.Close();
    throw;
  }
}

void TKelvaraStorageDatabase::CreateCatalogueTables(TKelvaraSQLDatabase& db) {
  if (!db.TableExists("archives")) {
    db.ExecSQL(
        "create table archives (id integer primary key,archivetype integer,user text,status "
        "integer,backup_name text,file_name text,file_size integer,file_id text,file_sequence "
        "integer,content_size integer,locked integer,num_files integer,creation_date "
        "real,expiry_date real,purge_date real,description text)");
    db.ExecSQL("create index idxbackupname on archives (user, backup_name)");
    db.ExecSQL("create index idxuserid on archives (user, creation_date)");
    db.ExecSQL("create index idxarchiveid on archives (file_id, file_sequence, creation_date)");
    db.ExecSQL("create index idxarcexpiry on archives (expiry_date, purge_date)");
  }
  if (!db.TableExists("backupids")) {
    db.ExecSQL("create table backupids (id integer primary key,backup_type integer,backup_id text)");
    db.ExecSQL("create unique index idxbackupid on backupids (backup_id)");
  }
}

void TKelvaraStorageDatabase::CreateIndexTables(TKelvaraSQLDatabase& db) {
  if (!db.TableExists("fileitems")) {
    db.ExecSQL(
        "create table fileitems (id integer primary key,status integer default 0,item_id "
        "integer,backup_id integer,archive_id integer,sequence_nr integer,folder_id integer,flags "
        "integer,filesize integer,creationdate real,lastmodified real,filename text,relpath "
        "text,arcoffset integer,compressedsize integer,filemd5 text,streamsize integer)");
    db.ExecSQL("create index idxarcidseqnr on fileitems (archive_id, sequence_nr)");
    db.ExecSQL("create index idxfilename on fileitems (filename)");
  }
  if (!db.TableExists("folderitems")) {
    db.ExecSQL(
        "create table folderitems (id integer primary key,item_id integer,archive_id integer,path "
        "text,description text)");
    db.ExecSQL("create index idxitemid on folderitems (archive_id)");
  }
  if (!db.TableExists("fileparts")) {
    db.ExecSQL("create table fileparts (file_id integer,page integer,chunk_id integer)");
    db.ExecSQL("create index idxfileparts on fileparts (file_id)");
  }
  if (!db.TableExists("chunks16K")) {
    db.ExecSQL(
        "create table chunks16K (id integer primary key,crc32 integer,md5 blob,page "
        "integer,refcount integer default 0)");
    db.ExecSQL("create index idxchunks16Kcrc on chunks16K (crc32)");
  }
  if (!db.TableExists("freeblocks16K"))
    db.ExecSQL("create table freeblocks16K (page integer primary key)");
}

TKelvaraSQLDatabase& TKelvaraStorageDatabase::Index() {
  KELVARA_ASSERT(index_ && index_->IsOpen());
  return *index_;
}

bool TKelvaraStorageDatabase::IsAvailable() { return catalogue_.FileAvailable(); }

void TKelvaraStorageDatabase::Reconnect() {
  // Network shares are mounted by the system on Linux; there is no per-program connection to
  // make, so the stored share user and password are not used here.
  if (catalogue_.IsOpen()) catalogue_.Close();
  OpenCatalogue();
}

void TKelvaraStorageDatabase::OpenUserIndex(const std::string& user) {
  const std::string name = LowerAscii(user);
  if (index_ && index_->IsOpen() && indexUser_ == name) return;
  index_.reset();
  indexUser_.clear();
  const std::filesystem::path folder = storageFolder_ / name;
  std::filesystem::create_directories(folder);
  auto db = std::make_unique<TKelvaraSQLDatabase>();
  OpenStorageFile(*db, folder / "index.db3");
  try {
    CreateIndexTables(*db);
  } catch (...) {
    db->Close();
    throw;
  }
  index_ = std::move(db);
  indexUser_ = name;
}

std::optional<TKelvaraChunkRow> TKelvaraStorageDatabase::FindChunk(
    uint32_t crc32, const std::array<uint8_t, 16>& md5) {
  auto r = Index().Query("select * from chunks16k where crc32=?", {crc32});
  const std::string wanted(reinterpret_cast<const char*>(md5.data()), md5.size());
  const int md5Column = r.FieldIndex("md5");
  for (; !r.Eof(); r.Next()) {
    if (r.FieldAsBlob(md5Column).value_or(std::string()) == wanted)
      return TKelvaraChunkRow{r.IntField("id"), r.IntField("page")};
  }
  return std::nullopt;
}

int64_t TKelvaraStorageDatabase::AddChunk(uint32_t crc32, const std::array<uint8_t, 16>& md5,
                                          int64_t page) {
  (void)HexOf;  // the hex literal of the design is a bound blob here
  Index().ExecSQL("insert into chunks16k (crc32, md5, page) values (?, ?, ?)",
                  {crc32, SQLBlob{std::string(reinterpret_cast<const char*>(md5.data()),
                                              md5.size())},
                   page});
  return Index().GetLastInsertRowID();
}

std::optional<int64_t> TKelvaraStorageDatabase::TakeFreePage() {
  auto r = Index().Query("select * from freeblocks16K limit 1");
  if (r.Eof()) return std::nullopt;
  const int64_t page = r.FieldAsInteger(0);
  Index().ExecSQL("delete from freeblocks16K where page=?", {page});
  return page;
}

void TKelvaraStorageDatabase::AddChunkRef(int64_t chunkId) {
  Index().ExecSQL("update chunks16k set refcount=refcount+1 where id=?", {chunkId});
}

void TKelvaraStorageDatabase::ReleaseChunk(int64_t chunkId) {
  auto r = Index().Query("select refcount, page from chunks16k where id=? limit 1", {chunkId});
  if (r.Eof()) return;
  const int64_t count = r.FieldAsInteger(0);
  const int64_t page = r.FieldAsInteger(1);
  if (count > 1) {
    Index().ExecSQL("update chunks16k set refcount=? where id=?", {count - 1, chunkId});
  } else {
    Index().ExecSQL("delete from chunks16k where id=?", {chunkId});
    Index().ExecSQL("insert into freeblocks16K values(?)", {page});
  }
}

void TKelvaraStorageDatabase::AddFilePart(int64_t fileRow, int64_t page, int64_t chunkId) {
  Index().ExecSQL("insert into fileparts values (?, ?, ?)", {fileRow, page, chunkId});
}

}  // namespace kelvara
