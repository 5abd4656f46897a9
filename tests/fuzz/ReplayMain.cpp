// The driver of the fuzz targets in builds without libFuzzer (gcc, the sanitizer build): it
// runs every file of the given corpus folders through the target, then, for
// -max_total_time=<seconds>, inputs made by small random changes to them (bit flips, byte
// changes, inserts, deletes, cuts, splices, large length values). -seed=<n> repeats a run; the
// seed is printed first so a failing run can be repeated.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using Input = std::vector<uint8_t>;

// The input being run, written to "crash-input" in the working folder when the target dies
// (abort or a memory fault), so the fault can be repeated and kept as a seed.
const Input* gCurrent = nullptr;

void SaveCurrentInput(int sig) {
  if (gCurrent != nullptr) {
    int fd = ::open("crash-input", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      (void)!::write(fd, gCurrent->data(), gCurrent->size());
      ::close(fd);
    }
    static const char kNote[] = "replay: the failing input is in crash-input\n";
    (void)!::write(2, kNote, sizeof kNote - 1);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

Input ReadInput(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Input(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void Mutate(Input& in, const std::vector<Input>& corpus, std::mt19937_64& rng) {
  auto pick = [&](size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng() % n); };
  int changes = 1 + static_cast<int>(rng() % 4);
  for (int c = 0; c < changes; ++c) {
    switch (rng() % 8) {
      case 0:
        if (!in.empty()) in[pick(in.size())] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
      case 1:
        if (!in.empty()) in[pick(in.size())] = static_cast<uint8_t>(rng());
        break;
      case 2:
        in.insert(in.begin() + static_cast<long>(pick(in.size() + 1)), static_cast<uint8_t>(rng()));
        break;
      case 3:
        if (!in.empty()) in.erase(in.begin() + static_cast<long>(pick(in.size())));
        break;
      case 4:
        in.resize(pick(in.size() + 1));
        break;
      case 5: {
        // A 4-byte value a length field might hold: 0, -1, a large or a small number.
        static const uint32_t kValues[] = {0, 0xFFFFFFFFu, 0x7FFFFFFFu, 0x80000000u, 0x80001u,
                                           16384, 16385, 4095, 4096, 1};
        uint32_t v = kValues[rng() % std::size(kValues)];
        if (in.size() >= 4) {
          size_t at = pick(in.size() - 3);
          for (int i = 0; i < 4; ++i) in[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
        }
        break;
      }
      case 6: {
        const Input& other = corpus[pick(corpus.size())];
        if (other.empty()) break;
        size_t from = pick(other.size()), len = 1 + pick(other.size() - from);
        in.insert(in.begin() + static_cast<long>(pick(in.size() + 1)), other.begin() + static_cast<long>(from),
                  other.begin() + static_cast<long>(from + len));
        break;
      }
      default:
        if (in.size() >= 2) {
          size_t from = pick(in.size()), len = 1 + pick(std::min<size_t>(in.size() - from, 64));
          Input copy(in.begin() + static_cast<long>(from), in.begin() + static_cast<long>(from + len));
          in.insert(in.begin() + static_cast<long>(pick(in.size() + 1)), copy.begin(), copy.end());
        }
        break;
    }
  }
  if (in.size() > (1u << 20)) in.resize(1u << 20);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 0;
  uint64_t seed = std::random_device{}();
  std::vector<std::filesystem::path> paths;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("-max_total_time=", 0) == 0) seconds = std::atof(a.c_str() + 16);
    else if (a.rfind("-seed=", 0) == 0) seed = std::strtoull(a.c_str() + 6, nullptr, 10);
    else if (a[0] != '-') paths.emplace_back(a);
  }
  std::vector<Input> corpus;
  for (const auto& p : paths) {
    if (std::filesystem::is_directory(p)) {
      for (const auto& e : std::filesystem::directory_iterator(p))
        if (e.is_regular_file()) corpus.push_back(ReadInput(e.path()));
    } else {
      corpus.push_back(ReadInput(p));
    }
  }
  for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) ::signal(sig, SaveCurrentInput);
  std::printf("replay: %zu inputs, seed %llu\n", corpus.size(), static_cast<unsigned long long>(seed));
  std::fflush(stdout);
  for (const Input& in : corpus) {
    gCurrent = &in;
    LLVMFuzzerTestOneInput(in.data(), in.size());
  }
  if (seconds <= 0 || corpus.empty()) return 0;

  std::mt19937_64 rng(seed);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  uint64_t runs = 0;
  while (std::chrono::steady_clock::now() < end) {
    Input in = corpus[rng() % corpus.size()];
    Mutate(in, corpus, rng);
    gCurrent = &in;
    LLVMFuzzerTestOneInput(in.data(), in.size());
    ++runs;
  }
  std::printf("replay: %llu mutated inputs\n", static_cast<unsigned long long>(runs));
  return 0;
}
