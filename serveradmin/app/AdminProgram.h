// What the administration program kvbadmin shares between its start-up form and its two
// windows: the single-instance rule over the three window classes (a window claims its class
// through platform/qt/WindowMessages while it exists; a second start asks each claimed class
// to raise its window), whether a server is installed on this machine, the remote host text
// and its optional port, the program's end, and the data module with the list views' image
// lists. GUI thread only.
#pragma once

#include <QIcon>
#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <string>

class QWidget;

namespace kelvara {

class TImageList;

inline constexpr char kStartupFormClass[] = "TKvbAdmStartupForm";
inline constexpr char kAdminFormClass[] = "TKvbAdminForm";
inline constexpr char kRemoteAdminFormClass[] = "TKvbRemoteAdminForm";
// Our own message: "raise the window of class wParam (0, 1, 2 as above) when it is visible";
// the answer is 1 when it was.
inline constexpr uint32_t kAdminActivateMessage = 0x0400 + 0x4B41;
inline constexpr uint16_t kAdminDefaultServerPort = 17017;

// Window is the window of ClassName from now on (until it is destroyed): this process claims
// the class and listens for the activation message.
void RegisterAdminWindow(const char* ClassName, QWidget* Window);
// True when another process showed one of the three windows and raised it on our request.
bool FindAdminInstance();
// Brings Window to the front and gives it the focus.
void ForceForegroundWindow(QWidget* Window);
// How often this process raised a window on request (for tests).
int AdminActivationCount();

// The folder of the help pages: "kvbadmin.help" in the folder of the program file (KELVARA_HOME
// names the server's home, not the tool's).
QString AdminHelpFolder();
// Every help topic the windows open: the local window's pages, the remote window's topic and
// the start page "index.html".
QStringList AdminHelpTopics();

// With KELVARA_HOME set: its "config/config.db3" exists; else the recorded InstallDir (the
// server's home) can be used as the server uses it: it exists, this user may enter it and it
// holds the folder "config".
bool IsLocalServerInstalled();
// Why the recorded server home cannot be used (the folder and what is missing), empty when it
// can or when none is recorded (or KELVARA_HOME names the home).
std::string LocalServerRefusal();

// The host text of the start-up form: "host" (port 17017) or "host:port". False when the text
// after the first ":" (at most 255 characters) is not a number from 1 to 65534.
bool ParseRemoteHost(const std::string& Text, std::string& Host, uint16_t& Port);
// What LastRemoteAdminHost keeps: the host, with ":" and the port unless it is 17017.
std::string RemoteHostText(const std::string& Host, uint16_t Port);
inline constexpr char kLastRemoteAdminHostValue[] = "LastRemoteAdminHost";

// Ends the program (Application.Terminate); the handler is replaceable for tests.
void TerminateAdminProgram();
bool AdminProgramTerminating();
// A request from outside to end (a termination signal): the terminating state is set and every
// event loop is left at once, a dialog's too, without the questions closing a window asks; the
// windows then go with the program, and their socket with them.
void EndAdminProgramOnRequest();
void SetAdminTerminateHandler(std::function<void()> Handler);
// Clears the terminating state (tests that run several program lives in one process).
void ResetAdminProgramTerminating();

// The image lists the windows' list views draw from: SmallImageList 16 x 16, BigImageList
// 32 x 32 (0 account, 1 administrator; the small list also 2 and 3 sort arrows, 5 partial,
// 6 success, 7 failure, 8 file, 9 member, 12 job, 13 available account).
class TMainDatamodule : public QObject {
  Q_OBJECT
 public:
  explicit TMainDatamodule(QObject* parent = nullptr);
  ~TMainDatamodule() override;
  TImageList* SmallImageList;
  TImageList* BigImageList;
};

// The program's data module (made on first use when none exists).
TMainDatamodule* MainDatamodule();
// Picture Index of the data module's small or big list as an icon (none for a negative index).
QIcon SmallListIcon(int Index);
QIcon BigListIcon(int Index);

}  // namespace kelvara
