// The About box with and without an installation folder in the (test) registry, its system
// texts and its link.
#include <QTest>

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include "client/app/u_about.h"
#include "code/KelvaraUtil.h"
#include "platform/ProgramPaths.h"
#include "platform/Registry.h"
#include "resources/ResourceLibrary.h"
#include "support/TestSupport.h"
#include "support/qt/GuiTestSupport.h"
#include "sysinfo/ProbeCpu40.h"
#include "sysinfo/uKWX_OSversion.h"

namespace kelvara {
namespace {

// Each test gets an application and the loaded resource library; TearDown deletes the registry key
// so the next test starts with no installation folder.
class About : public ::testing::Test {
 protected:
  void SetUp() override {
    test::EnsureApplication();
    ASSERT_TRUE(ResourceLibrary() || LoadResourceLibrary());
  }
  void TearDown() override { SetInstallDir(""); }
  // An empty dir deletes the whole key rather than writing an empty InstallDir.
  static void SetInstallDir(const std::string& dir) {
    platform::TRegistry reg(platform::HKEY_LOCAL_MACHINE);
    if (dir.empty()) {
      reg.DeleteKey("Software\\KelvaraBackup");
      return;
    }
    ASSERT_TRUE(reg.OpenKey("Software\\KelvaraBackup", true));
    reg.WriteString("InstallDir", dir);
  }
  // This build's file version.
  static QString BuildVersion() { return QString::fromStdString(FileVersionText(ResourceLibrary()->Path())); }
};

// No installation recorded: the folder shown is the client programs' own, where no scheduler
// stands in this test.
TEST_F(About, WithoutAnInstallationFolderTheClientFolderIsShownAndTheLoadedLibraryIsRead) {
  // Holds only because every test's TearDown removed the key.
  ASSERT_TRUE(GetProductInstallDir().empty());
  TAboutForm form;
  EXPECT_EQ(form.windowTitle(), "About...");
  EXPECT_TRUE(BuildVersion().startsWith("v"));
  // A "v" followed by four dot-separated numbers.
  EXPECT_EQ(BuildVersion().count('.'), 3);
  EXPECT_EQ(form.ClientVersionLabel->text(), BuildVersion());
  EXPECT_EQ(form.ResourceVersionLabel->text(), BuildVersion());
  EXPECT_EQ(form.SchedulerVersionLabel->text(), "unknown");
  // The folder is shown with a trailing slash.
  EXPECT_EQ(form.InstallDirLabel->text().toStdString(), platform::ClientProgramHome().string() + "/");

  const std::string os = OSVersionDisplayText();
  // An empty display text is shown as "unknown" on the form.
  EXPECT_EQ(form.OperatingSystemLabel->text(), os.empty() ? "unknown" : QString::fromStdString(os));
  const std::string processor = ProcessorDisplayText();
  EXPECT_EQ(form.ProcessorLabel->text(),
            processor.empty() ? "unknown" : QString::fromStdString(processor));

  // The login name alone, as this system names its users.
  const std::string user = getpwuid(geteuid())->pw_name;
  EXPECT_EQ(GetCurrentUserName(), user);
  EXPECT_EQ(form.CurrentUserLabel->text().toStdString(), user);
}

TEST_F(About, TheInstallationFolderGivesTheLibraryAndSchedulerFiles) {
  // Each pass gets a fresh folder and a fresh form, so one case's files cannot leak into the
  // other.
  for (bool schedulerInstalled : {true, false}) {
    SCOPED_TRACE(schedulerInstalled ? "scheduler installed" : "no scheduler file");
    test::TempDir install;
    test::WriteFile(install / kResourceLibraryName, "library");
    if (schedulerInstalled) test::WriteFile(install / "kvbschedule", "scheduler");
    SetInstallDir(install.path().string());
    TAboutForm form;
    EXPECT_EQ(form.InstallDirLabel->text().toStdString(), install.path().string() + "/");
    EXPECT_EQ(form.ResourceVersionLabel->text(), BuildVersion());
    EXPECT_EQ(form.SchedulerVersionLabel->text(), schedulerInstalled ? BuildVersion() : "unknown");
  }
}

TEST_F(About, TheLinkHandsOurAddressToTheOpener) {
  QStringList opened;
  const auto saved = UrlOpener();
  // The lambda captures the local list, so the opener is restored before the ASSERT below can
  // return early and leave it behind.
  UrlOpener() = [&](const QString& address) { opened << address; };
  TAboutForm form;
  form.show();
  QTest::mouseClick(form.LinkLabel, Qt::LeftButton);
  // A single and a double click may open more than once, hence at least two, each with the same
  // address.
  QTest::mouseDClick(form.LinkLabel, Qt::LeftButton);
  UrlOpener() = saved;
  ASSERT_GE(opened.size(), 2);
  for (const QString& address : opened) EXPECT_EQ(address, kKelvaraWebAddress);
  EXPECT_EQ(form.LinkLabel->text(), kKelvaraWebAddress);
}

}  // namespace
}  // namespace kelvara
