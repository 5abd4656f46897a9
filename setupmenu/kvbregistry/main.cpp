// "kvbregistry": the helper the installer packages carry, and the client service's administration
// command (in /usr/sbin with the client service package). Their maintainer scripts record the
// folder a package was installed to as InstallDir of a machine key, and take it away again on
// removal, through the registry code of the programs themselves rather than by editing the store;
// the client service's configuration step writes the account of its "config.xml" with it, and
// its administrator adds the jobs exported by the backup client.
//
//   kvbregistry set-installdir <key> <folder>
//   kvbregistry remove-installdir <key> <folder>
//   kvbregistry set-account <config.xml> <host> <port> <account>
//       (the password is the first line of standard input; an empty one keeps the file's)
//   kvbregistry get-account <config.xml>
//       (host, port and account, one a line, then 1 or 0 for whether it holds a password; never
//       the password)
//   kvbregistry add-job <config.xml> <job file>
//   kvbregistry get-installdir <key>
//   kvbregistry unit-home <unit> <unit file>
//       (the KELVARA_HOME that <unit file> and the unit's drop-ins give, as the programs read it)
//
// remove-installdir leaves a value that names another folder alone. While dpkg acts on another root ($DPKG_ROOT) the machine root below
// it is used. set-account and add-job keep what the file already holds and write it anew, mode
// 0600 (it holds the password). Exit status 0 on success.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "clientservice/svcconfig.h"
#include "code/KelvaraTypes.h"
#include "platform/Registry.h"
#include "platform/ServiceHost.h"

namespace {

int Usage(std::FILE* out = stderr) {
  std::fprintf(out,
               "usage: kvbregistry set-installdir|remove-installdir <key> <folder>\n"
               "       kvbregistry set-account <config.xml> <host> <port> <account> < password\n"
               "       kvbregistry get-account <config.xml>\n"
               "       kvbregistry add-job <config.xml> <job file>\n"
               "       kvbregistry get-installdir <key>\n"
               "       kvbregistry unit-home <unit> <unit file>\n"
               "       kvbregistry --help\n"
               "Configures the client service: the server, the account and the jobs of its config.xml\n"
               "(/var/lib/kelvarabackup-clientservice/config.xml where its package installed it). The\n"
               "installer packages' maintainer scripts also record their folders with it.\n"
               "  set-installdir     records <folder> as InstallDir of the machine key <key>\n"
               "  remove-installdir  removes that value when it names <folder>\n"
               "  set-account        writes the server, port and account of the client service's\n"
               "                     config.xml (mode 0600); the password is the first line of\n"
               "                     standard input, an empty one keeps the file's\n"
               "  get-account        prints the server, port and account of config.xml, one a\n"
               "                     line, then 1 when it holds a password, else 0 (never the\n"
               "                     password); exit status 1 when it names no server\n"
               "  add-job            adds a job file exported by the backup client to config.xml\n"
               "  get-installdir     prints InstallDir of the machine key <key>, nothing when it\n"
               "                     has none; exit status 1 when the store cannot be read\n"
               "  unit-home          prints the KELVARA_HOME that <unit file> and the drop-ins of\n"
               "                     <unit> in /etc/systemd/system give, as the services read it;\n"
               "                     nothing when they give none\n"
               "\n"
               "Files: the registry store's machine root is /etc/kelvara/registry.\n"
               "\n"
               "Environment:\n"
               "  KELVARA_REGISTRY  the registry store's folder (machine root in its HKLM)\n"
               "  DPKG_ROOT         while dpkg installs into another root: the store below it\n");
  return out == stderr ? 2 : 0;
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "kvbregistry: %s\n", message.c_str());
  return 1;
}

int InstallDir(const std::string& command, const std::string& key, const std::string& folder) {
  kelvara::platform::TRegistry reg(kelvara::platform::HKEY_LOCAL_MACHINE);
  if (command == "set-installdir") {
    if (!reg.OpenKey(key, true)) return Fail("cannot create the key " + key);
    reg.WriteString("InstallDir", folder);
    return 0;
  }
  if (!reg.OpenKey(key, false)) return 0;
  if (reg.ValueExists("InstallDir") && reg.ReadString("InstallDir") == folder)
    reg.DeleteValue("InstallDir");
  return 0;
}

// A store that exists but cannot be read is an error, never a key without the value.
int GetInstallDir(const std::string& key) {
  kelvara::platform::TRegistry reg(kelvara::platform::HKEY_LOCAL_MACHINE);
  try {
    if (!reg.KeyExists(key) || !reg.OpenKeyReadOnly(key) ||
        reg.GetDataType("InstallDir") != kelvara::platform::TRegDataType::rdString)
      return 0;
    std::printf("%s\n", reg.ReadString("InstallDir").c_str());
    return 0;
  } catch (const kelvara::platform::ERegistryException& e) {
    return Fail("the registry store " + reg.StoreFile().string() + " cannot be read: " + e.what());
  }
}

int UnitHome(std::string unit, const std::string& unitFile) {
  if (unit.size() > 8 && unit.compare(unit.size() - 8, 8, ".service") == 0) unit.resize(unit.size() - 8);
  const std::string home = kelvara::platform::ServiceHost::UnitHomeVariable(unit, unitFile);
  if (!home.empty()) std::printf("%s\n", home.c_str());
  return 0;
}

// The four account fields are joined with ESC in the encoded value, so none may hold one.
bool PlainField(const std::string& text) { return text.find('\x1b') == std::string::npos; }

int SetAccount(const std::string& file, const std::string& host, const std::string& portText,
               const std::string& account) {
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (ec != std::errc() || end != portText.data() + portText.size() || port == 0 || port > 0xFFFF)
    return Fail("the port \"" + portText + "\" is not a number from 1 to 65535");
  if (host.empty() || account.empty()) return Fail("the host and the account must not be empty");
  std::string password;
  std::getline(std::cin, password);
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (!PlainField(host) || !PlainField(account) || !PlainField(password))
    return Fail("the host, account and password must not contain the ESC character");
  kelvara::TKelvaraClientServiceConfig config;
  config.LoadFromFile(file);
  if (password.empty()) password = config.Password;
  config.Host = host;
  config.Port = static_cast<uint16_t>(port);
  config.UserName = account;
  config.Password = password;
  config.SaveToFile(file);
  return 0;
}

// What the client service's configuration step offers as its answers.
int GetAccount(const std::string& file) {
  if (!std::filesystem::is_regular_file(file)) return Fail("there is no " + file);
  kelvara::TKelvaraClientServiceConfig config;
  config.LoadFromFile(file);
  if (config.Host.empty()) return Fail(file + " names no server");
  for (const std::string* field : {&config.Host, &config.UserName})
    if (field->find('\n') != std::string::npos) return Fail(file + " names an account on several lines");
  std::printf("%s\n%u\n%s\n%d\n", config.Host.c_str(), unsigned(config.Port), config.UserName.c_str(),
              config.Password.empty() ? 0 : 1);
  return 0;
}

int AddJob(const std::string& file, const std::string& jobFile) {
  auto job = std::make_unique<kelvara::TKelvaraBackupJob>();
  job->LoadFromFile(jobFile);
  kelvara::TKelvaraClientServiceConfig config;
  config.LoadFromFile(file);
  config.AddJob(std::move(job));
  config.SaveToFile(file);
  return 0;
}

// A command and the arguments it takes, as the usage names them.
struct TCommand {
  const char* name;
  std::vector<const char*> arguments;
};

const std::vector<TCommand>& Commands() {
  static const std::vector<TCommand> commands = {
      {"set-installdir", {"<key>", "<folder>"}},
      {"remove-installdir", {"<key>", "<folder>"}},
      {"set-account", {"<config.xml>", "<host>", "<port>", "<account>"}},
      {"get-account", {"<config.xml>"}},
      {"add-job", {"<config.xml>", "<job file>"}},
      {"get-installdir", {"<key>"}},
      {"unit-home", {"<unit>", "<unit file>"}},
      {"--help", {}},
      {"-h", {}},
  };
  return commands;
}

// Names what the command line got wrong, then gives the usage (exit status 2).
int Refuse(const std::string& what) {
  std::fprintf(stderr, "kvbregistry: %s\n", what.c_str());
  return Usage();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Refuse("no command given");
  const std::string command = argv[1];
  const TCommand* known = nullptr;
  for (const TCommand& c : Commands())
    if (command == c.name) known = &c;
  if (known == nullptr) return Refuse("unknown command \"" + command + "\"");
  const size_t given = static_cast<size_t>(argc) - 2;
  if (given < known->arguments.size()) return Refuse(command + " is missing " + known->arguments[given]);
  if (given > known->arguments.size())
    return Refuse("unexpected argument \"" + std::string(argv[2 + known->arguments.size()]) + "\"");
  if (command == "--help" || command == "-h") return Usage(stdout);
  try {
    if (command == "set-installdir" || command == "remove-installdir") return InstallDir(command, argv[2], argv[3]);
    if (command == "set-account") return SetAccount(argv[2], argv[3], argv[4], argv[5]);
    if (command == "get-account") return GetAccount(argv[2]);
    if (command == "get-installdir") return GetInstallDir(argv[2]);
    if (command == "unit-home") return UnitHome(argv[2], argv[3]);
    return AddJob(argv[2], argv[3]);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}
