// Every window of the administration tool at its edges, on screens of 800 x 600, 1,280 x 1,024 and
// 1,920 x 1,200 pixels, each opened by the row of a table that names its class, against a real
// server that holds the longest names the windows show: accounts with names of 60 characters and
// descriptions of 236, a deployed job of the longest title given to both, uploads under that
// title (one with a skipped file of a 255-byte name in a folder of 400 characters, one broken
// off), a storage folder of 400 characters. Each window a row opens is of the class the row
// names, fits its screen with its buttons whole on it, and passes the gallery's layout check
// (every cut text elided with its whole text in a tooltip). The remote window opens maximised on
// every screen, its settings banner on the screen. The History lists show the time, the names
// and the status whole and, maximised, take the height their details leave and give "Backup Job"
// the free width, as the archive list gives it to "Filename". The list test holds the table
// against the window classes that the source of the administration tool declares.
#include <gtest/gtest.h>

#include <QApplication>
#include <QHeaderView>
#include <QListWidget>
#include <QLocale>
#include <QRadioButton>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <QTreeWidget>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "RestoreTestSupport.h"
#include "client/app/DialogTestSupport.h"
#include "client/app/u_jobdetails.h"
#include "code/KelvaraTypes.h"
#include "controls/AlphaGraphicsButton.h"
#include "controls/ElidedLabel.h"
#include "controls/EnhControls.h"
#include "controls/ListViewEx.h"
#include "controls/WizardPageControl.h"
#include "controls/tabbedheader.h"
#include "server/KelvaraDatabase.h"
#include "server/UploadClient.h"
#include "serveradmin/app/AccountsPage.h"
#include "serveradmin/app/AdminProgram.h"
#include "serveradmin/app/AdminWindowTestSupport.h"
#include "serveradmin/app/DeploymentTestSupport.h"
#include "serveradmin/app/HistoryPages.h"
#include "serveradmin/app/HistoryView.h"
#include "serveradmin/app/JobDeploymentPage.h"
#include "serveradmin/app/SettingsPages.h"
#include "serveradmin/app/u_adduser.h"
#include "support/qt/LongNames.h"
#include "serveradmin/app/u_backupretention.h"
#include "serveradmin/app/u_bulk.h"
#include "serveradmin/app/u_changepass.h"
#include "serveradmin/app/u_dbvacuum.h"
#include "serveradmin/app/u_expdate.h"
#include "serveradmin/app/u_hostedit.h"
#include "serveradmin/app/u_iprange.h"
#include "serveradmin/app/u_jobuseredit.h"
#include "serveradmin/app/u_remote.h"
#include "serveradmin/app/u_startup.h"
#include "serveradmin/app/u_storagechange.h"
#include "serveradmin/app/u_svjobdetails.h"
#include "serveradmin/app/u_svremjobdetails.h"
#include "serveradmin/app/u_testmail.h"
#include "serveradmin/app/u_userrecover.h"
#include "support/qt/FormList.h"
#include "support/qt/GalleryWriter.h"
#include "support/qt/GuiTestSupport.h"
#include "support/qt/MessageBoxHelper.h"
#include "support/qt/ScreenFit.h"

namespace kelvara::test {
namespace {

namespace fs = std::filesystem;

constexpr char kAdminPassword[] = "plumtreevexon";

TGalleryWriter AdminEdgesGallery() {
  return TGalleryWriter::ForProgram("kvbadmin", "edges", "Long names, small and large screens");
}

// Text of Count characters made of Words, for names and descriptions at their limits.
std::string Repeated(const std::string& Words, size_t Count) {
  std::string text;
  while (text.size() < Count) text += Words;
  text.resize(Count);
  return text;
}

// The longest account name the account dialogs take: 60 letters and digits.
std::string LongAccountName() { return Repeated("accountingdepartment2026", 60); }
std::string LongDescription(const std::string& Whose) {
  return Repeated(Whose + ", quarterly reports of the accounting department and their auditors. ", 236);
}
// A host name as long as the start-up form shows one.
QString LongHostName() {
  return QString::fromStdString(
      Repeated("backup-server-of-the-accounting-department.", 200) + "branch-office.example.com");
}

// Lets the windows take in what changed (a list lays out its rows and scroll bars from the
// event loop), as they have before a user sees them.
void Settle() {
  for (int i = 0; i < 3; ++i) QApplication::processEvents(QEventLoop::AllEvents, 10);
}

// ---- History (both windows) ----

// The time, the user, the machine and the status take the room their texts need.
void ExpectShortColumnsWhole(QTreeWidget* List, const std::string& Where) {
  for (int column : {hcTimestamp, hcUser, hcMachine, hcStatus}) {
    const int has = List->columnWidth(column);
    List->resizeColumnToContents(column);
    EXPECT_GE(has, List->columnWidth(column)) << Where << ", column " << column;
    List->setColumnWidth(column, has);
  }
}

QTreeWidgetItem* EventRow(QTreeWidget* List, int EventType) {
  for (int i = 0; i < List->topLevelItemCount(); ++i)
    if (EventOfItem(List->topLevelItem(i))->EventType == EventType) return List->topLevelItem(i);
  return nullptr;
}

// Column of List takes the width its other columns leave; where that is room enough for its
// heading and its Least, no column lies behind a sideways scroll bar. On a screen of 1,920
// pixels it is the widest column.
void ExpectFreeWidthColumn(QTreeWidget* List, int Column, const std::string& What, int Least = 0) {
  int others = 0;
  std::string widths;
  for (int c = 0; c < List->columnCount(); ++c) {
    widths += " " + std::to_string(List->columnWidth(c));
    if (c != Column) others += List->columnWidth(c);
  }
  const int room = List->viewport()->width() - others;
  const std::string columns = What + ": columns" + widths + " in " + std::to_string(List->viewport()->width());
  if (room >= std::max(Least, List->header()->sectionSizeHint(Column))) {
    EXPECT_EQ(List->columnWidth(Column), room) << columns;
    EXPECT_FALSE(List->horizontalScrollBar()->isVisible()) << columns;
  }
  if (List->window()->width() < 1920) return;
  for (int c = 0; c < List->columnCount(); ++c) {
    if (c == Column) continue;
    EXPECT_GT(List->columnWidth(Column), List->columnWidth(c)) << columns << ", column " << c;
  }
}

// Maximised: the list reaches the window's edge and its details below it, which keep their own
// height; "Backup Job" takes the free width.
void ExpectHistoryFills(QTreeWidget* List, THistoryDetailsPanel* Details, const std::string& What) {
  const TBandsAround bands = BandsAround(List);
  EXPECT_LE(bands.Right, 16) << What;
  EXPECT_LE(bands.Below, 16) << What;
  EXPECT_LE(Details->height(), Details->minimumHeight() + 16) << What;
  ExpectFreeWidthColumn(List, hcJob, What);
}

// Selects the failed run and shoots, the run with a skipped file and shoots, opens its skipped
// files and shoots; then closes them again.
void ShootHistory(QWidget* Window, QTreeWidget* List, THistoryDetailsPanel* Details, const std::string& Name,
                  const std::string& Caption, const std::function<void()>& OpenSkipped) {
  ExpectShortColumnsWhole(List, Name);
  Settle();
  QTreeWidgetItem* failed = EventRow(List, 3);
  QTreeWidgetItem* skipped = EventRow(List, 2);
  ASSERT_TRUE(failed && skipped);
  // The whole name: shown whole where there is room, else in the tooltip of the elided label.
  const auto wholeName = [](TElidedLabel* Label) {
    return (Label->ShownText() == Label->text() ? Label->text() : Label->toolTip()).toStdString();
  };
  List->setCurrentItem(failed);
  Settle();
  EXPECT_EQ(wholeName(Details->FailedNameLabel), LongestJobTitle());
  AdminEdgesGallery().Shoot("History", Name + "_failed.png", Caption + ": a broken-off run", Window);
  List->setCurrentItem(skipped);
  Settle();
  EXPECT_EQ(wholeName(Details->NameLabel), LongestJobTitle());
  AdminEdgesGallery().Shoot("History", Name + "_success.png", Caption + ": a run with a skipped file", Window);
  OpenSkipped();
  Settle();
  ASSERT_TRUE(Details->SkippedFilesOpen());
  AdminEdgesGallery().Shoot("History", Name + "_skipped.png", Caption + ": the skipped file", Window);
  Details->CloseSkippedFiles();
}

// ---- the world of one screen ----

// The long-name server of one screen, the windows made on it, and the classes measured.
class TScreenWorld {
 public:
  explicit TScreenWorld(const QSize& Screen)
      : Size(std::to_string(Screen.width()) + "x" + std::to_string(Screen.height())) {}

  // Fills the server and starts it.
  void Prepare();

  // W, a window of class Name in the state State (a few words), handed to the look of the
  // window list (its class, its fit on the screen, its picture with the layout check) once the
  // events it raised are done.
  void Measure(QWidget* W, const std::string& Name, const std::string& State) {
    Settle();
    ASSERT_TRUE(Look) << Name << ": no window list runs";
    Look(W, State);
  }

  // The windows, made on first use (the remote one logs in through the start-up form).
  TKvbRemoteAdminForm& Remote();
  TKvbAdminForm& Local();
  // Runs Action on the remote window and waits until its session has finished Commands more
  // commands.
  void RunRemote(int Commands, const std::function<void()>& Action) {
    const int before = remoteIdles_;
    Action();
    EXPECT_TRUE(f.WaitFor([&] { return remoteIdles_ >= before + Commands; })) << Commands << " commands";
  }
  // Closes the remote window (its session would end with the server) and stops the server.
  void StopServer();

  std::string Size;
  TPrivateHome home;
  TAdminWindowFixture f;
  fs::path JobFolder;
  fs::path StorageFolder;
  fs::path BulkFile;
  std::unique_ptr<TKvbAdmStartupForm> Startup;
  TFormLook Look;

 private:
  int remoteIdles_ = 0;
};

void TScreenWorld::Prepare() {
  const std::string title = LongestJobTitle();
  JobFolder = fs::path(LongFolder((home.Home() / "j").string()));
  StorageFolder = fs::path(LongFolder((f.Server().Home() / "s").string()));
  ASSERT_EQ(JobFolder.string().size(), 400u);
  fs::create_directories(JobFolder);
  fs::create_directories(StorageFolder);
  f.Server().SetSetting("storagefolder", (StorageFolder / "").string());
  f.Server().WithConfig([&](TKelvaraConfigDatabase& db) {
    const int64_t alice = db.AddUser("alice", "alice-pw", kAccountNormal, LongDescription("Alice"));
    const int64_t longest = db.AddUser(LongAccountName(), "longest-pw", kAccountPowerUser, LongDescription("Bob"));
    auto job = FolderJob(JobFolder, title, 1, btNormal, bmFull);
    SetDeployedJobDefaults(*job);
    db.AddJob(*job);
    db.SetJobClients(static_cast<uint64_t>(job->JobID), {alice, longest});
  });
  f.StartServer();
  {
    TScriptedClient c(f.Server().Port(), "alice", "alice-pw");
    c.FolderPath = LongFolder("/home/alice") + "/";
    const std::vector<TUploadFile> files = {{LongAccentedName(), {}, false, true},
                                            {"summary.txt", std::vector<uint8_t>(7000, 's')}};
    ASSERT_TRUE(c.Run([&](TScriptedClient& s) { EXPECT_EQ(s.Backup(title, false, files), 1); }).done);
  }
  UploadBrokenOffRun(f.Server().Port(), "alice", "alice-pw", title);
  {
    TScriptedClient c(f.Server().Port(), LongAccountName(), "longest-pw");
    const std::vector<TUploadFile> files = {{"minutes.txt", std::vector<uint8_t>(3000, 'm')}};
    ASSERT_TRUE(c.Run([&](TScriptedClient& s) { EXPECT_EQ(s.Backup(title, false, files), 1); }).done);
  }
  ASSERT_TRUE(WaitForBackupEvents(f.Server().Home(), 3));
  // Accounts to import, in a file of a 400-character folder.
  BulkFile = fs::path(LongFolder((home.Home() / "b").string())) / "accounts.txt";
  fs::create_directories(BulkFile.parent_path());
  std::string lines;
  for (const std::string who : {"Carol", "Dave", "Erin"})
    lines += Repeated(QString::fromStdString(who).toLower().toStdString() + "accountingdepartment", 60) +
             ";secret-pw;" + LongDescription(who) + "\r\n";
  WriteFile(BulkFile, lines);
}

TKvbRemoteAdminForm& TScreenWorld::Remote() {
  if (!Startup) {
    Startup = std::make_unique<TKvbAdmStartupForm>();
    Startup->show();
    QTest::mouseClick(Startup->RadioButton2(), Qt::LeftButton);
  }
  if (!Startup->RemoteWindow()) {
    Startup->HostEdit()->setText(QStringLiteral("127.0.0.1:%1").arg(f.Server().Port()));
    Startup->PWEdit()->setText(QString::fromLatin1(kAdminPassword));
    // The accounts, the filters and the settings: three commands.
    RunRemote(3, [&] {
      QTest::mouseClick(Startup->OKButton(), Qt::LeftButton);
      // Counts the commands the session finished, beside the window's own handler.
      TKelvaraRemoteAdmin& admin = Startup->RemoteWindow()->KelvaraRemoteAdmin1();
      admin.OnThreadIdle = [this, idle = admin.OnThreadIdle](TKelvaraRemoteAdmin& Sender) {
        idle(Sender);
        ++remoteIdles_;
      };
    });
    EXPECT_TRUE(Startup->RemoteWindow()->isVisible());
  }
  return *Startup->RemoteWindow();
}

TKvbAdminForm& TScreenWorld::Local() {
  if (KvbAdminForm) return *KvbAdminForm;
  return f.OpenWindow();
}

void TScreenWorld::StopServer() {
  Startup.reset();
  f.Server().Stop();
  f.Control().State = platform::SERVICE_STOPPED;
  Local().PollServiceState();
}

// Runs Step on the modal dialog of type T that Click opens, and fails the test when none came.
template <class T>
void OnModal(const std::function<void()>& Click, std::function<void(T*)> Step) {
  bool came = false;
  WhenModal<T>([&came, Step](T* d) {
    came = true;
    Step(d);
    if (d->isVisible()) static_cast<QDialog*>(d)->reject();
  });
  Click();
  EXPECT_TRUE(came) << "no dialog came";
}

void SelectFirst(QTreeWidget* List) {
  ASSERT_GT(List->topLevelItemCount(), 0);
  List->clearSelection();
  List->setCurrentItem(List->topLevelItem(0));
  List->topLevelItem(0)->setSelected(true);
}

// The remote Backup Jobs page with its list loaded (entering the page loads it).
void ShowRemoteJobs(TScreenWorld& W, TKvbRemoteAdminForm& R) {
  if (R.PageControl()->TabIndex() != TKvbRemoteAdminForm::pgJobs)
    W.RunRemote(1, [&] { R.TabbedHeader1()->SetActivePage(TKvbRemoteAdminForm::pgJobs); });
  ASSERT_EQ(R.JobListView()->topLevelItemCount(), 1);
  SelectFirst(R.JobListView());
}

void SelectLongestAccount(TKvbRemoteAdminForm& R) {
  for (int i = 0; i < R.UserListView()->count(); ++i)
    if (R.UserListView()->item(i)->text().toStdString() == LongAccountName()) R.UserListView()->setCurrentRow(i);
  ASSERT_TRUE(R.DetailsPanel()->isVisible());
}

// ---- the openers, in the order the table runs them ----

void OpenStartupForm(TScreenWorld& W) {
  W.Startup = std::make_unique<TKvbAdmStartupForm>();
  W.Startup->show();
  ASSERT_TRUE(W.f.WaitFor([&] { return W.Startup->isVisible(); }));
  W.Measure(W.Startup.get(), "TKvbAdmStartupForm", "local");
  QTest::mouseClick(W.Startup->RadioButton2(), Qt::LeftButton);
  W.Startup->HostEdit()->setText(LongHostName());
  W.Measure(W.Startup.get(), "TKvbAdmStartupForm", "remote with a long host");
}

void OpenRemoteWindow(TScreenWorld& W) {
  TKvbRemoteAdminForm& r = W.Remote();
  // The start-up timer places it: maximised on every screen (here, no window manager does it).
  ASSERT_TRUE(W.f.WaitFor([&] { return r.isMaximized(); }));
  const QRect area = r.screen()->availableGeometry();
  r.ShowServerInfo(LongHostName());  // as a host name of that length typed into the start-up form
  W.RunRemote(1, [&] { r.TabbedHeader1()->SetActivePage(TKvbRemoteAdminForm::pgHistory); });
  ASSERT_EQ(r.HistoryListView()->topLevelItemCount(), 3);
  THistoryDetailsPanel* details = r.HistoryDetails();
  auto openSkipped = [&] {
    W.RunRemote(1, [&] { emit details->ClickHereLabel->linkActivated(QStringLiteral("#")); });
    ASSERT_EQ(details->SkippedFilesListview->topLevelItemCount(), 1);
  };
  // Restored by the user, then maximised as a window manager maximises it.
  r.setGeometry(QRect(area.topLeft(), QSize(std::min(800, area.width()), std::min(600, area.height()))));
  QTest::qWait(50);
  ShootHistory(&r, r.HistoryListView(), details, "edges_remote_history_" + W.Size, "The remote History on " + W.Size,
               openSkipped);
  MaximiseAsAWindowManagerWould(&r);
  ExpectHistoryFills(r.HistoryListView(), details, "the remote History, maximised");
  ShootHistory(&r, r.HistoryListView(), details, "edges_remote_history_" + W.Size + "_maximised",
               "The remote History maximised on " + W.Size, openSkipped);
  W.Measure(&r, "TKvbRemoteAdminForm", "History");

  r.TabbedHeader1()->SetActivePage(TKvbRemoteAdminForm::pgAccounts);
  SelectLongestAccount(r);
  W.Measure(&r, "TKvbRemoteAdminForm", "Accounts");

  ShowRemoteJobs(W, r);
  EXPECT_EQ(r.JobMemberListview()->topLevelItemCount(), 2);
  W.Measure(&r, "TKvbRemoteAdminForm", "Backup Jobs");

  // The settings changed: the banner with "Save Changes" and "Revert" on the screen.
  r.TabbedHeader1()->SetActivePage(TKvbRemoteAdminForm::pgSettings);
  r.AutoUpdateCheckBox()->click();
  ASSERT_TRUE(r.Banner()->isVisible());
  W.Measure(&r, "TKvbRemoteAdminForm", "Settings changed");
  W.RunRemote(2, [&] { QTest::mouseClick(r.RevertButton(), Qt::LeftButton); });
  ASSERT_FALSE(r.Banner()->isVisible());
}

void OpenAddUserForm(TScreenWorld& W) {
  TKvbRemoteAdminForm& r = W.Remote();
  r.TabbedHeader1()->SetActivePage(TKvbRemoteAdminForm::pgAccounts);
  OnModal<TAddUserForm>([&] { QTest::mouseClick(r.AddAccountButton(), Qt::LeftButton); },
                        [&](TAddUserForm* d) {
                          QTest::keyClicks(d->LoginEdit, QString::fromStdString(LongAccountName()));
                          QTest::keyClicks(d->DescEdit, QString::fromStdString(LongDescription("Fay")));
                          W.Measure(d, "TAddUserForm", "longest name and description");
                        });
}

void OpenPWChangeForm(TScreenWorld& W) {
  TKvbRemoteAdminForm& r = W.Remote();
  r.TabbedHeader1()->SetActivePage(TKvbRemoteAdminForm::pgAccounts);
  SelectLongestAccount(r);
  OnModal<TPWChangeForm>([&] { QTest::mouseClick(r.EditAccountButton(), Qt::LeftButton); },
                         [&](TPWChangeForm* d) {
                           d->PWChangeCheckBox->click();
                           W.Measure(d, "TPWChangeForm", "the longest account");
                         });
}

void OpenRemoteJobEditor(TScreenWorld& W) {
  TKvbRemoteAdminForm& r = W.Remote();
  ShowRemoteJobs(W, r);
  OnModal<TRemoteServerJobDetailForm>([&] { QTest::mouseClick(r.JobEditButton(), Qt::LeftButton); },
                                      [&](TRemoteServerJobDetailForm* editor) {
                                        W.Measure(editor, "TRemoteServerJobDetailForm", "settings");
                                        editor->ShowPage(TJobDetailForm::pgFolders);
                                        W.Measure(editor, "TRemoteServerJobDetailForm", "folders");
                                        CancelEditor(editor);
                                      });
}

void OpenRemoteMembers(TScreenWorld& W) {
  TKvbRemoteAdminForm& r = W.Remote();
  ShowRemoteJobs(W, r);
  OnModal<TJobUserEditForm>([&] { QTest::mouseClick(r.JobMembersButton(), Qt::LeftButton); },
                            [&](TJobUserEditForm* d) { W.Measure(d, "TJobUserEditForm", "both accounts included"); });
}

void OpenHostEditForm(TScreenWorld& W) {
  TKvbRemoteAdminForm& r = W.Remote();
  r.TabbedHeader1()->SetActivePage(TKvbRemoteAdminForm::pgSettings);
  if (!r.IPFilterCheckBox()->isChecked()) r.IPFilterCheckBox()->click();
  OnModal<THostEditForm>([&] { QTest::mouseClick(r.AddAddressButton(), Qt::LeftButton); },
                         [&](THostEditForm* d) { W.Measure(d, "THostEditForm", "empty"); });
}

void OpenIPRangeForm(TScreenWorld& W) {
  TKvbRemoteAdminForm& r = W.Remote();
  r.TabbedHeader1()->SetActivePage(TKvbRemoteAdminForm::pgSettings);
  if (!r.IPFilterCheckBox()->isChecked()) r.IPFilterCheckBox()->click();
  OnModal<TIPRangeForm>([&] { QTest::mouseClick(r.AddRangeButton(), Qt::LeftButton); },
                        [&](TIPRangeForm* d) { W.Measure(d, "TIPRangeForm", "empty"); });
  W.RunRemote(2, [&] { QTest::mouseClick(r.RevertButton(), Qt::LeftButton); });
  ASSERT_FALSE(r.Banner()->isVisible());
}

void OpenLocalWindow(TScreenWorld& W) {
  TKvbAdminForm& w = W.Local();
  const TAdminPlacement placement = AdminWindowPlacement(w.screen()->availableGeometry());
  ASSERT_TRUE(W.f.WaitFor([&] { return w.isMaximized() == placement.Maximize; }));
  w.TabbedHeader1()->SetActivePage(pgHistory);
  TAdminHistoryPages& h = *w.HistoryPages();
  ASSERT_EQ(h.BackupEventListview->topLevelItemCount(), 3);
  THistoryDetailsPanel* details = h.DetailsPanel;
  auto openSkipped = [&] { details->ClickHereClick(); };
  ShootHistory(&w, h.BackupEventListview, details, "edges_history_" + W.Size, "The local History on " + W.Size,
               openSkipped);
  MaximiseAsAWindowManagerWould(&w);
  ExpectHistoryFills(h.BackupEventListview, details, "the local History, maximised");
  ShootHistory(&w, h.BackupEventListview, details, "edges_history_" + W.Size + "_maximised",
               "The local History maximised on " + W.Size, openSkipped);
  // Every page, as the window opened on this screen, with the longest names selected.
  w.setWindowState(Qt::WindowNoState);
  if (placement.Maximize) MaximiseAsAWindowManagerWould(&w);
  if (placement.Resize) w.setGeometry(placement.Geometry);
  ASSERT_TRUE(w.AccountsPage()->SelectUser(QString::fromStdString(LongAccountName())));
  static const char* const kPageNames[] = {"Accounts",   "Job Deployment", "Settings", "Storage", "History",
                                           "Reporting",  "Statistics",     "Repair",   "Archives"};
  for (int page = pgAccounts; page <= pgArchives; ++page) {
    if (page == pgArchives) {
      w.TabbedHeader1()->SetActivePage(pgStorage);
      QTest::mouseClick(w.SettingsPages()->ShowArchivesButton, Qt::LeftButton);
      ASSERT_EQ(w.PageControl()->TabIndex(), pgArchives);
      EXPECT_EQ(h.ArchiveListview->topLevelItemCount(), 2);
    } else {
      w.TabbedHeader1()->SetActivePage(page);
    }
    if (page == pgJobs) SelectFirst(w.JobPage()->JobListView());
    W.Measure(&w, "TKvbAdminForm", kPageNames[page]);
  }
  // The archive list maximised: the file names take the free width.
  MaximiseAsAWindowManagerWould(&w);
  ExpectFreeWidthColumn(h.ArchiveListview, acFilename, "the archive list, maximised", 150);
  W.Measure(&w, "TKvbAdminForm", "Archives maximised");
  w.setWindowState(Qt::WindowNoState);
  if (placement.Resize) w.setGeometry(placement.Geometry);
}

void OpenLocalJobEditor(TScreenWorld& W) {
  TKvbAdminForm& w = W.Local();
  w.TabbedHeader1()->SetActivePage(pgJobs);
  SelectFirst(w.JobPage()->JobListView());
  OnModal<TServerJobDetailForm>([&] { QTest::mouseClick(w.JobPage()->ServerJobEditButton(), Qt::LeftButton); },
                                [&](TServerJobDetailForm* editor) {
                                  W.Measure(editor, "TServerJobDetailForm", "settings");
                                  editor->ShowPage(TJobDetailForm::pgFolders);
                                  W.Measure(editor, "TServerJobDetailForm", "folders");
                                  CancelEditor(editor);
                                });
}

void OpenLocalMembers(TScreenWorld& W) {
  TKvbAdminForm& w = W.Local();
  w.TabbedHeader1()->SetActivePage(pgJobs);
  SelectFirst(w.JobPage()->JobListView());
  OnModal<TJobUserEditForm>([&] { QTest::mouseClick(w.JobPage()->MembersButton(), Qt::LeftButton); },
                            [&](TJobUserEditForm* d) { W.Measure(d, "TJobUserEditForm", "local"); });
}

void OpenTestMailForm(TScreenWorld& W) {
  TKvbAdminForm& w = W.Local();
  w.TabbedHeader1()->SetActivePage(pgReporting);
  TAdminSettingsPages& s = *w.SettingsPages();
  if (!s.EnableReportsCheckbox->isChecked()) s.EnableReportsCheckbox->click();
  s.SMTPServerEdit->setText(QStringLiteral("mail.example.com"));
  s.SMTPPortEdit->setText(QStringLiteral("25"));
  s.Recipient1Edit->setText(QString::fromStdString(Repeated("quarterly-reports.accounting-department.", 243) + "@example.com"));
  OnModal<TTestMailForm>([&] { QTest::mouseClick(s.TestMailButton, Qt::LeftButton); },
                         [&](TTestMailForm* d) { W.Measure(d, "TTestMailForm", "a recipient of 255 characters"); });
  QTest::mouseClick(s.ReportingRevertButton, Qt::LeftButton);
}

void OpenRetentionForm(TScreenWorld& W) {
  TKvbAdminForm& w = W.Local();
  w.TabbedHeader1()->SetActivePage(pgStorage);
  OnModal<TRetPeriodSelectForm>([&] { QTest::mouseClick(w.SettingsPages()->ChangeRetentionButton, Qt::LeftButton); },
                                [&](TRetPeriodSelectForm* d) { W.Measure(d, "TRetPeriodSelectForm", "30 days"); });
}

void OpenExpiryDateForm(TScreenWorld& W) {
  TKvbAdminForm& w = W.Local();
  w.TabbedHeader1()->SetActivePage(pgStorage);
  QTest::mouseClick(w.SettingsPages()->ShowArchivesButton, Qt::LeftButton);
  QTreeWidget* archives = w.HistoryPages()->ArchiveListview;
  SelectFirst(archives);
  w.HistoryPages()->PopupMenu1Popup();
  OnModal<TExpiryDateForm>([&] { w.HistoryPages()->AdjustExpiryDate1->trigger(); },
                           [&](TExpiryDateForm* d) { W.Measure(d, "TExpiryDateForm", "one archive"); });
}

void OpenBulkForm(TScreenWorld& W) {
  TKvbAdminForm& w = W.Local();
  w.TabbedHeader1()->SetActivePage(pgAccounts);
  OnModal<TBulkForm>([&] { QTest::mouseClick(w.AccountsPage()->BulkButton, Qt::LeftButton); },
                     [&](TBulkForm* d) {
                       QTest::keyClicks(d->FileEdit, QString::fromStdString(W.BulkFile.string()));
                       W.Measure(d, "TBulkForm", "a file of a 400-character folder");
                       QTest::mouseClick(d->NextButton, Qt::LeftButton);
                       ASSERT_EQ(d->Page(), 1);
                       ASSERT_EQ(d->ListView->topLevelItemCount(), 3);
                       W.Measure(d, "TBulkForm", "the accounts of the file");
                       QTest::mouseClick(d->CancelButton, Qt::LeftButton);
                     });
}

void OpenUserRecoverForm(TScreenWorld& W) {
  W.StopServer();
  TKvbAdminForm& w = W.Local();
  // The longest account's row goes, its archive stays: it is offered for recovery.
  w.ConfigDB().DeleteUser(LongAccountName());
  w.TabbedHeader1()->SetActivePage(pgRepair);
  OnModal<TUserRecoverForm>([&] { QTest::mouseClick(w.RecoverButton(), Qt::LeftButton); },
                            [&](TUserRecoverForm* d) {
                              EXPECT_EQ(d->ListView2->topLevelItemCount(), 2);
                              W.Measure(d, "TUserRecoverForm", "an account without its row");
                            });
}

void OpenDBVacuumForm(TScreenWorld& W) {
  TKvbAdminForm& w = W.Local();
  if (!w.ServiceStoppedForMaintenance()) W.StopServer();
  w.TabbedHeader1()->SetActivePage(pgRepair);
  TMessageBoxAnswerer boxes({"Yes"});
  OnModal<TDBVacuumForm>([&] { QTest::mouseClick(w.RebuildButton(), Qt::LeftButton); },
                         [&](TDBVacuumForm* d) {
                           ASSERT_TRUE(W.f.WaitFor([&] { return d->CloseButton()->isEnabled(); }));
                           W.Measure(d, "TDBVacuumForm", "done");
                           QTest::mouseClick(d->CloseButton(), Qt::LeftButton);
                         });
  EXPECT_EQ(boxes.Seen().size(), 1u);
}

void OpenStorageChangeForm(TScreenWorld& W) {
  TKvbAdminForm& w = W.Local();
  if (!w.ServiceStoppedForMaintenance()) W.StopServer();
  w.TabbedHeader1()->SetActivePage(pgStorage);
  const fs::path target = fs::path(LongFolder((W.home.Home() / "t").string()));
  fs::create_directories(target);
  OnModal<TChangeStorageForm>([&] { QTest::mouseClick(w.SettingsPages()->ChangeFolderButton, Qt::LeftButton); },
                              [&](TChangeStorageForm* d) {
                                W.Measure(d, "TChangeStorageForm", "the current folder");
                                d->ChooseFolder(QString::fromStdString(target.string()));
                                ASSERT_TRUE(d->NewFolderEdit->isVisible());
                                W.Measure(d, "TChangeStorageForm", "a new folder chosen");
                              });
}

// Every window class of the administration tool with the row that opens it. The rows run in
// this order: the remote window's while the server runs, the local window's, then those that
// want the server stopped.
// World is the long-name server of the screen the rows run on (null where only the classes are
// read).
std::vector<TFormOpener> AdminForms(TScreenWorld* World) {
  using TOpen = void (*)(TScreenWorld&);
  const std::vector<std::pair<const char*, TOpen>> rows = {
      {"TKvbAdmStartupForm", OpenStartupForm},
      {"TKvbRemoteAdminForm", OpenRemoteWindow},
      {"TAddUserForm", OpenAddUserForm},
      {"TPWChangeForm", OpenPWChangeForm},
      {"TRemoteServerJobDetailForm", OpenRemoteJobEditor},
      {"TJobUserEditForm", OpenRemoteMembers},
      {"THostEditForm", OpenHostEditForm},
      {"TIPRangeForm", OpenIPRangeForm},
      {"TKvbAdminForm", OpenLocalWindow},
      {"TServerJobDetailForm", OpenLocalJobEditor},
      {"TJobUserEditForm", OpenLocalMembers},
      {"TTestMailForm", OpenTestMailForm},
      {"TRetPeriodSelectForm", OpenRetentionForm},
      {"TExpiryDateForm", OpenExpiryDateForm},
      {"TBulkForm", OpenBulkForm},
      {"TUserRecoverForm", OpenUserRecoverForm},
      {"TDBVacuumForm", OpenDBVacuumForm},
      {"TChangeStorageForm", OpenStorageChangeForm},
  };
  std::vector<TFormOpener> table;
  for (const auto& [name, open] : rows)
    table.push_back({name, [World, open = open](const TFormLook& Look) {
                       World->Look = Look;
                       open(*World);
                     }});
  return table;
}

// Window classes that no row can open, each with its reason.
const std::map<std::string, std::string>& AdminWindowsNotOpened() {
  static const std::map<std::string, std::string> none;
  return none;
}

// Runs in the children of the test below, on their screens; skipped elsewhere.
TEST(AdminWindowEdges, EveryWindowOnThisScreenChild) {
  const QSize screen = ScreenOfSizedChild();
  if (screen.isEmpty()) GTEST_SKIP() << "runs in the children of the screen size tests";
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedKingdom));
  PrepareDialogTest();
  ResetAdminProgramTerminating();
  SetAdminTerminateHandler([] {});
  {
    TScreenWorld world(screen);
    ASSERT_NO_FATAL_FAILURE(world.Prepare());
    OpenEveryForm(AdminForms(&world), "kvbadmin");
  }
  SetAdminTerminateHandler({});
  ResetAdminProgramTerminating();
  QLocale::setDefault(QLocale::system());
}

TEST(AdminWindowEdges, every_window_fits_screens_of_800_by_600_1280_and_1920_pixels_wide) {
  for (const QSize screen : {QSize(800, 600), QSize(1280, 1024), QSize(1920, 1200)})
    RunOnScreenOfSize(screen, "AdminWindowEdges.EveryWindowOnThisScreenChild");
}

TEST(FormList, every_window_of_kvbadmin_is_opened_on_800x600_and_1920x1200) {
  ExpectEveryFormOpened(FormClassesInSource({"serveradmin"}), FormClassesOf(AdminForms(nullptr)),
                        AdminWindowsNotOpened());
}

}  // namespace
}  // namespace kelvara::test
