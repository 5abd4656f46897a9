// The remote administration component without a server: the account line and the user record
// text, the queued command texts, the event query record, and the queue's splitting.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "RemoteAdminTestSupport.h"
#include "code/KelvaraCSRecords.h"
#include "code/KelvaraErrors.h"
#include "code/Tools.h"
#include "serveradmin/KelvaraRemoteAdmin.h"

using namespace kelvara;
using namespace kelvara::test;

namespace {

// Pops commands until Dequeue returns false and joins each command and its argument text with "|",
// so a whole queue can be compared as one vector. The queue is empty afterwards.
std::vector<std::string> Drain(TKelvaraRemoteAdmin& a) {
  std::vector<std::string> lines;
  std::string command, args;
  while (a.Dequeue(command, args)) lines.push_back(command + "|" + args);
  return lines;
}

}  // namespace

// FromAccountLine splits the line on ';' into id, type, name, last login and IP. Everything after
// the fifth separator, semicolons included, becomes the description. Empty fields read as 0 or
// empty text, and a line that ends after the name ("9;1;bob") leaves the later fields at their
// defaults.
TEST(RemoteAdminUserInfo, AccountLineKeepsEmptyFieldsAndTheRestAsDescription) {
  struct Case {
    const char* line;
    int64_t id;
    int32_t type;
    const char* name;
    double lastLogin;
    const char* ip;
    const char* description;
  } cases[] = {
      {"1;10;administrator;46001.25;127.0.0.1;Built-in", 1, 10, "administrator", 46001.25,
       "127.0.0.1", "Built-in"},
      {"7;2;dora;;;", 7, 2, "dora", 0, "", ""},
      {"8;3;eve;46000;10.0.0.8;desk; 2nd floor;east", 8, 3, "eve", 46000, "10.0.0.8",
       "desk; 2nd floor;east"},
      {"9;1;bob", 9, 1, "bob", 0, "", ""},
  };
  for (const Case& c : cases) {
    auto info = TKelvaraRemoteAdminUserInfo::FromAccountLine(c.line);
    EXPECT_EQ(info->ID, c.id) << c.line;
    EXPECT_EQ(info->AccountType, c.type) << c.line;
    EXPECT_EQ(info->UserName, c.name) << c.line;
    EXPECT_DOUBLE_EQ(info->LastLogin, c.lastLogin) << c.line;
    EXPECT_EQ(info->LastLoginIP, c.ip) << c.line;
    EXPECT_EQ(info->Description, c.description) << c.line;
  }
  // Each bad line has text in a numeric field (id, type or last login). The conversion throws
  // EConvertError instead of reading such a field as zero.
  for (const char* bad : {"x;2;dora;;;", "7;two;dora;;;", "7;2;dora;yesterday;;"})
    EXPECT_THROW(TKelvaraRemoteAdminUserInfo::FromAccountLine(bad), EConvertError) << bad;
}

TEST(RemoteAdminUserInfo, StringValueIsSixLinesAndReadsBack) {
  TKelvaraRemoteAdminUserInfo u;
  u.ID = 42;
  u.UserName = "dora";
  u.Password = "pw";
  u.Description = "desk";
  u.LastLogin = 46001.5;
  u.LastLoginIP = "10.0.0.7";
  // GetStringValue joins the fields in a fixed order with '\r' between them. AccountType is not
  // one of the six fields.
  const std::string text = u.GetStringValue();
  // rfind(prefix, 0) == 0 checks the prefix only. The exact digits of the last-login number are
  // left open, and the read-back below checks it only to within 1e-6.
  EXPECT_EQ(text.rfind("id=42\rusername=dora\rpassword=pw\rdesc=desk\rlastlogin=", 0), 0u) << text;
  EXPECT_EQ(text.substr(text.size() - 16), "\rlastip=10.0.0.7");
  TKelvaraRemoteAdminUserInfo back;
  back.SetStringValue(text);
  EXPECT_EQ(back.ID, 42);
  EXPECT_EQ(back.UserName, "dora");
  EXPECT_EQ(back.Password, "pw");
  EXPECT_EQ(back.Description, "desk");
  EXPECT_NEAR(back.LastLogin, 46001.5, 1e-6);
  EXPECT_EQ(back.LastLoginIP, "10.0.0.7");
}

// No session ever dequeues here, so every operation's text stays in the queue in call order until
// Drain reads it.
TEST(RemoteAdminQueue, OperationsQueueTheirCommandTexts) {
  TAdmin t;
  TKelvaraRemoteAdmin& a = *t.Admin;
  a.ListUsers();
  a.AddUser("dora", "pw;x", 3, "desk; east");
  a.EditAccount("dora", "", 2, "moved");
  // The days go out as whole numbers: 46001.9 becomes 46001 and 46002.1 becomes 46002, joined with
  // ':'.
  a.LoadEvents(46001.9, 46002.1);
  a.LoadEvents(0, 0);
  a.LoadSkippedFiles(1234567890123);
  // The job id comes first, then '@', then the member ids joined with ';'. An empty list leaves
  // nothing after the '@', as in "78@".
  a.UpdateJobMembers({"4", "9"}, 77);
  a.UpdateJobMembers({}, 78);
  a.LoadConfig();
  a.SaveConfig();
  a.SignalConfigReload();
  a.LoadIPFilters();
  a.SaveIPFilters();
  a.LoadJobs();
  // Account fields are joined with this separator in the order type, name, password, description.
  // The ';' inside "pw;x" and "desk; east" passes through because ';' is not the separator.
  // EditAccount's empty password shows as two adjacent separators.
  const std::string esc(1, kRemoteAdminFieldSeparator);
  EXPECT_EQ(Drain(a), (std::vector<std::string>{
                          "listusers|",
                          "adduser|3" + esc + "dora" + esc + "pw;x" + esc + "desk; east",
                          "editaccount|2" + esc + "dora" + esc + esc + "moved",
                          "loadevents|46001:46002",
                          "loadevents|0:0",
                          "loadskippedfiles|1234567890123",
                          "updatejobmembers|77@4;9",
                          "updatejobmembers|78@",
                          "loadconfig|",
                          "saveconfig|",
                          "signalcfgreload|",
                          "loadipfilters|",
                          "saveipfilters|",
                          "loadjobs|",
                      }));
  // The separator inside a field would move the fields after it.
  EXPECT_THROW(a.AddUser("do" + esc + "ra", "pw", 2, ""), EKelvaraException);
  EXPECT_THROW(a.EditAccount("dora", "p" + esc, 2, ""), EKelvaraException);
  // The refused calls added nothing, since Drain had already emptied the queue.
  EXPECT_EQ(a.QueuedCommandCount(), 0u);
}

// AddJob takes ownership and returns the job's place in Jobs. Each job command's argument is a
// file path holding the saved job, except deletejob, which carries the job id as text. DeleteJob
// also removes the job from Jobs at once.
TEST(RemoteAdminQueue, JobCommandsOwnTheirJobsAndFiles) {
  TAdmin t;
  TKelvaraRemoteAdmin& a = *t.Admin;
  auto job = std::make_unique<TKelvaraBackupJob>();
  job->Title = "Docs";
  // The id is read before the move, because job is empty afterwards.
  const int64_t id = job->JobID;
  TKelvaraBackupJob* owned = a.AddJob(std::move(job));
  ASSERT_EQ(a.Jobs.Count(), 1);
  EXPECT_EQ(a.Jobs.GetItem(0), owned);
  a.UpdateJob(*owned);
  a.DeleteJob(owned);
  EXPECT_EQ(a.Jobs.Count(), 0);
  std::string command, path;
  // addjob's argument is a temporary job file that must load back to the same title and id.
  ASSERT_TRUE(a.Dequeue(command, path));
  EXPECT_EQ(command, "addjob");
  EXPECT_TRUE(FileExistsA(path));
  TKelvaraBackupJob back;
  back.LoadFromFile(path);
  EXPECT_EQ(back.Title, "Docs");
  EXPECT_EQ(back.JobID, id);
  // The job files of dequeued commands belong to the session thread; clean up here instead.
  std::remove(path.c_str());
  // updatejob wrote its own, second file. It is removed at the end, like the first.
  std::string second;
  ASSERT_TRUE(a.Dequeue(command, second));
  EXPECT_EQ(command, "updatejob");
  ASSERT_TRUE(a.Dequeue(command, path));
  EXPECT_EQ(command + "|" + path, "deletejob|" + std::to_string(id));
  std::remove(second.c_str());
}

// Write stores each day count as four little-endian bytes: 46001 = 0xB3B1 gives B1 B3 00 00, and
// 0x01020304 gives 04 03 02 01.
TEST(RemoteAdminRecords, EventQueryIsTwoLittleEndianDayCounts) {
  TKelvaraClientServerEventQueryBlock q;
  q.DayFrom = 46001;  // 0xB3B1
  q.DayTo = 0x01020304;
  const std::vector<uint8_t> raw = q.Write();
  EXPECT_EQ(raw, (std::vector<uint8_t>{0xB1, 0xB3, 0, 0, 4, 3, 2, 1}));
  // Only 4 of the 8 bytes are given. DayFrom is filled and DayTo stays zero instead of being read
  // past the end.
  const auto back = TKelvaraClientServerEventQueryBlock::Read(raw.data(), 4);
  EXPECT_EQ(back.DayFrom, 46001u);
  EXPECT_EQ(back.DayTo, 0u) << "missing bytes read as zero";
}
