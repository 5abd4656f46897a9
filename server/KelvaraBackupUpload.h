// The server's side of a backup: the series and sequence queries, and the upload of one backup
// into a temporary archive file in the user's folder (whole files as block streams,
// deduplicated files as chunk references into the user's chunk store), its rename into place
// and its registration in the catalogue, the chunk index, the events and the statistics.
// Threads: a receiver works on its session's thread only and uses the session's own
// connections; the events database locks itself, the chunk store is guarded by its writer lock.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "code/ByteOrder.h"
#include "code/DateUtils.h"
#include "code/KelvaraTypes.h"
#include "code/fastMd5.h"
#include "server/KelvaraChunkStorage.h"

namespace kelvara {

class TKelvaraNetworkThread;
class TKelvaraStorageDatabase;
class TKelvaraEventDatabase;

// Runs TKelvaraBackupReceiver::RecoverInterruptedUpload for every user folder of
// `storageFolder` and cuts each chunk page file back to its mark (RecoverChunkStore), so that a
// server killed in the middle of uploads starts clean rather than at each user's next upload.
// A folder whose index is damaged is left untouched. Runs before any session starts; each
// folder's failure or damage, each repair made, and (once) a store whose index and page file do
// not belong together are reported to `diagnostic` and the others go on. A damaged catalogue throws
// EKelvaraDatabaseDamaged before any folder is touched.
void RecoverInterruptedUploads(const std::filesystem::path& storageFolder,
                               const std::function<void(const std::string&)>& diagnostic = {});

// Payload of cmdBeginBackup.
struct TKelvaraClientServerBackupStartBlock {
  static constexpr size_t kSize = 1045;
  static constexpr size_t kJobNameSize = 1024;
  TKelvaraArchiveID ArchiveID;
  uint8_t Dedupe = 0;
  std::string JobName;
  void Encode(ByteWriter& w) const;
  // A shorter payload reads as if zero-filled.
  static TKelvaraClientServerBackupStartBlock Decode(const uint8_t* payload, size_t length);
};

// Payload of cmdGetSequenceBefore.
struct TKelvaraClientServerSequenceQueryBlock {
  static constexpr size_t kSize = 24;
  TKelvaraArchiveID ArchiveID;
  uint32_t Days = 0;
  void Encode(ByteWriter& w) const;
  static TKelvaraClientServerSequenceQueryBlock Decode(const uint8_t* payload, size_t length);
};

// Payload of cmdChunkBatch and rplChunkNeeds.
struct TKelvaraClientServerChunkBatchBlock {
  static constexpr size_t kSize = 340;
  uint32_t Count = 0;
  std::array<uint32_t, kChunkBatchSize> CRC32{};
  std::array<TMD5Digest, kChunkBatchSize> MD5{};
  std::array<uint8_t, kChunkBatchSize> Needed{};
  void Encode(ByteWriter& w) const;
  static TKelvaraClientServerChunkBatchBlock Decode(const uint8_t* payload, size_t length);
};

// Payload of cmdChunkData.
struct TKelvaraClientServerChunkDataBlock {
  static constexpr size_t kSize = 9;
  uint32_t ChunkIndex = 0;
  uint32_t DataLength = 0;
  uint8_t Compressed = 0;
  void Encode(ByteWriter& w) const;
  static TKelvaraClientServerChunkDataBlock Decode(const uint8_t* payload, size_t length);
};

// What an upload needs from its session and the master server.
struct TKelvaraUploadSession {
  TKelvaraNetworkThread* Net = nullptr;
  TKelvaraStorageDatabase* Storage = nullptr;  // the session's own, with the user's index open
  TKelvaraEventDatabase* Events = nullptr;
  std::filesystem::path UserFolder;
  std::string UserName;  // lower case
  bool Encrypt = false;
  std::string PeerHost;
  std::string PeerAddress;
  // Answers a cmdBandwidthQuery received inside the upload with rplBandwidthLimit.
  std::function<void()> SendBandwidthShare;
  std::function<TDateTime()> CalcExpiryDate;
  std::function<void()> BeginTransfer;
  std::function<void()> EndTransfer;
  // One archive more for today's statistics.
  std::function<void()> AddArchiveCreated;
  // The server event for a registered archive (id of the request, final file name).
  std::function<void(const TKelvaraArchiveID&, const std::string&)> ArchiveCreated;
  // The server event for a backup that failed or was refused (job name, and the reason its
  // failed event in the history carries).
  std::function<void(const std::string&, const std::string&)> BackupFailed;
  std::function<bool()> MoreThanFourClients;
  // Polled while another writer holds the user's chunk store; false gives up.
  std::function<bool()> KeepWaiting;
  // A line for the server's log on the state of the account's storage.
  std::function<void(const std::string&)> ReportStorageState;
};

// A storage volume with less free space than this takes no backup.
inline constexpr uint64_t kMinFreeStorageSpace = 52428800;

// True when `storageFolder` exists and the space its volume has free for this process is below
// `minFree`. A missing folder or a failed query counts as enough space.
bool IsDiskSpaceLow(const std::filesystem::path& storageFolder,
                    uint64_t minFree = kMinFreeStorageSpace);

class TKelvaraBackupReceiver {
 public:
  explicit TKelvaraBackupReceiver(TKelvaraUploadSession& session) : s_(session) {}

  // The query handlers; `payload` is the command's payload as received.
  void HandleFindBackupID(const std::string& jobName);
  void HandleNewBackupID();
  void HandleBackupType(const uint8_t* payload, size_t length);
  void HandleLastSequence(const uint8_t* payload, size_t length);
  void HandleSequenceBefore(const uint8_t* payload, size_t length, TDateTime now = NowDateTime());

  // The upload after rplBackupAccepted. On failure it removes every trace of the upload,
  // records the failed event (and fires BackupFailed) and rethrows; the caller (the
  // dispatcher) decides from the exception whether the session goes on and records no second
  // event. A storage that fails (a write, or a damaged index before anything is written) is
  // noted and the rest of the upload read and dropped: the client hears of it (blkAbort,
  // rplBackupRegistered 0) and the failure is not fatal to the session.
  void HandleBackup(const TKelvaraClientServerBackupStartBlock& request);

  // The note in a user folder that names the archive being registered (and its catalogue row
  // once known) until the catalogue has committed.
  static constexpr const char* kRegistrationIntentName = "~registering.kvr";
  // Undoes what an upload interrupted by a crash (or a failure during registration) left in a
  // user folder: temporary archives, and an archive named by the note whose catalogue row
  // never committed, with its committed index rows. Each temporary removed and each
  // registration undone is told to `report` (one line each). The caller holds the user's
  // writer lock and `db` has the user's index open.
  static void RecoverInterruptedUpload(TKelvaraStorageDatabase& db,
                                       const std::filesystem::path& userFolder,
                                       const std::string& userName,
                                       const std::function<void(const std::string&)>& report = {});

  // The job name as one plain file-name component: "/", "\", control characters and ".."
  // replaced, cut so that the archive name stays within the file system's name limit.
  static std::string JobFileName(const std::string& jobName);
  // "<folder>/<job> YYYYMMDD.kvb", then "_1" ... "_9999": the first name that does not exist;
  // empty when all are taken.
  static std::filesystem::path NewArchiveFileName(const std::filesystem::path& userFolder,
                                                  const std::string& jobName, TDateTime created,
                                                  int32_t firstCounter = 0);

 private:
  TKelvaraUploadSession& s_;
};

}  // namespace kelvara
