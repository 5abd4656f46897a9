// The backup client with a logged-in session while the real server is stopped (SIGSTOP) and a
// request of the session waits for it: closing the window ends the real kvbclient in the middle
// of a backup (as it does with the server answering), its run's log ending as aborted, and the
// window built in-process while it looks for archives, long before any time-out of the session;
// the server, running again, keeps no part of the upload. With a short
// time-out and no close, the archive list fails with the session's error, said in one box.
#include <gtest/gtest.h>

#include <QLabel>
#include <QProcess>
#include <QProcessEnvironment>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>

#include "client/app/AppTestSupport.h"
#include "client/app/ClientHandoff.h"
#include "client/app/ClientMainWindowFixture.h"
#include "client/app/ClientMessages.h"
#include "code/KelvaraAuthCache.h"
#include "controls/WizardPageControl.h"
#include "platform/qt/WindowMessages.h"
#include "support/qt/MessageBoxHelper.h"

namespace kelvara::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kSilentServerPrompt = 10s;  // the session's own waits are 30 s and 15 minutes
constexpr auto kSilentServerPauseLimit = 40s;

// Files of the server's storage: archives (".kvb") or the temporary ones of uploads under way.
bool StorageHolds(ServerProcess& Server, bool Unfinished, uintmax_t MinSize = 0) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(Server.Home() / "storage", ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    const bool unfinished = name.rfind('~', 0) == 0 && it->path().extension() == ".tmp";
    const bool archive = it->path().extension() == ".kvb";
    if (!(Unfinished ? unfinished : archive) || !it->is_regular_file(ec)) continue;
    // A temporary renamed since the listing has no size (an error, not a big one).
    std::error_code sizeError;
    const uintmax_t size = it->file_size(sizeError);
    if (!sizeError && size >= MinSize) return true;
  }
  return false;
}

// The real kvbclient closed in the middle of a backup, once while the server answers and once
// while it is stopped: the program ends at once without a box, the run's HTML log ends with an
// "Aborted" summary that says why, and the server keeps no part of the upload.
TEST(SilentServerWindow, the_real_client_closed_in_the_middle_of_a_backup_ends_and_its_log_says_aborted) {
  TClientMainWindowFixture f;  // its private home, registry and server
  f.StartServer();
  f.AddAccount("nora", "nora-pw");

  // 8 GB of a sparse file, uncompressed: the upload lasts, each block waiting for the server's
  // acknowledgement; the test closes the program once the first blocks are in.
  const fs::path data = f.Home().Home() / "data";
  const fs::path logs = f.Home().Home() / "logs";
  fs::create_directories(data);
  { std::ofstream big(data / "big.bin", std::ios::binary); }
  fs::resize_file(data / "big.bin", 8ull << 30);
  TKelvaraBackupJob job;
  job.Title = "Big";
  job.CompressionLevel = 0;
  job.LogMode = lmAppend;
  job.LogFolder = logs.string() + "/";
  auto item = std::make_unique<TKelvaraBackupIncludeFilter>();
  item->SetPath(data.string());
  item->Filters.AddFilter(sfkFile, false, "*");
  job.IncludeItems.Add(std::move(item));
  const std::string folder = AccountJobFolder(ClientJobRoot(), "nora");
  fs::create_directories(folder);
  const std::string jobFile = folder + "Big.kvbjob";
  job.SaveToFile(jobFile);

  // The remembered login logs the program in at its start.
  TKelvaraAuthCache login;
  login.Account = "nora";
  login.Password = "nora-pw";
  login.ServerName = "127.0.0.1";
  login.ServerPort = f.Server().Port();
  login.RememberPassword = true;
  login.Save();

  const fs::path boxes = f.Home().Home() / "boxes.log";
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("KELVARA_MSGBOX_LOG", QString::fromStdString(boxes.string()));
  env.remove("KELVARA_HOME");
  env.remove("KELVARA_CLIENT_HOME");

  for (const bool serverStopped : {false, true}) {
    SCOPED_TRACE(serverStopped ? "server stopped" : "server answering");
    fs::remove_all(logs);
    QProcess program;
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program.start(QString::fromUtf8(::getenv("KELVARA_BIN")) + "/kvbclient");
    ASSERT_TRUE(program.waitForStarted());
    const auto window = static_cast<platform::HWND>(program.processId());
    ASSERT_TRUE(TClientMainWindowFixture::WaitFor([&] {
      return platform::FindWindow(kClientWindowClass) == window &&
             platform::SendMessage(window, WM_QUERYCLIENTPAGE, 0, 0) == QueryClientPageJobList;
    }));

    // The job is handed over as the scheduler hands it; its upload begins.
    ASSERT_TRUE(WriteJobHandoffFile(JobHandoffFile(), {jobFile, "nora", false}));
    ASSERT_EQ(platform::SendMessage(window, WM_RUNSCHEDULEDJOB, 0, 0), 1);
    ASSERT_TRUE(TClientMainWindowFixture::WaitFor([&] { return StorageHolds(f.Server(), true, 64 * 1024); }));

    {
      std::optional<TServerPause> paused;
      if (serverStopped) {
        paused.emplace(f.Server(), kSilentServerPauseLimit);
        TClientMainWindowFixture::WaitFor([] { return false; }, 500);  // the client waits for the server
      }
      ASSERT_EQ(program.state(), QProcess::Running) << "the backup was over before the close";
      const auto start = std::chrono::steady_clock::now();
      ASSERT_TRUE(platform::PostMessage(window, WM_SYSCOMMAND, SC_CLOSE, 0));
      EXPECT_TRUE(program.waitForFinished(60000));
      EXPECT_LT(std::chrono::steady_clock::now() - start, kSilentServerPrompt);
      EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
      EXPECT_EQ(program.exitCode(), 0);
    }
    EXPECT_FALSE(fs::exists(boxes)) << "a message box came up: " << ReadFile(boxes);

    // The run's table, ended as aborted, and the page's end.
    const std::string html = ReadFile(logs / "Big.html");
    EXPECT_EQ(Occurrences(html, "nowrap=\"nowrap\">Status: "), 1u) << html;
    EXPECT_NE(html.find("Status: Aborted: The backup client was closed during the backup.</td>"), std::string::npos)
        << html;
    EXPECT_EQ(Occurrences(html, "<!-- EOF -->"), 1u) << html;
    EXPECT_EQ(html.substr(html.size() - 9), "</html>\r\n");

    // The server, running again, drops the upload it had begun.
    EXPECT_TRUE(ServerProcess::WaitUntil([&] { return !StorageHolds(f.Server(), true); }));
    EXPECT_FALSE(StorageHolds(f.Server(), false));
    EXPECT_TRUE(ServerProcess::WaitUntil([&] { return f.Server().ClientCount() == 0; }));
  }
}

TEST(SilentServerWindow, closing_while_the_archive_list_waits_for_a_stopped_server_ends_at_once) {
  TClientMainWindowFixture f;
  f.StartServer();
  f.AddAccount("nora", "nora-pw");
  TKvbClientMainForm& w = f.OpenWindow();
  ASSERT_TRUE(f.Login("nora", "nora-pw"));

  TServerPause paused(f.Server(), kSilentServerPauseLimit);
  Click(w.HeaderBarRestoreLabel);
  ASSERT_TRUE(f.WaitFor([&] { return w.ArchiveWaitPanel->isVisible() && w.KelvaraCSClient1().IsBusy(); }));
  TClientMainWindowFixture::WaitFor([] { return false; }, 300);  // the request is out

  const auto start = std::chrono::steady_clock::now();
  f.CloseWindow();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kSilentServerPrompt);
}

TEST(SilentServerWindow, an_archive_list_the_stopped_server_never_sends_ends_the_session_with_one_box) {
  TClientMainWindowFixture f;
  f.StartServer();
  f.AddAccount("nora", "nora-pw");
  TKvbClientMainForm& w = f.OpenWindow();
  w.KelvaraCSClient1().LongReplyTimeout = 1;  // a listing may otherwise take a quarter of an hour
  ASSERT_TRUE(f.Login("nora", "nora-pw"));

  TServerPause paused(f.Server(), kSilentServerPauseLimit);
  TMessageBoxAnswerer answerer({"OK"});
  Click(w.HeaderBarRestoreLabel);
  ASSERT_TRUE(answerer.WaitForBoxes(1, 30000));
  EXPECT_EQ(answerer.Last().Text, "You have been disconnected from the backup server.");
  EXPECT_EQ(answerer.Last().Caption, "Critical Error");
  ASSERT_TRUE(f.WaitFor([&] {
    return !w.KelvaraCSClient1().HasSession() && w.WizardPageControl1->currentIndex() == MainPageLogin;
  }));
  EXPECT_EQ(answerer.Seen().size(), 1u);
}

}  // namespace
}  // namespace kelvara::test
