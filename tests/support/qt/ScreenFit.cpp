/*
 * Checks that a window and its buttons fit on the screen and are not clipped. ScreenFitFaults
 * checks the window's frame against the screen's available area. It then maps each shown button
 * (outside scroll areas) into window coordinates and intersects it with every ancestor's rectangle
 * to find clipping. An unclipped button is also checked against the screen. BandsAround measures
 * empty space to the right of a widget and down to the nearest shown widget beneath it.
 */
#include "support/qt/ScreenFit.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QScreen>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>

#include "controls/GraphicButton.h"

namespace kelvara::test {

namespace {

// Message label: class name, then object name and button text where present.
std::string Name(const QWidget* W) {
  std::string name = W->metaObject()->className();
  if (!W->objectName().isEmpty()) name += " " + W->objectName().toStdString();
  if (auto* button = qobject_cast<const QAbstractButton*>(W); button && !button->text().isEmpty())
    name += " \"" + button->text().toStdString() + "\"";
  return name;
}

std::string Rect(const QRect& R) {
  return std::to_string(R.width()) + "x" + std::to_string(R.height()) + " at " + std::to_string(R.x()) + "," +
         std::to_string(R.y());
}

bool InsideScrolledArea(const QWidget* W, const QWidget* Top) {
  for (const QWidget* p = W->parentWidget(); p && p != Top; p = p->parentWidget()) {
    // A widget counts as scrolled when some ancestor below Top is the viewport of that ancestor's
    // parent scroll area.
    auto* area = qobject_cast<const QAbstractScrollArea*>(p->parentWidget());
    if (area && area->viewport() == p) return true;
  }
  return false;
}

bool ShownUpTo(const QWidget* W, const QWidget* Top) {
  // W and its ancestors must be visible, up to but not including Top.
  for (const QWidget* p = W; p && p != Top; p = p->parentWidget())
    if (!p->isVisible()) return false;
  return true;
}

// The part of W (in its window's coordinates) that its window and the panels holding it show.
QRect ShownPart(const QWidget* W, const QWidget* Top) {
  // The rectangle is intersected with each ancestor's, Top included. For example, a 40x20 button
  // at x 380 inside a panel 400 wide starting at 0 leaves 20x20 shown.
  QRect shown(W->mapTo(Top, QPoint(0, 0)), W->size());
  for (const QWidget* p = W->parentWidget(); p; p = p->parentWidget()) {
    shown &= QRect(p->mapTo(Top, QPoint(0, 0)), p->size());
    if (p == Top) break;
  }
  return shown;
}

}  // namespace

std::vector<std::string> ScreenFitFaults(QWidget* Window) {
  std::vector<std::string> faults;
  QScreen* screen = Window->screen();
  if (!screen) return {Name(Window) + " has no screen"};
  const QRect area = screen->availableGeometry();
  // frameGeometry includes the title bar and borders, not just the client area.
  if (!area.contains(Window->frameGeometry()))
    faults.push_back(Name(Window) + " (" + Rect(Window->frameGeometry()) + ") is not inside the screen's available area (" +
                     Rect(area) + ")");
  for (QWidget* w : Window->findChildren<QWidget*>()) {
    // Widgets that belong to another window, such as a child dialog, are left out.
    if (w->window() != Window || !ShownUpTo(w, Window)) continue;
    if (!qobject_cast<QAbstractButton*>(w) && !qobject_cast<TGraphicButton*>(w)) continue;
    if (InsideScrolledArea(w, Window)) continue;
    const QRect whole(w->mapTo(Window, QPoint(0, 0)), w->size());
    const QRect shown = ShownPart(w, Window);
    const QRect onScreen(w->mapToGlobal(QPoint(0, 0)), w->size());
    // A clipped button is reported only as cut. The screen check applies only to a button shown
    // whole.
    if (shown != whole) {
      faults.push_back(Name(w) + " is cut: " + Rect(shown) + " of " + Rect(whole) + " shown");
    } else if (!area.contains(onScreen)) {
      faults.push_back(Name(w) + " lies off the screen (" + Rect(onScreen) + ")");
    }
  }
  return faults;
}

void ExpectUsableOnScreen(QWidget* Window, const std::string& What) {
  for (const std::string& fault : ScreenFitFaults(Window)) ADD_FAILURE() << What << ": " << fault;
}

TBandsAround BandsAround(QWidget* W) {
  QWidget* top = W->window();
  const QRect at(W->mapTo(top, QPoint(0, 0)), W->size());
  TBandsAround bands;
  // Example: window 800 wide, W ending at x 780, so Right is 20.
  bands.Right = top->width() - (at.x() + at.width());
  int below = top->height();
  for (QWidget* w : top->findChildren<QWidget*>()) {
    // Ancestors contain W and descendants lie inside it, so neither can be below it. Empty widgets
    // take no room.
    if (w == W || w->isAncestorOf(W) || W->isAncestorOf(w) || !ShownUpTo(w, top) || w->size().isEmpty()) continue;
    const QRect r(w->mapTo(top, QPoint(0, 0)), w->size());
    // Under means starting at or below W's bottom and overlapping W horizontally. For example, W's
    // bottom at 210 and a button at y 218 give Below = 8.
    const bool under = r.y() >= at.y() + at.height() && r.x() < at.x() + at.width() && r.x() + r.width() > at.x();
    if (under) below = std::min(below, r.y());
  }
  bands.Below = below - (at.y() + at.height());
  return bands;
}

}  // namespace kelvara::test
