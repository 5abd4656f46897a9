#include "serveradmin/app/IPAddressFields.h"

#include <arpa/inet.h>

#include <QAction>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QRegularExpression>
#include <QValidator>

#include <algorithm>
#include <stdexcept>

#include "code/KelvaraTypes.h"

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

bool IsFilterAddress(const QString& Text) {
  uint32_t a = 0;
  return ParseInetAddr(Text, a) && TKelvaraIPFilter::ParseIPv4(Text.toStdString()).has_value();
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
  // A key typed over a selection replaces it: the new character lands where the selection
  // begins, not where the caret stands at its end.
  const int position = field->hasSelectedText() ? field->selectionStart() : field->cursorPosition();
  // Keys with Ctrl or Alt are commands (Ctrl+V pastes), not characters of the box.
  const bool command = key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
  if (!next || command || key->text().isEmpty() || key->text().at(0).unicode() <= 20 || position != 2)
    return false;
  // The character still belongs to this box; the next one takes the focus after it.
  static_cast<QObject*>(field)->event(Event);
  moveOn();
  return true;
}

namespace {

// Takes the leading zeros off a number as it is typed, pasted or set ("01" becomes "1", "00"
// becomes "0"): inet_addr would read such a box as an octal number, and the server refuses it.
class TNoLeadingZero : public QValidator {
 public:
  using QValidator::QValidator;
  State validate(QString& Input, int& Pos) const override {
    int zeros = 0;
    while (zeros + 1 < Input.size() && Input.at(zeros) == QLatin1Char('0') && Input.at(zeros + 1).isDigit()) ++zeros;
    if (zeros > 0) {
      Input.remove(0, zeros);
      Pos = std::max(0, Pos - zeros);
    }
    return Acceptable;
  }
};

}  // namespace

TIPField::TIPField(QWidget* parent) : QLineEdit(parent) {
  setMaxLength(3);
  setValidator(new TNoLeadingZero(this));
}

void TIPField::PasteText(const QString& Text) {
  if (Text.contains(QLatin1Char('.')) && OnDottedPaste) {
    OnDottedPaste(Text);
    return;
  }
  insert(Text);
}

void TIPField::keyPressEvent(QKeyEvent* Event) {
  if (Event == QKeySequence::Paste && !isReadOnly()) {
    PasteText(QGuiApplication::clipboard()->text());
    return;
  }
  QLineEdit::keyPressEvent(Event);
}

void TIPField::mouseReleaseEvent(QMouseEvent* Event) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (Event->button() == Qt::MiddleButton && clipboard->supportsSelection() && !isReadOnly()) {
    deselect();
    PasteText(clipboard->text(QClipboard::Selection));
    return;
  }
  QLineEdit::mouseReleaseEvent(Event);
}

void TIPField::contextMenuEvent(QContextMenuEvent* Event) {
  QMenu* menu = createStandardContextMenu();
  // The line edit's own "Paste", found by its text (the action has no name of its own).
  const QString pasteText = QCoreApplication::translate("QLineEdit", "&Paste");
  for (QAction* action : menu->actions()) {
    if (action->text().section(QLatin1Char('\t'), 0, 0) != pasteText) continue;
    disconnect(action, &QAction::triggered, this, &QLineEdit::paste);
    connect(action, &QAction::triggered, this, [this] { PasteText(QGuiApplication::clipboard()->text()); });
  }
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->popup(Event->globalPos());
}

TIPAddressFields::TIPAddressFields(QWidget* parent) : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(2);
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (i > 0) row->addWidget(new QLabel(QStringLiteral("."), this));
    fields_[i] = new TIPField(this);
    fields_[i]->setObjectName(QStringLiteral("IPEdit%1").arg(i + 1));
    fields_[i]->setFixedWidth(40);
    fields_[i]->setAlignment(Qt::AlignCenter);
    fields_[i]->OnDottedPaste = [this, i](const QString& Text) { TakeDottedPaste(static_cast<int>(i), Text); };
    row->addWidget(fields_[i]);
    connect(fields_[i], &QLineEdit::textChanged, this, &TIPAddressFields::Changed);
  }
  row->addStretch(1);
  new TIPFieldAdvance({fields_.begin(), fields_.end()}, this);
}

void TIPAddressFields::TakeDottedPaste(int Index, const QString& Text) {
  const QStringList parts = Text.trimmed().split(QLatin1Char('.'));
  static const QRegularExpression number(QStringLiteral("^[0-9]{1,3}$"));
  const int first = parts.size() == static_cast<int>(fields_.size()) ? 0 : Index;
  if (first + parts.size() > static_cast<int>(fields_.size())) return;
  for (const QString& part : parts)
    if (!number.match(part).hasMatch()) return;
  for (int k = 0; k < parts.size(); ++k) fields_[static_cast<size_t>(first + k)]->setText(parts[k]);
  TIPField* last = fields_[static_cast<size_t>(first + parts.size() - 1)];
  last->setFocus(Qt::OtherFocusReason);
  last->end(false);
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
