// The server's listener: one of the master server's five threads. It listens on the setting
// localport (and localip), accepts connections, and starts one session thread per connection,
// which it owns until the session has ended; a small reaper thread joins and frees ended
// sessions. Thread rules: Execute runs on the listener's own thread; Shutdown (Terminate) may
// be called from any thread. When the listener ends it ends and joins every session it started.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "code/threadsockets.h"
#include "server/KelvaraMasterServer.h"

namespace kelvara {

class TKelvaraMasterServerClientThread;

// Where the listener listens, from the settings localip and localport as they are stored.
struct TKelvaraListenerSettings {
  static constexpr uint16_t kDefaultPort = 17017;
  uint16_t Port = kDefaultPort;
  std::string BindAddress;  // dotted IPv4; empty: every interface

  // An empty (or blank) or missing setting keeps its default: every interface, port 17017. Any
  // other value must be a dotted IPv4 address, or a port of 1 to 65535 (blanks around it
  // allowed): a typo never widens who can connect, it throws EKelvaraException naming the
  // setting and its value, which ends the start.
  static TKelvaraListenerSettings FromSettings(const std::string& localip,
                                               const std::string& localport);
  // Why a server started now on this machine would refuse `localip` as it is stored: the
  // setting cannot be read (FromSettings' text), or no interface here has that address (the
  // system's reason). Empty when it would listen there.
  static std::string LocalIPRefusal(const std::string& localip);
};

class TKelvaraMasterServerListenThread : public TKelvaraServerThread {
 public:
  static constexpr int kAcceptRetryPauseMs = 100;

  // `bindAddress` is dotted IPv4 text, empty for all interfaces; anything else ends the
  // listener before it listens.
  TKelvaraMasterServerListenThread(TKelvaraMasterServer& server, uint16_t port,
                                   std::string bindAddress);
  ~TKelvaraMasterServerListenThread() override;

  // Whether the address and port can be had now (a socket of its own is bound to them, never
  // listening, and closed again); throws std::runtime_error naming the address, the port and the system's
  // reason. The thread itself listens only after the storage is swept.
  void CheckAddress() const;
  // Terminates the thread and aborts the listening socket.
  void Shutdown() { Terminate(); }
  // The port actually bound, once listening (0 before).
  uint16_t BoundPort() const { return boundPort_.load(); }

  // The factory the master server's listener slot uses: port and address from the settings.
  static TKelvaraServerThreadFactory Factory();

 protected:
  void Execute() override;
  void Wake() override;

 private:
  void AcceptLoop();
  // Listens on the address and port; a failure names them as CheckAddress does.
  void Listen();
  uint32_t Address() const;  // network byte order
  std::string Where() const;
  void SessionFinished(TKelvaraMasterServerClientThread* session);
  void ReapLoop();
  void EndAllSessions();

  TKelvaraMasterServer& server_;
  uint16_t port_;
  std::string bindAddress_;
  std::atomic<uint16_t> boundPort_{0};
  TServerThreadSocket socket_;

  std::mutex sessionsLock_;
  std::condition_variable sessionsChanged_;
  std::list<std::unique_ptr<TKelvaraMasterServerClientThread>> sessions_;
  std::vector<TKelvaraMasterServerClientThread*> finished_;
  bool stopReaper_ = false;
  std::thread reaper_;
};

}  // namespace kelvara
