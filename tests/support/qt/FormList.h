// The list of a program's windows, read from its source, and the check that its screen tests open
// every one of them. A window class is any class of the program's folders that derives, directly
// or through other classes of the sources, from the form base classes (TKelvaraForm,
// TKelvaraMainForm), from QDialog or QMainWindow, or from one of Qt's own dialogs; and any plain
// widget made to be a window, a form by its name (TKVSFXForm). A screen test names each class it
// opened and measured; a class it cannot open is named with its reason.
//
// A program's screen test holds a table of {class, opener}: the list test compares the table's
// classes with the source, and in the children of RunOnScreenOfSize (800x600, 1920x1200) the
// screen test runs every opener (OpenEveryForm), which shows its window with the long names of
// the program's fixtures and hands each state worth a look to the check.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

class QWidget;

namespace kelvara::test {

// The window classes declared in Folders (relative to the source tree, searched with their
// subfolders, headers and sources alike), sorted, without namespace.
std::set<std::string> FormClassesInSource(const std::vector<std::string>& Folders);

// The class of the object W is, without namespace (the most derived class, whether or not it
// declares Q_OBJECT), so that a screen test can check that what it opened is the class it names.
std::string FormClassName(const QWidget* W);

// Fails the running test unless every class of Found is in Opened or in NotOpened (a class with
// the reason it cannot be opened on a sized screen), and unless every class named in Opened or
// NotOpened is one of Found (so that a renamed or removed class leaves no stale entry).
void ExpectEveryFormOpened(const std::set<std::string>& Found, const std::set<std::string>& Opened,
                           const std::map<std::string, std::string>& NotOpened);

// What an opener hands each window it shows to, while it is on the screen; State names what it
// shows in a few words ("" for the only state).
using TFormLook = std::function<void(QWidget* Window, const std::string& State)>;

// One window class of a program and how its screen test opens it.
struct TFormOpener {
  std::string ClassName;
  std::function<void(const TFormLook& Look)> Open;
};

// The classes of Table. A class may have several openers: one dialog opened from two windows
// (the administration tool's local and remote job recipients) is measured in both.
std::set<std::string> FormClassesOf(const std::vector<TFormOpener>& Table);

// In a child of RunOnScreenOfSize: runs every opener of Table in turn. Each window handed to the
// look must be of the opener's class (FormClassName), usable on its screen (ExpectUsableOnScreen)
// and pass the layout check as its picture is written (build/test-output/<Program>/, page
// "forms"); an opener that hands over no window fails.
void OpenEveryForm(const std::vector<TFormOpener>& Table, const std::string& Program);

}  // namespace kelvara::test
