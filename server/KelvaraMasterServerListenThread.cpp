#include "server/KelvaraMasterServerListenThread.h"

#include <arpa/inet.h>

#include <charconv>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "code/KelvaraErrors.h"
#include "server/KelvaraBackupUpload.h"
#include "server/KelvaraDatabase.h"
#include "server/KelvaraMasterServerClientThread.h"

namespace kelvara {

TKelvaraMasterServerListenThread::TKelvaraMasterServerListenThread(TKelvaraMasterServer& server,
                                                                   uint16_t port,
                                                                   std::string bindAddress)
    : server_(server), port_(port), bindAddress_(std::move(bindAddress)) {}

TKelvaraMasterServerListenThread::~TKelvaraMasterServerListenThread() {
  Terminate();
  WaitFor();
  EndAllSessions();
}

TKelvaraListenerSettings TKelvaraListenerSettings::FromSettings(const std::string& localip,
                                                                const std::string& localport) {
  auto trimmed = [](const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
  };
  TKelvaraListenerSettings settings;
  const std::string port = trimmed(localport);
  if (!port.empty()) {
    int32_t value = 0;
    const char* digits = port.c_str() + (port[0] == '+' ? 1 : 0);
    const auto [end, ec] = std::from_chars(digits, port.c_str() + port.size(), value);
    // Port 0 would listen on a port nobody knows.
    if (ec != std::errc() || end != port.c_str() + port.size() || value < 1 || value > 65535)
      throw EKelvaraException(kErrGeneral, "The setting localport \"" + localport +
                                               "\" is not a port number (1 to 65535).");
    settings.Port = static_cast<uint16_t>(value);
  }
  const std::string ip = trimmed(localip);
  if (!ip.empty()) {
    in_addr address{};
    // inet_pton takes only the four dotted numbers, none of inet_aton's short or octal forms.
    if (inet_pton(AF_INET, ip.c_str(), &address) != 1)
      throw EKelvaraException(kErrGeneral,
                              "The setting localip \"" + localip +
                                  "\" is not an IPv4 address of four numbers separated by dots.");
    settings.BindAddress = ip;
  }
  return settings;
}

namespace {

// Runs `step` (a bind or a listen) on `socket`, its address and port set: the system's reason
// when it fails, empty when it succeeds.
template <typename Step>
std::string Try(TServerThreadSocket& socket, Step step) {
  try {
    step(socket);
  } catch (const EThreadSocketException& e) {
    const int system = socket.SystemError();
    return system != 0 ? std::strerror(system) : e.what();
  }
  return std::string();
}

// Binds a socket of its own to the address and port, as the listener binds, and lets them go
// again at once: the reason they cannot be had now, empty when they can. It never listens, so
// no client can connect to it and nobody watching the port takes it for the server online;
// another program listening on the port refuses the bind as it would refuse the listener.
std::string ProbeBind(uint32_t address, uint16_t port) {
  TServerThreadSocket probe;
  probe.BindAddress = address;
  probe.Port = port;
  return Try(probe, [](TServerThreadSocket& s) { s.Bind(); });
}

// The socket code's own text ("socket not listening") names neither the address nor the port,
// and an address the machine does not have is fixed in the setting localip.
std::string CannotListenText(const std::string& where, const std::string& why) {
  return "The server cannot listen on " + where + ": " + why + ".";
}

}  // namespace

std::string TKelvaraListenerSettings::LocalIPRefusal(const std::string& localip) {
  TKelvaraListenerSettings at;
  try {
    at = FromSettings(localip, std::string());
  } catch (const EKelvaraException& e) {
    return e.what();
  }
  if (at.BindAddress.empty()) return std::string();
  in_addr a{};
  inet_pton(AF_INET, at.BindAddress.c_str(), &a);
  // Port 0 takes any free port, so only the address decides.
  const std::string why = ProbeBind(a.s_addr, 0);
  return why.empty() ? why : CannotListenText(at.BindAddress + " (setting localip)", why);
}

TKelvaraServerThreadFactory TKelvaraMasterServerListenThread::Factory() {
  return [](TKelvaraMasterServer& server) -> std::unique_ptr<TKelvaraServerThread> {
    TKelvaraConfigDatabase& config = server.ConfigDatabase();
    // A server that cannot be reached, or would be reached from more of the network than its
    // settings say, must not start at all, so the service manager sees the failure.
    const TKelvaraListenerSettings at = TKelvaraListenerSettings::FromSettings(
        config.GetGlobal("localip", ""), config.GetGlobal("localport", ""));
    auto listener =
        std::make_unique<TKelvaraMasterServerListenThread>(server, at.Port, at.BindAddress);
    // Before any thread runs and before the server says it is online: an address this machine
    // does not have, or a port another program listens on, fails the start itself. The thread
    // listens only once the storage is swept, so that a listening server is a recovered one.
    listener->CheckAddress();
    return listener;
  };
}

uint32_t TKelvaraMasterServerListenThread::Address() const {
  in_addr a{};
  if (!bindAddress_.empty() && inet_pton(AF_INET, bindAddress_.c_str(), &a) != 1)
    throw std::invalid_argument("\"" + bindAddress_ + "\" is not an IPv4 address");
  return bindAddress_.empty() ? 0 : a.s_addr;
}

std::string TKelvaraMasterServerListenThread::Where() const {
  return (bindAddress_.empty() ? std::string("every IPv4 address (0.0.0.0)") : bindAddress_) +
         " port " + std::to_string(port_) + " (settings localip and localport)";
}

void TKelvaraMasterServerListenThread::CheckAddress() const {
  if (const std::string why = ProbeBind(Address(), port_); !why.empty())
    throw std::runtime_error(CannotListenText(Where(), why));
}

void TKelvaraMasterServerListenThread::Listen() {
  socket_.BindAddress = Address();
  socket_.Port = port_;
  socket_.SetTimeout(0);
  if (const std::string why = Try(socket_, [](TServerThreadSocket& s) { s.Listen(); }); !why.empty())
    throw std::runtime_error(CannotListenText(Where(), why));
  boundPort_ = socket_.Port;
}

void TKelvaraMasterServerListenThread::Wake() { socket_.Abort(); }

void TKelvaraMasterServerListenThread::Execute() {
  WinsockStartup();
  {
    std::lock_guard<std::mutex> lock(sessionsLock_);
    stopReaper_ = false;
  }
  reaper_ = std::thread([this] { ReapLoop(); });
  try {
    AcceptLoop();
  } catch (const std::exception& e) {
    EndAllSessions();
    WinsockCleanup();
    if (Terminated() || boundPort_ == 0) throw;
    // The thread's end carries the whole reason to the server, which ends the service with it:
    // the socket code's own text says nothing of the port or the system's reason.
    std::string reason = "the listener on port " + std::to_string(port_) + " stopped: " + e.what();
    if (const int system = socket_.SystemError(); system != 0)
      reason += std::string(" (") + std::strerror(system) + ")";
    throw std::runtime_error(reason);
  } catch (...) {
    EndAllSessions();
    WinsockCleanup();
    throw;
  }
  EndAllSessions();
  WinsockCleanup();
}

void TKelvaraMasterServerListenThread::AcceptLoop() {
  // What the storage holds that the server cannot serve goes to the log as well: it is where
  // the administrator looks when logins are refused.
  const auto report = [this](const std::string& text) {
    ServerDiagnostic(text);
    server_.FireDatabaseProblem(text);
  };
  // Each session opens its own catalogue connection (which creates missing tables safely even
  // when several do at once); opening it here first reports a storage folder that cannot hold
  // the catalogue, or a damaged catalogue, as soon as the server starts rather than at the
  // first login.
  bool catalogueOpens = true;
  try {
    TKelvaraStorageDatabase catalogue(server_.StorageFolder());
  } catch (const EKelvaraDatabaseDamaged& e) {
    report(e.what());
    catalogueOpens = false;
  } catch (const std::exception& e) {
    report(std::string("The archive catalogue cannot be opened: ") + e.what());
    catalogueOpens = false;
  }
  // A previous run may have been killed in the middle of uploads; what they left is cleared
  // while no session can be writing.
  try {
    if (catalogueOpens) RecoverInterruptedUploads(server_.StorageFolder(), report);
  } catch (const std::exception& e) {
    report(std::string("The storage could not be checked after a crash: ") + e.what());
  }
  server_.SetStorageSwept();
  Listen();
  bool reportedTransient = false;
  while (!Terminated()) {
    std::unique_ptr<TClientThreadSocket> connection;
    try {
      connection = socket_.Accept();
    } catch (const EThreadSocketException& e) {
      if (Terminated()) return;
      if (e.Code() == kSockAcceptError && socket_.Listening()) {
        // Out of descriptors for the moment: sessions ending will free some.
        if (!reportedTransient)
          ServerDiagnostic("accepting a connection failed for lack of resources; retrying");
        reportedTransient = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(kAcceptRetryPauseMs));
        continue;
      }
      throw;
    }
    reportedTransient = false;

    std::unique_ptr<TKelvaraMasterServerClientThread> session;
    try {
      session = std::make_unique<TKelvaraMasterServerClientThread>(
          server_, std::move(connection),
          [this](TKelvaraMasterServerClientThread* s) { SessionFinished(s); });
    } catch (const std::exception& e) {
      // Out of memory for this one connection: it is dropped, the listener goes on.
      ServerDiagnostic(std::string("a connection could not be served: ") + e.what());
      continue;
    }
    TKelvaraMasterServerClientThread* raw = session.get();
    {
      std::lock_guard<std::mutex> lock(sessionsLock_);
      sessions_.push_back(std::move(session));
    }
    server_.AddClient(raw);
    try {
      server_.FireClientConnect(*raw);
    } catch (const std::exception& e) {
      // A failing event handler must not leave a listed session that never runs.
      ServerDiagnostic(std::string("connect event failed: ") + e.what());
    }
    try {
      raw->Start();
    } catch (const std::exception& e) {
      // No thread to be had (the process is at its limit): the connection is refused rather
      // than the listener ended, and the session that never ran leaves the lists again.
      ServerDiagnostic(std::string("a connection could not be served: ") + e.what());
      server_.RemoveClient(raw);
      std::unique_ptr<TKelvaraMasterServerClientThread> unstarted;
      {
        std::lock_guard<std::mutex> lock(sessionsLock_);
        for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
          if (it->get() == raw) {
            unstarted = std::move(*it);
            sessions_.erase(it);
            break;
          }
      }
      continue;
    }
    std::this_thread::yield();
  }
}

void TKelvaraMasterServerListenThread::SessionFinished(TKelvaraMasterServerClientThread* session) {
  std::lock_guard<std::mutex> lock(sessionsLock_);
  finished_.push_back(session);
  sessionsChanged_.notify_all();
}

void TKelvaraMasterServerListenThread::ReapLoop() {
  std::unique_lock<std::mutex> lock(sessionsLock_);
  for (;;) {
    sessionsChanged_.wait(
        lock, [this] { return !finished_.empty() || (stopReaper_ && sessions_.empty()); });
    std::vector<std::unique_ptr<TKelvaraMasterServerClientThread>> done;
    for (TKelvaraMasterServerClientThread* f : finished_) {
      for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
        if (it->get() == f) {
          done.push_back(std::move(*it));
          sessions_.erase(it);
          break;
        }
      }
    }
    finished_.clear();
    lock.unlock();
    done.clear();  // joins each ended session's thread, then frees it
    lock.lock();
    if (stopReaper_ && sessions_.empty() && finished_.empty()) return;
  }
}

void TKelvaraMasterServerListenThread::EndAllSessions() {
  {
    std::lock_guard<std::mutex> lock(sessionsLock_);
    for (auto& s : sessions_) s->AbortSession();
    stopReaper_ = true;
    sessionsChanged_.notify_all();
  }
  if (reaper_.joinable()) reaper_.join();
}

}  // namespace kelvara
