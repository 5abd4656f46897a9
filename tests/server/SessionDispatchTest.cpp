/*
 * Tests two parts of a logged-in client session. The first is how a bandwidth limit is split among
 * running transfers. The second is the command table that routes each packet code to the family of
 * handlers for it. The shared Instance must already hold every session command with its family and
 * flag, and must answer nullptr for codes outside a logged-in session. A separately built table
 * checks that Register refuses a code that belongs to another family or to none.
 */
#include <gtest/gtest.h>

#include "code/KelvaraPacketCodes.h"
#include "server/KelvaraCommandTable.h"
#include "server/KelvaraMasterServerClientThread.h"

namespace kelvara {
namespace {

// The result is limit / transfers rounded half to even. For example, 100000 / 3 = 33333.33 gives
// 33333. Zero transfers or a zero limit give 0. The largest uint32 limit over one transfer must
// come back unchanged, so the division may neither overflow nor lose precision at that end.
TEST(BandwidthShare, LimitDividedByTransfersRoundedHalfToEven) {
  struct Case {
    uint32_t limit;
    int32_t transfers;
    uint32_t share;
  } cases[] = {
      {100000, 3, 33333}, {100000, 0, 0}, {0, 3, 0},   {100000, 1, 100000},
      {5, 2, 2},          {7, 2, 4},      {10, 4, 2}, {14, 4, 4},  // 2.5 -> 2, 3.5 -> 4
      {0xFFFFFFFFu, 1, 0xFFFFFFFFu},
  };
  // Limit and transfers are streamed with a failure so the failing case can be seen.
  for (const Case& c : cases)
    EXPECT_EQ(TKelvaraMasterServerClientThread::BandwidthShare(c.limit, c.transfers), c.share)
        << c.limit << " / " << c.transfers;
}

// Every code in the list must have a route naming its family. AbsorbNonFatal must be set for
// cmdBeginBackup and cmdBeginRestore and clear for every other code listed.
TEST(CommandTable, EveryCommandOfALoggedInSessionIsRoutedToItsFamily) {
  using F = TKelvaraCommandFamily;
  const TKelvaraCommandTable& table = TKelvaraCommandTable::Instance();
  struct Case {
    uint16_t code;
    F family;
  } cases[] = {
      {cmdKeepAlive, F::Session},        {cmdLogout, F::Session},
      {cmdJobSyncBegin, F::Session},     {cmdBeginBackup, F::Upload},
      {cmdFindBackupID, F::Upload},      {cmdGetLastSequence, F::Upload},
      {cmdNewBackupID, F::Upload},       {cmdGetSequenceBefore, F::Upload},
      {cmdGetArchiveType, F::Upload},    {cmdChangePassword, F::Archive},
      {cmdListArchives, F::Archive},     {cmdGetArchiveContents, F::Archive},
      {cmdGetBaseContents, F::Archive},  {cmdSetDescription, F::Archive},
      {cmdBeginRestore, F::Archive},     {cmdDeleteArchive, F::Archive},
      {cmdSearchFiles, F::Archive},      {cmdGetClientVersion, F::Archive},
      {cmdDownloadClient, F::Archive},   {cmdListUsers, F::Administration},
      {cmdAddUser, F::Administration},   {cmdEditUser, F::Administration},
      {cmdGetIPFilters, F::Administration}, {cmdSetIPFilters, F::Administration},
      {cmdGetSetting, F::Administration},   {cmdSetSetting, F::Administration},
      {cmdImpersonate, F::Administration},  {cmdGetEvents, F::Administration},
      {cmdGetSkippedFiles, F::Administration}, {cmdGetJobs, F::Administration},
      {cmdSetJobMembers, F::Administration},   {cmdAddJob, F::Administration},
      {cmdUpdateJob, F::Administration},       {cmdDeleteJob, F::Administration},
      {cmdReloadSettings, F::Administration},
  };
  for (const Case& c : cases) {
    const TKelvaraCommandRoute* r = table.Find(c.code);
    ASSERT_NE(r, nullptr) << std::hex << c.code;
    EXPECT_EQ(r->Family, c.family) << std::hex << c.code;
    // The flag is compared against a condition rather than a column, so adding a case cannot
    // forget to state it.
    EXPECT_EQ(r->AbsorbNonFatal, c.code == cmdBeginBackup || c.code == cmdBeginRestore);
  }
  for (uint16_t c : {cmdKeepAlive, cmdLogout, cmdJobSyncBegin})
    EXPECT_TRUE(table.Find(c)->Handler) << "the session's own commands are built";
  // Codes that are no command of a logged-in session: answered as unknown.
  for (uint16_t c : {cmdLogin, cmdCreateAccount, cmdSessionOpen, cmdProtocolVersion,
                     cmdJobListQuery, cmdBandwidthQuery, rplServerReady, uint16_t{0x2FFF}})
    EXPECT_EQ(table.Find(c), nullptr) << std::hex << c;
}

// A freshly built table is used so the shared Instance is not changed.
TEST(CommandTable, AFamilyCannotRegisterAnotherFamilysCommand) {
  TKelvaraCommandTable table;
  auto noop = [](TKelvaraMasterServerClientThread&, const TKelvaraCommandPacket&) {};
  // Register checks the code against the family it belongs to. An Administration code, or a code
  // that belongs to no family, registered under Upload throws; an Upload code is accepted and then
  // has a handler.
  EXPECT_THROW(table.Register(TKelvaraCommandFamily::Upload, cmdListUsers, noop), std::exception);
  EXPECT_THROW(table.Register(TKelvaraCommandFamily::Upload, 0x2FFF, noop), std::exception);
  table.Register(TKelvaraCommandFamily::Upload, cmdNewBackupID, noop);
  EXPECT_TRUE(table.Find(cmdNewBackupID)->Handler);
}

}  // namespace
}  // namespace kelvara
