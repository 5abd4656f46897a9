// Registers the handlers of the password change, archive list, contents, restore, delete,
// description and search commands with the session dispatcher. Every handler acts for the
// session's account only: archives are looked up by id together with their owner. The client
// update commands are registered elsewhere.
#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "code/KelvaraErrors.h"
#include "code/KelvaraPacketCodes.h"
#include "code/KelvaraRestoreRecords.h"
#include "code/KelvaraUtil.h"
#include "server/KelvaraArchiveQueries.h"
#include "server/KelvaraArchiveRestore.h"
#include "server/KelvaraCommandTable.h"
#include "server/KelvaraMasterServerClientThread.h"

namespace kelvara {

namespace {

constexpr size_t kMaxDescriptionChars = 3501;

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The session's own account: its name, folder and index. An administration session that does
// not impersonate anyone has no index and no archives.
bool HasUserIndex(TKelvaraMasterServerClientThread& t) {
  return !t.StorageDatabase().IndexUser().empty();
}

const std::string& Owner(TKelvaraMasterServerClientThread& t) {
  return t.Session().LowerUserName;
}

TKelvaraArchiveID RequestedID(const TKelvaraCommandPacket& cmd) {
  return ArchiveIDFromPayload(cmd.Payload, cmd.Length);
}

void HandleListArchives(TKelvaraMasterServerClientThread& t, const TKelvaraCommandPacket& cmd) {
  const auto query = TKelvaraClientServerArchiveQueryBlock::Read(cmd.Payload, cmd.Length);
  TKelvaraArchiveList list;
  std::vector<TKelvaraArchiveDescriptor> dropped;
  if (HasUserIndex(t))
    ListUserArchives(t.StorageDatabase(), Owner(t), t.Session().UserFolder, query.ArchiveID,
                     query.AllSeries(), query.DateFrom, query.DateTo, list, &dropped);
  // No catalogue row goes without a word: a folder put back from an older copy loses the
  // newer archives' rows here for good.
  for (const TKelvaraArchiveDescriptor& archive : dropped) t.Server().FireArchiveDropped(archive);
  t.SendIntPacket(rplArchiveCount, list.Count());
  for (int32_t i = 0; i < list.Count(); ++i)
    t.SendStringPacket(rplArchiveItem, list.GetItem(i)->GetStringValue());
}

void HandleArchiveContents(TKelvaraMasterServerClientThread& t, const TKelvaraCommandPacket& cmd) {
  TKelvaraArchiveID id = RequestedID(cmd);
  TKelvaraStorageDatabase& db = t.StorageDatabase();
  // The backup asks for the base of its series with the series identifier as the series query
  // gave it (sequence 0): that is the newest archive of the series.
  if (cmd.Code == cmdGetBaseContents && id.Sequence <= 0 && HasUserIndex(t))
    id.Sequence = db.GetLastSequence(Owner(t), id);
  TKelvaraArchiveDescriptor archive;
  int64_t row = 0;
  if (!HasUserIndex(t) || !db.GetArchive(Owner(t), id, archive, &row)) {
    t.SendIntPacket(rplArchiveNotFound, 0);
    return;
  }
  TKelvaraBackupFolders folders;
  TKelvaraBackupFiles files;
  try {
    LoadListedContents(db, archive, row, folders, files);
    if (cmd.Code == cmdGetBaseContents)
      MarkOfflineFiles(db, Owner(t), t.Session().UserFolder, id, files);
    else
      MarkNeverStoredFiles(files);
  } catch (const std::exception& e) {
    if (dynamic_cast<const EKelvaraDatabaseDamaged*>(&e))
      t.ReportDatabaseProblem("The contents of archive \"" + archive.FileName +
                              "\" could not be read: " + e.what());
    t.SendIntPacket(rplArchiveReadError, 0);
    throw EKelvaraClientServerException(ecArchiveReadError, true, e.what());
  }
  t.SendIntPacket(rplFolderCount, folders.Count());
  for (int32_t i = 0; i < folders.Count(); ++i)
    t.SendStringPacket(rplFolderItem, folders.GetItem(i)->GetStringValue());
  t.SendIntPacket(rplFileCount, files.Count());
  for (int32_t i = 0; i < files.Count(); ++i)
    t.SendStringPacket(rplFileItem, files.GetItem(i)->GetStringValue());
}

void HandleRestore(TKelvaraMasterServerClientThread& t, const TKelvaraCommandPacket& cmd) {
  const TKelvaraArchiveID id = RequestedID(cmd);
  if (!HasUserIndex(t)) {
    t.SendIntPacket(rplRestoreArchiveNotFound, 0);
    return;
  }
  TKelvaraMasterServer& server = t.Server();
  TKelvaraRestoreSession s;
  s.Net = &t;
  s.Storage = &t.StorageDatabase();
  s.UserFolder = t.Session().UserFolder;
  s.UserName = Owner(t);
  s.Encrypt = t.Session().EncryptPackets;
  s.BeginTransfer = [&server] { server.BeginTransfer(); };
  s.EndTransfer = [&server] { server.EndTransfer(); };
  s.BandwidthShare = [&server] {
    return TKelvaraMasterServerClientThread::BandwidthShare(server.Settings().BandwidthLimit,
                                                             server.ActiveTransfers());
  };
  s.MoreThanFourClients = [&server] { return server.MoreThanFourClients(); };
  s.ArchiveRestored = [&t, &server](const TKelvaraArchiveID& archiveId, const std::string& job) {
    server.FireArchiveRestored(t, archiveId, job);
  };
  s.DatabaseProblem = [&t](const std::string& text) { t.ReportDatabaseProblem(text); };
  s.StorageProblem = [&t](const std::string& text) { t.ReportDatabaseProblem(text); };
  TKelvaraRestoreSender sender(s);
  sender.HandleRestore(id);
}

void HandleDeleteArchive(TKelvaraMasterServerClientThread& t, const TKelvaraCommandPacket& cmd) {
  const TKelvaraArchiveID id = RequestedID(cmd);
  TKelvaraStorageDatabase& db = t.StorageDatabase();
  TKelvaraArchiveDescriptor archive;
  bool deleted = false;
  try {
    if (HasUserIndex(t) && db.GetArchive(Owner(t), id, archive)) {
      // An upload of the same account holds the storage until it ends; the deletion waits for
      // it while the session lasts.
      const bool ran = db.DeleteArchive(Owner(t), id, true, [&t] {
        return !t.Terminated() && !t.Server().Stopping();
      });
      // Only a row that is really gone counts as deleted.
      TKelvaraArchiveDescriptor again;
      deleted = ran && !db.GetArchive(Owner(t), id, again);
    }
  } catch (const std::exception& e) {
    ServerDiagnostic(std::string("archive delete failed: ") + e.what());
    deleted = false;
  }
  if (!deleted) {
    t.SendIntPacket(rplArchiveDeleteFailed, 0);
    return;
  }
  t.SendIntPacket(rplArchiveDeleted, 0);
  t.Server().FireArchiveDeleted(t, id, archive.FileName);
}

void HandleSetDescription(TKelvaraMasterServerClientThread& t, const TKelvaraCommandPacket& cmd) {
  const TKelvaraArchiveID id = RequestedID(cmd);
  std::string text;
  if (cmd.Length > kArchiveIDSize) {
    const char* p = reinterpret_cast<const char*>(cmd.Payload) + kArchiveIDSize;
    const size_t n = std::min<size_t>(cmd.Length - kArchiveIDSize, kMaxDescriptionChars);
    text.assign(p, std::find(p, p + n, '\0'));
  }
  TKelvaraStorageDatabase& db = t.StorageDatabase();
  TKelvaraArchiveDescriptor archive;
  int64_t row = 0;
  // Another account's archive or an unknown one is not "set": the client learns it failed.
  if (!HasUserIndex(t) || !db.GetArchive(Owner(t), id, archive, &row)) {
    t.SendIntPacket(rplArchiveNotFound, 0);
    return;
  }
  db.SetArchiveDescription(Owner(t), row, text);  // its failure ends the session
  t.SendIntPacket(rplDescriptionSet, 0);
}

void HandleSearchFiles(TKelvaraMasterServerClientThread& t, const TKelvaraCommandPacket& cmd) {
  const auto query = TKelvaraClientServerFileSearchBlock::Read(cmd.Payload, cmd.Length);
  TKelvaraArchiveSearchResultList hits;
  if (HasUserIndex(t))
    SearchFiles(t.StorageDatabase(), Owner(t), query.Pattern, query.DateFrom, query.DateTo, hits);
  t.SendIntPacket(rplSearchCount, hits.Count());
  for (int32_t i = 0; i < hits.Count(); ++i)
    t.SendStringPacket(rplSearchItem, hits.GetItem(i)->GetStringValue());
}

void HandleChangePassword(TKelvaraMasterServerClientThread& t, const TKelvaraCommandPacket& cmd) {
  TKelvaraClientServerLoginBlock block = TKelvaraClientServerLoginBlock::Read(
      cmd.Payload, std::min<size_t>(cmd.Length, TKelvaraClientServerLoginBlock::kSize));
  ScrambleBuffer(block.Password.data(), 64);
  ScrambleBuffer(block.NewPassword.data(), 64);
  const std::string name = Lower(TextFieldToString(block.UserName));
  const std::string oldPassword = TextFieldToString(block.Password);
  const std::string newPassword = TextFieldToString(block.NewPassword);
  // The pause makes guessing old passwords through this command slow.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));

  TKelvaraConfigDatabase& config = t.Server().ConfigDatabase();
  int64_t userId = 0;
  int32_t accountType = 0;
  if (name.empty() || name != Owner(t) ||
      !config.CheckUserPassword(name, oldPassword, userId, accountType)) {
    t.SendIntPacket(rplPasswordRefused, 0);
    return;
  }
  // A client sends no description with a password change; an empty one keeps the account's.
  std::string description = TextFieldToString(block.Description);
  if (description.empty()) description = AccountDescription(config, name);
  config.UpdateUser(name, newPassword, accountType, description);
  t.SendIntPacket(rplPasswordChanged, 0);
}

}  // namespace

void RegisterArchiveCommands(TKelvaraCommandTable& table) {
  using F = TKelvaraCommandFamily;
  table.Register(F::Archive, cmdListArchives, HandleListArchives);
  table.Register(F::Archive, cmdGetArchiveContents, HandleArchiveContents);
  table.Register(F::Archive, cmdGetBaseContents, HandleArchiveContents);
  table.Register(F::Archive, cmdBeginRestore, HandleRestore);
  table.Register(F::Archive, cmdDeleteArchive, HandleDeleteArchive);
  table.Register(F::Archive, cmdSetDescription, HandleSetDescription);
  table.Register(F::Archive, cmdSearchFiles, HandleSearchFiles);
  table.Register(F::Archive, cmdChangePassword, HandleChangePassword);
}

}  // namespace kelvara
