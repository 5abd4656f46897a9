#include "client/app/common/SlotGuard.h"

#include <exception>

#include "client/app/common/KelvaraMessageBox.h"

namespace kelvara {

bool RunShowingErrors(const std::function<void()>& Call, QWidget* Owner) {
  QString text;
  try {
    Call();
    return true;
  } catch (const std::exception& e) {
    text = QString::fromUtf8(e.what());
  } catch (...) {
    text = QStringLiteral("Unknown error.");
  }
  // Shown outside the handler: the box runs an event loop of its own.
  ShowErrorBox(text, QStringLiteral("Error"), Owner);
  return false;
}

}  // namespace kelvara
