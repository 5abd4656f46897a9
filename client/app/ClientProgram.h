// The start of the backup client program kvbclient, kept out of its main so tests run the same
// steps in-process. CheckClientAlreadyRunning claims the client's window class for the whole
// life of the process (platform/qt/WindowMessages.h) before any privilege or window exists; a
// second instance of the same user is told so and must end. GUI thread only.
#pragma once

namespace kelvara {

inline constexpr char kClientWindowClass[] = "TKvbClientMainForm";

// True when another instance holds the class: the "Another instance" box was shown and the
// program ends. False when this process now holds the class.
bool CheckClientAlreadyRunning();

}  // namespace kelvara
