/*
 * Builds the pieces the administration windows share: the top frame with its white header and tab
 * strip, a dialog's OK/Cancel row, and two messages about account names that are taken.
 * BuildAdminFrame returns pointers into a widget tree rooted at a new child of Window, so the
 * caller can add pages under the tabs and extra items in the header. AddDialogButtons wires only
 * Cancel and leaves OK for the caller. The message functions splice the name into fixed text.
 */
#include "serveradmin/app/AdminDialogSupport.h"

#include <QFont>
#include <QImage>
#include <QLabel>
#include <QPalette>
#include <QPixmap>

#include <map>
#include <memory>

#include "client/app/common/ModalResult.h"
#include "controls/AlphaGraphics.h"
#include "controls/tabbedheader.h"
#include "resources/ResourceLibrary.h"

namespace kelvara {

// Every widget made here hangs under Central, which is parented to Window, so all of them are
// freed with the window; the struct only holds the pointers.
TAdminFrame BuildAdminFrame(QWidget* Window, const QString& Subtitle) {
  TAdminFrame f;
  f.Central = new QWidget(Window);
  f.Layout = new QVBoxLayout(f.Central);
  f.Layout->setContentsMargins(0, 0, 0, 0);
  f.Layout->setSpacing(0);
  f.Header = new QWidget(f.Central);
  f.Header->setObjectName(QStringLiteral("HeaderPanel"));
  f.Header->setAutoFillBackground(true);
  // The white palette shows only because auto-fill is on; without it the header takes its parent's
  // background.
  QPalette white = f.Header->palette();
  white.setColor(QPalette::Window, Qt::white);
  f.Header->setPalette(white);
  f.Header->setFixedHeight(64);
  f.Row = new QHBoxLayout(f.Header);
  f.Row->setContentsMargins(12, 6, 12, 6);
  f.Texts = new QVBoxLayout;
  f.Texts->setSpacing(0);
  auto* title = new QLabel(QStringLiteral("KelvaraBackup Server"), f.Header);
  QFont big = title->font();
  big.setPointSize(14);
  big.setBold(true);
  title->setFont(big);
  auto* subtitle = new QLabel(Subtitle, f.Header);
  // Plain text keeps a subtitle that looks like markup from being rendered as rich text.
  subtitle->setTextFormat(Qt::PlainText);
  f.Texts->addWidget(title);
  f.Texts->addWidget(subtitle);
  f.Row->addLayout(f.Texts);
  f.Row->addStretch(1);
  auto* picture = new QLabel(f.Header);
  picture->setPixmap(QPixmap(QStringLiteral(":/kvbadmin/29")));
  f.Row->addWidget(picture);
  f.Layout->addWidget(f.Header);
  f.Tabs = new TTabbedHeader(f.Central);
  f.Tabs->setFixedHeight(30);
  f.Layout->addWidget(f.Tabs);
  return f;
}

QHBoxLayout* AddDialogButtons(QDialog* Dialog, QVBoxLayout* Layout, QPushButton*& OK,
                              QPushButton*& Cancel, const QString& OKText,
                              const QString& CancelText) {
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  OK = new QPushButton(OKText, Dialog);
  OK->setDefault(true);
  Cancel = new QPushButton(CancelText, Dialog);
  // With auto-default off, Cancel does not become the default when it takes focus, so Enter keeps
  // pressing OK.
  Cancel->setAutoDefault(false);
  OK->setMinimumWidth(80);
  Cancel->setMinimumWidth(80);
  row->addWidget(OK);
  row->addWidget(Cancel);
  Layout->addLayout(row);
  // Using Dialog as the context object drops this connection when the dialog is destroyed.
  QObject::connect(Cancel, &QPushButton::clicked, Dialog, [Dialog] { Dialog->done(mrCancel); });
  return row;
}

QString NameHeldByArchivesText(const QString& Name) {
  // The "\r\n\r\n" puts the way back on its own paragraph.
  return QStringLiteral("No account is named \"") + Name +
         QStringLiteral("\", but the storage folder still holds the archives of an earlier account "
                        "of that name, so the name is taken.\r\n\r\nTo give that account back "
                        "with its archives, stop the service and use \"Recover Account Names\" "
                        "on the Maintenance page; otherwise choose a different name.");
}

QString RemoteNameRefusedText(const QString& Name) {
  return QStringLiteral("The server refused the account name \"") + Name +
         QStringLiteral("\", which is not in its account list: either the server does not accept "
                        "it as an account name, or its storage still holds the archives of an "
                        "earlier account of that name.\r\n\r\nSuch an account is given back on "
                        "the server's machine: stop the service there and use \"Recover Account "
                        "Names\" on the Maintenance page of the local administration; otherwise "
                        "choose a different name.");
}

}  // namespace kelvara
