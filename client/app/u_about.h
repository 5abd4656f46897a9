// TAboutForm ("About..."): the versions of the client program, the resource library and the
// scheduler, the installation folder, the operating system, the processor and the current user,
// and a link to our web site. Fills itself at creation; the caller only shows it. The link goes
// through the replaceable UrlOpener. GUI thread only.
#pragma once

#include <QLabel>
#include <QString>

#include <cstdint>
#include <functional>
#include <string>

#include "controls/KelvaraForm.h"

namespace kelvara {

inline constexpr char kKelvaraWebAddress[] = "https://www.kelvarabackup.example/";

// The login name of the current user, as the system knows it (no host or domain in front);
// empty when it cannot be read.
std::string GetCurrentUserName();

// "v" and the four numbers of a file's version; empty when the file has none.
std::string FileVersionText(const std::string& FileName);

// Opens a web address (by default in the desktop's browser).
std::function<void(const QString&)>& UrlOpener();

// A label that reacts to a click or double click.
class TLinkLabel : public QLabel {
  Q_OBJECT
 public:
  explicit TLinkLabel(const QString& Text, QWidget* Parent = nullptr);

 signals:
  void clicked();

 protected:
  void mouseReleaseEvent(QMouseEvent* Event) override;
  void mouseDoubleClickEvent(QMouseEvent* Event) override;
};

class TAboutForm : public TKelvaraForm {
  Q_OBJECT
 public:
  explicit TAboutForm(QWidget* Owner = nullptr);

  QLabel* ClientVersionLabel;
  QLabel* ResourceVersionLabel;
  QLabel* SchedulerVersionLabel;
  QLabel* InstallDirLabel;
  QLabel* OperatingSystemLabel;
  QLabel* ProcessorLabel;
  QLabel* CurrentUserLabel;
  TLinkLabel* LinkLabel;
};

}  // namespace kelvara
