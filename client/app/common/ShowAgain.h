// Showing again a window that was hidden while it was rebuilt out of sight (a page of another
// size and frame). GUI thread only.
#pragma once

class QWidget;

namespace kelvara {

// Shows Window again and keeps it the active window when it still has the focus. Under a window
// manager, the focus goes back to a window that is hidden and shown again before Qt's toolkit
// notices it left, so Qt sees no change of its focus window and Window stays as hide() left it:
// inactive, and an inactive window shows no tooltips until the focus leaves it and comes back.
void ShowAgain(QWidget* Window);

}  // namespace kelvara
