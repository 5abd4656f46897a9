/*
 * Embeds the three installer packages and the ten menu bitmaps as byte ranges, and builds a
 * frameless menu window from those bitmaps. Each picture button calls RunAndReport with its
 * lower-case package name. RunAndReport then calls RunInstaller, which finds the package without
 * regard to case and writes it into a TPrivateFolder. While the injected IInstallerRunner runs,
 * the form is hidden; afterwards the result is turned into a message box or an exception. Dragging
 * and closing are done by the form itself through WMNCHitTest, since the window has no system
 * frame.
 */
#include "setupmenu/u_menu.h"


#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QWindow>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "client/app/common/KelvaraMessageBox.h"
#include "controls/GraphicButton.h"
#include "resources/IncBin.h"

// KVB_PACKAGE_DIR and KVB_SETUP_BITMAP_DIR come from the build.
KVB_INCBIN(SERVERINSTALL, KVB_PACKAGE_DIR "/kelvarabackup-server.deb")
KVB_INCBIN(CLIENTINSTALL, KVB_PACKAGE_DIR "/kelvarabackup-client.deb")
KVB_INCBIN(CLIENTINSTALLSVC, KVB_PACKAGE_DIR "/kelvarabackup-clientservice.deb")
KVB_INCBIN(BMP1001, KVB_SETUP_BITMAP_DIR "/1001.bmp")
KVB_INCBIN(BMP1002, KVB_SETUP_BITMAP_DIR "/1002.bmp")
KVB_INCBIN(BMP1003, KVB_SETUP_BITMAP_DIR "/1003.bmp")
KVB_INCBIN(BMP1004, KVB_SETUP_BITMAP_DIR "/1004.bmp")
KVB_INCBIN(BMP1005, KVB_SETUP_BITMAP_DIR "/1005.bmp")
KVB_INCBIN(BMP1006, KVB_SETUP_BITMAP_DIR "/1006.bmp")
KVB_INCBIN(BMP1007, KVB_SETUP_BITMAP_DIR "/1007.bmp")
KVB_INCBIN(BMP1008, KVB_SETUP_BITMAP_DIR "/1008.bmp")
KVB_INCBIN(BMP1009, KVB_SETUP_BITMAP_DIR "/1009.bmp")
KVB_INCBIN(BMP1010, KVB_SETUP_BITMAP_DIR "/1010.bmp")

namespace kelvara {

namespace {

// An embedded file as the half-open byte range [begin, end), with the key it is looked up by.
struct TEmbedded {
  const char* name;
  const unsigned char* begin;
  const unsigned char* end;
};

// Keys are upper case, but FindInstallerResource compares them without regard to case, so the
// buttons' lower-case names find them.
const TEmbedded kPackages[] = {
    {"SERVERINSTALL", kvbres_SERVERINSTALL, kvbres_SERVERINSTALL_end},
    {"CLIENTINSTALL", kvbres_CLIENTINSTALL, kvbres_CLIENTINSTALL_end},
    {"CLIENTINSTALLSVC", kvbres_CLIENTINSTALLSVC, kvbres_CLIENTINSTALLSVC_end},
};

// Keys are the decimal bitmap numbers, compared exactly with std::to_string of the requested id.
const TEmbedded kBitmaps[] = {
    {"1001", kvbres_BMP1001, kvbres_BMP1001_end}, {"1002", kvbres_BMP1002, kvbres_BMP1002_end},
    {"1003", kvbres_BMP1003, kvbres_BMP1003_end}, {"1004", kvbres_BMP1004, kvbres_BMP1004_end},
    {"1005", kvbres_BMP1005, kvbres_BMP1005_end}, {"1006", kvbres_BMP1006, kvbres_BMP1006_end},
    {"1007", kvbres_BMP1007, kvbres_BMP1007_end}, {"1008", kvbres_BMP1008, kvbres_BMP1008_end},
    {"1009", kvbres_BMP1009, kvbres_BMP1009_end}, {"1010", kvbres_BMP1010, kvbres_BMP1010_end},
};

// Compares ASCII letters only, and checks the lengths first: "clientinstall" matches
// "CLIENTINSTALL", but fails against "CLIENTINSTALLSVC" on length alone.
bool SameIgnoringCase(const std::string& a, const char* b) {
  if (a.size() != std::strlen(b)) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Appends the strerror text for error, so the caller must capture errno before making any other
// call that could change it.
std::runtime_error SystemError(const std::string& what, int error) {
  return std::runtime_error(what + ": " + std::strerror(error));
}

// A private folder (0700) in the temporary folder, removed with everything in it on leaving.
class TPrivateFolder {
 public:
  // An unset or empty TMDIR falls back to /tmp. mkdtemp replaces the six X characters in the
  // writable copy and creates the folder with mode 0700; on failure it throws, so no object ever
  // exists without its folder.
  TPrivateFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string base = (tmp && *tmp) ? tmp : "/tmp";
    std::string pattern = base + "/kvbsetup-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data()))
      throw SystemError("Cannot create a folder in " + base, errno);
    path_ = buf.data();
  }
  // The error_code overload keeps the destructor from throwing, which matters when it runs during
  // unwinding from RunInstaller; a failed removal is ignored.
  ~TPrivateFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // Copies are forbidden, because each copy's destructor would remove the same folder.
  TPrivateFolder(const TPrivateFolder&) = delete;
  TPrivateFolder& operator=(const TPrivateFolder&) = delete;
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace

// The span points into the embedded data, which lives as long as the program.
std::optional<std::span<const unsigned char>> FindInstallerResource(const std::string& name) {
  for (const TEmbedded& e : kPackages)
    if (SameIgnoringCase(name, e.name)) return std::span<const unsigned char>(e.begin, e.end);
  return std::nullopt;
}

// Returns a null image for an unknown number, and likewise when the bytes cannot be decoded as
// BMP.
QImage SetupBitmap(int id) {
  const std::string name = std::to_string(id);
  for (const TEmbedded& e : kBitmaps)
    if (name == e.name)
      return QImage::fromData(e.begin, int(e.end - e.begin), "BMP");
  return {};
}

// Without a system frame, the caption drag, the close box and the border are all provided by
// mousePressEvent and paintEvent.
TKvbSetupMenuForm::TKvbSetupMenuForm(IInstallerRunner& runner, QWidget* parent)
    : QWidget(parent, Qt::FramelessWindowHint), runner_(runner) {
  setWindowTitle("KelvaraBackup Setup");
  setFixedSize(kClientWidth, kClientHeight);
  QFont font("Tahoma");
  font.setPointSize(8);
  setFont(font);
  // The pictures are created before the buttons, so the buttons lie above them in sibling order.
  Picture(1001, 1, 1);
  Picture(1002, 1, 24);
  Picture(1003, 1, 119);
  Picture(1004, 119, 358);
  button1_ = Button(1005, 1006, 119, 119);
  button2_ = Button(1007, 1008, 119, 200);
  button3_ = Button(1009, 1010, 119, 278);
  connect(button1_, &TGraphicButton::OnClick, this, &TKvbSetupMenuForm::GraphicButton1Click);
  connect(button2_, &TGraphicButton::OnClick, this, &TKvbSetupMenuForm::GraphicButton2Click);
  connect(button3_, &TGraphicButton::OnClick, this, &TKvbSetupMenuForm::GraphicButton3Click);
  // Centres the window on the primary screen's available area; when there is no screen, the window
  // stays where Qt placed it.
  if (QScreen* screen = QApplication::primaryScreen()) {
    QRect r(QPoint(0, 0), size());
    r.moveCenter(screen->availableGeometry().center());
    move(r.topLeft());
  }
}

QLabel* TKvbSetupMenuForm::Picture(int id, int x, int y) {
  auto* label = new QLabel(this);
  QImage image = SetupBitmap(id);
  label->setPixmap(QPixmap::fromImage(image));
  // The label takes its image's size, so a null image gives a 0x0 label.
  label->setGeometry(x, y, image.width(), image.height());
  // Lets presses on a picture reach the form, where WMNCHitTest can treat them as caption or
  // close-box presses.
  label->setAttribute(Qt::WA_TransparentForMouseEvents);
  return label;
}

TGraphicButton* TKvbSetupMenuForm::Button(int normal, int highlight, int x, int y) {
  auto* button = new TGraphicButton(this);
  button->SetBitmapNormal(SetupBitmap(normal));
  button->SetBitmapHighlight(SetupBitmap(highlight));
  // The highlight bitmap also serves as the pressed bitmap.
  button->SetBitmapDown(SetupBitmap(highlight));
  button->move(x, y);
  button->setCursor(Qt::PointingHandCursor);
  return button;
}

TMenuHitTest TKvbSetupMenuForm::WMNCHitTest(QPoint client, int clientWidth) {
  // For example, with clientWidth 552: (540,10) is Close, (532,10) is Caption, and any point at y
  // 20 or more is Client.
  if (client.y() < 20) return client.x() > clientWidth - 20 ? TMenuHitTest::Close : TMenuHitTest::Caption;
  return TMenuHitTest::Client;
}

void TKvbSetupMenuForm::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setPen(QColor(0x20, 0x20, 0x20));
  // The 1-pixel pen draws one pixel past the rectangle, so width()-1 and height()-1 keep the frame
  // inside the widget.
  p.drawRect(0, 0, width() - 1, height() - 1);
}

void TKvbSetupMenuForm::mousePressEvent(QMouseEvent* e) {
  // Only the left button gets hit-tested; other buttons go to QWidget unchanged.
  if (e->button() != Qt::LeftButton) return QWidget::mousePressEvent(e);
  switch (WMNCHitTest(e->position().toPoint(), width())) {
    case TMenuHitTest::Close:
      // The close box ends the whole application, not just this window.
      QApplication::quit();
      return;
    case TMenuHitTest::Caption:
      // Hands the drag to the window system; nothing happens while the native window does not
      // exist yet.
      if (QWindow* w = windowHandle()) w->startSystemMove();
      return;
    case TMenuHitTest::Client:
      QWidget::mousePressEvent(e);
      return;
  }
}

void TKvbSetupMenuForm::RunInstaller(const std::string& ResourceName) {
  auto data = FindInstallerResource(ResourceName);
  if (!data) throw std::runtime_error("The installer " + ResourceName + " is missing.");
  // The folder is created only after the package is known to exist; it is removed when this method
  // leaves, whether normally or by throwing.
  TPrivateFolder folder;
  // For example "serverinstall.deb", since the name keeps the case the caller gave.
  const std::filesystem::path target = folder.Path() / (ResourceName + ".deb");
  WriteNewFile(target, *data, 0644);
  hide();
  TInstallerResult result;
  try {
    result = runner_.Run(target);
  } catch (...) {
    // Shows the menu again before rethrowing, so a throwing runner never leaves it hidden.
    show();
    throw;
  }
  show();
  // A start failure is thrown rather than shown here; RunAndReport turns it into the error box.
  if (!result.started) throw std::runtime_error(result.startError);
  // Interruption is checked before the exit code, so an interrupted run never produces the status
  // message.
  if (result.interrupted) {
    // The installation's own script has ended what it had started; a configuration left
    // unfinished is completed by the next installation.
    QString text = "The installation was interrupted: its window was closed before it had ended. "
                   "Choose the package again to complete it.";
    if (result.stillEnding)
      text += "\n\nIts programs are still being ended; wait a moment before you choose it.";
    KelvaraMessageBox(text, "KelvaraBackup Setup", TMessageBoxButtons::OK, mrNone, TMessageBoxIcon::Warning, this);
  } else if (result.exitCode != 0) {
    // The window with apt's reason is gone: its last lines say it here.
    QString text = QString("The installation ended with status %1.").arg(result.exitCode);
    if (!result.output.empty()) text += "\n\n" + QString::fromStdString(result.output);
    ShowErrorBox(text, "KelvaraBackup Setup", this);
  }
}

// Catches only std::exception-derived errors; anything else keeps propagating out of the slot.
void TKvbSetupMenuForm::RunAndReport(const std::string& ResourceName) {
  try {
    RunInstaller(ResourceName);
  } catch (const std::exception& e) {
    ShowErrorBox(QString::fromStdString(e.what()), "KelvaraBackup Setup", this);
  }
}

void TKvbSetupMenuForm::GraphicButton1Click() { RunAndReport("serverinstall"); }
void TKvbSetupMenuForm::GraphicButton2Click() { RunAndReport("clientinstall"); }
void TKvbSetupMenuForm::GraphicButton3Click() { RunAndReport("clientinstallsvc"); }

}  // namespace kelvara
