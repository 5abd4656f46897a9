// A loopback relay for the engine's tests against the real server: it takes one connection on a
// free port, connects it to the server and passes every byte through unchanged, writing down the
// packet codes the client sends (headers only; the tests that use it send no block streams),
// and on request holds the server's bytes back after a given count.
// One relay thread; the accessors are safe from the test thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace kelvara::test {

class TPacketRelay {
 public:
  explicit TPacketRelay(uint16_t targetPort);
  ~TPacketRelay();
  TPacketRelay(const TPacketRelay&) = delete;
  TPacketRelay& operator=(const TPacketRelay&) = delete;

  uint16_t Port() const { return port_; }
  std::vector<uint16_t> ClientCodes();
  // Either end has closed its side.
  bool Closed() const { return closed_.load(); }
  // From now on passes `bytes` more bytes from the server to the client, then holds the rest
  // back until Release(): a test acts at a known point of a transfer, however fast it runs.
  void HoldServerBytesAfter(uint64_t bytes);
  void Release();

 private:
  void Run();
  void Parse(const uint8_t* data, size_t size);

  int listener_ = -1;
  int stop_ = -1;  // eventfd that ends the relay thread
  int wake_ = -1;  // eventfd that makes the relay thread look at the hold again
  bool limited_ = false;  // guarded by mutex_, as budget_
  uint64_t budget_ = 0;   // server bytes still to pass while limited_
  uint16_t port_ = 0;
  uint16_t target_port_;
  std::mutex mutex_;
  std::vector<uint16_t> codes_;
  std::vector<uint8_t> pending_;  // client bytes of a header not yet complete
  uint64_t skip_ = 0;              // payload bytes still to pass before the next header
  std::atomic<bool> closed_{false};
  std::thread thread_;
};

}  // namespace kelvara::test
