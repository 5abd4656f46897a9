/*
 * A proxy style that draws and measures only the plain menu items of the menus it is given, and
 * hands every other element back to its base style. Drawing and sizing share one layout: a
 * 20-pixel icon column, a 1-pixel rule, and text starting 25 pixels from the left. PopupMenusOf
 * picks a window's own popup menus, and PopupMenuPaintHandler supplies the single shared style to
 * attach to them.
 */
#include "controls/myMenuPaintHandler.h"

#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QPointer>
#include <QStyleFactory>
#include <QStyleOptionMenuItem>

#include "controls/ControlPaint.h"

namespace kelvara {

namespace {

QString CaptionOf(const QStyleOptionMenuItem* mi) {
  // The caption without the shortcut text Qt appends after a tab.
  return mi->text.section(QLatin1Char('\t'), 0, 0);
}

bool IsSeparator(const QStyleOptionMenuItem* mi) {
  // An item counts as a separator either by Qt's item type or by a caption that is a single dash.
  return mi->menuItemType == QStyleOptionMenuItem::Separator || CaptionOf(mi) == QLatin1String("-");
}

}  // namespace

TPopupMenuPaintHandler::TPopupMenuPaintHandler(QStyle* base) : QProxyStyle(base) {}

void TPopupMenuPaintHandler::AttachToForm(QWidget* Form) {
  for (QMenu* menu : PopupMenusOf(Form)) AttachToMenu(menu);
}

void TPopupMenuPaintHandler::AttachToMenu(QMenu* Menu) {
  // The flat look is ours on every system version (there is no newer system drawing to defer
  // to), so the menu is always attached.
  if (Menu) Menu->setStyle(this);
}

void TPopupMenuPaintHandler::drawControl(ControlElement element, const QStyleOption* option,
                                         QPainter* painter, const QWidget* widget) const {
  const auto* mi = qstyleoption_cast<const QStyleOptionMenuItem*>(option);
  // Other elements, and options that are not menu-item options, go to the base style unchanged.
  if (element != CE_MenuItem || !mi) {
    QProxyStyle::drawControl(element, option, painter, widget);
    return;
  }
  QPainter& p = *painter;
  // The save and restore keep this method's pen, brush and font from leaking into later painting
  // with the same painter.
  p.save();
  const QRect r = option->rect;
  const int left = r.x(), top = r.y(), right = r.x() + r.width(), bottom = r.y() + r.height();
  const bool enabled = option->state & State_Enabled;
  // A disabled item under the mouse is painted as if it were not selected.
  const bool selected = (option->state & State_Selected) && enabled;
  const bool isDefault = mi->menuItemType == QStyleOptionMenuItem::DefaultItem;
  QFont font = mi->font;
  font.setBold(isDefault);
  QRect textRect;
  QColor textColor;
  bool drawText = true;
  if (selected) {
    p.setPen(BgrColor(0x6CA8B0));
    p.setBrush(BgrColor(0xBDF4FA));
    // The rectangle is one pixel smaller because a stroked QRect covers its size plus the pen
    // width. The frame then stays inside the item.
    p.drawRect(QRect(left, top, r.width() - 1, r.height() - 1));
    // A selected item skips the icon column and rule, so its frame covers the whole item.
    textRect = QRect(QPoint(left + 25, top), QPoint(right - 1, bottom - 1));
    textColor = Qt::black;
  } else {
    p.fillRect(QRect(left, top, 20, r.height()), BgrColor(0xF0F0F0));
    p.fillRect(QRect(left + 20, top, 1, r.height()), BgrColor(0xA0A0A0));
    p.fillRect(QRect(left + 21, top, right - left - 21, r.height()), Qt::white);
    // The separator rule sits 4 pixels below the item top, inside the 8-pixel height that
    // sizeFromContents gives separators.
    if (IsSeparator(mi)) {
      p.fillRect(QRect(left + 21, top + 4, right - left - 21, 1), BgrColor(0xA0A0A0));
      drawText = false;
    } else {
      textRect = QRect(QPoint(left + 25, top), QPoint(right - 1, bottom - 1));
      textColor = enabled ? BgrColor(0x202020) : BgrColor(0xC0C0C0);
    }
  }
  if (drawText) {
    p.setFont(font);
    p.setPen(textColor);
    // TextShowMnemonic underlines the letter after an ampersand instead of printing the ampersand.
    p.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine | Qt::TextShowMnemonic,
               CaptionOf(mi));
  }
  // The check mark is a fixed two-segment polyline, 5 to 14 pixels from the item's top-left
  // corner, inside the icon column; it does not scale with the item height.
  if (mi->checked) {
    QPen pen(Qt::black, 2);
    p.setPen(pen);
    p.drawPolyline(QPolygon({QPoint(left + 5, top + 11), QPoint(left + 8, top + 14),
                             QPoint(left + 14, top + 8)}));
  }
  p.restore();
}

QSize TPopupMenuPaintHandler::sizeFromContents(ContentsType type, const QStyleOption* option,
                                               const QSize& size, const QWidget* widget) const {
  const auto* mi = qstyleoption_cast<const QStyleOptionMenuItem*>(option);
  if (type != CT_MenuItem || !mi) return QProxyStyle::sizeFromContents(type, option, size, widget);
  // The default item is drawn bold, so it is measured bold: its caption is never cut.
  QFont font = mi->font;
  font.setBold(mi->menuItemType == QStyleOptionMenuItem::DefaultItem);
  const QFontMetrics fm(font);
  // A separator is 8 pixels tall; its width only adds the same 32-pixel margin to a dash.
  if (IsSeparator(mi)) return QSize(fm.horizontalAdvance(QStringLiteral("-")) + 32, 8);
  const QString caption = CaptionOf(mi);
  // Ampersands are removed before measuring because they are drawn as an underline, not as a
  // glyph. Example: "&Open" measures like "Open"; at 30 pixels the item is 62 wide, covering the
  // 25-pixel text start and a right margin.
  return QSize(fm.horizontalAdvance(QString(caption).remove(QLatin1Char('&'))) + 32,
               fm.height() + 10);
}

TPopupMenuPaintHandler* PopupMenuPaintHandler() {
  // QPointer clears itself if the style is deleted, so a later call builds a new style instead of
  // returning a dangling pointer.
  static QPointer<TPopupMenuPaintHandler> handler;
  if (!handler) {
    // The base is a fresh instance of the application's current style, created by name;
    // QProxyStyle takes ownership of it.
    QStyle* base = QStyleFactory::create(QApplication::style()->name());
    handler = new TPopupMenuPaintHandler(base);
    // With the application object as parent, the style lives until the application is destroyed.
    handler->setParent(qApp);
  }
  return handler;
}

QList<QMenu*> PopupMenusOf(QWidget* Form) {
  QList<QMenu*> menus;
  if (!Form) return menus;
  // findChildren searches at every depth, so it also finds menus of menus and of menu bars; the
  // loop below drops those.
  for (QMenu* menu : Form->findChildren<QMenu*>()) {
    bool nested = false;
    // The walk up the parent chain stops at Form; a menu is kept only if no menu or menu bar lies
    // between it and Form.
    for (QObject* o = menu->parent(); o && o != Form; o = o->parent()) {
      if (qobject_cast<QMenu*>(o) || qobject_cast<QMenuBar*>(o)) {
        nested = true;
        break;
      }
    }
    if (!nested) menus.append(menu);
  }
  return menus;
}

}  // namespace kelvara
