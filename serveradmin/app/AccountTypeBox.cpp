/*
 * Builds the shared account type panel: a combo box with three entries and, below it, three rows
 * that say Yes or No for each right of the chosen entry. Each change of the combo box runs
 * ComboBox1Select, which reads the rights from the kRights table. GetAccountType and
 * SelectAccountType convert between combo entries 0 to 2 and account types 1 to 3. Every widget it
 * creates is also kept in Widgets, so SetVisible can hide or show the whole panel in one step.
 */
#include "serveradmin/app/AccountTypeBox.h"

#include <QComboBox>
#include <QGridLayout>
#include <QLabel>

#include "client/app/common/DialogFrame.h"

namespace kelvara {

namespace {

constexpr const char* kRightCaptions[3] = {"Allow Backup Creation", "Allow Restore Operations",
                                           "Allow Backup Deletion"};
// Per entry: creation, restore, deletion.
constexpr bool kRights[3][3] = {{true, false, false}, {true, true, false}, {true, true, true}};

}  // namespace

TAccountTypeBox::TAccountTypeBox(QWidget* Parent, QGridLayout* Grid, int Row) {
  QLabel* caption = PlainLabel(QStringLiteral("Account Type"), Parent);
  ComboBox1 = new QComboBox(Parent);
  ComboBox1->addItems({QStringLiteral("Limited User"), QStringLiteral("Normal User"),
                       QStringLiteral("Power User")});
  ComboBox1->setCurrentIndex(1);
  Grid->addWidget(caption, Row, 0);
  Grid->addWidget(ComboBox1, Row, 1);
  Widgets[0] = caption;
  Widgets[1] = ComboBox1;
  // Widgets[0] and [1] are the caption and combo box; each right then takes two slots, so right i
  // is at 2+2i and 3+2i, filling all eight slots.
  for (int i = 0; i < 3; ++i) {
    QLabel* name = PlainLabel(QString::fromLatin1(kRightCaptions[i]), Parent);
    SetTextColour(name, QColor(0x55, 0x55, 0x55));
    RightValues[i] = PlainLabel(QString(), Parent);
    Grid->addWidget(name, Row + 1 + i, 0);
    Grid->addWidget(RightValues[i], Row + 1 + i, 1);
    Widgets[2 + 2 * i] = name;
    Widgets[3 + 2 * i] = RightValues[i];
  }
  QObject::connect(ComboBox1, QOverload<int>::of(&QComboBox::currentIndexChanged), ComboBox1,
                   [this] { ComboBox1Select(); });
  // The preselection above was made before the signal was connected, so this call fills the rights
  // rows for the first time.
  ComboBox1Select();
}

void TAccountTypeBox::ComboBox1Select() {
  const int entry = ComboBox1->currentIndex();
  for (int i = 0; i < 3; ++i) {
    // Any index outside 0 to 2 counts as no right; with no entry (index -1) every row is left
    // blank rather than "No".
    const bool allowed = entry >= 0 && entry < 3 && kRights[entry][i];
    RightValues[i]->setText(entry < 0 ? QString()
                                      : allowed ? QStringLiteral("Yes") : QStringLiteral("No"));
  }
}

int TAccountTypeBox::GetAccountType() const {
  const int entry = ComboBox1->currentIndex();
  return entry >= 0 && entry < 3 ? entry + 1 : 0;
}

void TAccountTypeBox::SelectAccountType(int Type) {
  ComboBox1->setCurrentIndex(Type >= 1 && Type <= 3 ? Type - 1 : -1);
  // Called directly because setting the index that is already current emits no
  // currentIndexChanged, which would leave the rows unchanged.
  ComboBox1Select();
}

void TAccountTypeBox::SetVisible(bool Visible) {
  for (QWidget* w : Widgets) w->setVisible(Visible);
}

}  // namespace kelvara
