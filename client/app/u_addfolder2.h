// TAddFolderFormv2: the editor of one folder item of a backup job: its base folder (which may
// begin with a folder macro such as "<MY_DOCUMENTS>") and its include and exclude filters, with
// templates, presets from "filterpresets.xml" in the program folder, filter files
// (".kvbfilter") and a preview of what the filters take. Paths compare case-sensitively with
// "/" as separator. GUI thread only.
#pragma once

#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QString>
#include <QToolButton>
#include <QTreeWidget>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "code/KelvaraTypes.h"
#include "controls/KelvaraForm.h"

class QLabel;

namespace kelvara {

class TGfxPageHeader;
class TTextToggleButton;

class TFilterPreset : public TKelvaraBaseClass {
 public:
  TKelvaraBackupScanFilters Filters;
  std::string Name;
  bool IsExclude = false;
};

class TFilterPresets : public TKelvaraTypedList<TFilterPreset> {
 public:
  // Reads the presets of FileName; a parse error or a bad filter ends the reading silently and
  // keeps the presets read before it.
  void LoadFromFile(const std::string& FileName);
};

// "Include all files", "Exclude any subfolders named tmp", ...
std::string DescribeScanFilter(const TKelvaraBackupScanFilter& Filter);
// True when one path is a prefix of the other (both end with "/"); case-sensitive. Share paths
// compare in the form the archive records them in, whichever form they are written in.
bool PathsOverlap(const std::string& A, const std::string& B);
// Sorts, drops repeated filters and "*" beside a specific pattern of its class, and adds the
// default include "*" filters that are missing.
void NormalizeFilters(TKelvaraBackupScanFilters& Filters);

// The folder last chosen in any folder editor.
extern std::string LastFolder;

// A folder of the editing user's home in the form every user's own path takes ("~/Documents");
// any other folder as it is. For jobs that go to other users, where a folder macro stands for
// each user's own folder.
QString HomeRelative(const QString& Folder);

class TAddFolderFormv2 : public TKelvaraForm {
  Q_OBJECT
 public:
  // The help topic F1 opens.
  static constexpr char kHelpTopic[] = "jobaddfolder.html";

  // ForOtherUsers: the job goes to other users (the administration tool deploys it), so the
  // folder menu shows where a user's own folder lies, not the editing user's.
  explicit TAddFolderFormv2(QWidget* Owner = nullptr, bool ForOtherUsers = false);
  ~TAddFolderFormv2() override;

  TKelvaraBackupIncludeFilter& WorkingItem() { return *workingItem_; }
  void SetEditedItem(const TKelvaraBackupIncludeFilter* Item) { editedItem_ = Item; }
  bool Modified() const { return modified_; }
  TFilterPresets& Presets() { return presets_; }
  void ClearFilters();
  void UpdateButtons();
  void RefreshFilterList();
  // The three special paths (with trailing "/", or "?/" when unavailable).
  const std::string& MyDocumentsPath() const { return myDocuments_; }

  QLineEdit* FolderEdit() const { return folderEdit_; }
  QToolButton* FolderDropButton() const { return folderDrop_; }
  QMenu* FolderPopupMenu() const { return folderMenu_; }
  QTreeWidget* FilterListView() const { return filterList_; }
  QPushButton* RemoveButton() const { return removeButton_; }
  QPushButton* ResetButton() const { return resetButton_; }
  QLineEdit* IncludeEdit() const { return includeEdit_; }
  TTextToggleButton* IncludeToggle() const { return includeToggle_; }
  QPushButton* IncludeAddButton() const { return includeAdd_; }
  QPushButton* IncludeTemplatesButton() const { return includeTemplates_; }
  QMenu* IncludePopupMenu() const { return includeMenu_; }
  QLineEdit* ExcludeEdit() const { return excludeEdit_; }
  TTextToggleButton* ExcludeToggle() const { return excludeToggle_; }
  QPushButton* ExcludeAddButton() const { return excludeAdd_; }
  QPushButton* ExcludeTemplatesButton() const { return excludeTemplates_; }
  QMenu* ExcludePopupMenu() const { return excludeMenu_; }
  QPushButton* LoadFiltersButton() const { return loadFilters_; }
  QPushButton* SaveFiltersButton() const { return saveFilters_; }
  QPushButton* PreviewButton() const { return previewButton_; }
  QPushButton* OKButton() const { return okButton_; }
  QPushButton* CancelButton() const { return cancelButton_; }

  // The actions behind the controls.
  void SelectFolder();
  void SelectSpecialFolder(const QString& Hint);
  void AddInclude();
  void AddExclude();
  void RemoveSelected();
  void ResetFilters();
  void SaveFilters();
  void LoadFilters();
  void ShowPreview();
  bool ApplyAndClose();
  void reject() override;
  // The preview window while it is shown (null otherwise).
  QDialog* PreviewWindow() const { return preview_; }

 protected:
  void showEvent(QShowEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  bool eventFilter(QObject* Watched, QEvent* Event) override;

 private:
  void LoadFilterPresets();
  void ApplyPreset(const TFilterPreset* Preset);
  void ApplyTemplate(int Which);
  // True (after the error box) when Folder overlaps a folder item of the owning job editor.
  bool OverlapsJobFolder(const std::string& Folder);
  void UpdateAddButtons();
  // The folder text expanded (macro, trailing "/"); nothing when it names an unknown macro or
  // a folder this system lacks.
  std::optional<std::string> ExpandedFolder() const;

  std::unique_ptr<TKelvaraBackupIncludeFilter> workingItem_;
  const TKelvaraBackupIncludeFilter* editedItem_ = nullptr;
  bool modified_ = false;
  TFilterPresets presets_;
  std::string myDocuments_;
  std::string appData_;
  std::string desktop_;
  QDialog* preview_ = nullptr;

  TGfxPageHeader* banner_ = nullptr;
  QLineEdit* folderEdit_ = nullptr;
  QToolButton* folderDrop_ = nullptr;
  QMenu* folderMenu_ = nullptr;
  QTreeWidget* filterList_ = nullptr;
  QPushButton* removeButton_ = nullptr;
  QPushButton* resetButton_ = nullptr;
  QLineEdit* includeEdit_ = nullptr;
  TTextToggleButton* includeToggle_ = nullptr;
  QPushButton* includeAdd_ = nullptr;
  QPushButton* includeTemplates_ = nullptr;
  QMenu* includeMenu_ = nullptr;
  QLineEdit* excludeEdit_ = nullptr;
  TTextToggleButton* excludeToggle_ = nullptr;
  QPushButton* excludeAdd_ = nullptr;
  QPushButton* excludeTemplates_ = nullptr;
  QMenu* excludeMenu_ = nullptr;
  QPushButton* loadFilters_ = nullptr;
  QPushButton* saveFilters_ = nullptr;
  QPushButton* previewButton_ = nullptr;
  QPushButton* okButton_ = nullptr;
  QPushButton* cancelButton_ = nullptr;
};

}  // namespace kelvara
