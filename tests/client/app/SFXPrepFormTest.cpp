// The self-extracting archive preparation with the real server: filled like a user (a long name
// shown cut, the proposed file name, encryption with matching passwords) it creates a program
// that starts with the resource library's stub and whose archive extracts equal to the source,
// only with the password; its refusals keep it idle; an archive of a partial backup names the
// files it lacks; Cancel and a window close during a slowed transfer abort it, leave no file
// behind and an existing file as it was.
#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QStringList>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "GuiClient.h"
#include "client/app/common/ModalResult.h"
#include "client/app/u_sfxselect.h"
#include "client/engine/AwkwardEntries.h"
#include "client/engine/BackupTestTree.h"
#include "client/engine/RestoreTestSupport.h"
#include "client/engine/SFXReader.h"
#include "code/DateTexts.h"
#include "controls/EnhControls.h"
#include "resources/ResourceLibrary.h"
#include "support/ServerProcess.h"
#include "support/TestSupport.h"
#include "support/qt/GalleryWriter.h"
#include "support/qt/GuiTestSupport.h"
#include "support/qt/MessageBoxHelper.h"

namespace kelvara {
namespace {

namespace fs = std::filesystem;
using test::TGuiClient;

// Longer than 50 characters, so the form shows only its first 50 followed by "..." (see
// shownName), which also makes the proposed file name and the default description.
const std::string kLongName = "Quarterly reports of the accounting department, second floor";

test::TGalleryWriter SFXPrepFormGallery() {
  return test::TGalleryWriter::ForProgram("kvbclient", "archives", "Restore and archive dialogs");
}

// Selecting all and pressing Delete before typing makes the typed text replace the old text
// instead of adding to it; the text goes in as key events, as a user types it.
void Retype(QLineEdit* Edit, const QString& Text) {
  Edit->selectAll();
  QTest::keyClick(Edit, Qt::Key_Delete);
  QTest::keyClicks(Edit, Text);
}

// Clicks "..." and, in the save dialog, checks the proposed name and types Path.
void ChooseFile(TSFXPrepForm& Form, const QString& Path, QString* Proposed) {
  // Queued because the click at the end opens the save dialog and returns only once it closes; the
  // check of Proposed right after ChooseFile relies on that.
  QTimer::singleShot(0, &Form, [&] {
    QFileDialog* dialog = nullptr;
    // Polls with events processed until the dialog exists and shows, within qWaitFor's default
    // timeout.
    const bool found = QTest::qWaitFor([&] {
      dialog = Form.findChild<QFileDialog*>();
      return dialog && dialog->isVisible();
    });
    if (!found) {
      ADD_FAILURE() << "no save dialog";
      return;
    }
    // The name field of Qt's widget-based file dialog; every failure path rejects the dialog so
    // that the blocked click returns.
    auto* edit = dialog->findChild<QLineEdit*>("fileNameEdit");
    if (!edit) {
      ADD_FAILURE() << "no file name edit";
      dialog->reject();
      return;
    }
    *Proposed = edit->text();
    edit->setText(Path);
    // The dialog's "Save" button.
    if (auto* box = dialog->findChild<QDialogButtonBox*>()) {
      // Clicking the accept-role button takes the typed path as if Save were pressed.
      for (QAbstractButton* b : box->buttons())
        if (box->buttonRole(b) == QDialogButtonBox::AcceptRole) QTest::mouseClick(b, Qt::LeftButton);
    }
    // A dialog still open did not accept the name; rejecting it lets the test go on instead of
    // hanging.
    if (dialog->isVisible()) {
      ADD_FAILURE() << "the save dialog did not take " << Path.toStdString() << " edit "
                    << edit->text().toStdString();
      dialog->reject();
    }
  });
  QTest::mouseClick(Form.BrowseButton, Qt::LeftButton);
}

// Runs Call when Watched receives an event of Type.
class TEventWatcher : public QObject {
 public:
  // Installs itself as an event filter on Watched; Call runs before Watched handles the event.
  TEventWatcher(QObject* Watched, QEvent::Type Type, std::function<void()> Call)
      : type_(Type), call_(std::move(Call)) {
    Watched->installEventFilter(this);
  }

 protected:
  // Returning false lets every event, the watched type included, go on to Watched.
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == type_) call_();
    return false;
  }

 private:
  QEvent::Type type_;
  std::function<void()> call_;
};

// Only the direct entries of Dir, as a sorted set, so a comparison with a one-name set proves that
// no other file is left beside the target.
std::set<std::string> FilesIn(const fs::path& Dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(Dir)) names.insert(e.path().filename().string());
  return names;
}

// Each test owns a server process and a temporary folder; files maps each relative source path to
// its content so that an extracted archive can be compared with it as a whole.
class SFXPrepForm : public ::testing::Test {
 protected:
  // The tests read the "KVBEXTRACT" stub from the resource library, so it must be loaded before
  // any form is made.
  void SetUp() override {
    test::EnsureApplication();
    if (!ResourceLibrary()) {
      ASSERT_TRUE(LoadResourceLibrary());
    }
  }
  // Makes four files (one empty, one with a non-ASCII name) and backs them up in full under
  // kLongName; BigSize sets big.bin's size. Callers wrap it in ASSERT_NO_FATAL_FAILURE because its
  // ASSERT only leaves this function.
  void StartWithBackup(size_t BigSize) {
    server.Start();
    test::AddAccount(server, "erin", "pw");
    Put("notes.txt", "Notes\n");
    Put("empty.dat", "");
    Put("data/big.bin", test::PatternBytes(BigSize, 11));
    Put("data/Grüße.txt", "non-ASCII\n");
    auto job = test::FolderJob(dir / "src", kLongName, 0, btNormal, bmFull);
    std::string error;
    id = test::BackupToServer(server.Port(), "erin", "pw", *job, &error);
    ASSERT_NE(id.Sequence, 0) << error;
  }
  // Every source file goes through here, so files holds exactly what the backup saw.
  void Put(const std::string& Rel, const std::string& Data) {
    fs::create_directories((dir / "src" / Rel).parent_path());
    test::WriteFile(dir / "src" / Rel, Data);
    files[Rel] = Data;
  }
  // A logged-in client and the listed archive.
  std::unique_ptr<TGuiClient> Connect() {
    // A listed archive that is not found leaves a default descriptor, so later name checks fail
    // instead of dereferencing nothing.
    auto c = std::make_unique<TGuiClient>(server.Port());
    EXPECT_TRUE(c->Login("erin", "pw"));
    EXPECT_TRUE(c->List());
    archive = c->Find(id) ? *c->Find(id) : TKelvaraArchiveDescriptor{};
    return c;
  }
  // Gives the form what the archive list would give it: name, creation date and id.
  void Fill(TSFXPrepForm& Form) {
    Form.SetBackupName(archive.BackupName);
    Form.SetBackupDate(archive.CreationDate);
    Form.ArchiveID = id;
  }

  test::ServerProcess server;
  test::TempDir dir;
  std::map<std::string, std::string> files;
  TKelvaraArchiveID id;
  TKelvaraArchiveDescriptor archive;
};

TEST_F(SFXPrepForm, FilledLikeAUserItMakesAnEncryptedProgramAfterItsRefusals) {
  ASSERT_NO_FATAL_FAILURE(StartWithBackup(300000));
  auto c = Connect();
  ASSERT_EQ(archive.BackupName, kLongName);
  // The test's own handler is set before the form exists; after the form is destroyed it must be
  // the one left in place.
  bool ownStatsHandlerCalled = false;
  c->Client->OnRestoreStatsAvailable = [&](TKelvaraCSClient&) { ownStatsHandlerCalled = true; };
  const fs::path target = dir / "out" / "new folder" / "deeper" / "archive";
  const QString shownName = QString::fromStdString(kLongName.substr(0, 50)) + "...";

  QWidget owner;
  owner.resize(700, 500);
  owner.show();
  // Held by pointer so that the form can be destroyed before the client's handlers are checked.
  auto form = std::make_unique<TSFXPrepForm>(*c->Client, &owner);
  Fill(*form);
  // Answers are queued before the click that raises a box, because the box is modal and blocks
  // inside that click.
  test::TMessageBoxAnswerer answerer;
  // -1 shows that the finished handler never ran.
  int64_t barMax = -1, barPosition = -1;
  // Runs once ShowModal's event loop has started; an ASSERT in here only leaves this lambda.
  QTimer::singleShot(0, form.get(), [&] {
    TSFXPrepForm& f = *form;
    ASSERT_TRUE(QTest::qWaitForWindowActive(&f));
    EXPECT_EQ(f.BackupNameLabel->text(), shownName);
    EXPECT_EQ(f.ArcDescEdit->text(), shownName + " (" +
                                         QString::fromStdString(FormatShortDate(archive.CreationDate)) +
                                         ")");
    // With no file name, OK stays disabled.
    EXPECT_FALSE(f.OKButton->isEnabled());
    EXPECT_FALSE(f.PasswordEdit2->isEnabled());
    EXPECT_FALSE(f.ProgressBar->isVisible());
    SFXPrepFormGallery().Shoot("Self-extracting archive", "sfxprep-idle.png", "Preparation, idle", &f);

    // The proposed file name is the shown name.
    QString proposed;
    const fs::path chosen = dir.path() / "chosen";
    ChooseFile(f, QString::fromStdString(chosen.string()), &proposed);
    EXPECT_EQ(proposed, shownName);
    EXPECT_EQ(f.ArcFilenameEdit->text().toStdString(), chosen.string());
    // The chosen name alone enables OK.
    EXPECT_TRUE(f.OKButton->isEnabled());

    // Encryption wants both passwords, and equal ones.
    QTest::mouseClick(f.CheckBox1, Qt::LeftButton, {}, QPoint(8, f.CheckBox1->height() / 2));
    // The click near the box's left edge ticked encryption, which enables the confirmation field
    // and focuses it.
    EXPECT_TRUE(f.PasswordEdit2->isEnabled());
    EXPECT_EQ(f.focusWidget(), f.PasswordEdit2);
    EXPECT_FALSE(f.OKButton->isEnabled());
    // "Secret" and "secret" differ only in case: OK is enabled once both fields are filled, and
    // the mismatch is reported only when OK is pressed.
    QTest::keyClicks(f.PasswordEdit2, "Secret");
    EXPECT_FALSE(f.OKButton->isEnabled());
    QTest::keyClicks(f.PasswordEdit1, "secret");
    EXPECT_TRUE(f.OKButton->isEnabled());
    SFXPrepFormGallery().Shoot("Self-extracting archive", "sfxprep-encrypted.png",
                    "Preparation with encryption ticked", &f);
    answerer.Answer("OK");
    QTest::mouseClick(f.OKButton, Qt::LeftButton);
    EXPECT_EQ(answerer.Last().Text, "Confirmation password does not match the Password field.");
    EXPECT_EQ(answerer.Last().Caption, "Error");
    // Both fields now hold "Secret", the password the archive is later read with.
    Retype(f.PasswordEdit1, "Secret");

    // Names that are not absolute are refused.
    for (const char* name : {"archive", "relative/archive"}) {
      // A bare name and a relative path get the same refusal, and the form stays idle.
      Retype(f.ArcFilenameEdit, name);
      answerer.Answer("OK");
      QTest::mouseClick(f.OKButton, Qt::LeftButton);
      EXPECT_EQ(answerer.Last().Text, "Please specify a fully qualified filename.") << name;
    }
    EXPECT_FALSE(f.Running);

    // A missing folder: No makes nothing, Yes makes the folders and starts.
    Retype(f.ArcFilenameEdit, QString::fromStdString(target.string()));
    // Answering No creates no folder: dir/out still does not exist afterwards.
    answerer.Answer("No");
    QTest::mouseClick(f.OKButton, Qt::LeftButton);
    EXPECT_EQ(answerer.Last().Caption, "Confirmation");
    // The message names the missing parent folder with a trailing slash and uses CRLF line breaks.
    EXPECT_EQ(answerer.Last().Text.toStdString(),
              "Directory \"" + target.parent_path().string() +
                  "/\" does not exist.\r\n\r\nCreate the directory now?");
    EXPECT_FALSE(fs::exists(dir / "out"));
    EXPECT_FALSE(f.Running);
    // Queued in the order of the boxes: Yes to create the folders, then OK for the success box.
    answerer.Answer("Yes");
    answerer.Answer("OK");  // the success box
    QTest::mouseClick(f.OKButton, Qt::LeftButton);
  });
  // Read when the dialog finishes, while the bar still holds its last values.
  QObject::connect(form.get(), &QDialog::finished, [&] {
    barMax = form->ProgressBar->Max();
    barPosition = form->ProgressBar->Position();
  });
  EXPECT_EQ(form->ShowModal(), mrOK);
  EXPECT_EQ(answerer.Last().Text, "Self-extracting archive has been successfully created!");
  EXPECT_EQ(answerer.Last().Caption, "Information");
  EXPECT_GT(barMax, 0);
  // A position equal to the maximum shows that the whole transfer was reported.
  EXPECT_EQ(barPosition, barMax);
  // Destroying the form must leave the client's handlers as it found them: the test's stats
  // handler is back and OnSFXCreateSuccess is empty.
  form.reset();
  EXPECT_FALSE(ownStatsHandlerCalled);
  ASSERT_TRUE(c->Client->OnRestoreStatsAvailable);
  c->Client->OnRestoreStatsAvailable(*c->Client);
  EXPECT_TRUE(ownStatsHandlerCalled);
  EXPECT_FALSE(c->Client->OnSFXCreateSuccess);

  // The program: the stub, then the archive, executable, extracted only with the password.
  ASSERT_TRUE(fs::exists(target));
  // Only the program itself is in the new folder, with nothing left beside it.
  EXPECT_EQ(FilesIn(target.parent_path()), std::set<std::string>{"archive"});
  EXPECT_NE(fs::status(target).permissions() & fs::perms::owner_exec, fs::perms::none);
  const auto stub = ResourceLibrary()->Find("KVBEXTRACT", RT_RCDATA);
  ASSERT_TRUE(stub.has_value());
  const std::string program = test::ReadFile(target);
  ASSERT_GT(program.size(), stub->Size);
  // The program's first stub->Size bytes are exactly the stub.
  EXPECT_TRUE(program.compare(0, stub->Size, std::string(stub->View())) == 0);
  test::TSFXContents sfx;
  test::ReadSFX(target.string(), "Secret", sfx);
  // The archive begins right after the stub.
  EXPECT_EQ(sfx.ArchiveStart, stub->Size);
  // The header's backup name is the description field's text: the cut name plus the short date.
  EXPECT_EQ(sfx.Header.BackupName, (shownName + " (" +
                                    QString::fromStdString(FormatShortDate(archive.CreationDate)) +
                                    ")").toStdString());
  std::map<std::string, std::string> extracted;
  // Only file entries are compared; the keys must equal the source's relative paths for the maps
  // to match.
  for (int32_t i = 0; i < sfx.Items.Files.Count(); ++i) {
    TKelvaraArchiveFileDescriptor* f = sfx.Items.Files.GetItem(i);
    if (f->IsFile()) extracted[f->FileName] = sfx.Data[f->GetAbsolutePath()];
  }
  EXPECT_TRUE(extracted == files);
  test::TSFXContents without;
  // Without the password the encrypted archive cannot be read.
  EXPECT_THROW(test::ReadSFX(target.string(), "", without), test::ESFXReadError);
}

// Backups that could not read some files: each archive is made of every stored file, and the
// box that ends the dialog names each selected file left out as never stored; a few in its
// text, a longer list with its first ten there and whole in the box's details.
TEST_F(SFXPrepForm, AnArchiveOfAPartialBackupNamesTheFilesLeftOut) {
  // Only two readable files, so files holds exactly what each archive should restore.
  server.Start();
  test::AddAccount(server, "erin", "pw");
  Put("notes.txt", "Notes\n");
  Put("data/after.txt", "after the secrets\n");
  const QString header = "Self-extracting archive has been created, but %1 of the selected files were left out:";
  // One file stays within the ten named in the text; twelve gives ten in the text and "And 2 more,
  // named in the details." with all twelve in the details.
  for (const int unreadable : {1, 12}) {
    SCOPED_TRACE(std::to_string(unreadable) + " unreadable");
    QStringList named;
    std::vector<fs::path> secrets;
    for (int i = 0; i < unreadable; ++i) {
      secrets.push_back(dir / "src" / "data" / ("a secret " + std::to_string(100 + i) + ".txt"));
      test::WriteFile(secrets.back(), "never stored\n");
      named << "Not stored in any archive: " + QString::fromStdString(secrets.back().string());
    }
    {
      // chmod 0 makes each secret unreadable to the backup; a skip here ends the whole test.
      test::TFileModesObeyed modes;
      if (!modes.Active()) GTEST_SKIP() << "file modes cannot be made to hold for this test";
      for (const fs::path& secret : secrets) ASSERT_EQ(::chmod(secret.c_str(), 0), 0);
      auto job = test::FolderJob(dir / "src", "partial " + std::to_string(unreadable), 0, btNormal, bmFull);
      std::string error;
      id = test::BackupToServer(server.Port(), "erin", "pw", *job, &error);
      ASSERT_NE(id.Sequence, 0) << error;
    }
    // Removed once backed up, so the source again matches files and the next round unreadably
    // holds only its own secrets.
    for (const fs::path& secret : secrets) fs::remove(secret);
    auto c = Connect();
    // A target per round, so the second archive cannot be confused with the first.
    const fs::path target = dir / ("partial " + std::to_string(unreadable));
    QWidget owner;
    owner.resize(700, 500);
    owner.show();
    TSFXPrepForm form(*c->Client, &owner);
    Fill(form);
    test::TMessageBoxAnswerer answerer;
    QTimer::singleShot(0, &form, [&] {
      ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
      Retype(form.ArcFilenameEdit, QString::fromStdString(target.string()));
      answerer.Answer("OK");
      QTest::mouseClick(form.OKButton, Qt::LeftButton);
    });
    EXPECT_EQ(form.ShowModal(), mrOK);
    EXPECT_EQ(answerer.Last().Caption, "Warning");
    QStringList text = answerer.Last().Text.split(QLatin1Char('\n'));
    ASSERT_GE(text.size(), 3) << answerer.Last().Text.toStdString();
    EXPECT_EQ(text.takeFirst(), header.arg(unreadable));
    EXPECT_EQ(text.takeFirst(), "");
    named.sort();
    if (unreadable <= 10) {
      text.sort();
      EXPECT_EQ(text, named);
      EXPECT_EQ(answerer.Last().Details, "");
    } else {
      EXPECT_EQ(text.takeLast(), QStringLiteral("And %1 more, named in the details.").arg(unreadable - 10));
      EXPECT_EQ(text.takeLast(), "");
      EXPECT_EQ(text.size(), 10);
      for (const QString& line : text) EXPECT_TRUE(named.contains(line)) << line.toStdString();
      QStringList details = answerer.Last().Details.split(QLatin1Char('\n'));
      details.sort();
      EXPECT_EQ(details, named);
    }
    test::TSFXContents sfx;
    test::ReadSFX(target.string(), "", sfx);
    // The archive itself records how many selected files it lacks.
    EXPECT_EQ(sfx.Skipped, unreadable);
    std::map<std::string, std::string> extracted;
    for (int32_t i = 0; i < sfx.Items.Files.Count(); ++i) {
      TKelvaraArchiveFileDescriptor* f = sfx.Items.Files.GetItem(i);
      if (f->IsFile()) extracted[f->FileName] = sfx.Data[f->GetAbsolutePath()];
    }
    EXPECT_TRUE(extracted == files);
  }
}

TEST_F(SFXPrepForm, CancelAndCloseDuringASlowTransferAbortAndLeaveFilesAsTheyWere) {
  // A transfer slowed by the server, of a file large enough that it is far from through
  // when the user acts.
  server.SetSetting("bandwidthlimit", "1 mbps");
  // A 6 MiB file under the bandwidth limit is still in transfer when the bar appears.
  ASSERT_NO_FATAL_FAILURE(StartWithBackup(6 * 1024 * 1024));
  const fs::path out = dir / "out";
  fs::create_directories(out);
  // The window-close case writes over this file, which must come through unchanged.
  test::WriteFile(out / "existing", "the user's own file");
  struct Case {
    const char* name;
    const char* file;
    bool close;
  };
  // Cancel aims at a new name, the window close at the existing file.
  for (const Case k : {Case{"Cancel", "new archive", false}, Case{"window close", "existing", true}}) {
    SCOPED_TRACE(k.name);
    auto c = Connect();
    QWidget owner;
    owner.resize(700, 500);
    owner.show();
    TSFXPrepForm form(*c->Client, &owner);
    Fill(form);
    test::TMessageBoxAnswerer answerer;
    // The user acts the moment the bar appears: the component has announced the transfer
    // and waits for the dialog's handler, so the abort lands before the data is through.
    bool acted = false;
    // The bar appears when the transfer starts; acted stops a second show from acting again.
    TEventWatcher onShow(form.ProgressBar, QEvent::Show, [&] {
      if (acted) return;
      acted = true;
      EXPECT_TRUE(form.Running);
      EXPECT_FALSE(form.OKButton->isEnabled());
      EXPECT_FALSE(form.ArcFilenameEdit->isEnabled());
      if (!k.close)
        SFXPrepFormGallery().Shoot("Self-extracting archive", "sfxprep-running.png",
                        "Preparation while the archive is written", &form);
      // For the failure box that follows the abort.
      answerer.Answer("OK");
      if (k.close) {
        // close() returns false: the dialog refuses to close while running and waits for the
        // component to stop.
        EXPECT_FALSE(form.close());
      } else {
        QTest::mouseClick(form.CancelButton, Qt::LeftButton);
      }
      // The dialog waits for the component's answer.
      EXPECT_TRUE(form.isVisible());
    });
    QTimer::singleShot(0, &form, [&] {
      ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
      Retype(form.ArcFilenameEdit, QString::fromStdString((out / k.file).string()));
      QTest::mouseClick(form.OKButton, Qt::LeftButton);
      // Running is already set when the OK click returns.
      EXPECT_TRUE(form.Running);
    });
    EXPECT_EQ(form.ShowModal(), mrCancel);
    // The failure is the only box, so writing over the existing file asked no question.
    ASSERT_EQ(answerer.Seen().size(), 1u);
    EXPECT_TRUE(answerer.Last().Text.startsWith("Failed to create the self-extracting archive.\r\n"))
        << answerer.Last().Text.toStdString();
    EXPECT_EQ(answerer.Last().Caption, "Error");
    // Neither case leaves a partial archive, and the existing file keeps its content.
    EXPECT_EQ(FilesIn(out), std::set<std::string>{"existing"});
    EXPECT_TRUE(test::ReadFile(out / "existing") == "the user's own file");
    EXPECT_TRUE(acted);
  }
}

}  // namespace
}  // namespace kelvara
