/*
 * Implements the test service control, the fixture and the small helpers used by the
 * administration window tests. The control's Start and Stop run the fixture's ServerProcess under
 * a mutex and record counts and times. Query only reports the atomic State those calls leave, so
 * StartServer sets State by hand when it starts the server outside the control. The fixture points
 * the window at the server through environment variables and a private registry store. It then
 * gives the same shared control to the form that OpenWindow makes. TModalScript checks every 10 ms
 * and hands the active modal widget to its front step.
 */
#include "serveradmin/app/AdminWindowTestSupport.h"

#include <stdlib.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>

#include "resources/ResourceLibrary.h"
#include "server/KelvaraDatabase.h"
#include "server/KelvaraServerHome.h"
#include "server/UploadClient.h"
#include "support/qt/GuiTestSupport.h"

namespace kelvara::test {

bool TServerProcessControl::Query(const std::string&, platform::TServiceStatus& Status) {
  // An uninstalled control makes every call return false, which the window takes as a missing
  // service.
  if (!Installed) return false;
  Status.CurrentState = State;
  Status.Failed = false;
  return true;
}

bool TServerProcessControl::Start(const std::string&) {
  if (!Installed) return false;
  // The time and count are taken before the refusal check, so a refused start still counts; the
  // restart test expects StartCalledAt minus StoppedAt to be at least 950 ms.
  StartCalledAt = std::chrono::steady_clock::now();
  ++Starts;
  if (RefuseStart) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  State = platform::SERVICE_START_PENDING;
  try {
    // Port 0 means the server never ran, so Start picks its port; later starts reuse the port
    // saved in the settings.
    if (server_.Port() == 0) {
      server_.Start();
    } else {
      // The window may have saved another port: the server listens where its settings say.
      server_.WithConfig([&](TKelvaraConfigDatabase& db) {
        server_.AdoptPort(static_cast<uint16_t>(db.GetLocalPort()));
      });
      server_.StartKeepingPort();
    }
  } catch (const std::exception&) {
    // A start that throws leaves the service stopped and reports failure, the same as a refused
    // one.
    State = platform::SERVICE_STOPPED;
    return false;
  }
  State = platform::SERVICE_RUNNING;
  return true;
}

bool TServerProcessControl::Stop(const std::string&) {
  if (!Installed) return false;
  ++Stops;
  std::lock_guard<std::mutex> lock(mutex_);
  State = platform::SERVICE_STOP_PENDING;
  server_.Stop();
  State = platform::SERVICE_STOPPED;
  // StoppedAt is taken only after the server has stopped, so the restart gap measures the wait
  // between stop and start.
  StoppedAt = std::chrono::steady_clock::now();
  return true;
}

TAdminWindowFixture::TAdminWindowFixture() {
  EnsureApplication();
  if (!ResourceLibrary()) LoadResourceLibrary();
  ::setenv("KELVARA_REGISTRY", registry_.path().c_str(), 1);
  // The window finds the server through the registry store, as an installed one.
  if (const char* home = std::getenv("KELVARA_HOME")) {
    hadHome_ = true;
    oldHome_ = home;
  }
  ::unsetenv("KELVARA_HOME");
  ::setenv("KELVARA_SHM_PREFIX", server_.ShmPrefix().c_str(), 1);
  RecordServerInstallDir(server_.Home(), true);
  control_ = std::make_shared<TServerProcessControl>(server_);
  server_.SetEnv("KELVARA_STATS_FLUSH_MS", "100");
}

TAdminWindowFixture::~TAdminWindowFixture() {
  // The form, whose control refers to server_, is destroyed before the server stops.
  form_.reset();
  server_.Stop();
  if (hadHome_) ::setenv("KELVARA_HOME", oldHome_.c_str(), 1);
}

void TAdminWindowFixture::StartServer() {
  server_.Start();
  control_->State = platform::SERVICE_RUNNING;
}

TKvbAdminForm& TAdminWindowFixture::OpenWindow() {
  form_ = std::make_unique<TKvbAdminForm>(control_);
  WaitFor([&] { return form_->isVisible(); });
  return *form_;
}

bool TAdminWindowFixture::WaitFor(const std::function<bool()>& Done) {
  QElapsedTimer t;
  t.start();
  while (!Done()) {
    // Gives up after 60 s, processing events for up to 20 ms and sleeping 5 ms each round.
    if (t.elapsed() > 60000) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
  return true;
}

TModalScript::TModalScript() {
  timer_.setInterval(10);
  QObject::connect(&timer_, &QTimer::timeout, [this] {
    // busy_ keeps a tick from taking a step while another step is still running.
    if (busy_ || steps_.empty()) return;
    QWidget* w = QApplication::activeModalWidget();
    if (!w || !w->isVisible()) return;
    busy_ = true;
    auto step = steps_.front();
    steps_.pop_front();
    // A step whose dialog is of another type or not yet ready goes back to the front, keeping the
    // order, and is tried on the next tick.
    if (!step(w)) steps_.push_front(step);
    busy_ = false;
  });
  timer_.start();
}

bool TAdminWindowFixture::CanLogIn(const std::string& User, const std::string& Password) {
  TScriptedClient c(server_.Port(), User, Password);
  // An empty script only logs in, so done tells whether the login succeeded.
  return c.Run([](TScriptedClient&) {}).done;
}

void TAdminWindowFixture::AddAccount(const std::string& User, const std::string& Password) {
  server_.WithConfig([&](TKelvaraConfigDatabase& db) { db.AddUser(User, Password, kAccountNormal, ""); });
}

void UploadBrokenOffRun(uint16_t Port, const std::string& User, const std::string& Password, const std::string& Title) {
  TScriptedClient c(Port, User, Password);
  const std::vector<TUploadFile> files = {{"p.bin", std::vector<uint8_t>(9000, 'p')}};
  // The script returns after the contents without ending the backup, so the connection closes in
  // the middle of the run.
  c.Run([&](TScriptedClient& s) {
    TKelvaraArchiveID id = CreateArchiveID();
    s.BeginBackup(id, false, Title);
    s.SendContents(files, id.Sequence);
  });
}

bool WaitForBackupEvents(const std::filesystem::path& Home, int Count) {
  TKelvaraEventDatabase events;
  events.Open(Home / "config");
  // Waits for exactly Count events; if more than Count are recorded, the wait times out.
  return ServerProcess::WaitUntil([&] {
    TKelvaraEventList list;
    events.GetEvents(0, 0, list);
    return list.Count() == Count;
  });
}

int ColourfulPixels(const QImage& Picture) {
  int n = 0;
  for (int y = 0; y < Picture.height(); ++y)
    for (int x = 0; x < Picture.width(); ++x) {
      const QColor c = Picture.pixelColor(x, y);
      // Pure red (255,0,0) has saturation and value 255 and counts; mid grey (128,128,128) has
      // saturation 0 and does not; mostly transparent pixels are skipped.
      if (c.alpha() > 128 && c.hsvSaturation() > 90 && c.value() > 90) ++n;
    }
  return n;
}

// Renders the icon at Size by Size pixels, 16 by default, before counting.
int ColourfulPixels(const QIcon& Icon, int Size) { return ColourfulPixels(Icon.pixmap(Size, Size).toImage()); }

}  // namespace kelvara::test
