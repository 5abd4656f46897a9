// Registers the handlers of the password change, archive
// list, contents, restore, delete, search and client update commands with the session
// dispatcher. None is built yet: their codes stay routed without a handler, which ends the
// session cleanly.
#include "server/KelvaraCommandTable.h"

namespace kelvara {

void RegisterArchiveCommands(TKelvaraCommandTable&) {}

}  // namespace kelvara
