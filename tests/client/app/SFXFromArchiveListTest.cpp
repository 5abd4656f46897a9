// Self-extracting archives made from the restore section's archive list as a user makes them,
// against the real server, and run as the programs they are. An archive of an incremental
// backup that lacks files (one the backup could not read, and files whose archive went offline
// while the list was shown) names each in the box that ends its making, saying whether it was
// never stored or lies in an offline archive; run, it restores every file it holds and ends
// naming the others as not in it. A making that meets a full disk says why, and the window
// stays logged in on the archive list, where the next archive is made whole.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QImage>
#include <QMessageBox>
#include <QStringList>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "client/app/AppTestSupport.h"
#include "client/app/ClientMainWindowFixture.h"
#include "client/app/MainWindowSteps.h"
#include "client/app/u_sfxselect.h"
#include "client/engine/AwkwardEntries.h"
#include "client/engine/BackupTestTree.h"
#include "client/engine/RestoreTestSupport.h"
#include "client/engine/SFXReader.h"
#include "resources/ResourceLibrary.h"
#include "server/KelvaraDatabase.h"
#include "support/qt/GalleryWriter.h"
#include "support/qt/GuiTestSupport.h"
#include "support/qt/MessageBoxHelper.h"

namespace kelvara::test {
namespace {

namespace fs = std::filesystem;

using steps::ArchiveNode;
using steps::ChooseFromArchiveMenu;
using steps::Page;
using steps::ShowRestoreSection;
using steps::WaitForArchiveList;

TGalleryWriter SFXMakingGallery() {
  return TGalleryWriter::ForProgram("kvbclient", "restore", "Restore section");
}

QStringList Sorted(QStringList Lines) {
  Lines.sort();
  return Lines;
}

class SFXFromArchiveList : public ::testing::Test {
 protected:
  // Starts the server with the account User (password "pw").
  void Start(const std::string& User) {
    f.StartServer();
    f.AddAccount(User, "pw");
    user = User;
  }

  // Backs the source folder up as the job "papers" through the engine; the new archive's id.
  TKelvaraArchiveID Backup(TKelvaraBackupMode Mode) {
    auto job = FolderJob(src, "papers", 2, btNormal, Mode);
    std::string error;
    const TKelvaraArchiveID id = BackupToServer(f.Server().Port(), user, "pw", *job, &error);
    EXPECT_NE(id.Sequence, 0) << error;
    return id;
  }

  // Logs in and opens the restore section with its list loaded.
  void EnterRestoreSection() {
    TKvbClientMainForm& w = f.OpenWindow();
    ASSERT_TRUE(f.Login(QString::fromStdString(user), "pw"));
    ASSERT_NO_FATAL_FAILURE(ShowRestoreSection(w));
  }

  // "Build Self-Extracting Archive..." on the archive of Sequence: the dialog gets Target as
  // its file name and "&OK". The box that ends the dialog, pictured as Shot when one is given
  // and answered "OK".
  TSeenMessageBox MakeArchive(int32_t Sequence, const fs::path& Target, const std::string& Shot = {},
                              const std::string& Caption = {}) {
    TKvbClientMainForm& w = f.Window();
    TSeenMessageBox seen;
    WhenModal<TSFXPrepForm>([&](TSFXPrepForm* Form) {
      TypeInto(Form->ArcFilenameEdit, QString::fromStdString(Target.string()));
      WhenModal<QMessageBox>([&](QMessageBox* Box) {
        if (!Shot.empty()) SFXMakingGallery().Shoot("Self-extracting archive", Shot, Caption, Box);
        AnswerMessageBox(Box, "OK", &seen);
      });
      Click(Form->OKButton);
    });
    QTreeWidgetItem* node = ArchiveNode(w, "papers", Sequence);
    EXPECT_TRUE(node);
    if (node) ChooseFromArchiveMenu(w, node, w.Buildselfextractingarchive1);
    EXPECT_TRUE(TClientMainWindowFixture::WaitFor([&] { return !seen.Answer.isEmpty(); })) << "no box ended the dialog";
    return seen;
  }

  TClientMainWindowFixture f;
  TempDir dir;
  const fs::path src = dir / "src";
  std::string user;
};

TEST_F(SFXFromArchiveList, an_archive_that_lacks_files_names_them_when_made_and_when_run) {
  Start("ida");
  fs::create_directories(src / "sub");
  WriteFile(src / "kept.txt", "kept\n");
  WriteFile(src / "sub" / "older.txt", "older\n");
  const TKelvaraArchiveID full = Backup(bmFull);
  ASSERT_NE(full.Sequence, 0);
  WriteFile(src / "sub" / "new.txt", "new\n");
  const fs::path secret = src / "sub" / "secret.txt";
  WriteFile(secret, "secret\n");
  TKelvaraArchiveID incremental;
  {
    TFileModesObeyed modes;
    if (!modes.Active()) GTEST_SKIP() << "file modes cannot be made to hold for this test";
    ASSERT_EQ(::chmod(secret.c_str(), 0), 0);
    incremental = Backup(bmIncremental);
    ASSERT_EQ(::chmod(secret.c_str(), 0644), 0);
  }
  ASSERT_EQ(incremental.Sequence, full.Sequence + 1);
  ASSERT_NO_FATAL_FAILURE(EnterRestoreSection());

  // The full archive, which holds the data of the files the incremental one took over, goes
  // offline while the list shows it (its disk not mounted).
  TKelvaraArchiveDescriptor fullRow;
  {
    TKelvaraStorageDatabase catalogue(f.Server().Home() / "storage");
    ASSERT_TRUE(catalogue.GetArchive("ida", full, fullRow));
  }
  const fs::path fullFile = f.Server().Home() / "storage" / "ida" / fullRow.FileName;
  fs::rename(fullFile, fullFile.string() + ".away");

  const fs::path target = dir / "papers";
  const TSeenMessageBox made = MakeArchive(incremental.Sequence, target, "sfx_made_lacking_files.png",
                                           "A self-extracting archive made without the files the server lacks");
  EXPECT_EQ(made.Caption, "Warning");
  EXPECT_EQ(made.Icon, QMessageBox::Warning);
  QStringList box = made.Text.split(QLatin1Char('\n'));
  ASSERT_EQ(box.size(), 5) << made.Text.toStdString();
  EXPECT_EQ(box.takeFirst(), "Self-extracting archive has been created, but 3 of the selected files were left out:");
  EXPECT_EQ(box.takeFirst(), "");
  const QString offline = QStringLiteral("In offline archive \"") + QString::fromStdString(fullRow.FileName) +
                          QStringLiteral("\": ");
  EXPECT_EQ(Sorted(box), Sorted({offline + QString::fromStdString((src / "kept.txt").string()),
                                 offline + QString::fromStdString((src / "sub" / "older.txt").string()),
                                 "Not stored in any archive: " + QString::fromStdString(secret.string())}));

  // Run as a program, it restores what it holds and names the rest where it would have gone.
  const fs::path root = dir / "run";
  const fs::path picture = dir / "end.png";
  ASSERT_EQ(RunArchive(target, "", root, dir / "result", dir / "boxes", picture), 0) << ReadFile(dir / "boxes");
  QStringList end = QString::fromStdString(ReadFile(dir / "result")).split(QLatin1Char('\n'));
  ASSERT_EQ(end.size(), 4) << end.join("\n").toStdString();
  EXPECT_EQ(end.takeFirst(), "1 files restored, 3 not in this archive:");
  const QString restored = QString::fromStdString(root.string() + src.string());
  EXPECT_EQ(Sorted(end), Sorted({restored + "/kept.txt", restored + "/sub/older.txt", restored + "/sub/secret.txt"}));
  EXPECT_EQ(ReadFile(fs::path(restored.toStdString()) / "sub" / "new.txt"), "new\n");
  EXPECT_FALSE(fs::exists(fs::path(restored.toStdString()) / "kept.txt"));
  const QImage shot(QString::fromStdString(picture.string()));
  ASSERT_FALSE(shot.isNull());
  TGalleryWriter::ForProgram("kvbextract", "index", "kvbextract")
      .Save("Restore", "run-not-in-archive.png", "The end of an archive run that lacks selected files", shot);
}

// In the child of the test below, whose folder is a disk that takes the stub, the records and
// a little of the files' data: the box says what failed and why, no file is left there, and the
// window stays logged in on the archive list, whose next archive, made elsewhere, is whole.
TEST_F(SFXFromArchiveList, a_making_that_meets_a_full_disk_says_why_and_keeps_the_session_child) {
  const char* disk = std::getenv("KELVARA_TEST_FULL_DISK_FOLDER");
  if (ScreenOfSizedChild().isEmpty() || disk == nullptr) GTEST_SKIP() << "runs in the child of the full disk test";
  Start("jon");
  fs::create_directories(src);
  for (uint32_t i = 0; i < 4; ++i) WriteFile(src / ("part" + std::to_string(i) + ".bin"), PatternBytes(300000, i));
  const TKelvaraArchiveID id = Backup(bmFull);
  ASSERT_NE(id.Sequence, 0);
  ASSERT_NO_FATAL_FAILURE(EnterRestoreSection());
  TKvbClientMainForm& w = f.Window();

  const fs::path full = fs::path(disk) / "papers";
  const TSeenMessageBox failed = MakeArchive(id.Sequence, full, "sfx_disk_full.png",
                                             "A self-extracting archive that met a full disk");
  EXPECT_EQ(failed.Caption, "Error");
  EXPECT_EQ(failed.Text.toStdString(), "Failed to create the self-extracting archive.\r\nError writing to " +
                                           full.string() + ": No space left on device");
  EXPECT_TRUE(fs::is_empty(disk));

  EXPECT_EQ(Page(w), MainPageRestore);
  EXPECT_TRUE(WaitForArchiveList(w));
  EXPECT_TRUE(w.KelvaraCSClient1().HasSession());
  EXPECT_FALSE(w.KelvaraCSClient1().SessionEnding());
  SFXMakingGallery().Shoot("Self-extracting archive", "sfx_after_disk_full.png",
                           "The archive list after a self-extracting archive met a full disk", &w);

  const fs::path elsewhere = dir / "papers";
  const TSeenMessageBox made = MakeArchive(id.Sequence, elsewhere);
  EXPECT_EQ(made.Text, "Self-extracting archive has been successfully created!");
  TSFXContents sfx;
  ReadSFX(elsewhere.string(), "", sfx);
  EXPECT_EQ(sfx.Data.size(), 4u);
  for (const auto& [path, data] : sfx.Data) EXPECT_TRUE(data == ReadFile(path)) << path;
}

TEST(SFXFromArchiveListScreens, a_making_that_meets_a_full_disk_says_why_and_keeps_the_session) {
  ASSERT_TRUE(ResourceLibrary() || LoadResourceLibrary());
  const auto stub = ResourceLibrary()->Find("KVBEXTRACT", RT_RCDATA);
  ASSERT_TRUE(stub.has_value());
  TempDir disk;
  steps::RunOnAFillingDisk(disk.path(), static_cast<int64_t>(stub->Size) + 200000,
                           "SFXFromArchiveList.a_making_that_meets_a_full_disk_says_why_and_keeps_the_session_child");
}

}  // namespace
}  // namespace kelvara::test
