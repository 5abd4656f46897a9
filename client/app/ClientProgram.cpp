#include "client/app/ClientProgram.h"

#include "client/app/common/KelvaraMessageBox.h"
#include "platform/qt/WindowMessages.h"

namespace kelvara {

bool CheckClientAlreadyRunning() {
  // The claim, not a window lookup, decides: a second start while the first has not yet opened
  // its window is refused as well, and a claim ends with its process, so it never goes stale.
  if (platform::ClaimWindowClass(kClientWindowClass)) return false;
  KelvaraMessageBox(QStringLiteral("Another instance of the KelvaraBackup Client is already active!"),
                    QStringLiteral("Information"), TMessageBoxButtons::OK, mrNone,
                    TMessageBoxIcon::Information);
  return true;
}

}  // namespace kelvara
