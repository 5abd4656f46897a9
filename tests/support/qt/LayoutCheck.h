// The layout check every gallery picture passes before it is written: one walk of the widget
// tree of the window, the same rules for every window, each fault a line naming the widgets by
// class, object name and text:
// - a window is larger than its screen's available area, or lies partly outside it;
// - two visible sibling widgets that show text (labels, links, buttons, check boxes) overlap
//   (for a label, the part its text takes);
// - a visible label, button or read-only line edit shows its text cut short (its contents are
//   narrower or lower than its text), whether or not its window has room (an edit the user
//   types into, only where its window has room); a widget marked with kTextMayBeCutProperty
//   (controls/TextMayBeCut.h) may, when its tooltip holds the text and, a label, it paints an
//   ellipsis; a read-only field the user is not in may when it paints an ellipsis and its
//   tooltip holds the text (controls/ReadOnlyField.h), marked or not;
// - a label shows an elided text (one with an ellipsis) without a tooltip;
// - a widget that paints its own texts (list and tree rows, headers, menus, combo boxes, and the
//   faces of our controls, which copy an image: controls/CachedFace.h) paints one cut by its cell
//   or its edge (unless it scrolls sideways to it), or paints one elided while neither it nor
//   the row or section under the text has a tooltip; a painted text is cut where a clip takes
//   part of what its glyphs paint (its ink), not where it takes a side bearing;
// - the tooltip of a text cut with a mark, shown as the pointer shows it, does not come, is
//   wider than its screen or lies partly off it, shows its own text cut, or cannot be read (its
//   text in the colour of its background, painted over the black that an X server without a
//   compositor shows behind a window that paints no background);
// - a visible child lies partly outside its window (children of scrolled areas excepted);
// - a banner (TGfxPageHeader) shows no picture, or its picture does not cover it from top to
//   bottom (an unpainted band below) or is cut.
#pragma once

#include <functional>
#include <string>
#include <vector>

class QObject;
class QWidget;

namespace kelvara::test {

// The faults of Window's layout as it is now; empty when there are none.
std::vector<std::string> CheckLayout(QWidget* Window);

// Keeps checking Window after CheckLayout looked at it, for the texts set later (a run's current
// item, a name filled in when a page opens): a label, button or field whose text, size or font
// changes, or a face of ours that paints other texts, is measured again by the same rules once
// it has been painted. Report gets each fault once. The watch is a child of Owner and ends with
// it (the watch is returned); it stops looking when Window is gone.
QObject* WatchLayout(QWidget* Window, QObject* Owner, std::function<void(const std::string&)> Report);

}  // namespace kelvara::test
