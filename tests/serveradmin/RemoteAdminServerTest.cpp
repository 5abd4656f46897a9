// The remote administration component against the real backup server program (private home,
// free loopback port): accounts, IP filters, the five settings, deployed jobs with members,
// backup history and skipped files, refusals of non-administrators, login failures and the
// loss of the connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "RemoteAdminTestSupport.h"
#include "code/KelvaraCSRecords.h"
#include "code/KelvaraPacketCodes.h"
#include "code/Tools.h"
#include "server/KelvaraDatabase.h"
#include "server/UploadClient.h"

using namespace kelvara;
using namespace kelvara::test;

namespace {

using TLines = std::vector<std::string>;

// Linear search by exact name, returning nullptr if absent. The pointer comes from Users, and the
// test looks it up again after each later ListUsers.
TKelvaraRemoteAdminUserInfo* FindUser(TKelvaraRemoteAdmin& a, const std::string& name) {
  for (int32_t i = 0; i < a.Users.Count(); ++i)
    if (a.Users.GetItem(i)->UserName == name) return a.Users.GetItem(i);
  return nullptr;
}

// LoginClient returns -1 for an accepted login, or the refusal code otherwise. Only an accepted
// session is logged out.
bool ClientLogsIn(ServerProcess& server, const std::string& user, const std::string& password) {
  ServerTestClient c(server.Port());
  const int32_t refusal = c.LoginClient(user, password);
  if (refusal == -1) c.Logout();
  return refusal == -1;
}

// The deployed jobs a logged-in account gets from the job query.
std::vector<uint64_t> QueryJobs(ServerProcess& server, const std::string& user,
                                const std::string& password) {
  // Runs on its own connection. It brackets the query with the sync begin and end packets, reads
  // the job count from the reply, then reads that many 16-byte stamp records and keeps each
  // JobUID.
  ServerTestClient c(server.Port());
  EXPECT_EQ(c.LoginClient(user, password), -1);
  c.SendIntPacket(cmdJobSyncBegin, 0);
  c.SendStringPacket(cmdJobListQuery, user);
  auto [code, count] = c.ReceiveReply();
  EXPECT_EQ(code, rplJobCount);
  std::vector<uint64_t> uids;
  for (uint32_t i = 0; i < count; ++i) {
    auto [stampCode, raw] = c.ReceiveRaw(16);
    EXPECT_EQ(stampCode, rplJobStamp);
    uids.push_back(TKelvaraClientServerJobStampBlock::Read(raw.data(), raw.size()).JobUID);
  }
  c.SendPacket(cmdJobSyncEnd, nullptr, 0);
  c.Logout();
  return uids;
}

// The component's filter list becomes the one range.
void SetOnlyFilter(TKelvaraRemoteAdmin& a, const std::string& from, const std::string& to) {
  // The list is cleared first, so the saved list holds exactly this range.
  a.IPFilters.Clear();
  auto f = std::make_unique<TKelvaraIPFilter>();
  f->SetStartRange(from);
  f->SetEndRange(to);
  a.IPFilters.Add(std::move(f));
}

// The password and include item are set so a later load can show they made the round trip through
// the server.
std::unique_ptr<TKelvaraBackupJob> MakeJob(const std::string& title) {
  auto job = std::make_unique<TKelvaraBackupJob>();
  job->Title = title;
  job->Password = "job-secret";
  job->LastModified = 46000.5;
  auto item = std::make_unique<TKelvaraBackupIncludeFilter>();
  item->SetPath("/srv/docs/");
  item->Filters.AddFilter(sfkFile, false, "*.odt");
  job->IncludeItems.Add(std::move(item));
  return job;
}

}  // namespace

TEST(RemoteAdmin, AccountsAreListedAddedEditedAndADuplicateIsRefused) {
  ServerProcess server;
  // "aaron" sorts before "administrator", yet the list below puts administrator first, so the
  // listing is not in name order.
  AddAccount(server, "aaron", "pw-a", kAccountNormal, "sorts before administrator");
  server.Start();
  TAdmin a;
  ASSERT_TRUE(a.ConnectTo(server.Port()));
  EXPECT_NE(a.Admin->ServerVersion, 0u);

  ASSERT_TRUE(a.Run([&] { a.Admin->ListUsers(); }));
  ASSERT_TRUE(a.Has("Userlist"));
  ASSERT_EQ(a.Admin->Users.Count(), 2);
  EXPECT_EQ(a.Admin->Users.GetItem(0)->UserName, "administrator");
  EXPECT_EQ(a.Admin->Users.GetItem(0)->AccountType, kAccountAdministrator);
  // The admin session's own login sets the administrator's last login to a date and its IP to
  // loopback.
  EXPECT_GT(a.Admin->Users.GetItem(0)->LastLogin, 0.0) << "this session's own login";
  EXPECT_EQ(a.Admin->Users.GetItem(0)->LastLoginIP, "127.0.0.1");
  EXPECT_EQ(a.Admin->Users.GetItem(1)->UserName, "aaron");
  EXPECT_EQ(a.Admin->Users.GetItem(1)->LastLogin, 0.0) << "never logged in";

  // The password travels at offset 64 of the record: the new account logs in with it.
  ASSERT_TRUE(a.Run([&] { a.Admin->AddUser("Dora", "dora-pw", kAccountPowerUser, "desk; 2nd floor"); }));
  EXPECT_TRUE(a.Has("AddUserOK"));
  // "Dora" was added but logs in as "dora", so names are matched without regard to case.
  EXPECT_TRUE(ClientLogsIn(server, "dora", "dora-pw"));

  a.Clear();
  // "DORA" is the same name in other case and is refused with 804. The check below shows the first
  // password still works.
  ASSERT_TRUE(a.Run([&] { a.Admin->AddUser("DORA", "other", kAccountNormal, ""); }));
  EXPECT_EQ(a.Events(), (TLines{"AddUserFailed 804 This account name is already in use."}));
  EXPECT_TRUE(ClientLogsIn(server, "dora", "dora-pw")) << "the duplicate changed nothing";

  ASSERT_TRUE(a.Run([&] { a.Admin->ListUsers(); })) << "the session goes on after a refusal";
  TKelvaraRemoteAdminUserInfo* dora = FindUser(*a.Admin, "dora");
  ASSERT_NE(dora, nullptr);
  EXPECT_EQ(dora->AccountType, kAccountPowerUser);
  // The description keeps its ';' because it is the last field of the account line.
  EXPECT_EQ(dora->Description, "desk; 2nd floor") << "the description is the rest of the line";
  EXPECT_GT(dora->LastLogin, 0.0);

  // Description and type only: an empty new password keeps the old one.
  a.Clear();
  ASSERT_TRUE(a.Run([&] { a.Admin->EditAccount("dora", "", kAccountLimited, "moved"); }));
  // An edit that changes only the type and description still reports ChangePassOK.
  EXPECT_EQ(a.Events(), (TLines{"ChangePassOK"}));
  EXPECT_TRUE(ClientLogsIn(server, "dora", "dora-pw"));
  // A new password travels at offset 192.
  ASSERT_TRUE(a.Run([&] { a.Admin->EditAccount("Dora", "fresh-pw", kAccountNormal, "moved"); }));
  EXPECT_TRUE(ClientLogsIn(server, "dora", "fresh-pw"));
  EXPECT_FALSE(ClientLogsIn(server, "dora", "dora-pw"));
  ASSERT_TRUE(a.Run([&] { a.Admin->ListUsers(); }));
  dora = FindUser(*a.Admin, "dora");
  ASSERT_NE(dora, nullptr);
  EXPECT_EQ(dora->AccountType, kAccountNormal);
  EXPECT_EQ(dora->Description, "moved");

  a.Clear();
  ASSERT_TRUE(a.Run([&] { a.Admin->EditAccount("nobody", "x", kAccountNormal, ""); }));
  // An unknown account gives code 1 with a generic text, and the session stays open.
  EXPECT_EQ(a.Events(), (TLines{"ChangePassFailed 1 Unknown Error."}));
  ASSERT_TRUE(a.Run([&] { a.Admin->ListUsers(); })) << "an unknown account ends nothing";
  EXPECT_FALSE(a.Terminated);

  // A name that could never log in is not added.
  a.Clear();
  // A path-like name is refused with the same 804 code as a duplicate.
  ASSERT_TRUE(a.Run([&] { a.Admin->AddUser("../evil", "pw", kAccountNormal, ""); }));
  EXPECT_TRUE(a.Has("AddUserFailed 804"));
  // Disconnect is synchronous here: Terminated and the lost session are visible right after the
  // call.
  a.Admin->Disconnect();
  EXPECT_TRUE(a.Terminated);
  EXPECT_FALSE(a.Admin->HasSession());
}

// A name whose storage holds archives is taken, whether the catalogue or only its folder knows
// them: the remote add answers it as a duplicate, so the archives stay their owner's.
TEST(RemoteAdmin, ANameWhoseStorageHoldsArchivesIsRefusedAsADuplicate) {
  ServerProcess server;
  // erik uploads one archive first, so his storage folder holds it before his account record is
  // deleted.
  AddAccount(server, "erik", "erik-pw", kAccountNormal, "");
  server.Start();
  TScriptedClient upload(server.Port(), "erik", "erik-pw");
  ASSERT_TRUE(upload
                  .Run([](TScriptedClient& s) {
                    EXPECT_EQ(s.Backup("Docs", false, {{"a.txt", std::vector<uint8_t>(100, 'e'), false}}), 1);
                  })
                  .done);
  // DeleteUser removes only the account record. erik's stored archive stays where it was.
  server.WithConfig([](TKelvaraConfigDatabase& db) { db.DeleteUser("erik"); });
  // fritz never had an account: only a folder with an archive file exists.
  std::filesystem::create_directories(server.Home() / "storage" / "fritz");
  WriteFile(server.Home() / "storage" / "fritz" / "Docs 20261201.kvb", "archive");
  TAdmin a;
  ASSERT_TRUE(a.ConnectTo(server.Port()));
  for (const char* name : {"Erik", "fritz"}) {
    a.Clear();
    ASSERT_TRUE(a.Run([&] { a.Admin->AddUser(name, "new-pw", kAccountNormal, ""); }));
    EXPECT_EQ(a.Events(), (TLines{"AddUserFailed 804 This account name is already in use."})) << name;
    // No account was created, so the new password cannot log in under either name.
    EXPECT_FALSE(ClientLogsIn(server, name, "new-pw")) << name;
  }
  a.Clear();
  // A name with no archives is added normally, which shows the earlier refusals came from the
  // storage.
  ASSERT_TRUE(a.Run([&] { a.Admin->AddUser("gerd", "gerd-pw", kAccountNormal, ""); }));
  EXPECT_TRUE(a.Has("AddUserOK"));
}

TEST(RemoteAdmin, SavedIPFiltersTakeEffectAfterTheReload) {
  ServerProcess server;
  AddAccount(server, "dora", "pw");
  server.Start();
  TAdmin a;
  ASSERT_TRUE(a.ConnectTo(server.Port()));
  ASSERT_TRUE(a.Run([&] { a.Admin->LoadIPFilters(); }));
  EXPECT_TRUE(a.Has("IPFiltersLoaded"));
  EXPECT_EQ(a.Admin->IPFilters.Count(), 0);

  // Saved, but the running server keeps its filters until the reload.
  SetOnlyFilter(*a.Admin, "10.1.0.1", "10.1.0.9");
  ASSERT_TRUE(a.Run([&] { a.Admin->SaveIPFilters(); }));
  // Saved but not reloaded: the running server still has no filter and lets dora in.
  EXPECT_TRUE(ClientLogsIn(server, "dora", "pw"));
  ASSERT_TRUE(a.Run([&] { a.Admin->SignalConfigReload(); }));
  {
    ServerTestClient c(server.Port());
    EXPECT_EQ(c.LoginClient("dora", "pw"), static_cast<int32_t>(lrAddressRejected));
  }
  ASSERT_TRUE(a.Run([&] { a.Admin->LoadIPFilters(); }));
  ASSERT_EQ(a.Admin->IPFilters.Count(), 1);
  EXPECT_EQ(a.Admin->IPFilters.GetItem(0)->StartRange, "10.1.0.1");
  EXPECT_EQ(a.Admin->IPFilters.GetItem(0)->EndRange, "10.1.0.9");

  // The loopback range is restored so local clients, dora included, pass again.
  SetOnlyFilter(*a.Admin, "127.0.0.1", "127.0.0.1");
  ASSERT_TRUE(a.Run([&] { a.Admin->SaveIPFilters(); }));
  ASSERT_TRUE(a.Run([&] { a.Admin->SignalConfigReload(); }));
  ASSERT_TRUE(a.Run([&] { a.Admin->LoadIPFilters(); }));
  EXPECT_EQ(a.Admin->IPFilters.GetItem(0)->StartRange, "127.0.0.1");
  EXPECT_TRUE(ClientLogsIn(server, "dora", "pw")) << "inside the range";
  EXPECT_FALSE(a.Terminated);
}

// A save sends the filters and settings as they were when it was queued. The session thread
// takes the command up only after this thread has run its busy event, so the changes made
// before pumping come after the queueing and before the sending.
TEST(RemoteAdmin, ASaveSendsWhatTheListAndSettingsHeldWhenItWasQueued) {
  ServerProcess server;
  server.Start();
  TAdmin a;
  ASSERT_TRUE(a.ConnectTo(server.Port()));
  // First state: one filter range, a bandwidth text and account type 3, captured by the two saves
  // queued next.
  SetOnlyFilter(*a.Admin, "10.1.0.1", "10.1.0.9");
  a.Admin->BandwidthLimit = "3 mbps";
  a.Admin->DefaultAccountType = 3;
  a.Admin->SaveIPFilters();
  a.Admin->SaveConfig();
  // Second state, set after queueing but before the session thread sends. The loads below must
  // show the first state.
  SetOnlyFilter(*a.Admin, "10.2.0.1", "10.2.0.1");
  a.Admin->BandwidthLimit = "junk";
  a.Admin->DefaultAccountType = 1;
  // One ThreadIdle per save. Once two have fired, both saves have been sent.
  ASSERT_TRUE(a.PumpUntil([&] { return std::count(a.Lines.begin(), a.Lines.end(), "ThreadIdle") >= 2; }));
  // The saves have no answer; the server takes the session's loads up after them.
  ASSERT_TRUE(a.Run([&] { a.Admin->LoadIPFilters(); }));
  ASSERT_EQ(a.Admin->IPFilters.Count(), 1);
  EXPECT_EQ(a.Admin->IPFilters.GetItem(0)->StartRange, "10.1.0.1");
  EXPECT_EQ(a.Admin->IPFilters.GetItem(0)->EndRange, "10.1.0.9");
  ASSERT_TRUE(a.Run([&] { a.Admin->LoadConfig(); }));
  // The loaded settings show the first state's values, not the later "junk" and 1.
  EXPECT_EQ(a.Admin->BandwidthLimit, "3 mbps");
  EXPECT_EQ(a.Admin->DefaultAccountType, 3);
  EXPECT_FALSE(a.Terminated);
}

TEST(RemoteAdmin, EachOfTheFiveSettingsReadsBackWhatWasWritten) {
  ServerProcess server;
  AddAccount(server, "dora", "pw");
  server.Start();
  TAdmin a;
  ASSERT_TRUE(a.ConnectTo(server.Port()));
  ASSERT_TRUE(a.Run([&] { a.Admin->LoadConfig(); }));
  ASSERT_TRUE(a.Has("SettingsLoaded"));
  EXPECT_FALSE(a.Admin->Encryption);
  EXPECT_TRUE(a.Admin->AllowClientAccounts);
  EXPECT_TRUE(a.Admin->AutoUpdateClients);
  EXPECT_EQ(a.Admin->BandwidthLimit, "") << "never set";
  // Server defaults: encryption off, client accounts and auto-update on, no bandwidth limit,
  // account type 2.
  EXPECT_EQ(a.Admin->DefaultAccountType, 2);

  struct Values {
    bool encryption, allow, update;
    std::string bandwidth;
    int32_t type;
  };
  // The second set of values becomes the stored state checked in the database after the loop.
  for (const Values& v : {Values{true, false, false, "2 mbps", 3}, Values{false, true, true, "", 1}}) {
    a.Admin->Encryption = v.encryption;
    a.Admin->AllowClientAccounts = v.allow;
    a.Admin->AutoUpdateClients = v.update;
    a.Admin->BandwidthLimit = v.bandwidth;
    a.Admin->DefaultAccountType = v.type;
    ASSERT_TRUE(a.Run([&] { a.Admin->SaveConfig(); }));
    // Overwrite the copies so that the load must bring every value back.
    a.Admin->Encryption = !v.encryption;
    a.Admin->AllowClientAccounts = !v.allow;
    a.Admin->AutoUpdateClients = !v.update;
    a.Admin->BandwidthLimit = "junk";
    a.Admin->DefaultAccountType = 99;
    ASSERT_TRUE(a.Run([&] { a.Admin->LoadConfig(); }));
    EXPECT_EQ(a.Admin->Encryption, v.encryption);
    EXPECT_EQ(a.Admin->AllowClientAccounts, v.allow);
    EXPECT_EQ(a.Admin->AutoUpdateClients, v.update);
    EXPECT_EQ(a.Admin->BandwidthLimit, v.bandwidth);
    EXPECT_EQ(a.Admin->DefaultAccountType, v.type);
  }
  // The settings are stored as text: booleans as "0" or "1", the account type as decimal digits.
  server.WithConfig([](TKelvaraConfigDatabase& db) {
    EXPECT_EQ(db.GetGlobal("encryption", "?"), "0");
    EXPECT_EQ(db.GetGlobal("allowclientaccounts", "?"), "1");
    EXPECT_EQ(db.GetGlobal("autoupdateclients", "?"), "1");
    EXPECT_EQ(db.GetGlobal("bandwidthlimit", "?"), "");
    EXPECT_EQ(db.GetGlobal("defaultacctype", "?"), "1");
  });

  // Written values reach new sessions only after the reload.
  a.Admin->Encryption = true;
  // "2 Mbps" reaches new clients as 2097152, which is 2 × 1024 × 1024.
  a.Admin->BandwidthLimit = "2 Mbps";
  ASSERT_TRUE(a.Run([&] { a.Admin->SaveConfig(); }));
  {
    ServerTestClient c(server.Port());
    ASSERT_EQ(c.LoginClient("dora", "pw"), -1);
    // Saved without a reload, so this new session still gets no encryption.
    EXPECT_EQ(c.Info.EncryptPackets, 0);
    c.Logout();
  }
  ASSERT_TRUE(a.Run([&] { a.Admin->SignalConfigReload(); }));
  ServerTestClient c(server.Port());
  ASSERT_EQ(c.LoginClient("dora", "pw"), -1);
  EXPECT_EQ(c.Info.EncryptPackets, 1);
  EXPECT_EQ(c.Info.BandwidthLimit, 2097152u);
  EXPECT_FALSE(a.Terminated);
}

// An unknown setting name closes the session. The server logs the name, different texts for get
// and set, and keeps running.
TEST(RemoteAdmin, UnknownSettingNameEndsTheSessionWithItsText) {
  ServerProcess server;
  server.Start();
  {
    ServerTestClient c(server.Port());
    OpenAdminSession(c);
    // Get carries the name alone. Set sends the name, then the value as a second packet.
    c.SendStringPacket(cmdGetSetting, "nosuchsetting");
    EXPECT_TRUE(c.ClosedByServer());
  }
  {
    ServerTestClient c(server.Port());
    OpenAdminSession(c);
    c.SendStringPacket(cmdSetSetting, "othersetting");
    c.SendStringPacket(datSettingValue, "1");
    EXPECT_TRUE(c.ClosedByServer());
  }
  {
    // A default account type that is not a number is a failure as well, and is not stored.
    ServerTestClient c(server.Port());
    OpenAdminSession(c);
    c.SendStringPacket(cmdSetSetting, "defaultacctype");
    // "three" is not a number, so the session ends and the check below finds nothing stored.
    c.SendStringPacket(datSettingValue, "three");
    EXPECT_TRUE(c.ClosedByServer());
  }
  EXPECT_TRUE(ServerProcess::WaitUntil([&] {
    const std::string out = server.ErrorOutput();
    return out.find("Unknown config setting: nosuchsetting") != std::string::npos &&
           out.find("unknown setting: othersetting") != std::string::npos;
  })) << server.ErrorOutput();
  server.WithConfig(
      [](TKelvaraConfigDatabase& db) { EXPECT_EQ(db.GetGlobal("defaultacctype", "unset"), "unset"); });
  EXPECT_TRUE(server.Running());
}

TEST(RemoteAdmin, DeployedJobReachesItsMembersOnlyAndIsGoneAfterDelete) {
  ServerProcess server;
  AddAccount(server, "dora", "pw", kAccountNormal, "Dora's desk");
  AddAccount(server, "eve", "pw");
  // dora's database id is read before Start and becomes the member id sent later.
  const int64_t dora = UserId(server, "dora");
  server.Start();
  TAdmin a;
  ASSERT_TRUE(a.ConnectTo(server.Port()));

  TKelvaraBackupJob* job = nullptr;
  // AddJob runs inside Run, so the job is sent. Its JobID is read from the pointer AddJob returns.
  ASSERT_TRUE(a.Run([&] { job = a.Admin->AddJob(MakeJob("Team documents")); }));
  const int64_t uid = job->JobID;
  ASSERT_TRUE(a.Run([&] { a.Admin->UpdateJobMembers({std::to_string(dora)}, uid); }));
  ASSERT_TRUE(a.Run([&] { a.Admin->LoadJobs(); }));
  ASSERT_TRUE(a.Has("RemoteJobsLoaded")) << testing::PrintToString(a.Lines);
  ASSERT_EQ(a.Admin->Jobs.Count(), 1);
  TKelvaraBackupJob* loaded = a.Admin->Jobs.GetItem(0);
  EXPECT_EQ(loaded->JobID, uid);
  EXPECT_EQ(loaded->Title, "Team documents");
  EXPECT_EQ(loaded->Password, "job-secret");
  ASSERT_EQ(loaded->IncludeItems.Count(), 1);
  EXPECT_EQ(loaded->IncludeItems.GetItem(0)->RawPath(), "/srv/docs/");
  // Each member is listed as "id;name;description".
  EXPECT_EQ(loaded->Members, (std::vector<std::string>{std::to_string(dora) + ";dora;Dora's desk"}));

  // The job reaches dora, a member, and not eve.
  EXPECT_EQ(QueryJobs(server, "dora", "pw"), (std::vector<uint64_t>{static_cast<uint64_t>(uid)}));
  EXPECT_TRUE(QueryJobs(server, "eve", "pw").empty()) << "not a member";

  loaded->Title = "Team documents (new)";
  ASSERT_TRUE(a.Run([&] { a.Admin->UpdateJob(*loaded); }));
  // An empty member list sends an empty text and leaves the job without members.
  ASSERT_TRUE(a.Run([&] { a.Admin->UpdateJobMembers({}, uid); }));
  ASSERT_TRUE(a.Run([&] { a.Admin->LoadJobs(); }));
  ASSERT_EQ(a.Admin->Jobs.Count(), 1);
  EXPECT_EQ(a.Admin->Jobs.GetItem(0)->Title, "Team documents (new)");
  EXPECT_TRUE(a.Admin->Jobs.GetItem(0)->Members.empty());
  EXPECT_TRUE(QueryJobs(server, "dora", "pw").empty());

  // A blank entry beside dora's id still leaves dora a member, as the single job in her query
  // shows.
  ASSERT_TRUE(a.Run([&] { a.Admin->UpdateJobMembers({std::to_string(dora), " "}, uid); }));
  ASSERT_EQ(QueryJobs(server, "dora", "pw").size(), 1u);
  // DeleteJob removes the job from the local list at once. The reload below shows the server
  // dropped it too.
  ASSERT_TRUE(a.Run([&] { a.Admin->DeleteJob(a.Admin->Jobs.GetItem(0)); }));
  EXPECT_EQ(a.Admin->Jobs.Count(), 0);
  EXPECT_TRUE(QueryJobs(server, "dora", "pw").empty());
  ASSERT_TRUE(a.Run([&] { a.Admin->LoadJobs(); }));
  EXPECT_EQ(a.Admin->Jobs.Count(), 0);
  server.WithConfig([&](TKelvaraConfigDatabase& db) {
    // The job's member list goes with it in the database.
    EXPECT_TRUE(db.GetJobClients(static_cast<uint64_t>(uid)).empty()) << "members go with it";
  });
  EXPECT_FALSE(a.Terminated);
}

TEST(RemoteAdmin, TemporaryJobFilesArePrivateAndAlwaysRemoved) {
  ServerProcess server;
  server.Start();
  // A temporary folder of this test alone, so files of tests running beside it do not count.
  TempDir tmp;
  // Restores TMPDIR when the test ends, including unsetting it if it was not set.
  struct TRestoreTmpDir {
    std::string old = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    ~TRestoreTmpDir() {
      if (old.empty()) unsetenv("TMPDIR");
      else setenv("TMPDIR", old.c_str(), 1);
    }
  } restore;
  // With TMPDIR pointing here, PrivateTempFolder must be a folder two levels below tmp, as the
  // assertion checks.
  setenv("TMPDIR", tmp.path().c_str(), 1);
  const std::filesystem::path temp = PrivateTempFolder();
  ASSERT_EQ(temp.parent_path().parent_path(), tmp.path());
  auto jobFiles = [&] {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(temp))
      if (e.path().extension() == ".kvbjob") ++n;
    return n;
  };
  // Counted before, so job files already present do not affect the checks.
  const size_t before = jobFiles();
  {
    // Queued while no session runs: the file exists, private, until the queue is dropped.
    TAdmin idle;
    // Queued without a session: the job's file is written at once.
    idle.Admin->AddJob(MakeJob("never sent"));
    ASSERT_EQ(jobFiles(), before + 1);
    for (const auto& e : std::filesystem::directory_iterator(temp)) {
      if (e.path().extension() == ".kvbjob") {
        // Only owner read and write (0600) may be set on a job file.
        EXPECT_EQ(std::filesystem::status(e.path()).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
      }
    }
  }
  // Destroying the component deleted the file of the job it never sent.
  EXPECT_EQ(jobFiles(), before) << "destroying the component removes queued job files";

  TAdmin a;
  ASSERT_TRUE(a.ConnectTo(server.Port()));
  // The sent job's file is gone after the load, and the job is back in the list.
  a.Admin->AddJob(MakeJob("sent"));
  ASSERT_TRUE(a.Run([&] { a.Admin->LoadJobs(); }));
  EXPECT_EQ(a.Admin->Jobs.Count(), 1);
  EXPECT_EQ(jobFiles(), before) << "sent and loaded jobs leave no file behind";
}

TEST(RemoteAdmin, EventsAndSkippedFilesOfBackupsAreListed) {
  ServerProcess server;
  {
    TKelvaraEventDatabase events;
    events.Open(server.Home() / "config");
    TKelvaraArchiveFileDescriptor skipped;
    skipped.FileName = "/home/dora/locked.pst";
    skipped.FileSize = 123456;
    skipped.LastModified = 45990.5;
    // dora's Documents event carries one skipped-file record built from the descriptor's string
    // value.
    events.AddBackupEvent("dora", "Documents", {skipped.GetStringValue()}, 46001.6, 46001.5, 1, 7,
                          9, 4096, "dorapc", "10.0.0.7");
    events.AddBackupEvent("eve", "Mail", {}, 46002.6, 46002.5, 0, 3, 3, 1024, "evepc", "10.0.0.8");
    events.AddFailedEvent("dora", "Photos", 0, 46000.5, "dorapc", "10.0.0.7",
                          "Backup server has run out of disk space.");
    events.Close();
  }
  server.Start();
  TAdmin a;
  ASSERT_TRUE(a.ConnectTo(server.Port()));
  // LoadEvents(0, 0) asks for every event.
  ASSERT_TRUE(a.Run([&] { a.Admin->LoadEvents(0, 0); }));
  ASSERT_TRUE(a.Has("EventsLoaded"));
  ASSERT_EQ(a.Admin->Events.Count(), 3);
  const TKelvaraBackupEvent* newest = a.Admin->Events.GetItem(0);
  // Events come newest first: eve (day 46002.6), then Documents (46001.6), then the failure
  // (46000.5).
  EXPECT_EQ(newest->UserName, "eve") << "newest first";
  // With this data, type 1 is the backup without skipped files, 2 the one with a skipped file, and
  // 3 the failure.
  EXPECT_EQ(newest->EventType, 1);
  const TKelvaraBackupEvent* withSkipped = a.Admin->Events.GetItem(1);
  EXPECT_EQ(withSkipped->BackupName, "Documents");
  EXPECT_EQ(withSkipped->EventType, 2);
  EXPECT_EQ(withSkipped->SkippedFiles, 1);
  EXPECT_EQ(withSkipped->ClientHost, "dorapc");
  const TKelvaraBackupEvent* failed = a.Admin->Events.GetItem(2);
  EXPECT_EQ(failed->EventType, 3);
  EXPECT_EQ(failed->ErrorMessage, "Backup server has run out of disk space.");
  // Computed now, because the pointer failed goes stale when the list is refilled.
  const int64_t unknownEvent = failed->ID + 1000;  // the list is refilled below

  ASSERT_TRUE(a.Run([&] { a.Admin->LoadSkippedFiles(withSkipped->ID); }));
  ASSERT_TRUE(a.Has("SkippedFilesLoaded"));
  ASSERT_EQ(a.Admin->SkippedFiles.Count(), 1);
  EXPECT_EQ(a.Admin->SkippedFiles.GetItem(0)->FileName, "/home/dora/locked.pst");
  EXPECT_EQ(a.Admin->SkippedFiles.GetItem(0)->FileSize, 123456);
  EXPECT_DOUBLE_EQ(a.Admin->SkippedFiles.GetItem(0)->FileDate, 45990.5);

  // A day range: only the events of those days.
  ASSERT_TRUE(a.Run([&] { a.Admin->LoadEvents(46001, 46002); }));
  // Only Documents (46001.6) falls inside 46001..46002. eve's 46002.6 is left out, so the range
  // stops before day 46002.
  ASSERT_EQ(a.Admin->Events.Count(), 1);
  EXPECT_EQ(a.Admin->Events.GetItem(0)->BackupName, "Documents");
  // An id with no event gives an empty list, not an error.
  ASSERT_TRUE(a.Run([&] { a.Admin->LoadSkippedFiles(unknownEvent); }));
  EXPECT_EQ(a.Admin->SkippedFiles.Count(), 0);
}

TEST(RemoteAdmin, EventsAndSkippedFilesOfRealUploadsAreListed) {
  ServerProcess server;
  AddAccount(server, "alice", "alice-pw");
  server.Start();
  // The second file is the one the backup skips, as the event's count of one confirms.
  const std::vector<TUploadFile> files = {{"report.txt", std::vector<uint8_t>(5000, 'r')},
                                          {"locked.db", {}, false, true}};
  TClientOutcome outcome;
  {
    TScriptedClient c(server.Port(), "alice", "alice-pw");
    outcome = c.Run([&](TScriptedClient& s) { EXPECT_EQ(s.Backup("Docs", false, files), 1); });
  }
  // outcome is copied out of the block so the client is gone before the admin connects.
  ASSERT_TRUE(outcome.done) << outcome.message;

  TAdmin a;
  ASSERT_TRUE(a.ConnectTo(server.Port()));
  ASSERT_TRUE(a.Run([&] { a.Admin->LoadEvents(0, 0); }));
  // The admin session is not itself a backup event, so the upload is the only event.
  ASSERT_EQ(a.Admin->Events.Count(), 1) << testing::PrintToString(a.Lines);
  const TKelvaraBackupEvent* event = a.Admin->Events.GetItem(0);
  EXPECT_EQ(event->UserName, "alice");
  EXPECT_EQ(event->BackupName, "Docs");
  EXPECT_EQ(event->EventType, 2) << "succeeded with a skipped file";
  EXPECT_EQ(event->SkippedFiles, 1);
  EXPECT_EQ(event->ClientIP, "127.0.0.1");
  EXPECT_GT(event->BackupSize, 0);
  ASSERT_TRUE(a.Run([&] { a.Admin->LoadSkippedFiles(event->ID); }));
  ASSERT_EQ(a.Admin->SkippedFiles.Count(), 1);
  const std::string name = a.Admin->SkippedFiles.GetItem(0)->FileName;
  // Only the end of the path is compared, because the prefix comes from the upload client.
  EXPECT_EQ(name.substr(name.size() - 9), "locked.db") << name;
}

// Each case logs in as a normal account and sends one administrator command. The server must end
// that session without acting on the command.
TEST(RemoteAdmin, NonAdministratorIsDisconnectedWithoutAnswerAndNothingChanges) {
  ServerProcess server;
  AddAccount(server, "dora", "pw");
  AddAccount(server, "eve", "pw");
  server.Start();
  // The job XML is made once by saving a job to a temporary file and reading it back. The file is
  // removed right after.
  const std::string jobXml = [] {
    TKelvaraBackupJob job;
    job.Title = "Intruder";
    const std::string file = GetTempFileNameA(".kvbjob");
    job.SaveToFile(file);
    std::string text = ReadFile(file);
    std::filesystem::remove(file);
    return text;
  }();
  struct Case {
    const char* name;
    std::function<void(ServerTestClient&)> send;
  } cases[] = {
      {"impersonate", [](ServerTestClient& c) { c.SendStringPacket(cmdImpersonate, "eve"); }},
      {"addjob",
       [&](ServerTestClient& c) {
         c.SendIntPacket(cmdAddJob, 0);
         c.SendStringPacket(datJobXML, jobXml);
       }},
      {"getevents",
       [](ServerTestClient& c) {
         std::vector<uint8_t> q = TKelvaraClientServerEventQueryBlock{}.Write();
         c.SendPacket(cmdGetEvents, q.data(), static_cast<uint32_t>(q.size()));
       }},
      {"listusers", [](ServerTestClient& c) { c.SendIntPacket(cmdListUsers, 0); }},
      {"setsetting",
       [](ServerTestClient& c) {
         c.SendStringPacket(cmdSetSetting, "allowclientaccounts");
         c.SendStringPacket(datSettingValue, "0");
       }},
      {"reloadsettings", [](ServerTestClient& c) { c.SendIntPacket(cmdReloadSettings, 0); }},
  };
  for (const Case& k : cases) {
    ServerTestClient c(server.Port());
    // -1 means dora's login was accepted, so the refusal comes from the command itself.
    ASSERT_EQ(c.LoginClient("dora", "pw"), -1);
    bool closed = false;
    // For two-packet commands the server may already have closed the connection before the second
    // send, which then throws.
    try {
      k.send(c);
    } catch (const EThreadSocketException&) {
      closed = true;  // the server ended the session before the follow-up packet went out
    }
    EXPECT_TRUE(closed || c.ClosedByServer()) << k.name;
  }
  // None of the commands left anything behind: no job record and no stored setting.
  server.WithConfig([](TKelvaraConfigDatabase& db) {
    EXPECT_TRUE(db.GetJobRecords().empty());
    EXPECT_EQ(db.GetGlobal("allowclientaccounts", "unset"), "unset");
  });
  // A successful impersonation would have created eve's storage folder.
  EXPECT_FALSE(std::filesystem::exists(server.Home() / "storage" / "eve"))
      << "no impersonation took place";
  // The session after each refusal was still a normal one: dora logs in again.
  EXPECT_TRUE(ClientLogsIn(server, "dora", "pw"));
}

TEST(RemoteAdmin, WrongPasswordGivesErrorCodeFiveOnlyDuringTheEvent) {
  ServerProcess server;
  server.Start();
  TAdmin a;
  uint32_t during = 0;
  a.Admin->OnAuthFailed = [&](TKelvaraRemoteAdmin& admin) {
    // LastErrorCode is read inside the event, the only time it holds the failure code.
    during = admin.LastErrorCode();
    a.Lines.push_back("AuthFailed");
  };
  a.Admin->Connect("127.0.0.1", server.Port(), "not-the-password");
  ASSERT_TRUE(a.WaitTerminated());
  EXPECT_EQ(during, static_cast<uint32_t>(lrInvalidAdminPassword));
  // The code is cleared after the event, so it reads 0 once the thread has terminated.
  EXPECT_EQ(a.TerminatedCode, 0u) << "reset after the event";
  EXPECT_EQ(a.Lines, (TLines{"AuthFailed", "ThreadTerminated"}));
  EXPECT_FALSE(a.Admin->HasSession());
}

TEST(RemoteAdmin, UnreachableServerFiresOnlyConnectionFailedThenTerminated) {
  // Nothing listens on this port, so the connect attempt fails.
  const uint16_t port = FreeLoopbackPort();
  TAdmin a;
  a.Admin->Connect("127.0.0.1", port, kAdminPassword);
  ASSERT_TRUE(a.WaitTerminated());
  ASSERT_EQ(a.Lines.size(), 2u);
  // The event text may go on after "ConnectionFailed", so only its start is checked.
  EXPECT_EQ(a.Lines[0].rfind("ConnectionFailed", 0), 0u);
  EXPECT_EQ(a.Lines[1], "ThreadTerminated");
}

TEST(RemoteAdmin, ServerGoingAwayIsNoticedWhileIdleAsDisconnected) {
  ServerProcess server;
  server.Start();
  TAdmin a;
  ASSERT_TRUE(a.ConnectTo(server.Port()));
  // Stopping the server while the session is idle is noticed without any command. It is reported
  // as a disconnection with the socket-failure code 777.
  server.Stop();
  ASSERT_TRUE(a.WaitTerminated());
  EXPECT_EQ(a.TerminatedError, "Disconnected from server.");
  EXPECT_EQ(a.TerminatedCode, 777u);
}

TEST(RemoteAdmin, IdleSessionSendsKeepAlivesAndStaysUsable) {
  ServerProcess server;
  server.Start();
  TAdmin a;
  // 100 ms between keep-alives, so the 700 ms pump below spans several of them.
  a.Admin->KeepAliveInterval = 100;
  ASSERT_TRUE(a.ConnectTo(server.Port()));
  // Several intervals idle: keep-alives are silent on the server and the session goes on.
  a.PumpUntil([] { return false; }, std::chrono::milliseconds(700));
  // The predicate is never true, so the pump above ran its full 700 ms. The session still answers
  // a command afterwards.
  ASSERT_TRUE(a.Run([&] { a.Admin->ListUsers(); }));
  EXPECT_TRUE(a.Has("Userlist"));
  EXPECT_FALSE(a.Terminated);
}

TEST(AdminSession, ArchiveCommandsAreRefusedUntilAnAccountIsImpersonated) {
  ServerProcess server;
  AddAccount(server, "dora", "pw");
  server.Start();
  {
    ServerTestClient c(server.Port());
    OpenAdminSession(c);
    // A zero-filled 36-byte query. It is refused before impersonation, whatever its contents.
    std::vector<uint8_t> query(36, 0);
    c.SendPacket(cmdListArchives, query.data(), static_cast<uint32_t>(query.size()));
    // The refusal comes as rplInvalidCommand, after which the server closes the session.
    EXPECT_EQ(c.ReceiveReply().first, rplInvalidCommand);
    EXPECT_TRUE(c.ClosedByServer());
  }
  // The refused query created no storage folder.
  EXPECT_FALSE(std::filesystem::exists(server.Home() / "storage" / "?"));
  {
    ServerTestClient c(server.Port());
    OpenAdminSession(c);
    // The server lowercases the name before the lookup, as the logged "nobody" shows, and closes
    // the session when it is not found.
    c.SendStringPacket(cmdImpersonate, "Nobody");
    EXPECT_TRUE(c.ClosedByServer());
    EXPECT_TRUE(ServerProcess::WaitUntil([&] {
      return server.ErrorOutput().find("AdminImpersonate: user \"nobody\" not found.") !=
             std::string::npos;
    }));
  }
  ServerTestClient c(server.Port());
  OpenAdminSession(c);
  // "DORA" finds dora without regard to case, and impersonation creates her storage folder.
  c.SendStringPacket(cmdImpersonate, "DORA");
  EXPECT_EQ(c.ReceiveReply().first, rplImpersonated);
  EXPECT_TRUE(std::filesystem::is_directory(server.Home() / "storage" / "dora"));
  // Administrator commands still pass: the session's own name is unchanged.
  c.SendIntPacket(cmdListUsers, 0);
  // The user count 2 is administrator and dora, so the session still acts as the administrator.
  EXPECT_EQ(c.ReceiveReply(), std::make_pair(rplUserCount, 2u));
}
