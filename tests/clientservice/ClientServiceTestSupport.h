// Helpers of the tests that run the client service: a private shared-memory prefix per test
// process (what was made under it goes with it), writers for config.xml, the real kvbclsvc
// program as a child process, and a job run on request through its status block.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "clientservice/ClientIPC.h"
#include "clientservice/svcconfig.h"
#include "code/DateUtils.h"
#include "code/XMLParser.h"
#include "platform/SharedMemory.h"
#include "support/TestSupport.h"

extern char** environ;

namespace kelvara::test {

class PrivateClientIPC {
 public:
  PrivateClientIPC() : shm_(ShmPrefix("kvbcltest")) {}

 private:
  ScopedShmPrefix shm_;
};

// Writes config.xml (mode 0600) with the account and the jobs; an empty host leaves out
// "authinfo".
inline void WriteConfig(const std::filesystem::path& file, const std::string& host,
                        uint16_t port, const std::string& user, const std::string& password,
                        const std::vector<const TKelvaraBackupJob*>& jobs) {
  TXMLTag root;
  root.Name = "config";
  if (!host.empty())
    root.AddTag("authinfo")->SetAttribute(
        "value", TKelvaraClientServiceConfig::EncodeAuthInfo(host, user, password, port));
  for (const TKelvaraBackupJob* job : jobs) job->SaveToXML(root.AddTag("backup"));
  TXMLFileWriter writer;
  writer.NewFileMode = 0600;
  writer.WriteToFile(&root, file);
  ::chmod(file.c_str(), 0600);
}

// The kvbclsvc program of the build (KELVARA_BIN, else build/bin).
inline std::filesystem::path ClientServiceProgramFile() {
  const char* bin = getenv("KELVARA_BIN");
  return std::filesystem::path(bin ? bin : "build/bin") / "kvbclsvc";
}

template <typename Pred>
bool WaitFor(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// One kvbclsvc process. Running as root, it can be started without the two capabilities that
// let root read any file, so that file modes hold for it as for any user.
class ServiceProgram {
 public:
  ~ServiceProgram() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  void Start(const std::filesystem::path& home, std::vector<std::string> env = {},
             bool obeyFileModes = false) {
    std::string program = ClientServiceProgramFile().string();
    ASSERT_TRUE(std::filesystem::exists(program)) << program;
    env.push_back("KELVARA_HOME=" + home.string());
    env.push_back("KELVARA_CLSVC_PASS_MS=100");
    // The program's own settings replace those of the test process (getenv takes the first).
    std::vector<std::string> all = env;
    for (char** e = environ; *e; ++e) {
      std::string v = *e;
      if (v.rfind("KELVARA_HOME=", 0) == 0 || v.rfind("KELVARA_CLSVC_", 0) == 0) continue;
      all.push_back(v);
    }
    std::vector<char*> envp;
    for (std::string& s : all) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> words = Wrapper;
    words.push_back(program);
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const std::string errors = ErrorFile.string();
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      if (obeyFileModes && ::geteuid() == 0) {
        ::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0);
        ::prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0);
      }
      if (!errors.empty()) {
        const int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0) ::dup2(fd, STDERR_FILENO);
      }
      ::execvpe(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }

  // Run before Start: the command (and its arguments) that runs the program, such as nsenter
  // into another mount namespace, and the file its standard error is appended to.
  std::vector<std::string> Wrapper;
  std::filesystem::path ErrorFile;

  // SIGKILL: the program ends without a word.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // Waits for the program to end by itself; its exit status, or -1 when it did not end within
  // `limit`.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    if (pid_ <= 0) return -1;
    int status = 0;
    if (!WaitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit)) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  bool Running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

  // SIGTERM; the exit status, or -1 when the program did not end within `limit`.
  int Stop(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    bool ended = WaitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!ended) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
};

// Waits for a final status of the client service of `home` set after `since` (the status block
// outlives each program run), with its history file written.
inline bool WaitForFinalJobStatus(const std::filesystem::path& home, TDateTime since) {
  return WaitFor([&] {
    TClientIPCState s = TClientIPCBlock().Read();
    return s.Status != csNone && s.Status != csJobRunning && s.LastChange >= since &&
           std::filesystem::exists(home / "backuphistory.xml");
  });
}

// Asks the running client service of `home` for job `jobID` at once and waits for the run's
// final status.
inline bool RunJobNowAndWait(const std::filesystem::path& home, int64_t jobID) {
  const TDateTime requested = NowDateTime();
  TClientIPCBlock().WriteRunJobRequest(jobID);
  return WaitForFinalJobStatus(home, requested);
}

}  // namespace kelvara::test
