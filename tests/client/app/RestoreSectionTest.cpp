// The restore section of the client's main window against a real server: the archive list, its
// commands and deletes, the file search, an archive's contents, the restore folders and the
// restore run with its overwrite questions and unavailable files. The journey makes its two
// archives through the window's job list and backup run as a user does; the other tests make
// theirs with the engine's backup run.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QContextMenuEvent>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QMessageBox>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <filesystem>
#include <cstdlib>
#include <optional>

#include "client/app/AppTestSupport.h"
#include "client/app/ClientMainWindowFixture.h"
#include "client/app/MainWindowSteps.h"
#include "client/app/common/u_overwrite.h"
#include "client/app/u_addfolder2.h"
#include "client/app/u_arcdelete.h"
#include "client/app/u_arcinfo.h"
#include "client/app/u_fileselectfilter.h"
#include "client/app/u_jobdetails.h"
#include "client/app/u_resources.h"
#include "client/app/u_showbackupdesc.h"
#include "client/engine/AwkwardEntries.h"
#include "client/engine/KelvaraRestoreWriter.h"
#include "client/engine/RestorePipeline.h"
#include "client/engine/RestoreTestSupport.h"
#include "controls/AlphaGraphicsButton.h"
#include "controls/GraphicButton.h"
#include "controls/ListViewEx.h"
#include "controls/WizardPageControl.h"
#include "controls/tabbedheader.h"
#include "platform/Registry.h"
#include "server/KelvaraDatabase.h"
#include "server/UploadClient.h"
#include "support/qt/GalleryWriter.h"
#include "support/qt/GuiTestSupport.h"
#include "support/qt/MessageBoxHelper.h"

namespace kelvara::test {
namespace {

namespace fs = std::filesystem;

using Fixture = TClientMainWindowFixture;
using steps::ArchiveNode;
using steps::CarryOut;
using steps::ChooseFromArchiveMenu;
using steps::ClickNode;
using steps::OpenArchive;
using steps::GroupNode;
using steps::Page;
using steps::RestoreTo;
using steps::RunSelectedJob;
using steps::Search;
using steps::ShowRestoreSection;
using steps::WaitForArchiveList;

TGalleryWriter RestoreSectionGallery() { return TGalleryWriter::ForProgram("kvbclient", "restore", "Restore section"); }

// The two numbers of the restore page's "<done> of <total> Bytes".
std::pair<int64_t, int64_t> RestoredBytes(TKvbClientMainForm& w) {
  const QStringList parts = w.RestoreBytesLabel->text().split(QStringLiteral(" of "));
  if (parts.size() != 2) return {-1, -2};
  auto number = [](QString Text) {
    Text.remove(QRegularExpression(QStringLiteral("[^0-9]")));
    return Text.toLongLong();
  };
  return {number(parts[0]), number(parts[1])};
}

// The sort image shown on a section of List's header; a null image where none is shown.
QImage SortImage(QTreeWidget* List, int Section) {
  const QIcon icon = List->headerItem()->icon(Section);
  if (icon.isNull()) return {};
  return icon.pixmap(icon.availableSizes().value(0)).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

void ClickHeader(QHeaderView* Header, int Section) {
  const int x = Header->sectionViewportPosition(Section) + Header->sectionSize(Section) / 2;
  QTest::mouseClick(Header->viewport(), Qt::LeftButton, {}, QPoint(x, Header->height() / 2));
}

// Clicks "&Search" and waits for the search's end (the session idle again).
// The context menu key or right button over Pos of a list's viewport.
void ContextMenuOn(QWidget* Viewport, const QPoint& Pos) {
  QContextMenuEvent menu(QContextMenuEvent::Mouse, Pos, Viewport->mapToGlobal(Pos));
  QApplication::sendEvent(Viewport, &menu);
}

QStringList LogLines(TKvbClientMainForm& w) { return w.RestoreLogMemo->toPlainText().split(QLatin1Char('\n')); }

QTreeWidgetItem* ContentsNode(TKvbClientMainForm& w, const QString& Caption) {
  QList<QTreeWidgetItem*> found = w.ArchiveContentTreeview->findItems(Caption, Qt::MatchExactly | Qt::MatchRecursive);
  return found.isEmpty() ? nullptr : found.first();
}

QTreeWidgetItem* ListRow(TKvbClientMainForm& w, const QString& Name) {
  for (int i = 0; i < w.ArchiveContentListview->topLevelItemCount(); ++i)
    if (w.ArchiveContentListview->topLevelItem(i)->text(0) == Name) return w.ArchiveContentListview->topLevelItem(i);
  return nullptr;
}

// Shows the folder Caption of the open archive's contents and checks its row Name: unavailable,
// unchecked, and refusing a check mark. The folder's node, or null when it is missing.
QTreeWidgetItem* ExpectUnavailableRow(TKvbClientMainForm& w, const QString& Caption, const QString& Name) {
  QTreeWidgetItem* folder = ContentsNode(w, Caption);
  EXPECT_TRUE(folder) << Caption.toStdString();
  if (!folder) return nullptr;
  w.ArchiveContentTreeview->setCurrentItem(folder);
  QTreeWidgetItem* row = ListRow(w, Name);
  EXPECT_TRUE(row) << Name.toStdString();
  if (!row) return folder;
  EXPECT_EQ(row->text(3), "Unavailable");
  EXPECT_EQ(row->checkState(0), Qt::Unchecked);
  row->setCheckState(0, Qt::Checked);
  EXPECT_EQ(row->checkState(0), Qt::Unchecked) << "an unavailable file cannot be checked";
  return folder;
}

// Answers the next overwrite questions with the given buttons, one per question.
void AnswerOverwrites(std::shared_ptr<QStringList> Answers) {
  if (Answers->isEmpty()) return;
  WhenModal<TOverwriteForm>([Answers](TOverwriteForm* Form) {
    const QString answer = Answers->takeFirst();
    for (QPushButton* b : {Form->OverwriteButton, Form->OverwriteAllButton, Form->SkipButton, Form->SkipAllButton,
                           Form->AbortButton})
      if (b->text().remove(QLatin1Char('&')) == answer) b->click();
    AnswerOverwrites(Answers);
  });
}

void Scribble(const std::filesystem::path& Root) {
  for (const auto& e : std::filesystem::recursive_directory_iterator(Root))
    if (e.is_regular_file()) {
      std::filesystem::permissions(e.path(), std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
      WriteFile(e.path(), "mine " + e.path().filename().string());
    }
}

bool AllScribbled(const std::filesystem::path& Root) {
  for (const auto& e : std::filesystem::recursive_directory_iterator(Root))
    if (e.is_regular_file() && ReadFile(e.path()) != "mine " + e.path().filename().string()) return false;
  return true;
}

// "&New..." of the job list: the job editor gets Title and, through the folder dialog and the
// folder picker, Folder; times and modes are taken along; "&OK".
void NewJob(TKvbClientMainForm& w, TTestPicker& Picker, const QString& Title, const fs::path& Folder) {
  ASSERT_TRUE(NewJobThroughEditor(w, Picker, Title, Folder.string(), true));
  ASSERT_EQ(w.SelectedJobTitle(), Title);
}

struct TStopCase;

// A server with one account, the window and a source folder "src" in a temporary folder.
class RestoreSection : public ::testing::Test {
 protected:
  // Starts the server with the account User (password "pw").
  void StartWithAccount(const std::string& User, int32_t Type = 2) {
    f.StartServer();
    f.AddAccount(User, "pw", Type);
    user = User;
  }

  // Backs the source folder (and the folders More) up through the engine as job Title, times
  // and modes included; the new archive's id.
  TKelvaraArchiveID Backup(const std::string& Title, TKelvaraBackupMode Mode, const std::vector<fs::path>& More = {}) {
    auto job = FolderJob(src, Title, 2, btNormal, Mode);
    job->IncludeSecurityDescriptors = true;
    for (const fs::path& folder : More) {
      auto item = std::make_unique<TKelvaraBackupIncludeFilter>();
      item->SetPath(folder.string());
      item->Filters.AddFilter(sfkFile, false, "*");
      item->Filters.AddFilter(sfkFolder, false, "*");
      job->IncludeItems.Add(std::move(item));
    }
    std::string error;
    const TKelvaraArchiveID id = BackupToServer(f.Server().Port(), user, "pw", *job, &error);
    EXPECT_NE(id.Sequence, 0) << error;
    return id;
  }

  // Writes "kept.txt" and "sub/secret.txt" into the source folder and backs it up in full as
  // Title while nobody may read the secret, which the backup leaves out; the archive's id.
  // Sequence 0 when file modes cannot be made to hold for this test.
  TKelvaraArchiveID BackupLeavingTheSecretOut(const std::string& Title) {
    fs::create_directories(src / "sub");
    WriteFile(src / "kept.txt", "kept\n");
    const fs::path secret = src / "sub" / "secret.txt";
    WriteFile(secret, "secret\n");
    TFileModesObeyed modes;
    if (!modes.Active()) return {};
    EXPECT_EQ(::chmod(secret.c_str(), 0), 0);
    const TKelvaraArchiveID id = Backup(Title, bmFull);
    EXPECT_EQ(::chmod(secret.c_str(), 0644), 0);
    EXPECT_NE(id.Sequence, 0);
    return id;
  }
  static bool FileModesCanHold() { return TFileModesObeyed().Active(); }

  // Logs in and opens the restore section with its list loaded.
  void EnterRestoreSection() {
    TKvbClientMainForm& w = f.OpenWindow();
    ASSERT_TRUE(f.Login(QString::fromStdString(user), "pw"));
    ASSERT_NO_FATAL_FAILURE(ShowRestoreSection(w));
  }

  // In a child on a filling disk (see steps::RunOnAFillingDisk): logs in, opens the archive Id of
  // Title and restores it whole onto the disk, which stops the restore as Case says; the window.
  TKvbClientMainForm& RestoreOntoTheFillingDisk(const std::string& Title, const TKelvaraArchiveID& Id,
                                                const TStopCase& Case);

  // A new empty folder of the temporary folder.
  fs::path EmptyFolder(const std::string& Name) {
    fs::create_directories(dir / Name);
    return dir / Name;
  }

  Fixture f;
  TempDir dir;
  const fs::path src = dir / "src";
  TTestPicker picker;
  std::string user;
};

TEST_F(RestoreSection, backed_up_twice_found_opened_restored_byte_for_byte_and_the_incremental_deleted) {
  StartWithAccount("alice");
  MakeRestoreTree(src, 200000);
  TKvbClientMainForm& w = f.OpenWindow();
  ASSERT_TRUE(f.Login("alice", "pw"));
  ASSERT_TRUE(f.WaitForPage(MainPageJobList));
  ASSERT_TRUE(Fixture::WaitFor([&] { return !w.JobRefreshTimer->isActive(); }));

  // The job made in the job editor, backed up in full, then incrementally after a day of work.
  ASSERT_NO_FATAL_FAILURE(NewJob(w, picker, "docs", src));
  ASSERT_NO_FATAL_FAILURE(RunSelectedJob(f, w));
  ChangeRestoreTree(src);
  ASSERT_NO_FATAL_FAILURE(RunSelectedJob(f, w));

  ASSERT_NO_FATAL_FAILURE(ShowRestoreSection(w));
  EXPECT_EQ(w.DateRangeComboBox->currentText(), "Backups created during the last 30 days");
  QStringList headers;
  for (int i = 0; i < w.StoredArchivesTreeview->columnCount(); ++i) headers << w.StoredArchivesTreeview->headerItem()->text(i);
  EXPECT_EQ(headers, QStringList({"Backup", "Date", "Age", "Status", "Expiry Date", "Content Size", "Files"}));
  QTreeWidgetItem* group = GroupNode(w, "docs");
  ASSERT_TRUE(group);
  ASSERT_EQ(group->childCount(), 2);
  EXPECT_TRUE(group->isExpanded());
  EXPECT_EQ(w.StoredArchivesTreeview->topLevelItemCount(), 1);
  // Listed by sequence: the full archive, then the incremental.
  const TKelvaraArchiveID full = TKvbClientMainForm::ArchiveOfNode(group->child(0))->ArchiveID;
  const TKelvaraArchiveID incremental = TKvbClientMainForm::ArchiveOfNode(group->child(1))->ArchiveID;
  ASSERT_EQ(incremental.Sequence, full.Sequence + 1);
  RestoreSectionGallery().Shoot("Archive list", "restore_archives.png", "The account's archives grouped by backup", &w);

  // The search: the star is appended ("16k.b" finds "16k.bin"), a date range leaves the changed
  // file out.
  w.TabbedHeader1->SetActivePage(1);
  ASSERT_TRUE(w.SearchPageActive());
  ASSERT_TRUE(Search(w, "16k.b"));
  // The changed file: 20000 bytes, last modified in November 2023.
  auto changedFileListed = [&] {
    for (int i = 0; i < w.FileSearchListview->topLevelItemCount(); ++i) {
      const QTreeWidgetItem* hit = w.FileSearchListview->topLevelItem(i);
      if (hit->text(0).endsWith("sub/16k.bin") && hit->text(1) == "20,000") return true;
    }
    return false;
  };
  EXPECT_TRUE(changedFileListed());
  EXPECT_EQ(w.SearchExprComboBox->itemText(0), "16k.b");
  // The results sort by the clicked column: by size, ascending, then descending.
  QTreeWidget* hits = w.FileSearchListview;
  ASSERT_EQ(hits->topLevelItemCount(), 2) << "the file of each archive";
  EXPECT_EQ(SortImage(hits, 0), FileIconPicture(kFileIconSortAscending));
  ClickHeader(hits->header(), 1);
  EXPECT_EQ(SortImage(hits, 1), FileIconPicture(kFileIconSortAscending));
  EXPECT_TRUE(SortImage(hits, 0).isNull());
  EXPECT_EQ(hits->topLevelItem(0)->text(1), "16,384");
  ClickHeader(hits->header(), 1);
  EXPECT_EQ(w.SearchSortTag, -2);
  EXPECT_EQ(SortImage(hits, 1), FileIconPicture(kFileIconSortDescending));
  EXPECT_EQ(hits->topLevelItem(0)->text(1), "20,000");
  RestoreSectionGallery().Shoot("Search", "restore_search.png", "The file search with its results", &w);
  w.CheckBox1->setChecked(true);
  EXPECT_TRUE(w.DateTimePicker1->isEnabled());
  w.DateTimePicker1->setDateTime(QDateTime(QDate(2024, 1, 1), QTime(0, 0)));
  ASSERT_TRUE(Search(w, "16k.b"));
  EXPECT_GT(w.FileSearchListview->topLevelItemCount(), 0);
  EXPECT_FALSE(changedFileListed());
  w.TabbedHeader1->SetActivePage(0);
  ASSERT_FALSE(w.SearchPageActive());

  // The incremental's contents.
  OpenArchive(w, ArchiveNode(w, "docs", incremental.Sequence));
  EXPECT_EQ(w.BackupSequenceComboBox->count(), 2);
  EXPECT_TRUE(w.BackupSequenceComboBox->isVisible());
  EXPECT_FALSE(w.ContentsDateLabel->isVisible());
  EXPECT_EQ(w.ContentsTitleLabel->text(), "Contents of backup \"docs\"");
  QTreeWidgetItem* top = w.ArchiveContentTreeview->topLevelItem(0);
  EXPECT_EQ(top->text(0).toStdString(), src.string());
  EXPECT_EQ(w.ArchiveContentTreeview->currentItem(), top);
  ASSERT_GT(w.ArchiveContentListview->topLevelItemCount(), 0);
  for (int i = 0; i < w.ArchiveContentListview->topLevelItemCount(); ++i)
    EXPECT_EQ(w.ArchiveContentListview->topLevelItem(i)->checkState(0), Qt::Checked);
  RestoreSectionGallery().Shoot("Contents", "restore_contents.png", "An archive's contents, everything checked, with its sequence box", &w);

  const fs::path out = EmptyFolder("out");
  RestoreTo(w, picker, out);
  EXPECT_TRUE(LogLines(w).last().startsWith("Restore operation has been completed successfully.")) << w.RestoreLogMemo->toPlainText().toStdString();
  {
    // The counter counts file bytes on both sides: a whole restore ends at its total.
    const auto [done, total] = RestoredBytes(w);
    EXPECT_GT(total, 0);
    EXPECT_EQ(done, total) << w.RestoreBytesLabel->text().toStdString();
  }
  EXPECT_EQ(DiffTrees(src, out), "");
  EXPECT_EQ(MetadataDifferences(src, out), std::vector<std::string>{});
  Click(w.AlphaGfxButton5);
  ASSERT_EQ(Page(w), MainPageRestore);
  ASSERT_TRUE(WaitForArchiveList(w));

  // Delete the incremental.
  TKelvaraStorageDatabase catalogue(f.Server().Home() / "storage");
  TKelvaraArchiveDescriptor row;
  ASSERT_TRUE(catalogue.GetArchive("alice", incremental, row));
  const auto file = f.Server().Home() / "storage" / "alice" / row.FileName;
  ASSERT_TRUE(std::filesystem::exists(file));
  TMessageBoxAnswerer boxes({"Yes", "OK"});
  ChooseFromArchiveMenu(w, ArchiveNode(w, "docs", incremental.Sequence), w.DeleteArchive1);
  ASSERT_TRUE(boxes.WaitForBoxes(2));
  EXPECT_EQ(boxes.Seen()[0].Caption, "Confirm Delete");
  EXPECT_TRUE(boxes.Seen()[0].Text.startsWith("Are you sure you want to delete the following archive?\n\nArchive Name: docs\nCreation Date: "));
  EXPECT_EQ(boxes.Seen()[1].Text, "Archive has been deleted successfully.");
  EXPECT_FALSE(ArchiveNode(w, "docs", incremental.Sequence));
  EXPECT_TRUE(ArchiveNode(w, "docs", full.Sequence));
  EXPECT_FALSE(catalogue.GetArchive("alice", incremental, row));
  EXPECT_FALSE(std::filesystem::exists(file));
}


TEST_F(RestoreSection, restoring_again_asks_per_file_and_skip_all_overwrite_all_and_abort_do_as_they_say) {
  StartWithAccount("bob");
  MakeRestoreTree(src, 50000);
  const TKelvaraArchiveID id = Backup("work", bmFull);
  const fs::path more = EmptyFolder("more");
  WriteFile(more / "notes.txt", "notes\n");
  const TKelvaraArchiveID two = Backup("two folders", bmFull, {more});
  ASSERT_NO_FATAL_FAILURE(EnterRestoreSection());
  TKvbClientMainForm& w = f.Window();
  const fs::path out = EmptyFolder("out");

  // A start stopped at a later row leaves no earlier row's new folder behind: the rows show
  // their original folders again and the contents keep the paths the server sent.
  {
    OpenArchive(w, ArchiveNode(w, "two folders", two.Sequence));
    Click(w.AlphaGfxButton6);
    ASSERT_EQ(Page(w), MainPageRestoreFolders);
    const int rows = w.FolderListview->topLevelItemCount();
    ASSERT_EQ(rows, 2);
    const fs::path blocked = src / "one.bin" / "below";  // beneath a file: cannot be made
    for (int i : {0, rows - 1}) {
      w.FolderListview->setCurrentItem(w.FolderListview->topLevelItem(i));
      picker.Answer((i == 0 ? out : blocked).string());
      Click(w.AlphaGfxButton10);
    }
    TMessageBoxAnswerer boxes({"OK"});
    Click(w.AlphaGfxButton12);
    ASSERT_TRUE(boxes.WaitForBoxes(1));
    EXPECT_EQ(boxes.Last().Text.toStdString(), "Folder \"" + blocked.string() +
                                                   "\" could not be restored.\n\nPlease select a different "
                                                   "destination folder before continuing.");
    ASSERT_EQ(Page(w), MainPageRestoreFolders);
    const TKelvaraBackupFolders& folders = w.KelvaraCSClient1().ArchiveContents.Folders;
    for (int32_t i = 0; i < folders.Count(); ++i)
      EXPECT_TRUE(folders.GetItem(i)->Path.rfind(src.string(), 0) == 0 || folders.GetItem(i)->Path.rfind(more.string(), 0) == 0)
          << folders.GetItem(i)->Path;
    Click(w.AlphaGfxButton11);
    Click(w.AlphaGfxButton6);
    ASSERT_EQ(Page(w), MainPageRestoreFolders);
    for (int i = 0; i < rows; ++i)
      EXPECT_EQ(w.FolderListview->topLevelItem(i)->text(1), w.FolderListview->topLevelItem(i)->text(0)) << i;
    Click(w.AlphaGfxButton11);
    Click(w.AlphaGfxButton9);
    ASSERT_TRUE(WaitForArchiveList(w));
  }

  auto run = [&](const QStringList& Answers) {
    auto answers = std::make_shared<QStringList>(Answers);
    AnswerOverwrites(answers);
    OpenArchive(w, ArchiveNode(w, "work", id.Sequence));
    RestoreTo(w, picker, out);
    EXPECT_TRUE(answers->isEmpty()) << "every answer was asked for";
    if (!Answers.contains("Abort")) {
      Click(w.AlphaGfxButton5);
      ASSERT_TRUE(WaitForArchiveList(w));
    }
  };
  ASSERT_NO_FATAL_FAILURE(run({}));
  ASSERT_EQ(DiffTrees(src, out), "");

  Scribble(out);
  ASSERT_NO_FATAL_FAILURE(run({"Skip All"}));
  EXPECT_TRUE(AllScribbled(out)) << "Skip All leaves every file as it is";
  ASSERT_NO_FATAL_FAILURE(run({"Overwrite All"}));
  EXPECT_EQ(DiffTrees(src, out), "") << "Overwrite All replaces them";
  Scribble(out);
  ASSERT_NO_FATAL_FAILURE(run({"Skip", "Abort"}));
  EXPECT_TRUE(AllScribbled(out)) << "an abort leaves the originals whole";
}

// A backup run in the window's session, then its restore over the files themselves, aborted at
// the first overwrite question: nothing is written, and the page says so (none of the backup's
// bytes), ends its log saying that the restore was aborted and that the session ended with it,
// and "&OK" leads to the login page.
TEST_F(RestoreSection, an_abort_at_the_first_question_shows_nothing_written_and_says_the_session_ended) {
  StartWithAccount("erin");
  MakeRestoreTree(src, 200000);
  TKvbClientMainForm& w = f.OpenWindow();
  ASSERT_TRUE(f.Login("erin", "pw"));
  ASSERT_TRUE(f.WaitForPage(MainPageJobList));
  ASSERT_TRUE(Fixture::WaitFor([&] { return !w.JobRefreshTimer->isActive(); }));
  ASSERT_NO_FATAL_FAILURE(NewJob(w, picker, "docs", src));
  ASSERT_NO_FATAL_FAILURE(RunSelectedJob(f, w));

  ASSERT_NO_FATAL_FAILURE(ShowRestoreSection(w));
  QTreeWidgetItem* group = GroupNode(w, "docs");
  ASSERT_TRUE(group && group->childCount() == 1);
  OpenArchive(w, group->child(0));
  auto answers = std::make_shared<QStringList>(QStringList{"Abort"});
  AnswerOverwrites(answers);
  RestoreTo(w, picker, src);
  EXPECT_TRUE(answers->isEmpty()) << "no overwrite question came";

  const auto [done, total] = RestoredBytes(w);
  EXPECT_EQ(done, 0) << w.RestoreBytesLabel->text().toStdString();
  EXPECT_GT(total, 0) << w.RestoreBytesLabel->text().toStdString();
  EXPECT_EQ(w.RestoreProgressLabel->text(), "0 percent complete.");
  const QStringList log = LogLines(w);
  ASSERT_GE(log.size(), 3);
  EXPECT_EQ(log.mid(log.size() - 3), (QStringList{"Restore operation failed: An operation was aborted by the user.",
                                                  "The session with the server has ended; OK leads to the login page.",
                                                  "Restore operation was aborted."}));
  RestoreSectionGallery().Shoot("Restore run", "restore_aborted_first_question.png",
                                "A restore aborted at its first overwrite question", &w);
  Click(w.AlphaGfxButton5);
  EXPECT_TRUE(f.WaitForPage(MainPageLogin));
  EXPECT_TRUE(Fixture::WaitFor([&] { return !w.KelvaraCSClient1().HasSession(); }));
}

TEST_F(RestoreSection, files_of_a_deleted_full_archive_are_unavailable_and_reported_by_the_restore) {
  StartWithAccount("carol");
  MakeRestoreTree(src, 50000);
  const TKelvaraArchiveID full = Backup("chain", bmFull);
  ChangeRestoreTree(src);
  const TKelvaraArchiveID incremental = Backup("chain", bmIncremental);
  TKelvaraStorageDatabase catalogue(f.Server().Home() / "storage");
  TKelvaraArchiveDescriptor fullRow;
  ASSERT_TRUE(catalogue.GetArchive("carol", full, fullRow));
  ASSERT_NO_FATAL_FAILURE(EnterRestoreSection());
  TKvbClientMainForm& w = f.Window();
  {
    TMessageBoxAnswerer boxes({"Yes", "OK"});
    ChooseFromArchiveMenu(w, ArchiveNode(w, "chain", full.Sequence), w.DeleteArchive1);
    ASSERT_TRUE(boxes.WaitForBoxes(2));
    EXPECT_TRUE(boxes.Seen()[0].Text.endsWith(
        "\n\nWarning: Selected archive is needed to restore the backup to its latest state."))
        << boxes.Seen()[0].Text.toStdString();
    EXPECT_EQ(boxes.Seen()[1].Text, "Archive has been deleted successfully.");
  }
  ASSERT_TRUE(WaitForArchiveList(w));
  ASSERT_TRUE(ArchiveNode(w, "chain", incremental.Sequence));
  EXPECT_FALSE(ArchiveNode(w, "chain", full.Sequence));
  OpenArchive(w, ArchiveNode(w, "chain", incremental.Sequence));
  EXPECT_FALSE(w.BackupSequenceComboBox->isVisible()) << "one archive is left of the series";
  EXPECT_TRUE(w.ContentsDateLabel->isVisible());
  QTreeWidgetItem* deeper = ExpectUnavailableRow(w, "deeper", "big file.bin");
  ASSERT_TRUE(deeper);
  // "Select Folder" on a folder holding only unavailable files keeps image 1.
  const QRect r = w.ArchiveContentTreeview->visualItemRect(deeper);
  QTest::mouseRelease(w.ArchiveContentTreeview->viewport(), Qt::RightButton, {}, r.center());
  ASSERT_TRUE(Fixture::WaitFor([&] { return w.ArchiveContentTreePopupMenu->isVisible(); }));
  QTest::mouseClick(w.ArchiveContentTreePopupMenu, Qt::LeftButton, {},
                    w.ArchiveContentTreePopupMenu->actionGeometry(w.Select1).center());
  EXPECT_EQ(deeper->data(0, Qt::UserRole + 1).toInt(), 1);
  QTreeWidgetItem* sub = ContentsNode(w, "sub");
  ASSERT_TRUE(sub);
  w.ArchiveContentTreeview->setCurrentItem(sub);
  RestoreSectionGallery().Shoot("Contents", "restore_contents_unavailable.png", "Checked and unavailable files of an incremental archive", &w);

  const fs::path out = EmptyFolder("out");
  RestoreTo(w, picker, out);
  const QStringList log = LogLines(w);
  EXPECT_TRUE(log.filter("Currently unavailable: ").size() >= 1) << log.join("\n").toStdString();
  const QString name = QString::fromStdString(fullRow.FileName);
  const QString byID = "ID=" + QString::fromStdString(ArchiveIDToStr(full)).toUpper();
  EXPECT_TRUE(log.contains("WARNING: One or more archives are currently unavailable."));
  EXPECT_TRUE(log.contains(name) || log.contains(byID)) << log.join("\n").toStdString();
  EXPECT_TRUE(log.last().startsWith("Restore operation has been completed. ")) << log.last().toStdString();
  EXPECT_EQ(ReadFile(out / "sub" / "new file.txt"), "added later\n");
  EXPECT_FALSE(std::filesystem::exists(out / "sub" / "deeper" / "big file.bin"));
  {
    const auto [done, total] = RestoredBytes(w);
    EXPECT_LE(done, total) << w.RestoreBytesLabel->text().toStdString();
  }
  RestoreSectionGallery().Shoot("Restore run", "restore_run_warning.png", "A finished restore that misses an archive", &w);
}

// A file the backup could not read was never stored, whether the archive was registered with
// it marked or, by an older server, as stored with an MD5 of zeros: the archive's contents show
// it "Unavailable" and unchecked, it cannot be checked, the search does not find it, and a
// restore of the archive names it as not stored in any archive without asking for an archive
// that is there.
TEST_F(RestoreSection, a_file_the_backup_could_not_read_is_unavailable_unfound_and_named_by_the_restore) {
  if (!FileModesCanHold()) GTEST_SKIP() << "file modes cannot be made to hold for this test";
  StartWithAccount("dora");
  const TKelvaraArchiveID id = BackupLeavingTheSecretOut("left out");
  ASSERT_NE(id.Sequence, 0);
  ASSERT_NO_FATAL_FAILURE(EnterRestoreSection());
  TKvbClientMainForm& w = f.Window();
  struct Registration {
    const char* what;
    const char* update;  // of the index, as that server left it
    const char* shot;
  };
  for (const Registration& r :
       {Registration{"marked", nullptr, "restore_run_never_stored.png"},
        Registration{"stored with an MD5 of zeros", "update fileitems set status=0 where filename='secret.txt'",
                     "restore_run_never_stored_older.png"}}) {
    SCOPED_TRACE(r.what);
    if (r.update) {
      TKelvaraStorageDatabase db(f.Server().Home() / "storage");
      db.OpenUserIndex("dora");
      db.Index().ExecSQL(r.update);
    }
    OpenArchive(w, ArchiveNode(w, "left out", id.Sequence));
    ExpectUnavailableRow(w, "sub", "secret.txt");
    if (!r.update)
      RestoreSectionGallery().Shoot("Contents", "restore_contents_never_stored.png",
                                    "A file the backup could not read, unavailable in the contents", &w);
    Click(w.AlphaGfxButton9);  // "< Back"
    ASSERT_TRUE(WaitForArchiveList(w));

    w.TabbedHeader1->SetActivePage(1);
    ASSERT_TRUE(w.SearchPageActive());
    ASSERT_TRUE(Search(w, "secret"));
    EXPECT_EQ(w.FileSearchListview->topLevelItemCount(), 0);
    ASSERT_TRUE(Search(w, "kept"));
    ASSERT_EQ(w.FileSearchListview->topLevelItemCount(), 1);
    EXPECT_TRUE(w.FileSearchListview->topLevelItem(0)->text(0).endsWith("kept.txt"));
    w.TabbedHeader1->SetActivePage(0);

    OpenArchive(w, ArchiveNode(w, "left out", id.Sequence));
    const fs::path out = EmptyFolder(r.update ? "out older" : "out");
    RestoreTo(w, picker, out);
    const QStringList log = LogLines(w);
    const std::string text = log.join("\n").toStdString();
    EXPECT_EQ(log.filter(QRegularExpression("^Not stored in any archive: .*/sub/secret\\.txt$")).size(), 1) << text;
    EXPECT_FALSE(log.join("\n").contains("archives need to be available")) << text;
    EXPECT_FALSE(log.join("\n").contains("WARNING: One or more archives")) << text;
    EXPECT_EQ(log.last(), "Restore operation has been completed. 1 files restored.") << text;
    EXPECT_EQ(ReadFile(out / "kept.txt"), "kept\n");
    EXPECT_FALSE(fs::exists(out / "sub" / "secret.txt"));
    // What no archive holds is not among the bytes to restore.
    const auto [done, total] = RestoredBytes(w);
    EXPECT_EQ(done, total) << w.RestoreBytesLabel->text().toStdString();
    EXPECT_EQ(w.RestoreProgressLabel->text(), "100 percent complete.");
    RestoreSectionGallery().Shoot("Restore run", r.shot, std::string("A restore of a file never stored, ") + r.what, &w);
    Click(w.AlphaGfxButton5);
    ASSERT_TRUE(WaitForArchiveList(w));
  }
}

// A restore names each file it did not write and counts only those it wrote. Here a file of an
// archive that an older server registered without its data (its row says stored, its MD5 is
// zeros) is not stored in any archive, and a file whose name in a damaged index leads out of
// its folder cannot be written; the summary counts the one file written and drops
// "successfully".
TEST_F(RestoreSection, a_restore_names_each_file_it_did_not_write_and_counts_only_those_it_wrote) {
  if (!FileModesCanHold()) GTEST_SKIP() << "file modes cannot be made to hold for this test";
  StartWithAccount("frank");
  fs::create_directories(src / "sub");
  WriteFile(src / "sub" / "astray.txt", "astray\n");
  const TKelvaraArchiveID id = BackupLeavingTheSecretOut("older");
  ASSERT_NE(id.Sequence, 0);
  {
    TKelvaraStorageDatabase db(f.Server().Home() / "storage");
    db.OpenUserIndex("frank");
    db.Index().ExecSQL("update fileitems set status=0 where filename='secret.txt'");
    db.Index().ExecSQL("update fileitems set relpath='../' where filename='astray.txt'");
  }
  ASSERT_NO_FATAL_FAILURE(EnterRestoreSection());
  TKvbClientMainForm& w = f.Window();
  OpenArchive(w, ArchiveNode(w, "older", id.Sequence));
  const fs::path out = EmptyFolder("out");
  RestoreTo(w, picker, out);
  const QStringList log = LogLines(w);
  const std::string text = log.join("\n").toStdString();
  EXPECT_EQ(log.filter(QRegularExpression("^Not stored in any archive: .*/sub/secret\\.txt$")).size(), 1) << text;
  EXPECT_EQ(log.filter(QRegularExpression("^WARNING: \".*/astray\\.txt\" could not be written\\.$")).size(), 1) << text;
  EXPECT_EQ(log.last(), "Restore operation has been completed. 1 files restored.") << text;
  EXPECT_FALSE(log.join("\n").contains("successfully. ")) << text;
  EXPECT_EQ(ReadFile(out / "kept.txt"), "kept\n");
  EXPECT_FALSE(fs::exists(out / "sub" / "secret.txt"));
  EXPECT_FALSE(fs::exists(dir / "astray.txt"));
  RestoreSectionGallery().Shoot("Restore run", "restore_run_not_written.png",
                                "A finished restore that could not write two of its files", &w);
}

// How a restore that a file it could not write stopped tells its end: the page's run log and its
// progress, read once the run is over.
struct TStoppedRestore {
  QStringList Log;
  int Restored = -1;     // from "N files restored."
  int NotRestored = -1;  // from "N files not restored."
  std::pair<int64_t, int64_t> Bytes;
  int64_t BarPosition = 0, BarMax = 0;
  QString Percent;
};

TStoppedRestore ReadStoppedRestore(TKvbClientMainForm& w) {
  TStoppedRestore r;
  r.Log = LogLines(w);
  for (const QString& line : r.Log) {
    const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("^(\\d+) files (not )?restored\\.$")).match(line);
    if (m.hasMatch()) (m.captured(2).isEmpty() ? r.Restored : r.NotRestored) = m.captured(1).toInt();
  }
  r.Bytes = RestoredBytes(w);
  r.BarPosition = w.RestoreProgressbar->Position();
  r.BarMax = w.RestoreProgressbar->Max();
  r.Percent = w.RestoreProgressLabel->text();
  return r;
}

// The files of a folder, below it, that a restore put in place (not its own temporary files).
int FilesIn(const fs::path& Folder) {
  int n = 0;
  for (const auto& e : fs::recursive_directory_iterator(Folder))
    if (e.is_regular_file() && !IsRestoreTemporaryName(e.path().filename().string())) ++n;
  return n;
}

// A restore stopped by a file it could not write says what it did and why, never that it was
// aborted: the file and the system's reason, how many files it put in place (as many as the
// folder holds) and how many of the selection it did not, and a progress bar and byte count
// that stop where writing stopped. Once onto a disk that fills (the tests' stand-in for a full
// disk, in a child: see the test below), once where a plain file stands in the place of a
// folder the restore needs.
struct TStopCase {
  const char* What;
  const char* Reason;
  int Files;       // selected
  int AtLeastNot;  // files that cannot have been restored
};

void ExpectRestoreStoppedSayingWhy(TKvbClientMainForm& w, const fs::path& Out, const TStopCase& c) {
  const TStoppedRestore r = ReadStoppedRestore(w);
  const std::string text = r.Log.join("\n").toStdString();
  EXPECT_EQ(r.Log.filter(QRegularExpression(QStringLiteral("^Critical file write error for \".*\": ") +
                                            QRegularExpression::escape(QString::fromLatin1(c.Reason)) + "\\.$"))
                .size(),
            1)
      << text;
  EXPECT_TRUE(r.Log.contains(QStringLiteral("Restore operation failed: ") + QString::fromLatin1(kRestoreWriteFailedText))) << text;
  EXPECT_FALSE(QString::fromStdString(text).contains(QStringLiteral("abort"), Qt::CaseInsensitive)) << text;
  EXPECT_EQ(r.Restored, FilesIn(Out)) << text;
  EXPECT_EQ(r.Restored + r.NotRestored, c.Files) << text;
  EXPECT_GE(r.NotRestored, c.AtLeastNot) << text;
  // "N files restored." and "N files not restored." end the log.
  ASSERT_GE(r.Log.size(), 2);
  EXPECT_EQ(r.Log.last(), QStringLiteral("%1 files not restored.").arg(r.NotRestored)) << text;
  EXPECT_LT(r.Bytes.first, r.Bytes.second);
  EXPECT_LT(r.BarPosition, r.BarMax);
  EXPECT_NE(r.Percent, QStringLiteral("100 percent complete.")) << r.Percent.toStdString();
}

TKvbClientMainForm& RestoreSection::RestoreOntoTheFillingDisk(const std::string& Title, const TKelvaraArchiveID& Id,
                                                              const TStopCase& Case) {
  EXPECT_NO_FATAL_FAILURE(EnterRestoreSection());
  TKvbClientMainForm& w = f.Window();
  OpenArchive(w, ArchiveNode(w, QString::fromStdString(Title), Id.Sequence));
  const fs::path out(std::getenv("KELVARA_TEST_FULL_DISK_FOLDER"));
  RestoreTo(w, picker, out);
  ExpectRestoreStoppedSayingWhy(w, out, Case);
  return w;
}

// In the child of the test below, whose restore target is a disk that takes 250,000 bytes (the
// test's full-disk stand-in is preloaded into this process): four files of 100,000 bytes, written
// one after the other, the third runs into the full disk. Two are in place, the byte count
// stops at their 200,000 bytes.
TEST_F(RestoreSection, a_restore_onto_a_disk_that_fills_says_what_it_wrote_and_why_it_stopped_child) {
  const char* disk = std::getenv("KELVARA_TEST_FULL_DISK_FOLDER");
  if (ScreenOfSizedChild().isEmpty() || disk == nullptr) GTEST_SKIP() << "runs in the child of the full disk test";
  StartWithAccount("gwen");
  fs::create_directories(src);
  for (const char* name : {"a.bin", "b.bin", "c.bin", "d.bin"}) WriteFile(src / name, std::string(100000, name[0]));
  const TKelvaraArchiveID id = Backup("filling", bmFull);
  ASSERT_NE(id.Sequence, 0);
  TKvbClientMainForm& w = RestoreOntoTheFillingDisk("filling", id, {"a disk that fills", "No space left on device", 4, 2});
  const TStoppedRestore r = ReadStoppedRestore(w);
  EXPECT_EQ(r.Restored, 2) << r.Log.join("\n").toStdString();
  EXPECT_EQ(r.Bytes, std::make_pair(int64_t{200000}, int64_t{400000}));
  EXPECT_EQ(r.Percent, QStringLiteral("50 percent complete."));
  RestoreSectionGallery().Shoot("Restore run", "restore_run_disk_full.png",
                                "A restore stopped by a disk that ran full", &w);
}

TEST(RestoreSectionScreens, a_restore_onto_a_disk_that_fills_says_what_it_wrote_and_why_it_stopped) {
  TempDir disk;
  // The files are written one at a time, so that which of them meet the full disk is known.
  steps::RunOnAFillingDisk(disk.path(), 250000,
                           "RestoreSection.a_restore_onto_a_disk_that_fills_says_what_it_wrote_and_why_it_stopped_child",
                           {{"KELVARA_RESTORE_THREADS", "1"}});
}

// In the child of the test below, whose restore target is a disk that takes 1,300,000 bytes,
// with the server's limit of 512 KB/s: a file of 4 MB, sent in blocks of 512 KB, runs into the
// full disk in its third block. The restore ends at the next block, received while the write
// failed, instead of taking the rest of the file at the limit: four blocks come in all. It
// says why, as a restore stopped by a failed write does, and "&OK" leads back to the archive
// list of the same session, which opens the archive again.
TEST_F(RestoreSection, a_restore_whose_write_fails_ends_at_the_next_block_and_keeps_the_session_child) {
  const char* disk = std::getenv("KELVARA_TEST_FULL_DISK_FOLDER");
  if (ScreenOfSizedChild().isEmpty() || disk == nullptr) GTEST_SKIP() << "runs in the child of the full disk test";
  constexpr int64_t kBlock = 524288;
  StartWithAccount("ivan");
  fs::create_directories(src);
  WriteFile(src / "big.bin", IncompressibleBytes(8 * kBlock, 9));
  const auto job = FolderJob(src, "limited", 0, btNormal, bmFull);
  std::string error;
  const TKelvaraArchiveID id = BackupToServer(f.Server().Port(), user, "pw", *job, &error);
  ASSERT_NE(id.Sequence, 0) << error;
  // The server reads its settings when it starts.
  f.Server().WithConfig([](TKelvaraConfigDatabase& db) { db.SetBandwidthLimit("512 kbps"); });
  ASSERT_EQ(f.Server().Stop(), 0);
  f.Server().StartKeepingPort();
  TKvbClientMainForm& w =
      RestoreOntoTheFillingDisk("limited", id, {"a disk that fills, at the limit", "No space left on device", 1, 1});
  int64_t received = -1;
  if (TKelvaraBackupStatistics* stats = w.KelvaraCSClient1().SessionStatistics()) {
    stats->Lock();
    received = stats->BytesReceived;
    stats->Unlock();
  }
  EXPECT_EQ(received, 4 * kBlock) << "blocks 1 to 3 up to the failed write, and the one that came meanwhile";
  RestoreSectionGallery().Shoot("Restore run", std::string("restore_run_disk_full_at_the_limit_") +
                                                   (RestoreWorkerCount() == 0 ? "one_thread" : "threads") + ".png",
                                "A restore at the server's limit stopped by a disk that ran full", &w);
  Click(w.AlphaGfxButton5);  // "&OK"
  ASSERT_TRUE(WaitForArchiveList(w));
  EXPECT_TRUE(w.KelvaraCSClient1().HasSession());
  OpenArchive(w, ArchiveNode(w, "limited", id.Sequence));
  EXPECT_GE(w.ArchiveContentListview->topLevelItemCount(), 1);
}

TEST(RestoreSectionScreens, a_restore_whose_write_fails_ends_at_the_next_block_and_keeps_the_session) {
  // On the session's thread, and on the restore's worker threads.
  for (const char* threads : {"1", ""}) {
    SCOPED_TRACE(*threads ? "one thread" : "worker threads");
    TempDir disk;
    steps::RunOnAFillingDisk(disk.path(), 1300000,
                             "RestoreSection.a_restore_whose_write_fails_ends_at_the_next_block_and_keeps_the_session_child",
                             {{"KELVARA_RESTORE_THREADS", threads}});
  }
}

// A plain file where the restore needs the folder "sub": none of its files can be written ("Not
// a directory"); the restore stops at the first of them.
TEST_F(RestoreSection, a_restore_that_finds_a_file_where_it_needs_a_folder_says_what_it_wrote_and_why_it_stopped) {
  StartWithAccount("hugo");
  fs::create_directories(src / "sub");
  WriteFile(src / "kept.txt", std::string(50000, 'k'));
  WriteFile(src / "sub" / "a.txt", std::string(50000, 'a'));
  WriteFile(src / "sub" / "b.txt", std::string(50000, 'b'));
  const TKelvaraArchiveID id = Backup("blocked", bmFull);
  ASSERT_NE(id.Sequence, 0);
  const fs::path out = EmptyFolder("out");
  WriteFile(out / "sub", "in the way\n");
  ASSERT_NO_FATAL_FAILURE(EnterRestoreSection());
  TKvbClientMainForm& w = f.Window();
  OpenArchive(w, ArchiveNode(w, "blocked", id.Sequence));
  RestoreTo(w, picker, out);
  EXPECT_EQ(ReadFile(out / "sub"), "in the way\n");
  fs::remove(out / "sub");  // the user's file counts for none restored
  ExpectRestoreStoppedSayingWhy(w, out, {"a file where a folder is needed", "Not a directory", 3, 2});
  RestoreSectionGallery().Shoot("Restore run", "restore_run_file_in_the_way.png",
                                "A restore stopped by a file where it needed a folder", &w);
}

TEST_F(RestoreSection, a_multiple_delete_takes_the_group_along_and_works_again_after_a_failed_one) {
  StartWithAccount("dave");
  std::filesystem::create_directories(src);
  WriteFile(src / "a.txt", "a\n");
  std::vector<TKelvaraArchiveID> multi, other;
  for (int i = 0; i < 2; ++i) multi.push_back(Backup("multi", bmFull));
  for (int i = 0; i < 3; ++i) other.push_back(Backup("other", bmFull));
  ASSERT_NO_FATAL_FAILURE(EnterRestoreSection());
  TKvbClientMainForm& w = f.Window();
  ASSERT_EQ(GroupNode(w, "multi")->childCount(), 2);
  ASSERT_EQ(GroupNode(w, "other")->childCount(), 3);

  // Another session removes an archive the list still shows.
  {
    // The administrator's session, acting for the account.
    f.SetAdministratorPassword("admin-pw");
    TEngineSession s(f.Server().Port());
    ASSERT_TRUE(s.Login("administrator", "admin-pw"));
    bool impersonated = false;
    bool deleted = false;
    s.Client->OnAdminImpersonatedUser = [&](TKelvaraCSClient&) { impersonated = true; };
    s.Client->OnArchiveDeleteSuccess = [&](TKelvaraCSClient&) { deleted = true; };
    s.Client->Impersonate("dave");
    ASSERT_TRUE(Fixture::WaitFor([&] { return impersonated; }));
    s.Client->DeleteArchive(other[0]);
    ASSERT_TRUE(Fixture::WaitFor([&] { return deleted; }));
  }
  {
    TMessageBoxAnswerer boxes({"Yes", "OK"});
    ClickNode(w, ArchiveNode(w, "other", other[0].Sequence));
    ClickNode(w, ArchiveNode(w, "other", other[1].Sequence), Qt::ControlModifier);
    ASSERT_EQ(w.StoredArchivesTreeview->selectedItems().size(), 2);
    EXPECT_FALSE(w.OpenArchiveButton->isEnabled());
    ChooseFromArchiveMenu(w, ArchiveNode(w, "other", other[1].Sequence), w.DeleteArchive1);
    ASSERT_TRUE(boxes.WaitForBoxes(2));
    EXPECT_TRUE(boxes.Seen()[0].Text.startsWith("You have selected 2 archives for deletion, do you want to proceed?"));
    EXPECT_EQ(boxes.Seen()[1].Text, "Could not delete the selected archive.");
    EXPECT_FALSE(w.DeleteWaitForm);
    ASSERT_TRUE(WaitForArchiveList(w));
  }
  // A group node in the selection: selecting across groups keeps only the siblings.
  ClickNode(w, ArchiveNode(w, "multi", multi[0].Sequence));
  ClickNode(w, GroupNode(w, "other"), Qt::ControlModifier);
  EXPECT_EQ(w.StoredArchivesTreeview->selectedItems().size(), 1);
  {
    TMessageBoxAnswerer boxes({"Yes", "OK"});
    // The wait dialog as it stands when the first delete has come back.
    bool shot = false;
    TKelvaraCSClientEvent handler = w.KelvaraCSClient1().OnArchiveDeleteSuccess;
    w.KelvaraCSClient1().OnArchiveDeleteSuccess = [&](TKelvaraCSClient& Sender) {
      if (!shot && w.DeleteWaitForm) {
        shot = true;
        RestoreSectionGallery().Shoot("Delete", "restore_delete_wait.png", "The wait dialog of a multiple delete", w.DeleteWaitForm.data());
      }
      handler(Sender);
    };
    ClickNode(w, ArchiveNode(w, "multi", multi[0].Sequence));
    ClickNode(w, ArchiveNode(w, "multi", multi[1].Sequence), Qt::ControlModifier);
    ChooseFromArchiveMenu(w, ArchiveNode(w, "multi", multi[1].Sequence), w.DeleteArchive1);
    ASSERT_TRUE(boxes.WaitForBoxes(2));
    EXPECT_EQ(boxes.Seen()[1].Text, "All selected archives have been deleted successfully.");
    EXPECT_FALSE(GroupNode(w, "multi")) << "the last archive of a group takes the group along";
    EXPECT_FALSE(w.DeleteWaitForm);
    EXPECT_TRUE(shot);
    w.KelvaraCSClient1().OnArchiveDeleteSuccess = handler;
    ASSERT_TRUE(WaitForArchiveList(w));
  }
}

TEST_F(RestoreSection, restore_selected_file_writes_it_under_the_chosen_name_without_a_question) {
  StartWithAccount("erin");
  MakeRestoreTree(src, 50000);
  Backup("single", bmFull);
  ASSERT_NO_FATAL_FAILURE(EnterRestoreSection());
  TKvbClientMainForm& w = f.Window();
  w.TabbedHeader1->SetActivePage(1);
  ASSERT_TRUE(Search(w, "16k-plus"));
  ASSERT_EQ(w.FileSearchListview->topLevelItemCount(), 1);
  QTreeWidgetItem* hit = w.FileSearchListview->topLevelItem(0);
  w.FileSearchListview->setCurrentItem(hit);
  EXPECT_TRUE(w.OpenArcButton->isEnabled());
  const auto chosen = dir / "saved" / "copy.bin";
  std::filesystem::create_directories(chosen.parent_path());
  WriteFile(chosen, "an older copy");
  picker.Answer(chosen.string());
  bool asked = false;
  WhenModal<TOverwriteForm>([&](TOverwriteForm* Form) {
    asked = true;
    Form->AbortButton->click();
  });
  ContextMenuOn(w.FileSearchListview->viewport(), w.FileSearchListview->visualItemRect(hit).center());
  ASSERT_TRUE(Fixture::WaitFor([&] { return w.ArchivePopupMenu->isVisible(); }));
  ASSERT_TRUE(w.RestoreSelectedFile1->isEnabled());
  QTest::mouseClick(w.ArchivePopupMenu, Qt::LeftButton, {}, w.ArchivePopupMenu->actionGeometry(w.RestoreSelectedFile1).center());
  ASSERT_TRUE(Fixture::WaitFor([&] { return Page(w) == MainPageRunRestore && w.AlphaGfxButton5->isVisible(); }, 120000));
  EXPECT_FALSE(asked);
  EXPECT_EQ(ReadFile(chosen), ReadFile(src / "sub" / "16k-plus.bin"));
  ASSERT_EQ(picker.Requests().size(), 1u);
  EXPECT_EQ(picker.Requests()[0].Kind, TPickKind::SaveFile);
  EXPECT_TRUE(picker.Requests()[0].Start.endsWith("/src/sub/16k-plus.bin")) << picker.Requests()[0].Start.toStdString();
  EXPECT_EQ(w.FileSearchListview->topLevelItemCount(), 1);
  Click(w.AlphaGfxButton5);
  EXPECT_EQ(Page(w), MainPageRestore);
}

TEST_F(RestoreSection, no_road_into_a_restore_is_open_to_an_account_of_type_1) {
  StartWithAccount("frank", 1);
  std::filesystem::create_directories(src);
  WriteFile(src / "a.txt", "a\n");
  const TKelvaraArchiveID id = Backup("limited", bmFull);
  ASSERT_NO_FATAL_FAILURE(EnterRestoreSection());
  TKvbClientMainForm& w = f.Window();
  TMessageBoxAnswerer boxes({"OK", "OK", "OK", "OK"});
  ClickNode(w, ArchiveNode(w, "limited", id.Sequence));
  Click(w.OpenArchiveButton);
  ChooseFromArchiveMenu(w, ArchiveNode(w, "limited", id.Sequence), w.Buildselfextractingarchive1);
  ASSERT_TRUE(boxes.WaitForBoxes(2));
  w.TabbedHeader1->SetActivePage(1);
  ASSERT_TRUE(Search(w, ""));
  QTreeWidgetItem* hit = nullptr;
  for (int i = 0; i < w.FileSearchListview->topLevelItemCount(); ++i)
    if (w.FileSearchListview->topLevelItem(i)->text(0).endsWith("a.txt")) hit = w.FileSearchListview->topLevelItem(i);
  ASSERT_TRUE(hit);
  w.FileSearchListview->setCurrentItem(hit);
  Click(w.OpenArcButton);
  ContextMenuOn(w.FileSearchListview->viewport(), w.FileSearchListview->visualItemRect(hit).center());
  ASSERT_TRUE(Fixture::WaitFor([&] { return w.ArchivePopupMenu->isVisible(); }));
  QTest::mouseClick(w.ArchivePopupMenu, Qt::LeftButton, {}, w.ArchivePopupMenu->actionGeometry(w.RestoreSelectedFile1).center());
  ASSERT_TRUE(boxes.WaitForBoxes(4));
  for (const TSeenMessageBox& box : boxes.Seen()) {
    EXPECT_EQ(box.Caption, "Error");
    EXPECT_EQ(box.Text, "Restore not allowed.\n\nThis account does not have the sufficient rights to start a restore "
                        "operation, please contact your system administrator if you want to have a backup restored.");
    EXPECT_EQ(box.Icon, QMessageBox::Warning);
  }
  EXPECT_EQ(Page(w), MainPageRestore);
}

TEST_F(RestoreSection, a_folder_written_on_windows_needs_another_folder_before_the_restore_starts) {
  StartWithAccount("gina");
  const std::vector<uint8_t> report = {'q', 'u', 'a', 'r', 't', 'e', 'r', '\n'};
  {
    TScriptedClient upload(f.Server().Port(), "gina", "pw");
    upload.FolderPath = "C:\\Users\\gina\\docs\\";
    const TClientOutcome outcome = upload.Run([&](TScriptedClient& c) { c.Backup("windows", false, {{"report.txt", report}}); });
    ASSERT_TRUE(outcome.done) << outcome.message;
  }
  ASSERT_NO_FATAL_FAILURE(EnterRestoreSection());
  TKvbClientMainForm& w = f.Window();
  QTreeWidgetItem* group = GroupNode(w, "windows");
  ASSERT_TRUE(group && group->childCount() == 1);
  OpenArchive(w, group->child(0));
  EXPECT_EQ(w.ArchiveContentTreeview->topLevelItem(0)->text(0), "C:\\Users\\gina\\docs\\");
  Click(w.AlphaGfxButton6);
  ASSERT_EQ(Page(w), MainPageRestoreFolders);
  QTreeWidgetItem* row = w.FolderListview->topLevelItem(0);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->text(1), "(Original folder not found)");
  EXPECT_EQ(w.FolderSelectedFilesLabel->text(), "8 Bytes in 1 files.");
  RestoreSectionGallery().Shoot("Restore folders", "restore_folders_not_found.png", "The folder page with a folder written on Windows", &w);
  {
    TMessageBoxAnswerer boxes({"OK"});
    Click(w.AlphaGfxButton12);
    ASSERT_TRUE(boxes.WaitForBoxes(1));
    EXPECT_EQ(boxes.Last().Text, "Please select a different destination folder for \"C:\\Users\\gina\\docs\\\" before "
                                 "continuing. The original folder is no longer available.");
    EXPECT_EQ(Page(w), MainPageRestoreFolders);
  }
  const fs::path out = EmptyFolder("out");
  w.FolderListview->setCurrentItem(row);
  picker.Answer(out.string());
  Click(w.AlphaGfxButton10);
  // A folder not found is no start folder: the dialog opens in the home folder.
  EXPECT_EQ(picker.Requests().back().Start.toStdString(), f.Home().Home().string());
  Click(w.AlphaGfxButton12);
  ASSERT_EQ(Page(w), MainPageRunRestore);
  // "&Abort" carries the icon of the backup run's "&Abort".
  EXPECT_NE(w.AlphaGfxButton7->IconsNormal(), nullptr);
  EXPECT_EQ(w.AlphaGfxButton7->IconsNormal(), w.BackupStateButton->IconsNormal());
  EXPECT_EQ(w.AlphaGfxButton7->IconsDisabled(), w.BackupStateButton->IconsDisabled());
  EXPECT_EQ(w.AlphaGfxButton7->IconIndex(), TKvbClientMainForm::kAbortIcon);
  RestoreSectionGallery().Shoot("Restore run", "restore_run_running.png", "The restore run while it runs", &w);
  ASSERT_TRUE(Fixture::WaitFor([&] { return w.AlphaGfxButton5->isVisible(); }, 120000));
  EXPECT_EQ(ReadFile(out / "report.txt"), std::string(report.begin(), report.end()));
  EXPECT_TRUE(LogLines(w).last().startsWith("Restore operation has been completed successfully. 1 files restored."))
      << w.RestoreLogMemo->toPlainText().toStdString();
}


std::vector<int32_t> Sequences(QTreeWidgetItem* Group) {
  std::vector<int32_t> list;
  for (int i = 0; i < Group->childCount(); ++i) list.push_back(TKvbClientMainForm::ArchiveOfNode(Group->child(i))->ArchiveID.Sequence);
  return list;
}

void ChooseDateFilter(TKvbClientMainForm& w, int Item) {
  w.DateRangeComboBox->setCurrentIndex(Item);
  emit w.DateRangeComboBox->activated(Item);
}

// The mask typed into the shared filter dialog once it shows.
void AnswerMask(const QString& Mask) {
  WhenModal<TFileFilterSelectForm>([Mask](TFileFilterSelectForm* Form) {
    Form->Edit1->setText(Mask);
    Form->OKButton->click();
  });
}

void ChooseFromListMenu(TKvbClientMainForm& w, QAction* Item) {
  ContextMenuOn(w.ArchiveContentListview->viewport(), QPoint(40, 10));
  ASSERT_TRUE(Fixture::WaitFor([&] { return w.ArchiveContentListPopupMenu->isVisible(); }));
  QTest::mouseClick(w.ArchiveContentListPopupMenu, Qt::LeftButton, {},
                    w.ArchiveContentListPopupMenu->actionGeometry(Item).center());
}

void ChooseFromTreeMenu(TKvbClientMainForm& w, QTreeWidgetItem* Node, QAction* Item) {
  const QRect r = w.ArchiveContentTreeview->visualItemRect(Node);
  QTest::mouseRelease(w.ArchiveContentTreeview->viewport(), Qt::RightButton, {}, r.center());
  ASSERT_TRUE(Fixture::WaitFor([&] { return w.ArchiveContentTreePopupMenu->isVisible(); }));
  QTest::mouseClick(w.ArchiveContentTreePopupMenu, Qt::LeftButton, {},
                    w.ArchiveContentTreePopupMenu->actionGeometry(Item).center());
}

TEST_F(RestoreSection, date_filter_sorting_comment_properties_recent_searches_keys_and_masks) {
  StartWithAccount("hank");
  std::filesystem::create_directories(src / "Docs" / "Sub");
  WriteFile(src / "x.txt", "x\n");
  WriteFile(src / "Docs" / "a.txt", "a\n");
  WriteFile(src / "Docs" / "b.log", "b\n");
  WriteFile(src / "Docs" / "Sub" / "c.txt", "c\n");
  const std::string longName = std::string(110, 'L') + "0123456789";
  const TKelvaraArchiveID longID = Backup(longName, bmFull);
  const TKelvaraArchiveID beta1 = Backup("beta", bmFull);
  const TKelvaraArchiveID beta2 = Backup("beta", bmFull);
  {
    platform::TRegistry reg(platform::HKEY_CURRENT_USER);
    ASSERT_TRUE(reg.OpenKey(kClientSettingsKey, true));
    for (int i = 15; i <= 20; ++i) reg.WriteString("recentsearch" + std::to_string(i), "stale");
  }
  ASSERT_NO_FATAL_FAILURE(EnterRestoreSection());
  TKvbClientMainForm& w = f.Window();
  QStringList items;
  for (int i = 0; i < w.DateRangeComboBox->count(); ++i) items << w.DateRangeComboBox->itemText(i);
  EXPECT_EQ(items, QStringList({"All Backups", "Backups created in this time frame...", "Backups created during the last 30 days",
                                "Backups created during the last 7 days", "Backups created since yesterday",
                                "Backups created today"}));
  // Each item shows its picture of the button strip (15, 40, 19, 18, 17, 16).
  for (int i = 0; i < w.DateRangeComboBox->count(); ++i) EXPECT_FALSE(w.DateRangeComboBox->itemIcon(i).isNull()) << i;
  w.DateRangeComboBox->showPopup();
  QApplication::processEvents();
  RestoreSectionGallery().Shoot("Archive list", "restore_date_filters.png", "The date filter box open, each item with its picture",
                  w.DateRangeComboBox->view()->window());
  w.DateRangeComboBox->hidePopup();
  for (int item : {0, 3, 4, 5}) {
    ChooseDateFilter(w, item);
    ASSERT_TRUE(WaitForArchiveList(w));
    EXPECT_EQ(w.StoredArchivesTreeview->topLevelItemCount(), 2) << item;
    EXPECT_FALSE(w.ArcFilterPanel->isVisible());
  }
  // The time frame row: it opens on the last 30 days and lists what they hold.
  const QDate today = QDate::currentDate();
  EXPECT_EQ(w.ArcFilterDateTimePicker1->date(), today.addDays(-30));
  EXPECT_EQ(w.ArcFilterDateTimePicker2->date(), today);
  ChooseDateFilter(w, 1);
  ASSERT_TRUE(WaitForArchiveList(w));
  EXPECT_TRUE(w.ArcFilterPanel->isVisible());
  Click(w.ArcFilterButton);
  ASSERT_TRUE(WaitForArchiveList(w));
  EXPECT_EQ(w.StoredArchivesTreeview->topLevelItemCount(), 2) << "the preset range holds today";
  // Today and today: the second date takes in its whole day.
  w.ArcFilterDateTimePicker1->setDate(today);
  w.ArcFilterDateTimePicker2->setDate(today);
  Click(w.ArcFilterButton);
  ASSERT_TRUE(WaitForArchiveList(w));
  EXPECT_EQ(w.StoredArchivesTreeview->topLevelItemCount(), 2) << "archives made today";
  EXPECT_NE(GroupNode(w, "beta"), nullptr);
  // A second date before the first is refused.
  w.ArcFilterDateTimePicker1->setDate(today.addDays(1));
  w.ArcFilterDateTimePicker2->setDate(today);
  {
    TMessageBoxAnswerer boxes({"OK"});
    Click(w.ArcFilterButton);
    ASSERT_TRUE(boxes.WaitForBoxes(1));
    EXPECT_EQ(boxes.Last().Text, "Invalid archive creation dates specified, the second date lies before the first, "
                                 "please correct your input and try again.");
  }
  w.ArcFilterDateTimePicker1->setDate(today.addDays(-2));
  w.ArcFilterDateTimePicker2->setDate(today.addDays(-1));
  Click(w.ArcFilterButton);
  ASSERT_TRUE(WaitForArchiveList(w));
  EXPECT_EQ(w.StoredArchivesTreeview->topLevelItemCount(), 0) << "nothing was made before today";
  w.ArcFilterDateTimePicker2->setDate(today.addDays(1));
  Click(w.ArcFilterButton);
  ASSERT_TRUE(WaitForArchiveList(w));
  ASSERT_EQ(w.StoredArchivesTreeview->topLevelItemCount(), 2);

  // Sorting by the header: groups by name, archives by the clicked column.
  QTreeWidgetItem* beta = GroupNode(w, "beta");
  ASSERT_TRUE(beta);
  EXPECT_EQ(Sequences(beta), (std::vector<int32_t>{beta1.Sequence, beta2.Sequence}));
  QTreeWidget* tree = w.StoredArchivesTreeview;
  EXPECT_EQ(SortImage(tree, 0), MiniIconPicture(kMiniIconSortAscending));
  ClickHeader(w.StoredArchivesHeader, 0);
  EXPECT_EQ(w.ArchiveSortTag, -1);
  EXPECT_EQ(SortImage(tree, 0), MiniIconPicture(kMiniIconSortDescending));
  EXPECT_FALSE(w.StoredArchivesHeader->isSortIndicatorShown());
  beta = GroupNode(w, "beta");
  EXPECT_EQ(Sequences(beta), (std::vector<int32_t>{beta2.Sequence, beta1.Sequence}));
  EXPECT_EQ(w.StoredArchivesTreeview->topLevelItem(0)->text(0), "beta");
  ClickHeader(w.StoredArchivesHeader, 1);
  EXPECT_EQ(w.ArchiveSortTag, 2);
  EXPECT_TRUE(SortImage(tree, 0).isNull()) << "only the clicked section shows an image";
  EXPECT_EQ(SortImage(tree, 1), MiniIconPicture(kMiniIconSortAscending));
  EXPECT_EQ(Sequences(beta), (std::vector<int32_t>{beta1.Sequence, beta2.Sequence}));

  // A comment, shown through the description icon.
  WhenModal<TShowBackupDescForm>([](TShowBackupDescForm* Form) {
    EXPECT_TRUE(Form->SaveButton->isVisible());
    EXPECT_EQ(Form->CloseButton->text(), "&Cancel");
    Form->BackupDescMemo->setPlainText("before the move");
    Form->SaveButton->click();
  });
  // The window is busy until the server has the comment (tabs and tree disabled); the test goes
  // on, as a user does, once that command has ended, not when nothing runs yet.
  ASSERT_TRUE(CarryOut(w, [&] { ChooseFromArchiveMenu(w, ArchiveNode(w, "beta", beta1.Sequence), w.SetComment1); }));
  EXPECT_EQ(TKvbClientMainForm::ArchiveOfNode(ArchiveNode(w, "beta", beta1.Sequence))->Description, "before the move");
  {
    TKelvaraStorageDatabase catalogue(f.Server().Home() / "storage");
    TKelvaraArchiveDescriptor row;
    ASSERT_TRUE(catalogue.GetArchive("hank", beta1, row));
    EXPECT_EQ(row.Description, "before the move");
  }
  RestoreSectionGallery().Shoot("Archive list", "restore_archives_filter.png", "Groups, a description icon and the time frame row", &w);
  QString shown;
  WhenModal<TShowBackupDescForm>([&](TShowBackupDescForm* Form) {
    shown = Form->BackupDescMemo->toPlainText();
    Form->CloseButton->click();
  });
  const QRect r = w.StoredArchivesTreeview->visualItemRect(ArchiveNode(w, "beta", beta1.Sequence));
  QTest::mouseClick(w.StoredArchivesTreeview->viewport(), Qt::LeftButton, {}, QPoint(25, r.center().y()));
  ASSERT_TRUE(Fixture::WaitFor([&] { return !shown.isEmpty(); }));
  EXPECT_EQ(shown, "before the move");

  // Properties.
  QString propertiesName;
  WhenModal<TArchiveInfoForm>([&](TArchiveInfoForm* Form) {
    propertiesName = Form->BackupNameLabel->text();
    Form->CloseButton->click();
  });
  ChooseFromArchiveMenu(w, ArchiveNode(w, "beta", beta2.Sequence), w.Properties2);
  ASSERT_TRUE(Fixture::WaitFor([&] { return !propertiesName.isEmpty(); }));
  EXPECT_EQ(propertiesName, "beta");

  // Fifteen searches: the fourteen last are kept, the newest on top.
  w.TabbedHeader1->SetActivePage(1);
  for (int i = 1; i <= 15; ++i) {
    ASSERT_TRUE(Search(w, QStringLiteral("q%1").arg(i)));
  }
  ASSERT_EQ(w.SearchExprComboBox->count(), 14);
  EXPECT_EQ(w.SearchExprComboBox->itemText(0), "q15");
  EXPECT_EQ(w.SearchExprComboBox->itemText(13), "q2");
  w.TabbedHeader1->SetActivePage(0);

  // The contents of the long-named archive.
  OpenArchive(w, ArchiveNode(w, QString::fromStdString(longName), longID.Sequence));
  EXPECT_EQ(w.ContentsTitleLabel->text().toStdString(), "Contents of backup \"" + longName.substr(0, 80) + "...\"");
  QTreeWidget* list = w.ArchiveContentListview;
  ASSERT_EQ(list->topLevelItemCount(), 2);
  EXPECT_EQ(list->topLevelItem(0)->text(0), "Docs") << "folders first";
  EXPECT_EQ(list->topLevelItem(0)->text(1), "<DIR>");
  EXPECT_EQ(w.ContentsSortTag, 0);
  EXPECT_EQ(SortImage(list, 0), FileIconPicture(kFileIconSortAscending)) << "the first column starts with image 4";
  ClickHeader(list->header(), 0);
  ClickHeader(list->header(), 0);
  EXPECT_EQ(w.ContentsSortTag, -1);
  EXPECT_EQ(SortImage(list, 0), FileIconPicture(kFileIconSortDescending));
  EXPECT_EQ(list->topLevelItem(0)->text(0), "Docs") << "folders first in either order";
  list->setFocus();
  QTest::keyClick(list, Qt::Key_Asterisk, Qt::KeypadModifier);
  EXPECT_EQ(list->topLevelItem(0)->checkState(0), Qt::Unchecked);
  EXPECT_EQ(list->topLevelItem(1)->checkState(0), Qt::Unchecked);
  list->setCurrentItem(list->topLevelItem(1));
  QTest::keyClick(list, Qt::Key_Plus);
  EXPECT_EQ(list->topLevelItem(1)->checkState(0), Qt::Checked);
  QTest::keyClick(list, Qt::Key_Minus);
  EXPECT_EQ(list->topLevelItem(1)->checkState(0), Qt::Unchecked);
  AnswerMask("*.TXT");
  ChooseFromListMenu(w, w.SelectbyFilter2);
  EXPECT_EQ(ListRow(w, "x.txt")->checkState(0), Qt::Checked);
  EXPECT_EQ(ListRow(w, "Docs")->checkState(0), Qt::Unchecked);

  // Folder masks in the tree.
  QTreeWidgetItem* top = w.ArchiveContentTreeview->topLevelItem(0);
  ChooseFromTreeMenu(w, top, w.UnselectAll1);
  AnswerMask("sub");
  ChooseFromTreeMenu(w, top, w.Selectbyfilter1);
  QTreeWidgetItem* subNode = ContentsNode(w, "Sub");
  ASSERT_TRUE(subNode);
  EXPECT_EQ(subNode->data(0, Qt::UserRole + 1).toInt(), 2);
  // A double click on a folder row selects its node.
  w.ArchiveContentTreeview->setCurrentItem(top);
  QTreeWidgetItem* docsRow = ListRow(w, "Docs");
  const QPoint docsAt(60, list->visualItemRect(docsRow).center().y());
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, docsAt);
  QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, docsAt);
  ASSERT_EQ(w.ArchiveContentTreeview->currentItem(), ContentsNode(w, "Docs"));
  EXPECT_EQ(ListRow(w, "a.txt")->checkState(0), Qt::Unchecked);
  w.ArchiveContentTreeview->setCurrentItem(subNode);
  EXPECT_EQ(ListRow(w, "c.txt")->checkState(0), Qt::Checked);

  f.CloseWindow();
  platform::TRegistry reg(platform::HKEY_CURRENT_USER);
  ASSERT_TRUE(reg.OpenKey(kClientSettingsKey, false));
  EXPECT_EQ(reg.ReadInteger("recentsearchcount"), 14);
  EXPECT_EQ(reg.ReadString("recentsearch1"), "q15");
  for (int i = 15; i <= 20; ++i) EXPECT_FALSE(reg.ValueExists("recentsearch" + std::to_string(i))) << i;
}

}  // namespace
}  // namespace kelvara::test
