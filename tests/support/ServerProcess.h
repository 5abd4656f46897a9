// Runs the real server program for integration tests: a private home folder with its
// config.db3 prepared through TKelvaraConfigDatabase, a free loopback port written into the
// setting localport, a shared-memory prefix of its own (so runs in parallel keep apart), and
// SIGTERM to stop it. ServerTestClient is a protocol client built on the shared framing code
// (TKelvaraNetworkThread) that the test thread drives packet by packet.
// One object per test; not shared between threads.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "code/KelvaraCS.h"
#include "code/KelvaraCSRecords.h"
#include "support/TestSupport.h"

namespace kelvara {
class TKelvaraConfigDatabase;
}

namespace kelvara::test {

class ServerProcess {
 public:
  // The home is a temporary folder of its own, or `home` when given (a folder of the test's,
  // which stays when the object goes).
  explicit ServerProcess(const std::filesystem::path& home = {});
  ~ServerProcess();  // stops the program when it still runs
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  const std::filesystem::path& Home() const { return givenHome_.empty() ? home_.path() : givenHome_; }
  // Works on home/config/config.db3 (before Start, or while the server runs: SQLite shares it).
  void WithConfig(const std::function<void(TKelvaraConfigDatabase&)>& fn);
  void SetSetting(const std::string& key, const std::string& value);
  // An extra environment variable of the program (KELVARA_SESSION_LIMIT, ...); it replaces one
  // of the test's own of that name, and a later value of it an earlier one.
  void SetEnv(const std::string& name, const std::string& value);
  // The daily mail report on, to the SMTP server on loopback port `smtpPort`, due two minutes
  // ago and checked every 200 ms from the next start (the first check sends it).
  void ConfigureDailyReport(int smtpPort);
  // Starts `program` (an installed kelvarasvc) in place of the build's, without KELVARA_HOME:
  // the program finds its home itself, as one started by hand or by a unit without the variable
  // does; Home() is where the test expects it (its port goes there). Before Start.
  void RunInstalled(const std::filesystem::path& program);
  // Leaves a variable of the test's own environment out of the program's. Before Start.
  void UnsetEnv(const std::string& name);
  // Runs the program over a disk that runs full (support/FullDiskShim.cpp, preloaded): files
  // below `folder` take `bytes` bytes of writes in all, then every write to them fails with
  // ENOSPC, and the free space reported for them is what is left. Before Start.
  void RunOutOfSpaceBelow(const std::filesystem::path& folder, uint64_t bytes);

  // Writes a free loopback port into localport (and localip 127.0.0.1), starts
  // $KELVARA_BIN/kelvarasvc (build/bin without it) and returns once it listens. Throws
  // std::runtime_error with the program's error output when it does not come up in 60 s.
  void Start();
  // Starts it again with the port and address Start wrote (a service restart keeps them).
  void StartKeepingPort();
  // Starts the program with the settings as they stand (a server that must not come up) and
  // waits up to 60 s for it to end on its own: its exit status, -1 when it still ran then (it
  // is killed).
  int RunUntilExit();
  // Runs a second program on this one's home and shared memory (as a second kelvarasvc started
  // by hand would) and waits up to 60 s for it to end: its exit status as RunUntilExit gives
  // it, with its standard error in `errorOutput`.
  int RunSecondUntilExit(std::string& errorOutput);
  // The port the next StartKeepingPort waits for, when the settings name another one.
  void AdoptPort(uint16_t port) { port_ = port; }
  // SIGTERM, then waits up to 60 s (SIGKILL after that: result -1). The exit status otherwise.
  // A paused program is resumed first.
  int Stop();
  // SIGSTOP: the program stops answering as a hung machine does, its connections staying open
  // and unread; returns once the system shows it stopped. Resume (SIGCONT) lets it run on.
  // While it is paused, ClientCount must not be asked (the program may hold the block's mutex).
  void Pause();
  void Resume() const;
  bool Running();
  // SIGKILL, then waits for the program to end (a crash at an arbitrary moment); Start() may
  // run it again on the same home folder.
  void Kill();
  pid_t Pid() const { return pid_; }
  uint16_t Port() const { return port_; }
  // The KELVARA_SHM_PREFIX the program runs with (its shared memory and mutex names).
  const std::string& ShmPrefix() const { return shmPrefix_; }
  // What the program wrote to its standard error, and to its standard output, so far.
  std::string ErrorOutput() const;
  std::string Output() const;

  // The client count of the server's shared-memory status block.
  uint32_t ClientCount();
  // Bytes that have reached the program's connections, accepted or still waiting to be
  // accepted, and wait unread in their receive queues; a paused program leaves a request
  // there, so this tells that it has arrived.
  uint64_t UnreadBytes() const;
  // Polls `done` every 20 ms for up to 60 s.
  static bool WaitUntil(const std::function<bool()>& done);

 private:
  bool Listening() const;
  // True when the socket of that /proc/net/tcp inode is one of the program's descriptors.
  bool OwnsSocket(const std::string& inode) const;
  void Spawn();
  void Launch();
  void Launch(pid_t& pid, const std::filesystem::path& errFile);
  void UnlinkSharedObjects();

  TempDir home_;
  std::filesystem::path givenHome_;
  std::string shmPrefix_;
  std::vector<std::pair<std::string, std::string>> env_;
  std::vector<std::string> unset_;
  std::filesystem::path program_;  // empty: the build's kelvarasvc, with KELVARA_HOME
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// The server paused for a scope: paused at the start, resumed at the end, and resumed by itself
// once `limit` has passed, so that a wait which nothing else ends holds a test no longer than
// that (the test then sees how long it took instead of hanging).
class TServerPause {
 public:
  TServerPause(ServerProcess& server, std::chrono::milliseconds limit);
  ~TServerPause();
  TServerPause(const TServerPause&) = delete;
  TServerPause& operator=(const TServerPause&) = delete;
  void Resume();

 private:
  ServerProcess& server_;
  std::mutex mutex_;
  std::condition_variable resumed_;
  bool done_ = false;
  std::thread watchdog_;
};

// A free TCP port on 127.0.0.1 at the time of the call.
uint16_t FreeLoopbackPort();

// One connection to a test server. Every receive waits at most the socket time-out (30 s).
class ServerTestClient : public TKelvaraNetworkThread {
 public:
  explicit ServerTestClient(uint16_t port, const std::string& host = "127.0.0.1");
  ~ServerTestClient() override;

  void Connect();
  // Connects from the local address `source` (another loopback address such as 127.0.0.2, so
  // that the server sees a peer other than 127.0.0.1).
  void ConnectFrom(const std::string& source);
  // cmdProtocolVersion with `version`; returns the server's rplProtocolVersion value.
  uint32_t SendVersion(uint32_t version = ProtocolVersion);
  // cmdSessionOpen for a backup client (isAdmin false) or an administrator with `password`.
  void OpenSession(bool isAdmin, const std::string& adminPassword = std::string());
  // A login block with the password fields scrambled as on the wire.
  void SendLoginBlock(uint16_t code, const std::string& user, const std::string& password,
                      const std::string& description = std::string(), uint32_t accountType = 0);
  // The next packet, which must carry a u32 (throws otherwise); returns its code and value.
  std::pair<uint16_t, uint32_t> ReceiveReply();
  // The next packet with up to `max` payload bytes.
  std::pair<uint16_t, std::vector<uint8_t>> ReceiveRaw(uint32_t max = 4096);
  // True when the server closes the connection before sending anything more.
  bool ClosedByServer();

  // Version, session block, rplServerReady (queue positions are skipped), cmdLogin;
  // returns the rplLoginRefused reason, or -1 when accepted (the server info is then in Info).
  int32_t LoginClient(const std::string& user, const std::string& password);
  // Version, session block, cmdCreateAccount; returns the reply code.
  uint16_t CreateAccount(const std::string& user, const std::string& password);
  // cmdLogout; true when rplLogoutDone came and the server closed the connection.
  bool Logout();

  TKelvaraClientServerServerInfoBlock Info;
  uint32_t AccountType = 0;

 protected:
  void ServiceLoop() override {}
};

}  // namespace kelvara::test
