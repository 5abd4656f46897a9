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

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace kelvara {

namespace {

namespace fs = std::filesystem;

// The installation inside the terminal window: install.sh <package> <command>... It holds the
// lock of "running" for as long as it lives (the command itself does not inherit it, so nothing
// the installation leaves running can keep the menu waiting), notes "started" once it holds it,
// the command's process in "command" and its exit status in "status", and keeps the window with
// its result open until the user closes it. script(1) records what the command shows in
// "record" on its way to the window: through a pipe debconf would lose its terminal and apt-get
// would change its output. script's shell stays between it and the command (the "exit" after
// the command keeps it from handing its process over), so that ending the recorder ends that
// shell, and the end of the session's leader hangs up the command, root's or not.
constexpr char kInstallScript[] = R"script(#!/bin/sh
# The installation the setup menu shows: apt-get's output and debconf's questions are here, in
# the window the user sees.
folder=$(dirname "$0")
if [ "$1" = --command ]; then
  # Inside the recorder: the command's process (pkexec, then what it runs, under the same
  # number) with its start time, for the menu to wait until it has ended.
  note() {
    read -r stat < "/proc/$$/stat"
    set -- ${stat##*) }
    echo "$$ ${20}" > "$folder/command"
  }
  note
  shift
  exec "$@"
fi
umask 077
exec 9>"$folder/running"
flock -x 9
: > "$folder/started"
package=$1
shift
echo "KelvaraBackup Setup: installing $(basename "$package")"
echo
quote() {
  printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")"
}
line="/bin/sh $(quote "$0") --command"
for word; do
  line="$line $(quote "$word")"
done
# The window was closed: script(1) does not pass the hang-up on, so it is told to end.
trap '[ -z "$!" ] || kill -TERM "$!" 2>/dev/null; exit 129' HUP TERM
# (An asynchronous command's input is /dev/null unless given another descriptor's.)
exec 3<&0
SHELL=/bin/sh script -q -f -e -c "$line; exit \$?" "$folder/record" 0<&3 3<&- 9>&- &
wait "$!"
status=$?
# Once the command has ended, its status is noted even when the window goes now.
trap '' HUP
trap - TERM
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

// What pkexec runs with root's rights: elevated.sh <dpkg's database folder> <dpkg> <install
// command>... Nothing but this script can end the installation once its window is closed:
// apt-get ignores the hang-up while dpkg runs, and dpkg, debconf and the package's scripts run
// on apt-get's own pseudo-terminal in sessions of their own, which no hang-up reaches; they
// would wait for an answer nobody can give, holding dpkg's locks, and the menu, running as the
// user, may not end root's processes.
constexpr char kElevatedScript[] = R"script(#!/bin/sh
# Runs a package installation for the setup menu with root's rights. A configuration that an
# earlier installation left unfinished is completed first (dpkg --configure -a). When the
# terminal hangs up (its window was closed) or the installation is told to stop, every process
# of it is ended, TERM first and KILL for what is left after a short grace, and dpkg's locks are
# waited for, so that the next installation can start.
admin=$1
dpkg=$2
shift 2
# Tenths of a second from TERM to KILL, and at most for the locks after that.
grace=30
lockwait=100

stop=
trap 'stop=yes' HUP INT TERM

# tree: the processes below the given ones, found through the parents /proc names; each is
# stopped as it is found, so that none forks or leaves an orphan while the tree is read.
freeze_tree() {
  tree=" $* "
  kill -STOP "$@" 2>/dev/null
  found=yes
  while [ -n "$found" ]; do
    found=
    for entry in /proc/[0-9]*; do
      pid=${entry#/proc/}
      case $tree in *" $pid "*) continue ;; esac
      { read -r stat < "$entry/stat"; } 2>/dev/null || continue
      set -- ${stat##*) }
      case $tree in
        *" $2 "*)
          kill -STOP "$pid" 2>/dev/null
          tree="$tree$pid "
          found=yes
          ;;
      esac
    done
  done
}

# True while a process of the tree has not ended (a zombie has); left: those processes.
still_running() {
  left=
  for pid in $tree; do
    { read -r stat < "/proc/$pid/stat"; } 2>/dev/null || continue
    set -- ${stat##*) }
    [ "$1" = Z ] || left="$left $pid"
  done
  [ -n "$left" ]
}

# True while a process holds one of dpkg's locks: /proc/locks names each lock's inode and its
# holder, whose descriptors tell whether it is this very file.
locks_held() {
  for lock in "$admin/lock-frontend" "$admin/lock"; do
    inode=$(stat -L -c %i "$lock" 2>/dev/null) || continue
    while read -r line; do
      set -- $line
      [ "$2" = '->' ] && shift
      [ "${6##*:}" = "$inode" ] || continue
      [ -d "/proc/$5/fd" ] || return 0
      for fd in "/proc/$5/fd/"*; do
        [ "$fd" -ef "$lock" ] && return 0
      done
    done < /proc/locks
  done
  return 1
}

# True while $1 is a child of this shell not yet waited for.
own_child() {
  { read -r stat < "/proc/$1/stat"; } 2>/dev/null || return 1
  set -- ${stat##*) }
  [ "$2" = "$$" ]
}

# Ends the command $1 with everything it started, then waits for dpkg's locks.
end_installation() {
  freeze_tree "$1"
  kill -TERM $tree 2>/dev/null
  kill -CONT $tree 2>/dev/null
  n=0
  while still_running && [ "$n" -lt "$grace" ]; do
    sleep 0.1
    n=$((n + 1))
  done
  if still_running; then
    freeze_tree $left
    kill -KILL $tree 2>/dev/null
  fi
  wait "$1" 2>/dev/null
  n=0
  while locks_held && [ "$n" -lt "$lockwait" ]; do
    sleep 0.1
    n=$((n + 1))
  done
}

# Runs a command on this terminal and sets status to its exit status; an interrupted one is
# ended whole. (Started asynchronously, so that a signal is acted upon at once; an asynchronous
# command's input is /dev/null unless given another descriptor's.)
exec 3<&0
run() {
  status=130
  [ -z "$stop" ] || return 0
  "$@" 0<&3 3<&- &
  command=$!
  [ -n "$stop" ] || wait "$command"
  status=$?
  if [ -n "$stop" ] && own_child "$command"; then
    end_installation "$command"
    echo
    echo "The installation was interrupted."
    exit 130
  fi
}

if [ -n "$("$dpkg" --audit 2>/dev/null)" ]; then
  echo "An earlier installation was left unfinished; dpkg --configure -a completes it first."
  run "$dpkg" --configure -a
  [ "$status" -eq 0 ] || exit "$status"
fi
run "$@"
exit "$status"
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

std::string ReadFirstLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// At most the last Limit bytes of a file.
std::string ReadTail(const fs::path& file, std::streamoff limit) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  const std::streamoff from = size > limit ? size - limit : 0;
  in.seekg(from);
  std::string data(size_t(size - from), '\0');
  in.read(data.data(), std::streamsize(data.size()));
  data.resize(size_t(in.gcount()));
  // A cut first line is no line of the record.
  if (from > 0) {
    const size_t end = data.find('\n');
    data.erase(0, end == std::string::npos ? data.size() : end + 1);
  }
  return data;
}

// A process as /proc/<pid>/stat shows it: its number and start time identify it, whoever runs it.
struct TProcessMark {
  long pid = 0;
  unsigned long long startTime = 0;
};

// The state letter and start time of a process; none when there is no such process.
std::optional<std::pair<char, unsigned long long>> ProcessState(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // The name between the parentheses may hold anything, so the fields are counted after it.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  char state = 0;
  std::string skipped;
  fields >> state;
  for (int field = 4; field < 22; ++field) fields >> skipped;
  unsigned long long start = 0;
  if (!(fields >> start)) return std::nullopt;
  return std::make_pair(state, start);
}

// The command the script noted: "<pid> <start time>".
std::optional<TProcessMark> ReadProcessMark(const fs::path& file) {
  std::istringstream in(ReadFirstLine(file));
  TProcessMark mark;
  if (!(in >> mark.pid >> mark.startTime) || mark.pid <= 0) return std::nullopt;
  return mark;
}

bool StillRunning(const TProcessMark& mark) {
  const auto state = ProcessState(mark.pid);
  return state && state->first != 'Z' && state->first != 'X' && state->second == mark.startTime;
}

// A line on the screen: one UTF-8 sequence per character cell.
using TLine = std::vector<std::string>;

// What the line shows, without the blanks at its end.
std::string Text(const TLine& line) {
  std::string text;
  for (const std::string& cell : line) text += cell;
  const size_t end = text.find_last_not_of(" \t");
  return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

}  // namespace

void WriteNewFile(const fs::path& file, std::span<const unsigned char> data, unsigned mode) {
  auto failed = [&](int error) {
    return std::runtime_error("Cannot write " + file.string() + ": " + std::strerror(error));
  };
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) throw failed(errno);
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : EIO;
      ::close(fd);
      throw failed(error);
    }
    done += size_t(n);
  }
  if (::close(fd) != 0) throw failed(errno);
}

std::string LastLinesOfRecord(std::string_view record, size_t count) {
  std::vector<std::string> lines;
  TLine line;
  size_t column = 0;
  auto put = [&](std::string cell) {
    if (column < line.size())
      line[column] = std::move(cell);
    else {
      line.resize(column);
      line.push_back(std::move(cell));
    }
    ++column;
  };
  size_t i = 0;
  const size_t n = record.size();
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(record[i]);
    if (c == '\n') {
      lines.push_back(Text(line));
      line.clear();
      column = 0;
      ++i;
    } else if (c == '\r') {
      column = 0;
      ++i;
    } else if (c == '\b') {
      if (column > 0) --column;
      ++i;
    } else if (c == '\t') {
      do put(" ");
      while (column % 8 != 0);
      ++i;
    } else if (c == 0x1b && i + 1 < n) {
      const char kind = record[++i];
      auto within = [&](unsigned char low, unsigned char high) {
        return i < n && static_cast<unsigned char>(record[i]) >= low && static_cast<unsigned char>(record[i]) <= high;
      };
      if (kind == '[') {
        // A control sequence: parameters, intermediates, one final byte. Only erasing within
        // the line changes what the line shows.
        const size_t params = ++i;
        while (within(0x20, 0x3f)) ++i;
        if (i < n && record[i] == 'K') {
          const std::string_view p = record.substr(params, i - params);
          if (p.empty() || p == "0")
            line.resize(std::min(line.size(), column));
          else if (p == "1")
            for (size_t k = 0; k < std::min(column + 1, line.size()); ++k) line[k] = " ";
          else if (p == "2")
            line.assign(line.size(), " ");
        }
        if (i < n) ++i;
      } else if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
        // A string (a window title, ...) up to BEL or ESC backslash.
        ++i;
        while (i < n && record[i] != '\a' && !(record[i] == 0x1b && i + 1 < n && record[i + 1] == '\\')) ++i;
        i += (i < n && record[i] == '\a') ? 1 : 2;
      } else {
        // Intermediates and one final byte: a character set, saving the cursor, ...
        while (within(0x20, 0x2f)) ++i;
        if (i < n) ++i;
      }
    } else if (c < 0x20 || c == 0x7f) {
      ++i;
    } else {
      size_t length = 1;
      if (c >= 0xc0)
        while (i + length < n && (static_cast<unsigned char>(record[i + length]) & 0xc0) == 0x80) ++length;
      put(std::string(record.substr(i, length)));
      i += length;
    }
  }
  if (!line.empty()) lines.push_back(Text(line));
  // script(1)'s own first and last lines.
  if (!lines.empty() && lines.front().rfind("Script started on ", 0) == 0) lines.erase(lines.begin());
  while (!lines.empty() && (lines.back().empty() || lines.back().rfind("Script done on ", 0) == 0))
    lines.pop_back();
  std::vector<std::string> kept;
  for (auto it = lines.rbegin(); it != lines.rend() && kept.size() < count; ++it)
    if (!it->empty()) kept.push_back(*it);
  std::string text;
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) text += (text.empty() ? "" : "\n") + *it;
  return text;
}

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
  for (const std::string& word : {std::string("/bin/sh"), (package.parent_path() / "elevated.sh").string(),
                                  commands_.DpkgAdminDir, commands_.Dpkg, commands_.AptGet})
    command.push_back(word);
  // confdef takes a new conffile where the old one is unchanged; confold keeps one that was
  // changed, where dpkg would otherwise ask.
  for (const char* word : {"install", "--yes", "-o", "Dpkg::Options::=--force-confdef", "-o",
                           "Dpkg::Options::=--force-confold"})
    command.push_back(word);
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
  const fs::path commandFile = folder / "command";
  const fs::path record = folder / "record";
  // Both scripts are new files of the private folder, so what root runs is what the menu wrote.
  try {
    for (const auto& [file, text] : {std::pair{script, std::string_view(kInstallScript)},
                                     std::pair{folder / "elevated.sh", std::string_view(kElevatedScript)}})
      WriteNewFile(file, {reinterpret_cast<const unsigned char*>(text.data()), text.size()}, 0600);
  } catch (const std::exception& e) {
    result.startError = e.what();
    return result;
  }

  QStringList args = {"-T", Q(WindowTitle(package)), "-e", "/bin/sh", Q(script.string()),
                      Q(package.string())};
  for (const std::string& word : InstallCommand(package)) args << Q(word);
  QProcess process;
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(terminal, args);

  // Waits in an event loop of its own, so the application goes on painting and its timers run
  // while the menu is hidden. Once the script has ended, the command it ran may still be ending
  // (after the window was closed, its elevated script ends the installation's processes).
  QEventLoop loop;
  QTimer poll;
  QElapsedTimer sinceTerminalEnded;
  QElapsedTimer sinceScriptEnded;
  std::optional<TProcessMark> command;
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
      if (!command) command = ReadProcessMark(commandFile);
      if (ScriptRunning(lock)) return;
      if (!sinceScriptEnded.isValid()) sinceScriptEnded.start();
      if (command && StillRunning(*command) && sinceScriptEnded.elapsed() < commands_.EndLimitMs) return;
      loop.quit();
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
  const std::string code = ReadFirstLine(status);
  if (code.empty()) {
    result.exitCode = -1;
    result.interrupted = true;
    result.stillEnding = command && StillRunning(*command);
    return result;
  }
  int value = -1;
  std::from_chars(code.data(), code.data() + code.size(), value);
  result.exitCode = value;
  if (value != 0) result.output = LastLinesOfRecord(ReadTail(record, 64 * 1024), 8);
  return result;
}

}  // namespace kelvara
