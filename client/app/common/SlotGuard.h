// No exception leaves a Qt slot: a slot runs its work through RunShowingErrors, which shows the
// text of an exception in an error box (caption "Error") where the class library's default
// handler of the application would have shown it. GUI thread only.
#pragma once

#include <functional>

class QWidget;

namespace kelvara {

// Runs Call; false when it threw (the error box was shown and closed).
bool RunShowingErrors(const std::function<void()>& Call, QWidget* Owner = nullptr);

}  // namespace kelvara
