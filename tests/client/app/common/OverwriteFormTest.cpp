// The restore's overwrite question: the preselected button follows the previous answer, every
// button stores its answer and closes with OK, Esc answers Abort, and a plain window close ends
// with Cancel and leaves the answer alone.
#include <QApplication>
#include <QKeyEvent>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

#include "client/app/common/u_overwrite.h"
#include "support/qt/GalleryWriter.h"
#include "support/qt/GuiTestSupport.h"

namespace kelvara {
namespace {

// Each test starts with DialogOverwriteAnswer at 0, so an answer left by an earlier test cannot
// choose the preselected button.
class OverwriteForm : public ::testing::Test {
 protected:
  void SetUp() override {
    test::EnsureApplication();
    DialogOverwriteAnswer = 0;
  }
  // Shows a filled dialog modally and runs Act once it is up; returns the modal result.
  int Run(const std::function<void(TOverwriteForm&)>& Act) {
    // The fields get realistic values, so the dialog looks as it does in a restore, also in the
    // gallery picture below.
    TOverwriteForm form;
    form.FNEdit->setText("/home/user/Documents/report 2026.odt");
    form.OldSizeLabel->setText("12,288 Bytes");
    form.NewSizeLabel->setText("10,240 Bytes");
    form.OldDateLabel->setText("2026-12-14 09:30:00");
    form.NewDateLabel->setText("2026-12-01 17:05:12");
    // Act runs only once the window is active, so focus checks and key clicks reach the dialog.
    QTimer::singleShot(0, &form, [&] {
      ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
      Act(form);
    });
    return form.ShowModal();
  }
};

// Only a previous oaOverwrite preselects Overwrite; 0, Skip, Skip All, Overwrite All and Abort all
// preselect Skip, so Return gives oaSkip.
TEST_F(OverwriteForm, ThePreselectedButtonFollowsTheLastAnswer) {
  struct Case {
    int previous;
    int enterGives;
  };
  for (const Case c : {Case{0, oaSkip}, Case{oaSkip, oaSkip}, Case{oaSkipAll, oaSkip},
                       Case{oaOverwrite, oaOverwrite}, Case{oaOverwriteAll, oaSkip},
                       Case{oaAbort, oaSkip}}) {
    DialogOverwriteAnswer = c.previous;
    int result = Run([&](TOverwriteForm& f) {
      QPushButton* expected = c.enterGives == oaOverwrite ? f.OverwriteButton : f.SkipButton;
      EXPECT_EQ(QApplication::focusWidget(), expected) << c.previous;
      // One gallery picture, taken for the case where Overwrite is preselected.
      if (c.previous == oaOverwrite) {
        test::TGalleryWriter::ForProgram("kvbclient", "archives", "Restore and archive dialogs")
            .Shoot("Restore", "overwrite.png", "Overwrite question after an earlier Overwrite", &f);
      }
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    });
    // Any answer closes the dialog with mrOK; the answer itself lands in DialogOverwriteAnswer.
    EXPECT_EQ(result, mrOK);
    EXPECT_EQ(DialogOverwriteAnswer, c.enterGives) << c.previous;
  }
}

TEST_F(OverwriteForm, EachButtonStoresItsAnswerAndEscAborts) {
  struct Case {
    // A member pointer, so one loop can click each of the five buttons on the fresh form.
    QPushButton* TOverwriteForm::*button;
    int answer;
  };
  for (const Case c : {Case{&TOverwriteForm::OverwriteButton, oaOverwrite},
                       Case{&TOverwriteForm::OverwriteAllButton, oaOverwriteAll},
                       Case{&TOverwriteForm::SkipButton, oaSkip},
                       Case{&TOverwriteForm::SkipAllButton, oaSkipAll},
                       Case{&TOverwriteForm::AbortButton, oaAbort}}) {
    DialogOverwriteAnswer = 0;
    EXPECT_EQ(Run([&](TOverwriteForm& f) { QTest::mouseClick(f.*c.button, Qt::LeftButton); }),
              mrOK);
    EXPECT_EQ(DialogOverwriteAnswer, c.answer);
  }
  // Starting from oaOverwrite shows that the oaAbort afterwards comes from Escape; Escape still
  // closes with mrOK.
  DialogOverwriteAnswer = oaOverwrite;
  EXPECT_EQ(Run([](TOverwriteForm& f) { QTest::keyClick(&f, Qt::Key_Escape); }), mrOK);
  EXPECT_EQ(DialogOverwriteAnswer, oaAbort);
}

// Closing the window without a button gives mrCancel and leaves oaSkip in place.
TEST_F(OverwriteForm, ClosingTheWindowEndsWithCancelAndKeepsTheAnswer) {
  DialogOverwriteAnswer = oaSkip;
  EXPECT_EQ(Run([](TOverwriteForm& f) { f.close(); }), mrCancel);
  EXPECT_EQ(DialogOverwriteAnswer, oaSkip);
}

}  // namespace
}  // namespace kelvara
