// The server's side of a restore: the requested files of one archive, sorted by the archive
// that holds their data, sent as block streams read from the archive files (whole files) or
// from the user's chunk store (deduplicated files), with the offline answer for files whose
// archive is gone and a send throttle that follows the server's bandwidth share. A chunk page
// that holds other data than the index lists, lies beyond the page file's end or is cut short
// never goes out: while the store is unverified each deduplicated file's pages are checked
// before the file is announced (such a file is answered as offline and the rest goes on); one
// found only once its data have begun ends the restore with the block stream's abort.
// Threads: a sender works on its session's thread, with the session's own connections, and
// reads ahead on four threads of its own, across the ends of files. Memory: at most nine
// pieces of 512 KB read ahead or being sent (4.5 MB), one piece of a reference list and the
// plan of at most 64 files ahead.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "code/KelvaraCS.h"
#include "code/KelvaraTypes.h"
#include "server/KelvaraDatabase.h"

namespace kelvara {

// Archive data and reference lists are read in pieces of one block: few large sequential reads.
inline constexpr uint32_t kRestorePieceSize = 524288;
inline constexpr int64_t kRestoreThrottleIntervalMs = 30000;

// What a restore needs from its session and the master server.
struct TKelvaraRestoreSession {
  TKelvaraNetworkThread* Net = nullptr;
  TKelvaraStorageDatabase* Storage = nullptr;  // the session's own, with the user's index open
  std::filesystem::path UserFolder;
  std::string UserName;  // lower case
  bool Encrypt = false;
  std::function<void()> BeginTransfer;
  std::function<void()> EndTransfer;
  // This transfer's share of the bandwidth limit, 0 unlimited (read with the transfer counted).
  std::function<uint32_t()> BandwidthShare;
  std::function<bool()> MoreThanFourClients;
  // The server event for a finished restore: the requested id and the series' job name.
  std::function<void(const TKelvaraArchiveID&, const std::string&)> ArchiveRestored;
  // Told why a restore cannot read the user's index (a damaged file); the text names it.
  std::function<void(const std::string&)> DatabaseProblem;
  // Told why a file of a restore was not sent (its chunk pages); the text names the file.
  std::function<void(const std::string&)> StorageProblem;
  // Monotonic milliseconds; replaceable so the throttle's schedule can be followed in tests.
  std::function<int64_t()> ClockMs;
};

class TKelvaraRestoreSender {
 public:
  explicit TKelvaraRestoreSender(TKelvaraRestoreSession& session) : s_(session) {}

  // cmdBeginRestore with its 20-byte identifier: from the answer to the requested archive up to
  // rplRestoreDone. A fatal protocol error (an unknown ItemID, an unreadable archive) ends the
  // session; the client's abort of a block stream, and a chunk that cannot be sent once its
  // file's data have begun (the server's abort), end only the restore.
  void HandleRestore(const TKelvaraArchiveID& id);

 private:
  void UpdateThrottle(bool force);
  int64_t Now();

  TKelvaraRestoreSession& s_;
  int64_t nextThrottle_ = 0;
};

}  // namespace kelvara
