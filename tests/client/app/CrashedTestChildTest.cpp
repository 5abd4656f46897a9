// A GUI test process that crashes (as one the sanitizer stops does) takes along what it started:
// the kelvarasvc of its test and its own X server end with it, and nothing keeps running after
// the test run.
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/ServerProcess.h"
#include "support/TestSupport.h"
#include "support/qt/GuiTestSupport.h"

namespace kelvara::test {
namespace {

// True while the process runs (a zombie its new parent has not reaped yet counts as gone).
bool ProcessRuns(pid_t Pid) {
  std::ifstream stat("/proc/" + std::to_string(Pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// Runs in the child of the test below (on an X server of its own): starts a server, says both
// process ids and crashes.
TEST(CrashedTestChild, CrashingChild) {
  if (ScreenOfSizedChild().isEmpty()) GTEST_SKIP() << "runs in the child of the test below";
  ServerProcess server;
  server.Start();
  // Its X server: the child process named Xvfb.
  long xserver = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > text.size()) continue;
    if (text.substr(open + 1, close - open - 1) != "Xvfb") continue;
    if (std::atol(text.c_str() + close + 4) == static_cast<long>(::getpid())) xserver = std::atol(name.c_str());
  }
  std::printf("started %d %ld %s\n", static_cast<int>(server.Pid()), xserver, server.ShmPrefix().c_str());
  std::fflush(stdout);
  std::abort();
}

TEST(CrashedTestChild, a_crashed_test_process_leaves_neither_its_server_nor_its_x_server_running) {
  EnsureApplication();
  QProcess child;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("KELVARA_TEST_XVFB", "800x600");
  env.insert("QT_QPA_PLATFORM", "xcb");
  child.setProcessEnvironment(env);
  child.setProcessChannelMode(QProcess::MergedChannels);
  EndWithThisTest(child, SIGKILL);
  child.start(QString::fromStdString(std::filesystem::read_symlink("/proc/self/exe").string()),
              {QStringLiteral("--gtest_filter=CrashedTestChild.CrashingChild")});
  ASSERT_TRUE(child.waitForStarted());
  ASSERT_TRUE(child.waitForFinished(120000));
  const std::string output = QString::fromLocal8Bit(child.readAll()).toStdString();
  EXPECT_EQ(child.exitStatus(), QProcess::CrashExit) << output;
  const size_t at = output.find("started ");
  ASSERT_NE(at, std::string::npos) << output;
  int server = 0;
  long xserver = 0;
  char prefix[256] = {};
  ASSERT_EQ(std::sscanf(output.c_str() + at, "started %d %ld %255s", &server, &xserver, prefix), 3) << output;
  // The killed server could not remove its status block; the run looks for leftovers.
  struct TRemoveShared {
    std::string Prefix;
    ~TRemoveShared() { RemoveSharedObjects(Prefix); }
  } removeShared{prefix};
  ASSERT_GT(server, 0);
  ASSERT_GT(xserver, 0);
  EXPECT_TRUE(ServerProcess::WaitUntil([&] { return !ProcessRuns(server); })) << "kelvarasvc runs on";
  EXPECT_TRUE(ServerProcess::WaitUntil([&] { return !ProcessRuns(static_cast<pid_t>(xserver)); }))
      << "Xvfb runs on";
  if (ProcessRuns(server)) ::kill(server, SIGKILL);
  if (ProcessRuns(static_cast<pid_t>(xserver))) ::kill(static_cast<pid_t>(xserver), SIGKILL);
}

}  // namespace
}  // namespace kelvara::test
