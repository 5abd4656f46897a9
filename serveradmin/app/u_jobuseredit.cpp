/*
 * Dialog that moves accounts between an included list on the left and an available list on the
 * right, with move buttons between them and OK/Cancel in the footer. Each item shows only the
 * account name; its id and description travel in the kIDRole and kDescriptionRole data. A move
 * rebuilds the item in the other list with that list's icon. UpdateButtons enables each move
 * button from the selection and item count of its source list and runs after every change. Both
 * lists are filtered for Ctrl+A, which selects all their items.
 */
#include "serveradmin/app/u_jobuseredit.h"

#include <QEvent>
#include <QGridLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "client/app/common/DialogFrame.h"
#include "client/app/common/ModalResult.h"
#include "controls/AlphaGraphicsButton.h"
#include "controls/TextMayBeCut.h"
#include "server/KelvaraDatabase.h"
#include "serveradmin/app/AdminProgram.h"

namespace kelvara {

namespace {

// Icon indexes passed to SmallListIcon: one for the included side, one for the available side.
constexpr int kIncludedImage = 9;
constexpr int kAvailableImage = 13;

// Extended selection lets Shift and Ctrl pick several accounts, which MoveSelected moves together.
QTreeWidget* AccountList(QWidget* Parent) {
  auto* list = new QTreeWidget(Parent);
  list->setColumnCount(1);
  list->setHeaderLabels({QStringLiteral("Account Name")});
  list->setRootIsDecorated(false);
  list->setSelectionMode(QAbstractItemView::ExtendedSelection);
  list->setMinimumSize(220, 220);
  return list;
}

// Splits a "a;b;rest" line: the fields before the Count-th ";" and the rest.
std::vector<std::string> Fields(const std::string& Line, size_t Count) {
  std::vector<std::string> out;
  size_t start = 0;
  // Splits at no more than Count-1 separators, so the last field keeps the rest of the line,
  // including any ';': Fields("7;bob;a;b", 3) gives {"7", "bob", "a;b"}.
  while (out.size() + 1 < Count) {
    const size_t semi = Line.find(';', start);
    if (semi == std::string::npos) break;
    out.push_back(Line.substr(start, semi - start));
    start = semi + 1;
  }
  out.push_back(Line.substr(start));
  // Pads a short line with empty strings, so f[Count-1] can always be indexed: Fields("7;bob", 3)
  // gives {"7", "bob", ""}.
  out.resize(Count);
  return out;
}

}  // namespace

TJobUserEditForm::TJobUserEditForm(QWidget* Owner) : TKelvaraForm(Owner) {
  setWindowTitle(QStringLiteral("Change Job Recipients"));
  const TDialogFrame frame = BuildDialogFrame(this, QStringLiteral("Change Job Recipients"));
  auto* grid = new QGridLayout(frame.Body);
  grid->setContentsMargins(16, 12, 16, 10);
  // A fixed width and a height of at least three lines keep both columns' texts aligned above
  // their lists, whatever their length.
  auto caption = [&](const QString& Title, const QString& Text, int Column) {
    auto* title = PlainLabel(Title, frame.Body);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    auto* text = PlainLabel(Text, frame.Body);
    text->setWordWrap(true);
    text->setFixedWidth(280);
    text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    text->setMinimumHeight(text->fontMetrics().lineSpacing() * 3);
    grid->addWidget(title, 0, Column);
    grid->addWidget(text, 1, Column);
  };
  caption(QStringLiteral("Included Accounts"),
          QStringLiteral("The selected backup job will be deployed to the following accounts:"), 0);
  caption(QStringLiteral("Available Accounts"),
          QStringLiteral("The accounts listed below are available as recipients for the selected "
                         "backup job."),
          2);
  // The lists sit in row 2 under their captions, with the move buttons in column 1 between them.
  include_ = AccountList(frame.Body);
  exclude_ = AccountList(frame.Body);
  grid->addWidget(include_, 2, 0);
  grid->addWidget(exclude_, 2, 2);
  auto* buttons = new QVBoxLayout;
  auto button = [&](const QString& Caption) {
    auto* b = new TAlphaGfxButton(frame.Body);
    b->SetCaption(Caption);
    b->setMinimumSize(110, 26);
    buttons->addWidget(b);
    return b;
  };
  buttons->addStretch(1);
  remove_ = button(QStringLiteral("&Remove >>"));
  removeAll_ = button(QStringLiteral("Re&move All"));
  buttons->addSpacing(12);
  add_ = button(QStringLiteral("<< &Add"));
  addAll_ = button(QStringLiteral("A&dd All"));
  buttons->addStretch(1);
  grid->addLayout(buttons, 2, 1);
  ok_ = AddFooterButton(frame, QStringLiteral("OK"), mrOK, true);
  cancel_ = AddFooterButton(frame, QStringLiteral("Cancel"), mrCancel, false, true);
  ok_->setMinimumWidth(90);
  cancel_->setMinimumWidth(90);

  // Remove, and a double-click on an included item, send the selection to the available list with
  // its icon; Add does the reverse.
  connect(remove_, &QPushButton::clicked, this, [this] { MoveSelected(include_, exclude_, kAvailableImage); });
  connect(add_, &QPushButton::clicked, this, [this] { MoveSelected(exclude_, include_, kIncludedImage); });
  connect(removeAll_, &QPushButton::clicked, this, [this] { MoveAll(include_, exclude_, kAvailableImage); });
  connect(addAll_, &QPushButton::clicked, this, [this] { MoveAll(exclude_, include_, kIncludedImage); });
  connect(include_, &QTreeWidget::itemDoubleClicked, this,
          [this] { MoveSelected(include_, exclude_, kAvailableImage); });
  connect(exclude_, &QTreeWidget::itemDoubleClicked, this,
          [this] { MoveSelected(exclude_, include_, kIncludedImage); });
  // The filter routes key presses of both lists through eventFilter for Ctrl+A.
  for (QTreeWidget* list : {include_, exclude_}) {
    connect(list, &QTreeWidget::itemSelectionChanged, this, [this] { UpdateButtons(); });
    list->installEventFilter(this);
  }
  // Both lists are empty here, so all four move buttons start disabled.
  UpdateButtons();
  Localize();
}

// The list takes the new item. The id and description stay out of the visible column and are read
// back by Included and MoveSelected.
QTreeWidgetItem* TJobUserEditForm::AddItem(QTreeWidget* List, const QString& Name,
                                           const QString& Description, const QString& ID, int Image) {
  auto* item = new TWholeTextItem(List, {Name});
  item->setData(0, kIDRole, ID);
  item->setData(0, kDescriptionRole, Description);
  item->setIcon(0, SmallListIcon(Image));
  UpdateButtons();
  return item;
}

void TJobUserEditForm::AddIncluded(const QString& Name, const QString& Description, const QString& ID) {
  AddItem(include_, Name, Description, ID, kIncludedImage);
}

void TJobUserEditForm::AddAvailable(const QString& Name, const QString& Description, const QString& ID) {
  AddItem(exclude_, Name, Description, ID, kAvailableImage);
}

// Clears both lists first, so loading again does not duplicate items. Job client lines are read as
// id;name;description. User lines have the id in field 0, the name in field 2, and the description
// from field 5 on. Names are lowercased.
void TJobUserEditForm::LoadMembers(TKelvaraConfigDatabase& ConfigDB, int64_t JobID) {
  include_->clear();
  exclude_->clear();
  QStringList included;
  for (const std::string& line : ConfigDB.GetJobClients(static_cast<uint64_t>(JobID))) {
    const auto f = Fields(line, 3);
    const QString name = QString::fromStdString(f[1]).toLower();
    AddIncluded(name, QString::fromStdString(f[2]), QString::fromStdString(f[0]));
    included << name;
  }
  for (const std::string& line : ConfigDB.GetUserList()) {
    const auto f = Fields(line, 6);
    const QString name = QString::fromStdString(f[2]).toLower();
    // The administrator account and every account already included are left out of the available
    // list; both checks work on lowercased names.
    if (name.compare(QStringLiteral("administrator"), Qt::CaseInsensitive) == 0) continue;
    if (included.contains(name)) continue;
    AddAvailable(name, QString::fromStdString(f[5]), QString::fromStdString(f[0]));
  }
  UpdateButtons();
}

// Matches the caption exactly and case-sensitively and takes the first hit; with no match the
// selection is left as it was.
void TJobUserEditForm::SelectIncluded(const QString& Name) {
  for (int i = 0; i < include_->topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = include_->topLevelItem(i);
    if (item->text(0) != Name) continue;
    include_->clearSelection();
    item->setSelected(true);
    include_->setCurrentItem(item);
    include_->setFocus();
    return;
  }
}

// Built from the items' data roles, so each id comes back as it was given to AddIncluded,
// AddAvailable or LoadMembers.
std::vector<TJobUserEditForm::TAccount> TJobUserEditForm::Included() const {
  std::vector<TAccount> out;
  for (int i = 0; i < include_->topLevelItemCount(); ++i) {
    const QTreeWidgetItem* item = include_->topLevelItem(i);
    out.push_back({item->text(0), item->data(0, kDescriptionRole).toString(),
                   item->data(0, kIDRole).toString()});
  }
  return out;
}

void TJobUserEditForm::MoveSelected(QTreeWidget* From, QTreeWidget* To, int Image) {
  const QList<QTreeWidgetItem*> selected = From->selectedItems();
  if (selected.isEmpty()) return;
  // Row of the first selected item, where the selection lands after the move.
  int oldIndex = From->topLevelItemCount();
  for (int i = 0; i < From->topLevelItemCount(); ++i) {
    if (From->topLevelItem(i)->isSelected()) {
      oldIndex = i;
      break;
    }
  }
  // Moved items arrive unselected in To, whose old selection is cleared first.
  To->clearSelection();
  // No increment after a removal: takeTopLevelItem shifts the next item into row i.
  for (int i = 0; i < From->topLevelItemCount();) {
    QTreeWidgetItem* item = From->topLevelItem(i);
    if (!item->isSelected()) {
      ++i;
      continue;
    }
    AddItem(To, item->text(0), item->data(0, kDescriptionRole).toString(),
            item->data(0, kIDRole).toString(), Image);
    // takeTopLevelItem hands the item back, so it is deleted here once its copy has been added to
    // To.
    delete From->takeTopLevelItem(i);
  }
  // Five items with rows 1 and 2 moved leave three, and row 1 (formerly row 3) is selected. If the
  // last rows went, the new last row is selected instead, so keyboard moves can go on.
  if (From->topLevelItemCount() > 0) {
    QTreeWidgetItem* next = From->topLevelItem(std::min(oldIndex, From->topLevelItemCount() - 1));
    next->setSelected(true);
    From->setCurrentItem(next);
  }
  UpdateButtons();
}

// An empty From has nothing to select, so MoveSelected returns at once and nothing changes.
void TJobUserEditForm::MoveAll(QTreeWidget* From, QTreeWidget* To, int Image) {
  From->selectAll();
  MoveSelected(From, To, Image);
  UpdateButtons();
}

void TJobUserEditForm::UpdateButtons() {
  // Returns while the buttons do not exist yet.
  if (!remove_) return;
  // A single move needs a selection in its source list; an All button needs only a non-empty
  // source.
  remove_->setEnabled(!include_->selectedItems().isEmpty());
  removeAll_->setEnabled(include_->topLevelItemCount() > 0);
  add_->setEnabled(!exclude_->selectedItems().isEmpty());
  addAll_->setEnabled(exclude_->topLevelItemCount() > 0);
}

// Ctrl+A with no other modifier selects every item of that list and is consumed; all other events
// go to the base filter.
bool TJobUserEditForm::eventFilter(QObject* Watched, QEvent* Event) {
  if (Event->type() == QEvent::KeyPress && (Watched == include_ || Watched == exclude_)) {
    auto* key = static_cast<QKeyEvent*>(Event);
    if (key->key() == Qt::Key_A && key->modifiers() == Qt::ControlModifier) {
      static_cast<QTreeWidget*>(Watched)->selectAll();
      return true;
    }
  }
  return TKelvaraForm::eventFilter(Watched, Event);
}

}  // namespace kelvara
