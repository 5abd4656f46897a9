// How the setup menu installs a package: in a terminal window that the user sees, where apt-get
// shows its progress and debconf asks its questions (a package's configuration step asks for its
// server and account), and where the result stays until the user closes the window. pkexec,
// which gives the installation root's rights, drops the X display on the way, so the terminal is
// started as the user and pkexec runs inside it; debconf then asks on the terminal. A changed
// conffile keeps the administrator's version without a question.
//
// What pkexec runs is a script of the menu's (written into the menu's private folder, which no
// other user can reach): it first completes a configuration an earlier installation left
// unfinished, then runs apt-get; when the window is closed before the end, it ends every process
// of the installation and waits until dpkg's locks are free. The menu runs as the user and
// cannot end root's processes itself. What the installation shows is recorded on its way to the
// window, so that the menu can show the last lines of a failed one. The runner returns once the
// installation and its window have ended. GUI thread only.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara {

// What an installation ended with.
struct TInstallerResult {
  bool started = false;
  std::string startError;  // why the installation could not be shown when it did not start
  int exitCode = 0;        // the installer's exit status; -1 when it was interrupted
  std::string output;      // the last lines a failed installation showed, as plain text
  bool interrupted = false;  // its window was closed before it had ended
  bool stillEnding = false;  // interrupted, and its processes had not ended when the menu stopped waiting
};

class IInstallerRunner {
 public:
  virtual ~IInstallerRunner() = default;
  // Installs the package file and returns once the installation has ended.
  virtual TInstallerResult Run(const std::filesystem::path& package) = 0;
};

// The programs the terminal installer starts. The defaults are the system's: Debian's terminal
// choice x-terminal-emulator (every one takes -T <title> and -e <command> <arguments>), else
// xterm; pkexec unless the menu runs as root; apt-get and dpkg with dpkg's database folder.
struct TInstallerCommands {
  std::vector<std::string> Terminals = {"x-terminal-emulator", "xterm"};
  std::string Pkexec = "pkexec";
  std::string AptGet = "/usr/bin/apt-get";
  std::string Dpkg = "/usr/bin/dpkg";
  std::string DpkgAdminDir = "/var/lib/dpkg";
  bool Elevate = true;
  // How long a terminal program that ended at once (some hand the window to a server of theirs)
  // may take until the installation shows in its window.
  int StartLimitMs = 60000;
  // How long the menu waits, once the window was closed during the installation, for the
  // installation's processes to be ended (that takes seconds).
  int EndLimitMs = 30000;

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
  // What the terminal runs after its own script: [pkexec] /bin/sh <the elevated script> <dpkg's
  // database folder> <dpkg> apt-get install ... <package>, the script beside the package.
  std::vector<std::string> InstallCommand(const std::filesystem::path& package) const;

 private:
  TInstallerCommands commands_;
};

// Writes a new file (never one that is there, nor through a link) with Mode; throws
// std::runtime_error naming the file and the reason.
void WriteNewFile(const std::filesystem::path& file, std::span<const unsigned char> data, unsigned mode);

// The last Count lines a recorded terminal session showed, as plain text: control sequences
// taken out, a carriage return or backspace overwriting as on the screen, blank lines and the
// recorder's own first and last lines left out.
std::string LastLinesOfRecord(std::string_view record, size_t count);

}  // namespace kelvara
