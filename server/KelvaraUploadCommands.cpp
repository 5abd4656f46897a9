// Registers the handlers of the backup series, sequence and upload commands with the session
// dispatcher. None is built yet: their codes stay routed without a handler, which ends the
// session cleanly.
#include "server/KelvaraCommandTable.h"

namespace kelvara {

void RegisterUploadCommands(TKelvaraCommandTable&) {}

}  // namespace kelvara
