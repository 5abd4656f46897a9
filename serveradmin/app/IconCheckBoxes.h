// The check boxes of the administration windows' settings pages that carry an icon before them
// (the local window's Settings and Reporting pages, the remote window's Settings page): each
// box sits in a row with its 16 x 16 icon, which is picture Icon of the ticked strip while the
// box is ticked and of the unticked strip while not. The object owns only the pairing; the
// widgets belong to their parent. GUI thread only.
#pragma once

#include <QBoxLayout>
#include <QCheckBox>
#include <QObject>
#include <QString>
#include <QWidget>

#include <utility>
#include <vector>

namespace kelvara {

class TAlphaIconImage;
class TAlphaIconProvider;

class TIconCheckBoxes : public QObject {
 public:
  explicit TIconCheckBoxes(QObject* Parent);

  // A check box with its icon (index Icon of the strips) in a new row of Layout.
  QCheckBox* Add(QWidget* Parent, QBoxLayout* Layout, const QString& Caption, int Icon);
  // The strips: Ticked while a box is ticked, else Unticked; the icons follow at once.
  void SetIconProviders(TAlphaIconProvider* Ticked, TAlphaIconProvider* Unticked);
  // The icon beside Box; null for a box not made here.
  TAlphaIconImage* IconOf(const QCheckBox* Box) const;

 private:
  void Show(const QCheckBox* Box, TAlphaIconImage* Icon) const;

  std::vector<std::pair<QCheckBox*, TAlphaIconImage*>> boxes_;
  TAlphaIconProvider* ticked_ = nullptr;
  TAlphaIconProvider* unticked_ = nullptr;
};

}  // namespace kelvara
