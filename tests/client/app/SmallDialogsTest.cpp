// The small dialogs of the restore and archive views, driven through their controls: the file
// access error question, the filter prompt, both description dialogs with their length limit
// and UTF-8 cut, and the deletion window that hands out archives until cancelled and that the
// user cannot close.
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "client/app/common/ModalResult.h"
#include "client/app/u_arcdelete.h"
#include "client/app/u_backupdesc.h"
#include "client/app/u_filereaderror.h"
#include "client/app/u_fileselectfilter.h"
#include "client/app/u_showbackupdesc.h"
#include "code/DateUtils.h"
#include "code/Tools.h"
#include "controls/EnhControls.h"
#include "support/qt/GalleryWriter.h"
#include "support/qt/GuiTestSupport.h"

namespace kelvara {
namespace {

using Action = TKelvaraCSClientFileOpenErrorAction;

test::TGalleryWriter SmallDialogsGallery() {
  return test::TGalleryWriter::ForProgram("kvbclient", "archives", "Restore and archive dialogs");
}

// Runs the dialog modally and Act once it is up; returns the modal result.
int RunModal(TKelvaraForm& Form, const std::function<void()>& Act) {
  QTimer::singleShot(0, &Form, [&] {
    if (!QTest::qWaitForWindowActive(&Form)) ADD_FAILURE() << "dialog not active";
    Act();
  });
  return Form.ShowModal();
}

// A string counts as valid UTF-8 when decoding and re-encoding it gives back the same bytes and
// the decoded text contains none of the character searched for here.
bool IsValidUtf8(const std::string& s) {
  return EncodeUtf8(DecodeUtf8(s)) == s &&
         DecodeUtf8(s).find_first_of(std::u32string(U"\xDC80")) == std::u32string::npos;
}

// SetUp makes sure an application object exists before each test, since no Qt widget can be built
// without one.
class SmallDialogs : public ::testing::Test {
 protected:
  void SetUp() override { test::EnsureApplication(); }
};

TEST_F(SmallDialogs, FileAccessErrorButtonsStoreTheirActionAndAPlainCloseAborts) {
  // The pointer to a member lets one loop click each of the three buttons, each time on a fresh
  // form.
  struct Case {
    QPushButton* TFileReadErrorForm::*button;
    Action action;
  };
  for (const Case c : {Case{&TFileReadErrorForm::RetryButton, Action::oeaRetry},
                       Case{&TFileReadErrorForm::SkipButton, Action::oeaSkip},
                       Case{&TFileReadErrorForm::AbortButton, Action::oeaAbort}}) {
    TFileReadErrorForm form;
    form.FileNameEdit->setText("/home/user/mail/inbox.mbox");
    // Presetting abort means the retry and skip cases can only pass if the click stored their
    // action, while the abort case checks that its click keeps it.
    form.Action = Action::oeaAbort;
    RunModal(form, [&] {
      EXPECT_EQ(QApplication::focusWidget(), form.RetryButton);
      // Only the retry run takes the gallery picture, so the dialog is shot once, just as it comes
      // up.
      if (c.action == Action::oeaRetry)
        SmallDialogsGallery().Shoot("Backup", "filereaderror.png", "File access error during a backup", &form);
      QTest::mouseClick(form.*c.button, Qt::LeftButton);
    });
    EXPECT_EQ(form.Action, c.action);
  }
  // An untouched form starts at abort; closing its window rather than pressing a button ends the
  // modal run with mrCancel and leaves abort in place.
  TFileReadErrorForm form;
  EXPECT_EQ(form.Action, Action::oeaAbort);
  EXPECT_EQ(RunModal(form, [&] { form.close(); }), mrCancel);
  EXPECT_EQ(form.Action, Action::oeaAbort);
}

TEST_F(SmallDialogs, FilterPromptEnablesOKOnlyForANonBlankPattern) {
  TFileFilterSelectForm form;
  const int result = RunModal(form, [&] {
    EXPECT_EQ(QApplication::focusWidget(), form.Edit1);
    EXPECT_FALSE(form.OKButton->isEnabled());
    // Three spaces count as a blank pattern, so OK stays disabled and Return leaves the dialog
    // open.
    QTest::keyClicks(form.Edit1, "   ");
    EXPECT_FALSE(form.OKButton->isEnabled());
    QTest::keyClick(form.Edit1, Qt::Key_Return);  // the disabled default button does nothing
    EXPECT_TRUE(form.isVisible());
    // The field is cleared first so that it holds exactly "*.txt", which is checked again after
    // the dialog has closed.
    form.Edit1->clear();
    QTest::keyClicks(form.Edit1, "*.txt");
    EXPECT_TRUE(form.OKButton->isEnabled());
    SmallDialogsGallery().Shoot("Archive contents", "fileselectfilter.png", "Extend Selection by a filter",
                    &form);
    QTest::mouseClick(form.OKButton, Qt::LeftButton);
  });
  EXPECT_EQ(result, mrOK);
  EXPECT_EQ(form.Edit1->text(), "*.txt");
  // A second form checks that Cancel ends its modal run with mrCancel.
  TFileFilterSelectForm again;
  EXPECT_EQ(RunModal(again, [&] { QTest::mouseClick(again.CancelButton, Qt::LeftButton); }),
            mrCancel);
}

TEST_F(SmallDialogs, DescriptionMemosSelectAllAndHoldAtMost3500Characters) {
  TBackupDescForm form;
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  TDescriptionMemo* memo = form.BackupDescMemo;
  memo->setFocus();
  QTest::keyClicks(memo, "Before the move");
  QTest::keyClick(memo, Qt::Key_A, Qt::ControlModifier);
  EXPECT_EQ(memo->textCursor().selectedText(), "Before the move");
  SmallDialogsGallery().Shoot("Backup", "backupdesc.png", "Backup Description before a run", &form);

  // Typing beyond the limit is dropped; pasting is cut to what fits.
  memo->setPlainText(QString(3498, 'x'));
  memo->moveCursor(QTextCursor::End);
  QTest::keyClicks(memo, "abcd");
  EXPECT_EQ(memo->toPlainText(), QString(3498, 'x') + "ab");
  // The 16 pasted characters plus 3490 would make 3506, so only the first 10 are kept, inserted at
  // the start in front of the existing text.
  memo->setPlainText(QString(3490, 'y'));
  memo->moveCursor(QTextCursor::Start);
  QApplication::clipboard()->setText("0123456789abcdef");
  QTest::keyClick(memo, Qt::Key_V, Qt::ControlModifier);
  EXPECT_EQ(memo->toPlainText(), "0123456789" + QString(3490, 'y'));
  // A character outside the basic plane is never split.
  memo->setPlainText(QString(3499, 'z'));
  memo->moveCursor(QTextCursor::End);
  memo->insertPlainText(QString::fromUtf8("\xF0\x9F\x98\x80"));
  EXPECT_EQ(memo->toPlainText(), QString(3499, 'z'));
  form.close();
}

TEST_F(SmallDialogs, DescriptionsComeBackAsValidUtf8OfAtMost3500Bytes) {
  // 3500 characters of two and three bytes each: about 8700 bytes of UTF-8.
  QString text;
  while (text.size() < 3500) text += QString::fromUtf8("ü€");
  text.truncate(3500);
  TBackupDescForm before;
  before.BackupDescMemo->setPlainText(text);
  const std::string a = before.GetDescription();
  // Each ü€ pair takes 5 bytes, so 700 pairs fill exactly 3500 bytes here; the lower bound still
  // leaves room for a cut that stops up to three bytes early, and starts_with proves the result is
  // a prefix of the text.
  EXPECT_LE(a.size(), 3500u);
  EXPECT_GE(a.size(), 3497u);
  EXPECT_TRUE(IsValidUtf8(a));
  EXPECT_TRUE(text.toStdString().starts_with(a));

  // The viewer shows the whole text, read-only and without Save, yet its GetDescription applies
  // the same cut, so it returns the same bytes as the entry form.
  TShowBackupDescForm shown;
  shown.SetBackupTitle("Documents");
  shown.SetBackupDate(EncodeDateTime(2026, 12, 1, 17, 5, 12));
  shown.SetDescription(text.toStdString());
  EXPECT_EQ(shown.BackupDescMemo->toPlainText(), text);
  EXPECT_TRUE(shown.BackupDescMemo->isReadOnly());
  EXPECT_FALSE(shown.SaveButton->isVisibleTo(&shown));
  const std::string b = shown.GetDescription();
  EXPECT_LE(b.size(), 3500u);
  EXPECT_TRUE(IsValidUtf8(b));
  EXPECT_EQ(b, a);
  // A short text passes unchanged, line breaks included.
  shown.SetDescription("Zeile 1\nGrüße");
  EXPECT_EQ(shown.GetDescription(), "Zeile 1\nGrüße");
  // The date is shown as year-month-day with a 24-hour time.
  EXPECT_EQ(shown.DateLabel->text(), "2026-12-01 17:05:12");
}

// A long description is read in the viewer without scrolling sideways: its lines wrap at the
// memo's edge. The memo it is typed into keeps each line whole, as it is stored.
TEST_F(SmallDialogs, TheDescriptionViewerWrapsLongLinesWhereTheEntryKeepsThem) {
  const QString text = QStringLiteral(
      "Before the move to the new office: every folder of the accounts department, the scanned "
      "contracts of 2025 and the mailboxes of the two people who left in spring.\nSecond line.");
  TShowBackupDescForm shown;
  shown.SetBackupTitle("Documents");
  shown.SetBackupDate(EncodeDateTime(2026, 12, 1, 17, 5, 12));
  shown.SetDescription(text.toStdString());
  TBackupDescForm typed;
  typed.BackupDescMemo->setPlainText(text);
  // Both forms must be exposed so the memos have their real widths before scroll bars and line
  // counts are read.
  for (QWidget* form : {static_cast<QWidget*>(&shown), static_cast<QWidget*>(&typed)}) {
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form));
  }
  QPlainTextEdit* viewer = shown.BackupDescMemo;
  // A horizontal maximum of 0 means there is no sideways scrolling, and more than one line in the
  // first block means it wrapped; the typed memo shows the reverse.
  EXPECT_EQ(viewer->horizontalScrollBar()->maximum(), 0);
  EXPECT_GT(viewer->document()->firstBlock().layout()->lineCount(), 1);
  EXPECT_EQ(viewer->toPlainText(), text);
  SmallDialogsGallery().Shoot("Archives", "backupdesc_long.png", "A long description, wrapped", &shown);
  EXPECT_GT(typed.BackupDescMemo->horizontalScrollBar()->maximum(), 0);
  EXPECT_EQ(typed.BackupDescMemo->document()->firstBlock().layout()->lineCount(), 1);
}

TEST_F(SmallDialogs, DeleteWindowStopsAfterCancelAndCannotBeClosedByTheUser) {
  QWidget owner;
  owner.resize(400, 300);
  owner.show();
  // The form is never deleted by hand: the end of the test waits for it to be destroyed after
  // Finish.
  auto* form = new TArcDeleteWaitForm(&owner);
  // Ids with sequences 1 to 5 and nodes 101 to 105 are kept in parallel lists, so the nth id goes
  // with the nth node.
  for (int i = 1; i <= 5; ++i) {
    TKelvaraArchiveID id{};
    id.Sequence = i;
    form->ArchiveIDs << QString::fromStdString(ArchiveIDToStr(id));
    form->NodeIDs.push_back(100 + i);
  }
  // Start sets the total, shown as "0 / 5" before anything is handed out.
  form->Start(5);
  form->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(form));
  EXPECT_EQ(form->ProgressLabel->text(), "0 / 5");
  TKelvaraArchiveID id;
  intptr_t node = 0;
  // Each GetNext hands out the next id and node pair and moves the label and bar forward, so after
  // two calls they read "2 / 5" and 2.
  ASSERT_TRUE(form->GetNext(id, node));
  EXPECT_EQ(id.Sequence, 1);
  EXPECT_EQ(node, 101);
  ASSERT_TRUE(form->GetNext(id, node));
  EXPECT_EQ(id.Sequence, 2);
  EXPECT_EQ(node, 102);
  EXPECT_EQ(form->ProgressLabel->text(), "2 / 5");
  EXPECT_EQ(form->ProgressBar->Position(), 2);
  SmallDialogsGallery().Shoot("Archive list", "arcdelete.png", "Deleting five archives, the second sent",
                  form);
  // After Cancel, GetNext returns false although three archives remain, and the handed-out count
  // stays at 2.
  QTest::mouseClick(form->CancelButton, Qt::LeftButton);
  EXPECT_TRUE(form->Cancelled);
  EXPECT_FALSE(form->CancelButton->isEnabled());
  EXPECT_FALSE(form->GetNext(id, node));
  EXPECT_EQ(form->HandedOut(), 2);

  // Neither a close request nor Esc closes it; only the caller does.
  QCloseEvent close;
  // The close event is left unaccepted, and close() returns false.
  QApplication::sendEvent(form, &close);
  EXPECT_FALSE(close.isAccepted());
  EXPECT_FALSE(form->close());
  QTest::keyClick(form, Qt::Key_Escape);
  EXPECT_TRUE(form->isVisible());
  // The QPointer turns null once the form is destroyed, so the wait proves that Finish hides the
  // form and also leads to its deletion through the event loop.
  QPointer<TArcDeleteWaitForm> watch(form);
  form->Finish();
  EXPECT_FALSE(watch->isVisible());
  ASSERT_TRUE(QTest::qWaitFor([&] { return watch.isNull(); }, 5000));
}

}  // namespace
}  // namespace kelvara
