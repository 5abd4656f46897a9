// The layout check every gallery picture passes before it is written: one walk of the widget
// tree of the window, the same rules for every window, each fault a line naming the widgets by
// class, object name and text:
// - a window is larger than its screen's available area, or lies partly outside it;
// - two visible sibling widgets that show text (labels, links, buttons, check boxes) overlap
//   (for a label, the part its text takes);
// - a visible label, button or read-only line edit shows its text cut short (its contents are
//   narrower or lower than its text), whether or not its window has room (an edit the user
//   types into, only where its window has room); a widget marked with kTextMayBeCutProperty
//   (controls/TextMayBeCut.h) may, when its tooltip holds the text;
// - a label shows an elided text (one with an ellipsis) without a tooltip;
// - a widget that paints its own texts (list and tree rows, headers, menus, combo boxes) paints
//   one cut by its cell or its edge (unless it scrolls sideways to it), or paints one elided
//   while neither it nor the row or section under the text has a tooltip;
// - a visible child lies partly outside its window (children of scrolled areas excepted);
// - a banner (TGfxPageHeader) shows no picture, or its picture does not cover it from top to
//   bottom (an unpainted band below) or is cut.
#pragma once

#include <string>
#include <vector>

class QWidget;

namespace kelvara::test {

// The faults of Window's layout as it is now; empty when there are none.
std::vector<std::string> CheckLayout(QWidget* Window);

}  // namespace kelvara::test
