#include "serveradmin/app/IPAddressFields.h"

#include <arpa/inet.h>

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>

#include <algorithm>
#include <stdexcept>

namespace kelvara {

bool ParseInetAddr(const QString& Text, uint32_t& NetworkOrder) {
  const QByteArray bytes = Text.toLatin1();
  const in_addr_t a = inet_addr(bytes.constData());
  if (a == INADDR_NONE) return false;
  NetworkOrder = a;
  return true;
}

int CompareIPAddresses(const QString& A, const QString& B) {
  uint32_t a = 0, b = 0;
  ParseInetAddr(A, a);
  ParseInetAddr(B, b);
  const uint32_t ha = ntohl(a), hb = ntohl(b);
  return ha < hb ? -1 : (ha > hb ? 1 : 0);
}

TIPFieldAdvance::TIPFieldAdvance(std::vector<QLineEdit*> Fields, QObject* parent)
    : QObject(parent), fields_(std::move(Fields)) {
  for (QLineEdit* f : fields_) f->installEventFilter(this);
}

bool TIPFieldAdvance::eventFilter(QObject* Watched, QEvent* Event) {
  if (Event->type() != QEvent::KeyPress) return false;
  auto* key = static_cast<QKeyEvent*>(Event);
  const auto at = std::find(fields_.begin(), fields_.end(), Watched);
  if (at == fields_.end()) return false;
  QLineEdit* field = *at;
  QLineEdit* next = at + 1 != fields_.end() ? *(at + 1) : nullptr;
  auto moveOn = [next] {
    next->setFocus(Qt::TabFocusReason);
    next->selectAll();
  };
  if (key->text() == QLatin1String(".")) {
    // A typed "." ends the number and is never kept: it moves on to the next box. In a box
    // that holds nothing typed yet (empty, or wholly selected as the third digit of the box
    // before left it) it only stands for that move, which has happened already.
    const bool untouched = field->text().isEmpty() || field->selectedText() == field->text();
    if (next && !untouched) moveOn();
    return true;
  }
  if (!next || key->text().isEmpty() || key->text().at(0).unicode() <= 20 ||
      field->cursorPosition() != 2)
    return false;
  // The character still belongs to this box; the next one takes the focus after it.
  static_cast<QObject*>(field)->event(Event);
  moveOn();
  return true;
}

TIPAddressFields::TIPAddressFields(QWidget* parent) : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(2);
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (i > 0) row->addWidget(new QLabel(QStringLiteral("."), this));
    fields_[i] = new QLineEdit(this);
    fields_[i]->setObjectName(QStringLiteral("IPEdit%1").arg(i + 1));
    fields_[i]->setMaxLength(3);
    fields_[i]->setFixedWidth(40);
    fields_[i]->setAlignment(Qt::AlignCenter);
    row->addWidget(fields_[i]);
    connect(fields_[i], &QLineEdit::textChanged, this, &TIPAddressFields::Changed);
  }
  row->addStretch(1);
  new TIPFieldAdvance({fields_.begin(), fields_.end()}, this);
}

QString TIPAddressFields::Address() const {
  QStringList parts;
  for (QLineEdit* f : fields_) parts << f->text();
  return parts.join(QLatin1Char('.'));
}

void TIPAddressFields::SetAddress(const QString& Text) {
  uint32_t a = 0;
  if (!ParseInetAddr(Text, a))
    throw std::runtime_error("\"" + Text.toStdString() + "\" is not a valid IP address");
  const auto* bytes = reinterpret_cast<const uint8_t*>(&a);  // network order: first byte first
  for (size_t i = 0; i < fields_.size(); ++i) fields_[i]->setText(QString::number(bytes[i]));
}

void TIPAddressFields::Clear() {
  for (QLineEdit* f : fields_) f->clear();
}

}  // namespace kelvara
