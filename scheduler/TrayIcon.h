// The scheduler's notification-area icon as a small interface, so tests put a recorder in its
// place: visibility, picture, hint, balloons, the menu and the activation (a double click) that
// opens the backup client. TSystemTrayIcon is the real one on QSystemTrayIcon: while no
// notification area exists it keeps its state and shows nothing, and it appears as soon as one
// does, at any time (a panel that starts after the scheduler). GUI thread only.
#pragma once

#include <QIcon>
#include <QString>

#include <functional>
#include <memory>

class QMenu;
class QSystemTrayIcon;

namespace kelvara {

class ITrayIcon {
 public:
  virtual ~ITrayIcon() = default;
  virtual void SetVisible(bool Visible) = 0;
  virtual bool IsVisible() const = 0;
  // Whether the icon is on screen now: visible and a notification area holds it. Balloons
  // need it.
  virtual bool CanShow() const = 0;
  virtual void SetIcon(const QIcon& Icon) = 0;
  virtual void SetHint(const QString& Hint) = 0;
  virtual void ShowBalloon(const QString& Title, const QString& Text, bool Error, int TimeoutMs) = 0;
  virtual void ClearBalloon() = 0;
  // Null: the icon has no menu.
  virtual void SetMenu(QMenu* Menu) = 0;
  // The double click; the owner switches it off while the shutdown question is shown.
  std::function<void()> OnActivate;
  bool ActivationEnabled = true;
};

class TSystemTrayIcon : public ITrayIcon {
 public:
  TSystemTrayIcon();
  ~TSystemTrayIcon() override;
  void SetVisible(bool Visible) override;
  bool IsVisible() const override { return visible_; }
  bool CanShow() const override;
  void SetIcon(const QIcon& Icon) override;
  void SetHint(const QString& Hint) override;
  void ShowBalloon(const QString& Title, const QString& Text, bool Error, int TimeoutMs) override;
  void ClearBalloon() override;
  void SetMenu(QMenu* Menu) override;

 private:
  std::unique_ptr<QSystemTrayIcon> icon_;  // null without a GUI application
  bool visible_ = false;
};

}  // namespace kelvara
