#include "controls/WizardPageControl.h"

#include <QKeyEvent>
#include <QTabBar>

namespace kelvara {

TWizardPageControl::TWizardPageControl(QWidget* parent) : QTabWidget(parent) {
  // No tab area and no frame: the pages take the whole control.
  setDocumentMode(true);
  tabBar()->hide();
}

void TWizardPageControl::SetTabIndex(int Value) {
  setCurrentIndex(Value);
  emit OnChange();
}

void TWizardPageControl::Loaded() {
  // Only the tab strip is hidden, never the tabs: hiding the current tab makes the tab bar pass
  // the selection on to another tab by itself, and the wizard could open on a later page.
  tabBar()->hide();
  if (count() > 0) setCurrentIndex(0);
}

void TWizardPageControl::keyPressEvent(QKeyEvent* e) {
  // The pages follow the wizard's buttons: the page control's own keys (Ctrl+Tab,
  // Ctrl+Shift+Tab, Ctrl+PageUp/PageDown) change nothing.
  const bool pageKey = e->key() == Qt::Key_Tab || e->key() == Qt::Key_Backtab ||
                       e->key() == Qt::Key_PageUp || e->key() == Qt::Key_PageDown;
  if (pageKey && (e->modifiers() & Qt::ControlModifier)) {
    e->ignore();
    return;
  }
  QTabWidget::keyPressEvent(e);
}

}  // namespace kelvara
