/*
 * Wraps QSystemTrayIcon: the real icon exists only under a QGuiApplication, and without it each
 * call that touches the icon does nothing, while visible_ still keeps the requested visibility.
 */
#include "scheduler/TrayIcon.h"

#include <QGuiApplication>
#include <QSystemTrayIcon>

namespace kelvara {

TSystemTrayIcon::TSystemTrayIcon() {
  // Made whether or not a notification area exists now: on X11 the icon watches the tray
  // selection and docks itself whenever a notification area appears later.
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return;
  icon_ = std::make_unique<QSystemTrayIcon>();
  QObject::connect(icon_.get(), &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason r) {
    // Only a double click reaches OnActivate, and only while ActivationEnabled is set and a
    // handler is assigned.
    if (r == QSystemTrayIcon::DoubleClick && ActivationEnabled && OnActivate) OnActivate();
  });
}

TSystemTrayIcon::~TSystemTrayIcon() = default;

void TSystemTrayIcon::SetVisible(bool Visible) {
  visible_ = Visible;
  if (icon_) icon_->setVisible(Visible);
}

bool TSystemTrayIcon::CanShow() const {
  // Availability is asked at each call, not cached.
  return visible_ && icon_ && QSystemTrayIcon::isSystemTrayAvailable();
}

void TSystemTrayIcon::SetIcon(const QIcon& Icon) {
  if (icon_) icon_->setIcon(Icon);
}

void TSystemTrayIcon::SetHint(const QString& Hint) {
  if (icon_) icon_->setToolTip(Hint);
}

void TSystemTrayIcon::ShowBalloon(const QString& Title, const QString& Text, bool Error, int TimeoutMs) {
  if (icon_)
    icon_->showMessage(Title, Text, Error ? QSystemTrayIcon::Critical : QSystemTrayIcon::Information,
                       TimeoutMs);
}

void TSystemTrayIcon::ClearBalloon() {
  // Clears by showing an empty, icon-less message that times out after 1 ms.
  if (icon_) icon_->showMessage(QString(), QString(), QSystemTrayIcon::NoIcon, 1);
}

void TSystemTrayIcon::SetMenu(QMenu* Menu) {
  if (icon_) icon_->setContextMenu(Menu);
}

}  // namespace kelvara
