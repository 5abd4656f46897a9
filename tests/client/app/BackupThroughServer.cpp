/*
 * Runs one backup of a job through the client engine against a freshly started server with one
 * account, then opens the server's storage directly to list the new archive's files. The client
 * lives in an inner scope, so it is shut down before the storage is read. Its callbacks run on a
 * main-thread queue that PumpUntil turns. They only record flags and texts that the waits and
 * final checks read.
 */
#include "client/app/BackupThroughServer.h"

#include <gtest/gtest.h>

#include <chrono>

#include "client/engine/KelvaraCSClient.h"
#include "code/KelvaraStorage.h"
#include "code/XMLParser.h"
#include "server/KelvaraDatabase.h"
#include "support/ServerProcess.h"

namespace kelvara::test {

using namespace std::chrono_literals;

std::set<std::string> BackUpAndListArchive(const TKelvaraBackupJob& Job) {
  ServerProcess server;
  // The account goes into the configuration before Start.
  server.WithConfig([](TKelvaraConfigDatabase& db) {
    db.AddUser("alice", "pw12345", kAccountNormal, "");
  });
  server.Start();

  TKelvaraMainThreadQueue main;
  std::string end, failure;
  bool idle = false, ended = false;
  {
    TKelvaraCSClient client(main);
    client.Host = "127.0.0.1";
    client.Port = server.Port();
    // ShutdownAndWait blocks; draining the queue meanwhile lets posted callbacks still run.
    client.OnShutdownWait = [&](TKelvaraCSClient&) { main.ProcessPending(); };
    client.OnAuthFailure = [&](TKelvaraCSClient&, int32_t, const std::string& m) { failure = m; };
    client.OnThreadIdle = [&](TKelvaraCSClient&) { idle = true; };
    client.OnShutdownComplete = [&](TKelvaraCSClient&) { ended = true; };
    client.OnBackupDone = [&](TKelvaraCSClient&) { end = "done"; };
    client.OnNoNewFiles = [&](TKelvaraCSClient&) { end = "nonewfiles"; };
    client.OnBackupFailed = [&](TKelvaraCSClient&, int32_t code, const std::string& m) {
      end = "failed " + std::to_string(code) + ": " + m;
    };
    client.OnFileOpenError = [](TKelvaraCSClient&, const std::string&,
                                TKelvaraCSClientFileOpenErrorAction& action) {
      action = TKelvaraCSClientFileOpenErrorAction::oeaSkip;
    };
    client.Login("alice", "pw12345");
    // Waits for the client to go idle after the login. A refused login shows as the failure text
    // checked next.
    main.PumpUntil([&] { return idle || ended; }, 60s);
    EXPECT_TRUE(failure.empty()) << failure;
    TXMLTag tag;
    Job.SaveToXML(&tag);
    // Job is const, so it is copied into the client's CurrentJob through its XML form.
    client.CurrentJob.LoadFromXML(&tag);
    // Reset so the next wait ends only when the backup itself leaves the thread idle.
    idle = false;
    client.StartBackup();
    EXPECT_TRUE(main.PumpUntil([&] { return idle || ended; }, 120s));
    client.ShutdownAndWait();
  }
  // Anything but "done" fails the test, and the recorded end ("nonewfiles" or "failed <code>:
  // <text>") appears in the message.
  EXPECT_EQ(end, "done");

  std::set<std::string> names;
  TKelvaraStorageDatabase db(server.Home() / "storage");
  TKelvaraArchiveList list;
  db.GetUserArchives("alice", 0, 0, list);
  EXPECT_EQ(list.Count(), 1);
  // Anything but exactly one archive of the account gives an empty set.
  if (list.Count() != 1) return names;
  TKelvaraFilesAndFolders contents;
  TKelvaraArchiveHeader header;
  contents.LoadFromArchive((server.Home() / "storage" / "alice" / list.GetItem(0)->FileName).string(),
                           &header, 0, nullptr);
  for (int32_t i = 0; i < contents.Files.Count(); ++i) {
    const TKelvaraArchiveFileDescriptor* f = contents.Files.GetItem(i);
    // Folder entries are left out; the names are kept relative as stored.
    if (!f->IsFolder()) names.insert(f->FileName);
  }
  return names;
}

}  // namespace kelvara::test
