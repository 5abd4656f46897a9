// The one way the programs' dialogs ask the user for a file or a folder. Every open, save and
// folder dialog goes through PickPath, which shows Qt's own file dialog unless a program (or a
// test) has put another picker function in place with SetPickerFunction. The folder dialog is
// named "FolderDialog"; asked for a folder that may lie on a share, it takes a typed share path.
//
// Where a dialog opens is decided here, once for every program (PickerStart): at the start the
// request brings when the dialog can show it, else in the folder the user chose last in any
// dialog of the program's run, else in the home folder; never in the folder the program was
// started from. GUI thread only.
#pragma once

#include <QString>

#include <functional>

class QWidget;

namespace kelvara {

enum class TPickKind { OpenFile, SaveFile, Folder };

struct TPickRequest {
  TPickKind Kind = TPickKind::OpenFile;
  QString Caption;
  // The folder, or the file, the dialog starts at (may be empty, or a bare proposed name).
  // PickPath hands the picker the start PickerStart makes of it.
  QString Start;
  // "Description|*.ext|All Files|*.*" pairs as the dialogs describe them.
  QString Filter;
  // Added to a saved name that has no extension ("kvbfilter").
  QString DefaultExtension;
  // A folder that may lie on a network share (a job folder, a restore target): the dialog
  // takes a typed share path, and a folder inside a desktop mount of a share is answered as
  // the share path. Folders that this program writes to itself (a log folder) are local.
  bool SharePaths = false;
};

// The chosen path; empty when the user cancelled.
using TPickerFunction = std::function<QString(QWidget* Owner, const TPickRequest& Request)>;

// Shows the picker at the request's start as PickerStart makes it; a path chosen makes its
// folder the one used last.
QString PickPath(QWidget* Owner, const TPickRequest& Request);
// Replaces the picker; an empty function puts the file dialog back.
void SetPickerFunction(TPickerFunction Picker);

// Where a dialog of Kind asked to start at Start opens. A folder is kept when it exists (a
// share path: where its share is mounted); a file, or a proposed name in a folder, when its
// folder exists. Anything else (no start, a bare name, a folder this system does not have)
// opens in LastPickedFolder when it still exists, else in the home folder, a proposed name
// keeping its name there.
QString PickerStart(TPickKind Kind, const QString& Start);
// The folder of the path chosen last in any picker of this program run; empty before the first.
QString LastPickedFolder();
// A program starts without one; tests begin from the state they need.
void SetLastPickedFolder(const QString& Folder);

}  // namespace kelvara
