/*
 * Gives blocking-style TCP calls on top of non-blocking POSIX sockets: every wait goes through
 * poll on the socket together with an eventfd, so each wait ends on readiness, on the socket's
 * time-out, or on Abort. TClientThreadSocket either connects itself (Open) or takes a descriptor
 * that is already connected (Attach); both paths end in AfterHandleReady. Its send and receive
 * calls retry on EAGAIN through WaitForEvent. Errors go through RaiseSocketError, which records
 * the code, closes the socket and throws EThreadSocketException. TServerThreadSocket binds,
 * listens and accepts, and hands each accepted descriptor to a new client socket through Attach.
 */
#include "code/threadsockets.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/uio.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace kelvara {

namespace {

// Uses the steady clock, so a change of the wall clock neither stretches nor cuts short a
// deadline.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

enum class TWaitResult { Ready, TimedOut, Aborted };

// Polls the socket and the abort descriptor until one is ready or the deadline passes. Early
// returns of poll (signals, spurious wake-ups) only loop: the deadline is what ends the wait.
TWaitResult WaitHandle(int handle, short events, int abort_fd, int64_t deadline_ms) {
  for (;;) {
    // A negative deadline means no deadline, which poll takes as -1 (wait forever).
    int timeout = -1;
    if (deadline_ms >= 0) {
      int64_t left = deadline_ms - NowMs();
      // A deadline already past polls with 0 and returns at once, and the check at the loop end
      // then reports TimedOut; a deadline 5000 ms ahead gives timeout 5000.
      if (left < 0) left = 0;
      timeout = left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
    }
    pollfd fds[2] = {{handle, events, 0}, {abort_fd, POLLIN, 0}};
    int r = ::poll(fds, 2, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    // The abort descriptor is checked first, so when both descriptors are ready the call counts as
    // aborted.
    if (fds[1].revents != 0) return TWaitResult::Aborted;
    if (fds[0].revents != 0) return TWaitResult::Ready;
    if (deadline_ms >= 0 && NowMs() >= deadline_ms) return TWaitResult::TimedOut;
  }
}

std::string AddressOf(const sockaddr_in& a) { return IPAddressToStr(a.sin_addr.s_addr); }

}  // namespace

// ---- EThreadSocketException ------------------------------------------------------------------

const char* EThreadSocketException::MessageFor(int32_t code) {
  // A code outside 1 to 10 throws std::runtime_error from the constructor's initializer, so no
  // EThreadSocketException is built for it.
  switch (code) {
    case 1: return "connection reset by peer";
    case 2: return "no connection";
    case 3: return "no DNS entry";
    case 4: return "no more sockets?";
    case 5: return "operation timed out or aborted";
    case 6: return "socket not listening";
    case 7: return "error accepting connection";
    case 8: return "operation was aborted";
    case 9: return "socket already open";
    case 10: return "host or port are empty";
    default: throw std::runtime_error("unknown socket error code");
  }
}

EThreadSocketException::EThreadSocketException(int32_t code)
    : std::runtime_error(MessageFor(code)), code_(code) {}

EThreadSocketException::EThreadSocketException(int32_t code, const std::string& message)
    : std::runtime_error(message), code_(code) {}

// Both do nothing; POSIX sockets need no process-wide start-up.
void WinsockStartup() {}
void WinsockCleanup() {}

std::string IPAddressToStr(uint32_t address) {
  if (address == 0) return std::string();
  in_addr a{};
  a.s_addr = address;
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &a, text, sizeof text) == nullptr) return std::string();
  return text;
}

// ---- TAbortEvent -----------------------------------------------------------------------------

TAbortEvent::TAbortEvent() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  // The descriptor is non-blocking, so Reset on a counter of zero returns EAGAIN instead of
  // blocking.
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

TAbortEvent::~TAbortEvent() { ::close(fd_); }

void TAbortEvent::Signal() {
  uint64_t one = 1;
  // A full counter (EAGAIN) is still signalled, so the result needs no handling.
  [[maybe_unused]] ssize_t r = ::write(fd_, &one, sizeof one);
}

void TAbortEvent::Reset() {
  // Without EFD_SEMAPHORE one read sets the counter back to zero, however many Signal calls came
  // before; a read of a zero counter fails with EAGAIN and changes nothing.
  uint64_t value;
  [[maybe_unused]] ssize_t r = ::read(fd_, &value, sizeof value);
}

// ---- TClientThreadSocket ---------------------------------------------------------------------

TClientThreadSocket::TClientThreadSocket() = default;

// Closes directly, without the BeforeClose step that Close runs.
TClientThreadSocket::~TClientThreadSocket() {
  if (handle_ >= 0) {
    ::shutdown(handle_, SHUT_RDWR);
    ::close(handle_);
    handle_ = -1;
  }
}

void TClientThreadSocket::SetTimeout(uint32_t seconds) { timeout_seconds_ = seconds; }

int64_t TClientThreadSocket::DeadlineFromNow() const {
  // A time-out of 0 means no deadline; 30 seconds gives now + 30000 ms.
  if (timeout_seconds_ == 0) return -1;
  return NowMs() + static_cast<int64_t>(timeout_seconds_) * 1000;
}

void TClientThreadSocket::RaiseSocketError(int32_t code) {
  // The code is recorded before Close, and Close runs before the throw, so the descriptor is gone
  // by the time a caller catches the exception.
  last_error_ = code;
  Close();
  throw EThreadSocketException(code);
}

void TClientThreadSocket::Open() {
  if (handle_ >= 0)
    throw EThreadSocketException(kSockAlreadyOpen, "TClientThreadSocket.Open: already connected!");
  // An abort left over from the previous connection must not cut this one short, but an abort
  // given while this connect waits must end it.
  abort_event_.Reset();
  aborted_ = false;

  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(Port);
  // A dotted address is taken as it is; any other text is resolved by getaddrinfo.
  if (::inet_pton(AF_INET, Host.c_str(), &peer.sin_addr) != 1) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* answer = nullptr;
    // An empty Host is also reported as kSockNoDNSEntry; no socket exists yet, so there is nothing
    // to close.
    if (Host.empty() || ::getaddrinfo(Host.c_str(), nullptr, &hints, &answer) != 0 || !answer) {
      last_error_ = kSockNoDNSEntry;
      throw EThreadSocketException(kSockNoDNSEntry);
    }
    // The last address of the answer is the one taken.
    const addrinfo* last = answer;
    for (const addrinfo* a = answer; a; a = a->ai_next)
      if (a->ai_family == AF_INET) last = a;
    // The hints ask for AF_INET only, so ai_addr can be read as sockaddr_in.
    peer.sin_addr = reinterpret_cast<const sockaddr_in*>(last->ai_addr)->sin_addr;
    ::freeaddrinfo(answer);
  }
  remote_addr_ = peer.sin_addr.s_addr;
  remote_address_ = AddressOf(peer);

  // Non-blocking from the start, so connect can be waited on with the time-out and the abort
  // event.
  handle_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (handle_ < 0) RaiseSocketError(kSockNoMoreSockets);

  int r;
  do {
    r = ::connect(handle_, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    // EINPROGRESS is the normal answer of a non-blocking connect; any other error fails at once.
    if (errno != EINPROGRESS) RaiseSocketError(kSockNoConnection);
    switch (WaitHandle(handle_, POLLOUT, abort_event_.Handle(), DeadlineFromNow())) {
      case TWaitResult::TimedOut: RaiseSocketError(kSockTimedOut);
      case TWaitResult::Aborted: RaiseSocketError(kSockAborted);
      case TWaitResult::Ready: break;
    }
    int error = 0;
    socklen_t len = sizeof error;
    // Once the socket is writable, SO_ERROR holds the outcome of the connect.
    if (::getsockopt(handle_, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0)
      RaiseSocketError(kSockNoConnection);
  }
  AfterHandleReady();
}

void TClientThreadSocket::Attach(int handle) {
  // The handle that was passed in is closed even when it is refused, so it never leaks.
  if (handle_ >= 0) {
    ::close(handle);
    throw EThreadSocketException(kSockAlreadyOpen, "TClientThreadSocket.Open: already connected!");
  }
  abort_event_.Reset();
  aborted_ = false;
  handle_ = handle;
  // Descriptors from Accept are already non-blocking; this also covers handles that come from
  // elsewhere.
  int flags = ::fcntl(handle_, F_GETFL);
  if (flags < 0 || ::fcntl(handle_, F_SETFL, flags | O_NONBLOCK) < 0)
    RaiseSocketError(kSockNoMoreSockets);
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  // When getpeername fails, Host, Port and the remote address keep their earlier values.
  if (::getpeername(handle_, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
    remote_addr_ = peer.sin_addr.s_addr;
    remote_address_ = AddressOf(peer);
    Port = ntohs(peer.sin_port);
    Host = remote_address_;
  }
  AfterHandleReady();
}

void TClientThreadSocket::AfterHandleReady() {
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(handle_, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    local_addr_ = local.sin_addr.s_addr;
    local_address_ = AddressOf(local);
  }
  // Small packets leave with their header in one send and must not wait for an ACK.
  int one = 1;
  ::setsockopt(handle_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  AfterConnect();
}

void TClientThreadSocket::WaitForEvent(TWaitFor what, int64_t deadline_ms) {
  switch (WaitHandle(handle_, what == TWaitFor::Read ? POLLIN : POLLOUT, abort_event_.Handle(),
                     deadline_ms)) {
    case TWaitResult::TimedOut: RaiseSocketError(kSockTimedOut);
    case TWaitResult::Aborted:
      aborted_ = true;
      RaiseSocketError(kSockAborted);
    case TWaitResult::Ready: return;
  }
}

// Returns up to `size` bytes; 0 means the peer closed the connection. MSG_DONTWAIT makes each call
// non-blocking whatever the descriptor's flags.
int TClientThreadSocket::ReceiveData(void* buffer, size_t size, int flags) {
  if (size == 0) return 0;
  if (aborted_) RaiseSocketError(kSockAborted);
  if (handle_ < 0) RaiseSocketError(kSockConnectionReset);
  // One deadline for the whole call: a wake-up without data does not restart the time-out.
  const int64_t deadline = DeadlineFromNow();
  for (;;) {
    ssize_t r = ::recv(handle_, buffer, size, flags | MSG_DONTWAIT);
    if (r > 0) return static_cast<int>(r);
    if (r == 0) {
      // A peek keeps the socket open, so the next real read still sees the end of the stream.
      if ((flags & MSG_PEEK) == 0) Close();
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) RaiseSocketError(kSockConnectionReset);
    WaitForEvent(TWaitFor::Read, deadline);
  }
}

// Reads exactly `size` bytes, and a stream that ends early counts as a reset. Each ReceiveData
// call starts its own deadline, so the time-out limits each wait, not the whole buffer.
void TClientThreadSocket::ReceiveBuffer(void* buffer, size_t size) {
  auto p = static_cast<uint8_t*>(buffer);
  while (size > 0) {
    int n = ReceiveData(p, size);
    if (n <= 0) RaiseSocketError(kSockConnectionReset);
    p += n;
    size -= static_cast<size_t>(n);
  }
}

// A count of 0 means the peer closed the connection and the socket is now closed.
void TClientThreadSocket::ReceiveSome(void* buffer, size_t size, int& count) {
  count = ReceiveData(buffer, size);
}

int TClientThreadSocket::SendData(const void* buffer, size_t size) {
  if (size == 0) return 0;
  if (aborted_) RaiseSocketError(kSockAborted);
  if (handle_ < 0) RaiseSocketError(kSockConnectionReset);
  const int64_t deadline = DeadlineFromNow();
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error, and so into
    // kSockConnectionReset, instead of SIGPIPE.
    ssize_t r = ::send(handle_, buffer, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r > 0) return static_cast<int>(r);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) RaiseSocketError(kSockConnectionReset);
    WaitForEvent(TWaitFor::Write, deadline);
  }
}

void TClientThreadSocket::SendBuffer(const void* buffer, size_t size) {
  auto p = static_cast<const uint8_t*>(buffer);
  while (size > 0) {
    if (aborted_) RaiseSocketError(kSockAborted);
    int n = SendData(p, size);
    if (n <= 0) RaiseSocketError(kSockConnectionReset);
    p += n;
    size -= static_cast<size_t>(n);
  }
}

// Sends the parts in one sendmsg call and returns the bytes sent, which may end partway through a
// part.
size_t TClientThreadSocket::SendDataV(const iovec* parts, int count) {
  if (aborted_) RaiseSocketError(kSockAborted);
  if (handle_ < 0) RaiseSocketError(kSockConnectionReset);
  const int64_t deadline = DeadlineFromNow();
  for (;;) {
    msghdr msg{};
    msg.msg_iov = const_cast<iovec*>(parts);
    msg.msg_iovlen = static_cast<size_t>(count);
    const ssize_t r = ::sendmsg(handle_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r > 0) return static_cast<size_t>(r);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) RaiseSocketError(kSockConnectionReset);
    WaitForEvent(TWaitFor::Write, deadline);
  }
}

// Changes `parts` in place. For example, with lengths 4 and 10 and 7 bytes sent, index moves to 1,
// and that part's base moves forward by 3 and its length becomes 7.
void TClientThreadSocket::SendBuffers(iovec* parts, int count) {
  int index = 0;
  while (index < count && parts[index].iov_len == 0) ++index;
  while (index < count) {
    if (aborted_) RaiseSocketError(kSockAborted);
    size_t sent = SendDataV(parts + index, count - index);
    while (index < count && sent >= parts[index].iov_len) {
      sent -= parts[index].iov_len;
      ++index;
    }
    if (index < count) {
      parts[index].iov_base = static_cast<uint8_t*>(parts[index].iov_base) + sent;
      parts[index].iov_len -= sent;
    }
    while (index < count && parts[index].iov_len == 0) ++index;
  }
}

void TClientThreadSocket::WaitForData() {
  if (aborted_) RaiseSocketError(kSockAborted);
  if (handle_ < 0) RaiseSocketError(kSockConnectionReset);
  // No deadline: only data, the peer closing the connection, or Abort ends the wait.
  WaitForEvent(TWaitFor::Read, -1);
}

// The peek takes no bytes off the stream. A result of 0 is an orderly close, and EAGAIN means the
// connection is alive with nothing to read.
void TClientThreadSocket::CheckConnection() {
  if (handle_ < 0) RaiseSocketError(kSockConnectionReset);
  uint8_t peek[4];
  ssize_t r;
  do {
    r = ::recv(handle_, peek, sizeof peek, MSG_PEEK | MSG_DONTWAIT);
  } while (r < 0 && errno == EINTR);
  if (r == 0) RaiseSocketError(kSockConnectionReset);
  if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) RaiseSocketError(kSockConnectionReset);
}

const std::string& TClientThreadSocket::GetRemoteHostName() {
  if (!remote_host_name_.empty()) return remote_host_name_;
  // "unknown" is stored before the lookup, so a failed lookup is not repeated. NI_NAMEREQD makes
  // the lookup fail when there is no name, instead of returning the numeric address.
  remote_host_name_ = "unknown";
  if (remote_addr_ == 0) return remote_host_name_;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_addr.s_addr = remote_addr_;
  char host[NI_MAXHOST];
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&peer), sizeof peer, host, sizeof host,
                    nullptr, 0, NI_NAMEREQD) == 0)
    remote_host_name_ = host;
  return remote_host_name_;
}

// The flag stops the next call at its start, and the event wakes a poll that is already waiting.
// Open and Attach clear both.
void TClientThreadSocket::Abort() {
  aborted_ = true;
  abort_event_.Signal();
}

void TClientThreadSocket::Close() {
  // Calling Close again does nothing. BeforeClose runs while the handle is still valid.
  if (handle_ < 0) return;
  BeforeClose();
  ::shutdown(handle_, SHUT_RDWR);
  ::close(handle_);
  handle_ = -1;
}

// ---- TServerThreadSocket ---------------------------------------------------------------------

TServerThreadSocket::TServerThreadSocket() = default;

TServerThreadSocket::~TServerThreadSocket() { Close(); }

void TServerThreadSocket::SetTimeout(uint32_t seconds) { timeout_seconds_ = seconds; }

void TServerThreadSocket::RaiseSocketError(int32_t code) {
  last_error_ = code;
  Close();
  throw EThreadSocketException(code);
}

void TServerThreadSocket::Bind() {
  if (handle_ >= 0) {
    last_error_ = kSockAlreadyOpen;
    throw EThreadSocketException(kSockAlreadyOpen);
  }
  abort_event_.Reset();
  aborted_ = false;
  listening_ = false;
  system_error_ = 0;
  handle_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (handle_ < 0) {
    system_error_ = errno;
    RaiseSocketError(kSockNoMoreSockets);
  }
  int one = 1;
  ::setsockopt(handle_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(Port);
  local.sin_addr.s_addr = BindAddress;
  if (::bind(handle_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    system_error_ = errno;
    RaiseSocketError(kSockNotListening);
  }
  socklen_t len = sizeof local;
  if (::getsockname(handle_, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    // With Port 0 the system picks a port, and getsockname reports it back into Port.
    Port = ntohs(local.sin_port);
    local_address_ = IPAddressToStr(local.sin_addr.s_addr);
  }
  // A BindAddress of 0 (any address) gives an empty text, which is shown as the loopback address.
  if (local_address_.empty()) local_address_ = "127.0.0.1";
}

void TServerThreadSocket::Listen() {
  Bind();
  if (::listen(handle_, SOMAXCONN) != 0) {
    system_error_ = errno;
    RaiseSocketError(kSockNotListening);
  }
  listening_ = true;
}

std::unique_ptr<TClientThreadSocket> TServerThreadSocket::Accept() {
  if (handle_ < 0) RaiseSocketError(kSockNotListening);
  // One deadline covers all accept attempts of this call.
  const int64_t deadline =
      timeout_seconds_ == 0 ? -1 : NowMs() + static_cast<int64_t>(timeout_seconds_) * 1000;
  for (;;) {
    if (aborted_) RaiseSocketError(kSockAborted);
    int fd = ::accept4(handle_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      std::unique_ptr<TClientThreadSocket> socket;
      try {
        // The new socket's TAbortEvent throws std::system_error when eventfd fails.
        socket = std::make_unique<TClientThreadSocket>();
      } catch (const std::system_error&) {
        // The connection's abort event took the descriptor that was not there: the peer is
        // refused (closed) and the listener goes on, as when accept itself runs out.
        ::close(fd);
        // The listener is not closed here, unlike in RaiseSocketError.
        last_error_ = kSockAcceptError;
        throw EThreadSocketException(kSockAcceptError);
      }
      socket->Attach(fd);
      return socket;
    }
    // A connection that was reset while queued is not the listener's failure.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      // Transient: the pending connection stays queued until descriptors are free again.
      last_error_ = kSockAcceptError;
      throw EThreadSocketException(kSockAcceptError);
    }
    // Any other accept error closes the listener through RaiseSocketError.
    if (errno != EAGAIN && errno != EWOULDBLOCK) RaiseSocketError(kSockAcceptError);
    switch (WaitHandle(handle_, POLLIN, abort_event_.Handle(), deadline)) {
      case TWaitResult::TimedOut: RaiseSocketError(kSockTimedOut);
      case TWaitResult::Aborted:
        aborted_ = true;
        RaiseSocketError(kSockAborted);
      case TWaitResult::Ready: break;
    }
  }
}

void TServerThreadSocket::Abort() {
  aborted_ = true;
  abort_event_.Signal();
}

void TServerThreadSocket::Close() {
  // listening_ is cleared even when no handle is open; a listening socket needs no shutdown.
  listening_ = false;
  if (handle_ < 0) return;
  ::close(handle_);
  handle_ = -1;
}

}  // namespace kelvara
