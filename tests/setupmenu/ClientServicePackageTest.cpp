// The client service's package as an administrator meets it, installed by dpkg below a throwaway
// root: its questions answered on the terminal (debconf's teletype front end), by a graphical
// front end (debconf's passthrough front end, whose user interface a script here plays), or not
// at all; configured again with the real dpkg-reconfigure; upgraded from the layout that kept its
// files beside the program while a client service started by hand works on them. systemctl and
// deb-systemd-invoke are recording stand-ins; deb-systemd-helper and systemd's own view of the
// unit are real. Nothing is installed on the machine that runs the tests.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DpkgRoot.h"
#include "clientservice/KelvaraBackupHistory.h"
#include "clientservice/svcconfig.h"
#include "code/KelvaraHome.h"
#include "platform/Registry.h"
#include "support/TestSupport.h"

extern char** environ;

namespace kelvara::clientservicepackage {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

const std::string kPackage = "kelvarabackup-clientservice";
const std::string kUnit = "KelvaraClientService.service";
const std::string kNotConfigured =
    "\nkelvarabackup-clientservice: the client service is not configured, so KelvaraClientService.service "
    "stays disabled and stopped; run \"dpkg-reconfigure kelvarabackup-clientservice\" to give it its "
    "backup server and account.\n";

struct Outcome {
  int status = -1;
  std::string output;
};

// A shell command's standard output and error, and its exit status.
Outcome Shell(const std::string& command) {
  Outcome r;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  const int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string Quoted(const fs::path& p) { return "'" + p.string() + "'"; }

fs::path ServicePackage() { return fs::path(KVB_PACKAGE_DIR) / (kPackage + ".deb"); }

// The text with every run of blanks and line ends made one blank, as the terminal's front end
// wraps what it says.
std::string Unwrapped(const std::string& text) {
  std::istringstream words(text);
  std::string out, word;
  while (words >> word) out += (out.empty() ? "" : " ") + word;
  return out;
}

std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// How the questions are answered: not at all (debconf's non-interactive front end); typed on
// the terminal, `input` holding the lines (the teletype front end); or in a graphical front end,
// `input` holding one action a line for each time it shows questions: "back", "ok" (take what
// the questions offer) or "=" and the answer. When the actions run out, the user backs out.
struct Answering {
  enum Kind { None, Terminal, Graphical } kind = None;
  std::string input;
};

// The user of a graphical front end: debconf's passthrough front end talks to it through two
// pipes. Each question shown is recorded as "<question> <what it offered>".
constexpr const char* kGraphicalUser = R"(#!/bin/sh
actions=$1
shown=$2
n=0
action=''
offered=''
while IFS= read -r line; do
  case $line in
    'DATA '*' type '*) offered='' ; echo 0 ;;
    'SET '*) rest=${line#SET } ; offered=${rest#* } ; echo 0 ;;
    'INPUT '*) echo "${line##* } $offered" >> "$shown" ; echo 0 ;;
    GO)
      n=$((n + 1))
      action=$(sed -n "${n}p" "$actions")
      case $action in
        ok | =*) echo 0 ;;
        *) echo 30 ;;
      esac
      ;;
    'GET '*)
      case $action in
        =*) echo "0 ${action#=}" ;;
        *) echo "0 $offered" ;;
      esac
      ;;
    CAPB*) echo '0 backup' ;;
    *) echo 0 ;;
  esac
done
)";

// A root for dpkg as ThrowawayRoot has it (the package tests' own), with what the client
// service's tests add: the ways of answering, the real dpkg-reconfigure, a look at the unit and
// at config.xml.
class ServiceRoot {
 public:
  ServiceRoot() {
    test::PrepareDpkgRoot(root.path());
    fs::create_directories(root / "etc/systemd/system");
    fs::create_directories(root / "run/systemd/system");
    for (const char* program : {"systemctl", "deb-systemd-invoke"}) {
      test::WriteFile(tools / program, std::string("#!/bin/sh\necho \"") + program + " $*\" >> " +
                                           Quoted(tools / "calls") + "\n");
      fs::permissions(tools / program, fs::perms::owner_all);
    }
    test::WriteFile(tools / "graphical-user", kGraphicalUser);
    fs::permissions(tools / "graphical-user", fs::perms::owner_all);
    // debconf prefixes $DPKG_ROOT to the name of its own configuration file each time it reads
    // it, and dpkg-reconfigure reads it twice: the second time below the root twice over.
    const fs::path twice = root.path() / root.path().relative_path() / "etc";
    fs::create_directories(twice);
    fs::copy_file(root / "etc/debconf.conf", twice / "debconf.conf");
  }

  Outcome Dpkg(const std::string& args, const Answering& answering = {}) const {
    return Shell(Command("dpkg --root=" + Quoted(root.path()) +
                             " --force-script-chrootless --force-depends --force-not-root --log=/dev/null " + args,
                         answering));
  }
  Outcome Reconfigure(const Answering& answering) const { return Shell(Command("dpkg-reconfigure " + kPackage, answering)); }

  // The answers given beforehand, as debconf-set-selections gives them for an unattended install.
  void Preseed(const std::string& host, const std::string& port, const std::string& account,
               const std::string& password) const {
    const std::string q = kPackage + " " + kPackage + "/";
    test::WriteFile(tools / "preseed", q + "host string " + host + "\n" + q + "port string " + port + "\n" + q +
                                           "account string " + account + "\n" + q + "password password " +
                                           password + "\n");
    const Outcome r = Shell("env DPKG_ROOT=" + Quoted(root.path()) + " debconf-set-selections " + Quoted(tools / "preseed"));
    EXPECT_EQ(r.status, 0) << r.output;
  }

  // The service calls since the last look.
  std::vector<std::string> Calls() const {
    std::vector<std::string> calls = LinesOf(fs::exists(tools / "calls") ? test::ReadFile(tools / "calls") : "");
    fs::remove(tools / "calls");
    return calls;
  }
  // What the graphical front end showed since the last look.
  std::vector<std::string> Shown() const {
    std::vector<std::string> shown = LinesOf(fs::exists(tools / "shown") ? test::ReadFile(tools / "shown") : "");
    fs::remove(tools / "shown");
    return shown;
  }
  std::string UnitState() const {
    std::string state = Shell("/usr/bin/systemctl --root=" + Quoted(root.path()) + " is-enabled " + kUnit).output;
    while (!state.empty() && state.back() == '\n') state.pop_back();
    return state;
  }
  fs::path Config() const { return root / "var/lib/kelvarabackup-clientservice/config.xml"; }
  std::string InstallDir() const {
    platform::TRegistry reg(platform::HKEY_LOCAL_MACHINE, root / "etc/kelvara");
    if (!reg.OpenKeyReadOnly("Software\\KelvaraBackup Client Service") || !reg.ValueExists("InstallDir")) return "";
    return reg.ReadString("InstallDir");
  }

  TempDir root, tools;

 private:
  std::string Command(const std::string& program, const Answering& answering) const {
    const std::string as = ::geteuid() == 0 ? "" : "fakeroot ";
    std::string env = "env -u KELVARA_REGISTRY -u KELVARA_HOME DPKG_ROOT=" + Quoted(root.path()) +
                      " PATH=" + Quoted(tools.path()) + ":\"$PATH\" ";
    switch (answering.kind) {
      case Answering::None:
        return env + "DEBIAN_FRONTEND=noninteractive " + as + program + " < /dev/null";
      case Answering::Terminal:
        test::WriteFile(tools / "typed", answering.input);
        return env + "DEBIAN_FRONTEND=teletype " + as + program + " < " + Quoted(tools / "typed");
      case Answering::Graphical:
        break;
    }
    test::WriteFile(tools / "actions", answering.input);
    fs::remove(tools / "to-user");
    fs::remove(tools / "from-user");
    // The user's side opens its pipes in the order the front end's side does, or both wait.
    return "mkfifo " + Quoted(tools / "to-user") + " " + Quoted(tools / "from-user") + " && { " +
           Quoted(tools / "graphical-user") + " " + Quoted(tools / "actions") + " " + Quoted(tools / "shown") +
           " < " + Quoted(tools / "to-user") + " > " + Quoted(tools / "from-user") + " & } && " + env +
           "DEBIAN_FRONTEND=passthrough DEBCONF_READFD=5 DEBCONF_WRITEFD=6 " + as + program +
           " < /dev/null 6> " + Quoted(tools / "to-user") + " 5< " + Quoted(tools / "from-user");
  }
};

TKelvaraClientServiceConfig ReadConfig(const fs::path& file) {
  TKelvaraClientServiceConfig config;
  config.LoadFromFile(file);
  return config;
}

// Installations that end without the answers, however that comes: nothing asks (non-interactive),
// the terminal's input ends (at once, after a blank server or bad ports, at the account or the
// password, of which none is configured yet), or the
// user backs out of the questions in a graphical front end (at once, or after going back from
// the port). Each installs the package, writes no config.xml, leaves the unit disabled and not
// started, and says in one line how to configure the service; dpkg-reconfigure then asks again,
// and its answers make the service configured, enabled and started.
TEST(ClientServicePackage, InstallationWithoutAnswersLeavesTheServiceDisabledAndSaysHowToConfigureIt) {
  struct Case {
    const char* what;
    Answering answering;
    std::vector<std::string> said;   // each said in the installation's output
    std::vector<std::string> shown;  // the questions a graphical front end showed, in order
  };
  const Case cases[] = {
      {"non-interactive", {Answering::None, ""}, {}, {}},
      {"input ends at once", {Answering::Terminal, ""}, {"Backup server:"}, {}},
      {"blank server, then the input ends", {Answering::Terminal, "\n\n"}, {"The backup server is missing"}, {}},
      {"bad ports, then the input ends",
       {Answering::Terminal, "backup.example.net\nx\n0\n65536\n-1\n1.5\n 17018\n99999\n"},
       {"Not a port: x", "Not a port: 0", "Not a port: 65536", "Not a port: -1", "Not a port: 1.5",
        "Not a port: 99999"},
       {}},
      {"input ends at the account", {Answering::Terminal, "backup.example.net\n17018\n"},
       {"Account on the backup server:"}, {}},
      {"input ends at the password", {Answering::Terminal, "backup.example.net\n17018\nsvc-alice\n"},
       {"Password of the account:"}, {}},
      {"backs out at once", {Answering::Graphical, "back\n"}, {}, {"kelvarabackup-clientservice/host "}},
      {"goes back from the port and backs out",
       {Answering::Graphical, "=backup.example.net\nback\nback\n"},
       {},
       {"kelvarabackup-clientservice/host ", "kelvarabackup-clientservice/port 17017",
        "kelvarabackup-clientservice/host backup.example.net"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ServiceRoot r;
    const Outcome install = r.Dpkg("-i " + Quoted(ServicePackage()), k.answering);
    ASSERT_EQ(install.status, 0) << install.output;
    for (const std::string& text : k.said) EXPECT_NE(install.output.find(text), std::string::npos) << text;
    EXPECT_EQ(test::Occurrences(install.output, kNotConfigured), 1u) << install.output;
    EXPECT_FALSE(fs::exists(r.Config()));
    EXPECT_EQ(r.UnitState(), "disabled");
    EXPECT_EQ(r.Calls(), std::vector<std::string>{"systemctl --system daemon-reload"});
    EXPECT_EQ(r.InstallDir(), "/var/lib/kelvarabackup-clientservice");
    if (k.answering.kind == Answering::Graphical) {
      EXPECT_EQ(r.Shown(), k.shown);
    }

    const Outcome reconfigure =
        r.Reconfigure({Answering::Terminal, "backup.example.net\n17018\nsvc-alice\nsecret\n"});
    ASSERT_EQ(reconfigure.status, 0) << reconfigure.output;
    EXPECT_EQ(reconfigure.output.find(kNotConfigured), std::string::npos) << reconfigure.output;
    const TKelvaraClientServiceConfig config = ReadConfig(r.Config());
    EXPECT_EQ(config.Host, "backup.example.net");
    EXPECT_EQ(config.Port, 17018);
    EXPECT_EQ(config.UserName, "svc-alice");
    EXPECT_EQ(config.Password, "secret");
    EXPECT_EQ(r.UnitState(), "enabled");
    EXPECT_EQ(r.Calls(), (std::vector<std::string>{"systemctl --system daemon-reload",
                                                   "deb-systemd-invoke restart " + kUnit}));
  }
}

// A refused answer is asked for again for as long as answers come, however many were refused
// before: a blank server, seven ports that are none, a blank account, a blank password where none
// is configured. Going back from a question
// in a graphical front end asks the one before it again. Each installation ends configured, with
// the unit enabled and started.
TEST(ClientServicePackage, RefusedAnswersAreAskedForAgainUntilTheServiceIsConfigured) {
  struct Case {
    const char* what;
    Answering answering;
    std::map<std::string, size_t> said;  // how often each text is in the output
    uint16_t port;
    const char* account;
    std::vector<std::string> shown;
  };
  const Case cases[] = {
      {"blank server", {Answering::Terminal, "\n\nbackup.example.net\n\nsvc-alice\nsecret\n"},
       {{"The backup server is missing", 2}, {"Backup server:", 3}}, 17017, "svc-alice", {}},
      {"seven bad ports",
       {Answering::Terminal, "backup.example.net\nx\n0\n65536\n-1\n1.5\n 17018\n99999\n17018\nsvc-alice\nsecret\n"},
       {{"Not a port:", 7}, {"Port of the backup server:", 8}}, 17018, "svc-alice", {}},
      {"blank account", {Answering::Terminal, "backup.example.net\n17018\n\n\nsvc-bob\nsecret\n"},
       {{"The account is missing", 2}}, 17018, "svc-bob", {}},
      {"blank password where none is configured", {Answering::Terminal, "backup.example.net\n\nsvc-alice\n\nsecret\n"},
       {{"The password is missing", 1}, {"Leave it empty to keep the password", 0}}, 17017, "svc-alice", {}},
      {"back from the account to the port",
       {Answering::Graphical, "=backup.example.net\n=17018\nback\n=17019\n=svc-alice\n=secret\n"},
       {},
       17019,
       "svc-alice",
       {"kelvarabackup-clientservice/host ", "kelvarabackup-clientservice/port 17017",
        "kelvarabackup-clientservice/account ", "kelvarabackup-clientservice/port 17018",
        "kelvarabackup-clientservice/account ", "kelvarabackup-clientservice/password "}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ServiceRoot r;
    const Outcome install = r.Dpkg("-i " + Quoted(ServicePackage()), k.answering);
    ASSERT_EQ(install.status, 0) << install.output;
    for (const auto& [text, times] : k.said)
      EXPECT_EQ(test::Occurrences(Unwrapped(install.output), text), times) << text << "\n" << install.output;
    EXPECT_EQ(install.output.find(kNotConfigured), std::string::npos) << install.output;
    const TKelvaraClientServiceConfig config = ReadConfig(r.Config());
    EXPECT_EQ(config.Host, "backup.example.net");
    EXPECT_EQ(config.Port, k.port);
    EXPECT_EQ(config.UserName, k.account);
    EXPECT_EQ(config.Password, "secret");
    EXPECT_EQ(r.UnitState(), "enabled");
    EXPECT_EQ(r.Calls(), (std::vector<std::string>{"systemctl --system daemon-reload",
                                                   "deb-systemd-invoke start " + kUnit}));
    if (k.answering.kind == Answering::Graphical) {
      EXPECT_EQ(r.Shown(), k.shown);
    }
  }
}

// config.xml is the master, also where it differs from what debconf was told (its administrator
// changed it with kvbregistry): dpkg-reconfigure offers what the file holds, says it on the
// terminal, and Enter at every question (or OK in a graphical front end, or an input that ends
// at once, or no front end at all) leaves the file byte for byte and the service running. The
// password is never shown, offered or kept by debconf: Enter keeps it. A typed answer changes
// only its own field.
TEST(ClientServicePackage, ReconfigureWithEnterAtEveryQuestionKeepsConfigXmlByteForByte) {
  ServiceRoot r;
  r.Preseed("backup.example.net", "17017", "svc-alice", "first-secret");
  ASSERT_EQ(r.Dpkg("-i " + Quoted(ServicePackage())).status, 0);
  const Outcome set = Shell("echo bobs-secret | " + Quoted(r.root / "opt/kelvara/clientservice/kvbregistry") +
                            " set-account " + Quoted(r.Config()) + " other.example.net 17185 bob");
  ASSERT_EQ(set.status, 0) << set.output;
  const std::string written = test::ReadFile(r.Config());
  r.Calls();

  struct Case {
    const char* what;
    Answering answering;
  };
  for (const Case& k : {Case{"Enter at every question", {Answering::Terminal, "\n\n\n\n"}},
                        Case{"input ends at once", {Answering::Terminal, ""}},
                        Case{"OK at every question", {Answering::Graphical, "ok\nok\nok\nok\n"}},
                        Case{"non-interactive", {Answering::None, ""}}}) {
    SCOPED_TRACE(k.what);
    const Outcome reconfigure = r.Reconfigure(k.answering);
    ASSERT_EQ(reconfigure.status, 0) << reconfigure.output;
    EXPECT_EQ(test::ReadFile(r.Config()), written);
    if (k.answering.kind == Answering::Terminal && !k.answering.input.empty()) {
      for (const char* kept : {"Leave it empty to keep other.example.net.", "Leave it empty to keep 17185.",
                               "Leave it empty to keep bob.", "Leave it empty to keep the password already configured."})
        EXPECT_NE(Unwrapped(reconfigure.output).find(kept), std::string::npos) << kept << "\n" << reconfigure.output;
    }
    if (k.answering.kind == Answering::Graphical) {
      EXPECT_EQ(r.Shown(), (std::vector<std::string>{"kelvarabackup-clientservice/host other.example.net",
                                                     "kelvarabackup-clientservice/port 17185",
                                                     "kelvarabackup-clientservice/account bob",
                                                     "kelvarabackup-clientservice/password "}));
    }
    EXPECT_EQ(reconfigure.output.find("secret"), std::string::npos) << reconfigure.output;
    EXPECT_EQ(r.UnitState(), "enabled");
    EXPECT_EQ(r.Calls(), (std::vector<std::string>{"systemctl --system daemon-reload",
                                                   "deb-systemd-invoke restart " + kUnit}));
  }
  EXPECT_EQ(test::ReadFile(r.root / "var/cache/debconf/config.dat").find("secret"), std::string::npos)
      << "debconf kept a password";

  const Outcome port = r.Reconfigure({Answering::Terminal, "\n17186\n\n\n"});
  ASSERT_EQ(port.status, 0) << port.output;
  const TKelvaraClientServiceConfig config = ReadConfig(r.Config());
  EXPECT_EQ(config.Host, "other.example.net");
  EXPECT_EQ(config.Port, 17186);
  EXPECT_EQ(config.UserName, "bob");
  EXPECT_EQ(config.Password, "bobs-secret");
}

// The package as earlier versions had it: the service's files beside the program (and its
// helper and library), no unit and no questions.
fs::path EarlierServicePackage(const fs::path& build) {
  const fs::path tree = build / "tree";
  TempDir current;
  const Outcome x = Shell("dpkg-deb -x " + Quoted(ServicePackage()) + " " + Quoted(current.path()));
  EXPECT_EQ(x.status, 0) << x.output;
  fs::create_directories(tree / "opt/kelvara");
  fs::copy(current / "opt/kelvara/clientservice", tree / "opt/kelvara/clientservice", fs::copy_options::recursive);
  fs::create_directories(tree / "DEBIAN");
  const std::string architecture = Shell("dpkg-deb -f " + Quoted(ServicePackage()) + " Architecture").output;
  test::WriteFile(tree / "DEBIAN/control",
                  "Package: " + kPackage + "\nVersion: 0.9.0\nArchitecture: " + architecture +
                      "Maintainer: Kelvara Backup developers <backup@kelvara.example.org>\n"
                      "Description: the client service as earlier packages had it\n");
  const Outcome built = Shell("dpkg-deb --root-owner-group -b " + Quoted(tree) + " " + Quoted(build / "old.deb"));
  EXPECT_EQ(built.status, 0) << built.output;
  return build / "old.deb";
}

// A kvbclsvc started by hand, with KELVARA_HOME as given (unset when empty); ends with the object.
// What it says goes to "stdout" and "stderr" in `said` when given. `more` sets variables
// ("NAME=value") or unsets them ("-NAME").
class ClientServiceByHand {
 public:
  ClientServiceByHand(const fs::path& program, const fs::path& home, const fs::path& said = {},
                      const std::vector<std::string>& more = {})
      : shm_(test::ShmPrefix("kvbpkgclsvc")) {
    std::vector<std::string> env, drop = {"KELVARA_HOME="};
    for (const std::string& m : more) {
      if (m[0] == '-') drop.push_back(m.substr(1) + "=");
      else env.push_back(m);
    }
    for (char** e = environ; *e; ++e)
      if (std::none_of(drop.begin(), drop.end(), [&](const std::string& d) { return std::string(*e).rfind(d, 0) == 0; }))
        env.push_back(*e);
    if (!home.empty()) env.push_back("KELVARA_HOME=" + home.string());
    std::vector<char*> envp;
    for (std::string& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string path = program.string();
    char* argv[] = {path.data(), nullptr};
    // What it says (a service without a configuration says so) is the test's only when asked for.
    const std::string out = said.empty() ? "/dev/null" : (said / "stdout").string();
    const std::string err = said.empty() ? "/dev/null" : (said / "stderr").string();
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&quiet, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_EQ(posix_spawn(&pid_, path.c_str(), &quiet, nullptr, argv, envp.data()), 0) << path;
    posix_spawn_file_actions_destroy(&quiet);
  }
  ~ClientServiceByHand() { Stop(); }
  bool Running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
  }

 private:
  test::ScopedShmPrefix shm_;
  pid_t pid_ = -1;
};

// Upgrading from the layout that kept the files beside the program, while a client service
// started by hand works on them (started from that folder without KELVARA_HOME, or from anywhere
// with KELVARA_HOME naming it): the files stay where it works on them, nothing is made in the new
// home or recorded, no service is started, and the upgrade says in one line how to finish;
// dpkg-reconfigure, once that service is stopped, moves the files and starts the service. A
// client service that works on other files holds nothing back.
TEST(ClientServicePackage, UpgradeLeavesTheFilesOfAClientServiceStartedByHandAndSaysHowToFinish) {
  TempDir build, elsewhere;
  const fs::path old = EarlierServicePackage(build.path());
  const fs::path optDir = "opt/kelvara/clientservice";
  struct Case {
    const char* what;
    bool fromOldFolder;  // else the build's program
    bool homeIsOldFolder;
    bool holds;
  };
  for (const Case& k : {Case{"started from the old folder", true, false, true},
                        Case{"KELVARA_HOME names the old folder", false, true, true},
                        Case{"works on other files", false, false, false}}) {
    SCOPED_TRACE(k.what);
    ServiceRoot r;
    ASSERT_EQ(r.Dpkg("-i " + Quoted(old)).status, 0);
    const fs::path opt = r.root / optDir;
    TKelvaraClientServiceConfig config;
    config.Host = "127.0.0.1";
    config.Port = 9;
    config.UserName = "svc-alice";
    config.Password = "secret";
    config.SaveToFile(opt / "config.xml");
    TKelvaraBackupHistory(opt / "backuphistory.xml").AddEntry("Nightly", kHistorySuccess, "", 3, 4096, 46000.5);
    TKelvaraJobHistory(opt / "jobhistory.xml").SetLastRun(46000.5, 7);
    std::map<std::string, std::string> before;
    for (const char* f : {"config.xml", "jobhistory.xml", "backuphistory.xml"}) before[f] = test::ReadFile(opt / f);

    ClientServiceByHand byHand(k.fromOldFolder ? opt / "kvbclsvc" : fs::path(KVB_BIN_DIR) / "kvbclsvc",
                               k.homeIsOldFolder ? opt : k.fromOldFolder ? fs::path() : elsewhere.path());
    ASSERT_TRUE(byHand.Running());
    r.Calls();

    const Outcome upgrade = r.Dpkg("-i " + Quoted(ServicePackage()));
    ASSERT_EQ(upgrade.status, 0) << upgrade.output;
    const fs::path home = r.root / "var/lib/kelvarabackup-clientservice";
    if (k.holds) {
      EXPECT_NE(upgrade.output.find(
                    "\nkelvarabackup-clientservice: a KelvaraBackup client service started outside its unit is "
                    "running on the files in /opt/kelvara/clientservice, so they stay there and no service was "
                    "started; stop that client service, then run \"dpkg-reconfigure kelvarabackup-clientservice\" "
                    "to move them to /var/lib/kelvarabackup-clientservice.\n"),
                std::string::npos)
          << upgrade.output;
      for (const auto& [f, text] : before) EXPECT_EQ(test::ReadFile(opt / f), text) << f;
      EXPECT_FALSE(fs::exists(home));
      EXPECT_EQ(r.InstallDir(), "");
      EXPECT_EQ(r.UnitState(), "disabled");
      // Only the unit's own service, which was not running, was asked to stop.
      EXPECT_EQ(r.Calls(), std::vector<std::string>{"deb-systemd-invoke stop " + kUnit});
      EXPECT_TRUE(byHand.Running());

      byHand.Stop();
      const Outcome reconfigure = r.Reconfigure({});
      ASSERT_EQ(reconfigure.status, 0) << reconfigure.output;
      EXPECT_NE(reconfigure.output.find("the client service's files moved from /opt/kelvara/clientservice to "
                                        "/var/lib/kelvarabackup-clientservice."),
                std::string::npos)
          << reconfigure.output;
    }
    for (const auto& [f, text] : before) {
      EXPECT_FALSE(fs::exists(opt / f)) << f;
      EXPECT_EQ(test::ReadFile(home / f), text) << f;
    }
    EXPECT_EQ(r.InstallDir(), "/var/lib/kelvarabackup-clientservice");
    EXPECT_EQ(r.UnitState(), "enabled");
    EXPECT_EQ(r.Calls(), (std::vector<std::string>{"deb-systemd-invoke stop " + kUnit,
                                                   "systemctl --system daemon-reload",
                                                   "deb-systemd-invoke restart " + kUnit}));
  }
}

// The installed kvbclsvc started by hand where dpkg installed it (no KELVARA_HOME; the root's
// registry store), until it has said which home it takes and looked at its configuration; what it
// said on its standard output and error.
std::pair<std::string, std::string> InstalledClientServiceByHand(const ServiceRoot& r) {
  TempDir said;
  {
    ClientServiceByHand service(r.root / "opt/kelvara/clientservice/kvbclsvc", {}, said.path(),
                                {"-KELVARA_REGISTRY", "DPKG_ROOT=" + r.root.path().string()});
    // Its home is said first, then a lacking configuration, before the first pass of its scan.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (service.Running() && test::ReadFile(said / "stdout").find('\n') == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {test::ReadFile(said / "stdout"), test::ReadFile(said / "stderr")};
}

// A configured service whose home is not there (its disk is not mounted: here its files were
// moved away, leaving the empty folder) stops an upgrade, a reconfigure, a reinstall and an
// install after a removal with a line naming the home, whether its unit is enabled or disabled:
// nothing is asked (the questions come on the terminal), nothing is written there, and the unit
// stays as it was. So does an install after a removal by a package that took the record of the
// home away: dpkg says the package was configured before. Each time the home is back,
// configuring the package finishes as it was. A folder where the registry store's file belongs
// stops the step too, named, and so does the client service started by hand.
TEST(ClientServicePackage, AConfiguredServiceWhoseHomeIsNotThereStopsEveryLaterConfigure) {
  const std::string then =
      ": is its disk mounted? Nothing was changed; once the home is back, run \"dpkg --configure -a\" (or "
      "\"dpkg-reconfigure kelvarabackup-clientservice\").\n";
  const std::string recorded =
      "kelvarabackup-clientservice: the client service's home /var/lib/kelvarabackup-clientservice, recorded as "
      "InstallDir, holds no kvbclsvc.home" + then;
  TempDir build;
  const fs::path earlier = test::PackageWithVersion(ServicePackage(), "0.9.1", build.path());
  for (const std::string state : {"enabled", "disabled"}) {
    SCOPED_TRACE("unit " + state);
    ServiceRoot r;
    r.Preseed("backup.example.net", "17017", "svc-alice", "secret");
    const Outcome install = r.Dpkg("-i " + Quoted(earlier));
    ASSERT_EQ(install.status, 0) << install.output;
    ASSERT_EQ(r.UnitState(), "enabled");
    if (state == "disabled") {
      ASSERT_EQ(Shell("/usr/bin/systemctl --root=" + Quoted(r.root.path()) + " disable " + kUnit).status, 0);
    }
    const fs::path home = r.Config().parent_path();
    const std::string written = test::ReadFile(r.Config());
    // The step meets the home with its disk not mounted; then the disk is back.
    auto unmounted = [&](const char* what, const std::function<Outcome()>& step, const std::string& stopped) {
      SCOPED_TRACE(what);
      const std::string before = r.UnitState();
      fs::rename(home, r.root / "elsewhere");
      fs::create_directory(home);
      r.Calls();
      const Outcome run = step();
      EXPECT_NE(run.status, 0) << run.output;
      EXPECT_EQ(test::Occurrences(run.output, stopped), 1u) << run.output;
      EXPECT_EQ(run.output.find("Backup server:"), std::string::npos) << run.output;
      EXPECT_TRUE(fs::is_empty(home));
      EXPECT_EQ(r.UnitState(), before);
      EXPECT_EQ(r.Calls(), std::vector<std::string>{});
      fs::remove(home);
      fs::rename(r.root / "elsewhere", home);
      const Outcome finished = r.Dpkg("--configure -a");
      ASSERT_EQ(finished.status, 0) << finished.output;
      EXPECT_EQ(test::ReadFile(r.Config()), written);
      EXPECT_EQ(r.UnitState(), state);
      EXPECT_EQ(r.InstallDir(), "/var/lib/kelvarabackup-clientservice");
    };
    const auto installed = [&] { return r.Dpkg("-i " + Quoted(ServicePackage())); };
    unmounted("upgrade", installed, recorded);
    unmounted("reconfigure", [&] { return r.Reconfigure({Answering::Terminal, "other.example.net\n17018\nsvc-bob\nnew\n"}); },
              recorded);
    unmounted("reinstall", installed, recorded);
    ASSERT_EQ(r.Dpkg("-r " + kPackage).status, 0);
    unmounted("install after a removal", installed, recorded);
    if (state == "enabled") {
      ASSERT_EQ(r.Dpkg("-r " + kPackage).status, 0);
      platform::TRegistry reg(platform::HKEY_LOCAL_MACHINE, r.root / "etc/kelvara");
      ASSERT_TRUE(reg.OpenKey("Software\\KelvaraBackup Client Service", false));
      ASSERT_TRUE(reg.DeleteValue("InstallDir"));
      unmounted("install after a removal that forgot the home", installed,
                "kelvarabackup-clientservice: the client service's home /var/lib/kelvarabackup-clientservice, where "
                "the package configured it before, holds no kvbclsvc.home" + then);
    }
  }

  ServiceRoot r;
  r.Preseed("backup.example.net", "17017", "svc-alice", "secret");
  ASSERT_EQ(r.Dpkg("-i " + Quoted(ServicePackage())).status, 0);
  const fs::path store = r.root / "etc/kelvara/registry";
  fs::rename(store, r.root / "etc/kelvara/registry.kept");
  fs::create_directory(store);
  const Outcome reconfigure = r.Reconfigure({});
  EXPECT_NE(reconfigure.status, 0);
  EXPECT_NE(reconfigure.output.find("kvbregistry: the registry store " + store.string() + " cannot be read: Cannot read " +
                                    store.string() + ": Is a directory\n"),
            std::string::npos)
      << reconfigure.output;
  EXPECT_EQ(InstalledClientServiceByHand(r).second,
            "kvbclsvc: The client service's home is not known: the registry store that records it as InstallDir of "
            "\"Software\\KelvaraBackup Client Service\" cannot be read (Cannot read " +
                store.string() + ": Is a directory). Nothing was created; the client service does not start.\n");
}

// The home's mark is its package's: written with the home at the first install and never again
// while it is there (configuring and reinstalling leave it as it is). A home from before the
// mark takes it at its next configure when it holds config.xml, or when the package never
// configured the service in it (it never enabled the unit): nothing there to lose then.
TEST(ClientServicePackage, TheHomesMarkIsWrittenOnceAndAHomeFromBeforeItTakesIt) {
  auto identity = [](const fs::path& file) {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
    return std::to_string(st.st_ino) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec);
  };
  ServiceRoot r;
  ASSERT_EQ(r.Dpkg("-i " + Quoted(ServicePackage())).status, 0);
  const fs::path mark = r.Config().parent_path() / kClientServiceHomeMark;
  ASSERT_TRUE(fs::is_regular_file(mark));
  const std::string made = identity(mark);
  ASSERT_EQ(r.Reconfigure({Answering::Terminal, "backup.example.net\n17018\nsvc-alice\nsecret\n"}).status, 0);
  ASSERT_EQ(r.UnitState(), "enabled");
  ASSERT_EQ(r.Dpkg("-i " + Quoted(ServicePackage())).status, 0);
  EXPECT_EQ(identity(mark), made);

  const std::string written = test::ReadFile(r.Config());
  fs::remove(mark);
  const Outcome adopted = r.Reconfigure({});
  ASSERT_EQ(adopted.status, 0) << adopted.output;
  EXPECT_TRUE(fs::is_regular_file(mark));
  EXPECT_EQ(test::ReadFile(r.Config()), written);
  EXPECT_EQ(r.UnitState(), "enabled");

  ServiceRoot never;
  ASSERT_EQ(never.Dpkg("-i " + Quoted(ServicePackage())).status, 0);
  const fs::path empty = never.Config().parent_path();
  fs::remove(empty / kClientServiceHomeMark);
  const Outcome taken = never.Dpkg("-i " + Quoted(ServicePackage()));
  ASSERT_EQ(taken.status, 0) << taken.output;
  EXPECT_EQ(test::Occurrences(taken.output, kNotConfigured), 1u) << taken.output;
  EXPECT_TRUE(fs::is_regular_file(empty / kClientServiceHomeMark));
  EXPECT_EQ(never.UnitState(), "disabled");
}

// A drop-in of the administrator's names another home for the client service, as systemd reads
// it: plainly, in single quotes, or in double quotes with a blank in the folder's name. The
// configuration step writes config.xml there and records that folder as InstallDir, the unit
// gives the service that folder, and the installed kvbclsvc started by hand takes it and finds
// its configuration there.
TEST(ClientServicePackage, ADropInNamingAnotherHomeIsTheOneHomeOfTheScriptsTheUnitAndAHandStart) {
  struct Case {
    const char* what;
    std::string line;
    std::string home;
  };
  for (const Case& k : {Case{"plain", "Environment=KELVARA_HOME=/srv/y", "/srv/y"},
                        Case{"single quotes", "Environment='KELVARA_HOME=/srv/y'", "/srv/y"},
                        Case{"double quotes and a blank", "Environment=\"KELVARA_HOME=/srv/backup disk\" OTHER=1",
                             "/srv/backup disk"}}) {
    SCOPED_TRACE(k.what);
    ServiceRoot r;
    const fs::path home = r.root.path() / fs::path(k.home).relative_path();
    fs::create_directories(home);
    fs::create_directories(r.root / "etc/systemd/system" / (kUnit + ".d"));
    test::WriteFile(r.root / "etc/systemd/system" / (kUnit + ".d") / "home.conf", "[Service]\n" + k.line + "\n");
    r.Preseed("backup.example.net", "17017", "svc-alice", "secret");
    const Outcome install = r.Dpkg("-i " + Quoted(ServicePackage()));
    ASSERT_EQ(install.status, 0) << install.output;
    EXPECT_EQ(r.InstallDir(), k.home);
    EXPECT_EQ(ReadConfig(home / "config.xml").UserName, "svc-alice");
    EXPECT_FALSE(fs::exists(r.Config()));
    EXPECT_EQ(r.UnitState(), "enabled");
    const Outcome unit = Shell("DPKG_ROOT=" + Quoted(r.root.path()) + " " +
                               Quoted(r.root / "opt/kelvara/clientservice/kvbregistry") + " unit-home " + kUnit + " " +
                               Quoted(r.root / "lib/systemd/system" / kUnit));
    EXPECT_EQ(unit.output, k.home + "\n");
    const auto [out, err] = InstalledClientServiceByHand(r);
    EXPECT_EQ(out, "kvbclsvc: The client service's home is " + home.string() +
                       " (recorded as InstallDir of \"Software\\KelvaraBackup Client Service\").\n");
    EXPECT_EQ(err.find("no configuration"), std::string::npos) << err;

    // Asked again, the questions start from the file there, and Enter keeps it.
    const std::string written = test::ReadFile(home / "config.xml");
    const Outcome again = r.Reconfigure({Answering::Terminal, "\n\n\n\n"});
    ASSERT_EQ(again.status, 0) << again.output;
    EXPECT_NE(Unwrapped(again.output).find("Leave it empty to keep svc-alice."), std::string::npos) << again.output;
    EXPECT_EQ(test::ReadFile(home / "config.xml"), written);
    EXPECT_FALSE(fs::exists(r.Config()));
  }

  // Added to a configured service, such a drop-in moves nothing, and configuring says which
  // files stay in which folder; moved by hand as it says, they are the new home's, and
  // configuring again finds the service as it was, with nothing left behind to name.
  ServiceRoot r;
  r.Preseed("backup.example.net", "17017", "svc-alice", "secret");
  ASSERT_EQ(r.Dpkg("-i " + Quoted(ServicePackage())).status, 0);
  const fs::path old = r.Config().parent_path(), home = r.root / "srv/z";
  TKelvaraBackupHistory(old / "backuphistory.xml").AddEntry("Nightly", kHistorySuccess, "", 3, 4096, 46000.5);
  TKelvaraJobHistory(old / "jobhistory.xml").SetLastRun(46000.5, 7);
  fs::create_directories(home);
  fs::create_directories(r.root / "etc/systemd/system" / (kUnit + ".d"));
  test::WriteFile(r.root / "etc/systemd/system" / (kUnit + ".d") / "home.conf", "[Service]\nEnvironment=KELVARA_HOME=/srv/z\n");
  const std::string named =
      "kelvarabackup-clientservice: the unit that runs KelvaraClientService.service names KELVARA_HOME=/srv/z, so the "
      "client service's home is there.\n";
  const Outcome added = r.Reconfigure({});
  ASSERT_EQ(added.status, 0) << added.output;
  EXPECT_NE(added.output.find(named + "kelvarabackup-clientservice: nothing was moved: "
                                      "/var/lib/kelvarabackup-clientservice still holds config.xml, jobhistory.xml and "
                                      "backuphistory.xml, which the client service no longer uses; to keep them, stop "
                                      "the service, move them to /srv/z (in place of what is there) and run "
                                      "\"dpkg-reconfigure kelvarabackup-clientservice\".\n"),
            std::string::npos)
      << added.output;
  EXPECT_EQ(r.InstallDir(), "/srv/z");
  for (const char* file : {"config.xml", "jobhistory.xml", "backuphistory.xml"}) {
    EXPECT_TRUE(fs::exists(old / file)) << file;
    fs::rename(old / file, home / file);
  }
  const Outcome moved = r.Reconfigure({});
  ASSERT_EQ(moved.status, 0) << moved.output;
  EXPECT_NE(moved.output.find(named), std::string::npos) << moved.output;
  EXPECT_EQ(moved.output.find("still holds"), std::string::npos) << moved.output;
  EXPECT_EQ(ReadConfig(home / "config.xml").UserName, "svc-alice");
  EXPECT_EQ(r.UnitState(), "enabled");
}

// Every program of the packages that the documentation tells an administrator to run ("sudo ..."
// in a command block) is on the command path by its bare name, in a package's /usr/bin or
// /usr/sbin, with its manual page in the section of that folder.
TEST(ClientServicePackage, AdministrationCommandsOfTheDocumentationAreOnThePathWithManualPages) {
  std::map<std::string, std::string> onPath;  // command -> manual page
  std::set<std::string> packaged;              // the programs in /opt/kelvara
  TempDir trees[3];
  const char* packages[] = {"kelvarabackup-server", "kelvarabackup-client", "kelvarabackup-clientservice"};
  for (int i = 0; i < 3; ++i) {
    const fs::path deb = fs::path(KVB_PACKAGE_DIR) / (std::string(packages[i]) + ".deb");
    ASSERT_EQ(Shell("dpkg-deb -x " + Quoted(deb) + " " + Quoted(trees[i].path())).status, 0);
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(trees[i] / "opt/kelvara"))
      if (e.is_regular_file() && (e.status().permissions() & fs::perms::owner_exec) != fs::perms::none)
        packaged.insert(e.path().filename().string());
    for (const auto& [folder, section] : {std::pair<std::string, std::string>{"usr/bin", "1"}, {"usr/sbin", "8"}}) {
      if (!fs::exists(trees[i] / folder)) continue;
      for (const fs::directory_entry& e : fs::directory_iterator(trees[i] / folder)) {
        const std::string command = e.path().filename().string();
        ASSERT_TRUE(fs::is_symlink(e.path())) << command;
        EXPECT_TRUE(fs::exists(trees[i].path() / fs::read_symlink(e.path()).relative_path())) << command;
        const fs::path page = trees[i] / ("usr/share/man/man" + section + "/" + command + "." + section + ".gz");
        onPath[command] = fs::exists(page) ? page.string() : "";
      }
    }
  }
  std::vector<std::string> told;
  const fs::path source = KELVARA_SOURCE_ROOT;
  std::vector<fs::path> documents = {source / "README.md"};
  for (const fs::directory_entry& e : fs::directory_iterator(source / "docs"))
    if (e.path().extension() == ".md") documents.push_back(e.path());
  for (const fs::path& document : documents) {
    for (const std::string& line : LinesOf(test::ReadFile(document))) {
      if (line.rfind("    sudo ", 0) != 0) continue;
      std::istringstream words(line.substr(9));
      std::string command;
      words >> command;
      const std::string name = command.substr(command.find_last_of('/') + 1);
      if (!packaged.count(name)) continue;
      SCOPED_TRACE(document.filename().string() + ": " + line);
      told.push_back(name);
      EXPECT_EQ(command, name) << "named by its path";
      ASSERT_TRUE(onPath.count(name)) << name << " is not on the command path";
      EXPECT_FALSE(onPath[name].empty()) << name << " has no manual page";
    }
  }
  EXPECT_NE(std::find(told.begin(), told.end(), "kvbregistry"), told.end());
  EXPECT_EQ(onPath.count("kvbregistry"), 1u);
}

}  // namespace
}  // namespace kelvara::clientservicepackage
