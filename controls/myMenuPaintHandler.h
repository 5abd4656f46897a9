// TPopupMenuPaintHandler: draws the popup menus of a window in a flat look (a grey icon column,
// a line, white text area, a pale yellow frame around the item under the mouse) as a Qt style
// that a menu is given. Only the items of the menu itself are painted this way: submenus keep the
// standard drawing. One program-wide instance (PopupMenuPaintHandler), created on first use and
// owned by the application object. GUI thread only.
#pragma once

#include <QList>
#include <QMenu>
#include <QProxyStyle>

class QMenu;
class QWidget;

namespace kelvara {

class TPopupMenuPaintHandler : public QProxyStyle {
  Q_OBJECT
 public:
  explicit TPopupMenuPaintHandler(QStyle* base = nullptr);

  // AttachToMenu for every popup menu of the window.
  void AttachToForm(QWidget* Form);
  // Gives the menu this drawing; its submenus are left alone.
  void AttachToMenu(QMenu* Menu);

  void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                   const QWidget* widget = nullptr) const override;
  QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                         const QWidget* widget) const override;
};

// The one instance of the program.
TPopupMenuPaintHandler* PopupMenuPaintHandler();

// The popup menus of a window, in creation order: menus below it that belong neither to a menu
// bar (main menus) nor to another menu (submenus).
QList<QMenu*> PopupMenusOf(QWidget* Form);

}  // namespace kelvara
