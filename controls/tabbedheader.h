// TTabbedHeader: a one-line tab strip with a large header caption at its left, followed by tabs
// with optional alpha icons; the selected tab is a raised gradient tab. Owns its tab items and a
// render image that grows with the control and is rebuilt only after a change. Arrow keys and
// clicks select tabs; every change of selection raises OnTabChange. GUI thread only.
#pragma once

#include <QColor>
#include <QImage>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QWidget>

#include <memory>
#include <vector>

#include "controls/AlphaGraphics.h"
#include "controls/CachedFace.h"
#include "controls/customgradient.h"

namespace kelvara {

class TTabbedHeader;
class TTabbedHeaderItems;

class TTabbedHeaderItem {
 public:
  const QString& Caption() const { return caption_; }
  void SetCaption(const QString& Value);
  int ImageIndex() const { return imageIndex_; }
  void SetImageIndex(int Value);
  bool Selected() const { return selected_; }
  void SetSelected(bool Value);
  int Index() const;
  void SetIndex(int Value);
  // The tab's rectangle from the last layout (client coordinates).
  const QRect& TabRect() const { return rect_; }
  QString DisplayName() const { return caption_; }
  void Assign(const TTabbedHeaderItem& Source);

 private:
  friend class TTabbedHeaderItems;
  friend class TTabbedHeader;
  explicit TTabbedHeaderItem(TTabbedHeaderItems* owner) : owner_(owner) {}
  void Changed();

  TTabbedHeaderItems* owner_;
  QString caption_;
  int imageIndex_ = -1;
  bool selected_ = false;
  QRect rect_;
};

// The header's tabs; every change re-lays out the header.
class TTabbedHeaderItems {
 public:
  explicit TTabbedHeaderItems(TTabbedHeader* header) : header_(header) {}
  TTabbedHeaderItems(const TTabbedHeaderItems&) = delete;
  TTabbedHeaderItems& operator=(const TTabbedHeaderItems&) = delete;

  TTabbedHeaderItem* Add();
  TTabbedHeaderItem* Add(const QString& Caption, int ImageIndex = -1);
  void Delete(int Index);
  void Clear();
  int Count() const { return static_cast<int>(items_.size()); }
  TTabbedHeaderItem* Items(int Index) const;
  TTabbedHeaderItem* operator[](int Index) const { return Items(Index); }
  // Replaces the items by copies of Source's.
  void Assign(const TTabbedHeaderItems& Source);
  TTabbedHeader* Header() const { return header_; }

 private:
  friend class TTabbedHeaderItem;
  void Update();

  TTabbedHeader* header_;
  std::vector<std::unique_ptr<TTabbedHeaderItem>> items_;
};

class TTabbedHeader : public QWidget, public TCachedFace {
  Q_OBJECT
 public:
  explicit TTabbedHeader(QWidget* parent = nullptr);
  ~TTabbedHeader() override;

  TTabbedHeaderItems& Headers() { return *headers_; }
  const TTabbedHeaderItems& Headers() const { return *headers_; }
  void SetHeaders(const TTabbedHeaderItems& Value) { headers_->Assign(Value); }

  int ActivePage() const { return activePage_; }
  void SetActivePage(int Value);
  void SelectTabByCaption(const QString& Text);
  int Indent() const { return indent_; }
  void SetIndent(int Value);
  TAlphaIconProvider* Icons() const { return icons_; }
  void SetIcons(TAlphaIconProvider* Value);
  const QColor& BorderColor() const { return borderColor_; }
  void SetBorderColor(const QColor& Value);
  // The control's colour; also makes the selected-tab gradient run from the button face colour
  // to it (TabColor1/TabColor2 set afterwards override either end).
  QColor Color() const { return color_; }
  void SetColor(const QColor& Value);
  QColor TabColor1() const { return tabGradient_.StartColor(); }
  void SetTabColor1(const QColor& Value);
  QColor TabColor2() const { return tabGradient_.EndColor(); }
  void SetTabColor2(const QColor& Value);
  int HeaderCaptionFontSize() const { return headerCaptionFontSize_; }
  void SetHeaderCaptionFontSize(int Value);
  const QString& HeaderCaption() const { return headerCaption_; }
  void SetHeaderCaption(const QString& Value);

  // Whether Tab reaches the header (it still takes the focus when clicked).
  bool Tabstop() const { return focusPolicy() == Qt::StrongFocus; }
  void SetTabstop(bool Value) { setFocusPolicy(Value ? Qt::StrongFocus : Qt::ClickFocus); }

  // Lays the tabs out again (after a collection change, a font change, the end of loading).
  void Relayout();
  int RenderCount() const { return renderCount_; }
  void PaintFace(QPainter& P) const override;

 signals:
  void OnTabChange();

 protected:
  void paintEvent(QPaintEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void focusInEvent(QFocusEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void changeEvent(QEvent* e) override;

 private:
  friend class TTabbedHeaderItem;
  void Render();
  void MarkStale();
  QFont CaptionFont() const;

  std::unique_ptr<TTabbedHeaderItems> headers_;
  int activePage_ = 0;
  int indent_ = 0;
  QPointer<TAlphaIconProvider> icons_;
  QColor borderColor_ = Qt::black;
  QColor color_ = Qt::white;
  int headerCaptionFontSize_ = 14;
  QString headerCaption_;
  TCustomGradient tabGradient_;
  QImage render_;
  bool stale_ = true;
  bool destroying_ = false;
  int renderCount_ = 0;
};

}  // namespace kelvara
