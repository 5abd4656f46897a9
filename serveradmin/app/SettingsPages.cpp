/*
 * Builds and runs three pages of the local administration window: Settings (server address, port,
 * IP filters, client options, bandwidth, encryption), Storage (folder, retention, capacity bar)
 * and Reporting (SMTP reports). LoadSettings and LoadReportingSettings fill the controls from the
 * configuration database with loading_ raised, so their change signals flag nothing. After that,
 * edits call Flag, which asks the window to mark the settings changed, or ReportingChanged, which
 * shows the reporting save bar. SaveSettings checks the fields of both pages, then writes them all
 * in one transaction and hides both save bars. Storage figures come from statvfs on the storage
 * folder and are drawn by TCapacityBar.
 */
#include "serveradmin/app/SettingsPages.h"

#include <sys/statvfs.h>

#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLocale>
#include <QPainter>
#include <QRegularExpressionValidator>
#include <QScopedValueRollback>
#include <QScrollBar>
#include <QTime>
#include <QVBoxLayout>

#include <cmath>
#include <filesystem>

#include "client/app/common/KelvaraMessageBox.h"
#include "client/app/common/ModalResult.h"
#include "client/app/common/SlotGuard.h"
#include "code/Tools.h"
#include "controls/AlphaGraphics.h"
#include "controls/EnhControls.h"
#include "controls/ReadOnlyField.h"
#include "controls/WizardPageControl.h"
#include "controls/customgradient.h"
#include "controls/tabbedheader.h"
#include "platform/NetworkShare.h"
#include "server/KelvaraDatabase.h"
#include "server/KelvaraMasterServerListenThread.h"
#include "serveradmin/app/AdminDialogSupport.h"
#include "serveradmin/app/IPAddressFields.h"
#include "serveradmin/app/IPFilterEditing.h"
#include "serveradmin/app/IconCheckBoxes.h"
#include "serveradmin/app/diskinfo.h"
#include "serveradmin/app/u_backupretention.h"
#include "serveradmin/app/u_main.h"
#include "serveradmin/app/u_testmail.h"

namespace kelvara {

namespace {

// The port that counts as no override. The port box shows it while unticked, and a stored port
// equal to it leaves the box unticked.
constexpr int kDefaultServerPort = 17017;

QString Q(const std::string& s) { return QString::fromStdString(s); }
std::string S(const QString& s) { return s.toStdString(); }

// True when the server, reading Address as its setting localip at its start, takes it.
bool ServerReadsLocalIP(const std::string& Address) {
  try {
    TKelvaraListenerSettings::FromSettings(Address, std::string());
    return true;
  } catch (const EKelvaraException&) {
    return false;
  }
}

// A digits-only edit. An empty text passes the validator, so the later conversions with an ok flag
// still have to catch it.
QLineEdit* NumberEdit(QWidget* parent, int MaxLength, int Width) {
  auto* e = new QLineEdit(parent);
  e->setMaxLength(MaxLength);
  e->setFixedWidth(Width);
  e->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), e));
  return e;
}

// How far the rows that belong to a check box stand in: under its caption, past its icon.
constexpr int kIndent = 44;

// The bar is created hidden. ShowSettingsSaveBar or ShowReportingSaveBar shows it, and a save or
// revert hides it again.
QWidget* SaveBar(QWidget* parent, const QString& Text, QPushButton*& Save, QPushButton*& Revert) {
  auto* bar = new TBorderPanel(parent);
  bar->SetColor(QColor(255, 255, 225));
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(10, 6, 10, 6);
  auto* note = new QLabel(Text, bar);
  note->setWordWrap(true);
  row->addWidget(note, 1);
  Save = new QPushButton(QStringLiteral("Save Changes"), bar);
  Revert = new QPushButton(QStringLiteral("Revert"), bar);
  row->addWidget(Save);
  row->addWidget(Revert);
  bar->hide();
  return bar;
}

// Edits below Body are white while enabled and take Body's colour while disabled.
void WhiteWhileEnabled(QWidget* Body) {
  QPalette p = Body->palette();
  p.setColor(QPalette::Active, QPalette::Base, Qt::white);
  p.setColor(QPalette::Inactive, QPalette::Base, Qt::white);
  p.setColor(QPalette::Disabled, QPalette::Base, p.color(QPalette::Window));
  Body->setPalette(p);
}

// The same for a drop-down box, whose face is drawn in the button colour.
void WhiteWhileEnabled(QComboBox* Box, QWidget* Body) {
  QPalette p = Box->palette();
  p.setColor(QPalette::Active, QPalette::Button, Qt::white);
  p.setColor(QPalette::Inactive, QPalette::Button, Qt::white);
  p.setColor(QPalette::Disabled, QPalette::Button, Body->palette().color(QPalette::Window));
  Box->setPalette(p);
}

// A page whose body scrolls above the page's save bar.
struct TScrollPage {
  QWidget* Page;
  QVBoxLayout* Outer;
  QScrollArea* Scroll;
  QWidget* Body;
  QVBoxLayout* Layout;
};

// With a given Scroll the caller keeps its own pointer, which BuildReportingPage needs for
// scrolling. Otherwise a new area is made. The page must be closed with FinishScrollPage, which
// puts the body into the scroll area only after all its rows are added.
TScrollPage NewScrollPage(QScrollArea* Scroll = nullptr) {
  TScrollPage p;
  p.Page = new QWidget();
  p.Outer = new QVBoxLayout(p.Page);
  p.Outer->setContentsMargins(0, 0, 0, 0);
  p.Scroll = Scroll ? Scroll : new QScrollArea;
  p.Scroll->setParent(p.Page);
  p.Scroll->setWidgetResizable(true);
  p.Scroll->setFrameShape(QFrame::NoFrame);
  p.Scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  p.Body = new QWidget(p.Scroll);
  WhiteWhileEnabled(p.Body);
  p.Layout = new QVBoxLayout(p.Body);
  p.Layout->setContentsMargins(0, 0, 8, 0);
  return p;
}

// Closes the body and puts the save bar with its note under it.
QWidget* FinishScrollPage(const TScrollPage& p, const QString& Note, QPushButton*& Save, QPushButton*& Revert) {
  // The stretch keeps the rows at the top when the view is taller than the content.
  p.Layout->addStretch(1);
  p.Scroll->setWidget(p.Body);
  p.Outer->addWidget(p.Scroll, 1);
  QWidget* bar = SaveBar(p.Page, Note, Save, Revert);
  p.Outer->addWidget(bar);
  return bar;
}

// A row of Layout that stands in under the check box above it.
QHBoxLayout* IndentedRow(QVBoxLayout* Layout) {
  auto* row = new QHBoxLayout;
  row->addSpacing(kIndent);
  Layout->addLayout(row);
  return row;
}

// A panel of Layout with a grid that stands in like an indented row.
QGridLayout* IndentedPanel(QWidget*& Panel, QWidget* Body, QVBoxLayout* Layout) {
  Panel = new QWidget(Body);
  auto* grid = new QGridLayout(Panel);
  grid->setContentsMargins(kIndent, 4, 0, 4);
  Layout->addWidget(Panel);
  return grid;
}

// The time of day of a short-format text of the default locale; false when it does not convert.
bool ParseShortTime(const QString& Text, TDateTime& Time) {
  const QTime t = ParseShortTimeText(Text);
  if (!t.isValid()) return false;
  // Seconds since midnight over 86400 give the day fraction stored in TDateTime. For example,
  // 18:30:00 is 66600 / 86400 = 0.7708.
  Time = (t.hour() * 3600 + t.minute() * 60 + t.second()) / 86400.0;
  return true;
}

}  // namespace

// Rounds to the nearest percent, but shows 100 only when all space is free and 0 only when none
// is. Free 999 of Total 1000 gives 99.9, which rounds to 100 and is shown as 99. Free 4 of 1000
// gives 0.4, which rounds to 0 and is shown as 1. A Total of zero or less gives 0.
int DiskFreePercentOf(int64_t Free, int64_t Total) {
  if (Total <= 0) return 0;
  int percent = static_cast<int>(std::lround(static_cast<double>(Free) / static_cast<double>(Total) * 100));
  if (percent == 100 && Free != Total) percent = 99;
  if (percent == 0 && Free > 0) percent = 1;
  return percent;
}

// Reads the period as a number followed by one unit letter, in any case: "2W" gives "2 Weeks" and
// "1d" gives "1 Day". A text shorter than two characters, or one whose number part makes StrToInt
// throw EConvertError, gives "?". An unknown letter keeps the number with "?" as the unit, so "5x"
// gives "5 ?".
QString RetentionPeriodText(const std::string& Period) {
  const std::string p = Q(Period).toLower().toStdString();
  if (p.size() < 2) return QStringLiteral("?");
  int32_t n = 0;
  try {
    n = StrToInt(p.substr(0, p.size() - 1));
  } catch (const EConvertError&) {
    return QStringLiteral("?");
  }
  const bool one = n == 1;
  QString unit;
  switch (p.back()) {
    case 'd': unit = one ? QStringLiteral("Day") : QStringLiteral("Days"); break;
    case 'w': unit = one ? QStringLiteral("Week") : QStringLiteral("Weeks"); break;
    case 'm': unit = one ? QStringLiteral("Month") : QStringLiteral("Months"); break;
    case 'y': unit = one ? QStringLiteral("Year") : QStringLiteral("Years"); break;
    default: unit = QStringLiteral("?");
  }
  return QStringLiteral("%1 %2").arg(n).arg(unit);
}

// ---- TCapacityBar ----

TCapacityBar::TCapacityBar(QWidget* parent) : QWidget(parent) { setFixedHeight(20); }

void TCapacityBar::SetValues(int64_t Total, int64_t Free, int Percent) {
  total_ = Total;
  free_ = Free;
  percent_ = Percent;
  update();
}

// At least 5 pixels even at 0 percent, so some green always shows. A width of 200 at 37% gives 74;
// at 1% it would be 2 and becomes 5. paintEvent then caps the result at the inner width.
int TCapacityBar::FreeWidth(int InnerWidth, int Percent) {
  return std::max(5, static_cast<int>(std::lround(InnerWidth * Percent / 100.0)));
}

void TCapacityBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // A negative total is how RefreshStorageInfo marks an unavailable folder; only the text is drawn
  // then.
  if (total_ < 0) {
    p.setPen(Qt::black);
    p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
               QStringLiteral("[not available]"));
    return;
  }
  p.setPen(Qt::black);
  p.drawRect(rect().adjusted(0, 0, -1, -1));
  const QRect inner = rect().adjusted(1, 1, -1, -1);
  // The whole inside is painted in the used-space gradient first, and the free part is painted
  // over it.
  TCustomGradient::CreateWithColors(QColor(228, 150, 112), QColor(175, 1, 1), 32).Draw(p, inner);
  const int freeWidth = std::min(inner.width(), FreeWidth(inner.width(), percent_));
  // Free space is anchored at the right edge. With inner.right() at 198 and freeWidth at 74, the
  // free part starts at x 125.
  const QRect freePart(inner.right() - freeWidth + 1, inner.top(), freeWidth, inner.height());
  TCustomGradient::CreateWithColors(QColor(130, 255, 162), QColor(72, 190, 16), 32).Draw(p, freePart);
  p.setPen(Qt::black);
  // The black separator sits one pixel left of the free part. When the free part fills the whole
  // inside, it falls on the frame.
  p.drawLine(freePart.left() - 1, inner.top(), freePart.left() - 1, inner.bottom());
  p.setPen(Qt::white);
  p.setBackgroundMode(Qt::TransparentMode);
  p.drawText(QPoint(10, 2 + p.fontMetrics().ascent()),
             Q(FormatByteSize(free_)) + QStringLiteral(" of ") + Q(FormatByteSize(total_)) +
                 QStringLiteral(" available (%1% free)").arg(percent_));
}

// ---- TAdminSettingsPages ----

TAdminSettingsPages::TAdminSettingsPages(TKvbAdminForm* Form)
    : QObject(Form), form_(Form), iconBoxes_(new TIconCheckBoxes(this)) {}

// Only user changes are flagged; loading_ is raised while the controls are filled by code.
void TAdminSettingsPages::Flag() {
  if (!loading_) form_->FlagSettingsChanged();
}

void TAdminSettingsPages::SetIconProviders(TAlphaIconProvider* Ticked, TAlphaIconProvider* Unticked) {
  iconBoxes_->SetIconProviders(Ticked, Unticked);
}

TAlphaIconImage* TAdminSettingsPages::IconOf(const QCheckBox* Box) const { return iconBoxes_->IconOf(Box); }

QWidget* TAdminSettingsPages::BuildSettingsPage() {
  const TScrollPage page = NewScrollPage();
  QWidget* body = page.Body;
  QVBoxLayout* layout = page.Layout;

  // The last argument of each Add call picks the picture in the icon strips. The icons follow the
  // tick only once SetIconProviders has supplied the strips.
  IPOverrideCheckbox = iconBoxes_->Add(body, layout, QStringLiteral("Override KelvaraBackup Server IP Address"), 6);
  IPEdit = new TIPAddressFields(body);
  IndentedRow(layout)->addWidget(IPEdit);
  IPRefusalLabel = new QLabel(body);
  IPRefusalLabel->setObjectName(QStringLiteral("IPRefusalLabel"));
  IPRefusalLabel->setWordWrap(true);
  IPRefusalLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
  IPRefusalLabel->setStyleSheet(QStringLiteral("color: #b00000;"));
  IPRefusalLabel->hide();
  // The refusal line stays hidden until ShowLocalIPRefusal finds a stored address that the server
  // would refuse.
  IndentedRow(layout)->addWidget(IPRefusalLabel, 1);

  PortOverrideCheckbox = iconBoxes_->Add(body, layout, QStringLiteral("Override KelvaraBackup Server Port Number"), 17);
  ServerPortEdit = NumberEdit(body, 5, 70);
  ServerPortEdit->setObjectName(QStringLiteral("ServerPortEdit"));
  QHBoxLayout* portRow = IndentedRow(layout);
  portRow->addWidget(new QLabel(QStringLiteral("Port Number:"), body));
  portRow->addWidget(ServerPortEdit);
  portRow->addStretch(1);

  IPFilterCheckbox = iconBoxes_->Add(body, layout, QStringLiteral("Limit Server Access to Specific IP Addresses"), 16);
  FilterPanel = new QWidget(body);
  auto* filterRow = new QHBoxLayout(FilterPanel);
  filterRow->setContentsMargins(kIndent, 0, 0, 0);
  IPFilterListview = new QTreeWidget(FilterPanel);
  IPFilterListview->setHeaderLabels({QStringLiteral("Hosts")});
  IPFilterListview->setRootIsDecorated(false);
  filterRow->addWidget(IPFilterListview, 1);
  // The list is drawn, empty too, and the buttons keep their width and their place beside it.
  auto* filterButtonColumn = new QWidget(FilterPanel);
  filterButtonColumn->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
  auto* filterButtons = new QVBoxLayout(filterButtonColumn);
  filterButtons->setContentsMargins(0, 0, 0, 0);
  AddAddressButton = new QPushButton(QStringLiteral("Add Address..."), filterButtonColumn);
  AddRangeButton = new QPushButton(QStringLiteral("Add Range..."), filterButtonColumn);
  RemoveFilterButton = new QPushButton(QStringLiteral("Remove"), filterButtonColumn);
  FilterPanelSizeButton = new QPushButton(QStringLiteral("+"), filterButtonColumn);
  FilterPanelSizeButton->setFixedWidth(28);
  for (QPushButton* b : {AddAddressButton, AddRangeButton, RemoveFilterButton}) filterButtons->addWidget(b);
  filterButtons->addWidget(FilterPanelSizeButton, 0, Qt::AlignRight);
  filterButtons->addStretch(1);
  filterRow->addWidget(filterButtonColumn, 0, Qt::AlignLeft);
  // 187 and 400 are the two heights that FilterPanelSizeButton switches between.
  FilterPanel->setFixedHeight(187);
  layout->addWidget(FilterPanel);
  // The editor works directly on the window's IPFilters list. The filters reach the database only
  // through SaveSettings.
  FilterEditor = new TIPFilterEditor(IPFilterListview, form_->IPFilters(), form_, RemoveFilterButton);

  AutoUpdateCheckbox = iconBoxes_->Add(body, layout, QStringLiteral("Allow Automatic Client Updates"), 23);
  AllowAccountsCheckbox = iconBoxes_->Add(body, layout, QStringLiteral("Allow Remote Account Creation"), 0);
  DefAccTypeCombobox = new QComboBox(body);
  // The entries are in account-type order: index + 1 is the stored type, which LoadSettings and
  // SaveSettings both rely on.
  DefAccTypeCombobox->addItems({QStringLiteral("Limited User"), QStringLiteral("Normal User"),
                                QStringLiteral("Power User")});
  QHBoxLayout* typeRow = IndentedRow(layout);
  typeRow->addWidget(new QLabel(QStringLiteral("Default account type for remotely created accounts:"), body));
  typeRow->addWidget(DefAccTypeCombobox);
  typeRow->addStretch(1);

  BWLimitCheckbox = iconBoxes_->Add(body, layout, QStringLiteral("Global Bandwidth Limit"), 3);
  BWLimitEdit = NumberEdit(body, 6, 70);
  BWLimitEdit->setObjectName(QStringLiteral("BWLimitEdit"));
  BWUnitCombobox = new QComboBox(body);
  BWUnitCombobox->addItems({QStringLiteral("Kilobyte / Second (KB/s)"),
                            QStringLiteral("Megabyte / Second (MB/s)")});
  BWUnitCombobox->setCurrentIndex(0);
  QHBoxLayout* bwRow = IndentedRow(layout);
  bwRow->addWidget(BWLimitEdit);
  bwRow->addWidget(BWUnitCombobox);
  bwRow->addStretch(1);
  AESCheckbox = iconBoxes_->Add(body, layout, QStringLiteral("Encrypt Backup Communication"), 18);
  for (QComboBox* c : {DefAccTypeCombobox, BWUnitCombobox}) WhiteWhileEnabled(c, body);
  ConfigChangedPanel =
      FinishScrollPage(page, QStringLiteral("Note: Server must be restarted for all changes to become effective."),
                       SaveButton, RevertButton);

  // Each wrapped handler runs inside RunShowingErrors with the window as owner.
  auto guarded = [this](std::function<void()> f) {
    return [this, f] { RunShowingErrors(f, form_); };
  };
  // clicked, unlike toggled, is not emitted by setChecked. So when LoadSettings ticks a box, these
  // Apply calls with flagging do not run; LoadSettings calls them itself with FlagChange false.
  connect(IPOverrideCheckbox, &QCheckBox::clicked, this, guarded([this] { ApplyIPOverride(true); }));
  connect(PortOverrideCheckbox, &QCheckBox::clicked, this, guarded([this] { ApplyPortOverride(true); }));
  connect(BWLimitCheckbox, &QCheckBox::clicked, this, guarded([this] { ApplyBandwidthLimit(true); }));
  connect(IPFilterCheckbox, &QCheckBox::clicked, this, guarded([this] {
            const bool on = IPFilterCheckbox->isChecked();
            FilterPanel->setVisible(on);
            Flag();
          }));
  // This uses toggled, so the account type box also follows ticks set by code. LoadSettings sets
  // it again anyway.
  connect(AllowAccountsCheckbox, &QCheckBox::toggled, this,
          [this](bool on) { DefAccTypeCombobox->setEnabled(on); });
  connect(IPEdit, &TIPAddressFields::Changed, this, [this] { Flag(); });
  connect(ServerPortEdit, &QLineEdit::textChanged, this, [this] { Flag(); });
  connect(BWLimitEdit, &QLineEdit::textChanged, this, [this] { Flag(); });
  connect(BWUnitCombobox, QOverload<int>::of(&QComboBox::currentIndexChanged), this, [this] { Flag(); });
  connect(DefAccTypeCombobox, QOverload<int>::of(&QComboBox::currentIndexChanged), this, [this] { Flag(); });
  // Plain ticks flag through toggled, which also fires while loading; there loading_ stops the
  // flag.
  for (QCheckBox* c : {AutoUpdateCheckbox, AllowAccountsCheckbox, AESCheckbox})
    connect(c, &QCheckBox::toggled, this, [this] { Flag(); });
  connect(FilterEditor, &TIPFilterEditor::Changed, this, [this] { Flag(); });
  connect(AddAddressButton, &QPushButton::clicked, this, guarded([this] { FilterEditor->AddAddress(); }));
  connect(AddRangeButton, &QPushButton::clicked, this, guarded([this] { FilterEditor->AddRange(); }));
  connect(RemoveFilterButton, &QPushButton::clicked, this, guarded([this] { FilterEditor->RemoveSelected(); }));
  // Switches between the two fixed heights. The caption shows which way the next click goes.
  connect(FilterPanelSizeButton, &QPushButton::clicked, this, [this] {
    const bool big = FilterPanel->height() < 400;
    FilterPanel->setFixedHeight(big ? 400 : 187);
    FilterPanelSizeButton->setText(big ? QStringLiteral("-") : QStringLiteral("+"));
  });
  connect(SaveButton, &QPushButton::clicked, this, guarded([this] { SaveSettings(); }));
  // Revert reloads every Settings and Storage field from the database, hides the bar and calls
  // ClearRestartPending on the window.
  connect(RevertButton, &QPushButton::clicked, this, guarded([this] {
            LoadSettings();
            ConfigChangedPanel->hide();
            form_->ClearRestartPending();
          }));
  return page.Page;
}

QWidget* TAdminSettingsPages::BuildStoragePage() {
  auto* page = new QWidget();
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* grid = new QGridLayout;
  grid->setHorizontalSpacing(12);
  auto caption = [page](const QString& text) {
    auto* l = new QLabel(text, page);
    QFont f = l->font();
    f.setBold(true);
    l->setFont(f);
    return l;
  };
  StorageFolderEdit = new TReadOnlyField(page);
  ChangeFolderButton = new QPushButton(QStringLiteral("Change..."), page);
  grid->addWidget(caption(QStringLiteral("Storage Folder")), 0, 0);
  grid->addWidget(StorageFolderEdit, 0, 1);
  grid->addWidget(ChangeFolderButton, 0, 2);
  RetentionLabel = new QLabel(page);
  ChangeRetentionButton = new QPushButton(QStringLiteral("Change..."), page);
  grid->addWidget(caption(QStringLiteral("Backup Retention Period")), 1, 0);
  grid->addWidget(RetentionLabel, 1, 1);
  grid->addWidget(ChangeRetentionButton, 1, 2);
  StatusValue = new QLabel(page);
  DatabaseSizeValue = new QLabel(page);
  ArchiveRecordsValue = new QLabel(page);
  StorageDriveValue = new QLabel(page);
  grid->addWidget(caption(QStringLiteral("Status")), 2, 0);
  grid->addWidget(StatusValue, 2, 1);
  grid->addWidget(caption(QStringLiteral("Storage Database Size")), 3, 0);
  grid->addWidget(DatabaseSizeValue, 3, 1);
  grid->addWidget(caption(QStringLiteral("Archive Records")), 4, 0);
  grid->addWidget(ArchiveRecordsValue, 4, 1);
  ShowArchivesButton = new QPushButton(QStringLiteral("Show Archives >"), page);
  grid->addWidget(ShowArchivesButton, 4, 2);
  // The folder's file system (mount point and type): a storage folder here lies on a file
  // system, not on a drive.
  grid->addWidget(caption(QStringLiteral("Storage File System")), 5, 0);
  grid->addWidget(StorageDriveValue, 5, 1);
  grid->setColumnStretch(1, 1);
  layout->addLayout(grid);
  layout->addSpacing(12);
  layout->addWidget(caption(QStringLiteral("Storage Capacity")));
  PaintBox1 = new TCapacityBar(page);
  layout->addWidget(PaintBox1);
  layout->addStretch(1);
  // Folder and retention changes are stored as soon as they are made (ChangeStorageFolder,
  // AlphaGfxButton12Click), so this page has no save bar.
  connect(ChangeFolderButton, &QPushButton::clicked, this,
          [this] { RunShowingErrors([this] { AlphaGfxButton11Click(); }, form_); });
  connect(ChangeRetentionButton, &QPushButton::clicked, this,
          [this] { RunShowingErrors([this] { AlphaGfxButton12Click(); }, form_); });
  return page;
}

QWidget* TAdminSettingsPages::BuildReportingPage() {
  // The scroll area is kept in ReportingScrollBox so that ShowReportingSaveBar can scroll when the
  // bar appears.
  ReportingScrollBox = new QScrollArea;
  const TScrollPage page = NewScrollPage(ReportingScrollBox);
  QWidget* body = page.Body;
  QVBoxLayout* layout = page.Layout;
  EnableReportsCheckbox = iconBoxes_->Add(body, layout, QStringLiteral("Enable E-Mail Reports"), 21);

  QGridLayout* server = IndentedPanel(ServerPanel, body, layout);
  SMTPServerEdit = new QLineEdit(ServerPanel);
  SMTPPortEdit = NumberEdit(ServerPanel, 5, 60);
  SMTPUseAuthCheckbox = new QCheckBox(QStringLiteral("Server requires authentication"), ServerPanel);
  SMTPUserEdit = new QLineEdit(ServerPanel);
  SMTPPasswordEdit = new TPasswordEdit(ServerPanel);
  server->addWidget(new QLabel(QStringLiteral("SMTP Server"), ServerPanel), 0, 0);
  server->addWidget(SMTPServerEdit, 0, 1);
  server->addWidget(new QLabel(QStringLiteral("Port"), ServerPanel), 0, 2);
  server->addWidget(SMTPPortEdit, 0, 3);
  server->addWidget(SMTPUseAuthCheckbox, 1, 0, 1, 4);
  server->addWidget(new QLabel(QStringLiteral("Username"), ServerPanel), 2, 0);
  server->addWidget(SMTPUserEdit, 2, 1);
  server->addWidget(new QLabel(QStringLiteral("Password"), ServerPanel), 3, 0);
  server->addWidget(SMTPPasswordEdit, 3, 1);
  server->setColumnStretch(1, 1);

  QGridLayout* rcpt = IndentedPanel(RecipientPanel, body, layout);
  Recipient1Edit = new QLineEdit(RecipientPanel);
  Recipient2Edit = new QLineEdit(RecipientPanel);
  Recipient3Edit = new QLineEdit(RecipientPanel);
  QLineEdit* recipients[3] = {Recipient1Edit, Recipient2Edit, Recipient3Edit};
  for (int i = 0; i < 3; ++i) {
    recipients[i]->setMaxLength(255);
    rcpt->addWidget(new QLabel(QStringLiteral("E-Mail Recipient #%1:").arg(i + 1), RecipientPanel), i, 0);
    rcpt->addWidget(recipients[i], i, 1, 1, 2);
  }
  MailReportTimeEdit = new QLineEdit(RecipientPanel);
  MailReportTimeEdit->setMaxLength(8);
  MailReportTimeEdit->setFixedWidth(80);
  rcpt->addWidget(new QLabel(QStringLiteral("Send the E-Mail report daily at"), RecipientPanel), 3, 0);
  rcpt->addWidget(MailReportTimeEdit, 3, 1);
  FailuresOnlyCheckbox = new QCheckBox(
      QStringLiteral("Include only failed or incomplete backup jobs into the report"), RecipientPanel);
  rcpt->addWidget(FailuresOnlyCheckbox, 4, 0, 1, 3);
  rcpt->setColumnStretch(2, 1);

  QGridLayout* sender = IndentedPanel(SenderPanel, body, layout);
  SMTPSenderEdit = new QLineEdit(SenderPanel);
  sender->addWidget(new QLabel(QStringLiteral("E-Mail Sender Address"), SenderPanel), 0, 0);
  sender->addWidget(SMTPSenderEdit, 0, 1);
  TestMailButton = new QPushButton(QStringLiteral("Send Test Mail..."), SenderPanel);
  sender->addWidget(TestMailButton, 1, 1, Qt::AlignLeft);
  sender->setColumnStretch(1, 1);
  ReportingSavePanel = FinishScrollPage(page, QStringLiteral("Configuration has been modified."),
                                        ReportingSaveButton, ReportingRevertButton);

  // The password edit joins the list through a cast to QLineEdit and shares the same textChanged
  // connection.
  for (QLineEdit* e : {SMTPServerEdit, SMTPPortEdit, SMTPUserEdit, static_cast<QLineEdit*>(SMTPPasswordEdit),
                       SMTPSenderEdit, Recipient1Edit, Recipient2Edit, Recipient3Edit, MailReportTimeEdit})
    connect(e, &QLineEdit::textChanged, this, [this] { ReportingChanged(); });
  connect(FailuresOnlyCheckbox, &QCheckBox::toggled, this, [this] { ReportingChanged(); });
  // The reporting controls use toggled, so ticks set by code also reach ReportingChanged; loading_
  // keeps them from showing the bar during LoadReportingSettings.
  connect(EnableReportsCheckbox, &QCheckBox::toggled, this, [this] {
    ApplyReportsEnabled();
    ReportingChanged();
  });
  connect(SMTPUseAuthCheckbox, &QCheckBox::toggled, this, [this](bool on) {
    SMTPUserEdit->setEnabled(on);
    SMTPPasswordEdit->setEnabled(on);
    ReportingChanged();
  });
  connect(TestMailButton, &QPushButton::clicked, this,
          [this] { RunShowingErrors([this] { AlphaGfxButton24Click(); }, form_); });
  connect(ReportingSaveButton, &QPushButton::clicked, this,
          [this] { RunShowingErrors([this] { SaveSettings(); }, form_); });
  // The bar is hidden after RunShowingErrors returns, so it is hidden even when the reload throws.
  connect(ReportingRevertButton, &QPushButton::clicked, this, [this] {
    RunShowingErrors([this] { LoadReportingSettings(); }, form_);
    ReportingSavePanel->hide();
  });
  return page.Page;
}

// Ticking only enables the fields and focuses the first one. Unticking flags a change when
// FlagChange is set and any field held text. It then clears the fields with loading_ raised, so
// the clearing itself does not flag through IPEdit's Changed signal.
void TAdminSettingsPages::ApplyIPOverride(bool FlagChange) {
  const bool on = IPOverrideCheckbox->isChecked();
  IPEdit->setEnabled(on);
  if (on) {
    IPEdit->Field(0)->setFocus();
    return;
  }
  for (int i = 0; i < 4; ++i) {
    if (FlagChange && !IPEdit->Field(i)->text().isEmpty()) Flag();
  }
  const QScopedValueRollback<bool> quiet(loading_, true);
  IPEdit->Clear();
}

void TAdminSettingsPages::ShowLocalIPRefusal(const std::string& Stored) {
  // LocalIPRefusal gives an empty text for an address the server takes, and then the label is
  // hidden.
  const std::string refusal = TKelvaraListenerSettings::LocalIPRefusal(Stored);
  IPRefusalLabel->setVisible(!refusal.empty());
  if (refusal.empty()) return;
  IPRefusalLabel->setText(QStringLiteral("Stored as \"") + Q(Stored) +
                          QStringLiteral("\", which the server refuses, so it does not start: ") +
                          Q(refusal));
}

void TAdminSettingsPages::ApplyPortOverride(bool FlagChange) {
  const bool on = PortOverrideCheckbox->isChecked();
  ServerPortEdit->setEnabled(on);
  if (on) {
    ServerPortEdit->setFocus();
    return;
  }
  // Unticking puts the default port back. A flag is raised only when that changes the text, for
  // example 17018 back to 17017; the text change itself is silenced.
  const bool changed = ServerPortEdit->text() != QString::number(kDefaultServerPort);
  {
    const QScopedValueRollback<bool> quiet(loading_, true);
    ServerPortEdit->setText(QString::number(kDefaultServerPort));
  }
  if (FlagChange && changed) Flag();
}

void TAdminSettingsPages::ApplyBandwidthLimit(bool FlagChange) {
  const bool on = BWLimitCheckbox->isChecked();
  BWLimitEdit->setEnabled(on);
  BWUnitCombobox->setEnabled(on);
  // A non-zero limit flags on a click either way, because both ticking and unticking change what
  // SaveSettings stores for it. An empty or 0 limit does not flag.
  if (FlagChange && BWLimitEdit->text().toLongLong() != 0) Flag();
  if (on && FlagChange) BWLimitEdit->setFocus();
}

void TAdminSettingsPages::ApplyReportsEnabled() {
  const bool on = EnableReportsCheckbox->isChecked();
  ServerPanel->setVisible(on);
  RecipientPanel->setVisible(on);
  SenderPanel->setVisible(on);
}

void TAdminSettingsPages::LoadSettings() {
  TKelvaraConfigDatabase& db = form_->ConfigDB();
  // Every control update below runs with loading_ raised, so none of them flags a change. The old
  // value comes back when the function returns.
  const QScopedValueRollback<bool> quiet(loading_, true);
  // 1. The filters.
  form_->IPFilters().Clear();
  db.LoadIPFilters(form_->IPFilters());
  FilterEditor->Refill();
  // The filter box is ticked exactly when stored filters exist, since SaveSettings stores an empty
  // list while filtering is off.
  IPFilterCheckbox->setChecked(form_->IPFilters().Count() > 0);
  FilterPanel->setVisible(IPFilterCheckbox->isChecked());
  // 2. The address override. What the server refuses is shown as it is stored, beside the
  // reason: shown as "no override" it would be saved away unseen, or left to stop the server.
  const std::string ip = db.GetGlobal("localip", "");  // as stored: GetLocalIP reads a bad one as empty
  ShowLocalIPRefusal(ip);
  if (!Q(ip).trimmed().isEmpty()) {
    IPOverrideCheckbox->setChecked(true);
    IPEdit->setEnabled(true);
    IPEdit->Clear();
    const QStringList parts = Q(ip).trimmed().split(QLatin1Char('.'));
    // A stored text that does not split into four parts leaves the override ticked with empty
    // fields, beside any refusal shown above.
    if (parts.size() == 4)
      for (int i = 0; i < 4; ++i) IPEdit->Field(i)->setText(parts[i]);
  } else {
    IPOverrideCheckbox->setChecked(false);
    ApplyIPOverride(false);
  }
  // 3. The port.
  const int32_t port = db.GetLocalPort();
  ServerPortEdit->setText(QString::number(port));
  // A stored port equal to the default reads as no override. For example, 17017 leaves the box
  // unticked and the edit disabled but showing 17017.
  PortOverrideCheckbox->setChecked(port != kDefaultServerPort);
  ServerPortEdit->setEnabled(port != kDefaultServerPort);
  // 4. The bandwidth limit.
  const QString limit = Q(db.GetBandwidthLimit());
  BWLimitCheckbox->setChecked(!limit.isEmpty());
  if (!limit.isEmpty()) {
    // The limit is stored as a number, a blank and a unit: "512 kbps" gives 512 in KB/s and "10
    // mbps" gives 10 in MB/s. A missing or unknown unit leaves the unit box where it was.
    const int blank = limit.indexOf(QLatin1Char(' '));
    const QString number = blank < 0 ? limit : limit.left(blank);
    BWLimitEdit->setText(number.isEmpty() ? QStringLiteral("0") : number);
    const QString unit = blank < 0 ? QString() : limit.mid(blank + 1).trimmed().toLower();
    if (unit == QLatin1String("kbps")) BWUnitCombobox->setCurrentIndex(0);
    else if (unit == QLatin1String("mbps")) BWUnitCombobox->setCurrentIndex(1);
  }
  ApplyBandwidthLimit(false);
  // 5. The flags and the default account type.
  AESCheckbox->setChecked(db.GetEncryption());
  const int32_t type = db.GetDefaultAccountType();
  // Stored types 1 to 3 map to the three entries. Any other value leaves nothing selected, and
  // SaveSettings then does not write the type.
  DefAccTypeCombobox->setCurrentIndex(type >= 1 && type <= 3 ? type - 1 : -1);
  AllowAccountsCheckbox->setChecked(db.GetAllowClientAccounts());
  DefAccTypeCombobox->setEnabled(AllowAccountsCheckbox->isChecked());
  AutoUpdateCheckbox->setChecked(db.GetAutoUpdateClients());
  // 6. The storage page.
  StorageFolderEdit->setText(Q(db.GetStorageFolder()));
  ShowRetentionPeriod();
  // The storage figures are refreshed with every settings load, so Revert also re-reads the disk.
  RefreshStorageInfo();
}

void TAdminSettingsPages::LoadReportingSettings() {
  TKelvaraConfigDatabase& db = form_->ConfigDB();
  const QScopedValueRollback<bool> quiet(loading_, true);
  SMTPServerEdit->setText(Q(db.GetSMTPServer()));
  SMTPPortEdit->setText(QString::number(db.GetSMTPPort()));
  SMTPUserEdit->setText(Q(db.GetSMTPUser()));
  SMTPPasswordEdit->setText(Q(db.GetSMTPPassword()));
  Recipient1Edit->setText(Q(db.GetSMTPRecipient1()));
  Recipient2Edit->setText(Q(db.GetSMTPRecipient2()));
  Recipient3Edit->setText(Q(db.GetSMTPRecipient3()));
  SMTPSenderEdit->setText(Q(db.GetSMTPSender()));
  // The authentication box is ticked exactly when a user name is stored, since SaveSettings stores
  // empty credentials while authentication is off.
  SMTPUseAuthCheckbox->setChecked(!SMTPUserEdit->text().isEmpty());
  SMTPUserEdit->setEnabled(SMTPUseAuthCheckbox->isChecked());
  SMTPPasswordEdit->setEnabled(SMTPUseAuthCheckbox->isChecked());
  const DateTimeParts t = DecodeDateTime(db.GetReportSendTime());
  // Only hour and minute are shown, so the next save stores the time without its seconds.
  MailReportTimeEdit->setText(ShortTimeText(QTime(t.hour, t.minute)));
  FailuresOnlyCheckbox->setChecked(db.GetEmailFailuresOnly());
  EnableReportsCheckbox->setChecked(db.GetSendEmailReports());
  ApplyReportsEnabled();
  ReportingSavePanel->hide();
}

void TAdminSettingsPages::ShowSettingsSaveBar() { ConfigChangedPanel->show(); }

// isVisibleTo the parent tells whether the bar has been shown, even while the page itself is
// hidden.
bool TAdminSettingsPages::SettingsSaveBarVisible() const { return ConfigChangedPanel->isVisibleTo(ConfigChangedPanel->parentWidget()); }

bool TAdminSettingsPages::ReportingSaveBarVisible() const { return ReportingSavePanel->isVisibleTo(ReportingSavePanel->parentWidget()); }

void TAdminSettingsPages::ReportingChanged() {
  if (!loading_) ShowReportingSaveBar();
}

void TAdminSettingsPages::ShowReportingSaveBar() {
  const bool wasHidden = !ReportingSaveBarVisible();
  QScrollBar* bar = ReportingScrollBox->verticalScrollBar();
  // Measured before the bar appears. If the view was at the bottom, it moves down one page step so
  // the newly shown bar comes into view. A view with no scroll range does not count as at the
  // bottom.
  const bool atEnd = bar->maximum() > 0 && bar->value() + bar->pageStep() >= bar->maximum();
  ReportingSavePanel->show();
  if (wasHidden && atEnd) bar->setValue(bar->value() + bar->pageStep());
}

// Shows the error and, when Page is 0 or more, switches the window to that page. It returns false
// so callers can return its result directly.
bool TAdminSettingsPages::Refuse(const QString& Text, int Page, const QString& Caption) {
  KelvaraMessageBox(Text, Caption, TMessageBoxButtons::OK, mrNone, TMessageBoxIcon::Error, form_);
  if (Page >= 0) form_->TabbedHeader1()->SetActivePage(Page);
  return false;
}

bool TAdminSettingsPages::SaveSettings() {
  // Every check runs before the first write.
  // Only the first number may not be 0: refusing a 0 in the middle would refuse addresses
  // such as 10.0.0.5. What the server's own reading of the setting refuses (a "+" or a leading
  // zero, say) would stop its next start, so it is refused here as well, by the same check.
  if (IPOverrideCheckbox->isChecked() &&
      (!IsValidIPAddress(S(IPEdit->Address()), true) || IPEdit->Field(0)->text().toInt() == 0 ||
       !ServerReadsLocalIP(S(IPEdit->Address()))))
    return Refuse(QStringLiteral("The specified IP address \"") + IPEdit->Address() +
                      QStringLiteral("\" is not valid. The IP address must be in dotted decimal notation, e.g. "
                                     "192.168.15.25"),
                  -1);
  bool ok = false;
  const int port = ServerPortEdit->text().toInt(&ok);
  // Text that does not convert, an empty text for example, leaves ok false. 70000 is refused; 8080
  // passes.
  if (!ok || port < 1 || port > 65535)
    return Refuse(QStringLiteral("Server Port number is invalid. The value must be between 1 and 65535."),
                  pgSettings);
  // The SMTP port is range-checked only while reports are on. Otherwise it is stored as converted,
  // and text that does not convert becomes 0.
  int smtpPort = SMTPPortEdit->text().toInt(&ok);
  if (!ok) smtpPort = 0;
  if (EnableReportsCheckbox->isChecked()) {
    if (smtpPort < 1 || smtpPort > 65535)
      return Refuse(QStringLiteral("SMTP Server Port number is invalid. The value must be between 1 and 65535."),
                    pgReporting);
    if (SMTPServerEdit->text().trimmed().isEmpty())
      return Refuse(QStringLiteral("Please provide a valid SMTP host name before continuing."), pgReporting);
    if (SMTPUseAuthCheckbox->isChecked() &&
        (SMTPUserEdit->text().trimmed().isEmpty() || SMTPPasswordEdit->text().trimmed().isEmpty()))
      return Refuse(QStringLiteral("Please provide the SMTP authentication information before continuing."),
                    pgReporting);
    // One recipient in any of the three boxes is enough.
    if (Recipient1Edit->text().trimmed().isEmpty() && Recipient2Edit->text().trimmed().isEmpty() &&
        Recipient3Edit->text().trimmed().isEmpty())
      return Refuse(QStringLiteral("Please provide at least one e-mail recipient address."), pgReporting);
  }
  TDateTime sendTime = 0;
  const QString timeText = MailReportTimeEdit->text().trimmed();
  // The report time is checked whether reports are on or not, since it is stored either way.
  if (!ParseShortTime(timeText, sendTime))
    return Refuse(QStringLiteral("\"") + timeText +
                      QStringLiteral("\" is not a valid time, please enter a valid time before continuing."),
                  pgReporting);
  const bool filtering = IPFilterCheckbox->isChecked();
  // A ticked filter box with an empty list is refused rather than saved.
  if (filtering && form_->IPFilters().Count() == 0)
    return Refuse(QStringLiteral("No IP filter specified, disable IP filtering or enter at least one IP "
                                 "range or IP address."),
                  -1, QStringLiteral("Notice"));

  // One transaction for the filters and every key: a failed write leaves all as it was.
  TKelvaraConfigDatabase& db = form_->ConfigDB();
  // The lock is taken before the transaction begins and released by the Unlock guard on every way
  // out, the rethrow included.
  db.Lock();
  struct Unlock {
    TKelvaraConfigDatabase& db;
    ~Unlock() { db.Unlock(); }
  } unlock{db};
  db.Database().BeginTransaction();
  try {
    if (filtering) db.SaveIPFilters(form_->IPFilters());
    else db.SaveIPFilters(TKelvaraIPFilters());
    const bool auth = SMTPUseAuthCheckbox->isChecked();
    db.SetSMTPServer(S(SMTPServerEdit->text().trimmed()));
    db.SetSMTPPort(static_cast<uint16_t>(smtpPort));
    // While authentication is off, an empty user and password are stored; LoadReportingSettings
    // later reads that as authentication off.
    db.SetSMTPUser(auth ? S(SMTPUserEdit->text().trimmed()) : std::string());
    db.SetSMTPPassword(auth ? S(SMTPPasswordEdit->text().trimmed()) : std::string());
    db.SetSMTPSender(S(SMTPSenderEdit->text().trimmed()));
    db.SetSMTPRecipient1(S(Recipient1Edit->text().trimmed()));
    db.SetSMTPRecipient2(S(Recipient2Edit->text().trimmed()));
    db.SetSMTPRecipient3(S(Recipient3Edit->text().trimmed()));
    db.SetReportSendTime(sendTime);
    db.SetEmailFailuresOnly(FailuresOnlyCheckbox->isChecked());
    db.SetSendEmailReports(EnableReportsCheckbox->isChecked());
    db.SetLocalIP(IPOverrideCheckbox->isChecked() ? S(IPEdit->Address()) : std::string());
    // The port was range-checked above, so the narrowing cast keeps its value.
    db.SetLocalPort(static_cast<uint16_t>(port));
    db.SetAllowClientAccounts(AllowAccountsCheckbox->isChecked());
    if (DefAccTypeCombobox->currentIndex() >= 0)
      db.SetDefaultAccountType(DefAccTypeCombobox->currentIndex() + 1);
    db.SetAutoUpdateClients(AutoUpdateCheckbox->isChecked());
    db.SetBandwidthLimit(BWLimitCheckbox->isChecked()
                             ? S(BWLimitEdit->text()) + (BWUnitCombobox->currentIndex() == 1 ? " mbps" : " kbps")
                             : std::string());
    db.SetEncryption(AESCheckbox->isChecked());
    db.Database().Commit();
  } catch (...) {
    // Rolls back only while a transaction is still open, then rethrows so the caller's
    // RunShowingErrors reports the failure.
    if (db.Database().TransactionDepth() > 0) db.Database().Rollback();
    throw;
  }
  // The refusal line is re-read from what was just stored, so it matches the database after the
  // save.
  ShowLocalIPRefusal(db.GetGlobal("localip", ""));
  ConfigChangedPanel->hide();
  ReportingSavePanel->hide();
  return true;
}

void TAdminSettingsPages::ShowRetentionPeriod() {
  RetentionLabel->setText(RetentionPeriodText(form_->ConfigDB().GetRetentionPeriod()));
}

void TAdminSettingsPages::ConnectStorageShare() {
  TKelvaraConfigDatabase& db = form_->ConfigDB();
  const std::string user = db.GetStorageAuthUser();
  // An empty user means no share credentials, and an existing folder is already reachable. In
  // either case no connection is attempted.
  const std::string folder = ExcludeTrailingBackslashW(db.GetStorageFolder());
  std::error_code ec;
  if (user.empty() || std::filesystem::is_directory(folder, ec)) return;
  // On this system a network storage folder is a file system the system mounts; the call
  // answers that it cannot connect, and the result is not needed.
  platform::AddNetworkShareConnection(folder, db.GetStorageAuthPassword(), user);
}

void TAdminSettingsPages::RefreshStorageInfo() {
  TKelvaraStorageDatabase* storage = form_->StorageDB();
  // Without an open storage database, nothing is refreshed and the shown values stay as they were.
  if (!storage) return;
  std::string folder = storage->StorageFolder().string();
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  struct statvfs vfs {};
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec) && ::statvfs(folder.c_str(), &vfs) == 0) {
    // Sizes are fragment counts times the fragment size. f_bavail counts the blocks available to
    // unprivileged users, so the free space leaves out reserved blocks.
    diskTotal_ = static_cast<int64_t>(vfs.f_blocks) * static_cast<int64_t>(vfs.f_frsize);
    diskFree_ = static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
    diskFreePercent_ = DiskFreePercentOf(diskFree_, diskTotal_);
    StatusValue->setText(QStringLiteral("Active"));
    ShowArchivesButton->hide();
    DatabaseSizeValue->setText(QStringLiteral("n/a"));
    ArchiveRecordsValue->setText(QStringLiteral("n/a"));
    // The catalogue file in the storage folder. Its size and the archive count are shown only when
    // it exists; otherwise both stay "n/a".
    const std::filesystem::path catalogue = std::filesystem::path(folder) / "kelvara.db3";
    if (std::filesystem::exists(catalogue, ec)) {
      const auto size = std::filesystem::file_size(catalogue, ec);
      if (!ec) DatabaseSizeValue->setText(Q(FormatByteSize(static_cast<int64_t>(size))));
      try {
        if (storage->IsAvailable()) ArchiveRecordsValue->setText(QString::number(storage->GetArchiveCount()));
      } catch (const std::exception&) {
        // The catalogue is busy or damaged: the count stays "n/a" until the next refresh.
      }
    }
    ShowArchivesButton->show();
    // The file system the archives live on: its mount point and type. A disk's model and bus say
    // little here, where most storage lies on virtual, mapped or network devices.
    std::string mountPoint, fileSystem;
    // Shown as mount point and file system type in brackets, or "n/a" when GetFolderFileSystem
    // fails.
    if (GetFolderFileSystem(folder, mountPoint, fileSystem))
      StorageDriveValue->setText(Q(mountPoint) + QStringLiteral(" [") + Q(fileSystem) + QStringLiteral("]"));
    else
      StorageDriveValue->setText(QStringLiteral("n/a"));
  } else {
    // -1 marks the folder as unavailable for TCapacityBar, which then draws only the "[not
    // available]" text.
    diskTotal_ = diskFree_ = -1;
    diskFreePercent_ = 0;
    StatusValue->setText(QStringLiteral("Unavailable"));
    DatabaseSizeValue->setText(QStringLiteral("n/a"));
    ArchiveRecordsValue->setText(QStringLiteral("n/a"));
    StorageDriveValue->setText(QStringLiteral("n/a"));
    ShowArchivesButton->hide();
    // The Archives page is left for the Storage page while the storage cannot be reached.
    if (form_->PageControl()->TabIndex() == pgArchives) form_->TabbedHeader1()->SetActivePage(pgStorage);
  }
  PaintBox1->SetValues(diskTotal_, diskFree_, diskFreePercent_);
}

void TAdminSettingsPages::ChangeStorageFolder(const std::string& Folder) {
  std::string folder = Folder;
  // The folder is stored with a trailing slash: "/srv/data" becomes "/srv/data/", and an empty
  // text becomes "/".
  if (folder.empty() || folder.back() != '/') folder += '/';
  form_->ConfigDB().SetStorageFolder(folder);
  // The folder is stored before ConnectStorageShare runs, because it reads the folder back from
  // the database. The storage database is then reopened at the new folder before the figures are
  // refreshed from it.
  ConnectStorageShare();
  StorageFolderEdit->setText(Q(folder));
  form_->ReopenStorageDB(folder);
  RefreshStorageInfo();
}

void TAdminSettingsPages::AlphaGfxButton11Click() {
  // No server may work on the storage while its folder changes, a server started by hand either.
  if (!form_->ServiceStoppedForMaintenance()) {
    form_->ShowStopServerFirst();
    return;
  }
  // OpenStorageFolderDialog is an optional callback; with none set, the click does nothing more.
  if (OpenStorageFolderDialog) OpenStorageFolderDialog();
}

void TAdminSettingsPages::AlphaGfxButton12Click() {
  TRetPeriodSelectForm dialog(form_);
  try {
    dialog.SetPeriod(Q(form_->ConfigDB().GetRetentionPeriod()));
  } catch (const std::exception&) {
    // A stored period that does not parse would keep the dialog from ever opening; it opens at
    // the server's default instead, and OK stores a valid one.
    dialog.SetPeriod(QStringLiteral("30d"));
  }
  if (dialog.ShowModal() != mrOK) return;
  // The period is written at once, without the save bar, and the label is updated from the stored
  // value.
  form_->ConfigDB().SetRetentionPeriod(S(dialog.GetPeriod()));
  ShowRetentionPeriod();
}

void TAdminSettingsPages::AlphaGfxButton24Click() {
  // Without a server or a port the test does not start. Focus goes to the server box even when
  // only the port is missing.
  if (SMTPServerEdit->text().trimmed().isEmpty() || SMTPPortEdit->text().trimmed().isEmpty()) {
    SMTPServerEdit->setFocus();
    return;
  }
  TTestMailSettings settings;
  settings.Server = SMTPServerEdit->text();
  // The port is not range-checked here; text that does not convert gives 0.
  settings.Port = SMTPPortEdit->text().toInt();
  settings.Sender = SMTPSenderEdit->text();
  settings.UseAuthentication = SMTPUseAuthCheckbox->isChecked();
  settings.User = SMTPUserEdit->text();
  settings.Password = SMTPPasswordEdit->text();
  TTestMailForm dialog(settings, form_);
  // The dialog gets the current, possibly unsaved values, not the stored ones. The first recipient
  // fills the test recipient only when it is set.
  if (!Recipient1Edit->text().isEmpty()) dialog.TestRecipientEdit->setText(Recipient1Edit->text());
  dialog.ShowModal();
}

}  // namespace kelvara
