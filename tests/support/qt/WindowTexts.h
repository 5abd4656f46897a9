// The texts a window shows its user, as tests look for names and words in them: the captions of
// its controls (buttons, check boxes, labels, group boxes, the accessible names of painted
// buttons) apart from what else it shows (items of combo boxes, column titles, tabs of tab
// headers, entries of menus). Every text with its mnemonic "&" taken out and its blanks made
// single. GUI thread only.
#pragma once

#include <QString>
#include <QStringList>

class QMenu;
class QWidget;

namespace kelvara::test {

struct TWindowTexts {
  QStringList Controls;  // captions a control carries
  QStringList Other;     // list items, column titles, tabs, menu entries, descriptions

  QStringList All() const { return Controls + Other; }
  TWindowTexts& operator+=(const TWindowTexts& More);
};

// A caption as the user reads it: "&&" stays one "&", a single "&" goes, blanks made single.
QString ReadableCaption(QString Caption);

// What Root and the widgets below it that are visible as far as Root is concerned show (Root
// itself may be hidden, as a page of a page control that is not in front). Widgets of other
// windows are left out.
TWindowTexts ShownTexts(QWidget* Root);

// The visible entries of Menu and of its visible submenus: the texts of its actions and, for an
// entry that is a widget, that widget's accessible name and description.
TWindowTexts MenuTexts(QMenu* Menu);

}  // namespace kelvara::test
