/*
 * Paints the scheduler's menus on top of the Fusion style. The panel is white with a vertical
 * gradient strip kLeft pixels wide on the left, and a selected item is drawn as a rounded gradient
 * with a frame. Job items, meaning actions carrying kJobRunProperty, are drawn as a bold caption
 * over a "Last Run:" line. The constructor builds the three images once. sizeFromContents and
 * drawControl each find the item's action by its text through ActionAt, so with duplicate captions
 * both use the first visible match.
 */
#include "scheduler/ScheduleMenuStyle.h"

#include <QAction>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QStyleFactory>
#include <QStyleOptionMenuItem>

namespace kelvara {

namespace {

constexpr QRgb kSelectedText = 0x47A4FF;  // 0xFFA447 as blue, green, red
constexpr QRgb kFrame = 0x85B2DB;
constexpr QRgb kNormalText = 0x003C77;
constexpr QRgb kJobLine = 0xA0A0A0;
constexpr int kLeft = 20;

QColor Color(QRgb rgb) { return QColor::fromRgb(rgb); }

// The action an item option stands for, found by its text: asking the menu for geometry here
// would lay it out again from inside its own layout.
const QAction* ActionAt(const QWidget* widget, const QStyleOptionMenuItem* item) {
  const QMenu* menu = qobject_cast<const QMenu*>(widget);
  if (menu == nullptr) return nullptr;
  // Separators are skipped, and the full text, shortcut part included, must match.
  for (QAction* a : menu->actions())
    if (a->isVisible() && !a->isSeparator() && a->text() == item->text) return a;
  return nullptr;
}

bool PreviousIsJob(const QWidget* widget, const QAction* action) {
  const QMenu* menu = qobject_cast<const QMenu*>(widget);
  if (menu == nullptr || action == nullptr) return false;
  const QAction* previous = nullptr;
  // Tracks the last visible action before this one, separators included, so a visible separator
  // between two jobs stops the dividing line.
  for (QAction* a : menu->actions()) {
    if (a == action) break;
    if (a->isVisible()) previous = a;
  }
  return previous != nullptr && previous->property(kJobRunProperty).isValid();
}

}  // namespace

TScheduleMenuStyle::TScheduleMenuStyle() : QProxyStyle(QStyleFactory::create("Fusion")) {
  // check_ is a 16x16 check mark on a transparent ground, stroked in the normal text colour.
  check_ = QImage(16, 16, QImage::Format_ARGB32_Premultiplied);
  check_.fill(Qt::transparent);
  {
    QPainter p(&check_);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(Color(kNormalText), 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPolyline(QPolygonF({QPointF(3.5, 8.5), QPointF(6.5, 11.5), QPointF(12.5, 4.5)}));
  }
  // side_ is the left strip: a vertical gradient 256 rows tall and kLeft pixels wide.
  side_ = QImage(kLeft, 256, QImage::Format_RGB32);
  {
    QPainter p(&side_);
    QLinearGradient g(0, 0, 0, side_.height());
    g.setColorAt(0, QColor(0x47, 0x7A, 0xB8));
    g.setColorAt(1, QColor(0xD8, 0xEB, 0xFF));
    p.fillRect(side_.rect(), g);
  }
  gradient_ = QImage(400, 8, QImage::Format_RGB32);
  for (int y = 0; y < 8; ++y) {
    // 0xFFEBD8 (blue, green, red) to white in eight steps.
    QColor c(0xD8 + (0xFF - 0xD8) * y / 7, 0xEB + (0xFF - 0xEB) * y / 7, 0xFF);
    for (int x = 0; x < 400; ++x) gradient_.setPixelColor(x, y, c);
  }
}

int TScheduleMenuStyle::pixelMetric(PixelMetric metric, const QStyleOption* option,
                                    const QWidget* widget) const {
  // With no panel width or margins, item rectangles start at x = 0, so the strip painted by the
  // panel and the strip painted by each item line up horizontally.
  if (metric == PM_MenuPanelWidth || metric == PM_MenuHMargin || metric == PM_MenuVMargin) return 0;
  return QProxyStyle::pixelMetric(metric, option, widget);
}

void TScheduleMenuStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option,
                                       QPainter* painter, const QWidget* widget) const {
  if (element == PE_PanelMenu || element == PE_FrameMenu) {
    painter->fillRect(option->rect, Qt::white);
    // Here the strip is stretched to the full panel height.
    painter->drawImage(QRect(0, 0, kLeft, option->rect.height()), side_);
    if (element == PE_FrameMenu) {
      painter->setPen(QColor(0xA0, 0xA0, 0xA0));
      painter->drawRect(option->rect.adjusted(0, 0, -1, -1));
    }
    return;
  }
  QProxyStyle::drawPrimitive(element, option, painter, widget);
}

QSize TScheduleMenuStyle::sizeFromContents(ContentsType type, const QStyleOption* option,
                                           const QSize& size, const QWidget* widget) const {
  const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option);
  if (type != CT_MenuItem || item == nullptr) return QProxyStyle::sizeFromContents(type, option, size, widget);
  if (item->menuItemType == QStyleOptionMenuItem::Separator) return QSize(size.width(), 8);
  QFontMetrics fm(item->font);
  const int textHeight = fm.height();
  // Only the text before a tab is measured, and without ampersands, so shortcut text and mnemonic
  // markers take no width.
  QString text = item->text.section('\t', 0, 0);
  text.remove('&');
  const QAction* action = ActionAt(widget, item);
  if (action != nullptr && action->property(kJobRunProperty).isValid()) {
    QFont bold = item->font;
    bold.setBold(true);
    const QString run = action->property(kJobRunProperty).toString();
    // Width is also reserved for the longer wording. A run of "Has never been executed." reserves
    // "Never executed before"; any other run reserves "Last Execution Time: " followed by the run.
    const QString wide = run == "Has never been executed." ? QString("Never executed before")
                                                          : "Last Execution Time: " + run;
    // The line drawn is "Last Run: " and the run; it is shown whole even where it is wider than
    // the reserved text.
    const int width = std::max({QFontMetrics(bold).horizontalAdvance(text), fm.horizontalAdvance(wide),
                                fm.horizontalAdvance("Last Run: " + run)});
    // A job item is three text lines tall plus 8, and 40 plus kLeft pixels wider than its widest
    // line.
    return QSize(width + 40 + kLeft, textHeight * 3 + 8);
  }
  QFont font = item->font;
  // Bold for the default item, matching drawControl, which paints it bold.
  if (item->menuItemType == QStyleOptionMenuItem::DefaultItem) font.setBold(true);
  int width = QFontMetrics(font).horizontalAdvance(text) + 40 + kLeft;
  // Submenus add 16 pixels for the arrow.
  if (item->menuItemType == QStyleOptionMenuItem::SubMenu) width += 16;
  return QSize(width, textHeight + 8);
}

void TScheduleMenuStyle::drawControl(ControlElement element, const QStyleOption* option,
                                     QPainter* painter, const QWidget* widget) const {
  const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option);
  if (element == CE_MenuEmptyArea) {
    painter->fillRect(option->rect, Qt::white);
    return;
  }
  if (element != CE_MenuItem || item == nullptr) {
    QProxyStyle::drawControl(element, option, painter, widget);
    return;
  }
  const QRect r = item->rect;
  painter->save();
  painter->fillRect(QRect(r.left() + kLeft, r.top(), r.width() - kLeft, r.height()), Qt::white);
  // Only the part of the item left of kLeft gets strip pixels, copied unscaled from side_ starting
  // at row r.top() modulo 256.
  if (r.left() < kLeft) painter->drawImage(QRect(r.left(), r.top(), kLeft - r.left(), r.height()), side_,
                                           QRect(r.left(), r.top() % side_.height(), kLeft - r.left(), r.height()));
  if (item->menuItemType == QStyleOptionMenuItem::Separator) {
    painter->setPen(QColor(0xC0, 0xC0, 0xC0));
    painter->drawLine(kLeft + 4, r.top() + 4, r.right() - 4, r.top() + 4);
    painter->restore();
    return;
  }
  // A disabled item is never highlighted, even when the mouse or keyboard rests on it.
  const bool selected = (item->state & State_Selected) && (item->state & State_Enabled);
  const QRect body(kLeft + 2, r.top() + 1, r.width() - kLeft - 4, r.height() - 2);
  if (selected) {
    painter->setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // The path is inset by half a pixel so the antialiased one-pixel frame lands on whole pixels.
    // The 8-row gradient_ is stretched over the body under the rounded clip before the frame is
    // stroked.
    path.addRoundedRect(QRectF(body).adjusted(0.5, 0.5, -0.5, -0.5), 3, 3);
    painter->setClipPath(path);
    painter->drawImage(body, gradient_);
    painter->setClipping(false);
    painter->setPen(Color(kFrame));
    painter->drawPath(path);
    painter->setRenderHint(QPainter::Antialiasing, false);
  }
  QColor text = selected ? Color(kSelectedText) : Color(kNormalText);
  // Grey for a disabled item overrides both other colours.
  if (!(item->state & State_Enabled)) text = QColor(0xA0, 0xA0, 0xA0);
  QFont font = item->font;
  if (item->menuItemType == QStyleOptionMenuItem::DefaultItem) font.setBold(true);
  const QAction* action = ActionAt(widget, item);
  QString caption = item->text.section('\t', 0, 0);
  const int textLeft = kLeft + 20;
  // The check is centred within at most the first 24 pixels: a 23-pixel item puts it 3 pixels
  // down, and a taller job item puts it 4 down, beside its first line.
  if (item->checked) painter->drawImage(kLeft + 2, r.top() + (std::min(r.height(), 24) - 16) / 2, check_);
  if (action != nullptr && action->property(kJobRunProperty).isValid()) {
    // A grey rule on the top edge separates a job from a job directly above it.
    if (PreviousIsJob(widget, action)) {
      painter->setPen(Color(kJobLine));
      painter->drawLine(kLeft + 4, r.top(), r.right() - 4, r.top());
    }
    QFont bold = font;
    bold.setBold(true);
    const int lineHeight = QFontMetrics(font).height();
    painter->setFont(bold);
    painter->setPen(text);
    // Mnemonic markers are stripped, not shown, for job items.
    caption.remove('&');
    // Caption and Last Run line start 4 pixels down, one font line each; the rest of the
    // three-line height stays empty.
    painter->drawText(QRect(textLeft, r.top() + 4, r.width() - textLeft, lineHeight), Qt::AlignVCenter, caption);
    painter->setFont(font);
    painter->drawText(QRect(textLeft, r.top() + 4 + lineHeight, r.width() - textLeft, lineHeight), Qt::AlignVCenter,
                      "Last Run: " + action->property(kJobRunProperty).toString());
  } else {
    painter->setFont(font);
    painter->setPen(text);
    // 16 pixels are kept free on the right for a submenu arrow, and TextShowMnemonic underlines
    // the marked letter.
    painter->drawText(QRect(textLeft, r.top(), r.width() - textLeft - 16, r.height()),
                      Qt::AlignVCenter | Qt::TextShowMnemonic, caption);
    if (item->menuItemType == QStyleOptionMenuItem::SubMenu) {
      QStyleOption arrow = *option;
      // The 10x10 arrow is centred vertically, 14 pixels in from the right edge, and takes the
      // item's text colour through ButtonText.
      arrow.rect = QRect(r.right() - 14, r.top() + (r.height() - 10) / 2, 10, 10);
      arrow.palette.setColor(QPalette::ButtonText, text);
      QProxyStyle::drawPrimitive(PE_IndicatorArrowRight, &arrow, painter, widget);
    }
  }
  painter->restore();
}

}  // namespace kelvara
