// The Settings, Storage and Reporting pages of the local administration window: their
// controls, loading from config.db3, validation and saving (both pages in one transaction of
// config.db3 together with the IP filters, so a failed write changes nothing), the storage
// folder's space, catalogue and drive, the capacity bar, the retention period and the test
// mail. The object belongs to the window (TKvbAdminForm), which hands it its databases. GUI
// thread only.
#pragma once

#include <QBoxLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QObject>
#include <QPushButton>
#include <QScrollArea>
#include <QString>
#include <QTreeWidget>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kelvara {

class TAlphaIconImage;
class TAlphaIconProvider;
class TIPAddressFields;
class TIPFilterEditor;
class TIconCheckBoxes;
class TKvbAdminForm;
class TPasswordEdit;

// The percentage of free space the storage page shows: rounded, 100 only when all is free,
// at least 1 while anything is free.
int DiskFreePercentOf(int64_t Free, int64_t Total);
// "%d %s" of a retention period ("30 Days", "1 Week", "3 ?"); "?" for a text that does not
// convert.
QString RetentionPeriodText(const std::string& Period);

// The storage page's capacity bar.
class TCapacityBar : public QWidget {
  Q_OBJECT
 public:
  explicit TCapacityBar(QWidget* parent = nullptr);
  // Total -1: "[not available]".
  void SetValues(int64_t Total, int64_t Free, int Percent);
  // The width of the green part for an inner width and a percentage.
  static int FreeWidth(int InnerWidth, int Percent);

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  int64_t total_ = -1;
  int64_t free_ = -1;
  int percent_ = 0;
};

class TAdminSettingsPages : public QObject {
  Q_OBJECT
 public:
  explicit TAdminSettingsPages(TKvbAdminForm* Form);

  QWidget* BuildSettingsPage();
  QWidget* BuildStoragePage();
  QWidget* BuildReportingPage();

  // The strips of the icons beside the check boxes: Ticked while a box is ticked, else Unticked.
  void SetIconProviders(TAlphaIconProvider* Ticked, TAlphaIconProvider* Unticked);
  // The icon beside a check box of the Settings page or "Enable E-Mail Reports"; null for others.
  TAlphaIconImage* IconOf(const QCheckBox* Box) const;

  void LoadSettings();
  void LoadReportingSettings();
  // Validates both pages and writes them; false (nothing written) after a refusal. A database
  // error while writing raises with nothing changed and the save bars as they were.
  bool SaveSettings();
  void ShowSettingsSaveBar();
  void ShowReportingSaveBar();
  bool SettingsSaveBarVisible() const;
  bool ReportingSaveBarVisible() const;

  void RefreshStorageInfo();
  void ShowRetentionPeriod();
  void ConnectStorageShare();
  void ChangeStorageFolder(const std::string& Folder);
  // Folder "Change..." and retention "Change...".
  void AlphaGfxButton11Click();
  void AlphaGfxButton12Click();
  // "Send Test Mail...".
  void AlphaGfxButton24Click();

  int64_t DiskTotal() const { return diskTotal_; }
  int64_t DiskFree() const { return diskFree_; }
  int DiskFreePercent() const { return diskFreePercent_; }
  // Opens the storage folder dialog once the service checks passed (the dialog comes with the
  // storage move); without one, nothing opens.
  std::function<void()> OpenStorageFolderDialog;

  // Settings page.
  QCheckBox* IPOverrideCheckbox;
  TIPAddressFields* IPEdit;
  // The stored address as it is, with the reason the server refuses it; hidden while the
  // server takes what is stored.
  QLabel* IPRefusalLabel;
  QCheckBox* PortOverrideCheckbox;
  QLineEdit* ServerPortEdit;
  QCheckBox* IPFilterCheckbox;
  QPushButton* AddAddressButton;
  QPushButton* AddRangeButton;
  QPushButton* RemoveFilterButton;
  QPushButton* FilterPanelSizeButton;
  QWidget* FilterPanel;
  QTreeWidget* IPFilterListview;
  TIPFilterEditor* FilterEditor;
  QCheckBox* AutoUpdateCheckbox;
  QCheckBox* AllowAccountsCheckbox;
  QComboBox* DefAccTypeCombobox;
  QCheckBox* BWLimitCheckbox;
  QLineEdit* BWLimitEdit;
  QComboBox* BWUnitCombobox;
  QCheckBox* AESCheckbox;
  QWidget* ConfigChangedPanel;
  QPushButton* SaveButton;
  QPushButton* RevertButton;
  // Storage page.
  QLineEdit* StorageFolderEdit;
  QPushButton* ChangeFolderButton;
  QLabel* RetentionLabel;
  QPushButton* ChangeRetentionButton;
  QLabel* StatusValue;
  QLabel* DatabaseSizeValue;
  QLabel* ArchiveRecordsValue;
  QLabel* StorageDriveValue;
  TCapacityBar* PaintBox1;
  QPushButton* ShowArchivesButton;
  // Reporting page.
  QScrollArea* ReportingScrollBox;
  QCheckBox* EnableReportsCheckbox;
  QWidget* ServerPanel;
  QWidget* RecipientPanel;
  QWidget* SenderPanel;
  QLineEdit* SMTPServerEdit;
  QLineEdit* SMTPPortEdit;
  QCheckBox* SMTPUseAuthCheckbox;
  QLineEdit* SMTPUserEdit;
  TPasswordEdit* SMTPPasswordEdit;
  QLineEdit* SMTPSenderEdit;
  QLineEdit* Recipient1Edit;
  QLineEdit* Recipient2Edit;
  QLineEdit* Recipient3Edit;
  QLineEdit* MailReportTimeEdit;
  QCheckBox* FailuresOnlyCheckbox;
  QPushButton* TestMailButton;
  QWidget* ReportingSavePanel;
  QPushButton* ReportingSaveButton;
  QPushButton* ReportingRevertButton;

 private:
  void Flag();
  void ReportingChanged();
  void ApplyIPOverride(bool FlagChange);
  // Shows or hides IPRefusalLabel for the address stored as localip.
  void ShowLocalIPRefusal(const std::string& Stored);
  void ApplyPortOverride(bool FlagChange);
  void ApplyBandwidthLimit(bool FlagChange);
  void ApplyReportsEnabled();
  bool Refuse(const QString& Text, int Page, const QString& Caption = QStringLiteral("Error"));

  TKvbAdminForm* form_;
  TIconCheckBoxes* iconBoxes_;
  bool loading_ = false;
  int64_t diskTotal_ = -1;
  int64_t diskFree_ = -1;
  int diskFreePercent_ = 0;
};

}  // namespace kelvara
