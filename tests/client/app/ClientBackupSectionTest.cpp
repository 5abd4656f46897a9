// The client's backup section in the real main window against a real kelvarasvc: the job list
// and its management, backup runs of the engine tests' tree with progress, run log and HTML log,
// the start variants, and the window's side of the scheduler hand-off (a stand-in scheduler in
// this process owns the window messages and forwards the client's share to the window).
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProcess>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QToolTip>
#include <QTreeWidget>
#include <QWindow>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "client/app/ClientHandoff.h"
#include "client/app/ClientMainWindowFixture.h"
#include "client/app/DialogTestSupport.h"
#include "client/app/MainWindowSteps.h"
#include "client/app/u_addfolder2.h"
#include "client/app/u_filereaderror.h"
#include "client/app/u_firstjobwizard.h"
#include "client/app/u_jobdetails.h"
#include "client/app/u_main.h"
#include "client/engine/ClientUpdate.h"
#include "client/engine/AwkwardEntries.h"
#include "client/engine/BackupRun.h"
#include "client/engine/BackupPipeline.h"
#include "client/engine/BackupTestTree.h"
#include "client/engine/EngineTestSupport.h"
#include "client/engine/RestoreTestSupport.h"
#include "code/DateTexts.h"
#include "code/DateUtils.h"
#include "code/KelvaraPacketCodes.h"
#include "code/KelvaraTypes.h"
#include "code/Tools.h"
#include "controls/AlphaGraphicsButton.h"
#include "controls/EnhControls.h"
#include "controls/GfxPageHeader.h"
#include "controls/GraphicButton.h"
#include "controls/ListViewEx.h"
#include "controls/WizardPageControl.h"
#include "controls/tabbedheader.h"
#include "platform/ProgramPaths.h"
#include "platform/Registry.h"
#include "platform/qt/WindowMessages.h"
#include "server/KelvaraDatabase.h"
#include "serveradmin/app/AdminProgram.h"
#include "serveradmin/app/HistoryView.h"
#include "serveradmin/app/u_remote.h"
#include "serveradmin/app/u_startup.h"
#include "support/qt/GalleryWriter.h"
#include "support/qt/LongNames.h"
#include "support/qt/GuiTestSupport.h"
#include "support/qt/MessageBoxHelper.h"

namespace fs = std::filesystem;

namespace kelvara::test {
namespace {

TGalleryWriter ClientBackupSectionGallery() { return TGalleryWriter::ForProgram("kvbclient", "backup", "Backup section"); }

std::string ReadText(const fs::path& Path) {
  std::ifstream in(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

size_t Count(const std::string& Text, const std::string& Part) {
  size_t n = 0;
  for (size_t at = Text.find(Part); at != std::string::npos; at = Text.find(Part, at + 1)) ++n;
  return n;
}

// The archive files (".kvb") of a job in the server's storage.
size_t ArchiveFiles(const fs::path& ServerHome, const std::string& Title) {
  size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(ServerHome)) {
    const std::string name = e.path().filename().string();
    if (e.is_regular_file() && e.path().extension() == ".kvb" && name.rfind(Title + " ", 0) == 0) ++n;
  }
  return n;
}

// Clicks "Skip" in every file-error question while it lives; counts them.
struct TSkipAnswerer {
  QTimer Timer;
  int Answered = 0;
  TSkipAnswerer() {
    Timer.setInterval(10);
    QObject::connect(&Timer, &QTimer::timeout, [this] {
      auto* form = qobject_cast<TFileReadErrorForm*>(QApplication::activeModalWidget());
      if (!form || !form->isVisible()) return;
      ++Answered;
      QTest::mouseClick(form->SkipButton, Qt::LeftButton);
    });
    Timer.start();
  }
};

// The visible items of the header bar lie inside it and no two of them overlap.
void ExpectHeaderLaidOut(TKvbClientMainForm& w, const char* When) {
  // The header bar is hidden while the client's thread is busy (an archive list loading).
  EXPECT_TRUE(TClientMainWindowFixture::WaitFor([&] { return w.AuthInfoLabel->isVisible(); })) << When;
  QApplication::processEvents();
  QWidget* bar = w.GfxPageHeader1;
  ASSERT_EQ(bar->width(), w.centralWidget()->width()) << When;
  std::vector<std::pair<QString, QRect>> items;
  for (QWidget* item : bar->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    if (!item->isVisible()) continue;
    const auto* label = qobject_cast<QLabel*>(item);
    const QString name = label ? label->text() : QString::fromLatin1(item->metaObject()->className());
    EXPECT_TRUE(bar->rect().contains(item->geometry())) << When << ": " << name.toStdString();
    items.emplace_back(name, item->geometry());
  }
  EXPECT_GE(items.size(), 8u) << When;
  for (size_t i = 0; i < items.size(); ++i)
    for (size_t j = i + 1; j < items.size(); ++j)
      EXPECT_FALSE(items[i].second.intersects(items[j].second))
          << When << ": " << items[i].first.toStdString() << " and " << items[j].first.toStdString();
}

// The History page of kvbadmin, logged in to the server as its administrator from this machine,
// once it lists `Rows` runs: each job's rows as "<status>: <details>", sorted.
std::map<std::string, QStringList> HistoryInKvbadmin(TClientMainWindowFixture& f, int Rows, const std::string& Shot) {
  std::map<std::string, QStringList> jobs;
  ResetAdminProgramTerminating();
  SetAdminTerminateHandler([] {});
  {
    auto startup = std::make_unique<TKvbAdmStartupForm>();
    startup->show();
    QTest::mouseClick(startup->RadioButton2(), Qt::LeftButton);
    startup->HostEdit()->clear();
    QTest::keyClicks(startup->HostEdit(), f.ServerText());
    QTest::keyClicks(startup->PWEdit(), QString::fromLatin1(kDefaultAdminPassword));
    QTest::mouseClick(startup->OKButton(), Qt::LeftButton);
    EXPECT_TRUE(TClientMainWindowFixture::WaitFor([&] {
      TKvbRemoteAdminForm* r = startup->RemoteWindow();
      return r && r->isVisible();
    }));
    if (TKvbRemoteAdminForm* admin = startup->RemoteWindow()) {
      admin->TabbedHeader1()->SetActivePage(TKvbRemoteAdminForm::pgHistory);
      QTreeWidget* list = admin->HistoryListView();
      EXPECT_TRUE(TClientMainWindowFixture::WaitFor([&] { return list->topLevelItemCount() == Rows && list->isEnabled(); }))
          << list->topLevelItemCount() << " rows";
      for (int i = 0; i < list->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* row = list->topLevelItem(i);
        jobs[row->text(hcJob).toStdString()] << row->text(hcStatus) + QStringLiteral(": ") + row->text(hcDetails);
      }
      for (auto& [job, rows] : jobs) rows.sort();
      ClientBackupSectionGallery().Shoot("History", Shot, "kvbadmin's History of the runs", admin);
    }
  }
  SetAdminTerminateHandler({});
  ResetAdminProgramTerminating();
  return jobs;
}

class BackupSection : public ::testing::Test {
 protected:
  void SetUp() override {
    // The window classes and the exchange file of this test live in its own folder.
    if (const char* old = ::getenv("TMPDIR")) savedTmp_ = old;
    fs::create_directories(f.Home().Home() / "tmp");
    ::setenv("TMPDIR", (f.Home().Home() / "tmp").c_str(), 1);
    data = f.Home().Home() / "data";
    logs = f.Home().Home() / "logs";
    fs::create_directories(data);
  }
  void TearDown() override {
    if (f.HasWindow()) f.CloseWindow();
    schedulerWindow.reset();
    if (savedTmp_) ::setenv("TMPDIR", savedTmp_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }

  // The wizard stays away unless a test wants it.
  void NoWizard() {
    platform::TRegistry reg(platform::HKEY_CURRENT_USER);
    ASSERT_TRUE(reg.OpenKey(kClientSettingsKey, true));
    reg.WriteBool("NoJobWizard", true);
  }

  TKvbClientMainForm& LoginWindow(const std::string& Bandwidth = std::string()) {
    f.StartServer();
    f.AddAccount("alice", "alice-pw");
    if (!Bandwidth.empty()) {
      // The server reads its settings when it starts.
      f.Server().WithConfig([&](TKelvaraConfigDatabase& db) { db.SetBandwidthLimit(Bandwidth); });
      f.Server().Stop();
      f.Server().StartKeepingPort();
    }
    TKvbClientMainForm& w = f.OpenWindow();
    EXPECT_TRUE(f.Login("alice", "alice-pw"));
    EXPECT_TRUE(f.WaitFor([&] { return !w.JobRefreshTimer->isActive(); }));
    QApplication::processEvents();
    return w;
  }

  // A job of the data folder (or Folder) saved into the account's job folder; the list is
  // reloaded.
  std::string SaveJob(const std::string& Title, TKelvaraLogMode LogMode = lmAppend,
                      TKelvaraBackupMode Mode = bmIncremental, TKelvaraBackupType Type = btNormal,
                      const fs::path& Folder = {}) {
    TKvbClientMainForm& w = f.Window();
    TKelvaraBackupJob job;
    job.Title = Title;
    job.Mode = Mode;
    job.BackupType = Type;
    job.LogMode = LogMode;
    job.LogFolder = logs.string() + "/";
    auto item = std::make_unique<TKelvaraBackupIncludeFilter>();
    item->SetPath((Folder.empty() ? data : Folder).string() + "/");
    item->Filters.AddFilter(sfkFile, false, "*");
    item->Filters.AddFilter(sfkFolder, false, "*");
    job.IncludeItems.Add(std::move(item));
    const std::string file = w.UserJobFolder + JobTitleToFileName(Title) + ".kvbjob";
    job.SaveToFile(file);
    w.LastSelectedJob = Title;
    w.LoadJobList();
    return file;
  }

  // Starts the selected job and waits for the end of its run; the text of the status.
  QString RunSelected(TKvbClientMainForm& w, QAction* Variant = nullptr) {
    if (Variant) Variant->trigger();
    else QTest::mouseClick(w.StartBackupGraphicButton1, Qt::LeftButton);
    EXPECT_EQ(w.WizardPageControl1->currentIndex(), MainPageRunBackup);
    EXPECT_TRUE(f.WaitFor([&] { return w.BackupStateButton->property("Tag").toInt() != 1; }, 120000));
    EXPECT_TRUE(f.WaitFor([&] { return !w.KelvaraCSClient1().IsBusy(); }));
    return w.BackupStatusLabel->text();
  }

  void Finish(TKvbClientMainForm& w) {
    QTest::mouseClick(w.BackupStateButton, Qt::LeftButton);
    EXPECT_TRUE(f.WaitForPage(MainPageJobList));
    EXPECT_TRUE(f.WaitFor([&] { return !w.JobRefreshTimer->isActive(); }));
    QApplication::processEvents();
  }

  QStringList Titles(TKvbClientMainForm& w) {
    QStringList titles;
    for (int i = 0; i < w.BackupJobListView->count(); ++i) titles << w.BackupJobListView->item(i)->text();
    return titles;
  }

  // A stand-in scheduler in this process: it holds the message endpoint and the scheduler's
  // class, records the client's status messages and posts, and hands everything else to the
  // window. Made before the window, which then uses it for its own messages.
  void StandInScheduler() {
    ASSERT_TRUE(platform::ClaimWindowClass(kSchedulerWindowClass));
    schedulerWindow = std::make_unique<platform::TMessageWindow>(
        [this](platform::UINT Msg, platform::WPARAM wParam, platform::LPARAM lParam) -> platform::LRESULT {
          if (Msg == WM_CLIENTSTATUS) {
            statuses.push_back(wParam);
            if (wParam == ClientStatusReady) lastReadyWindow = lParam;
            if (wParam == ClientStatusReady && onReady) onReady();
            return 0;
          }
          if (Msg == WM_BACKUPJOBSCHANGED || Msg == WM_CLIENTCLOSING) {
            posts.push_back(Msg);
            return 0;
          }
          return KvbClientMainForm ? KvbClientMainForm->WindowMessage(Msg, wParam, lParam) : 0;
        });
    ASSERT_TRUE(schedulerWindow->Listen());
  }
  platform::HWND Me() const { return schedulerWindow->Handle(); }
  platform::LRESULT Send(platform::UINT Msg, platform::WPARAM wParam = 0) {
    return platform::SendMessage(Me(), Msg, wParam, 0);
  }
  void HandOver(const std::string& JobFile, const std::string& User, bool Shutdown = false) {
    ASSERT_TRUE(WriteJobHandoffFile(JobHandoffFile(), {JobFile, User, Shutdown}));
  }

  // The real kvbclient as the scheduler starts it ("connect", and "shutdownmode" when asked),
  // with a login it remembers (made once through the window): the stand-in scheduler hands it
  // the job `Title` of the data folder as soon as it says it is ready, and waits for the end
  // of the run (a question would hold it). The program is left running.
  void RunJobInRealClient(QProcess& Client, platform::HWND& Window, const std::string& Title,
                          TKelvaraLogMode LogMode, bool Shutdown, const QProcessEnvironment& Env) {
    StandInScheduler();
    f.StartServer();
    f.AddAccount("alice", "alice-pw");
    f.OpenWindow();
    ASSERT_TRUE(f.Login("alice", "alice-pw", true));
    const std::string file = SaveJob(Title, LogMode, bmFull);
    f.CloseWindow();

    // The scheduler's side: on ClientStatusReady it hands the job over from inside the handler.
    platform::LRESULT taken = -1;
    onReady = [&, file] {
      HandOver(file, "alice", Shutdown);
      taken = platform::SendMessage(static_cast<platform::HWND>(lastReadyWindow), WM_RUNSCHEDULEDJOB, 0, 0);
    };
    QStringList arguments{QStringLiteral("connect")};
    if (Shutdown) arguments << QStringLiteral("shutdownmode");
    Client.setProcessEnvironment(Env);
    Client.setProcessChannelMode(QProcess::ForwardedChannels);
    Client.start(QString::fromUtf8(::getenv("KELVARA_BIN")) + QStringLiteral("/kvbclient"), arguments);
    ASSERT_TRUE(Client.waitForStarted());
    ASSERT_TRUE(f.WaitFor([&] { return (Window = platform::FindWindow(kClientWindowClass)) != 0; }));
    EXPECT_EQ(platform::SendMessage(Window, WM_SCHEDULERATTACH, Me(), 0), SchedulerAttachAck);
    ASSERT_TRUE(f.WaitFor([&] { return taken != -1; }));
    onReady = nullptr;
    EXPECT_EQ(taken, 1);
    EXPECT_EQ(lastReadyWindow, static_cast<platform::LPARAM>(Window));
    EXPECT_FALSE(fs::exists(JobHandoffFile()));
    ASSERT_TRUE(f.WaitFor([&] { return statuses.size() >= 2; }, 120000)) << "the run did not end";
  }
  // Closes the real program as the window manager would; it ends by itself, with status 0.
  void CloseRealClient(QProcess& Client, platform::HWND Window) {
    platform::PostMessage(Window, WM_SYSCOMMAND, SC_CLOSE, 0);
    ASSERT_TRUE(f.WaitFor([&] { return Client.state() == QProcess::NotRunning; }));
    EXPECT_EQ(Client.exitCode(), 0);
  }

  TClientMainWindowFixture f;
  fs::path data, logs;
  std::unique_ptr<platform::TMessageWindow> schedulerWindow;
  std::vector<platform::WPARAM> statuses;
  std::vector<platform::UINT> posts;
  std::function<void()> onReady;
  platform::LPARAM lastReadyWindow = 0;

 private:
  std::optional<std::string> savedTmp_;
};

TEST(BackupSectionRules, AgeTextImagesAndLogNames) {
  const TDateTime evening = EncodeDateTime(2007, 3, 4, 21, 0);
  EXPECT_EQ(AgeText(evening, EncodeDateTime(2007, 3, 5, 1, 0)), "Yesterday");
  EXPECT_EQ(AgeText(EncodeDateTime(2007, 3, 5, 1, 0), EncodeDateTime(2007, 3, 5, 23, 0)), "Today");
  EXPECT_EQ(AgeText(evening, EncodeDateTime(2007, 3, 7, 22, 0)), "3 days ago");
  EXPECT_EQ(AgeText(evening, EncodeDateTime(2007, 3, 3, 20, 0)), "In the future [please verify your system date]");
  const TDateTime now = EncodeDateTime(2007, 3, 20, 12, 0);
  EXPECT_EQ(JobAgeImageIndex(0, now), 0);
  EXPECT_EQ(JobAgeImageIndex(now - 1.5, now), 0);
  EXPECT_EQ(JobAgeImageIndex(now - 3, now), 1);
  EXPECT_EQ(JobAgeImageIndex(now - 6, now), 2);
  EXPECT_EQ(JobAgeImageIndex(now - 7, now), 3);

  TKelvaraBackupJob job;
  job.Title = "Docs";
  job.LogFolder = "/logs";
  job.LogMode = lmNewFile;
  EXPECT_EQ(HtmlLogFileName(job, EncodeDateTime(2007, 3, 5, 14, 7)), "/logs/Docs_20070305_1407.html");
  job.LogMode = lmAppend;
  job.Title = "../x";
  EXPECT_EQ(fs::path(HtmlLogFileName(job, now)).parent_path(), "/logs");
}

TEST_F(BackupSection, NewChangeRemoveImportExportAndRefusedJobs) {
  NoWizard();
  StandInScheduler();
  TKvbClientMainForm& w = LoginWindow();
  EXPECT_EQ(w.BackupJobListView->count(), 0);
  EXPECT_FALSE(w.StartBackupGraphicButton1->isEnabled());
  EXPECT_EQ(w.JobTitleLabel->text(), "(No Backup Job Selected)");
  ClientBackupSectionGallery().Shoot("Job list", "joblist_empty.png", "Job list without jobs", &w);
  WriteFile(data / "a.txt", "a");

  // "&New..." through the job editor, the folder picked by the test.
  TTestPicker picker;
  ASSERT_TRUE(NewJobThroughEditor(w, picker, "Documents", data.string()));
  ASSERT_EQ(Titles(w), QStringList{"Documents"});
  EXPECT_EQ(w.SelectedJobTitle(), "Documents");
  EXPECT_EQ(w.JobLastRunLabel->text(), "This backup has never been executed.");
  EXPECT_TRUE(w.StartBackupGraphicButton1->isEnabled());
  EXPECT_TRUE(fs::exists(w.UserJobFolder + "Documents.kvbjob"));
  ASSERT_TRUE(f.WaitFor([&] { return posts.size() == 1; }));
  EXPECT_EQ(posts[0], WM_BACKUPJOBSCHANGED);

  // "&Change...": a new title renames the file.
  WhenModal<TJobDetailForm>([&](TJobDetailForm* editor) {
    editor->JobTitleEdit()->selectAll();
    QTest::keyClicks(editor->JobTitleEdit(), "Docs");
    QTest::mouseClick(editor->OKButton(), Qt::LeftButton);
  });
  QTest::mouseClick(w.JobEditButton, Qt::LeftButton);
  EXPECT_EQ(Titles(w), QStringList{"Docs"});
  EXPECT_TRUE(fs::exists(w.UserJobFolder + "Docs.kvbjob"));
  EXPECT_FALSE(fs::exists(w.UserJobFolder + "Documents.kvbjob"));
  EXPECT_TRUE(f.WaitFor([&] { return posts.size() == 2; }));

  // Export proposes the title as a file name in the folder used last in any dialog (the job's
  // folder, then the folder exported to), not where the program runs; import brings a copy in
  // under its file's name.
  const fs::path exports = f.Home().Home() / "exports";
  fs::create_directories(exports);
  const fs::path exported = exports / "Other.kvbjob";
  picker.Answer(exported.string());
  w.BackupJobPopupMenuPopup();
  ASSERT_TRUE(w.ExportJob1->isEnabled());
  w.ExportJob1->trigger();
  EXPECT_EQ(picker.Requests().back().Start.toStdString(), (data / "Docs.kvbjob").string());
  ASSERT_TRUE(fs::exists(exported));
  picker.Answer((exports / "Again.kvbjob").string());
  w.ExportJob1->trigger();
  EXPECT_EQ(picker.Requests().back().Start.toStdString(), (exports / "Docs.kvbjob").string());
  ASSERT_TRUE(fs::exists(exports / "Again.kvbjob"));
  picker.Answer(exported.string());
  w.ImportJob1->trigger();
  EXPECT_EQ(picker.Requests().back().Start.toStdString(), exports.string());
  EXPECT_EQ(Titles(w).size(), 2);
  EXPECT_TRUE(fs::exists(w.UserJobFolder + "Other.kvbjob"));
  // Importing it again asks before it replaces the job.
  {
    TMessageBoxAnswerer answerer({"Yes"});
    picker.Answer(exported.string());
    w.ImportJob1->trigger();
    ASSERT_EQ(answerer.Seen().size(), 1u);
    EXPECT_EQ(answerer.Last().Text, "Backup Job \"Other\" does already exist. Do you want to overwrite it?");
    EXPECT_EQ(Titles(w).size(), 2);
  }
  ClientBackupSectionGallery().Shoot("Job list", "joblist_jobs.png", "Job list with two jobs, one selected", &w);

  // A read-only job file is refused for change and removal.
  ::chmod((w.UserJobFolder + "Docs.kvbjob").c_str(), 0400);
  w.LastSelectedJob = "Docs";
  w.LoadJobList();
  {
    TMessageBoxAnswerer answerer({"OK", "OK"});
    QTest::mouseClick(w.JobEditButton, Qt::LeftButton);
    w.JobRemoveButtonClick();
    ASSERT_EQ(answerer.Seen().size(), 2u);
    EXPECT_EQ(answerer.Seen()[0].Text,
              "The selected backup job \"Docs\" is flagged as read-only and cannot be modified.");
    EXPECT_EQ(answerer.Seen()[1].Text, "The selected backup job \"Docs\" is flagged as read-only and cannot be removed.");
  }
  EXPECT_TRUE(fs::exists(w.UserJobFolder + "Docs.kvbjob"));
  ::chmod((w.UserJobFolder + "Docs.kvbjob").c_str(), 0600);

  // "&Remove" after the question (the imported copy carries the same title).
  w.LoadJobList();
  for (int i = 0; i < w.BackupJobListView->count(); ++i) {
    QListWidgetItem* item = w.BackupJobListView->item(i);
    item->setSelected(TKvbClientMainForm::ItemJob(item)->FileName == w.UserJobFolder + "Other.kvbjob");
  }
  {
    TMessageBoxAnswerer answerer({"Yes"});
    QTest::mouseClick(w.JobRemoveButton, Qt::LeftButton);
    ASSERT_EQ(answerer.Seen().size(), 1u);
    EXPECT_EQ(answerer.Last().Caption, "Confirmation");
  }
  EXPECT_EQ(Titles(w), QStringList{"Docs"});
  EXPECT_FALSE(fs::exists(w.UserJobFolder + "Other.kvbjob"));

  // A broken job file is offered for deletion.
  WriteFile(w.UserJobFolder + "Broken.kvbjob", "<backup><title>x</title>");
  {
    TMessageBoxAnswerer answerer({"Yes"});
    QTest::keyClick(w.BackupJobListView, Qt::Key_F5);
    ASSERT_EQ(answerer.Seen().size(), 1u);
    EXPECT_TRUE(answerer.Last().Text.startsWith("Error loading \"" + QString::fromStdString(w.UserJobFolder) +
                                                "Broken.kvbjob\":"));
    EXPECT_TRUE(answerer.Last().Text.endsWith("Do you want to delete this backup job?"));
  }
  EXPECT_FALSE(fs::exists(w.UserJobFolder + "Broken.kvbjob"));
  EXPECT_EQ(Titles(w), QStringList{"Docs"});

  // The start menu with its visible entries.
  w.StartBackupGraphicButton2Click();
  ASSERT_TRUE(f.WaitFor([&] { return w.StartBackupPopupMenu->isVisible(); }));
  EXPECT_FALSE(w.StartJobDeduplication1->isVisible());
  ClientBackupSectionGallery().Shoot("Job list", "start_menu.png", "The start menu of the selected job", w.StartBackupPopupMenu);
  w.StartBackupPopupMenu->hide();
}

TEST_F(BackupSection, FullRunWithProgressSkippedFilesIncrementalsAndAbort) {
  NoWizard();
  MakeBackupTree(data);
  // A file another program holds: the one entry a retry may mend, so the one question.
  WriteFile(data / "held.db", "held");
  auto held = std::make_unique<TFileInUse>(data / "held.db");
  if (!held->Held()) GTEST_SKIP() << "this file system takes no leases";
  TKvbClientMainForm& w = LoginWindow("1 mbps");
  const std::string file = SaveJob("Tree", lmAppend, bmFull);
  ASSERT_EQ(w.SelectedJobTitle(), "Tree");

  // "Start Backup" is painted in its four faces, with the start icon of the resource library.
  {
    TGraphicButton* start = w.StartBackupGraphicButton1;
    for (const QImage* face : {&start->BitmapNormal(), &start->BitmapHighlight(), &start->BitmapDown(),
                               &start->BitmapDisabled()}) {
      ASSERT_FALSE(face->isNull());
      EXPECT_EQ(face->size(), start->size());
    }
    EXPECT_NE(start->BitmapNormal(), start->BitmapHighlight());
    EXPECT_NE(start->BitmapNormal(), start->BitmapDown());
    EXPECT_NE(start->BitmapNormal(), start->BitmapDisabled());
    // The icon's square (16, 14)-(48, 46) is not the face's plain background left of it.
    const QImage& normal = start->BitmapNormal();
    int differing = 0;
    for (int y = 14; y < 46; ++y)
      for (int x = 16; x < 48; ++x) differing += normal.pixel(x, y) != normal.pixel(8, y);
    EXPECT_GT(differing, 200);
    ClientBackupSectionGallery().Shoot("Start Backup", "start_normal.png", "\"Start Backup\": normal face", start);
    start->SetHighlighted(true);
    ClientBackupSectionGallery().Shoot("Start Backup", "start_hot.png", "\"Start Backup\": under the mouse", start);
    start->SetHighlighted(false);
    start->SetIsDown(true);
    ClientBackupSectionGallery().Shoot("Start Backup", "start_pressed.png", "\"Start Backup\": pressed", start);
    start->SetIsDown(false);
    start->setEnabled(false);
    ClientBackupSectionGallery().Shoot("Start Backup", "start_disabled.png", "\"Start Backup\": disabled", start);
    start->setEnabled(true);
    EXPECT_NE(w.BackupStateButton->IconsNormal(), nullptr);
    EXPECT_NE(w.BackupStateButton->IconsDisabled(), nullptr);
  }

  // Full backup: the link, the pipe and the file in use are skipped, only the file in use (which
  // a retry may mend) with a question; progress is seen moving mid-run.
  {
    TSkipAnswerer skip;
    // The run's states, taken whenever the current item (a scanned folder, a sent file) changes.
    QStringList states;
    const QMetaObject::Connection stateWatch = QObject::connect(w.BackupCurItemEdit, &QLineEdit::textChanged, &w, [&] {
      if (states.isEmpty() || states.back() != w.BackupStatusLabel->text()) states << w.BackupStatusLabel->text();
    });
    QTest::mouseClick(w.StartBackupGraphicButton1, Qt::LeftButton);
    EXPECT_EQ(w.BackupStatusLabel->text(), "Starting Backup...");
    ASSERT_TRUE(f.WaitFor([&] { return w.BackupStatusLabel->text() == "Backup..."; }, 120000));
    // Every tick of the window's progress timer is sampled right after the window's own update.
    // The server's limit (1 MB/s for about 3 MB) keeps the transfer going for many ticks.
    struct TSample {
      int64_t Position, Max;
      QString Caption, Bytes;
    };
    std::vector<TSample> midRun;
    const QMetaObject::Connection sampler = QObject::connect(w.ProgressTimer, &QTimer::timeout, &w, [&] {
      const int64_t position = w.BackupProgressbar->Position();
      const int64_t max = w.BackupProgressbar->Max();
      if (w.BackupStateButton->property("Tag").toInt() != 1 || position <= 0 || position >= max) return;
      midRun.push_back({position, max, w.windowTitle(), w.BackupBytesLabel->text()});
      if (midRun.size() == 2) ClientBackupSectionGallery().Shoot("Backup run", "run_progress.png", "A full backup mid-run", &w);
    });
    ASSERT_TRUE(f.WaitFor([&] { return w.BackupStateButton->property("Tag").toInt() != 1; }, 120000));
    QObject::disconnect(sampler);
    QObject::disconnect(stateWatch);
    EXPECT_EQ(states, (QStringList{"Starting Backup...", "Scanning Folders...", "Backup..."}))
        << states.join(" | ").toStdString();
    // Caption, "Bytes Done/Total" and bar seen moving between start and end.
    ASSERT_GE(midRun.size(), 2u);
    EXPECT_LT(midRun.front().Position, midRun.back().Position);
    EXPECT_NE(midRun.front().Caption, midRun.back().Caption);
    const QRegularExpression caption(QStringLiteral("^(\\d+)% - KelvaraBackup$"));
    const QRegularExpression bytes(QStringLiteral("^([\\d,.]+) of ([\\d,.]+) Bytes \\((\\d+) %\\)$"));
    for (const TSample& s : midRun) {
      const QRegularExpressionMatch c = caption.match(s.Caption);
      ASSERT_TRUE(c.hasMatch()) << s.Caption.toStdString();
      // The caption rounds: a sample in the last half percent reads 100 while bytes remain.
      EXPECT_LE(c.captured(1).toInt(), 100);
      const QRegularExpressionMatch b = bytes.match(s.Bytes);
      ASSERT_TRUE(b.hasMatch()) << s.Bytes.toStdString();
      EXPECT_NE(b.captured(1), b.captured(2));
      EXPECT_LT(b.captured(3).toInt(), 100);
    }
    EXPECT_EQ(skip.Answered, 1);
  }
  held.reset();
  const std::string link = (data / "link-to-one").string();
  const std::string busy = std::string("Cannot open: ") + std::strerror(EWOULDBLOCK);
  for (const std::string& line : {"Skipped \"" + link + "\" (Symbolic link, not followed).",
                                  "Skipped \"" + (data / "pipe").string() + "\" (Named pipe, not read).",
                                  "Skipped \"" + (data / "held.db").string() + "\" (" + busy + ")."})
    EXPECT_TRUE(w.BackupLogMemo->toPlainText().contains(QString::fromStdString(line)))
        << line << "\n" << w.BackupLogMemo->toPlainText().toStdString();
  // The page, the run log and the HTML log tell the same partial success, counting what was
  // left out; the page points to the run log on "Details".
  const QString summary = QStringLiteral("Partial Success (3 Files Skipped)");
  EXPECT_EQ(w.BackupStatusLabel->text(), summary + ". See Details.");
  // Cut to the page's width or not, the pointer stays in view.
  EXPECT_TRUE(w.BackupStatusLabel->ShownText().endsWith(" See Details."))
      << w.BackupStatusLabel->ShownText().toStdString();
  EXPECT_EQ(w.BackupStateButton->text(), "&Finish");
  EXPECT_EQ(w.BackupStateButton->IconIndex(), 39);
  EXPECT_TRUE(w.BackupLogMemo->toPlainText().endsWith("Backup complete!\n" + summary + "."))
      << w.BackupLogMemo->toPlainText().toStdString();
  ClientBackupSectionGallery().Shoot("Backup run", "run_done.png", "A backup run that has completed", &w);
  w.TabbedHeader2->SetActivePage(1);
  w.TabbedHeader2TabChange();
  ClientBackupSectionGallery().Shoot("Backup run", "run_details.png", "The run log of the completed backup", &w);
  std::string html = ReadText(logs / "Tree.html");
  EXPECT_NE(html.find("Status: " + summary.toStdString() + "</td>"), std::string::npos) << html;
  // The rows of the entries left out: highlighted, with the full path and the reason as status.
  for (const std::string& path : {link, (data / "pipe").string(), (data / "held.db").string()})
    EXPECT_NE(html.find("<tr class=\"cellhilite\">\r\n    <td>" + path + "</td>"), std::string::npos) << path;
  for (const std::string& reason : {std::string("Symbolic link, not followed"), std::string("Named pipe, not read"), busy})
    EXPECT_NE(html.find("<td>" + reason + "</td>"), std::string::npos) << reason;

  // The page start and end of the log as the client writes them.
  EXPECT_NE(html.find(".style1 { color: #00CC66; }"), std::string::npos);
  EXPECT_NE(html.find("Logfile created by <a href="), std::string::npos);
  EXPECT_NE(html.find("KelvaraBackup</a> (last modified " + FormatShortDate(NowDateTime()) + ")"), std::string::npos);

  // The archive is on the server; "&Finish" shows the new last run.
  EXPECT_EQ(ArchiveFiles(f.Server().Home(), "Tree"), 1u);
  Finish(w);
  ExpectHeaderLaidOut(w, "after Finish");
  ClientBackupSectionGallery().Shoot("Job list", "joblist_after_run.png", "The job list after a finished run", &w);
  EXPECT_TRUE(w.JobLastRunLabel->text().startsWith("Today, ")) << w.JobLastRunLabel->text().toStdString();
  TKelvaraBackupJob stored;
  stored.LoadFromFile(file);
  EXPECT_NE(stored.LastRun, 0);
  EXPECT_EQ(stored.Mode, bmFull);

  // Without the link, the pipe and the file in use, an incremental run (forced) sends the
  // changed and the new file.
  fs::remove(data / "link-to-one");
  fs::remove(data / "pipe");
  fs::remove(data / "held.db");
  WriteFile(data / "one.bin", "changed");
  WriteFile(data / "new.txt", "new");
  EXPECT_EQ(RunSelected(w, w.StartSelectedBackupJobforceIncrementalBackup1), "Backup has been completed successfully!");
  EXPECT_TRUE(w.BackupProgressLabel->text() == "2 / 2 completed.") << w.BackupProgressLabel->text().toStdString();
  html = ReadText(logs / "Tree.html");
  EXPECT_EQ(Count(html, "Partial Success ("), 1u);
  EXPECT_NE(html.find("Status: Success</td>"), std::string::npos);
  Finish(w);
  stored.LoadFromFile(file);
  EXPECT_EQ(stored.Mode, bmFull);  // the start variant never touches the job file

  // Nothing changed but a new link, which the run leaves out and names: no "Backup not needed."
  // then, but a partial success.
  fs::create_symlink("one.bin", data / "new-link");
  EXPECT_EQ(RunSelected(w, w.StartSelectedBackupJobforceIncrementalBackup1),
            "Partial Success (1 File Skipped). See Details.");
  EXPECT_EQ(w.BackupStateButton->text(), "&Close");
  html = ReadText(logs / "Tree.html");
  {
    const size_t summary = html.rfind("Status: Partial Success (1 File Skipped)</td>");
    ASSERT_NE(summary, std::string::npos) << html;
    EXPECT_NE(html.find("<td>" + (data / "new-link").string() + "</td>", summary), std::string::npos);
  }
  fs::remove(data / "new-link");
  Finish(w);
  // Without it, nothing to do.
  EXPECT_EQ(RunSelected(w, w.StartSelectedBackupJobforceIncrementalBackup1), "Backup not needed.");
  EXPECT_EQ(w.BackupStateButton->text(), "&Close");
  EXPECT_NE(ReadText(logs / "Tree.html").rfind("Status: Backup not needed.</td>"), std::string::npos);
  ClientBackupSectionGallery().Shoot("Backup run", "run_not_needed.png", "An incremental run that found nothing to do", &w);
  Finish(w);
  const TDateTime lastRun = [&] {
    TKelvaraBackupJob j;
    j.LoadFromFile(file);
    return j.LastRun;
  }();

  // "&Abort" during the big file's transfer.
  {
    QTest::mouseClick(w.StartBackupGraphicButton1, Qt::LeftButton);
    ASSERT_TRUE(f.WaitFor([&] { return w.BackupCurItemEdit->text() == "big file.bin"; }, 120000));
    QTest::mouseClick(w.BackupStateButton, Qt::LeftButton);
    ASSERT_TRUE(f.WaitFor([&] { return w.BackupStateButton->property("Tag").toInt() == 3; }, 120000));
  }
  EXPECT_TRUE(w.BorderPanel14->isVisible());
  ClientBackupSectionGallery().Shoot("Backup run", "run_aborted.png", "An aborted run shows its log", &w);
  html = ReadText(logs / "Tree.html");
  {
    // The page and the HTML log's summary carry the reason the run log gives.
    const QString memo = w.BackupLogMemo->toPlainText();
    const qsizetype at = memo.lastIndexOf(QStringLiteral("Backup failed: "));
    ASSERT_GE(at, 0) << memo.toStdString();
    const std::string reason = memo.mid(at + 15).section(QLatin1Char('\n'), 0, 0).toStdString();
    EXPECT_FALSE(reason.empty());
    EXPECT_EQ(w.BackupStatusLabel->text().toStdString(), "Aborted: " + reason);
    EXPECT_NE(html.find("Status: Aborted: " + reason + "</td>"), std::string::npos) << html;
  }
  // Append mode: one page holding a summary table for each of the five runs.
  EXPECT_EQ(Count(html, "<!-- EOF -->"), 1u);
  EXPECT_EQ(Count(html, "nowrap=\"nowrap\">Status: "), 5u);
  TKelvaraBackupJob after;
  after.LoadFromFile(file);
  EXPECT_EQ(after.LastRun, lastRun);
  EXPECT_TRUE(f.WaitFor([&] { return !w.KelvaraCSClient1().IsBusy(); }));
  Finish(w);
  EXPECT_EQ(ArchiveFiles(f.Server().Home(), "Tree"), 2u);
  ExpectHeaderLaidOut(w, "after Close of an aborted run");
  ClientBackupSectionGallery().Shoot("Job list", "joblist_after_abort.png", "The job list after an aborted run", &w);

  // The header's "Restore" is where it is drawn: a click on it opens the restore section.
  QWidget* atRestore = w.GfxPageHeader1->childAt(w.HeaderBarRestoreLabel->geometry().center());
  ASSERT_EQ(atRestore, w.HeaderBarRestoreLabel);
  QTest::mouseClick(atRestore, Qt::LeftButton);
  EXPECT_TRUE(f.WaitForPage(MainPageRestore));
  // The archive list the server sends: the job's two archives of this session. The header is
  // hidden while it loads, which may begin only after the page is shown.
  ASSERT_TRUE(f.WaitFor([&] {
    return !w.ArchiveWaitPanel->isVisible() && w.DateFilterPanel->isVisible() && !w.KelvaraCSClient1().IsBusy() &&
           w.StoredArchivesTreeview->isEnabled() && w.StoredArchivesTreeview->topLevelItemCount() > 0;
  }));
  ExpectHeaderLaidOut(w, "in the restore section");
  w.StoredArchivesTreeview->expandAll();
  ClientBackupSectionGallery().Shoot("Sections", "restore_after_run.png",
                  "\"Restore\" in the header after the runs: the archives the runs sent", &w);
}

// The server's storage runs full in the middle of the upload: the run log and the HTML log say
// that the server ended the upload, not that the user aborted, and the window keeps its session.
TEST_F(BackupSection, UploadTheServerEndsForLackOfSpaceIsToldAsSuch) {
  NoWizard();
  constexpr uint64_t kMB = 1 << 20;
  f.Server().RunOutOfSpaceBelow(f.Server().Home() / "disk", 56 * kMB);
  f.Server().SetSetting("storagefolder", (f.Server().Home() / "disk" / "storage").string());
  WriteFile(data / "big.bin", IncompressibleBytes(64 * kMB, 3));
  TKvbClientMainForm& w = LoginWindow();
  SaveJob("Big", lmAppend, bmFull);
  EXPECT_EQ(RunSelected(w), "Failed: The server ended the upload.");
  EXPECT_TRUE(w.BackupLogMemo->toPlainText().contains("Backup failed: The server ended the upload."))
      << w.BackupLogMemo->toPlainText().toStdString();
  EXPECT_FALSE(w.BackupLogMemo->toPlainText().contains("Stored")) << w.BackupLogMemo->toPlainText().toStdString();
  ClientBackupSectionGallery().Shoot("Backup run", "run_server_ended.png",
                                     "A run whose upload the server ended (its storage ran full)", &w);
  const std::string html = ReadText(logs / "Big.html");
  EXPECT_NE(html.find("Status: Failed: The server ended the upload.</td>"), std::string::npos) << html;
  EXPECT_EQ(html.find("Status: Aborted"), std::string::npos);
  Finish(w);
  EXPECT_EQ(ArchiveFiles(f.Server().Home(), "Big"), 0u);
}

// The user's "Abort" in the middle of a file, of a normal and of a deduplicated upload (the
// server's limit of 1 MB/s keeps the file going for seconds): the page, the run log and the HTML
// log give the one text of a user's abort, and the server's History (read in kvbadmin) records
// each run as aborted by the client, in its one text too. The window keeps its session.
TEST_F(BackupSection, AnAbortInTheMiddleOfAFileIsToldInOneTextByTheClientAndTheServer) {
  NoWizard();
  constexpr int64_t kSize = 6 << 20;
  WriteFile(data / "big.bin", IncompressibleBytes(kSize, 5));
  TKvbClientMainForm& w = LoginWindow("1 mbps");
  const std::string aborted = std::string("Aborted: ") + kUserAbortedText;
  for (const TKelvaraBackupType type : {btNormal, btDeduplication}) {
    const std::string title = type == btNormal ? "Stopped" : "Stopped, deduplicated";
    SCOPED_TRACE(title);
    SaveJob(title, lmAppend, bmFull, type);
    QTest::mouseClick(w.StartBackupGraphicButton1, Qt::LeftButton);
    // Part of the file is on its way to the server, far from all of it (the counters are this
    // run's once it sends).
    ASSERT_TRUE(f.WaitFor([&] {
      TKelvaraBackupStatistics* stats = w.KelvaraCSClient1().SessionStatistics();
      if (stats == nullptr || w.BackupStatusLabel->text() != "Backup...") return false;
      stats->Lock();
      const int64_t sent = stats->BytesSent;
      stats->Unlock();
      return sent >= (512 << 10);
    }, 120000));
    QTest::mouseClick(w.BackupStateButton, Qt::LeftButton);
    ASSERT_TRUE(f.WaitFor([&] { return w.BackupStateButton->property("Tag").toInt() == 3; }, 120000))
        << w.BackupStatusLabel->text().toStdString() << "\n" << w.BackupLogMemo->toPlainText().toStdString();
    EXPECT_EQ(w.BackupStatusLabel->text().toStdString(), aborted);
    EXPECT_TRUE(w.BackupLogMemo->toPlainText().endsWith(QStringLiteral("Backup failed: ") + QString::fromLatin1(kUserAbortedText)))
        << w.BackupLogMemo->toPlainText().toStdString();
    const std::string html = ReadText(logs / (title + ".html"));
    EXPECT_NE(html.find("Status: " + aborted + "</td>"), std::string::npos) << html;
    ClientBackupSectionGallery().Shoot("Backup run", type == btNormal ? "run_aborted_mid_file.png" : "run_aborted_mid_file_dedup.png",
                                       "A run aborted by the user in the middle of a file", &w);
    EXPECT_TRUE(f.WaitFor([&] { return !w.KelvaraCSClient1().IsBusy(); }));
    Finish(w);
    EXPECT_TRUE(w.KelvaraCSClient1().HasSession());
    EXPECT_EQ(ArchiveFiles(f.Server().Home(), title), 0u);
  }
  const QStringList stopped = {QStringLiteral("Failed: Backup has been aborted by the remote client.")};
  const std::map<std::string, QStringList> history = HistoryInKvbadmin(f, 2, "history_aborted_mid_file.png");
  EXPECT_EQ(history, (std::map<std::string, QStringList>{{"Stopped", stopped}, {"Stopped, deduplicated", stopped}}));
}

// A deduplicated backup beside an index the server finds damaged: the server asks for no chunk,
// reads the upload to its end and refuses it. The progress page says why, as the client
// service's history does, and no line calls a file stored: its data were sent, and the server
// kept none of them.
TEST_F(BackupSection, ABackupTheServerRefusesSaysWhyOnItsProgressPageAndCallsNoFileStored) {
  NoWizard();
  WriteFile(data / "x.bin", IncompressibleBytes(300000, 5));
  f.StartServer();
  f.AddAccount("alice", "alice-pw");
  {
    // An archive of the account, then its index emptied behind the server's back.
    const auto seed = FolderJob(data, "Seed", 0, btDeduplication, bmFull);
    std::string error;
    ASSERT_NE(BackupToServer(f.Server().Port(), "alice", "alice-pw", *seed, &error).Sequence, 0) << error;
    ASSERT_EQ(f.Server().Stop(), 0);
    fs::resize_file(f.Server().Home() / "storage" / "alice" / "index.db3", 0);
    f.Server().StartKeepingPort();
  }
  TKvbClientMainForm& w = f.OpenWindow();
  ASSERT_TRUE(f.Login("alice", "alice-pw"));
  ASSERT_TRUE(f.WaitFor([&] { return !w.JobRefreshTimer->isActive(); }));
  SaveJob("Refused", lmAppend, bmFull, btDeduplication);
  const std::string outcome = std::string("Failed: ") + kServerEndedUploadText;
  EXPECT_EQ(RunSelected(w).toStdString(), outcome);
  const QString memo = w.BackupLogMemo->toPlainText();
  EXPECT_TRUE(memo.contains("Sent \"x.bin\".")) << memo.toStdString();
  EXPECT_TRUE(memo.endsWith(QString::fromStdString(std::string("Backup failed: ") + kServerEndedUploadText)))
      << memo.toStdString();
  for (const char* claim : {"Stored", "successfully", "Backup complete"})
    EXPECT_FALSE(memo.contains(QLatin1String(claim))) << claim << "\n" << memo.toStdString();
  EXPECT_EQ(w.BackupProgressLabel->text(), "1 / 1 completed.");
  ClientBackupSectionGallery().Shoot("Backup run", "run_server_refused_log.png",
                                     "A deduplicated run the server refused (its index damaged): the log",
                                     &w);
  w.TabbedHeader2->SetActivePage(0);
  w.TabbedHeader2TabChange();
  EXPECT_TRUE(w.BackupStatusLabel->isVisible());
  ClientBackupSectionGallery().Shoot("Backup run", "run_server_refused.png",
                                     "A deduplicated run the server refused: the progress page says why", &w);
  const std::string html = ReadText(logs / "Refused.html");
  EXPECT_NE(html.find("Status: " + outcome + "</td>"), std::string::npos) << html;
  Finish(w);
  EXPECT_EQ(ArchiveFiles(f.Server().Home(), "Refused"), 0u);
}

// A run that fails turns to "Details": the run log shows the start of its lines, its long ones
// (a folder of a long name that is not there) cut at the right, and its last line in view. A
// long outcome on "Progress" keeps its pointer to "Details" in view.
TEST_F(BackupSection, DetailsAfterAFailureShowTheStartOfTheLogsLines) {
  NoWizard();
  TKvbClientMainForm& w = LoginWindow();
  TKelvaraBackupJob job;
  job.Title = "Gone";
  job.Mode = bmFull;
  auto item = std::make_unique<TKelvaraBackupIncludeFilter>();
  item->SetPath((data / std::string(160, 'q') / "the quarterly figures of the accounting department/").string());
  item->Filters.AddFilter(sfkFile, false, "*");
  item->Filters.AddFilter(sfkFolder, false, "*");
  job.IncludeItems.Add(std::move(item));
  job.SaveToFile(w.UserJobFolder + "Gone.kvbjob");
  w.LastSelectedJob = "Gone";
  w.LoadJobList();
  RunSelected(w);
  ASSERT_EQ(w.BackupStateButton->property("Tag").toInt(), 3) << w.BackupStatusLabel->text().toStdString();
  ASSERT_EQ(w.TabbedHeader2->ActivePage(), 1);
  QPlainTextEdit* memo = w.BackupLogMemo;
  ASSERT_TRUE(memo->isVisible());
  QApplication::processEvents();
  EXPECT_GT(memo->horizontalScrollBar()->maximum(), 0) << "no line of the log is wider than the memo";
  EXPECT_EQ(memo->horizontalScrollBar()->value(), 0);
  EXPECT_EQ(memo->verticalScrollBar()->value(), memo->verticalScrollBar()->maximum());
  EXPECT_TRUE(memo->toPlainText().startsWith("Starting Backup.")) << memo->toPlainText().toStdString();
  ClientBackupSectionGallery().Shoot("Backup run", "run_failed_details.png", "Details of a failed run", &w);
  // Back on "Progress", then "Details" again: still from the start of the lines.
  w.TabbedHeader2->SetActivePage(0);
  w.TabbedHeader2TabChange();
  w.TabbedHeader2->SetActivePage(1);
  w.TabbedHeader2TabChange();
  QApplication::processEvents();
  EXPECT_EQ(memo->horizontalScrollBar()->value(), 0);
  Finish(w);
}

TEST_F(BackupSection, NewFileLogsAndATitleThatClimbsStayInTheLogFolder) {
  NoWizard();
  WriteFile(data / "a.txt", "a");
  TKvbClientMainForm& w = LoginWindow();
  SaveJob("../x", lmNewFile, bmFull);
  // Two runs in one minute: the second takes the next free name and the first keeps its own.
  w.LogClock = [] { return EncodeDateTime(2007, 3, 5, 14, 7); };
  for (const char* file : {"a.txt", "b.txt"}) {
    WriteFile(data / file, file);
    EXPECT_EQ(RunSelected(w), "Backup has been completed successfully!");
    Finish(w);
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(logs)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  const std::string title = JobTitleToFileName("../x");
  ASSERT_EQ(names, (std::vector<std::string>{title + "_20070305_1407.html", title + "_20070305_1407_2.html"}));
  const std::string first = ReadText(logs / names[0]);
  const std::string second = ReadText(logs / names[1]);
  EXPECT_NE(first.find("Status: Success</td>"), std::string::npos);
  EXPECT_NE(second.find("Status: Success</td>"), std::string::npos);
  EXPECT_NE(first.find((data / "a.txt").string()), std::string::npos) << first;
  EXPECT_NE(second.find((data / "b.txt").string()), std::string::npos) << second;
  EXPECT_FALSE(fs::exists(f.Home().Home() / "x.html"));
  EXPECT_TRUE(w.ShowLogFolderLabel->isVisible());
  std::string opened;
  w.OpenFolder = [&](const std::string& Folder) { opened = Folder; };
  w.ShowLogFolderLabelClick();
  EXPECT_EQ(opened, logs.string());
}

// No snapshot can be made here, so none is offered; a job file that asks for one still runs,
// without it, and its log says so once.
TEST_F(BackupSection, AJobThatAsksForASnapshotRunsWithoutOneAndItsLogSaysSoOnce) {
  NoWizard();
  WriteFile(data / "a.txt", "a");
  const fs::path more = f.Home().Home() / "more";
  fs::create_directories(more);
  WriteFile(more / "b.txt", "b");
  TKvbClientMainForm& w = LoginWindow();
  const std::string file = SaveJob("Snap", lmNone, bmFull);
  {
    // Two folders on one volume: one snapshot asked for, one line.
    TKelvaraBackupJob job;
    job.LoadFromFile(file);
    job.UseShadowCopy = true;
    auto item = std::make_unique<TKelvaraBackupIncludeFilter>();
    item->SetPath(more.string() + "/");
    item->Filters.AddFilter(sfkFile, false, "*");
    job.IncludeItems.Add(std::move(item));
    job.SaveToFile(file);
  }
  w.LoadJobList();
  ASSERT_EQ(w.SelectedJobTitle(), "Snap");
  EXPECT_FALSE(w.StartJobVSS1->isVisible());
  EXPECT_EQ(RunSelected(w), "Backup has been completed successfully!");
  const QStringList snapshotLines =
      w.BackupLogMemo->toPlainText().split(QLatin1Char('\n')).filter(QStringLiteral("Volume Shadow Copy"));
  EXPECT_EQ(snapshotLines, QStringList{"Failed to create a Volume Shadow Copy snapshot: Volume Shadow Copy "
                                       "snapshots are not available on this system."});
  Finish(w);
  TKelvaraBackupJob after;
  after.LoadFromFile(file);
  EXPECT_TRUE(after.UseShadowCopy);
}

// A scheduled job is taken on the restore page also while a command runs there. The window
// leaves the page for the backup run before that command ends; the controls its start disabled
// answer again once it has ended, and the restore section works as before.
TEST_F(BackupSection, AJobTakenWhileASearchRunsLeavesTheRestoreSectionWorking) {
  NoWizard();
  WriteFile(data / "a.txt", "a");
  StandInScheduler();
  TKvbClientMainForm& w = LoginWindow();
  const std::string file = SaveJob("Daily", lmNone, bmFull);
  ASSERT_EQ(RunSelected(w), "Backup has been completed successfully!");
  Finish(w);
  ASSERT_NO_FATAL_FAILURE(steps::ShowRestoreSection(w));
  auto clickTab = [&](int Tab) {
    QTest::mouseClick(w.TabbedHeader1, Qt::LeftButton, {}, w.TabbedHeader1->Headers()[Tab]->TabRect().center());
  };
  clickTab(1);
  ASSERT_TRUE(w.SearchPageActive());

  // The scheduler's job arrives while the search runs.
  TKelvaraCSClient& client = w.KelvaraCSClient1();
  const TKelvaraCSClientEvent busy = client.OnThreadBusy;
  platform::LRESULT taken = -1;
  client.OnThreadBusy = [&](TKelvaraCSClient& Sender) {
    busy(Sender);
    if (taken != -1 || !w.SearchPageActive()) return;
    HandOver(file, "alice");
    taken = Send(WM_RUNSCHEDULEDJOB);
  };
  w.SearchExprComboBox->lineEdit()->setText(QStringLiteral("a.txt"));
  Click(w.AlphaGfxButton3);
  ASSERT_TRUE(f.WaitFor([&] { return taken != -1; }));
  client.OnThreadBusy = busy;
  EXPECT_EQ(taken, 1);
  EXPECT_EQ(w.WizardPageControl1->currentIndex(), MainPageRunBackup);
  ASSERT_TRUE(f.WaitFor([&] { return w.BackupStateButton->property("Tag").toInt() != 1; }, 120000));
  ASSERT_TRUE(f.WaitFor([&] { return !client.IsBusy(); }));
  EXPECT_EQ(w.BackupStatusLabel->text(), "Backup has been completed successfully!");
  Finish(w);

  // Back in the restore section: the tabs, the search and both lists answer again.
  ASSERT_NO_FATAL_FAILURE(steps::ShowRestoreSection(w));
  EXPECT_TRUE(w.TabbedHeader1->isEnabled());
  clickTab(1);
  ASSERT_TRUE(w.SearchPageActive());
  EXPECT_TRUE(w.FileSearchListview->isEnabled());
  ASSERT_TRUE(w.AlphaGfxButton3->isEnabled());
  Click(w.AlphaGfxButton3);
  ASSERT_TRUE(f.WaitFor([&] {
    return !w.SearchWaitPanel->isVisible() && !client.IsBusy() && w.AlphaGfxButton3->isEnabled();
  }));
  EXPECT_GT(w.FileSearchListview->topLevelItemCount(), 0);
  clickTab(0);
  ASSERT_FALSE(w.SearchPageActive());
  EXPECT_TRUE(w.StoredArchivesTreeview->isEnabled());
  EXPECT_TRUE(w.DateRangeComboBox->isEnabled());
}

// Moves the mouse onto At of W from a corner of its window, as the window system reports a user's
// mouse (through Qt's own dispatch, whatever the X server's pointer grabs), and waits for W's
// tooltip, which Qt shows only in the active window; its text, or empty when none came.
QString ToolTipShown(QWidget* W, const QPoint& At) {
  QToolTip::hideText();
  QWindow* window = W->window()->windowHandle();
  QTest::mouseMove(window, QPoint(2, 2));
  QTest::mouseMove(window, W->mapTo(W->window(), At));
  if (!QTest::qWaitFor([] { return QToolTip::isVisible(); }, 5000)) return QString();
  const QString text = QToolTip::text();
  QToolTip::hideText();
  return text;
}

// Under a window manager: the window is hidden and shown again after the login and when a
// backup's or a restore's run page is left. The window manager hands the focus back meanwhile,
// and the window stays the active one, so its tooltips keep showing.
TEST_F(BackupSection, TooltipsShowAfterTheRunsUnderAWindowManagerChild) {
  if (ScreenOfSizedChild().isEmpty()) GTEST_SKIP() << "runs in the child of the window manager test";
  TWindowManager manager;
  ASSERT_TRUE(manager.Running()) << manager.Problem();
  NoWizard();
  WriteFile(data / "a.txt", "a");
  TKvbClientMainForm& w = LoginWindow();
  SaveJob("Daily", lmNone, bmFull);
  QWidget* start = w.StartBackupGraphicButton1;
  const QString hint = "Execute the selected Backup Job";
  EXPECT_TRUE(manager.Running()) << manager.Problem();
  EXPECT_EQ(QApplication::activeWindow(), &w) << "after the login";
  EXPECT_EQ(ToolTipShown(start, start->rect().center()), hint) << "after the login";

  ASSERT_EQ(RunSelected(w), "Backup has been completed successfully!");
  Finish(w);
  EXPECT_TRUE(manager.Running()) << manager.Problem();
  EXPECT_EQ(QApplication::activeWindow(), &w) << "after the backup";
  EXPECT_EQ(ToolTipShown(start, start->rect().center()), hint) << "after the backup";

  ASSERT_NO_FATAL_FAILURE(steps::ShowRestoreSection(w));
  QTreeWidgetItem* group = w.StoredArchivesTreeview->topLevelItem(0);
  ASSERT_NE(group, nullptr);
  ASSERT_NO_FATAL_FAILURE(steps::OpenArchive(w, group->child(0)));
  TTestPicker picker;
  const fs::path target = f.Home().Home() / "restored";
  fs::create_directories(target);
  ASSERT_NO_FATAL_FAILURE(steps::RestoreTo(w, picker, target));
  Click(w.AlphaGfxButton5);
  ASSERT_TRUE(steps::WaitForArchiveList(w));
  EXPECT_TRUE(manager.Running()) << manager.Problem();
  EXPECT_EQ(QApplication::activeWindow(), &w) << "after the restore";
  QTreeWidget* archives = w.StoredArchivesTreeview;
  ASSERT_GT(archives->topLevelItemCount(), 0);
  QTreeWidgetItem* first = archives->topLevelItem(0);
  EXPECT_EQ(ToolTipShown(archives->viewport(), archives->visualItemRect(first).center()),
            first->data(0, Qt::ToolTipRole).toString())
      << "after the restore";
}

TEST(BackupSectionScreens, tooltips_show_after_the_runs_under_a_window_manager) {
  RunOnScreenOfSize(QSize(1280, 1024), "BackupSection.TooltipsShowAfterTheRunsUnderAWindowManagerChild");
}

TEST_F(BackupSection, SchedulerMessagesInProcess) {
  NoWizard();
  WriteFile(data / "a.txt", "a");
  StandInScheduler();
  TKvbClientMainForm& w = LoginWindow();
  const std::string file = SaveJob("Daily", lmNone, bmFull);

  // Attach on the job list: ready; the page is the job list, -1 under the job editor.
  EXPECT_EQ(Send(WM_SCHEDULERATTACH, Me()), SchedulerAttachAck);
  EXPECT_EQ(statuses, std::vector<platform::WPARAM>{ClientStatusReady});
  EXPECT_EQ(Send(WM_QUERYCLIENTPAGE), 3);
  platform::LRESULT underEditor = 0;
  WhenModal<TJobDetailForm>([&](TJobDetailForm* editor) {
    underEditor = Send(WM_QUERYCLIENTPAGE);
    editor->reject();
  });
  QTest::mouseClick(w.JobEditButton, Qt::LeftButton);
  EXPECT_EQ(underEditor, -1);

  // Another account's job: refused with the box; the file is gone anyway.
  HandOver(file, "bob");
  {
    TMessageBoxAnswerer answerer({"OK"});
    EXPECT_EQ(Send(WM_RUNSCHEDULEDJOB), 0);
    ASSERT_EQ(answerer.Seen().size(), 1u);
    EXPECT_EQ(answerer.Last().Text, "There is a backup job scheduled for the \"bob\" account, please log in under "
                                    "that backup account now if you want that job to be executed.");
  }
  EXPECT_FALSE(fs::exists(JobHandoffFile()));

  // A job that cannot be loaded is taken and reported failed after the answer.
  statuses.clear();
  HandOver(w.UserJobFolder + "missing.kvbjob", "ALICE");
  EXPECT_EQ(Send(WM_RUNSCHEDULEDJOB), 1);
  EXPECT_TRUE(statuses.empty());
  ASSERT_TRUE(f.WaitFor([&] { return !statuses.empty(); }));
  EXPECT_EQ(statuses, std::vector<platform::WPARAM>{ClientStatusJobFailed});

  // A job 5 s after the start runs minimised in background mode; attach meanwhile: busy.
  statuses.clear();
  w.HandoffClock = [&] { return w.CreatedTick + 5000; };
  HandOver(file, "alice");
  EXPECT_EQ(Send(WM_RUNSCHEDULEDJOB), 1);
  EXPECT_TRUE(BackgroundMode.load());
  EXPECT_EQ(Send(WM_SCHEDULERATTACH, Me()), SchedulerAttachAck);
  ASSERT_TRUE(f.WaitFor([&] { return w.isMinimized(); }));
  ASSERT_TRUE(f.WaitFor([&] { return statuses.size() == 2; }, 120000));
  EXPECT_EQ(statuses[0], ClientStatusBusy);
  EXPECT_EQ(statuses[1], ClientStatusJobDone);
  w.showNormal();
  ASSERT_TRUE(f.WaitFor([&] { return !w.KelvaraCSClient1().IsBusy(); }));
  // The run page of a finished run with nothing running takes the next job: 15 s, normal window.
  statuses.clear();
  w.HandoffClock = [&] { return w.CreatedTick + 15000; };
  HandOver(file, "alice");
  EXPECT_EQ(Send(WM_RUNSCHEDULEDJOB), 1);
  EXPECT_FALSE(BackgroundMode.load());
  ASSERT_TRUE(f.WaitFor([&] { return statuses.size() == 1; }, 120000));
  EXPECT_EQ(statuses[0], ClientStatusJobDone);
  EXPECT_FALSE(w.isMinimized());
  Finish(w);

  // The scheduler's refresh reloads the list on the job list page.
  SaveJob("Weekly", lmNone, bmFull);
  fs::remove(w.UserJobFolder + "Weekly.kvbjob");
  platform::PostMessage(Me(), WM_REFRESHJOBLIST, 0, 0);
  ASSERT_TRUE(f.WaitFor([&] { return w.BackupJobListView->count() == 1; }));
}

// As a new user gets it after the first login with no job: the Welcome page in front, "< &Back"
// shown but disabled, "&Next >" and "&Cancel" ready; Next and Back move the buttons with the page.
TEST_F(BackupSection, FirstJobWizardOpensOnItsWelcomePageWithItsButtons) {
  {
    platform::TRegistry reg(platform::HKEY_CURRENT_USER);
    ASSERT_TRUE(reg.OpenKey(kClientSettingsKey, true));
    ASSERT_TRUE(reg.DeleteValue("NoJobWizard"));
  }
  TKvbClientMainForm& w = LoginWindow();
  bool checked = false;
  WhenModal<TFirstJobWizardForm>([&](TFirstJobWizardForm* wizard) {
    EXPECT_EQ(wizard->windowTitle(), "Setting Up a Backup Job");
    EXPECT_EQ(wizard->Pages()->TabIndex(), 0);
    EXPECT_EQ(wizard->Pages()->tabText(0), "Welcome");
    // The page on the screen is the first one, and only that one.
    for (int page = 0; page < wizard->Pages()->count(); ++page)
      EXPECT_EQ(wizard->Pages()->widget(page)->isVisible(), page == 0) << "page " << page;
    for (QPushButton* b : {wizard->BackButton(), wizard->NextButton(), wizard->CancelButton()})
      EXPECT_TRUE(b->isVisible()) << b->text().toStdString();
    EXPECT_EQ(wizard->BackButton()->text(), "< &Back");
    EXPECT_FALSE(wizard->BackButton()->isEnabled());
    EXPECT_EQ(wizard->NextButton()->text(), "&Next >");
    EXPECT_TRUE(wizard->NextButton()->isEnabled());
    EXPECT_EQ(wizard->CancelButton()->text(), "&Cancel");
    EXPECT_TRUE(wizard->CancelButton()->isEnabled());
    test::JobsGallery().Shoot("First-job wizard", "wizard_opened.png",
                              "as it opens after the first login", wizard);
    QTest::mouseClick(wizard->NextButton(), Qt::LeftButton);
    EXPECT_EQ(wizard->Pages()->TabIndex(), 1);
    EXPECT_TRUE(wizard->Pages()->widget(1)->isVisible());
    EXPECT_TRUE(wizard->BackButton()->isEnabled());
    QTest::mouseClick(wizard->BackButton(), Qt::LeftButton);
    EXPECT_EQ(wizard->Pages()->TabIndex(), 0);
    EXPECT_TRUE(wizard->Pages()->widget(0)->isVisible());
    EXPECT_FALSE(wizard->BackButton()->isEnabled());
    EXPECT_EQ(wizard->NextButton()->text(), "&Next >");
    checked = true;
    QTest::mouseClick(wizard->CancelButton(), Qt::LeftButton);
  });
  ASSERT_TRUE(f.WaitFor([&] { return checked; }));
  EXPECT_TRUE(f.WaitFor([] { return QApplication::activeModalWidget() == nullptr; }));
  EXPECT_EQ(w.BackupJobListView->count(), 0);
}

TEST_F(BackupSection, WizardOnceForAnEmptyListNeverWithASchedulerAndShellOpenJobsAfterLogin) {
  {
    platform::TRegistry reg(platform::HKEY_CURRENT_USER);
    ASSERT_TRUE(reg.OpenKey(kClientSettingsKey, true));
    ASSERT_TRUE(reg.DeleteValue("NoJobWizard"));
  }
  {
    TKvbClientMainForm& w = LoginWindow();
    int shown = 0;
    WhenModal<TFirstJobWizardForm>([&](TFirstJobWizardForm* wizard) {
      ++shown;
      wizard->reject();
    });
    ASSERT_TRUE(f.WaitFor([&] { return shown == 1; }));
    (void)w;
    f.CloseWindow();
  }
  // The second start: the wizard was shown once already.
  {
    f.OpenWindow();
    ASSERT_TRUE(f.Login("alice", "alice-pw"));
    TKvbClientMainForm& w = f.Window();
    EXPECT_TRUE(f.WaitFor([&] { return w.JobWizardTimer->property("Tag").toInt() == 1; }));
    QTest::qWait(1300);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    f.CloseWindow();
  }
  // A scheduler attached keeps it away even when the registry would allow it.
  {
    platform::TRegistry reg(platform::HKEY_CURRENT_USER);
    ASSERT_TRUE(reg.OpenKey(kClientSettingsKey, true));
    reg.WriteBool("NoJobWizard", false);
  }
  StandInScheduler();
  f.OpenWindow();
  EXPECT_EQ(Send(WM_SCHEDULERATTACH, Me()), SchedulerAttachAck);
  EXPECT_TRUE(statuses.empty());  // not logged in yet
  ASSERT_TRUE(f.Login("alice", "alice-pw"));
  EXPECT_EQ(statuses, std::vector<platform::WPARAM>{ClientStatusReady});
  QTest::qWait(1300);
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  f.CloseWindow();
  EXPECT_TRUE(f.WaitFor([&] { return posts.size() == 1 && posts[0] == WM_CLIENTCLOSING; }));

  // A job confirmed with "/shellopen" starts after the login, without ClientStatusReady.
  WriteFile(data / "a.txt", "a");
  statuses.clear();
  TKelvaraBackupJob job;
  job.Title = "Opened";
  job.Mode = bmFull;
  auto item = std::make_unique<TKelvaraBackupIncludeFilter>();
  item->SetPath(data.string() + "/");
  item->Filters.AddFilter(sfkFile, false, "*");
  job.IncludeItems.Add(std::move(item));
  const fs::path opened = f.Home().Home() / "Opened.kvbjob";
  job.SaveToFile(opened.string());
  ShellOpenJobPath = opened.string();
  TKvbClientMainForm& again = f.OpenWindow();
  EXPECT_EQ(Send(WM_SCHEDULERATTACH, Me()), SchedulerAttachAck);
  ASSERT_TRUE(f.Login("alice", "alice-pw"));
  EXPECT_EQ(again.WizardPageControl1->currentIndex(), MainPageRunBackup);
  ASSERT_TRUE(f.WaitFor([&] { return again.BackupStateButton->property("Tag").toInt() != 1; }, 120000));
  EXPECT_EQ(statuses, std::vector<platform::WPARAM>{ClientStatusJobDone});
  ShellOpenJobPath.clear();
}


TEST_F(BackupSection, RealClientTakesAScheduledJobInShutdownModeAndClosesOnRequest) {
  NoWizard();
  WriteFile(data / "a.txt", "a");
  WriteFile(data / "b.txt", "b");
  QProcess client;
  platform::HWND window = 0;
  RunJobInRealClient(client, window, "Scheduled", lmNone, true, QProcessEnvironment::systemEnvironment());
  if (HasFatalFailure()) return;
  EXPECT_EQ(window, static_cast<platform::HWND>(client.processId()));
  EXPECT_EQ(statuses[0], ClientStatusReady);
  EXPECT_EQ(statuses[1], ClientStatusJobDone);
  EXPECT_EQ(ArchiveFiles(f.Server().Home(), "Scheduled"), 1u);

  CloseRealClient(client, window);
  EXPECT_TRUE(f.WaitFor([&] { return !posts.empty() && posts.back() == WM_CLIENTCLOSING; }));
}

// The real program as a user runs it, a job handed over by the scheduler: a folder with links
// (to a file, to a folder, to nothing) runs to its end without a question, and the run's log
// lists each link as skipped with its reason; no message box comes up either.
TEST_F(BackupSection, RealClientRunsAJobOverLinksToTheEndAndListsEachLinkAsSkipped) {
  NoWizard();
  WriteFile(data / "a.txt", "a");
  fs::create_directories(data / "sub");
  WriteFile(data / "sub" / "b.txt", "b");
  fs::create_symlink("a.txt", data / "to-file");
  fs::create_directory_symlink("sub", data / "to-folder");
  fs::create_symlink("nowhere", data / "dangling");
  const fs::path boxes = f.Home().Home() / "boxes.log";
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("KELVARA_MSGBOX_LOG"), QString::fromStdString(boxes.string()));
  QProcess client;
  platform::HWND window = 0;
  RunJobInRealClient(client, window, "Links", lmAppend, false, env);
  if (HasFatalFailure()) return;
  EXPECT_EQ(statuses[1], ClientStatusJobDone);
  EXPECT_EQ(ArchiveFiles(f.Server().Home(), "Links"), 1u);
  const std::string html = ReadText(logs / "Links.html");
  for (const char* name : {"dangling", "to-file", "to-folder"})
    EXPECT_NE(html.find("<tr class=\"cellhilite\">\r\n    <td>" + (data / name).string() + "</td>"), std::string::npos)
        << name << "\n" << html;
  EXPECT_EQ(Count(html, "<td>Symbolic link, not followed</td>"), 3u) << html;
  EXPECT_NE(html.find("Status: Partial Success (3 Files Skipped)</td>"), std::string::npos) << html;
  EXPECT_NE(html.find("<td>" + (data / "sub" / "b.txt").string() + "</td>"), std::string::npos);
  EXPECT_FALSE(fs::exists(boxes)) << ReadText(boxes);
  CloseRealClient(client, window);
}

// Run as an ordinary user, the real program runs a job over a named pipe whose writer waits
// for a reader, a socket and a file nobody may read deep below the job's folder to its end
// without a question (one would hold the unattended run) and without a message box; its log
// names each with its full path and reason. The pipe was never opened: its writer still waits,
// and writes once the test reads it.
TEST_F(BackupSection, RealClientAsAnOrdinaryUserNamesPipeSocketAndUnreadableFileWithoutAQuestion) {
  NoWizard();
  if (::geteuid() == 0 && ::prctl(PR_CAPBSET_READ, CAP_SETPCAP) != 1)
    GTEST_SKIP() << "root without CAP_SETPCAP cannot start the program as an ordinary user";
  WriteFile(data / "a.txt", "a");
  fs::create_directories(data / "deeper" / "sub");
  const fs::path secret = data / "deeper" / "sub" / "secret.txt";
  WriteFile(secret, "secret");
  ASSERT_EQ(::chmod(secret.c_str(), 0), 0);
  TPipeWriter writer(data / "pipe");
  ASSERT_TRUE(writer.Started());
  ASSERT_TRUE(writer.WaitUntilBlocked());
  ASSERT_TRUE(MakeSocketFile(data / "socket"));
  const fs::path boxes = f.Home().Home() / "boxes.log";
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("KELVARA_MSGBOX_LOG"), QString::fromStdString(boxes.string()));
  QProcess client;
  // Root reads every file: the program starts without the capabilities that let it.
  client.setChildProcessModifier([] {
    ::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0);
    ::prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0);
  });
  platform::HWND window = 0;
  RunJobInRealClient(client, window, "Special", lmAppend, false, env);
  ::chmod(secret.c_str(), 0644);
  if (HasFatalFailure()) return;
  EXPECT_EQ(statuses[1], ClientStatusJobDone);
  EXPECT_EQ(ArchiveFiles(f.Server().Home(), "Special"), 1u);
  const std::string html = ReadText(logs / "Special.html");
  for (const auto& [path, reason] : std::vector<std::pair<fs::path, std::string>>{
           {data / "pipe", "Named pipe, not read"},
           {data / "socket", "Socket, not read"},
           {secret, "Cannot open: Permission denied"}}) {
    const size_t row = html.find("<tr class=\"cellhilite\">\r\n    <td>" + path.string() + "</td>");
    ASSERT_NE(row, std::string::npos) << path << "\n" << html;
    EXPECT_NE(html.find("<td>" + reason + "</td>", row), std::string::npos) << path << "\n" << html;
  }
  EXPECT_NE(html.find("Status: Partial Success (3 Files Skipped)</td>"), std::string::npos) << html;
  EXPECT_NE(html.find("<td>" + (data / "a.txt").string() + "</td>"), std::string::npos) << html;
  EXPECT_FALSE(fs::exists(boxes)) << ReadText(boxes);
  EXPECT_TRUE(writer.StillWaiting()) << "the pipe was opened";
  EXPECT_EQ(writer.Drain(), "waited");
  CloseRealClient(client, window);
}

// A run that left something out ends the same way on its first run and on an incremental run
// with nothing changed, on the page, in the run log, in the HTML log and in the server's
// History (read in kvbadmin), and never as if there was nothing to do. Beside a file it read,
// files it may not read (tried again on the second run) and a folder it may not enter (named
// again on the second run) make a partial success, deduplicated or not, and the second run
// keeps the read file in a new archive; a job of only such files, or of only such a folder and
// a named pipe, reads nothing and fails, and the server records each of those runs. A job of
// an empty folder still has nothing to do, and the server hears nothing of it. While a file is
// sent, "Current Item" names it. Once the files are readable, the next run stores them.
TEST_F(BackupSection, RunsThatLeftSomethingOutEndTheSameOnTheFirstRunAndWhenNothingChanged) {
  NoWizard();
  TFileModesObeyed modes;
  if (!modes.Active()) GTEST_SKIP() << "file modes cannot be made to hold for this test";
  const std::string nothingRead = kNoFileAccessibleText;
  const QString failed = QStringLiteral("Failed: ") + QString::fromStdString(nothingRead);
  enum TEnd { Partial, NothingRead, NothingToDo };
  struct TCase {
    const char* Title;
    const char* Shot;
    TKelvaraBackupType Type;
    std::vector<std::string> Closed;  // files, and folders ending in "/", nobody may read
    bool Readable, Pipe;
    TEnd End;
    QStringList History;  // kvbadmin's rows of the job after both runs
  };
  const QString skipped1 = QStringLiteral("Success: Failed to backup 1 file.");
  const QString skipped2 = QStringLiteral("Success: Failed to backup 2 files.");
  const QString readNothing = QStringLiteral("Failed: ") + QString::fromStdString(nothingRead);
  const TCase cases[] = {
      {"Closed files beside a file", "files_beside_a_file", btNormal, {"x.txt", "sub/y.txt"}, true, false, Partial, {skipped2, skipped2}},
      {"Deduplicated, a closed file beside a file", "file_beside_a_file_dedup", btDeduplication, {"x.txt"}, true, false, Partial, {skipped1, skipped1}},
      {"Closed beside a file", "beside_a_file", btNormal, {"closed/"}, true, false, Partial, {skipped1, skipped1}},
      {"Deduplicated, closed beside a file", "beside_a_file_dedup", btDeduplication, {"closed/"}, true, false, Partial, {skipped1, skipped1}},
      {"Only closed files", "only_files", btNormal, {"x.txt", "sub/y.txt"}, false, false, NothingRead, {readNothing, readNothing}},
      {"Closed and a pipe", "nothing_readable", btNormal, {"closed/"}, false, true, NothingRead, {readNothing, readNothing}},
      {"Empty", "empty", btNormal, {}, false, false, NothingToDo, {}},
  };
  TKvbClientMainForm& w = LoginWindow();
  std::vector<fs::path> closed;
  int rows = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Title);
    const fs::path folder = f.Home().Home() / c.Title;
    fs::create_directories(folder / "sub");
    // (Each row names its left-out entries in the run log and the HTML log.)
    std::vector<std::pair<fs::path, std::string>> leftOut;
    std::vector<fs::path> mine;
    for (const std::string& name : c.Closed) {
      fs::path path = folder / name;
      if (name.back() == '/') {
        path = path.parent_path();
        fs::create_directories(path);
        WriteFile(path / "inside.txt", "inside");
      } else {
        WriteFile(path, "closed " + name);
      }
      mine.push_back(path);
      leftOut.emplace_back(path, "Cannot open: Permission denied");
    }
    for (const fs::path& path : mine) ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    closed.insert(closed.end(), mine.begin(), mine.end());
    if (c.Readable) WriteFile(folder / "kept.txt", "kept");
    if (c.Pipe) {
      ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0644), 0);
      leftOut.emplace_back(folder / "pipe", "Named pipe, not read");
    }
    SaveJob(c.Title, lmAppend, bmIncremental, c.Type, folder);
    const std::string partial = OutcomeWithLeftOut("Partial Success", static_cast<int32_t>(leftOut.size()), 0);
    const QString page = c.End == Partial       ? QString::fromStdString(partial) + QStringLiteral(". See Details.")
                         : c.End == NothingRead ? failed
                                                : QStringLiteral("Backup not needed.");
    const QString lastLine = c.End == Partial       ? QString::fromStdString(partial + ".")
                             : c.End == NothingRead ? QStringLiteral("Backup failed: ") + QString::fromStdString(nothingRead)
                                                    : QStringLiteral("Backup not needed, no files changed since last backup.");
    const std::string summary = c.End == Partial ? partial : c.End == NothingRead ? failed.toStdString() : "Backup not needed.";
    for (const char* run : {"the first run", "an incremental run with nothing changed"}) {
      SCOPED_TRACE(run);
      const bool first = std::string(run) == "the first run";
      EXPECT_EQ(RunSelected(w), page);
      const QString log = w.BackupLogMemo->toPlainText();
      for (const auto& [path, reason] : leftOut)
        EXPECT_TRUE(log.contains(QString::fromStdString("Skipped \"" + path.string() + "\" (" + reason + ")."))) << log.toStdString();
      EXPECT_TRUE(log.endsWith(lastLine)) << log.toStdString();
      if (c.End != NothingToDo) {
        for (const char* never : {"Backup not needed", "No files found", "There are no files that must be backed up", "Aborted"})
          EXPECT_FALSE(log.contains(QString::fromLatin1(never))) << never << "\n" << log.toStdString();
      }
      if (c.End == NothingRead) {
        EXPECT_EQ(w.TabbedHeader2->ActivePage(), 1) << "the run's log is shown";
      }
      // The file is sent on the first run only; meanwhile "Current Item" named it.
      if (c.Readable && first) {
        EXPECT_EQ(w.BackupCurItemEdit->text(), "kept.txt");
      }
      ClientBackupSectionGallery().Shoot("Backup run", std::string("run_left_out_") + c.Shot + (first ? "_first" : "_unchanged") + ".png",
                                         std::string(c.Title) + ": " + run, &w);
      Finish(w);
    }
    const std::string html = ReadText(logs / (std::string(c.Title) + ".html"));
    EXPECT_EQ(Count(html, "Status: " + summary + "</td>"), 2u) << html;
    for (const auto& [path, reason] : leftOut)
      EXPECT_EQ(Count(html, "<tr class=\"cellhilite\">\r\n    <td>" + path.string() + "</td>"), 2u) << path << "\n" << html;
    if (c.End != NothingToDo) {
      for (const char* never : {"Backup not needed", "No files found", "Status: Aborted"})
        EXPECT_EQ(html.find(never), std::string::npos) << never << "\n" << html;
    }
    rows += static_cast<int>(c.History.size());
  }
  EXPECT_EQ(ArchiveFiles(f.Server().Home(), "Closed files beside a file"), 2u);
  EXPECT_EQ(ArchiveFiles(f.Server().Home(), "Closed beside a file"), 2u);
  for (const char* none : {"Only closed files", "Closed and a pipe", "Empty"}) EXPECT_EQ(ArchiveFiles(f.Server().Home(), none), 0u) << none;

  const std::map<std::string, QStringList> history = HistoryInKvbadmin(f, rows, "history_left_out.png");
  for (const TCase& c : cases) {
    const auto it = history.find(c.Title);
    EXPECT_EQ(it == history.end() ? QStringList() : it->second, c.History) << c.Title;
  }

  // Readable again, the files are stored by the next run.
  for (const fs::path& path : closed) ::chmod(path.c_str(), 0755);
  w.LastSelectedJob = cases[0].Title;
  w.LoadJobList();
  EXPECT_EQ(RunSelected(w), "Backup has been completed successfully!");
  for (const char* sent : {"Sent \"x.txt\".", "Sent \"sub/y.txt\"."})
    EXPECT_TRUE(w.BackupLogMemo->toPlainText().contains(QString::fromLatin1(sent))) << w.BackupLogMemo->toPlainText().toStdString();
  Finish(w);
  EXPECT_EQ(ArchiveFiles(f.Server().Home(), cases[0].Title), 3u);
}

// On a screen of 800 x 600, a run that fails on a folder with a long path keeps the folder's
// end in view: the outcome line is cut in its middle, and its tooltip holds it whole.
TEST_F(BackupSection, AFailedRunOnALongFolderKeepsTheFoldersEndInViewChild) {
  if (ScreenOfSizedChild().isEmpty()) GTEST_SKIP() << "runs in the child of the 800 x 600 test";
  NoWizard();
  TSameNameFolder base;
  const std::string folder = LongFolder(base.Path());
  TKvbClientMainForm& w = LoginWindow();
  SaveJob("Gone", lmNone, bmFull, btNormal, fs::path(folder));
  const QString status = RunSelected(w);
  EXPECT_TRUE(status.startsWith(QString::fromStdString("Failed: Folder not found: " + folder))) << status.toStdString();
  const QString shown = w.BackupStatusLabel->ShownText();
  ASSERT_NE(shown, status) << "the outcome fits whole: the folder is not long enough for this test";
  EXPECT_TRUE(shown.startsWith(QStringLiteral("Failed: Folder"))) << shown.toStdString();
  // The path's end, its last folder's name, stays in view.
  EXPECT_TRUE(shown.endsWith(status.right(12))) << shown.toStdString();
  EXPECT_EQ(w.BackupStatusLabel->toolTip(), status);
  w.TabbedHeader2->SetActivePage(0);
  w.TabbedHeader2TabChange();
  ClientBackupSectionGallery().Shoot("Backup run", "run_failed_long_folder_800x600.png",
                                     "A run failed on a folder with a long path, on a screen of 800 x 600", &w);
  Finish(w);
}

TEST(BackupSectionScreens, a_failed_run_on_a_long_folder_keeps_the_folders_end_in_view_at_800x600) {
  RunOnScreenOfSize(QSize(800, 600), "BackupSection.AFailedRunOnALongFolderKeepsTheFoldersEndInViewChild");
}

// A file that changes while the window's run reads it (here through the reader's seam, at its
// second read) is stored with its listed size and named: the run log's line and the HTML log's
// highlighted row say what the archive holds of it, and the progress page, the run log and the
// HTML log each end the run as the same partial success.
TEST_F(BackupSection, FileChangedWhileReadIsAPartialSuccessOnThePageInTheRunLogAndInTheHtmlLog) {
  NoWizard();
  const fs::path growing = data / "growing.log";
  WriteFile(growing, std::string(1500000, 'g'));
  WriteFile(data / "steady.txt", "steady");
  TKvbClientMainForm& w = LoginWindow();
  SaveJob("Changing", lmAppend, bmFull);
  bool grown = false;
  TBackupFileReader::SetReadHook([&](const std::string& path, int64_t offset) {
    if (path != growing.string() || offset == 0 || grown) return;
    std::ofstream(growing, std::ios::app | std::ios::binary) << std::string(500000, 'h');
    grown = true;
  });
  const QString status = RunSelected(w);
  TBackupFileReader::SetReadHook(nullptr);
  ASSERT_TRUE(grown);
  // No clean success anywhere the run's end is shown: the page (pointing to "Details"), the run
  // log and the HTML log tell the same partial success in the same words.
  const std::string summary = "Partial Success (1 File Changed)";
  EXPECT_EQ(status.toStdString(), summary + ". See Details.");
  EXPECT_TRUE(w.BackupLogMemo->toPlainText().endsWith(QString::fromStdString("Backup complete!\n" + summary + ".")))
      << w.BackupLogMemo->toPlainText().toStdString();
  const std::string reason = "Changed during the backup: it has 2000000 bytes now, its first 1500000 stored";
  EXPECT_TRUE(w.BackupLogMemo->toPlainText().contains(
      QString::fromStdString("Sent \"" + growing.string() + "\" (" + reason + ").")))
      << w.BackupLogMemo->toPlainText().toStdString();
  EXPECT_TRUE(w.BackupLogMemo->toPlainText().contains("Sent \"steady.txt\"."));
  EXPECT_EQ(w.BackupProgressLabel->text(), "2 / 2 completed.");
  w.TabbedHeader2->SetActivePage(1);
  w.TabbedHeader2TabChange();
  ClientBackupSectionGallery().Shoot("Backup run", "run_file_changed.png",
                                     "A run that stored a file which changed while it was read", &w);
  const std::string html = ReadText(logs / "Changing.html");
  const size_t row = html.find("<tr class=\"cellhilite\">\r\n    <td>" + growing.string() + "</td>");
  ASSERT_NE(row, std::string::npos) << html;
  EXPECT_NE(html.find("<td>" + reason + "</td>", row), std::string::npos) << html;
  EXPECT_NE(html.find("Status: " + summary + "</td>"), std::string::npos) << html;
  EXPECT_EQ(html.find("Status: Success"), std::string::npos) << html;
  w.TabbedHeader2->SetActivePage(0);
  w.TabbedHeader2TabChange();
  ClientBackupSectionGallery().Shoot("Backup run", "run_file_changed_progress.png",
                                     "The progress page of a run that stored a file which changed while it was read",
                                     &w);
  Finish(w);
}

// The window that hands a downloaded setup on ends its session there and then: the login's
// follow-up (job synchronisation) does not start, and the closing window waits for no answer,
// here from a server that says nothing more after the download.
TEST_F(BackupSection, HandingTheUpdateOnEndsTheSessionWithoutWaitingForTheServer) {
  NoWizard();
  TUpdatePrivateKey key;
  key.fill(5);
  {
    platform::TRegistry reg(platform::HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(reg.OpenKey("Software\\KelvaraBackup", true));
    reg.WriteString("UpdatePublicKey", UpdateKeyToHex(UpdatePublicKeyOf(key)));
  }
  const fs::path program = platform::ClientProgramHome();
  fs::create_directories(program);
  WriteFile(program / "kvbupd.exe", "#!/bin/sh\n");
  const uint32_t newer = RunningClientVersion() + 1;
  std::string setup = "#!/bin/sh\necho kelvara setup\n";
  setup.resize(9000, 'S');
  const std::string signedSetup = SignClientUpdate(setup, newer, key);
  TFakeServer server([&](TScriptedSide& s) {
    s.Handshake();
    s.SendIntPacket(rplServerReady, 0);
    s.AcceptLogin(2);
    if (s.Receive() != cmdGetClientVersion) throw std::runtime_error("no version query");
    s.SendIntPacket(rplClientVersion, static_cast<int32_t>(newer));
    if (s.Receive() != cmdDownloadClient) throw std::runtime_error("no download request");
    s.SendIntPacket(rplClientDownload, static_cast<int32_t>(signedSetup.size()));
    s.SendRawData(signedSetup.data(), signedSetup.size());
    // Nothing more is answered; what comes is read until the client goes.
    for (;;) s.Receive();
  });

  TKvbClientMainForm& w = f.OpenWindow();
  std::vector<std::string> started;
  QElapsedTimer sinceHandOff;
  w.StartDetached = [&](const std::string& Program, const QStringList& Arguments, const std::string&) {
    started.push_back(Program + " " + Arguments.join(QLatin1Char(' ')).toStdString());
    sinceHandOff.start();
    return true;
  };
  // A window slow to come back to its event loop after the hand-off, as under load: the
  // session thread runs on meanwhile.
  TKelvaraCSClient& client = w.KelvaraCSClient1();
  const auto downloaded = client.OnClientUpdateDownloaded;
  client.OnClientUpdateDownloaded = [&, downloaded](TKelvaraCSClient& Sender, const std::string& Path) {
    QTimer::singleShot(0, [] { QThread::msleep(300); });
    downloaded(Sender, Path);
  };
  f.TypeLogin("alice", "alice-pw", false, QStringLiteral("127.0.0.1:%1").arg(server.Port()));
  ASSERT_TRUE(f.WaitFor([&] { return !started.empty(); }));
  EXPECT_EQ(started, std::vector<std::string>{(program / "kvbupd.exe").string() + " CLIENTUPDATE"});
  ASSERT_TRUE(f.WaitFor([&] { return !w.isVisible() && !client.HasSession(); }));
  // The socket's time-out (30 s) would show here had the closing window waited for an answer.
  EXPECT_LT(sinceHandOff.elapsed(), 10000);
  const std::vector<uint16_t> codes = server.Codes();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), cmdJobSyncBegin), 0)
      << "the job synchronisation started after the hand-off";
}

// The real program with a signed newer setup on offer: it goes to the updater beside the
// program, or into the RunOnce value in shutdown mode, which the next interactive start takes
// up (checked again: handed on when it holds, deleted when it was changed); a missing updater
// and a missing key are told to the user.
TEST_F(BackupSection, RealClientHandsADownloadedUpdateOn) {
  NoWizard();
  f.StartServer();
  f.AddAccount("alice", "alice-pw");
  f.OpenWindow();
  ASSERT_TRUE(f.Login("alice", "alice-pw", true));
  f.CloseWindow();

  TUpdatePrivateKey key;
  key.fill(7);
  {
    platform::TRegistry reg(platform::HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(reg.OpenKey("Software\\KelvaraBackup", true));
    reg.WriteString("UpdatePublicKey", UpdateKeyToHex(UpdatePublicKeyOf(key)));
  }
  std::string program = "#!/bin/sh\necho kelvara setup\n";
  program.resize(20000, 'S');
  const uint32_t running = 0x01000000;
  const uint32_t newer = running + 1;
  fs::create_directories(f.Server().Home() / "Client Setup");
  WriteFile(f.Server().Home() / "Client Setup" / "kvbclientsetup.exe", SignClientUpdate(program, newer, key));
  WriteFile(f.Server().Home() / "Client Setup" / "kvbclientsetup.version", "1.0.0.1\n");
  const std::string setup = PrivateTempFolder() + SetupFileName(newer);

  // The program's folder as the updater sees it: the stand-in updater writes its arguments.
  const fs::path home = f.Home().Home() / "program";
  fs::create_directories(home);
  WriteFile(home / "kvbupd.exe", "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/updater.args\"\n");
  fs::permissions(home / "kvbupd.exe", fs::perms::owner_all);
  const fs::path boxes = f.Home().Home() / "boxes.log";
  const QString clientPath = QString::fromUtf8(::getenv("KELVARA_BIN")) + QStringLiteral("/kvbclient");
  auto start = [&](QProcess& client, const QStringList& Arguments) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KELVARA_CLIENT_HOME"), QString::fromStdString(home.string()));
    env.insert(QStringLiteral("KELVARA_MSGBOX_LOG"), QString::fromStdString(boxes.string()));
    client.setProcessEnvironment(env);
    client.setProcessChannelMode(QProcess::ForwardedChannels);
    client.start(clientPath, Arguments);
    ASSERT_TRUE(client.waitForStarted());
  };
  auto closeClient = [&](QProcess& client) {
    platform::HWND window = 0;
    ASSERT_TRUE(f.WaitFor([&] { return (window = platform::FindWindow(kClientWindowClass)) != 0; }));
    platform::PostMessage(window, WM_SYSCOMMAND, SC_CLOSE, 0);
    ASSERT_TRUE(f.WaitFor([&] { return client.state() == QProcess::NotRunning; }));
  };

  // A start that hands the setup on: kvbupd.dat, the updater with "CLIENTUPDATE", and the
  // client ends by itself.
  auto expectHandedOn = [&](const QStringList& Arguments, const std::string& Params) {
    QProcess client;
    start(client, Arguments);
    const qint64 pid = client.processId();
    ASSERT_TRUE(f.WaitFor([&] { return client.state() == QProcess::NotRunning; }, 120000))
        << "its message boxes: " << ReadText(boxes);
    ASSERT_TRUE(f.WaitFor([&] { return fs::exists(home / "updater.args"); }));
    EXPECT_TRUE(f.WaitFor([&] { return ReadText(home / "updater.args") == "CLIENTUPDATE\n"; }));
    EXPECT_EQ(ReadText(home / "kvbupd.dat"),
              "wnd=" + std::to_string(pid) + "\r\nupdate=" + setup + "\r\nclient=" +
                  fs::canonical(clientPath.toStdString()).string() + "\r\nparams=" + Params + "\r\n");
  };

  // Normal start.
  expectHandedOn({QStringLiteral("connect"), QStringLiteral(" ")}, "connect");
  // Shutdown mode: the RunOnce value, nothing started.
  fs::remove(setup);
  fs::remove(home / "updater.args");
  auto runOnce = [] {
    platform::TRegistry reg(platform::HKEY_CURRENT_USER);
    if (!reg.OpenKeyReadOnly("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce") ||
        !reg.ValueExists("KelvaraBackup Update"))
      return std::string();
    return reg.ReadString("KelvaraBackup Update");
  };
  {
    QProcess client;
    start(client, {QStringLiteral("connect"), QStringLiteral("shutdownmode")});
    ASSERT_TRUE(f.WaitFor([&] { return !runOnce().empty(); }, 120000));
    EXPECT_EQ(runOnce(), "\"" + setup + "\" /S");
    closeClient(client);
    EXPECT_FALSE(fs::exists(home / "updater.args"));
  }
  // The next interactive start takes the setup up before any login: the value goes, the setup
  // is checked again and handed to the updater, and the client ends by itself.
  ASSERT_TRUE(fs::exists(setup));
  fs::remove(home / "kvbupd.dat");
  expectHandedOn({}, "");
  EXPECT_EQ(runOnce(), "");
  // A pending setup changed since its download is deleted with its signature and nothing
  // starts; the server offers nothing meanwhile, so the login that follows fetches nothing.
  fs::remove(home / "updater.args");
  fs::remove(home / "kvbupd.dat");
  {
    std::string changed = ReadText(setup);
    changed[40] ^= 1;
    WriteFile(setup, changed);
    platform::TRegistry reg(platform::HKEY_CURRENT_USER);
    ASSERT_TRUE(reg.OpenKey("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce", true));
    reg.WriteString("KelvaraBackup Update", "\"" + setup + "\" /S");
  }
  fs::rename(f.Server().Home() / "Client Setup", f.Server().Home() / "Client Setup off");
  {
    QProcess client;
    start(client, {});
    ASSERT_TRUE(f.WaitFor([&] { return !fs::exists(setup); }, 120000));
    closeClient(client);
    EXPECT_FALSE(fs::exists(SetupSignatureFile(setup)));
    EXPECT_FALSE(fs::exists(home / "updater.args"));
    EXPECT_FALSE(fs::exists(home / "kvbupd.dat"));
    EXPECT_EQ(runOnce(), "");
  }
  fs::rename(f.Server().Home() / "Client Setup off", f.Server().Home() / "Client Setup");
  // No updater: the download-failed message.
  fs::remove(setup);
  fs::remove(home / "kvbupd.exe");
  {
    QProcess client;
    start(client, {QStringLiteral("connect")});
    ASSERT_TRUE(f.WaitFor([&] { return ReadText(boxes).find("Error\tAn error occurred while trying to download an update") != std::string::npos; }, 120000));
    closeClient(client);
  }
  // No key: announced only, told after the login.
  fs::remove(setup);
  {
    platform::TRegistry reg(platform::HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(reg.OpenKey("Software\\KelvaraBackup", true));
    reg.DeleteValue("UpdatePublicKey");
  }
  {
    QProcess client;
    start(client, {QStringLiteral("connect")});
    ASSERT_TRUE(f.WaitFor([&] { return ReadText(boxes).find("Information\tA newer version of the KelvaraBackup client is available. Please install the update manually or contact your system administrator.") != std::string::npos; }, 120000));
    closeClient(client);
    EXPECT_FALSE(fs::exists(setup));
  }
}

}  // namespace
}  // namespace kelvara::test
