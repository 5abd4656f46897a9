// The page indexes the client answers WM_QUERYCLIENTPAGE with; the window messages between the
// backup client and the scheduler and their status codes come from ClientHandoff.h. Both
// programs use these values; they never change.
#pragma once

#include <cstdint>

#include "client/app/ClientHandoff.h"

namespace kelvara {

inline constexpr const char* kScheduleWindowClass = kSchedulerWindowClass;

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
