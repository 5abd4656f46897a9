// The dotted IPv4 address boxes of the administration tool: four boxes of three characters with
// "." between them, and the address rules of the filter dialogs (inet_addr parsing, comparison).
// A printable key typed where it becomes the third character of a box (the caret at position 2,
// or a selection that starts there) goes into that box and moves the focus on to the next box
// of the chain; a key typed over a selection replaces it. A typed "." moves on without being
// kept, so an address typed as a whole ("127.0.0.1") lands in its four boxes. A box never keeps
// a leading zero. A dotted address pasted into a box (keys, menu, middle button) fills the
// boxes: all four when it has four numbers, else from that box on. GUI thread only.
#pragma once

#include <QLineEdit>
#include <QString>
#include <QWidget>

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

namespace kelvara {

// inet_addr's reading of Text in network order; false when it refuses the text (which includes
// 255.255.255.255, the value of its failure).
bool ParseInetAddr(const QString& Text, uint32_t& NetworkOrder);
// The sign of A - B for the two addresses taken as unsigned host-order numbers.
int CompareIPAddresses(const QString& A, const QString& B);
// What the filter dialogs accept: an address inet_addr reads that the server also reads as a
// filter's address (four decimal numbers; inet_addr alone also takes hexadecimal and octal ones,
// which would make a filter that admits nobody).
bool IsFilterAddress(const QString& Text);

// Moves the focus along Fields: a key with a character code above 20 that becomes the third
// character of a box (typed at caret position 2, or over a selection that starts at 2) is put
// into that box, then the next box takes the focus (the last box keeps it). A "." is
// swallowed; it moves the focus on from a box the user has typed into, and does nothing in a
// box still empty or wholly selected (where the third digit of the box before has just moved
// the focus).
class TIPFieldAdvance : public QObject {
 public:
  TIPFieldAdvance(std::vector<QLineEdit*> Fields, QObject* parent);

 protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override;

 private:
  std::vector<QLineEdit*> fields_;
};

// One box: at most three characters, a number never with a leading zero. A pasted text that
// holds a "." goes to OnDottedPaste instead of into the box.
class TIPField : public QLineEdit {
 public:
  explicit TIPField(QWidget* parent);
  std::function<void(const QString&)> OnDottedPaste;

 protected:
  void keyPressEvent(QKeyEvent* Event) override;
  void mouseReleaseEvent(QMouseEvent* Event) override;
  void contextMenuEvent(QContextMenuEvent* Event) override;

 private:
  void PasteText(const QString& Text);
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
  // A dotted address pasted into box Index: up to four numbers of at most three digits, filling
  // the boxes from the first (four numbers) or from box Index on. Anything else changes nothing.
  void TakeDottedPaste(int Index, const QString& Text);

  std::array<TIPField*, 4> fields_{};
};

}  // namespace kelvara
