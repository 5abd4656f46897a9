// The account type box the account dialogs share: "Limited User", "Normal User" (preselected)
// and "Power User" (entries 0 to 2 for the types 1 to 3) with three rows beside it that show
// what the chosen type may do. The widgets belong to the parent given. GUI thread only.
#pragma once

#include <QString>

class QComboBox;
class QGridLayout;
class QLabel;
class QWidget;

namespace kelvara {

class TAccountTypeBox {
 public:
  // Builds the box and its rows into Grid from row Row on (caption column 0, value column 1).
  TAccountTypeBox(QWidget* Parent, QGridLayout* Grid, int Row);
  TAccountTypeBox(const TAccountTypeBox&) = delete;
  TAccountTypeBox& operator=(const TAccountTypeBox&) = delete;

  QComboBox* ComboBox1 = nullptr;
  QLabel* RightValues[3] = {};
  // Every widget of the box, for hiding the whole panel.
  QWidget* Widgets[8] = {};

  // Sets the rights rows after a choice (the dialogs' ComboBox1Select).
  void ComboBox1Select();
  // 1, 2 or 3 for the chosen entry; 0 without one.
  int GetAccountType() const;
  // Types 1 to 3 select entries 0 to 2; any other value selects nothing.
  void SelectAccountType(int Type);
  void SetVisible(bool Visible);
};

}  // namespace kelvara
