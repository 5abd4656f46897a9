// Rebuilding a window out of sight (another page, size and frame) and showing it again. GUI
// thread only.
#pragma once

#include <functional>

class QWidget;

namespace kelvara {

// Hides Window, runs Rebuild and shows Window again; a window that was the active one is the
// active one again. hide() leaves a window inactive for Qt, and under a window manager the focus
// comes back to a window hidden and shown again before Qt's toolkit notices it left, so Qt sees
// no change of focus and would keep the window inactive, and an inactive window shows no
// tooltips until the focus leaves it and comes back.
void RebuildOutOfSight(QWidget* Window, const std::function<void()>& Rebuild);

}  // namespace kelvara
