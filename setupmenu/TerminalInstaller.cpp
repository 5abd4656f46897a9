#include "setupmenu/TerminalInstaller.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QTimer>

#include <charconv>
#include <fstream>
#include <system_error>

namespace kelvara {

namespace {

namespace fs = std::filesystem;

// The installation inside the terminal window. It holds the lock of "running" for as long as it
// lives (the command itself does not inherit it, so nothing the installation leaves running can
// keep the menu waiting), notes "started" once it holds it and the command's exit status in
// "status", and keeps the window with its result open until the user closes it.
constexpr char kInstallScript[] = R"script(#!/bin/sh
# The installation the setup menu shows: apt-get's output and debconf's questions are here, in
# the window the user sees.
folder=$(dirname "$0")
exec 9>"$folder/running"
flock -x 9
: > "$folder/started"
package=$1
shift
echo "KelvaraBackup Setup: installing $(basename "$package")"
echo
"$@" 9>&-
status=$?
echo
if [ "$status" -eq 0 ]; then
  echo "The installation has finished successfully."
else
  echo "The installation ended with status $status."
fi
echo "$status" > "$folder/status"
printf 'Press Enter to close this window. '
read answer
)script";

QString Q(const std::string& s) { return QString::fromStdString(s); }

// The first of the programs that is there: a name is looked up on the PATH.
QString FindProgram(const std::vector<std::string>& programs) {
  for (const std::string& p : programs) {
    const QString found = QStandardPaths::findExecutable(Q(p));
    if (!found.isEmpty()) return found;
    if (p.find('/') != std::string::npos && ::access(p.c_str(), X_OK) == 0) return Q(p);
  }
  return {};
}

// True while the script holds its lock.
bool ScriptRunning(const fs::path& lock) {
  const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

std::string ReadStatusFile(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

TInstallerCommands TInstallerCommands::System() {
  TInstallerCommands c;
  c.Elevate = ::geteuid() != 0;
  return c;
}

TTerminalInstallerRunner::TTerminalInstallerRunner(TInstallerCommands commands)
    : commands_(std::move(commands)) {}

std::string TTerminalInstallerRunner::WindowTitle(const fs::path& package) {
  return "KelvaraBackup Setup - " + package.filename().string();
}

std::vector<std::string> TTerminalInstallerRunner::InstallCommand(const fs::path& package) const {
  std::vector<std::string> command;
  if (commands_.Elevate) command.push_back(commands_.Pkexec);
  // confdef takes a new conffile where the old one is unchanged; confold keeps one that was
  // changed, where dpkg would otherwise ask.
  for (const char* word : {"install", "--yes", "-o", "Dpkg::Options::=--force-confdef", "-o",
                           "Dpkg::Options::=--force-confold"})
    command.push_back(word);
  command.insert(command.begin() + (commands_.Elevate ? 1 : 0), commands_.AptGet);
  command.push_back(package.string());
  return command;
}

TInstallerResult TTerminalInstallerRunner::Run(const fs::path& package) {
  TInstallerResult result;
  QStringList tried;
  for (const std::string& t : commands_.Terminals) tried << Q(t);
  const QString terminal = FindProgram(commands_.Terminals);
  if (terminal.isEmpty()) {
    result.startError = "No terminal program was found to show the installation in (" +
                        tried.join(", ").toStdString() + "); install one, for example xterm.";
    return result;
  }
  const fs::path folder = package.parent_path();
  const fs::path script = folder / "install.sh";
  const fs::path lock = folder / "running";
  const fs::path started = folder / "started";
  const fs::path status = folder / "status";
  {
    std::ofstream out(script, std::ios::binary | std::ios::trunc);
    out << kInstallScript;
    if (!out) {
      result.startError = "Cannot write " + script.string();
      return result;
    }
  }

  QStringList args = {"-T", Q(WindowTitle(package)), "-e", "/bin/sh", Q(script.string()),
                      Q(package.string())};
  for (const std::string& word : InstallCommand(package)) args << Q(word);
  QProcess process;
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(terminal, args);

  // Waits in an event loop of its own, so the application goes on painting and its timers run
  // while the menu is hidden.
  QEventLoop loop;
  QTimer poll;
  QElapsedTimer sinceTerminalEnded;
  bool failedToStart = false;
  QObject::connect(&process, &QProcess::errorOccurred, &loop, [&](QProcess::ProcessError e) {
    if (e == QProcess::FailedToStart) {
      failedToStart = true;
      loop.quit();
    }
  });
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    std::error_code ec;
    if (fs::exists(started, ec)) {
      if (!ScriptRunning(lock)) loop.quit();
      return;
    }
    if (process.state() != QProcess::NotRunning) return;
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
      loop.quit();
      return;
    }
    if (!sinceTerminalEnded.isValid()) sinceTerminalEnded.start();
    if (sinceTerminalEnded.elapsed() > commands_.StartLimitMs) loop.quit();
  });
  poll.start(100);
  if (!failedToStart) loop.exec();
  poll.stop();

  std::error_code ec;
  if (failedToStart || !fs::exists(started, ec)) {
    if (process.state() != QProcess::NotRunning) {
      process.terminate();
      process.waitForFinished(5000);
    }
    const QString said = QString::fromLocal8Bit(process.readAll()).trimmed();
    result.startError = failedToStart
                            ? terminal.toStdString() + ": " + process.errorString().toStdString()
                            : "The terminal program " + terminal.toStdString() +
                                  " ended without showing the installation.";
    if (!said.isEmpty()) result.startError += "\n\n" + said.toStdString();
    return result;
  }
  result.started = true;
  // The window goes with the script; a terminal that outlives it is not waited for long.
  if (process.state() != QProcess::NotRunning) process.waitForFinished(5000);
  const std::string code = ReadStatusFile(status);
  if (code.empty()) {
    result.exitCode = -1;
    result.output = "The installation window was closed before the installation had ended.";
  } else {
    int value = -1;
    std::from_chars(code.data(), code.data() + code.size(), value);
    result.exitCode = value;
  }
  return result;
}

}  // namespace kelvara
