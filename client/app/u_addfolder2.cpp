/*
 * Edits one folder entry of a backup job. The folder is typed, picked, or taken from a menu of
 * folder macros, and the include/exclude scan filters are edited on workingItem_. Every filter
 * change ends in RefreshFilterList, which normalizes the filter set, rebuilds the tree from it and
 * re-evaluates the OK and Preview buttons. Each tree row holds a pointer to its filter. OK checks
 * that some files are included, that the path expands, and that it does not overlap another folder
 * of the owning job editor. Only then is the path stored and the dialog closed with mrOK. Filter
 * presets come from filterpresets.xml in the program home.
 */
#include "client/app/u_addfolder2.h"

#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QVBoxLayout>
#include <QWidgetAction>

#include <algorithm>
#include <filesystem>

#include "client/app/common/FilePicker.h"
#include "client/app/u_filterpreview.h"
#include "client/app/u_jobdetails.h"
#include "client/app/u_resources.h"
#include "client/app/common/DialogFrame.h"
#include "client/app/common/DialogHeader.h"
#include "client/app/common/KelvaraMessageBox.h"
#include "client/app/common/ModalResult.h"
#include "code/KelvaraErrors.h"
#include "code/XMLParser.h"
#include "controls/ElidedText.h"
#include "controls/GfxPageHeader.h"
#include "controls/ToggleButton.h"
#include "platform/NetworkShare.h"
#include "platform/ProgramPaths.h"

namespace kelvara {

// Expanded path of the last folder picked in any of these dialogs, always ending in '/'.
// SelectFolder starts the picker there when the edit does not name an existing folder.
std::string LastFolder;

namespace {

// Both conversions go through UTF-8.
QString Q(const std::string& s) { return QString::fromStdString(s); }
std::string S(const QString& s) { return s.toStdString(); }

bool SameTextCI(const std::string& a, const std::string& b) {
  return QString::compare(Q(a), Q(b), Qt::CaseInsensitive) == 0;
}

// Pairs of description and pattern separated by '|', shared by the save and load pickers.
constexpr char kFilterFileFilter[] = "KelvaraBackup Filter File|*.kvbfilter|All Files|*.*";

// Sorted insertion puts every filter back in order (equal ones keep theirs).
void SortFilters(TKelvaraBackupScanFilters& filters) {
  // Moves every filter out of the collection and back in through Add, which places each one.
  std::vector<std::unique_ptr<TKelvaraBackupScanFilter>> all;
  while (filters.Count() > 0) all.push_back(filters.Delete(0));
  for (auto& f : all) filters.Add(std::move(f));
}

// Removes the filters Match accepts.
template <class F>
void RemoveFilters(TKelvaraBackupScanFilters& filters, F match) {
  // Walks backwards so a deletion never shifts an index that is still to be visited.
  for (int32_t i = filters.Count() - 1; i >= 0; --i) {
    if (match(*filters.GetItem(i))) filters.Delete(i);
  }
}

// Display order: by kind, includes first, "*" first, then the pattern ignoring case.
bool RowLess(const TKelvaraBackupScanFilter* a, const TKelvaraBackupScanFilter* b) {
  if (a->Kind != b->Kind) return a->Kind < b->Kind;
  if (a->Exclude != b->Exclude) return !a->Exclude;
  // Among filters of equal kind and direction, "*" comes before "*.doc", and "*.doc" comes before
  // "Notes" because case is ignored.
  const bool starA = a->Pattern == "*", starB = b->Pattern == "*";
  if (starA != starB) return starA;
  return QString::compare(Q(a->Pattern), Q(b->Pattern), Qt::CaseInsensitive) < 0;
}

// Returns the folder behind a macro with a trailing '/'. The slash lets SelectFolder's prefix test
// match whole names only, so "/home/ann/Documents/" does not match "/home/ann/DocumentsOld/". A
// missing or non-directory folder yields "?/", which SelectFolder skips and which cannot start an
// absolute path.
std::string SpecialPath(const char* macro) {
  bool known = false;
  const std::string folder = ExpandFolderMacro(macro, known);
  std::error_code ec;
  if (folder.empty() || !std::filesystem::is_directory(folder, ec)) return "?/";
  return folder.back() == '/' ? folder : folder + "/";
}

// One entry of the folder menu: a bold caption and up to two lines, highlighted under the mouse.
class TFolderMenuEntry : public QWidget {
 public:
  TFolderMenuEntry(const QString& caption, const QString& line1, const QString& line2, bool first,
                   bool last, int width, QWidget* parent)
      : QWidget(parent), caption_(caption), line1_(line1), line2_(line2), first_(first),
        last_(last) {
    setMouseTracking(true);
    // The first entry has no second line (its hint is empty), so it is 40 high. The others are 55
    // high to fit the second line.
    setFixedSize(width, first ? 40 : 55);
    // The texts are painted; screen readers and tests read them here.
    setAccessibleName(caption);
    setAccessibleDescription(line2.isEmpty() ? line1 : line1 + QLatin1Char('\n') + line2);
  }
  std::function<void()> OnClick;

 protected:
  // When hot, a gradient is drawn with border lines. The top line is left out on the first entry
  // and the bottom line on the last, so no line doubles the menu edge. Text starts at x 24 after
  // the 16-pixel icon, and width()-28 leaves a 4-pixel right margin. The path line is elided in
  // the middle so both its start and its folder name stay visible.
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    if (hot_) {
      QLinearGradient g(0, 0, 0, height());
      g.setColorAt(0, QColor(0xFF, 0xFE, 0xEF));
      g.setColorAt(1, QColor(0xFF, 0xF6, 0xCE));
      p.fillRect(rect(), g);
      p.setPen(QColor(0xF9, 0xE3, 0x26));
      if (!first_) p.drawLine(0, 0, width(), 0);
      if (!last_) p.drawLine(0, height() - 1, width(), height() - 1);
    } else {
      p.fillRect(rect(), QColor(0xF8, 0xF8, 0xF8));
    }
    const QIcon icon = style()->standardIcon(first_ ? QStyle::SP_DialogOpenButton
                                                    : QStyle::SP_DirIcon);
    p.drawPixmap(4, 6, icon.pixmap(16, 16));
    QFont bold = font();
    bold.setBold(true);
    p.setFont(bold);
    p.setPen(Qt::black);
    const int ascent = QFontMetrics(bold).ascent();
    p.drawText(24, 4 + ascent, caption_);
    p.setFont(font());
    p.setPen(QColor(0x40, 0x40, 0x40));
    const QFontMetrics fm(font());
    p.drawText(24, 21 + fm.ascent(), ElidedToWidth(fm, line1_, Qt::ElideRight, width() - 28));
    if (!line2_.isEmpty()) {
      p.drawText(24, 37 + fm.ascent(), ElidedToWidth(fm, line2_, Qt::ElideMiddle, width() - 28));
    }
  }
  void enterEvent(QEnterEvent*) override {
    hot_ = true;
    update();
  }
  void leaveEvent(QEvent*) override {
    hot_ = false;
    update();
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    // OnClick fires on release of the left button. The menu's entries use it to close the menu and
    // then pick a folder.
    if (e->button() == Qt::LeftButton && OnClick) OnClick();
  }

 private:
  QString caption_, line1_, line2_;
  bool first_, last_;
  bool hot_ = false;
};

}  // namespace

// Example with home "/home/ann": "/home/ann/Docs" becomes "~/Docs", while "/home/annex" stays as
// it is because a separator must follow the home path. A home of "/" is skipped, since its test
// would be "//" and would turn a share such as "//host/share" into "~/host/share".
QString HomeRelative(const QString& Folder) {
  const QString home = QDir::homePath();
  if (Folder == home) return QStringLiteral("~");
  if (home != QLatin1String("/") && Folder.startsWith(home + QLatin1Char('/')))
    return QStringLiteral("~") + Folder.mid(home.size());
  return Folder;
}

// ---------------------------------------------------------------------------------------------

void TFilterPresets::LoadFromFile(const std::string& FileName) {
  // A file that fails to parse or has no root tag adds nothing. Presets are appended to those
  // already held.
  TXMLParser parser;
  parser.FileName = FileName;
  try {
    parser.Parse();
  } catch (const std::exception&) {
    return;
  }
  if (parser.GetTagCount() == 0) return;
  const TXMLTag* root = parser.GetTag(0);
  try {
    for (size_t i = 0; i < root->GetTagCount(); ++i) {
      const TXMLTag* tag = root->GetTag(i);
      std::string name, type;
      if (!tag->HasName("preset") || !tag->GetAttribute("name", name) ||
          !tag->GetAttribute("type", type)) {
        continue;
      }
      auto preset = std::make_unique<TFilterPreset>();
      preset->Name = name;
      preset->IsExclude = SameTextCI(type, "exclude");
      preset->Filters.LoadFromXML(tag);
      Add(std::move(preset));
    }
  } catch (const std::exception&) {
    // A bad preset ends the reading; the presets before it stay.
  }
}

// Examples: include file "*" gives "Include all files"; exclude file "*.tmp" gives "Exclude any
// files matching this expression: *.tmp"; include folder "cache" gives "Include all folders named
// cache"; exclude folder "cache" gives "Exclude any subfolders named cache". An unknown attribute
// is shown in brackets. RefreshFilterList splits the text at its first space into the two columns,
// so it must begin with the one-word verb.
std::string DescribeScanFilter(const TKelvaraBackupScanFilter& Filter) {
  const std::string& p = Filter.Pattern;
  const bool wild = p.find_first_of("*?") != std::string::npos;
  const std::string all = Filter.Exclude ? "any " : "all ";
  // A mask of files or subfolders: "*", a wildcard expression, or a plain name.
  auto masks = [&](const std::string& noun, const std::string& named) {
    if (p == "*") return all + noun;
    if (wild) return all + noun + " matching this expression: " + p;
    return named + p;
  };
  std::string phrase;
  switch (Filter.Kind) {
    case sfkFile:
      phrase = masks("files", all + "files named ");
      break;
    case sfkFolder:
      phrase = masks("subfolders", Filter.Exclude ? "any subfolders named " : "all folders named ");
      break;
    case sfkAttribute:
      if (p == "directory") {
        phrase = all + "subfolders";
      } else if (p == "hidden") {
        phrase = all + "hidden files";
      } else if (p == "system") {
        phrase = all + "system files";
      } else {
        phrase = "[" + p + "]";
      }
      break;
  }
  return (Filter.Exclude ? "Exclude " : "Include ") + phrase;
}

// A share path in the one form the archive records it in ("\\host\share\docs" and
// "//host/share/docs/" are the same folder); any other path as it stands.
std::string OverlapForm(const std::string& Path) {
  const std::optional<platform::TSharePath> share = platform::ParseSharePath(Path);
  // The appended '/' matches the trailing slash that folders carry when SelectFolder stores them.
  return share ? platform::SharePathText(*share) + "/" : Path;
}

// True when either path is a prefix of the other, compared byte by byte and with case. "/data/"
// and "/data/photos/" overlap; "/data/a/" and "/data/b/" do not. An empty path has a zero-length
// prefix and so overlaps every path.
bool PathsOverlap(const std::string& Path1, const std::string& Path2) {
  const std::string a = OverlapForm(Path1), b = OverlapForm(Path2);
  const size_t n = std::min(a.size(), b.size());
  return a.compare(0, n, b, 0, n) == 0;
}

void NormalizeFilters(TKelvaraBackupScanFilters& Filters) {
  SortFilters(Filters);
  // Sorting first puts duplicates next to each other, so only neighbours are compared; the loop
  // runs backwards for safe deletion.
  for (int32_t i = Filters.Count() - 1; i >= 1; --i) {
    if (Filters.GetItem(i)->IsEqual(*Filters.GetItem(i - 1))) Filters.Delete(i);
  }
  // Where one direction and kind holds both "*" and specific patterns, the "*" is dropped. For
  // example, include files "*" and "*.doc" leaves only "*.doc".
  for (bool exclude : {false, true}) {
    for (TKelvaraScanFilterKind kind : {sfkFile, sfkFolder}) {
      bool star = false, other = false;
      for (int32_t i = 0; i < Filters.Count(); ++i) {
        const TKelvaraBackupScanFilter* f = Filters.GetItem(i);
        if (f->Exclude != exclude || f->Kind != kind) continue;
        (f->Pattern == "*" ? star : other) = true;
      }
      if (!star || !other) continue;
      RemoveFilters(Filters, [&](const TKelvaraBackupScanFilter& f) {
        return f.Exclude == exclude && f.Kind == kind && f.Pattern == "*";
      });
    }
  }
  // A set without any file include gets include-all-files. A set without any folder include gets
  // include-all-folders, unless all subfolders are excluded. Template 2 (exclude "*" folders)
  // therefore keeps its effect. If an exclusion such as "tmp" is added next to it, the "*"
  // exclusion is dropped above and include-all-folders comes back.
  bool includeFile = false, includeFolder = false, excludeAllFolders = false;
  for (int32_t i = 0; i < Filters.Count(); ++i) {
    const TKelvaraBackupScanFilter* f = Filters.GetItem(i);
    if (!f->Exclude && f->Kind == sfkFile) includeFile = true;
    if (!f->Exclude && f->Kind == sfkFolder) includeFolder = true;
    if (f->Exclude && f->Kind == sfkFolder && f->Pattern == "*") excludeAllFolders = true;
  }
  if (!includeFile) Filters.AddFilter(sfkFile, false, "*");
  if (!includeFolder && !excludeAllFolders) Filters.AddFilter(sfkFolder, false, "*");
  SortFilters(Filters);
}

// ---------------------------------------------------------------------------------------------

TAddFolderFormv2::TAddFolderFormv2(QWidget* Owner, bool ForOtherUsers)
    : TKelvaraForm(Owner), workingItem_(std::make_unique<TKelvaraBackupIncludeFilter>()) {
  setWindowTitle("Folder");
  // Resolved once; SelectFolder turns picked paths under these folders back into macros.
  myDocuments_ = SpecialPath("MY_DOCUMENTS");
  appData_ = SpecialPath("APPDATA");
  desktop_ = SpecialPath("DESKTOP");

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 8);
  banner_ = BuildDialogBanner(this, QStringLiteral("Folder"));
  outer->addWidget(banner_);
  auto* body = new QVBoxLayout;
  body->setContentsMargins(12, 4, 12, 0);
  outer->addLayout(body);

  body->addWidget(new QLabel("Folder", this));
  auto* folderRow = new QHBoxLayout;
  folderRow->setSpacing(0);
  folderEdit_ = new QLineEdit(this);
  // The event filter on the edits and the list supplies the keyboard shortcuts: Alt+Down, Alt+F,
  // Alt+B, Enter and Delete.
  folderEdit_->installEventFilter(this);
  folderDrop_ = new QToolButton(this);
  folderDrop_->setArrowType(Qt::DownArrow);
  folderRow->addWidget(folderEdit_, 1);
  folderRow->addWidget(folderDrop_);
  body->addLayout(folderRow);
  folderMenu_ = new QMenu(this);

  body->addWidget(new QLabel("Filters", this));
  filterList_ = new QTreeWidget(this);
  filterList_->setRootIsDecorated(false);
  filterList_->setHeaderLabels({"Filter", "Value"});
  filterList_->setColumnWidth(0, 120);
  filterList_->setColumnWidth(1, 250);
  filterList_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  filterList_->setSelectionBehavior(QAbstractItemView::SelectRows);
  filterList_->installEventFilter(this);
  body->addWidget(filterList_, 1);
  auto* listButtons = new QHBoxLayout;
  loadFilters_ = new QPushButton("Load Filters", this);
  saveFilters_ = new QPushButton("Save Filters", this);
  for (auto* link : {loadFilters_, saveFilters_}) {
    link->setFlat(true);
    link->setCursor(Qt::PointingHandCursor);
    QPalette p = link->palette();
    p.setColor(QPalette::ButtonText, Qt::blue);
    link->setPalette(p);
  }
  removeButton_ = new QPushButton("Remove", this);
  resetButton_ = new QPushButton("Reset", this);
  listButtons->addWidget(loadFilters_);
  listButtons->addWidget(saveFilters_);
  listButtons->addStretch();
  listButtons->addWidget(removeButton_);
  listButtons->addWidget(resetButton_);
  body->addLayout(listButtons);

  auto* rows = new QGridLayout;
  auto makeRow = [&](int row, const QString& label, QLineEdit*& edit, TTextToggleButton*& toggle,
                     QPushButton*& add, QPushButton*& templates, QMenu*& menu) {
    rows->addWidget(new QLabel(label, this), row, 0);
    edit = new QLineEdit(this);
    edit->installEventFilter(this);
    toggle = new TTextToggleButton(this);
    // The switch draws its texts as they are; Alt+F and Alt+B in the edit work it.
    toggle->SetTextLeft("Files");
    toggle->SetTextRight("Subfolders");
    toggle->setMinimumSize(toggle->sizeHint());
    add = new QPushButton("Add", this);
    templates = new QPushButton("Templates", this);
    menu = new QMenu(this);
    rows->addWidget(edit, row, 1);
    rows->addWidget(toggle, row, 2);
    rows->addWidget(add, row, 3);
    rows->addWidget(templates, row, 4);
    QPushButton* button = templates;
    QMenu* popup = menu;
    // Opens the row's template menu just below its button.
    connect(templates, &QPushButton::clicked, this, [button, popup] {
      popup->popup(button->mapToGlobal(QPoint(0, button->height())));
    });
  };
  makeRow(0, "Include", includeEdit_, includeToggle_, includeAdd_, includeTemplates_,
          includeMenu_);
  makeRow(1, "Exclude", excludeEdit_, excludeToggle_, excludeAdd_, excludeTemplates_,
          excludeMenu_);
  rows->setColumnStretch(1, 1);
  body->addLayout(rows);

  auto* footer = new QHBoxLayout;
  previewButton_ = new QPushButton("Pre&view...", this);
  okButton_ = new QPushButton("&OK", this);
  cancelButton_ = new QPushButton("&Cancel", this);
  // Stays disabled until UpdateButtons, which first runs from showEvent through RefreshFilterList.
  okButton_->setEnabled(false);
  for (auto* b : {previewButton_, okButton_, cancelButton_, removeButton_, resetButton_,
                  includeAdd_, excludeAdd_, includeTemplates_, excludeTemplates_, loadFilters_,
                  saveFilters_}) {
    // With no auto-default buttons, Enter pressed in an edit does not press a push button. The
    // event filter gives Enter its own meaning in the include and exclude edits.
    b->setAutoDefault(false);
  }
  footer->addWidget(previewButton_);
  footer->addStretch();
  footer->addWidget(okButton_);
  footer->addWidget(cancelButton_);
  body->addLayout(footer);

  // Menus.
  struct Entry {
    const char* caption;
    const char* hint;
    const char* line1;
  };
  // The macros keep their names, so job files stay readable everywhere; the entries say what
  // the folder is here. FAVORITES has no folder on this system and is not offered.
  const Entry entries[] = {
      {"Select Folder...", "", "Select a folder that contains the files you want to back up."},
      {"My Documents", "MY_DOCUMENTS", "Select the \"My Documents\" folder."},
      {"User Configuration", "APPDATA", "Select the folder in which programs keep your settings."},
      {"User Data Files", "LOCAL_APPDATA", "Select the folder in which programs keep your data files."},
      {"System Configuration", "WINDOWS", "Select the system's configuration folder."},
      {"Desktop", "DESKTOP", "Select the \"Desktop\" folder."},
      {"Add-on Software", "PROGRAM_FILES", "Select the folder of add-on software packages."},
  };
  const int count = static_cast<int>(std::size(entries));
  for (int i = 0; i < count; ++i) {
    const Entry& e = entries[i];
    // Entries with a macro get a second line with the expanded folder, or a note when it expands
    // to nothing. For other users the path is shown relative to the home folder.
    QString line2;
    if (*e.hint) {
      bool known = false;
      const std::string folder = ExpandFolderMacro(e.hint, known);
      line2 = folder.empty() ? QString("This folder does not exist on this system.")
                             : "The typical path is \"" +
                                   (ForOtherUsers ? HomeRelative(Q(folder)) : Q(folder)) + "\"";
    }
    auto* action = new QWidgetAction(folderMenu_);
    auto* widget = new TFolderMenuEntry(e.caption, e.line1, line2, i == 0, i == count - 1,
                                        440, folderMenu_);
    widget->setObjectName(e.caption);
    const QString hint = e.hint;
    // Closes the menu before opening a picker or writing the macro. Every hint in the table above
    // is in the list SelectSpecialFolder accepts, so it does not throw from here.
    widget->OnClick = [this, hint] {
      folderMenu_->close();
      if (hint.isEmpty()) {
        SelectFolder();
      } else {
        SelectSpecialFolder(hint);
      }
    };
    action->setDefaultWidget(widget);
    action->setData(hint);
    folderMenu_->addAction(action);
  }
  // The numbers are the cases of ApplyTemplate.
  includeMenu_->addAction("Include all files", this, [this] { ApplyTemplate(0); });
  includeMenu_->addAction("Include all subfolders", this, [this] { ApplyTemplate(1); });
  // Preset entries from LoadFilterPresets follow these separators.
  includeMenu_->addSeparator();
  excludeMenu_->addAction("Exclude any subfolders", this, [this] { ApplyTemplate(2); });
  excludeMenu_->addAction("Exclude hidden files or folders", this, [this] { ApplyTemplate(3); });
  excludeMenu_->addAction("Exclude system files or folders", this, [this] { ApplyTemplate(4); });
  excludeMenu_->addSeparator();
  LoadFilterPresets();

  connect(folderDrop_, &QToolButton::clicked, this, [this] {
    folderMenu_->popup(folderEdit_->mapToGlobal(QPoint(0, folderEdit_->height())));
  });
  connect(folderEdit_, &QLineEdit::textChanged, this, &TAddFolderFormv2::UpdateButtons);
  connect(includeEdit_, &QLineEdit::textChanged, this, &TAddFolderFormv2::UpdateAddButtons);
  connect(excludeEdit_, &QLineEdit::textChanged, this, &TAddFolderFormv2::UpdateAddButtons);
  connect(includeAdd_, &QPushButton::clicked, this, &TAddFolderFormv2::AddInclude);
  connect(excludeAdd_, &QPushButton::clicked, this, &TAddFolderFormv2::AddExclude);
  connect(removeButton_, &QPushButton::clicked, this, &TAddFolderFormv2::RemoveSelected);
  connect(resetButton_, &QPushButton::clicked, this, &TAddFolderFormv2::ResetFilters);
  connect(saveFilters_, &QPushButton::clicked, this, &TAddFolderFormv2::SaveFilters);
  connect(loadFilters_, &QPushButton::clicked, this, &TAddFolderFormv2::LoadFilters);
  connect(previewButton_, &QPushButton::clicked, this, &TAddFolderFormv2::ShowPreview);
  // A lambda is needed because ApplyAndClose returns a bool.
  connect(okButton_, &QPushButton::clicked, this, [this] { ApplyAndClose(); });
  // Cancel goes through the overridden reject, so the prompt for unsaved changes applies.
  connect(cancelButton_, &QPushButton::clicked, this, &TAddFolderFormv2::reject);
  connect(filterList_, &QTreeWidget::itemSelectionChanged, this,
          [this] { removeButton_->setEnabled(!filterList_->selectedItems().isEmpty()); });
  Localize();
  UpdateAddButtons();
  removeButton_->setEnabled(false);
  resize(560, 480);
}

TAddFolderFormv2::~TAddFolderFormv2() = default;

void TAddFolderFormv2::LoadFilterPresets() {
  // Without the file the menus hold only the built-in templates.
  const std::filesystem::path file = platform::ClientProgramHome() / "filterpresets.xml";
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return;
  presets_.LoadFromFile(file.string());
  for (int32_t i = 0; i < presets_.Count(); ++i) {
    const TFilterPreset* preset = presets_.GetItem(i);
    QMenu* menu = preset->IsExclude ? excludeMenu_ : includeMenu_;
    // Each action keeps a raw pointer into presets_, so presets_ must outlive the menus and must
    // not be cleared.
    menu->addAction(QString(preset->IsExclude ? "Exclude " : "Include ") + Q(preset->Name), this,
                    [this, preset] { ApplyPreset(preset); });
  }
}

// Appends the preset's filters rather than replacing the set. The normalization in
// RefreshFilterList then drops duplicates and redundant "*" masks.
void TAddFolderFormv2::ApplyPreset(const TFilterPreset* Preset) {
  modified_ = true;
  for (int32_t i = 0; i < Preset->Filters.Count(); ++i) {
    const TKelvaraBackupScanFilter* f = Preset->Filters.GetItem(i);
    workingItem_->Filters.AddFilter(f->Kind, f->Exclude, f->Pattern);
  }
  RefreshFilterList();
}

// Cases 0 and 1 replace all include masks of files or folders with "*". Case 2 removes the folder
// includes and excludes all subfolders. Cases 3 and 4 add attribute exclusions. Any other value
// adds nothing but still marks the form modified.
void TAddFolderFormv2::ApplyTemplate(int Which) {
  auto& filters = workingItem_->Filters;
  auto removeAll = [&](bool exclude, TKelvaraScanFilterKind kind) {
    RemoveFilters(filters, [&](const TKelvaraBackupScanFilter& f) {
      return f.Exclude == exclude && f.Kind == kind;
    });
  };
  switch (Which) {
    case 0:
      removeAll(false, sfkFile);
      filters.AddFilter(sfkFile, false, "*");
      break;
    case 1:
      removeAll(false, sfkFolder);
      filters.AddFilter(sfkFolder, false, "*");
      break;
    case 2:
      removeAll(false, sfkFolder);
      filters.AddFilter(sfkFolder, true, "*");
      break;
    case 3:
      filters.AddFilter(sfkAttribute, true, "hidden");
      break;
    case 4:
      filters.AddFilter(sfkAttribute, true, "system");
      break;
  }
  modified_ = true;
  RefreshFilterList();
}

// The list does not stay empty: normalization adds include-all-files and include-all-folders back
// to an empty set.
void TAddFolderFormv2::ClearFilters() {
  workingItem_->Filters.Clear();
  RefreshFilterList();
}

// The edit and list are filled from workingItem_ only here, so its path and filters must be set
// before the form is shown.
void TAddFolderFormv2::showEvent(QShowEvent* e) {
  TKelvaraForm::showEvent(e);
  folderEdit_->setText(Q(workingItem_->RawPath()));
  RefreshFilterList();
}

// The list is always rebuilt from the collection, so each row's stored pointer stays valid until
// the next change. The stable sort keeps collection order among rows RowLess finds equal.
void TAddFolderFormv2::RefreshFilterList() {
  NormalizeFilters(workingItem_->Filters);
  filterList_->clear();
  std::vector<TKelvaraBackupScanFilter*> rows;
  for (int32_t i = 0; i < workingItem_->Filters.Count(); ++i) {
    rows.push_back(workingItem_->Filters.GetItem(i));
  }
  std::stable_sort(rows.begin(), rows.end(), RowLess);
  for (TKelvaraBackupScanFilter* f : rows) {
    const QString text = Q(DescribeScanFilter(*f));
    const qsizetype blank = text.indexOf(' ');
    // Split at the first space: "Exclude any files named x" gives "Exclude" and "any files named
    // x". Without a space indexOf returns -1, and both columns get the whole text.
    auto* row = new QTreeWidgetItem(filterList_, {text.left(blank), text.mid(blank + 1)});
    // RemoveSelected reads this pointer back to delete the matching filter.
    row->setData(0, Qt::UserRole, QVariant::fromValue(reinterpret_cast<quintptr>(f)));
    const int image = f->Exclude ? kFileIconExclusion : kFileIconInclusion;
    row->setData(0, Qt::UserRole + 1, image);
    row->setIcon(0, FileIcon(image, style()->standardIcon(f->Exclude
                                                              ? QStyle::SP_DialogCancelButton
                                                              : QStyle::SP_DialogApplyButton)));
  }
  UpdateButtons();
}

// Works on a scratch filter so typing never changes workingItem_. An expression that throws gives
// nullopt, which callers treat as invalid; an empty string is a separate case.
std::optional<std::string> TAddFolderFormv2::ExpandedFolder() const {
  TKelvaraBackupIncludeFilter scratch;
  scratch.SetPath(S(folderEdit_->text().trimmed()));
  try {
    return scratch.GetPath();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void TAddFolderFormv2::UpdateButtons() {
  // A relative folder would be read relative to whatever folder the backup runs in. A path
  // that begins with two separators names a share (read where the share is mounted), whichever
  // form it is written in, and must name one whole.
  const std::optional<std::string> expanded = ExpandedFolder();
  const auto separator = [](char c) { return c == '/' || c == '\\'; };
  // "\\host\share\docs" and "//host/share/docs" both take the share branch. "docs/" is rejected
  // because it neither names a share nor starts with '/'.
  const bool network = expanded && expanded->size() >= 2 && separator((*expanded)[0]) &&
                       separator((*expanded)[1]);
  const bool valid = expanded && !expanded->empty() &&
                     (network ? platform::ParseSharePath(*expanded).has_value()
                              : (*expanded)[0] == '/');
  okButton_->setEnabled(valid && filterList_->topLevelItemCount() > 0);
  previewButton_->setEnabled(okButton_->isEnabled());
}

void TAddFolderFormv2::UpdateAddButtons() {
  includeAdd_->setEnabled(!includeEdit_->text().trimmed().isEmpty());
  excludeAdd_->setEnabled(!excludeEdit_->text().trimmed().isEmpty());
}

// Only works when the owner is a job editor. It skips file entries, the entry being edited and
// entries whose path does not expand. On a clash it shows the error itself, so callers only need
// to stop.
bool TAddFolderFormv2::OverlapsJobFolder(const std::string& Folder) {
  auto* editor = qobject_cast<TJobDetailForm*>(Owner());
  if (!editor) return false;
  auto& items = editor->WorkingItems();
  for (int32_t i = 0; i < items.Count(); ++i) {
    const TKelvaraBackupIncludeFilter* item = items.GetItem(i);
    if (item->IsFile || item == editedItem_) continue;
    std::string path;
    try {
      path = item->GetPath();
    } catch (const std::exception&) {
      continue;
    }
    if (PathsOverlap(Folder, path)) {
      ShowErrorBox("This backup job does already contain the directory \"" + Q(Folder) +
                       "\" (or parts of it), you cannot include this directory tree twice.",
                   "Error", this);
      return true;
    }
  }
  return false;
}

void TAddFolderFormv2::SelectFolder() {
  TPickRequest request;
  request.Kind = TPickKind::Folder;
  request.SharePaths = true;
  const QString text = folderEdit_->text();
  // Starts in the typed folder if it exists, otherwise in LastFolder.
  if (!text.isEmpty() && QFileInfo(text).isDir()) {
    request.Start = text;
  } else if (!LastFolder.empty()) {
    request.Start = Q(LastFolder);
  }
  QString chosen = PickPath(this, request);
  if (chosen.isEmpty()) return;
  std::string folder = S(chosen);
  if (folder.back() != '/') folder += '/';
  // The overlap check runs on the real path, before any macro substitution.
  if (OverlapsJobFolder(folder)) return;
  modified_ = true;
  std::string value = folder;
  // First matching folder wins. With myDocuments_ "/home/ann/Documents/", a pick of
  // "/home/ann/Documents/Work/" becomes "<MY_DOCUMENTS>/Work/": substr starts one back so the
  // slash stays.
  const std::pair<const std::string*, const char*> specials[] = {
      {&myDocuments_, "<MY_DOCUMENTS>"}, {&appData_, "<APPDATA>"}, {&desktop_, "<DESKTOP>"}};
  for (const auto& [path, macro] : specials) {
    if (*path != "?/" && folder.compare(0, path->size(), *path) == 0) {
      value = macro + folder.substr(path->size() - 1);
      break;
    }
  }
  folderEdit_->setText(Q(value));
  LastFolder = folder;
  UpdateButtons();
}

// Throws EKelvaraException for a name outside the list. No overlap check happens here;
// ApplyAndClose does it on the expanded path.
void TAddFolderFormv2::SelectSpecialFolder(const QString& Hint) {
  static const char* known[] = {"MY_DOCUMENTS", "APPDATA", "LOCAL_APPDATA", "WINDOWS", "DESKTOP",
                                "PROGRAM_FILES"};
  if (std::find(std::begin(known), std::end(known), S(Hint)) == std::end(known)) {
    throw EKelvaraException(kErrGeneral, "Unknown expression: " + S(Hint));
  }
  folderEdit_->setText("<" + Hint + ">");
  UpdateButtons();
}

void TAddFolderFormv2::AddInclude() {
  QString pattern = includeEdit_->text().trimmed();
  if (pattern.isEmpty()) return;
  modified_ = true;
  // "*.*" is stored as "*" so normalization treats it as the all-files mask.
  if (pattern == "*.*") pattern = "*";
  // The duplicate check covers every filter, include or exclude and of any kind, ignoring case. An
  // exclusion "*.tmp" therefore blocks an include "*.TMP". The form is already marked modified
  // when the check fails.
  for (int32_t i = 0; i < workingItem_->Filters.Count(); ++i) {
    if (QString::compare(Q(workingItem_->Filters.GetItem(i)->Pattern), pattern,
                         Qt::CaseInsensitive) == 0) {
      KelvaraMessageBox(
          QString("A filter \"%1\" does already exist. You cannot add this value twice.")
              .arg(pattern),
          "Error", TMessageBoxButtons::OK, mrNone, TMessageBoxIcon::None, this);
      return;
    }
  }
  workingItem_->Filters.AddFilter(includeToggle_->SelectedIndex() == 0 ? sfkFile : sfkFolder,
                                  false, S(pattern));
  RefreshFilterList();
  includeEdit_->clear();
}

void TAddFolderFormv2::AddExclude() {
  const QString pattern = excludeEdit_->text().trimmed();
  if (pattern.isEmpty()) return;
  modified_ = true;
  // There is no duplicate check here; duplicates that IsEqual matches are dropped by the
  // normalization in RefreshFilterList.
  workingItem_->Filters.AddFilter(excludeToggle_->SelectedIndex() == 0 ? sfkFile : sfkFolder,
                                  true, S(pattern));
  excludeEdit_->clear();
  RefreshFilterList();
}

void TAddFolderFormv2::RemoveSelected() {
  int first = -1;
  // Walks bottom-up so deletions keep lower indices valid; first ends at the topmost removed
  // index. Each row is deleted before its filter, while the pointer it holds is still live. No
  // normalization runs afterwards. Removing the only file include leaves none until the next
  // change, and ApplyAndClose then refuses.
  for (int i = filterList_->topLevelItemCount() - 1; i >= 0; --i) {
    QTreeWidgetItem* row = filterList_->topLevelItem(i);
    if (!row->isSelected()) continue;
    auto* filter =
        reinterpret_cast<TKelvaraBackupScanFilter*>(row->data(0, Qt::UserRole).value<quintptr>());
    delete row;
    workingItem_->Filters.Remove(filter);
    modified_ = true;
    first = i;
  }
  if (first < 0) return;
  const int count = filterList_->topLevelItemCount();
  // Selects the row that moved into the first removed place, or the last row if the removed rows
  // were at the end.
  if (count > 0) filterList_->setCurrentItem(filterList_->topLevelItem(std::min(first, count - 1)));
  filterList_->setFocus();
  UpdateButtons();
}

void TAddFolderFormv2::ResetFilters() {
  // Cancel is the default answer; only OK resets to all files and all subfolders.
  if (KelvaraMessageBox("Are you sure you want to reset the current filter to the default setting?",
                        "Confirmation", TMessageBoxButtons::OKCancel, mrCancel,
                        TMessageBoxIcon::Question, this) != mrOK) {
    return;
  }
  workingItem_->Filters.Clear();
  workingItem_->Filters.AddFilter(sfkFile, false, "*");
  workingItem_->Filters.AddFilter(sfkFolder, false, "*");
  modified_ = true;
  RefreshFilterList();
}

void TAddFolderFormv2::SaveFilters() {
  // Nothing is written when the list is empty. The file has a "filters" root, which is what
  // LoadFilters requires. Write errors are reported, not thrown.
  if (filterList_->topLevelItemCount() == 0) return;
  TPickRequest request;
  request.Kind = TPickKind::SaveFile;
  request.Filter = kFilterFileFilter;
  request.DefaultExtension = "kvbfilter";
  const QString chosen = PickPath(this, request);
  if (chosen.isEmpty()) return;
  TXMLTag root;
  root.Name = "filters";
  workingItem_->Filters.SaveToXML(&root);
  try {
    TXMLFileWriter writer;
    writer.WriteToFile(&root, S(chosen));
  } catch (const std::exception& e) {
    ShowErrorBox(QString::fromStdString(e.what()), "Error", this);
  }
}

void TAddFolderFormv2::LoadFilters() {
  TPickRequest request;
  request.Kind = TPickKind::OpenFile;
  request.Filter = kFilterFileFilter;
  const QString chosen = PickPath(this, request);
  if (chosen.isEmpty() || !QFileInfo::exists(chosen)) return;
  bool valid = false;
  // The file is parsed into scratch, so a bad file leaves the working filters untouched. Assign
  // replaces the set only after a successful load.
  TKelvaraBackupScanFilters scratch;
  try {
    TXMLParser parser;
    parser.FileName = S(chosen);
    parser.Parse();
    if (parser.GetTagCount() > 0 && parser.GetTag(0)->HasName("filters")) {
      scratch.LoadFromXML(parser.GetTag(0));
      valid = true;
    }
  } catch (const std::exception&) {
    valid = false;
  }
  if (valid) {
    workingItem_->Filters.Assign(scratch);
  } else {
    ShowErrorBox("The selected file is not a valid KelvaraBackup filter file. Please select a "
                 "different file and try again.",
                 "Error", this);
  }
  RefreshFilterList();
}

void TAddFolderFormv2::ShowPreview() {
  const std::optional<std::string> expanded = ExpandedFolder();
  if (!expanded || expanded->empty()) {
    ShowErrorBox("The specified folder could not be located, preview is not available.", "Error",
                 this);
    return;
  }
  // The preview runs on a copy that takes the path from the edit, so workingItem_ keeps its path
  // until OK. preview_ points at the stack form only while it is modal.
  TKelvaraBackupIncludeFilter scratch;
  scratch.SetPath(S(folderEdit_->text().trimmed()));
  scratch.Filters.Assign(workingItem_->Filters);
  scratch.IsFile = false;
  TFilterPreviewForm form(this);
  preview_ = &form;
  StartFilterPreview(&form, &scratch);
  form.ShowModal();
  preview_ = nullptr;
}

// Checks in order: some files are included, the path expands, it is not empty and it does not
// overlap another job folder. Only then is the path stored and the form closed with mrOK. A false
// result leaves the dialog open.
bool TAddFolderFormv2::ApplyAndClose() {
  bool includeFile = false;
  for (int32_t i = 0; i < workingItem_->Filters.Count(); ++i) {
    const auto* f = workingItem_->Filters.GetItem(i);
    if (!f->Exclude && f->Kind == sfkFile) includeFile = true;
  }
  if (!includeFile) {
    ShowErrorBox("You must specify at least some files that should be included into this backup "
                 "job.",
                 "Error", this);
    return false;
  }
  const std::optional<std::string> expanded = ExpandedFolder();
  if (!expanded) {
    ShowErrorBox("\"" + folderEdit_->text() + "\" is not a valid path expression.", "Error",
                 this);
    return false;
  }
  if (expanded->empty() || OverlapsJobFolder(*expanded)) return false;
  workingItem_->SetPath(S(folderEdit_->text().trimmed()));
  done(mrOK);
  return true;
}

// After changes, any answer but Yes keeps the dialog open. Even on cancel the edit's path is
// written into workingItem_.
void TAddFolderFormv2::reject() {
  if (modified_ &&
      KelvaraMessageBox("Settings have been modified, discard all changes?", "Question",
                        TMessageBoxButtons::YesNo, mrNone, TMessageBoxIcon::Question,
                        this) != mrYes) {
    return;
  }
  workingItem_->SetPath(S(folderEdit_->text().trimmed()));
  TKelvaraForm::reject();
}

void TAddFolderFormv2::keyPressEvent(QKeyEvent* e) {
  // F1 without modifiers opens help for kHelpTopic.
  if (e->key() == Qt::Key_F1 && e->modifiers() == Qt::NoModifier) {
    ShowHelp(this, kHelpTopic);
    return;
  }
  TKelvaraForm::keyPressEvent(e);
}

// Handled keys return true, so the edit or list does not also act on them. Alt+Down opens the
// folder menu below the edit, like the drop button. Alt+F and Alt+B switch the row's toggle to
// Files or Subfolders. Enter adds the row's pattern, and Delete removes the selected rows.
bool TAddFolderFormv2::eventFilter(QObject* Watched, QEvent* Event) {
  if (Event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(Event);
    if (Watched == folderEdit_ && key->key() == Qt::Key_Down &&
        key->modifiers() == Qt::AltModifier) {
      folderMenu_->popup(folderEdit_->mapToGlobal(QPoint(0, folderEdit_->height())));
      return true;
    }
    if ((Watched == includeEdit_ || Watched == excludeEdit_) &&
        key->modifiers() == Qt::AltModifier &&
        (key->key() == Qt::Key_F || key->key() == Qt::Key_B)) {
      TTextToggleButton* toggle = Watched == includeEdit_ ? includeToggle_ : excludeToggle_;
      toggle->SetSelectedIndex(key->key() == Qt::Key_F ? 0 : 1);
      return true;
    }
    if ((Watched == includeEdit_ || Watched == excludeEdit_) &&
        (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)) {
      if (Watched == includeEdit_) {
        AddInclude();
      } else {
        AddExclude();
      }
      return true;
    }
    if (Watched == filterList_ && key->key() == Qt::Key_Delete) {
      RemoveSelected();
      return true;
    }
  }
  return TKelvaraForm::eventFilter(Watched, Event);
}

}  // namespace kelvara
