#include "controls/ListViewEx.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHeaderView>
#include <QMimeData>
#include <QMouseEvent>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTreeView>
#include <QUrl>

#include <algorithm>

namespace kelvara {

namespace {

bool HasLocalFiles(const QMimeData* data) {
  if (!data || !data->hasUrls()) return false;
  for (const QUrl& url : data->urls()) {
    if (url.isLocalFile()) return true;
  }
  return false;
}

// Gives every row the list's forced height when one is set.
class TRowHeightDelegate : public QStyledItemDelegate {
 public:
  explicit TRowHeightDelegate(TListViewEx* list) : QStyledItemDelegate(list), list_(list) {}
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QSize s = QStyledItemDelegate::sizeHint(option, index);
    if (list_->ItemHeight() != 0) s.setHeight(list_->ItemHeight());
    return s;
  }

 private:
  TListViewEx* list_;
};

// Keeps one column of a view as wide as the room the others leave; a yielding column gives way
// first when there is not room enough.
class TFreeWidthColumn : public QObject {
 public:
  TFreeWidthColumn(QTreeView* View, int Column, int Least, int Yielding)
      : QObject(View), view_(View), viewport_(View->viewport()), column_(Column), least_(Least),
        yielding_(Yielding) {
    View->header()->setStretchLastSection(false);
    if (yielding_ >= 0 && yielding_ < View->header()->count())
      yieldingWidth_ = View->header()->sectionSize(yielding_);
    viewport_->installEventFilter(this);
    connect(View->header(), &QHeaderView::sectionResized, this, [this](int Section, int, int Size) {
      if (applying_) return;
      // The width the program or the user gives the yielding column is the one it goes back to.
      if (Section == yielding_) yieldingWidth_ = Size;
      if (Section != column_) Apply();
    });
    connect(View->header(), &QHeaderView::sectionCountChanged, this, [this] { Apply(); });
    Apply();
  }

  // The viewport is compared as it was when the filter was set: while the view is destroyed,
  // its children's last events still pass here and the view must not be called then.
  bool eventFilter(QObject* Watched, QEvent* Event) override {
    if (Event->type() == QEvent::Resize && Watched == viewport_) Apply();
    return false;
  }

 private:
  void Apply() {
    QHeaderView* header = view_->header();
    if (applying_ || column_ >= header->count()) return;
    const bool yields = yielding_ >= 0 && yielding_ != column_ && yielding_ < header->count() &&
                        !header->isSectionHidden(yielding_);
    int others = 0;
    for (int i = 0; i < header->count(); ++i)
      if (i != column_ && (!yields || i != yielding_) && !header->isSectionHidden(i))
        others += header->sectionSize(i);
    const int room = view_->viewport()->width() - others;
    const int least = std::max(least_, header->sectionSizeHint(column_));
    int yieldingWidth = 0;
    if (yields) {
      const int yieldingLeast = std::min(yieldingWidth_, header->sectionSizeHint(yielding_));
      yieldingWidth = std::max(yieldingLeast, std::min(yieldingWidth_, room - least));
    }
    const int width = std::max(least, room - yieldingWidth);
    applying_ = true;
    if (yields && header->sectionSize(yielding_) != yieldingWidth)
      header->resizeSection(yielding_, yieldingWidth);
    if (header->sectionSize(column_) != width) header->resizeSection(column_, width);
    applying_ = false;
  }

  QTreeView* view_;
  QObject* viewport_;
  int column_;
  int least_;
  int yielding_;
  int yieldingWidth_ = 0;
  bool applying_ = false;
};

}  // namespace

void GiveFreeWidthToColumn(QTreeView* View, int Column, int Least, int Yielding) {
  new TFreeWidthColumn(View, Column, Least, Yielding);
}

TListViewEx::TListViewEx(QWidget* parent) : QTreeWidget(parent) {
  setRootIsDecorated(false);
  setItemDelegate(new TRowHeightDelegate(this));
  header()->viewport()->installEventFilter(this);
  connect(header(), &QHeaderView::sectionResized, this, [this] {
    if (headerPressed_) resizedDuringPress_ = true;
  });
  // Owner-drawn rows paint across column edges; a horizontal scroll repaints the whole list.
  connect(horizontalScrollBar(), &QScrollBar::valueChanged, viewport(),
          qOverload<>(&QWidget::update));
}

void TListViewEx::SetAcceptFiles(bool Value) {
  if (Value == acceptFiles_) return;
  acceptFiles_ = Value;
  setAcceptDrops(Value);
  viewport()->setAcceptDrops(Value);
}

void TListViewEx::SetItemHeight(int Value) {
  itemHeight_ = Value;
  // Makes the view measure its rows again.
  scheduleDelayedItemsLayout();
  doItemsLayout();
}

void TListViewEx::dragEnterEvent(QDragEnterEvent* e) {
  if (acceptFiles_ && HasLocalFiles(e->mimeData())) {
    e->acceptProposedAction();
    return;
  }
  QTreeWidget::dragEnterEvent(e);
}

void TListViewEx::dragMoveEvent(QDragMoveEvent* e) {
  if (acceptFiles_ && HasLocalFiles(e->mimeData())) {
    e->acceptProposedAction();
    return;
  }
  QTreeWidget::dragMoveEvent(e);
}

void TListViewEx::dropEvent(QDropEvent* e) {
  if (!acceptFiles_ || !HasLocalFiles(e->mimeData())) {
    QTreeWidget::dropEvent(e);
    return;
  }
  dropped_.clear();
  // Whole names, however long: a name is never cut to a fixed buffer.
  for (const QUrl& url : e->mimeData()->urls()) {
    if (url.isLocalFile()) dropped_.append(url.toLocalFile());
  }
  e->acceptProposedAction();
  emit OnDropFiles(this, dropped_);
}

bool TListViewEx::eventFilter(QObject* watched, QEvent* e) {
  if (watched == header()->viewport()) {
    if (e->type() == QEvent::MouseButtonPress) {
      headerPressed_ = true;
      resizedDuringPress_ = false;
    } else if (e->type() == QEvent::MouseButtonRelease && headerPressed_) {
      headerPressed_ = false;
      if (resizedDuringPress_) {
        resizedDuringPress_ = false;
        emit OnColumnResized();
      }
    }
  }
  return QTreeWidget::eventFilter(watched, e);
}

void TListViewEx::changeEvent(QEvent* e) {
  QTreeWidget::changeEvent(e);
  if (e->type() == QEvent::EnabledChange) {
    QPalette pal = palette();
    pal.setColor(QPalette::Base, isEnabled() ? QApplication::palette().color(QPalette::Base)
                                             : QApplication::palette().color(QPalette::Button));
    setPalette(pal);
  }
}

}  // namespace kelvara
