#include "client/app/common/NeedsDisplay.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kelvara {

namespace {

const char* gProgram = "";
QtMessageHandler gPrevious = nullptr;

std::string Variable(const char* Name) {
  const char* value = std::getenv(Name);
  return value ? std::string(value) : std::string();
}

// Whether the platform Qt will pick needs a display server: an explicit one that draws elsewhere
// (offscreen, vnc, linuxfb, eglfs, minimal) does not.
bool PlatformNeedsDisplay() {
  const std::string platform = Variable("QT_QPA_PLATFORM");
  return platform.empty() || platform.rfind("xcb", 0) == 0 || platform.rfind("wayland", 0) == 0;
}

[[noreturn]] void NoDisplay(const std::string& Why) {
  std::fprintf(stderr, "%s: %s; this program needs a graphical desktop.\n", gProgram, Why.c_str());
  std::fflush(stderr);
  ::_exit(1);
}

std::string DisplayName() {
  const std::string display = Variable("DISPLAY");
  if (!display.empty()) return "cannot open the display " + display;
  return "cannot open the display " + Variable("WAYLAND_DISPLAY");
}

// Qt's own lines about the failed platform plugin say the same at length; the fatal one that
// follows them ends the program here instead of aborting it.
void Handler(QtMsgType Type, const QMessageLogContext& Context, const QString& Message) {
  const QByteArray category = Context.category ? QByteArray(Context.category) : QByteArray();
  if (Type == QtFatalMsg && Message.contains(QLatin1String("no Qt platform plugin could be initialized")))
    NoDisplay(DisplayName());
  if (category.startsWith("qt.qpa.") && (Message.contains(QLatin1String("could not connect to display")) ||
                                         Message.contains(QLatin1String("Could not load the Qt platform plugin"))))
    return;
  if (gPrevious) {
    gPrevious(Type, Context, Message);
    return;
  }
  std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(Type, Context, Message)));
  if (Type == QtFatalMsg) std::abort();
}

}  // namespace

void ExitWithoutDisplay(const char* Program) {
  gProgram = Program;
  if (PlatformNeedsDisplay() && Variable("DISPLAY").empty() && Variable("WAYLAND_DISPLAY").empty())
    NoDisplay("no display is set (DISPLAY is empty)");
  gPrevious = qInstallMessageHandler(Handler);
}

}  // namespace kelvara
