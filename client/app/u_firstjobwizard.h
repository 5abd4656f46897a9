// TFirstJobWizardForm: walks a user without any backup job through a first job, "Default Backup
// Job", built from the folders found on this computer (documents, browser and mail data), up
// to three further folders and a simple schedule, and saves it in the job folder the caller
// passes. The documents folder comes from ExpandFolderMacro; the programs' data folders are
// looked for where these programs keep them on Linux (Firefox and Thunderbird below the home
// folder, Opera below the user's config folder) and go into the job as plain paths, together
// with the profiles that Firefox's and Thunderbird's profile lists name by an absolute path
// elsewhere. GUI thread only.
#pragma once

#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QTreeWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTimeEdit>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "code/KelvaraTypes.h"
#include "controls/AlphaGraphics.h"

namespace kelvara {

class TWizardPageControl;

class TFirstJobWizardForm : public QDialog {
  Q_OBJECT
 public:
  // The presets in the order of the summary: those whose programs exist on Linux.
  enum TPreset { psMyDocuments, psFirefox, psOpera, psThunderbird, psCount };

  TFirstJobWizardForm(const std::string& JobFolder, QWidget* parent = nullptr);
  ~TFirstJobWizardForm() override;

  int ShowModal() { return exec(); }

  TWizardPageControl* Pages() const { return pages_; }
  QPushButton* BackButton() const { return backButton_; }
  QPushButton* NextButton() const { return nextButton_; }
  QPushButton* CancelButton() const { return cancelButton_; }
  QCheckBox* PresetBox(int Preset) const { return boxes_[static_cast<size_t>(Preset)]; }
  QLabel* PresetPathLabel(int Preset) const { return paths_[static_cast<size_t>(Preset)]; }
  // The preset's icon: from the strip of available presets or of missing ones.
  TAlphaIconImage* PresetImage(int Preset) const { return images_[static_cast<size_t>(Preset)]; }
  // Whether the preset was found on this computer.
  bool PresetAvailable(int Preset) const { return available_[static_cast<size_t>(Preset)]; }
  // The folder the preset adds to the job (with a trailing "/"); empty when not found.
  std::string PresetFolder(int Preset) const { return presetPaths_[static_cast<size_t>(Preset)]; }
  // The profiles kept outside that folder which the preset adds after it (each with a "/").
  const std::vector<std::string>& PresetProfilesElsewhere(int Preset) const {
    return presetProfiles_[static_cast<size_t>(Preset)];
  }
  QPushButton* SlotSelectButton(int Slot) const { return slotSelect_[static_cast<size_t>(Slot)]; }
  QPushButton* SlotRemoveButton(int Slot) const { return slotRemove_[static_cast<size_t>(Slot)]; }
  QLabel* SlotLabel(int Slot) const { return slotLabel_[static_cast<size_t>(Slot)]; }
  QLabel* SlotsFullNote() const { return slotsFull_; }
  QRadioButton* ScheduleRadio(int Index) const { return schedule_[static_cast<size_t>(Index)]; }
  QTimeEdit* TimePicker() const { return timePicker_; }
  QTreeWidget* SummaryList() const { return summary_; }
  QLabel* NothingSelectedLabel() const { return nothing_; }
  QCheckBox* EditJobCheckBox() const { return editJob_; }
  QCheckBox* RunBackupCheckBox() const { return runBackup_; }
  // The job file Finish writes.
  std::string JobFileName() const;

  void Next();
  void Back();

 private:
  void Detect();
  void SelectSlot(int Slot);
  void RemoveSlot(int Slot);
  void UpdateSlots();
  void UpdateNavigation();
  void FillSummary();
  void Finish();
  std::unique_ptr<TKelvaraBackupJob> BuildJob() const;

  std::string jobFolder_;
  std::array<std::string, psCount> presetPaths_{};
  std::array<std::vector<std::string>, psCount> presetProfiles_{};
  std::array<bool, psCount> available_{};
  std::array<QCheckBox*, psCount> boxes_{};
  std::array<QLabel*, psCount> paths_{};
  std::array<TAlphaIconImage*, psCount> images_{};
  TAlphaIconProvider* presetIcons_ = nullptr;
  TAlphaIconProvider* presetIconsDisabled_ = nullptr;
  std::array<std::string, 3> slotPaths_{};
  std::array<QPushButton*, 3> slotSelect_{};
  std::array<QPushButton*, 3> slotRemove_{};
  std::array<QLabel*, 3> slotLabel_{};
  QLabel* slotsFull_ = nullptr;
  std::array<QRadioButton*, 4> schedule_{};
  QTimeEdit* timePicker_ = nullptr;
  QTreeWidget* summary_ = nullptr;
  QLabel* createText_ = nullptr;
  QLabel* nothing_ = nullptr;
  QCheckBox* editJob_ = nullptr;
  QCheckBox* runBackup_ = nullptr;
  TWizardPageControl* pages_ = nullptr;
  QPushButton* backButton_ = nullptr;
  QPushButton* nextButton_ = nullptr;
  QPushButton* cancelButton_ = nullptr;
};

}  // namespace kelvara
