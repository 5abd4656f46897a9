// What the administration tool's windows, small dialogs and list views share: the frame of the
// local and the remote window, the OK/Cancel row of a dialog, and (from LocaleTime.h) the short
// time format.
// GUI thread only.
#pragma once

#include <QDialog>
#include <QHBoxLayout>
#include <QIcon>
#include <QPushButton>
#include <QString>
#include <QVBoxLayout>

#include "client/app/common/LocaleTime.h"

namespace kelvara {

class TTabbedHeader;

// The top of an administration window, on a new central widget of Window: the white header
// ("KelvaraBackup Server" over Subtitle, the program's picture at the right) and the tab
// strip under it. The window adds its pages and the rest to Layout.
struct TAdminFrame {
  QWidget* Central;
  QVBoxLayout* Layout;
  QWidget* Header;
  QVBoxLayout* Texts;  // the title's column, for more lines under it
  QHBoxLayout* Row;    // the header's row; more goes in before its last item, the picture
  TTabbedHeader* Tabs;
};
TAdminFrame BuildAdminFrame(QWidget* Window, const QString& Subtitle);

// Adds a right-aligned row with OK (default) and Cancel (ends the dialog with mrCancel) to
// Layout; the caller connects OK.
QHBoxLayout* AddDialogButtons(QDialog* Dialog, QVBoxLayout* Layout, QPushButton*& OK,
                              QPushButton*& Cancel, const QString& OKText = QStringLiteral("OK"),
                              const QString& CancelText = QStringLiteral("Cancel"));

// Why a new account cannot have Name when no account has it but the storage folder still holds
// an earlier account's archives under it, and how that account comes back.
QString NameHeldByArchivesText(const QString& Name);
// The remote tool's words for a name the server refused as taken that its account list does not
// show: the server's one answer also covers a name it does not accept.
QString RemoteNameRefusedText(const QString& Name);

}  // namespace kelvara
