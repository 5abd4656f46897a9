#include "serveradmin/app/AdminProgram.h"

#include <QCoreApplication>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QWidget>

#include <array>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "code/KelvaraHome.h"
#include "code/KelvaraUtil.h"
#include "controls/AlphaGraphics.h"
#include "controls/ImListPicture.h"
#include "platform/ProgramPaths.h"
#include "platform/qt/WindowMessages.h"
#include "serveradmin/app/u_main.h"
#include "serveradmin/app/u_remote.h"

namespace kelvara {

namespace {

constexpr std::array<const char*, 3> kClasses = {kStartupFormClass, kAdminFormClass,
                                                 kRemoteAdminFormClass};
std::array<QPointer<QWidget>, 3> gWindows;
int gActivations = 0;
bool gTerminating = false;
std::function<void()> gTerminateHandler;

int ClassIndex(const char* ClassName) {
  for (size_t i = 0; i < kClasses.size(); ++i)
    if (std::string(kClasses[i]) == ClassName) return static_cast<int>(i);
  return -1;
}

platform::LRESULT HandleMessage(platform::UINT Msg, platform::WPARAM WParam, platform::LPARAM) {
  if (Msg != kAdminActivateMessage || WParam < 0 || WParam >= static_cast<int64_t>(kClasses.size()))
    return 0;
  QWidget* window = gWindows[static_cast<size_t>(WParam)];
  if (!window || !window->isVisible()) return 0;
  ForceForegroundWindow(window);
  ++gActivations;
  return 1;
}

void EnsureMessageWindow() {
  if (platform::TMessageWindow::Instance()) return;
  // Lives with the application; a process without one cannot be asked to raise its windows.
  auto* window = new platform::TMessageWindow(&HandleMessage, QCoreApplication::instance());
  window->Listen();
}

}  // namespace

void RegisterAdminWindow(const char* ClassName, QWidget* Window) {
  const int index = ClassIndex(ClassName);
  if (index < 0) return;
  gWindows[static_cast<size_t>(index)] = Window;
  platform::ClaimWindowClass(ClassName);
  EnsureMessageWindow();
}

bool FindAdminInstance() {
  for (size_t i = 0; i < kClasses.size(); ++i) {
    const platform::HWND window = platform::FindWindow(kClasses[i]);
    if (window == 0 || window == static_cast<platform::HWND>(QCoreApplication::applicationPid()))
      continue;
    if (platform::SendMessage(window, kAdminActivateMessage, static_cast<platform::WPARAM>(i), 0) == 1)
      return true;
  }
  return false;
}

void ForceForegroundWindow(QWidget* Window) {
  if (Window->isMinimized()) Window->showNormal();
  Window->raise();
  Window->activateWindow();
}

int AdminActivationCount() { return gActivations; }

bool IsLocalServerInstalled() {
  const TKelvaraHome home = FindHome(ServerHomeRule(false));
  std::error_code ec;
  if (home.Source == THomeSource::Variable)
    return std::filesystem::is_regular_file(home.Folder / "config" / "config.db3", ec);
  // The recorded home as the server takes it: one that exists, that this user may enter and that
  // holds its config folder (kelvarasvc INSTALL and the server package make it).
  return home.Usable();
}

std::string LocalServerRefusal() { return FindHome(ServerHomeRule(false)).Refusal; }

bool ParseRemoteHost(const std::string& Text, std::string& Host, uint16_t& Port) {
  const size_t colon = Text.find(':');
  if (colon == std::string::npos) {
    Host = Text;
    Port = kAdminDefaultServerPort;
    return true;
  }
  const std::string port = Text.substr(colon + 1, 255);
  // A number in full: no sign, no blanks, nothing after it. A negative port is refused like
  // any other value outside 1..65534.
  int64_t value = 0;
  const char* end = port.data() + port.size();
  const auto [ptr, ec] = std::from_chars(port.data(), end, value);
  if (port.empty() || ec != std::errc() || ptr != end || value <= 0 || value >= 65535) return false;
  Host = Text.substr(0, colon);
  Port = static_cast<uint16_t>(value);
  return true;
}

std::string RemoteHostText(const std::string& Host, uint16_t Port) {
  if (Port == kAdminDefaultServerPort) return Host;
  return Host + ":" + std::to_string(Port);
}

void TerminateAdminProgram() {
  gTerminating = true;
  if (gTerminateHandler) gTerminateHandler();
  else QCoreApplication::quit();
}

bool AdminProgramTerminating() { return gTerminating; }

void EndAdminProgramOnRequest() {
  gTerminating = true;
  QCoreApplication::exit(0);
}

void SetAdminTerminateHandler(std::function<void()> Handler) { gTerminateHandler = std::move(Handler); }

void ResetAdminProgramTerminating() { gTerminating = false; }

// ---- TMainDatamodule ----

namespace {

TMainDatamodule* gDatamodule = nullptr;

// The cell Index of a strip as an image of its own, over the white of the list views (the
// strip blends onto what is below it).
QImage StripIcon(TAlphaIconProvider& Strip, int Index, int Size) {
  QImage image(Size, Size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::white);
  Strip.Collection().DrawIcon(Index, image, QRect(0, 0, Size, Size));
  return image;
}

}  // namespace

TMainDatamodule::TMainDatamodule(QObject* parent) : QObject(parent) {
  SmallImageList = new TImageList(16, 16, this);
  BigImageList = new TImageList(32, 32, this);
  TAlphaIconProvider buttons;
  buttons.SetResourceID(QStringLiteral("alphabuttons"));
  TAlphaIconProvider large;
  large.SetResourceID(QStringLiteral("smallicons"));
  // Cells of the button strip for the small list's indexes 0 to 13: an address range (servers)
  // and one address, sort up and down, an archive, a backup with skipped files (warning), a
  // backup (information), a failed one (error), a skipped file, an account, add, remove, a job,
  // an account left out. The warning and the error come from the tab strip, as the button
  // strip's cells 15 to 19 and 40 are the client's date filter pictures.
  TAlphaIconProvider tabs;
  tabs.SetResourceID(QStringLiteral("tabicons"));
  constexpr int kFromTabs = 1000;
  constexpr std::array<int, 14> kSmall = {20, 42, 11, 12, 29, kFromTabs + 11, 14, kFromTabs + 12,
                                          28, 23, 17, 18, 3, 31};
  for (int cell : kSmall)
    SmallImageList->Add(cell >= kFromTabs ? StripIcon(tabs, cell - kFromTabs, 16) : StripIcon(buttons, cell, 16));
  // The big list is the 32-pixel strip itself: 0 an account, 1 the server's own account
  // "administrator" (the server), then drive, information, stop and start.
  for (int cell = 0; cell < large.Collection().IconCount(); ++cell) BigImageList->Add(StripIcon(large, cell, 32));
  gDatamodule = this;
}

TMainDatamodule::~TMainDatamodule() {
  if (gDatamodule == this) gDatamodule = nullptr;
}

TMainDatamodule* MainDatamodule() {
  if (!gDatamodule) new TMainDatamodule(QCoreApplication::instance());
  return gDatamodule;
}

namespace {

QIcon ListIcon(const TImageList* List, int Index) {
  if (Index < 0 || Index >= List->Count()) return {};
  QPixmap picture(List->Width(), List->Height());
  picture.fill(Qt::transparent);
  QPainter canvas(&picture);
  List->Draw(canvas, 0, 0, Index);
  canvas.end();
  return QIcon(picture);
}

}  // namespace

QIcon SmallListIcon(int Index) { return ListIcon(MainDatamodule()->SmallImageList, Index); }
QIcon BigListIcon(int Index) { return ListIcon(MainDatamodule()->BigImageList, Index); }

QString AdminHelpFolder() {
  return QString::fromStdString((platform::ProgramFile().parent_path() / "kvbadmin.help").string());
}

QStringList AdminHelpTopics() {
  QStringList topics{QStringLiteral("index.html")};
  for (int page = 0; page < kAdminPageCount; ++page) {
    const QString topic = AdminPageHelpTopic(page);
    if (!topics.contains(topic)) topics << topic;
  }
  topics << QString::fromLatin1(TKvbRemoteAdminForm::kHelpTopic);
  return topics;
}

}  // namespace kelvara
