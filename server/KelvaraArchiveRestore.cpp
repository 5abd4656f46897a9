#include "server/KelvaraArchiveRestore.h"

#include <pthread.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "code/KelvaraErrors.h"
#include "code/KelvaraPacketCodes.h"
#include "code/KelvaraRestoreRecords.h"
#include "code/KelvaraStorage.h"
#include "code/crc32.h"
#include "code/threadsockets.h"
#include "server/ArchiveIdentity.h"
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

// The CRC-32 of whole chunks one after another, from their own (checked) CRC-32s: the chunks'
// and the block's follow the same convention, the complement of the common CRC-32, which
// zlib joins without going over the bytes again.
uint32_t CRCOfChunks(const std::vector<uint32_t>& crcs) {
  static const uLong chunkStep = crc32_combine_gen(kChunkSize);
  uLong crc = crc32(0, nullptr, 0);
  for (uint32_t c : crcs) crc = crc32_combine_op(crc, ~c & 0xFFFFFFFFu, chunkStep);
  return ~static_cast<uint32_t>(crc);
}

// Reads a file's data ahead of the sender on a few threads of its own, so that reading the
// archive and checking chunks overlap with the network and with each other. A piece is up to
// 512 KB: a stretch of an archive file (one sequential read) or the chunks of up to 32
// references (a run of consecutive pages in one read), each checked against its digests; a
// whole block's check sum is made here too. Pieces come out in the order they were asked for,
// each with its own failure; at most kWindow pieces (4 MB) are asked for and not yet taken,
// and their buffers are reused.
class TRestoreReadAhead {
 public:
  static constexpr size_t kWindow = 8;
  struct TPiece {
    // A stretch of `Length` bytes of the archive file `Path`, or (Pages not empty) chunk pages
    // of which the first `Length` bytes are sent. Data holds them (a buffer of 512 KB).
    std::string Path;
    TArchiveIdentity Identity;  // the archive `Path` must hold
    int64_t Offset = 0;
    size_t Length = 0;
    std::vector<int64_t> Pages;
    std::vector<uint8_t> Data;
    // The block check sum of the Data's `Length` bytes when they fill a block (else unset):
    // made here, so that the sender has nothing left to do but send them.
    uint32_t CRC = 0;
    std::exception_ptr Error;
    bool Ready = false;
  };

  TRestoreReadAhead(std::filesystem::path chunkFile, size_t threads)
      : chunkFile_(std::move(chunkFile)) {
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Loop(); });
  }
  ~TRestoreReadAhead() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    work_.notify_all();
    for (auto& t : threads_) t.join();
  }
  TRestoreReadAhead(const TRestoreReadAhead&) = delete;
  TRestoreReadAhead& operator=(const TRestoreReadAhead&) = delete;

  bool Full() const { return pieces_.size() >= kWindow; }
  bool Empty() const { return pieces_.empty(); }
  // A piece to fill in, with a buffer of an earlier one when there is one: no new memory to
  // clear for every piece.
  std::unique_ptr<TPiece> NewPiece() {
    auto piece = std::make_unique<TPiece>();
    std::lock_guard lock(mutex_);
    if (!spare_.empty()) {
      piece->Data = std::move(spare_.back());
      spare_.pop_back();
    }
    return piece;
  }
  // Gives a taken piece's buffer back for the next ones.
  void Return(std::unique_ptr<TPiece> piece) {
    std::lock_guard lock(mutex_);
    if (spare_.size() < kWindow + threads_.size()) spare_.push_back(std::move(piece->Data));
  }
  void Ask(std::unique_ptr<TPiece> piece) {
    {
      std::lock_guard lock(mutex_);
      pieces_.push_back(std::move(piece));
      waiting_.push_back(pieces_.back().get());
    }
    work_.notify_one();
  }
  // A piece that fails in its turn, without being read.
  void Fail(std::exception_ptr error) {
    auto piece = std::make_unique<TPiece>();
    piece->Error = std::move(error);
    piece->Ready = true;
    std::lock_guard lock(mutex_);
    pieces_.push_back(std::move(piece));
  }
  // The oldest piece once it is read; its failure is thrown.
  std::unique_ptr<TPiece> Take() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return pieces_.front()->Ready; });
    std::unique_ptr<TPiece> piece = std::move(pieces_.front());
    pieces_.pop_front();
    lock.unlock();
    if (piece->Error) std::rethrow_exception(piece->Error);
    return piece;
  }

 private:
  void Loop() {
    pthread_setname_np(pthread_self(), "kvb-readahead");
    TKelvaraLocalStorageInterface reader;
    std::string openPath;
    std::unique_ptr<TKelvaraChunkStorage> chunks;
    std::vector<uint32_t> crcs;
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
      if (stopping_) return;
      TPiece& piece = *waiting_.front();
      waiting_.pop_front();
      lock.unlock();
      try {
        if (piece.Pages.empty()) {
          if (openPath != piece.Path) {
            reader.Close();
            openPath.clear();
            reader.OpenForRead(piece.Path, 0);
            // Opened again by name: it must still be the archive whose header was checked.
            const std::optional<TArchiveIdentity> found = ReadArchiveIdentity(reader);
            if (!found || !SameArchive(*found, piece.Identity))
              ReadError(piece.Path + " was replaced by another archive during the restore");
            openPath = piece.Path;
          }
          if (piece.Data.size() < piece.Length) piece.Data.resize(kRestorePieceSize);
          reader.Seek(piece.Offset);
          reader.Read(piece.Data.data(), piece.Length);
          if (piece.Length == kBlockBufferSize)
            piece.CRC = CalcCRC32(0xFFFFFFFF, piece.Data.data(), piece.Length);
        } else {
          if (!chunks) {
            chunks = std::make_unique<TKelvaraChunkStorage>(chunkFile_);
            chunks->SetReadOnly(true);
            chunks->Open();
          }
          if (piece.Data.size() < piece.Pages.size() * kChunkSize)
            piece.Data.resize(kRestorePieceSize);
          // The chunks' bytes are checked against their CRC-32 and MD5 before any of them goes
          // out.
          crcs.resize(piece.Pages.size());
          chunks->ReadChunks(piece.Pages.data(), piece.Pages.size(), piece.Data.data(),
                             crcs.data());
          if (piece.Length == kBlockBufferSize) piece.CRC = CRCOfChunks(crcs);
        }
      } catch (...) {
        piece.Error = std::current_exception();
      }
      lock.lock();
      piece.Ready = true;
      ready_.notify_all();
    }
  }

  std::filesystem::path chunkFile_;
  std::mutex mutex_;
  std::condition_variable work_, ready_;
  std::deque<std::unique_ptr<TPiece>> pieces_;  // asked for, in order
  std::deque<TPiece*> waiting_;                 // not yet taken by a thread
  std::vector<std::vector<uint8_t>> spare_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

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
    LoadListedContents(db, archive, row, folders, files);
  } catch (const std::exception& e) {
    if (dynamic_cast<const EKelvaraDatabaseDamaged*>(&e) && s_.DatabaseProblem)
      s_.DatabaseProblem("A restore of archive \"" + archive.FileName + "\" was refused: " +
                         e.what());
    net.SendIntPacket(rplArchiveReadError, 0);
    ReadError(e.what());
  }

  const std::string account = "Account \"" + s_.UserName + "\": ";
  const auto report = [&](const std::string& text) {
    if (s_.StorageProblem) s_.StorageProblem(account + text);
  };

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

  // The files are planned in order ahead of the sending: which archive holds a file's data,
  // whether it is offline, and the pieces of its data, asked from the read-ahead as far as its
  // window goes, across the ends of files, so that a file's first piece is read and checked
  // while the files before it go out. The sending follows the plan in the same order and does
  // exactly what one file after the other would do, a failure included: it is thrown in its
  // turn.
  struct TPlanned {
    TKelvaraArchiveFileDescriptor* File = nullptr;
    bool Offline = false, Data = false;
    TKelvaraClientServerNoDataInfoBlock Info;  // of an offline file
    std::exception_ptr Error;                  // before its data announcement, or after it
    bool ErrorAfterAnnounce = false;
    size_t Pieces = 0;  // asked and not yet sent
    bool AllAsked = false;
  };
  // Files planned and not yet sent, beyond those whose pieces fill the window.
  constexpr size_t kPlannedFiles = 64;
  std::deque<TPlanned> plan;
  size_t nextFile = 0;
  bool planFailed = false;

  TKelvaraLocalStorageInterface reader;
  int64_t readerSize = 0;
  int32_t openSequence = -1;
  TArchiveIdentity openIdentity;
  // Sequences whose file holds another archive than the catalogue names, each reported once.
  std::set<int32_t> otherArchives;
  int64_t openRow = -1;
  std::string path;
  std::vector<uint8_t> refList(kRestorePieceSize);
  // The cursor in the data of the file planned last.
  bool dedup = false;
  int64_t done = 0, left = 0, offset = 0;
  size_t refs = 0, at = 0;
  // Four threads check chunks at about four times the speed of one MD5 (some 2 GB/s), with
  // room to spare when a thread is not scheduled at once.
  const std::filesystem::path pageFile = s_.UserFolder / kChunkPageFileName;
  TRestoreReadAhead ahead(pageFile, 4);
  // The page file as this thread checks it before announcing a deduplicated file: opened at the
  // first such file, and only where pages are checked.
  std::optional<bool> checkPages;
  std::unique_ptr<TKelvaraChunkStorage> pages;
  int64_t wholePages = 0, endPage = 0;
  std::vector<uint8_t> checkList;
  const auto mustCheckPages = [&] {
    if (!checkPages) {
      // Only an unverified store's pages are checked before a file is announced; elsewhere a
      // bad page is found while the file is sent.
      checkPages = !CheckChunkStore(db.Index(), pageFile).Verified;
      if (*checkPages) {
        pages = std::make_unique<TKelvaraChunkStorage>(pageFile);
        pages->SetReadOnly(true);
        try {
          pages->Open();
          const int64_t size = pages->FileSize();
          wholePages = size / kChunkPageSize;
          endPage = (size + kChunkPageSize - 1) / kChunkPageSize;
        } catch (const EKelvaraException&) {
          // No page file: every page lies beyond its end.
        }
        checkList.resize(kRestorePieceSize);
      }
    }
    return *checkPages;
  };

  // Plans the next file, or asks for the next piece of the file planned last; false when
  // there is nothing more to plan for now.
  auto planMore = [&]() -> bool {
    if (planFailed) return false;
    if (!plan.empty() && !plan.back().AllAsked) {
      TPlanned& f = plan.back();
      TKelvaraArchiveFileDescriptor* file = f.File;
      try {
        if (dedup) {
          if (at == refs) {
            if (done >= file->CompressedSize) {
              f.AllAsked = true;
              return true;
            }
            refs = static_cast<size_t>(
                std::min<int64_t>(file->CompressedSize - done, kRestorePieceSize));
            reader.Read(refList.data(), refs);
            done += static_cast<int64_t>(refs);
            at = 0;
          }
          auto next = ahead.NewPiece();
          for (; at < refs && next->Pages.size() < kRestorePieceSize / kChunkSize;
               at += TChunkReference::kSize) {
            next->Pages.push_back(TChunkReference::Read(refList.data() + at).Page);
            const size_t n =
                static_cast<size_t>(std::min<int64_t>(kChunkSize, std::max<int64_t>(left, 0)));
            next->Length += n;
            left -= static_cast<int64_t>(n);
          }
          ahead.Ask(std::move(next));
        } else {
          if (left <= 0) {
            f.AllAsked = true;
            return true;
          }
          auto next = ahead.NewPiece();
          next->Path = path;
          next->Identity = openIdentity;
          next->Offset = offset;
          next->Length = static_cast<size_t>(std::min<int64_t>(left, kRestorePieceSize));
          offset += static_cast<int64_t>(next->Length);
          left -= static_cast<int64_t>(next->Length);
          ahead.Ask(std::move(next));
        }
      } catch (...) {
        ahead.Fail(std::current_exception());
        f.AllAsked = true;
        planFailed = true;
      }
      ++f.Pieces;
      return true;
    }
    if (nextFile == wanted.size() || plan.size() >= kPlannedFiles) return false;
    TPlanned& f = plan.emplace_back();
    TKelvaraArchiveFileDescriptor* file = f.File = wanted[nextFile++];
    f.AllAsked = true;
    try {
      const int32_t seq = DataSequence(*file, id.Sequence);
      const bool hasData = file->HasData();
      TKelvaraArchiveID dataID = id;
      dataID.Sequence = seq;
      // No archive holds data for it: offline, under its own sequence and without an archive
      // name, so that no archive that is there is asked for.
      if (hasData && HoldsNoData(*file)) {
        f.Offline = true;
        f.Info.ArchiveID = dataID;
        return true;
      }
      if (hasData && seq != openSequence) {
        TKelvaraArchiveDescriptor held;
        int64_t heldRow = -1;
        const bool known = db.GetArchive(s_.UserName, dataID, held, &heldRow);
        if (!known || otherArchives.count(seq) ||
            ArchiveFileState(s_.UserFolder, held.FileName) != TArchiveFileState::Present) {
          f.Offline = true;
          f.Info.ArchiveID = dataID;
          if (known) f.Info.ArchiveFileName = held.FileName;
          return true;
        }
        reader.Close();
        openSequence = -1;
        path = (s_.UserFolder / held.FileName).string();
        reader.OpenForRead(path, 0);
        // The name may have been given to another archive since the row was written (a
        // catalogue put back from an older copy): none of its bytes goes out for this one,
        // whose files are answered as unavailable under its name.
        const TArchiveIdentity listed = IdentityOfRow(held);
        const std::optional<TArchiveIdentity> found = ReadArchiveIdentity(reader);
        const std::string other = found ? ArchiveIdentityMismatch(*found, listed)
                                        : "it does not begin with an archive header";
        if (!other.empty()) {
          reader.Close();
          otherArchives.insert(seq);
          report("the file of archive \"" + held.FileName + "\" is not that archive (" + other +
                 "): its files were answered as unavailable to a restore of archive \"" +
                 archive.FileName + "\".");
          f.Offline = true;
          f.Info.ArchiveID = dataID;
          f.Info.ArchiveFileName = held.FileName;
          return true;
        }
        openIdentity = listed;
        readerSize = reader.GetFileSize();
        openSequence = seq;
        openRow = heldRow;
      }
      if (!hasData) return true;
      // The catalogue is ours, but the archive file may have been damaged or replaced: never
      // read outside it.
      if (file->ArcOffset < 0 || file->CompressedSize < 0 ||
          file->ArcOffset > readerSize - file->CompressedSize)
        ReadError(reader.FileName() + " is not a valid archive");
      dedup = (file->Flags & FileFlagDeduplicated) != 0;
      if (dedup) {
        if (file->CompressedSize % static_cast<int64_t>(TChunkReference::kSize) != 0)
          ReadError(reader.FileName() + " is not a valid archive");
        // A file whose pages hold other data fails alone, before anything of it goes out:
        // the client names it as unavailable and the others follow. No archive is named: the
        // archive is there, and putting it back would not bring the chunks back.
        if (mustCheckPages()) {
          const std::string bad =
              ReferencesProblem(reader, file->ArcOffset, file->CompressedSize, db.Index(), *pages,
                                wholePages, endPage, checkList);
          if (!bad.empty()) {
            f.Offline = true;
            f.Info.ArchiveID = dataID;
            report("\"" + file->FileName + "\" of archive \"" + archive.FileName +
                   "\" was not restored: " + bad + ".");
            return true;
          }
        }
      }
      reader.Seek(file->ArcOffset);
      f.Data = true;
      f.ErrorAfterAnnounce = true;
      if (dedup) {
        left = file->StreamSize;
        // An archive's file record has no stream size: a file whose chunks an earlier archive
        // holds takes it from that archive's own row, where its offset record put it.
        if (left <= 0 && file->CompressedSize > 0 && seq != id.Sequence) {
          auto r = db.Index().Query(
              "select streamsize from fileitems where (archive_id=?) and (arcoffset=?) and "
              "(streamsize > 0) limit 1",
              {openRow, file->ArcOffset});
          left = r.Eof() ? file->FileSize : r.FieldAsInteger(0);
        }
        // The references are read here in pieces of 512 KB; their chunks are read and
        // checked ahead, 32 to a piece.
        done = 0;
        refs = at = 0;
      } else {
        offset = file->ArcOffset;
        left = file->CompressedSize;
      }
      f.AllAsked = false;
    } catch (...) {
      f.Error = std::current_exception();
      planFailed = true;
    }
    return true;
  };

  for (;;) {
    while (!ahead.Full() && planMore()) {
    }
    if (plan.empty()) break;
    TPlanned& f = plan.front();
    if (f.Error && !f.ErrorAfterAnnounce) std::rethrow_exception(f.Error);
    if (f.Offline) {
      net.SendIntPacket(rplRestoreFileOffline, f.File->ItemID);
      std::vector<uint8_t> raw = f.Info.Write();
      net.SendRawData(raw.data(), raw.size());
    } else {
      net.SendIntPacket(rplRestoreFileData, f.File->ItemID);
    }
    if (f.Data) {
      net.StreamBeginWrite(0, s_.Encrypt);
      if (f.Error) std::rethrow_exception(f.Error);
      // Its pieces in their order, asking ahead while earlier ones go out.
      for (;;) {
        while (!ahead.Full() && planMore()) {
        }
        if (f.Pieces == 0) {
          if (f.AllAsked) break;
          continue;
        }
        UpdateThrottle(false);
        std::unique_ptr<TRestoreReadAhead::TPiece> got;
        try {
          got = ahead.Take();
        } catch (const EKelvaraClientServerException&) {
          throw;
        } catch (const EThreadSocketException&) {
          throw;
        } catch (const std::exception& e) {
          if ((f.File->Flags & FileFlagDeduplicated) == 0) throw;
          // A page found wanting only now: the client hears of it from the block stream's
          // abort in place of the next block, and the session goes on.
          net.StreamAbort();
          const std::string why = "the restore of archive \"" + archive.FileName +
                                  "\" ended at \"" + f.File->FileName + "\": " +
                                  e.what();
          report(why);
          throw EKelvaraClientServerException(ecAborted, false, why);
        }
        --f.Pieces;
        net.StreamWriteBlock(got->Data.data(), static_cast<uint32_t>(got->Length), got->CRC);
        ahead.Return(std::move(got));
        if (s_.MoreThanFourClients && s_.MoreThanFourClients()) std::this_thread::yield();
      }
      net.StreamFlush();
    }
    plan.pop_front();
  }
  reader.Close();
  net.SendIntPacket(rplRestoreDone, 0);
  if (s_.ArchiveRestored) s_.ArchiveRestored(id, archive.BackupName);
}

}  // namespace kelvara
