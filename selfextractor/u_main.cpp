/*
 * Runs the self-extractor's one window through its stages. A worker thread finds the archive
 * appended to the executable and fills the form's archive fields, then ShowArchiveInfo shows the
 * archive's name, date, size and folder list. The user may redirect restore folders; Restore Files
 * then checks the folders and free space, asks for a password if the archive is encrypted, and
 * starts a second worker that restores. Workers write shared form fields and reach the GUI thread
 * only through Synchronize, which blocks them until the call has run, while progress counts pass
 * through Statistics under its lock and a timer polls them. Because a worker may be blocked in
 * such a call, the destructor and closeEvent set Closing, request interruption and keep serving
 * events until the thread ends.
 */
#include "selfextractor/u_main.h"

#include <sys/statvfs.h>

#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QEventLoop>
#include <QFileInfo>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLocale>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include <filesystem>

#include "client/app/common/FilePicker.h"
#include "client/app/common/KelvaraMessageBox.h"
#include "client/app/common/LocaleTime.h"
#include "client/app/common/SlotGuard.h"
#include "client/app/common/u_overwrite.h"
#include "code/Tools.h"
#include "controls/ControlPaint.h"
#include "controls/ElidedText.h"
#include "controls/ListViewEx.h"
#include "controls/ReadOnlyField.h"
#include "controls/TextMayBeCut.h"
#include "platform/ProgramPaths.h"
#include "selfextractor/SFXArchive.h"

// The pictures are compiled into this library; a static library's resources need a named call.
static void InitSfxPictures() { Q_INIT_RESOURCE(kvbsfxpictures); }

namespace kelvara {

namespace {

// Serves both as the left, right and bottom margin of the window's panels and as the spacing
// between them.
constexpr int kMargin = 16;
// Icons of the "alphaicons" strips.
constexpr int kIconRestore = 0;
constexpr int kIconPassword = 1;
constexpr int kIconCancel = 2;
constexpr int kIconClose = 3;

// CircleProgress1 is given this colour too, so the spinner's background matches the panel it sits
// on.
QColor PanelColor() { return BgrColor(0xF9FBFA); }
QColor PanelBorderColor() { return BgrColor(0xD1D1D1); }

// QString::fromStdString reads the bytes as UTF-8, and toStdString writes UTF-8, so archive paths
// and names cross between the two string types unchanged.
QString Q(const std::string& s) { return QString::fromStdString(s); }
std::string S(const QString& s) { return s.toStdString(); }

// Reads the value as days, with fractions, counted from 1899-12-30 midnight, and turns it into
// milliseconds with +0.5 to round to the nearest; for example 1.5 gives 1899-12-31 12:00.
QDateTime ToDateTime(TDateTime value) {
  return QDateTime(QDate(1899, 12, 30), QTime(0, 0)).addMSecs(static_cast<qint64>(value * 86400000.0 + 0.5));
}

// Every framed panel gets the same fill and border colours from the two helpers above.
TBorderPanel* NewBorderPanel(const char* name, QWidget* parent) {
  auto* w = new TBorderPanel(parent);
  w->setObjectName(name);
  w->SetColor(PanelColor());
  w->SetBorderColor(PanelBorderColor());
  return w;
}

QWidget* NewPlainPanel(const char* name, QWidget* parent) {
  auto* w = new QWidget(parent);
  w->setObjectName(name);
  return w;
}

// A button with icon `Icon` of the strips (none without them), wide enough for its caption.
TAlphaGfxButton* Button(const char* name, const QString& caption, int Icon, TAlphaIconProvider* Icons,
                        TAlphaIconProvider* IconsDisabled, QWidget* parent) {
  auto* b = new TAlphaGfxButton(parent);
  b->setObjectName(name);
  b->SetCaption(caption);
  b->SetIconsNormal(Icons);
  b->SetIconsDisabled(IconsDisabled);
  // An index of -1 leaves the button without an icon, so a button made without icon strips shows
  // only its caption.
  b->SetIconIndex(Icons != nullptr ? Icon : -1);
  const int iconSpace = Icons != nullptr ? 28 : 0;
  // Width is the caption's pixel width plus 28 for the icon (when there is one) plus 24 of
  // padding, but never under 100; a 60-pixel caption with icons gives 112, and without icons gives
  // 100.
  b->setFixedSize(std::max(100, QFontMetrics(b->font()).horizontalAdvance(caption) + iconSpace + 24), 26);
  return b;
}

QLabel* Bold(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  QFont f = l->font();
  f.setBold(true);
  l->setFont(f);
  return l;
}

// Makes a frameless read-only value field that takes no focus and shows "n/a" until its real value
// is set.
TReadOnlyField* ValueEdit(const char* name, QWidget* parent) {
  auto* e = new TReadOnlyField(parent);
  e->setText(QStringLiteral("n/a"));
  e->setObjectName(name);
  e->setFocusPolicy(Qt::NoFocus);
  e->setFrame(false);
  // Only the field: a style sheet without a selector would reach its tooltip too (a child
  // window that takes its parent's style sheet), painting the tooltip's background as nothing.
  e->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; }"));
  return e;
}

// A drop-down list of folder paths that shows the chosen path cut in the middle, with an
// ellipsis, where the box is narrower; the path is the box's tooltip.
class TPathComboBox : public QComboBox {
 public:
  // Sizing on a minimum of 30 characters rather than on the longest item keeps the box's size hint
  // independent of the paths it holds, and the tooltip follows each change of selection.
  explicit TPathComboBox(QWidget* parent) : QComboBox(parent) {
    setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    setMinimumContentsLength(30);
    connect(this, &QComboBox::currentIndexChanged, this, [this] { setToolTip(currentText()); });
  }

 protected:
  // The frame and arrow are painted by the style as usual; only the label is painted a second time
  // with the text shortened to fit.
  void paintEvent(QPaintEvent*) override {
    QStylePainter p(this);
    QStyleOptionComboBox option;
    initStyleOption(&option);
    p.drawComplexControl(QStyle::CC_ComboBox, option);
    // The edit-field rectangle gives the room the label actually has, which depends on the style
    // and the box's current size.
    const QRect field = style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
    // The style paints the label one pixel in from either side of the field, clipped to it.
    option.currentText = ElidedToWidth(fontMetrics(), option.currentText, Qt::ElideMiddle, field.width() - 2);
    p.drawControl(QStyle::CE_ComboBoxLabel, option);
  }
};

// Runs Call in the GUI thread of Form and waits for it.
template <typename F>
void Synchronize(TKVSFXForm* Form, F Call) {
  // BlockingQueuedConnection makes the worker wait until the GUI thread has run Call, so values
  // the lambda writes by reference are ready when this returns; it must never be called from the
  // GUI thread itself, which would wait on itself.
  QMetaObject::invokeMethod(Form, Call, Qt::BlockingQueuedConnection);
}

}  // namespace

// ---- TPasswordAskForm ----

TPasswordAskForm::TPasswordAskForm(QWidget* Owner, TAlphaIconProvider* Icons) : TKelvaraForm(Owner) {
  // A modal password dialog whose OK button stays disabled while the field is empty; the caller
  // reads PasswordEdit1 after ShowModal returns mrOK.
  setObjectName("PasswordAskForm");
  setWindowTitle(QStringLiteral("Enter Password"));
  setStyleSheet(QStringLiteral("QDialog { background: white; }"));
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(12, 12, 12, 12);
  v->setSpacing(12);
  TBorderPanel* panel = NewBorderPanel("Panel1", this);
  auto* texts = new QVBoxLayout(panel);
  auto* title = new QHBoxLayout;
  title->setSpacing(8);
  Image1 = new TAlphaIconImage(panel);
  Image1->setObjectName("Image1");
  Image1->SetIconProvider(Icons);
  Image1->SetImageIndex(kIconPassword);
  Image1->setFixedSize(16, 16);
  title->addWidget(Image1);
  title->addWidget(Bold(QStringLiteral("This archive is password protected!"), panel), 1);
  texts->addLayout(title);
  auto* info = new QLabel(
      QStringLiteral("The archive contents have been encrypted with a password, please enter this password:"), panel);
  info->setWordWrap(true);
  texts->addWidget(info);
  PasswordEdit1 = new TPasswordEdit(panel);
  PasswordEdit1->setObjectName("PasswordEdit1");
  PasswordEdit1->SetIsMasked(true);
  texts->addWidget(PasswordEdit1);
  v->addWidget(panel);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  OKButton = Button("OKButton", QStringLiteral("OK"), -1, nullptr, nullptr, this);
  OKButton->SetModalResult(mrOK);
  OKButton->SetDefault(true);
  // Starts disabled because the field starts empty; the textChanged connection below turns it on
  // once anything is typed.
  OKButton->setEnabled(false);
  CancelButton = Button("CancelButton", QStringLiteral("Cancel"), -1, nullptr, nullptr, this);
  CancelButton->SetModalResult(mrCancel);
  CancelButton->SetCancel(true);
  buttons->addWidget(OKButton);
  buttons->addWidget(CancelButton);
  v->addLayout(buttons);
  // Any non-empty text enables OK, so an empty password can never be confirmed from this dialog.
  connect(PasswordEdit1, &QLineEdit::textChanged, this,
          [this](const QString& t) { OKButton->setEnabled(!t.isEmpty()); });
  resize(295, 182);
}

// ---- TFileListForm ----

TFileListForm::TFileListForm(const TKelvaraFilesAndFolders& Items, QWidget* Owner)
    : TKelvaraForm(Owner), items_(Items) {
  // Shows the files of one archive folder at a time, picked from the Base Folder box; the caller
  // fills the list by calling TntComboBox1Select.
  setObjectName("FileListForm");
  setWindowTitle(QStringLiteral("Archive Contents"));
  auto* v = new QVBoxLayout(this);
  auto* bar = new QHBoxLayout;
  bar->addWidget(new QLabel(QStringLiteral("Base Folder"), this));
  // A long folder path never widens the window.
  TntComboBox1 = new TPathComboBox(this);
  TntComboBox1->setObjectName("TntComboBox1");
  bar->addWidget(TntComboBox1, 1);
  v->addLayout(bar);
  ListView1 = new QTreeWidget(this);
  ListView1->setObjectName("ListView1");
  ListView1->setRootIsDecorated(false);
  ListView1->setHeaderLabels({QStringLiteral("Filename"), QStringLiteral("Date"), QStringLiteral("Size")});
  // The date column is wider than the designed 125 pixels so that date and time fit.
  ListView1->setColumnWidth(0, 275);
  ListView1->setColumnWidth(1, 150);
  ListView1->setColumnWidth(2, 120);
  // "Filename" takes the width the others leave; a long name keeps its start and its end.
  GiveFreeWidthToColumn(ListView1, 0, 150);
  ListView1->setTextElideMode(Qt::ElideMiddle);
  v->addWidget(ListView1, 1);
  // Each entry's data is the folder's ItemID, which TntComboBox1Select uses as the filter; entries
  // are added in Folders order, so index i matches row i of the main window's folder list.
  for (int32_t i = 0; i < Items.Folders.Count(); ++i) {
    const QString path = Q(Items.Folders.GetItem(i)->Path);
    TntComboBox1->addItem(path, Items.Folders.GetItem(i)->ItemID);
    TntComboBox1->setItemData(i, path, Qt::ToolTipRole);
  }
  TntComboBox1->setToolTip(TntComboBox1->currentText());
  // activated is emitted only for a choice the user makes, not for setCurrentIndex from code,
  // which is why ShowFiles1Click calls TntComboBox1Select itself.
  connect(TntComboBox1, &QComboBox::activated, this, [this] { TntComboBox1Select(); });
  resize(583, 325);
}

// Rebuilds the list from scratch, with repainting turned off during clear and refill so the view
// is not redrawn item by item.
void TFileListForm::TntComboBox1Select() {
  ListView1->setUpdatesEnabled(false);
  ListView1->clear();
  // Items whose ID matches are files in the chosen folder; folder entries are skipped so only
  // files are listed.
  const int32_t folder = TntComboBox1->currentData().toInt();
  for (int32_t i = 0; i < items_.Files.Count(); ++i) {
    const TKelvaraArchiveFileDescriptor* f = items_.Files.GetItem(i);
    if (f->IsFolder() || f->FolderID != folder) continue;
    new TWholeTextItem(ListView1, {Q(f->FileName),
                                    QLocale().toString(ToDateTime(f->LastModified), QLocale::ShortFormat),
                                    Q(FormatByteSizeShort(f->FileSize))});
  }
  ListView1->setUpdatesEnabled(true);
}

// ---- threads ----

void TLoadInfoThread::run() {
  // Fills the form's archive fields from this thread before calling ShowArchiveInfo, so the GUI
  // reads them only after they are complete.
  TKVSFXForm* form = form_;
  try {
    TKelvaraArchiveHeader header;
    LocateAppendedArchive(S(form->ExeFileName), header, form->FilesAndFolders, &form->NotInArchive);
    form->ArchiveName = header.BackupName;
    form->ArchiveDate = header.CreationDate;
    form->ArchiveEncrypted = (header.Flags & ArchiveFlagEncrypted) != 0;
    // Interruption is requested only by a closing form; skipping the call then keeps the worker
    // from blocking on a window that is being torn down.
    if (isInterruptionRequested()) return;
    Synchronize(form, [form] { form->ShowArchiveInfo(); });
  } catch (const std::exception&) {
    if (isInterruptionRequested()) return;
    Synchronize(form, [form] { form->ShowLoadFailed(); });
  }
}

void TRestoreThread::run() {
  TKVSFXForm* form = form_;
  TSFXRestoreCallbacks cb;
  // Shows only the last path part of the entry's name in the Current File field.
  cb.ShowCurrentFile = [&](const TKelvaraArchiveFileDescriptor& entry, const std::string&) {
    const QString name = QFileInfo(Q(entry.FileName)).fileName();
    Synchronize(form, [form, name] { form->ShowCurrentFile(name); });
  };
  // reply is captured by reference and set in the GUI thread; the blocking Synchronize guarantees
  // it has been written before it is returned.
  cb.AskOverwrite = [&](const TKelvaraArchiveFileDescriptor& entry, const std::string& target) {
    int reply = 5;
    const QString path = Q(target);
    Synchronize(form, [&] { reply = form->AskOverwrite(entry, path); });
    return reply;
  };
  // The restorer polls this; Cancel, closeEvent and the destructor all request interruption.
  cb.Terminated = [this] { return isInterruptionRequested(); };
  // Statistics is handed to the restorer while Timer2Timer reads it from the GUI thread, both
  // going through its lock.
  TSFXRestorer restorer(S(form->ExeFileName), password_, form->FilesAndFolders, form->Statistics, cb);
  try {
    restorer.Execute();
    Synchronize(form, [form] { form->RestoreFinished(); });
  } catch (const std::exception& e) {
    // ErrorText and PasswordRefused are set before the blocking call, so RestoreFailed and the
    // thread's finished handler see the values of this failure.
    form->ErrorText = restorer.ErrorText(e);
    form->PasswordRefused = restorer.PasswordRefused(e);
    Synchronize(form, [form] { form->RestoreFailed(); });
  }
}

// ---- TKVSFXForm ----

TKVSFXForm::TKVSFXForm(const QString& FileName, QWidget* Parent) : QWidget(Parent) {
  InitSfxPictures();
  setObjectName("KVSFXForm");
  setWindowTitle(QStringLiteral("KelvaraBackup - Self Extracting Archive"));
  setAttribute(Qt::WA_StyledBackground, true);
  setStyleSheet(QStringLiteral("QWidget#KVSFXForm { background: white; }"));
  // With no file name given, the running program is read, since the archive is appended to the
  // executable itself.
  ExeFileName = FileName.isEmpty() ? QString::fromStdString(platform::ProgramFile().string()) : FileName;
  // Free space is the blocks available to unprivileged users times the fragment size, for example
  // 1000 blocks of 4096 bytes give 4,096,000 bytes; a failed statvfs reports 0, so any folder that
  // needs bytes then fails the space check.
  FreeSpaceQuery = [](const std::string& path) -> int64_t {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) return 0;
    return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
  };
  // FolderListviewDblClick treats an empty result as no choice and leaves the row unchanged.
  ChooseFolder = [this](const QString& start) {
    TPickRequest request;
    request.Kind = TPickKind::Folder;
    request.Start = start;
    return PickPath(this, request);
  };

  AlphaIconProvider1 = new TAlphaIconProvider(this);
  AlphaIconProvider1->setObjectName("AlphaIconProvider1");
  AlphaIconProvider1->SetResourceID(QStringLiteral("alphaicons"));
  AlphaIconProvider2 = new TAlphaIconProvider(this);
  AlphaIconProvider2->setObjectName("AlphaIconProvider2");
  AlphaIconProvider2->SetResourceID(QStringLiteral("alphaiconsdisabled"));
  {
    // The picture is cut into 16x16 icons from left to right (icon i starts at x = 16*i);
    // UpdatePathImage uses icon 0 for a folder that exists and icon 1 for one that does not.
    const QImage strip(QStringLiteral(":/sfxfolders.png"));
    for (size_t i = 0; i < ImageList1.size(); ++i)
      ImageList1[i] = QIcon(QPixmap::fromImage(strip.copy(static_cast<int>(i) * 16, 0, 16, 16)));
  }

  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, kMargin);
  v->setSpacing(kMargin);
  HeaderImage = new QLabel(this);
  HeaderImage->setObjectName("HeaderImage");
  HeaderImage->setPixmap(QPixmap(QStringLiteral(":/sfxbanner.png")));
  v->addWidget(HeaderImage);

  // Wraps a panel in a row with side margins, so every panel lines up with the same indent.
  auto addPanel = [&](QWidget* w) {
    auto* h = new QHBoxLayout;
    h->setContentsMargins(kMargin, 0, kMargin, 0);
    h->addWidget(w);
    v->addLayout(h);
  };

  // The verifying panel with its spinner is the only panel shown while the archive is being
  // loaded.
  BorderPanel2 = NewBorderPanel("BorderPanel2", this);
  {
    auto* h = new QHBoxLayout(BorderPanel2);
    CircleProgress1 = new TCircleProgress(BorderPanel2);
    CircleProgress1->setObjectName("CircleProgress1");
    CircleProgress1->SetColor(PanelColor());
    CircleProgress1->SetActive(true);
    h->addWidget(CircleProgress1);
    h->addWidget(Bold(QStringLiteral("Verifying Archive, please wait..."), BorderPanel2), 1);
  }
  addPanel(BorderPanel2);

  BorderPanel1 = NewBorderPanel("BorderPanel1", this);
  {
    auto* g = new QGridLayout(BorderPanel1);
    auto row = [&](int r, const QString& caption, QWidget* value) {
      g->addWidget(Bold(caption, BorderPanel1), r, 0);
      g->addWidget(new QLabel(QStringLiteral("\u25B8"), BorderPanel1), r, 1);
      g->addWidget(value, r, 2);
    };
    // A long backup name keeps its start; the tooltip holds it whole.
    TReadOnlyField* name = ValueEdit("Edit1", BorderPanel1);
    name->SetElideMode(Qt::ElideRight);
    Edit1 = name;
    Label6 = new QLabel(QStringLiteral("n/a"), BorderPanel1);
    Label6->setObjectName("Label6");
    Label9 = new QLabel(QStringLiteral("n/a"), BorderPanel1);
    Label9->setObjectName("Label9");
    row(0, QStringLiteral("Backup Name"), Edit1);
    row(1, QStringLiteral("Backup Created"), Label6);
    row(2, QStringLiteral("Content Size"), Label9);
    // The security row is kept in fields of its own so ShowArchiveInfo can hide it for an archive
    // that is not encrypted.
    Label16 = Bold(QStringLiteral("Security"), BorderPanel1);
    Label16->setObjectName("Label16");
    Label17 = new QLabel(QStringLiteral("\u25B8"), BorderPanel1);
    Label17->setObjectName("Label17");
    Label18 = new QLabel(QStringLiteral("Archive is password protected!"), BorderPanel1);
    Label18->setObjectName("Label18");
    g->addWidget(Label16, 3, 0);
    g->addWidget(Label17, 3, 1);
    g->addWidget(Label18, 3, 2);
    g->setColumnStretch(2, 1);
  }
  addPanel(BorderPanel1);

  // Column 0 keeps the folder's path as stored in the archive, column 1 the restore path the user
  // may change; row k stands for Folders item k.
  BorderPanel3 = NewBorderPanel("BorderPanel3", this);
  {
    auto* h = new QVBoxLayout(BorderPanel3);
    h->setContentsMargins(1, 1, 1, 1);
    FolderListview = new QTreeWidget(BorderPanel3);
    FolderListview->setObjectName("FolderListview");
    FolderListview->setRootIsDecorated(false);
    FolderListview->setHeaderLabels({QStringLiteral("Original Path"), QStringLiteral("Restore Path")});
    FolderListview->setColumnWidth(0, 220);
    FolderListview->setColumnWidth(1, 220);
    FolderListview->header()->setSectionsClickable(false);
    FolderListview->setEditTriggers(QAbstractItemView::NoEditTriggers);
    FolderListview->setContextMenuPolicy(Qt::CustomContextMenu);
    FolderListview->setMinimumHeight(150);
    h->addWidget(FolderListview);
  }
  addPanel(BorderPanel3);
  PopupMenu1 = new QMenu(this);
  PopupMenu1->setObjectName("PopupMenu1");
  ChangeRestorePath1 = PopupMenu1->addAction(QStringLiteral("Change Restore Path..."));
  ChangeRestorePath1->setObjectName("ChangeRestorePath1");
  ShowFiles1 = PopupMenu1->addAction(QStringLiteral("Show Files..."));
  ShowFiles1->setObjectName("ShowFiles1");
  connect(FolderListview, &QWidget::customContextMenuRequested, this, [this](const QPoint& p) {
    // Change Restore Path needs a selected row, while Show Files falls back to the first folder
    // without one.
    ChangeRestorePath1->setEnabled(FolderListview->currentItem() != nullptr);
    PopupMenu1->popup(FolderListview->viewport()->mapToGlobal(p));
  });
  // Handlers run inside RunShowingErrors, so an exception thrown by the handler is shown as an
  // error instead of leaving the slot.
  connect(ChangeRestorePath1, &QAction::triggered, this, [this] { RunShowingErrors([this] { FolderListviewDblClick(); }, this); });
  connect(ShowFiles1, &QAction::triggered, this, [this] { RunShowingErrors([this] { ShowFiles1Click(); }, this); });
  connect(FolderListview, &QTreeWidget::itemDoubleClicked, this,
          [this] { RunShowingErrors([this] { FolderListviewDblClick(); }, this); });

  Panel1 = NewPlainPanel("Panel1", this);
  {
    auto* h = new QHBoxLayout(Panel1);
    h->setContentsMargins(0, 0, 0, 0);
    auto* hint = new QLabel(QStringLiteral("Double click a path above to choose a different restore point."), Panel1);
    hint->setWordWrap(true);
    h->addWidget(hint, 1);
    AlphaGfxButton1 = Button("AlphaGfxButton1", QStringLiteral("Restore Files"), kIconRestore, AlphaIconProvider1,
                             AlphaIconProvider2, Panel1);
    h->addWidget(AlphaGfxButton1);
  }
  addPanel(Panel1);
  connect(AlphaGfxButton1, &QPushButton::clicked, this, [this] { RunShowingErrors([this] { AlphaGfxButton1Click(); }, this); });

  BorderPanel4 = NewBorderPanel("BorderPanel4", this);
  {
    auto* g = new QGridLayout(BorderPanel4);
    GradientProgressbar1 = new TGradientProgressbar(BorderPanel4);
    GradientProgressbar1->setObjectName("GradientProgressbar1");
    GradientProgressbar1->setFixedHeight(18);
    GradientProgressbar1->SetBarColor(BgrColor(0xDB8A5F));
    GradientProgressbar1->SetBarColor2(BgrColor(0xF2BDA1));
    GradientProgressbar1->SetColor(Qt::white);
    GradientProgressbar1->SetBorderColor(BorderPanel3->BorderColor());
    g->addWidget(GradientProgressbar1, 0, 0, 1, 2);
    g->addWidget(Bold(QStringLiteral("Current File"), BorderPanel4), 1, 0);
    CurFileEdit = ValueEdit("CurFileEdit", BorderPanel4);
    CurFileEdit->clear();
    g->addWidget(CurFileEdit, 1, 1);
    g->addWidget(Bold(QStringLiteral("Progress"), BorderPanel4), 2, 0);
    Label15 = new QLabel(BorderPanel4);
    Label15->setObjectName("Label15");
    g->addWidget(Label15, 2, 1);
    NotInArchiveList = new QTreeWidget(BorderPanel4);
    NotInArchiveList->setObjectName("NotInArchiveList");
    NotInArchiveList->setRootIsDecorated(false);
    NotInArchiveList->setHeaderHidden(true);
    NotInArchiveList->setSelectionMode(QAbstractItemView::NoSelection);
    NotInArchiveList->setFocusPolicy(Qt::NoFocus);
    // A path keeps its start and its file name; the row's tooltip holds it whole.
    NotInArchiveList->setTextElideMode(Qt::ElideMiddle);
    // The height leaves room for five rows of text plus 12 pixels, whatever the font size.
    NotInArchiveList->setFixedHeight(5 * NotInArchiveList->fontMetrics().height() + 12);
    NotInArchiveList->hide();
    g->addWidget(NotInArchiveList, 3, 0, 1, 2);
    g->setColumnStretch(1, 1);
  }
  addPanel(BorderPanel4);

  Panel2 = NewPlainPanel("Panel2", this);
  {
    auto* h = new QHBoxLayout(Panel2);
    h->setContentsMargins(0, 0, 0, 0);
    h->addStretch();
    AlphaGfxButton2 = Button("AlphaGfxButton2", QStringLiteral("Cancel"), kIconCancel, AlphaIconProvider1,
                             AlphaIconProvider2, Panel2);
    AlphaGfxButton3 = Button("AlphaGfxButton3", QStringLiteral("Close"), kIconClose, AlphaIconProvider1,
                             AlphaIconProvider2, Panel2);
    AlphaGfxButton3->hide();  // the two take turns at one place
    h->addWidget(AlphaGfxButton2);
    h->addWidget(AlphaGfxButton3);
  }
  addPanel(Panel2);
  // Cancel only asks the worker to stop; the result comes later through RestoreFinished or
  // RestoreFailed.
  connect(AlphaGfxButton2, &QPushButton::clicked, this, [this] { AlphaGfxButton2Click(); });
  connect(AlphaGfxButton3, &QPushButton::clicked, this, [this] { close(); });
  v->addStretch();

  // At start only the banner and the verifying panel are visible; later stages show and hide
  // panels and call Relayout.
  BorderPanel1->hide();
  BorderPanel3->hide();
  Panel1->hide();
  BorderPanel4->hide();
  Panel2->hide();

  // Timer1 turns the spinner until ShowArchiveInfo stops it; Timer2 polls restore progress and is
  // started only by AlphaGfxButton1Click.
  Timer1 = new QTimer(this);
  Timer1->setInterval(100);
  connect(Timer1, &QTimer::timeout, this, [this] { Timer1Timer(); });
  Timer1->start();
  Timer2 = new QTimer(this);
  Timer2->setInterval(250);
  connect(Timer2, &QTimer::timeout, this, [this] { Timer2Timer(); });
  // Width is fixed; height follows whatever panels are visible through Relayout.
  setFixedWidth(504);
  Relayout();

  // Started last, after every widget exists, because the worker calls back into them.
  StartThread(new TLoadInfoThread(this));
}

// Disconnecting first keeps the finished handler from running on a form being destroyed, which is
// also why the thread is deleted here instead of by its deleteLater.
TKVSFXForm::~TKVSFXForm() {
  if (QThread* thread = WorkerThread) {
    disconnect(thread, nullptr, this, nullptr);
    Closing = true;
    thread->requestInterruption();
    // A worker may be inside a blocking call into this thread: serve it while waiting.
    while (!thread->wait(10)) QCoreApplication::processEvents();
    delete thread;
  }
}

// WorkerThread is set before the thread starts, so while it runs the form can tell that work is in
// progress.
void TKVSFXForm::StartThread(QThread* Thread) {
  WorkerThread = Thread;
  connect(Thread, &QThread::finished, this, [this, Thread] {
    // The check ignores a finished signal from a thread that is no longer the current worker.
    if (WorkerThread == Thread) {
      WorkerThread = nullptr;  // ThreadDone
      // A wrong password wrote nothing: "Restore Files" asks for the password again.
      if (PasswordRefused && !Closing) ShowFolderList();
    }
    // deleteLater defers deletion until after this handler, which still runs in response to the
    // thread's own signal.
    Thread->deleteLater();
  });
  Thread->start(QThread::LowPriority);
}

void TKVSFXForm::Relayout() {
  // Makes the window exactly as tall as its visible content, so every change of visible panels
  // must be followed by this call or the window keeps its old height.
  setFixedHeight(layout()->sizeHint().height());
}

void TKVSFXForm::Timer1Timer() { CircleProgress1->Step(); }

// Switches from the verifying stage to the archive stage; it runs in the GUI thread through
// Synchronize once the loader has filled the fields.
void TKVSFXForm::ShowArchiveInfo() {
  Timer1->stop();
  BorderPanel3->show();
  BorderPanel1->show();
  Panel1->show();
  BorderPanel2->hide();
  if (!ArchiveEncrypted) {
    Label16->hide();
    Label17->hide();
    Label18->hide();
  }
  Edit1->setText(Q(ArchiveName));
  const QDateTime created = ToDateTime(ArchiveDate);
  Label6->setText(QLocale().toString(created.date(), QLocale::LongFormat) + ", " + ShortTimeText(created.time()));
  // The byte total adds every entry's FileSize, folder entries included, while the count takes
  // only files.
  int64_t sum = 0;
  int count = 0;
  for (int32_t i = 0; i < FilesAndFolders.Files.Count(); ++i) {
    sum += FilesAndFolders.Files.GetItem(i)->FileSize;
    if (!FilesAndFolders.Files.GetItem(i)->IsFolder()) ++count;
  }
  Label9->setText(Q(FormatNumber(static_cast<double>(sum), 0)) + QStringLiteral(" Bytes in %1 Files").arg(count));
  FolderListview->clear();
  for (int32_t i = 0; i < FilesAndFolders.Folders.Count(); ++i) {
    const QString path = Q(FilesAndFolders.Folders.GetItem(i)->Path);
    // Both columns start with the archive's path, so by default files go back where they came
    // from.
    auto* item = new TWholeTextItem(FolderListview, QStringList{path, path});
    UpdatePathImage(item);
  }
  Relayout();
}

void TKVSFXForm::ShowLoadFailed() {
  // After a close the message is not shown.
  if (Closing) return;
  // The box stands over the window. A load that fails at once (a stub without an archive) ends
  // before the window manager has put the window on the screen; the box waits for it, or it
  // would open where the window was not yet.
  if (!windowHandle() || !windowHandle()->isExposed()) {
    // Retries every 50 ms until the window is on screen.
    QTimer::singleShot(50, this, [this] { ShowLoadFailed(); });
    return;
  }
  ShowErrorBox(QString::fromLatin1(kArchiveCorruptedText), QStringLiteral("Error"), this);
  // Closing is queued so the worker's blocking call returns first; closing here would make
  // closeEvent wait for a worker that is itself waiting for this call.
  QMetaObject::invokeMethod(this, [this] { close(); }, Qt::QueuedConnection);
}

// Marks a row by whether its restore path is an existing folder: the icon for the user, and
// UserRole 0 (exists) or 1 (missing) for AlphaGfxButton1Click.
void TKVSFXForm::UpdatePathImage(QTreeWidgetItem* Item) {
  QString path = Item->text(1);
  while (path.size() > 1 && path.endsWith('/')) path.chop(1);
  const bool exists = QFileInfo(path).isDir();
  Item->setIcon(0, ImageList1[exists ? 0 : 1]);
  Item->setData(0, Qt::UserRole, exists ? 0 : 1);
}

void TKVSFXForm::FolderListviewDblClick() {
  QTreeWidgetItem* item = FolderListview->currentItem();
  // Restore paths cannot be changed while a worker runs.
  if (item == nullptr || WorkerThread != nullptr) return;
  const QString chosen = ChooseFolder(item->text(1));
  if (chosen.isEmpty()) return;
  item->setText(1, chosen);
  UpdatePathImage(item);
}

void TKVSFXForm::ShowFiles1Click() {
  TFileListForm form(FilesAndFolders, this);
  // The folder list row is used as the box index because both are filled in Folders order; with no
  // selection the first folder is shown.
  const int row = FolderListview->currentItem() ? FolderListview->indexOfTopLevelItem(FolderListview->currentItem()) : 0;
  form.TntComboBox1->setCurrentIndex(std::max(0, row));
  // Setting the index from code emits no activated signal, so the list is filled here.
  form.TntComboBox1Select();
  form.ShowModal();
}

// Runs every check before anything is restored: missing folders, free space, then the password;
// leaving at any of these returns before the restore paths are written into FilesAndFolders.
void TKVSFXForm::AlphaGfxButton1Click() {
  const int rows = FolderListview->topLevelItemCount();
  // Marks are refreshed first, because folders may have been created or removed since the rows
  // were last checked.
  for (int k = 0; k < rows; ++k) UpdatePathImage(FolderListview->topLevelItem(k));
  for (int k = 0; k < rows; ++k) {
    QTreeWidgetItem* item = FolderListview->topLevelItem(k);
    if (item->data(0, Qt::UserRole).toInt() != 1) continue;
    const QString path = item->text(1);
    // Any answer other than Yes stops the whole click, so the user can pick another folder and
    // press Restore Files again.
    if (KelvaraMessageBox(QStringLiteral("The following path could not be found on this system:\n\n") + path +
                              QStringLiteral("\n\nDo you want to try to create this directory now?\nPress 'No' if you "
                                             "want to choose a different directory instead."),
                          QStringLiteral("Error"), TMessageBoxButtons::YesNo, mrNone, TMessageBoxIcon::Warning,
                          this) != mrYes)
      return;
    std::error_code ec;
    // The error_code form reports a failure here instead of throwing, so the message can name the
    // path.
    std::filesystem::create_directories(S(path), ec);
    if (ec) {
      ShowErrorBox(QStringLiteral("Failed to create '") + path + QStringLiteral("'\n\n") + Q(ec.message()),
                   QStringLiteral("Error"), this);
      return;
    }
    UpdatePathImage(item);
  }
  // Each folder is checked on its own: the sizes of its files (folder entries not counted) against
  // the free space at its restore path.
  for (int k = 0; k < rows && k < FilesAndFolders.Folders.Count(); ++k) {
    const int32_t folderID = FilesAndFolders.Folders.GetItem(k)->ItemID;
    int64_t needed = 0;
    for (int32_t i = 0; i < FilesAndFolders.Files.Count(); ++i) {
      const TKelvaraArchiveFileDescriptor* f = FilesAndFolders.Files.GetItem(i);
      if (!f->IsFolder() && f->FolderID == folderID) needed += f->FileSize;
    }
    QString path = FolderListview->topLevelItem(k)->text(1);
    while (path.size() > 1 && path.endsWith('/')) path.chop(1);
    // A negative result from FreeSpaceQuery counts as no space.
    const int64_t available = std::max<int64_t>(0, FreeSpaceQuery(S(path)));
    if (available < needed) {
      ShowErrorBox(QStringLiteral("Not enough space in '") + path + QStringLiteral("'\nNeeded: ") +
                       Q(FormatByteSizeShort(needed)) + QStringLiteral("\nAvailable: ") +
                       Q(FormatByteSizeShort(available)),
                   QStringLiteral("Error"), this);
      return;
    }
  }
  std::string password;
  if (ArchiveEncrypted) {
    TPasswordAskForm ask(this, AlphaIconProvider1);
    // Cancelling the password dialog returns before any restore path is stored.
    if (ask.ShowModal() != mrOK) return;
    password = S(ask.PasswordEdit1->text());
  }
  // The chosen restore paths replace the folders' stored paths, each ending in '/'; row k again
  // maps to Folders item k.
  for (int k = 0; k < rows && k < FilesAndFolders.Folders.Count(); ++k) {
    QString path = FolderListview->topLevelItem(k)->text(1);
    // The throwing form is used here, so a folder that cannot be created ends the click through
    // the exception.
    std::filesystem::create_directories(S(path));  // a failure is shown by the slot's guard
    if (!path.endsWith('/')) path += '/';
    FilesAndFolders.Folders.GetItem(k)->Path = S(path);
  }
  for (int32_t i = 0; i < FilesAndFolders.Files.Count(); ++i)
    FilesAndFolders.AbsolutePath(*FilesAndFolders.Files.GetItem(i));
  // Totals are set under the lock because Timer2Timer and the restorer use the same counters;
  // bytes include folder entries, files do not.
  Statistics.Lock();
  Statistics.Reset();
  for (int32_t i = 0; i < FilesAndFolders.Files.Count(); ++i) {
    Statistics.BytesTotal += FilesAndFolders.Files.GetItem(i)->FileSize;
    if (!FilesAndFolders.Files.GetItem(i)->IsFolder()) ++Statistics.FilesTotal;
  }
  const int64_t total = Statistics.BytesTotal;
  Statistics.Unlock();
  BorderPanel3->hide();
  Panel1->hide();
  BorderPanel4->show();
  Panel2->show();
  // Timer2Timer is also called once at once so the label and bar show the start values before the
  // first 250 ms tick.
  GradientProgressbar1->SetMax(total);
  Timer2Timer();
  Timer2->start();
  Relayout();
  StartThread(new TRestoreThread(this, password));
}

// The restorer sees the request through its Terminated callback; the button is disabled so it is
// not pressed again while the stop takes effect.
void TKVSFXForm::AlphaGfxButton2Click() {
  if (WorkerThread != nullptr) WorkerThread->requestInterruption();
  AlphaGfxButton2->setEnabled(false);
}

// Values are copied under the lock and formatted after it, so the worker is held up only for the
// copy.
void TKVSFXForm::Timer2Timer() {
  Statistics.Lock();
  const int32_t done = Statistics.FilesDone, files = Statistics.FilesTotal;
  const int64_t sent = Statistics.BytesSent, total = Statistics.BytesTotal;
  Statistics.Unlock();
  Label15->setText(QStringLiteral("File %1 of %2, %3 of %4 done")
                       .arg(done)
                       .arg(files)
                       .arg(Q(FormatByteSizeShort(sent)), Q(FormatByteSizeShort(total))));
  GradientProgressbar1->SetPosition(sent);
}

void TKVSFXForm::ShowCurrentFile(const QString& FileName) { CurFileEdit->setText(FileName); }

// Runs in the GUI thread for the restorer; a close in progress answers oaAbort, and a remembered
// Skip All or Overwrite All answers without a dialog.
int TKVSFXForm::AskOverwrite(const TKelvaraArchiveFileDescriptor& Entry, const QString& Path) {
  if (Closing) return oaAbort;
  if (DialogOverwriteAnswer == oaSkipAll) return oaSkip;
  if (DialogOverwriteAnswer == oaOverwriteAll) return oaOverwrite;
  TOverwriteForm form(this);
  form.FNEdit->setText(Path);
  form.NewSizeLabel->setText(Q(FormatNumber(static_cast<double>(Entry.FileSize), 0)) + QStringLiteral(" Bytes"));
  form.NewDateLabel->setText(QLocale().toString(ToDateTime(Entry.LastModified), QLocale::ShortFormat));
  // The dialog shows the existing file's size and date beside the archive entry's, for the user to
  // compare.
  const QFileInfo current(Path);
  form.OldSizeLabel->setText(Q(FormatNumber(static_cast<double>(current.size()), 0)) + QStringLiteral(" Bytes"));
  form.OldDateLabel->setText(QLocale().toString(current.lastModified(), QLocale::ShortFormat));
  // After OK the result is whatever the dialog has left in DialogOverwriteAnswer, so an "all"
  // answer stored there also answers later files.
  if (form.ShowModal() != mrOK) return oaAbort;
  return DialogOverwriteAnswer;
}

// A last Timer2Timer call shows the final counts, and the bar is set full whatever bytes were
// counted.
void TKVSFXForm::RestoreFinished() {
  Timer2->stop();
  Timer2Timer();
  AlphaGfxButton3->show();
  AlphaGfxButton2->hide();
  GradientProgressbar1->SetPosition(GradientProgressbar1->Max());
  Statistics.Lock();
  const int32_t done = Statistics.FilesDone;
  Statistics.Unlock();
  // With nothing missing the message depends only on whether any file was restored.
  if (NotInArchive.Count() == 0) {
    Label15->setText(done != 0 ? QStringLiteral("%1 Files restored successfully!").arg(done)
                               : QStringLiteral("Operation complete, no files restored."));
    return;
  }
  // Selected files the archive could not hold: named where they would have been restored, and
  // no word of success.
  Label15->setText(QStringLiteral("%1 files restored, %2 not in this archive:").arg(done).arg(NotInArchive.Count()));
  NotInArchiveList->clear();
  for (int32_t i = 0; i < NotInArchive.Count(); ++i)
    new TWholeTextItem(NotInArchiveList, QStringList{Q(FilesAndFolders.AbsolutePath(*NotInArchive.GetItem(i)))});
  NotInArchiveList->show();
  Relayout();
}

// After a refused password the buttons stay as they are, because the finished handler then hides
// this panel and shows the folder list again.
void TKVSFXForm::RestoreFailed() {
  Timer2->stop();
  Label15->setText(QStringLiteral("Restore operation was not successful."));
  const bool again = PasswordRefused && !Closing;
  if (!again) {
    AlphaGfxButton3->show();
    AlphaGfxButton2->hide();
  }
  if (!Closing)
    ShowErrorBox(QStringLiteral("Restore operation was not successful.\n\n") + Q(ErrorText), QStringLiteral("Error"),
                 this);
}

// Clearing PasswordRefused first means the return to the folder list happens only once per refused
// password.
void TKVSFXForm::ShowFolderList() {
  PasswordRefused = false;
  BorderPanel4->hide();
  Panel2->hide();
  BorderPanel3->show();
  Panel1->show();
  Relayout();
}

// A second close while the first still waits for the worker is ignored.
void TKVSFXForm::closeEvent(QCloseEvent* e) {
  if (Closing) {  // FormCloseQuery: a close already waits for the thread
    e->ignore();
    return;
  }
  if (WorkerThread != nullptr) {
    // Closing makes callbacks such as AskOverwrite and ShowLoadFailed step aside while the worker
    // winds down.
    Closing = true;
    WorkerThread->requestInterruption();
    // The worker may be inside a blocking call into this thread: keep serving events.
    while (WorkerThread != nullptr) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
  }
  e->accept();
}

}  // namespace kelvara
