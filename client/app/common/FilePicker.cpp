#include "client/app/common/FilePicker.h"

#include <QComboBox>
#include <QDir>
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

QString& PickedFolder() {
  static QString folder;
  return folder;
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

// The local folder a dialog can show for Folder: the folder itself when it exists, a share path
// where its share is mounted; empty when there is none.
QString ShownFolder(const QString& Folder) {
  if (Folder.isEmpty()) return {};
  QString local = Folder;
  if (platform::ParseSharePath(Folder.toStdString()))
    local = QString::fromStdString(platform::FindMountedSharePath(Folder.toStdString()));
  return !local.isEmpty() && QFileInfo(local).isDir() ? local : QString();
}

// Where a dialog without a start of its own opens.
QString FallbackFolder() {
  const QString last = ShownFolder(PickedFolder());
  return last.isEmpty() ? QDir::homePath() : last;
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
      : QFileDialog(Owner, Caption, Start), sharePaths_(SharePaths) {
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
  bool sharePaths_;
  QString share_;
};

// Qt's own dialog in every program, as the folder dialog is: the same on every desktop, and
// reachable by the tests that drive it.
QString ShowFileDialog(QWidget* owner, const TPickRequest& r) {
  if (r.Kind == TPickKind::Folder) {
    TFolderDialog dialog(owner, r.Caption, r.Start, r.SharePaths);
    return dialog.exec() == QDialog::Accepted ? dialog.Chosen() : QString();
  }
  QFileDialog dialog(owner, r.Caption, r.Start, DialogFilter(r.Filter));
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  if (r.Kind == TPickKind::OpenFile) {
    dialog.setFileMode(QFileDialog::ExistingFile);
  } else {
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    // Added before the dialog asks about overwriting, so it asks about the file it writes.
    dialog.setDefaultSuffix(r.DefaultExtension);
  }
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
  return dialog.selectedFiles().constFirst();
}

}  // namespace

QString PickerStart(TPickKind Kind, const QString& Start) {
  if (Kind == TPickKind::Folder) {
    const QString own = ShownFolder(Start);
    return own.isEmpty() ? FallbackFolder() : own;
  }
  const QFileInfo start(Start);
  // A relative name would be taken in the folder the program runs in.
  if (start.isAbsolute() || platform::ParseSharePath(Start.toStdString())) {
    if (const QString own = ShownFolder(Start); !own.isEmpty()) return own;
    if (const QString folder = ShownFolder(start.path()); !folder.isEmpty())
      return QDir(folder).filePath(start.fileName());
  }
  const QString name = start.fileName();
  return name.isEmpty() ? FallbackFolder() : QDir(FallbackFolder()).filePath(name);
}

QString LastPickedFolder() { return PickedFolder(); }

void SetLastPickedFolder(const QString& Folder) { PickedFolder() = Folder; }

QString PickPath(QWidget* Owner, const TPickRequest& Request) {
  TPickRequest request = Request;
  request.Start = PickerStart(Request.Kind, Request.Start);
  const QString chosen = Picker() ? Picker()(Owner, request) : ShowFileDialog(Owner, request);
  if (!chosen.isEmpty()) PickedFolder() = Request.Kind == TPickKind::Folder ? chosen : QFileInfo(chosen).path();
  return chosen;
}

void SetPickerFunction(TPickerFunction Picker_) { Picker() = std::move(Picker_); }

}  // namespace kelvara
