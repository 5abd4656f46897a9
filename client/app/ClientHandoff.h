// What the backup client and the scheduler share to hand a job over: the window classes by
// which they find each other, the message numbers and their fixed answers, the status codes of
// WM_CLIENTSTATUS, and the exchange file (an INI text, section "Settings") in the user's private
// temporary folder. The file's writer never writes through a link or into another user's file,
// and its reader reads only a regular file of this user; both are free functions without state,
// safe from any thread. Messages travel through platform/qt/WindowMessages.
#pragma once

#include <string>

#include "client/app/ClientProgram.h"
#include "platform/qt/WindowMessages.h"

namespace kelvara {

// The client's class is kClientWindowClass (ClientProgram.h).
inline constexpr char kSchedulerWindowClass[] = "TKvbScheduleForm";

// Between the scheduler and the client.
inline constexpr platform::UINT WM_SCHEDULERATTACH = 0x5C2;    // scheduler -> client, send
inline constexpr platform::UINT WM_CLIENTSTATUS = 0x5C3;       // client -> scheduler, send
inline constexpr platform::UINT WM_RUNSCHEDULEDJOB = 0x5C4;    // scheduler -> client, send
inline constexpr platform::UINT WM_QUERYCLIENTPAGE = 0x5C7;    // scheduler -> client, send
inline constexpr platform::UINT WM_REFRESHJOBLIST = 0x5CA;     // scheduler -> client, post
inline constexpr platform::UINT WM_CLIENTCLOSING = 0x494;      // client -> scheduler, post
inline constexpr platform::UINT WM_BACKUPJOBSCHANGED = 0x497;  // client -> scheduler, post
// To the scheduler from any program: end; from a second scheduler: show the tray icon.
inline constexpr platform::UINT WM_UNINSTQUIT = 0x496;
inline constexpr platform::UINT WM_SHOWTRAYICON = 0x425;
// Window commands posted to the client: close, minimise, restore and bring to the front.
inline constexpr platform::UINT WM_SYSCOMMAND = 0x0112;
inline constexpr platform::WPARAM SC_MINIMIZE = 0xF020;
inline constexpr platform::WPARAM SC_CLOSE = 0xF060;
inline constexpr platform::WPARAM SC_RESTORE = 0xF120;

// The client's answer to WM_SCHEDULERATTACH.
inline constexpr platform::LRESULT SchedulerAttachAck = 666;
// The client's answer to WM_QUERYCLIENTPAGE while it shows its job list, the page on which it
// takes a job; -1 while a dialog keeps it busy.
inline constexpr platform::LRESULT QueryClientPageJobList = 3;
inline constexpr platform::LRESULT QueryClientPageBusy = -1;

// wParam of WM_CLIENTSTATUS; lParam is the client's window with ClientStatusReady, else 0.
inline constexpr platform::WPARAM ClientStatusReady = 1;
inline constexpr platform::WPARAM ClientStatusJobFailed = 2;
inline constexpr platform::WPARAM ClientStatusJobDone = 3;
inline constexpr platform::WPARAM ClientStatusBusy = 4;
inline constexpr platform::WPARAM ClientStatusLoginFailed = 5;

// The content of the exchange file: "Jobfile", "Username" and "Shutdown" ("1"/"0", default 0).
struct TJobHandoff {
  std::string Jobfile;
  std::string Username;
  bool Shutdown = false;
};

// PrivateTempFolder() + "~kvbdata." + the logged-on user's name ("user" when it is empty);
// "" when the private folder cannot be made.
std::string JobHandoffFile();

// Writes the exchange file at `path`: an old regular file of this user there is removed, the
// new one is created exclusively with mode 0600 and never through a link. False when anything
// else is at the name (a link, a folder, another user's file: all left alone), when a value
// holds a line break, or when the file cannot be written (a half-written file is removed).
bool WriteJobHandoffFile(const std::string& path, const TJobHandoff& handoff);
// Reads the exchange file at `path`: only a regular file of this user, opened without
// following a link. False when there is no such file or it cannot be read.
bool ReadJobHandoffFile(const std::string& path, TJobHandoff& handoff);
// Removes the exchange file when it is a regular file of this user; anything else at the name
// is left alone.
void DeleteJobHandoffFile(const std::string& path);

}  // namespace kelvara
