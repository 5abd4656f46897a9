// The marker of a widget that may show its text cut short: a full path in a deliberately narrow
// field, where the start or end of the path is enough, or a label that elides its value. The
// layout check of the GUI tests lets a widget so marked show less than its text when its tooltip
// holds the whole text; every other label, button and edit must show its whole text.
// TWholeTextItem is the row of a list or tree whose cells may be narrower than their texts: the
// tooltip of each cell is its whole text.
#pragma once

#include <QLineEdit>
#include <QTreeWidgetItem>
#include <QWidget>

namespace kelvara {

inline constexpr char kTextMayBeCutProperty[] = "kvbTextMayBeCut";

inline void SetTextMayBeCut(QWidget* W) { W->setProperty(kTextMayBeCutProperty, true); }

// A line edit so marked: its tooltip follows its text.
inline void SetTextMayBeCut(QLineEdit* E) {
  SetTextMayBeCut(static_cast<QWidget*>(E));
  E->setToolTip(E->text());
  QObject::connect(E, &QLineEdit::textChanged, E, &QWidget::setToolTip);
}

class TWholeTextItem : public QTreeWidgetItem {
 public:
  using QTreeWidgetItem::QTreeWidgetItem;

  QVariant data(int Column, int Role) const override {
    if (Role == Qt::ToolTipRole) {
      const QVariant own = QTreeWidgetItem::data(Column, Role);
      if (own.isValid()) return own;
      const QString whole = text(Column);
      return whole.isEmpty() ? QVariant() : QVariant(whole);
    }
    return QTreeWidgetItem::data(Column, Role);
  }
};

}  // namespace kelvara
