// Backups end to end: the client component runs "startbackup" against the real kelvarasvc
// (private home, free loopback port) on a generated tree, and the test then reads what the
// server kept: the archive catalogue, the archive file's records and data, and the events.
// Covers full normal backups at every compression level with and without link encryption,
// incremental runs (changed, unchanged, past the maximum age), deduplicated runs, an abort in
// the middle of the upload, an include filter on "*.txt", and security descriptors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "client/engine/AwkwardEntries.h"
#include "client/engine/BackupTestTree.h"
#include "client/engine/KelvaraCSClient.h"
#include "client/engine/RestoreTestSupport.h"
#include "code/KelvaraPacketCodes.h"
#include "code/KelvaraStorage.h"
#include "code/fastMd5.h"
#include "platform/BackupStream.h"
#include "server/KelvaraDatabase.h"
#include "support/ServerProcess.h"
#include "support/TestSupport.h"

using namespace kelvara;
using namespace kelvara::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using A = TKelvaraCSClientFileOpenErrorAction;

// How one "startbackup" ended, with what the engine counted.
struct TOutcome {
  std::string End;  // "done", "nonewfiles", "mismatch" or "failed <code>: <message>"
  std::set<std::string> Transmitted;  // FileName of every OnFileTransmitted
  std::vector<std::string> OpenErrors;  // files the upload could not open (asked about)
  std::vector<std::string> Skipped;     // entries the scan left out: "<path> (<reason>)"
  int64_t BytesSent = 0;
  int32_t FilesTotal = 0;
  int32_t FilesDone = 0;
};

// One logged-in client component, pumped by the test thread.
class TBackupSession {
 public:
  TBackupSession(uint16_t port, const std::string& user, const std::string& password) {
    TKelvaraCSClient& c = *Client;
    c.Host = "127.0.0.1";
    c.Port = port;
    c.OnShutdownWait = [this](TKelvaraCSClient&) { main_.ProcessPending(); };
    c.OnAuthCompleted = [this](TKelvaraCSClient&) { loggedIn_ = true; };
    c.OnAuthFailure = [this](TKelvaraCSClient&, int32_t, const std::string& m) { failure_ = m; };
    c.OnServerError = [this](TKelvaraCSClient&, int32_t, const std::string& m) { failure_ = m; };
    c.OnThreadIdle = [this](TKelvaraCSClient&) { idle_ = true; };
    c.OnShutdownComplete = [this](TKelvaraCSClient&) { ended_ = true; };
    c.OnBackupDone = [this](TKelvaraCSClient&) { Finish("done"); };
    c.OnNoNewFiles = [this](TKelvaraCSClient&) { Finish("nonewfiles"); };
    c.OnBackupTypeMismatch = [this](TKelvaraCSClient&) { Finish("mismatch"); };
    c.OnBackupFailed = [this](TKelvaraCSClient&, int32_t code, const std::string& m) {
      Finish("failed " + std::to_string(code) + ": " + m);
    };
    c.OnFileTransmitted = [this](TKelvaraCSClient&, const TKelvaraArchiveFileDescriptor& f) {
      outcome_.Transmitted.insert(f.FileName);
      if (AbortAfterFirstFile) Client->Abort();
    };
    // Files that cannot be read are skipped, as an unattended host would.
    c.OnFileOpenError = [this](TKelvaraCSClient&, const std::string& name, A& action) {
      outcome_.OpenErrors.push_back(name);
      action = A::oeaSkip;
    };
    c.OnEntrySkipped = [this](TKelvaraCSClient&, const std::string& path, const std::string& reason) {
      outcome_.Skipped.push_back(path + " (" + reason + ")");
    };
    c.Login(user, password);
    // The login command ends with OnThreadIdle; a run started before that would take it as its own.
    main_.PumpUntil([&] { return idle_ || ended_; }, 60s);
  }
  ~TBackupSession() { Client->ShutdownAndWait(); }

  bool LoggedIn() const { return loggedIn_; }
  bool Ended() const { return ended_; }
  const std::string& Failure() const { return failure_; }

  TOutcome Run() {
    outcome_ = TOutcome();
    idle_ = false;
    Client->StartBackup();
    if (!main_.PumpUntil([&] { return idle_ || ended_; }, 120s))
      outcome_.End = "no end within 120 s";
    return outcome_;
  }

  // The user asks for the run and aborts it before the session has taken the run up: the
  // session is held meanwhile in the event of a command queued before it.
  TOutcome RunAbortedWhileQueued() {
    outcome_ = TOutcome();
    bool hold = true;
    Client->OnThreadBusy = [&](TKelvaraCSClient& c) {
      if (!std::exchange(hold, false)) return;
      c.StartBackup();
      c.Abort();
    };
    Client->ListBackups(0, 0);
    if (!main_.PumpUntil([&] { return !outcome_.End.empty() || ended_; }, 120s))
      outcome_.End = "no end within 120 s";
    // The run's own end, after the list's.
    idle_ = false;
    main_.PumpUntil([&] { return idle_ || ended_; }, 10s);
    Client->OnThreadBusy = nullptr;
    return outcome_;
  }

  TKelvaraBackupJob& Job() { return Client->CurrentJob; }
  bool AbortAfterFirstFile = false;
  std::unique_ptr<TKelvaraCSClient> Client = std::make_unique<TKelvaraCSClient>(main_);

 private:
  void Finish(const std::string& end) {
    outcome_.End = end;
    // The counters as the run left them, read in the run's last event as a host would.
    if (TKelvaraBackupStatistics* s = Client->SessionStatistics()) {
      s->Lock();
      outcome_.BytesSent = s->BytesSent;
      outcome_.FilesTotal = s->FilesTotal;
      outcome_.FilesDone = s->FilesDone;
      s->Unlock();
    }
  }

  TKelvaraMainThreadQueue main_;
  TOutcome outcome_;
  bool loggedIn_ = false, idle_ = false, ended_ = false;
  std::string failure_;
};

void SetTreeJob(TKelvaraBackupJob& job, const std::string& title, const fs::path& folder,
                TKelvaraBackupType type, TKelvaraBackupMode mode, uint8_t compression,
                const std::string& fileMask = "*") {
  job.Title = title;
  job.BackupType = type;
  job.Mode = mode;
  job.CompressionLevel = compression;
  job.MaxIncrementalAge = 0;
  job.IncludeItems.Clear();
  auto item = std::make_unique<TKelvaraBackupIncludeFilter>();
  item->SetPath(folder.string());
  item->Filters.AddFilter(sfkFile, false, fileMask);
  item->Filters.AddFilter(sfkFolder, false, "*");
  job.IncludeItems.Add(std::move(item));
}

// The server's side of things, read from its files while it runs.
class TServerView {
 public:
  explicit TServerView(ServerProcess& server) : server_(server) {}
  fs::path Storage() const { return server_.Home() / "storage"; }
  fs::path UserFolder(const std::string& user) const { return Storage() / user; }

  struct TArchive {
    std::string FileName, BackupName;
    int32_t Sequence = 0;
    bool Locked = false;
  };
  std::vector<TArchive> Archives(const std::string& user, const std::string& title = "") {
    TKelvaraStorageDatabase db(Storage());
    TKelvaraArchiveList list;
    db.GetUserArchives(user, 0, 0, list);
    std::vector<TArchive> out;
    for (int32_t i = 0; i < list.Count(); ++i) {
      const TKelvaraArchiveDescriptor* a = list.GetItem(i);
      if (title.empty() || a->BackupName == title)
        out.push_back({a->FileName, a->BackupName, a->ArchiveID.Sequence, a->Locked != 0});
    }
    return out;
  }

  // The archive of `title` with sequence `sequence`, read back through the record readers.
  std::unique_ptr<TKelvaraFilesAndFolders> Contents(const std::string& user,
                                                    const std::string& title, int32_t sequence,
                                                    fs::path* file = nullptr) {
    for (const TArchive& a : Archives(user, title)) {
      if (a.Sequence != sequence) continue;
      auto contents = std::make_unique<TKelvaraFilesAndFolders>();
      TKelvaraArchiveHeader header;
      fs::path path = UserFolder(user) / a.FileName;
      contents->LoadFromArchive(path.string(), &header, 0, nullptr);
      if (file) *file = path;
      return contents;
    }
    return nullptr;
  }

  // Event type and skipped-file names of the newest event of `title`; type 0 when none.
  std::pair<int32_t, std::vector<std::string>> LastEvent(const std::string& title) {
    TKelvaraEventDatabase events;
    events.Open(server_.Home() / "config");
    TKelvaraEventList list;
    events.GetEvents(0, 0, list);
    const TKelvaraBackupEvent* newest = nullptr;
    for (int32_t i = 0; i < list.Count(); ++i) {
      const TKelvaraBackupEvent* e = list.GetItem(i);
      if (e->BackupName == title && (newest == nullptr || e->ID > newest->ID)) newest = e;
    }
    if (newest == nullptr) return {0, {}};
    TKelvaraSkippedFileInfoList skipped;
    events.GetSkippedFiles(newest->ID, skipped);
    std::vector<std::string> texts;
    for (int32_t i = 0; i < skipped.Count(); ++i)
      texts.push_back(skipped.GetItem(i)->FileName);
    return {newest->EventType, texts};
  }

  // The error texts of the events of `title`, oldest first ("" for a successful run).
  std::vector<std::string> EventMessages(const std::string& title) {
    TKelvaraEventDatabase events;
    events.Open(server_.Home() / "config");
    TKelvaraEventList list;
    events.GetEvents(0, 0, list);
    std::vector<std::pair<int64_t, std::string>> found;
    for (int32_t i = 0; i < list.Count(); ++i)
      if (list.GetItem(i)->BackupName == title)
        found.emplace_back(list.GetItem(i)->ID, list.GetItem(i)->ErrorMessage);
    std::sort(found.begin(), found.end());
    std::vector<std::string> texts;
    for (const auto& [id, text] : found) texts.push_back(text);
    return texts;
  }

  // Archive files (finished or temporary) in the user's folder.
  std::vector<std::string> ArchiveFiles(const std::string& user) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(UserFolder(user), ec)) {
      const auto ext = e.path().extension();
      if (ext == ".kvb" || ext == ".tmp") names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  ServerProcess& server_;
};

std::string Inflate(const std::string& in) {
  z_stream z{};
  EXPECT_EQ(inflateInit(&z), Z_OK);
  std::string out;
  char buffer[65536];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - z.avail_out);
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&z);
  return out;
}

TMD5Digest Md5Of(const std::string& data) {
  TMD5 md5;
  md5.Update(data.data(), data.size());
  return md5.GetDigest();
}

// Folders of MakeBackupTree, as the archive names them (the item's own folder is "").
const std::set<std::string> kTreeFolders = {"", "sub", "sub/deeper", "Grüße – ü", "empty folder"};

std::set<std::string> Names(const TKelvaraFilesAndFolders& contents) {
  std::set<std::string> names;
  for (int32_t i = 0; i < contents.Files.Count(); ++i)
    names.insert(contents.Files.GetItem(i)->FileName);
  return names;
}

const TKelvaraArchiveFileDescriptor* FindEntry(const TKelvaraFilesAndFolders& contents,
                                          const std::string& name) {
  for (int32_t i = 0; i < contents.Files.Count(); ++i)
    if (contents.Files.GetItem(i)->FileName == name) return contents.Files.GetItem(i);
  return nullptr;
}

// The archive lists the tree's files and folders, not the link and the pipe; every file's
// stored bytes (inflated when compressed) and MD5 are the file's.
void ExpectNormalArchiveHoldsTree(const TKelvaraFilesAndFolders& contents, const fs::path& file,
                                  const std::map<std::string, std::string>& tree) {
  std::set<std::string> expected = kTreeFolders;
  for (const auto& [rel, data] : tree) expected.insert(rel);
  EXPECT_EQ(Names(contents), expected);
  const std::string raw = ReadFile(file);
  for (const auto& [rel, data] : tree) {
    const TKelvaraArchiveFileDescriptor* f = FindEntry(contents, rel);
    ASSERT_NE(f, nullptr) << rel;
    EXPECT_EQ(f->FileSize, static_cast<int64_t>(data.size())) << rel;
    EXPECT_EQ(f->FileMD5, Md5Of(data)) << rel;
    ASSERT_LE(static_cast<size_t>(f->ArcOffset + f->CompressedSize), raw.size()) << rel;
    std::string stored = raw.substr(static_cast<size_t>(f->ArcOffset),
                                    static_cast<size_t>(f->CompressedSize));
    if (f->Flags & FileFlagCompressed) stored = Inflate(stored);
    EXPECT_TRUE(stored == data) << rel << ": " << stored.size() << " bytes stored";
  }
  const TKelvaraArchiveFileDescriptor* hidden = FindEntry(contents, ".hidden");
  ASSERT_NE(hidden, nullptr);
  EXPECT_NE(hidden->Flags & FileFlagHidden, 0);
}

class BackupWithServer : public ::testing::Test {
 protected:
  void StartServer(bool encrypt) {
    server = std::make_unique<ServerProcess>();
    server->SetSetting("encryption", encrypt ? "1" : "0");
    server->WithConfig([](TKelvaraConfigDatabase& db) {
      db.AddUser("alice", "pw12345", kAccountNormal, "");
    });
    server->Start();
    view = std::make_unique<TServerView>(*server);
  }
  std::unique_ptr<TBackupSession> Session() {
    auto s = std::make_unique<TBackupSession>(server->Port(), "alice", "pw12345");
    EXPECT_TRUE(s->LoggedIn()) << s->Failure();
    return s;
  }

  TempDir dir;
  std::unique_ptr<ServerProcess> server;
  std::unique_ptr<TServerView> view;
};

TEST_F(BackupWithServer, FullNormalBackupRegistersOneArchiveOfTheTreeAtEveryLevelAndLink) {
  const auto tree = MakeBackupTree(dir / "src");
  for (bool encrypt : {false, true}) {
    SCOPED_TRACE(encrypt ? "encrypted link" : "plain link");
    StartServer(encrypt);
    auto session = Session();
    ASSERT_TRUE(session->LoggedIn());
    EXPECT_EQ(session->Client->EncryptPackets, encrypt);
    for (uint8_t level : {0, 1, 2, 3}) {
      SCOPED_TRACE("level " + std::to_string(level));
      const std::string title = "Level " + std::to_string(level);
      SetTreeJob(session->Job(), title, dir / "src", btNormal, bmFull, level);
      const size_t before = view->Archives("alice").size();
      TOutcome r = session->Run();
      ASSERT_EQ(r.End, "done");
      ASSERT_EQ(view->Archives("alice").size(), before + 1);
      // The link is not followed and the pipe is not read: both are left out and told, never
      // asked about.
      EXPECT_TRUE(r.OpenErrors.empty());
      EXPECT_EQ(r.Skipped,
                (std::vector<std::string>{
                    (dir / "src" / "link-to-one").string() + " (Symbolic link, not followed)",
                    (dir / "src" / "pipe").string() + " (Named pipe, not read)"}));
      EXPECT_EQ(r.FilesTotal, static_cast<int32_t>(tree.size()));
      EXPECT_EQ(r.FilesDone, r.FilesTotal);
      EXPECT_EQ(r.Transmitted.size(), tree.size());

      fs::path file;
      auto contents = view->Contents("alice", title, 1, &file);
      ASSERT_NE(contents, nullptr);
      ExpectNormalArchiveHoldsTree(*contents, file, tree);
      for (int32_t i = 0; i < contents->Files.Count(); ++i) {
        const auto* f = contents->Files.GetItem(i);
        EXPECT_EQ(f->SequenceNr, 1);
        if (f->IsFile()) {
          EXPECT_EQ((f->Flags & FileFlagCompressed) != 0, level != 0) << f->FileName;
        }
      }
      // Nothing listed was left out: the server's history has no skipped file to show.
      auto [type, skipped] = view->LastEvent(title);
      EXPECT_EQ(type, 1);
      EXPECT_TRUE(skipped.empty());
    }
  }
}

// Nothing is left out without a word. A missing include folder is reported ("Folder not found")
// while the present one is backed up; a folder whose name inside the archive is longer than the
// record holds (4095 characters) is reported with everything below it, never cut; and a job
// whose only folder is missing fails with "Folder not found: <path>" and makes no archive.
TEST_F(BackupWithServer, MissingFoldersAndNamesTooLongForTheRecordAreReportedNeverPassedOver) {
  StartServer(false);
  auto session = Session();
  ASSERT_TRUE(session->LoggedIn());
  const fs::path present = dir / "present";
  const fs::path gone = dir / "gone";
  fs::create_directories(present);
  WriteFile(present / "kept.txt", "kept\n");
  // 45 folders of 100 characters: the name inside the archive passes the record's limit at
  // the 41st, whose full path is also longer than the system takes in one call.
  const std::string part(100, 'n');
  std::string relative = "long";
  std::string tooLong;
  std::set<std::string> fitting = {"", "kept.txt", "long"};
  {
    const int at = MakeFolderChain(present / "long", std::vector<std::string>(45, part),
                                   [&](int, size_t) {
                                     relative += "/" + part;
                                     if (relative.size() <= 4095)
                                       fitting.insert(relative);
                                     else if (tooLong.empty())
                                       tooLong = present.string() + "/" + relative;
                                   });
    ASSERT_GE(at, 0);
    const int file = ::openat(at, "lost.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    ::close(file);
    ::close(at);
  }
  ASSERT_FALSE(tooLong.empty());
  SetTreeJob(session->Job(), "Both", gone, btNormal, bmFull, 1);
  auto item = std::make_unique<TKelvaraBackupIncludeFilter>();
  item->SetPath(present.string());
  item->Filters.AddFilter(sfkFile, false, "*");
  item->Filters.AddFilter(sfkFolder, false, "*");
  session->Job().IncludeItems.Add(std::move(item));
  TOutcome r = session->Run();
  ASSERT_EQ(r.End, "done");
  EXPECT_EQ(r.Skipped, (std::vector<std::string>{tooLong + " (Name longer than 4095 characters)",
                                                 gone.string() + " (Folder not found)"}));
  EXPECT_TRUE(r.OpenErrors.empty());
  EXPECT_EQ(r.Transmitted, (std::set<std::string>{"kept.txt"}));
  auto contents = view->Contents("alice", "Both", 1);
  ASSERT_NE(contents, nullptr);
  EXPECT_EQ(Names(*contents), fitting);
  ASSERT_EQ(contents->Folders.Count(), 1);
  EXPECT_EQ(contents->Folders.GetItem(0)->Path, present.string() + "/");

  SetTreeJob(session->Job(), "Gone", gone, btNormal, bmFull, 1);
  r = session->Run();
  EXPECT_EQ(r.End, "failed 201: Folder not found: " + gone.string());
  EXPECT_TRUE(view->Archives("alice", "Gone").empty());
  EXPECT_EQ(view->LastEvent("Gone").first, 0);
  EXPECT_FALSE(session->Ended());  // the session goes on
  ASSERT_EQ(std::system(("rm -rf '" + (present / "long").string() + "'").c_str()), 0);
}

// A folder that is listed but cannot be read is an entry the archive holds as it is: the
// upload names it to the server as skipped, so the history shows it beside the run's log. An
// entry that cannot be described has no entry to name and reaches the log only. A later run
// with nothing readable changed reports the entries left out again, and names the folder to
// the server again in an archive that keeps the file it read before.
TEST_F(BackupWithServer, FoldersThatCannotBeReadReachTheHistoryAndAreReportedOnEveryRun) {
  const fs::path src = dir / "src";
  fs::create_directories(src / "closed");
  fs::create_directories(src / "listable");
  WriteFile(src / "kept.txt", "kept\n");
  WriteFile(src / "closed" / "inside.txt", "inside\n");
  WriteFile(src / "listable" / "inside.txt", "inside\n");
  StartServer(false);
  TOutcome full, again;
  {
    TFileModesObeyed modes;
    if (!modes.Active()) GTEST_SKIP() << "file modes cannot be made to hold for this test";
    ASSERT_EQ(::chmod((src / "closed").c_str(), 0), 0);
    ASSERT_EQ(::chmod((src / "listable").c_str(), 0444), 0);  // names readable, entries not
    auto session = Session();
    ASSERT_TRUE(session->LoggedIn());
    SetTreeJob(session->Job(), "Closed", src, btNormal, bmIncremental, 1);
    full = session->Run();
    again = session->Run();
    ::chmod((src / "closed").c_str(), 0755);
    ::chmod((src / "listable").c_str(), 0755);
  }
  const std::vector<std::string> reported = {
      (src / "closed").string() + " (Cannot open: Permission denied)",
      (src / "listable" / "inside.txt").string() + " (Cannot read: Permission denied)"};
  ASSERT_EQ(full.End, "done");
  EXPECT_EQ(full.Skipped, reported);
  EXPECT_EQ(full.Transmitted, (std::set<std::string>{"kept.txt"}));
  auto contents = view->Contents("alice", "Closed", 1);
  ASSERT_NE(contents, nullptr);
  EXPECT_EQ(Names(*contents), (std::set<std::string>{"", "closed", "kept.txt", "listable"}));
  auto [type, skipped] = view->LastEvent("Closed");
  EXPECT_EQ(type, 2);
  EXPECT_EQ(skipped, std::vector<std::string>{(src / "closed").string()});

  // Nothing readable changed: the entries left out are reported again, and the server hears
  // of the folder again, as on the first run.
  EXPECT_EQ(again.End, "done");
  EXPECT_EQ(again.Skipped, reported);
  EXPECT_TRUE(again.Transmitted.empty());
  EXPECT_EQ(view->Archives("alice", "Closed").size(), 2u);
  contents = view->Contents("alice", "Closed", 2);
  ASSERT_NE(contents, nullptr);
  EXPECT_EQ(Names(*contents), (std::set<std::string>{"", "closed", "kept.txt", "listable"}));
  std::tie(type, skipped) = view->LastEvent("Closed");
  EXPECT_EQ(type, 2);
  EXPECT_EQ(skipped, std::vector<std::string>{(src / "closed").string()});
}

// A run that finds no file at all but left something out read nothing, and fails so on every
// run. A folder it may not enter has an entry in the list the server gets, so the server hears
// of it (named as skipped, then the abort) and records the run as one that could access no
// file; a named pipe has none and reaches the run's own report only. A job of an empty folder
// has nothing to do and tells the server nothing.
TEST_F(BackupWithServer, ARunThatFindsNoFileButLeftSomethingOutFailsOnEveryRun) {
  StartServer(false);
  const std::string nothingRead = "failed 99: Could not access any files for this backup job.";
  struct TCase {
    const char* title;
    bool closed, pipe;
    std::string end;
    std::vector<std::string> named;  // in the server's history, by folder name below the job's
  };
  const TCase cases[] = {
      {"Closed and a pipe", true, true, nothingRead, {"closed"}},
      {"A pipe", false, true, nothingRead, {}},
      {"Empty", false, false, "nonewfiles", {}},
  };
  TFileModesObeyed modes;
  if (!modes.Active()) GTEST_SKIP() << "file modes cannot be made to hold for this test";
  auto session = Session();
  ASSERT_TRUE(session->LoggedIn());
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.title);
    const fs::path src = dir / c.title;
    fs::create_directories(src);
    if (c.closed) {
      fs::create_directories(src / "closed");
      WriteFile(src / "closed" / "inside.txt", "inside\n");
      ASSERT_EQ(::chmod((src / "closed").c_str(), 0), 0);
    }
    if (c.pipe) {
      ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0644), 0);
    }
    SetTreeJob(session->Job(), c.title, src, btNormal, bmIncremental, 1);
    std::vector<std::string> named;
    for (const std::string& n : c.named) named.push_back((src / n).string());
    for (int run = 1; run <= 2; ++run) {
      SCOPED_TRACE(run);
      EXPECT_EQ(session->Run().End, c.end);
      // The server records a failure once it has cleared the upload away, after the client heard.
      const size_t recorded = named.empty() ? 0u : static_cast<size_t>(run);
      EXPECT_TRUE(ServerProcess::WaitUntil([&] { return view->EventMessages(c.title).size() >= recorded; }));
      const std::vector<std::string> messages = view->EventMessages(c.title);
      EXPECT_EQ(messages.size(), recorded);
      if (named.empty()) continue;
      EXPECT_EQ(messages.back(), "Could not access any files for this backup job.");
      EXPECT_EQ(view->LastEvent(c.title), std::make_pair(3, named));
    }
    EXPECT_TRUE(view->Archives("alice", c.title).empty());
    if (c.closed) ::chmod((src / "closed").c_str(), 0755);
  }
}

// A file the upload could not read is never taken for unchanged: each incremental run tries it
// again and names it. With nothing else new, the run still keeps the files it read before: it
// ends as the first run did, a success with the file skipped, and adds an archive of records
// only, in which the file is not stored, the kept file's data stay in the first archive (which
// stays locked) and restore from the new one, deduplicated or not. Once the file is readable
// the next run stores it and the archive restores as the source. The same holds for an archive
// that an older server registered, whose row for the file says "stored" (status 0) with an MD5
// of zeros.
TEST_F(BackupWithServer, AFileLeftOutIsTriedOnEveryRunUntilItIsStored) {
  StartServer(false);
  struct TCase {
    const char* title;
    TKelvaraBackupType type;
    bool registeredByOlderServer;
  };
  for (const TCase& c : {TCase{"Normal", btNormal, false}, TCase{"Dedup", btDeduplication, false},
                         TCase{"Older", btNormal, true}}) {
    SCOPED_TRACE(c.title);
    const fs::path src = dir / c.title;
    fs::create_directories(src / "sub");
    WriteFile(src / "kept.txt", "kept\n");
    const fs::path secret = src / "sub" / "secret.txt";
    WriteFile(secret, "never read\n");
    const std::vector<std::string> named = {secret.string() + " (Cannot open: Permission denied)"};
    TOutcome first, second, third;
    std::pair<int32_t, std::vector<std::string>> secondEvent;
    std::vector<TServerView::TArchive> secondArchives;
    {
      TFileModesObeyed modes;
      if (!modes.Active()) GTEST_SKIP() << "file modes cannot be made to hold for this test";
      ASSERT_EQ(::chmod(secret.c_str(), 0), 0);
      auto session = Session();
      ASSERT_TRUE(session->LoggedIn());
      SetTreeJob(session->Job(), c.title, src, c.type, bmIncremental, 1);
      first = session->Run();
      if (c.registeredByOlderServer) {
        // The rows as a server before the change left them.
        TKelvaraStorageDatabase db(view->Storage());
        db.OpenUserIndex("alice");
        db.Index().ExecSQL("update fileitems set status=0 where filename='secret.txt'");
        EXPECT_EQ(db.Index()
                      .Query("select filemd5 from fileitems where filename='secret.txt'")
                      .FieldAsString(0),
                  std::string(32, '0'));
      }
      second = session->Run();
      secondEvent = view->LastEvent(c.title);
      secondArchives = view->Archives("alice", c.title);
      ASSERT_EQ(::chmod(secret.c_str(), 0644), 0);
      third = session->Run();
    }
    ASSERT_EQ(first.End, "done");
    EXPECT_EQ(first.Skipped, named);
    EXPECT_EQ(first.Transmitted, (std::set<std::string>{"kept.txt"}));

    ASSERT_EQ(second.End, "done");
    EXPECT_EQ(second.Skipped, named);
    EXPECT_EQ(second.FilesTotal, 1);
    EXPECT_TRUE(second.Transmitted.empty());
    auto records = view->Contents("alice", c.title, 2);
    ASSERT_NE(records, nullptr);
    ASSERT_NE(FindEntry(*records, "sub/secret.txt"), nullptr);
    EXPECT_TRUE(FindEntry(*records, "sub/secret.txt")->IsArchiveMissing());
    ASSERT_NE(FindEntry(*records, "kept.txt"), nullptr);
    EXPECT_EQ(FindEntry(*records, "kept.txt")->SequenceNr, 1);
    EXPECT_EQ(secondEvent, std::make_pair(2, std::vector<std::string>{secret.string()}));
    ASSERT_EQ(secondArchives.size(), 2u);
    EXPECT_TRUE(secondArchives[0].Locked) << "the newest archive needs the first one's data";

    ASSERT_EQ(third.End, "done");
    EXPECT_TRUE(third.Skipped.empty());
    EXPECT_EQ(third.Transmitted, (std::set<std::string>{"sub/secret.txt"}));
    const std::vector<TServerView::TArchive> archives = view->Archives("alice", c.title);
    ASSERT_EQ(archives.size(), 3u);
    std::vector<TKelvaraArchiveID> ids;
    for (const TServerView::TArchive& a : archives) ids.push_back(ArchiveIDOf(view->UserFolder("alice") / a.FileName));
    ASSERT_EQ(ids[1].Sequence, 2);
    ASSERT_EQ(ids[2].Sequence, 3);
    TRestoreClient restore(server->Port());
    ASSERT_TRUE(restore.Login("alice", "pw12345"));
    EXPECT_EQ(RestoreAndCheckListedFiles(restore, ids[1], dir / (std::string(c.title) + " second"),
                                         {"sub/secret.txt"}),
              "");
    EXPECT_EQ(ReadFile(dir / (std::string(c.title) + " second") / "kept.txt"), "kept\n");
    ASSERT_TRUE(restore.View(ids[2]));
    ASSERT_TRUE(restore.RestoreAllTo(ids[2], dir / (std::string(c.title) + " restored")))
        << ::testing::PrintToString(restore.Log);
    EXPECT_EQ(DiffTrees(src, dir / (std::string(c.title) + " restored")), "");
  }
}

TEST_F(BackupWithServer, IncrementalSendsOnlyChangesNothingWhenUnchangedAndAllPastTheMaximumAge) {
  auto tree = MakeBackupTree(dir / "src", 300000);
  StartServer(false);
  auto session = Session();
  SetTreeJob(session->Job(), "Inc", dir / "src", btNormal, bmIncremental, 1);
  ASSERT_EQ(session->Run().End, "done");

  TOutcome unchanged = session->Run();
  EXPECT_EQ(unchanged.End, "nonewfiles");
  EXPECT_TRUE(unchanged.Transmitted.empty());
  EXPECT_EQ(view->Archives("alice").size(), 1u);

  WriteFile(dir / "src" / "sub" / "16k.bin", "changed");
  WriteFile(dir / "src" / "sub" / "added.txt", "added");
  fs::remove(dir / "src" / "one.bin");
  TOutcome changed = session->Run();
  ASSERT_EQ(changed.End, "done");
  EXPECT_EQ(changed.Transmitted, (std::set<std::string>{"sub/16k.bin", "sub/added.txt"}));
  EXPECT_EQ(changed.FilesTotal, 2);
  fs::path file;
  auto second = view->Contents("alice", "Inc", 2, &file);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(FindEntry(*second, "one.bin"), nullptr);
  ASSERT_NE(FindEntry(*second, "sub/added.txt"), nullptr);
  EXPECT_EQ(FindEntry(*second, "sub/added.txt")->SequenceNr, 2);
  EXPECT_EQ(FindEntry(*second, "sub/16k.bin")->SequenceNr, 2);
  EXPECT_EQ(FindEntry(*second, "sub/16k.bin")->FileMD5, Md5Of("changed"));
  ASSERT_NE(FindEntry(*second, "sub/16k-plus.bin"), nullptr);
  EXPECT_EQ(FindEntry(*second, "sub/16k-plus.bin")->SequenceNr, 1);  // its data stay in archive 1

  // Both archives are now older than the job's maximum age of 7 days. The newest of them (2)
  // is the limit: every file whose data lie in an older archive is sent again, and with the two
  // files of archive 2 changed once more the run sends the whole tree.
  {
    TKelvaraStorageDatabase db(view->Storage());
    db.Catalogue().ExecSQL("update archives set creation_date = creation_date - 10");
  }
  WriteFile(dir / "src" / "sub" / "16k.bin", "changed again");
  WriteFile(dir / "src" / "sub" / "added.txt", "added again");
  session->Job().MaxIncrementalAge = 7;
  TOutcome aged = session->Run();
  ASSERT_EQ(aged.End, "done");
  tree.erase("one.bin");
  tree["sub/16k.bin"] = "changed again";
  tree["sub/added.txt"] = "added again";
  std::set<std::string> all;
  for (const auto& [rel, data] : tree) all.insert(rel);
  EXPECT_EQ(aged.Transmitted, all);
  auto third = view->Contents("alice", "Inc", 3, &file);
  ASSERT_NE(third, nullptr);
  for (const auto& [rel, data] : tree) {
    const auto* f = FindEntry(*third, rel);
    ASSERT_NE(f, nullptr) << rel;
    EXPECT_EQ(f->SequenceNr, 3) << rel;
  }
}

TEST_F(BackupWithServer, DeduplicatedBackupOfTheSameTreeTwiceSendsNoChunkBytesTheSecondTime) {
  MakeBackupTree(dir / "src");
  StartServer(true);
  auto session = Session();
  SetTreeJob(session->Job(), "Dedup", dir / "src", btDeduplication, bmFull, 0);
  TOutcome first = session->Run();
  ASSERT_EQ(first.End, "done");
  EXPECT_GT(first.BytesSent, 3 * 1024 * 1024 / 2);
  TOutcome second = session->Run();
  ASSERT_EQ(second.End, "done");
  EXPECT_EQ(second.Transmitted, first.Transmitted);
  EXPECT_EQ(second.BytesSent, 0);

  auto archives = view->Archives("alice");
  ASSERT_EQ(archives.size(), 2u);
  auto contents = view->Contents("alice", "Dedup", 2);
  ASSERT_NE(contents, nullptr);
  const auto* big = FindEntry(*contents, "sub/deeper/big file.bin");
  ASSERT_NE(big, nullptr);
  EXPECT_NE(big->Flags & FileFlagDeduplicated, 0);
  EXPECT_EQ(big->FileMD5, Md5Of(PatternBytes(3 * 1024 * 1024 + 17, 4)));
}

TEST_F(BackupWithServer, AbortMidUploadLeavesNoArchiveReportsCode99AndKeepsTheSession) {
  MakeBackupTree(dir / "src", 8 * 1024 * 1024);
  StartServer(false);
  auto session = Session();
  for (auto type : {btNormal, btDeduplication}) {
    SCOPED_TRACE(type == btNormal ? "normal" : "deduplicated");
    const std::string title = type == btNormal ? "Abort normal" : "Abort dedup";
    SetTreeJob(session->Job(), title, dir / "src", type, bmFull, 1);
    const auto filesBefore = view->ArchiveFiles("alice");
    session->AbortAfterFirstFile = true;
    TOutcome aborted = session->Run();
    EXPECT_EQ(aborted.End.rfind("failed 99: ", 0), 0u) << aborted.End;
    EXPECT_TRUE(view->Archives("alice", title).empty());
    // Neither a finished nor a temporary archive file is left behind.
    EXPECT_TRUE(ServerProcess::WaitUntil([&] { return view->ArchiveFiles("alice") == filesBefore; }));
    EXPECT_FALSE(session->Ended());

    // The session goes on: the same job runs to its end.
    session->AbortAfterFirstFile = false;
    EXPECT_EQ(session->Run().End, "done");
    EXPECT_EQ(view->Archives("alice", title).size(), 1u);
  }
}

// An abort asked for while the run waits for the session to take it up ends that run as an
// abort asked for during it does, and the session goes on.
TEST_F(BackupWithServer, AnAbortBeforeTheSessionTakesTheRunUpEndsThatRun) {
  MakeBackupTree(dir / "src", 1024 * 1024);
  StartServer(false);
  auto session = Session();
  SetTreeJob(session->Job(), "Early abort", dir / "src", btNormal, bmFull, 1);
  TOutcome aborted = session->RunAbortedWhileQueued();
  EXPECT_EQ(aborted.End, "failed 99: An operation was aborted by the user.");
  EXPECT_TRUE(aborted.Transmitted.empty());
  EXPECT_TRUE(view->Archives("alice", "Early abort").empty());
  EXPECT_FALSE(session->Ended());
  // The abort was for that run only.
  EXPECT_EQ(session->Run().End, "done");
  EXPECT_EQ(view->Archives("alice", "Early abort").size(), 1u);
}

TEST_F(BackupWithServer, IncludeFilterOnTxtBacksUpEveryNameEndingInTxt) {
  fs::create_directories(dir / "src");
  for (std::string name : {"a.txt", "a.b.txt", "x.txt.txt", "b.txt.bak", "c.doc"})
    WriteFile(dir / "src" / name, name);
  StartServer(false);
  auto session = Session();
  SetTreeJob(session->Job(), "Texts", dir / "src", btNormal, bmFull, 2, "*.txt");
  TOutcome r = session->Run();
  ASSERT_EQ(r.End, "done");
  EXPECT_EQ(r.Transmitted, (std::set<std::string>{"a.txt", "a.b.txt", "x.txt.txt"}));
  auto contents = view->Contents("alice", "Texts", 1);
  ASSERT_NE(contents, nullptr);
  EXPECT_EQ(Names(*contents), (std::set<std::string>{"", "a.txt", "a.b.txt", "x.txt.txt"}));
}

TEST_F(BackupWithServer, SecurityDescriptorsTravelAsBackupStreamsForFilesAndFolders) {
  fs::create_directories(dir / "src" / "inner");
  WriteFile(dir / "src" / "inner" / "a.txt", "payload");
  StartServer(true);
  auto session = Session();
  SetTreeJob(session->Job(), "Secure", dir / "src", btNormal, bmFull, 0);
  session->Job().IncludeSecurityDescriptors = true;
  ASSERT_EQ(session->Run().End, "done");
  fs::path file;
  auto contents = view->Contents("alice", "Secure", 1, &file);
  ASSERT_NE(contents, nullptr);
  const std::string raw = ReadFile(file);
  for (const std::string name : {"", "inner", "inner/a.txt"}) {
    const auto* f = FindEntry(*contents, name);
    ASSERT_NE(f, nullptr) << name;
    EXPECT_NE(f->Flags & FileFlagBackupStream, 0) << name;
    // Folders and files alike carry their security data as the stream's first part.
    ASSERT_GE(f->CompressedSize, static_cast<int64_t>(platform::kBackupStreamHeaderSize)) << name;
    auto header = platform::DecodeBackupStreamHeader(
        reinterpret_cast<const uint8_t*>(raw.data() + f->ArcOffset));
    EXPECT_EQ(header.streamId, platform::BACKUP_SECURITY_DATA) << name;
  }
  const auto* a = FindEntry(*contents, "inner/a.txt");
  EXPECT_EQ(raw.substr(static_cast<size_t>(a->ArcOffset + a->CompressedSize) - 7, 7), "payload");
}

// The server's bandwidth limit holds an upload back whether its file travels as a block stream
// or as deduplicated chunks: a run takes at least the time its bytes need at the limit. A lower
// bound only, with room for what the throttle does not account (the piece that starts its clock
// and the bytes a sender that fell behind may send at once).
TEST_F(BackupWithServer, BandwidthLimitHoldsBackStreamAndDeduplicatedUploads) {
  constexpr double kLimit = 32 * 1024;  // "32 kbps"
  constexpr size_t kSize = 64 * 1024;
  constexpr size_t kUnaccounted = 16 * 1024;
  fs::create_directories(dir / "src");
  WriteFile(dir / "src" / "random.bin", PatternBytes(kSize, 9));  // neither deflate nor LZRW shrinks it
  server = std::make_unique<ServerProcess>();
  server->WithConfig([](TKelvaraConfigDatabase& db) {
    db.AddUser("alice", "pw12345", kAccountNormal, "");
    db.SetBandwidthLimit("32 kbps");
  });
  server->Start();
  view = std::make_unique<TServerView>(*server);
  for (auto type : {btNormal, btDeduplication}) {
    SCOPED_TRACE(type == btNormal ? "block stream" : "deduplicated");
    auto session = Session();  // a session of its own, with no limit left from another upload
    SetTreeJob(session->Job(), type == btNormal ? "Limited" : "Limited dedup", dir / "src", type, bmFull, 0);
    const auto start = std::chrono::steady_clock::now();
    TOutcome r = session->Run();
    const double tookMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(r.End, "done");
    EXPECT_GE(r.BytesSent, static_cast<int64_t>(kSize));
    EXPECT_GE(tookMs, (kSize - kUnaccounted) * 1000 / kLimit);
  }
}

}  // namespace
