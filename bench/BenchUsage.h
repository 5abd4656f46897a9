// How every benchmark answers its command line: "--help" (or "-h") prints its usage to standard
// output and ends with status 0; an argument it does not take prints the usage to standard error
// and ends with status 2, before anything is generated or started. Also what several
// benchmarks share around it: dropping a file from the page cache for their cold runs.
#pragma once

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>

#include <unistd.h>

namespace kelvara::bench {

inline bool IsHelp(const char* arg) {
  return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0;
}

// A count of megabytes: decimal digits only, not zero.
inline bool IsMegabytes(const char* arg) {
  if (!*arg) return false;
  for (const char* p = arg; *p; ++p)
    if (*p < '0' || *p > '9') return false;
  return std::strtoull(arg, nullptr, 10) > 0;
}

// Prints the usage for a request for help (status 0) or for the argument `wrong` (status 2).
inline int Usage(const char* usage, const char* wrong) {
  if (!wrong) {
    std::fputs(usage, stdout);
    return 0;
  }
  std::fprintf(stderr, "unknown argument: %s\n", wrong);
  std::fputs(usage, stderr);
  return 2;
}

// Drops `file` from the page cache (written back first, then POSIX_FADV_DONTNEED), so that the
// next reads of it come from the disk: the cold runs of --cold. A missing file is nothing to
// drop; false when the kernel refused.
inline bool DropFromPageCache(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  const bool dropped = ::fdatasync(fd) == 0 && ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
  ::close(fd);
  return dropped;
}

// The command line of a benchmark on a generated tree: [megabytes] [folder], "--tree DIR",
// and the benchmark's own switches (bare, or taking the next argument as their value).
struct TreeArguments {
  uint64_t megabytes = 1024;
  std::filesystem::path root;   // the folder given, else a new one in the temporary folder
  bool ownRoot = false;         // the root is that new folder, to be removed at the end
  std::filesystem::path given;  // --tree DIR: an existing tree, timed as it is
  std::filesystem::path tree;   // the tree timed: --tree's (absolute), else <root>/tree
};

struct BenchSwitch {
  const char* name;
  bool* set = nullptr;                               // a bare switch sets this
  std::function<void(const char* value)> take = {};  // a switch with a value hands it here
};

// The environment of a benchmark that starts the server program, closing its usage: the
// benchmark's own lines, if any, come first under its "Environment:".
inline constexpr const char* kServerBenchEnvironment =
    "  KELVARA_BIN             the folder of the kelvarasvc to start (default this build's)\n"
    "  KELVARA_SHM_PREFIX      put before the names of that server's shared-memory blocks\n"
    "  TMPDIR                  where the benchmark's own folder goes (default /tmp)\n"
    "The server's home is a private temporary folder.\n";

// Reads the command line "[megabytes] [switch]..." of a benchmark on generated data, with bare
// switches only, each at most once; -1 when the benchmark is to run, else the exit status of
// Usage (help, or an argument it does not take).
inline int ParseMegabytes(int argc, char** argv, const char* usage, uint64_t& megabytes,
                          std::initializer_list<BenchSwitch> switches = {}) {
  bool sized = false;
  for (int i = 1; i < argc; ++i) {
    if (IsHelp(argv[i])) return Usage(usage, nullptr);
    const BenchSwitch* match = nullptr;
    for (const BenchSwitch& s : switches)
      if (std::strcmp(argv[i], s.name) == 0 && s.set != nullptr && !*s.set) match = &s;
    if (match != nullptr) {
      *match->set = true;
    } else if (!sized && IsMegabytes(argv[i])) {
      megabytes = std::strtoull(argv[i], nullptr, 10);
      sized = true;
    } else {
      return Usage(usage, argv[i]);
    }
  }
  return -1;
}

// The environment line of a benchmark that keeps a registry store of its own
// (ServerBenchFolder), before kServerBenchEnvironment.
inline constexpr const char* kRegistryEnvironment =
    "  KELVARA_REGISTRY        the registry store's folder (default one in the benchmark's "
    "folder)\n";

// The folder of a benchmark that starts the server program: "<program>.<pid>" in the temporary
// folder, made with a registry store below it. KELVARA_BIN names `binFolder` and
// KELVARA_REGISTRY that store, unless the environment names them already.
inline std::filesystem::path ServerBenchFolder(const char* program, const char* binFolder) {
  const std::filesystem::path root = std::filesystem::temp_directory_path() /
                                     (std::string(program) + "." + std::to_string(::getpid()));
  ::setenv("KELVARA_BIN", binFolder, 0);
  std::filesystem::create_directories(root / "registry");
  ::setenv("KELVARA_REGISTRY", (root / "registry").c_str(), 0);
  return root;
}

// Reads the command line into `args` and the switches; -1 when the benchmark is to run, else
// the exit status of Usage (help, or an argument it does not take), whose text is `ownUsage`
// followed by kServerBenchEnvironment. A switch that needs a value and stands last is an
// argument it does not take. Without a folder the root is "<program>.<pid>" in the temporary
// folder.
inline int ParseTreeArguments(int argc, char** argv, const char* program, const char* ownUsage,
                              TreeArguments& args, std::initializer_list<BenchSwitch> switches) {
  const std::string text = std::string(ownUsage) + kServerBenchEnvironment;
  const char* usage = text.c_str();
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    if (IsHelp(argv[i])) return Usage(usage, nullptr);
    const BenchSwitch* match = nullptr;
    if (std::strcmp(argv[i], "--tree") == 0 && i + 1 < argc) {
      args.given = argv[++i];
      continue;
    }
    for (const BenchSwitch& s : switches)
      if (std::strcmp(argv[i], s.name) == 0 && (s.set != nullptr || i + 1 < argc)) match = &s;
    if (match != nullptr) {
      if (match->set != nullptr) *match->set = true;
      else match->take(argv[++i]);
    } else if (argv[i][0] == '-') {
      return Usage(usage, argv[i]);
    } else if (positional++ == 0) {
      if (!IsMegabytes(argv[i])) return Usage(usage, argv[i]);
      args.megabytes = std::strtoull(argv[i], nullptr, 10);
    } else if (positional == 2) {
      args.root = argv[i];
    } else {
      return Usage(usage, argv[i]);
    }
  }
  args.ownRoot = args.root.empty();
  if (args.ownRoot)
    args.root = std::filesystem::temp_directory_path() /
                (std::string(program) + "." + std::to_string(::getpid()));
  args.tree = args.given.empty() ? args.root / "tree" : std::filesystem::absolute(args.given);
  return -1;
}

}  // namespace kelvara::bench
