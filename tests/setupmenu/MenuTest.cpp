// The setup menu driven offscreen as a user would, with a recording runner in place of the
// installation: what each button hands over, from where, what the user sees while and after it
// runs, and the errors on the way; and its window, the one window class of its source, opened on
// screens of 800 x 600 and 1,920 x 1,200.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QTest>
#include <QTimer>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "controls/GraphicButton.h"
#include "setupmenu/u_menu.h"
#include "support/TestSupport.h"
#include "support/qt/FormList.h"
#include "support/qt/GalleryWriter.h"
#include "support/qt/GuiTestSupport.h"
#include "support/qt/MessageBoxHelper.h"

namespace kelvara {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string, which is
// why the package test asserts its expected bytes are not empty.
std::string ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What the runner saw of one installation.
struct TSeenRun {
  fs::path package;
  std::string bytes;
  // Permission bits of the folder the package was handed over in; stays 0 when stat fails, so a
  // failed stat never passes the 0700 check.
  unsigned folderMode = 0;
  bool menuVisible = true;
};

// Stands in for the installation: each Run records the package's path, bytes, folder mode and the
// menu's visibility at that moment, while the temporary folder still exists, and hands back the
// preset result.
class TRecordingRunner : public IInstallerRunner {
 public:
  TInstallerResult Run(const fs::path& package) override {
    TSeenRun seen;
    seen.package = package;
    seen.bytes = ReadAll(package);
    struct stat st{};
    // Masking with 07777 drops the file-type bits of st_mode, so a private folder compares equal
    // to 0700.
    if (::stat(package.parent_path().c_str(), &st) == 0) seen.folderMode = st.st_mode & 07777;
    // Null until the fixture sets it after building the form; a runner without a menu records
    // false.
    seen.menuVisible = menu && menu->isVisible();
    runs.push_back(seen);
    return result;
  }
  QWidget* menu = nullptr;
  // The default result leads to no message box: the failed-start test's second click, with this
  // value, adds no box.
  TInstallerResult result{true, "", 0, ""};
  std::vector<TSeenRun> runs;
};

class SetupMenu : public ::testing::Test {
 protected:
  // TMPDIR must point at the fixture's own folder before any click, so the menu's private folders
  // land inside tmp_ and TmpIsEmpty can show they were removed.
  void SetUp() override {
    test::EnsureApplication(test::TProgramResources::None);
    oldTmp_ = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
    form_ = std::make_unique<TKvbSetupMenuForm>(runner_);
    // Set only after the form exists, since the form is built on a reference to the runner.
    runner_.menu = form_.get();
    form_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form_.get()));
  }
  void TearDown() override { ::setenv("TMPDIR", oldTmp_.c_str(), 1); }

  // (20, 20) lies inside every button, well away from its edges.
  static void Click(TGraphicButton* button) {
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(20, 20));
  }
  bool TmpIsEmpty() const { return fs::is_empty(tmp_.path()); }

  TempDir tmp_;
  std::string oldTmp_;
  // Declared before form_, so form_ is destroyed first and never outlives the runner it holds a
  // reference to.
  TRecordingRunner runner_;
  std::unique_ptr<TKvbSetupMenuForm> form_;
};

TEST_F(SetupMenu, EachButtonHandsOverItsOwnPackageFromAPrivateFolderThatIsGoneAfterwards) {
  struct Case {
    TGraphicButton* button;
    const char* name;
    const char* package;
  } cases[] = {
      {form_->GraphicButton1(), "serverinstall", "kelvarabackup-server.deb"},
      {form_->GraphicButton2(), "clientinstall", "kelvarabackup-client.deb"},
      {form_->GraphicButton3(), "clientinstallsvc", "kelvarabackup-clientservice.deb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runner_.runs.clear();
    Click(c.button);
    ASSERT_EQ(runner_.runs.size(), 1u);
    const TSeenRun& run = runner_.runs[0];
    // The handed-over file is named after the resource plus ".deb", not after the package, e.g.
    // clientinstall.deb for kelvarabackup-client.deb.
    EXPECT_EQ(run.package.filename(), std::string(c.name) + ".deb");
    // The grandparent is TMPDIR, so each package sits in its own subfolder of the temporary
    // folder.
    EXPECT_EQ(run.package.parent_path().parent_path(), tmp_.path());
    EXPECT_EQ(run.folderMode, 0700u);
    const std::string expected = ReadAll(fs::path(KVB_PACKAGE_DIR) / c.package);
    ASSERT_FALSE(expected.empty());
    EXPECT_TRUE(run.bytes == expected) << "not the package cpack made";
    EXPECT_FALSE(run.menuVisible) << "the menu stays on screen while installing";
    EXPECT_TRUE(form_->isVisible());
    EXPECT_TRUE(TmpIsEmpty());
  }
}

// Lookup ignores case, but a name with the ".deb" extension is not a resource name.
TEST_F(SetupMenu, ResourcesAreFoundWithoutRegardToCase) {
  EXPECT_TRUE(FindInstallerResource("ClientInstallSvc"));
  EXPECT_TRUE(FindInstallerResource("SERVERINSTALL"));
  EXPECT_FALSE(FindInstallerResource("serverinstall.deb"));
}

TEST_F(SetupMenu, FailedStartIsShownTheFolderIsGoneAndTheSameInstallerRunsAgain) {
  // A false first field stands for a failed start; its message text is shown in the box exactly as
  // given.
  runner_.result = {false, "No such file or directory", 0, ""};
  test::TMessageBoxAnswerer boxes({"OK"});
  Click(form_->GraphicButton2());
  ASSERT_EQ(boxes.Seen().size(), 1u);
  EXPECT_EQ(boxes.Last().Text, "No such file or directory");
  EXPECT_TRUE(form_->isVisible());
  EXPECT_TRUE(TmpIsEmpty());

  runner_.result = {true, "", 0, ""};
  Click(form_->GraphicButton2());
  ASSERT_EQ(runner_.runs.size(), 2u);
  EXPECT_EQ(runner_.runs[1].package.filename(), "clientinstall.deb");
  EXPECT_EQ(boxes.Seen().size(), 1u);
  EXPECT_TRUE(TmpIsEmpty());
}

TEST_F(SetupMenu, FailingInstallationShowsItsStatusAndLastLines) {
  runner_.result = {true, "", 100, "E: Unable to locate package qt6\nE: broken"};
  test::TMessageBoxAnswerer boxes({"OK"});
  Click(form_->GraphicButton1());
  ASSERT_EQ(boxes.Seen().size(), 1u);
  EXPECT_TRUE(boxes.Last().Text.contains("status 100")) << boxes.Last().Text.toStdString();
  EXPECT_TRUE(boxes.Last().Text.contains("E: broken"));
  EXPECT_EQ(boxes.Last().Icon, QMessageBox::Critical);
  EXPECT_TRUE(form_->isVisible());
  EXPECT_TRUE(TmpIsEmpty());
}

// An installation whose window was closed before its end: the box says so and how to complete
// it, and to wait first when the installation's processes were still being ended.
TEST_F(SetupMenu, InterruptedInstallationSaysSoAndHowToCompleteIt) {
  const QString interrupted =
      "The installation was interrupted: its window was closed before it had ended. Choose the package again to "
      "complete it.";
  struct Case {
    bool stillEnding;
    const char* file;
    QString text;
  } cases[] = {
      {false, "box-interrupted.png", interrupted},
      {true, "box-interrupted-ending.png",
       interrupted + "\n\nIts programs are still being ended; wait a moment before you choose it."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // The third field -1 and the two extra fields select the interrupted case; the last one
    // chooses whether the wait-a-moment sentence is added.
    runner_.result = {true, "", -1, "", true, c.stillEnding};
    test::TSeenMessageBox seen;
    // The timer is armed before the click because the click does not return until the modal box is
    // answered; the 20 ms wait lets the box paint before it is shot.
    QTimer::singleShot(50, [&] {
      QMessageBox* box = test::FindActiveMessageBox();
      ASSERT_NE(box, nullptr);
      QTest::qWait(20);
      test::TGalleryWriter::ForProgram("kvbsetup", "index", "kvbsetup")
          .Shoot("Boxes", c.file, "The installation's window was closed before its end", box);
      EXPECT_TRUE(test::AnswerMessageBox(box, "OK", &seen));
    });
    Click(form_->GraphicButton3());
    EXPECT_EQ(seen.Text, c.text);
    EXPECT_EQ(seen.Icon, QMessageBox::Warning);
    EXPECT_TRUE(form_->isVisible());
    EXPECT_TRUE(TmpIsEmpty());
  }
}

TEST_F(SetupMenu, UnwritableTemporaryFolderShowsTheError) {
  ::setenv("TMPDIR", (tmp_ / "missing").c_str(), 1);
  test::TMessageBoxAnswerer boxes({"OK"});
  Click(form_->GraphicButton3());
  ASSERT_EQ(boxes.Seen().size(), 1u);
  EXPECT_TRUE(boxes.Last().Text.contains((tmp_ / "missing").c_str())) << boxes.Last().Text.toStdString();
  EXPECT_TRUE(runner_.runs.empty());
  EXPECT_TRUE(form_->isVisible());
}

// With width w, the close box is x from w-19 to w-1 and y from 0 to 19; x = w-20 is still caption
// and y = 20 is already client.
TEST(SetupMenuHitTest, TopStripIsCaptionAndItsRightEndTheCloseBox) {
  const int w = TKvbSetupMenuForm::kClientWidth;
  struct Case {
    QPoint p;
    TMenuHitTest expected;
  } cases[] = {
      {{w - 20, 5}, TMenuHitTest::Caption}, {{w - 19, 5}, TMenuHitTest::Close},
      {{w - 1, 19}, TMenuHitTest::Close},   {{0, 0}, TMenuHitTest::Caption},
      {{w - 19, 20}, TMenuHitTest::Client}, {{200, 20}, TMenuHitTest::Client},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TKvbSetupMenuForm::WMNCHitTest(c.p, w), c.expected) << c.p.x() << "," << c.p.y();
}

TEST_F(SetupMenu, WindowSizeBitmapsAndGallery) {
  EXPECT_EQ(form_->size(), QSize(552, 401));
  EXPECT_TRUE(form_->windowFlags() & Qt::FramelessWindowHint);
  const QSize sizes[] = {{550, 23}, {550, 95}, {118, 281}, {432, 42}, {432, 81},
                         {432, 81}, {432, 78}, {432, 78},  {432, 80}, {432, 80}};
  // Entry i of sizes belongs to bitmap 1001 + i, covering the ten bitmaps 1001 to 1010.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(SetupBitmap(1001 + i).size(), sizes[i]) << 1001 + i;
  EXPECT_EQ(form_->GraphicButton3()->geometry(), QRect(119, 278, 432, 80));
  QImage shot = form_->grab().toImage();
  // Both pixels lie on the window's outer edge, (551, 400) being the last pixel of the 552 x 401
  // window.
  EXPECT_EQ(shot.pixelColor(0, 200), QColor(0x20, 0x20, 0x20));
  EXPECT_EQ(shot.pixelColor(551, 400), QColor(0x20, 0x20, 0x20));

  auto gallery = test::TGalleryWriter::ForProgram("kvbsetup", "index", "kvbsetup");
  gallery.Shoot("Setup menu", "menu.png", "The setup menu", form_.get());
  // Set after the first shot so the gallery gets the menu both plain and with the client button
  // highlighted.
  form_->GraphicButton2()->SetHighlighted(true);
  gallery.Shoot("Setup menu", "menu-client-highlighted.png",
                "The setup menu with the client button under the mouse", form_.get());
}

// The window class of the setup menu and how the screen test opens it; Runner is only read by
// the opener.
std::vector<test::TFormOpener> SetupMenuForms(IInstallerRunner* Runner) {
  // Each opening builds its own form on the stack; Runner is dereferenced only here, so passing
  // nullptr is fine where only the class names are read.
  return {{"TKvbSetupMenuForm", [Runner](const test::TFormLook& Look) {
             TKvbSetupMenuForm form(*Runner);
             form.show();
             ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
             Look(&form, "");
             form.GraphicButton2()->SetHighlighted(true);
             Look(&form, "client button highlighted");
           }}};
}

TEST(FormList, every_window_of_kvbsetup_is_opened_on_800x600_and_1920x1200) {
  // Every window class found in the setupmenu sources must be listed by SetupMenuForms, with no
  // exceptions allowed.
  test::ExpectEveryFormOpened(test::FormClassesInSource({"setupmenu"}), test::FormClassesOf(SetupMenuForms(nullptr)),
                              {});
}

// Runs in the children of the test below, on their screens; skipped elsewhere.
TEST(SetupMenuScreens, EveryWindowOnThisScreenChild) {
  test::EnsureApplication(test::TProgramResources::None);
  // Only a child started for a given screen size has a screen to test on; a normal run skips.
  if (test::ScreenOfSizedChild().isEmpty()) GTEST_SKIP() << "runs in the children of the screen size tests";
  TRecordingRunner runner;
  test::OpenEveryForm(SetupMenuForms(&runner), "kvbsetup");
}

TEST(SetupMenuScreens, every_window_fits_screens_of_800_by_600_and_1920_by_1200) {
  // Runs the child test once per screen size, each in a process of its own.
  for (const QSize screen : {QSize(800, 600), QSize(1920, 1200)})
    test::RunOnScreenOfSize(screen, "SetupMenuScreens.EveryWindowOnThisScreenChild");
}

}  // namespace
}  // namespace kelvara
