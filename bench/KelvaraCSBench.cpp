// Loopback throughput of the block streams (plain, compressed level 1, encrypted) beside the raw
// socket throughput of the same machine in the same run, and the wall time of a throttled
// transfer (1 MB at 100,000 bytes per second should take about 10 s).
// Usage: kvb_bench_network [megabytes per run, default 256] [--no-throttle]
#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "code/KelvaraCS.h"

using namespace kelvara;

namespace {

class TBenchThread : public TKelvaraNetworkThread {
 public:
  TBenchThread(std::unique_ptr<TClientThreadSocket> s, bool connect,
               std::function<void(TBenchThread&)> body)
      : TKelvaraNetworkThread(std::move(s), connect), body_(std::move(body)) {}
  ~TBenchThread() override { WaitFor(); }
  std::string Error;

 protected:
  void ServiceLoop() override {
    try {
      body_(*this);
    } catch (const std::exception& e) {
      Error = e.what();
      throw;
    }
  }
  void ConnectFailed(const std::exception& e) override { Error = e.what(); }

 private:
  std::function<void(TBenchThread&)> body_;
};

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs sender and receiver over a fresh loopback connection; returns the wall time.
double RunPair(const std::function<void(TBenchThread&)>& send,
               const std::function<void(TBenchThread&)>& receive) {
  TServerThreadSocket listener;
  listener.BindAddress = htonl(INADDR_LOOPBACK);
  listener.Listen();
  auto socket = std::make_unique<TClientThreadSocket>();
  socket->Host = "127.0.0.1";
  socket->Port = listener.Port;
  auto start = std::chrono::steady_clock::now();
  TBenchThread sender(std::move(socket), true, send);
  sender.Start();
  TBenchThread receiver(listener.Accept(), false, receive);
  receiver.Start();
  sender.WaitFor();
  receiver.WaitFor();
  double s = Seconds(start);
  if (!sender.Error.empty() || !receiver.Error.empty())
    std::fprintf(stderr, "failed: %s %s\n", sender.Error.c_str(), receiver.Error.c_str());
  return s;
}

void Report(const char* name, size_t bytes, double seconds) {
  std::printf("%-28s %8.1f MB/s  (%zu MB in %.2f s)\n", name, bytes / 1048576.0 / seconds,
              bytes >> 20, seconds);
}

}  // namespace

int main(int argc, char** argv) {
  size_t megabytes = 256;
  bool throttle = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-throttle") == 0) throttle = false;
    else megabytes = std::strtoul(argv[i], nullptr, 10);
  }
  const size_t total = megabytes << 20;
  std::vector<uint8_t> chunk(1 << 20);
  std::mt19937 rng(1);
  for (auto& b : chunk) b = static_cast<uint8_t>('a' + rng() % 20);
  TLinkCounterBlock cb{};

  double raw = RunPair(
      [&](TBenchThread& t) {
        for (size_t sent = 0; sent < total; sent += chunk.size())
          t.Socket().SendBuffer(chunk.data(), chunk.size());
        uint8_t done;
        t.Socket().ReceiveBuffer(&done, 1);
      },
      [&](TBenchThread& t) {
        std::vector<uint8_t> in(65536);
        for (size_t got = 0; got < total;) {
          int n = 0;
          t.Socket().ReceiveSome(in.data(), in.size(), n);
          if (n <= 0) return;
          got += static_cast<size_t>(n);
        }
        t.Socket().SendBuffer("x", 1);
      });
  Report("raw socket", total, raw);

  struct {
    const char* name;
    int level;
    bool encrypt;
  } runs[] = {{"block stream plain", 0, false},
              {"block stream level 1", 1, false},
              {"block stream encrypted", 0, true}};
  for (const auto& r : runs) {
    double s = RunPair(
        [&](TBenchThread& t) {
          if (r.encrypt) t.InitLinkEncryption(cb);
          t.StreamBeginWrite(r.level, r.encrypt);
          for (size_t sent = 0; sent < total; sent += chunk.size())
            t.StreamWrite(chunk.data(), chunk.size());
          t.StreamFlush();
          uint16_t code;
          int32_t value;
          t.ReceiveIntPacket(code, value);
        },
        [&](TBenchThread& t) {
          if (r.encrypt) t.InitLinkEncryption(cb);
          for (bool ended = false; !ended;) {
            const uint8_t* block;
            uint32_t length;
            t.StreamReceiveBlock(r.encrypt, block, ended, length);
          }
          t.SendIntPacket(0x2998, 0);
        });
    Report(r.name, total, s);
  }

  if (throttle) {
    const size_t bytes = 1 << 20;
    double s = RunPair(
        [&](TBenchThread& t) {
          t.SetBandwidthLimit(100000);
          t.StreamBeginWrite(0, false);
          t.StreamWrite(chunk.data(), bytes);
          t.StreamFlush();
        },
        [&](TBenchThread& t) {
          for (bool ended = false; !ended;) {
            const uint8_t* block;
            uint32_t length;
            t.StreamReceiveBlock(false, block, ended, length);
          }
        });
    std::printf("throttled 1 MB at 100,000 B/s: %.1f s (nominal %.1f s)\n", s,
                bytes / 100000.0);
  }
  return 0;
}
