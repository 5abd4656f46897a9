// TOverwriteForm: the question a restore asks before it replaces an existing file, shared by the
// backup client and the self-extractor (so it needs neither the engine nor the resource
// library). The caller fills the file name and the four labels, may leave the previous answer in
// DialogOverwriteAnswer, runs ShowModal and reads DialogOverwriteAnswer. Every button stores its
// answer and closes with mrOK; Esc clicks "&Abort"; closing the window otherwise ends with
// mrCancel, which callers treat as Abort. GUI thread only.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "client/app/common/ModalResult.h"
#include "controls/KelvaraForm.h"

namespace kelvara {

// Answers of the question (the same values as the client component's overwrite answers).
enum : int {
  oaSkip = 1,
  oaSkipAll = 2,
  oaOverwrite = 3,
  oaOverwriteAll = 4,
  oaAbort = 5,
};

// The last answer given in the dialog; 0 before the first. Kept for the program's whole run.
extern int DialogOverwriteAnswer;

class TOverwriteForm : public TKelvaraForm {
  Q_OBJECT
 public:
  explicit TOverwriteForm(QWidget* Owner = nullptr);

  QLineEdit* FNEdit;
  QLabel* OldSizeLabel;  // the file on disk
  QLabel* OldDateLabel;
  QLabel* NewSizeLabel;  // the archived file
  QLabel* NewDateLabel;
  QPushButton* OverwriteButton;
  QPushButton* OverwriteAllButton;
  QPushButton* SkipButton;
  QPushButton* SkipAllButton;
  QPushButton* AbortButton;

 protected:
  void showEvent(QShowEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;

 private:
  void Answer(int Value);
};

}  // namespace kelvara
