// What the administration tool's small dialogs and list views share: the OK/Cancel row of a
// dialog and the list pictures of the "smallicons" strip of the resource library. GUI thread
// only.
#pragma once

#include <QDialog>
#include <QHBoxLayout>
#include <QIcon>
#include <QPushButton>
#include <QString>
#include <QVBoxLayout>

namespace kelvara {

// Adds a right-aligned row with OK (default) and Cancel (ends the dialog with mrCancel) to
// Layout; the caller connects OK.
QHBoxLayout* AddDialogButtons(QDialog* Dialog, QVBoxLayout* Layout, QPushButton*& OK,
                              QPushButton*& Cancel, const QString& OKText = QStringLiteral("OK"),
                              const QString& CancelText = QStringLiteral("Cancel"));

// Picture Index of the list views of the window (16 x 16, on white); an empty icon without
// the resource library.
QIcon AdminListIcon(int Index);

}  // namespace kelvara
