// TKelvaraForm: the base of the programs' dialogs (TKelvaraMainForm: of their main windows).
// Offers itself once to the program's form localizer (Localize, called by the derived form when
// its controls exist and before its own start-up code sets texts), shows help topics as HTML
// pages in a help window of its own, gives a modal dialog its owner window as parent, and lines
// value controls up behind a column of labels. Owns the help window it opened (until closed).
// GUI thread only.
#pragma once

#include <QDialog>
#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QTextBrowser>

#include <vector>

namespace kelvara {

// The program's help: a folder of HTML pages, or one HTML page (the HelpFile of the
// application object). Empty: no help is shown.
const QString& ApplicationHelpFile();
void SetApplicationHelpFile(const QString& Value);

// The window help pages are shown in. It opens centred over the window it explains (without
// one, on the screen) and inside its screen's available area, as the dialogs do.
class THelpWindow : public QTextBrowser {
  Q_OBJECT
 public:
  explicit THelpWindow(QWidget* caller);
  // The page shown last.
  QString Page() const { return page_; }
  void ShowPage(const QString& Path);

 protected:
  void showEvent(QShowEvent* Event) override;

 private:
  QString page_;
  bool placed_ = false;
};

// What dialogs and main windows share; the state is the remembered help window.
class TKelvaraFormHelp {
 public:
  // Shows the help of Topic ("accounts.html"; empty: the help's start page) on behalf of
  // CallerWnd and remembers the help window. Nothing happens when the help is missing.
  void ShowHelp(QWidget* CallerWnd, const QString& Topic);
  // While the remembered help window is open and visible it follows to Topic; a closed or
  // hidden one is forgotten and not opened again.
  void UpdateHelp(QWidget* CallerWnd, const QString& Topic);
  THelpWindow* HelpWindow() const { return helpWindow_; }

  // Every control of Controls gets Left := Labels[0].Left + widest label + Spacing.
  static void AlignToLabels(const std::vector<QWidget*>& Labels,
                            const std::vector<QWidget*>& Controls, int Spacing);
  // Repaints Control and, in index order, every control below it.
  static void RepaintControls(QWidget* Control);

 private:
  QPointer<THelpWindow> helpWindow_;
};

class TKelvaraForm : public QDialog, public TKelvaraFormHelp {
  Q_OBJECT
 public:
  // Owner: the form that owns the dialog (it becomes the modal dialog's parent window).
  explicit TKelvaraForm(QWidget* Owner = nullptr);

  QWidget* Owner() const { return owner_; }
  // Runs the dialog modally over its owner window; returns the dialog's result.
  int ShowModal();
  // Closing the window, or Esc without a Cancel button, ends the dialog with mrCancel.
  void reject() override;

 protected:
  // Applies the program's translation to this form; failures keep the texts as they are.
  void Localize();
  // A dialog designed larger than its screen's available area opens as large as that area
  // allows, inside it.
  void showEvent(QShowEvent* Event) override;

 private:
  QPointer<QWidget> owner_;
};

// Where window W may stand with Wanted as its size and place: no larger than the available area
// of its screen (less its frame) and moved inside it, as a window manager keeps a window.
QRect FitOnScreen(const QWidget* W, QRect Wanted);

class TKelvaraMainForm : public QMainWindow, public TKelvaraFormHelp {
  Q_OBJECT
 public:
  explicit TKelvaraMainForm(QWidget* parent = nullptr);

 protected:
  void Localize();
};

}  // namespace kelvara
