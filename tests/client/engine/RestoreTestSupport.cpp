/*
 * Test helpers that drive a client component against a real server and check what it restores.
 * TRestoreClient turns every event callback into a line of `Log`; each action clears `Log`, starts
 * a request and pumps the main-thread queue until the line it needs appears, `Shutdown` is set or
 * time runs out. Archives come either from the component's own StartBackup or from BackupToServer,
 * which runs the backup engine directly on a test connection. Restored results are checked against
 * the listed sizes and MD5s, or against the source tree with `diff -r`, permission bits and
 * mtimes. The tree builders set the contents, modes and times these checks rely on.
 */
#include "RestoreTestSupport.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "AwkwardEntries.h"
#include "client/engine/BackupRun.h"
#include "client/engine/BackupTestTree.h"
#include "code/KelvaraPacketCodes.h"
#include "code/XMLParser.h"
#include "code/fastMd5.h"
#include "server/KelvaraDatabase.h"

namespace kelvara::test {

namespace {

// The archive name of an entry, as the log lines and the left-out set use it.
std::string Name(const TKelvaraArchiveFileDescriptor& f) { return f.FileName; }

// A backup connection: every outgoing block is preceded by the bandwidth query the server's
// receiver waits for, as the client's session thread does.
class TBackupConnection : public ServerTestClient {
 public:
  using ServerTestClient::ServerTestClient;

 protected:
  // Sends cmdBandwidthQuery with value 0 and expects rplBandwidthLimit, whose value becomes the
  // connection's limit; any other reply code throws.
  void BeforeSendBlock() override {
    SendIntPacket(cmdBandwidthQuery, 0);
    uint16_t code = 0;
    int32_t value = 0;
    ReceiveIntPacket(code, value);
    if (code != rplBandwidthLimit) throw std::runtime_error("no bandwidth answer");
    SetBandwidthLimit(value);
  }
};

// On an exception the message goes to `error` and a value-initialized id is returned; on success
// the series id gets the run's new sequence.
TKelvaraArchiveID RunOn(TBackupConnection& c, const TKelvaraBackupJob& job, bool encrypt,
                        std::string* error, std::vector<std::string>* skipped) {
  TKelvaraBackupEvents events;
  // Hooked only when a vector is given; each entry reads as "path (reason)".
  if (skipped)
    events.EntrySkipped = [skipped](const std::string& path, const std::string& reason) {
      skipped->push_back(path + " (" + reason + ")");
    };
  TKelvaraBackupRun run(c, job, encrypt, std::move(events));
  try {
    run.Execute();
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return TKelvaraArchiveID{};
  }
  TKelvaraArchiveID id = run.SeriesID();
  id.Sequence = run.NewSequence();
  return id;
}

}  // namespace

// Error callbacks log "Name code: message", file callbacks log "Name fileName", and the rest log
// the bare name. OnShutdownWait processes the queue so queued events still run while shutdown is
// awaited.
TRestoreClient::TRestoreClient(uint16_t port) {
  TKelvaraCSClient& c = *Client;
  c.Host = "127.0.0.1";
  c.Port = port;
  c.OnShutdownWait = [this](TKelvaraCSClient&) { Main.ProcessPending(); };
  auto error = [this](const char* name) {
    return [this, name](TKelvaraCSClient&, int32_t code, const std::string& msg) {
      Log.push_back(std::string(name) + " " + std::to_string(code) + ": " + msg);
    };
  };
  auto plain = [this](const char* name) {
    return [this, name](TKelvaraCSClient&) { Log.push_back(name); };
  };
  auto file = [this](const char* name) {
    return [this, name](TKelvaraCSClient&, const TKelvaraArchiveFileDescriptor& f) {
      Log.push_back(std::string(name) + " " + Name(f));
    };
  };
  c.OnAuthCompleted = plain("AuthCompleted");
  c.OnAuthFailure = error("AuthFailure");
  c.OnServerError = error("ServerError");
  c.OnArchiveList = plain("ArchiveList");
  c.OnArchiveListFailed = error("ArchiveListFailed");
  c.OnArchiveContentsAvailable = plain("ArchiveContentsAvailable");
  c.OnArchiveContentsFailed = error("ArchiveContentsFailed");
  c.OnRestoreStatsAvailable = plain("RestoreStatsAvailable");
  c.OnRestoreDone = plain("RestoreDone");
  c.OnRestoreFailed = error("RestoreFailed");
  // Logged first, then passed to the test's OnRestored hook when one is set.
  c.OnFileRestored = [this](TKelvaraCSClient&, const TKelvaraArchiveFileDescriptor& f) {
    Log.push_back("FileRestored " + Name(f));
    if (OnRestored) OnRestored(f);
  };
  c.OnFileRestoreMD5Mismatch = file("FileRestoreMD5Mismatch");
  c.OnFileWriteError = file("FileWriteError");
  c.OnSecurityRestoreNotPossible = file("SecurityRestoreNotPossible");
  // The file name part is empty when the block carries no FileItem.
  c.OnRestoreFileIsOffline = [this](TKelvaraCSClient&, const TKelvaraClientServerNoDataInfoBlock2& d) {
    Log.push_back("RestoreFileIsOffline " + (d.FileItem ? d.FileItem->FileName : std::string()) +
                  " seq " + std::to_string(d.ArchiveID.Sequence) + " " + d.ArchiveFileName);
  };
  // Records each file asked about and answers from `Answers` by file name, else `DefaultAnswer`,
  // through `sender.OverwriteAnswer`.
  c.OnRestoreOverwriteWarn = [this](TKelvaraCSClient& sender, const TKelvaraArchiveFileDescriptor& f) {
    Asked.push_back(f.FileName);
    auto it = Answers.find(f.FileName);
    sender.OverwriteAnswer = it != Answers.end() ? it->second : DefaultAnswer;
  };
  c.OnBackupDone = plain("BackupDone");
  c.OnBackupFailed = error("BackupFailed");
  c.OnArchiveDeleteSuccess = plain("ArchiveDeleteSuccess");
  c.OnArchiveDeleteFailed = plain("ArchiveDeleteFailed");
  c.OnFileSearchSuccess = plain("FileSearchSuccess");
  c.OnFileSearchFailed = plain("FileSearchFailed");
  c.OnPasswordChanged = plain("PasswordChanged");
  c.OnPasswordChangeFailed = plain("PasswordChangeFailed");
  c.OnAdminAccountListSuccess = plain("AdminAccountListSuccess");
  c.OnAdminAccountListFailed = plain("AdminAccountListFailed");
  c.OnAdminImpersonatedUser = plain("AdminImpersonatedUser");
  c.OnThreadIdle = plain("ThreadIdle");
  // Setting `Shutdown` makes every pump predicate below stop early.
  c.OnShutdownComplete = [this](TKelvaraCSClient&) {
    Log.push_back("ShutdownComplete");
    Shutdown = true;
  };
}

TRestoreClient::~TRestoreClient() {
  if (Client->HasSession()) Client->ShutdownAndWait();
}

bool TRestoreClient::Has(const std::string& prefix) const { return Count(prefix) > 0; }

// `rfind(prefix, 0) == 0` is a starts-with test, so "Restore" counts both "RestoreDone" and
// "RestoreFailed ..." lines.
size_t TRestoreClient::Count(const std::string& prefix) const {
  size_t n = 0;
  for (const auto& line : Log)
    if (line.rfind(prefix, 0) == 0) ++n;
  return n;
}

bool TRestoreClient::WaitFor(const std::string& prefix, std::chrono::milliseconds t) {
  // A pump that ends through `Shutdown` still yields false unless the wanted line came.
  return Main.PumpUntil([&] { return Has(prefix) || Shutdown; }, t) && Has(prefix);
}

bool TRestoreClient::Login(const std::string& user, const std::string& password) {
  Client->CheckForJobUpdates = false;
  Client->CheckForClientUpdates = false;
  Client->Login(user, password);
  return WaitFor("AuthCompleted");
}

// The clear keeps an earlier view's lines from answering this one; a timeout, failure or shutdown
// gives false.
bool TRestoreClient::View(const TKelvaraArchiveID& id) {
  Log.clear();
  Client->ViewArchive(id);
  Main.PumpUntil([&] { return Has("ArchiveContentsAvailable") || Has("ArchiveContentsFailed") ||
                              Shutdown; },
                 std::chrono::seconds(60));
  return Has("ArchiveContentsAvailable");
}

// Copies the viewed contents into the restore selection, marks every file selected and sets every
// folder path to the target plus "/", e.g. "/tmp/r" becomes "/tmp/r/".
void TRestoreClient::SelectAll(const std::filesystem::path& target) {
  TKelvaraFilesAndFolders& sel = Client->RestoreSelection;
  sel.Assign(Client->ArchiveContents);
  for (int32_t i = 0; i < sel.Files.Count(); ++i) sel.Files.GetItem(i)->Flags |= FileFlagSelected;
  for (int32_t i = 0; i < sel.Folders.Count(); ++i) sel.Folders.GetItem(i)->Path = target.string() + "/";
}

// The selection is made before the log is cleared and the restore requested; the wait lasts up to
// 300 seconds.
bool TRestoreClient::RestoreAllTo(const TKelvaraArchiveID& id, const std::filesystem::path& target) {
  SelectAll(target);
  Log.clear();
  Client->RestoreArchive(id);
  Main.PumpUntil([&] { return Has("RestoreDone") || Has("RestoreFailed") || Shutdown; },
                 std::chrono::seconds(300));
  return Has("RestoreDone");
}

// The job reaches `CurrentJob` by a save to XML and a load from it, so the component holds its own
// copy.
std::string TRestoreClient::Backup(const TKelvaraBackupJob& job) {
  Log.clear();
  TXMLTag form;
  form.Name = "backup";
  job.SaveToXML(&form);
  Client->CurrentJob.LoadFromXML(&form);
  Client->StartBackup();
  Main.PumpUntil([&] { return Has("BackupDone") || Has("BackupFailed") || Shutdown; },
                 std::chrono::seconds(300));
  // With the log cleared, the first "Backup" line is the done or failed event; empty after a
  // timeout.
  for (const auto& line : Log)
    if (line.rfind("Backup", 0) == 0) return line;
  return std::string();
}

TKelvaraArchiveID ArchiveIDOf(const std::filesystem::path& archiveFile) {
  TKelvaraFilesAndFolders contents;
  TKelvaraArchiveHeader header;
  contents.LoadFromArchive(archiveFile.string(), &header, 0, nullptr);
  return header.ArchiveID;
}

std::string RestoreAndCheckListedFiles(TRestoreClient& client, const TKelvaraArchiveID& id,
                                       const std::filesystem::path& target,
                                       const std::set<std::string>& leftOut) {
  // A failed view ends the check at once; a failed restore is noted and the files are still
  // checked, so every problem is reported.
  if (!client.View(id)) return "the archive's contents were not given\n";
  std::string problems;
  if (!client.RestoreAllTo(id, target)) problems += "the restore failed\n";
  // MD5 mismatches of left-out files are expected; any other is a problem.
  for (const std::string& line : client.Log) {
    const std::string mismatch = "FileRestoreMD5Mismatch ";
    if (line.rfind(mismatch, 0) == 0 && leftOut.count(line.substr(mismatch.size())) == 0)
      problems += line + "\n";
  }
  const TKelvaraFilesAndFolders& listed = client.Client->ArchiveContents;
  for (int32_t i = 0; i < listed.Files.Count(); ++i) {
    const TKelvaraArchiveFileDescriptor& f = *listed.Files.GetItem(i);
    if (!f.IsFile()) continue;
    // A left-out file must not appear in the target at all.
    if (leftOut.count(f.FileName) != 0) {
      if (std::filesystem::exists(target / f.FileName))
        problems += f.FileName + ": restored, although the backup left it out\n";
      continue;
    }
    std::ifstream in(target / f.FileName, std::ios::binary);
    if (!in) {
      problems += f.FileName + ": not restored\n";
      continue;
    }
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    TMD5 md5;
    md5.Update(data.data(), data.size());
    // Size and MD5 are reported separately, so a short file can give both lines.
    if (static_cast<int64_t>(data.size()) != f.FileSize)
      problems += f.FileName + ": " + std::to_string(data.size()) + " bytes restored, " +
                  std::to_string(f.FileSize) + " listed\n";
    if (md5.GetDigest() != f.FileMD5)
      problems += f.FileName + ": the restored bytes are not those of its MD5\n";
  }
  return problems;
}

// One include item at `root` whose "*" filters for files and folders take in everything below it.
std::unique_ptr<TKelvaraBackupJob> FolderJob(const std::filesystem::path& root,
                                             const std::string& title, uint8_t compression,
                                             TKelvaraBackupType type, TKelvaraBackupMode mode) {
  auto job = std::make_unique<TKelvaraBackupJob>();
  job->Title = title;
  job->CompressionLevel = compression;
  job->BackupType = type;
  job->Mode = mode;
  auto item = std::make_unique<TKelvaraBackupIncludeFilter>();
  item->SetPath(root.string());
  item->Filters.AddFilter(sfkFile, false, "*");
  item->Filters.AddFilter(sfkFolder, false, "*");
  job->IncludeItems.Add(std::move(item));
  return job;
}

TKelvaraArchiveID BackupToServer(uint16_t port, const std::string& user,
                                 const std::string& password, const TKelvaraBackupJob& job,
                                 std::string* error, std::vector<std::string>* skipped) {
  TBackupConnection c(port);
  // A login is accepted here only when LoginClient returns -1.
  if (c.LoginClient(user, password) != -1) {
    if (error) *error = "login refused";
    return TKelvaraArchiveID{};
  }
  c.InitLinkEncryption(c.Info.InitVector);
  // Link encryption is set up with the server's init vector before the run; packet encryption
  // follows the server's setting.
  TKelvaraArchiveID id = RunOn(c, job, c.Info.EncryptPackets != 0, error, skipped);
  // Errors of the logout are ignored, so the id of a finished run still comes back.
  try {
    c.Logout();
  } catch (const std::exception&) {
  }
  return id;
}

std::vector<TKelvaraArchiveID> BackUpLeavingAFileOut(uint16_t port, const std::string& user,
                                                     const std::string& password,
                                                     const std::filesystem::path& src,
                                                     const std::filesystem::path& unreadable,
                                                     std::string* error) {
  std::vector<TKelvaraArchiveID> ids;
  {
    // The mode change stays within this block, while `modes` is in scope; when it is inactive, the
    // empty result leaves `src` untouched.
    TFileModesObeyed modes;
    if (!modes.Active()) return ids;
    ::chmod(unreadable.c_str(), 0);
    // Normal then deduplicated, both full with compression 2; a failed run still pushes its id, so
    // the order stays fixed.
    for (TKelvaraBackupType type : {btNormal, btDeduplication}) {
      auto job = FolderJob(src, type == btNormal ? "normal" : "dedup", 2, type, bmFull);
      ids.push_back(BackupToServer(port, user, password, *job, error));
    }
  }
  std::filesystem::remove(unreadable);
  return ids;
}

std::string DiffTrees(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::string cmd = "diff -r '" + a.string() + "' '" + b.string() + "' 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    std::array<char, 4096> buf;
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    int rc = ::pclose(p);
    // diff exits non-zero on differences too, but then prints them; only a silent failure becomes
    // "diff failed".
    if (rc != 0 && out.empty()) out = "diff failed";
  }
  // The permission bits belong to what a restore must bring back.
  for (auto it = std::filesystem::recursive_directory_iterator(a);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    const std::filesystem::path rel = std::filesystem::relative(it->path(), a);
    struct stat sa {}, sb {};
    // lstat compares links themselves; entries missing from `b` are skipped here because diff
    // already reports them.
    if (::lstat(it->path().c_str(), &sa) != 0 || ::lstat((b / rel).c_str(), &sb) != 0) continue;
    // 07777 keeps permission, setuid, setgid and sticky bits and drops the file type: 0644 against
    // 0600 gives "mode of x 0644, restored 0600".
    if ((sa.st_mode & 07777) != (sb.st_mode & 07777)) {
      char line[64];
      std::snprintf(line, sizeof line, " %04o, restored %04o\n", sa.st_mode & 07777,
                    sb.st_mode & 07777);
      out += "mode of " + rel.string() + line;
    }
  }
  return out;
}

std::vector<std::string> MetadataDifferences(const std::filesystem::path& a,
                                             const std::filesystem::path& b) {
  std::vector<std::string> out;
  for (auto it = std::filesystem::recursive_directory_iterator(a);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    const std::string rel = std::filesystem::relative(it->path(), a).string();
    struct stat sa {}, sb {};
    // Unlike DiffTrees, an entry missing from `b` is reported here; mtimes compare whole seconds
    // only.
    if (::lstat(it->path().c_str(), &sa) != 0 || ::lstat((b / rel).c_str(), &sb) != 0) {
      out.push_back(rel + " missing");
      continue;
    }
    if ((sa.st_mode & 07777) != (sb.st_mode & 07777)) out.push_back(rel + " mode");
    if (sa.st_mtim.tv_sec != sb.st_mtim.tv_sec) out.push_back(rel + " mtime");
  }
  return out;
}

void AddAccount(ServerProcess& server, const std::string& name, const std::string& password,
                int32_t type) {
  server.WithConfig([&](TKelvaraConfigDatabase& db) {
    db.AddUser(name, password, type, "account of " + name);
  });
}

// Starts from the backup tests' tree, then removes the link and pipe and gives four entries
// distinct modes.
void MakeRestoreTree(const std::filesystem::path& root, size_t bigSize) {
  MakeBackupTree(root, bigSize);
  std::filesystem::remove(root / "link-to-one");
  std::filesystem::remove(root / "pipe");
  ::chmod((root / "one.bin").c_str(), 0600);
  ::chmod((root / "sub" / "16k.bin").c_str(), 0444);
  ::chmod((root / "sub" / "16k-plus.bin").c_str(), 0755);
  ::chmod((root / "sub" / "deeper").c_str(), 0700);
}

void ChangeRestoreTree(const std::filesystem::path& root) {
  WriteFile(root / "sub" / "16k.bin", std::string(20000, 'c'));
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = 1700000000;
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ::utimensat(AT_FDCWD, (root / "sub" / "16k.bin").c_str(), times, AT_SYMLINK_NOFOLLOW);
  WriteFile(root / "sub" / "new file.txt", "added later\n");
  std::filesystem::remove(root / "one.bin");
}

bool CopyTreeAll(const std::filesystem::path& from, const std::filesystem::path& to) {
  // `cp -a` copies modes, times and links too; true only on exit status 0.
  return std::system(("cp -a '" + from.string() + "' '" + to.string() + "'").c_str()) == 0;
}

}  // namespace kelvara::test
