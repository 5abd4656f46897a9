#include "controls/MiniUXTheme.h"

namespace kelvara {

namespace {
const TUXThemeEntryPoints kNoEntryPoints{};
}  // namespace

bool UXThemeLoaded() { return false; }

const TUXThemeEntryPoints& UXThemeEntryPoints() { return kNoEntryPoints; }

int IsAppThemed() {
  // Without the library there is no IsAppThemed to ask.
  return UXThemeLoaded() && UXThemeEntryPoints().IsAppThemed ? 1 : 0;
}

}  // namespace kelvara
