// The local window on a machine that systemd did not boot (a container): the real systemctl
// control against a stand-in systemctl that says what systemctl says there. The window asks
// once, says in its status line that systemd is not running and how to start the server of its
// home by hand, and asks no more, so nothing piles up on standard error; a server started by
// hand on the home still shows.
#include <gtest/gtest.h>

#include <QLabel>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>

#include "controls/AlphaGraphicsButton.h"
#include "platform/ServiceControl.h"
#include "serveradmin/app/AdminWindowTestSupport.h"
#include "support/qt/GalleryWriter.h"

namespace kelvara::test {
namespace {

// The systemd control, counting the window's queries (each poll asks once).
class CountedSystemdControl : public platform::SystemdServiceControl {
 public:
  bool Query(const std::string& ServiceName, platform::TServiceStatus& Status) override {
    ++queries;
    return SystemdServiceControl::Query(ServiceName, Status);
  }
  std::atomic<int> queries{0};
};

TEST(AdminWindowWithoutSystemd, SaysOnceHowToStartTheServerByHandAndStopsAskingSystemctl) {
  TAdminWindowFixture f;
  TempDir tools;
  WriteFile(tools / "systemctl",
            "#!/bin/sh\necho \"$*\" >> \"" + (tools / "calls").string() +
                "\"\necho \"System has not been booted with systemd as init system (PID 1). Can't operate.\" >&2\n"
                "echo \"Failed to connect to bus: Host is down\" >&2\nexit 1\n");
  std::filesystem::permissions(tools / "systemctl", std::filesystem::perms::owner_all);
  ::setenv("KELVARA_SYSTEMCTL", (tools / "systemctl").c_str(), 1);
  auto calls = [&] { return Occurrences(ReadFile(tools / "calls"), "\n"); };
  const QString byHand = QString::fromStdString(
      "systemd is not running here, so the service cannot be started. Start the server by hand: KELVARA_HOME=" +
      f.Server().Home().string() + " kelvarasvc");

  testing::internal::CaptureStderr();
  {
    auto control = std::make_shared<CountedSystemdControl>();
    TKvbAdminForm w(control);
    ASSERT_TRUE(TAdminWindowFixture::WaitFor([&] { return w.isVisible(); }));
    // Three polls after the first, systemctl was still asked only once.
    const int seen = control->queries;
    ASSERT_GE(seen, 1);
    ASSERT_TRUE(TAdminWindowFixture::WaitFor([&] { return control->queries >= seen + 3; }));
    EXPECT_EQ(calls(), 1u);
    EXPECT_EQ(w.StatusLabel()->text(), byHand);
    EXPECT_FALSE(w.SvcStartStopButton()->isVisible());
    EXPECT_FALSE(w.SvcRestartButton()->isVisible());
    TGalleryWriter::ForProgram("kvbadmin", "index", "Administration window")
        .Shoot("Status line", "status_no_systemd.png", "No systemd on this machine", &w);

    // The server started by hand on this home, then stopped: the line follows it.
    f.Server().Start();
    EXPECT_TRUE(TAdminWindowFixture::WaitFor([&] {
      return w.StatusLabel()->text().startsWith("A KelvaraBackup server is running from this folder");
    }));
    f.Server().Stop();
    EXPECT_TRUE(TAdminWindowFixture::WaitFor([&] { return w.StatusLabel()->text() == byHand; }));
    EXPECT_EQ(calls(), 1u);
  }
  const std::string said = testing::internal::GetCapturedStderr();
  ::unsetenv("KELVARA_SYSTEMCTL");
  EXPECT_EQ(said.find("booted"), std::string::npos) << said;
  EXPECT_EQ(said.find("Failed to connect"), std::string::npos) << said;
}

}  // namespace
}  // namespace kelvara::test
