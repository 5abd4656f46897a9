/*
 * Builds the About dialog and fills it at construction. Each value row starts as "unknown" and is
 * replaced only by a non-empty result from the probes below. Versions come from FileVersionText on
 * the client program itself, the resource library and kvbschedule, each looked up first in the
 * installation folder and then elsewhere. The link label opens the web address through UrlOpener,
 * a replaceable function object.
 */
#include "client/app/u_about.h"

#include <QDesktopServices>
#include <QFormLayout>
#include <QMouseEvent>
#include <QUrl>
#include <QVBoxLayout>

#include <pwd.h>
#include <unistd.h>

#include "client/app/common/DialogFrame.h"
#include "client/app/common/ModalResult.h"
#include "code/KelvaraUtil.h"
#include "code/Tools.h"
#include "controls/ElidedLabel.h"
#include "platform/ProgramPaths.h"
#include "resources/ResourceLibrary.h"
#include "sysinfo/ProbeCpu40.h"
#include "sysinfo/uKWX_OSversion.h"

namespace kelvara {

std::string GetCurrentUserName() {
  // Looks up the effective user id; a missing entry or name gives an empty string, which leaves
  // the row at "unknown".
  const passwd* user = ::getpwuid(::geteuid());
  return user && user->pw_name ? std::string(user->pw_name) : std::string();
}

std::string FileVersionText(const std::string& FileName) {
  uint64_t version = 0;
  if (!GetFileVersionA(FileName, version)) return {};
  return "v" + std::to_string(version >> 48) + "." + std::to_string((version >> 32) & 0xFFFF) +
         "." + std::to_string((version >> 16) & 0xFFFF) + "." + std::to_string(version & 0xFFFF);
}

std::function<void(const QString&)>& UrlOpener() {
  // A function-local static returned by reference, so assigning to UrlOpener() replaces the opener
  // for every later click in the process.
  static std::function<void(const QString&)> opener = [](const QString& Address) {
    QDesktopServices::openUrl(QUrl(Address));
  };
  return opener;
}

TLinkLabel::TLinkLabel(const QString& Text, QWidget* Parent) : QLabel(Parent) {
  setTextFormat(Qt::PlainText);
  setText(Text);
  setCursor(Qt::PointingHandCursor);
  QFont font = this->font();
  font.setUnderline(true);
  setFont(font);
  SetTextColour(this, QColor(0x1F, 0x4E, 0xC0));
}

void TLinkLabel::mouseReleaseEvent(QMouseEvent* Event) {
  // Fires only when the left button is released inside the label, so pressing on the link and
  // dragging away does not open it.
  if (Event->button() == Qt::LeftButton && rect().contains(Event->position().toPoint())) emit clicked();
  QLabel::mouseReleaseEvent(Event);
}

void TLinkLabel::mouseDoubleClickEvent(QMouseEvent* Event) {
  if (Event->button() == Qt::LeftButton) emit clicked();
  QLabel::mouseDoubleClickEvent(Event);
}

TAboutForm::TAboutForm(QWidget* Owner) : TKelvaraForm(Owner) {
  setWindowTitle(QStringLiteral("About..."));
  const TDialogFrame frame = BuildDialogFrame(this, QStringLiteral("KelvaraBackup Client"));
  auto* body = new QVBoxLayout(frame.Body);
  body->setContentsMargins(20, 14, 20, 12);
  QLabel* heading = PlainLabel(QStringLiteral("System Information"), frame.Body);
  QFont bold = heading->font();
  bold.setBold(true);
  heading->setFont(bold);
  body->addWidget(heading);
  auto* form = new QFormLayout;
  form->setHorizontalSpacing(16);
  form->setVerticalSpacing(6);
  body->addLayout(form);
  // A value longer than the box (a deep installation folder, a long user name) is elided, whole
  // in its tooltip; a path keeps its start and its end.
  auto value = [&](const char* caption, Qt::TextElideMode mode = Qt::ElideRight) {
    auto* label = new TElidedLabel(frame.Body);
    label->setText(QStringLiteral("unknown"));
    label->SetElideMode(mode);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setMinimumWidth(320);
    form->addRow(PlainLabel(QString::fromLatin1(caption), frame.Body), label);
    return label;
  };
  ClientVersionLabel = value("Client Program Version");
  ResourceVersionLabel = value("Resource Library Version");
  SchedulerVersionLabel = value("Scheduler Program Version");
  InstallDirLabel = value("Installation Directory", Qt::ElideMiddle);
  OperatingSystemLabel = value("Operating System");
  ProcessorLabel = value("Processor");
  CurrentUserLabel = value("Current User");
  body->addSpacing(8);
  LinkLabel = new TLinkLabel(QString::fromLatin1(kKelvaraWebAddress), frame.Body);
  body->addWidget(LinkLabel);
  connect(LinkLabel, &TLinkLabel::clicked, this,
          [] { UrlOpener()(QString::fromLatin1(kKelvaraWebAddress)); });
  AddFooterButton(frame, QStringLiteral("&Close"), mrOK, true, true);
  Localize();

  auto show = [](QLabel* label, const std::string& text) {
    if (!text.empty()) label->setText(QString::fromStdString(text));
  };
  // The recorded installation folder, else the folder the client programs run from (a build
  // folder, a copy by hand): the scheduler stands beside the client there as well.
  std::string installDir = GetProductInstallDir();
  // Given a trailing separator because the names below are appended directly, as in installDir +
  // "kvbschedule".
  if (installDir.empty()) installDir = IncludeTrailingBackslashA(platform::ClientProgramHome().string());
  show(InstallDirLabel, installDir);
  show(ClientVersionLabel, FileVersionText(platform::ProgramFile().string()));
  std::string resourceLibrary = installDir + kResourceLibraryName;
  if (!FileExistsA(resourceLibrary)) {
    // Not installed there: the library the program loaded by the normal search.
    resourceLibrary = ResourceLibrary() ? ResourceLibrary()->Path() : std::string(kResourceLibraryName);
  }
  show(ResourceVersionLabel, FileVersionText(resourceLibrary));
  std::string scheduler = installDir + "kvbschedule";
  // The fallback is the folder of the running program file, not ClientProgramHome.
  if (!FileExistsA(scheduler)) scheduler = (platform::ProgramFile().parent_path() / "kvbschedule").string();
  show(SchedulerVersionLabel, FileVersionText(scheduler));
  // Detection runs only while OSProductText is still empty, so a result detected earlier in the
  // run is reused.
  if (OSProductText.empty()) DetectOSVersion();
  show(OperatingSystemLabel, OSVersionDisplayText());
  show(ProcessorLabel, ProcessorDisplayText());
  show(CurrentUserLabel, GetCurrentUserName());
}

}  // namespace kelvara
