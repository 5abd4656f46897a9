// TListViewEx: the report-style list view of the programs. Accepts files dropped from the file
// manager (OnDropFiles, names in drop order, never shortened), reports the end of a column
// resize drag (OnColumnResized), can force its row height (ItemHeight) and greys its background
// while disabled. Owns the list of the last drop's names. GUI thread only.
#pragma once

#include <QStringList>
#include <QTreeWidget>

class QTreeView;

namespace kelvara {

class TListViewEx : public QTreeWidget {
  Q_OBJECT
 public:
  explicit TListViewEx(QWidget* parent = nullptr);

  bool AcceptFiles() const { return acceptFiles_; }
  void SetAcceptFiles(bool Value);
  // 0 = the style's own row height.
  int ItemHeight() const { return itemHeight_; }
  void SetItemHeight(int Value);
  // The names of the last drop (reused for every drop).
  const QStringList& DroppedFiles() const { return dropped_; }

 signals:
  void OnDropFiles(QObject* Sender, const QStringList& Files);
  void OnColumnResized();

 protected:
  void dragEnterEvent(QDragEnterEvent* e) override;
  void dragMoveEvent(QDragMoveEvent* e) override;
  void dropEvent(QDropEvent* e) override;
  void changeEvent(QEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  bool acceptFiles_ = false;
  int itemHeight_ = 0;
  QStringList dropped_;
  bool headerPressed_ = false;
  bool resizedDuringPress_ = false;
};

// The column of View that carries names takes the width its other columns leave, so the list
// shows long names as far as its window allows and needs no sideways scrolling while the other
// columns fit; it never gets less than Least nor than its heading needs (then the list scrolls).
// Follows the view's size and its other columns' widths; the column itself may still be dragged
// until the next change. The setting lives as long as View.
// With a Yielding column, that one gives up its width (down to what its heading needs) before
// the list scrolls, when Column is at its least and the other columns take the rest: a column
// of texts that elide (details, messages) gives way to columns shown whole, such as a date whose
// long form is wider on some days than on others. It gets its own width back as the room grows.
void GiveFreeWidthToColumn(QTreeView* View, int Column, int Least = 0, int Yielding = -1);

}  // namespace kelvara
