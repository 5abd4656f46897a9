// The help the build ships, as the GUI tests check it: the folder a program's pages lie in
// (beside the program in build/bin), the faults of such a folder (a topic without its page, a
// link to a page that is not there, a page without the shared style sheet or out of reach of
// the start page), the visible buttons of a window that its page does not name, and the names a
// page gives that its window does not show.
#pragma once

#include <QString>
#include <QStringList>
#include <string>
#include <vector>

class QWidget;

namespace kelvara::test {

struct TWindowTexts;

// $KELVARA_BIN/<Program>.help: the pages the build put beside the program.
QString ShippedHelpFolder(const std::string& Program);

// Every fault of the help in Folder for the topics a program can open; empty when there is none.
// Each topic must be a page of the folder; every page must link the style sheet "style.css",
// link only to files of the folder that exist (no other folder, no address of the network),
// be reached from "index.html" through the pages' links, and be no stub (100 words at least).
std::vector<std::string> HelpFolderProblems(const QString& Folder, const QStringList& Topics);

// The page's text as the help window shows it, blanks and line breaks made single blanks.
QString HelpPageText(const QString& PagePath);

// The captions of the buttons below Root that are on the screen (mnemonic "&" taken out, only
// captions with a letter) which the page's text does not name.
std::vector<std::string> ButtonsNotNamedByHelp(QWidget* Root, const QString& PagePath);

// The names the page gives in bold that its window does not show (Shown, gathered over the
// states the page speaks of): a name in the first cell of a table whose first heading is
// "Button" or "Control" must be the caption of a control; any other bold name a text the window
// shows. Texts the window fills in (a status, a value) are not set in bold.
std::vector<std::string> HelpNamesNotShown(const QString& PagePath, const TWindowTexts& Shown);

}  // namespace kelvara::test
