// The results a modal dialog or message box ends with, numbered as the class library numbers
// them (so they can be stored and compared with its values). mrNone keeps a dialog open.
// Closing a window, or Esc without a Cancel button, ends a TKelvaraForm with mrCancel.
#pragma once

namespace kelvara {

enum TModalResult : int {
  mrNone = 0,
  mrOK = 1,
  mrCancel = 2,
  mrAbort = 3,
  mrRetry = 4,
  mrIgnore = 5,
  mrYes = 6,
  mrNo = 7,
};

}  // namespace kelvara
