// The service and command-line programs as a person meets them at a prompt: "--help" prints the
// usage (switches, every variable the program reads, files) and ends with status 0; a switch a
// program does not take, or switches that contradict each other, get the usage on standard
// error, a line naming what was refused and status 2, and nothing is created: no home folders,
// no registry store, no unit, no shared memory.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "DocumentedVariables.h"
#include "support/TestSupport.h"

namespace kelvara {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

struct ProgramRun {
  int status = -1;
  std::string out, err;
};

// Where a program could leave anything: each variable it reads names an empty folder of its own.
struct Sandbox {
  TempDir home, registry, units, temp, files;
  std::string shmPrefix = test::ShmPrefix("kvbcmdline") + std::to_string(Next()) + "_";

  Sandbox() = default;
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;
  ~Sandbox() { test::RemoveSharedObjects(shmPrefix); }

  static int Next() {
    static int count = 0;
    return ++count;
  }

  // Env: changes to the environment before the sandbox's own ("-u DISPLAY", "DISPLAY=:9").
  ProgramRun Start(const std::string& program, const std::string& args, const std::string& Env = "") const {
    const fs::path bin = fs::path(KVB_BIN_DIR) / program;
    const std::string command =
        "cd '" + files.path().string() + "' && env " + Env + " KELVARA_HOME='" + home.path().string() +
        "' KELVARA_REGISTRY='" + registry.path().string() + "' KELVARA_SYSTEMD_DIR='" +
        units.path().string() + "' KELVARA_SHM_PREFIX='" + shmPrefix + "' TMPDIR='" +
        temp.path().string() + "' '" + bin.string() + "' " + args + " > '" +
        (files / "out").string() + "' 2> '" + (files / "err").string() + "' < /dev/null";
    ProgramRun r;
    const int st = std::system(command.c_str());
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = test::ReadFile(files / "out");
    r.err = test::ReadFile(files / "err");
    fs::remove(files / "out");
    fs::remove(files / "err");
    return r;
  }

  // What the program left in any of its folders, and its shared memory.
  std::vector<std::string> Created() const {
    std::vector<std::string> made;
    for (const fs::path& dir : {home.path(), registry.path(), units.path(), temp.path(), files.path()})
      for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir))
        made.push_back(e.path().string());
    for (const fs::directory_entry& e : fs::directory_iterator("/dev/shm"))
      if (e.path().filename().string().find(shmPrefix) != std::string::npos)
        made.push_back(e.path().string());
    return made;
  }
};

struct ProgramCase {
  const char* program;
  std::vector<std::string> mentions;  // what its usage names, beside "usage:"
};

const std::vector<ProgramCase>& Programs() {
  static const std::vector<ProgramCase> cases = {
      {"kelvarasvc", {"INSTALL", "UNINSTALL", "SILENT", "KELVARA_HOME", "KELVARA_SYSTEMD_DIR",
                      "config/", "storage/", "log/"}},
      {"kvbclsvc", {"INSTALL", "UNINSTALL", "SILENT", "KELVARA_HOME", "config.xml"}},
      {"kvbregistry", {"set-installdir", "set-account", "add-job", "KELVARA_REGISTRY", "/etc/kelvara"}},
      {"kvbsignupdate", {"keygen", "sign", "environment"}},
      {"kvb_bench_backup", {"--tree", "--only", "KELVARA_BIN", "TMPDIR"}},
      {"kvb_bench_restore", {"--tree", "--repeat", "KELVARA_BIN", "TMPDIR"}},
      {"kvb_bench_chunkserver", {"megabytes", "KELVARA_BIN"}},
      {"kvb_bench_storecheck", {"megabytes", "KELVARA_BIN", "TMPDIR"}},
      {"kvb_bench_network", {"--no-throttle", "environment"}},
      {"kvb_bench_crypto", {"megabytes", "environment"}},
  };
  return cases;
}

TEST(CommandLine, HelpPrintsTheUsageAndAnUnknownSwitchEndsWithStatus2CreatingNothing) {
  for (const ProgramCase& c : Programs()) {
    SCOPED_TRACE(c.program);
    if (!fs::exists(fs::path(KVB_BIN_DIR) / c.program)) {
      ADD_FAILURE() << c.program << " is not built";
      continue;
    }
    Sandbox box;
    ProgramRun help = box.Start(c.program, "--help");
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_EQ(help.out.rfind("usage: ", 0), 0u) << help.out;
    for (const std::string& word : c.mentions)
      EXPECT_NE(help.out.find(word), std::string::npos) << word << " in\n" << help.out;
    EXPECT_EQ(help.err, "");

    for (const char* args : {"--bogus", "--port 17999", "-x"}) {
      SCOPED_TRACE(args);
      ProgramRun wrong = box.Start(c.program, args);
      EXPECT_EQ(wrong.status, 2) << wrong.out << wrong.err;
      EXPECT_NE(wrong.err.find("usage: "), std::string::npos) << wrong.err;
      EXPECT_EQ(wrong.out, "");
    }
    EXPECT_EQ(box.Created(), std::vector<std::string>{});
  }
}

// The services' own switches keep their forms; an unknown argument beside them still stops the
// program before it writes its unit or records anything.
TEST(CommandLine, ServiceSwitchesKeepTheirFormsAndAnUnknownArgumentBesideThemWritesNothing) {
  for (const char* program : {"kelvarasvc", "kvbclsvc"}) {
    SCOPED_TRACE(program);
    Sandbox box;
    ProgramRun wrong = box.Start(program, "INSTALL --bogus");
    EXPECT_EQ(wrong.status, 2) << wrong.err;
    EXPECT_EQ(box.Created(), std::vector<std::string>{});
    ProgramRun install = box.Start(program, "/install -silent");
    EXPECT_EQ(install.status, 0) << install.err;
    EXPECT_EQ(install.out, "");
    EXPECT_FALSE(fs::is_empty(box.units.path()));
    ProgramRun uninstall = box.Start(program, "--UNINSTALL");
    EXPECT_EQ(uninstall.status, 0) << uninstall.err;
    EXPECT_NE(uninstall.out.find("uninstalled"), std::string::npos) << uninstall.out;
    EXPECT_TRUE(fs::is_empty(box.units.path()));
  }
}

// Every form of the request for help that the services' usage promises ("any letter case, bare
// or after -, -- or /") prints the usage; INSTALL with UNINSTALL is refused and does neither.
TEST(CommandLine, ServicesTakeHelpInEveryPromisedFormAndRefuseContradictorySwitches) {
  for (const char* program : {"kelvarasvc", "kvbclsvc"}) {
    SCOPED_TRACE(program);
    Sandbox box;
    for (const char* help : {"help", "-help", "/help", "--HeLp", "-H", "h", "/?", "--help"}) {
      SCOPED_TRACE(help);
      ProgramRun run = box.Start(program, help);
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.out.rfind("usage: ", 0), 0u) << run.out;
      EXPECT_EQ(run.err, "");
    }
    for (const char* both : {"INSTALL UNINSTALL", "/uninstall -Install SILENT"}) {
      SCOPED_TRACE(both);
      ProgramRun run = box.Start(program, both);
      EXPECT_EQ(run.status, 2) << run.out << run.err;
      EXPECT_NE(run.err.find("INSTALL and UNINSTALL cannot be given together"), std::string::npos)
          << run.err;
      EXPECT_EQ(run.out, "");
    }
    EXPECT_EQ(box.Created(), std::vector<std::string>{});
  }
}

TEST(CommandLine, KvbsignupdateNamesTheArgumentItRefuses) {
  Sandbox box;
  for (const auto& [args, named] : std::vector<std::pair<std::string, std::string>>{
           {"", "no command given"},
           {"sigm key setup 1.0.0.1 folder", "unknown command \"sigm\""},
           {"keygen", "keygen is missing <private key file>"},
           {"keygen new.key spare", "unexpected argument \"spare\""},
           {"sign key setup", "sign is missing <version>"},
           {"sign key setup 1.0.0.1 folder --force", "unexpected argument \"--force\""},
           {"--help more", "unexpected argument \"more\""},
       }) {
    SCOPED_TRACE(args);
    ProgramRun run = box.Start("kvbsignupdate", args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err.rfind("kvbsignupdate: " + named, 0), 0u) << run.err;
    EXPECT_NE(run.err.find("usage: "), std::string::npos) << run.err;
  }
  EXPECT_EQ(box.Created(), std::vector<std::string>{});
}

TEST(CommandLine, KvbregistryNamesTheArgumentItRefuses) {
  Sandbox box;
  for (const auto& [args, named] : std::vector<std::pair<std::string, std::string>>{
           {"", "no command given"},
           {"set-acount a b 1 c", "unknown command \"set-acount\""},
           {"set-account config.xml host", "set-account is missing <port>"},
           {"set-installdir key", "set-installdir is missing <folder>"},
           {"get-account config.xml spare", "unexpected argument \"spare\""},
           {"add-job", "add-job is missing <config.xml>"},
           {"--help more", "unexpected argument \"more\""},
       }) {
    SCOPED_TRACE(args);
    ProgramRun run = box.Start("kvbregistry", args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err.rfind("kvbregistry: " + named + "\n", 0), 0u) << run.err;
    EXPECT_NE(run.err.find("usage: "), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
  // A value it cannot take is named too, and nothing is written.
  for (const std::string port : {"17386x", "0", "70000"}) {
    ProgramRun run = box.Start("kvbregistry", "set-account config.xml host " + port + " bob");
    EXPECT_EQ(run.status, 1) << port;
    EXPECT_EQ(run.err, "kvbregistry: the port \"" + port + "\" is not a number from 1 to 65535\n");
  }
  EXPECT_EQ(box.Created(), std::vector<std::string>{});
}

// A windowed program started where no display can be reached says so in one line and ends with
// status 1, instead of aborting inside its toolkit.
TEST(CommandLine, WindowedProgramsWithoutADisplaySayItInOneLineAndExit1) {
  std::vector<std::string> programs = {"kvbclient", "kvbadmin", "kvbschedule", "kvbextract"};
  if (fs::exists(fs::path(KVB_BIN_DIR) / "kvbsetup")) programs.push_back("kvbsetup");
  const struct {
    const char* env;
    const char* said;
  } cases[] = {
      {"-u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM", "no display is set (DISPLAY is empty)"},
      // A display number no X server of this machine has (its socket cannot exist).
      {"-u WAYLAND_DISPLAY -u QT_QPA_PLATFORM DISPLAY=:59999", "cannot open the display :59999"},
  };
  for (const std::string& program : programs) {
    for (const auto& c : cases) {
      SCOPED_TRACE(program + " with " + c.env);
      Sandbox box;
      ProgramRun run = box.Start(program, "", c.env);
      EXPECT_EQ(run.status, 1) << run.err;
      EXPECT_EQ(run.err, program + ": " + c.said + "; this program needs a graphical desktop.\n");
      EXPECT_EQ(run.out, "");
    }
  }
}

TEST(CommandLine, HelpListsEveryVariableTheProgramReads) {
  EXPECT_FALSE(test::DocumentedVariables("kelvarasvc").empty());
  for (const ProgramCase& c : Programs()) {
    SCOPED_TRACE(c.program);
    Sandbox box;
    const std::string help = box.Start(c.program, "--help").out;
    for (const std::string& variable : test::DocumentedVariables(c.program))
      EXPECT_TRUE(test::NamesWord(help, variable)) << variable << " in\n" << help;
  }
}

}  // namespace
}  // namespace kelvara
