#include "support/qt/LayoutCheck.h"

#include <QAbstractButton>
#include <QApplication>
#include <QAbstractItemView>
#include <QAbstractScrollArea>
#include <QAbstractSpinBox>
#include <QCheckBox>
#include <QFontMetrics>
#include <QHelpEvent>
#include <QImage>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMovie>
#include <QPaintDevice>
#include <QPaintEngine>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include "controls/AlphaGraphicsButton.h"
#include "controls/CachedFace.h"
#include "controls/GfxPageHeader.h"
#include "controls/TextMayBeCut.h"

namespace kelvara::test {

namespace {

// Rounding of text measures against the pixels a widget has.
constexpr int kSlack = 1;

QString WithoutMnemonics(QString text) {
  text.replace(QLatin1String("&&"), QString(QChar(0xE000)));
  text.remove(QLatin1Char('&'));
  text.replace(QChar(0xE000), QLatin1Char('&'));
  return text;
}

QString TextOf(const QWidget* W) {
  if (auto* label = qobject_cast<const QLabel*>(W)) return label->text();
  if (auto* button = qobject_cast<const QAbstractButton*>(W)) return WithoutMnemonics(button->text());
  if (auto* edit = qobject_cast<const QLineEdit*>(W)) return edit->displayText();
  return {};
}

std::string Name(const QWidget* W) {
  std::string name = W->metaObject()->className();
  if (!W->objectName().isEmpty()) name += " " + W->objectName().toStdString();
  QString text = TextOf(W).simplified();
  if (text.size() > 70) text = text.left(67) + "...";
  if (!text.isEmpty()) name += " \"" + text.toStdString() + "\"";
  return name;
}

bool IsRichText(const QLabel* L) {
  return L->textFormat() == Qt::RichText ||
         (L->textFormat() == Qt::AutoText && Qt::mightBeRichText(L->text()));
}

bool ShowsText(const QWidget* W) {
  if (auto* label = qobject_cast<const QLabel*>(W)) {
    return !label->text().trimmed().isEmpty() && label->pixmap().isNull() && !label->movie();
  }
  if (auto* tool = qobject_cast<const QToolButton*>(W)) {
    return !tool->text().isEmpty() && tool->toolButtonStyle() != Qt::ToolButtonIconOnly &&
           !(tool->toolButtonStyle() == Qt::ToolButtonFollowStyle && !tool->icon().isNull());
  }
  if (auto* button = qobject_cast<const QAbstractButton*>(W)) return !button->text().isEmpty();
  return false;
}

// The room a label's text has: its contents less its margin and indent.
QRect LabelTextArea(const QLabel* L) {
  QRect area = L->contentsRect().adjusted(L->margin(), L->margin(), -L->margin(), -L->margin());
  int indent = L->indent();
  if (indent < 0 && L->frameWidth() > 0) indent = QFontMetrics(L->font()).horizontalAdvance(QLatin1Char('x')) / 2;
  if (indent > 0) {
    const Qt::Alignment align = QStyle::visualAlignment(L->layoutDirection(), L->alignment());
    if (align & Qt::AlignLeft) area.setLeft(area.left() + indent);
    if (align & Qt::AlignRight) area.setRight(area.right() - indent);
    if (align & Qt::AlignTop) area.setTop(area.top() + indent);
    if (align & Qt::AlignBottom) area.setBottom(area.bottom() - indent);
  }
  return area;
}

// The size a label's text takes; a word-wrapped text wraps at Width.
QSize LabelTextSize(const QLabel* L, int Width) {
  if (IsRichText(L)) {
    QTextDocument doc;
    doc.setDefaultFont(L->font());
    doc.setDocumentMargin(0);
    doc.setHtml(L->text());
    if (L->wordWrap()) doc.setTextWidth(std::max(Width, 1));
    const int w = static_cast<int>(std::ceil(L->wordWrap() ? std::min<qreal>(doc.idealWidth(), Width)
                                                            : doc.idealWidth()));
    return QSize(w, static_cast<int>(std::ceil(doc.size().height())));
  }
  const QFontMetrics fm(L->font());
  int flags = Qt::TextExpandTabs;
  if (L->buddy()) flags |= Qt::TextShowMnemonic;
  if (L->wordWrap()) return fm.boundingRect(QRect(0, 0, std::max(Width, 1), 1 << 20), flags | Qt::TextWordWrap, L->text()).size();
  return fm.boundingRect(QRect(0, 0, 1 << 20, 1 << 20), flags, L->text()).size();
}

// Where a label's text is painted, in the label's coordinates.
QRect LabelTextRect(const QLabel* L) {
  const QRect area = LabelTextArea(L);
  const QSize size = LabelTextSize(L, area.width()).boundedTo(area.size());
  return QStyle::alignedRect(L->layoutDirection(), QStyle::visualAlignment(L->layoutDirection(), L->alignment()),
                             size, area);
}

// The part of W (in its parent's coordinates) that shows its text.
QRect TextRectInParent(const QWidget* W) {
  if (auto* label = qobject_cast<const QLabel*>(W)) return LabelTextRect(label).translated(W->pos());
  return W->geometry();
}

struct Need {
  QSize Has;   // what the text has
  QSize Takes;  // what it takes
};

// The room W's text has and the room it takes, for the widgets whose text can be cut.
std::optional<Need> TextNeed(const QWidget* W) {
  if (auto* label = qobject_cast<const QLabel*>(W)) {
    if (!ShowsText(label)) return std::nullopt;
    const QRect area = LabelTextArea(label);
    return Need{area.size(), LabelTextSize(label, area.width())};
  }
  if (auto* edit = qobject_cast<const QLineEdit*>(W)) {
    if (edit->displayText().isEmpty()) return std::nullopt;
    const QFontMetrics fm(edit->font());
    const int frame = edit->hasFrame() ? edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, edit) : 0;
    const QMargins margins = edit->textMargins();
    // A line edit keeps 2 pixels free on either side of its text.
    const int has = edit->width() - 2 * frame - 4 - margins.left() - margins.right();
    return Need{QSize(has, edit->height()), QSize(fm.horizontalAdvance(edit->displayText()), edit->height())};
  }
  if (!ShowsText(W)) return std::nullopt;
  const auto* button = static_cast<const QAbstractButton*>(W);
  const int text = QFontMetrics(W->font()).horizontalAdvance(WithoutMnemonics(button->text()));
  if (auto* face = qobject_cast<const TAlphaGfxButton*>(W)) {
    const QRect caption = face->CaptionRect();
    if (caption.isEmpty()) return std::nullopt;  // not painted yet
    return Need{QSize(caption.width(), W->height()), QSize(text, W->height())};
  }
  if (auto* push = qobject_cast<const QPushButton*>(W)) {
    QStyleOptionButton option;
    option.initFrom(push);
    option.text = push->text();
    option.icon = push->icon();
    option.iconSize = push->iconSize();
    if (push->isFlat()) option.features |= QStyleOptionButton::Flat;
    if (push->menu()) option.features |= QStyleOptionButton::HasMenu;
    // The style's frame and margins around the contents, measured on a wide content so that
    // no minimum width of the style hides them.
    constexpr int kWide = 2000;
    const int frame =
        push->style()->sizeFromContents(QStyle::CT_PushButton, &option, QSize(kWide, push->height()), push).width() -
        kWide;
    int takes = text + frame;
    if (!push->icon().isNull()) takes += push->iconSize().width() + 4;
    return Need{W->size(), QSize(takes, W->height())};
  }
  if (qobject_cast<const QCheckBox*>(W) || qobject_cast<const QRadioButton*>(W) ||
      qobject_cast<const QToolButton*>(W)) {
    return Need{W->size(), QSize(W->sizeHint().width(), W->height())};
  }
  return std::nullopt;  // buttons that paint themselves in their own way
}

// ---- text as widgets paint it ----

constexpr QChar kEllipsis(0x2026);

// One run of text a widget painted, in the widget's own coordinates: where it went and the part
// of it that the painter's clip and the widget's rectangle left to be seen.
struct TPaintedText {
  QString Text;
  QRectF Extent;  // the line the text takes: its advance, ascent and descent
  QRectF Ink;     // what its glyphs paint: a side bearing past a clip cuts nothing
  double ShownLeft = 0, ShownRight = 0;  // of its ink
  bool Seen = false;        // its line lies inside what the clip and the widget show
  bool CutByClip = false;   // a clip inside the widget (a cell, a box) took part of it
};

// Draws nothing; notes every run of text with where it went.
class TTextRecorder : public QPaintEngine {
 public:
  explicit TTextRecorder(const QSize& Size) : QPaintEngine(QPaintEngine::AllFeatures), bounds_(QPointF(0, 0), Size) {}
  bool begin(QPaintDevice*) override { return true; }
  bool end() override { return true; }
  void updateState(const QPaintEngineState&) override {}
  void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
  void drawImage(const QRectF&, const QImage&, const QRectF&, Qt::ImageConversionFlags) override {}
  void drawTiledPixmap(const QRectF&, const QPixmap&, const QPointF&) override {}
  void drawPath(const QPainterPath&) override {}
  void drawPolygon(const QPointF*, int, PolygonDrawMode) override {}
  void drawPolygon(const QPoint*, int, PolygonDrawMode) override {}
  void drawLines(const QLineF*, int) override {}
  void drawRects(const QRectF*, int) override {}
  void drawEllipse(const QRectF&) override {}
  void drawPoints(const QPointF*, int) override {}
  Type type() const override { return QPaintEngine::User; }

  void drawTextItem(const QPointF& At, const QTextItem& Item) override {
    const QString text = Item.text();
    if (text.trimmed().isEmpty()) return;
    QPainter* p = painter();
    const QTransform t = p->deviceTransform();
    TPaintedText run;
    run.Text = text;
    run.Extent = t.mapRect(QRectF(At.x(), At.y() - Item.ascent(), Item.width(), Item.ascent() + Item.descent()));
    // The glyphs as the device lays them out; an advance reaches past the last glyph's ink by
    // its side bearing, which a clip may take without cutting anything that is painted.
    const QRectF ink = QFontMetricsF(Item.font(), p->device()).tightBoundingRect(text);
    run.Ink = t.mapRect(ink.translated(At));
    QRectF shown = bounds_;
    if (p->hasClipping()) {
      // Only an edge of the clip inside the widget's own counts: a clip of the whole widget
      // (or more) cuts no more than the widget's edge does.
      const QRectF clip = t.mapRect(p->clipBoundingRect());
      run.CutByClip = (run.Ink.left() < clip.left() - kSlack && clip.left() > bounds_.left() + kSlack) ||
                      (run.Ink.right() > clip.right() + kSlack && clip.right() < bounds_.right() - kSlack);
      shown &= clip;
    }
    const double middle = run.Extent.center().y();
    run.Seen = !shown.isEmpty() && middle >= shown.top() && middle <= shown.bottom();
    run.ShownLeft = std::max(run.Ink.left(), shown.left());
    run.ShownRight = std::min(run.Ink.right(), shown.right());
    Texts.push_back(run);
  }

  std::vector<TPaintedText> Texts;

 private:
  QRectF bounds_;
};

// A device of a widget's size and resolution (so its fonts measure as on the screen) that
// paints into a TTextRecorder.
class TTextDevice : public QPaintDevice {
 public:
  explicit TTextDevice(const QWidget* W) : widget_(W), engine_(W->size()) {}
  QPaintEngine* paintEngine() const override { return &engine_; }
  std::vector<TPaintedText>& Texts() { return engine_.Texts; }

 protected:
  int metric(PaintDeviceMetric Metric) const override {
    switch (Metric) {
      case PdmWidth: return widget_->width();
      case PdmHeight: return widget_->height();
      case PdmWidthMM: return widget_->widthMM();
      case PdmHeightMM: return widget_->heightMM();
      case PdmNumColors: return widget_->colorCount();
      case PdmDepth: return widget_->depth();
      case PdmDpiX: return widget_->logicalDpiX();
      case PdmDpiY: return widget_->logicalDpiY();
      case PdmPhysicalDpiX: return widget_->physicalDpiX();
      case PdmPhysicalDpiY: return widget_->physicalDpiY();
      case PdmDevicePixelRatio: return 1;
      case PdmDevicePixelRatioScaled: return static_cast<int>(devicePixelRatioFScale());
      default: return 0;
    }
  }

 private:
  const QWidget* widget_;
  mutable TTextRecorder engine_;
};

// The texts W paints itself (its children not included). A control of ours that copies a face
// it painted before shows only an image: its face is painted again for the recorder.
std::vector<TPaintedText> PaintedTexts(QWidget* W) {
  TTextDevice device(W);
  if (auto* face = dynamic_cast<const TCachedFace*>(W)) {
    QPainter p(&device);
    p.setFont(W->font());
    face->PaintFace(p);
  } else {
    W->render(&device, QPoint(), QRegion(), QWidget::RenderFlags());
  }
  return std::move(device.Texts());
}

bool PaintsAnEllipsis(QWidget* W) {
  for (const TPaintedText& run : PaintedTexts(W))
    if (run.Seen && run.Text.contains(kEllipsis)) return true;
  return false;
}

// Whether what W paints shows a text cut at W's edge or a clip, with no ellipsis anywhere.
bool PaintsACutWithoutEllipsis(QWidget* W) {
  bool cut = false;
  for (const TPaintedText& run : PaintedTexts(W)) {
    if (!run.Seen) continue;
    if (run.Text.contains(kEllipsis)) return false;
    cut = cut || run.ShownLeft > run.Ink.left() + kSlack || run.ShownRight < run.Ink.right() - kSlack;
  }
  return cut;
}

// The item view whose rows (or sections) W shows, when W is the viewport of one.
QAbstractItemView* ViewOfViewport(const QWidget* W) {
  auto* view = qobject_cast<QAbstractItemView*>(W->parentWidget());
  return view && view->viewport() == W ? view : nullptr;
}

// Whether the user can scroll W sideways to see what its edge hides.
bool ScrollsSideways(const QWidget* W) {
  const QAbstractScrollArea* area = ViewOfViewport(W);
  if (!area) {
    auto* scrolled = qobject_cast<const QAbstractScrollArea*>(W->parentWidget());
    if (scrolled && scrolled->viewport() == W) area = scrolled;
  }
  // A header scrolls with the view it heads.
  if (auto* header = qobject_cast<const QHeaderView*>(area))
    area = qobject_cast<const QAbstractScrollArea*>(header->parentWidget());
  return area && area->horizontalScrollBar()->isVisibleTo(area);
}

// Whether the whole text of what W shows at At (in its coordinates) is in a tooltip: W's own,
// or that of the row or section under At.
bool ToolTipAt(const QWidget* W, const QPointF& At) {
  if (!W->toolTip().isEmpty()) return true;
  QAbstractItemView* view = ViewOfViewport(W);
  if (auto* header = qobject_cast<QHeaderView*>(view)) {
    const int section = header->logicalIndexAt(At.toPoint());
    return section >= 0 && header->model() &&
           !header->model()->headerData(section, header->orientation(), Qt::ToolTipRole).toString().isEmpty();
  }
  if (!view) return false;
  const QModelIndex index = view->indexAt(At.toPoint());
  return index.isValid() && !index.data(Qt::ToolTipRole).toString().isEmpty();
}

// Widgets whose painted texts the walk records: all but those whose text the size rules
// measure (labels, buttons) and editors, which scroll their text.
bool RecordsPaintedTexts(const QWidget* W) {
  if (qobject_cast<const QLabel*>(W) || qobject_cast<const QAbstractButton*>(W) ||
      qobject_cast<const QLineEdit*>(W) || qobject_cast<const QAbstractSpinBox*>(W))
    return false;
  const QWidget* owner = ViewOfViewport(W) ? W->parentWidget() : W;
  if (auto* area = qobject_cast<const QAbstractScrollArea*>(W->parentWidget()); area && area->viewport() == W)
    owner = area;
  return !qobject_cast<const QTextEdit*>(owner) && !qobject_cast<const QPlainTextEdit*>(owner);
}

QString Shortened(QString Text) {
  Text = Text.simplified();
  return Text.size() > 70 ? Text.left(67) + QStringLiteral("...") : Text;
}

bool InsideScrolledArea(const QWidget* W, const QWidget* Top) {
  for (const QWidget* p = W->parentWidget(); p && p != Top; p = p->parentWidget()) {
    auto* area = qobject_cast<const QAbstractScrollArea*>(p->parentWidget());
    if (area && area->viewport() == p) return true;
  }
  return false;
}

std::string Size(const QSize& S) { return std::to_string(S.width()) + "x" + std::to_string(S.height()); }

// ---- tooltips as Qt shows them ----

// The tooltip windows on the screen now.
std::vector<QLabel*> ShownToolTips() {
  std::vector<QLabel*> tips;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->windowType() == Qt::ToolTip && w->isVisible())
      if (auto* label = qobject_cast<QLabel*>(w)) tips.push_back(label);
  return tips;
}

void HideToolTips() {
  for (QLabel* tip : ShownToolTips()) tip->hide();
}

std::string Hex(QRgb C) {
  char text[8];
  snprintf(text, sizeof text, "#%06x", static_cast<unsigned>(C & 0xFFFFFF));
  return text;
}

// What keeps the tooltip Tip from being read: its text in the colour of its background. It is
// painted over black, which is what an X server without a compositor shows behind a window
// that paints no background of its own.
std::optional<std::string> Unreadable(QLabel* Tip) {
  QImage image(Tip->size(), QImage::Format_RGB32);
  image.fill(Qt::black);
  Tip->render(&image);
  const QRect inside = Tip->contentsRect().intersected(image.rect());
  if (inside.isEmpty()) return std::nullopt;
  std::map<QRgb, int> count;
  for (int y = inside.top(); y <= inside.bottom(); ++y)
    for (int x = inside.left(); x <= inside.right(); ++x) ++count[image.pixel(x, y) & 0xFFFFFF];
  const QRgb background =
      std::max_element(count.begin(), count.end(), [](const auto& a, const auto& b) { return a.second < b.second; })
          ->first;
  // Pixels that stand out from the background as the core of a glyph does.
  int ink = 0;
  for (const auto& [colour, n] : count) {
    const int distance = std::abs(qRed(colour) - qRed(background)) + std::abs(qGreen(colour) - qGreen(background)) +
                         std::abs(qBlue(colour) - qBlue(background));
    if (distance >= 160) ink += n;
  }
  if (ink >= 8) return std::nullopt;
  return "its tooltip cannot be read: its text does not stand out from its background (" + Hex(background) + ")";
}

class Walk {
 public:
  explicit Walk(QWidget* Top) : top_(Top) {}

  std::vector<std::string> Run() {
    CheckScreen();
    Visit(top_, false);
    return std::move(faults_);
  }

  // W alone, as the walk sees it: its text against its room and, for a face of ours, the texts
  // the face paints.
  std::vector<std::string> RunOn(QWidget* W) {
    CheckCut(W, QRect(W->mapTo(top_, QPoint(0, 0)), W->size()));
    if (dynamic_cast<const TCachedFace*>(W)) CheckPaintedTexts(W);
    return std::move(faults_);
  }

 private:
  // The tooltip W shows at At (in its coordinates), shown as a user's pointer shows it: it is
  // there, lies whole on its screen, shows its text whole (wrapped, not cut) and can be read.
  void CheckToolTip(const QWidget* Widget, const QPoint& At) {
    auto* W = const_cast<QWidget*>(Widget);
    if (!tipsChecked_.insert({W, At.x(), At.y()}).second) return;
    HideToolTips();
    QHelpEvent help(QEvent::ToolTip, At, W->mapToGlobal(At));
    QApplication::sendEvent(W, &help);
    const std::vector<QLabel*> shown = ShownToolTips();
    const std::string named = Name(ViewOfViewport(W) ? W->parentWidget() : W);
    if (shown.empty()) {
      faults_.push_back(named + " shows no tooltip at " + std::to_string(At.x()) + "," + std::to_string(At.y()) +
                        ", where its text is cut");
      return;
    }
    QLabel* tip = shown.front();
    const std::string what = named + " has a tooltip \"" + Shortened(tip->text().remove(QChar(0x200B))).toStdString() + "\"";
    if (const QScreen* screen = tip->screen()) {
      const QRect area = screen->availableGeometry();
      const QRect frame = tip->frameGeometry();
      if (frame.width() > area.width()) {
        faults_.push_back(what + " " + std::to_string(frame.width()) + " pixels wide, wider than its screen (" +
                          Size(area.size()) + ")");
      } else if (!area.contains(frame)) {
        faults_.push_back(what + " that lies partly off its screen (" + Size(frame.size()) + " at " +
                          std::to_string(frame.x()) + "," + std::to_string(frame.y()) + " on " + Size(area.size()) +
                          ")");
      }
    }
    for (const std::string& fault : Walk(tip).RunOn(tip)) faults_.push_back(what + ": " + fault);
    if (const std::optional<std::string> unreadable = Unreadable(tip)) faults_.push_back(named + ": " + *unreadable);
    tip->hide();
  }

  void Visit(QWidget* W, bool ParentOutside) {
    bool outside = ParentOutside;
    if (W != top_) {
      const QRect inTop(W->mapTo(top_, QPoint(0, 0)), W->size());
      if (!ParentOutside && !W->size().isEmpty() && !top_->rect().contains(inTop) && !InsideScrolledArea(W, top_)) {
        faults_.push_back(Name(W) + " lies partly outside its window (" + Size(inTop.size()) + " at " +
                          std::to_string(inTop.x()) + "," + std::to_string(inTop.y()) + " in " +
                          Size(top_->size()) + ")");
        outside = true;
      }
      CheckCut(W, inTop);
    }
    CheckPaintedTexts(W);
    CheckBanner(W);
    std::vector<QWidget*> texts;
    for (QObject* child : W->children()) {
      auto* c = qobject_cast<QWidget*>(child);
      if (!c || c->isWindow() || !c->isVisibleTo(top_)) continue;
      if (ShowsText(c)) texts.push_back(c);
      Visit(c, outside);
    }
    for (size_t i = 0; i < texts.size(); ++i) {
      for (size_t j = i + 1; j < texts.size(); ++j) {
        const QRect common = TextRectInParent(texts[i]).intersected(TextRectInParent(texts[j]));
        if (common.width() > kSlack && common.height() > kSlack) {
          faults_.push_back(Name(texts[i]) + " and " + Name(texts[j]) + " overlap (" + Size(common.size()) + ")");
        }
      }
    }
  }

  // A window never grows past the screen's available area, nor lies partly outside it.
  void CheckScreen() {
    if (!top_->isWindow() || !top_->screen()) return;
    const QRect area = top_->screen()->availableGeometry();
    const QRect frame = top_->frameGeometry();
    if (frame.width() > area.width() || frame.height() > area.height()) {
      faults_.push_back(Name(top_) + " is larger than the screen's available area (" + Size(frame.size()) + " on " +
                        Size(area.size()) + ")");
    } else if (top_->isVisible() && !area.contains(frame)) {
      faults_.push_back(Name(top_) + " lies partly off the screen's available area (" + Size(frame.size()) + " at " +
                        std::to_string(frame.x()) + "," + std::to_string(frame.y()) + " on " + Size(area.size()) +
                        ")");
    }
  }

  // A text that does not fit is cut with a mark: elided, with its whole text in a tooltip.
  void CheckCut(const QWidget* W, const QRect& InTop) {
    if (auto* label = qobject_cast<const QLabel*>(W); label && ShowsText(label) && label->text().contains(kEllipsis)) {
      if (label->toolTip().isEmpty()) {
        faults_.push_back(Name(W) + " shows its text elided without the whole text in a tooltip");
      } else {
        CheckToolTip(W, LabelTextRect(label).center());
      }
    }
    const std::optional<Need> need = TextNeed(W);
    if (!need) return;
    const int wider = need->Takes.width() - need->Has.width();
    const int higher = need->Takes.height() - need->Has.height();
    if (wider <= kSlack && higher <= kSlack) return;
    auto* edit = qobject_cast<const QLineEdit*>(W);
    // A read-only field the user is not in shows its text elided with the whole text in its
    // tooltip (controls/ReadOnlyField.h); a plain one scrolls to one end and cuts the other
    // without a mark, whatever its tooltip says. The user in it scrolls it.
    if (edit && edit->isReadOnly() && wider > kSlack) {
      if (edit->hasFocus()) return;
      if (PaintsACutWithoutEllipsis(const_cast<QWidget*>(W)) || !PaintsAnEllipsis(const_cast<QWidget*>(W))) {
        faults_.push_back(Name(W) + " shows its text cut: " + std::to_string(need->Has.width()) + " of " +
                          std::to_string(need->Takes.width()) +
                          " pixels wide, a read-only field that shows no ellipsis");
      } else if (W->toolTip() != edit->text()) {
        faults_.push_back(Name(W) + " shows its text elided without the whole text in a tooltip");
      } else {
        CheckToolTip(W, W->rect().center());
      }
      return;
    }
    if (W->property(kTextMayBeCutProperty).toBool()) {
      if (W->toolTip().isEmpty()) {
        faults_.push_back(Name(W) + " shows its text cut without the whole text in a tooltip");
      } else {
        auto* label = qobject_cast<const QLabel*>(W);
        CheckToolTip(W, label ? LabelTextRect(label).center() : W->rect().center());
      }
      // What the user types scrolls; a label cut short says so with an ellipsis.
      if (!edit && PaintsACutWithoutEllipsis(const_cast<QWidget*>(W)))
        faults_.push_back(Name(W) + " shows its text cut without an ellipsis");
      return;
    }
    if (wider > kSlack) {
      const bool room = InTop.right() + wider < top_->width();
      // What the user types scrolls in its field: it is cut only where the window has room.
      if (edit && !room) return;
      faults_.push_back(Name(W) + " shows its text cut: " + std::to_string(need->Has.width()) + " of " +
                        std::to_string(need->Takes.width()) + " pixels wide, " +
                        (room ? "with room in its window" : "without an ellipsis and a tooltip"));
    } else {
      const bool room = InTop.bottom() + higher < top_->height();
      faults_.push_back(Name(W) + " shows its text cut: " + std::to_string(need->Has.height()) + " of " +
                        std::to_string(need->Takes.height()) + " pixels high, " +
                        (room ? "with room in its window" : "without room in its window"));
    }
  }

  // Texts a widget paints itself (list and tree rows, headers, menus, boxes): none is cut
  // without a mark, unless its widget scrolls sideways to it, and each elided one has its whole
  // text in a tooltip.
  void CheckPaintedTexts(QWidget* W) {
    if (!RecordsPaintedTexts(W) || W->size().isEmpty()) return;
    const QWidget* named = ViewOfViewport(W) ? W->parentWidget() : W;
    const bool scrolls = ScrollsSideways(W);
    for (const TPaintedText& run : PaintedTexts(W)) {
      if (!run.Seen) continue;
      const std::string text = "\"" + Shortened(run.Text).toStdString() + "\"";
      if (run.Text.contains(kEllipsis)) {
        if (!ToolTipAt(W, run.Extent.center())) {
          faults_.push_back(Name(named) + " shows " + text + " elided without the whole text in a tooltip");
        } else {
          CheckToolTip(W, run.Extent.center().toPoint());
        }
      }
      const bool cut = run.ShownLeft > run.Ink.left() + kSlack || run.ShownRight < run.Ink.right() - kSlack;
      if (cut && (run.CutByClip || !scrolls)) {
        const int shown = std::max(0, static_cast<int>(std::lround(run.ShownRight - run.ShownLeft)));
        faults_.push_back(Name(named) + " shows " + text + " cut: " + std::to_string(shown) + " of " +
                          std::to_string(static_cast<int>(std::lround(run.Ink.width()))) +
                          " pixels wide, without an ellipsis and a tooltip");
      }
    }
  }

  void CheckBanner(QWidget* W) {
    auto* banner = qobject_cast<TGfxPageHeader*>(W);
    if (!banner || banner->size().isEmpty()) return;
    const QImage* pictures[] = {&banner->BitmapFill(), &banner->BitmapLeft(), &banner->BitmapRight()};
    int tallest = 0, lowest = 1 << 20;
    for (const QImage* p : pictures) {
      if (p->isNull()) continue;
      tallest = std::max(tallest, p->height());
      lowest = std::min(lowest, p->height());
    }
    const int h = banner->height();
    if (tallest == 0) {
      faults_.push_back(Name(banner) + " is a banner without its picture");
    } else if (lowest < h) {
      faults_.push_back(Name(banner) + " leaves an unpainted band of " + std::to_string(h - lowest) +
                        " pixels below its picture (" + std::to_string(lowest) + " of " + std::to_string(h) +
                        " pixels high)");
    } else if (tallest > h) {
      faults_.push_back(Name(banner) + " cuts its picture to " + std::to_string(h) + " of " +
                        std::to_string(tallest) + " pixels high");
    }
  }

  QWidget* top_;
  std::vector<std::string> faults_;
  std::set<std::tuple<const QWidget*, int, int>> tipsChecked_;
};

// The widgets a watch measures again: those whose text the walk measures, and faces of ours.
bool Watched(const QWidget* W) {
  return qobject_cast<const QLabel*>(W) || qobject_cast<const QAbstractButton*>(W) ||
         qobject_cast<const QLineEdit*>(W) || dynamic_cast<const TCachedFace*>(W);
}

// What the walk's verdict on W depends on: its text, or what its face paints, its size and font.
QString StateOf(QWidget* W) {
  QString state = QString::number(W->width()) + QLatin1Char('x') + QString::number(W->height()) + QLatin1Char('|') +
                  W->font().key() + QLatin1Char('|') + W->toolTip() + QLatin1Char('|');
  if (dynamic_cast<const TCachedFace*>(W)) {
    for (const TPaintedText& run : PaintedTexts(W)) state += run.Text + QLatin1Char('\n');
  } else {
    state += TextOf(W);
  }
  return state;
}

class TLayoutWatch : public QObject {
 public:
  TLayoutWatch(QWidget* Window, QObject* Owner, std::function<void(const std::string&)> Report)
      : QObject(Owner), window_(Window), report_(std::move(Report)) {
    // What the walk just saw is known; only what changes from here is measured again.
    for (QWidget* w : Window->findChildren<QWidget*>())
      if (Watched(w)) states_[w] = StateOf(w);
    qApp->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* Object, QEvent* Event) override {
    if (Event->type() != QEvent::Paint || !window_) return false;
    auto* w = qobject_cast<QWidget*>(Object);
    if (!w || w == window_.data() || w->window() != window_.data() || !Watched(w)) return false;
    pending_.insert(w);
    // Measured once it has painted (a button knows where its caption goes only then).
    if (!scheduled_) {
      scheduled_ = true;
      QTimer::singleShot(0, this, [this] { CheckPending(); });
    }
    return false;
  }

 private:
  void CheckPending() {
    scheduled_ = false;
    const std::set<QPointer<QWidget>> pending = std::move(pending_);
    pending_.clear();
    if (!window_ || !window_->isVisible()) return;
    for (const QPointer<QWidget>& w : pending) {
      if (!w || !w->isVisibleTo(window_) || w->window() != window_.data()) continue;
      QString state = StateOf(w);
      QString& known = states_[w.data()];
      if (known == state) continue;
      known = std::move(state);
      for (const std::string& fault : Walk(window_).RunOn(w))
        if (reported_.insert(fault).second) report_(fault);
    }
  }

  QPointer<QWidget> window_;
  std::function<void(const std::string&)> report_;
  std::map<const QWidget*, QString> states_;
  std::set<QPointer<QWidget>> pending_;
  std::set<std::string> reported_;
  bool scheduled_ = false;
};

}  // namespace

std::vector<std::string> CheckLayout(QWidget* Window) { return Walk(Window).Run(); }

QObject* WatchLayout(QWidget* Window, QObject* Owner, std::function<void(const std::string&)> Report) {
  return new TLayoutWatch(Window, Owner, std::move(Report));
}

}  // namespace kelvara::test
