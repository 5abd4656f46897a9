// The restore and archive dialogs with the real server and the engine: after a full and an
// incremental normal backup and a deduplicated one, the properties dialogs show what the
// archive list and contents hold, a description typed before a run comes back in the list, a
// restore over existing files asks through the overwrite question the way the archive view does,
// and the deletion window drives the deletion of three archives.
#include <QApplication>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <map>

#include "GuiClient.h"
#include "client/app/common/u_overwrite.h"
#include "client/app/ArchiveDialogSupport.h"
#include "client/app/u_arcdelete.h"
#include "client/app/u_arcinfo.h"
#include "client/app/u_backupdesc.h"
#include "client/app/u_filedescinfo.h"
#include "client/app/u_showbackupdesc.h"
#include "client/engine/BackupTestTree.h"
#include "client/engine/RestoreTestSupport.h"
#include "code/Tools.h"
#include "code/fastMd5.h"
#include "support/ServerProcess.h"
#include "support/TestSupport.h"
#include "support/qt/GalleryWriter.h"
#include "support/qt/GuiTestSupport.h"

namespace kelvara {
namespace {

namespace fs = std::filesystem;
using test::TGuiClient;

// Builds the gallery writer for kvbclient's "archives" page; a new one is made for each shot.
test::TGalleryWriter ArchiveDialogsServerGallery() {
  return test::TGalleryWriter::ForProgram("kvbclient", "archives", "Restore and archive dialogs");
}

// The archive view's answer to the component's overwrite question: a sticky "all" answer is
// given without asking; otherwise the question is shown and its answer kept, any close other
// than a button giving Abort.
struct TOverwriteAsker {
  QWidget* Owner = nullptr;
  // Holds the last answer given. oaSkipAll or oaOverwriteAll makes every later call answer without
  // a dialog; oaAbort follows a close other than OK.
  int StickyOverwriteAnswer = 0;
  // What the user clicks in each question shown, in order.
  std::deque<QPushButton* TOverwriteForm::*> Clicks;
  // Absolute path of each file for which a dialog was actually shown, in order. The restore check
  // uses it to tell the replaced file.
  std::vector<std::string> Asked;

  void Ask(TKelvaraCSClient& Sender, const TKelvaraArchiveFileDescriptor& Item) {
    if (StickyOverwriteAnswer == oaSkipAll) {
      Sender.OverwriteAnswer = oaSkip;
      return;
    }
    if (StickyOverwriteAnswer == oaOverwriteAll) {
      Sender.OverwriteAnswer = oaOverwrite;
      return;
    }
    // A shown question takes the new size and date from the archive entry and the old ones from
    // the file at the same path on disk.
    const std::string path = Item.GetAbsolutePath();
    Asked.push_back(path);
    TOverwriteForm form(Owner);
    form.FNEdit->setText(QString::fromStdString(path));
    form.NewSizeLabel->setText(QStringLiteral("%L1 Bytes").arg(Item.FileSize));
    form.NewDateLabel->setText(DefaultDateTimeText(Item.LastModified));
    form.OldSizeLabel->setText(QStringLiteral("%L1 Bytes").arg(FileSizeByNameW(path)));
    form.OldDateLabel->setText(DefaultDateTimeText(FileDateByNameW(path)));
    // The shared DialogOverwriteAnswer is seeded with the current answer and read back after an OK
    // close as the new sticky answer.
    DialogOverwriteAnswer = StickyOverwriteAnswer;
    // With a delay of 0, this runs inside ShowModal's loop. It clicks the next scripted button.
    // With nothing scripted, it records a failure and closes the form so the test cannot hang.
    QTimer::singleShot(0, &form, [&] {
      if (Clicks.empty()) {
        ADD_FAILURE() << "unexpected question for " << path;
        form.close();
        return;
      }
      QTest::mouseClick(form.*Clicks.front(), Qt::LeftButton);
      Clicks.pop_front();
    });
    if (form.ShowModal() == mrOK) {
      StickyOverwriteAnswer = DialogOverwriteAnswer;
    } else {
      StickyOverwriteAnswer = oaAbort;
    }
    // On the call that shows a dialog, the component gets the raw answer, oaSkipAll included.
    // Later calls reduce a sticky "all" answer to oaSkip or oaOverwrite.
    Sender.OverwriteAnswer = static_cast<uint8_t>(StickyOverwriteAnswer);
  }
};

class ArchiveDialogsWithServer : public ::testing::Test {
 protected:
  void SetUp() override {
    test::EnsureApplication();
    server.Start();
    test::AddAccount(server, "dana", "pw");
    src = dir / "Documents";
    Put("letter.txt", "Dear server,\n");
    Put("report.odt", test::PatternBytes(30000, 7));
    Put("photos/beach.jpg", test::PatternBytes(70000, 7) + "jpg");
    Put("photos/hill.jpg", "hill");
  }
  void Put(const std::string& Rel, const std::string& Data) {
    fs::create_directories((src / Rel).parent_path());
    test::WriteFile(src / Rel, Data);
    // Put overwrites both the file and its recorded content. The test uses this to change
    // letter.txt between the full and the incremental backup.
    files[Rel] = Data;
  }
  TKelvaraArchiveID Backup(const std::string& Title, TKelvaraBackupType Type,
                           TKelvaraBackupMode Mode) {
    std::string error;
    auto job = test::FolderJob(src, Title, 0, Type, Mode);
    // Each backup is its own login through BackupToServer. A Sequence of 0 means no archive was
    // made and is reported with the error text. The id is still returned, and the caller's
    // HasFailure check stops the test.
    TKelvaraArchiveID id = test::BackupToServer(server.Port(), "dana", "pw", *job, &error);
    EXPECT_NE(id.Sequence, 0) << error;
    return id;
  }

  test::ServerProcess server;
  test::TempDir dir;
  fs::path src;
  std::map<std::string, std::string> files;
};

// Types Text key by key; characters without a key of their own come as the key's text.
void TypeText(QWidget* W, const QString& Text) {
  // A newline becomes Return, and ASCII goes as its own key. Anything else, such as the umlaut and
  // the sharp s of the description, goes as a Qt::Key_unknown event carrying the character as
  // text.
  for (QChar ch : Text) {
    if (ch == '\n') {
      QTest::keyClick(W, Qt::Key_Return);
    } else if (ch.unicode() < 0x80) {
      QTest::keyClick(W, ch.toLatin1());
    } else {
      QTest::sendKeyEvent(QTest::Click, W, Qt::Key_unknown, QString(ch), Qt::NoModifier);
    }
  }
}

TMD5Digest Md5Of(const std::string& Data) {
  TMD5 md5;
  md5.Update(Data.data(), Data.size());
  return md5.GetDigest();
}

const TKelvaraArchiveFileDescriptor* FindFile(const TKelvaraFilesAndFolders& Contents,
                                              const std::string& Name) {
  // Linear search by exact relative name, such as "photos/beach.jpg"; folders are listed here too.
  // Returns nullptr when nothing matches.
  for (int32_t i = 0; i < Contents.Files.Count(); ++i)
    if (Contents.Files.GetItem(i)->FileName == Name) return Contents.Files.GetItem(i);
  return nullptr;
}

TEST_F(ArchiveDialogsWithServer, PropertiesDescriptionsRestoreQuestionAndDeletion) {
  const TKelvaraArchiveID full = Backup("Documents", btNormal, bmFull);
  Put("letter.txt", "Dear server, again\n");
  const TKelvaraArchiveID incremental = Backup("Documents", btNormal, bmIncremental);
  const TKelvaraArchiveID dedup = Backup("Deduplicated documents", btDeduplication, bmFull);
  // Any failed EXPECT inside the three backups stops the test here, before the dialogs use their
  // ids.
  ASSERT_FALSE(HasFailure());

  QWidget owner;
  owner.resize(640, 480);
  owner.show();
  TGuiClient c(server.Port());
  ASSERT_TRUE(c.Login("dana", "pw"));
  ASSERT_TRUE(c.List());
  // One login and one list for all the dialog checks; all three archives must be listed.
  ASSERT_EQ(c.Client->GetArchiveCount(), 3);

  // ---- archive properties: the locked full backup and the incremental one ----
  {
    const TKelvaraArchiveDescriptor* a = c.Find(full);
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(a->Locked);
    TArchiveInfoForm form(&owner);
    form.ShowArchive(*a, false);
    EXPECT_EQ(form.BackupNameLabel->text(), "Documents");
    EXPECT_EQ(form.NumFilesLabel->text(), QString::number(a->NumFiles));
    // The four files written in SetUp; the "photos" folder does not count.
    EXPECT_EQ(a->NumFiles, 4);
    EXPECT_EQ(form.ContentSizeLabel->text().toStdString(), FormatByteSizeLong(a->ContentSize));
    EXPECT_EQ(form.ArchiveSizeLabel->text().toStdString(), FormatByteSizeLong(a->FileSize));
    EXPECT_EQ(form.ArchiveIDLabel->text().toStdString(), ArchiveIDToStr(full));
    EXPECT_EQ(form.FileNameLabel->text().toStdString(), ExtractFileNameW(a->FileName));
    // The properties show only the archive's file name, without its storage folder.
    EXPECT_FALSE(form.FileNameLabel->text().contains('/'));
    EXPECT_TRUE(form.ExpiryDateLabel->text().endsWith(" (*)"));
    EXPECT_TRUE(form.LockedNote->isVisibleTo(&form));
    form.show();
    ArchiveDialogsServerGallery().Shoot("Archive list", "arcinfo-locked.png",
                    "Properties of a locked full backup", &form);
    form.close();

    // The other two: " (*)" and the note exactly for the locked ones.
    TArchiveInfoForm second(&owner);
    // One form is refilled for both archives by ShowArchive(..., false), which fills without
    // running it. The lock mark and note must follow each archive's own Locked flag.
    for (const TKelvaraArchiveID& id : {incremental, dedup}) {
      const TKelvaraArchiveDescriptor* b = c.Find(id);
      ASSERT_NE(b, nullptr);
      second.ShowArchive(*b, false);
      EXPECT_EQ(second.NumFilesLabel->text(), QString::number(b->NumFiles));
      EXPECT_EQ(second.ExpiryDateLabel->text().endsWith(" (*)"), b->Locked);
      EXPECT_EQ(second.LockedNote->isVisibleTo(&second), b->Locked);
    }
    // Run as the archive list runs it, closed with its button.
    QTimer::singleShot(0, &second, [&] {
      ASSERT_TRUE(QTest::qWaitForWindowActive(&second));
      QTest::mouseClick(second.CloseButton, Qt::LeftButton);
    });
    EXPECT_EQ(second.ShowModal(), mrCancel);
  }

  // ---- file properties of the deduplicated archive's files ----
  ASSERT_TRUE(c.View(dedup));
  {
    const TKelvaraFilesAndFolders& contents = c.Client->ArchiveContents;
    const TKelvaraArchiveFileDescriptor* f = FindFile(contents, "photos/beach.jpg");
    ASSERT_NE(f, nullptr);
    // The file must come from the deduplicated archive with its deduplicated flag set. The stored
    // size below then reads "not available".
    ASSERT_NE(f->Flags & FileFlagDeduplicated, 0);
    const TKelvaraArchiveFolderDescriptor* folder = contents.Folders.FindByID(f->FolderID);
    ASSERT_NE(folder, nullptr);
    TFileDescInfoForm form(&owner);
    form.setWindowTitle("Properties of beach.jpg");
    form.ShowFile(*f, *folder, false);
    EXPECT_EQ(form.NameEdit->text(), "beach.jpg");
    // The path is the folder descriptor's original absolute path with its trailing slash, not a
    // path under the restore target.
    EXPECT_EQ(form.PathEdit->text().toStdString(), src.string() + "/photos/");
    EXPECT_EQ(form.HeadingLabel->text(), "File Details");
    EXPECT_EQ(form.SizeLabel->text().toStdString(),
              FormatByteSizeLong(static_cast<int64_t>(files["photos/beach.jpg"].size())));
    EXPECT_EQ(form.StoredSizeLabel->text(), "not available");
    EXPECT_EQ(form.MD5Edit->text().toStdString(),
              MD5DigestToStr(Md5Of(files["photos/beach.jpg"])));
    QTimer::singleShot(0, &form, [&] {
      ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
      ArchiveDialogsServerGallery().Shoot("Archive contents", "filedescinfo.png",
                      "Properties of a deduplicated file", &form);
      QTest::mouseClick(form.CloseButton, Qt::LeftButton);
    });
    // Called without the third argument, ShowFile runs the form modally, unlike the earlier call
    // with false, which only filled it. It returns the close result, and the parent stays the
    // owner.
    EXPECT_EQ(form.ShowFile(*f, *folder), mrCancel);
    EXPECT_EQ(form.parentWidget(), &owner);

    // The folder "photos" is an entry of Files as well. It gets the folder heading and no size.
    const TKelvaraArchiveFileDescriptor* photos = FindFile(contents, "photos");
    ASSERT_NE(photos, nullptr);
    TFileDescInfoForm folderForm(&owner);
    folderForm.ShowFile(*photos, *folder, false);
    EXPECT_EQ(folderForm.NameEdit->text(), "photos");
    EXPECT_EQ(folderForm.HeadingLabel->text(), "Folder Details");
    EXPECT_EQ(folderForm.SizeLabel->text(), "not available");
  }

  // ---- a description typed before a run, shown again from the list ----
  {
    TBackupDescForm form(&owner);
    // The text mixes ASCII, non-ASCII characters and a newline, so all three paths of TypeText are
    // used. The server must hand the description back unchanged.
    const QString typed = QString::fromUtf8("Vor dem Umzug: Grüße\nzweite Zeile");
    // The lambda runs at once, so the typing is scheduled just before ShowModal starts its loop.
    const int result = [&] {
      QTimer::singleShot(0, &form, [&] {
        ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
        TypeText(form.BackupDescMemo, typed);
        QTest::mouseClick(form.StartButton, Qt::LeftButton);
      });
      return form.ShowModal();
    }();
    ASSERT_EQ(result, mrOK);
    // The typed description is stored on the incremental archive, and the list is reloaded to read
    // it back from the server.
    c.Client->SetArchiveComment(incremental, form.GetDescription());
    ASSERT_TRUE(c.List());
    const TKelvaraArchiveDescriptor* a = c.Find(incremental);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->Description, typed.toStdString());

    TShowBackupDescForm shown(&owner);
    shown.SetBackupTitle(a->BackupName);
    shown.SetBackupDate(a->CreationDate);
    shown.SetDescription(a->Description);
    EXPECT_EQ(shown.BackupDescMemo->toPlainText(), typed);
    shown.show();
    ArchiveDialogsServerGallery().Shoot("Archive list", "showbackupdesc.png", "Description of an archive", &shown);
    shown.close();
  }

  // ---- restore over existing files: Overwrite, then Skip All ----
  {
    // The full backup's contents are loaded, and each file is pre-written at the target as "mine
    // <name>", so every restored file meets an existing one.
    ASSERT_TRUE(c.View(full));
    const fs::path target = dir / "restore";
    for (const auto& [rel, data] : files) {
      fs::create_directories((target / rel).parent_path());
      test::WriteFile(target / rel, "mine " + rel);
    }
    TKelvaraFilesAndFolders& sel = c.Client->RestoreSelection;
    // Every file is selected and every folder is redirected to the target, so the restore writes
    // under the target and not at the original paths.
    sel.Assign(c.Client->ArchiveContents);
    for (int32_t i = 0; i < sel.Files.Count(); ++i) sel.Files.GetItem(i)->Flags |= FileFlagSelected;
    for (int32_t i = 0; i < sel.Folders.Count(); ++i)
      sel.Folders.GetItem(i)->Path = target.string() + "/";
    TOverwriteAsker asker;
    asker.Owner = &owner;
    // Overwrite answers the first question and Skip All the second. Every later file is then
    // skipped without a dialog: two questions and one replaced file.
    asker.Clicks = {&TOverwriteForm::OverwriteButton, &TOverwriteForm::SkipAllButton};
    c.Client->OnRestoreOverwriteWarn = [&](TKelvaraCSClient& s, const TKelvaraArchiveFileDescriptor& f) {
      asker.Ask(s, f);
    };
    // The log is emptied so that WaitFor and Has see only this restore's events.
    c.Log.clear();
    c.Client->RestoreArchive(full);
    ASSERT_TRUE(c.WaitFor("Restore"));
    EXPECT_TRUE(c.Has("RestoreDone")) << ::testing::PrintToString(c.Log);
    ASSERT_EQ(asker.Asked.size(), 2u);
    EXPECT_TRUE(asker.Clicks.empty());
    size_t replaced = 0;
    for (const auto& [rel, data] : files) {
      const std::string now = test::ReadFile(target / rel);
      // Only the first asked path is replaced, and it holds the full backup's content. For
      // letter.txt that is the first version, written before the change.
      if ((target / rel).string() == asker.Asked[0]) {
        ++replaced;
        // The full backup holds the letter as it was first written.
        EXPECT_EQ(now, rel == "letter.txt" ? "Dear server,\n" : data) << rel;
      } else {
        EXPECT_EQ(now, "mine " + rel) << rel;
      }
    }
    EXPECT_EQ(replaced, 1u);
    // The handler captures the local asker, so it is removed before the block ends.
    c.Client->OnRestoreOverwriteWarn = nullptr;
  }

  // ---- three archives deleted one by one through the deletion window ----
  {
    ASSERT_TRUE(c.List());
    // Created with new and watched by a QPointer below, because the form is expected to go away by
    // itself after Finish.
    auto* wait = new TArcDeleteWaitForm(&owner);
    for (int32_t i = 0; i < c.Client->GetArchiveCount(); ++i) {
      wait->ArchiveIDs << QString::fromStdString(ArchiveIDToStr(c.Client->GetArchive(i)->ArchiveID));
      // Node ids 1, 2, 3 follow the list order. GetNext hands back each archive id with its node.
      wait->NodeIDs.push_back(i + 1);
    }
    ASSERT_EQ(wait->ArchiveIDs.size(), 3);
    wait->Start(3);
    wait->show();
    std::vector<intptr_t> deletedNodes;
    bool allDone = false;
    intptr_t pendingNode = 0;
    TKelvaraArchiveID next;
    ASSERT_TRUE(wait->GetNext(next, pendingNode));
    c.Client->OnArchiveDeleteFailed = [&](TKelvaraCSClient&) { c.Log.push_back("ArchiveDeleteFailed"); };
    // Each success records the node just deleted, takes the next archive and starts its deletion
    // from inside the callback. The last success finishes the form. The deleted nodes must come
    // out as 1, 2, 3.
    c.Client->OnArchiveDeleteSuccess = [&](TKelvaraCSClient& s) {
      const intptr_t deleted = pendingNode;
      if (wait->GetNext(next, pendingNode)) {
        s.DeleteArchive(next);
      } else {
        wait->Finish();
        allDone = true;
      }
      deletedNodes.push_back(deleted);
    };
    QPointer<TArcDeleteWaitForm> watch(wait);
    c.Client->DeleteArchive(next);
    // Waits up to 120 s for the whole chain, or for the first failed deletion.
    ASSERT_TRUE(QTest::qWaitFor([&] { return allDone || c.Has("ArchiveDeleteFailed"); }, 120000));
    EXPECT_FALSE(c.Has("ArchiveDeleteFailed"));
    EXPECT_EQ(deletedNodes, (std::vector<intptr_t>{1, 2, 3}));
    EXPECT_TRUE(QTest::qWaitFor([&] { return watch.isNull(); }, 5000));
    ASSERT_TRUE(c.List());
    // The server's list must now be empty.
    EXPECT_EQ(c.Client->GetArchiveCount(), 0);
  }
}

}  // namespace
}  // namespace kelvara
