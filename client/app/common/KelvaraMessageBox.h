// KelvaraMessageBox: the one message box of every program. Shows Text (plain text, never
// markup) under Caption with the given buttons and icon, modally over Owner (else the active
// window), and returns the modal result of the button pressed (mrOK ... mrNo); a box closed
// without an answer gives mrCancel. DefaultButton is a modal result among Buttons (mrNone: the
// first button). With the environment variable KELVARA_MSGBOX_LOG set to a file name no box is
// shown: caption, a tab, the text and a newline are appended to that file and the default button
// is the answer, so tests of a real program see its boxes. Details, when not empty, are a longer
// text behind the box's "Show Details..." button, in a field that scrolls (the log gets them
// after the text, a blank line between). GUI thread only.
#pragma once

#include <QString>

#include "client/app/common/ModalResult.h"

class QWidget;

namespace kelvara {

enum class TMessageBoxButtons { OK, OKCancel, YesNo, YesNoCancel, RetryCancel, AbortRetryIgnore };
enum class TMessageBoxIcon { None, Information, Warning, Error, Question };

inline constexpr char kMessageBoxLogVariable[] = "KELVARA_MSGBOX_LOG";

int KelvaraMessageBox(const QString& Text, const QString& Caption,
                      TMessageBoxButtons Buttons = TMessageBoxButtons::OK,
                      int DefaultButton = mrNone, TMessageBoxIcon Icon = TMessageBoxIcon::None,
                      QWidget* Owner = nullptr, const QString& Details = QString());

// The usual error box: OK only, error icon.
void ShowErrorBox(const QString& Text, const QString& Caption = QStringLiteral("Error"),
                  QWidget* Owner = nullptr);

}  // namespace kelvara
