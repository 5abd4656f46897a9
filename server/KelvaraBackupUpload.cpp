#include "server/KelvaraBackupUpload.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "code/FileUtils.h"
#include "code/KelvaraCS.h"
#include "code/KelvaraErrors.h"
#include "code/KelvaraPacketCodes.h"
#include "code/KelvaraStorage.h"
#include "code/KelvaraUtil.h"
#include "code/threadsockets.h"
#include "server/ArchiveIdentity.h"
#include "server/KelvaraDatabase.h"
#include "server/KelvaraMasterServerClientThread.h"

namespace kelvara {

// ---- wire records ---------------------------------------------------------------------------

namespace {

// The payload as the dispatcher holds it: zero-filled behind what was received.
std::vector<uint8_t> Padded(const uint8_t* payload, size_t length, size_t size) {
  std::vector<uint8_t> buf(size, 0);
  if (payload) std::memcpy(buf.data(), payload, std::min(length, size));
  return buf;
}

}  // namespace

void TKelvaraClientServerBackupStartBlock::Encode(ByteWriter& w) const {
  WriteArchiveID(w, ArchiveID);
  w.U8(Dedupe);
  w.FixedString(JobName.substr(0, kJobNameSize - 1), kJobNameSize);
}

TKelvaraClientServerBackupStartBlock TKelvaraClientServerBackupStartBlock::Decode(
    const uint8_t* payload, size_t length) {
  const auto buf = Padded(payload, length, kSize);
  ByteReader r(buf.data(), buf.size());
  TKelvaraClientServerBackupStartBlock b;
  b.ArchiveID = ReadArchiveID(r);
  b.Dedupe = r.U8();
  b.JobName = r.FixedString(kJobNameSize);
  return b;
}

void TKelvaraClientServerSequenceQueryBlock::Encode(ByteWriter& w) const {
  WriteArchiveID(w, ArchiveID);
  w.U32(Days);
}

TKelvaraClientServerSequenceQueryBlock TKelvaraClientServerSequenceQueryBlock::Decode(
    const uint8_t* payload, size_t length) {
  const auto buf = Padded(payload, length, kSize);
  ByteReader r(buf.data(), buf.size());
  TKelvaraClientServerSequenceQueryBlock b;
  b.ArchiveID = ReadArchiveID(r);
  b.Days = r.U32();
  return b;
}

void TKelvaraClientServerChunkBatchBlock::Encode(ByteWriter& w) const {
  w.U32(Count);
  for (uint32_t c : CRC32) w.U32(c);
  for (const auto& m : MD5) w.Bytes(m.data(), m.size());
  w.Bytes(Needed.data(), Needed.size());
}

TKelvaraClientServerChunkBatchBlock TKelvaraClientServerChunkBatchBlock::Decode(
    const uint8_t* payload, size_t length) {
  const auto buf = Padded(payload, length, kSize);
  ByteReader r(buf.data(), buf.size());
  TKelvaraClientServerChunkBatchBlock b;
  b.Count = r.U32();
  for (auto& c : b.CRC32) c = r.U32();
  for (auto& m : b.MD5) m = r.Array<16>();
  r.Bytes(b.Needed.data(), b.Needed.size());
  return b;
}

void TKelvaraClientServerChunkDataBlock::Encode(ByteWriter& w) const {
  w.U32(ChunkIndex);
  w.U32(DataLength);
  w.U8(Compressed);
}

TKelvaraClientServerChunkDataBlock TKelvaraClientServerChunkDataBlock::Decode(
    const uint8_t* payload, size_t length) {
  const auto buf = Padded(payload, length, kSize);
  ByteReader r(buf.data(), buf.size());
  TKelvaraClientServerChunkDataBlock b;
  b.ChunkIndex = r.U32();
  b.DataLength = r.U32();
  b.Compressed = r.U8();
  return b;
}

// ---- queries --------------------------------------------------------------------------------

namespace {

void SendArchiveID(TKelvaraNetworkThread& net, uint16_t code, const TKelvaraArchiveID& id) {
  ByteWriter w(kArchiveIDSize);
  WriteArchiveID(w, id);
  net.SendPacket(code, w.Data().data(), static_cast<uint32_t>(w.Size()));
}

TKelvaraArchiveID ArchiveIDOf(const uint8_t* payload, size_t length) {
  const auto buf = Padded(payload, length, kArchiveIDSize);
  ByteReader r(buf.data(), buf.size());
  return ReadArchiveID(r);
}

[[noreturn]] void ProtocolViolation(const std::string& what) {
  throw EKelvaraClientServerException(ecInvalidPacket, true, what);
}

}  // namespace

void TKelvaraBackupReceiver::HandleFindBackupID(const std::string& jobName) {
  TKelvaraArchiveID id;
  if (s_.Storage->GetBackupIDByName(s_.UserName, jobName, id)) {
    id.Sequence = 0;
    SendArchiveID(*s_.Net, rplBackupIDFound, id);
  } else {
    SendArchiveID(*s_.Net, rplBackupIDNew, s_.Storage->NewArchiveID());
  }
}

void TKelvaraBackupReceiver::HandleNewBackupID() {
  SendArchiveID(*s_.Net, rplBackupIDNew, s_.Storage->NewArchiveID());
}

void TKelvaraBackupReceiver::HandleBackupType(const uint8_t* payload, size_t length) {
  const TKelvaraArchiveID id = ArchiveIDOf(payload, length);
  int32_t type = 0;
  // A series is answered only to the account that has archives in it.
  if (s_.Storage->GetBackupIDRowAndType(id, type) < 0 ||
      s_.Storage->GetLastSequence(s_.UserName, id) <= 0) {
    s_.Net->SendIntPacket(rplArchiveNotFound, 0);
    return;
  }
  s_.Net->SendIntPacket(rplArchiveType, type == kArchiveTypeDedupe ? 1 : 0);
}

void TKelvaraBackupReceiver::HandleLastSequence(const uint8_t* payload, size_t length) {
  const TKelvaraArchiveID id = ArchiveIDOf(payload, length);
  s_.Net->SendIntPacket(rplSequence, s_.Storage->GetLastSequence(s_.UserName, id));
}

void TKelvaraBackupReceiver::HandleSequenceBefore(const uint8_t* payload, size_t length,
                                                  TDateTime now) {
  const auto q = TKelvaraClientServerSequenceQueryBlock::Decode(payload, length);
  s_.Net->SendIntPacket(rplSequence, s_.Storage->GetSequenceBefore(
                                         s_.UserName, q.ArchiveID, now - double(q.Days)));
}

bool IsDiskSpaceLow(const std::filesystem::path& storageFolder, uint64_t minFree) {
  std::error_code ec;
  if (!std::filesystem::is_directory(storageFolder, ec)) return false;
  const std::filesystem::space_info space = std::filesystem::space(storageFolder, ec);
  if (ec || space.available == static_cast<std::uintmax_t>(-1)) return false;
  return space.available < minFree;
}

// ---- file names -----------------------------------------------------------------------------

std::string TKelvaraBackupReceiver::JobFileName(const std::string& jobName) {
  std::string name;
  name.reserve(jobName.size());
  for (size_t i = 0; i < jobName.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(jobName[i]);
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) {
      name += '_';
    } else if (c == '.' && i + 1 < jobName.size() && jobName[i + 1] == '.') {
      name += "__";
      ++i;
    } else {
      name += static_cast<char>(c);
    }
  }
  // Room for " YYYYMMDD_9999.kvb" within the 255 bytes of a name; cut on a UTF-8 boundary.
  constexpr size_t kMaxJobPart = 200;
  if (name.size() > kMaxJobPart) {
    size_t cut = kMaxJobPart;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  if (name.empty() || name == ".") name = "_";
  return name;
}

std::filesystem::path TKelvaraBackupReceiver::NewArchiveFileName(
    const std::filesystem::path& userFolder, const std::string& jobName, TDateTime created,
    int32_t firstCounter) {
  const DateTimeParts date = DecodeDateTime(created);
  const int y = date.year, m = date.month, d = date.day;
  const std::string base = JobFileName(jobName);
  for (int32_t i = firstCounter; i <= 9999; ++i) {
    char suffix[40];
    if (i == 0)
      std::snprintf(suffix, sizeof suffix, " %.4d%.2d%.2d.kvb", y, m, d);
    else
      std::snprintf(suffix, sizeof suffix, " %.4d%.2d%.2d_%d.kvb", y, m, d, i);
    std::filesystem::path candidate = userFolder / (base + suffix);
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(candidate, ec))) return candidate;
  }
  return {};
}

// ---- the upload -----------------------------------------------------------------------------

namespace {

std::filesystem::path TemporaryArchiveName(const std::filesystem::path& userFolder) {
  uint32_t r = 0;
  if (::getrandom(&r, sizeof r, 0) != sizeof r) r = static_cast<uint32_t>(::getpid());
  char name[32];
  std::snprintf(name, sizeof name, "~%.7X.tmp", r % 0xFFFFFFFu);
  return userFolder / name;
}

// Everything one upload holds, released in one place whatever happened.
struct TUploadState {
  TKelvaraArchiveHeader Header;
  std::filesystem::path TempName;
  std::filesystem::path FinalName;
  std::unique_ptr<TKelvaraLocalStorageInterface> Archive;
  TKelvaraFilesAndFolders Contents;
  std::vector<TKelvaraArchiveOffsetDescriptor> Offsets;
  std::set<int32_t> Received;
  std::vector<std::string> Skipped;
  std::set<int32_t> SkippedIDs;
  int32_t SentFiles = 0;
  std::unique_ptr<TKelvaraChunkUpload> Chunks;
  bool Dedupe = false;  // the request's type, whether or not its chunk store could be opened
  // The first failure of the storage (with the system's reason): from then on nothing more is
  // kept, and what the client still sends is read and dropped until the server can say so.
  std::string Failure;
};

// A failure of the storage itself (a full or failing disk, a database that cannot write), as
// opposed to a peer that breaks the protocol, a lost connection or a failed internal check.
bool IsStorageFailure(const std::exception& failure) {
  return dynamic_cast<const EKelvaraClientServerException*>(&failure) == nullptr &&
         dynamic_cast<const EThreadSocketException*>(&failure) == nullptr &&
         dynamic_cast<const EAssertionFailed*>(&failure) == nullptr;
}

// Runs a step that keeps data unless the storage has failed already; a storage failure is
// noted and the upload goes on reading. Everything else passes.
template <typename Fn>
void KeepOrNote(TUploadState& st, Fn&& fn) {
  if (!st.Failure.empty()) return;
  try {
    fn();
  } catch (const std::exception& failure) {
    if (!IsStorageFailure(failure)) throw;
    st.Failure = failure.what();
    if (st.Failure.empty()) st.Failure = "The backup could not be stored.";
  }
}

// Ends an upload that the storage could not keep, once the client knows: not fatal, so the
// session takes the next command; the text goes to the failed event.
[[noreturn]] void RaiseStorageFailure(const TUploadState& st) {
  throw EKelvaraClientServerException(ecGeneral, false, st.Failure);
}

// Runs a step of the chunk store; data that the store refuses is the client's fault.
template <typename Fn>
void ChunkStep(Fn&& fn) {
  try {
    fn();
  } catch (const EKelvaraException& e) {
    if (e.Code() != kErrCorruptArchive) throw;
    ProtocolViolation(e.what());
  }
}

[[noreturn]] void RaiseAborted() {
  throw EKelvaraClientServerException(ecAborted, false,
                                      "Backup has been aborted by the remote client.");
}

// cmdAbortBackup carries no reason. A client that could read none of the files this run was
// to send names each of them with cmdSkipFile before it aborts, and so does one whose run found
// no file at all, only folders it could not read: it names those. A user's abort leaves a file
// of the run unnamed, or comes in the middle of one. Such a run is recorded as the client ends
// it, not as an abort.
bool NoFileCouldBeRead(const TUploadState& st) {
  if (st.SentFiles != 0) return false;
  int32_t files = 0, toSend = 0;
  for (int32_t i = 0; i < st.Contents.Files.Count(); ++i) {
    const TKelvaraArchiveFileDescriptor* f = st.Contents.Files.GetItem(i);
    if (!f->IsFile()) continue;
    ++files;
    if (f->SequenceNr != st.Header.ArchiveID.Sequence) continue;
    if (st.SkippedIDs.count(f->ItemID) == 0) return false;
    ++toSend;
  }
  return toSend > 0 || (files == 0 && !st.SkippedIDs.empty());
}

[[noreturn]] void RaiseAbortedByClient(const TUploadState& st) {
  if (NoFileCouldBeRead(st))
    throw EKelvaraClientServerException(ecAborted, false,
                                        "Could not access any files for this backup job.");
  RaiseAborted();
}

uint32_t ReceiveCount(TKelvaraNetworkThread& net, uint16_t expected) {
  uint16_t code = 0;
  int32_t value = 0;
  net.ReceiveIntPacket(code, value);
  if (code != expected) net.RaiseInvalidCommand();
  return static_cast<uint32_t>(value);
}

// Reads exactly `size` raw bytes.
void ReceiveRaw(TKelvaraNetworkThread& net, uint8_t* buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    int count = 0;
    net.ReceiveRawData(buffer + done, size - done, count);
    if (count <= 0) throw EThreadSocketException(3);
    done += static_cast<size_t>(count);
  }
}

TKelvaraArchiveFileDescriptor* FileForData(TKelvaraNetworkThread& net, TUploadState& st,
                                           int32_t itemID) {
  TKelvaraArchiveFileDescriptor* file = st.Contents.Files.FindByID(itemID);
  // Data for a file the archive does not list, or twice for one file, would give the archive
  // offset records that no reader can place.
  if (file == nullptr || !st.Received.insert(itemID).second) net.RaiseInvalidCommand();
  return file;
}

void ReceiveFile(TKelvaraUploadSession& s, TUploadState& st, int32_t itemID) {
  TKelvaraNetworkThread& net = *s.Net;
  FileForData(net, st, itemID);
  TKelvaraArchiveOffsetDescriptor offset;
  offset.ItemID = itemID;
  if (st.Failure.empty()) offset.ArcOffset = st.Archive->GetPosition();
  for (;;) {
    if (s.MoreThanFourClients && s.MoreThanFourClients()) std::this_thread::yield();
    const uint8_t* block = nullptr;
    bool ended = false;
    uint32_t length = 0;
    try {
      net.StreamReceiveBlock(s.Encrypt, block, ended, length, false);
    } catch (const EKelvaraPeerAborted&) {
      // The client's abort in place of the file's next block: the same abort as between files.
      RaiseAborted();
    }
    if (ended) break;
    // Written before it is answered: a block the storage refuses is the one the client hears
    // of, as blkAbort in place of its acknowledgement, which ends its upload.
    KeepOrNote(st, [&] { st.Archive->Write(block, length); });
    net.StreamAnswerBlock(st.Failure.empty());
    if (!st.Failure.empty()) RaiseStorageFailure(st);
    offset.CompressedSize += length;
  }
  uint8_t md5[16] = {};
  uint16_t code = 0;
  uint32_t length = 0;
  net.ReceivePacket(code, length, sizeof md5, md5);
  if (code != cmdFileMD5) net.RaiseInvalidCommand();
  std::memcpy(offset.FileMD5.data(), md5, 16);
  offset.StreamSize = offset.CompressedSize;
  st.Offsets.push_back(offset);
}

void ReceiveDedupeFile(TKelvaraUploadSession& s, TUploadState& st, int32_t itemID) {
  TKelvaraNetworkThread& net = *s.Net;
  TKelvaraArchiveFileDescriptor* file = FileForData(net, st, itemID);
  TKelvaraArchiveOffsetDescriptor offset;
  offset.ItemID = itemID;
  if (st.Failure.empty()) offset.ArcOffset = st.Archive->GetPosition();
  uint64_t chunksWritten = 0;
  std::vector<uint8_t> dropped;  // chunks read after the storage failed
  for (;;) {
    std::array<uint8_t, TKelvaraClientServerChunkBatchBlock::kSize> raw{};
    uint16_t code = 0;
    uint32_t length = 0;
    net.ReceivePacket(code, length, static_cast<uint32_t>(raw.size()), raw.data());
    if (code == cmdEndOfChunks) {
      uint8_t size[8] = {};
      net.ReceivePacket(code, length, sizeof size, size);
      if (code != cmdFileSize) net.RaiseInvalidCommand();
      ByteReader r(size, sizeof size);
      const uint64_t streamSize = r.U64();
      // The references must cover the announced size: a reader restores exactly that many
      // bytes from them.
      if (streamSize > chunksWritten * kChunkSize ||
          (streamSize + kChunkSize - 1) / kChunkSize != chunksWritten)
        ProtocolViolation("The size of a deduplicated file does not match its chunks.");
      offset.StreamSize = static_cast<int64_t>(streamSize);
      uint8_t md5[16] = {};
      net.ReceivePacket(code, length, sizeof md5, md5);
      if (code != cmdFileMD5) net.RaiseInvalidCommand();
      std::memcpy(offset.FileMD5.data(), md5, 16);
      break;
    }
    if (code == blkAbort) RaiseAborted();
    if (code != cmdChunkBatch) net.RaiseInvalidCommand();
    auto batch = TKelvaraClientServerChunkBatchBlock::Decode(raw.data(), length);
    if (length != TKelvaraClientServerChunkBatchBlock::kSize || batch.Count < 1 ||
        batch.Count > kChunkBatchSize)
      ProtocolViolation("Invalid chunk batch.");
    // A chunk of an earlier batch that failed its check ends the upload here; one that could
    // not be written is noted, and from then on no chunk is asked for: the client's digests
    // still come (its upload cannot be stopped here, where it waits for this answer), its data
    // no longer.
    KeepOrNote(st, [&] {
      ChunkStep([&] { st.Chunks->CheckWrites(); });
      batch.Needed = st.Chunks->LookUp(batch.Count, batch.CRC32, batch.MD5);
    });
    if (!st.Failure.empty()) batch.Needed.fill(0);
    uint32_t needed = 0;
    for (uint32_t j = 0; j < batch.Count; ++j) needed += batch.Needed[j];
    {
      ByteWriter w(TKelvaraClientServerChunkBatchBlock::kSize);
      batch.Encode(w);
      net.SendPacketAndRawData(rplChunkNeeds, w.Data().data(), static_cast<uint32_t>(w.Size()));
    }
    std::array<bool, kChunkBatchSize> got{};
    for (uint32_t k = 0; k < needed; ++k) {
      uint8_t head[TKelvaraClientServerChunkDataBlock::kSize] = {};
      net.ReceivePacket(code, length, sizeof head, head);
      if (code == blkAbort) RaiseAborted();
      if (code != cmdChunkData) net.RaiseInvalidCommand();
      const auto data = TKelvaraClientServerChunkDataBlock::Decode(head, length);
      if (length != sizeof head || data.ChunkIndex >= batch.Count ||
          batch.Needed[data.ChunkIndex] == 0 || got[data.ChunkIndex] ||
          data.DataLength > kChunkSize || data.DataLength == 0 || data.Compressed > 1)
        ProtocolViolation("Invalid chunk data block.");
      if (!data.Compressed && data.DataLength != kChunkSize)
        ProtocolViolation("A chunk must hold 16384 bytes.");
      got[data.ChunkIndex] = true;
      if (!st.Failure.empty()) {
        // Dropped, but read whole, and through the link's key stream, which runs on.
        dropped.resize(data.DataLength);
        ReceiveRaw(net, dropped.data(), data.DataLength);
        if (s.Encrypt) net.LinkCrypt(dropped.data(), dropped.data(), data.DataLength);
        continue;
      }
      // The chunk in one piece into a buffer of the store, which checks and writes it on its
      // own threads while the next one arrives.
      std::vector<uint8_t> buffer = st.Chunks->TakeBuffer();
      ReceiveRaw(net, buffer.data(), data.DataLength);
      if (s.Encrypt) net.LinkCrypt(buffer.data(), buffer.data(), data.DataLength);
      if (s.MoreThanFourClients && s.MoreThanFourClients()) std::this_thread::yield();
      KeepOrNote(st, [&] {
        ChunkStep([&] {
          st.Chunks->Queue(data.ChunkIndex, std::move(buffer), data.DataLength,
                           data.Compressed != 0);
        });
      });
    }
    KeepOrNote(st, [&] {
      const std::vector<TChunkReference> refs = st.Chunks->References();
      std::vector<uint8_t> bytes(refs.size() * TChunkReference::kSize);
      for (size_t j = 0; j < refs.size(); ++j)
        refs[j].Write(bytes.data() + j * TChunkReference::kSize);
      st.Archive->Write(bytes.data(), bytes.size());
    });
    offset.CompressedSize += static_cast<int64_t>(batch.Count * TChunkReference::kSize);
    chunksWritten += batch.Count;
  }
  (void)file;
  st.Offsets.push_back(offset);
}

void ReceiveContents(TKelvaraUploadSession& s, TUploadState& st) {
  TKelvaraNetworkThread& net = *s.Net;
  const uint32_t folders = ReceiveCount(net, cmdFolderCount);
  if (folders < 1 || folders > static_cast<uint32_t>(INT32_MAX))
    ProtocolViolation("Invalid folder count.");
  for (uint32_t i = 0; i < folders; ++i) {
    uint16_t code = 0;
    std::string text;
    net.ReceiveStringPacket(code, text);
    if (code != cmdBackupFolder) net.RaiseInvalidCommand();
    auto* folder = st.Contents.Folders.Add(std::make_unique<TKelvaraArchiveFolderDescriptor>());
    folder->SetStringValue(text);
    if (Utf8ToUtf16(folder->Path).size() > static_cast<size_t>(kArchiveMaxTextLength))
      ProtocolViolation("A folder path is longer than an archive record holds.");
  }
  const uint32_t files = ReceiveCount(net, cmdFileCount);
  if (files > static_cast<uint32_t>(INT32_MAX)) ProtocolViolation("Invalid file count.");
  for (uint32_t i = 0; i < files; ++i) {
    uint16_t code = 0;
    std::string text;
    net.ReceiveStringPacket(code, text);
    if (code != cmdBackupFile) net.RaiseInvalidCommand();
    auto* file = st.Contents.Files.Add(std::make_unique<TKelvaraArchiveFileDescriptor>());
    file->SetStringValue(text);
    // The record cannot hold a longer name; cutting it would restore the file under another
    // name than the client sent.
    if (Utf8ToUtf16(file->FileName).size() > static_cast<size_t>(kArchiveMaxTextLength))
      ProtocolViolation("A file name is longer than an archive record holds.");
    file->SetAbsolutePath(st.Contents.AbsolutePath(*file));
  }
}

void WriteArchiveHead(TUploadState& st) {
  st.Archive = std::make_unique<TKelvaraLocalStorageInterface>();
  st.Archive->CreateNew(st.TempName.string());
  st.Header.WriteToStorage(*st.Archive);
  TKelvaraArchiveContentDescriptor content;
  content.FolderCount = st.Contents.Folders.Count();
  content.FileCount = st.Contents.Files.Count();
  content.WriteToStorage(*st.Archive);
  for (int32_t i = 0; i < st.Contents.Folders.Count(); ++i)
    st.Contents.Folders.GetItem(i)->WriteToStorage(*st.Archive);
  for (int32_t i = 0; i < st.Contents.Files.Count(); ++i)
    st.Contents.Files.GetItem(i)->WriteToStorage(*st.Archive);
}

void ReceiveFiles(TKelvaraUploadSession& s, TUploadState& st) {
  TKelvaraNetworkThread& net = *s.Net;
  for (;;) {
    uint16_t code = 0;
    int32_t value = 0;
    net.ReceiveIntPacket(code, value);
    switch (code) {
      case cmdEndOfFiles:
        return;
      case cmdAbortBackup:
        RaiseAbortedByClient(st);
      case cmdSkipFile:
        if (const auto* file = st.Contents.Files.FindByID(value)) {
          st.SkippedIDs.insert(value);
          auto copy = file->Clone();
          copy->FileName = file->GetAbsolutePath();
          st.Skipped.push_back(copy->GetStringValue());
        }
        break;
      case cmdFileStream:
        ReceiveFile(s, st, value);
        ++st.SentFiles;
        break;
      case cmdDedupeFile:
        if (!st.Dedupe) net.RaiseInvalidCommand();
        ReceiveDedupeFile(s, st, value);
        ++st.SentFiles;
        break;
      case cmdBandwidthQuery:
        if (s.SendBandwidthShare) s.SendBandwidthShare();
        break;
      default:
        net.RaiseInvalidCommand();
    }
  }
}

void WriteArchiveTail(TUploadState& st) {
  for (const auto& offset : st.Offsets) offset.WriteToStorage(*st.Archive);
  TKelvaraArchiveEndOfArchiveBlock end;
  end.OffsetCount = static_cast<int32_t>(st.Offsets.size());
  end.WriteToStorage(*st.Archive);
}

void CloseArchiveFile(TUploadState& st) {
  st.Archive->Flush();
  st.Archive->Close();
}

// The note that makes a registration recoverable: the archive file that is about to appear
// under its final name and, once known, its catalogue row. Written durably before the step it
// announces, removed once the catalogue has committed.
void WriteIntent(const std::filesystem::path& userFolder, const std::string& fileName,
                 int64_t row) {
  WriteArchiveNote(userFolder / TKelvaraBackupReceiver::kRegistrationIntentName, fileName, row);
  SyncFolder(userFolder);
}

// A note that stays names an archive that is now registered: harmless to the next recovery,
// but worth a line, since the folder refused a removal.
void RemoveIntent(const std::filesystem::path& userFolder) {
  const std::filesystem::path note = userFolder / TKelvaraBackupReceiver::kRegistrationIntentName;
  std::error_code ec;
  std::filesystem::remove(note, ec);
  if (ec)
    ServerDiagnostic("the registration note " + note.string() + " could not be removed: " +
                     ec.message());
}

void PlaceArchive(TUploadState& st, const std::filesystem::path& userFolder,
                  const std::string& jobName) {
  for (int32_t counter = 0;;) {
    std::filesystem::path name = TKelvaraBackupReceiver::NewArchiveFileName(
        userFolder, jobName, st.Header.CreationDate, counter);
    if (name.empty())
      throw EKelvaraException(kErrWrite, "No free archive file name for \"" + jobName + "\".");
    // With or without a trailing separator, the archive must land in the folder itself.
    KELVARA_ASSERT(name.parent_path() == (userFolder / "").parent_path());
    WriteIntent(userFolder, name.filename().string(), -1);
    if (RenameNoReplace(st.TempName, name)) {
      st.FinalName = name;
      SyncFolder(userFolder);
      return;
    }
    // Taken between the test and the rename: go on with the next number.
    const std::string stem = name.stem().string();
    const size_t cut = stem.rfind('_');
    counter = (cut != std::string::npos && stem.size() > 9 && cut > stem.size() - 6)
                  ? std::atoi(stem.c_str() + cut + 1) + 1
                  : 1;
  }
}

// While the store is unverified, an archive whose deduplicated files keep their chunks in an
// earlier archive of the series (the unchanged files of an incremental run) is registered only
// where those chunks' pages still hold them: its restore would lack them otherwise. Empty when
// they do, else why not.
std::string InheritedChunksProblem(TUploadState& st, TKelvaraStorageDatabase& db,
                                   const std::string& user,
                                   const std::filesystem::path& userFolder) {
  if (!st.Chunks || st.Chunks->Check().Verified) return {};
  const TChunkStoreCheck& check = st.Chunks->Check();
  TKelvaraLocalStorageInterface reader;
  int32_t openSequence = -1;
  std::string openName;
  std::set<int32_t> heldByAnother;
  std::vector<uint8_t> buffer(512 * 1024);
  for (int32_t i = 0; i < st.Contents.Files.Count(); ++i) {
    const TKelvaraArchiveFileDescriptor* f = st.Contents.Files.GetItem(i);
    const int32_t seq = f->SequenceNr;
    if ((f->Flags & FileFlagDeduplicated) == 0 || seq == 0 || seq == st.Header.ArchiveID.Sequence)
      continue;
    if (heldByAnother.count(seq)) continue;
    if (seq != openSequence) {
      TKelvaraArchiveID id = st.Header.ArchiveID;
      id.Sequence = seq;
      TKelvaraArchiveDescriptor held;
      // A missing archive is the registration's own refusal.
      if (!db.GetArchive(user, id, held)) continue;
      reader.Close();
      openSequence = -1;
      try {
        reader.OpenForRead((userFolder / held.FileName).string(), 0);
        // A file that holds another archive is not read: the registration sets its files
        // apart.
        const std::optional<TArchiveIdentity> found = ReadArchiveIdentity(reader);
        if (found && !SameArchive(*found, IdentityOfRow(held))) {
          heldByAnother.insert(seq);
          continue;
        }
      } catch (const EKelvaraException&) {
        continue;
      }
      openSequence = seq;
      openName = held.FileName;
    }
    const std::string problem =
        ReferencesProblem(reader, f->ArcOffset, f->CompressedSize, db.Index(),
                          st.Chunks->Storage(), check.Pages, check.EndPage, buffer);
    if (!problem.empty())
      return "\"" + f->FileName + "\" keeps its data in archive \"" + openName + "\", but " +
             problem + "; a full backup stores it anew";
  }
  return {};
}

// The line for the monthly log on files that an archive took over from an earlier one, whose
// data are gone since the client read the base contents.
std::string UnavailableFilesNote(const std::string& user, const std::string& archive,
                                 const std::vector<std::string>& files) {
  std::string names;
  constexpr size_t kNamed = 3;
  for (size_t i = 0; i < files.size() && i < kNamed; ++i)
    names += (i ? ", \"" : "\"") + files[i] + "\"";
  if (files.size() > kNamed) names += " and " + std::to_string(files.size() - kNamed) + " more";
  return "Account \"" + user + "\": archive \"" + archive + "\" was registered with " +
         std::to_string(files.size()) + (files.size() == 1 ? " file" : " files") +
         " unavailable, taken over from an earlier archive whose data are gone (" + names +
         "): their chunks were dropped from the chunk store, or the earlier archive's file "
         "holds another archive; the next backup sends them again.";
}

bool IsUploadTempName(const std::string& name) {
  if (name.size() != 12 || name[0] != '~' || name.compare(8, 4, ".tmp") != 0) return false;
  for (size_t i = 1; i < 8; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

}  // namespace

void TKelvaraBackupReceiver::RecoverInterruptedUpload(
    TKelvaraStorageDatabase& db, const std::filesystem::path& userFolder,
    const std::string& userName, const std::function<void(const std::string&)>& report) {
  std::error_code ec;
  const std::string account = "Account \"" + userName + "\": ";
  // Temporary archives of uploads that never reached their rename, and half-written notes.
  const std::string notePrefix = std::string(".") + kRegistrationIntentName + ".";
  for (const auto& entry : std::filesystem::directory_iterator(userFolder, ec)) {
    const std::string name = entry.path().filename().string();
    const bool temporary = IsUploadTempName(name);
    if (!temporary && name.rfind(notePrefix, 0) != 0) continue;
    std::error_code removed;
    if (std::filesystem::remove(entry.path(), removed) && temporary && report)
      report(account + "the temporary archive \"" + name +
             "\" of an upload that did not finish was removed.");
  }
  // A deletion cut short goes first: its archive's name must be free before a new one is made.
  db.FinishInterruptedDeletion(userName);
  const std::filesystem::path intentFile = userFolder / kRegistrationIntentName;
  if (!std::filesystem::exists(intentFile, ec)) return;
  // An unreadable note names nothing to act on; it goes below either way.
  const TKelvaraArchiveNote named = ReadArchiveNote(intentFile);
  if (!named.FileName.empty() && !db.IsArchiveFileRegistered(userName, named.FileName)) {
    // The catalogue never committed: the index part (when it did commit) and the file go.
    // A note left behind by a registration that did commit may name a row number that a
    // later archive of this account has taken since: such rows are that archive's, never the
    // note's. Another account's archive under that number (the catalogue is shared, and SQLite
    // reuses freed numbers) owns nothing in this account's index.
    const bool indexRows = named.Row > 0 && !db.IsArchiveRowRegistered(userName, named.Row);
    if (indexRows) db.DeleteIndexRecords(named.Row);
    std::filesystem::remove(userFolder / named.FileName, ec);
    if (report)
      report(account + "the registration of archive \"" + named.FileName +
             "\" that did not finish was undone: its file" +
             (indexRows ? " and its rows in index.db3 were" : " was") + " removed.");
  }
  RemoveIntent(userFolder);
  SyncFolder(userFolder);
}

void TKelvaraBackupReceiver::HandleBackup(const TKelvaraClientServerBackupStartBlock& request) {
  TKelvaraNetworkThread& net = *s_.Net;
  TKelvaraStorageDatabase& db = *s_.Storage;
  TUploadState st;
  const TDateTime start = NowDateTime();
  st.Header.CreationDate = start;
  st.Header.ArchiveID = request.ArchiveID;
  st.Header.BackupName = request.JobName;
  st.Header.UserName = s_.UserName;
  st.Header.Flags = request.Dedupe == 1 ? ArchiveFlagDeduplicated : 0;
  st.Dedupe = request.Dedupe == 1;
  std::unique_ptr<TKelvaraChunkStoreLock> lock;
  bool transferCounted = false;
  bool catalogueOpen = false;
  bool indexOpen = false;
  bool registrationOwed = false;  // the client waits for rplBackupRegistered
  bool registered = false;
  try {
    std::filesystem::create_directories(s_.UserFolder);
    // One upload of a user at a time, whatever the path (a login, an administrator acting for
    // the account): the recovery below and the registration must not meet another upload.
    lock = TKelvaraChunkStoreLock::Acquire(s_.UserFolder / kChunkPageFileName, s_.KeepWaiting);
    // The client sends its lists right behind cmdBeginBackup, without waiting: a storage that
    // cannot take the upload (a damaged index or catalogue, a store that cannot be opened) is
    // noted here, and the upload is read and refused as after a failed write, so that the
    // client learns that the server ended it instead of meeting a closed connection.
    KeepOrNote(st, [&] {
      RecoverInterruptedUpload(db, s_.UserFolder, s_.UserName, s_.ReportStorageState);
      // Another account's series reads as unknown: the upload starts a series of its own
      // rather than joining (and relocking) archives that are not this account's.
      if (db.IsSeriesOfOthers(s_.UserName, request.ArchiveID)) {
        st.Header.ArchiveID = db.NewArchiveID();
        st.Header.ArchiveID.Sequence = request.ArchiveID.Sequence;
      }
      // The registration reply promises a durable archive: these connections sync every
      // commit (the write-ahead log's default would let a power cut take back the last
      // commits).
      db.Catalogue().Pragma("synchronous = FULL");
      db.Index().Pragma("synchronous = FULL");
      st.TempName = TemporaryArchiveName(s_.UserFolder);
      std::error_code ec;
      std::filesystem::remove(st.TempName, ec);
      if (st.Dedupe) {
        st.Chunks = std::make_unique<TKelvaraChunkUpload>(db, s_.UserFolder, s_.KeepWaiting,
                                                          std::move(lock));
        // The index may have been put back from a copy while the server ran.
        std::vector<std::string> lines = st.Chunks->RepairLines();
        lines.push_back(UnverifiedStoreNote(s_.UserFolder, s_.UserName, st.Chunks->Check()));
        for (const std::string& line : lines)
          if (!line.empty() && s_.ReportStorageState) s_.ReportStorageState(line);
      }
    });
    if (s_.BeginTransfer) s_.BeginTransfer();
    transferCounted = true;

    ReceiveContents(s_, st);
    KeepOrNote(st, [&] { WriteArchiveHead(st); });
    ReceiveFiles(s_, st);
    // Every chunk checked and written, and the archive's records after the data, before the
    // client hears that its files arrived.
    KeepOrNote(st, [&] {
      if (st.Chunks) ChunkStep([&] { st.Chunks->Drain(); });
      WriteArchiveTail(st);
    });
    if (!st.Failure.empty()) {
      // The storage failed where no block waited for an answer. A client reads and ignores
      // other packets while it waits for rplFilesReceived; blkAbort there tells one that knows
      // it that the server ended the upload, and every client then meets the refused
      // registration.
      net.SendIntPacket(blkAbort, 0);
      net.SendIntPacket(rplFilesReceived, 0);
      net.SendIntPacket(rplBackupRegistered, 0);
      RaiseStorageFailure(st);
    }
    net.SendIntPacket(rplFilesReceived, 0);
    registrationOwed = true;
    CloseArchiveFile(st);
    if (const std::string problem = InheritedChunksProblem(st, db, s_.UserName, s_.UserFolder);
        !problem.empty())
      throw EKelvaraClientServerException(ecGeneral, false,
                                          "The archive was not registered: " + problem + ".");
    const TDateTime end = NowDateTime();
    PlaceArchive(st, s_.UserFolder, request.JobName);

    // Registration: the archive as it lies on disk is what the catalogue and index describe.
    db.BeginTransaction();
    catalogueOpen = true;
    if (!st.Chunks) {
      db.BeginIndexTransaction();
      indexOpen = true;
    }
    TKelvaraFilesAndFolders written;
    const TDateTime expiry = s_.CalcExpiryDate ? s_.CalcExpiryDate() : start + 30;
    std::vector<std::string> unavailable;
    const int64_t row = db.AddArchive(s_.UserName, st.FinalName, expiry, &written, &unavailable);
    db.UpdateArchiveLocks(s_.UserName, st.Header.ArchiveID, written.Files);
    // The row is held by this open transaction; a crash from here on is undone by its number.
    WriteIntent(s_.UserFolder, st.FinalName.filename().string(), row);
    // Pages and index first: a catalogue row must never name chunks that are not durable.
    if (st.Chunks) {
      st.Chunks->Commit();
    } else {
      db.CommitIndex();
      indexOpen = false;
    }
    db.Commit();
    catalogueOpen = false;
    const int64_t archiveSize = static_cast<int64_t>(std::filesystem::file_size(st.FinalName));
    const std::string finalName = st.FinalName.filename().string();
    st.FinalName.clear();  // registered: no longer ours to remove
    registered = true;
    RemoveIntent(s_.UserFolder);
    if (!unavailable.empty() && s_.ReportStorageState)
      s_.ReportStorageState(UnavailableFilesNote(s_.UserName, finalName, unavailable));
    st.Chunks.reset();
    lock.reset();
    if (s_.EndTransfer) s_.EndTransfer();
    transferCounted = false;

    try {
      s_.Events->AddBackupEvent(s_.UserName, request.JobName, st.Skipped, end, start,
                                request.Dedupe, st.SentFiles, st.Contents.Files.Count(),
                                archiveSize, s_.PeerHost, s_.PeerAddress);
    } catch (const std::exception&) {
      // The archive is registered and durable; a missing history row must not turn it into
      // a failed backup that the client would repeat.
    }
    if (s_.AddArchiveCreated) s_.AddArchiveCreated();
    if (s_.ArchiveCreated) s_.ArchiveCreated(st.Header.ArchiveID, finalName);
    net.SendIntPacket(rplBackupRegistered, 1);
  } catch (const std::exception& failure) {
    // Once committed the backup stands; only the reply may have been lost with the connection.
    if (registered) throw;
    const bool socketError = dynamic_cast<const EThreadSocketException*>(&failure) != nullptr;
    if (registrationOwed && !socketError) {
      try {
        net.SendIntPacket(rplBackupRegistered, 0);
      } catch (...) {
        // The connection is gone as well; the roll-back below is what matters.
      }
    }
    if (catalogueOpen) {
      try {
        db.Rollback();
      } catch (...) {
      }
    }
    if (indexOpen) {
      try {
        db.RollbackIndex();
      } catch (...) {
      }
    }
    if (transferCounted && s_.EndTransfer) s_.EndTransfer();
    if (st.Archive) {
      try {
        st.Archive->Close();
      } catch (...) {
      }
    }
    std::error_code ec;
    if (!st.TempName.empty()) std::filesystem::remove(st.TempName, ec);
    if (!st.FinalName.empty()) std::filesystem::remove(st.FinalName, ec);
    // Cuts the page file back and rolls the index back; the writer lock stays held.
    if (st.Chunks) st.Chunks->Rollback();
    // An index part that committed without its catalogue row is undone through the note, as
    // after a crash; the chunk store is still ours while this runs.
    if (lock || st.Chunks) {
      try {
        RecoverInterruptedUpload(db, s_.UserFolder, s_.UserName);
      } catch (...) {
        // Left for the next upload's recovery, which finds the note again.
      }
    }
    st.Chunks.reset();
    lock.reset();
    const std::string reason =
        socketError ? "Backup was cancelled before it finished." : failure.what();
    try {
      s_.Events->AddFailedEvent(s_.UserName, request.JobName, request.Dedupe, NowDateTime(),
                                s_.PeerHost, s_.PeerAddress, reason, st.Skipped);
    } catch (...) {
      // The failure itself is what the caller reports.
    }
    if (s_.BackupFailed) {
      try {
        s_.BackupFailed(request.JobName, reason);
      } catch (...) {
        // The history holds the reason; the log line is the lesser record.
      }
    }
    throw;
  }
}

void RecoverInterruptedUploads(const std::filesystem::path& storageFolder,
                               const std::function<void(const std::string&)>& diagnostic) {
  std::error_code ec;
  if (!std::filesystem::is_directory(storageFolder, ec)) return;
  TKelvaraStorageDatabase db(storageFolder);
  if (!db.IsAvailable()) return;
  for (const auto& entry : std::filesystem::directory_iterator(storageFolder, ec)) {
    if (!entry.is_directory(ec)) continue;
    const std::string user = entry.path().filename().string();
    if (!IsValidAccountName(user)) continue;
    try {
      const std::filesystem::path pageFile = entry.path() / kChunkPageFileName;
      auto lock = TKelvaraChunkStoreLock::TryAcquire(pageFile);
      if (!lock) continue;  // an upload runs there: it recovers the folder itself
      db.OpenUserIndex(user);
      // Against an index that knows nothing every page would look unknown: the folder is left
      // as it is until a sound index is back.
      if (!db.IndexDamage().empty()) {
        if (diagnostic) diagnostic(db.IndexDamage());
        continue;
      }
      TKelvaraBackupReceiver::RecoverInterruptedUpload(db, entry.path(), user, diagnostic);
      RecoverChunkStore(db.Index(), entry.path(), diagnostic);
      const TChunkStoreCheck check = CheckChunkStore(db.Index(), pageFile, true);
      if (const std::string note = UnverifiedStoreNote(entry.path(), user, check);
          !note.empty() && diagnostic)
        diagnostic(note);
    } catch (const std::exception& e) {
      if (diagnostic)
        diagnostic("the storage of \"" + user + "\" could not be checked after a crash: " + e.what());
    }
  }
}

}  // namespace kelvara
