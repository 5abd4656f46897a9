// TKvbClientMainForm: the hand-offs with the scheduler and the client updater. The scheduler
// attaches itself, asks for the active page and hands one job at a time over in the exchange
// file (ClientHandoff.h); the window reports its state back with WM_CLIENTSTATUS. A downloaded
// client setup goes to the external updater beside the program, or, when the scheduler started
// the client, is left in the registry store for the next interactive start, which checks it again
// and hands it on.
#include <QApplication>
#include <QProcess>
#include <QTimer>

#include <chrono>
#include <filesystem>

#include "client/app/ClientHandoff.h"
#include "client/app/ClientProgram.h"
#include "client/app/common/KelvaraMessageBox.h"
#include "client/app/u_main.h"
#include "client/engine/ClientUpdate.h"
#include "code/FileUtils.h"
#include "code/KelvaraTypes.h"
#include "controls/AlphaGraphicsButton.h"
#include "controls/EnhControls.h"
#include "controls/WizardPageControl.h"
#include "platform/ProgramPaths.h"
#include "platform/Registry.h"

namespace kelvara {

namespace {

uint32_t SteadyTick() {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

constexpr char kRunOnceKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
constexpr char kRunOnceValue[] = "KelvaraBackup Update";

}  // namespace

void TKvbClientMainForm::BindHandoffEvents() {
  HandoffClock = SteadyTick;
  ProgramArguments = QCoreApplication::arguments().mid(1);
  StartDetached = [](const std::string& Program, const QStringList& Arguments, const std::string& Folder) {
    return QProcess::startDetached(QString::fromStdString(Program), Arguments, QString::fromStdString(Folder));
  };
  TKelvaraCSClient& c = *client_;
  c.OnClientUpdateAvailable = [this](TKelvaraCSClient&) {
    if (!client_->ShuttingDown) KelvaraCSClient1ClientUpdateAvailable();
  };
  c.OnClientUpdateProgress = [this](TKelvaraCSClient&) {
    if (!client_->ShuttingDown) KelvaraCSClient1ClientUpdateProgress();
  };
  c.OnClientUpdateDownloaded = [this](TKelvaraCSClient&, const std::string& Path) {
    if (!client_->ShuttingDown) KelvaraCSClient1ClientUpdateDownloaded(Path);
  };
  c.OnClientUpdateDownloadFailed = [this](TKelvaraCSClient&) {
    if (!client_->ShuttingDown) KelvaraCSClient1ClientUpdateDownloadFailed();
  };
  // An update that could only be announced is told once the login is through.
  c.OnAuthCompleted = [this, completed = c.OnAuthCompleted](TKelvaraCSClient& Sender) {
    if (completed) completed(Sender);
    if (!UpdateAnnounced || client_->ShuttingDown) return;
    UpdateAnnounced = false;
    KelvaraMessageBox(QStringLiteral("A newer version of the KelvaraBackup client is available. Please install the "
                                     "update manually or contact your system administrator."),
                      QStringLiteral("Information"), TMessageBoxButtons::OK, mrNone, TMessageBoxIcon::Information,
                      this);
  };
}

void TKvbClientMainForm::ReadShutdownMode() {
  QString value;
  ShutdownMode = GetCmdLineValue(ProgramArguments, QStringLiteral("shutdownmode"), value);
}

// ---- the scheduler ----

void TKvbClientMainForm::NotifyScheduler(int32_t Status, platform::HWND Window) {
  if (SchedulerWindow == 0) return;
  if (!platform::IsWindow(SchedulerWindow)) {
    SchedulerWindow = 0;
    return;
  }
  platform::SendMessage(SchedulerWindow, WM_CLIENTSTATUS, Status, Window);
}

void TKvbClientMainForm::NotifyJobsChanged() {
  if (const platform::HWND scheduler = platform::FindWindow(kSchedulerWindowClass))
    platform::PostMessage(scheduler, WM_BACKUPJOBSCHANGED, 0, 0);
}

void TKvbClientMainForm::ReportHandoffFailure() {
  QTimer::singleShot(0, this, [this] { NotifyScheduler(ClientStatusJobFailed, 0); });
}

platform::LRESULT TKvbClientMainForm::WindowMessage(platform::UINT Msg, platform::WPARAM wParam,
                                                    platform::LPARAM) {
  const int page = WizardPageControl1->currentIndex();
  // The pages on which the window takes a job: the job list, the restore page, and the run
  // page of a backup that has ended while nothing runs.
  const bool canTakeJob = !ModalDialogOpen() && isEnabled() &&
                          (page == MainPageJobList || page == MainPageRestore ||
                           (page == MainPageRunBackup && BackupStateButton->property("Tag").toInt() != 1 &&
                            !client_->IsBusy()));
  switch (Msg) {
    case WM_SCHEDULERATTACH: {
      SchedulerWindow = static_cast<platform::HWND>(wParam);
      const bool loggedIn = client_->HasSession() && page != MainPageLogin;
      if (loggedIn) {
        const bool busy = !canTakeJob || !client_->ImpersonatedUser.empty();
        NotifyScheduler(busy ? ClientStatusBusy : ClientStatusReady, Handle());
      }
      return SchedulerAttachAck;
    }
    case WM_RUNSCHEDULEDJOB: {
      if (!canTakeJob) return 0;
      TJobHandoff handoff;
      const bool read = ReadJobHandoffFile(JobHandoffFile, handoff);
      DeleteJobHandoffFile(JobHandoffFile);
      if (!read) return 0;
      if (QString::fromStdString(handoff.Username).compare(QString::fromStdString(client_->UserName),
                                                           Qt::CaseInsensitive) != 0) {
        KelvaraMessageBox(QStringLiteral("There is a backup job scheduled for the \"") +
                              QString::fromStdString(handoff.Username) +
                              QStringLiteral("\" account, please log in under that backup account now if you "
                                             "want that job to be executed."),
                          QStringLiteral("Information"), TMessageBoxButtons::OK, mrNone, TMessageBoxIcon::Warning,
                          this);
        return 0;
      }
      // A job that is gone or cannot be read is taken and reported failed once this answer
      // has reached the scheduler.
      bool loadable = false;
      try {
        TKelvaraBackupJob probe;
        probe.LoadFromFile(handoff.Jobfile);
        loadable = true;
      } catch (const std::exception&) {
      }
      if (!loadable || !BeginJobFile(handoff.Jobfile)) {
        ReportHandoffFailure();
        return 1;
      }
      if (static_cast<uint32_t>(HandoffClock() - CreatedTick) < 10000 && !handoff.Shutdown) {
        BackgroundMode = true;
        // Minimised once the scheduler has its answer, as a posted SC_MINIMIZE would be.
        QTimer::singleShot(0, this, [this] { showMinimized(); });
      }
      return 1;
    }
    case WM_QUERYCLIENTPAGE:
      if (ModalDialogOpen() || !isEnabled()) return QueryClientPageBusy;
      return page;
    case WM_REFRESHJOBLIST:
      if (!ModalDialogOpen() && page == MainPageJobList) LoadJobList();
      return 0;
    case WM_SYSCOMMAND:
      if (wParam == SC_CLOSE) {
        close();
      } else if (wParam == SC_MINIMIZE) {
        showMinimized();
      } else if (wParam == SC_RESTORE) {
        showNormal();
        raise();
        activateWindow();
      }
      return 0;
    default:
      return 0;
  }
}

// ---- the client update ----

void TKvbClientMainForm::KelvaraCSClient1ClientUpdateAvailable() {
  int64_t total = 0;
  if (TKelvaraBackupStatistics* stats = client_->SessionStatistics()) {
    stats->Lock();
    total = stats->BytesTotal;
    stats->Unlock();
  }
  // Without a key to check a download against, the engine only announces the update.
  if (total <= 0) {
    UpdateAnnounced = true;
    return;
  }
  BorderPanel25->show();
  ClientUpdateProgressbar->SetMax(total);
  ClientUpdateProgressbar->SetPosition(0);
  ConnectCancelButton->setEnabled(false);
  FitLoginPage();
}

void TKvbClientMainForm::KelvaraCSClient1ClientUpdateProgress() {
  if (TKelvaraBackupStatistics* stats = client_->SessionStatistics()) {
    stats->Lock();
    const int64_t received = stats->BytesReceived;
    stats->Unlock();
    ClientUpdateProgressbar->SetPosition(received);
  }
}

void TKvbClientMainForm::KelvaraCSClient1ClientUpdateDownloadFailed() {
  KelvaraMessageBox(QStringLiteral("An error occurred while trying to download an update for the KelvaraBackup "
                                   "client. Please install the update manually or contact your system "
                                   "administrator."),
                    QStringLiteral("Error"), TMessageBoxButtons::OK, mrNone, TMessageBoxIcon::Error, this);
}

void TKvbClientMainForm::KelvaraCSClient1ClientUpdateDownloaded(const std::string& SetupPath) {
  if (ShutdownMode) {
    try {
      platform::TRegistry reg(platform::HKEY_CURRENT_USER);
      if (reg.OpenKey(kRunOnceKey, true)) reg.WriteString(kRunOnceValue, "\"" + SetupPath + "\" /S");
    } catch (const std::exception&) {
    }
    return;
  }
  StartClientUpdater(SetupPath);
}

void TKvbClientMainForm::HandPendingUpdateOn() {
  if (ShutdownMode) return;
  std::string value;
  try {
    platform::TRegistry reg(platform::HKEY_CURRENT_USER);
    if (!reg.OpenKey(kRunOnceKey, false) || !reg.ValueExists(kRunOnceValue)) return;
    value = reg.ReadString(kRunOnceValue);
    reg.DeleteValue(kRunOnceValue);
  } catch (const std::exception&) {
    return;  // nothing can be taken up from a store that cannot be read
  }
  // The value is the setup's path in double quotes followed by " /S".
  const std::string tail = "\" /S";
  if (value.size() <= 1 + tail.size() || value.front() != '"' ||
      value.compare(value.size() - tail.size(), tail.size(), tail) != 0)
    return;
  const std::string setup = value.substr(1, value.size() - 1 - tail.size());
  TUpdatePublicKey key{};
  if (!ParseUpdatePublicKey(client_->UpdatePublicKey, key) || !VerifyPendingSetup(setup, key)) {
    RemovePendingSetup(setup);
    return;
  }
  try {
    StartClientUpdater(setup);
  } catch (const std::exception&) {
    // No updater beside the program: told as after a download whose hand-off failed.
    KelvaraCSClient1ClientUpdateDownloadFailed();
  }
}

void TKvbClientMainForm::StartClientUpdater(const std::string& SetupPath) {
  const std::filesystem::path home = platform::ClientProgramHome();
  const std::filesystem::path updater = home / "kvbupd.exe";
  std::error_code ec;
  // Raised to the component, which ends the session as after a failed download.
  if (!std::filesystem::is_regular_file(updater, ec)) throw std::runtime_error("kvbupd.exe missing");
  try {
    const std::string text = "wnd=" + std::to_string(Handle()) + "\r\nupdate=" + SetupPath +
                             "\r\nclient=" + platform::ProgramFile().string() + "\r\nparams=" +
                             ProgramArguments.join(QLatin1Char(' ')).trimmed().toStdString() + "\r\n";
    WriteFileAtomically(home / "kvbupd.dat", text);
    if (!std::filesystem::is_regular_file(updater, ec)) throw std::runtime_error("kvbupd.exe missing");
    StartDetached(updater.string(), {QStringLiteral("CLIENTUPDATE")}, home.string());
    client_->OnAuthSuccess = nullptr;
    UpdaterStarted = true;
    // The session ends here, not only once the posted close has run: a session thread that got
    // there first would go on with the login's job synchronisation.
    client_->Disconnect();
    QTimer::singleShot(0, this, [this] {
      close();
      QCoreApplication::quit();
    });
  } catch (const std::exception&) {
    KelvaraMessageBox(QStringLiteral("Automatic update not possible, please install the update manually or contact "
                                     "your system administrator."),
                      QStringLiteral("Error"), TMessageBoxButtons::OK, mrNone, TMessageBoxIcon::Error, this);
  }
}

}  // namespace kelvara
