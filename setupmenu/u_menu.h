// The setup menu: a small frameless window with three picture buttons, one per installer
// package (server, client, client service). A button writes its package into a private folder,
// hides the menu while the installer runner installs it (the real one in a terminal window the
// user sees: TerminalInstaller.h), shows the menu again and removes the folder. The runner is
// given to the form, so the form never decides how a package is installed. GUI thread only.
#pragma once

#include <QImage>
#include <QPoint>
#include <QWidget>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "setupmenu/TerminalInstaller.h"

class QLabel;

namespace kelvara {

class TGraphicButton;

// The package carried under a resource name (SERVERINSTALL, CLIENTINSTALL, CLIENTINSTALLSVC),
// looked up without regard to case; none for an unknown name.
std::optional<std::span<const unsigned char>> FindInstallerResource(const std::string& name);

// A bitmap of the menu by its number (1001 .. 1010); a null image for another number.
QImage SetupBitmap(int id);

enum class TMenuHitTest { Client, Caption, Close };

class TKvbSetupMenuForm : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kClientWidth = 552;
  static constexpr int kClientHeight = 401;

  explicit TKvbSetupMenuForm(IInstallerRunner& runner, QWidget* parent = nullptr);

  // Where a point of the client area lies: the top 20 pixel rows are the caption, their part
  // right of width - 20 the close box; everything else is client area.
  static TMenuHitTest WMNCHitTest(QPoint client, int clientWidth);

  // Writes the named package into a private folder, runs it and removes the folder again.
  // Throws std::runtime_error for a missing resource, an unwritable temporary folder or a
  // failed start; a failed or interrupted installation is shown in a message box.
  void RunInstaller(const std::string& ResourceName);

  TGraphicButton* GraphicButton1() const { return button1_; }
  TGraphicButton* GraphicButton2() const { return button2_; }
  TGraphicButton* GraphicButton3() const { return button3_; }

 public slots:
  void GraphicButton1Click();
  void GraphicButton2Click();
  void GraphicButton3Click();

 protected:
  void paintEvent(QPaintEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;

 private:
  void RunAndReport(const std::string& ResourceName);
  QLabel* Picture(int id, int x, int y);
  TGraphicButton* Button(int normal, int highlight, int x, int y);

  IInstallerRunner& runner_;
  TGraphicButton* button1_ = nullptr;
  TGraphicButton* button2_ = nullptr;
  TGraphicButton* button3_ = nullptr;
};

}  // namespace kelvara
