// How the setup menu installs a package: in a terminal window that the user sees, where apt-get
// shows its progress and debconf asks its questions (a package's configuration step asks for its
// server and account), and where the result stays until the user closes the window. pkexec,
// which gives apt-get root's rights, drops the X display on the way, so the terminal is started
// as the user and pkexec runs inside it; debconf then asks on the terminal. A changed conffile
// keeps the administrator's version without a question. The runner returns once the
// installation and its window have ended. GUI thread only.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kelvara {

// What an installation ended with.
struct TInstallerResult {
  bool started = false;
  std::string startError;  // why the installation could not be shown when it did not start
  int exitCode = 0;        // the installer's exit status; -1 when it was cut short
  std::string output;      // what there is to say beyond the status
};

class IInstallerRunner {
 public:
  virtual ~IInstallerRunner() = default;
  // Installs the package file and returns once the installation has ended.
  virtual TInstallerResult Run(const std::filesystem::path& package) = 0;
};

// The programs the terminal installer starts. The defaults are the system's: Debian's terminal
// choice x-terminal-emulator (every one takes -T <title> and -e <command> <arguments>), else
// xterm; pkexec unless the menu runs as root; apt-get.
struct TInstallerCommands {
  std::vector<std::string> Terminals = {"x-terminal-emulator", "xterm"};
  std::string Pkexec = "pkexec";
  std::string AptGet = "/usr/bin/apt-get";
  bool Elevate = true;
  // How long a terminal program that ended at once (some hand the window to a server of theirs)
  // may take until the installation shows in its window.
  int StartLimitMs = 60000;

  static TInstallerCommands System();
};

// `apt-get install --yes` with the old conffile kept, in a terminal window; the menu waits in
// an event loop of its own while it runs.
class TTerminalInstallerRunner : public IInstallerRunner {
 public:
  explicit TTerminalInstallerRunner(TInstallerCommands commands = TInstallerCommands::System());
  TInstallerResult Run(const std::filesystem::path& package) override;

  // The title of the terminal window for a package file.
  static std::string WindowTitle(const std::filesystem::path& package);
  // The command the terminal runs after the script: [pkexec] apt-get install ... <package>.
  std::vector<std::string> InstallCommand(const std::filesystem::path& package) const;

 private:
  TInstallerCommands commands_;
};

}  // namespace kelvara
