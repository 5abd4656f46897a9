/*
 * A one-connection loopback relay for tests: the constructor listens on a free port and starts one
 * thread, which accepts a single client, connects it to `targetPort` on loopback and copies bytes
 * both ways until either side closes or the destructor signals stop. Client-to-server bytes are
 * also read as 8-byte headers, each followed by a payload of the length in its last four bytes,
 * and every header's code is recorded. Server-to-client bytes can be capped by a budget set from
 * the test thread. `mutex_` guards the budget state and the codes, and the two eventfds interrupt
 * the relay thread's poll.
 */
#include "PacketRelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace kelvara::test {

namespace {

// Loops over partial sends and retries on EINTR; MSG_NOSIGNAL makes a closed peer an error return
// instead of SIGPIPE. Returns false on an error or a zero-byte send.
bool SendAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// `a{}` leaves sin_port 0, so bind picks a free port; getsockname then reads that port back into
// `a`. The backlog of 1 fits the single accept in Run.
TPacketRelay::TPacketRelay(uint16_t targetPort) : target_port_(targetPort) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener_, 1) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("relay: cannot listen");
  port_ = ntohs(a.sin_port);
  stop_ = ::eventfd(0, EFD_CLOEXEC);
  wake_ = ::eventfd(0, EFD_CLOEXEC);
  // Started last, because Run uses the listener and both eventfds from its first line.
  thread_ = std::thread([this] { Run(); });
}

// Run polls `stop_` both while waiting for the connection and while relaying, so join returns even
// when no client ever connected.
TPacketRelay::~TPacketRelay() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t r = ::write(stop_, &one, sizeof one);
  thread_.join();
  ::close(stop_);
  ::close(wake_);
  ::close(listener_);
}

// The wake write interrupts a poll that may be blocked on the old allowance. Example: a hold of
// 100 makes the next allowance 100; after a 60-byte recv the budget is 40, then 0, and the server
// socket is no longer polled, so its bytes wait in the kernel.
void TPacketRelay::HoldServerBytesAfter(uint64_t bytes) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    limited_ = true;
    budget_ = bytes;
  }
  uint64_t one = 1;
  [[maybe_unused]] ssize_t r = ::write(wake_, &one, sizeof one);
}

// Only `limited_` is cleared; the next hold sets `budget_` afresh.
void TPacketRelay::Release() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    limited_ = false;
  }
  uint64_t one = 1;
  [[maybe_unused]] ssize_t r = ::write(wake_, &one, sizeof one);
}

// Returns a copy taken under the lock, since the relay thread appends concurrently.
std::vector<uint16_t> TPacketRelay::ClientCodes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return codes_;
}

// Keeps state across recv calls: `pending_` gathers a header that may arrive split, and `skip_`
// counts payload bytes still to pass unparsed.
void TPacketRelay::Parse(const uint8_t* data, size_t size) {
  while (size > 0) {
    if (skip_ > 0) {
      size_t n = skip_ < size ? static_cast<size_t>(skip_) : size;
      skip_ -= n;
      data += n;
      size -= n;
      continue;
    }
    pending_.push_back(*data++);
    --size;
    if (pending_.size() == 8) {
      // Little-endian: bytes 2-3 give the code and bytes 4-7 the payload length, so `07 00` then
      // `10 00 00 00` records code 7 and skips 16 bytes. Bytes 0-1 are not read.
      uint16_t code = static_cast<uint16_t>(pending_[2] | (pending_[3] << 8));
      skip_ = static_cast<uint64_t>(pending_[4]) | (static_cast<uint64_t>(pending_[5]) << 8) |
              (static_cast<uint64_t>(pending_[6]) << 16) |
              (static_cast<uint64_t>(pending_[7]) << 24);
      pending_.clear();
      // Only `codes_` is shared; `pending_` and `skip_` are touched by the relay thread alone.
      std::lock_guard<std::mutex> lock(mutex_);
      codes_.push_back(code);
    }
  }
}

void TPacketRelay::Run() {
  pollfd wait[2] = {{listener_, POLLIN, 0}, {stop_, POLLIN, 0}};
  for (;;) {
    if (::poll(wait, 2, -1) < 0 && errno != EINTR) return;
    if (wait[1].revents) return;
    if (wait[0].revents) break;
  }
  int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(target_port_);
  // On failure `closed_` is set, so a test polling Closed() sees it.
  if (client < 0 || server < 0 ||
      ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    closed_ = true;
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
    return;
  }
  // One buffer serves both directions, since the sides are handled one after the other.
  uint8_t buffer[65536];
  pollfd fds[4] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {stop_, POLLIN, 0}, {wake_, POLLIN, 0}};
  while (!closed_) {
    // Recomputed each pass, so a hold or release takes effect after the next wake.
    size_t allowance = sizeof buffer;  // of the server's bytes
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (limited_ && budget_ < allowance) allowance = static_cast<size_t>(budget_);
    }
    fds[1].events = allowance > 0 ? POLLIN : 0;
    if (::poll(fds, 4, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents) break;
    // Reading the eventfd resets its counter; the loop restarts so the allowance is recomputed,
    // and data already readable is seen on the next poll.
    if (fds[3].revents) {
      uint64_t count = 0;
      [[maybe_unused]] ssize_t r = ::read(wake_, &count, sizeof count);
      continue;
    }
    for (int side = 0; side < 2; ++side) {
      if (!fds[side].revents || (side == 1 && allowance == 0)) continue;
      // Reads at most the allowance from the server, so no more than the budget ever passes.
      ssize_t n = ::recv(fds[side].fd, buffer, side == 1 ? allowance : sizeof buffer, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      if (side == 0) Parse(buffer, static_cast<size_t>(n));
      if (side == 1) {
        std::lock_guard<std::mutex> lock(mutex_);
        // std::min keeps the budget from wrapping below zero.
        if (limited_) budget_ -= std::min(budget_, static_cast<uint64_t>(n));
      }
      // `1 - side` is the opposite socket: client bytes go to the server and server bytes to the
      // client.
      if (!SendAll(fds[1 - side].fd, buffer, static_cast<size_t>(n))) {
        closed_ = true;
        break;
      }
    }
  }
  // Also covers the exits through a poll error or stop; closing both sockets lets each peer see
  // the end.
  closed_ = true;
  ::close(client);
  ::close(server);
}

}  // namespace kelvara::test
