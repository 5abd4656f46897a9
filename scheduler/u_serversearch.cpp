/*
 * Searches for a backup server on a worker thread while a small modal form shows progress.
 * TSearchThread::run takes the candidates and tries one TCP connect per distinct host and port. It
 * reports through signals, which reach the form's lambdas queued because the thread object lives
 * in the GUI thread. The form starts the thread on its first show and refuses to close while the
 * thread exists. When the thread finishes, the form drops it and closes with Accepted, HostName
 * holding the result or staying empty.
 */
#include "scheduler/u_serversearch.h"

#include <QCloseEvent>
#include <QVBoxLayout>

#include <netdb.h>

#include <exception>
#include <set>
#include <utility>
#include <vector>

#include "client/app/common/KelvaraMessageBox.h"
#include "code/KelvaraAuthCache.h"
#include "code/threadsockets.h"

namespace kelvara {

namespace {

constexpr unsigned kPauseMs = 100;
constexpr uint32_t kConnectTimeoutSeconds = 10;

// An empty name is false without a lookup. Only the success of the lookup matters, so the result
// list is freed at once.
bool ResolvesHere(const std::string& HostName) {
  if (HostName.empty()) return false;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(HostName.c_str(), nullptr, &hints, &list) != 0) return false;
  freeaddrinfo(list);
  return true;
}

}  // namespace

TSearchThread::TSearchThread(TServerSearchSource Source, QObject* Parent)
    : QThread(Parent), source_(std::move(Source)) {}

void TSearchThread::run() {
  try {
    const std::vector<TServerCandidate> candidates =
        source_.Candidates ? source_.Candidates() : EnumerateLocalServers();
    // The maximum is set before any Step, so each candidate, duplicates included, moves the bar
    // one notch.
    emit CandidatesFound(static_cast<int>(candidates.size()));
    std::set<std::pair<std::string, uint16_t>> tried;
    for (const TServerCandidate& candidate : candidates) {
      if (isInterruptionRequested()) return;
      msleep(kPauseMs);
      emit Step();
      if (isInterruptionRequested()) return;
      TClientThreadSocket socket;
      // The address wins over the name. A candidate port of 0 falls back to the search's port,
      // e.g. port 0 with a source Port of 17017 dials 17017.
      socket.Host = candidate.Address.empty() ? candidate.HostName : candidate.Address;
      socket.Port = candidate.Port != 0 ? candidate.Port : source_.Port;
      // A host announced by the Kelvara service and by other services is tried once per port.
      if (!tried.insert({socket.Host, socket.Port}).second) continue;
      socket.SetTimeout(kConnectTimeoutSeconds);
      try {
        socket.Open();
      } catch (const std::exception&) {
        continue;  // nothing listens there
      }
      socket.Close();
      // The announced name is kept only if it resolves on this machine; otherwise the dialed host
      // is used. E.g. "nas" reached on a port other than kDefaultServerPort gives "nas:<port>".
      std::string found = ResolvesHere(candidate.HostName) ? candidate.HostName : socket.Host;
      // The wizard's host text means the default port unless it names one.
      if (socket.Port != kDefaultServerPort) found += ":" + std::to_string(socket.Port);
      emit Found(QString::fromStdString(found));
      return;
    }
  } catch (const std::exception& e) {
    emit Failed(QString::fromStdString(e.what()));
  }
}

TServerSearchForm::TServerSearchForm(TServerSearchSource Source, QWidget* Owner)
    : QDialog(Owner), source_(std::move(Source)) {
  setObjectName("ServerSearchForm");
  setWindowTitle("Searching...");
  setWindowFlag(Qt::WindowCloseButtonHint, true);
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(16, 16, 16, 16);
  layout->setSpacing(10);
  Label1 = new QLabel("Please wait, searching for servers...", this);
  layout->addWidget(Label1);
  ProgressBar1 = new QProgressBar(this);
  ProgressBar1->setRange(0, 1);
  ProgressBar1->setValue(0);
  ProgressBar1->setTextVisible(false);
  ProgressBar1->setMinimumWidth(300);
  layout->addWidget(ProgressBar1);
  setFixedSize(sizeHint());

  SearchThread = new TSearchThread(source_);
  connect(SearchThread, &TSearchThread::CandidatesFound, this,
          [this](int Count) { ProgressBar1->setRange(0, std::max(Count, 1)); });
  connect(SearchThread, &TSearchThread::Step, this, [this] { ProgressBar1->setValue(ProgressBar1->value() + 1); });
  connect(SearchThread, &TSearchThread::Found, this, [this](const QString& Host) { HostName = Host; });
  connect(SearchThread, &TSearchThread::Failed, this, [this](const QString& Message) {
    ShowErrorBox("An error occurred while trying to locate a backup server.\r\n\r\n" + Message, "Error");
  });
  connect(SearchThread, &QThread::finished, this, &TServerSearchForm::ThreadEnded);
}

// Disconnecting first keeps queued signals from reaching a form that is being destroyed. The wait
// then blocks until run returns, which it checks for before and after each pause.
TServerSearchForm::~TServerSearchForm() {
  if (SearchThread != nullptr) {
    SearchThread->disconnect(this);
    SearchThread->Stop();
    SearchThread->wait();
    delete SearchThread;
  }
}

void TServerSearchForm::showEvent(QShowEvent* Event) {
  QDialog::showEvent(Event);
  if (SearchThread != nullptr && !SearchThread->isRunning() && !SearchThread->isFinished()) SearchThread->start();
}

void TServerSearchForm::ThreadEnded() {
  SearchThread->deleteLater();
  SearchThread = nullptr;
  done(QDialog::Accepted);
}

// While the thread exists, the window stays open. Stop makes run return at its next check, and the
// finished signal then closes the form through ThreadEnded with Accepted; reject handles Escape
// the same way.
void TServerSearchForm::closeEvent(QCloseEvent* Event) {
  if (SearchThread != nullptr) {
    SearchThread->Stop();
    Event->ignore();
    return;
  }
  QDialog::closeEvent(Event);
}

void TServerSearchForm::reject() {
  if (SearchThread != nullptr) {
    SearchThread->Stop();
    return;
  }
  QDialog::reject();
}

}  // namespace kelvara
