// The one way the client's dialogs ask the user for a file or a folder. Every open, save and
// folder dialog goes through PickPath, which shows the platform's file dialog unless a program
// (or a test) has put another picker function in place with SetPickerFunction. The folder
// dialog is Qt's own (named "FolderDialog"); asked for a folder that may lie on a share, it
// takes a typed share path. GUI thread only.
#pragma once

#include <QString>

#include <functional>

class QWidget;

namespace kelvara {

enum class TPickKind { OpenFile, SaveFile, Folder };

struct TPickRequest {
  TPickKind Kind = TPickKind::OpenFile;
  QString Caption;
  // The folder, or the file, the dialog starts at (may be empty).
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

QString PickPath(QWidget* Owner, const TPickRequest& Request);
// Replaces the picker; an empty function puts the file dialog back.
void SetPickerFunction(TPickerFunction Picker);

}  // namespace kelvara
