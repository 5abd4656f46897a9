// Blocking-style TCP sockets for network threads: every wait has a time-out and can be cut short
// from another thread. A socket is used by one thread; only Abort() may be called from others
// (it sets a flag and signals an eventfd that every wait polls beside the socket).
// TClientThreadSocket owns its socket and abort descriptors; TServerThreadSocket owns the
// listening socket and hands each accepted connection out as a TClientThreadSocket.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

struct iovec;

namespace kelvara {

// Socket failure with a code 1 to 10 and its fixed text (or a special text for the same code).
class EThreadSocketException : public std::runtime_error {
 public:
  // Throws std::runtime_error("unknown socket error code") for a code outside 1 to 10.
  explicit EThreadSocketException(int32_t code);
  EThreadSocketException(int32_t code, const std::string& message);
  int32_t Code() const noexcept { return code_; }

  static const char* MessageFor(int32_t code);

 private:
  int32_t code_;
};

enum : int32_t {
  kSockConnectionReset = 1,  // "connection reset by peer"
  kSockNoConnection = 2,     // "no connection"
  kSockNoDNSEntry = 3,       // "no DNS entry"
  kSockNoMoreSockets = 4,    // "no more sockets?"
  kSockTimedOut = 5,         // "operation timed out or aborted"
  kSockNotListening = 6,     // "socket not listening"
  kSockAcceptError = 7,      // "error accepting connection"
  kSockAborted = 8,          // "operation was aborted"
  kSockAlreadyOpen = 9,      // "socket already open"
  kSockHostPortEmpty = 10,   // "host or port are empty"
};

// The socket layer needs no start-up on this system; kept so thread bodies read the same.
void WinsockStartup();
void WinsockCleanup();

// Dotted text of an IPv4 address in network byte order; empty for 0.
std::string IPAddressToStr(uint32_t address);

// Makes an abortable wait: the descriptor becomes readable once Signal() was called.
class TAbortEvent {
 public:
  TAbortEvent();
  ~TAbortEvent();
  TAbortEvent(const TAbortEvent&) = delete;
  TAbortEvent& operator=(const TAbortEvent&) = delete;
  void Signal();
  void Reset();
  int Handle() const { return fd_; }

 private:
  int fd_;
};

class TClientThreadSocket {
 public:
  TClientThreadSocket();
  virtual ~TClientThreadSocket();
  TClientThreadSocket(const TClientThreadSocket&) = delete;
  TClientThreadSocket& operator=(const TClientThreadSocket&) = delete;

  std::string Host;   // dotted address or host name
  uint16_t Port = 0;

  // 0 waits without limit.
  void SetTimeout(uint32_t seconds);
  uint32_t Timeout() const { return timeout_seconds_; }

  // Connects to Host:Port. The connect wait obeys the time-out and the abort.
  void Open();
  // Takes over a connected socket handle (an accepted connection) as if it had been opened.
  void Attach(int handle);

  // Up to size bytes; 0 when the peer closed (the socket is then closed). flags: MSG_PEEK.
  virtual int ReceiveData(void* buffer, size_t size, int flags = 0);
  // Exactly size bytes; the peer closing raises code 1.
  void ReceiveBuffer(void* buffer, size_t size);
  void ReceiveSome(void* buffer, size_t size, int& count);
  // One send: returns the bytes taken by the system (after waiting for room when none).
  virtual int SendData(const void* buffer, size_t size);
  void SendBuffer(const void* buffer, size_t size);
  // One gathering send of the buffers one after the other: returns the bytes taken by the
  // system (after waiting for room when none).
  virtual size_t SendDataV(const struct iovec* parts, int count);
  // The buffers one after the other, in one send call when the system takes them whole.
  // `parts` is used up as the bytes go out.
  void SendBuffers(struct iovec* parts, int count);

  // Waits until data can be read: no time limit, but abortable.
  void WaitForData();
  // Raises code 1 when the peer has closed or the connection failed.
  void CheckConnection();

  // Safe from any thread.
  void Abort();
  bool Aborted() const { return aborted_.load(); }
  void Close();
  bool Connected() const { return handle_ >= 0; }

  int32_t LastError() const { return last_error_; }
  // Reverse lookup of the peer address, done once and cached; "unknown" when it fails.
  const std::string& GetRemoteHostName();
  const std::string& RemoteAddress() const { return remote_address_; }
  uint32_t RemoteAddressValue() const { return remote_addr_; }
  const std::string& LocalAddress() const { return local_address_; }
  uint32_t LocalAddressValue() const { return local_addr_; }
  int Handle() const { return handle_; }

 protected:
  enum class TWaitFor { Read, Write };
  // Waits for the socket or the abort until the deadline (ms on the monotonic clock, < 0 none).
  virtual void WaitForEvent(TWaitFor what, int64_t deadline_ms);
  virtual void BeforeClose() {}
  virtual void AfterConnect() {}
  [[noreturn]] void RaiseSocketError(int32_t code);
  int64_t DeadlineFromNow() const;

 private:
  void AfterHandleReady();

  TAbortEvent abort_event_;
  uint32_t timeout_seconds_ = 30;
  int32_t last_error_ = 0;
  std::string remote_address_;
  uint32_t remote_addr_ = 0;
  std::string remote_host_name_;
  std::string local_address_;
  uint32_t local_addr_ = 0;
  std::atomic<bool> aborted_{false};
  int handle_ = -1;
};

// Listening TCP socket. SO_REUSEADDR is set so a restarted server can bind at once.
class TServerThreadSocket {
 public:
  TServerThreadSocket();
  ~TServerThreadSocket();
  TServerThreadSocket(const TServerThreadSocket&) = delete;
  TServerThreadSocket& operator=(const TServerThreadSocket&) = delete;

  uint32_t BindAddress = 0;  // network byte order, 0 = all interfaces
  uint16_t Port = 0;         // 0 takes a free port; Port holds it after Listen()

  void SetTimeout(uint32_t seconds);  // 0 waits without limit
  // Binds to the address and port without listening, so that nothing can connect: whether
  // they can be had now. Close() lets them go again.
  void Bind();
  void Listen();
  // Waits for one connection (time-out and abort apply). When the process or system is out of
  // descriptors or buffers (EMFILE, ENFILE, ENOBUFS, ENOMEM) it raises code 7 but keeps the
  // listening socket open, so the caller may pause and accept again; Listening() tells the two
  // kinds of code 7 apart.
  std::unique_ptr<TClientThreadSocket> Accept();
  void Abort();
  void Close();
  bool Listening() const { return handle_ >= 0 && listening_; }
  int32_t LastError() const { return last_error_; }
  // The system's error number behind the last code 4 or 6 (EADDRINUSE, EACCES, ...), 0 when
  // there was none: the code's own text does not say why the port could not be had.
  int SystemError() const { return system_error_; }
  const std::string& LocalAddress() const { return local_address_; }

 private:
  [[noreturn]] void RaiseSocketError(int32_t code);

  TAbortEvent abort_event_;
  uint32_t timeout_seconds_ = 0;
  int32_t last_error_ = 0;
  int system_error_ = 0;
  std::string local_address_;
  std::atomic<bool> aborted_{false};
  bool listening_ = false;
  int handle_ = -1;
};

}  // namespace kelvara
