// Entries a backup must not trip over, for the tests of the engine, the client service and the
// client window: a named pipe whose writer waits for a reader, a socket, a file another program
// holds (a write lease, which makes an open without blocking fail with EWOULDBLOCK, as a file
// in use does), and file modes that hold for root as they hold for any user.
#pragma once

#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

extern char** environ;

namespace kelvara::test {

// A named pipe at `path` and a writer process that waits in its open for a reader, then writes
// "waited". A reader that opens the pipe even once lets it through, and when that reader closes
// again before reading, the writer fails (EPIPE).
class TPipeWriter {
 public:
  explicit TPipeWriter(const std::filesystem::path& path) : path_(path) {
    if (::mkfifo(path.c_str(), 0644) != 0) return;
    std::string script = "printf waited > \"$0\"";
    std::string shell = "/bin/sh", dashC = "-c", fifo = path.string();
    char* argv[] = {shell.data(), dashC.data(), script.data(), fifo.data(), nullptr};
    if (::posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~TPipeWriter() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  TPipeWriter(const TPipeWriter&) = delete;
  TPipeWriter& operator=(const TPipeWriter&) = delete;

  bool Started() const { return pid_ > 0; }
  // Waits (up to 10 s) until the writer sits in its open of the pipe: seen twice, 50 ms apart,
  // in the open call, which only the pipe makes it wait in.
  bool WaitUntilBlocked() const {
    if (pid_ <= 0) return false;
    int seen = 0;
    for (int i = 0; i < 200 && seen < 2; ++i) {
      seen = InOpen() ? seen + 1 : 0;
      ::usleep(50000);
    }
    return seen >= 2;
  }
  // The writer has not got past its open: nobody opened the pipe for reading.
  bool StillWaiting() const {
    if (pid_ <= 0) return false;
    return ::waitpid(pid_, nullptr, WNOHANG) == 0;
  }
  // Reads the pipe and waits for the writer: what it wrote, "" when it failed or was gone.
  std::string Drain() {
    if (pid_ <= 0) return std::string();
    std::string got;
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      char buffer[64];
      for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        got.append(buffer, static_cast<size_t>(n));
      ::close(fd);
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? got : std::string();
  }

 private:
  bool InOpen() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/syscall");
    long number = -1;
    if (!(in >> number)) return false;
    return number == SYS_openat
#ifdef SYS_open
           || number == SYS_open
#endif
        ;
  }

  std::filesystem::path path_;
  pid_t pid_ = -1;
};

// A socket file at `path` (nobody listens on it once made). False when it could not be made.
inline bool MakeSocketFile(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.string().size() >= sizeof address.sun_path) return false;
  std::strcpy(address.sun_path, path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool made = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return made;
}

// While Held, the file is in use as another program's write lease makes it: an open without
// blocking fails with EWOULDBLOCK (and only starts the lease's break, which the holder ignores
// until it is released). The lease's signal is ignored while this lives.
class TFileInUse {
 public:
  explicit TFileInUse(const std::filesystem::path& path) {
    previous_ = ::signal(SIGIO, SIG_IGN);
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    held_ = fd_ >= 0 && ::fcntl(fd_, F_SETLEASE, F_WRLCK) == 0;
  }
  ~TFileInUse() {
    Release();
    ::signal(SIGIO, previous_);
  }
  TFileInUse(const TFileInUse&) = delete;
  TFileInUse& operator=(const TFileInUse&) = delete;

  bool Held() const { return held_; }
  void Release() {
    if (fd_ >= 0) {
      ::fcntl(fd_, F_SETLEASE, F_UNLCK);
      ::close(fd_);
    }
    fd_ = -1;
    held_ = false;
  }

 private:
  int fd_ = -1;
  bool held_ = false;
  sighandler_t previous_ = SIG_DFL;
};

// Root reads every file; while this lives, the calling thread and the threads it starts
// afterwards (a client's session and pipeline threads) obey file modes as an ordinary user
// does. Threads that exist already keep what they had.
class TFileModesObeyed {
 public:
  TFileModesObeyed() {
    if (::syscall(SYS_capget, &header_, data_) != 0) return;
    __user_cap_data_struct lowered[2] = {data_[0], data_[1]};
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
      lowered[cap / 32].effective &= ~(1u << (cap % 32));
    active_ = ::syscall(SYS_capset, &header_, lowered) == 0;
  }
  ~TFileModesObeyed() {
    if (active_) ::syscall(SYS_capset, &header_, data_);
  }
  TFileModesObeyed(const TFileModesObeyed&) = delete;
  TFileModesObeyed& operator=(const TFileModesObeyed&) = delete;
  bool Active() const { return active_; }

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data_[2] = {};
  bool active_ = false;
};

}  // namespace kelvara::test
