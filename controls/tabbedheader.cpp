/*
 * A tab strip whose item collection reports every change back to the header. Relayout recomputes
 * each tab rectangle from its caption width and marks the cached image stale. paintEvent rebuilds
 * that image only when it is stale or too small, then copies it to the screen. Selection is held
 * both in each item's selected_ flag and in the header's activePage_; SetSelected keeps the two in
 * step and emits OnTabChange.
 */
#include "controls/tabbedheader.h"

#include <QFontMetrics>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>

#include <algorithm>

#include "controls/ControlPaint.h"

namespace kelvara {

namespace {

// The right and bottom edges here are exclusive, unlike QRect::right() and bottom(); RightEdge and
// BottomEdge return the same exclusive edges.
QRect FromEdges(int l, int t, int r, int b) { return QRect(l, t, r - l, b - t); }
int RightEdge(const QRect& r) { return r.x() + r.width(); }
int BottomEdge(const QRect& r) { return r.y() + r.height(); }


}  // namespace

// ---- items ----

void TTabbedHeaderItem::Changed() {
  // An item without an owner changes without any relayout or repaint.
  if (owner_) owner_->Update();
}

void TTabbedHeaderItem::SetCaption(const QString& Value) {
  caption_ = Value;
  Changed();
}

void TTabbedHeaderItem::SetImageIndex(int Value) {
  imageIndex_ = Value;
  Changed();
}

// A linear search by identity; it returns -1 for an item that is in no list.
int TTabbedHeaderItem::Index() const {
  if (!owner_) return -1;
  const auto& v = owner_->items_;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i].get() == this) return static_cast<int>(i);
  }
  return -1;
}

void TTabbedHeaderItem::SetIndex(int Value) {
  const int cur = Index();
  if (cur < 0 || Value == cur) return;
  auto& v = owner_->items_;
  // Out-of-range targets are clamped: in a list of 3, SetIndex(7) moves the item to index 2, and
  // SetIndex(-4) moves it to index 0.
  Value = std::clamp(Value, 0, static_cast<int>(v.size()) - 1);
  // The unique_ptr is moved out first so the item stays alive between the erase and the insert.
  auto item = std::move(v[static_cast<size_t>(cur)]);
  v.erase(v.begin() + cur);
  v.insert(v.begin() + Value, std::move(item));
  Changed();
}

void TTabbedHeaderItem::SetSelected(bool Value) {
  if (Value == selected_) return;
  TTabbedHeader* header = owner_ ? owner_->Header() : nullptr;
  if (Value && owner_) {
    // Only one tab is selected; the others are cleared quietly.
    for (auto& item : owner_->items_) item->selected_ = false;
    // The value is written directly rather than through SetActivePage, which calls back into
    // SetSelected. Clearing a selection leaves activePage_ as it was.
    if (header) header->activePage_ = Index();
  }
  selected_ = Value;
  Changed();
  // The signal fires for any change of this flag, including a deselection.
  if (header) emit header->OnTabChange();
}

void TTabbedHeaderItem::Assign(const TTabbedHeaderItem& Source) {
  imageIndex_ = Source.imageIndex_;
  caption_ = Source.caption_;
  rect_ = Source.rect_;
  // The owner is not copied, so the item stays in its own list.
  selected_ = Source.selected_;
  Changed();
}

TTabbedHeaderItem* TTabbedHeaderItems::Add() {
  // The constructor is private, so make_unique cannot reach it; new works here through friend
  // access.
  items_.push_back(std::unique_ptr<TTabbedHeaderItem>(new TTabbedHeaderItem(this)));
  Update();
  return items_.back().get();
}

TTabbedHeaderItem* TTabbedHeaderItems::Add(const QString& Caption, int ImageIndex) {
  TTabbedHeaderItem* item = Add();
  // The fields are written directly, skipping a relayout per setter; the Update below lays the tab
  // out at its caption width.
  item->caption_ = Caption;
  item->imageIndex_ = ImageIndex;
  Update();
  return item;
}

void TTabbedHeaderItems::Delete(int Index) {
  if (Index < 0 || Index >= Count()) return;
  items_.erase(items_.begin() + Index);
  Update();
}

void TTabbedHeaderItems::Clear() {
  items_.clear();
  Update();
}

TTabbedHeaderItem* TTabbedHeaderItems::Items(int Index) const {
  if (Index < 0 || Index >= Count()) return nullptr;
  return items_[static_cast<size_t>(Index)].get();
}

void TTabbedHeaderItems::Assign(const TTabbedHeaderItems& Source) {
  // Copying from itself would clear the source before reading it, so that case returns at once.
  if (&Source == this) return;
  items_.clear();
  for (const auto& src : Source.items_) {
    // Each copy is owned by this list, not by Source's list.
    auto item = std::unique_ptr<TTabbedHeaderItem>(new TTabbedHeaderItem(this));
    item->imageIndex_ = src->imageIndex_;
    item->caption_ = src->caption_;
    item->rect_ = src->rect_;
    item->selected_ = src->selected_;
    items_.push_back(std::move(item));
  }
  Update();
}

void TTabbedHeaderItems::Update() {
  if (header_) header_->Relayout();
}

// ---- header ----

TTabbedHeader::TTabbedHeader(QWidget* parent)
    : QWidget(parent), headers_(std::make_unique<TTabbedHeaderItems>(this)) {
  // Every pixel is copied from the cached image, so Qt need not clear the background first.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setFocusPolicy(Qt::StrongFocus);
  tabGradient_.SetSteps(16);
  SetColor(Qt::white);
}

// Once this is set, Relayout returns at once for calls that reach it during teardown.
TTabbedHeader::~TTabbedHeader() { destroying_ = true; }

QFont TTabbedHeader::CaptionFont() const {
  QFont f = font();
  f.setPointSize(headerCaptionFontSize_);
  return f;
}

void TTabbedHeader::MarkStale() {
  stale_ = true;
  update();
}

void TTabbedHeader::Relayout() {
  if (destroying_) return;
  // Tabs are measured in the widget font, not in the larger caption font.
  const QFontMetrics fm(font());
  int x = indent_;
  const int clientHeight = height();
  for (int i = 0; i < headers_->Count(); ++i) {
    TTabbedHeaderItem* item = headers_->Items(i);
    // Room for an icon is kept whether or not a strip is set.
    const int w = fm.horizontalAdvance(item->caption_) + (item->imageIndex_ >= 0 ? 36 : 12);
    // Each tab spans the full client height, and the tabs follow one another from indent_ with no
    // gap.
    item->rect_ = FromEdges(x, 0, x + w, clientHeight);
    x += w;
  }
  MarkStale();
}

void TTabbedHeader::SetActivePage(int Value) {
  if (Value == activePage_) return;
  activePage_ = Value;
  // An index with no item still becomes activePage_, but no tab's selection changes.
  if (TTabbedHeaderItem* item = headers_->Items(Value)) item->SetSelected(true);
}

void TTabbedHeader::SelectTabByCaption(const QString& Text) {
  for (int i = 0; i < headers_->Count(); ++i) {
    // The match ignores case, and the first matching tab wins; if no tab matches, nothing changes.
    if (headers_->Items(i)->caption_.compare(Text, Qt::CaseInsensitive) == 0) {
      SetActivePage(i);
      return;
    }
  }
}

void TTabbedHeader::SetIndent(int Value) {
  // The caption decides the indent while there is one.
  if (!headerCaption_.isEmpty()) return;
  indent_ = Value;
  Relayout();
}

void TTabbedHeader::SetIcons(TAlphaIconProvider* Value) {
  icons_ = Value;
  MarkStale();
}

void TTabbedHeader::SetBorderColor(const QColor& Value) {
  borderColor_ = Value;
  MarkStale();
}

void TTabbedHeader::SetColor(const QColor& Value) {
  color_ = Value;
  tabGradient_.SetStartColor(palette().color(QPalette::Button));
  tabGradient_.SetEndColor(Value);
  MarkStale();
}

void TTabbedHeader::SetTabColor1(const QColor& Value) {
  tabGradient_.SetStartColor(Value);
  MarkStale();
}

void TTabbedHeader::SetTabColor2(const QColor& Value) {
  tabGradient_.SetEndColor(Value);
  MarkStale();
}

void TTabbedHeader::SetHeaderCaptionFontSize(int Value) {
  headerCaptionFontSize_ = Value;
  Relayout();
}

void TTabbedHeader::SetHeaderCaption(const QString& Value) {
  headerCaption_ = Value;
  // The indent is the caption width in the caption font plus 16: 8 pixels before the caption,
  // where PaintFace starts it, and 8 before the first tab.
  indent_ = QFontMetrics(CaptionFont()).horizontalAdvance(Value) + 16;
  Relayout();
}

void TTabbedHeader::Render() {
  ++renderCount_;
  stale_ = false;
  const int W = width();
  const int H = height();
  // The image only grows. After a shrink, the larger image is kept and paintEvent copies just the
  // visible part.
  if (render_.width() < W || render_.height() < H) {
    render_ = QImage(std::max(render_.width(), W), std::max(render_.height(), H),
                     QImage::Format_RGB32);
  }
  // A null image, as at zero width or height, skips painting.
  if (render_.isNull()) return;
  QPainter p(&render_);
  PaintFace(p);
}

void TTabbedHeader::PaintFace(QPainter& p) const {
  const int W = width();
  const int H = height();
  p.fillRect(QRect(0, 0, W, H), color_);
  p.setPen(borderColor_);
  p.drawLine(0, H - 1, W - 1, H - 1);

  p.setFont(CaptionFont());
  p.setPen(palette().color(QPalette::WindowText));
  // The header caption is drawn in the caption font between x=8 and indent_, centred vertically.
  p.drawText(FromEdges(8, 0, indent_, H), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
             headerCaption_);
  p.setFont(font());

  for (int i = 0; i < headers_->Count(); ++i) {
    const TTabbedHeaderItem* item = headers_->Items(i);
    QRect r = item->rect_;
    const int l = r.x(), t = r.y(), rr = RightEdge(r), b = BottomEdge(r);
    if (item->selected_) {
      // The gradient fills the whole tab, covering the bottom border line so the selected tab
      // opens into the area below.
      tabGradient_.Draw(p, r);
      // Left, top and right edges; each line stops short of its end point.
      p.setPen(borderColor_);
      // Example with l=0, t=0, rr=86 and b=30: the left edge runs up x=0, the top runs along y=0
      // to x=85, and the right edge runs down x=86.
      p.drawLine(l, b - 1, l, t);
      p.drawLine(l, t, rr - 1, t);
      p.drawLine(rr, t, rr, b - 1);
      // The shadow one pixel to the right is drawn only when the tab is at least 3 pixels tall.
      if (b - 2 >= t + 1) {
        p.setPen(BgrColor(0xC0C0C0));
        p.drawLine(rr + 1, t + 1, rr + 1, b - 2);
      }
      if (hasFocus()) DrawFocusRect(p, r.adjusted(2, 2, -2, -2));
    } else {
      p.setPen(borderColor_);
      // An unselected tab gets only a separator at its right edge, inset 4 pixels at the top and
      // bottom, and only when the tab is at least 9 pixels tall.
      if (b - 5 >= t + 4) p.drawLine(rr, t + 4, rr, b - 5);
    }
    if (item->imageIndex_ >= 0 && icons_) {
      TAlphaIconCollection& c = icons_->Collection();
      const int y = (t + b - c.IconHeight()) / 2;
      // The icon sits 6 pixels from the tab's left edge, centred vertically.
      c.DrawIcon(item->imageIndex_, p, QRect(l + 6, y, c.IconWidth(), c.IconHeight()));
      // The caption is then centred in the part of the tab to the right of one icon width.
      r.setLeft(l + c.IconWidth());
    }
    p.setPen(isEnabled() ? palette().color(QPalette::WindowText)
                         : palette().color(QPalette::Disabled, QPalette::WindowText));
    p.drawText(r, Qt::AlignCenter | Qt::TextSingleLine, item->caption_);
  }
}

void TTabbedHeader::paintEvent(QPaintEvent*) {
  // Only a stale or too small image is rebuilt; any other repaint copies the cached image.
  if (stale_ || render_.width() < width() || render_.height() < height()) Render();
  QPainter p(this);
  p.drawImage(QPoint(0, 0), render_, QRect(0, 0, width(), height()));
}

void TTabbedHeader::mousePressEvent(QMouseEvent* e) {
  QWidget::mousePressEvent(e);
  if (!isEnabled()) return;
  if (!hasFocus()) setFocus(Qt::MouseFocusReason);
  const QPoint pt = e->position().toPoint();
  for (int i = 0; i < headers_->Count(); ++i) {
    TTabbedHeaderItem* item = headers_->Items(i);
    // The first tab containing the point wins. A click on the selected tab, or outside every tab,
    // only takes the focus.
    if (item->rect_.contains(pt)) {
      if (!item->selected_) item->SetSelected(true);
      return;
    }
  }
}

void TTabbedHeader::keyPressEvent(QKeyEvent* e) {
  if (!isEnabled()) return;
  int delta = 0;
  if (e->key() == Qt::Key_Left) delta = -1;
  if (e->key() == Qt::Key_Right) delta = 1;
  if (delta == 0) return;  // other keys do nothing here
  // Arrow keys are consumed even when no tab changes.
  e->accept();
  if (headers_->Count() == 0) return;
  // Example: with 4 tabs and page 3 active, Right targets 3 again and nothing happens, while Left
  // targets 2.
  const int target = std::clamp(activePage_ + delta, 0, headers_->Count() - 1);
  if (target != activePage_) SetActivePage(target);
}

void TTabbedHeader::focusInEvent(QFocusEvent* e) {
  QWidget::focusInEvent(e);
  // The focus rectangle is part of the cached image, so gaining or losing focus must rebuild it.
  MarkStale();
}

void TTabbedHeader::focusOutEvent(QFocusEvent* e) {
  QWidget::focusOutEvent(e);
  MarkStale();
}

void TTabbedHeader::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  // Widgets get their final height from layouts after the tabs were added, so the tabs follow
  // the height here rather than keeping the height they were laid out with.
  Relayout();
}

void TTabbedHeader::changeEvent(QEvent* e) {
  QWidget::changeEvent(e);
  // A font change alters tab widths and needs a relayout; enabling and palette changes only alter
  // colours.
  if (e->type() == QEvent::FontChange) Relayout();
  if (e->type() == QEvent::EnabledChange || e->type() == QEvent::PaletteChange) MarkStale();
}

}  // namespace kelvara
