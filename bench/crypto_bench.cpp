// kvb_bench_crypto [megabytes]: throughput of the data path's primitives on mixed data
// (default 64 MB of random, text-like, run-heavy and structured 16 KB pieces), in the piece
// sizes the system uses, so transfer numbers can be compared with these ceilings.
#include <zlib.h>

#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench/BenchUsage.h"
#include "code/AES_CTR.h"
#include "code/DCPsha1.h"
#include "code/ParallelDeflate.h"
#include "code/DCPtwofish.h"
#include "code/crc32.h"
#include "code/fastMd5.h"
#include "code/lzrw1kh.h"

using namespace kelvara;

namespace {

constexpr size_t kChunk = 16384;        // deduplication chunk, crypto buffer
constexpr size_t kLinkPiece = 4096;     // encrypted link piece
constexpr size_t kBlock = 512 * 1024;   // block stream block

// Builds size bytes from a fixed seed, so every run and every primitive sees the same bytes. Each
// 16 KB piece takes one of four kinds in turn by its index modulo 4; for example, the piece at
// offset 49152 (index 3) is structured binary. A short final piece gets only n bytes.
std::vector<uint8_t> MixedData(size_t size) {
  std::mt19937_64 rng(42);
  static const char* words[] = {"backup", "server", "archive", "the", "of", "file", "chunk",
                                "kelvara", "restore", "folder", "job", "data", "and", "a"};
  std::vector<uint8_t> data(size);
  for (size_t off = 0; off < size; off += kChunk) {
    uint8_t* p = data.data() + off;
    const size_t n = std::min(kChunk, size - off);
    switch ((off / kChunk) % 4) {
      case 0:  // already compressed or encrypted content
        for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(rng());
        break;
      case 1: {  // text
        size_t i = 0;
        while (i < n) {
          // Picks one of the 14 words uniformly. A word may be cut off at the end of the piece,
          // and about one separator in twelve is a newline.
          const char* w = words[rng() % (sizeof words / sizeof *words)];
          for (; *w && i < n; ++w) p[i++] = static_cast<uint8_t>(*w);
          if (i < n) p[i++] = (rng() % 12 == 0) ? '\n' : ' ';
        }
        break;
      }
      case 2:  // sparse: long runs with a few values
        for (size_t i = 0; i < n;) {
          // Runs are 1 to 600 bytes long; about two runs in three are zeros, and the rest repeat
          // one random byte value.
          const size_t run = 1 + rng() % 600;
          const uint8_t v = (rng() % 3 == 0) ? static_cast<uint8_t>(rng()) : 0;
          for (size_t k = 0; k < run && i < n; ++k) p[i++] = v;
        }
        break;
      default:  // structured binary: little-endian counters and small fields
        // Only whole 8-byte fields are written, so a piece whose length is not a multiple of 8
        // keeps the zeros the vector was created with in its tail.
        for (size_t i = 0; i + 8 <= n; i += 8) {
          // The value grows by 3 per field across the whole buffer, with 0 to 3 added at random;
          // at off + i = 16 it is 6 to 9.
          const uint64_t v = (off + i) / 8 * 3 + (rng() % 4);
          std::memcpy(p + i, &v, 8);
        }
        break;
    }
  }
  return data;
}

// Time() leaves its processor time here, and each Row's cpuSeconds default reads it.
double lastCpuSeconds = 0;  // the processor time of the last Time() call

struct Row {
  std::string name;
  double seconds;
  size_t bytes;
  std::string note;
  // Aggregate initialisation fills the members in order, so a Time() call written in the seconds
  // slot runs before this default is read. A Row built from a stored t must therefore come right
  // after that Time() call, before any other.
  double cpuSeconds = lastCpuSeconds;
};

// Seconds of processor time this thread has used: on a busy machine it shows the primitive's
// own cost where the elapsed time also holds the waits for a core.
double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9;
}

// Returns the elapsed wall-clock seconds and leaves this thread's processor time in lastCpuSeconds
// as a second result.
template <class F>
double Time(F&& f) {
  const double c0 = ThreadCpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  f();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Only the calling thread's processor time is counted, so work that f hands to other threads
  // does not appear in this figure.
  lastCpuSeconds = ThreadCpuSeconds() - c0;
  return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  static const char* const usage =
      "usage: kvb_bench_crypto [megabytes]\n"
      "Times the data path's primitives (check sums, compression, encryption) on mixed data.\n"
      "  megabytes  size of the data (default 64)\n"
      "It reads no environment variable and writes no file.\n";
  // All argument checks run before the data is allocated; a second argument, or a first argument
  // that is not a size, goes to Usage together with the bad text.
  if (argc > 1 && kelvara::bench::IsHelp(argv[1])) return kelvara::bench::Usage(usage, nullptr);
  if (argc > 2) return kelvara::bench::Usage(usage, argv[2]);
  if (argc > 1 && !kelvara::bench::IsMegabytes(argv[1])) return kelvara::bench::Usage(usage, argv[1]);
  size_t megabytes = 64;
  // With 0 megabytes every loop body is skipped, and out[size / 2] is still inside out because out
  // always has kBlock spare bytes.
  if (argc > 1) megabytes = std::strtoul(argv[1], nullptr, 10);
  const size_t size = megabytes * 1024 * 1024;
  const std::vector<uint8_t> data = MixedData(size);
  // The zlib rows write each block's output at the start of out, up to compressBound(n) bytes, and
  // the kBlock spare keeps that within the buffer.
  std::vector<uint8_t> out(size + kBlock);
  std::vector<Row> rows;
  // A value from each result is added here, so the timed work has an observable use.
  uint64_t sink = 0;

  rows.push_back({"MD5", Time([&] {
                    TMD5 md5;
                    for (size_t off = 0; off < size; off += kBlock)
                      md5.Add(data.data() + off, std::min(kBlock, size - off));
                    // One running digest takes the data in 512 KB slices, so the result covers the
                    // whole buffer.
                    sink += md5.GetDigest()[0];
                  }),
                  size, ""});

  rows.push_back({"CRC-32", Time([&] {
                    // The CRC value is carried from block to block, so the result covers the whole
                    // buffer.
                    uint32_t crc = 0xFFFFFFFFu;
                    for (size_t off = 0; off < size; off += kBlock)
                      crc = CalcCRC32(crc, data.data() + off, std::min(kBlock, size - off));
                    sink += crc;
                  }),
                  size, ""});

  rows.push_back({"AES-128-CTR", Time([&] {
                    const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
                    const uint8_t counter[16] = {};
                    TAESContext ctx;
                    // The context is set up once, outside the loop, and the same context is passed
                    // to every 4 KB piece.
                    AES_CTR_Init(key, 128, counter, ctx);
                    for (size_t off = 0; off < size; off += kLinkPiece)
                      AES_CTR_Encrypt(data.data() + off, out.data() + off,
                                      std::min(kLinkPiece, size - off), ctx);
                    sink += out[size / 2];
                  }),
                  size, "4 KB pieces"});

  // Both directions run over the same input bytes; the decrypt pass needs no real ciphertext to be
  // timed.
  for (const bool decrypt : {false, true}) {
    rows.push_back({decrypt ? "Twofish-CBC decrypt" : "Twofish-CBC", Time([&] {
                      TDCP_twofish tf;
                      tf.InitStr<TDCP_sha1>("benchmark password");
                      for (size_t off = 0; off < size; off += kChunk) {
                        // The reset happens inside the timed loop, so its cost for every 16 KB
                        // piece is part of the figure.
                        tf.Reset();
                        const size_t n = std::min(kChunk, size - off);
                        if (decrypt)
                          tf.DecryptCBC(data.data() + off, out.data() + off, n);
                        else
                          tf.EncryptCBC(data.data() + off, out.data() + off, n);
                      }
                      sink += out[size / 2];
                    }),
                    size, "16 KB pieces, 160-bit key"});
  }

  // LZRW1-KH per 16 KB chunk, as the deduplicating transfer sends them.
  std::vector<std::vector<uint8_t>> blocks;
  size_t compressedBytes = 0;
  size_t compressedInput = 0;
  {
    TLZRWCompressor comp;
    std::vector<uint8_t> dst(kChunk + 6);
    const double t = Time([&] {
      for (size_t off = 0; off < size; off += kChunk) {
        const uint32_t n = static_cast<uint32_t>(std::min(kChunk, size - off));
        uint32_t len = 0;
        // When Compress returns false, the chunk counts as stored raw: its n bytes are added to
        // compressedBytes, but no block is kept and compressedInput leaves it out. The decompress
        // row therefore measures only chunks that shrank.
        if (comp.Compress(data.data() + off, dst.data(), len, n)) {
          // Copying each result into blocks happens inside the timed region, so the allocation
          // cost is part of the compress figure.
          blocks.emplace_back(dst.begin(), dst.begin() + len);
          compressedBytes += len;
          compressedInput += n;
        } else {
          compressedBytes += n;
        }
      }
    });
    char note[96];
    std::snprintf(note, sizeof note, "16 KB chunks, %.1f%% of input, %zu of %zu chunks compressed",
                  100.0 * compressedBytes / size, blocks.size(), (size + kChunk - 1) / kChunk);
    rows.push_back({"LZRW1-KH compress", t, size, note});
  }
  {
    TLZRWDecompressor dec;
    std::vector<uint8_t> dst(kChunk);
    size_t produced = 0;
    const double t = Time([&] {
      for (const auto& b : blocks)
        produced += dec.Decompress(b.data(), dst.data(), static_cast<uint32_t>(b.size()), kChunk);
    });
    sink += produced;
    // The byte count is compressedInput, the uncompressed size of the kept blocks, so this MB/s is
    // output bytes per second, as the note says.
    rows.push_back({"LZRW1-KH decompress", t, compressedInput, "compressed chunks, output bytes"});
  }

  for (int level : {1, 6, 9}) {
    size_t total = 0;
    const double t = Time([&] {
      for (size_t off = 0; off < size; off += kBlock) {
        const uLong n = static_cast<uLong>(std::min(kBlock, size - off));
        uLongf len = static_cast<uLongf>(compressBound(n));
        // Each block is compressed on its own into the start of out; any error aborts the run
        // rather than reporting a ratio from a failed call.
        if (compress2(out.data(), &len, data.data() + off, n, level) != Z_OK) std::abort();
        total += len;
      }
    });
    char note[64];
    std::snprintf(note, sizeof note, "512 KB blocks, %.1f%% of input", 100.0 * total / size);
    rows.push_back({"zlib level " + std::to_string(level), t, size, note});
  }

  // The pieces of the parallel deflate, as one core makes them (at level 1 ISA-L's, when built).
  for (int level : {1, 6}) {
    TPieceDeflater deflater(level);
    TByteBuffer stream;
    // The window starts empty for the first piece. After each piece is deflated it is passed to
    // KeepDictionary, so every later piece gets the window that call leaves.
    std::vector<uint8_t> window;
    size_t total = 0;
    const double t = Time([&] {
      for (size_t off = 0; off < size; off += kBlock) {
        const size_t n = std::min(kBlock, size - off);
        // The stream is cleared for each piece, so total sums the output size of each piece.
        stream.clear();
        // The last flag is true only for the piece that ends at size; at 64 MB that is the piece
        // at offset 66584576.
        deflater.Deflate(window.data(), window.size(), data.data() + off, n, off + n == size,
                         stream);
        KeepDictionary(window, data.data() + off, n);
        total += stream.size();
      }
    });
    char note[64];
    std::snprintf(note, sizeof note, "512 KB pieces (%s), %.1f%% of input",
                  FastDeflateAtLevel(level) ? "ISA-L" : "zlib", 100.0 * total / size);
    rows.push_back({"deflate piece level " + std::to_string(level), t, size, note});
  }

  std::printf("kvb_bench_crypto: %zu MB of mixed data (random, text, runs, structured)\n",
              megabytes);
  std::printf("%-22s %10s  %12s  %s\n", "primitive", "MB/s", "CPU-time MB/s", "");
  for (const auto& r : rows) {
    // MB here means 1048576 bytes; a zero time prints 0 instead of dividing by zero.
    const double mbps = r.seconds > 0 ? r.bytes / (1024.0 * 1024.0) / r.seconds : 0;
    const double cpuMbps = r.cpuSeconds > 0 ? r.bytes / (1024.0 * 1024.0) / r.cpuSeconds : 0;
    std::printf("%-22s %10.1f  %12.1f  %s\n", r.name.c_str(), mbps, cpuMbps, r.note.c_str());
  }
  // The exit status depends on sink, which keeps the timed results in use; it is 1 only when sink
  // is all ones.
  return sink == 0xFFFFFFFFFFFFFFFFull ? 1 : 0;
}
