// The frame the account and information dialogs share: the banner (TGfxPageHeader with the
// resource library's dialog pictures) carrying the dialog's title, the body the dialog lays its
// controls out on, and the footer (TGradientPageFooter) with the buttons right-aligned. Labels
// made by PlainLabel show their text as it is (a name holding "<b>" is not markup). The widgets
// belong to the dialog. GUI thread only.
#pragma once

#include <QColor>
#include <QString>

class QDialog;
class QGridLayout;
class QVBoxLayout;
class QLabel;
class QWidget;

namespace kelvara {

class TAlphaGfxButton;
class TGfxPageHeader;
class TGradientPageFooter;

struct TDialogFrame {
  TGfxPageHeader* Header = nullptr;
  QLabel* Title = nullptr;
  QWidget* Body = nullptr;
  TGradientPageFooter* Footer = nullptr;
};

TDialogFrame BuildDialogFrame(QDialog* Dialog, const QString& Title);

// The one banner of every dialog that has one: the resource library's dialog pictures, as high
// as they are, with Title in white bold on them. The caller puts it at the top of its layout;
// TitleLabel (when given) receives the title's label.
TGfxPageHeader* BuildDialogBanner(QWidget* Parent, const QString& Title,
                                  QLabel** TitleLabel = nullptr);

// A footer button after those added before; it ends the dialog with ModalResult (mrNone: it only
// clicks). Default: Enter clicks it; Cancel: Esc clicks it.
TAlphaGfxButton* AddFooterButton(const TDialogFrame& Frame, const QString& Caption,
                                 int ModalResult, bool Default = false, bool Cancel = false);

QLabel* PlainLabel(const QString& Text, QWidget* Parent = nullptr);
// The colour a label writes its text in (red for an error shown in the dialog).
void SetTextColour(QLabel* Label, const QColor& Colour);
// A grey, word-wrapped hint shown under an edit.
QLabel* HintLabel(const QString& Text, QWidget* Parent = nullptr);

// The caption and edit columns of the account dialogs, laid out on the frame's body; Row is the
// next free row.
struct TFormGrid {
  QVBoxLayout* Body = nullptr;  // the body's layout, holding Grid
  QGridLayout* Grid = nullptr;
  QWidget* Parent = nullptr;
  int Row = 0;
  void AddRow(const QString& Caption, QWidget* Edit);
  // A hint in the edit column, followed by an 8-pixel gap.
  void AddHint(QLabel* Hint);
};
TFormGrid BuildFormGrid(const TDialogFrame& Frame);

}  // namespace kelvara
