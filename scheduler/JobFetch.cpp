/*
 * Fetches server-managed jobs for the remembered account at most once an hour, driven by ticks of
 * JobUpdateTimer. A tick past NextFetch loads the auth cache, stops the timer and hands the
 * account to the TKelvaraCSClient's FetchJobs. The client then calls back for the local job list,
 * which is read from the account's folder under jobRoot_, and for job changes, which are passed on
 * to the client window. The timer starts again when FetchJobs throws, or when the client reports
 * its shutdown complete and it is not shutting down for good.
 */
#include "scheduler/JobFetch.h"

#include <QCoreApplication>

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "client/app/ClientHandoff.h"
#include "client/app/ClientProgram.h"
#include "code/KelvaraAuthCache.h"
#include "code/KelvaraUtil.h"
#include "platform/qt/WindowMessages.h"

namespace kelvara {

namespace {

constexpr time_t kFetchIntervalSeconds = 3600;

// Case-insensitive match of the whole name: "Administrator" and "ADMINISTRATOR" match, while
// "admin" already fails on length.
bool IsAdministrator(const std::string& Account) {
  static const std::string admin = "administrator";
  if (Account.size() != admin.size()) return false;
  for (size_t i = 0; i < admin.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(Account[i])) != admin[i]) return false;
  return true;
}

}  // namespace

TSchedulerJobFetch::TSchedulerJobFetch(std::string JobRoot, std::function<time_t()> Now, int IntervalMs,
                                       QObject* Parent)
    : QObject(Parent), jobRoot_(std::move(JobRoot)), now_(std::move(Now)) {
  // The client is built in the body so that it gets poster_, which is already constructed. Its
  // callbacks capture this, which holds because client_ is owned here and reset in the destructor.
  // The constructor leaves the timer stopped.
  client_ = std::make_unique<TKelvaraCSClient>(poster_);
  client_->CheckForClientUpdates = false;
  client_->AllowCustomCommands = false;
  client_->CheckForJobUpdates = false;
  client_->OnNeedLocalJobList = [this](TKelvaraCSClient&, std::string& Dir, TKelvaraBackupJobList& List) {
    KelvaraCSClient1NeedLocalJobList(Dir, List);
  };
  client_->OnJobsWereModified = [this](TKelvaraCSClient&) { KelvaraCSClient1JobsWereModified(); };
  client_->OnShutdownWait = [this](TKelvaraCSClient&) { KelvaraCSClient1ShutdownWait(); };
  client_->OnShutdownComplete = [this](TKelvaraCSClient&) { KelvaraCSClient1ShutdownComplete(); };
  JobUpdateTimer = new QTimer(this);
  JobUpdateTimer->setInterval(IntervalMs);
  connect(JobUpdateTimer, &QTimer::timeout, this, &TSchedulerJobFetch::JobUpdateTimerTimer);
}

TSchedulerJobFetch::~TSchedulerJobFetch() {
  // Stopping the timer first keeps a tick from starting a fetch while the client shuts down.
  JobUpdateTimer->stop();
  client_->ShutdownAndWait();
  client_.reset();
}

void TSchedulerJobFetch::JobUpdateTimerTimer() {
  const time_t now = now_();
  // NextFetch starts at 0, so the first tick fetches; with now = 10000 the next fetch waits for a
  // tick after 13600. It is advanced before the checks, so a tick without usable credentials also
  // waits the full hour.
  if (now <= NextFetch) return;
  NextFetch = now + kFetchIntervalSeconds;
  TKelvaraAuthCache auth;
  auth.Load();
  if (auth.ServerName.empty() || auth.Account.empty() || IsAdministrator(auth.Account)) return;
  // The server lists jobs only to a logged-in account: without a password there is no fetch.
  if (auth.Password.empty() || client_->HasSession()) return;
  // The timer stays stopped while FetchJobs runs; it starts again from
  // KelvaraCSClient1ShutdownComplete, or below when FetchJobs throws.
  JobUpdateTimer->stop();
  // Set before FetchJobs because KelvaraCSClient1NeedLocalJobList picks the folder by it.
  SyncAccount = auth.Account;
  client_->Host = auth.ServerName;
  client_->Port = static_cast<uint16_t>(auth.ServerPort);
  try {
    client_->FetchJobs(auth.Account, auth.Password);
  } catch (const std::exception&) {
    JobUpdateTimer->start();
  }
}

void TSchedulerJobFetch::KelvaraCSClient1NeedLocalJobList(std::string& JobFileDir, TKelvaraBackupJobList& JobList) {
  // The client's folder of the account; a name that could leave the job root gets none.
  const std::string folder = jobRoot_.empty() ? std::string() : AccountJobFolder(jobRoot_, SyncAccount);
  if (folder.empty()) return;
  std::error_code ec;
  // Creates the root and then the folder, both with mode 0700. The root's result is ignored, and a
  // failed folder mkdir is accepted when the folder exists by then.
  if (!std::filesystem::is_directory(folder, ec)) {
    ::mkdir(jobRoot_.c_str(), 0700);
    if (::mkdir(folder.c_str(), 0700) != 0 && !std::filesystem::is_directory(folder, ec)) return;
  }
  JobFileDir = folder;
  // Through the error_code overloads, a failure to list the folder ends the loop rather than
  // throwing.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (!entry.is_regular_file(ec) || entry.path().extension() != ".kvbjob") continue;
    auto job = std::make_unique<TKelvaraBackupJob>();
    try {
      job->LoadFromFile(entry.path().string());
    } catch (const std::exception&) {
      continue;  // an unreadable job file is left alone
    }
    // Set after loading, so each job records the path it was read from.
    job->FileName = entry.path().string();
    JobList.Add(std::move(job));
  }
}

void TSchedulerJobFetch::KelvaraCSClient1JobsWereModified() {
  // Does nothing when no client window is found.
  if (platform::HWND w = platform::FindWindow(kClientWindowClass)) platform::PostMessage(w, WM_REFRESHJOBLIST, 0, 0);
}

// Pumps the Qt event queue while the client waits to shut down, so events posted to this thread
// through poster_ are still delivered.
void TSchedulerJobFetch::KelvaraCSClient1ShutdownWait() { QCoreApplication::processEvents(); }

void TSchedulerJobFetch::KelvaraCSClient1ShutdownComplete() {
  // A final shutdown leaves the timer stopped; otherwise ticks resume, and the next fetch still
  // waits for NextFetch.
  if (!client_->ShuttingDown) JobUpdateTimer->start();
}

}  // namespace kelvara
