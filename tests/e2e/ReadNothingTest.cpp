// A backup run of the real client engine against the real kelvarasvc that can read none of the
// files it is to send: the client names each as skipped and aborts, and the server records the
// run as one whose client could not access any files (not as the user's abort), with those
// files, in its history and in the daily mail it sends.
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

TEST(ReadNothing, TheHistoryAndTheDailyMailSayTheClientCouldNotAccessAnyFile) {
  test::TFileModesObeyed modes;
  if (!modes.Active()) GTEST_SKIP() << "file modes cannot be made to hold for this test";
  ServerProcess server;
  server.WithConfig([](TKelvaraConfigDatabase& db) { db.AddUser("rita", "rita-pw", kAccountNormal, ""); });
  server.Start();
  test::TempDir source;
  const fs::path data = source / "data";
  fs::create_directories(data / "sub");
  test::WriteFile(data / "kept.txt", "kept\n");
  const fs::path secret = data / "sub" / "secret.txt";
  test::WriteFile(secret, "never read\n");
  ASSERT_EQ(::chmod(secret.c_str(), 0), 0);
  const int probe = ::open(secret.c_str(), O_RDONLY | O_CLOEXEC);
  if (probe >= 0) ::close(probe);
  ASSERT_LT(probe, 0) << "the test reads what it may not";

  // The first run stores kept.txt; on the second, unchanged, the unreadable file is all there
  // is to send: the older archive's file is not this run's to read.
  auto job = test::FolderJob(data, "Ledger", 1, btNormal, bmIncremental);
  std::string error;
  EXPECT_NE(test::BackupToServer(server.Port(), "rita", "rita-pw", *job, &error).Sequence, 0) << error;
  error.clear();
  EXPECT_EQ(test::BackupToServer(server.Port(), "rita", "rita-pw", *job, &error).Sequence, 0);
  EXPECT_NE(error.find(kNothingRead), std::string::npos) << error;

  TKelvaraEventDatabase events;
  events.Open(server.Home() / "config");
  TKelvaraEventList list;
  events.GetEvents(0, 0, list);
  ASSERT_EQ(list.Count(), 2);
  const TKelvaraBackupEvent& failed = *list.GetItem(0);  // newest first
  EXPECT_EQ(failed.EventType, 3);
  EXPECT_EQ(failed.ErrorMessage, kNothingRead);
  EXPECT_EQ(failed.SkippedFiles, 1);
  TKelvaraSkippedFileInfoList named;
  events.GetSkippedFiles(failed.ID, named);
  ASSERT_EQ(named.Count(), 1);
  EXPECT_EQ(named.GetItem(0)->FileName, secret.string());
  EXPECT_EQ(list.GetItem(1)->EventType, 2) << "the first run left the file out and said so";

  // The server's daily mail, due when it starts again.
  test::SmtpSink sink;
  ASSERT_NE(sink.Port(), 0);
  EXPECT_EQ(server.Stop(), 0);
  server.ConfigureDailyReport(sink.Port());
  server.Start();
  ASSERT_TRUE(ServerProcess::WaitUntil([&] { return sink.HasMessage(0); }));
  const std::string mail = sink.Message(0);
  EXPECT_NE(mail.find(">Ledger</td></tr>"), std::string::npos) << mail;
  EXPECT_NE(mail.find(std::string(kNothingRead) + "</td></tr>"), std::string::npos) << mail;
  EXPECT_EQ(mail.find("aborted by the remote client"), std::string::npos) << mail;
  ::chmod(secret.c_str(), 0644);
}

}  // namespace
}  // namespace kelvara
