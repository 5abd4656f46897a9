#include "client/app/common/ShowAgain.h"

#include <QApplication>
#include <QGuiApplication>
#include <QWidget>
#include <QWindow>

namespace kelvara {

void ShowAgain(QWidget* Window) {
  Window->show();
  const QWindow* handle = Window->windowHandle();
  if (handle == nullptr || QGuiApplication::focusWindow() != handle || QApplication::activeWindow() == Window) return;
  // Deprecated from Qt 6.5 on; nothing else tells QApplication of a focus it already has.
  QT_WARNING_PUSH
  QT_WARNING_DISABLE_DEPRECATED
  QApplication::setActiveWindow(Window);
  QT_WARNING_POP
}

}  // namespace kelvara
