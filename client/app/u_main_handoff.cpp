// TKvbClientMainForm: the hand-offs with the scheduler and the client updater.
#include "client/app/u_main.h"

namespace kelvara {

void TKvbClientMainForm::BindHandoffEvents() {}
platform::LRESULT TKvbClientMainForm::WindowMessage(platform::UINT, platform::WPARAM,
                                                    platform::LPARAM) {
  return 0;
}
void TKvbClientMainForm::NotifyScheduler(int32_t, platform::HWND) {}
void TKvbClientMainForm::NotifyJobsChanged() {}
void TKvbClientMainForm::ReadShutdownMode() {}

}  // namespace kelvara
