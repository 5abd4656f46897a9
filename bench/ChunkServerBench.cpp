// The server's side of a deduplicated upload alone: a protocol client with every chunk's
// digests worked out before the clock starts sends a deduplicated backup of generated data to
// the real kelvarasvc over loopback, once with every chunk new and once with every chunk
// known, so that the figures are what the server takes in, not what a client can produce.
// Prints MB/s of file data and kelvarasvc's CPU seconds for each run.
// Usage: kvb_bench_chunkserver [megabytes (default 256)] [--cold]
// --cold drops the server's chunk page file from the page cache before each run.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "bench/BenchUsage.h"
#include "bench/BenchTree.h"
#include "code/ByteOrder.h"
#include "code/KelvaraPacketCodes.h"
#include "code/crc32.h"
#include "code/fastMd5.h"
#include "server/KelvaraBackupUpload.h"
#include "server/KelvaraDatabase.h"
#include "server/UploadClient.h"
#include "support/ServerProcess.h"

using namespace kelvara;
namespace fs = std::filesystem;

namespace {

// MakeFiles cuts the generated data into files of this many chunks; the last file takes whatever
// is left.
constexpr size_t kChunksPerFile = 256;  // 4 MB files

// One generated file with the digests SendFile sends, all worked out in MakeFiles before any clock
// starts. CRC32 and MD5 hold one entry per chunk, in chunk order, and FileMD5 covers the whole of
// Data.
struct TFile {
  std::vector<uint8_t> Data;
  std::vector<uint32_t> CRC32;
  std::vector<TMD5Digest> MD5;
  TMD5Digest FileMD5{};
};

// The size is rounded down to whole chunks: 256 MB of 16 KB chunks gives 16384 chunks, so 64 files
// of 256 chunks. The xorshift state carries on from file to file, so no chunk repeats another and
// the first run finds every chunk new.
std::vector<TFile> MakeFiles(uint64_t megabytes) {
  const size_t chunks = static_cast<size_t>(megabytes << 20) / kChunkSize;
  std::vector<TFile> files;
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (size_t done = 0; done < chunks; done += kChunksPerFile) {
    TFile f;
    const size_t n = std::min(kChunksPerFile, chunks - done);
    f.Data.resize(n * kChunkSize);
    // Each step writes the 64-bit state as 8 bytes in host order, which relies on Data's size
    // being a multiple of 8, as whole chunks are.
    for (size_t i = 0; i < f.Data.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(f.Data.data() + i, &x, 8);
    }
    // Per-chunk digests, each over exactly kChunkSize bytes of the file.
    for (size_t c = 0; c < n; ++c) {
      const uint8_t* p = f.Data.data() + c * kChunkSize;
      f.CRC32.push_back(ChunkCRC32(p));
      TMD5 md5;
      md5.Add(p, kChunkSize);
      f.MD5.push_back(md5.GetDigest());
    }
    // The whole-file digest goes out last, in cmdFileMD5.
    TMD5 whole;
    whole.Add(f.Data.data(), f.Data.size());
    f.FileMD5 = whole.GetDigest();
    files.push_back(std::move(f));
  }
  return files;
}

// utime + stime of a process in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The process name in parentheses may itself hold spaces or parentheses, so parsing starts after
  // the last ')'. Skipping ") " makes the first field read field 3, and fields 14 and 15 (utime
  // and stime) are summed in clock ticks, so 250 ticks at 100 per second give 2.5 s. An unreadable
  // stat gives 0.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i == 14 || i == 15) ticks += std::strtod(field.c_str(), nullptr);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Sends one file of a deduplicated upload: the item ID, then batches of digest pairs. Each batch
// is answered with rplChunkNeeds, and only the chunks it marks as needed are sent. With every
// chunk known, no file data crosses the link.
void SendFile(test::TScriptedClient& c, int32_t itemID, const TFile& f) {
  c.SendIntPacket(cmdDedupeFile, itemID);
  // A single buffer for the whole file, reused for every chunk that has to be encrypted.
  std::vector<uint8_t> crypt(kChunkSize);
  const size_t chunks = f.CRC32.size();
  for (size_t start = 0; start < chunks; start += kChunkBatchSize) {
    const size_t count = std::min<size_t>(kChunkBatchSize, chunks - start);
    TKelvaraClientServerChunkBatchBlock block;
    block.Count = static_cast<uint32_t>(count);
    for (size_t j = 0; j < count; ++j) {
      block.CRC32[j] = f.CRC32[start + j];
      block.MD5[j] = f.MD5[start + j];
    }
    ByteWriter w;
    block.Encode(w);
    c.SendPacket(cmdChunkBatch, w.Data().data(), static_cast<uint32_t>(w.Size()));
    uint8_t reply[TKelvaraClientServerChunkBatchBlock::kSize] = {};
    uint16_t code = 0;
    uint32_t length = 0;
    c.ReceivePacket(code, length, sizeof reply, reply);
    // Any other reply throws and ends the session.
    if (code != rplChunkNeeds) throw std::runtime_error("unexpected reply to a chunk batch");
    const auto needs = TKelvaraClientServerChunkBatchBlock::Decode(reply, length);
    for (size_t j = 0; j < count; ++j) {
      if (!needs.Needed[j]) continue;
      TKelvaraClientServerChunkDataBlock head;
      // The index counts within the current batch (j), not within the file.
      head.ChunkIndex = static_cast<uint32_t>(j);
      head.DataLength = kChunkSize;
      ByteWriter hw;
      head.Encode(hw);
      c.SendPacket(cmdChunkData, hw.Data().data(), static_cast<uint32_t>(hw.Size()));
      const uint8_t* data = f.Data.data() + (start + j) * kChunkSize;
      // Raw chunk data goes out without packet framing, so on an encrypted link it is encrypted
      // here first.
      if (c.Encrypt) {
        c.LinkCrypt(data, crypt.data(), kChunkSize);
        data = crypt.data();
      }
      c.SendRawData(data, kChunkSize);
    }
  }
  // After the last batch the file is closed with an end marker, then its size as an 8-byte U64,
  // then its 16-byte MD5.
  c.SendIntPacket(cmdEndOfChunks, 0);
  ByteWriter size;
  size.U64(f.Data.size());
  c.SendPacket(cmdFileSize, size.Data().data(), 8);
  c.SendPacket(cmdFileMD5, f.FileMD5.data(), 16);
}

// User and system CPU of the calling thread only. Main reads it before and after the upload inside
// the script, so the difference is that thread's share. A failed getrusage leaves u zeroed and
// gives 0.
double ThreadCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering makes each result appear as soon as it is printed, even through a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  static const std::string text =
      std::string("usage: kvb_bench_chunkserver [megabytes] [--cold]\n"
                  "Times the server's side of a deduplicated upload of generated data to the real\n"
                  "kelvarasvc over loopback, with every chunk new and with every chunk known.\n"
                  "  megabytes  data per run (default 256)\n"
                  "  --cold     drops kelvarasvc's chunk page file from the page cache before\n"
                  "             each run\n"
                  "Environment:\n") +
      bench::kRegistryEnvironment + bench::kServerBenchEnvironment;
  const char* const usage = text.c_str();
  uint64_t megabytes = 256;
  bool cold = false;
  // A non-negative status (help or a bad argument) ends the program with that status.
  if (const int status = bench::ParseMegabytes(argc, argv, usage, megabytes, {{"--cold", &cold}});
      status >= 0)
    return status;
  // The data is generated once and sent in both runs, so the second run offers exactly the digests
  // the first run stored.
  const std::vector<TFile> files = MakeFiles(megabytes);
  double mb = 0;
  std::vector<test::TUploadFile> listed;
  for (size_t i = 0; i < files.size(); ++i) {
    // mb sums the real file sizes, so it reflects the rounding down to whole chunks.
    mb += static_cast<double>(files[i].Data.size()) / (1 << 20);
    test::TUploadFile u;
    u.name = "file" + std::to_string(i);
    u.data = files[i].Data;
    u.dedupe = true;
    listed.push_back(std::move(u));
  }
  const fs::path root = bench::ServerBenchFolder("kvb_bench_chunkserver", KVB_BIN_DIR);
  int rc = 0;
  try {
    test::ServerProcess server;
    server.WithConfig([](TKelvaraConfigDatabase& db) {
      db.AddUser("bench", "bench-pw", kAccountNormal, "bench");
    });
    server.Start();
    std::printf("%.0f MB in %zu files of deduplicated data, digests known beforehand\n", mb,
                files.size());
    // The order matters: the first run stores every chunk, which makes every chunk known in the
    // second.
    for (const char* name : {"dedup upload, new chunks", "dedup upload, known chunks"}) {
      // Waits until the server has ended the last session, so that the new login is not refused
      // and the CPU figures do not overlap.
      test::ServerProcess::WaitUntil([&] { return server.ClientCount() == 0; });
      // If the drop fails, only a note is printed and the run still goes ahead.
      if (cold && !bench::DropFromPageCache(server.Home() / "storage" / "bench" / "BLK16.DAT"))
        std::printf("(%s: the page file stayed in the page cache)\n", name);
      test::TScriptedClient client(server.Port(), "bench", "bench-pw");
      double seconds = 0, cpu = 0, sent = 0, clientCpu = 0;
      int32_t registered = -1;
      const auto outcome = client.Run([&](test::TScriptedClient& c) {
        bool found = false;
        TKelvaraArchiveID id = c.FindBackupID("chunks", found);
        // One past the last sequence of the "chunks" backup, or 1 when none exists yet.
        id.Sequence = found ? c.GetLastSequence(id) + 1 : 1;
        // The clocks start after login and lookup, so they time only the upload and its end.
        const double cpuBefore = CpuSeconds(server.Pid());
        const auto start = std::chrono::steady_clock::now();
        clientCpu = ThreadCpuSeconds();
        c.BeginBackup(id, true, "chunks");
        c.SendContents(listed, id.Sequence);
        for (size_t i = 0; i < files.size(); ++i)
          SendFile(c, static_cast<int32_t>(i + 1), files[i]);
        // sent stops once the last file is out; seconds also covers EndBackup, and the difference
        // is printed as ending.
        sent = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        registered = c.EndBackup();
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        cpu = CpuSeconds(server.Pid()) - cpuBefore;
        clientCpu = ThreadCpuSeconds() - clientCpu;
      });
      // A run counts only if the session completed and EndBackup returned 1. Otherwise rc becomes
      // 1 and the next run still goes ahead.
      if (!outcome.done || registered != 1) {
        std::printf("%-28s failed: %s\n", name, outcome.message.c_str());
        rc = 1;
        continue;
      }
      // MB/s is taken over the whole time, ending included.
      std::printf("%-28s %6.2f s %7.1f MB/s  (%.2f s sending, %.2f s ending)  CPU: kelvarasvc "
                  "%.2f s, client %.2f s, link encrypted: %s\n",
                  name, seconds, mb / seconds, sent, seconds - sent, cpu, clientCpu,
                  client.Encrypt ? "yes" : "no");
    }
    std::printf("peak resident memory of kelvarasvc: %.1f MB\n",
                static_cast<double>(bench::PeakResidentKB(server.Pid())) / 1024);
  } catch (const std::exception& e) {
    std::printf("failed: %s\n", e.what());
    rc = 1;
  }
  // The error_code overload keeps a failed cleanup from throwing, so rc is still returned.
  std::error_code ec;
  fs::remove_all(root, ec);
  return rc;
}
