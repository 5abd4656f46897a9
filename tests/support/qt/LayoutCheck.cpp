#include "support/qt/LayoutCheck.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QCheckBox>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QMovie>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTextDocument>
#include <QToolButton>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <optional>

#include "controls/AlphaGraphicsButton.h"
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

bool InsideScrolledArea(const QWidget* W, const QWidget* Top) {
  for (const QWidget* p = W->parentWidget(); p && p != Top; p = p->parentWidget()) {
    auto* area = qobject_cast<const QAbstractScrollArea*>(p->parentWidget());
    if (area && area->viewport() == p) return true;
  }
  return false;
}

std::string Size(const QSize& S) { return std::to_string(S.width()) + "x" + std::to_string(S.height()); }

class Walk {
 public:
  explicit Walk(QWidget* Top) : top_(Top) {}

  std::vector<std::string> Run() {
    Visit(top_, false);
    return std::move(faults_);
  }

 private:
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

  void CheckCut(const QWidget* W, const QRect& InTop) {
    if (W->property(kTextMayBeCutProperty).toBool()) return;
    const std::optional<Need> need = TextNeed(W);
    if (!need) return;
    const int wider = need->Takes.width() - need->Has.width();
    const int higher = need->Takes.height() - need->Has.height();
    if (wider > kSlack && InTop.right() + wider < top_->width()) {
      faults_.push_back(Name(W) + " shows its text cut: " + std::to_string(need->Has.width()) + " of " +
                        std::to_string(need->Takes.width()) + " pixels wide, with room in its window");
    } else if (higher > kSlack && InTop.bottom() + higher < top_->height()) {
      faults_.push_back(Name(W) + " shows its text cut: " + std::to_string(need->Has.height()) + " of " +
                        std::to_string(need->Takes.height()) + " pixels high, with room in its window");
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
};

}  // namespace

std::vector<std::string> CheckLayout(QWidget* Window) { return Walk(Window).Run(); }

}  // namespace kelvara::test
