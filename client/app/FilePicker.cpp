#include "client/app/FilePicker.h"

#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QStringList>

#include <optional>
#include <string>

#include "platform/NetworkShare.h"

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

// The folder dialog. A job folder or a restore target may lie on a network share, which the
// backup or the restore finds where it is mounted (and connects when it is not), so for such a
// folder the dialog also takes a share path typed into its name field ("//host/share/folder"
// or "\\host\share\folder"), mounted or not, where the file dialog would refuse it as a
// folder that does not exist; and a folder chosen inside a desktop mount of a share is named
// by the share, which stays valid when that mount goes.
class TFolderDialog : public QFileDialog {
 public:
  TFolderDialog(QWidget* Owner, const QString& Caption, const QString& Start, bool SharePaths)
      : QFileDialog(Owner, Caption, StartFolder(Start)), sharePaths_(SharePaths) {
    setObjectName(QStringLiteral("FolderDialog"));
    setFileMode(QFileDialog::Directory);
    setOptions(QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog);
    // The "Look in" box shortens a long folder in its middle: its tooltip names it whole.
    if (auto* lookIn = findChild<QComboBox*>(QStringLiteral("lookInCombo"))) {
      auto name = [this, lookIn] { lookIn->setToolTip(directory().absolutePath()); };
      connect(this, &QFileDialog::directoryEntered, lookIn, name);
      name();
    }
  }

  QString Chosen() const {
    if (!share_.isEmpty()) return share_;
    const QStringList files = selectedFiles();
    if (files.isEmpty() || !sharePaths_) return files.value(0);
    const std::string share = platform::DesktopMountSharePath(files.first().toStdString());
    return share.empty() ? files.first() : QString::fromStdString(share);
  }

 protected:
  void accept() override {
    const auto* name = sharePaths_ ? findChild<QLineEdit*>(QStringLiteral("fileNameEdit")) : nullptr;
    if (name) {
      const std::optional<platform::TSharePath> share =
          platform::ParseSharePath(name->text().trimmed().toStdString());
      if (share) {
        share_ = QString::fromStdString(platform::SharePathText(*share));
        QDialog::accept();
        return;
      }
    }
    QFileDialog::accept();
  }

 private:
  // A share path starts where the share is mounted, if it is.
  static QString StartFolder(const QString& Start) {
    if (!platform::ParseSharePath(Start.toStdString())) return Start;
    return QString::fromStdString(platform::FindMountedSharePath(Start.toStdString()));
  }

  bool sharePaths_;
  QString share_;
};

QString ShowFileDialog(QWidget* owner, const TPickRequest& r) {
  switch (r.Kind) {
    case TPickKind::Folder: {
      TFolderDialog dialog(owner, r.Caption, r.Start, r.SharePaths);
      return dialog.exec() == QDialog::Accepted ? dialog.Chosen() : QString();
    }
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
