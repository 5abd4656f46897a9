// A loopback SMTP server for tests: smtp_sink.py (aiosmtpd) in a child process, which
// records each message it receives in a temporary folder; stopped with SIGTERM when the object
// goes.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace kelvara::test {

class SmtpSink {
 public:
  explicit SmtpSink(std::vector<std::string> options = {}) {
    int out[2];
    if (pipe(out) != 0) return;
    std::vector<std::string> argv = {
        "/usr/bin/python3",
        (std::filesystem::path(KELVARA_SOURCE_ROOT) / "tests/support/smtp_sink.py").string(), "--out",
        dir_.path().string()};
    argv.insert(argv.end(), options.begin(), options.end());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = ForkEndingWithTestProcess(SIGTERM, [&] {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      execv(args[0], args.data());
    });
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    char line[128] = {};
    if (f && std::fgets(line, sizeof line, f)) std::sscanf(line, "READY %d", &port_);
    if (f) std::fclose(f);
  }
  ~SmtpSink() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  SmtpSink(const SmtpSink&) = delete;
  SmtpSink& operator=(const SmtpSink&) = delete;

  int Port() const { return port_; }
  // The envelope is written after the message, so a message with one is whole.
  bool HasMessage(int n) const { return std::filesystem::exists(File(n, ".env")); }
  std::string Message(int n = 0) const { return Read(File(n, ".eml")); }
  std::string Envelope(int n = 0) const { return Read(File(n, ".env")); }
  // The credentials of the last AUTH the server accepted.
  std::string Auth() const { return Read(dir_ / "auth.txt"); }
  const std::filesystem::path& Folder() const { return dir_.path(); }

 private:
  std::filesystem::path File(int n, const char* ext) const {
    return dir_ / ("msg" + std::to_string(n) + ext);
  }
  static std::string Read(const std::filesystem::path& p) {
    return std::filesystem::exists(p) ? ReadFile(p) : std::string();
  }
  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace kelvara::test
