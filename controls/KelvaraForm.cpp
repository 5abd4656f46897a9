#include "controls/KelvaraForm.h"

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QScreen>
#include <QShowEvent>
#include <QUrl>

#include <algorithm>

#include "client/app/common/ModalResult.h"
#include "controls/KelvaraTranslation.h"

namespace kelvara {

namespace {

QString& HelpFileSetting() {
  static QString helpFile;
  return helpFile;
}

}  // namespace

const QString& ApplicationHelpFile() { return HelpFileSetting(); }

void SetApplicationHelpFile(const QString& Value) { HelpFileSetting() = Value; }

// A window of its own that belongs to the caller's window: a modal dialog (the job editor)
// would otherwise block it, and it closes with the window it explains.
THelpWindow::THelpWindow(QWidget* caller) : QTextBrowser(caller ? caller->window() : nullptr) {
  setWindowFlag(Qt::Window);
  setAttribute(Qt::WA_DeleteOnClose);
  setOpenExternalLinks(false);
  setWindowTitle(caller && caller->window() ? caller->window()->windowTitle() : QString());
  resize(640, 480);
  // The title follows the page, also when a link of the page leads to another one.
  connect(this, &QTextBrowser::sourceChanged, this, [this](const QUrl& Source) {
    if (Source.isLocalFile()) page_ = Source.toLocalFile();
    if (!documentTitle().isEmpty()) setWindowTitle(documentTitle());
  });
}

void THelpWindow::showEvent(QShowEvent* Event) {
  QTextBrowser::showEvent(Event);
  if (Event->spontaneous() || placed_) return;
  placed_ = true;
  // A window of its own is left where the system puts it, which may be partly off the screen
  // below a low caller; it is placed as a dialog is.
  const QWidget* over = parentWidget() ? parentWidget()->window() : nullptr;
  const QScreen* monitor = screen() ? screen() : QGuiApplication::primaryScreen();
  QRect wanted = geometry();
  if (over && over->isVisible()) {
    wanted.moveCenter(over->frameGeometry().center());
  } else if (monitor) {
    wanted.moveCenter(monitor->availableGeometry().center());
  }
  setGeometry(FitOnScreen(this, wanted));
}

void THelpWindow::ShowPage(const QString& Path) {
  page_ = Path;
  setSource(QUrl::fromLocalFile(Path));
  if (!documentTitle().isEmpty()) setWindowTitle(documentTitle());
}

void TKelvaraFormHelp::ShowHelp(QWidget* CallerWnd, const QString& Topic) {
  const QString& help = ApplicationHelpFile();
  if (help.isEmpty()) return;
  const QFileInfo info(help);
  if (!info.exists()) return;
  // A folder of pages stands for the compiled help file; a topic is a page in it.
  QString page;
  if (info.isDir()) {
    page = QDir(help).filePath(Topic.isEmpty() ? QStringLiteral("index.html") : Topic);
  } else {
    page = Topic.isEmpty() ? help : info.dir().filePath(Topic);
  }
  if (!QFileInfo::exists(page)) return;
  if (!helpWindow_) helpWindow_ = new THelpWindow(CallerWnd);
  helpWindow_->ShowPage(page);
  helpWindow_->show();
  helpWindow_->raise();
}

void TKelvaraFormHelp::UpdateHelp(QWidget* CallerWnd, const QString& Topic) {
  if (!helpWindow_) return;
  if (helpWindow_->isVisible()) {
    ShowHelp(CallerWnd, Topic);
  } else {
    helpWindow_ = nullptr;
  }
}

void TKelvaraFormHelp::AlignToLabels(const std::vector<QWidget*>& Labels,
                                     const std::vector<QWidget*>& Controls, int Spacing) {
  if (Labels.empty()) return;
  int widest = 0;
  for (const QWidget* label : Labels) widest = std::max(widest, label->width());
  const int left = Labels[0]->x() + widest + Spacing;
  for (QWidget* control : Controls) control->move(left, control->y());
}

void TKelvaraFormHelp::RepaintControls(QWidget* Control) {
  if (!Control) return;
  Control->repaint();
  for (QObject* child : Control->children()) {
    if (auto* w = qobject_cast<QWidget*>(child); w && !w->isWindow()) RepaintControls(w);
  }
}

TKelvaraForm::TKelvaraForm(QWidget* Owner) : QDialog(Owner), owner_(Owner) {}

int TKelvaraForm::ShowModal() {
  // The owner's window stays under the dialog and is blocked while it runs.
  if (owner_ && owner_->window() != parentWidget()) setParent(owner_->window(), windowFlags());
  setWindowModality(Qt::ApplicationModal);
  return exec();
}

void TKelvaraForm::reject() { done(mrCancel); }

void TKelvaraForm::showEvent(QShowEvent* Event) {
  QDialog::showEvent(Event);
  if (Event->spontaneous()) return;
  const QRect fit = FitOnScreen(this, geometry());
  if (fit.size() != size()) setGeometry(fit);
}

QRect FitOnScreen(const QWidget* W, QRect Wanted) {
  const QScreen* monitor = W->screen() ? W->screen() : QGuiApplication::primaryScreen();
  if (!monitor) return Wanted;
  const QRect area = monitor->availableGeometry();
  const QRect frame = W->frameGeometry();
  const QRect inner = W->geometry();
  const int frameLeft = inner.left() - frame.left();
  const int frameTop = inner.top() - frame.top();
  const int frameWidth = frame.width() - inner.width();
  const int frameHeight = frame.height() - inner.height();
  Wanted.setWidth(std::min(Wanted.width(), area.width() - frameWidth));
  Wanted.setHeight(std::min(Wanted.height(), area.height() - frameHeight));
  Wanted.moveLeft(std::clamp(Wanted.left(), area.left() + frameLeft,
                             area.left() + area.width() - frameWidth + frameLeft - Wanted.width()));
  Wanted.moveTop(std::clamp(Wanted.top(), area.top() + frameTop,
                            area.top() + area.height() - frameHeight + frameTop - Wanted.height()));
  return Wanted;
}

void TKelvaraForm::Localize() { LocalizeWithProgramLocalizer(this); }

TKelvaraMainForm::TKelvaraMainForm(QWidget* parent) : QMainWindow(parent) {}

void TKelvaraMainForm::Localize() { LocalizeWithProgramLocalizer(this); }

}  // namespace kelvara
