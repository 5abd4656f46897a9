/*
 * Guides the user through seven pages to build a first incremental backup job and save it as a job
 * file in the given folder. The constructor creates the pages; Detect then looks up the documents
 * folder and the program data folders and enables only the presets it finds. Next and Back move
 * between pages, and entering the last page runs FillSummary. Finish has BuildJob rebuild the same
 * list from the same state, asks before overwriting an existing file and saves. With no folder
 * selected the dialog ends with mrCancel, and Cancel does the same.
 */
#include "client/app/u_firstjobwizard.h"

#include <QButtonGroup>
#include <QGridLayout>
#include <QPainter>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QStyle>
#include <QVBoxLayout>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "client/app/common/FilePicker.h"
#include "client/app/u_resources.h"
#include "client/app/common/DialogHeader.h"
#include "client/app/common/KelvaraMessageBox.h"
#include "client/app/common/ModalResult.h"
#include "controls/ElidedText.h"
#include "controls/TextMayBeCut.h"
#include "controls/WizardPageControl.h"

namespace kelvara {
namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

constexpr char kJobTitle[] = "Default Backup Job";

// The error_code overload makes a missing or unreadable path report false instead of throwing;
// IsFile below works the same way.
bool IsDir(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

// The folder a macro stands for, with a trailing "/", created when missing; empty when this
// system has no such folder.
std::string SpecialFolder(const char* macro) {
  bool known = false;
  std::string folder = ExpandFolderMacro(macro, known);
  // An empty expansion means there is no such folder, and nothing is created.
  if (folder.empty()) return {};
  std::error_code ec;
  // A creation error lands in ec and is not reported; the IsDir check that follows decides.
  std::filesystem::create_directories(folder, ec);
  if (!IsDir(folder)) return {};
  // Example: "/home/u/Documents" becomes "/home/u/Documents/"; a path that already ends in "/" is
  // returned as it is.
  return folder.back() == '/' ? folder : folder + "/";
}

bool IsFile(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// The data folder each program keeps on Linux, with a trailing "/", when the program has made
// it; empty otherwise. Firefox and Thunderbird are known by their profile lists, which they
// write with their first profile; the whole folder above the list goes into the job, as it
// holds everything the program keeps (the profiles and the list naming them). Firefox has kept
// its folder in the user's config folder since it followed the XDG rules; the older place
// below the home folder comes first, as Firefox itself keeps using it where it exists.
std::string FirefoxFolder(const std::string& home, const std::string& config) {
  // The folder returned lies one level above the program's own folder, e.g. home + "/.mozilla/",
  // which is why Detect appends "firefox/profiles.ini" to reach the list again.
  if (!home.empty() && IsFile(home + "/.mozilla/firefox/profiles.ini")) return home + "/.mozilla/";
  if (!config.empty() && IsFile(config + "/mozilla/firefox/profiles.ini"))
    return config + "/mozilla/";
  return {};
}

std::string ThunderbirdFolder(const std::string& home) {
  // Here the list sits directly in the returned folder, so Detect appends only "profiles.ini".
  if (!home.empty() && IsFile(home + "/.thunderbird/profiles.ini")) return home + "/.thunderbird/";
  return {};
}

// True when Inner is Outer or lies below it; both end with "/".
bool IsSameOrBelow(const std::string& Inner, const std::string& Outer) {
  // A plain prefix test, correct only because both sides end in "/": "/a/b/" lies below "/a/",
  // while "/a/bc/" does not lie below "/a/b/".
  return Inner.compare(0, Outer.size(), Outer) == 0;
}

// The profiles a Mozilla program's profile list names outside the program's folder: the
// sections "[Profile<n>]" with "IsRelative=0" and an absolute "Path" (a profile the user keeps
// elsewhere, such as on another disk). Each is a folder with a trailing "/", in list order, once;
// a profile that does not exist, or that overlaps the program's folder or a profile before it
// (the job could not hold both), is left out.
std::vector<std::string> ProfilesKeptElsewhere(const std::string& ProfileList,
                                               const std::string& ProgramFolder) {
  std::vector<std::string> profiles;
  // A list that cannot be opened yields no lines and therefore no profiles.
  std::ifstream in(ProfileList);
  auto lower = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  auto trim = [](const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return std::string();
    // Trims spaces, tabs and CRs at both ends, so a list with CRLF line ends parses the same; a
    // line of only blanks becomes empty.
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
  };
  struct TSection {
    bool IsProfile = false;
    std::string IsRelative, Path;
  };
  // Checks a finished section: it must be a profile section whose IsRelative is exactly "0" and
  // whose Path starts with "/" and names an existing folder.
  auto take = [&](const TSection& section) {
    if (!section.IsProfile || section.IsRelative != "0" || section.Path.empty() ||
        section.Path[0] != '/' || !IsDir(section.Path))
      return;
    // Normalising removes "." parts and doubled separators so that the overlap tests compare like
    // with like: "/data//p/./x" becomes "/data/p/x", and then "/data/p/x/".
    std::string folder = std::filesystem::path(section.Path).lexically_normal().string();
    if (folder.back() != '/') folder += '/';
    // A profile inside the program's folder is already covered by it, and a profile that contains
    // the program's folder would hold it twice, so both cases are left out.
    if (IsSameOrBelow(folder, ProgramFolder) || IsSameOrBelow(ProgramFolder, folder)) return;
    // The same test runs against earlier profiles: once "/d/p/" is taken, "/d/p/q/", "/d/" and a
    // repeat of "/d/p/" are all skipped.
    for (const std::string& other : profiles)
      if (IsSameOrBelow(folder, other) || IsSameOrBelow(other, folder)) return;
    profiles.push_back(folder);
  };
  TSection section;
  for (std::string line; std::getline(in, line);) {
    line = trim(line);
    // A header closes the section before it, which is checked now. The name is matched by prefix
    // and case-insensitively, so "[Profile0]" and "[profile12]" count, but "[General]" does not.
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      take(section);
      section = TSection();
      section.IsProfile = lower(line.substr(1, line.size() - 2)).rfind("profile", 0) == 0;
      continue;
    }
    const size_t equals = line.find('=');
    // Lines without "=" are ignored. Keys are compared case-insensitively, and only the first "="
    // splits the line, so a value may itself contain "=".
    if (equals == std::string::npos) continue;
    const std::string key = lower(trim(line.substr(0, equals)));
    const std::string value = trim(line.substr(equals + 1));
    if (key == "isrelative") section.IsRelative = value;
    // A key repeated within one section keeps its last value.
    if (key == "path") section.Path = value;
  }
  // The last section has no header after it, so it is checked here.
  take(section);
  return profiles;
}

std::string OperaFolder(const std::string& config) {
  // This program is found by its folder alone, with no profile list.
  if (!config.empty() && IsDir(config + "/opera")) return config + "/opera/";
  return {};
}

// A label that shows its path shortened in the middle when it is too wide ("path ellipsis").
class TPathLabel : public QLabel {
 public:
  explicit TPathLabel(QWidget* parent) : QLabel(parent) { SetTextMayBeCut(this); }
  TPathLabel(const QString& text, QWidget* parent) : QLabel(text, parent) { SetTextMayBeCut(this); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    // Drawn by hand so that the text is cut in the middle at the current width; the pen takes the
    // disabled text colour while the label is disabled.
    p.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled,
                             QPalette::WindowText));
    p.drawText(contentsRect(), Qt::AlignLeft | Qt::AlignVCenter,
               ElidedToWidth(fontMetrics(), text(), Qt::ElideMiddle, contentsRect().width()));
  }
  // A small minimum width lets the grid shrink the label, with paintEvent cutting the path,
  // instead of a long path widening the dialog.
  QSize minimumSizeHint() const override { return QSize(80, QLabel::minimumSizeHint().height()); }
};

QLabel* Text(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setWordWrap(true);
  return label;
}

QLabel* Heading(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  QFont f = label->font();
  f.setBold(true);
  f.setPointSize(f.pointSize() + 2);
  label->setFont(f);
  return label;
}

}  // namespace

TFirstJobWizardForm::TFirstJobWizardForm(const std::string& JobFolder, QWidget* parent)
    : QDialog(parent), jobFolder_(JobFolder) {
  // The folder always ends in "/" so that JobFileName can append the file name; an empty folder
  // becomes "/".
  if (jobFolder_.empty() || jobFolder_.back() != '/') jobFolder_ += '/';
  setWindowTitle("Setting Up a Backup Job");
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 8);
  auto* header = new QLabel(this);
  header->setAutoFillBackground(true);
  QPalette white = header->palette();
  white.setColor(QPalette::Window, Qt::white);
  header->setPalette(white);
  const QImage picture = LoadResourceBitmap(ResourceLibrary(), "jobwizardheader");
  if (!picture.isNull()) header->setPixmap(QPixmap::fromImage(picture));
  // Without the picture the header is a thin white strip, 8 pixels high.
  header->setFixedHeight(picture.isNull() ? 8 : picture.height());
  outer->addWidget(header);
  pages_ = new TWizardPageControl(this);
  outer->addWidget(pages_, 1);

  // Both arrays are indexed by the preset value in presetRow, so entry n of each belongs to the
  // preset numbered n.
  static const char* names[] = {"My Documents", "Mozilla Firefox", "Opera Browser",
                                "Mozilla Thunderbird"};
  // The two strips hold one icon for each program of the original presets (documents,
  // favorites, Firefox, Opera, Outlook Express, Outlook, Thunderbird, Windows Mail); these are
  // the icons of the presets offered here.
  static const int icons[] = {0, 2, 3, 6};
  presetIcons_ = new TAlphaIconProvider(this);
  presetIcons_->SetResourceID(QStringLiteral("jobwizardicons"));
  presetIconsDisabled_ = new TAlphaIconProvider(this);
  presetIconsDisabled_->SetResourceID(QStringLiteral("jobwizardiconsdisabled"));
  // Each preset row starts with the disabled icons and the text "not available"; Detect switches
  // the icon provider, the check box and the text once it knows whether the folder exists.
  auto presetRow = [this](QGridLayout* grid, int row, int preset, QWidget* page) {
    const auto i = static_cast<size_t>(preset);
    images_[i] = new TAlphaIconImage(page);
    images_[i]->SetIconProvider(presetIconsDisabled_);
    images_[i]->SetImageIndex(icons[preset]);
    images_[i]->setFixedSize(16, 16);
    boxes_[i] = new QCheckBox(names[preset], page);
    paths_[i] = new TPathLabel("not available", page);
    grid->addWidget(images_[i], row, 0);
    grid->addWidget(boxes_[i], row, 1);
    grid->addWidget(paths_[i], row, 2);
  };

  {  // 0 Welcome
    auto* page = new QWidget;
    auto* v = new QVBoxLayout(page);
    v->addWidget(Heading("Welcome", page));
    v->addWidget(Text("This Wizard will assist you in setting up an initial backup job for "
                      "backing up common folders.", page));
    v->addWidget(Text("Press \"Cancel\" if you want to set up your backup jobs yourself.", page));
    v->addWidget(Text("Press \"Next\" to continue.", page));
    v->addStretch();
    pages_->addTab(page, "Welcome");
  }
  {  // 1 My Documents
    auto* page = new QWidget;
    auto* v = new QVBoxLayout(page);
    v->addWidget(Heading("My Documents Folder", page));
    v->addWidget(Text("Most of your personal files are kept in your documents folder. It is "
                      "recommended to back it up.", page));
    auto* grid = new QGridLayout;
    presetRow(grid, 0, psMyDocuments, page);
    grid->setColumnStretch(2, 1);
    v->addLayout(grid);
    v->addStretch();
    pages_->addTab(page, "My Documents");
  }
  {  // 2 Web browsers
    auto* page = new QWidget;
    auto* v = new QVBoxLayout(page);
    v->addWidget(Heading("Web Browser Data Files", page));
    v->addWidget(Text("Select any web browser data folders you want to have backed up, these "
                      "folders contain web bookmarks and other application specific settings.",
                      page));
    auto* grid = new QGridLayout;
    presetRow(grid, 0, psFirefox, page);
    presetRow(grid, 1, psOpera, page);
    grid->setColumnStretch(2, 1);
    v->addLayout(grid);
    v->addStretch();
    pages_->addTab(page, "Web Browser Data Files");
  }
  {  // 3 Mail
    auto* page = new QWidget;
    auto* v = new QVBoxLayout(page);
    v->addWidget(Heading("E-Mail Client Data Files", page));
    v->addWidget(
        Text("Select any e-mail clients whose data folders you want to have backed up.", page));
    auto* grid = new QGridLayout;
    presetRow(grid, 0, psThunderbird, page);
    grid->setColumnStretch(2, 1);
    v->addLayout(grid);
    v->addStretch();
    pages_->addTab(page, "E-Mail Client Data Files");
  }
  {  // 4 Additional folders
    auto* page = new QWidget;
    auto* v = new QVBoxLayout(page);
    v->addWidget(Heading("Additional Folders", page));
    v->addWidget(Text("You can now select additional folders that should be backed up.", page));
    auto* grid = new QGridLayout;
    // Three slots for extra folders; each button's lambda captures the index of its own slot.
    for (int i = 0; i < 3; ++i) {
      const auto s = static_cast<size_t>(i);
      slotLabel_[s] = new TPathLabel(page);
      slotRemove_[s] = new QPushButton(page);
      slotRemove_[s]->setIcon(style()->standardIcon(QStyle::SP_DialogCloseButton));
      slotRemove_[s]->setToolTip("Remove");
      slotSelect_[s] = new QPushButton("Select...", page);
      grid->addWidget(slotLabel_[s], i, 0);
      grid->addWidget(slotRemove_[s], i, 1);
      grid->addWidget(slotSelect_[s], i, 2);
      connect(slotSelect_[s], &QPushButton::clicked, this, [this, i] { SelectSlot(i); });
      connect(slotRemove_[s], &QPushButton::clicked, this, [this, i] { RemoveSlot(i); });
    }
    grid->setColumnStretch(0, 1);
    v->addLayout(grid);
    // UpdateSlots shows this note while the third slot is filled.
    slotsFull_ = Text("Additional folders can be added after completing this dialog.", page);
    v->addWidget(slotsFull_);
    v->addStretch();
    pages_->addTab(page, "Additional Folders");
  }
  {  // 5 Schedule
    auto* page = new QWidget;
    auto* v = new QVBoxLayout(page);
    v->addWidget(Heading("Backup Schedule", page));
    v->addWidget(Text("Do you want to have this backup job executed automatically?", page));
    auto* group = new QButtonGroup(page);
    const char* texts[] = {"No, I will run this backup job myself",
                           "Yes, run it once per day before shutting down the computer",
                           "Yes, run it once per day after booting the computer",
                           "Yes, run it daily at"};
    // All four choices share one button group, so at most one is checked. None is checked at
    // first, and Next refuses to leave page 5 until one is.
    for (size_t i = 0; i < 4; ++i) {
      schedule_[i] = new QRadioButton(texts[i], page);
      group->addButton(schedule_[i]);
    }
    // The fourth choice is not added here; it goes into a row together with the time picker.
    for (size_t i = 0; i < 3; ++i) v->addWidget(schedule_[i]);
    auto* row = new QHBoxLayout;
    timePicker_ = new QTimeEdit(QTime(12, 0), page);
    timePicker_->setDisplayFormat("HH:mm");
    row->addWidget(schedule_[3]);
    row->addWidget(timePicker_);
    row->addStretch();
    v->addLayout(row);
    v->addStretch();
    // Enables the time picker, with a white field, only while the fixed-time choice is checked; it
    // is called once so that the picker starts disabled.
    auto picker = [this] {
      const bool on = schedule_[3]->isChecked();
      timePicker_->setEnabled(on);
      QPalette p = timePicker_->palette();
      p.setColor(QPalette::Base, on ? QColor(Qt::white) : QColor(0xFA, 0xFA, 0xFA));
      timePicker_->setPalette(p);
    };
    connect(schedule_[3], &QRadioButton::toggled, this, picker);
    picker();
    pages_->addTab(page, "Backup Schedule");
  }
  {  // 6 Complete
    auto* page = new QWidget;
    auto* v = new QVBoxLayout(page);
    v->addWidget(Heading("Complete!", page));
    createText_ = Text("The new backup job can now be created, press 'Finish' to complete it.",
                       page);
    // One column as wide as the list: a long path keeps its start and its end, whole in its
    // tooltip.
    summary_ = new QTreeWidget(page);
    summary_->setHeaderHidden(true);
    summary_->setRootIsDecorated(false);
    summary_->setColumnCount(1);
    summary_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    summary_->setTextElideMode(Qt::ElideMiddle);
    summary_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    summary_->setSelectionMode(QAbstractItemView::NoSelection);
    nothing_ = Text("No folders have been selected, so a backup job will not be created.", page);
    editJob_ = new QCheckBox("Let me review this backup job in more detail afterwards", page);
    runBackup_ = new QCheckBox("Run this backup job now", page);
    v->addWidget(createText_);
    v->addWidget(nothing_);
    v->addWidget(summary_, 1);
    v->addWidget(editJob_);
    v->addWidget(runBackup_);
    // The two boxes exclude each other: ticking one clears the other, while both may stay clear.
    connect(editJob_, &QCheckBox::toggled, this, [this](bool on) {
      if (on) runBackup_->setChecked(false);
    });
    connect(runBackup_, &QCheckBox::toggled, this, [this](bool on) {
      if (on) editJob_->setChecked(false);
    });
    pages_->addTab(page, "Complete");
  }
  pages_->Loaded();

  auto* footer = new QHBoxLayout;
  footer->setContentsMargins(12, 8, 12, 0);
  backButton_ = new QPushButton("< &Back", this);
  nextButton_ = new QPushButton("&Next >", this);
  cancelButton_ = new QPushButton("&Cancel", this);
  footer->addStretch();
  footer->addWidget(backButton_);
  footer->addWidget(nextButton_);
  footer->addWidget(cancelButton_);
  outer->addLayout(footer);
  connect(backButton_, &QPushButton::clicked, this, &TFirstJobWizardForm::Back);
  connect(nextButton_, &QPushButton::clicked, this, &TFirstJobWizardForm::Next);
  connect(cancelButton_, &QPushButton::clicked, this, [this] { done(mrCancel); });

  // Documents is ticked before Detect, which clears it again if its folder is not found; the other
  // presets start unticked.
  boxes_[psMyDocuments]->setChecked(true);
  Detect();
  UpdateSlots();
  UpdateNavigation();
  resize(560, 420);
}

TFirstJobWizardForm::~TFirstJobWizardForm() = default;

void TFirstJobWizardForm::Detect() {
  // HOME is used only when it holds an absolute path; otherwise the lookups based on the home
  // folder find nothing.
  const char* homeVariable = std::getenv("HOME");
  const std::string home =
      homeVariable && homeVariable[0] == '/' ? std::string(homeVariable) : std::string();
  bool known = false;
  // The config folder comes from the APPDATA macro; an empty result makes the lookups that need it
  // find nothing.
  const std::string config = ExpandFolderMacro("APPDATA", known);
  presetPaths_[psMyDocuments] = SpecialFolder("MY_DOCUMENTS");
  presetPaths_[psFirefox] = FirefoxFolder(home, config);
  presetPaths_[psOpera] = OperaFolder(config);
  presetPaths_[psThunderbird] = ThunderbirdFolder(home);
  // The folder above the list holds the profiles it names relative to itself; those named by
  // an absolute path lie elsewhere and go into the job beside it.
  presetProfiles_ = {};
  // Only a program folder that was found is read for outside profiles; presetProfiles_ was cleared
  // first, so a preset that was not found has none.
  if (!presetPaths_[psFirefox].empty())
    presetProfiles_[psFirefox] = ProfilesKeptElsewhere(presetPaths_[psFirefox] + "firefox/profiles.ini",
                                                       presetPaths_[psFirefox]);
  if (!presetPaths_[psThunderbird].empty())
    presetProfiles_[psThunderbird] =
        ProfilesKeptElsewhere(presetPaths_[psThunderbird] + "profiles.ini", presetPaths_[psThunderbird]);
  for (int p = 0; p < psCount; ++p) {
    const auto i = static_cast<size_t>(p);
    // A preset counts as found only when its path is non-empty and is a folder; for example, a
    // documents folder that could not be created leaves its box disabled and unticked.
    const bool found = !presetPaths_[i].empty() && IsDir(presetPaths_[i]);
    available_[i] = found;
    boxes_[i]->setEnabled(found);
    images_[i]->SetIconProvider(found ? presetIcons_ : presetIconsDisabled_);
    if (!found) boxes_[i]->setChecked(false);
    QString shown = Q(presetPaths_[i]);
    // The path is shown without its trailing "/", except for the root folder "/" itself.
    if (shown.endsWith('/') && shown.size() > 1) shown.chop(1);
    paths_[i]->setText(found ? shown : QString("not available"));
    paths_[i]->setToolTip(found ? shown : QString());
    QPalette pal = paths_[i]->palette();
    pal.setColor(QPalette::WindowText,
                 found ? QColor(Qt::black) : palette().color(QPalette::Disabled,
                                                             QPalette::WindowText));
    paths_[i]->setPalette(pal);
  }
}

std::string TFirstJobWizardForm::JobFileName() const {
  // Example: the job folder "/home/u/jobs/" gives "/home/u/jobs/Default Backup Job.kvbjob".
  return jobFolder_ + kJobTitle + ".kvbjob";
}

void TFirstJobWizardForm::SelectSlot(int Slot) {
  TPickRequest request;
  request.Kind = TPickKind::Folder;
  request.SharePaths = true;
  // An empty result means the picker was cancelled, and the slot stays as it was.
  const QString chosen = PickPath(this, request);
  if (chosen.isEmpty()) return;
  std::string folder = chosen.toStdString();
  // Stored with a trailing "/" so that the duplicate test below treats "/x" and "/x/" as the same
  // folder.
  if (folder.back() != '/') folder += '/';
  for (int i = 0; i < 3; ++i) {
    // The folder is compared only with the other slots, so the same slot may pick the same folder
    // again; the preset folders are not compared.
    if (i != Slot && slotPaths_[static_cast<size_t>(i)] == folder) {
      KelvaraMessageBox("This folder has already been selected.", "Error",
                        TMessageBoxButtons::OK, mrNone, TMessageBoxIcon::Information, this);
      return;
    }
  }
  // Picking again for a filled slot replaces its folder.
  slotPaths_[static_cast<size_t>(Slot)] = folder;
  UpdateSlots();
}

void TFirstJobWizardForm::RemoveSlot(int Slot) {
  // Clearing a slot does not move the later slots up; UpdateSlots decides from the new contents
  // which Select buttons show.
  slotPaths_[static_cast<size_t>(Slot)].clear();
  UpdateSlots();
}

void TFirstJobWizardForm::UpdateSlots() {
  for (size_t i = 0; i < 3; ++i) {
    const bool filled = !slotPaths_[i].empty();
    const QString path = Q(slotPaths_[i]);
    slotLabel_[i]->setText(path);
    slotLabel_[i]->setToolTip(path);
    slotLabel_[i]->setVisible(filled);
    slotRemove_[i]->setVisible(filled);
    // A slot's "Select..." shows while it is empty and it is the first or follows a filled one.
    slotSelect_[i]->setVisible(!filled && (i == 0 || !slotPaths_[i - 1].empty()));
  }
  // The note shows whenever the third slot is filled, even after an earlier slot has been cleared.
  slotsFull_->setVisible(!slotPaths_[2].empty());
}

void TFirstJobWizardForm::UpdateNavigation() {
  const int page = pages_->TabIndex();
  backButton_->setEnabled(page > 0);
  // On the last page the button reads "Finish", and Next then calls Finish.
  nextButton_->setText(page == pages_->count() - 1 ? "Finish" : "&Next >");
}

void TFirstJobWizardForm::FillSummary() {
  summary_->clear();
  const QIcon folder = FileIcon(kFileIconFolder, style()->standardIcon(QStyle::SP_DirIcon));
  auto add = [&](const std::string& path) { (new TWholeTextItem(summary_, {Q(path)}))->setIcon(0, folder); };
  for (size_t i = 0; i < psCount; ++i) {
    // A preset is listed when it is ticked and found, followed by its outside profiles, and then
    // come the filled slots in slot order. This is the order in which BuildJob adds them, except
    // that the documents row shows the path found and not the macro.
    if (boxes_[i]->isChecked() && available_[i]) {
      add(presetPaths_[i]);
      for (const std::string& profile : presetProfiles_[i]) add(profile);
    }
  }
  for (const std::string& path : slotPaths_) {
    if (!path.empty()) add(path);
  }
  // With no rows, only the note that no job will be created is shown; Finish then ends with
  // mrCancel.
  const bool any = summary_->topLevelItemCount() > 0;
  summary_->setVisible(any);
  createText_->setVisible(any);
  editJob_->setVisible(any);
  runBackup_->setVisible(any);
  nothing_->setVisible(!any);
}

void TFirstJobWizardForm::Next() {
  const int page = pages_->TabIndex();
  if (page == pages_->count() - 1) {
    Finish();
    return;
  }
  // Page 5 is the schedule page, which cannot be left forward until a choice is checked; Back does
  // no such check.
  if (page == 5) {
    bool chosen = false;
    for (auto* r : schedule_) chosen = chosen || r->isChecked();
    if (!chosen) {
      KelvaraMessageBox("Please select a backup execution option before continuing.", "Error",
                        TMessageBoxButtons::OK, mrNone, TMessageBoxIcon::Information, this);
      return;
    }
  }
  pages_->SetTabIndex(page + 1);
  // The summary is rebuilt each time the last page is entered, so changes made after going back
  // show up.
  if (page + 1 == pages_->count() - 1) FillSummary();
  UpdateNavigation();
}

void TFirstJobWizardForm::Back() {
  const int page = pages_->TabIndex();
  if (page > 0) pages_->SetTabIndex(page - 1);
  UpdateNavigation();
}

std::unique_ptr<TKelvaraBackupJob> TFirstJobWizardForm::BuildJob() const {
  auto job = std::make_unique<TKelvaraBackupJob>();
  job->Title = kJobTitle;
  job->Mode = bmIncremental;
  job->BackupType = btNormal;
  job->MaxIncrementalAge = 30;
  auto add = [&job](const std::string& path, bool opera = false) {
    auto item = std::make_unique<TKelvaraBackupIncludeFilter>();
    item->SetPath(path);
    // Each item takes all files and all folders. For the item built with opera set, a folder
    // filter "cache*" with the flag set is added before the catch-all folder filter "*".
    item->Filters.AddFilter(sfkFile, false, "*");
    if (opera) item->Filters.AddFilter(sfkFolder, true, "cache*");
    item->Filters.AddFilter(sfkFolder, false, "*");
    job->IncludeItems.Add(std::move(item));
  };
  auto ticked = [this](int p) {
    return boxes_[static_cast<size_t>(p)]->isChecked() && available_[static_cast<size_t>(p)];
  };
  // The documents folder keeps its macro, which every client reads; the programs' folders
  // have no macro of their own and go in as the paths found, like the extra folders, each
  // followed by the profiles it keeps elsewhere.
  auto addProgram = [&](int p) {
    add(presetPaths_[static_cast<size_t>(p)], p == psOpera);
    for (const std::string& profile : presetProfiles_[static_cast<size_t>(p)]) add(profile);
  };
  // Items go in this order: documents, then the three programs in a fixed order, each followed by
  // its outside profiles, then the filled slots.
  if (ticked(psMyDocuments)) add("<MY_DOCUMENTS>");
  for (int p : {psFirefox, psOpera, psThunderbird})
    if (ticked(p)) addProgram(p);
  for (const std::string& path : slotPaths_) {
    if (!path.empty()) add(path);
  }
  TKelvaraBackupSchedule& s = job->Schedule;
  // Any choice but the first enables the schedule on all seven weekdays; the interval then comes
  // from whichever choice is checked.
  if (!schedule_[0]->isChecked()) {
    s.Enabled = true;
    for (int d = 1; d <= 7; ++d) s.SetWeekday(d, true);
    if (schedule_[1]->isChecked()) s.Interval = siDailyOnShutdown;
    if (schedule_[2]->isChecked()) s.Interval = siDailyOnStartup;
    if (schedule_[3]->isChecked()) {
      s.Interval = siFixedTime;
      const QTime t = timePicker_->time();
      // FixedTime is a fraction of a day: 12:00 gives 720/1440 = 0.5, and 18:30 gives 1110/1440 ≈
      // 0.771.
      s.FixedTime = (t.hour() * 60 + t.minute()) / 1440.0;
    }
  }
  return job;
}

void TFirstJobWizardForm::Finish() {
  // The summary, filled when this page was entered, mirrors the job's content: no rows means no
  // job and no file.
  if (summary_->topLevelItemCount() == 0) {
    done(mrCancel);
    return;
  }
  const std::unique_ptr<TKelvaraBackupJob> job = BuildJob();
  const std::string file = JobFileName();
  std::error_code ec;
  bool save = true;
  // An error while checking lands in ec and counts as "not existing", so the file is then written
  // without asking.
  if (std::filesystem::exists(file, ec)) {
    // The default button is No, so confirming the message box without choosing leaves the file
    // untouched.
    save = KelvaraMessageBox(QString("\"%1\" does already exist, do you want to overwrite it?")
                                 .arg(Q(file)),
                             "Confirmation", TMessageBoxButtons::YesNo, mrNo,
                             TMessageBoxIcon::Question, this) == mrYes;
  }
  if (save) {
    try {
      job->SaveToFile(file);
    } catch (const std::exception& e) {
      ShowErrorBox("Error saving " + Q(file) + "\r\n\r\n" + QString::fromLocal8Bit(e.what()),
                   "Error", this);
      return;
    }
  }
  done(mrOK);
}

}  // namespace kelvara
