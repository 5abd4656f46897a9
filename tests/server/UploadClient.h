// A scripted backup client on the shared framing code: it logs in to a running kelvarasvc and
// follows the client's order of commands for the series queries and for an upload of whole and
// deduplicated files, with switches that make it break the protocol the way a faulty or
// hostile client would. Driven from the test's own thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "code/KelvaraCS.h"
#include "code/KelvaraStorage.h"
#include "server/KelvaraBackupUpload.h"
#include "support/ServerProcess.h"

namespace kelvara::test {

struct TClientOutcome {
  bool done = false;
  int32_t refused = -1;  // the rplLoginRefused reason when the login failed
  int32_t csCode = 0;
  bool fatal = false;
  int32_t socketCode = 0;
  std::string message;
};

// How a deduplicated file is sent; the defaults are the real client's behaviour.
struct TDedupeOptions {
  bool compress = true;
  int32_t countOverride = -1;       // Count of the first batch
  int32_t lengthOverride = -1;      // DataLength of the first chunk sent (plain bytes follow)
  int32_t indexOverride = -1;       // ChunkIndex of the first chunk sent
  bool corruptFirstChunk = false;   // one byte of the first chunk sent differs from its digests
  bool abortAfterFirstBatch = false;  // blkAbort instead of the second batch
  std::vector<int>* needCounts = nullptr;  // receives the number of chunks requested per batch
};

// One file of an upload: its data, and how it goes.
struct TUploadFile {
  std::string name;
  std::vector<uint8_t> data;
  bool dedupe = false;
  bool skip = false;
  bool folder = false;  // listed as a subfolder's entry (no data)
};

class TScriptedClient : public ServerTestClient {
 public:
  using TScript = std::function<void(TScriptedClient&)>;
  TScriptedClient(uint16_t port, const std::string& user, const std::string& password);

  // Logs in (with the link encryption the server announces) and runs the script; every
  // failure ends up in the outcome.
  TClientOutcome Run(TScript script);

  // The source folder the uploaded files are announced in.
  std::string FolderPath = "/home/alice/docs/";

  // Series queries.
  TKelvaraArchiveID FindBackupID(const std::string& job, bool& found);
  int32_t GetLastSequence(const TKelvaraArchiveID& id);
  // -1 for rplArchiveNotFound.
  int32_t GetArchiveType(const TKelvaraArchiveID& id);
  int32_t GetSequenceBefore(const TKelvaraArchiveID& id, uint32_t days);

  // The whole run: find the series, announce, send, end. Returns the value of
  // rplBackupRegistered. `beforeEnd` runs after the last file, before cmdEndOfFiles.
  int32_t Backup(const std::string& job, bool dedupe, const std::vector<TUploadFile>& files,
                 const TDedupeOptions& options = {}, const std::function<void()>& beforeEnd = {});
  // The same run into the series and sequence `id`, as the client names them.
  int32_t BackupInto(const TKelvaraArchiveID& id, const std::string& job, bool dedupe,
                     const std::vector<TUploadFile>& files, const TDedupeOptions& options = {},
                     const std::function<void()>& beforeEnd = {});
  // Pieces of a run, for scripts that break off in the middle.
  void BeginBackup(const TKelvaraArchiveID& id, bool dedupe, const std::string& job);
  void SendContents(const std::vector<TUploadFile>& files, int32_t sequence);
  void SendFileStream(int32_t itemID, const std::vector<uint8_t>& data);
  void SendDedupeFile(int32_t itemID, const std::vector<uint8_t>& data,
                      const TDedupeOptions& options);
  int32_t EndBackup();

  // Set by the login from the server information.
  bool Encrypt = false;
  // The last rplBandwidthLimit share the server gave before a block.
  int32_t LastBandwidthShare = -1;
  // Called after each file of Backup.
  std::function<void()> OnDataSent;

 protected:
  void BeforeSendBlock() override;

 private:
  std::string user_;
  std::string password_;
};

}  // namespace kelvara::test
