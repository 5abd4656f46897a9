// Backup runs of the real client engine against the real kelvarasvc that read nothing: a job of
// only a file it may not read, and a job of only a folder it may not enter and a named pipe.
// The client names each entry it can (the file, the folder) as skipped and aborts, and the
// server records every such run, the first and an unchanged second, as one whose client could
// not access any files (not as the user's abort), with those entries, in its history and in the
// daily mail it sends.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "client/engine/AwkwardEntries.h"
#include "client/engine/RestoreTestSupport.h"
#include "server/KelvaraDatabase.h"
#include "support/ServerProcess.h"
#include "support/SmtpSink.h"
#include "support/TestSupport.h"

namespace kelvara {
namespace {

namespace fs = std::filesystem;
using test::ServerProcess;

constexpr const char* kNothingRead = "Could not access any files for this backup job.";

TEST(ReadNothing, TheHistoryAndTheDailyMailSayTheClientCouldNotAccessAnyFileOnEveryRun) {
  test::TFileModesObeyed modes;
  if (!modes.Active()) GTEST_SKIP() << "file modes cannot be made to hold for this test";
  ServerProcess server;
  server.WithConfig([](TKelvaraConfigDatabase& db) { db.AddUser("rita", "rita-pw", kAccountNormal, ""); });
  server.Start();
  test::TempDir source;
  const fs::path ledger = source / "ledger";
  fs::create_directories(ledger / "sub");
  const fs::path secret = ledger / "sub" / "secret.txt";
  test::WriteFile(secret, "never read\n");
  ASSERT_EQ(::chmod(secret.c_str(), 0), 0);
  const int probe = ::open(secret.c_str(), O_RDONLY | O_CLOEXEC);
  if (probe >= 0) ::close(probe);
  ASSERT_LT(probe, 0) << "the test reads what it may not";
  const fs::path cellar = source / "cellar";
  fs::create_directories(cellar / "closed");
  test::WriteFile(cellar / "closed" / "inside.txt", "inside\n");
  ASSERT_EQ(::mkfifo((cellar / "pipe").c_str(), 0644), 0);
  ASSERT_EQ(::chmod((cellar / "closed").c_str(), 0), 0);

  const struct {
    const char* title;
    fs::path folder;
    fs::path named;
  } jobs[] = {{"Ledger", ledger, secret}, {"Cellar", cellar, cellar / "closed"}};
  for (const auto& j : jobs) {
    auto job = test::FolderJob(j.folder, j.title, 1, btNormal, bmIncremental);
    for (int run = 1; run <= 2; ++run) {
      std::string error;
      EXPECT_EQ(test::BackupToServer(server.Port(), "rita", "rita-pw", *job, &error).Sequence, 0);
      EXPECT_NE(error.find(kNothingRead), std::string::npos) << j.title << " run " << run << ": " << error;
    }
  }
  ::chmod((cellar / "closed").c_str(), 0755);
  ::chmod(secret.c_str(), 0644);

  // The server records a failure once it has cleared the upload away, after the client heard.
  TKelvaraEventDatabase events;
  events.Open(server.Home() / "config");
  TKelvaraEventList list;
  ASSERT_TRUE(ServerProcess::WaitUntil([&] {
    list.Clear();
    events.GetEvents(0, 0, list);
    return list.Count() >= 4;
  }));
  ASSERT_EQ(list.Count(), 4);
  for (int32_t i = 0; i < list.Count(); ++i) {
    const TKelvaraBackupEvent& failed = *list.GetItem(i);
    SCOPED_TRACE(failed.BackupName);
    EXPECT_EQ(failed.EventType, 3);
    EXPECT_EQ(failed.ErrorMessage, kNothingRead);
    TKelvaraSkippedFileInfoList named;
    events.GetSkippedFiles(failed.ID, named);
    ASSERT_EQ(named.Count(), 1);
    EXPECT_EQ(named.GetItem(0)->FileName, (failed.BackupName == "Ledger" ? secret : cellar / "closed").string());
  }

  // The server's daily mail, due when it starts again.
  test::SmtpSink sink;
  ASSERT_NE(sink.Port(), 0);
  EXPECT_EQ(server.Stop(), 0);
  server.ConfigureDailyReport(sink.Port());
  server.Start();
  ASSERT_TRUE(ServerProcess::WaitUntil([&] { return sink.HasMessage(0); }));
  const std::string mail = sink.Message(0);
  for (const char* title : {"Ledger", "Cellar"})
    EXPECT_NE(mail.find(std::string(">") + title + "</td></tr>"), std::string::npos) << mail;
  EXPECT_NE(mail.find(std::string(kNothingRead) + "</td></tr>"), std::string::npos) << mail;
  EXPECT_EQ(mail.find("aborted by the remote client"), std::string::npos) << mail;
}

}  // namespace
}  // namespace kelvara
