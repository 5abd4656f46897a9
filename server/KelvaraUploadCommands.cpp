// Registers the handlers of the backup series, sequence and upload commands with the session
// dispatcher. Each handler builds the upload's view of its session (user folder, account,
// catalogue and chunk index, the master server's transfer count, statistics and events) and
// hands the command to TKelvaraBackupReceiver. Runs on the session's own thread.
#include <filesystem>
#include <string>

#include "code/KelvaraCS.h"
#include "code/KelvaraErrors.h"
#include "code/KelvaraPacketCodes.h"
#include "server/KelvaraBackupUpload.h"
#include "server/KelvaraCommandTable.h"
#include "server/KelvaraMasterServerClientThread.h"

namespace kelvara {

namespace {

// The session's account folder, or nothing when the session has none: an administration
// session that does not act for an account must not reach any user's series or store.
bool HasAccountFolder(TKelvaraMasterServerClientThread& t) {
  const TKelvaraUserSession& s = t.Session();
  if (!s.Authenticated || s.LowerUserName.empty()) return false;
  return s.UserFolder.lexically_normal() ==
         (t.Server().StorageFolder() / s.LowerUserName / "").lexically_normal();
}

TKelvaraUploadSession UploadSessionOf(TKelvaraMasterServerClientThread& t) {
  TKelvaraMasterServer& server = t.Server();
  TKelvaraUserSession& session = t.Session();
  TKelvaraStorageDatabase& storage = t.StorageDatabase();
  // Opened at login already; an administrator who took over an account meets its index here.
  storage.OpenUserIndex(session.LowerUserName);

  TKelvaraUploadSession s;
  s.Net = &t;
  s.Storage = &storage;
  s.Events = &server.EventDatabase();
  s.UserFolder = session.UserFolder;
  s.UserName = session.LowerUserName;
  s.Encrypt = session.EncryptPackets;
  s.PeerHost = session.RemoteHost;
  s.PeerAddress = session.RemoteIP;
  s.SendBandwidthShare = [&t] { t.SendBandwidthShare(); };
  s.CalcExpiryDate = [&server] { return server.CalcExpiryDate(); };
  s.BeginTransfer = [&server] { server.BeginTransfer(); };
  s.EndTransfer = [&server] { server.EndTransfer(); };
  s.AddArchiveCreated = [&server] { server.AddArchiveCreated(); };
  s.ArchiveCreated = [&t, &server](const TKelvaraArchiveID& id, const std::string& name) {
    t.CurrentArchiveID = &id;
    t.EventText = name;
    server.FireArchiveCreated(t, id, name);
    t.CurrentArchiveID = nullptr;
  };
  s.BackupFailed = [&t, &server](const std::string& jobName, const std::string& reason) {
    server.FireBackupFailed(t, jobName, reason);
  };
  s.MoreThanFourClients = [&server] { return server.MoreThanFourClients(); };
  s.KeepWaiting = [&t, &server] { return !t.Terminated() && !server.Stopping(); };
  s.ReportStorageState = [&t](const std::string& text) { t.ReportDatabaseProblem(text); };
  return s;
}

// Runs `fn` with a receiver for the session, or ends a session that has no account folder the
// way an unknown command does.
template <typename Fn>
void WithReceiver(TKelvaraMasterServerClientThread& t, Fn&& fn) {
  if (!HasAccountFolder(t)) {
    t.SendIntPacket(rplInvalidCommand, 0);
    t.EndSession();
    return;
  }
  TKelvaraUploadSession s = UploadSessionOf(t);
  TKelvaraBackupReceiver receiver(s);
  fn(receiver, s);
}

void HandleBeginBackup(TKelvaraMasterServerClientThread& t, const TKelvaraCommandPacket& cmd) {
  WithReceiver(t, [&](TKelvaraBackupReceiver& receiver, TKelvaraUploadSession& s) {
    const auto request = TKelvaraClientServerBackupStartBlock::Decode(cmd.Payload, cmd.Length);
    if (IsDiskSpaceLow(t.Server().StorageFolder())) {
      const std::string reason = "Backup server has run out of disk space.";
      t.SendIntPacket(rplStorageFull, 0);
      s.Events->AddFailedEvent(s.UserName, request.JobName, request.Dedupe, NowDateTime(),
                               s.PeerHost, s.PeerAddress, reason);
      s.BackupFailed(request.JobName, reason);
      return;
    }
    t.SendIntPacket(rplBackupAccepted, 0);
    // The receiver records the failed event and its log line itself; the dispatcher only
    // decides from the exception whether the session goes on.
    receiver.HandleBackup(request);
  });
}

}  // namespace

void RegisterUploadCommands(TKelvaraCommandTable& table) {
  using F = TKelvaraCommandFamily;
  using Thread = TKelvaraMasterServerClientThread;
  using Packet = TKelvaraCommandPacket;
  table.Register(F::Upload, cmdBeginBackup, HandleBeginBackup);
  table.Register(F::Upload, cmdFindBackupID, [](Thread& t, const Packet& cmd) {
    WithReceiver(t, [&](TKelvaraBackupReceiver& r, TKelvaraUploadSession&) {
      r.HandleFindBackupID(cmd.Text());
    });
  });
  table.Register(F::Upload, cmdNewBackupID, [](Thread& t, const Packet&) {
    WithReceiver(t, [&](TKelvaraBackupReceiver& r, TKelvaraUploadSession&) {
      r.HandleNewBackupID();
    });
  });
  table.Register(F::Upload, cmdGetArchiveType, [](Thread& t, const Packet& cmd) {
    WithReceiver(t, [&](TKelvaraBackupReceiver& r, TKelvaraUploadSession&) {
      r.HandleBackupType(cmd.Payload, cmd.Length);
    });
  });
  table.Register(F::Upload, cmdGetLastSequence, [](Thread& t, const Packet& cmd) {
    WithReceiver(t, [&](TKelvaraBackupReceiver& r, TKelvaraUploadSession&) {
      r.HandleLastSequence(cmd.Payload, cmd.Length);
    });
  });
  table.Register(F::Upload, cmdGetSequenceBefore, [](Thread& t, const Packet& cmd) {
    WithReceiver(t, [&](TKelvaraBackupReceiver& r, TKelvaraUploadSession&) {
      r.HandleSequenceBefore(cmd.Payload, cmd.Length);
    });
  });
}

}  // namespace kelvara
