#include "server/KelvaraArchiveRestore.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "code/KelvaraErrors.h"
#include "code/KelvaraPacketCodes.h"
#include "code/KelvaraRestoreRecords.h"
#include "code/KelvaraStorage.h"
#include "server/KelvaraArchiveQueries.h"
#include "server/KelvaraChunkStorage.h"

namespace kelvara {

namespace {

int32_t DataSequence(const TKelvaraArchiveFileDescriptor& f, int32_t own) {
  return f.SequenceNr != 0 ? f.SequenceNr : own;
}

[[noreturn]] void ReadError(const std::string& message) {
  throw EKelvaraClientServerException(ecArchiveReadError, true, message);
}

}  // namespace

int64_t TKelvaraRestoreSender::Now() {
  if (s_.ClockMs) return s_.ClockMs();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void TKelvaraRestoreSender::UpdateThrottle(bool force) {
  const int64_t now = Now();
  if (!force && now < nextThrottle_) return;
  const uint32_t share = s_.BandwidthShare ? s_.BandwidthShare() : 0;
  s_.Net->SetBandwidthLimit(static_cast<int32_t>(std::min<uint32_t>(share, 0x7FFFFFFF)));
  nextThrottle_ = now + kRestoreThrottleIntervalMs;
}

void TKelvaraRestoreSender::HandleRestore(const TKelvaraArchiveID& id) {
  TKelvaraNetworkThread& net = *s_.Net;
  TKelvaraStorageDatabase& db = *s_.Storage;
  if (s_.BeginTransfer) s_.BeginTransfer();
  struct TEndTransfer {
    TKelvaraRestoreSession& s;
    ~TEndTransfer() {
      if (s.EndTransfer) s.EndTransfer();
    }
  } endTransfer{s_};
  UpdateThrottle(true);

  TKelvaraArchiveDescriptor archive;
  int64_t row = 0;
  if (!db.GetArchive(s_.UserName, id, archive, &row)) {
    net.SendIntPacket(rplRestoreArchiveNotFound, 0);
    return;
  }
  TKelvaraBackupFolders folders;
  TKelvaraBackupFiles files;
  try {
    db.LoadArchiveContents(row, folders, files);
  } catch (const std::exception& e) {
    net.SendIntPacket(rplArchiveReadError, 0);
    ReadError(e.what());
  }

  net.SendIntPacket(rplRestoreAccepted, 0);
  std::vector<TKelvaraArchiveFileDescriptor*> wanted;
  std::set<int32_t> seen;
  for (;;) {
    uint16_t code = 0;
    int32_t value = 0;
    net.ReceiveIntPacket(code, value);
    if (code != cmdRestoreFile) {
      if (code != cmdEndRestoreList) net.RaiseInvalidCommand();
      break;
    }
    TKelvaraArchiveFileDescriptor* file = files.FindByID(value);
    if (file == nullptr)
      throw EKelvaraClientServerException(
          ecInvalidPacket, true,
          "Restore request for item " + std::to_string(value) + " that the archive does not hold.");
    // A repeated id is sent once: the list cannot grow beyond the archive's own files.
    if (seen.insert(value).second) wanted.push_back(file);
  }
  std::stable_sort(wanted.begin(), wanted.end(), [&](const auto* a, const auto* b) {
    return DataSequence(*a, id.Sequence) < DataSequence(*b, id.Sequence);
  });

  TKelvaraLocalStorageInterface reader;
  int64_t readerSize = 0;
  int32_t openSequence = -1;
  int64_t openRow = -1;
  std::unique_ptr<TKelvaraChunkStorage> chunks;
  std::vector<uint8_t> piece(kRestorePieceSize);
  std::vector<uint8_t> chunk(kChunkSize);

  for (TKelvaraArchiveFileDescriptor* file : wanted) {
    const int32_t seq = DataSequence(*file, id.Sequence);
    const bool hasData = file->IsFile() || (file->Flags & FileFlagBackupStream) != 0;
    if (hasData && seq != openSequence) {
      TKelvaraArchiveID dataID = id;
      dataID.Sequence = seq;
      TKelvaraArchiveDescriptor held;
      int64_t heldRow = -1;
      const bool known = db.GetArchive(s_.UserName, dataID, held, &heldRow);
      if (!known || ArchiveFileState(s_.UserFolder, held.FileName) != TArchiveFileState::Present) {
        net.SendIntPacket(rplRestoreFileOffline, file->ItemID);
        TKelvaraClientServerNoDataInfoBlock info;
        info.ArchiveID = dataID;
        if (known) info.ArchiveFileName = held.FileName;
        std::vector<uint8_t> raw = info.Write();
        net.SendRawData(raw.data(), raw.size());
        continue;
      }
      reader.Close();
      const std::string path = (s_.UserFolder / held.FileName).string();
      reader.OpenForRead(path, 0);
      readerSize = reader.GetFileSize();
      openSequence = seq;
      openRow = heldRow;
    }
    if (!hasData) {
      net.SendIntPacket(rplRestoreFileData, file->ItemID);
      continue;
    }
    // The catalogue is ours, but the archive file may have been damaged or replaced: never
    // read outside it.
    if (file->ArcOffset < 0 || file->CompressedSize < 0 ||
        file->ArcOffset > readerSize - file->CompressedSize)
      ReadError(reader.FileName() + " is not a valid archive");
    reader.Seek(file->ArcOffset);
    net.SendIntPacket(rplRestoreFileData, file->ItemID);
    net.StreamBeginWrite(0, s_.Encrypt);
    if (file->Flags & FileFlagDeduplicated) {
      if (file->CompressedSize % static_cast<int64_t>(TChunkReference::kSize) != 0)
        ReadError(reader.FileName() + " is not a valid archive");
      if (!chunks) {
        chunks = std::make_unique<TKelvaraChunkStorage>(s_.UserFolder / kChunkPageFileName);
        chunks->SetReadOnly(true);
        chunks->Open();
      }
      int64_t left = file->StreamSize;
      // An archive's file record has no stream size: a file whose chunks an earlier archive
      // holds takes it from that archive's own row, where its offset record put it.
      if (left <= 0 && file->CompressedSize > 0 && seq != id.Sequence) {
        auto r = db.Index().Query(
            "select streamsize from fileitems where (archive_id=?) and (arcoffset=?) and "
            "(streamsize > 0) limit 1",
            {openRow, file->ArcOffset});
        left = r.Eof() ? file->FileSize : r.FieldAsInteger(0);
      }
      for (int64_t done = 0; done < file->CompressedSize;) {
        const size_t refs = static_cast<size_t>(
            std::min<int64_t>(file->CompressedSize - done, kRestorePieceSize));
        reader.Read(piece.data(), refs);
        done += static_cast<int64_t>(refs);
        for (size_t at = 0; at < refs; at += TChunkReference::kSize) {
          UpdateThrottle(false);
          const TChunkReference reference = TChunkReference::Read(piece.data() + at);
          // The chunk's bytes are checked against its CRC-32 and MD5 before any of them goes out.
          chunks->ReadChunk(reference.Page, chunk.data());
          const size_t n =
              static_cast<size_t>(std::min<int64_t>(kChunkSize, std::max<int64_t>(left, 0)));
          net.StreamWrite(chunk.data(), n);
          left -= static_cast<int64_t>(n);
          if (s_.MoreThanFourClients && s_.MoreThanFourClients()) std::this_thread::yield();
        }
      }
    } else {
      int64_t left = file->CompressedSize;
      while (left > 0) {
        UpdateThrottle(false);
        const size_t n = static_cast<size_t>(std::min<int64_t>(left, kRestorePieceSize));
        reader.Read(piece.data(), n);
        net.StreamWrite(piece.data(), n);
        left -= static_cast<int64_t>(n);
        if (s_.MoreThanFourClients && s_.MoreThanFourClients()) std::this_thread::yield();
      }
    }
    net.StreamFlush();
  }
  reader.Close();
  net.SendIntPacket(rplRestoreDone, 0);
  if (s_.ArchiveRestored) s_.ArchiveRestored(id, archive.BackupName);
}

}  // namespace kelvara
