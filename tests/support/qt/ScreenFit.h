// Whether a window can be used on its screen: the window whole inside the screen's available
// area, and every visible button of it whole on the screen, not cut by the window nor by a panel
// that holds it (a button inside a scrolled area excepted: the user scrolls to it). And where a
// list ends: the empty bands between a list and the edge of its window, or the next control
// below it, that a list which grows with its window leaves no wider than a layout's margin.
#pragma once

#include <string>
#include <vector>

class QWidget;

namespace kelvara::test {

// What keeps Window from being used whole on its screen; empty when nothing does.
std::vector<std::string> ScreenFitFaults(QWidget* Window);
// Fails the running test with each of them, What naming the window.
void ExpectUsableOnScreen(QWidget* Window, const std::string& What);

// The empty room to the right of W up to the edge of its window, and below W up to the next
// visible control under it (or the window's bottom), in pixels.
struct TBandsAround {
  int Right = 0;
  int Below = 0;
};
TBandsAround BandsAround(QWidget* W);

}  // namespace kelvara::test
