/*
 * Records and answers message boxes. AnswerMessageBox copies a box's texts into a record, then
 * clicks the button whose text matches with "&" removed. TMessageBoxAnswerer watches Show events
 * across the whole application and defers each box to a zero-delay timer, so the box's own exec
 * loop is running when it is answered. It takes queued answers in the order boxes appear and keeps
 * a record of every box. A box with no answer, or no matching button, fails the test and is closed
 * with done(0). WaitForBoxes processes events until enough records exist.
 */
#include "support/qt/MessageBoxHelper.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QPointer>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

namespace kelvara::test {

namespace {

// Every "&" goes, including doubled ones. Both sides of a comparison pass through here, so they
// still match.
QString WithoutMarks(QString text) { return text.remove(QLatin1Char('&')); }

void Record(QMessageBox* Box, TSeenMessageBox* Seen) {
  if (!Seen) return;
  Seen->Caption = Box->windowTitle();
  // Without the zero-width break chances a box puts into long words: the text as it was given.
  Seen->Text = Box->text().remove(QChar(0x200B));
  Seen->Details = Box->detailedText();
  Seen->Icon = Box->icon();
  Seen->Buttons.clear();
  for (QAbstractButton* b : Box->buttons()) Seen->Buttons << WithoutMarks(b->text());
}

}  // namespace

QMessageBox* FindActiveMessageBox() {
  // The active modal box is preferred. Otherwise a visible top-level box counts, such as one that
  // is not modal.
  if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) return box;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) return box;
  }
  return nullptr;
}

bool AnswerMessageBox(QMessageBox* Box, const QString& ButtonText, TSeenMessageBox* Seen) {
  if (!Box) return false;
  Record(Box, Seen);
  const QString wanted = WithoutMarks(ButtonText);
  for (QAbstractButton* b : Box->buttons()) {
    if (WithoutMarks(b->text()) == wanted) {
      if (Seen) Seen->Answer = wanted;
      b->click();
      return true;
    }
  }
  return false;
}

TMessageBoxAnswerer::TMessageBoxAnswerer(const QStringList& Answers) {
  for (const QString& a : Answers) answers_.push_back(a);
  // A filter on the application object sees the events of every object, so every box that is shown
  // passes through eventFilter.
  qApp->installEventFilter(this);
}

TMessageBoxAnswerer::~TMessageBoxAnswerer() { qApp->removeEventFilter(this); }

bool TMessageBoxAnswerer::eventFilter(QObject* Watched, QEvent* Event) {
  if (Event->type() == QEvent::Show) {
    if (auto* box = qobject_cast<QMessageBox*>(Watched)) {
      // Answered from the box's own event loop, once it runs.
      QPointer<QMessageBox> guard(box);
      // With this as context, Qt drops the call if the answerer is destroyed first.
      QTimer::singleShot(0, this, [this, guard] {
        if (guard) Handle(guard);
      });
    }
  }
  return QObject::eventFilter(Watched, Event);
}

void TMessageBoxAnswerer::Handle(QMessageBox* Box) {
  TSeenMessageBox seen;
  if (answers_.empty()) {
    Record(Box, &seen);
    seen_.push_back(seen);
    ADD_FAILURE() << "unexpected message box \"" << seen.Caption.toStdString() << "\": "
                  << seen.Text.toStdString();
    // done(0) ends the box's exec loop, so the code that showed it returns.
    Box->done(0);
    return;
  }
  const QString answer = answers_.front();
  // The answer is used up even when no button matches. The next box then gets the next answer.
  answers_.pop_front();
  const bool clicked = AnswerMessageBox(Box, answer, &seen);
  // The box is recorded whether or not the click happened; without a match, Answer stays empty.
  seen_.push_back(seen);
  if (!clicked) {
    ADD_FAILURE() << "message box \"" << seen.Caption.toStdString() << "\" has no button \""
                  << answer.toStdString() << "\"; it has: "
                  << seen.Buttons.join(", ").toStdString();
    Box->done(0);
  }
}

bool TMessageBoxAnswerer::WaitForBoxes(size_t Count, int TimeoutMs) {
  // seen_ also counts boxes that failed, so waiting ends for those too.
  return QTest::qWaitFor([&] { return seen_.size() >= Count; }, TimeoutMs);
}

}  // namespace kelvara::test
