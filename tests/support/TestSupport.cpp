#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kelvara::test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kelvara-test-XXXXXX").string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

TShellRun RunShellCommand(const std::string& command) {
  TShellRun r;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

void WriteFile(const std::filesystem::path& p, const std::string& data) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << data;
  if (!f) throw std::runtime_error("cannot write " + p.string());
}

std::string IncompressibleBytes(size_t size, uint64_t seed) {
  std::string bytes(size, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;  // xorshift64 from a state that is never 0
  for (size_t i = 0; i < size; ++i) {
    if (i % 8 == 0) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
    }
    bytes[i] = static_cast<char>(x >> (8 * (i % 8)));
  }
  return bytes;
}

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

const std::string& RunShmPrefix() {
  static const std::string prefix = [] {
    const char* given = getenv("KELVARA_SHM_PREFIX");
    return std::string(given ? given : "");
  }();
  return prefix;
}

std::string ShmPrefix(const std::string& tag) {
  return RunShmPrefix() + tag + std::to_string(::getpid()) + "_";
}

void RemoveSharedObjects(const std::string& prefix) {
  if (prefix.empty()) return;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.compare(0, prefix.size(), prefix) == 0) ::shm_unlink(("/" + name).c_str());
  }
}

ScopedShmPrefix::ScopedShmPrefix(std::string prefix) : prefix_(std::move(prefix)) {
  if (const char* old = getenv("KELVARA_SHM_PREFIX")) {
    had_ = true;
    previous_ = old;
  }
  setenv("KELVARA_SHM_PREFIX", prefix_.c_str(), 1);
}

ScopedShmPrefix::~ScopedShmPrefix() {
  RemoveSharedObjects(prefix_);
  if (had_) setenv("KELVARA_SHM_PREFIX", previous_.c_str(), 1);
  else unsetenv("KELVARA_SHM_PREFIX");
}

namespace {

// Taken before any test can change the variable.
[[maybe_unused]] const bool kRunShmPrefixTaken = !RunShmPrefix().empty();

std::filesystem::path gRoot;      // the test binary's private folder
bool gUserFoldersIsolated = false;  // HOME and the XDG folders point into it

// A folder passable (not readable) by others: tests that drop privileges reach their own folders.
void MakePassable(const std::filesystem::path& p) {
  std::filesystem::permissions(p, std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                      std::filesystem::perms::others_exec);
}

// The folders of one test: its home (KELVARA_HOME), registry, system root and temporary folder,
// and its user folders once the GUI support isolated them.
void EnterTestFolder(const std::filesystem::path& dir) {
  for (const char* sub : {"home", "client", "registry", "system", "tmp"})
    std::filesystem::create_directories(dir / sub);
  MakePassable(dir);
  MakePassable(dir / "tmp");
  setenv("KELVARA_HOME", (dir / "home").c_str(), 1);
  // The client programs' folder is not the server's home.
  setenv("KELVARA_CLIENT_HOME", (dir / "client").c_str(), 1);
  setenv("KELVARA_REGISTRY", (dir / "registry").c_str(), 1);
  // The units the packages install on the machine that runs the tests are not the test's.
  setenv("KELVARA_SYSTEM_ROOT", (dir / "system").c_str(), 1);
  // Private temporary files too: tests that count what is left in the temporary folder must
  // not see the files of other tests, and window classes are claimed there.
  setenv("TMPDIR", (dir / "tmp").c_str(), 1);
  if (gUserFoldersIsolated) IsolateUserFolders(false);
}

// Gives each test binary its own folder for the whole run, and each test its own folders
// below it, so that tests running in one process (in any order) never see each other's job
// files, registry, settings or temporary files. A test's folders stay until the binary ends: a
// process it started may still be using them. The runtime folder is the binary's.
class IsolationEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<TempDir>();
    gRoot = dir_->path();
    MakePassable(gRoot);
    // Shared memory of the test program's own, as its folders are: nothing a test or a program
    // it starts makes meets a real server's status block, and what is left goes at the end.
    shm_ = std::make_unique<ScopedShmPrefix>(ShmPrefix("kvbprog"));
    EnterTestFolder(gRoot / "start");
    ChooseQtPlatform();
  }
  void TearDown() override {
    shm_.reset();
    gRoot.clear();
    dir_.reset();
  }

 private:
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<ScopedShmPrefix> shm_;
};

class PerTestFolders : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    if (gRoot.empty()) return;
    EnterTestFolder(gRoot / ("t" + std::to_string(++count_)));
  }
  int count_ = 0;
};

[[maybe_unused]] ::testing::Environment* const kIsolation =
    ::testing::AddGlobalTestEnvironment(new IsolationEnvironment);
[[maybe_unused]] const bool kPerTestFolders = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new PerTestFolders);
  return true;
}();

}  // namespace

void EndWithTestProcess(int signal, int parent) {
  ::prctl(PR_SET_PDEATHSIG, signal);
  // The parent may have ended between the fork and the call above.
  if (::getppid() != parent) ::_exit(127);
}

namespace {

// The thread the forks of ForkEndingWithTestProcess run on. Never destroyed: it waits for work
// until the process ends, and a child's parent-death signal comes with the process's end.
class TForkThread {
 public:
  TForkThread() : thread_([this] { Run(); }) { thread_.detach(); }

  int Fork(int signal, const std::function<void()>& child) {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return !task_; });
    int pid = -1, error = 0;
    bool finished = false;
    task_ = [&] {
      const pid_t parent = ::getpid();
      pid = ::fork();
      if (pid == 0) {
        EndWithTestProcess(signal, parent);
        child();
        ::_exit(127);
      }
      error = errno;
      finished = true;
    };
    posted_.notify_all();
    done_.wait(lock, [&] { return finished; });
    errno = error;
    return pid;
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      posted_.wait(lock, [this] { return static_cast<bool>(task_); });
      task_();
      task_ = nullptr;
      done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable posted_, done_;
  std::function<void()> task_;
  std::thread thread_;
};

}  // namespace

int ForkEndingWithTestProcess(int signal, const std::function<void()>& child) {
  static TForkThread* forks = new TForkThread;
  return forks->Fork(signal, child);
}

void ChooseQtPlatform() {
  const char* chosen = getenv("QT_QPA_PLATFORM");
  if (chosen && *chosen) return;
  const char* display = getenv("DISPLAY");
  setenv("QT_QPA_PLATFORM", display && *display ? "xcb" : "offscreen", 1);
}

void IsolateUserFolders(bool KeepPrivate) {
  const char* home = getenv("KELVARA_HOME");
  if (!home || !*home) return;
  gUserFoldersIsolated = true;
  const std::filesystem::path test = std::filesystem::path(home).parent_path();
  const std::string root = (gRoot.empty() ? test : gRoot).string() + "/";
  const std::filesystem::path user = test / "user";
  const std::pair<const char*, const char*> folders[] = {
      {"HOME", ""}, {"XDG_CONFIG_HOME", ".config"}, {"XDG_DATA_HOME", ".local/share"},
      {"XDG_CACHE_HOME", ".cache"}, {"XDG_STATE_HOME", ".local/state"}, {"XDG_RUNTIME_DIR", nullptr}};
  for (const auto& [variable, sub] : folders) {
    const char* current = getenv(variable);
    if (KeepPrivate && current && std::string(current).compare(0, root.size(), root) == 0) continue;
    const std::filesystem::path dir = sub ? user / sub : (gRoot.empty() ? test : gRoot) / "runtime";
    std::filesystem::create_directories(dir);
    setenv(variable, dir.c_str(), 1);
  }
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  if (runtime && std::filesystem::is_directory(runtime)) {
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  }
}

}  // namespace kelvara::test
