// Backs a job up through the client engine to a real kelvarasvc (private home, free loopback
// port) and reads back the names of the files the new archive holds.
#pragma once

#include <set>
#include <string>

#include "code/KelvaraTypes.h"

namespace kelvara::test {

// The relative names of the files (not folders) of the archive the backup of Job made; a
// failure of the run is a test failure and gives an empty set.
std::set<std::string> BackUpAndListArchive(const TKelvaraBackupJob& Job);

}  // namespace kelvara::test
