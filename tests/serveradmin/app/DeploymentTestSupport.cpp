/*
 * Helpers the deployment tests call. MakeJobInEditor and CancelEditor drive the job editor through
 * its own buttons and answer its modal dialogs before clicking. FetchDeployedTitles runs a client
 * engine against the local server, pumps its main-thread queue until shutdown, and reads the job
 * files it wrote into a fresh folder.
 */
#include "serveradmin/app/DeploymentTestSupport.h"
#include "serveradmin/app/AdminWindowTestSupport.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMenu>
#include <QTest>
#include <QTreeWidget>

#include <chrono>

#include "client/app/DialogTestSupport.h"
#include "client/app/u_addfolder2.h"
#include "client/app/u_jobdetails.h"
#include "client/engine/KelvaraCSClient.h"
#include "client/engine/KelvaraMainThread.h"
#include "code/KelvaraTypes.h"
#include "code/Tools.h"
#include "controls/tabbedheader.h"
#include "support/TestSupport.h"
#include "support/qt/MessageBoxHelper.h"

namespace kelvara::test {

namespace fs = std::filesystem;

void MakeJobInEditor(TJobDetailForm* Editor, const QString& Title, const fs::path& Folder) {
  Editor->JobTitleEdit()->selectAll();
  QTest::keyClicks(Editor->JobTitleEdit(), Title);
  Editor->Header()->SetActivePage(TJobDetailForm::pgFolders);
  Editor->ShowPage(TJobDetailForm::pgFolders);
  // The picker answers the folder dialog's "Select Folder..." with Folder, so it must be armed
  // before that entry is clicked.
  TTestPicker picker;
  picker.Answer(Folder.string());
  // Registered before the click below, since the modal folder dialog blocks that click until it
  // closes.
  WhenModal<TAddFolderFormv2>([](TAddFolderFormv2* folder) {
    QTest::mouseClick(folder->FolderDropButton(), Qt::LeftButton);
    // The menu entry is found by its object name and clicked at a point inside it.
    QTest::mouseClick(folder->FolderPopupMenu()->findChild<QWidget*>("Select Folder..."),
                      Qt::LeftButton, {}, QPoint(20, 10));
    QTest::mouseClick(folder->OKButton(), Qt::LeftButton);
  });
  QTest::mouseClick(Editor->AddFolderButton(), Qt::LeftButton);
  EXPECT_EQ(Editor->FolderItemsTreeview()->topLevelItemCount(), 1);
  Editor->ShowPage(TJobDetailForm::pgSettings);
}

void CancelEditor(TJobDetailForm* Editor) {
  // The save question comes only when the editor holds changes, so its text is checked only if a
  // box was seen.
  TMessageBoxAnswerer answerer({QStringLiteral("No")});
  QTest::mouseClick(Editor->CancelButton(), Qt::LeftButton);
  if (!answerer.Seen().empty()) {
    EXPECT_EQ(answerer.Last().Text, "Settings have been modified, do you want to save the changes?");
  }
}

std::set<std::string> FetchDeployedTitles(uint16_t Port, const std::string& User, const std::string& Password) {
  TempDir folder;
  TKelvaraMainThreadQueue main;
  TKelvaraCSClient client(main);
  client.Host = "127.0.0.1";
  client.Port = Port;
  client.CheckForClientUpdates = false;
  bool ended = false;
  client.OnShutdownComplete = [&](TKelvaraCSClient&) { ended = true; };
  // The engine asks where its local jobs live; pointing it at the temporary folder makes the
  // fetched jobs land there.
  client.OnNeedLocalJobList = [&](TKelvaraCSClient&, std::string& dir, TKelvaraBackupJobList&) {
    dir = folder.path().string();
  };
  client.FetchJobs(User, Password);
  // The shutdown callback sets ended, which ends the pumping; 60 s is the limit.
  EXPECT_TRUE(main.PumpUntil([&] { return ended; }, std::chrono::seconds(60)));
  std::set<std::string> titles;
  // Every file in the folder is read as a job; duplicate titles collapse in the set.
  for (const auto& e : fs::directory_iterator(folder.path())) {
    TKelvaraBackupJob job;
    job.LoadFromFile(e.path().string());
    titles.insert(job.Title);
  }
  return titles;
}

fs::path TemporaryJobFile(const std::string& Title) {
  return fs::path(PrivateTempFolder()) / (JobTitleToFileName(Title) + ".kvbjob");
}

TGalleryWriter& AdminJobsGallery() {
  // Static, so every test shares one writer for this gallery page.
  static TGalleryWriter writer =
      TGalleryWriter::ForProgram("kvbadmin", "jobs", "Job deployment: pages, member dialog, job editors");
  return writer;
}

bool WaitUntil(const std::function<bool()>& Done) { return TAdminWindowFixture::WaitFor(Done); }

}  // namespace kelvara::test
