// The views of the restore section that show the client component's lists (the archive tree,
// the search results, the archive's contents and its restore folders) while the session frees
// those lists: a refresh of the archive list, a search run again and the reading of an
// archive's contents, each once with the window open and once with the window closed while the
// session has taken the command up (so that the session frees the list inside the close). Every
// view, each holding rows, is painted again at every turn of the event loop meanwhile; the
// sanitizer build sees any read of a freed descriptor. The contents views point into the
// component's contents (their check marks are its descriptors' flags): every build sees that
// they still point into the live contents when the component clears them, hold no row once the
// window's handler has run, and point into the new contents once those are shown.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "client/app/AppTestSupport.h"
#include "client/app/ClientMainWindowFixture.h"
#include "client/app/MainWindowSteps.h"
#include "client/app/u_main.h"
#include "code/KelvaraTypes.h"
#include "controls/AlphaGraphicsButton.h"
#include "controls/ListViewEx.h"
#include "platform/Registry.h"

namespace kelvara::test {
namespace {

namespace fs = std::filesystem;

// What the wrapped events of the component saw.
struct TListClearings {
  int Archives = 0;             // the archive list was cleared ...
  int ArchiveRowsLeft = 0;      // ... and the tree still held rows after the window's handler
  int Contents = 0;             // the contents were cleared ...
  int ContentRowsLeft = 0;      // ... and a contents view still held rows after the handler
  int PaintsAfterClearing = 0;  // paints of the views after the first clearing
  int Paints = 0;               // paints of the views after the command was given
  int PaintsWhileBusy = 0;      // ... while the session ran it
  int ContentRowsAtClearing = 0;  // contents rows when the component cleared its contents ...
  int RowsOffAtClearing = 0;      // ... of which pointing anywhere but into them
};

// The rows of the contents views (list rows, the files of the tree's folder nodes, restore
// folder rows) that point anywhere but into the component's contents as they are now.
int RowsOffTheContents(TKvbClientMainForm& w) {
  const TKelvaraFilesAndFolders& contents = w.KelvaraCSClient1().ArchiveContents;
  std::set<const void*> live;
  for (int32_t i = 0; i < contents.Files.Count(); ++i) live.insert(contents.Files.GetItem(i));
  for (int32_t i = 0; i < contents.Folders.Count(); ++i) live.insert(contents.Folders.GetItem(i));
  int off = 0;
  for (int i = 0; i < w.ArchiveContentListview->topLevelItemCount(); ++i)
    off += live.count(TKvbClientMainForm::FileOfRow(w.ArchiveContentListview->topLevelItem(i))) == 0;
  for (QTreeWidgetItemIterator it(w.ArchiveContentTreeview); *it; ++it)
    if (const TTreeNodeFileItems* files = TKvbClientMainForm::FilesOfNode(*it))
      for (const TKelvaraArchiveFileDescriptor* f : files->Files) off += live.count(f) == 0;
  for (int i = 0; i < w.FolderListview->topLevelItemCount(); ++i) {
    const auto* folder = reinterpret_cast<const void*>(w.FolderListview->topLevelItem(i)->data(0, Qt::UserRole).value<quintptr>());
    off += live.count(folder) == 0;
  }
  return off;
}

int ContentRows(TKvbClientMainForm& w) {
  return w.ArchiveContentTreeview->topLevelItemCount() + w.ArchiveContentListview->topLevelItemCount() +
         w.FolderListview->topLevelItemCount();
}

// Waits for Done on this thread without running the event loop (the session's next event then
// waits for the loop), polling a state, up to a minute.
bool WaitWithoutEvents(const std::function<bool()>& Done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!Done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

enum class TCommand { RefreshArchives, SearchAgain, OpenContents };

struct TListCase {
  const char* What;
  TCommand Command;  // F5 in the archive list, "&Search" again, "Archive Contents >"
  bool Close;        // the window is closed while the session has taken the command up
};

TEST(EngineListViews, a_refresh_and_a_close_while_the_views_paint_leave_no_row_on_a_freed_list) {
  const TListCase cases[] = {
      {"a refresh of the archive list", TCommand::RefreshArchives, false},
      {"the window closed while the archive list is refreshed", TCommand::RefreshArchives, true},
      {"a search run again", TCommand::SearchAgain, false},
      {"the window closed while a search runs again", TCommand::SearchAgain, true},
      {"an archive's contents read again", TCommand::OpenContents, false},
      {"the window closed while an archive's contents are read", TCommand::OpenContents, true},
  };
  for (const TListCase& c : cases) {
    SCOPED_TRACE(c.What);
    TListClearings seen;
    TClientMainWindowFixture f;
    f.StartServer();
    f.AddAccount("vera", "vera-pw");
    {
      platform::TRegistry reg(platform::HKEY_CURRENT_USER);
      ASSERT_TRUE(reg.OpenKey(kClientSettingsKey, true));
      reg.WriteBool("NoJobWizard", true);
    }
    const fs::path data = f.Home().Home() / "data";
    fs::create_directories(data);
    for (const char* name : {"ledger.txt", "minutes.txt", "plan.txt"}) WriteFile(data / name, std::string("the ") + name);
    TKvbClientMainForm& w = f.OpenWindow();
    ASSERT_TRUE(f.Login("vera", "vera-pw"));
    ASSERT_TRUE(f.WaitFor([&] { return !w.JobRefreshTimer->isActive(); }));
    TKelvaraBackupJob job;
    job.Title = "Office";
    job.LogMode = lmNone;
    auto item = std::make_unique<TKelvaraBackupIncludeFilter>();
    item->SetPath(data.string() + "/");
    item->Filters.AddFilter(sfkFile, false, "*");
    job.IncludeItems.Add(std::move(item));
    job.SaveToFile(w.UserJobFolder + "Office.kvbjob");
    w.LastSelectedJob = "Office";
    w.LoadJobList();
    ASSERT_NO_FATAL_FAILURE(steps::RunSelectedJob(f, w));

    // The contents were read once, the archive list is shown again: every view holds rows that
    // point into the component's lists.
    ASSERT_NO_FATAL_FAILURE(steps::ShowRestoreSection(w));
    ASSERT_EQ(w.StoredArchivesTreeview->topLevelItemCount(), 1);
    QTreeWidgetItem* archive = w.StoredArchivesTreeview->topLevelItem(0)->child(0);
    ASSERT_NO_FATAL_FAILURE(steps::OpenArchive(w, archive));
    Click(w.AlphaGfxButton6);  // "Restore >": the folder rows
    ASSERT_EQ(w.FolderListview->topLevelItemCount(), 1);
    Click(w.AlphaGfxButton11);  // "< Back"
    Click(w.AlphaGfxButton9);   // "< Back" to the archive list, which is loaded again
    ASSERT_TRUE(steps::WaitForArchiveList(w));
    ASSERT_GT(ContentRows(w), 0);
    ASSERT_EQ(RowsOffTheContents(w), 0);
    // A search finds the three files: the search list holds rows too.
    w.TabbedHeader1->SetActivePage(1);
    ASSERT_TRUE(w.SearchPageActive());
    ASSERT_TRUE(steps::Search(w, "*.txt"));
    ASSERT_EQ(w.FileSearchListview->topLevelItemCount(), 3);
    if (c.Command != TCommand::SearchAgain) {
      w.TabbedHeader1->SetActivePage(0);
      ASSERT_TRUE(steps::WaitForArchiveList(w));
      archive = w.StoredArchivesTreeview->topLevelItem(0)->child(0);
      steps::ClickNode(w, archive);
      ASSERT_TRUE(w.OpenArchiveButton->isEnabled());
    }

    TKelvaraCSClient& client = w.KelvaraCSClient1();
    const TKelvaraCSClientEvent listCleared = client.OnArchiveListCleared;
    client.OnArchiveListCleared = [&](TKelvaraCSClient& Sender) {
      listCleared(Sender);
      ++seen.Archives;
      seen.ArchiveRowsLeft += w.StoredArchivesTreeview->topLevelItemCount();
    };
    const TKelvaraCSClientEvent contentsCleared = client.OnArchiveContentsCleared;
    client.OnArchiveContentsCleared = [&](TKelvaraCSClient& Sender) {
      // Up to here the views may point into the contents: these are still whole.
      seen.ContentRowsAtClearing += ContentRows(w);
      seen.RowsOffAtClearing += RowsOffTheContents(w);
      contentsCleared(Sender);
      ++seen.Contents;
      seen.ContentRowsLeft += ContentRows(w);
    };
    // Every view painted at every turn of the loop, shown or not, as the window's own repaints
    // and the pictures of the gallery paint them.
    QTimer painter;
    painter.setInterval(0);
    QObject::connect(&painter, &QTimer::timeout, [&] {
      for (QWidget* view : {static_cast<QWidget*>(w.StoredArchivesTreeview), static_cast<QWidget*>(w.FileSearchListview),
                            static_cast<QWidget*>(w.ArchiveContentTreeview),
                            static_cast<QWidget*>(w.ArchiveContentListview), static_cast<QWidget*>(w.FolderListview)})
        (void)view->grab();
      if (seen.Archives + seen.Contents > 0) ++seen.PaintsAfterClearing;
      ++seen.Paints;
      if (client.IsBusy()) ++seen.PaintsWhileBusy;
    });
    painter.start();

    switch (c.Command) {
      case TCommand::RefreshArchives: QTest::keyClick(w.StoredArchivesTreeview, Qt::Key_F5); break;
      case TCommand::SearchAgain: Click(w.AlphaGfxButton3); break;
      case TCommand::OpenContents: Click(w.OpenArchiveButton); break;
    }
    // The session has taken the command up and waits for the window to handle its first event
    // (a search has none: the session empties the results it holds meanwhile).
    ASSERT_TRUE(WaitWithoutEvents([&] { return client.IsBusy(); }));
    if (c.Close) {
      w.close();
      EXPECT_FALSE(client.HasSession());
      // Once the session is gone nothing more comes; the loop turns for the painter.
      TClientMainWindowFixture::WaitFor([] { return false; }, 50);
    } else if (c.Command == TCommand::OpenContents) {
      ASSERT_TRUE(f.WaitFor([&] {
        return steps::Page(w) == MainPageArcContent && !client.IsBusy() && w.ArchiveContentListview->isEnabled() &&
               w.ArchiveContentTreeview->topLevelItemCount() > 0;
      }));
      EXPECT_EQ(w.ArchiveContentTreeview->topLevelItemCount(), 1);
      // The new rows point into the new contents.
      EXPECT_GT(w.ArchiveContentListview->topLevelItemCount(), 0);
      EXPECT_EQ(RowsOffTheContents(w), 0);
    } else if (c.Command == TCommand::SearchAgain) {
      ASSERT_TRUE(f.WaitFor([&] {
        return !w.SearchWaitPanel->isVisible() && !client.IsBusy() && w.AlphaGfxButton3->isEnabled();
      }));
      ASSERT_EQ(w.FileSearchListview->topLevelItemCount(), 3);
      for (int i = 0; i < 3; ++i) {
        const TKelvaraArchiveSearchResult* hit = TKvbClientMainForm::SearchHitOfRow(w.FileSearchListview->topLevelItem(i));
        ASSERT_TRUE(hit);
        EXPECT_TRUE(hit->FileName.ends_with(".txt")) << hit->FileName;
      }
    } else {
      ASSERT_TRUE(steps::WaitForArchiveList(w));
      ASSERT_EQ(w.StoredArchivesTreeview->topLevelItemCount(), 1);
      EXPECT_EQ(w.StoredArchivesTreeview->topLevelItem(0)->childCount(), 1);
    }
    painter.stop();

    // The list the command frees was cleared in the views first, the window closing or not;
    // the contents views pointed into the contents up to then.
    switch (c.Command) {
      case TCommand::RefreshArchives: EXPECT_GE(seen.Archives, 1); break;
      case TCommand::SearchAgain: break;
      case TCommand::OpenContents:
        EXPECT_GE(seen.Contents, 1);
        EXPECT_GT(seen.ContentRowsAtClearing, 0);
        break;
    }
    EXPECT_EQ(seen.RowsOffAtClearing, 0);
    EXPECT_EQ(seen.ArchiveRowsLeft, 0);
    EXPECT_EQ(seen.ContentRowsLeft, 0);
    EXPECT_GT(seen.Paints, 0);
    if (!c.Close) {
      EXPECT_GT(seen.PaintsWhileBusy, 0);
    }
    if (c.Command != TCommand::SearchAgain) {
      EXPECT_GT(seen.PaintsAfterClearing, 0);
    }
    f.CloseWindow();
  }
}

}  // namespace
}  // namespace kelvara::test
