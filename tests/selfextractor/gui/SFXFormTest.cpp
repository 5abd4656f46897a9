// The extractor's window driven as a user would: the archive's information and folder rows,
// changing a restore path, the password, the overwrite question and each of its answers, "Not
// enough space", the corrupted-archive box, closing the window mid-restore, and the end of an
// archive that lacks a selected file, which names it; on screens of 800 x 600 and 1,920 x 1,200,
// an archive of the longest job title with a folder of 400 characters and a file of a 255-byte
// name with accented letters (and one of that name it lacks), every window of it inside the
// screen with its buttons whole and each long name elided with its tooltip; and every window
// class of the stub's source opened there from one table (a class added to the source without
// an opener fails the list test). The pictures are the program's own resources. Every window
// leaves a picture.
#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <functional>
#include <vector>

#include "SFXTestArchive.h"
#include "client/app/common/FilePicker.h"
#include "client/app/common/u_overwrite.h"
#include "client/engine/KelvaraRestoreWriter.h"
#include "code/DateUtils.h"
#include "selfextractor/SFXArchive.h"
#include "selfextractor/u_main.h"
#include "support/TestSupport.h"
#include "support/qt/GalleryWriter.h"
#include "support/qt/FormList.h"
#include "support/qt/GuiTestSupport.h"
#include "support/qt/LongNames.h"
#include "support/qt/MessageBoxHelper.h"
#include "support/qt/ScreenFit.h"

using namespace kelvara;
using namespace kelvara::test;
namespace fs = std::filesystem;

namespace {

TGalleryWriter Gallery() { return TGalleryWriter::ForProgram("kvbextract", "index", "kvbextract"); }

const std::string& Stub() {
  static const std::string stub = ReadFile("/usr/bin/env");
  return stub;
}

// Runs Act once a modal dialog of type T is up (polling; the dialog runs its own loop) during
// the running test.
template <typename T>
void WhenModal(const std::function<void(T*)>& Act) {
  auto* timer = new QTimer(CurrentTestScope());
  timer->setInterval(20);
  QObject::connect(timer, &QTimer::timeout, [timer, Act] {
    if (auto* d = qobject_cast<T*>(QApplication::activeModalWidget()); d != nullptr && d->isVisible()) {
      timer->stop();
      timer->deleteLater();
      Act(d);
    }
  });
  timer->start();
}

class SFXForm : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureApplication(TProgramResources::None);
    DialogOverwriteAnswer = 0;
  }
  bool Loaded(TKVSFXForm& form) {
    return QTest::qWaitFor([&] { return form.BorderPanel3->isVisible() && form.WorkerThread == nullptr; }, 20000);
  }
  bool Ended(TKVSFXForm& form) {
    return QTest::qWaitFor([&] { return form.AlphaGfxButton3->isVisible() && form.WorkerThread == nullptr; }, 30000);
  }
  TempDir dir_;
};

QImage IconImage(const QIcon& icon) { return icon.pixmap(16, 16).toImage().convertToFormat(QImage::Format_ARGB32); }

// Icon `index` of a strip drawn on white.
QImage StripIcon(TAlphaIconProvider& icons, int index) {
  QImage img(16, 16, QImage::Format_RGB32);
  img.fill(Qt::white);
  icons.Collection().DrawIcon(index, img, QRect(0, 0, 16, 16));
  return img;
}

TSFXTestArchive Sample(const fs::path& srcA, const fs::path& srcB) {
  TSFXTestArchive a;
  a.FolderPaths = {srcA.string(), srcB.string()};
  a.Files = {{1, "sub", "", true},
             {1, "sub/one.txt", "first file"},
             {1, "big.bin", PatternBytes(300000, 4)},
             {2, "two.txt", "second file"}};
  return a;
}

TEST_F(SFXForm, ShowsTheArchiveAndRestoresBelowAChangedPathWithThePassword) {
  fs::create_directories(dir_ / "exists");
  Sample(dir_ / "exists", dir_ / "missing").Write(dir_ / "a.sfx", Stub(), "secret");
  TKVSFXForm form(QString::fromStdString((dir_ / "a.sfx").string()));
  form.show();
  Gallery().Shoot("Loading", "loading.png", "Loading the archive", &form);
  ASSERT_TRUE(Loaded(form));
  EXPECT_EQ(form.Edit1->text(), "Nightly");
  EXPECT_TRUE(form.Label18->isVisible());
  EXPECT_EQ(form.Label9->text(), "300,021 Bytes in 3 Files");
  ASSERT_EQ(form.FolderListview->topLevelItemCount(), 2);
  EXPECT_EQ(form.FolderListview->topLevelItem(0)->data(0, Qt::UserRole).toInt(), 0);
  EXPECT_EQ(form.FolderListview->topLevelItem(1)->data(0, Qt::UserRole).toInt(), 1);
  // The row images are those of the image list: an existing folder, a missing one.
  EXPECT_EQ(IconImage(form.FolderListview->topLevelItem(0)->icon(0)), IconImage(form.ImageList1[0]));
  EXPECT_EQ(IconImage(form.FolderListview->topLevelItem(1)->icon(0)), IconImage(form.ImageList1[1]));
  EXPECT_NE(IconImage(form.ImageList1[0]), IconImage(form.ImageList1[1]));
  Gallery().Shoot("Folder list", "folders-encrypted.png", "Folder list of an encrypted archive", &form);

  // A new restore path for the first folder; the second one is missing and is created.
  const fs::path chosen = dir_ / "chosen";
  fs::create_directories(chosen);
  form.ChooseFolder = [&](const QString&) { return QString::fromStdString(chosen.string()); };
  form.FolderListview->setCurrentItem(form.FolderListview->topLevelItem(0));
  form.FolderListviewDblClick();
  EXPECT_EQ(form.FolderListview->topLevelItem(0)->text(1), QString::fromStdString(chosen.string()));

  TMessageBoxAnswerer boxes({"Yes"});
  WhenModal<TPasswordAskForm>([&form](TPasswordAskForm* ask) {
    EXPECT_FALSE(ask->OKButton->isEnabled());
    EXPECT_TRUE(ask->PasswordEdit1->IsMasked());
    EXPECT_EQ(ask->PasswordEdit1->echoMode(), QLineEdit::Password);
    EXPECT_EQ(ask->Image1->IconProvider(), form.AlphaIconProvider1);
    EXPECT_EQ(ask->Image1->ImageIndex(), 1);
    QTest::keyClicks(ask->PasswordEdit1, "secret");
    Gallery().Shoot("Password", "password.png", "The password question", ask);
    QTest::mouseClick(ask->OKButton, Qt::LeftButton);
  });
  QTest::mouseClick(form.AlphaGfxButton1, Qt::LeftButton);
  ASSERT_TRUE(Ended(form));
  ASSERT_EQ(boxes.Seen().size(), 1u);
  EXPECT_TRUE(boxes.Seen()[0].Text.startsWith("The following path could not be found on this system:"));
  EXPECT_EQ(form.Label15->text(), "3 Files restored successfully!");
  EXPECT_FALSE(form.NotInArchiveList->isVisible());
  Gallery().Shoot("Restore", "finished.png", "Restore finished", &form);
  EXPECT_EQ(ReadFile(chosen / "sub/one.txt"), "first file");
  EXPECT_EQ(ReadFile(chosen / "big.bin").size(), 300000u);
  EXPECT_EQ(ReadFile(dir_ / "missing/two.txt"), "second file");
  EXPECT_FALSE(fs::exists(dir_ / "exists/sub"));
}

// An archive made of a backup that lacked a selected file (offline on the server when the
// archive was made) restores every file it holds, those after the missing one included, and
// ends naming the missing file where it would have gone, without a word of success; a file
// that was not selected for the archive is not named.
TEST_F(SFXForm, TheEndNamesTheSelectedFilesTheArchiveDoesNotHold) {
  const fs::path out = dir_ / "out";
  fs::create_directories(out);
  TSFXTestArchive a;
  a.FolderPaths = {"/home/erin/src"};
  a.Files = {{1, "sub", "", true},
             {1, "sub/before.txt", "before"},
             {1, "sub/a secret.txt", "", false, true, true},
             {1, "sub/after.txt", "after"},
             {1, "not chosen.txt", "not chosen", false, false}};
  a.Write(dir_ / "a.sfx", Stub(), "");
  TKVSFXForm form(QString::fromStdString((dir_ / "a.sfx").string()));
  form.show();
  ASSERT_TRUE(Loaded(form));
  EXPECT_EQ(form.Label9->text(), "11 Bytes in 2 Files");
  form.ChooseFolder = [&](const QString&) { return QString::fromStdString(out.string()); };
  form.FolderListview->setCurrentItem(form.FolderListview->topLevelItem(0));
  form.FolderListviewDblClick();
  QTest::mouseClick(form.AlphaGfxButton1, Qt::LeftButton);
  ASSERT_TRUE(Ended(form));
  EXPECT_EQ(form.Label15->text(), "2 files restored, 1 not in this archive:");
  ASSERT_TRUE(form.NotInArchiveList->isVisible());
  ASSERT_EQ(form.NotInArchiveList->topLevelItemCount(), 1);
  EXPECT_EQ(form.NotInArchiveList->topLevelItem(0)->text(0).toStdString(), (out / "sub/a secret.txt").string());
  Gallery().Shoot("Restore", "finished-not-in-archive.png", "A restore of an archive that lacks a selected file",
                  &form);
  using Tree = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(TreeOf(out), (Tree{{"sub", "<dir>"}, {"sub/after.txt", "after"}, {"sub/before.txt", "before"}}));
}

// "Change Restore Path..." opens the folder dialog at the row's restore path when this system
// has it; a path it lacks opens the folder chosen last, else the home folder, never the folder
// the program runs in.
TEST_F(SFXForm, TheFolderDialogOpensAtTheRowsPathElseTheFolderChosenLastElseHome) {
  const fs::path home = dir_ / "home";
  const fs::path chosen = home / "restored";
  fs::create_directories(dir_ / "exists");
  fs::create_directories(chosen);
  const char* savedHome = getenv("HOME");
  const std::string oldHome = savedHome ? savedHome : "";
  setenv("HOME", home.c_str(), 1);
  SetLastPickedFolder(QString());
  Sample(dir_ / "exists", dir_ / "missing").Write(dir_ / "a.sfx", Stub(), "");
  TKVSFXForm form(QString::fromStdString((dir_ / "a.sfx").string()));
  form.show();
  ASSERT_TRUE(Loaded(form));
  // Opens the dialog on row Row; reads its folder and picks Choose (cancels when empty).
  auto change = [&](int Row, const fs::path& Choose) {
    std::string opened;
    WhenModal<QFileDialog>([&](QFileDialog* dialog) {
      opened = AnswerFileDialog(dialog, QString::fromStdString(Choose.string())).Folder;
    });
    form.FolderListview->setCurrentItem(form.FolderListview->topLevelItem(Row));
    form.FolderListviewDblClick();
    return opened;
  };
  EXPECT_EQ(change(0, {}), (dir_ / "exists").string());
  EXPECT_EQ(change(1, {}), home.string());
  EXPECT_EQ(change(0, chosen), (dir_ / "exists").string());
  EXPECT_EQ(form.FolderListview->topLevelItem(0)->text(1).toStdString(), chosen.string());
  EXPECT_EQ(change(1, {}), chosen.string());
  if (savedHome) {
    setenv("HOME", oldHome.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
  SetLastPickedFolder(QString());
}

// A wrong password typed into the question: the restore fails with the password's message and
// the restore folders stay as empty as they were, without even the archive's folders; the window
// goes back to its folder list, and "Restore Files" asks again: the right password restores.
TEST_F(SFXForm, AWrongPasswordWritesNothingAndTheUserMayTryAgain) {
  const fs::path out = dir_ / "out";
  fs::create_directories(out);
  Sample(out, out).Write(dir_ / "a.sfx", Stub(), "secret");
  TKVSFXForm form(QString::fromStdString((dir_ / "a.sfx").string()));
  form.show();
  ASSERT_TRUE(Loaded(form));
  {
    TMessageBoxAnswerer boxes({"OK"});
    WhenModal<TPasswordAskForm>([](TPasswordAskForm* ask) {
      QTest::keyClicks(ask->PasswordEdit1, "guess");
      QTest::mouseClick(ask->OKButton, Qt::LeftButton);
    });
    QTest::mouseClick(form.AlphaGfxButton1, Qt::LeftButton);
    ASSERT_TRUE(boxes.WaitForBoxes(1));
    EXPECT_EQ(boxes.Seen()[0].Text.toStdString(),
              std::string("Restore operation was not successful.\n\n") + kInvalidPasswordText);
    ASSERT_TRUE(Loaded(form)) << "the window did not go back to its folder list";
    EXPECT_TRUE(form.AlphaGfxButton1->isVisible());
    EXPECT_FALSE(form.BorderPanel4->isVisible());
    EXPECT_FALSE(form.AlphaGfxButton3->isVisible());
    EXPECT_EQ(TreeOf(out), (std::vector<std::pair<std::string, std::string>>{}));
    Gallery().Shoot("Password", "password-again.png", "Back at the folder list after a wrong password", &form);
  }
  bool asked = false;
  WhenModal<TPasswordAskForm>([&asked](TPasswordAskForm* ask) {
    asked = true;
    EXPECT_TRUE(ask->PasswordEdit1->text().isEmpty());
    QTest::keyClicks(ask->PasswordEdit1, "secret");
    QTest::mouseClick(ask->OKButton, Qt::LeftButton);
  });
  QTest::mouseClick(form.AlphaGfxButton1, Qt::LeftButton);
  ASSERT_TRUE(Ended(form));
  EXPECT_TRUE(asked);
  EXPECT_EQ(form.Label15->text(), "3 Files restored successfully!");
  EXPECT_EQ(ReadFile(out / "sub/one.txt"), "first file");
  EXPECT_EQ(ReadFile(out / "two.txt"), "second file");
}

TEST_F(SFXForm, APlainArchiveHasNoSecurityRowAndTheFileListShowsAFoldersFiles) {
  Sample(dir_ / "a", dir_ / "b").Write(dir_ / "a.sfx", Stub(), "");
  TKVSFXForm form(QString::fromStdString((dir_ / "a.sfx").string()));
  form.show();
  ASSERT_TRUE(Loaded(form));
  EXPECT_FALSE(form.Label18->isVisible());
  Gallery().Shoot("Folder list", "folders-plain.png", "Folder list of a plain archive", &form);

  // The banner and the two strips of four 16 x 16 icons are built into the program; the
  // disabled strip is not the normal one, and each button shows its own icon.
  EXPECT_EQ(form.HeaderImage->pixmap().size(), QSize(504, 30));
  for (TAlphaIconProvider* icons : {form.AlphaIconProvider1, form.AlphaIconProvider2}) {
    EXPECT_EQ(icons->Collection().IconCount(), 4);
    EXPECT_EQ(icons->Collection().IconWidth(), 16);
    EXPECT_EQ(icons->Collection().IconHeight(), 16);
  }
  EXPECT_NE(StripIcon(*form.AlphaIconProvider1, 0), StripIcon(*form.AlphaIconProvider2, 0));
  const std::pair<TAlphaGfxButton*, int> buttons[] = {
      {form.AlphaGfxButton1, 0}, {form.AlphaGfxButton2, 2}, {form.AlphaGfxButton3, 3}};
  for (const auto& [button, icon] : buttons) {
    EXPECT_EQ(button->IconsNormal(), form.AlphaIconProvider1);
    EXPECT_EQ(button->IconsDisabled(), form.AlphaIconProvider2);
    EXPECT_EQ(button->IconIndex(), icon);
  }

  WhenModal<TFileListForm>([](TFileListForm* list) {
    EXPECT_EQ(list->ListView1->topLevelItemCount(), 2);
    Gallery().Shoot("File list", "files.png", "The files of a folder", list);
    list->reject();
  });
  form.ShowFiles1Click();

  // The restore paths are missing: "No" leaves them to be chosen anew, nothing is created or started.
  TMessageBoxAnswerer boxes({"No"});
  QTest::mouseClick(form.AlphaGfxButton1, Qt::LeftButton);
  ASSERT_EQ(boxes.Seen().size(), 1u);
  EXPECT_TRUE(boxes.Seen()[0].Text.startsWith("The following path could not be found on this system:"));
  EXPECT_TRUE(form.Panel1->isVisible());
  EXPECT_EQ(form.WorkerThread, nullptr);
  EXPECT_FALSE(fs::exists(dir_ / "a"));
}

TEST_F(SFXForm, NotEnoughSpaceAndTheOverwriteQuestion) {
  const fs::path out = dir_ / "out";
  fs::create_directories(out / "sub");
  WriteFile(out / "sub/one.txt", "user's one");
  WriteFile(out / "big.bin", "user's big");
  TSFXTestArchive a = Sample(out, out);
  a.Write(dir_ / "a.sfx", Stub(), "");
  TKVSFXForm form(QString::fromStdString((dir_ / "a.sfx").string()));
  form.show();
  ASSERT_TRUE(Loaded(form));

  form.FreeSpaceQuery = [](const std::string&) { return int64_t{1000}; };
  {
    TMessageBoxAnswerer boxes({"OK"});
    QTest::mouseClick(form.AlphaGfxButton1, Qt::LeftButton);
    ASSERT_EQ(boxes.Seen().size(), 1u);
    EXPECT_TRUE(boxes.Seen()[0].Text.startsWith("Not enough space in '")) << boxes.Seen()[0].Text.toStdString();
    EXPECT_TRUE(form.Panel1->isVisible());  // nothing started
  }
  form.FreeSpaceQuery = [](const std::string&) { return int64_t{1} << 40; };
  // The first existing file: Skip All; the second is then skipped without asking.
  int asked = 0;
  WhenModal<TOverwriteForm>([&](TOverwriteForm* ask) {
    ++asked;
    Gallery().Shoot("Restore", "overwrite.png", "The overwrite question", ask);
    QTest::mouseClick(ask->SkipAllButton, Qt::LeftButton);
  });
  QTest::mouseClick(form.AlphaGfxButton1, Qt::LeftButton);
  ASSERT_TRUE(Ended(form));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(ReadFile(out / "sub/one.txt"), "user's one");
  EXPECT_EQ(ReadFile(out / "big.bin"), "user's big");
  EXPECT_EQ(ReadFile(out / "two.txt"), "second file");
  EXPECT_EQ(form.Label15->text(), "3 Files restored successfully!");
}

// Every question answered in the window's overwrite dialog: "Overwrite All" replaces both existing
// files after one question, "Overwrite" asks again for the second, "Abort" ends the restore with
// the aborted message and leaves the user's files and no temporary file.
TEST_F(SFXForm, TheOverwriteDialogsAnswersInTheWindow) {
  struct Case {
    const char* name;
    QPushButton* TOverwriteForm::*button;
    int asked;
    bool aborted;
  };
  const Case cases[] = {{"overwrite-all", &TOverwriteForm::OverwriteAllButton, 1, false},
                        {"overwrite", &TOverwriteForm::OverwriteButton, 2, false},
                        {"abort", &TOverwriteForm::AbortButton, 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DialogOverwriteAnswer = 0;
    const fs::path out = dir_ / c.name;
    fs::create_directories(out / "sub");
    WriteFile(out / "sub/one.txt", "user's one");
    WriteFile(out / "big.bin", "user's big");
    const fs::path archive = dir_ / (std::string(c.name) + ".sfx");
    Sample(out, out).Write(archive, Stub(), "");
    TKVSFXForm form(QString::fromStdString(archive.string()));
    form.show();
    ASSERT_TRUE(Loaded(form));
    TMessageBoxAnswerer boxes({"OK"});
    int asked = 0;
    QTimer answer;  // answers each question as it comes up
    answer.setInterval(20);
    QObject::connect(&answer, &QTimer::timeout, [&] {
      auto* ask = qobject_cast<TOverwriteForm*>(QApplication::activeModalWidget());
      if (ask == nullptr || !ask->isVisible()) return;
      ++asked;
      QTest::mouseClick(ask->*c.button, Qt::LeftButton);
    });
    answer.start();
    QTest::mouseClick(form.AlphaGfxButton1, Qt::LeftButton);
    ASSERT_TRUE(Ended(form));
    answer.stop();
    EXPECT_EQ(asked, c.asked);
    for (const auto& [name, data] : TreeOf(out)) EXPECT_FALSE(IsRestoreTemporaryName(name)) << name;
    if (c.aborted) {
      ASSERT_TRUE(boxes.WaitForBoxes(1));
      EXPECT_EQ(boxes.Seen()[0].Text, "Restore operation was not successful.\n\nRestore operation was aborted.");
      EXPECT_EQ(form.Label15->text(), "Restore operation was not successful.");
      EXPECT_EQ(ReadFile(out / "sub/one.txt"), "user's one");
      EXPECT_EQ(ReadFile(out / "big.bin"), "user's big");
      EXPECT_FALSE(fs::exists(out / "two.txt"));
    } else {
      EXPECT_TRUE(boxes.Seen().empty());
      EXPECT_EQ(form.Label15->text(), "3 Files restored successfully!");
      EXPECT_EQ(ReadFile(out / "sub/one.txt"), "first file");
      EXPECT_EQ(ReadFile(out / "big.bin"), PatternBytes(300000, 4));
      EXPECT_EQ(ReadFile(out / "two.txt"), "second file");
    }
  }
}

TEST_F(SFXForm, AClosedOverwriteDialogAbortsAndLeavesTheFileAndNoTemporaryFile) {
  const fs::path out = dir_ / "out";
  fs::create_directories(out / "sub");
  WriteFile(out / "sub/one.txt", "user's one");
  Sample(out, out).Write(dir_ / "a.sfx", Stub(), "");
  TKVSFXForm form(QString::fromStdString((dir_ / "a.sfx").string()));
  form.show();
  ASSERT_TRUE(Loaded(form));
  TMessageBoxAnswerer boxes({"OK"});
  WhenModal<TOverwriteForm>([](TOverwriteForm* ask) { ask->reject(); });
  QTest::mouseClick(form.AlphaGfxButton1, Qt::LeftButton);
  ASSERT_TRUE(Ended(form));
  ASSERT_TRUE(boxes.WaitForBoxes(1));
  EXPECT_EQ(boxes.Seen()[0].Text, "Restore operation was not successful.\n\nRestore operation was aborted.");
  Gallery().Shoot("Restore", "failed.png", "Restore failed", &form);
  EXPECT_EQ(ReadFile(out / "sub/one.txt"), "user's one");
  EXPECT_EQ(TreeOf(out).size(), 2u);  // sub and the user's file
}

TEST_F(SFXForm, ClosingTheWindowMidRestoreStopsItQuietly) {
  const fs::path out = dir_ / "out";
  TSFXTestArchive a;
  a.FolderPaths = {out.string()};
  for (int i = 0; i < 40; ++i) a.Files.push_back({1, "f" + std::to_string(i), PatternBytes(400000, i)});
  a.Write(dir_ / "a.sfx", Stub(), "");
  fs::create_directories(out);
  TKVSFXForm form(QString::fromStdString((dir_ / "a.sfx").string()));
  form.show();
  ASSERT_TRUE(Loaded(form));
  QTest::mouseClick(form.AlphaGfxButton1, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] {
    form.Statistics.Lock();
    const bool started = form.Statistics.BytesSent > 0;
    form.Statistics.Unlock();
    return started;
  }, 20000));
  form.Timer2Timer();
  Gallery().Shoot("Restore", "progress.png", "Restoring", &form);
  TMessageBoxAnswerer boxes;  // no failure box while closing
  form.close();
  EXPECT_EQ(form.WorkerThread, nullptr);
  for (const auto& [name, data] : TreeOf(out)) {
    EXPECT_FALSE(IsRestoreTemporaryName(name)) << name;
  }
  EXPECT_TRUE(boxes.Seen().empty());
}

// The load fails at once; the box waits until the window is on the screen and stands over it.
TEST_F(SFXForm, ACorruptedArchiveIsReportedOverItsWindowAndTheWindowCloses) {
  WriteFile(dir_ / "stub-only", Stub());
  TSeenMessageBox seen;
  QRect boxFrame;
  WhenModal<QMessageBox>([&](QMessageBox* box) {
    boxFrame = box->frameGeometry();
    Gallery().Shoot("Errors", "corrupted.png", "A corrupted archive", box);
    AnswerMessageBox(box, "OK", &seen);
  });
  TKVSFXForm form(QString::fromStdString((dir_ / "stub-only").string()));
  // Not yet placed on the screen, as a window the window manager is still placing.
  QTest::qWait(400);
  EXPECT_TRUE(seen.Text.isEmpty()) << "a box before its window is on the screen";
  form.move(600, 400);
  form.show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !seen.Text.isEmpty(); }, 20000));
  EXPECT_EQ(seen.Text, "Archive appears to be corrupted.");
  EXPECT_EQ(seen.Caption, "Error");
  EXPECT_TRUE(form.frameGeometry().contains(boxFrame.center()))
      << "box at " << boxFrame.x() << "," << boxFrame.y() << ", window at " << form.x() << "," << form.y();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !form.isVisible(); }, 10000));
}

// "Backup Created" is the long date and the short time, hours and minutes, in every locale.
TEST_F(SFXForm, TheCreationTimeShowsHoursAndMinutesOnly) {
  TSFXTestArchive archive = Sample(dir_ / "a", dir_ / "b");
  archive.Created = EncodeDateTime(2026, 12, 9, 18, 7, 42, 0);
  archive.Write(dir_ / "a.sfx", Stub(), "");
  const struct {
    QLocale locale;
    const char* time;
  } cases[] = {{QLocale::c(), "18:07"},
               {QLocale(QLocale::German, QLocale::Germany), "18:07"},
               {QLocale(QLocale::English, QLocale::UnitedStates), "6:07\u202fPM"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale.name().toStdString());
    QLocale::setDefault(c.locale);
    TKVSFXForm form(QString::fromStdString((dir_ / "a.sfx").string()));
    form.show();
    ASSERT_TRUE(Loaded(form));
    const QString created = form.Label6->text();
    EXPECT_TRUE(created.startsWith(c.locale.toString(QDate(2026, 12, 9), QLocale::LongFormat) + ", "))
        << created.toStdString();
    QString time = QString::fromUtf8(c.time);
    EXPECT_TRUE(created.endsWith(", " + time) || created.endsWith(", " + time.replace(QChar(0x202F), ' ')))
        << created.toStdString();
    EXPECT_FALSE(created.contains(QStringLiteral("42"))) << created.toStdString();
  }
  QLocale::setDefault(QLocale::system());
}

// The archive of the longest title holding a file of a 255-byte name in a folder of 400
// characters, below a folder named the same in every run (so each window cuts its paths at the
// same place whatever the temporary folder is called); the file is there already, so restoring
// it asks whether to overwrite it. Encrypted with "secret".
struct TLongNamesArchive {
  TSameNameFolder Root;
  const std::string Title = LongTitle(236);
  const std::string Folder = LongFolder(Root.Path() + "/out");
  const std::string Other = Root.Path() + "/other";
  const std::string Name = LongAccentedName();
  const fs::path File = fs::path(Root.Path()) / "long.sfx";

  TLongNamesArchive() {
    TSFXTestArchive a;
    a.Name = Title;
    a.FolderPaths = {Folder, Other};
    // The archive lacks a file of the long name, which its end names.
    a.Files = {{1, Name, "the figures"}, {2, "two.txt", "second file"}, {2, Name, "", false, true, true}};
    fs::create_directories(fs::path(Folder));
    WriteFile(fs::path(Folder) / Name, "last year's figures");
    a.Write(File, Stub(), "secret");
  }
};

// Runs in the children of the test below, on their screens; skipped elsewhere.
TEST_F(SFXForm, LongNamesOnThisScreenChild) {
  const QSize screen = ScreenOfSizedChild();
  if (screen.isEmpty()) GTEST_SKIP() << "runs in the children of the screen size tests";
  const std::string size = std::to_string(screen.width()) + "x" + std::to_string(screen.height());
  TLongNamesArchive a;
  ASSERT_EQ(a.Folder.size(), 400u);
  ASSERT_EQ(a.Name.size(), 255u);
  const std::string& title = a.Title;

  TKVSFXForm form(QString::fromStdString(a.File.string()));
  form.show();
  ASSERT_TRUE(Loaded(form));
  EXPECT_EQ(form.Edit1->text().toStdString(), title);
  EXPECT_EQ(form.Edit1->toolTip().toStdString(), title);
  ExpectUsableOnScreen(&form, "the folder list");
  Gallery().Shoot("Long names", "long-folders-" + size + ".png", "The longest title and a long folder on " + size,
                  &form);

  WhenModal<TFileListForm>([&](TFileListForm* list) {
    ExpectUsableOnScreen(list, "the file list");
    Gallery().Shoot("Long names", "long-files-" + size + ".png", "A long file name on " + size, list);
    list->reject();
  });
  form.ShowFiles1Click();

  TMessageBoxAnswerer boxes({"Yes"});
  WhenModal<TPasswordAskForm>([&](TPasswordAskForm* ask) {
    QTest::keyClicks(ask->PasswordEdit1, "secret");
    ExpectUsableOnScreen(ask, "the password question");
    Gallery().Shoot("Long names", "long-password-" + size + ".png", "The password question on " + size, ask);
    QTest::mouseClick(ask->OKButton, Qt::LeftButton);
  });
  WhenModal<TOverwriteForm>([&](TOverwriteForm* ask) {
    ExpectUsableOnScreen(ask, "the overwrite question");
    EXPECT_EQ(ask->FNEdit->toolTip().toStdString(), a.Folder + "/" + a.Name);
    Gallery().Shoot("Long names", "long-overwrite-" + size + ".png", "The overwrite question of a long path on " + size,
                    ask);
    QTest::mouseClick(ask->OverwriteButton, Qt::LeftButton);
  });
  QTest::mouseClick(form.AlphaGfxButton1, Qt::LeftButton);
  ASSERT_TRUE(Ended(form));
  EXPECT_EQ(form.Label15->text(), "2 files restored, 1 not in this archive:");
  ASSERT_EQ(form.NotInArchiveList->topLevelItemCount(), 1);
  EXPECT_EQ(form.NotInArchiveList->topLevelItem(0)->text(0).toStdString(), a.Other + "/" + a.Name);
  EXPECT_EQ(ReadFile(fs::path(a.Folder) / a.Name), "the figures");
  ExpectUsableOnScreen(&form, "the finished restore");
  Gallery().Shoot("Long names", "long-finished-" + size + ".png", "The finished restore on " + size, &form);
}

TEST(SFXFormScreens, long_names_fit_screens_of_800_by_600_and_1920_by_1200) {
  for (const QSize screen : {QSize(800, 600), QSize(1920, 1200)})
    RunOnScreenOfSize(screen, "SFXForm.LongNamesOnThisScreenChild");
}

// Every window class of the stub and how the screen test opens it with the long names; Long is
// only read by the openers.
std::vector<TFormOpener> StubForms(const TLongNamesArchive* Long) {
  auto loaded = [Long](const std::function<void(TKVSFXForm&)>& Then) {
    TKVSFXForm form(QString::fromStdString(Long->File.string()));
    form.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return form.BorderPanel3->isVisible() && form.WorkerThread == nullptr; },
                                20000));
    Then(form);
  };
  return {
      {"TKVSFXForm", [=](const TFormLook& Look) { loaded([&](TKVSFXForm& form) { Look(&form, "folders"); }); }},
      {"TFileListForm",
       [=](const TFormLook& Look) {
         loaded([&](TKVSFXForm& form) {
           WhenModal<TFileListForm>([&](TFileListForm* list) {
             Look(list, "");
             list->reject();
           });
           form.ShowFiles1Click();
         });
       }},
      {"TPasswordAskForm",
       [=](const TFormLook& Look) {
         fs::create_directories(Long->Other);
         loaded([&](TKVSFXForm& form) {
           WhenModal<TPasswordAskForm>([&](TPasswordAskForm* ask) {
             QTest::keyClicks(ask->PasswordEdit1, "secret");
             Look(ask, "");
             QTest::mouseClick(ask->CancelButton, Qt::LeftButton);
           });
           QTest::mouseClick(form.AlphaGfxButton1, Qt::LeftButton);
           EXPECT_EQ(form.WorkerThread, nullptr) << "no restore after the password question was cancelled";
         });
       }},
  };
}

TEST(FormList, every_window_of_kvbextract_is_opened_on_800x600_and_1920x1200) {
  ExpectEveryFormOpened(FormClassesInSource({"selfextractor"}), FormClassesOf(StubForms(nullptr)), {});
}

// Runs in the children of the test below, on their screens; skipped elsewhere.
TEST_F(SFXForm, EveryWindowOnThisScreenChild) {
  if (ScreenOfSizedChild().isEmpty()) GTEST_SKIP() << "runs in the children of the screen size tests";
  TLongNamesArchive a;
  OpenEveryForm(StubForms(&a), "kvbextract");
}

TEST(SFXFormScreens, every_window_fits_screens_of_800_by_600_and_1920_by_1200) {
  for (const QSize screen : {QSize(800, 600), QSize(1920, 1200)})
    RunOnScreenOfSize(screen, "SFXForm.EveryWindowOnThisScreenChild");
}

}  // namespace
