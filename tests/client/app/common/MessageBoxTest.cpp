// The shared GUI base: the message box answered as a user would, its log mode for tests of a
// real program, modal results of closed dialogs, errors shown instead of leaving a slot, and the
// dialog banner from the resource library.
#include <QKeyEvent>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <stdexcept>

#include "client/app/common/DialogHeader.h"
#include "client/app/common/KelvaraMessageBox.h"
#include "client/app/common/SlotGuard.h"
#include "controls/GfxPageHeader.h"
#include "controls/KelvaraForm.h"
#include "support/TestSupport.h"
#include "support/qt/GuiTestSupport.h"
#include "support/qt/MessageBoxHelper.h"

namespace kelvara {
namespace {

// Every test here shows widgets, so the fixture makes sure a QApplication exists before each one
// runs.
class GuiBase : public ::testing::Test {
 protected:
  void SetUp() override { test::EnsureApplication(); }
};

// Each case shows a box with one button set and clicks one named button; the returned code must be
// that button's modal result, with mrNone passed as the default so no default decides it.
TEST_F(GuiBase, EachButtonAnswersWithItsModalResult) {
  struct Case {
    TMessageBoxButtons buttons;
    const char* click;
    int result;
  };
  const Case cases[] = {
      {TMessageBoxButtons::OK, "OK", mrOK},
      {TMessageBoxButtons::OKCancel, "Cancel", mrCancel},
      {TMessageBoxButtons::YesNo, "Yes", mrYes},
      {TMessageBoxButtons::YesNo, "No", mrNo},
      {TMessageBoxButtons::YesNoCancel, "Cancel", mrCancel},
      {TMessageBoxButtons::RetryCancel, "Retry", mrRetry},
      {TMessageBoxButtons::AbortRetryIgnore, "Abort", mrAbort},
      {TMessageBoxButtons::AbortRetryIgnore, "Ignore", mrIgnore},
  };
  for (const Case& c : cases) {
    // A new answerer for each case, so Seen() holds only this case's box, and the size check below
    // can demand exactly one.
    test::TMessageBoxAnswerer answerer({c.click});
    EXPECT_EQ(KelvaraMessageBox("Are you sure?", "Confirmation", c.buttons, mrNone,
                                TMessageBoxIcon::Question),
              c.result)
        << c.click;
    // ASSERT rather than EXPECT, so Last() is never read when no box was seen.
    ASSERT_EQ(answerer.Seen().size(), 1u);
    EXPECT_EQ(answerer.Last().Answer, c.click);
  }
}

TEST_F(GuiBase, TheHelperRecordsCaptionTextIconAndButtonsAndTextStaysPlain) {
  // Markup and a CR LF pair in the text show that the recorded text is exactly what was passed.
  const QString text = "Delete <b>report</b>?\r\nIt cannot be undone.";
  test::TSeenMessageBox seen;
  {
    // The answerer lives only in this block and is gone before ShowErrorBox below, whose box is
    // answered by the timer instead; `seen` keeps a copy of its record.
    test::TMessageBoxAnswerer answerer({"No"});
    EXPECT_EQ(KelvaraMessageBox(text, "Confirmation", TMessageBoxButtons::YesNo, mrNo,
                                TMessageBoxIcon::Warning),
              mrNo);
    seen = answerer.Last();
  }
  EXPECT_EQ(seen.Caption, "Confirmation");
  EXPECT_EQ(seen.Text, text);
  EXPECT_EQ(seen.Icon, QMessageBox::Warning);
  EXPECT_EQ(seen.Buttons, QStringList({"Yes", "No"}));

  // The text is shown as it is, never as markup.
  QTimer::singleShot(0, [] {
    // The zero-delay timer was queued before ShowErrorBox blocks, so it fires inside the box's own
    // event loop while the box is active.
    QMessageBox* box = test::FindActiveMessageBox();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    // Answering OK is what lets ShowErrorBox return and the test end.
    EXPECT_TRUE(test::AnswerMessageBox(box, "OK"));
  });
  ShowErrorBox("<i>x</i>");
}

TEST_F(GuiBase, EscapeAnswersCancelOrTheOnlyButton) {
  struct Case {
    TMessageBoxButtons buttons;
    int result;
  };
  // With a Cancel button Escape gives mrCancel; with OK as the only button it gives mrOK.
  for (const Case& c : {Case{TMessageBoxButtons::OKCancel, mrCancel},
                        Case{TMessageBoxButtons::YesNoCancel, mrCancel},
                        Case{TMessageBoxButtons::OK, mrOK}}) {
    QTimer::singleShot(0, [] {
      QMessageBox* box = test::FindActiveMessageBox();
      ASSERT_NE(box, nullptr);
      QTest::keyClick(box, Qt::Key_Escape);
    });
    EXPECT_EQ(KelvaraMessageBox("Text", "Caption", c.buttons), c.result);
  }
}

// With the log variable set, no box appears: each call appends "caption TAB text" as one line to
// the file and returns its default, mrNo where given, mrRetry for RetryCancel without one.
TEST_F(GuiBase, WithTheLogVariableNoBoxIsShownAndTheDefaultButtonAnswers) {
  test::TempDir dir;
  const auto log = dir / "boxes.log";
  setenv(kMessageBoxLogVariable, log.c_str(), 1);
  // Given no answers, this answerer only records boxes; the empty Seen() below proves none was
  // shown.
  test::TMessageBoxAnswerer answerer;  // fails the test should any box be shown
  EXPECT_EQ(KelvaraMessageBox("Leave it empty?", "Confirmation", TMessageBoxButtons::YesNo, mrNo,
                              TMessageBoxIcon::Question),
            mrNo);
  EXPECT_EQ(KelvaraMessageBox("Retry the upload?", "Error", TMessageBoxButtons::RetryCancel),
            mrRetry);
  ShowErrorBox("Could not connect.");
  // Unset before the checks, so no later test runs in log mode.
  unsetenv(kMessageBoxLogVariable);
  EXPECT_TRUE(answerer.Seen().empty());
  EXPECT_EQ(test::ReadFile(log),
            "Confirmation\tLeave it empty?\nError\tRetry the upload?\nError\tCould not connect.\n");
}

// A fresh form for each pass: closing the window and pressing Escape both end ShowModal with
// mrCancel.
TEST_F(GuiBase, ClosingAFormOrEscapeWithoutCancelButtonEndsItWithCancel) {
  for (bool escape : {false, true}) {
    TKelvaraForm form;
    form.resize(200, 100);
    // The form is the timer's context, so the call runs inside the form's modal loop and is
    // dropped with the form.
    QTimer::singleShot(0, &form, [&] {
      if (escape) {
        QTest::keyClick(&form, Qt::Key_Escape);
      } else {
        form.close();
      }
    });
    EXPECT_EQ(form.ShowModal(), mrCancel) << (escape ? "Esc" : "close");
  }
}

// RunShowingErrors returns false when the callable throws and shows the message in a Critical box
// captioned Error; a call that does not throw runs and returns true, adding no box, hence one box
// in all.
TEST_F(GuiBase, AnExceptionInASlotIsShownInAnErrorBox) {
  test::TMessageBoxAnswerer answerer({"OK"});
  bool after = false;
  EXPECT_FALSE(RunShowingErrors([] { throw std::runtime_error("The job file is damaged."); }));
  EXPECT_TRUE(RunShowingErrors([&] { after = true; }));
  EXPECT_TRUE(after);
  ASSERT_EQ(answerer.Seen().size(), 1u);
  EXPECT_EQ(answerer.Last().Caption, "Error");
  EXPECT_EQ(answerer.Last().Text, "The job file is damaged.");
  EXPECT_EQ(answerer.Last().Icon, QMessageBox::Critical);
}

// With no library the banner's fill stays empty; with one both pictures load, and an unknown name
// gives a null picture.
TEST_F(GuiBase, TheDialogBannerGetsItsPicturesFromTheResourceLibrary) {
  TGfxPageHeader header;
  LoadDialogHeader(&header, nullptr);
  EXPECT_TRUE(header.BitmapFill().isNull());

  const auto library = TResourceLibrary::Load();
  ASSERT_NE(library, nullptr);
  LoadDialogHeader(&header, library.get());
  EXPECT_FALSE(header.BitmapFill().isNull());
  EXPECT_FALSE(header.BitmapRight().isNull());
  EXPECT_TRUE(LoadResourceBitmap(library.get(), "no_such_picture").isNull());
}

}  // namespace
}  // namespace kelvara
