// The window messages between the backup client (window class "TKvbClientMainForm") and the
// scheduler (window class "TKvbScheduleForm"), their status codes, and the page indexes the
// client answers WM_QUERYCLIENTPAGE with. Both programs use these values; they never change.
#pragma once

#include <cstdint>

namespace kelvara {

inline constexpr char kScheduleWindowClass[] = "TKvbScheduleForm";

// Scheduler to client, sent: wParam the scheduler's window; answered with SchedulerAttachAck.
inline constexpr uint32_t WM_SCHEDULERATTACH = 0x5C2;
// Client to scheduler, sent: wParam a status code, lParam the client's window with
// ClientStatusReady, else 0.
inline constexpr uint32_t WM_CLIENTSTATUS = 0x5C3;
// Scheduler to client, sent: 1 when the client took the job of the exchange file, else 0.
inline constexpr uint32_t WM_RUNSCHEDULEDJOB = 0x5C4;
// Scheduler to client, sent: the index of the client's active page, -1 while a dialog is open.
inline constexpr uint32_t WM_QUERYCLIENTPAGE = 0x5C7;
// Scheduler to client, posted.
inline constexpr uint32_t WM_REFRESHJOBLIST = 0x5CA;
// Client to scheduler, posted.
inline constexpr uint32_t WM_CLIENTCLOSING = 0x494;
inline constexpr uint32_t WM_BACKUPJOBSCHANGED = 0x497;

inline constexpr int64_t SchedulerAttachAck = 666;

enum TClientStatus : int32_t {
  ClientStatusReady = 1,
  ClientStatusJobFailed = 2,
  ClientStatusJobDone = 3,
  ClientStatusBusy = 4,
  ClientStatusLoginFailed = 5,
};

// The pages of the client's main window, in their fixed order.
enum TClientMainPage : int {
  MainPageLogin = 0,
  MainPageRestore = 1,
  MainPageArcContent = 2,
  MainPageJobList = 3,
  MainPageRunRestore = 4,
  MainPageRunBackup = 5,
  MainPageRestoreFolders = 6,
  MainPageImpersonate = 7,
  kClientMainPageCount = 8,
};

}  // namespace kelvara
