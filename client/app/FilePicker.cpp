#include "client/app/FilePicker.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QStringList>

namespace kelvara {
namespace {

TPickerFunction& Picker() {
  static TPickerFunction picker;
  return picker;
}

// "Text|*.a;*.b|All Files|*.*" as a file dialog filter "Text (*.a *.b);;All Files (*)".
QString DialogFilter(const QString& filter) {
  const QStringList parts = filter.split('|');
  QStringList out;
  for (int i = 0; i + 1 < parts.size(); i += 2) {
    QString masks = parts[i + 1];
    masks.replace(';', ' ');
    if (masks == "*.*") masks = "*";
    out << parts[i] + " (" + masks + ")";
  }
  return out.join(";;");
}

QString ShowFileDialog(QWidget* owner, const TPickRequest& r) {
  switch (r.Kind) {
    case TPickKind::Folder:
      return QFileDialog::getExistingDirectory(owner, r.Caption, r.Start);
    case TPickKind::OpenFile:
      return QFileDialog::getOpenFileName(owner, r.Caption, r.Start, DialogFilter(r.Filter));
    case TPickKind::SaveFile: {
      QString name = QFileDialog::getSaveFileName(owner, r.Caption, r.Start,
                                                  DialogFilter(r.Filter));
      if (!name.isEmpty() && !r.DefaultExtension.isEmpty() && QFileInfo(name).suffix().isEmpty()) {
        name += "." + r.DefaultExtension;
      }
      return name;
    }
  }
  return {};
}

}  // namespace

QString PickPath(QWidget* Owner, const TPickRequest& Request) {
  if (Picker()) return Picker()(Owner, Request);
  return ShowFileDialog(Owner, Request);
}

void SetPickerFunction(TPickerFunction Picker_) { Picker() = std::move(Picker_); }

}  // namespace kelvara
