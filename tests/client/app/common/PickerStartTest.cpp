// Where the programs' file and folder dialogs open: a start of the dialog's own when the system
// has it, else the folder the user chose last in any dialog, else the home folder, and never the
// folder the program was started from; a proposed name keeps its name there. Shown on the rule's
// cases and on Qt's dialog itself, opened through PickPath from a working folder elsewhere.
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QTimer>

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/app/common/FilePicker.h"
#include "support/TestSupport.h"
#include "support/qt/GuiTestSupport.h"

namespace kelvara {
namespace {

namespace fs = std::filesystem;

class PickerStarts : public ::testing::Test {
 protected:
  void SetUp() override {
    test::EnsureApplication();
    const char* home = getenv("HOME");
    if (home) savedHome_ = home;
    setenv("HOME", Home().c_str(), 1);
    fs::create_directories(Home());
    fs::create_directories(Bin());
    ASSERT_NE(getcwd(savedCwd_, sizeof savedCwd_), nullptr);
    // Started from its own folder, as a program installed in /usr/bin may be.
    ASSERT_EQ(chdir(Bin().c_str()), 0);
    SetLastPickedFolder(QString());
  }
  void TearDown() override {
    EXPECT_EQ(chdir(savedCwd_), 0);
    if (savedHome_) {
      setenv("HOME", savedHome_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
    SetLastPickedFolder(QString());
    SetPickerFunction({});
  }
  fs::path Home() const { return dir_ / "home"; }
  fs::path Bin() const { return dir_ / "usr-bin"; }
  QString Q(const fs::path& p) const { return QString::fromStdString(p.string()); }

  test::TempDir dir_;

 private:
  std::optional<std::string> savedHome_;
  char savedCwd_[4096] = {};
};

TEST_F(PickerStarts, AStartOfItsOwnIsKeptWhereTheSystemHasItElseTheLastFolderUsedElseHome) {
  const fs::path docs = Home() / "Documents";
  const fs::path last = dir_ / "exports";
  fs::create_directories(docs);
  fs::create_directories(last);
  test::WriteFile(docs / "report.txt", "r");
  struct Case {
    const char* what;
    TPickKind kind;
    QString start;
    QString last;  // the folder chosen last
    QString expected;
  };
  const Case cases[] = {
      {"an existing folder", TPickKind::Folder, Q(docs), QString(), Q(docs)},
      {"a folder with its slash", TPickKind::Folder, Q(docs) + "/", Q(last), Q(docs) + "/"},
      {"no start", TPickKind::Folder, QString(), QString(), Q(Home())},
      {"no start, a folder used", TPickKind::Folder, QString(), Q(last), Q(last)},
      {"a folder this system lacks", TPickKind::Folder, "/no/such/folder", Q(last), Q(last)},
      {"a Windows folder", TPickKind::Folder, "C:\\Users\\gina\\docs\\", QString(), Q(Home())},
      {"a folder used that has gone", TPickKind::Folder, QString(), Q(dir_ / "gone"), Q(Home())},
      {"an existing file", TPickKind::OpenFile, Q(docs / "report.txt"), Q(last), Q(docs / "report.txt")},
      {"a new name in an existing folder", TPickKind::SaveFile, Q(docs / "new.kvbjob"), Q(last),
       Q(docs / "new.kvbjob")},
      {"a bare name", TPickKind::SaveFile, "Docs.kvbjob", QString(), Q(Home() / "Docs.kvbjob")},
      {"a bare name, a folder used", TPickKind::SaveFile, "Docs.kvbjob", Q(last), Q(last / "Docs.kvbjob")},
      {"a name in a folder this system lacks", TPickKind::SaveFile, "/srv/old/report.txt", Q(last),
       Q(last / "report.txt")},
      {"a folder to open a file in", TPickKind::OpenFile, Q(docs), QString(), Q(docs)},
      {"no file", TPickKind::OpenFile, QString(), QString(), Q(Home())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetLastPickedFolder(c.last);
    EXPECT_EQ(PickerStart(c.kind, c.start).toStdString(), c.expected.toStdString());
  }
}

// Every choice, through any picker, makes its folder the one used last; a cancelled one does not.
TEST_F(PickerStarts, AChoiceMakesItsFolderTheOneUsedLast) {
  const fs::path a = dir_ / "a";
  const fs::path b = dir_ / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  QString answer;
  std::vector<QString> starts;
  SetPickerFunction([&](QWidget*, const TPickRequest& Request) {
    starts.push_back(Request.Start);
    return answer;
  });
  TPickRequest open;
  open.Kind = TPickKind::OpenFile;
  TPickRequest save;
  save.Kind = TPickKind::SaveFile;
  save.Start = "Docs.kvbjob";
  TPickRequest folder;
  folder.Kind = TPickKind::Folder;

  answer = Q(a / "file.txt");
  EXPECT_EQ(PickPath(nullptr, open), answer);
  answer = QString();  // cancelled
  EXPECT_TRUE(PickPath(nullptr, save).isEmpty());
  answer = Q(b);
  EXPECT_EQ(PickPath(nullptr, folder), answer);
  answer = QString();
  EXPECT_TRUE(PickPath(nullptr, save).isEmpty());
  EXPECT_EQ(LastPickedFolder(), Q(b));
  const std::vector<QString> expected = {Q(Home()), Q(a / "Docs.kvbjob"), Q(a), Q(b / "Docs.kvbjob")};
  EXPECT_EQ(starts, expected);
}

// Qt's dialog itself, as the programs show it: a dialog without a start of its own opens in the
// home folder, not in the folder the program runs in; a save proposes its name there; once a
// folder was chosen in it, the next opens there.
TEST_F(PickerStarts, TheDialogOpensInTheHomeFolderAndThenInTheFolderChosen) {
  const fs::path chosen = Home() / "Letters";
  fs::create_directories(chosen);
  // Shows the dialog through PickPath: where it opened, then answered with Choose (cancelled
  // when empty).
  auto show = [](const TPickRequest& Request, const QString& Choose, QString* Result) {
    test::TFileDialogSeen shown;
    bool seen = false;
    QTimer timer;
    timer.setInterval(10);
    QObject::connect(&timer, &QTimer::timeout, [&] {
      auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      if (!dialog || !dialog->isVisible()) return;
      timer.stop();
      seen = true;
      shown = test::AnswerFileDialog(dialog, Choose);
    });
    timer.start();
    QWidget owner;
    owner.show();
    *Result = PickPath(&owner, Request);
    EXPECT_TRUE(seen);
    return shown;
  };
  TPickRequest save;
  save.Kind = TPickKind::SaveFile;
  save.Caption = "Export Job";
  save.Filter = "KelvaraBackup Job File|*.kvbjob";
  save.DefaultExtension = "kvbjob";
  save.Start = "Docs.kvbjob";
  TPickRequest folder;
  folder.Kind = TPickKind::Folder;
  TPickRequest open;
  open.Kind = TPickKind::OpenFile;

  QString result;
  test::TFileDialogSeen s = show(save, QString(), &result);
  EXPECT_EQ(s.Folder, Home().string());
  EXPECT_EQ(s.Name, "Docs.kvbjob");
  EXPECT_TRUE(result.isEmpty());
  s = show(folder, Q(chosen), &result);
  EXPECT_EQ(s.Folder, Home().string());
  EXPECT_EQ(result.toStdString(), chosen.string());
  s = show(open, QString(), &result);
  EXPECT_EQ(s.Folder, chosen.string());
  // A name typed without its extension is saved with it, where the dialog opened.
  s = show(save, "Other", &result);
  EXPECT_EQ(s.Folder, chosen.string());
  EXPECT_EQ(result.toStdString(), (chosen / "Other.kvbjob").string());
}

}  // namespace
}  // namespace kelvara
