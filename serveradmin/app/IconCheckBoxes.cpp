/*
 * Pairs each check box it makes with an icon in the same row and keeps the icon's strip in step
 * with the tick. Add builds the row and records the pair; both the toggled connection and
 * SetIconProviders go through Show, which picks ticked_ or unticked_ from the box's current state.
 */
#include "serveradmin/app/IconCheckBoxes.h"

#include <QHBoxLayout>

#include "controls/AlphaGraphics.h"

namespace kelvara {

TIconCheckBoxes::TIconCheckBoxes(QObject* Parent) : QObject(Parent) {}

QCheckBox* TIconCheckBoxes::Add(QWidget* Parent, QBoxLayout* Layout, const QString& Caption, int Icon) {
  auto* row = new QHBoxLayout;
  row->setSpacing(6);
  auto* icon = new TAlphaIconImage(Parent);
  icon->setFixedSize(16, 16);
  icon->SetImageIndex(Icon);
  auto* box = new QCheckBox(Caption, Parent);
  row->addWidget(icon);
  row->addWidget(box, 1);
  Layout->addLayout(row);
  boxes_.emplace_back(box, icon);
  connect(box, &QCheckBox::toggled, this, [this, box, icon] { Show(box, icon); });
  // Sets the first picture at once. Until SetIconProviders runs, both strips are null, so the icon
  // receives a null provider.
  Show(box, icon);
  return box;
}

void TIconCheckBoxes::SetIconProviders(TAlphaIconProvider* Ticked, TAlphaIconProvider* Unticked) {
  ticked_ = Ticked;
  unticked_ = Unticked;
  for (const auto& [box, icon] : boxes_) Show(box, icon);
}

TAlphaIconImage* TIconCheckBoxes::IconOf(const QCheckBox* Box) const {
  for (const auto& [box, icon] : boxes_)
    if (box == Box) return icon;
  return nullptr;
}

void TIconCheckBoxes::Show(const QCheckBox* Box, TAlphaIconImage* Icon) const {
  Icon->SetIconProvider(Box->isChecked() ? ticked_ : unticked_);
}

}  // namespace kelvara
