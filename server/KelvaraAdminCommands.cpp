// The administration commands of a logged-in session: accounts, IP filters, the five settings
// the remote tool may read and write, impersonation, backup history with skipped files,
// deployed jobs and their members, and the settings reload. Every one of them is the
// administrator's alone; another session that sends one is ended without an answer, before any
// follow-up packet is read, so nothing changes. Each handler runs on its session's thread and
// answers synchronously; the shared settings and events databases lock themselves.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "code/ByteOrder.h"
#include "code/FileUtils.h"
#include "code/KelvaraCS.h"
#include "code/KelvaraCSRecords.h"
#include "code/KelvaraErrors.h"
#include "code/KelvaraPacketCodes.h"
#include "code/KelvaraUtil.h"
#include "code/Tools.h"
#include "server/KelvaraCommandTable.h"
#include "server/KelvaraDatabase.h"
#include "server/KelvaraMasterServerClientThread.h"

namespace kelvara {

namespace {

using TThread = TKelvaraMasterServerClientThread;
using TPacket = TKelvaraCommandPacket;

constexpr char kMemberSeparator = 27;  // ESC between the members of datJobMembers

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string Trimmed(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// The session's own account, not the impersonated one, decides.
bool IsAdministrator(TThread& t) { return Lower(t.Session().UserName) == "administrator"; }

uint64_t PayloadU64(const TPacket& cmd) {
  uint8_t raw[8] = {};
  std::copy_n(cmd.Payload, std::min<uint32_t>(cmd.Length, 8), raw);
  ByteReader r(raw, sizeof raw);
  return r.U64();
}

// A follow-up packet of a command; another code than the expected one is an internal error
// that ends the session.
std::string ReceiveFollowUpText(TThread& t, uint16_t expected) {
  uint16_t code = 0;
  std::string text;
  t.ReceiveStringPacket(code, text);
  KELVARA_ASSERT(code == expected);
  return text;
}

// A private temporary job file (0600 in the user's 0700 temporary folder), removed however the
// command ends: job files carry the job's password.
class TTemporaryJobFile {
 public:
  TTemporaryJobFile() : path_(GetTempFileNameA(".kvbjob")) {}
  ~TTemporaryJobFile() { ::unlink(path_.c_str()); }
  TTemporaryJobFile(const TTemporaryJobFile&) = delete;
  TTemporaryJobFile& operator=(const TTemporaryJobFile&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

std::unique_ptr<TKelvaraBackupJob> JobFromXML(const std::string& xml) {
  auto job = std::make_unique<TKelvaraBackupJob>();
  TTemporaryJobFile file;
  WriteFileAtomically(file.Path(), xml, 0600);
  job->LoadFromFile(file.Path());
  job->FileName.clear();
  return job;
}

std::string XMLOfJob(const TKelvaraBackupJob& job) {
  TTemporaryJobFile file;
  job.SaveToFile(file.Path());
  return ReadFileToString(file.Path());
}

void SendTexts(TThread& t, uint16_t countCode, uint16_t itemCode,
               const std::vector<std::string>& texts) {
  t.SendIntPacket(countCode, static_cast<int32_t>(texts.size()));
  for (const std::string& text : texts) t.SendStringPacket(itemCode, text);
}

template <class TList>
std::vector<std::string> TextsOf(const TList& list) {
  std::vector<std::string> texts;
  for (int32_t i = 0; i < list.Count(); ++i) texts.push_back(list.GetItem(i)->GetStringValue());
  return texts;
}

// ---- accounts ---------------------------------------------------------------------------

void ListUsers(TThread& t, const TPacket&) {
  SendTexts(t, rplUserCount, rplUserItem, t.Server().ConfigDatabase().GetUserList());
}

void AddUser(TThread& t, const TPacket& cmd) {
  TKelvaraClientServerLoginBlock block = TKelvaraClientServerLoginBlock::Read(cmd.Payload,
                                                                              cmd.Length);
  ScrambleBuffer(block.Password.data(), 64);
  const std::string name = Lower(TextFieldToString(block.UserName));
  TKelvaraConfigDatabase& config = t.Server().ConfigDatabase();
  int64_t id = 0;
  std::string stored;
  int32_t type = 0;
  // A name that could never log in or be a storage folder is not added; "exists" is the one
  // refusal this command has. A name whose storage holds archives is taken as well: those
  // archives stay their account's, which the local account recovery gives back.
  bool taken = !IsValidAccountName(name) || config.GetUser(name, id, stored, type);
  if (!taken) {
    try {
      taken = t.StorageDatabase().HoldsArchivesOf(name);
    } catch (const std::exception& e) {
      t.ReportDatabaseProblem(std::string("An account was not created: ") + e.what());
      throw;
    }
  }
  if (taken) {
    t.SendIntPacket(rplUserExists, 0);
    return;
  }
  config.AddUser(name, TextFieldToString(block.Password), static_cast<int32_t>(block.AccountType),
                 TextFieldToString(block.Description));
  t.SendIntPacket(rplUserAdded, 0);
  t.EventText = TextFieldToString(block.UserName);
  t.Server().FireClientAccCreated(t, t.EventText);
}

void EditUser(TThread& t, const TPacket& cmd) {
  TKelvaraClientServerLoginBlock block = TKelvaraClientServerLoginBlock::Read(cmd.Payload,
                                                                              cmd.Length);
  std::optional<std::string> password;
  if (block.NewPassword[0] != 0) {
    ScrambleBuffer(block.NewPassword.data(), 64);
    password = TextFieldToString(block.NewPassword);
  }
  const std::string name = Lower(TextFieldToString(block.UserName));
  TKelvaraConfigDatabase& config = t.Server().ConfigDatabase();
  int64_t id = 0;
  std::string stored;
  int32_t type = 0;
  if (!config.GetUser(name, id, stored, type)) {
    t.SendIntPacket(rplUserNotFound, 0);
    return;
  }
  config.UpdateUser(name, password, static_cast<int32_t>(block.AccountType),
                    TextFieldToString(block.Description));
  t.SendIntPacket(rplUserUpdated, 0);
}

// ---- IP filters ---------------------------------------------------------------------------

void GetIPFilters(TThread& t, const TPacket&) {
  TKelvaraIPFilters filters;
  t.Server().ConfigDatabase().LoadIPFilters(filters);
  SendTexts(t, rplIPFilterCount, rplIPFilterItem, TextsOf(filters));
}

void SetIPFilters(TThread& t, const TPacket&) {
  uint16_t code = 0;
  int32_t count = 0;
  t.ReceiveIntPacket(code, count);
  KELVARA_ASSERT(code == cmdIPFilterCount);
  TKelvaraIPFilters filters;
  // Read packet by packet, nothing allocated ahead: a wrong count only ends the session.
  for (uint32_t i = 0; i < static_cast<uint32_t>(count); ++i) {
    auto filter = std::make_unique<TKelvaraIPFilter>();
    filter->SetStringValue(ReceiveFollowUpText(t, cmdIPFilterItem));
    filters.Add(std::move(filter));
  }
  t.Server().ConfigDatabase().SaveIPFilters(filters);
}

// ---- settings -----------------------------------------------------------------------------

const char* Flag(bool on) { return on ? "1" : "0"; }

void GetSetting(TThread& t, const TPacket& cmd) {
  const std::string name = cmd.Text();
  TKelvaraConfigDatabase& config = t.Server().ConfigDatabase();
  std::string value;
  if (name == "encryptpackets")
    value = Flag(config.GetEncryption());
  else if (name == "allowclientaccounts")
    value = Flag(config.GetAllowClientAccounts());
  else if (name == "defaultacctype")
    value = std::to_string(config.GetDefaultAccountType());
  else if (name == "autoupdateclients")
    value = Flag(config.GetAutoUpdateClients());
  else if (name == "bandwidthlimit")
    value = config.GetBandwidthLimit();
  else
    throw EKelvaraClientServerException(ecGeneral, true, "Unknown config setting: " + name);
  t.SendStringPacket(datSettingValue, value);
}

void SetSetting(TThread& t, const TPacket& cmd) {
  const std::string name = cmd.Text();
  const std::string value = ReceiveFollowUpText(t, datSettingValue);
  TKelvaraConfigDatabase& config = t.Server().ConfigDatabase();
  if (name == "encryptpackets")
    config.SetEncryption(value != "0");
  else if (name == "allowclientaccounts")
    config.SetAllowClientAccounts(value != "0");
  else if (name == "defaultacctype")
    config.SetDefaultAccountType(StrToInt(value));  // not a number: the session ends
  else if (name == "autoupdateclients")
    config.SetAutoUpdateClients(value != "0");
  else if (name == "bandwidthlimit")
    config.SetBandwidthLimit(value);
  else
    throw EKelvaraClientServerException(ecGeneral, true, "unknown setting: " + name);
}

void ReloadSettings(TThread& t, const TPacket&) {
  t.Server().ReloadSettings();
  t.SendIntPacket(rplServerReady, 0);
}

// ---- impersonation ------------------------------------------------------------------------

void Impersonate(TThread& t, const TPacket& cmd) {
  const std::string name = Lower(cmd.Text());
  int64_t id = 0;
  std::string stored;
  int32_t type = 0;
  // A stored name that could not be a folder of the storage is treated as unknown: its folder
  // would lie outside the storage.
  if (!IsValidAccountName(name) || !t.Server().ConfigDatabase().GetUser(name, id, stored, type))
    throw EKelvaraClientServerException(ecGeneral, true,
                                        "AdminImpersonate: user \"" + name + "\" not found.");
  TKelvaraStorageDatabase& storage = t.StorageDatabase();
  const std::filesystem::path folder = t.Server().StorageFolder() / name / "";
  std::filesystem::create_directories(folder);
  storage.OpenUserIndex(name);
  t.SetImpersonatedUser(name);
  t.Session().UserFolder = folder;
  t.SendIntPacket(rplImpersonated, 0);
  t.EventText = name;
  t.Server().FireAdminImpersonate(t, name);
}

// ---- backup history -----------------------------------------------------------------------

void GetEvents(TThread& t, const TPacket& cmd) {
  const TKelvaraClientServerEventQueryBlock query =
      TKelvaraClientServerEventQueryBlock::Read(cmd.Payload, cmd.Length);
  TKelvaraEventList events;
  t.Server().EventDatabase().GetEvents(query.DayFrom, query.DayTo, events);
  SendTexts(t, rplEventCount, rplEventItem, TextsOf(events));
}

void GetSkippedFiles(TThread& t, const TPacket& cmd) {
  TKelvaraSkippedFileInfoList files;
  t.Server().EventDatabase().GetSkippedFiles(static_cast<int64_t>(PayloadU64(cmd)), files);
  SendTexts(t, rplSkippedFileCount, rplSkippedFileItem, TextsOf(files));
}

// ---- deployed jobs ------------------------------------------------------------------------

void GetJobs(TThread& t, const TPacket&) {
  TKelvaraConfigDatabase& config = t.Server().ConfigDatabase();
  TKelvaraBackupJobList jobs;
  config.GetJobs(jobs);
  t.SendIntPacket(rplJobListCount, jobs.Count());
  for (int32_t i = 0; i < jobs.Count(); ++i) {
    const TKelvaraBackupJob& job = *jobs.GetItem(i);
    t.SendStringPacket(datJobXML, XMLOfJob(job));
    std::string members;
    for (const std::string& line : config.GetJobClients(static_cast<uint64_t>(job.JobID))) {
      if (!members.empty()) members += kMemberSeparator;
      members += line;
    }
    t.SendStringPacket(datJobMembers, members);
  }
}

void SetJobMembers(TThread& t, const TPacket& cmd) {
  const uint64_t uid = PayloadU64(cmd);
  const std::string text = ReceiveFollowUpText(t, datJobMembers);
  std::vector<int64_t> ids;
  size_t start = 0;
  for (;;) {
    const size_t semicolon = text.find(';', start);
    const std::string part = Trimmed(text.substr(start, semicolon - start));
    if (!part.empty()) ids.push_back(StrToInt64(part));  // not a number: the session ends
    if (semicolon == std::string::npos) break;
    start = semicolon + 1;
  }
  t.Server().ConfigDatabase().SetJobClients(uid, ids);
  t.SendIntPacket(rplJobChangeDone, 0);
}

void AddJob(TThread& t, const TPacket&) {
  std::unique_ptr<TKelvaraBackupJob> job = JobFromXML(ReceiveFollowUpText(t, datJobXML));
  t.Server().ConfigDatabase().AddJob(*job);
  t.SendIntPacket(rplJobChangeDone, 0);
}

void UpdateJob(TThread& t, const TPacket&) {
  std::unique_ptr<TKelvaraBackupJob> job = JobFromXML(ReceiveFollowUpText(t, datJobXML));
  t.Server().ConfigDatabase().UpdateJob(*job);
  t.SendIntPacket(rplJobChangeDone, 0);
}

void DeleteJob(TThread& t, const TPacket& cmd) {
  t.Server().ConfigDatabase().DeleteJob(PayloadU64(cmd));
  t.SendIntPacket(rplJobChangeDone, 0);
}

// Every administration command passes the administrator check first.
TKelvaraCommandHandler AdministratorOnly(void (*handler)(TThread&, const TPacket&)) {
  return [handler](TThread& t, const TPacket& cmd) {
    if (!IsAdministrator(t)) {
      char text[96];
      std::snprintf(text, sizeof text,
                    "administration command 0x%x from a session that is not the administrator's; "
                    "session ended",
                    cmd.Code);
      ServerDiagnostic(text);
      t.EndSession();
      return;
    }
    handler(t, cmd);
  };
}

}  // namespace

void RegisterAdminCommands(TKelvaraCommandTable& table) {
  struct {
    uint16_t code;
    void (*handler)(TThread&, const TPacket&);
  } const commands[] = {
      {cmdListUsers, ListUsers},       {cmdAddUser, AddUser},
      {cmdEditUser, EditUser},         {cmdGetIPFilters, GetIPFilters},
      {cmdSetIPFilters, SetIPFilters}, {cmdGetSetting, GetSetting},
      {cmdSetSetting, SetSetting},     {cmdImpersonate, Impersonate},
      {cmdGetEvents, GetEvents},       {cmdGetSkippedFiles, GetSkippedFiles},
      {cmdGetJobs, GetJobs},           {cmdSetJobMembers, SetJobMembers},
      {cmdAddJob, AddJob},             {cmdUpdateJob, UpdateJob},
      {cmdDeleteJob, DeleteJob},       {cmdReloadSettings, ReloadSettings},
  };
  for (const auto& c : commands)
    table.Register(TKelvaraCommandFamily::Administration, c.code, AdministratorOnly(c.handler));
}

}  // namespace kelvara
