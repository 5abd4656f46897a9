/*
 * Lets the user pick a backup retention period as a count and a unit, and converts it to and from
 * a short text such as "30d". SetPeriod parses that text, selects the matching unit, sets the
 * count's bounds through UnitChange and fills the edit. GetPeriod reads the edit's position and
 * appends the unit's letter.
 */
#include "serveradmin/app/u_backupretention.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include <stdexcept>

#include "client/app/ArchiveDialogSupport.h"
#include "client/app/common/ModalResult.h"
#include "serveradmin/app/AdminDialogSupport.h"

namespace kelvara {

namespace {
// Letters in the same order as the unit combo box's items, so index 0 is days and 3 is years.
// SetPeriod looks a letter up here and GetPeriod appends one.
constexpr char kUnitLetters[] = "dwmy";
}

TRetPeriodSelectForm::TRetPeriodSelectForm(QWidget* Owner) : TKelvaraForm(Owner) {
  setWindowTitle(QStringLiteral("Retention Period"));
  QVBoxLayout* content = CreateBannerLayout(this, QStringLiteral("Retention Period"));
  auto* intro = new QLabel(
      QStringLiteral("Backups will become unavailable after the Backup Retention Period has expired."),
      this);
  intro->setWordWrap(true);
  content->addWidget(intro);
  auto* row = new QHBoxLayout;
  row->addWidget(new QLabel(QStringLiteral("Set Backup Retention Period to"), this));
  PeriodEdit = new TUpDownEdit(this);
  PeriodEdit->setObjectName(QStringLiteral("PeriodEdit"));
  PeriodEdit->setFixedSize(70, 25);
  PeriodEdit->SetMax(1000);
  PeriodEdit->SetMin(1);
  UnitCombobox = new QComboBox(this);
  UnitCombobox->addItems({QStringLiteral("Days"), QStringLiteral("Weeks"), QStringLiteral("Months"),
                          QStringLiteral("Years")});
  UnitCombobox->setCurrentIndex(0);
  row->addWidget(PeriodEdit);
  row->addWidget(UnitCombobox);
  row->addStretch(1);
  content->addLayout(row);
  auto* grace = new QLabel(QStringLiteral("The archives will be permanently deleted after an "
                                          "additional 30 day grace period."),
                           this);
  grace->setWordWrap(true);
  content->addWidget(grace);
  content->addWidget(
      new QLabel(QStringLiteral("Note: Expiry dates of existing archives will remain unchanged."), this));
  content->addStretch(1);
  AddDialogButtons(this, content, OKButton, CancelButton, QStringLiteral("&OK"),
                   QStringLiteral("&Cancel"));
  connect(OKButton, &QPushButton::clicked, this, [this] { done(mrOK); });
  // activated fires only when the user picks a unit, not on setCurrentIndex, so SetPeriod calls
  // UnitChange itself.
  connect(UnitCombobox, QOverload<int>::of(&QComboBox::activated), this, [this] { UnitChange(); });
  resize(440, 300);
  Localize();
}

void TRetPeriodSelectForm::UnitChange() {
  // Years allow at most 10, every other unit 1000. The minimum of 1 set in the constructor stays.
  PeriodEdit->SetMax(UnitCombobox->currentIndex() == 3 ? 10 : 1000);
}

void TRetPeriodSelectForm::SetPeriod(const QString& Text) {
  int digits = 0;
  while (digits < Text.size() && Text[digits].isDigit() && Text[digits].unicode() < 128) ++digits;
  const QString unit = Text.mid(digits, 255).toLower();
  // The rest must be exactly one letter, in any case. "12w" gives unit "w" and index 1, while "12"
  // or "12wk" give -1.
  const int index = unit.size() == 1 ? QString::fromLatin1(kUnitLetters).indexOf(unit[0]) : -1;
  bool ok = false;
  // A digit run too long for an int makes ok false, and that is rejected like a missing number or
  // unit.
  const int number = Text.left(digits).toInt(&ok);
  if (digits == 0 || !ok || index < 0)
    throw std::runtime_error("Invalid Expression for Retention Period!");
  UnitCombobox->setCurrentIndex(index);
  // Sets the unit's bounds before the number is written, because setCurrentIndex above does not
  // trigger the activated connection.
  UnitChange();
  PeriodEdit->setText(QString::number(number));
}

QString TRetPeriodSelectForm::GetPeriod() const {
  const QString number = QString::number(PeriodEdit->Position());
  const int index = UnitCombobox->currentIndex();
  // With no selection (-1) only the number is returned; otherwise a count of 7 with index 1 gives
  // "7w".
  if (index < 0) return number;
  return number + QLatin1Char(kUnitLetters[index]);
}

}  // namespace kelvara
