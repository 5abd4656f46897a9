#include "platform/ServiceHost.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <strings.h>
#include <system_error>
#include <vector>

#include "code/Tools.h"
#include "platform/EventLog.h"
#include "platform/ProgramPaths.h"

namespace kelvara::platform {

namespace {

// The signal handler can only reach plain globals: the write end of the host's wake pipe and
// the stop flag.
std::atomic<int> gWakeFd{-1};
volatile sig_atomic_t gStopRequested = 0;
std::atomic<bool> gHostExists{false};

void OnStopSignal(int) {
  gStopRequested = 1;
  int fd = gWakeFd.load();
  if (fd >= 0) {
    int saved = errno;
    char c = 'S';
    [[maybe_unused]] ssize_t n = ::write(fd, &c, 1);
    errno = saved;
  }
}

bool MatchesSwitch(const char* arg, const char* name) {
  if (*arg == '/') {
    ++arg;
  } else {
    while (*arg == '-') ++arg;
  }
  return strcasecmp(arg, name) == 0;
}

// A text as one quoted word of a unit: with the characters systemd treats specially escaped.
// ExecStart= also expands "$" (variables), Environment= does not.
std::string SystemdQuote(const std::string& s, bool escapeDollar = true) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '%') {
      out += "%%";
    } else if (c == '$' && escapeDollar) {
      out += "$$";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

ServiceSwitches ParseServiceSwitches(int argc, const char* const* argv) {
  ServiceSwitches s;
  for (int i = 1; i < argc; ++i) {
    if (MatchesSwitch(argv[i], "INSTALL")) s.install = true;
    else if (MatchesSwitch(argv[i], "UNINSTALL")) s.uninstall = true;
    else if (MatchesSwitch(argv[i], "SILENT")) s.silent = true;
    else if (MatchesSwitch(argv[i], "HELP") || MatchesSwitch(argv[i], "H") ||
             MatchesSwitch(argv[i], "?"))
      s.help = true;
    else if (s.unknown.empty()) s.unknown = argv[i][0] ? argv[i] : "\"\"";
  }
  if (s.install && s.uninstall) s.conflict = "INSTALL and UNINSTALL";
  return s;
}

ServiceHost::ServiceHost(ServiceDefinition definition, ServiceHandlers handlers)
    : definition_(std::move(definition)), handlers_(std::move(handlers)) {
  if (gHostExists.exchange(true)) throw std::logic_error("only one ServiceHost per process");
  if (::pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    gHostExists = false;
    throw std::system_error(errno, std::generic_category(), "pipe2");
  }
  gStopRequested = 0;
  gWakeFd = wakePipe_[1];
}

ServiceHost::~ServiceHost() {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  gWakeFd = -1;
  ::close(wakePipe_[0]);
  ::close(wakePipe_[1]);
  gHostExists = false;
}

void ServiceHost::Fail(const std::string& reason) {
  {
    std::lock_guard<std::mutex> lock(failureLock_);
    if (!failure_.empty()) return;
    failure_ = reason.empty() ? "unknown failure" : reason;
  }
  WakeMainThread();
}

void ServiceHost::WakeMainThread() {
  char c = 'W';
  // A full pipe already holds a pending wake, so a failed write loses nothing.
  [[maybe_unused]] ssize_t n = ::write(wakePipe_[1], &c, 1);
}

bool ServiceHost::StopRequested() const { return gStopRequested != 0; }

bool ServiceHost::DrainWakePipe() {
  bool any = false;
  char buf[64];
  while (::read(wakePipe_[0], buf, sizeof buf) > 0) any = true;
  return any;
}

void ServiceHost::ProcessRequests() {
  DrainWakePipe();
  // The handler looks at its own queue, so running it without a pending wake costs nothing
  // and covers a wake that raced with the drain.
  if (handlers_.wake) handlers_.wake();
}

std::filesystem::path ServiceHost::UnitFolder() {
  if (const char* dir = std::getenv("KELVARA_SYSTEMD_DIR"); dir && *dir) return dir;
  return SystemRoot() / "etc/systemd/system";
}

std::filesystem::path ServiceHost::PackagedUnit(const std::string& name) {
  const std::filesystem::path unit = SystemRoot() / "lib/systemd/system" / (name + ".service");
  std::error_code ec;
  return std::filesystem::is_regular_file(unit, ec) ? unit : std::filesystem::path();
}

std::string ServiceHost::UnitHomeVariable(const std::string& name) {
  // An administrator's full unit takes the package's place; a link there is a mask or an alias.
  std::error_code ec;
  const std::filesystem::path own = UnitFolder() / (name + ".service");
  if (std::filesystem::is_regular_file(std::filesystem::symlink_status(own, ec))) return UnitHomeVariable(name, own);
  return UnitHomeVariable(name, PackagedUnit(name));
}

std::string ServiceHost::UnitHomeVariable(const std::string& name, const std::filesystem::path& unitFile) {
  const std::string unit = name + ".service";
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  if (!unitFile.empty()) files.push_back(unitFile);
  std::vector<std::filesystem::path> dropIns;
  for (const auto& entry : std::filesystem::directory_iterator(UnitFolder() / (unit + ".d"), ec))
    if (entry.path().extension() == ".conf") dropIns.push_back(entry.path());
  std::sort(dropIns.begin(), dropIns.end());
  files.insert(files.end(), dropIns.begin(), dropIns.end());
  std::string home;
  for (const std::filesystem::path& file : files) {
    std::ifstream in(file);
    bool service = false;
    for (std::string line; std::getline(in, line);) {
      const size_t first = line.find_first_not_of(" \t");
      if (first == std::string::npos) continue;
      line.erase(0, first);
      if (line[0] == '[') {
        service = line.rfind("[Service]", 0) == 0;
        continue;
      }
      if (!service || line.rfind("Environment=", 0) != 0) continue;
      // Assignments separated by blanks, each perhaps in quotes; an empty list resets them.
      const std::string list = line.substr(12);
      if (list.find_first_not_of(" \t") == std::string::npos) {
        home.clear();
        continue;
      }
      std::string word;
      auto take = [&] {
        if (word.rfind("KELVARA_HOME=", 0) == 0) {
          // "%%" is how a unit writes "%" (UnitText does so).
          home.clear();
          for (size_t i = 13; i < word.size(); ++i) {
            home += word[i];
            if (word[i] == '%' && i + 1 < word.size() && word[i + 1] == '%') ++i;
          }
        }
        word.clear();
      };
      char quote = 0;
      for (size_t i = 0; i < list.size(); ++i) {
        const char c = list[i];
        if (quote) {
          if (c == quote) quote = 0;
          else if (c == '\\' && quote == '"' && i + 1 < list.size()) word += list[++i];
          else word += c;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == ' ' || c == '\t') {
          take();
        } else {
          word += c;
        }
      }
      take();
    }
  }
  return home;
}

int ServiceHost::LeaveToPackagedUnit(const std::string& name, const ServiceSwitches& sw, const std::string& whose,
                                     const std::string& package, const std::filesystem::path& home) {
  if (!sw.install && !sw.uninstall) return -1;
  const std::filesystem::path unit = PackagedUnit(name);
  if (unit.empty()) return -1;
  if (!sw.silent) {
    const std::string said = "The " + whose + " package's unit " + InstalledPath(unit).string() + " runs this " +
                             whose + ", on its home " + InstalledPath(home).string() + ": " +
                             (sw.install ? "INSTALL wrote no unit and recorded nothing."
                                         : "UNINSTALL removed nothing; removing the package " + package +
                                               " removes the service.");
    std::fprintf(sw.install ? stdout : stderr, "%s\n", said.c_str());
  }
  return sw.install ? 0 : 1;
}

std::filesystem::path ServiceHost::UnitFile() const {
  return UnitFolder() / (definition_.name + ".service");
}

std::string ServiceHost::HomeEnvironment() {
  // A home named by KELVARA_HOME at install time is the service's home too: without it the
  // service would keep its files beside the program while InstallDir names the other folder.
  const char* home = std::getenv("KELVARA_HOME");
  if (!home || !*home) return {};
  const std::filesystem::path folder =
      InstalledPath(std::filesystem::absolute(home).lexically_normal());
  return "Environment=" + SystemdQuote("KELVARA_HOME=" + folder.string(), false) + "\n";
}

std::string ServiceHost::UnitText(const std::filesystem::path& program) const {
  return "[Unit]\n"
         "Description=" + definition_.description + "\n"
         "After=network.target\n"
         "\n"
         "[Service]\n"
         "Type=simple\n" +
         HomeEnvironment() +
         "ExecStart=" + SystemdQuote(program.string()) + "\n"
         "KillSignal=SIGTERM\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

bool ServiceHost::Install(std::string& error) const {
  std::filesystem::path unit = UnitFile();
  std::filesystem::path temp = unit;
  temp += ".tmp";
  {
    // A root that dpkg fills may not have the folder yet.
    std::error_code made;
    std::filesystem::create_directories(unit.parent_path(), made);
    std::ofstream f(temp, std::ios::binary | std::ios::trunc);
    // Below another root the program is run from where that system will have it.
    f << UnitText(InstalledPath(ProgramFile()));
    f.close();
    // A unit is for systemd and every user to read, whatever the service's file creation mask.
    std::error_code mode;
    if (f) std::filesystem::permissions(temp, std::filesystem::perms(0644),
                                        std::filesystem::perm_options::replace, mode);
    if (!f || mode) {
      std::error_code ec;
      std::filesystem::remove(temp, ec);
      error = "Cannot write " + temp.string();
      return false;
    }
  }
  std::error_code ec;
  std::filesystem::rename(temp, unit, ec);
  if (ec) {
    std::filesystem::remove(temp, ec);
    error = "Cannot write " + unit.string() + ": " + ec.message();
    return false;
  }
  return true;
}

bool ServiceHost::Uninstall(std::string& error) const {
  std::error_code ec;
  if (!std::filesystem::remove(UnitFile(), ec)) {
    error = ec ? "Cannot remove " + UnitFile().string() + ": " + ec.message()
               : "The service " + definition_.name + " is not installed.";
    return false;
  }
  return true;
}

int ServiceHost::Run(int argc, const char* const* argv) {
  ServiceSwitches sw = ParseServiceSwitches(argc, argv);
  if (sw.help || !sw.unknown.empty() || !sw.conflict.empty()) return 2;
  if (sw.install || sw.uninstall) {
    std::string error;
    bool ok = sw.install ? Install(error) : Uninstall(error);
    if (!sw.silent) {
      if (ok)
        std::printf("Service %s successfully.\n", sw.install ? "installed" : "uninstalled");
      else
        std::fprintf(stderr, "%s\n", error.c_str());
    }
    return ok ? 0 : 1;
  }
  return RunForeground(sw.silent);
}

int ServiceHost::RunForeground(bool silent) {
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  // Peers that vanish must show up as write errors, not end the service.
  signal(SIGPIPE, SIG_IGN);

  // One line each: a database's message may span several, and the journal shows every line
  // of standard error as an entry of its own.
  auto report = [&](const std::string& text) {
    const std::string line = OneLineText(text);
    EventLog(definition_.name).Report(EventType::Error, line);
    if (!silent) std::fprintf(stderr, "%s\n", line.c_str());
    return 1;
  };
  auto fail = [&](const char* when, const std::string& what) {
    return report("Service failed on " + std::string(when) + ": " + what);
  };
  auto failure = [&] {
    std::lock_guard<std::mutex> lock(failureLock_);
    return failure_;
  };

  try {
    if (handlers_.start) handlers_.start();
  } catch (const std::exception& e) {
    return fail("start", e.what());
  }

  while (!gStopRequested && failure().empty()) {
    pollfd p{wakePipe_[0], POLLIN, 0};
    int rc = ::poll(&p, 1, -1);
    if (rc < 0 && errno != EINTR) return fail("wait", std::strerror(errno));
    if (gStopRequested) break;
    ProcessRequests();
  }

  try {
    if (handlers_.stop) handlers_.stop();
  } catch (const std::exception& e) {
    return fail("stop", e.what());
  }
  // A service that cannot do its job ends, so that the service manager sees the failure.
  if (const std::string why = failure(); !why.empty()) return report("Service failed: " + why);
  return 0;
}

}  // namespace kelvara::platform
