// TServerSearchForm ("Searching..."): looks for a backup server on the local network with its
// thread TSearchThread, which takes the candidate hosts (netsearch.h), and for each, after a
// short pause, tries one TCP connect to its announced port or else the search's port; the first
// host that accepts is the result, as the wizard's host text ("host", or "host:port" when the
// port is not the default one). The thread touches no widget: its progress steps, result and error reach the form as
// queued signals. The form cannot be closed while the thread runs; a close request asks the
// thread to stop before the next candidate. The form closes with OK when the thread ended.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QProgressBar>
#include <QThread>

#include <atomic>
#include <cstdint>
#include <string>

#include "scheduler/netsearch.h"

namespace kelvara {

// Where the search looks: the candidates (the local network's announced Kelvara services, then
// its other announcing hosts, when empty) and the port of candidates that announce none.
struct TServerSearchSource {
  TServerCandidateSource Candidates;
  uint16_t Port = 17017;
};

class TSearchThread : public QThread {
  Q_OBJECT
 public:
  explicit TSearchThread(TServerSearchSource Source, QObject* Parent = nullptr);
  // Asks the thread to stop before the next candidate.
  void Stop() { requestInterruption(); }

 signals:
  void CandidatesFound(int Count);
  void Step();
  void Found(const QString& HostName);
  void Failed(const QString& Message);

 protected:
  void run() override;

 private:
  TServerSearchSource source_;
};

class TServerSearchForm : public QDialog {
  Q_OBJECT
 public:
  explicit TServerSearchForm(TServerSearchSource Source, QWidget* Owner = nullptr);
  ~TServerSearchForm() override;

  QLabel* Label1;
  QProgressBar* ProgressBar1;
  // The host found; empty when none was.
  QString HostName;
  TSearchThread* SearchThread = nullptr;

 protected:
  void showEvent(QShowEvent* Event) override;
  void closeEvent(QCloseEvent* Event) override;
  void reject() override;

 private:
  void ThreadEnded();
  TServerSearchSource source_;
};

}  // namespace kelvara
