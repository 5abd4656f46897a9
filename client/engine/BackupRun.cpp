#include "client/engine/BackupRun.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <unordered_set>

#include "code/ByteOrder.h"
#include "code/DateUtils.h"
#include "code/KelvaraErrors.h"
#include "code/KelvaraPacketCodes.h"
#include "code/Tools.h"
#include "code/crc32.h"
#include "code/fastMd5.h"
#include "code/lzrw1kh.h"
#include "client/engine/BackupPipeline.h"
#include "code/ParallelDeflate.h"

namespace kelvara {

namespace {

uint64_t TickMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

std::vector<uint8_t> ArchiveIDBytes(const TKelvaraArchiveID& id) {
  ByteWriter w;
  WriteArchiveID(w, id);
  return w.Take();
}

template <class T>
void PutLe(uint8_t* out, T value) {
  for (size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
}

uint32_t GetLe32(const uint8_t* in) {
  return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 |
         static_cast<uint32_t>(in[2]) << 16 | static_cast<uint32_t>(in[3]) << 24;
}

// Text cut to at most `limit` bytes without splitting a UTF-8 sequence.
std::string CutUtf8(const std::string& text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t end = limit;
  while (end > 0 && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

std::string LeftOutText(int32_t skipped, int32_t changed) {
  auto count = [](int32_t n, const char* what) {
    return std::to_string(n) + (n == 1 ? " File " : " Files ") + what;
  };
  std::string text;
  if (skipped > 0) text = count(skipped, "Skipped");
  if (changed > 0) text += (text.empty() ? "" : ", ") + count(changed, "Changed");
  return text;
}

std::string OutcomeWithLeftOut(const std::string& outcome, int32_t skipped, int32_t changed) {
  const std::string leftOut = LeftOutText(skipped, changed);
  return leftOut.empty() ? outcome : outcome + " (" + leftOut + ")";
}

std::string RunEndText(const std::string& outcome, const std::string& reason) {
  return reason.empty() ? outcome : outcome + ": " + reason;
}

const char* FailedRunOutcome(int32_t code, const std::string& message) {
  return code == ecAborted && message != kServerEndedUploadText && message != kNoFileAccessibleText
             ? "Aborted"
             : "Failed";
}

TKelvaraBackupRun::TKelvaraBackupRun(TKelvaraNetworkThread& session, const TKelvaraBackupJob& job,
                                     bool encryptPackets, TKelvaraBackupEvents events)
    : session_(session), job_(job), encrypt_(encryptPackets), events_(std::move(events)) {}

TKelvaraBackupRun::~TKelvaraBackupRun() = default;

void TKelvaraBackupRun::CheckTerminated() {
  if (session_.Terminated())
    throw EKelvaraClientServerException(ecAborted, true, "Operation was aborted.");
}

void TKelvaraBackupRun::CheckUserAbort() {
  if (session_.AbortRequested)
    throw EKelvaraClientServerException(ecAborted, false, kUserAbortedText);
}

void TKelvaraBackupRun::RaiseInvalidResponse() {
  char text[80];
  std::snprintf(text, sizeof text, "Invalid server response packet received: 0x%04X",
                static_cast<unsigned>(session_.LastCommand()));
  throw EKelvaraClientServerException(ecInvalidResponse, true, text);
}

void TKelvaraBackupRun::Pause(int milliseconds) const {
  if (BackgroundFlag != nullptr && BackgroundFlag->load())
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void TKelvaraBackupRun::ReceiveBaseContents(int32_t& highestFolderID, int32_t& highestFileID) {
  // The base is the previous archive of the series. The series lookup answers with sequence 0,
  // and the server finds an archive by series and sequence, so the request names the last one.
  TKelvaraArchiveID previous = series_;
  previous.Sequence = newSequence_ - 1;
  std::vector<uint8_t> id = ArchiveIDBytes(previous);
  session_.SendPacket(cmdGetBaseContents, id.data(), static_cast<uint32_t>(id.size()));
  uint16_t code = 0;
  int32_t count = 0;
  session_.ReceiveIntPacket(code, count);
  if (code == rplArchiveReadError) throw ArchiveReadError(ArchiveIDToStr(previous), true);
  if (code != rplFolderCount || count < 0) RaiseInvalidResponse();
  std::string text;
  for (int32_t i = 0; i < count; ++i) {
    session_.ReceiveStringPacket(code, text);
    if (code != rplFolderItem) RaiseInvalidResponse();
    auto folder = std::make_unique<TKelvaraArchiveFolderDescriptor>();
    folder->SetStringValue(text);
    highestFolderID = std::max(highestFolderID, folder->ItemID);
    base_->Folders.Add(std::move(folder));
  }
  session_.ReceiveIntPacket(code, count);
  if (code != rplFileCount || count < 0) RaiseInvalidResponse();
  for (int32_t i = 0; i < count; ++i) {
    session_.ReceiveStringPacket(code, text);
    if (code != rplFileItem) RaiseInvalidResponse();
    auto file = std::make_unique<TKelvaraArchiveFileDescriptor>();
    file->SetStringValue(text);
    highestFileID = std::max(highestFileID, file->ItemID);
    // Its data lie in an archive that is gone: the file is sent again if it still exists.
    if (file->IsArchiveMissing()) continue;
    base_->Files.Add(std::move(file));
  }
  for (int32_t i = 0; i < base_->Files.Count(); ++i) base_->AbsolutePath(*base_->Files.GetItem(i));
}

void TKelvaraBackupRun::Execute() {
  try {
    Run();
  } catch (const EKelvaraPeerAborted&) {
    // The server's answer to a block it could not keep; this client asked for no abort.
    throw EKelvaraClientServerException(ecAborted, false, kServerEndedUploadText);
  } catch (const EKelvaraClientServerException& e) {
    // The user's abort meets the block stream with the stream's own words; however it reached
    // the run, it is told as the user's.
    if (e.Code() == ecAborted && !e.Fatal() && session_.AbortRequested)
      throw EKelvaraClientServerException(ecAborted, false, kUserAbortedText);
    throw;
  }
}

void TKelvaraBackupRun::Run() {
  TKelvaraBackupStatistics& stats = session_.Statistics();
  // 1. Start.
  skipped_ = 0;
  scanSkipped_ = 0;
  if (events_.BackupStart) events_.BackupStart();
  stats.Lock();
  stats.Reset();
  stats.StartTime = NowDateTime();
  stats.StartTick = TickMs();
  stats.Unlock();
  base_ = std::make_unique<TKelvaraFilesAndFolders>();
  scan_ = std::make_unique<TKelvaraFilesAndFolders>();
  archive_ = std::make_unique<TKelvaraFilesAndFolders>();
  vss_ = std::make_unique<TKelvaraVSSManager>();
  vss_->OnTakingSnapshot = [this](TKelvaraVSSManager&, const std::string& volume) {
    if (events_.VSSTakingSnapshot) events_.VSSTakingSnapshot(volume);
  };
  vss_->OnSnapshotFailed = [this](TKelvaraVSSManager&, const std::string& message) {
    if (events_.VSSSnapshotFailed) events_.VSSSnapshotFailed(1000, message);
  };
  mountPoints_ = std::make_unique<TKelvaraMountPointList>();
  const bool dedupe = job_.BackupType == btDeduplication;

  // 2. The series and the new sequence.
  KELVARA_ASSERT(!job_.Title.empty());
  session_.SendStringPacket(cmdFindBackupID, job_.Title);
  uint16_t code = 0;
  uint32_t length = 0;
  uint8_t idBytes[kArchiveIDSize] = {};
  session_.ReceivePacket(code, length, sizeof idBytes, idBytes);
  if (code != rplBackupIDNew && code != rplBackupIDFound) RaiseInvalidResponse();
  if (length != kArchiveIDSize) RaiseInvalidResponse();
  {
    ByteReader r(idBytes, sizeof idBytes);
    series_ = ReadArchiveID(r);
  }
  const bool seriesExists = code == rplBackupIDFound;
  int32_t value = 0;
  if (!seriesExists) {
    newSequence_ = 1;
  } else {
    std::vector<uint8_t> id = ArchiveIDBytes(series_);
    session_.SendPacket(cmdGetArchiveType, id.data(), static_cast<uint32_t>(id.size()));
    session_.ReceiveIntPacket(code, value);
    if (code != rplArchiveType && code != rplArchiveNotFound) RaiseInvalidResponse();
    if (code == rplArchiveType) {
      uint8_t type = static_cast<uint8_t>(value & 0xFF);
      if ((type == 1 && !dedupe) || (type == 0 && dedupe)) {
        if (events_.BackupTypeMismatch) events_.BackupTypeMismatch();
        return;
      }
    }
    session_.SendPacket(cmdGetLastSequence, id.data(), static_cast<uint32_t>(id.size()));
    session_.ReceiveIntPacket(code, value);
    if (code != rplSequence) RaiseInvalidResponse();
    KELVARA_ASSERT(value >= 1);
    newSequence_ = value + 1;
  }

  // 3. Base contents of an incremental job.
  int32_t highestFolderID = 0;
  int32_t highestFileID = 0;
  int32_t ageLimit = 0;
  if (seriesExists && job_.Mode == bmIncremental) {
    if (job_.MaxIncrementalAge > 0) {
      ByteWriter w;
      WriteArchiveID(w, series_);
      w.U32(static_cast<uint32_t>(job_.MaxIncrementalAge));
      std::vector<uint8_t> block = w.Take();
      KELVARA_ASSERT(block.size() == kSequenceQueryBlockSize);
      session_.SendPacket(cmdGetSequenceBefore, block.data(), static_cast<uint32_t>(block.size()));
      session_.ReceiveIntPacket(code, value);
      if (code != rplSequence) RaiseInvalidResponse();
      ageLimit = value;
    }
    ReceiveBaseContents(highestFolderID, highestFileID);
  }

  // 4.-5. Scan.
  int32_t nextID = highestFileID + 1;
  TKelvaraBackupScanner scanner;
  scanner.Statistics = &stats;
  scanner.BackgroundFlag = BackgroundFlag;
  scanner.CheckUserAbort = [this] { CheckUserAbort(); };
  scanner.OnEntrySkipped = [this](const std::string& path, const std::string& reason) {
    ++scanSkipped_;
    if (events_.EntrySkipped) events_.EntrySkipped(path, reason);
  };
  auto shareNotMounted = [this](const std::string& path) {
    const TBackupOpenErrorAnswer answer =
        events_.NetConnectNeeded ? events_.NetConnectNeeded(path) : TBackupOpenErrorAnswer::Skip;
    if (answer == TBackupOpenErrorAnswer::Retry) return true;
    if (answer == TBackupOpenErrorAnswer::Abort) {
      session_.AbortRequested = true;
      CheckUserAbort();
    }
    ++scanSkipped_;
    if (events_.NetConnectSkipped) events_.NetConnectSkipped(path);
    return false;
  };
  ScanIncludeItems(job_, *scan_, highestFolderID, nextID, scanner, *vss_, *mountPoints_,
                   events_.ScanLocalFolder, shareNotMounted);

  // 6.-8. Comparison.
  const bool readAnyFile = HasFileEntries(*scan_);
  CompareWithBase(*scan_, *base_);
  if (!HasFileEntries(*scan_)) {
    // A folder the run could not read has an entry the server can be told of, so a run that
    // left one out goes on to name it: beside files kept from an older archive, in a new
    // archive as any partial run, so that every run says the same of the folder; with no file
    // at all, to fail once it has. Links, pipes and the like have no entry and reach the host's
    // log only: a run that left only those out and found no file at all, here or in an older
    // archive, read nothing and fails; beside unchanged files it has nothing new to store.
    const bool nameable = !scanner.UnreadFolders.empty();
    if (SkippedCount() == 0 || (readAnyFile && !nameable)) {
      if (events_.NoNewFiles) events_.NoNewFiles();
      return;
    }
    if (!nameable) throw EKelvaraClientServerException(ecAborted, false, kNoFileAccessibleText);
  }

  // 9.-14. The new archive's lists and the counters.
  BuildNewArchive(*scan_, *base_, *archive_);
  if (job_.Mode == bmIncremental) ApplyIncrementalAge(*archive_, ageLimit);
  PrepareTransferFlags(*archive_, job_, &stats);
  if (events_.BackupStatsAvailable) events_.BackupStatsAvailable();

  // 15. Announce.
  {
    ByteWriter w;
    TKelvaraArchiveID id = series_;
    id.Sequence = newSequence_;
    WriteArchiveID(w, id);
    w.U8(dedupe ? 1 : 0);
    std::string title = CutUtf8(job_.Title, 1023);
    std::vector<uint8_t> name(1024, 0);
    std::memcpy(name.data(), title.data(), title.size());
    w.Bytes(name.data(), name.size());
    std::vector<uint8_t> block = w.Take();
    KELVARA_ASSERT(block.size() == kBackupStartBlockSize);
    session_.SendPacket(cmdBeginBackup, block.data(), static_cast<uint32_t>(block.size()));
    session_.ReceiveIntPacket(code, value);
    if (code == rplStorageFull)
      throw EKelvaraClientServerException(
          ecStorageFull, false, "Backup not possible at this time, server has run out of disk space.");
    if (code != rplBackupAccepted) RaiseInvalidResponse();
  }

  // 16. Descriptors.
  session_.SendIntPacket(cmdFolderCount, archive_->Folders.Count());
  for (int32_t i = 0; i < archive_->Folders.Count(); ++i)
    session_.SendStringPacket(cmdBackupFolder, archive_->Folders.GetItem(i)->GetStringValue());
  session_.SendIntPacket(cmdFileCount, archive_->Files.Count());
  for (int32_t i = 0; i < archive_->Files.Count(); ++i) {
    TKelvaraArchiveFileDescriptor* file = archive_->Files.GetItem(i);
    if (file->SequenceNr == 0) {
      if (job_.IncludeSecurityDescriptors) file->Flags |= FileFlagBackupStream;
      file->SequenceNr = newSequence_;
    }
    session_.SendStringPacket(cmdBackupFile, file->GetStringValue());
  }

  // Folders listed whose contents could not be read reach the server's skipped files through
  // their own entries, which the archive holds as they are. Links, entries the scan could not
  // describe, names longer than the record and missing include folders have no entry that
  // cmdSkipFile could name: they reach the host's log only.
  int32_t foldersNamed = 0;
  if (!scanner.UnreadFolders.empty()) {
    std::unordered_set<std::string> unread(scanner.UnreadFolders.begin(),
                                           scanner.UnreadFolders.end());
    for (int32_t i = 0; i < archive_->Files.Count(); ++i) {
      const TKelvaraArchiveFileDescriptor* file = archive_->Files.GetItem(i);
      if (file->IsFolder() && unread.count(file->GetAbsolutePath()) != 0) {
        session_.SendIntPacket(cmdSkipFile, file->ItemID);
        ++foldersNamed;
      }
    }
  }

  // 17. Upload. The files are read, hashed and compressed ahead by the pipeline.
  {
    std::vector<const TKelvaraArchiveFileDescriptor*> upload;
    for (int32_t i = 0; i < archive_->Files.Count(); ++i) {
      const TKelvaraArchiveFileDescriptor* file = archive_->Files.GetItem(i);
      if (file->SequenceNr == newSequence_ && file->IsFile()) upload.push_back(file);
    }
    int level = (job_.CompressionLevel >= 1 && job_.CompressionLevel <= 3) ? job_.CompressionLevel : 0;
    pipeline_ = std::make_unique<TBackupPipeline>(std::move(upload), level,
                                                  job_.IncludeSecurityDescriptors,
                                                  BackupWorkerCount(), dedupe);
  }
  for (int32_t i = 0; i < archive_->Files.Count(); ++i) {
    TKelvaraArchiveFileDescriptor* file = archive_->Files.GetItem(i);
    if (file->SequenceNr != newSequence_) continue;
    CheckTerminated();
    if (file->IsFile()) {
      const size_t upload = pipelineNext_++;
      bool sent = dedupe ? TransmitFileDedup(*file, upload) : TransmitFileStream(*file, upload);
      stats.Lock();
      ++stats.FilesDone;
      stats.Unlock();
      if (sent && !lastChange_.empty() && events_.FileChanged)
        events_.FileChanged(*file, lastChange_);
      else if (sent && events_.FileTransmitted)
        events_.FileTransmitted(*file);
    } else if (job_.IncludeSecurityDescriptors) {
      TransmitFolderSecurity(*file);
    }
  }

  pipeline_.reset();

  // 18. Nothing could be read at all: every file the new archive lists was left out, so none
  // is inherited from an older archive either. A run that retried files it could not read
  // beside files it keeps from before goes on, and its archive lists them as not stored.
  int32_t fileEntries = 0;
  for (int32_t i = 0; i < archive_->Files.Count(); ++i)
    if (archive_->Files.GetItem(i)->IsFile()) ++fileEntries;
  if ((skipped_ > 0 || foldersNamed > 0) && skipped_ == fileEntries) {
    session_.SendIntPacket(cmdAbortBackup, 0);
    throw EKelvaraClientServerException(ecAborted, false, kNoFileAccessibleText);
  }

  // 19. End of files and resend requests. Other packets are read and passed over; blkAbort
  // among them says that the server could not keep the upload (it refuses the registration).
  session_.SendIntPacket(cmdEndOfFiles, 0);
  bool serverEnded = false;
  for (;;) {
    session_.ReceiveIntPacket(code, value);
    if (code == rplFilesReceived) break;
    if (code == blkAbort) serverEnded = true;
    if (code != rplResendFile) continue;
    TKelvaraArchiveFileDescriptor* file = archive_->Files.FindByID(value);
    if (file == nullptr || !file->IsFile()) RaiseInvalidResponse();
    stats.Lock();
    stats.BytesTotal += file->FileSize;
    stats.Unlock();
    if (events_.FileReTransmit) events_.FileReTransmit(*file);
    if (!TransmitFile(*file))
      throw EKelvaraClientServerException(ecGeneral, true,
                                          "Could not recover from corrupted data blocks.");
    // Read again, it may have changed since its first reading.
    if (!lastChange_.empty() && events_.FileChanged) events_.FileChanged(*file, lastChange_);
  }

  // 20. Registration.
  if (events_.RegisteringBackup) events_.RegisteringBackup();
  {
    const uint32_t normal = session_.Socket().Timeout();
    session_.Socket().SetTimeout(kRegistrationTimeoutSeconds);
    try {
      session_.ReceiveIntPacket(code, value);
    } catch (...) {
      session_.Socket().SetTimeout(normal);
      throw;
    }
    session_.Socket().SetTimeout(normal);
    if (code != rplBackupRegistered) RaiseInvalidResponse();
    if ((value & 0xFF) == 0 && serverEnded)
      throw EKelvaraClientServerException(ecAborted, false, kServerEndedUploadText);
    if ((value & 0xFF) == 0)
      throw EKelvaraClientServerException(ecGeneral, true,
                                          "An error occurred while trying to register the backup.");
  }

  // 21. Description of this run.
  if (!job_.BackupDescription.empty()) {
    ByteWriter w;
    TKelvaraArchiveID id = series_;
    id.Sequence = newSequence_;
    WriteArchiveID(w, id);
    std::string text = CutUtf8(job_.BackupDescription, kMaxDescriptionChars);
    w.Bytes(text.data(), text.size());
    std::vector<uint8_t> block = w.Take();
    session_.SendPacket(cmdSetDescription, block.data(), static_cast<uint32_t>(block.size()));
    std::vector<uint8_t> reply(1024);
    session_.ReceivePacket(code, length, static_cast<uint32_t>(reply.size()), reply.data());
  }

  // 22.
  if (events_.BackupDone) events_.BackupDone();
}

bool TKelvaraBackupRun::TransmitFile(TKelvaraArchiveFileDescriptor& file) {
  return job_.BackupType == btDeduplication ? TransmitFileDedup(file) : TransmitFileStream(file);
}

std::unique_ptr<TBackupFileReader> TKelvaraBackupRun::OpenOrAsk(TKelvaraArchiveFileDescriptor& file) {
  KELVARA_ASSERT(!file.ScanPath.empty());
  const std::string& path = file.GetAbsolutePath().empty() ? file.ScanPath : file.GetAbsolutePath();
  for (;;) {
    std::string reason;
    try {
      return std::make_unique<TBackupFileReader>(file, job_.IncludeSecurityDescriptors);
    } catch (const EBackupFileOpenError& e) {
      // A question only where an answer can change something: a file without permission, gone
      // or no longer a file stays so however often the user says "Retry".
      if (!e.Retryable()) {
        SkipFile(file, e.Reason());
        return nullptr;
      }
      reason = e.Reason();
    }
    TBackupOpenErrorAnswer answer = TBackupOpenErrorAnswer::Abort;
    if (events_.FileOpenError) answer = events_.FileOpenError(path);
    if (answer == TBackupOpenErrorAnswer::Retry) continue;
    if (answer == TBackupOpenErrorAnswer::Skip) {
      SkipFile(file, reason);
      return nullptr;
    }
    // The user's answer: the same abort as the button's.
    session_.SendIntPacket(cmdAbortBackup, 0);
    throw EKelvaraClientServerException(ecAborted, false, kUserAbortedText);
  }
}

void TKelvaraBackupRun::SkipFile(TKelvaraArchiveFileDescriptor& file, const std::string& reason) {
  TKelvaraBackupStatistics& stats = session_.Statistics();
  stats.Lock();
  stats.BytesTotal -= file.FileSize;
  stats.Unlock();
  ++skipped_;
  session_.SendIntPacket(cmdSkipFile, file.ItemID);
  if (events_.EntrySkipped)
    events_.EntrySkipped(file.GetAbsolutePath().empty() ? file.ScanPath : file.GetAbsolutePath(),
                         reason);
}

bool TKelvaraBackupRun::OpenForUpload(TKelvaraArchiveFileDescriptor& file, size_t upload,
                                      TBackupPipeline*& pipeline,
                                      std::unique_ptr<TBackupFileReader>& reader) {
  // The pipeline's copy when it opened the file; otherwise (a resend, or a file the pipeline
  // could not open) the file is opened and read by the caller, asking the host on failure.
  lastChange_.clear();
  pipeline = upload != SIZE_MAX ? pipeline_.get() : nullptr;
  if (pipeline != nullptr && !pipeline->Open(upload)) pipeline = nullptr;
  if (pipeline == nullptr) reader = OpenOrAsk(file);
  return pipeline != nullptr || reader != nullptr;
}

bool TKelvaraBackupRun::TransmitFileStream(TKelvaraArchiveFileDescriptor& file) {
  return TransmitFileStream(file, SIZE_MAX);
}

bool TKelvaraBackupRun::TransmitFileStream(TKelvaraArchiveFileDescriptor& file, size_t upload) {
  if (events_.FileTransmitStart) events_.FileTransmitStart(file);
  int level = (job_.CompressionLevel >= 1 && job_.CompressionLevel <= 3) ? job_.CompressionLevel : 0;
  TBackupPipeline* pipeline = nullptr;
  std::unique_ptr<TBackupFileReader> reader;
  if (!OpenForUpload(file, upload, pipeline, reader)) return false;
  // Goes out with the stream's first block.
  session_.HoldIntPacket(cmdFileStream, file.ItemID);
  // Compressed streams are made here in pieces (see ParallelDeflate.h) and go out as they are.
  session_.StreamBeginWrite(0, encrypt_);
  const int zlibLevel = ZlibLevelOfJobLevel(level);
  if (level != 0) {
    uint8_t header[2];
    DeflateStreamHeader(zlibLevel, header);
    session_.StreamWrite(header, sizeof header);
  }
  uint32_t adler = 1;
  TKelvaraBackupStatistics& stats = session_.Statistics();
  auto sendPiece = [&](const TByteBuffer& plain, const TByteBuffer& output,
                       uint32_t pieceAdler, std::optional<uint32_t> blockCRC) {
    stats.Lock();
    stats.BytesReceived += static_cast<int64_t>(plain.size());
    stats.Unlock();
    if (level != 0) {
      session_.StreamWrite(output.data(), output.size());
      adler = CombineAdler32(adler, pieceAdler, plain.size());
    } else if (blockCRC) {
      // A whole block whose check sum the pipeline made: sent as it lies, not copied.
      static_assert(kPipelinePieceSize == kBlockBufferSize);
      session_.StreamWriteBlock(plain.data(), static_cast<uint32_t>(plain.size()), *blockCRC);
    } else {
      session_.StreamWrite(plain.data(), plain.size());
    }
    CheckTerminated();
  };
  TMD5Digest digest;
  if (pipeline != nullptr) {
    while (std::shared_ptr<TPipelinePiece> piece = pipeline->NextPiece(upload)) {
      Pause(1);
      sendPiece(piece->Plain, piece->Output, piece->Adler, piece->BlockCRC);
      pipeline->Release(piece);
    }
    digest = pipeline->Digest(upload);
    lastChange_ = pipeline->ChangeReason(upload);
  } else {
    TMD5 md5;
    TByteBuffer plain(kPipelinePieceSize), output;
    std::vector<uint8_t> window;
    std::unique_ptr<TPieceDeflater> deflater;
    if (level != 0) deflater = std::make_unique<TPieceDeflater>(zlibLevel);
    for (bool last = false; !last;) {
      Pause(1);
      plain.resize(kPipelinePieceSize);
      plain.resize(reader->Read(plain.data(), plain.size()));
      last = plain.size() < kPipelinePieceSize;
      md5.Update(plain.data(), plain.size());
      uint32_t pieceAdler = 1;
      if (level != 0) {
        output.clear();
        pieceAdler = deflater->Deflate(window.data(), window.size(), plain.data(), plain.size(),
                                       last, output);
        KeepDictionary(window, plain.data(), plain.size());
      }
      sendPiece(plain, output, pieceAdler, std::nullopt);
    }
    digest = md5.GetDigest();
    lastChange_ = reader->ChangeReason();
  }
  if (level != 0) {
    uint8_t trailer[4];
    DeflateStreamTrailer(adler, trailer);
    session_.StreamWrite(trailer, sizeof trailer);
  }
  session_.StreamFlush(cmdFileMD5, digest.data(), static_cast<uint32_t>(digest.size()));
  return true;
}

bool TKelvaraBackupRun::TransmitFileDedup(TKelvaraArchiveFileDescriptor& file) {
  return TransmitFileDedup(file, SIZE_MAX);
}

bool TKelvaraBackupRun::TransmitFileDedup(TKelvaraArchiveFileDescriptor& file, size_t upload) {
  static_assert(kPipelineChunkSize == kChunkSize && kPipelineChunksPerBatch == kChunksPerBatch);
  // The host shows the file being sent, as for a block stream, not the folder the scan ended in.
  if (events_.FileTransmitStart) events_.FileTransmitStart(file);
  // Without the pipeline the batches are read, hashed and packed here.
  TBackupPipeline* pipeline = nullptr;
  std::unique_ptr<TBackupFileReader> reader;
  if (!OpenForUpload(file, upload, pipeline, reader)) return false;
  TLZRWCompressor compressor;
  TMD5 md5;
  std::vector<uint8_t> crypted;
  TKelvaraBackupStatistics& stats = session_.Statistics();
  // The batch being announced, and the one read meanwhile (the pipeline's own pieces).
  std::shared_ptr<TPipelinePiece> announce, fill;
  auto release = [&](std::shared_ptr<TPipelinePiece>& piece) {
    if (piece && pipeline != nullptr) pipeline->Release(piece);
    piece.reset();
  };

  // Chunks travel outside the block stream, which is where the share of the server's bandwidth
  // limit is asked for; without this a limit would never slow a deduplicated upload. The
  // server answers the query between files.
  session_.QueryBandwidthShare();
  // Goes out with the first batch (or the end of an empty file).
  session_.HoldIntPacket(cmdDedupeFile, file.ItemID);
  bool endOfFile = false;
  uint64_t total = 0;
  for (;;) {
    if (session_.AbortRequested) {
      session_.SendIntPacket(blkAbort, 0);
      throw EKelvaraClientServerException(ecAborted, false, kUserAbortedText);
    }
    // Announce the batch read in the previous pass.
    const size_t used = announce ? announce->Chunks.size() : 0;
    if (used > 0) {
      ByteWriter w;
      w.U32(static_cast<uint32_t>(used));
      for (size_t i = 0; i < kChunksPerBatch; ++i) w.U32(i < used ? announce->Chunks[i].CRC32 : 0);
      for (size_t i = 0; i < kChunksPerBatch; ++i) {
        TMD5Digest d = i < used ? announce->Chunks[i].MD5 : TMD5Digest{};
        w.Bytes(d.data(), d.size());
      }
      for (size_t i = 0; i < kChunksPerBatch; ++i) w.U8(0);
      std::vector<uint8_t> block = w.Take();
      KELVARA_ASSERT(block.size() == kChunkBatchBlockSize);
      session_.SendPacketAndRawData(cmdChunkBatch, block.data(), static_cast<uint32_t>(block.size()));
    }
    // Take the next batch while the server looks the announced one up.
    if (!endOfFile) {
      if (pipeline != nullptr) {
        fill = pipeline->NextPiece(upload);
        if (!fill) fill = std::make_shared<TPipelinePiece>();  // cannot happen: ends at Last
      } else {
        fill = std::make_shared<TPipelinePiece>();
        ReadChunkBatch(*reader, *fill, md5);
        DigestChunkBatch(*fill);
      }
      for (size_t i = 0; i < std::max<size_t>(fill->Chunks.size(), 1); ++i) Pause(1);
      total += fill->BytesRead;
      stats.Lock();
      stats.BytesReceived += static_cast<int64_t>(fill->BytesRead);
      stats.Unlock();
      endOfFile = fill->Last;
    }
    // Send what the server asked for.
    if (used > 0) {
      uint8_t reply[kChunkBatchBlockSize] = {};
      uint16_t code = 0;
      uint32_t length = 0;
      session_.ReceivePacket(code, length, sizeof reply, reply);
      if (code != rplChunkNeeds || length != kChunkBatchBlockSize) RaiseInvalidResponse();
      uint32_t count = GetLe32(reply);
      if (count > used) RaiseInvalidResponse();
      std::array<bool, kChunksPerBatch> wanted{};
      bool any = false;
      for (uint32_t i = 0; i < count; ++i) any |= wanted[i] = reply[324 + i] != 0;
      if (pipeline != nullptr) {
        pipeline->SetPackAhead(any);
        pipeline->RequestPack(announce, wanted);
      }
      for (uint32_t i = 0; i < count; ++i) {
        CheckTerminated();
        if (!wanted[i]) continue;
        const TPipelineChunk* chunk;
        if (pipeline != nullptr) {
          chunk = &pipeline->WaitPacked(announce, i);
        } else {
          PackChunk(compressor, *announce, i);
          chunk = &announce->Chunks[i];
        }
        const uint8_t* data =
            chunk->Compressed ? chunk->Packed.data() : announce->Plain.data() + size_t{i} * kChunkSize;
        const uint32_t dataLength =
            chunk->Compressed ? static_cast<uint32_t>(chunk->Packed.size()) : kChunkSize;
        stats.Lock();
        stats.BytesSent += dataLength;
        stats.Unlock();
        chunkBytesSent_ += dataLength;
        ++chunksSent_;
        uint8_t header[kChunkDataBlockSize];
        PutLe<uint32_t>(header, i);
        PutLe<uint32_t>(header + 4, dataLength);
        header[8] = chunk->Compressed ? 1 : 0;
        if (session_.Throttled()) {
          // The throttle paces the chunk in 4 KB pieces.
          session_.SendPacket(cmdChunkData, header, sizeof header);
          for (uint32_t pos = 0; pos < dataLength; pos += kBlockPieceSize) {
            uint32_t n = std::min<uint32_t>(kBlockPieceSize, dataLength - pos);
            const uint8_t* p = data + pos;
            if (encrypt_) {
              crypted.resize(n);
              session_.LinkCrypt(p, crypted.data(), n);
              p = crypted.data();
            }
            session_.SendRawData(p, n);
            Pause(1);
          }
        } else {
          // The header packet and the chunk in one send: the bytes on the wire and the key
          // stream are those of the packet and the chunk's 4 KB pieces one after another.
          const uint8_t* p = data;
          if (encrypt_) {
            crypted.resize(dataLength);
            session_.LinkCrypt(p, crypted.data(), dataLength);
            p = crypted.data();
          }
          session_.SendPacketAndRawData(cmdChunkData, header, sizeof header, p, dataLength);
          for (uint32_t piece = 0; piece < dataLength; piece += kBlockPieceSize) Pause(1);
        }
      }
    }
    release(announce);
    std::swap(announce, fill);
    if ((!announce || announce->Chunks.empty()) && endOfFile) break;
  }
  release(announce);
  // The end of the file's chunks, its size and its digest in one send.
  uint8_t size[8];
  PutLe<uint64_t>(size, total);
  TMD5Digest digest = pipeline != nullptr ? pipeline->Digest(upload) : md5.GetDigest();
  lastChange_ = pipeline != nullptr ? pipeline->ChangeReason(upload) : reader->ChangeReason();
  uint8_t md5Packet[TKelvaraPacketHeader::kSize + 16];
  TKelvaraPacketHeader md5Header;
  md5Header.Code = cmdFileMD5;
  md5Header.Length = 16;
  md5Header.Write(md5Packet);
  std::memcpy(md5Packet + TKelvaraPacketHeader::kSize, digest.data(), 16);
  session_.HoldIntPacket(cmdEndOfChunks, 0);
  session_.SendPacketAndRawData(cmdFileSize, size, sizeof size, md5Packet, sizeof md5Packet);
  return true;
}

void TKelvaraBackupRun::TransmitFolderSecurity(TKelvaraArchiveFileDescriptor& folder) {
  KELVARA_ASSERT(job_.IncludeSecurityDescriptors);
  std::unique_ptr<TBackupFileReader> reader;
  try {
    reader = std::make_unique<TBackupFileReader>(ExcludeTrailingBackslashW(folder.ScanPath), true, true);
  } catch (const std::exception&) {
    session_.SendIntPacket(cmdAbortBackup, 0);
    throw EKelvaraClientServerException(ecFolderOpenError, false,
                                        "Error opening folder " + folder.ScanPath);
  }
  int level = (job_.CompressionLevel >= 1 && job_.CompressionLevel <= 3) ? job_.CompressionLevel : 0;
  // Goes out with the stream's first block (or its end marker).
  session_.HoldIntPacket(cmdFileStream, folder.ItemID);
  session_.StreamBeginWrite(level, encrypt_);
  std::vector<uint8_t> piece(kFilePieceSize);
  for (;;) {
    Pause(1);
    size_t n = reader->Read(piece.data(), piece.size());
    session_.StreamWrite(piece.data(), n);
    if (n < piece.size()) break;
  }
  uint8_t zero[16] = {};
  session_.StreamFlush(cmdFileMD5, zero, sizeof zero);
}

}  // namespace kelvara
