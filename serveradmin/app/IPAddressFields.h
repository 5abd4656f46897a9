// The dotted IPv4 address boxes of the administration tool: four boxes of three characters with
// "." between them, and the address rules of the filter dialogs (inet_addr parsing, comparison).
// A printable key typed while the caret stands at position 2 of a box goes into that box and
// moves the focus on to the next box of the chain; a typed "." moves on without being kept, so
// an address typed as a whole ("127.0.0.1") lands in its four boxes. GUI thread only.
#pragma once

#include <QLineEdit>
#include <QString>
#include <QWidget>

#include <array>
#include <cstdint>
#include <vector>

namespace kelvara {

// inet_addr's reading of Text in network order; false when it refuses the text (which includes
// 255.255.255.255, the value of its failure).
bool ParseInetAddr(const QString& Text, uint32_t& NetworkOrder);
// The sign of A - B for the two addresses taken as unsigned host-order numbers.
int CompareIPAddresses(const QString& A, const QString& B);

// Moves the focus along Fields: a key with a character code above 20 typed at caret position 2
// of a box is put into that box, then the next box takes the focus (the last box keeps it). A
// "." is swallowed; it moves the focus on from a box the user has typed into, and does nothing
// in a box still empty or wholly selected (where the third digit of the box before has just
// moved the focus).
class TIPFieldAdvance : public QObject {
 public:
  TIPFieldAdvance(std::vector<QLineEdit*> Fields, QObject* parent);

 protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override;

 private:
  std::vector<QLineEdit*> fields_;
};

class TIPAddressFields : public QWidget {
  Q_OBJECT
 public:
  explicit TIPAddressFields(QWidget* parent = nullptr);

  QLineEdit* Field(int Index) const { return fields_[static_cast<size_t>(Index)]; }
  // The four texts joined with ".".
  QString Address() const;
  // The four bytes of the address in decimal; throws std::runtime_error
  // "\"<text>\" is not a valid IP address" when inet_addr refuses it.
  void SetAddress(const QString& Text);
  void Clear();

 signals:
  void Changed();

 private:
  std::array<QLineEdit*, 4> fields_{};
};

}  // namespace kelvara
