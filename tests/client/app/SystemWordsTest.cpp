// The words and choices the windows offer belong to this system: the About box, the folder menu
// of the client's and of the administration tool's job editors (and its help page) and the
// start menu of the job list name nothing of another system and offer no snapshot where none
// can be made; a job that asks for one keeps asking through the job editor.
#include <gtest/gtest.h>

#include <QDir>
#include <QTest>
#include <QTreeWidget>

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "client/app/ClientMainWindowFixture.h"
#include "client/app/DialogTestSupport.h"
#include "client/app/u_about.h"
#include "client/app/u_addfolder2.h"
#include "client/app/u_jobdetails.h"
#include "code/KelvaraTypes.h"
#include "code/KelvaraVSS.h"
#include "serveradmin/app/u_svjobdetails.h"
#include "support/qt/GalleryWriter.h"
#include "support/qt/HelpPages.h"
#include "support/qt/WindowTexts.h"

namespace kelvara::test {
namespace {

// Words of the system the design was written for, and the domain\user form of a user name.
const QStringList kForeignWords = {QStringLiteral("Windows"),       QStringLiteral("EXE"),
                                   QStringLiteral("DLL"),           QStringLiteral("Internet Explorer"),
                                   QStringLiteral("Favorites"),     QStringLiteral("Program Files"),
                                   QStringLiteral("VSS"),           QStringLiteral("Volume Shadow Copy"),
                                   QStringLiteral("Application Data"), QStringLiteral("\\")};

std::vector<std::string> ForeignTexts(const QStringList& Texts) {
  std::vector<std::string> found;
  for (const QString& text : Texts) {
    for (const QString& word : kForeignWords) {
      if (text.contains(word)) found.push_back(text.toStdString());
    }
  }
  return found;
}

// The entries of the folder menu of a folder dialog that Editor opens with "Add Folder...".
QStringList FolderMenuOf(TJobDetailForm& Editor) {
  QStringList entries;
  TWindowTexts texts;
  WhenModal<TAddFolderFormv2>([&](TAddFolderFormv2* folder) {
    QTest::mouseClick(folder->FolderDropButton(), Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([&] { return folder->FolderPopupMenu()->isVisible(); }));
    for (QAction* action : folder->FolderPopupMenu()->actions()) {
      if (action->isVisible()) entries << action->data().toString();
    }
    texts = MenuTexts(folder->FolderPopupMenu());
    folder->FolderPopupMenu()->hide();
    folder->reject();
  });
  Editor.ShowPage(TJobDetailForm::pgFolders);
  QTest::mouseClick(Editor.AddFolderButton(), Qt::LeftButton);
  EXPECT_EQ(entries, (QStringList{"", "MY_DOCUMENTS", "APPDATA", "LOCAL_APPDATA", "WINDOWS", "DESKTOP",
                                  "PROGRAM_FILES"}));
  return texts.All();
}

TEST(SystemWords, AboutBoxFolderMenusAndStartMenuNameNothingOfAnotherSystem) {
  ASSERT_EQ(GetVSSApiVersion(), 0) << "this system has no snapshot service";
  TClientMainWindowFixture f;

  // No installation recorded, the scheduler beside the client in the client programs' folder.
  const std::filesystem::path clientHome = std::getenv("KELVARA_CLIENT_HOME");
  std::filesystem::create_symlink(std::filesystem::path(std::getenv("KELVARA_BIN")) / "kvbschedule",
                                  clientHome / "kvbschedule");
  TAboutForm about;
  about.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&about));
  const TWindowTexts aboutTexts = ShownTexts(&about);
  EXPECT_EQ(ForeignTexts(aboutTexts.All()), std::vector<std::string>());
  for (const char* caption : {"Client Program Version", "Resource Library Version", "Scheduler Program Version",
                              "Operating System", "Current User"})
    EXPECT_TRUE(aboutTexts.Controls.contains(QString::fromLatin1(caption))) << caption;
  EXPECT_EQ(about.CurrentUserLabel->text().toStdString(), std::string(getpwuid(geteuid())->pw_name));
  EXPECT_EQ(about.InstallDirLabel->text().toStdString(), clientHome.string() + "/");
  EXPECT_TRUE(about.SchedulerVersionLabel->text().startsWith("v")) << about.SchedulerVersionLabel->text().toStdString();
  TGalleryWriter::ForProgram("kvbclient", "mainwindow", "Main window").Shoot("About", "about.png", "About...", &about);

  // The folder menu, in the client's job editor and in the administration tool's.
  TKelvaraBackupJob job;
  job.Title = "Job";
  job.UseShadowCopy = true;  // as a deployed job or a job file may ask
  auto item = std::make_unique<TKelvaraBackupIncludeFilter>();
  item->SetPath(f.Home().Documents().string() + "/");
  item->Filters.AddFilter(sfkFile, false, "*");
  job.IncludeItems.Add(std::move(item));
  auto macro = std::make_unique<TKelvaraBackupIncludeFilter>();
  macro->SetPath("<MY_DOCUMENTS>");
  macro->Filters.AddFilter(sfkFile, false, "*");
  job.IncludeItems.Add(std::move(macro));
  QTreeWidget deployedJobs;
  std::unique_ptr<TJobDetailForm> editors[] = {std::make_unique<TJobDetailForm>(),
                                               std::make_unique<TServerJobDetailForm>(&deployedJobs)};
  for (std::unique_ptr<TJobDetailForm>& editor : editors) {
    SCOPED_TRACE(editor->metaObject()->className());
    editor->SetJobFolder(f.Home().Home().string());
    editor->SetJob(&job);
    editor->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(editor.get()));
    const QStringList menu = FolderMenuOf(*editor);
    EXPECT_EQ(ForeignTexts(menu), std::vector<std::string>());
    // The entries name this system's folders, as the folder dialog's help page does.
    const QString help = HelpPageText(ShippedHelpFolder("kvbclient") + "/jobaddfolder.html");
    for (const char* entry : {"User Configuration", "User Data Files", "System Configuration", "Add-on Software"}) {
      EXPECT_TRUE(menu.contains(QString::fromLatin1(entry))) << entry;
      EXPECT_TRUE(help.contains(QString::fromLatin1(entry))) << entry;
    }
    EXPECT_FALSE(help.contains("Application Data"));
    // The client shows the user's own folder; the administration tool, whose jobs go to other
    // users, the form each user's own path takes instead of the administrator's.
    bool known = false;
    const QString documents = QString::fromStdString(ExpandFolderMacro("MY_DOCUMENTS", known));
    const QString home = QDir::homePath();
    ASSERT_TRUE(documents.startsWith(home + "/")) << documents.toStdString();
    const bool deployed = editor.get() != editors[0].get();
    auto shows = [&](const QString& Path) {
      return std::any_of(menu.begin(), menu.end(), [&](const QString& text) {
        return text.contains("The typical path is \"" + Path + "\"");
      });
    };
    EXPECT_EQ(shows(documents), !deployed);
    EXPECT_EQ(shows("~" + documents.mid(home.size())), deployed);
    // So does the folder list, where a macro shows the folder it stands for.
    const QString expanded = QString::fromStdString(job.IncludeItems.GetItem(1)->GetPath());
    ASSERT_TRUE(expanded.startsWith(documents)) << expanded.toStdString();
    ASSERT_EQ(editor->FolderItemsTreeview()->topLevelItemCount(), 2);
    EXPECT_EQ(editor->FolderItemsTreeview()->topLevelItem(1)->text(0),
              "<MY_DOCUMENTS> => " + (deployed ? "~" + expanded.mid(home.size()) : expanded));
    // No snapshot box on its options page; the job keeps what it asks for.
    editor->ShowPage(TJobDetailForm::pgAdditional);
    EXPECT_EQ(ForeignTexts(ShownTexts(editor.get()).All()), std::vector<std::string>());
    EXPECT_FALSE(editor->VSSCheckbox()->isVisibleTo(editor.get()));
    editor->SaveSecDescriptorsCheckbox()->setChecked(true);
    ASSERT_TRUE(editor->ApplyAndClose());
    EXPECT_TRUE(job.UseShadowCopy);
    EXPECT_TRUE(job.IncludeSecurityDescriptors);
    job.IncludeSecurityDescriptors = false;
  }

  // The start menu beside "Start Backup".
  TKvbClientMainForm& w = f.OpenWindow();
  const TWindowTexts start = MenuTexts(w.StartBackupPopupMenu);
  EXPECT_EQ(start.All(), (QStringList{"Start Selected Backup Job", "Start Selected Backup Job (Add Description) ..."}));
  EXPECT_EQ(ForeignTexts(start.All()), std::vector<std::string>());
}

}  // namespace
}  // namespace kelvara::test
