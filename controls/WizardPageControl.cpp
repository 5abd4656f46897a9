#include "controls/WizardPageControl.h"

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
  for (int i = 0; i < count(); ++i) setTabVisible(i, false);
  tabBar()->hide();
  if (count() > 0) setCurrentIndex(0);
}

}  // namespace kelvara
