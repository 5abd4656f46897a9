// Loopback throughput of the block streams (plain, compressed level 1, encrypted) beside the raw
// socket throughput of the same machine in the same run, and the wall time of a throttled
// transfer (1 MB at 100,000 bytes per second should take about 10 s).
// Usage: kvb_bench_network [megabytes per run, default 256] [--no-throttle]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/BenchUsage.h"
#include "bench/BenchLoopback.h"
#include "code/KelvaraCS.h"

using namespace kelvara;

namespace {

using bench::TBenchThread;

// Runs sender and receiver over a fresh loopback connection; returns the wall time.
double RunPair(const std::function<void(TBenchThread&)>& send,
               const std::function<void(TBenchThread&)>& receive) {
  // A connect or accept error is printed, but the time is still returned and reported.
  bench::TLoopbackRun run = bench::RunLoopbackPair(send, receive);
  if (!run.ConnectingError.empty() || !run.AcceptingError.empty())
    std::fprintf(stderr, "failed: %s %s\n", run.ConnectingError.c_str(), run.AcceptingError.c_str());
  return run.Seconds;
}

// MB/s is bytes / 2^20 / seconds: 256 MB in 0.5 s prints 512.0 MB/s.
void Report(const char* name, size_t bytes, double seconds) {
  std::printf("%-28s %8.1f MB/s  (%zu MB in %.2f s)\n", name, bytes / 1048576.0 / seconds,
              bytes >> 20, seconds);
}

}  // namespace

int main(int argc, char** argv) {
  size_t megabytes = 256;
  bool throttle = true;
  static const char* const usage =
      "usage: kvb_bench_network [megabytes] [--no-throttle]\n"
      "Times the block streams (plain, compressed, encrypted) over loopback beside the raw\n"
      "socket, and a transfer throttled to 100,000 bytes per second.\n"
      "  megabytes      data per run (default 256)\n"
      "  --no-throttle  leaves the throttled transfer out\n"
      "It reads no environment variable and writes no file.\n";
  // Help, --no-throttle and a megabytes number are accepted; anything else prints the usage for
  // that argument.
  for (int i = 1; i < argc; ++i) {
    if (bench::IsHelp(argv[i])) return bench::Usage(usage, nullptr);
    if (std::strcmp(argv[i], "--no-throttle") == 0) throttle = false;
    else if (bench::IsMegabytes(argv[i])) megabytes = std::strtoul(argv[i], nullptr, 10);
    else return bench::Usage(usage, argv[i]);
  }
  // total is a whole number of MB, so the loops that send 1 MB at a time end exactly on it.
  const size_t total = megabytes << 20;
  std::vector<uint8_t> chunk(1 << 20);
  std::mt19937 rng(1);
  // Bytes drawn from 20 letters with a fixed seed give level 1 compression something to do and are
  // the same in every run.
  for (auto& b : chunk) b = static_cast<uint8_t>('a' + rng() % 20);
  TLinkCounterBlock cb{};

  // The sender waits for the receiver's single byte, so the time runs until all data has arrived,
  // not just until the kernel has buffered it.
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
          // Stops on end of stream or error without sending the acknowledgement.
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
          // Both sides are initialized from the same counter block, so their link states agree.
          if (r.encrypt) t.InitLinkEncryption(cb);
          t.StreamBeginWrite(r.level, r.encrypt);
          for (size_t sent = 0; sent < total; sent += chunk.size())
            t.StreamWrite(chunk.data(), chunk.size());
          t.StreamFlush();
          uint16_t code;
          int32_t value;
          // Waits for the receiver's packet, which is sent only after the end of the stream, so
          // delivery is timed too.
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

  // 1 MB at 100,000 bytes per second is 1048576 / 100000, a nominal 10.5 s. The sender waits for
  // no reply here.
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
