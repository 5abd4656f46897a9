// A stand-in for the backup client in the scheduler's tests: claims the client's window class
// and answers the scheduler's messages as the test tells it, through the environment at start
// and through lines on its standard input later. It reports what it receives as lines on its
// standard output (and in the file KVB_STANDIN_LOG names, for a copy the scheduler started).
//   KVB_STANDIN_ATTACH ready|busy|loginfailed|none   status sent inside the attach (ready)
//   KVB_STANDIN_RUN 1|0                              answer to WM_RUNSCHEDULEDJOB (1)
//   KVB_STANDIN_AFTER done|failed|none               status once a job was taken (done)
//   KVB_STANDIN_PAGE n                               answer to WM_QUERYCLIENTPAGE (3)
// Input lines: "attach X", "run X", "after X", "page N", "login" (sends Ready), "close".
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "client/app/ClientHandoff.h"

using namespace kelvara;
using namespace kelvara::platform;

namespace {

std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : fallback;
}

std::string attachMode = Env("KVB_STANDIN_ATTACH", "ready");
std::string runAnswer = Env("KVB_STANDIN_RUN", "1");
std::string afterMode = Env("KVB_STANDIN_AFTER", "done");
std::string pageAnswer = Env("KVB_STANDIN_PAGE", "3");
HWND scheduler = 0;
HWND self = 0;

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  std::string log = Env("KVB_STANDIN_LOG", "");
  if (!log.empty()) std::ofstream(log, std::ios::app) << line << "\n";
}

HWND Scheduler() { return scheduler != 0 ? scheduler : FindWindow(kSchedulerWindowClass); }

void SendStatus(WPARAM status) {
  Say("status " + std::to_string(status));
  SendMessage(Scheduler(), WM_CLIENTSTATUS, status, status == ClientStatusReady ? self : 0);
}

void Close() {
  Say("closing");
  PostMessage(Scheduler(), WM_CLIENTCLOSING, 0, 0);
  QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
}

LRESULT Handle(UINT msg, WPARAM wParam, LPARAM) {
  switch (msg) {
    case WM_SCHEDULERATTACH:
      scheduler = static_cast<HWND>(wParam);
      Say("attach");
      if (attachMode == "ready") SendStatus(ClientStatusReady);
      else if (attachMode == "busy") SendStatus(ClientStatusBusy);
      else if (attachMode == "loginfailed") SendStatus(ClientStatusLoginFailed);
      return SchedulerAttachAck;
    case WM_RUNSCHEDULEDJOB: {
      const std::string path = JobHandoffFile();
      struct stat st;
      const bool exists = ::lstat(path.c_str(), &st) == 0;
      TJobHandoff handoff;
      if (ReadJobHandoffFile(path, handoff)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%o", st.st_mode & 07777);
        Say("job " + handoff.Jobfile + "|" + handoff.Username + "|" + (handoff.Shutdown ? "1" : "0") + "|" + mode);
      } else {
        Say(exists ? "job unreadable" : "job missing");
      }
      DeleteJobHandoffFile(path);
      if (runAnswer != "1") return 0;
      if (afterMode != "none") {
        // Reported once this handler has returned, as the client does when its run ends.
        const WPARAM status = afterMode == "failed" ? ClientStatusJobFailed : ClientStatusJobDone;
        QTimer::singleShot(0, [status] { SendStatus(status); });
      }
      return 1;
    }
    case WM_QUERYCLIENTPAGE:
      Say("query");
      return std::stoll(pageAnswer);
    case WM_REFRESHJOBLIST:
      Say("refresh");
      return 0;
    case WM_SYSCOMMAND:
      Say("syscommand " + std::to_string(wParam));
      if (wParam == SC_CLOSE) Close();
      return 0;
    default:
      return 0;
  }
}

void Command(const std::string& line) {
  auto arg = [&](size_t from) { return line.size() > from ? line.substr(from) : std::string(); };
  if (line.rfind("attach ", 0) == 0) attachMode = arg(7);
  else if (line.rfind("run ", 0) == 0) runAnswer = arg(4);
  else if (line.rfind("after ", 0) == 0) afterMode = arg(6);
  else if (line.rfind("page ", 0) == 0) pageAnswer = arg(5);
  else if (line == "login") SendStatus(ClientStatusReady);
  else if (line == "close") Close();
  Say("ok " + line);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (!ClaimWindowClass(kClientWindowClass)) {
    Say("claim failed");
    return 2;
  }
  TMessageWindow window(Handle);
  if (!window.Listen()) {
    Say("listen failed");
    return 3;
  }
  self = window.Handle();
  std::string args;
  for (int i = 1; i < argc; ++i) args += std::string(" ") + argv[i];
  QSocketNotifier input(0, QSocketNotifier::Read);
  std::string pending;
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char buffer[256];
    ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n <= 0) {
      input.setEnabled(false);
      return;
    }
    pending.append(buffer, static_cast<size_t>(n));
    for (size_t eol; (eol = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, eol);
      pending.erase(0, eol + 1);
      Command(line);
    }
  });
  Say("ready " + std::to_string(self) + args);
  return app.exec();
}
