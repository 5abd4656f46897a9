/*
 * Drives the client side of the upload protocol against a server, for tests. Run logs in and turns
 * on link encryption when the server information asks for it. It then hands the client to a script
 * that calls the series queries and the pieces of an upload, and it turns any exception the script
 * raises into fields of the outcome. Backup and BackupInto call BeginBackup, SendContents, one
 * send per file and EndBackup, in that order. The item IDs SendContents announces (1 for the
 * folder, i + 1 for file i) are the ones the per-file sends use. Each reply goes through
 * ExpectCode, and TDedupeOptions lets SendDedupeFile bend the chunk protocol in fixed ways.
 */
#include "server/UploadClient.h"

#include <algorithm>
#include <cstring>

#include "code/KelvaraErrors.h"
#include "code/KelvaraPacketCodes.h"
#include "code/fastMd5.h"
#include "code/lzrw1kh.h"

namespace kelvara::test {

namespace {

// Throws std::runtime_error on a mismatch, so a wrong reply ends the script and ends up in the
// outcome's message.
void ExpectCode(uint16_t got, uint16_t want) {
  if (got != want)
    throw std::runtime_error("unexpected reply 0x" + std::to_string(got) + " for 0x" +
                             std::to_string(want));
}

}  // namespace

TScriptedClient::TScriptedClient(uint16_t port, const std::string& user,
                                 const std::string& password)
    : ServerTestClient(port), user_(user), password_(password) {}

TClientOutcome TScriptedClient::Run(TScript script) {
  TClientOutcome outcome;
  try {
    // LoginClient gives -1 when the login was accepted and the refusal reason otherwise; a refused
    // login returns at once with done still false.
    outcome.refused = LoginClient(user_, password_);
    if (outcome.refused >= 0) return outcome;
    // Encrypt has to be set from the server information before the script runs, because
    // SendFileStream and SendDedupeFile read it to decide whether data is encrypted.
    Encrypt = Info.EncryptPackets != 0;
    InitLinkEncryption(Info.InitVector);
    script(*this);
    outcome.done = true;
  } catch (const EKelvaraClientServerException& e) {
    outcome.csCode = e.Code();
    outcome.fatal = e.Fatal();
    outcome.message = e.what();
  } catch (const EThreadSocketException& e) {
    outcome.socketCode = e.Code();
    outcome.message = e.what();
  } catch (const std::exception& e) {
    outcome.message = e.what();
  }
  return outcome;
}

// Runs before each block is sent: it asks for the bandwidth share, requires rplBandwidthLimit,
// records the value in LastBandwidthShare and applies it as the limit.
void TScriptedClient::BeforeSendBlock() {
  SendIntPacket(cmdBandwidthQuery, 0);
  uint16_t code = 0;
  int32_t value = 0;
  ReceiveIntPacket(code, value);
  ExpectCode(code, rplBandwidthLimit);
  LastBandwidthShare = value;
  SetBandwidthLimit(value);
}

TKelvaraArchiveID TScriptedClient::FindBackupID(const std::string& job, bool& found) {
  SendStringPacket(cmdFindBackupID, job);
  uint8_t raw[kArchiveIDSize] = {};
  uint16_t code = 0;
  uint32_t length = 0;
  ReceivePacket(code, length, sizeof raw, raw);
  // Either reply is accepted; any other code falls through to ExpectCode, which then throws
  // because the code cannot equal rplBackupIDNew.
  if (code != rplBackupIDFound && code != rplBackupIDNew) ExpectCode(code, rplBackupIDNew);
  found = code == rplBackupIDFound;
  ByteReader r(raw, sizeof raw);
  return ReadArchiveID(r);
}

namespace {
// Encodes only the archive ID, as the payload of the queries that take nothing else.
std::vector<uint8_t> IDPayload(const TKelvaraArchiveID& id) {
  ByteWriter w;
  WriteArchiveID(w, id);
  return w.Take();
}
}  // namespace

int32_t TScriptedClient::GetLastSequence(const TKelvaraArchiveID& id) {
  auto p = IDPayload(id);
  SendPacket(cmdGetLastSequence, p.data(), static_cast<uint32_t>(p.size()));
  uint16_t code = 0;
  int32_t value = 0;
  ReceiveIntPacket(code, value);
  ExpectCode(code, rplSequence);
  return value;
}

int32_t TScriptedClient::GetArchiveType(const TKelvaraArchiveID& id) {
  auto p = IDPayload(id);
  SendPacket(cmdGetArchiveType, p.data(), static_cast<uint32_t>(p.size()));
  uint16_t code = 0;
  int32_t value = 0;
  ReceiveIntPacket(code, value);
  // A missing archive is not an error here: -1 is returned instead of an exception.
  if (code == rplArchiveNotFound) return -1;
  ExpectCode(code, rplArchiveType);
  // Only the low byte of the reply is kept; a value of 0x0102, for example, yields 2.
  return value & 0xFF;
}

int32_t TScriptedClient::GetSequenceBefore(const TKelvaraArchiveID& id, uint32_t days) {
  TKelvaraClientServerSequenceQueryBlock q;
  q.ArchiveID = id;
  q.Days = days;
  ByteWriter w;
  q.Encode(w);
  SendPacket(cmdGetSequenceBefore, w.Data().data(), static_cast<uint32_t>(w.Size()));
  uint16_t code = 0;
  int32_t value = 0;
  ReceiveIntPacket(code, value);
  ExpectCode(code, rplSequence);
  return value;
}

void TScriptedClient::BeginBackup(const TKelvaraArchiveID& id, bool dedupe,
                                  const std::string& job) {
  TKelvaraClientServerBackupStartBlock b;
  b.ArchiveID = id;
  b.Dedupe = dedupe ? 1 : 0;
  b.JobName = job;
  ByteWriter w;
  b.Encode(w);
  SendPacket(cmdBeginBackup, w.Data().data(), static_cast<uint32_t>(w.Size()));
  uint16_t code = 0;
  int32_t value = 0;
  ReceiveIntPacket(code, value);
  // The server has to accept before SendContents may follow; any other reply throws.
  ExpectCode(code, rplBackupAccepted);
}

// Announces exactly one folder, ID 1, for every entry; entry i gets ItemID i + 1, the same ID
// BackupInto later passes to the per-file sends.
void TScriptedClient::SendContents(const std::vector<TUploadFile>& files, int32_t sequence) {
  SendIntPacket(cmdFolderCount, 1);
  TKelvaraArchiveFolderDescriptor folder;
  folder.ItemID = 1;
  folder.Path = FolderPath;
  SendStringPacket(cmdBackupFolder, folder.GetStringValue());
  SendIntPacket(cmdFileCount, static_cast<int32_t>(files.size()));
  for (size_t i = 0; i < files.size(); ++i) {
    TKelvaraArchiveFileDescriptor f;
    f.ItemID = static_cast<int32_t>(i + 1);
    f.FileName = files[i].name;
    // Folder entries go out with size 0 and the directory flag, which wins over dedupe; other
    // entries carry their data length.
    f.FileSize = files[i].folder ? 0 : static_cast<int64_t>(files[i].data.size());
    f.FolderID = 1;
    f.Flags = files[i].folder ? FileFlagDirectory : files[i].dedupe ? FileFlagDeduplicated : 0;
    f.SequenceNr = sequence;
    f.LastModified = 46000.5;
    f.CreationDate = 46000.25;
    SendStringPacket(cmdBackupFile, f.GetStringValue());
  }
}

// The stream is cut into slices of at most 32768 bytes, and the MD5 takes the same slices, so
// 70000 bytes go as 32768, 32768 and 4464. Empty data writes nothing and still flushes and sends
// the digest of no bytes.
void TScriptedClient::SendFileStream(int32_t itemID, const std::vector<uint8_t>& data) {
  SendIntPacket(cmdFileStream, itemID);
  StreamBeginWrite(0, Encrypt);
  TMD5 md5;
  for (size_t pos = 0; pos < data.size(); pos += 32768) {
    const size_t n = std::min<size_t>(32768, data.size() - pos);
    StreamWrite(data.data() + pos, n);
    md5.Add(data.data() + pos, n);
  }
  // The flush comes before cmdFileMD5 so that the digest packet follows the last of the data.
  StreamFlush();
  const auto digest = md5.GetDigest();
  SendPacket(cmdFileMD5, digest.data(), 16);
}

void TScriptedClient::SendDedupeFile(int32_t itemID, const std::vector<uint8_t>& data,
                                     const TDedupeOptions& options) {
  SendIntPacket(cmdDedupeFile, itemID);
  // Rounds up: data of 2.5 chunks makes 3 chunks. Empty data makes 0, so no batch is sent and only
  // the end marker, the size and the digest follow.
  const size_t chunks = (data.size() + kChunkSize - 1) / kChunkSize;
  TMD5 fileMD5;
  // The whole-file digest covers the unpadded data, unlike the per-chunk digests below.
  fileMD5.Add(data.data(), data.size());
  TLZRWCompressor compressor;
  bool firstBatch = true, firstChunk = true;
  for (size_t start = 0; start < chunks; start += kChunkBatchSize) {
    // An abort can happen only from the second batch on: blkAbort is sent, then a non-fatal
    // ecAborted exception is thrown.
    if (!firstBatch && options.abortAfterFirstBatch) {
      SendIntPacket(blkAbort, 0);
      throw EKelvaraClientServerException(ecAborted, false, "An operation was aborted by the user.");
    }
    const size_t count = std::min<size_t>(kChunkBatchSize, chunks - start);
    // Each chunk is a full kChunkSize copy padded with zeros, and its CRC32 and MD5 are taken over
    // the padded bytes.
    std::vector<std::vector<uint8_t>> batch(count, std::vector<uint8_t>(kChunkSize, 0));
    TKelvaraClientServerChunkBatchBlock block;
    block.Count = static_cast<uint32_t>(count);
    for (size_t j = 0; j < count; ++j) {
      const size_t pos = (start + j) * kChunkSize;
      std::memcpy(batch[j].data(), data.data() + pos, std::min<size_t>(kChunkSize, data.size() - pos));
      block.CRC32[j] = ChunkCRC32(batch[j].data());
      TMD5 m;
      m.Add(batch[j].data(), kChunkSize);
      block.MD5[j] = m.GetDigest();
    }
    // Only the announced Count of the first batch changes; the digests and the loops below still
    // use the real count.
    if (firstBatch && options.countOverride >= 0)
      block.Count = static_cast<uint32_t>(options.countOverride);
    ByteWriter w;
    block.Encode(w);
    SendPacket(cmdChunkBatch, w.Data().data(), static_cast<uint32_t>(w.Size()));
    uint8_t reply[TKelvaraClientServerChunkBatchBlock::kSize] = {};
    uint16_t code = 0;
    uint32_t length = 0;
    ReceivePacket(code, length, sizeof reply, reply);
    ExpectCode(code, rplChunkNeeds);
    // The reply marks, for each chunk of the batch, whether the server wants its data; only those
    // chunks are sent, in batch order.
    const auto needs = TKelvaraClientServerChunkBatchBlock::Decode(reply, length);
    int requested = 0;
    for (size_t j = 0; j < count; ++j) {
      if (!needs.Needed[j]) continue;
      ++requested;
      std::vector<uint8_t> plain = batch[j];
      // The bit flip is made on a copy after the digests were taken, so the bytes sent no longer
      // match them.
      if (firstChunk && options.corruptFirstChunk) plain[5] ^= 0x01;
      // Leaves room beyond kChunkSize for the compressor's output; when Compress fails, the plain
      // chunk goes out with Compressed left at its default.
      std::vector<uint8_t> out(kChunkSize + 6);
      uint32_t outLength = 0;
      TKelvaraClientServerChunkDataBlock head;
      head.ChunkIndex = static_cast<uint32_t>(j);
      if (options.compress && compressor.Compress(plain.data(), out.data(), outLength, kChunkSize)) {
        out.resize(outLength);
        head.Compressed = 1;
      } else {
        out = plain;
      }
      // Replaces the data with lengthOverride filler bytes sent as uncompressed; DataLength below
      // follows out.size(), so the header still matches what is sent.
      if (firstChunk && options.lengthOverride >= 0) {
        out.assign(static_cast<size_t>(options.lengthOverride), 0x41);
        head.Compressed = 0;
      }
      if (firstChunk && options.indexOverride >= 0)
        head.ChunkIndex = static_cast<uint32_t>(options.indexOverride);
      head.DataLength = static_cast<uint32_t>(out.size());
      // Cleared on the first chunk actually sent, so the overrides hit the first needed chunk,
      // which need not be chunk 0 of the file.
      firstChunk = false;
      ByteWriter hw;
      head.Encode(hw);
      SendPacket(cmdChunkData, hw.Data().data(), static_cast<uint32_t>(hw.Size()));
      // Chunk data travel as raw bytes after the header packet, in pieces of at most
      // kBlockPieceSize, each encrypted in place when the link is encrypted.
      for (size_t pos = 0; pos < out.size(); pos += kBlockPieceSize) {
        const size_t n = std::min<size_t>(kBlockPieceSize, out.size() - pos);
        std::vector<uint8_t> piece(out.begin() + static_cast<ptrdiff_t>(pos),
                                   out.begin() + static_cast<ptrdiff_t>(pos + n));
        if (Encrypt) LinkCrypt(piece.data(), piece.data(), n);
        SendRawData(piece.data(), n);
      }
    }
    if (options.needCounts) options.needCounts->push_back(requested);
    firstBatch = false;
  }
  // After the last batch come the end marker, the full unpadded size as 8 bytes, and the
  // whole-file digest.
  SendIntPacket(cmdEndOfChunks, 0);
  ByteWriter size;
  size.U64(data.size());
  SendPacket(cmdFileSize, size.Data().data(), 8);
  const auto digest = fileMD5.GetDigest();
  SendPacket(cmdFileMD5, digest.data(), 16);
}

int32_t TScriptedClient::EndBackup() {
  SendIntPacket(cmdEndOfFiles, 0);
  uint16_t code = 0;
  int32_t value = 0;
  // Any other int replies that come before rplFilesReceived are read and dropped.
  do {
    ReceiveIntPacket(code, value);
  } while (code != rplFilesReceived);
  ReceiveIntPacket(code, value);
  ExpectCode(code, rplBackupRegistered);
  // As in GetArchiveType, only the low byte is returned.
  return value & 0xFF;
}

int32_t TScriptedClient::Backup(const std::string& job, bool dedupe,
                                const std::vector<TUploadFile>& files,
                                const TDedupeOptions& options,
                                const std::function<void()>& beforeEnd) {
  bool found = false;
  TKelvaraArchiveID id = FindBackupID(job, found);
  // A known series continues after its last sequence, so last 4 gives 5; a new series starts at 1.
  id.Sequence = found ? GetLastSequence(id) + 1 : 1;
  return BackupInto(id, job, dedupe, files, options, beforeEnd);
}

int32_t TScriptedClient::BackupInto(const TKelvaraArchiveID& id, const std::string& job,
                                    bool dedupe, const std::vector<TUploadFile>& files,
                                    const TDedupeOptions& options,
                                    const std::function<void()>& beforeEnd) {
  BeginBackup(id, dedupe, job);
  SendContents(files, id.Sequence);
  for (size_t i = 0; i < files.size(); ++i) {
    const int32_t itemID = static_cast<int32_t>(i + 1);
    // itemID matches the ItemID SendContents gave this entry; a skipped file sends only
    // cmdSkipFile.
    if (files[i].skip)
      SendIntPacket(cmdSkipFile, itemID);
    else if (files[i].dedupe)
      SendDedupeFile(itemID, files[i].data, options);
    else
      SendFileStream(itemID, files[i].data);
    // OnDataSent runs after every file, skipped ones included; beforeEnd runs once, before
    // cmdEndOfFiles.
    if (OnDataSent) OnDataSent();
  }
  if (beforeEnd) beforeEnd();
  return EndBackup();
}

}  // namespace kelvara::test
