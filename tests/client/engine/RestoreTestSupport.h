// Helpers of the restore tests: a client component against the real server with every restore
// event written down, archives made by the client's own backup run (through the server's
// upload commands), and the comparison of a restored folder with its source.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "client/engine/KelvaraCSClient.h"
#include "code/KelvaraTypes.h"
#include "support/ServerProcess.h"

namespace kelvara::test {

// One component, its main-thread queue and a log of its events, pumped by the test thread.
struct TRestoreClient {
  TKelvaraMainThreadQueue Main;
  std::unique_ptr<TKelvaraCSClient> Client = std::make_unique<TKelvaraCSClient>(Main);
  std::vector<std::string> Log;
  // Answer of each overwrite question (by file name); `DefaultAnswer` for the others.
  std::map<std::string, uint8_t> Answers;
  uint8_t DefaultAnswer = 3;
  std::vector<std::string> Asked;
  std::function<void(const TKelvaraArchiveFileDescriptor&)> OnRestored;
  bool Shutdown = false;

  explicit TRestoreClient(uint16_t port);
  ~TRestoreClient();
  bool Has(const std::string& prefix) const;
  size_t Count(const std::string& prefix) const;
  bool WaitFor(const std::string& prefix, std::chrono::milliseconds t = std::chrono::seconds(120));
  bool Login(const std::string& user, const std::string& password);
  // The archive's contents (viewarchive); false when OnArchiveContentsFailed came.
  bool View(const TKelvaraArchiveID& id);
  // Selects every entry of the viewed contents and points each folder at `target`.
  void SelectAll(const std::filesystem::path& target);
  // Selects every entry of the viewed contents, points each folder at `target` and restores;
  // true when OnRestoreDone came, false on OnRestoreFailed.
  bool RestoreAllTo(const TKelvaraArchiveID& id, const std::filesystem::path& target);
  // Runs `job` through the component's backup run on its session: "BackupDone", or
  // "BackupFailed <code>: <message>" (empty when neither came).
  std::string Backup(const TKelvaraBackupJob& job);
};

// The archive id of an archive file as the server keeps it.
TKelvaraArchiveID ArchiveIDOf(const std::filesystem::path& archiveFile);

// Restores archive `id` whole into `target` through a logged-in `client` and checks every file
// against what the server lists for it: the restore writes exactly its listed size of bytes,
// and they have its listed MD5. Files the backup left out (`leftOut`, by their names in the
// archive) have no data: the restore must write nothing for them. The problems found, one a
// line; "" when there are none.
std::string RestoreAndCheckListedFiles(TRestoreClient& client, const TKelvaraArchiveID& id,
                                       const std::filesystem::path& target,
                                       const std::set<std::string>& leftOut = {});

// A backup job of one folder with every file and subfolder.
std::unique_ptr<TKelvaraBackupJob> FolderJob(const std::filesystem::path& root,
                                             const std::string& title, uint8_t compression,
                                             TKelvaraBackupType type, TKelvaraBackupMode mode);

// Runs the client's backup run of `job` on a logged-in connection to the real server.
// Returns the new archive's id (sequence 0 when the run failed; `error` says why). Entries the
// scan left out go to `skipped` as "<path> (<reason>)".
TKelvaraArchiveID BackupToServer(uint16_t port, const std::string& user,
                                 const std::string& password, const TKelvaraBackupJob& job,
                                 std::string* error = nullptr,
                                 std::vector<std::string>* skipped = nullptr);

// Backs `src` up, normal and then deduplicated, while its file `unreadable` cannot be read (it
// is left out): the ids of the two archives, and `unreadable` removed from `src` afterwards, so
// that `src` is what the archives hold. A run that failed gives sequence 0 (`error` says why).
// Empty, with `src` as it was, where file modes cannot be made to hold for this process.
std::vector<TKelvaraArchiveID> BackUpLeavingAFileOut(uint16_t port, const std::string& user,
                                                     const std::string& password,
                                                     const std::filesystem::path& src,
                                                     const std::filesystem::path& unreadable,
                                                     std::string* error = nullptr);

// "diff -r" output of the two folders, then a line for each entry whose permission bits
// differ (empty when they are equal).
std::string DiffTrees(const std::filesystem::path& a, const std::filesystem::path& b);
// Relative paths whose modification time (whole seconds) or permission bits differ.
std::vector<std::string> MetadataDifferences(const std::filesystem::path& a,
                                             const std::filesystem::path& b);

// The generated tree of the backup tests without its link and pipe (which no backup takes
// along), with modes that the umask of a restore would not give by itself.
void MakeRestoreTree(const std::filesystem::path& root, size_t bigSize = 3 * 1024 * 1024 + 17);
// Changes the tree the way a day of work does: "sub/16k.bin" rewritten (20000 bytes, time
// 1700000000), "sub/new file.txt" new, "one.bin" deleted.
void ChangeRestoreTree(const std::filesystem::path& root);
// "cp -a" of a tree; false when it failed.
bool CopyTreeAll(const std::filesystem::path& from, const std::filesystem::path& to);

void AddAccount(ServerProcess& server, const std::string& name, const std::string& password,
                int32_t type = 2);

}  // namespace kelvara::test
