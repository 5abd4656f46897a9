// The one way the client's dialogs ask the user for a file or a folder. Every open, save and
// folder dialog goes through PickPath, which shows the platform's file dialog unless a program
// (or a test) has put another picker function in place with SetPickerFunction. GUI thread only.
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
};

// The chosen path; empty when the user cancelled.
using TPickerFunction = std::function<QString(QWidget* Owner, const TPickRequest& Request)>;

QString PickPath(QWidget* Owner, const TPickRequest& Request);
// Replaces the picker; an empty function puts the file dialog back.
void SetPickerFunction(TPickerFunction Picker);

}  // namespace kelvara
