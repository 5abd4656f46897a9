// Answering message boxes as a user would. TMessageBoxAnswerer watches the application for
// message boxes being shown; each one is recorded (caption, text, details, icon, button texts)
// and answered, once the box runs its own event loop, with the next button text queued by
// Answer ("&" marks ignored). A box that appears with no answer queued is a test failure and is
// closed without an answer, so a test never hangs on it. GUI thread only.
#pragma once

#include <QMessageBox>
#include <QObject>
#include <QString>
#include <QStringList>

#include <deque>
#include <vector>

namespace kelvara::test {

struct TSeenMessageBox {
  QString Caption;
  QString Text;
  QString Details;  // behind "Show Details..."; empty when the box has none
  QMessageBox::Icon Icon = QMessageBox::NoIcon;
  QStringList Buttons;  // texts without "&"
  QString Answer;       // the button clicked; empty: none matched
};

// The message box shown now (the active modal one, else any visible one), or null.
QMessageBox* FindActiveMessageBox();
// Records Box into Seen and clicks the button whose text without "&" is ButtonText; false when
// the box has no such button (then nothing is clicked).
bool AnswerMessageBox(QMessageBox* Box, const QString& ButtonText, TSeenMessageBox* Seen = nullptr);

class TMessageBoxAnswerer : public QObject {
 public:
  explicit TMessageBoxAnswerer(const QStringList& Answers = {});
  ~TMessageBoxAnswerer() override;

  void Answer(const QString& ButtonText) { answers_.push_back(ButtonText); }
  const std::vector<TSeenMessageBox>& Seen() const { return seen_; }
  // The last box seen; empty record when none was.
  TSeenMessageBox Last() const { return seen_.empty() ? TSeenMessageBox{} : seen_.back(); }
  // Processes events until Count boxes were answered in all, or TimeoutMs passed.
  bool WaitForBoxes(size_t Count, int TimeoutMs = 20000);

 protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override;

 private:
  void Handle(QMessageBox* Box);

  std::deque<QString> answers_;
  std::vector<TSeenMessageBox> seen_;
};

}  // namespace kelvara::test
