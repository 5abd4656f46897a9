// What the job dialog tests share: a private home (HOME and the XDG folders in a temporary
// folder, with a Documents folder), the picker that answers file and folder dialogs in place of
// the user and records where each one started, running code once a nested modal dialog shows,
// and the gallery page of these dialogs.
#pragma once

#include <QApplication>
#include <QString>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/app/common/FilePicker.h"
#include "support/TestSupport.h"
#include "support/qt/GalleryWriter.h"
#include "support/qt/GuiTestSupport.h"

namespace kelvara::test {

class TPrivateHome {
 public:
  TPrivateHome();
  ~TPrivateHome();
  const std::filesystem::path& Home() const { return dir_.path(); }
  std::filesystem::path Documents() const { return Home() / "Documents"; }
  std::filesystem::path AppData() const { return Home() / ".config"; }
  std::filesystem::path LocalAppData() const { return Home() / ".local/share"; }

 private:
  TempDir dir_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// Answers PickPath with queued answers ("" cancels); a pick with nothing queued fails the test.
class TTestPicker {
 public:
  TTestPicker();
  ~TTestPicker();
  // Puts this picker back in place after a test showed the real file dialog.
  void Install();
  void Answer(const std::string& Path) { answers_.push_back(Path); }
  const std::vector<TPickRequest>& Requests() const { return requests_; }

 private:
  std::deque<std::string> answers_;
  std::vector<TPickRequest> requests_;
};

// Runs Action on the next modal dialog of type T once it is shown (polled from the event loop)
// during the running test; a dialog that never came leaves no watcher to the next test.
template <class T>
void WhenModal(std::function<void(T*)> Action) {
  auto* timer = new QTimer(CurrentTestScope());
  timer->setInterval(10);
  QObject::connect(timer, &QTimer::timeout, [timer, Action] {
    auto* dialog = qobject_cast<T*>(QApplication::activeModalWidget());
    if (!dialog || !dialog->isVisible()) return;
    timer->stop();
    timer->deleteLater();
    Action(dialog);
  });
  timer->start();
}

// The application, the resource library and the resource module (for the dialogs' pictures).
void PrepareDialogTest();

TGalleryWriter& JobsGallery();

// The longest title the job editor takes (kMaxJobTitleBytes), in words.
std::string LongestJobTitle();

}  // namespace kelvara::test
