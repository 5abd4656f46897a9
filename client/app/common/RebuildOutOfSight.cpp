#include "client/app/common/RebuildOutOfSight.h"

#include <QApplication>
#include <QGuiApplication>
#include <QWidget>
#include <QWindow>

namespace kelvara {

void RebuildOutOfSight(QWidget* Window, const std::function<void()>& Rebuild) {
  const bool active = Window->isActiveWindow();
  Window->hide();
  Rebuild();
  Window->show();
  if (!active) return;
  // Without a window manager nobody gives the focus back.
  Window->activateWindow();
  // With one, it came back unnoticed: Qt's focus window is still this one.
  const QWindow* handle = Window->windowHandle();
  if (handle == nullptr || QGuiApplication::focusWindow() != handle || QApplication::activeWindow() == Window) return;
  // Deprecated from Qt 6.5 on; nothing else tells QApplication of a focus it already has.
  QT_WARNING_PUSH
  QT_WARNING_DISABLE_DEPRECATED
  QApplication::setActiveWindow(Window);
  QT_WARNING_POP
}

}  // namespace kelvara
