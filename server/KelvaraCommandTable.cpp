/*
 * Builds the routing table the session dispatcher reads. The constructor routes each command code
 * to its family, with flags for absorbing non-fatal exceptions and for needing a user folder.
 * Instance() then lets each family's registration function attach handlers to its own codes, once,
 * on first use. Find hands out pointers into that finished, unchanging map.
 */
#include "server/KelvaraCommandTable.h"

#include "code/KelvaraErrors.h"
#include "code/KelvaraPacketCodes.h"

namespace kelvara {

TKelvaraCommandTable::TKelvaraCommandTable() {
  using F = TKelvaraCommandFamily;
  for (uint16_t c : {cmdKeepAlive, cmdLogout, cmdJobSyncBegin}) Route(c, F::Session);

  // Only the two transfers, begin backup and begin restore, absorb non-fatal exceptions, and both
  // also need the account's user folder.
  Route(cmdBeginBackup, F::Upload, true, true);
  for (uint16_t c : {cmdFindBackupID, cmdGetLastSequence, cmdNewBackupID, cmdGetSequenceBefore,
                     cmdGetArchiveType})
    Route(c, F::Upload, false, true);

  Route(cmdBeginRestore, F::Archive, true, true);
  for (uint16_t c : {cmdListArchives, cmdGetArchiveContents, cmdGetBaseContents,
                     cmdSetDescription, cmdDeleteArchive, cmdSearchFiles})
    Route(c, F::Archive, false, true);
  // These have no user-folder requirement, so an administration session that has not impersonated
  // anyone may still run them.
  for (uint16_t c : {cmdChangePassword, cmdGetClientVersion, cmdDownloadClient})
    Route(c, F::Archive);

  for (uint16_t c : {cmdListUsers, cmdAddUser, cmdEditUser, cmdGetIPFilters, cmdSetIPFilters,
                     cmdGetSetting, cmdSetSetting, cmdImpersonate, cmdGetEvents, cmdGetSkippedFiles,
                     cmdGetJobs, cmdSetJobMembers, cmdAddJob, cmdUpdateJob, cmdDeleteJob,
                     cmdReloadSettings})
    Route(c, F::Administration);
}

void TKelvaraCommandTable::Route(uint16_t code, TKelvaraCommandFamily family, bool absorbNonFatal,
                                 bool needsUserFolder) {
  TKelvaraCommandRoute r;
  r.Code = code;
  r.Family = family;
  r.AbsorbNonFatal = absorbNonFatal;
  r.NeedsUserFolder = needsUserFolder;
  routes_[code] = std::move(r);
}

const TKelvaraCommandTable& TKelvaraCommandTable::Instance() {
  // A function-local static is initialised exactly once, even when several session threads call
  // Instance() at the same time.
  static const TKelvaraCommandTable table = [] {
    TKelvaraCommandTable t;
    RegisterSessionCommands(t);
    RegisterUploadCommands(t);
    RegisterArchiveCommands(t);
    RegisterAdminCommands(t);
    return t;
  }();
  return table;
}

const TKelvaraCommandRoute* TKelvaraCommandTable::Find(uint16_t code) const {
  auto it = routes_.find(code);
  return it == routes_.end() ? nullptr : &it->second;
}

void TKelvaraCommandTable::Register(TKelvaraCommandFamily family, uint16_t code,
                                    TKelvaraCommandHandler handler) {
  auto it = routes_.find(code);
  KELVARA_ASSERT(it != routes_.end() && it->second.Family == family);
  // Registering the same code a second time replaces the earlier handler without complaint.
  it->second.Handler = std::move(handler);
}

}  // namespace kelvara
