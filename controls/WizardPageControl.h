// TWizardPageControl: a page control whose tabs are hidden at run time, for wizard-style dialogs
// that move between pages by buttons only (no tab strip, no Ctrl+Tab). Programmatic page
// switches raise OnChange like a user's would. GUI thread only.
#pragma once

#include <QTabWidget>

namespace kelvara {

class TWizardPageControl : public QTabWidget {
  Q_OBJECT
 public:
  explicit TWizardPageControl(QWidget* parent = nullptr);

  int TabIndex() const { return currentIndex(); }
  // Switches the page and raises OnChange, even when the page stays the same.
  void SetTabIndex(int Value);
  // Hides the tabs and makes page 0 active: call once the pages are added.
  void Loaded();

 signals:
  void OnChange();

 protected:
  void keyPressEvent(QKeyEvent* e) override;
};

}  // namespace kelvara
