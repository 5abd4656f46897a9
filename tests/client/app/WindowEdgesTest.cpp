// The client's windows at their edges, each on a screen of its own size (800 x 600, a screen
// 1,280 pixels wide and one of 1,920 x 1,200): a job with the longest title the job editor takes,
// a deduplicated job whose type is the longest text of the details, filters that need the "more"
// chip, a folder of 400 characters holding a file of a 255-byte name with accented letters.
// Every page on the road from the login to a restore (login, job list, backup run, archive list,
// search, contents, restore folders, restore run) fits the screen with its buttons whole on it,
// normal and maximised; every cut text is elided with its whole text in a tooltip (the
// gallery's layout check, which keeps watching the texts set later); the archive list's rows
// run to its edge; maximised, the search results and the contents reach the window's edge and
// the column of the names takes the free width. And every window class of the client's source,
// opened from one table the way the main window opens it (its menus, buttons and the handlers of
// the client component's events), with an account of 40 characters and the long names; a class
// added to the source without an opener fails the list test.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QSplitter>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <QTreeWidget>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "client/app/AppTestSupport.h"
#include "client/app/common/FilePicker.h"
#include "client/app/ClientMainWindowFixture.h"
#include "client/app/DialogTestSupport.h"
#include "client/app/MainWindowSteps.h"
#include "client/app/common/u_overwrite.h"
#include "client/app/frmChangePass.h"
#include "client/app/u_about.h"
#include "client/app/u_accountchanged.h"
#include "client/app/u_addfolder2.h"
#include "client/app/u_arcdelete.h"
#include "client/app/u_arcinfo.h"
#include "client/app/u_backupdesc.h"
#include "client/app/u_filedescinfo.h"
#include "client/app/u_fileitem.h"
#include "client/app/u_filereaderror.h"
#include "client/app/u_fileselectfilter.h"
#include "client/app/u_filterpreview.h"
#include "client/app/u_firstjobwizard.h"
#include "client/app/u_jobdetails.h"
#include "client/app/u_main.h"
#include "client/app/u_netconnect.h"
#include "client/app/u_registeraccount.h"
#include "client/app/u_serverinfo.h"
#include "client/app/u_sfxselect.h"
#include "client/app/u_showbackupdesc.h"
#include "code/DateUtils.h"
#include "code/KelvaraTypes.h"
#include "controls/WizardPageControl.h"
#include "controls/AlphaGraphicsButton.h"
#include "controls/ElidedLabel.h"
#include "controls/ListViewEx.h"
#include "controls/tabbedheader.h"
#include "platform/Registry.h"
#include "support/qt/FormList.h"
#include "support/qt/GalleryWriter.h"
#include "support/qt/GuiTestSupport.h"
#include "support/qt/LongNames.h"
#include "support/qt/ScreenFit.h"

namespace kelvara::test {
namespace {

namespace fs = std::filesystem;

TGalleryWriter EdgesGallery() { return TGalleryWriter::ForProgram("kvbclient", "edges", "Long names, small and large screens"); }

// W (a window or a control in one) lies whole inside its screen's available area.
void ExpectOnScreen(QWidget* W, const std::string& What) {
  const QRect area = W->screen()->availableGeometry();
  const QRect at = W->isWindow() ? W->frameGeometry() : QRect(W->mapToGlobal(QPoint(0, 0)), W->size());
  EXPECT_TRUE(area.contains(at)) << What << ": " << at.x() << "," << at.y() << " " << at.width() << "x"
                                 << at.height() << " on " << area.width() << "x" << area.height();
}

// A job of Folder with the filters of the folder dialog's defaults and a few more.
void SaveEdgeJob(TKvbClientMainForm& w, const std::string& Title, const fs::path& Folder, bool Deduplicated) {
  TKelvaraBackupJob job;
  job.Title = Title;
  job.Mode = bmIncremental;
  job.LogMode = lmNone;
  if (Deduplicated) {
    job.BackupType = btDeduplication;
    job.CompressionLevel = 0;
    job.Schedule.Enabled = true;
    job.Schedule.Interval = siHourly;
    for (int hour = 1; hour <= 24; hour += 2) job.Schedule.SetHour(hour, true);
  }
  auto item = std::make_unique<TKelvaraBackupIncludeFilter>();
  item->SetPath(Folder.string() + "/");
  item->Filters.AddFilter(sfkFile, false, "*");
  item->Filters.AddFilter(sfkFolder, false, "*");
  item->Filters.AddFilter(sfkFile, true, "*.tmp");
  item->Filters.AddFilter(sfkFile, true, "*.bak");
  item->Filters.AddFilter(sfkFolder, true, "cache");
  item->Filters.AddFilter(sfkAttribute, true, "hidden");
  job.IncludeItems.Add(std::move(item));
  job.SaveToFile(w.UserJobFolder + JobTitleToFileName(Title) + ".kvbjob");
}

void SelectJob(TKvbClientMainForm& w, const std::string& Title) {
  w.LastSelectedJob = Title;
  w.LoadJobList();
  ASSERT_EQ(w.SelectedJobTitle().toStdString(), Title);
}

// The server with the account "alice", whose client offers no first-job wizard.
void StartServerForAlice(TClientMainWindowFixture& f) {
  f.StartServer();
  f.AddAccount("alice", "alice-pw");
  platform::TRegistry reg(platform::HKEY_CURRENT_USER);
  ASSERT_TRUE(reg.OpenKey(kClientSettingsKey, true));
  reg.WriteBool("NoJobWizard", true);
}

// Runs in the children of the tests below, on their screens; skipped elsewhere.
TEST(WindowEdges, LongestTitleOnThisScreenChild) {
  const QSize screen = ScreenOfSizedChild();
  if (screen.isEmpty()) GTEST_SKIP() << "runs in the children of the screen size tests";
  const std::string size = std::to_string(screen.width()) + "x" + std::to_string(screen.height());
  const std::string title = LongestJobTitle();
  const QString qtitle = QString::fromStdString(title);
  ASSERT_EQ(title.size(), 236u);

  TClientMainWindowFixture f;
  ASSERT_NO_FATAL_FAILURE(StartServerForAlice(f));
  // A folder whose path is longer than the included items' boxes.
  const fs::path data = f.Home().Home() / "data" / "Documents of the accounting department" / "Quarterly reports";
  fs::create_directories(data);
  WriteFile(data / "report.txt", "the figures");
  TKvbClientMainForm& w = f.OpenWindow();
  ASSERT_TRUE(f.Login("alice", "alice-pw"));
  ASSERT_TRUE(f.WaitFor([&] { return !w.JobRefreshTimer->isActive(); }));
  SaveEdgeJob(w, title, data, true);
  SaveEdgeJob(w, "Mail", data, false);
  SelectJob(w, title);
  QApplication::processEvents();

  // The job list: the details elide, their tooltips hold the whole texts.
  ExpectOnScreen(&w, "the job list");
  EXPECT_EQ(w.JobTitleLabel->text(), qtitle);
  EXPECT_EQ(w.JobTitleLabel->toolTip(), qtitle);
  EXPECT_TRUE(w.JobTitleLabel->ShownText().endsWith(QChar(0x2026))) << w.JobTitleLabel->ShownText().toStdString();
  EXPECT_EQ(w.JobTypeLabel->text(), "Incremental Backup (Deduplication), No Compression");
  EXPECT_EQ(w.BackupJobListView->currentItem()->toolTip(), qtitle);
  ASSERT_EQ(w.JobItemsListview->count(), 1);
  const QString row = w.JobItemsListview->item(0)->toolTip();
  EXPECT_TRUE(row.startsWith("Folder: " + QString::fromStdString(data.string()))) << row.toStdString();
  EXPECT_TRUE(row.endsWith("- *.bak, - *.tmp, - cache, - Exclude Hidden Files")) << row.toStdString();
  EdgesGallery().Shoot("Job list", "edges_joblist_" + size + ".png",
                       "The longest title and a deduplicated job's details on " + size, &w);
  const QRect normal = w.geometry();
  MaximiseAsAWindowManagerWould(&w);
  EdgesGallery().Shoot("Job list", "edges_joblist_" + size + "_maximised.png",
                       "The same, maximised on " + size, &w);
  w.setGeometry(normal);

  // The job editor of the longest title opens inside the screen.
  bool edited = false;
  WhenModal<TJobDetailForm>([&](TJobDetailForm* editor) {
    edited = true;
    QTest::qWait(50);
    EXPECT_EQ(editor->JobTitleEdit()->text(), qtitle);
    ExpectOnScreen(editor, "the job editor");
    EdgesGallery().Shoot("Job editor", "edges_jobeditor_" + size + ".png",
                         "The job editor of the longest title on " + size, editor);
    QTest::mouseClick(editor->CancelButton(), Qt::LeftButton);
  });
  QTest::mouseClick(w.JobEditButton, Qt::LeftButton);
  EXPECT_TRUE(edited);

  // The run page: as wide as its progress panel, the title elided, "Finish" on the screen.
  steps::RunSelectedJob(f, w, [&] {
    QApplication::processEvents();
    ExpectOnScreen(&w, "the run page");
    ExpectOnScreen(w.BackupStateButton, "the state button");
    EXPECT_LT(w.width(), 700);
    EXPECT_EQ(w.BackupJobNameLabel->toolTip(), qtitle);
    EXPECT_TRUE(w.BackupJobNameLabel->ShownText().endsWith(QChar(0x2026)));
    EdgesGallery().Shoot("Backup run", "edges_run_" + size + ".png",
                         "The run of the longest title, finished, on " + size, &w);
  });
  SelectJob(w, "Mail");
  steps::RunSelectedJob(f, w);

  // The archive list: the long group elided with its tooltip; rows across the whole list.
  steps::ShowRestoreSection(w);
  QTreeWidget* tree = w.StoredArchivesTreeview;
  ASSERT_EQ(tree->topLevelItemCount(), 2);
  QTreeWidgetItem* longGroup = tree->topLevelItem(0)->text(0) == qtitle ? tree->topLevelItem(0) : tree->topLevelItem(1);
  QTreeWidgetItem* mailGroup = longGroup == tree->topLevelItem(0) ? tree->topLevelItem(1) : tree->topLevelItem(0);
  EXPECT_EQ(longGroup->data(0, Qt::ToolTipRole).toString(), qtitle);
  ASSERT_EQ(longGroup->childCount(), 1);
  EXPECT_FALSE(longGroup->child(0)->data(1, Qt::ToolTipRole).toString().isEmpty());
  ExpectOnScreen(&w, "the archive list");
  EdgesGallery().Shoot("Archive list", "edges_archives_" + size + ".png",
                       "Archives of the longest title and of a short one on " + size, &w);
  MaximiseAsAWindowManagerWould(&w);
  // The short group's line runs to 4 pixels before the list's right edge.
  const QImage rows = tree->viewport()->grab().toImage();
  const QRect mail = tree->visualItemRect(mailGroup);
  EXPECT_EQ(rows.pixelColor(tree->viewport()->width() - 6, mail.center().y()), QColor(0xB0, 0xB0, 0xB0))
      << "the group row ends at " << mail.right() << " in a list " << tree->viewport()->width() << " wide";
  EdgesGallery().Shoot("Archive list", "edges_archives_" + size + "_maximised.png",
                       "The same, maximised on " + size, &w);
}

TEST(WindowEdges, the_longest_title_fits_screens_of_800_by_600_and_1280_and_1920_pixels_wide) {
  for (const QSize screen : {QSize(800, 600), QSize(1280, 1024), QSize(1920, 1200)})
    RunOnScreenOfSize(screen, "WindowEdges.LongestTitleOnThisScreenChild");
}

// Maximised, List reaches its window's edge and the control below it, and Column (the names) is
// its widest column.
void ExpectListFills(QTreeWidget* List, int Column, const std::string& What) {
  const TBandsAround bands = BandsAround(List);
  EXPECT_LE(bands.Right, 16) << What;
  EXPECT_LE(bands.Below, 16) << What;
  for (int c = 0; c < List->columnCount(); ++c) {
    if (c == Column) continue;
    EXPECT_GT(List->columnWidth(Column), List->columnWidth(c)) << What << ", column " << c;
  }
  EXPECT_FALSE(List->horizontalScrollBar()->isVisible()) << What;
}

// Runs in the children of the test below, on their screens; skipped elsewhere.
TEST(WindowEdges, RestoreRoadOnThisScreenChild) {
  const QSize screen = ScreenOfSizedChild();
  if (screen.isEmpty()) GTEST_SKIP() << "runs in the children of the screen size tests";
  const std::string size = std::to_string(screen.width()) + "x" + std::to_string(screen.height());
  const std::string title = LongestJobTitle();
  const QString qtitle = QString::fromStdString(title);

  TClientMainWindowFixture f;
  ASSERT_NO_FATAL_FAILURE(StartServerForAlice(f));
  const fs::path folder = LongFolder((f.Home().Home() / "data").string());
  const std::string name = LongAccentedName();
  ASSERT_EQ(folder.string().size(), 400u);
  ASSERT_EQ(name.size(), 255u);
  fs::create_directories(folder);
  WriteFile(folder / name, "the figures of the first quarter");
  const fs::path target = f.Home().Home() / "restored";
  fs::create_directories(target);
  TTestPicker picker;

  TKvbClientMainForm& w = f.OpenWindow();
  QApplication::processEvents();
  ExpectUsableOnScreen(&w, "the login page");
  EdgesGallery().Shoot("Login", "edges_login_" + size + ".png", "The login page on " + size, &w);
  ASSERT_TRUE(f.Login("alice", "alice-pw"));
  ASSERT_TRUE(f.WaitFor([&] { return !w.JobRefreshTimer->isActive(); }));
  SaveEdgeJob(w, title, folder, false);
  SelectJob(w, title);
  steps::RunSelectedJob(f, w, [&] { ExpectUsableOnScreen(&w, "the run page"); });

  // The search: the 255-byte name in its 400-character folder.
  steps::ShowRestoreSection(w);
  ExpectUsableOnScreen(&w, "the archive list");
  w.TabbedHeader1->SetActivePage(1);
  ASSERT_TRUE(steps::Search(w, QStringLiteral("Quartals")));
  ASSERT_EQ(w.FileSearchListview->topLevelItemCount(), 1);
  QTreeWidgetItem* hit = w.FileSearchListview->topLevelItem(0);
  EXPECT_TRUE(hit->text(0).endsWith(QString::fromStdString(name))) << hit->text(0).toStdString();
  EXPECT_EQ(hit->data(3, Qt::ToolTipRole).toString(), qtitle);
  w.FileSearchListview->setCurrentItem(hit);
  ExpectUsableOnScreen(&w, "the search page");
  EdgesGallery().Shoot("Search", "edges_search_" + size + ".png", "A long name found, on " + size, &w);
  const QRect normal = w.geometry();
  MaximiseAsAWindowManagerWould(&w);
  ExpectListFills(w.FileSearchListview, 0, "the search results, maximised");
  ExpectUsableOnScreen(&w, "the search page, maximised");
  EdgesGallery().Shoot("Search", "edges_search_" + size + "_maximised.png", "The same, maximised on " + size, &w);
  w.setGeometry(normal);
  QApplication::processEvents();

  // The contents of the archive, the long file's folder chosen.
  w.TabbedHeader1->SetActivePage(0);
  ASSERT_TRUE(steps::WaitForArchiveList(w));
  ASSERT_EQ(w.StoredArchivesTreeview->topLevelItemCount(), 1);
  steps::OpenArchive(w, w.StoredArchivesTreeview->topLevelItem(0)->child(0));
  EXPECT_EQ(w.ContentsTitleLabel->toolTip(), "Contents of backup \"" + qtitle + "\"");
  QTreeWidgetItem* deepest = w.ArchiveContentTreeview->topLevelItem(0);
  while (deepest->childCount() > 0) deepest = deepest->child(0);
  w.ArchiveContentTreeview->setCurrentItem(deepest);
  ASSERT_EQ(w.ArchiveContentListview->topLevelItemCount(), 1);
  EXPECT_EQ(w.ArchiveContentListview->topLevelItem(0)->text(0).toStdString(), name);
  ExpectUsableOnScreen(&w, "the contents page");
  EdgesGallery().Shoot("Contents", "edges_contents_" + size + ".png", "The long file's folder, on " + size, &w);
  MaximiseAsAWindowManagerWould(&w);
  ExpectListFills(w.ArchiveContentListview, 0, "the contents, maximised");
  EXPECT_GE(w.ArchiveContentTreeview->width() * 4, w.ContentsSplitter->width()) << "the folder pane grows too";
  ExpectUsableOnScreen(&w, "the contents page, maximised");
  EdgesGallery().Shoot("Contents", "edges_contents_" + size + "_maximised.png", "The same, maximised on " + size, &w);
  w.setGeometry(normal);
  QApplication::processEvents();

  // The restore folders and the restore run of the longest title.
  steps::RestoreTo(w, picker, target, [&] {
    ExpectUsableOnScreen(&w, "the restore folders");
    EXPECT_EQ(w.FolderBackupNameLabel->toolTip(), qtitle);
    EXPECT_TRUE(w.FolderBackupNameLabel->ShownText().endsWith(QChar(0x2026)));
    EdgesGallery().Shoot("Restore", "edges_folders_" + size + ".png", "The restore folders on " + size, &w);
  });
  ExpectUsableOnScreen(&w, "the restore run");
  EXPECT_TRUE(w.RestoreBackupNameLabel->toolTip().startsWith(qtitle));
  EXPECT_TRUE(w.RestoreBackupNameLabel->ShownText().contains(QChar(0x2026)));
  EXPECT_TRUE(w.RestoreLogMemo->toPlainText().contains("Restore operation has been completed successfully."))
      << w.RestoreLogMemo->toPlainText().toStdString();
  EdgesGallery().Shoot("Restore", "edges_restore_" + size + ".png", "The restore run, finished, on " + size, &w);
  EXPECT_TRUE(fs::exists(target / name));
  Click(w.AlphaGfxButton5);
}

TEST(WindowEdges, the_road_to_a_restore_fits_screens_of_800_by_600_and_1920_by_1200) {
  for (const QSize screen : {QSize(800, 600), QSize(1920, 1200)})
    RunOnScreenOfSize(screen, "WindowEdges.RestoreRoadOnThisScreenChild");
}

// ---- every window class of the client ----

// The client logged in as an account of 40 characters, with a job of the longest title over a
// folder of 400 characters that holds a file of a 255-byte name (a second such file is a single
// file of the job), backed up once: the archive list, its dialogs and the contents then hold the
// long names. Its folders are named the same in every run.
class TClientFormsContext {
 public:
  TClientFormsContext()
      : Folder(LongFolder(Root.Path() + "/data")),
        Name(LongAccentedName()),
        SingleFile(Root.Path() + "/single/" + Name) {}

  void Start() {
    F.StartServer();
    F.AddAccount(Account, "quarterly");
    platform::TRegistry reg(platform::HKEY_CURRENT_USER);
    ASSERT_TRUE(reg.OpenKey(kClientSettingsKey, true));
    reg.WriteBool("NoJobWizard", true);
    fs::create_directories(fs::path(Folder));
    fs::create_directories(fs::path(SingleFile).parent_path());
    WriteFile(fs::path(Folder) / Name, "the figures of the first quarter");
    WriteFile(SingleFile, "the figures of the second quarter");
    W = &F.OpenWindow();
    ASSERT_TRUE(F.Login(QString::fromStdString(Account), QStringLiteral("quarterly")));
    ASSERT_TRUE(F.WaitFor([&] { return !W->JobRefreshTimer->isActive(); }));
    TKelvaraBackupJob job;
    job.Title = Title;
    job.Mode = bmIncremental;
    job.LogMode = lmNone;
    auto folder = std::make_unique<TKelvaraBackupIncludeFilter>();
    folder->SetPath(Folder + "/");
    folder->Filters.AddFilter(sfkFile, false, "*");
    folder->Filters.AddFilter(sfkFolder, false, "*");
    job.IncludeItems.Add(std::move(folder));
    auto file = std::make_unique<TKelvaraBackupIncludeFilter>();
    file->IsFile = true;
    file->SetPath(fs::path(SingleFile).parent_path().string() + "/");
    file->FileName = Name;
    job.IncludeItems.Add(std::move(file));
    job.SaveToFile(W->UserJobFolder + JobTitleToFileName(Title) + ".kvbjob");
    ToJobList();
    steps::RunSelectedJob(F, *W);
  }

  // The job list with the long job selected.
  void ToJobList() {
    W->BackupHeaderButtonClick();
    ASSERT_TRUE(F.WaitForPage(MainPageJobList));
    SelectJob(*W, Title);
  }
  // The archive list with the archive of the long job selected.
  void ToArchiveList() {
    if (steps::Page(*W) == MainPageArcContent) Click(W->AlphaGfxButton9);
    steps::ShowRestoreSection(*W);
    ASSERT_EQ(W->StoredArchivesTreeview->topLevelItemCount(), 1);
    steps::ClickNode(*W, Archive());
  }
  QTreeWidgetItem* Archive() const { return W->StoredArchivesTreeview->topLevelItem(0)->child(0); }
  // The archive's contents, the long file's folder open and its row current.
  void ToContents() {
    ToArchiveList();
    steps::OpenArchive(*W, Archive());
    QTreeWidgetItem* deepest = W->ArchiveContentTreeview->topLevelItem(0);
    while (deepest->childCount() > 0) deepest = deepest->child(0);
    W->ArchiveContentTreeview->setCurrentItem(deepest);
    ASSERT_GE(W->ArchiveContentListview->topLevelItemCount(), 1);
    W->ArchiveContentListview->setCurrentItem(W->ArchiveContentListview->topLevelItem(0));
  }

  TClientMainWindowFixture F;
  TSameNameFolder Root;
  TTestPicker Picker;
  const std::string Account = "Accountingdepartmentquarterlyreports2026";
  const std::string Title = LongestJobTitle();
  const std::string Folder;
  const std::string Name;
  const std::string SingleFile;
  TKvbClientMainForm* W = nullptr;
};

// Runs Open, which shows a modal dialog of class T (at once or from the event loop), and Act on
// the dialog once it is up; Act closes it.
template <class T>
void OnModal(const std::function<void()>& Open, const std::function<void(T*)>& Act) {
  bool acted = false;
  WhenModal<T>([&](T* Dialog) {
    acted = true;
    Act(Dialog);
  });
  Open();
  EXPECT_TRUE(TClientMainWindowFixture::WaitFor([&] { return acted; }, 20000))
      << "no " << T::staticMetaObject.className() << " came up";
}

// Every window class of the client and how the screen test opens it, as the main window opens it
// where it does (its menus, buttons and the handlers of the client component's events); C is
// only read by the openers.
std::vector<TFormOpener> ClientForms(TClientFormsContext* C) {
  using Look = const TFormLook&;
  // The job editor of the long job, Act on it, then "Cancel".
  auto inJobEditor = [C](const std::function<void(TJobDetailForm*)>& Act) {
    C->ToJobList();
    OnModal<TJobDetailForm>([C] { QTest::mouseClick(C->W->JobEditButton, Qt::LeftButton); },
                            [&](TJobDetailForm* Editor) {
                              Act(Editor);
                              QTest::mouseClick(Editor->CancelButton(), Qt::LeftButton);
                            });
  };
  // The folder dialog of the job's folder, Act on it, then "Cancel".
  auto inFolderDialog = [inJobEditor](const std::function<void(TAddFolderFormv2*)>& Act) {
    inJobEditor([&](TJobDetailForm* Editor) {
      Editor->ShowPage(2);
      Editor->FolderItemsTreeview()->setCurrentItem(Editor->FolderItemsTreeview()->topLevelItem(0));
      OnModal<TAddFolderFormv2>([Editor] { Editor->ChangeFolderButton()->click(); },
                                [&](TAddFolderFormv2* Dialog) {
                                  Act(Dialog);
                                  Dialog->CancelButton()->click();
                                });
    });
  };
  return {
      {"TKvbClientMainForm",
       [C](Look L) {
         C->ToJobList();
         L(C->W, "job list");
         C->ToArchiveList();
         L(C->W, "archive list");
         C->ToContents();
         L(C->W, "contents");
       }},
      {"TJobDetailForm",
       [inJobEditor](Look L) {
         inJobEditor([&](TJobDetailForm* Editor) {
           for (const auto& [page, name] : {std::pair{0, "settings"}, {1, "included files"}, {2, "included folders"}}) {
             Editor->ShowPage(page);
             L(Editor, name);
           }
         });
       }},
      {"TFileItemForm",
       [inJobEditor](Look L) {
         inJobEditor([&](TJobDetailForm* Editor) {
           Editor->ShowPage(1);
           Editor->FileItemsListView()->setCurrentItem(Editor->FileItemsListView()->topLevelItem(0));
           OnModal<TFileItemForm>([Editor] { Editor->ChangeFileButton()->click(); },
                                  [&](TFileItemForm* Dialog) {
                                    L(Dialog, "");
                                    Dialog->reject();
                                  });
         });
       }},
      {"TAddFolderFormv2", [inFolderDialog](Look L) { inFolderDialog([&](TAddFolderFormv2* Dialog) { L(Dialog, ""); }); }},
      {"TFolderDialog",
       [C](Look L) {
         // Every "Select Folder..." and "Change Folder..." opens it through the picker.
         WhenModal<QFileDialog>([&](QFileDialog* Dialog) {
           L(Dialog, "the long folder");
           Dialog->reject();
         });
         TPickRequest request;
         request.Kind = TPickKind::Folder;
         request.Caption = QStringLiteral("Select Folder");
         request.Start = QString::fromStdString(C->Folder);
         request.SharePaths = true;
         SetPickerFunction({});  // the real dialog, not the test's answers
         EXPECT_TRUE(PickPath(C->W, request).isEmpty());
         C->Picker.Install();
       }},
      {"TFilterPreviewForm",
       [inFolderDialog](Look L) {
         inFolderDialog([&](TAddFolderFormv2* Dialog) {
           OnModal<TFilterPreviewForm>([Dialog] { Dialog->PreviewButton()->click(); },
                                       [&](TFilterPreviewForm* Preview) {
                                         EXPECT_TRUE(QTest::qWaitFor([&] { return !Preview->Scanning(); }, 20000));
                                         L(Preview, "included files");
                                         Preview->CloseButton()->click();
                                       });
         });
       }},
      {"TFirstJobWizardForm",
       [C](Look L) {
         TFirstJobWizardForm wizard(C->W->UserJobFolder, C->W);
         wizard.show();
         ASSERT_TRUE(QTest::qWaitForWindowExposed(&wizard));
         for (int page = 0;; ++page) {
           if (page == 4) {
             C->Picker.Answer(C->Folder);
             wizard.SlotSelectButton(0)->click();
           }
           if (page == 5) wizard.ScheduleRadio(3)->click();
           L(&wizard, wizard.Pages()->tabText(page).toStdString());
           if (page == wizard.Pages()->count() - 1) break;
           wizard.Next();
           ASSERT_EQ(wizard.Pages()->TabIndex(), page + 1);
         }
         wizard.reject();
       }},
      {"TRegAccountForm",
       [C](Look L) {
         OnModal<TRegAccountForm>([C] { C->W->AccCreateLabelClick(); },
                                  [&](TRegAccountForm* Dialog) {
                                    Dialog->LoginEdit->setText(QString::fromStdString(C->Account));
                                    Dialog->DescEdit->setText(QString::fromStdString(LongTitle(60)));
                                    L(Dialog, "");
                                    Click(Dialog->CancelButton);
                                  });
       }},
      {"TChangePassForm",
       [C](Look L) {
         OnModal<TChangePassForm>([C] { C->W->ChangePassword1Click(); },
                                  [&](TChangePassForm* Dialog) {
                                    L(Dialog, "");
                                    Dialog->reject();
                                  });
       }},
      {"TAccountChangedDialogForm",
       [C](Look L) {
         // The remembered account is another one of 40 characters.
         const std::string remembered = C->W->AuthCache->Account;
         C->W->AuthCache->Account = "Previousaccountofthequarterlyreports2025";
         OnModal<TAccountChangedDialogForm>([C] { C->W->KelvaraCSClient1AuthCompleted(); },
                                            [&](TAccountChangedDialogForm* Dialog) {
                                              L(Dialog, "");
                                              Dialog->done(mrNo);
                                            });
         C->W->AuthCache->Account = remembered;
       }},
      {"TNetConnectForm",
       [C](Look L) {
         TKelvaraCSClientFileOpenErrorAction action{};
         OnModal<TNetConnectForm>([&] { C->W->KelvaraCSClient1NetConnectNeeded(LongFolder("//fileserver"), action); },
                                  [&](TNetConnectForm* Dialog) {
                                    L(Dialog, "");
                                    Click(Dialog->AbortButton);
                                  });
       }},
      {"TServerInfoForm",
       [C](Look L) {
         OnModal<TServerInfoForm>([C] { C->W->ServerInformation1Click(); },
                                  [&](TServerInfoForm* Dialog) {
                                    L(Dialog, "session");
                                    Dialog->reject();
                                  });
         // A server of the longest name the login takes, not connected.
         TQtMainThreadPoster poster;
         TKelvaraCSClient client(poster);
         client.Host = LongTitle(200);
         std::replace(client.Host.begin(), client.Host.end(), ' ', '-');
         TServerInfoForm form(client, C->W);
         OnModal<TServerInfoForm>([&] { form.ShowModal(); },
                                  [&](TServerInfoForm* Dialog) {
                                    L(Dialog, "a long host name");
                                    Dialog->reject();
                                  });
       }},
      {"TAboutForm",
       [C](Look L) {
         // Installed in a folder of 400 characters.
         platform::TRegistry reg(platform::HKEY_LOCAL_MACHINE);
         ASSERT_TRUE(reg.OpenKey("Software\\KelvaraBackup", true));
         const bool had = reg.ValueExists("InstallDir");
         const std::string before = had ? reg.ReadString("InstallDir") : std::string();
         reg.WriteString("InstallDir", C->Folder);
         OnModal<TAboutForm>([C] { C->W->About1Click(); },
                             [&](TAboutForm* Dialog) {
                               L(Dialog, "");
                               Dialog->reject();
                             });
         if (had) {
           reg.WriteString("InstallDir", before);
         } else {
           reg.DeleteValue("InstallDir");
         }
       }},
      {"TBackupDescForm",
       [C](Look L) {
         C->ToJobList();
         OnModal<TBackupDescForm>([C] { C->W->StartSelectedBackupJobAddDescription1Click(); },
                                  [&](TBackupDescForm* Dialog) {
                                    L(Dialog, "");
                                    Dialog->CancelButton->click();
                                  });
       }},
      {"TFileReadErrorForm",
       [C](Look L) {
         TKelvaraCSClientFileOpenErrorAction action{};
         OnModal<TFileReadErrorForm>([&] { C->W->KelvaraCSClient1FileOpenError(C->Folder + "/" + C->Name, action); },
                                     [&](TFileReadErrorForm* Dialog) {
                                       L(Dialog, "");
                                       Dialog->SkipButton->click();
                                     });
       }},
      {"TShowBackupDescForm",
       [C](Look L) {
         C->ToArchiveList();
         // "Set Comment...", a comment of many lines saved; then the comment shown by its icon.
         ASSERT_TRUE(steps::CarryOut(*C->W, [&] {
           OnModal<TShowBackupDescForm>([C] { C->W->SetComment1Click(); },
                                        [&](TShowBackupDescForm* Dialog) {
                                          Dialog->BackupDescMemo->setPlainText(
                                              QString::fromStdString(C->Title + "\n" + C->Folder));
                                          L(Dialog, "set comment");
                                          Dialog->SaveButton->click();
                                        });
         }));
         const QRect row = C->W->StoredArchivesTreeview->visualItemRect(C->Archive());
         OnModal<TShowBackupDescForm>(
             [&] { QTest::mouseClick(C->W->StoredArchivesTreeview->viewport(), Qt::LeftButton, {}, QPoint(25, row.center().y())); },
             [&](TShowBackupDescForm* Dialog) {
               L(Dialog, "comment");
               Dialog->CloseButton->click();
             });
       }},
      {"TArchiveInfoForm",
       [C](Look L) {
         C->ToArchiveList();
         OnModal<TArchiveInfoForm>([C] { C->W->Properties2Click(); },
                                   [&](TArchiveInfoForm* Dialog) {
                                     L(Dialog, "");
                                     Dialog->CloseButton->click();
                                   });
       }},
      {"TSFXPrepForm",
       [C](Look L) {
         C->ToArchiveList();
         OnModal<TSFXPrepForm>([C] { C->W->Buildselfextractingarchive1Click(); },
                               [&](TSFXPrepForm* Dialog) {
                                 Dialog->ArcFilenameEdit->setText(QString::fromStdString(C->Folder + "/" + C->Name + ".exe"));
                                 L(Dialog, "");
                                 Dialog->CancelButton->click();
                               });
       }},
      // Made as the window makes it for a deletion of several archives, the first handed out.
      {"TArcDeleteWaitForm",
       [C](Look L) {
         C->ToArchiveList();
         auto* wait = new TArcDeleteWaitForm(C->W);
         for (int i = 0; i < 3; ++i) {
           wait->ArchiveIDs << QString::fromStdString(
               ArchiveIDToStr(TKvbClientMainForm::ArchiveOfNode(C->Archive())->ArchiveID));
           wait->NodeIDs.push_back(reinterpret_cast<intptr_t>(C->Archive()));
         }
         wait->Start(3);
         wait->show();
         TKelvaraArchiveID id;
         intptr_t node = 0;
         ASSERT_TRUE(wait->GetNext(id, node));
         L(wait, "");
         wait->Finish();
       }},
      {"TFileDescInfoForm",
       [C](Look L) {
         C->ToContents();
         OnModal<TFileDescInfoForm>([C] { C->W->Properties1Click(); },
                                    [&](TFileDescInfoForm* Dialog) {
                                      L(Dialog, "");
                                      Dialog->CloseButton->click();
                                    });
       }},
      {"TFileFilterSelectForm",
       [C](Look L) {
         C->ToContents();
         OnModal<TFileFilterSelectForm>([C] { C->W->Selectbyfilter1Click(); },
                                        [&](TFileFilterSelectForm* Dialog) {
                                          L(Dialog, "");
                                          Dialog->CancelButton->click();
                                        });
       }},
      {"TOverwriteForm",
       [C](Look L) {
         TKelvaraArchiveFileDescriptor file;
         file.FileName = C->Name;
         file.FileSize = 32;
         file.LastModified = EncodeDateTime(2026, 3, 31, 17, 45);
         file.SetAbsolutePath(C->Folder + "/" + C->Name);
         C->W->StickyOverwriteAnswer = 0;
         OnModal<TOverwriteForm>([&] { C->W->KelvaraCSClient1RestoreOverwriteWarn(file); },
                                 [&](TOverwriteForm* Dialog) {
                                   L(Dialog, "");
                                   QTest::mouseClick(Dialog->SkipButton, Qt::LeftButton);
                                 });
         C->W->StickyOverwriteAnswer = 0;
       }},
  };
}

TEST(FormList, every_window_of_kvbclient_is_opened_on_800x600_and_1920x1200) {
  ExpectEveryFormOpened(FormClassesInSource({"client/app"}), FormClassesOf(ClientForms(nullptr)), {});
}

// Runs in the children of the test below, on their screens; skipped elsewhere.
TEST(WindowEdges, EveryWindowOnThisScreenChild) {
  if (ScreenOfSizedChild().isEmpty()) GTEST_SKIP() << "runs in the children of the screen size tests";
  TClientFormsContext context;
  ASSERT_NO_FATAL_FAILURE(context.Start());
  OpenEveryForm(ClientForms(&context), "kvbclient");
}

TEST(WindowEdges, every_window_fits_screens_of_800_by_600_and_1920_by_1200) {
  for (const QSize screen : {QSize(800, 600), QSize(1920, 1200)})
    RunOnScreenOfSize(screen, "WindowEdges.EveryWindowOnThisScreenChild");
}

}  // namespace
}  // namespace kelvara::test
