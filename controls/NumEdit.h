// TNumEdit: an edit for non-negative whole numbers. Typing lets through digits (and the
// locale's decimal separator when AllowFloatValue) and control keys; a paste is taken only when
// the clipboard holds a non-negative whole number. Value reads and writes the text as a signed
// 64-bit number. GUI thread only.
#pragma once

#include <QLineEdit>

#include <cstdint>

namespace kelvara {

class TNumEdit : public QLineEdit {
  Q_OBJECT
 public:
  explicit TNumEdit(QWidget* parent = nullptr);

  // Raises EKelvaraException "'<text>' is not valid numeric value!" for a text that is not a
  // whole number in the 64-bit range (an empty text included).
  int64_t Value() const;
  void SetValue(int64_t Value);
  bool AllowFloatValue() const { return allowFloatValue_; }
  void SetAllowFloatValue(bool Value) { allowFloatValue_ = Value; }

 public slots:
  // Replaces the selection with the clipboard text when that is a whole number >= 0; else
  // nothing happens. Every paste path (keys, context menu) comes here.
  void Paste();

 protected:
  void keyPressEvent(QKeyEvent* e) override;
  void contextMenuEvent(QContextMenuEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void changeEvent(QEvent* e) override;

 private:
  bool allowFloatValue_ = false;
};

}  // namespace kelvara
