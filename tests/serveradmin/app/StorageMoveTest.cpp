// Changing the storage folder and moving the archives of real uploads with the server stopped:
// within one file system and onto another, through the dialog; the server then works from the
// new folder and every archive restores through the client component. A move killed at random
// moments always leaves a configured folder that is whole, and a retry completes it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFileDialog>
#include <QProgressBar>
#include <QTest>

#include <random>

#include "RestoreTestSupport.h"
#include "client/app/common/FilePicker.h"
#include "client/app/common/ModalResult.h"
#include "code/FileUtils.h"
#include "controls/AlphaGraphicsButton.h"
#include "e2e/StorageChecks.h"
#include "server/KelvaraChunkStorage.h"
#include "server/KelvaraDatabase.h"
#include "server/KelvaraSQL.h"
#include "serveradmin/app/AdminWindowTestSupport.h"
#include "serveradmin/app/SettingsPages.h"
#include "serveradmin/app/StorageMove.h"
#include "serveradmin/app/u_storagechange.h"
#include "support/qt/GalleryWriter.h"
#include "support/qt/MessageBoxHelper.h"

namespace kelvara::test {
namespace {

namespace fs = std::filesystem;

TGalleryWriter StorageMoveGallery() {
  return TGalleryWriter::ForProgram("kvbadmin", "storage_move", "Storage folder change");
}

struct TBackedUp {
  std::string user, password;
  fs::path source;
};

// Two accounts, each with a normal and a deduplicated archive of its own tree.
std::vector<TBackedUp> MakeArchives(TAdminWindowFixture& f, const fs::path& sources) {
  std::vector<TBackedUp> made;
  for (const std::string user : {"kim", "lee"}) {
    const std::string password = user + "-pw1";
    f.AddAccount(user, password);
    const fs::path root = sources / user;
    fs::create_directories(root);
    for (int i = 0; i < 6; ++i) {
      std::string data(5000 + 7000 * i, static_cast<char>('a' + i));
      for (size_t k = 0; k < data.size(); k += 97) data[k] = static_cast<char>(user[0] + k % 13);
      WriteFile(root / ("file" + std::to_string(i) + ".dat"), data);
    }
    made.push_back({user, password, root});
  }
  if (!f.Server().Port()) f.StartServer();
  for (const TBackedUp& b : made) {
    for (TKelvaraBackupType type : {btNormal, btDeduplication}) {
      auto job = FolderJob(b.source, b.user + (type == btNormal ? "-normal" : "-dedupe"), 0, type, bmFull);
      std::string error;
      const TKelvaraArchiveID id = BackupToServer(f.Server().Port(), b.user, b.password, *job, &error);
      EXPECT_NE(id.Sequence, 0) << error;
    }
  }
  return made;
}

// The configured folder of the server's settings, read as the server reads it.
fs::path ConfiguredFolder(TAdminWindowFixture& f) {
  TKelvaraConfigDatabase config;
  config.Open(f.Server().Home() / "config");
  const fs::path folder = config.GetStorageFolder();
  config.Close();
  return folder;
}

// Every archive of every account restores through the client component from the running
// server and equals its source; the folder passes the storage checks.
void ExpectWholeStorage(TAdminWindowFixture& f, const std::vector<TBackedUp>& made,
                        const fs::path& storage) {
  for (const TBackedUp& b : made) EXPECT_EQ(ExpectStorageConsistent(storage, b.user), 2) << b.user;
  f.Server().StartKeepingPort();
  for (const TBackedUp& b : made) {
    TKelvaraArchiveList archives;
    {
      TKelvaraStorageDatabase db(storage);
      db.GetUserArchives(b.user, 0, 0, archives);
    }
    ASSERT_EQ(archives.Count(), 2) << b.user;
    for (int i = 0; i < archives.Count(); ++i) {
      TempDir target;
      TRestoreClient c(f.Server().Port());
      ASSERT_TRUE(c.Login(b.user, b.password));
      const TKelvaraArchiveID id = archives.GetItem(i)->ArchiveID;
      ASSERT_TRUE(c.View(id));
      ASSERT_TRUE(c.RestoreAllTo(id, target.path()));
      EXPECT_EQ(DiffTrees(b.source, target.path()), "") << b.user << " archive " << i;
    }
  }
  f.Server().Stop();
}

// Picks Folder in the dialog's folder picker as a user would. No folder chosen yet, the picker
// opens in the home folder, not where the program runs.
void PickInFileDialog(TModalScript& script, const fs::path& folder) {
  script.Now<QFileDialog>([folder](QFileDialog* d) {
    EXPECT_TRUE(d->testOption(QFileDialog::DontUseNativeDialog));
    EXPECT_EQ(d->directory().absolutePath(), QDir::homePath());
    d->setDirectory(QString::fromStdString(folder.parent_path().string()));
    d->selectFile(QString::fromStdString(folder.filename().string()));
    QMetaObject::invokeMethod(d, "accept", Qt::QueuedConnection);
  });
}

// Runs the whole move through the dialog into Target; Shots names the gallery pictures.
void MoveThroughDialog(TAdminWindowFixture& f, const fs::path& target, bool shots) {
  SetLastPickedFolder(QString());
  TKvbAdminForm& w = f.OpenWindow();
  TMessageBoxAnswerer boxes;
  TModalScript script;
  bool shotMoving = false;
  bool shotDone = false;
  script.Then<TChangeStorageForm>([&](TChangeStorageForm* d) {
    EXPECT_FALSE(d->OKButton->isEnabled());
    EXPECT_FALSE(d->AuthPanel->isVisible());
    QTimer::singleShot(0, d, [d] { QTest::mouseClick(d->SelectButton, Qt::LeftButton); });
    PickInFileDialog(script, target);
  });
  script.Then<TChangeStorageForm>([&](TChangeStorageForm* d) {
    EXPECT_EQ(d->NewFolder().toStdString(), (target / "").string());
    EXPECT_TRUE(d->MoveRadio->isEnabled());
    EXPECT_TRUE(d->MoveRadio->isChecked());
    if (shots) StorageMoveGallery().Shoot("Storage Location", "storage_chosen.png", "A new folder chosen", d);
    QObject::connect(d, &TChangeStorageForm::ProgressShown, d, [&, d](int value) {
      if (value >= 100) {
        shotDone = true;
        if (shots) StorageMoveGallery().Shoot("Storage Location", "storage_done.png", "All archives moved", d);
      } else if (!shotMoving) {
        shotMoving = true;
        if (shots) StorageMoveGallery().Shoot("Storage Location", "storage_moving.png", "While the archives move", d);
      }
    });
    boxes.Answer("Yes");
    boxes.Answer("OK");
    QTimer::singleShot(0, d, [d] { QTest::mouseClick(d->OKButton, Qt::LeftButton); });
  }, [](TChangeStorageForm* d) { return !d->NewFolder().isEmpty(); });
  EXPECT_EQ(ShowStorageChange(w), mrOK);
  ASSERT_TRUE(script.Done());
  ASSERT_EQ(boxes.Seen().size(), 2u);
  EXPECT_TRUE(boxes.Seen()[0].Text.startsWith("WARNING!\r\n\r\nYou are about to move all existing archives ("));
  EXPECT_EQ(boxes.Last().Text.toStdString(), "All files have been moved successfully.");
  EXPECT_TRUE(shotDone);
  // The window works on the new folder.
  ASSERT_NE(w.StorageDB(), nullptr);
  EXPECT_EQ(w.StorageDB()->StorageFolder(), target / "");
}

TEST(StorageMove, WithinOneFileSystemTheServerUsesTheNewFolder) {
  TAdminWindowFixture f;
  TempDir work;
  const auto made = MakeArchives(f, work.path() / "src");
  f.Server().Stop();
  const fs::path old = ConfiguredFolder(f);
  const fs::path target = work.path() / "newstorage";
  fs::create_directories(target);
  ASSERT_TRUE(CanMoveByRename(old, target));
  struct stat before {};
  ASSERT_EQ(::stat((old / "kim").c_str(), &before), 0);
  MoveThroughDialog(f, target, true);
  EXPECT_EQ(ConfiguredFolder(f), target / "");
  EXPECT_FALSE(fs::exists(old));  // empty, so removed
  EXPECT_FALSE(fs::exists(target / kStorageMoveNoteName));
  struct stat after {};
  ASSERT_EQ(::stat((target / "kim").c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
  ExpectWholeStorage(f, made, target);
}

// True when /dev/shm is a writable file system apart from the temporary folder's.
bool HaveSecondFileSystem() {
  struct stat shm {}, tmp {};
  return ::stat("/dev/shm", &shm) == 0 && ::stat(fs::temp_directory_path().c_str(), &tmp) == 0 &&
         shm.st_dev != tmp.st_dev && ::access("/dev/shm", W_OK) == 0;
}

TEST(StorageMove, OntoAnotherFileSystemCopiesEveryFile) {
  if (!HaveSecondFileSystem())
    GTEST_SKIP() << "/dev/shm is no writable file system of its own here: no second file system to move onto";
  TAdminWindowFixture f;
  TempDir work;
  const auto made = MakeArchives(f, work.path() / "src");
  f.Server().Stop();
  const fs::path old = ConfiguredFolder(f);
  char name[] = "/dev/shm/kelvara-move-XXXXXX";
  ASSERT_NE(::mkdtemp(name), nullptr);
  const fs::path target = fs::path(name) / "storage";
  fs::create_directories(target);
  ASSERT_FALSE(CanMoveByRename(old, target));
  MoveThroughDialog(f, target, false);
  EXPECT_EQ(ConfiguredFolder(f), target / "");
  EXPECT_FALSE(fs::exists(old));
  // The copied stores stay verified: their indexes record the copied page files.
  for (const TBackedUp& b : made) {
    TKelvaraSQLDatabase index((target / b.user / "index.db3").string());
    index.Open();
    EXPECT_EQ(RecordedPageFileStamp(index), PageFileStampOf(target / b.user / kChunkPageFileName))
        << b.user;
  }
  ExpectWholeStorage(f, made, target);
  std::error_code ec;
  fs::remove_all(name, ec);
}

TEST(StorageMove, DialogRules) {
  TAdminWindowFixture f;
  TempDir work;
  TKvbAdminForm& w = f.OpenWindow();
  const fs::path current = ConfiguredFolder(f);
  {
    TKelvaraConfigDatabase& config = w.ConfigDB();
    config.SetStorageAuthUser("olduser");
    config.SetStorageAuthPassword("oldpass");
  }
  TMessageBoxAnswerer boxes;
  // The Storage page's "Change..." opens the dialog while no server runs.
  {
    TModalScript hook;
    bool opened = false;
    hook.Then<TChangeStorageForm>([&](TChangeStorageForm* s) {
      opened = true;
      QTest::mouseClick(s->CancelButton, Qt::LeftButton);
    });
    w.SettingsPages()->ChangeFolderButton->click();
    EXPECT_TRUE(opened);
  }
  TChangeStorageForm d(&w, w.ConfigDB(), WindowStorageHost(w));
  d.show();
  EXPECT_EQ(d.CurrentFolderEdit->text().toStdString(), current.string());
  // The current folder or one of its parents: nothing happens.
  for (const fs::path& same : {current, current.parent_path().parent_path(), fs::path("/")}) {
    d.ChooseFolder(QString::fromStdString(same.string()));
    EXPECT_TRUE(d.NewFolder().isEmpty()) << same;
    EXPECT_TRUE(boxes.Seen().empty());
  }
  struct TCase {
    fs::path folder;
    const char* message;
  } refused[] = {
      {work.path() / "missing", "The selected folder is not a valid storage location. Please try again "
                                "and select a different folder."},
      {"/proc", "You cannot select the root directory of a file system as a storage location. Please try "
                "again and select a subdirectory."},
  };
  for (const TCase& c : refused) {
    boxes.Answer("OK");
    d.ChooseFolder(QString::fromStdString(c.folder.string()));
    EXPECT_EQ(boxes.Last().Text, c.message) << c.folder;
    EXPECT_TRUE(d.NewFolder().isEmpty());
  }
  // A folder holding a storage of its own offers only "Do not move".
  const fs::path other = work.path() / "other";
  { TKelvaraStorageDatabase db(other); }
  d.ChooseFolder(QString::fromStdString(other.string()));
  EXPECT_EQ(d.NewFolder().toStdString(), (other / "").string());
  EXPECT_FALSE(d.MoveRadio->isEnabled());
  EXPECT_TRUE(d.NoMoveRadio->isChecked());
  // The same with an unfinished move's note is no storage: the move is offered.
  WriteFile(other / kStorageMoveNoteName, "leftover\n");
  d.ChooseFolder(QString::fromStdString(other.string()));
  EXPECT_TRUE(d.MoveRadio->isEnabled());
  // An empty storage shows 100 percent.
  d.WMCopyProgress(0, 0);
  EXPECT_EQ(d.ProgressBar->value(), 100);
  EXPECT_EQ(d.ProgressLabel->text(), "0 Bytes of 0 Bytes complete (100 %).");
  d.WMCopyProgress(512, 2048);
  EXPECT_EQ(d.ProgressBar->value(), 25);
  d.close();

  // A credentials-only change closes with OK and stores both empty (no network folders here).
  TChangeStorageForm c(&w, w.ConfigDB(), WindowStorageHost(w));
  EXPECT_FALSE(c.OKButton->isEnabled());
  c.StorageUserEdit->setText("someone");
  EXPECT_TRUE(c.OKButton->isEnabled());
  TModalScript script;
  script.Then<TChangeStorageForm>([](TChangeStorageForm* s) { QTest::mouseClick(s->OKButton, Qt::LeftButton); });
  EXPECT_EQ(c.ShowModal(), mrOK);
  EXPECT_EQ(w.ConfigDB().GetStorageAuthUser(), "");
  EXPECT_EQ(w.ConfigDB().GetStorageAuthPassword(), "");
  EXPECT_EQ(ConfiguredFolder(f), current);

  // Taken as it is ("Do not move"), an unfinished move's folder is the storage: its note goes,
  // so that it never reads as a move cut short after its switch.
  TChangeStorageForm n(&w, w.ConfigDB(), WindowStorageHost(w));
  n.ChooseFolder(QString::fromStdString(other.string()));
  ASSERT_TRUE(n.MoveRadio->isEnabled());
  TModalScript keep;
  keep.Then<TChangeStorageForm>([](TChangeStorageForm* s) {
    QTest::mouseClick(s->NoMoveRadio, Qt::LeftButton);
    QTest::mouseClick(s->OKButton, Qt::LeftButton);
  });
  EXPECT_EQ(n.ShowModal(), mrOK);
  EXPECT_EQ(ConfiguredFolder(f), other / "");
  EXPECT_FALSE(fs::exists(other / kStorageMoveNoteName));
  EXPECT_TRUE(fs::exists(current / "kelvara.db3"));
}

// Runs the worker moving the configured storage into Target; with KillAfter it is killed
// with SIGKILL that long after it said "moving", with KillAfterSwitch it kills itself right
// after the settings were switched. True when it ran to its end; Length receives the time
// from "moving" to its end.
bool RunWorker(TAdminWindowFixture& f, const fs::path& target,
               std::optional<std::chrono::microseconds> killAfter,
               std::chrono::microseconds* length = nullptr, bool killAfterSwitch = false) {
  int out[2];
  if (::pipe(out) != 0) return false;
  const std::string config = (f.Server().Home() / "config").string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::execl(KVB_STORAGE_MOVE_WORKER, KVB_STORAGE_MOVE_WORKER, config.c_str(), target.c_str(), "300",
            killAfterSwitch ? "kill-after-switch" : static_cast<char*>(nullptr),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  char buffer[16] = {};
  const ssize_t n = ::read(out[0], buffer, 7);  // "moving\n"
  EXPECT_EQ(n, 7);
  const auto moving = std::chrono::steady_clock::now();
  if (killAfter) {
    std::this_thread::sleep_for(*killAfter);
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (length)
    *length = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - moving);
  ::close(out[0]);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A kill right after the switch leaves the new folder configured with the move's note in it
// and the old folder's entries in place; a retry of the move, or the administration window
// when it opens, finishes the move: the old folder's entries go, then the note. An old file
// that differs from its place in the new folder stays.
TEST(StorageMove, KilledRightAfterTheSwitchTheMoveIsFinishedLater) {
  TAdminWindowFixture f;
  TempDir work;
  const auto made = MakeArchives(f, work.path() / "src");
  f.Server().Stop();
  char shm[] = "/dev/shm/kelvara-move-XXXXXX";
  const bool copies = HaveSecondFileSystem() && ::mkdtemp(shm) != nullptr;
  struct TCase {
    const char* name;
    fs::path target;
    bool byWindow;
  } cases[] = {
      {"finished by a retry", work.path() / "first", false},
      {"onto another file system, finished by a retry", fs::path(shm) / "storage", false},
      {"finished by the window", work.path() / "second", true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (!copies && c.target.string().starts_with(shm)) continue;
    const fs::path old = ConfiguredFolder(f);
    ASSERT_FALSE(RunWorker(f, c.target, std::nullopt, nullptr, true));
    ASSERT_EQ(ConfiguredFolder(f), c.target / "");
    ASSERT_TRUE(fs::exists(c.target / kStorageMoveNoteName));
    ASSERT_TRUE(fs::exists(old / "kelvara.db3"));
    // One old archive file no longer equals its copy: it is no copy and stays.
    fs::path changed;
    if (!c.byWindow) {
      for (const auto& e : fs::recursive_directory_iterator(old / "kim"))
        if (e.is_regular_file() && e.file_size() > 0 && e.path().extension() != ".db3") changed = e.path();
      ASSERT_FALSE(changed.empty());
      std::string bytes = ReadFileToString(changed);
      bytes[0] = static_cast<char>(~bytes[0]);
      fs::remove(changed);  // a link of the new folder's file would change that one too
      WriteFile(changed, bytes);
    }
    if (c.byWindow)
      f.OpenWindow();
    else
      ASSERT_TRUE(RunWorker(f, c.target, std::nullopt));
    EXPECT_EQ(ConfiguredFolder(f), c.target / "");
    EXPECT_FALSE(fs::exists(c.target / kStorageMoveNoteName));
    EXPECT_TRUE(HoldsStorage(c.target));
    EXPECT_FALSE(fs::exists(old / "kelvara.db3"));
    if (changed.empty()) {
      EXPECT_FALSE(fs::exists(old));
    } else {
      EXPECT_TRUE(fs::exists(changed));
      fs::remove_all(old);
    }
    ExpectWholeStorage(f, made, c.target);
  }
  std::error_code ec;
  if (copies) fs::remove_all(shm, ec);
}

TEST(StorageMove, KilledAtRandomMomentsTheConfiguredFolderStaysWhole) {
  TAdminWindowFixture f;
  TempDir work;
  const auto made = MakeArchives(f, work.path() / "src");
  f.Server().Stop();
  // A full run's length sets the range the kills fall into.
  const fs::path first = work.path() / "probe";
  std::chrono::microseconds length{};
  ASSERT_TRUE(RunWorker(f, first, std::nullopt, &length));
  ASSERT_EQ(ConfiguredFolder(f), first / "");
  std::random_device seedSource;
  const unsigned seed = seedSource();
  std::mt19937 random(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::uniform_int_distribution<int64_t> moment(0, length.count());
  int killedMidway = 0;
  int killedAfterSwitch = 0;
  for (int round = 0; round < 6; ++round) {
    const fs::path before = ConfiguredFolder(f);
    const fs::path target = work.path() / ("round" + std::to_string(round));
    const bool finished = RunWorker(f, target, std::chrono::microseconds(moment(random)));
    const fs::path configured = ConfiguredFolder(f);
    EXPECT_TRUE(configured == before || configured == target / "") << configured;
    if (!finished && configured == before) ++killedMidway;
    if (!finished && configured != before) ++killedAfterSwitch;
    for (const TBackedUp& b : made) EXPECT_EQ(ExpectStorageConsistent(configured, b.user), 2) << configured;
    if (round % 2 == 0) ExpectWholeStorage(f, made, configured);
    // A retry completes the move, whatever the killed attempt left: before the switch it
    // moves again, after it it finishes what the killed one left.
    ASSERT_TRUE(RunWorker(f, target, std::nullopt));
    EXPECT_EQ(ConfiguredFolder(f), target / "");
    EXPECT_FALSE(fs::exists(target / kStorageMoveNoteName));
    EXPECT_FALSE(fs::exists(before / "kelvara.db3"));
  }
  ExpectWholeStorage(f, made, ConfiguredFolder(f));
  std::printf("move of %lld us killed before the switch %d times, after it %d times\n",
              static_cast<long long>(length.count()), killedMidway, killedAfterSwitch);
}

}  // namespace
}  // namespace kelvara::test
