/*
 * Runs the kelvarasvc server as a child process for tests and talks to it as a client.
 * ServerProcess keeps a home folder with a config database, a shared-memory prefix of its own and
 * extra environment entries; Start picks a free loopback port, writes it into the config, launches
 * the child and waits until /proc shows it listening, retrying when the port was taken meanwhile.
 * Stop, Kill, Pause and Resume act on the child by signals, and its output files and /proc/net/tcp
 * let tests inspect it. TServerPause holds the server stopped with a watchdog that resumes it
 * after a limit. ServerTestClient speaks the packet protocol: version, session block, login or
 * account creation, logout.
 */
#include "support/ServerProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "code/DateUtils.h"
#include "code/KelvaraPacketCodes.h"
#include "code/KelvaraUtil.h"
#include "platform/SharedMemory.h"
#include "server/KelvaraDatabase.h"
#include "server/KelvaraIPC.h"

extern char** environ;

namespace kelvara::test {

namespace {

// Numbers each object in this test process, so two servers of one test get different prefixes and
// never share shared-memory objects.
std::atomic<int> g_instance{0};

std::filesystem::path ServerProgram() {
  const char* bin = std::getenv("KELVARA_BIN");
  // Without KELVARA_BIN the relative "build/bin" is taken from the test's working directory.
  return std::filesystem::path(bin && *bin ? bin : "build/bin") / "kelvarasvc";
}

// Runs `fn` with KELVARA_SHM_PREFIX set to `prefix`, so the platform layer names the same
// objects as the server does.
template <typename Fn>
auto WithShmPrefix(const std::string& prefix, Fn fn) {
  const char* old = std::getenv("KELVARA_SHM_PREFIX");
  // Copied before setenv, which may invalidate `old`; `had` tells an unset variable from one set
  // to an empty value.
  const std::string saved = old ? old : "";
  const bool had = old != nullptr;
  setenv("KELVARA_SHM_PREFIX", prefix.c_str(), 1);
  struct Restore {
    bool had;
    std::string saved;
    ~Restore() {
      if (had) setenv("KELVARA_SHM_PREFIX", saved.c_str(), 1);
      else unsetenv("KELVARA_SHM_PREFIX");
    }
  } restore{had, saved};
  return fn();
}

}  // namespace

// Binding port 0 lets the kernel choose a free port and getsockname reads which one; the socket is
// closed before returning, so the port is free only at that moment and nothing holds it (see
// Start).
uint16_t FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

ServerProcess::ServerProcess(const std::filesystem::path& home) : givenHome_(home) {
  // For example the third object in a test program ends its prefix with "2_".
  shmPrefix_ = test::ShmPrefix("kvbsrv") + std::to_string(g_instance++) + "_";
  std::filesystem::create_directories(Home() / "config");
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) Stop();
  UnlinkSharedObjects();
}

// Opens the home's config database for `fn` alone and closes it again before returning.
void ServerProcess::WithConfig(const std::function<void(TKelvaraConfigDatabase&)>& fn) {
  TKelvaraConfigDatabase db;
  db.Open(Home() / "config");
  fn(db);
  db.Close();
}

void ServerProcess::SetSetting(const std::string& key, const std::string& value) {
  WithConfig([&](TKelvaraConfigDatabase& db) { db.SetGlobal(key, value); });
}

void ServerProcess::SetEnv(const std::string& name, const std::string& value) {
  // A later value replaces an earlier one for the next start.
  for (auto& [n, v] : env_)
    if (n == name) {
      v = value;
      return;
    }
  env_.emplace_back(name, value);
}

namespace {

// Today's time of day as "HHMM" `minutesAgo` minutes ago; waits first when that would fall on
// yesterday, so the send time and the check lie on the same day.
std::string SendTimeMinutesAgo(int minutesAgo) {
  // Waits while the fraction of today that has passed is below minutesAgo + 1 minutes: for
  // minutesAgo 2 at 00:01:30 it waits until 00:03, and then returns "0001".
  while (NowDateTime() - std::floor(NowDateTime()) < (minutesAgo + 1) / (24.0 * 60))
    std::this_thread::sleep_for(std::chrono::seconds(1));
  const DateTimeParts p = DecodeDateTime(NowDateTime() - minutesAgo / (24.0 * 60));
  char text[8];
  // Two digits each, e.g. 9:05 gives "0905"; the eight-byte buffer holds the four digits and the
  // terminator.
  std::snprintf(text, sizeof text, "%.2d%.2d", p.hour, p.minute);
  return text;
}

}  // namespace

void ServerProcess::ConfigureDailyReport(int smtpPort) {
  SetEnv("KELVARA_REPORT_ROUND_MS", "50");
  SetEnv("KELVARA_REPORT_INTERVAL_MS", "200");
  WithConfig([&](TKelvaraConfigDatabase& db) {
    db.SetGlobals({{"sendemailreports", "1"},
                   {"reportsendtime", SendTimeMinutesAgo(2)},
                   {"smtpserver", "127.0.0.1"},
                   {"smtpport", std::to_string(smtpPort)},
                   {"smtpsender", "server@example.org"},
                   {"smtprcpt1", "admin@example.org"}});
  });
}

// With a program set, Launch runs it instead of kelvarasvc from KELVARA_BIN and passes no
// KELVARA_HOME.
void ServerProcess::RunInstalled(const std::filesystem::path& program) { program_ = program; }

// Names listed here are dropped from the inherited environment at each Launch.
void ServerProcess::UnsetEnv(const std::string& name) { unset_.push_back(name); }

void ServerProcess::RunOutOfSpaceBelow(const std::filesystem::path& folder, uint64_t bytes) {
  std::filesystem::create_directories(folder);
  // A test environment's own LD_PRELOAD is dropped at Launch, since names in env_ replace
  // inherited entries.
  SetEnv("LD_PRELOAD", KVB_FULL_DISK_SHIM);
  // Canonical, because the shim compares against resolved paths (descriptor links and realpath),
  // which a relative or linked folder would never match.
  SetEnv("KELVARA_TEST_FULL_DISK_FOLDER", std::filesystem::canonical(folder).string());
  SetEnv("KELVARA_TEST_FULL_DISK_BYTES", std::to_string(bytes));
  // A sanitizer build's runtime wants to be the first library; the stand-in comes before it.
  const char* asan = std::getenv("ASAN_OPTIONS");
  // Keeps existing options: "detect_leaks=0" becomes "detect_leaks=0:verify_asan_link_order=0".
  SetEnv("ASAN_OPTIONS", std::string(asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "") +
                             "verify_asan_link_order=0");
}

// Polls `done` every 20 ms for up to 60 s; false when the deadline passed first.
bool ServerProcess::WaitUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool ServerProcess::Listening() const {
  // A listening socket shows in /proc/net/tcp as local address :PORT with state 0A; looking
  // there instead of connecting leaves the server's client list untouched. Only a socket of
  // this program counts: another program may listen on the port (it was free when it was
  // chosen, not reserved), and this one then ends with "Address already in use".
  char needle[8];
  // /proc/net/tcp writes the local port as four upper-case hexadecimal digits after the address,
  // so port 8080 is matched as the last five characters ":1F90" of e.g. "0100007F:1F90".
  std::snprintf(needle, sizeof needle, ":%04X", port_);
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  // Skips the header line.
  std::getline(tcp, line);
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
        inode;
    if (state == "0A" && local.size() >= 5 && local.compare(local.size() - 5, 5, needle) == 0 &&
        OwnsSocket(inode))
      return true;
  }
  return false;
}

uint64_t ServerProcess::UnreadBytes() const {
  char needle[8];
  std::snprintf(needle, sizeof needle, ":%04X", port_);
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);
  uint64_t unread = 0;
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
        inode;
    // "tx_queue:rx_queue" in hexadecimal; the program's own connections have its port locally.
    // A connection that waits to be accepted (a paused program accepts none) has no socket
    // yet: inode 0, and the port is this program's listener's.
    const size_t colon = queues.find(':');
    // Listening sockets are skipped; the number after the colon is what the connection received
    // and the program has not yet read.
    if (state == "0A" || colon == std::string::npos || local.size() < 5 ||
        local.compare(local.size() - 5, 5, needle) != 0 || (inode != "0" && !OwnsSocket(inode)))
      continue;
    // Parsed as hexadecimal: "00000000:0000001A" adds 26.
    unread += std::stoull(queues.substr(colon + 1), nullptr, 16);
  }
  return unread;
}

bool ServerProcess::OwnsSocket(const std::string& inode) const {
  if (pid_ <= 0 || inode.empty()) return false;
  const std::string wanted = "socket:[" + inode + "]";
  std::error_code ec;
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec)) {
    std::error_code linkError;
    // A descriptor closed during the walk only fails to match; its error is ignored.
    if (std::filesystem::read_symlink(fd.path(), linkError).string() == wanted) return true;
  }
  return false;
}

void ServerProcess::Start() {
  if (pid_ > 0) throw std::logic_error("server already started");
  // The port is free when it is chosen, but nothing holds it until the server binds it: a
  // program of another test may take it first. The server then ends at once saying so, and
  // the next free port is tried.
  for (int attempt = 1;; ++attempt) {
    port_ = FreeLoopbackPort();
    WithConfig([&](TKelvaraConfigDatabase& db) {
      db.SetGlobal("localport", std::to_string(port_));
      db.SetGlobal("localip", "127.0.0.1");
    });
    // The stderr file is appended to across starts, so only text after this length belongs to this
    // attempt.
    const size_t said = ErrorOutput().size();
    Launch();
    // A timeout leaves the loop to stop and throw; otherwise the child either listens or has
    // ended.
    if (!WaitUntil([&] { return Listening() || !Running(); })) break;
    if (Running()) return;
    // Five attempts at most, and a retry only when the ended server said its address was in use;
    // any other ending is reported at once.
    if (attempt == 5 ||
        ErrorOutput().find("Address already in use", said) == std::string::npos)
      break;
  }
  Stop();
  throw std::runtime_error("server did not come up: " + ErrorOutput());
}

void ServerProcess::StartKeepingPort() {
  if (pid_ > 0) throw std::logic_error("server already started");
  // Reuses the port an earlier Start chose and wrote to the config, with no retry.
  if (port_ == 0) throw std::logic_error("server never started");
  Spawn();
}

void ServerProcess::Spawn() {
  Launch();
  if (!WaitUntil([&] { return Listening() || !Running(); }) || !Running()) {
    Stop();
    throw std::runtime_error("server did not come up: " + ErrorOutput());
  }
}

namespace {

// Waits up to 60 s for `pid` to end: its exit status, -1 when it still ran (it is killed then).
int WaitForExit(pid_t pid) {
  int status = 0;
  if (!ServerProcess::WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; })) {
    ::kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  // An exit code, or 128 plus the signal number as shells report it: SIGTERM (15) gives 143.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int ServerProcess::RunUntilExit() {
  if (pid_ > 0) throw std::logic_error("server already started");
  Launch();
  const pid_t pid = pid_;
  // Cleared before waiting, so Running, Stop and the destructor never act on this child
  // afterwards.
  pid_ = -1;
  return WaitForExit(pid);
}

int ServerProcess::RunSecondUntilExit(std::string& errorOutput) {
  // The second instance gets its own output files, removed first because Launch appends, and a
  // local pid, so the first server's pid_ stays as it is.
  const std::filesystem::path errFile = Home() / "second.stderr";
  std::filesystem::remove(errFile);
  pid_t pid = -1;
  Launch(pid, errFile);
  const int status = WaitForExit(pid);
  errorOutput = ReadFile(errFile);
  return status;
}

void ServerProcess::Launch() { Launch(pid_, Home() / "kelvarasvc.stderr"); }

void ServerProcess::Launch(pid_t& pid, const std::filesystem::path& errFile) {
  std::vector<std::string> env;
  auto replaced = [&](const std::string& v) {
    // These two are always written by this function (the home only without an installed program),
    // so inherited values are dropped.
    if (v.rfind("KELVARA_HOME=", 0) == 0 || v.rfind("KELVARA_SHM_PREFIX=", 0) == 0) return true;
    for (const auto& [k, value] : env_)
      if (v.rfind(k + "=", 0) == 0) return true;
    for (const std::string& k : unset_)
      if (v.rfind(k + "=", 0) == 0) return true;
    return false;
  };
  for (char** e = environ; *e != nullptr; ++e) {
    std::string v = *e;
    if (!replaced(v)) env.push_back(v);
  }
  if (program_.empty()) env.push_back("KELVARA_HOME=" + Home().string());
  env.push_back("KELVARA_SHM_PREFIX=" + shmPrefix_);
  for (const auto& [k, v] : env_) env.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Points into the strings of `env`, which stays alive for the whole fork call.
  for (std::string& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);

  std::string program = program_.empty() ? ServerProgram().string() : program_.string();
  if (!std::filesystem::exists(program)) throw std::runtime_error("no program " + program);
  std::filesystem::path outFile = errFile;
  // Same name with ".stdout": "second.stderr" gives "second.stdout".
  outFile.replace_extension(".stdout");
  char* argv[] = {program.data(), nullptr};
  const std::string errName = errFile.string();
  const std::string outName = outFile.string();
  // SIGKILL: a test that crashes must not leave its server behind, paused (SIGSTOP) or not.
  pid = ForkEndingWithTestProcess(SIGKILL, [&] {
    const auto redirect = [](const std::string& name, int target) {
      // Appending keeps the output of earlier starts, so ErrorOutput covers every start from this
      // home.
      const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      // _exit leaves the child without running the copied test process's exit handlers.
      if (fd < 0) ::_exit(127);
      if (fd != target) {
        if (::dup2(fd, target) < 0) ::_exit(127);
        ::close(fd);
      }
    };
    redirect(errName, STDERR_FILENO);
    redirect(outName, STDOUT_FILENO);
    ::execve(program.c_str(), argv, envp.data());
  });
  // A failed fork leaves pid at -1, which Running and Stop read as no child.
  if (pid < 0) {
    pid = -1;
    throw std::runtime_error("cannot start " + program);
  }
}

bool ServerProcess::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // Reaps a child that has ended; pid_ is then cleared so it is not waited for again.
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

int ServerProcess::Stop() {
  if (pid_ <= 0) return -1;
  // Continued first: a stopped process does not act on SIGTERM until it runs again.
  Resume();
  ::kill(pid_, SIGTERM);
  int status = 0;
  pid_t pid = pid_;
  pid_ = -1;
  // After 60 s without exiting the child is killed and -1 is returned.
  if (!WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; })) {
    ::kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void ServerProcess::Pause() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGSTOP);
  // The state letter follows the command name's closing parenthesis in /proc/<pid>/stat.
  auto stopped = [this] {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The last ")" is used because the command name itself may hold spaces or parentheses; "1234
    // (kelvarasvc) T ..." has 'T' two characters after it when stopped.
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'T';
  };
  if (!WaitUntil(stopped)) throw std::runtime_error("kelvarasvc did not stop on SIGSTOP");
}

void ServerProcess::Resume() const {
  // SIGCONT to a process that runs does nothing, so this may be called at any time.
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

TServerPause::TServerPause(ServerProcess& server, std::chrono::milliseconds limit) : server_(server) {
  server_.Pause();
  // If the limit passes before Resume, the watchdog continues the server itself, so a test that
  // fails while paused still lets it run on.
  watchdog_ = std::thread([this, limit] {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!resumed_.wait_for(lock, limit, [this] { return done_; })) server_.Resume();
  });
}

TServerPause::~TServerPause() { Resume(); }

// done_ is set under the lock so the watchdog's predicate sees it; a second call skips the join,
// as the thread is no longer joinable, and sends SIGCONT again.
void TServerPause::Resume() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
  }
  resumed_.notify_all();
  if (watchdog_.joinable()) watchdog_.join();
  server_.Resume();
}

void ServerProcess::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  // Blocks until the killed child is reaped.
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string ServerProcess::Output() const {
  // Reads the files of the server started by Launch(); a missing file gives an empty string.
  std::ifstream f(Home() / "kelvarasvc.stdout", std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string ServerProcess::ErrorOutput() const {
  std::ifstream f(Home() / "kelvarasvc.stderr", std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

uint32_t ServerProcess::ClientCount() {
  // Opens the IPC block and mutex under the server's prefix and holds the lock only while copying
  // the block.
  return WithShmPrefix(shmPrefix_, [] {
    platform::SharedMemory block(kServerIPCName, kIPCBlockSize);
    platform::GlobalMutex mutex(kIPCMutexName);
    mutex.Lock();
    TKelvaraIPCData data = ReadIPCData(block.Data());
    mutex.Unlock();
    return data.ClientCount;
  });
}

void ServerProcess::UnlinkSharedObjects() { test::RemoveSharedObjects(shmPrefix_); }

// ---- ServerTestClient ----

namespace {

// Only names the peer; Connect or ConnectFrom opens the connection.
std::unique_ptr<TClientThreadSocket> LoopbackSocket(const std::string& host, uint16_t port) {
  auto s = std::make_unique<TClientThreadSocket>();
  s->Host = host;
  s->Port = port;
  return s;
}

}  // namespace

ServerTestClient::ServerTestClient(uint16_t port, const std::string& host)
    : TKelvaraNetworkThread(LoopbackSocket(host, port), false) {}

ServerTestClient::~ServerTestClient() { Socket().Close(); }

void ServerTestClient::Connect() { Socket().Open(); }

void ServerTestClient::ConnectFrom(const std::string& source) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in local{};
  local.sin_family = AF_INET;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(Socket().Port);
  if (::inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1 ||
      ::inet_pton(AF_INET, Socket().Host.c_str(), &peer.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
    // Saved before close, which may change errno.
    const int err = errno;
    ::close(fd);
    throw std::system_error(err, std::generic_category(), "connect from " + source);
  }
  Socket().Attach(fd);
}

uint32_t ServerTestClient::SendVersion(uint32_t version) {
  SendIntPacket(cmdProtocolVersion, static_cast<int32_t>(version));
  auto [code, value] = ReceiveReply();
  if (code != rplProtocolVersion) throw std::runtime_error("no rplProtocolVersion");
  return value;
}

void ServerTestClient::OpenSession(bool isAdmin, const std::string& adminPassword) {
  TKelvaraClientServerSessionBlock block;
  block.IsAdmin = isAdmin ? 1 : 0;
  if (isAdmin) {
    StringToTextField(adminPassword, block.AdminPassword);
    ScrambleBuffer(block.AdminPassword.data(), 64);
  }
  auto raw = block.Write();
  SendPacket(cmdSessionOpen, raw.data(), static_cast<uint32_t>(raw.size()));
}

void ServerTestClient::SendLoginBlock(uint16_t code, const std::string& user,
                                      const std::string& password, const std::string& description,
                                      uint32_t accountType) {
  TKelvaraClientServerLoginBlock block;
  StringToTextField(user, block.UserName);
  StringToTextField(password, block.Password);
  ScrambleBuffer(block.Password.data(), 64);
  ScrambleBuffer(block.NewPassword.data(), 64);
  StringToTextField(description, block.Description);
  block.AccountType = accountType;
  auto raw = block.Write();
  SendPacket(code, raw.data(), static_cast<uint32_t>(raw.size()));
}

std::pair<uint16_t, uint32_t> ServerTestClient::ReceiveReply() {
  uint16_t code = 0;
  int32_t value = 0;
  // The signed value is returned as unsigned: -1 becomes 4294967295.
  ReceiveIntPacket(code, value);
  return {code, static_cast<uint32_t>(value)};
}

std::pair<uint16_t, std::vector<uint8_t>> ServerTestClient::ReceiveRaw(uint32_t max) {
  // A buffer of `max` bytes, shrunk to the length actually received.
  std::vector<uint8_t> payload(max);
  uint16_t code = 0;
  uint32_t length = 0;
  ReceivePacket(code, length, max, payload.data());
  payload.resize(length);
  return {code, payload};
}

bool ServerTestClient::ClosedByServer() {
  uint8_t byte;
  try {
    // A read of 0 bytes means the server closed the connection, and a reset counts as closed too;
    // other socket errors propagate.
    return Socket().ReceiveData(&byte, 1) == 0;
  } catch (const EThreadSocketException& e) {
    return e.Code() == kSockConnectionReset;
  }
}

int32_t ServerTestClient::LoginClient(const std::string& user, const std::string& password) {
  Connect();
  if (SendVersion() != ProtocolVersion) throw std::runtime_error("protocol version");
  OpenSession(false);
  // Any number of queue-position replies may come before the server is ready; any other reply
  // throws.
  for (;;) {
    auto [code, value] = ReceiveReply();
    if (code == rplServerReady) break;
    if (code != rplQueuePosition) throw std::runtime_error("unexpected reply to the session block");
  }
  SendLoginBlock(cmdLogin, user, password);
  auto [code, value] = ReceiveReply();
  // Returns the refusal's value; -1 means accepted, with AccountType and Info filled from the
  // replies.
  if (code == rplLoginRefused) return static_cast<int32_t>(value);
  if (code != rplLoginAccepted) throw std::runtime_error("unexpected reply to the login");
  AccountType = value;
  auto [infoCode, raw] = ReceiveRaw(TKelvaraClientServerServerInfoBlock::kSize);
  if (infoCode != rplServerInfo || raw.size() != TKelvaraClientServerServerInfoBlock::kSize)
    throw std::runtime_error("no server information");
  Info = TKelvaraClientServerServerInfoBlock::Read(raw.data(), raw.size());
  return -1;
}

uint16_t ServerTestClient::CreateAccount(const std::string& user, const std::string& password) {
  Connect();
  if (SendVersion() != ProtocolVersion) throw std::runtime_error("protocol version");
  OpenSession(false);
  for (;;) {
    auto [code, value] = ReceiveReply();
    if (code == rplServerReady) break;
    if (code != rplQueuePosition) throw std::runtime_error("unexpected reply to the session block");
  }
  SendLoginBlock(cmdCreateAccount, user, password, "made by a test");
  // Only the reply's code is returned.
  return ReceiveReply().first;
}

bool ServerTestClient::Logout() {
  SendIntPacket(cmdLogout, 0);
  auto [code, value] = ReceiveReply();
  // True only when the server confirms and then closes the connection; ClosedByServer waits to
  // read one byte.
  return code == rplLogoutDone && ClosedByServer();
}

}  // namespace kelvara::test
