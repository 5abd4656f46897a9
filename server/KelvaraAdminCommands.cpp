// Registers the handlers of the administration commands with the session
// dispatcher. None is built yet: their codes stay routed without a handler, which ends the
// session cleanly.
#include "server/KelvaraCommandTable.h"

namespace kelvara {

void RegisterAdminCommands(TKelvaraCommandTable&) {}

}  // namespace kelvara
