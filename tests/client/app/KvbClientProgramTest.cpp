// The real kvbclient program and the start-up steps it runs before its window: one instance per
// user (seen through the message-box log), "/shellopen" answered No, the job file type's
// registration, the capabilities it raises, the command-line values it reads, and its end on a
// termination signal.
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QProcess>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "client/app/ClientProgram.h"
#include "client/app/DialogTestSupport.h"
#include "code/Tools.h"
#include "platform/Registry.h"
#include "platform/qt/WindowMessages.h"
#include "support/TestSupport.h"
#include "support/qt/GuiTestSupport.h"

namespace kelvara::test {
namespace {

// A missing file yields an empty string, because nothing can be read from the unopened stream; the
// tests rely on this as "no box was shown".
std::string ReadAll(const std::filesystem::path& File) {
  std::ifstream in(File);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// kvbclient with a home, a registry store, a private folder and a message-box log of its own.
class TClientProgramWorld {
 public:
  // Each world gets its own temporary folder, and the child's home, XDG folders, temp folder,
  // registry store and box log all point into it. Removing the two KELVARA home variables keeps
  // the child from being sent to another home.
  TClientProgramWorld() {
    for (const char* sub : {"home", "tmp", "registry"}) std::filesystem::create_directories(dir_.path() / sub);
    env_ = QProcessEnvironment::systemEnvironment();
    const QString home = QString::fromStdString((dir_.path() / "home").string());
    env_.insert("HOME", home);
    env_.insert("XDG_CONFIG_HOME", home + "/.config");
    env_.insert("XDG_DATA_HOME", home + "/.local/share");
    env_.insert("XDG_CACHE_HOME", home + "/.cache");
    env_.insert("TMPDIR", QString::fromStdString((dir_.path() / "tmp").string()));
    env_.insert("KELVARA_REGISTRY", QString::fromStdString((dir_.path() / "registry").string()));
    env_.insert("KELVARA_MSGBOX_LOG", QString::fromStdString(Log().string()));
    env_.remove("KELVARA_HOME");
    env_.remove("KELVARA_CLIENT_HOME");
    // This process looks for the program's window in the same private folder.
    if (const char* tmp = ::getenv("TMPDIR")) savedTmp_ = tmp;
    ::setenv("TMPDIR", (dir_.path() / "tmp").c_str(), 1);
  }
  // TMPDIR is restored to its earlier value, or removed if it had been unset or empty.
  ~TClientProgramWorld() {
    if (savedTmp_.empty()) ::unsetenv("TMPDIR");
    else ::setenv("TMPDIR", savedTmp_.c_str(), 1);
  }

  std::filesystem::path Log() const { return dir_.path() / "boxes.log"; }
  const std::filesystem::path& Dir() const { return dir_.path(); }

  // The child's error output goes to this test's own error output. The ASSERT only returns from
  // this function, so callers carry on with a process that may not have started.
  void Start(QProcess& Program, const QStringList& Arguments = {}) {
    Program.setProcessEnvironment(env_);
    Program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    Program.start(QString::fromUtf8(::getenv("KELVARA_BIN")) + "/kvbclient", Arguments);
    ASSERT_TRUE(Program.waitForStarted());
  }

  // Waits until Program's window answers FindWindow.
  static bool WaitForWindow(QProcess& Program) {
    // Each pass waits up to 10 ms, so 6000 passes give about 60 seconds; waitForFinished serves as
    // the pause and also returns early if the child ends. The window is found when FindWindow's
    // handle equals the child's process id.
    for (int i = 0; i < 6000; ++i) {
      if (platform::FindWindow(kClientWindowClass) == static_cast<platform::HWND>(Program.processId()))
        return true;
      // A child that has already exited can never show its window, so the wait stops instead of
      // running to the limit.
      if (Program.state() != QProcess::Running) return false;
      Program.waitForFinished(10);
    }
    return false;
  }

 private:
  TempDir dir_;
  QProcessEnvironment env_;
  std::string savedTmp_;
};

TEST(KvbClientProgram, a_second_start_ends_with_the_box_while_the_first_runs_on) {
  EnsureApplication();
  TClientProgramWorld world;
  QProcess first;
  world.Start(first);
  ASSERT_TRUE(TClientProgramWorld::WaitForWindow(first));

  QProcess second;
  world.Start(second);
  // The second instance must end by itself, with status 0, after showing the box.
  ASSERT_TRUE(second.waitForFinished(60000));
  EXPECT_EQ(second.exitCode(), 0);
  // Each log line holds the box's caption, a tab and its text.
  EXPECT_EQ(ReadAll(world.Log()), "Information\tAnother instance of the KelvaraBackup Client is already active!\n");
  EXPECT_EQ(first.state(), QProcess::Running) << "the first instance runs on";

  // A killed first instance leaves nothing behind that blocks the next start.
  first.kill();
  ASSERT_TRUE(first.waitForFinished());
  QProcess third;
  world.Start(third);
  EXPECT_TRUE(TClientProgramWorld::WaitForWindow(third));
  third.kill();
  third.waitForFinished();
  // The log still holds one line, so the third start found no instance running and showed no box.
  EXPECT_EQ(ReadAll(world.Log()), "Information\tAnother instance of the KelvaraBackup Client is already active!\n")
      << "no further box";
}

// SIGTERM, SIGINT and SIGHUP end the program as closing its window does: status 0, the
// window's settings kept, and its socket gone at once (not left for the next start to sweep).
TEST(KvbClientProgram, a_termination_signal_ends_it_as_closing_does_and_takes_its_socket) {
  EnsureApplication();
  // A fresh world for each signal keeps one run's socket and settings out of the next run.
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(::strsignal(signal));
    TClientProgramWorld world;
    QProcess client;
    world.Start(client);
    ASSERT_TRUE(TClientProgramWorld::WaitForWindow(client));
    // PrivateTempFolder reads this process's TMPDIR, which the world's constructor pointed at the
    // child's temp folder; the socket file is named by the child's process id plus ".wnd".
    const std::filesystem::path socket =
        std::filesystem::path(PrivateTempFolder()) / (std::to_string(client.processId()) + ".wnd");
    ASSERT_TRUE(std::filesystem::exists(socket));
    ASSERT_EQ(::kill(static_cast<pid_t>(client.processId()), signal), 0);
    ASSERT_TRUE(client.waitForFinished(60000));
    EXPECT_EQ(client.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(client.exitCode(), 0);
    EXPECT_FALSE(std::filesystem::exists(socket));
    // The settings store sits in files under the world's registry folder, so "formsize" being
    // there shows that the window's settings were written on the way out.
    platform::TRegistry settings(platform::HKEY_CURRENT_USER, world.Dir() / "registry" / "HKCU");
    ASSERT_TRUE(settings.OpenKeyReadOnly("Software\\KelvaraBackup"));
    EXPECT_TRUE(settings.ValueExists("formsize"));
  }
}

TEST(KvbClientProgram, shellopen_answered_no_ends_the_program) {
  EnsureApplication();
  TClientProgramWorld world;
  const std::filesystem::path job = world.Dir() / "Daily Documents.kvbjob";
  std::ofstream(job) << "job";
  QProcess program;
  // The box's default button is No.
  world.Start(program, {"/SHELLOPEN", QString::fromStdString(job.string())});
  ASSERT_TRUE(program.waitForFinished(60000));
  EXPECT_EQ(program.exitCode(), 0);
  EXPECT_EQ(ReadAll(world.Log()),
            "KelvaraBackup\tDo you want to execute the \"Daily Documents\" backup job now?\n");
}

TEST(KvbClientProgram, the_job_file_type_is_registered_once_with_a_quoted_program_path) {
  PrepareDialogTest();
  TPrivateHome home;
  const std::string data = home.LocalAppData().string();
  RegisterJobFileType("/opt/Kelvara Backup/bin/kvbclient");
  const std::string entry = ReadAll(JobFileTypeDesktopEntry(data));
  EXPECT_NE(entry.find("\nExec=\"/opt/Kelvara Backup/bin/kvbclient\" /shellopen %f\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nMimeType=application/x-kelvarabackup-job;\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nIcon=" + JobFileTypeIcon(data) + "\n"), std::string::npos) << entry;
  EXPECT_TRUE(std::filesystem::is_regular_file(JobFileTypeIcon(data)));
  const std::string package = ReadAll(JobFileTypePackage(data));
  EXPECT_NE(package.find("<glob pattern=\"*.kvbjob\"/>"), std::string::npos) << package;

  // Present already: left alone.
  RegisterJobFileType("/elsewhere/kvbclient");
  EXPECT_EQ(ReadAll(JobFileTypeDesktopEntry(data)), entry);

  // Characters the desktop's Exec rules would take apart are escaped inside the quotes.
  std::filesystem::remove(JobFileTypePackage(data));
  RegisterJobFileType("/opt/a \"b\" $c/kvbclient");
  // Each quote and dollar sign gets a doubled backslash before it, so /opt/a "b" $c/kvbclient
  // becomes "/opt/a \\"b\\" \\$c/kvbclient".
  EXPECT_NE(ReadAll(JobFileTypeDesktopEntry(data)).find("Exec=\"/opt/a \\\\\"b\\\\\" \\\\$c/kvbclient\" /shellopen %f"),
            std::string::npos)
      << ReadAll(JobFileTypeDesktopEntry(data));
}

TEST(KvbClientProgram, privileges_raise_only_what_is_permitted) {
  // Version 3 with pid 0 means this process; it needs two data words, each holding 32
  // capabilities.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct before[2] = {}, after[2] = {};
  ASSERT_EQ(::syscall(SYS_capget, &header, before), 0);
  EnableClientPrivileges();
  ASSERT_EQ(::syscall(SYS_capget, &header, after), 0);
  uint32_t wanted = 0;
  // CAP_TO_MASK gives 1 shifted by the capability number modulo 32, and all four of these
  // capabilities fall in the first word.
  for (int cap : {CAP_DAC_READ_SEARCH, CAP_DAC_OVERRIDE, CAP_CHOWN, CAP_FOWNER}) wanted |= CAP_TO_MASK(cap);
  // Only those of the four that were already permitted become effective; for example, if none were
  // permitted, the effective set stays the same.
  EXPECT_EQ(after[0].effective, before[0].effective | (before[0].permitted & wanted));
  EXPECT_EQ(after[0].permitted, before[0].permitted);
  EXPECT_EQ(after[1].effective, before[1].effective);
}

TEST(KvbClientProgram, command_line_values) {
  struct {
    QStringList Arguments;
    bool Found;
    QString Value;
  } cases[] = {
      {{"connect", "shutdownmode"}, true, "shutdownmode"},
      {{"ShutdownMode"}, true, "ShutdownMode"},
      {{"SHUTDOWNMODE=yes"}, true, "yes"},
      {{"connect"}, false, ""},
      {{"shutdownmodes"}, false, ""},
  };
  // The name is matched without regard to case and only as a whole argument, so "shutdownmodes"
  // does not match. A bare match gives the argument itself as the value, and "name=value" gives
  // the part after the equals sign.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Arguments.join(' ').toStdString());
    QString value;
    EXPECT_EQ(GetCmdLineValue(c.Arguments, "shutdownmode", value), c.Found);
    if (c.Found) {
      EXPECT_EQ(value, c.Value);
    }
  }
}

TEST(KvbClientProgram, an_accounts_job_folder_stays_below_the_job_root) {
  EXPECT_EQ(AccountJobFolder("/r/", "Alice"), "/r/alice/");
  for (const char* name : {"..", "../alice", "a/b", ""}) {
    SCOPED_TRACE(name);
    // Traversal names, names containing a slash and empty names all give an empty folder instead
    // of a path that leaves the root; "Alice" is lowercased and gets a trailing slash.
    EXPECT_EQ(AccountJobFolder("/r/", name), "");
  }
}

}  // namespace
}  // namespace kelvara::test
