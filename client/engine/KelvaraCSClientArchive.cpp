// The session thread's handlers of the archive commands: archive list and contents, restore,
// delete, description, file search, password change, and the administrator's account list and
// impersonation. They run on the session thread; results go to the component's containers and
// events reach the owning program's main thread while this thread waits.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <map>
#include <string_view>

#include <zlib.h>

#include "client/engine/BackupRun.h"
#include "client/engine/DeepPath.h"
#include "client/engine/KelvaraCSClientThread.h"
#include "client/engine/KelvaraRestoreWriter.h"
#include "client/engine/RestorePipeline.h"
#include "code/KelvaraErrors.h"
#include "code/KelvaraPacketCodes.h"
#include "code/KelvaraRestoreRecords.h"
#include "code/KelvaraUtil.h"
#include "code/Tools.h"
#include "code/fastMd5.h"
#include "platform/BackupStream.h"

namespace kelvara {

namespace {

constexpr size_t kMaxCommentBytes = 3499;
constexpr size_t kMaxSearchPatternChars = 250;

TDateTime DayArgument(const std::string& text) {
  if (text.empty()) return 0;
  return static_cast<TDateTime>(StrToInt64(text));
}

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// At most `limit` bytes without splitting a UTF-8 sequence.
std::string CutText(const std::string& text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t n = limit;
  while (n > 0 && limit - n < 3 && (static_cast<uint8_t>(text[n]) & 0xC0) == 0x80) --n;
  if ((static_cast<uint8_t>(text[n]) & 0xC0) == 0x80) n = limit;
  return text.substr(0, n);
}

bool EndsSession(const std::exception& e) {
  if (auto cs = dynamic_cast<const EKelvaraClientServerException*>(&e)) return cs->Fatal();
  return true;  // a socket failure or any other class
}

void PutLoginField(TKelvaraTextField& field, const std::string& text) {
  StringToTextField(std::string_view(text).substr(0, kLoginFieldChars), field);
}

}  // namespace

// ---- command entries ----------------------------------------------------------------------

void TKelvaraCSClientThread::DoListBackupsCommand(const std::string& args) {
  auto a = SplitCommandArguments(args, 2);
  DoListBackups(nullptr, DayArgument(a[0]), DayArgument(a[1]));
}

void TKelvaraCSClientThread::DoViewArchiveCommand(const std::string& args) {
  DoViewArchive(StrToArchiveID(args));
}

void TKelvaraCSClientThread::DoRestoreArchiveCommand(const std::string& args) {
  DoRestoreArchive(StrToArchiveID(args));
}

void TKelvaraCSClientThread::DoDeleteArchiveCommand(const std::string& args) {
  DoDeleteArchive(StrToArchiveID(args));
}

void TKelvaraCSClientThread::DoSetCommentCommand(const std::string& args) {
  auto a = SplitCommandArguments(args, 2);
  DoSetComment(StrToArchiveID(a[0]), a[1]);
}

void TKelvaraCSClientThread::DoSearchFileCommand(const std::string& args) {
  auto a = SplitCommandArguments(args, 3);
  DoSearchFile(a[2], DayArgument(a[0]), DayArgument(a[1]));
}

void TKelvaraCSClientThread::DoChangePasswordCommand(const std::string& args) {
  auto a = SplitCommandArguments(args, 2);
  DoChangePassword(a[0], a[1]);
}

void TKelvaraCSClientThread::DoListAccountsCommand(const std::string&) { DoListAccounts(); }

void TKelvaraCSClientThread::DoImpersonateCommand(const std::string& args) { DoImpersonate(args); }

// ---- archive list and contents ------------------------------------------------------------

void TKelvaraCSClientThread::DoListBackups(const TKelvaraArchiveID* filter, TDateTime from,
                                           TDateTime to) {
  try {
    client_.RunInMainThread([this] { client_.ClearArchiveList(); });
    TKelvaraClientServerArchiveQueryBlock query;
    if (filter) query.ArchiveID = *filter;
    query.DateFrom = from;
    query.DateTo = to;
    std::vector<uint8_t> payload = query.Write();
    SendPacket(cmdListArchives, payload.data(), static_cast<uint32_t>(payload.size()));
    uint16_t code = 0;
    int32_t count = 0;
    ReceiveLongReply(code, count);
    if (code != rplArchiveCount || count < 0) RaiseInvalidResponse();
    try {
      for (int32_t i = 0; i < count; ++i) {
        std::string text;
        ReceiveStringPacket(code, text);
        if (code != rplArchiveItem) RaiseInvalidResponse();
        auto item = std::make_unique<TKelvaraArchiveDescriptor>();
        item->SetStringValue(text);
        // Refreshing one archive keeps only that one, not the rest of its series.
        if (filter && !SameArchiveID(item->ArchiveID, *filter)) continue;
        std::lock_guard<std::mutex> lock(client_.queue_lock_);
        client_.archive_list_.Add(std::move(item));
      }
    } catch (...) {
      client_.RunInMainThread([this] { client_.ClearArchiveList(); });
      throw;
    }
    Fire(&TKelvaraCSClient::OnArchiveList);
  } catch (const std::exception& e) {
    NoteFailure(e);
    FireError(&TKelvaraCSClient::OnArchiveListFailed, error_code_, error_message_);
    // A broken connection or a stream out of step cannot carry the next command: the session
    // ends through OnServerError, so the host says so instead of only leaving its list empty.
    if (EndsSession(e)) throw;
  }
}

void TKelvaraCSClientThread::ReceiveArchiveContents(const TKelvaraArchiveID& id,
                                                    TKelvaraFilesAndFolders& target) {
  target.Clear();
  std::vector<uint8_t> payload = ArchiveIDPayload(id);
  SendPacket(cmdGetArchiveContents, payload.data(), static_cast<uint32_t>(payload.size()));
  uint16_t code = 0;
  int32_t count = 0;
  ReceiveLongReply(code, count);
  // The server ends the session after this answer: the client ends it too, rather than find
  // the connection closed at its next command.
  if (code == rplArchiveReadError) throw ArchiveReadError(ArchiveIDToStr(id), true);
  if (code == rplArchiveNotFound)
    throw EKelvaraClientServerException(ecArchiveNotFound, false,
                                        "Archive " + ArchiveIDToStr(id) + " not found.");
  if (code != rplFolderCount || count < 0) RaiseInvalidResponse();
  for (int32_t i = 0; i < count; ++i) {
    std::string text;
    ReceiveStringPacket(code, text);
    if (code != rplFolderItem) RaiseInvalidResponse();
    auto folder = std::make_unique<TKelvaraArchiveFolderDescriptor>();
    folder->SetStringValue(text);
    target.Folders.Add(std::move(folder));
    CheckTerminated();
  }
  ReceiveIntPacket(code, count);
  if (code != rplFileCount || count < 0) RaiseInvalidResponse();
  for (int32_t i = 0; i < count; ++i) {
    std::string text;
    ReceiveStringPacket(code, text);
    if (code != rplFileItem) RaiseInvalidResponse();
    auto file = std::make_unique<TKelvaraArchiveFileDescriptor>();
    file->SetStringValue(text);
    target.Files.Add(std::move(file));
    CheckTerminated();
  }
}

void TKelvaraCSClientThread::DoViewArchive(const TKelvaraArchiveID& id) {
  try {
    client_.RunInMainThread([this] { client_.ClearArchiveContents(); });
    ReceiveArchiveContents(id, client_.ArchiveContents);
    DoListBackups(&id, 0, 0);
    Fire(&TKelvaraCSClient::OnArchiveContentsAvailable);
  } catch (const std::exception& e) {
    NoteFailure(e);
    if (dynamic_cast<const EThreadSocketException*>(&e) || EndsSession(e)) Terminate();
    FireError(&TKelvaraCSClient::OnArchiveContentsFailed, error_code_, error_message_);
  }
}

// ---- restore --------------------------------------------------------------------------------

namespace {

bool TargetExists(const std::string& path) {
  struct statx stx {};
  return DescribeDeep(path, stx);
}

}  // namespace

void TKelvaraCSClientThread::DoRestoreArchive(const TKelvaraArchiveID& id) {
  TKelvaraFilesAndFolders& selection = client_.RestoreSelection;
  restore_requested_.clear();
  restore_folders_.clear();
  restore_paths_.clear();
  restore_swept_.clear();
  restore_write_failed_ = false;
  // The counters are the restore's from its start: a restore ended at its first question
  // shows the selection's total and nothing written, not what the session did before.
  {
    int64_t bytes = 0;
    int32_t files = 0;
    for (int32_t i = 0; i < selection.Files.Count(); ++i) {
      const TKelvaraArchiveFileDescriptor* entry = selection.Files.GetItem(i);
      if (!entry->IsSelected()) continue;
      bytes += entry->FileSize;
      if (!entry->IsFolder()) ++files;
    }
    TKelvaraBackupStatistics& stats = Statistics();
    stats.Lock();
    stats.Reset();
    stats.BytesTotal = bytes;
    stats.FilesTotal = files;
    stats.StartTime = NowDateTime();
    stats.Unlock();
  }
  try {
    uint8_t remembered = 0;  // owSkipAll or owOverwriteAll once answered
    for (int32_t i = selection.Files.Count() - 1; i >= 0; --i) {
      TKelvaraArchiveFileDescriptor* entry = selection.Files.GetItem(i);
      if (!entry->IsSelected()) continue;
      KELVARA_ASSERT(!entry->GetAbsolutePath().empty());
      const TKelvaraArchiveFolderDescriptor* folder = selection.Folders.FindByID(entry->FolderID);
      TKelvaraRestorePath path;
      if (folder == nullptr ||
          !ConfineRestorePath(folder->Path, entry->FileName, entry->IsFolder(), path)) {
        // A name that would lead outside the chosen folder is never asked for.
        FireFile(&TKelvaraCSClient::OnFileWriteError, *entry);
        selection.Files.Delete(i);
        continue;
      }
      if (!entry->IsFolder() && TargetExists(path.Full())) {
        uint8_t answer = remembered;
        if (answer == 0) {
          answer = FireRestoreOverwriteWarn(*entry);
          if (answer == owSkipAll || answer == owOverwriteAll) remembered = answer;
        }
        if (answer == owAbort) {
          Terminate();
          AbortRequested = true;
          throw EKelvaraClientServerException(ecAborted, false, kUserAbortedText);
        }
        if (answer != owOverwrite && answer != owOverwriteAll) {
          selection.Files.Delete(i);
          continue;
        }
      }
      restore_paths_[entry->ItemID] = path;
    }
    CheckTerminated();

    TKelvaraBackupStatistics& stats = Statistics();
    if (selection.Files.Count() == 0) {
      stats.Lock();
      stats.Reset();
      stats.StartTime = NowDateTime();
      stats.Unlock();
      Fire(&TKelvaraCSClient::OnRestoreStatsAvailable);
      Fire(&TKelvaraCSClient::OnRestoreDone);
      return;
    }

    restore_pipeline_ = std::make_unique<TRestorePipeline>(RestoreWorkerCount());
    std::vector<uint8_t> payload = ArchiveIDPayload(id);
    SendPacket(cmdBeginRestore, payload.data(), static_cast<uint32_t>(payload.size()));
    uint16_t code = 0;
    int32_t value = 0;
    ReceiveLongReply(code, value);
    // An archive the server cannot read (its index damaged) cannot be restored either.
    if (code == rplArchiveReadError) throw ArchiveReadError(ArchiveIDToStr(id), true);
    if (code == rplRestoreArchiveNotFound)
      throw EKelvaraClientServerException(
          ecArchiveNotFound, true, "Archive " + ArchiveIDToStr(id) + " not found on server.");
    if (code != rplRestoreAccepted) RaiseInvalidResponse();
    int64_t bytes = 0;
    int32_t files = 0;
    for (int32_t i = 0; i < selection.Files.Count(); ++i) {
      const TKelvaraArchiveFileDescriptor* entry = selection.Files.GetItem(i);
      if (!entry->IsSelected()) continue;
      SendIntPacket(cmdRestoreFile, entry->ItemID);
      restore_requested_.push_back(entry->ItemID);
      bytes += entry->FileSize;
      if (!entry->IsFolder()) ++files;
    }
    stats.Lock();
    stats.Reset();
    stats.BytesTotal = bytes;
    stats.StartTime = NowDateTime();
    stats.FilesTotal = files;
    stats.Unlock();
    Fire(&TKelvaraCSClient::OnRestoreStatsAvailable);
    SendIntPacket(cmdEndRestoreList, 0);

    for (;;) {
      ReceiveIntPacket(code, value);
      if (code == rplRestoreDone) break;
      if (code == rplRestoreFileData) {
        RestoreFile(value);
      } else if (code == rplRestoreFileOffline) {
        const TKelvaraClientServerNoDataInfoBlock info = ReceiveNoDataInfo();
        TKelvaraClientServerNoDataInfoBlock2 data;
        data.FileItem = selection.Files.FindByID(value);
        data.ArchiveID = info.ArchiveID;
        data.ArchiveFileName = info.ArchiveFileName;
        restore_pipeline_->Flush();  // after the events of the entries before it
        // No bytes of it will come: the total is what can be written.
        if (data.FileItem && data.FileItem->IsFile()) {
          stats.Lock();
          stats.BytesTotal -= data.FileItem->FileSize;
          stats.Unlock();
        }
        if (data.FileItem) FireFileUnavailable(data);
      } else {
        RaiseInvalidResponse();
      }
    }
    restore_pipeline_->Flush();
    // Writing the files has touched their folders: their own times and modes come last, the
    // deepest first, so that a folder's mode never keeps its subfolders out.
    if (!AbortRequested)
      for (auto f = restore_folders_.rbegin(); f != restore_folders_.rend(); ++f) {
        const TKelvaraArchiveFileDescriptor* folder = *f;
        auto it = restore_paths_.find(folder->ItemID);
        if (it != restore_paths_.end()) SetFileTimesAndAttributes(it->second.Full(), *folder);
      }
    restore_pipeline_.reset();
    CheckUserAbort();
    Fire(&TKelvaraCSClient::OnRestoreDone);
  } catch (const std::exception&) {
    // The entries received before the failure are completed as they would have been; a
    // failure among them came first and is the one reported.
    std::exception_ptr failure = std::current_exception();
    if (restore_pipeline_) {
      try {
        restore_pipeline_->Flush();
      } catch (const std::exception&) {
        failure = std::current_exception();
      }
      restore_pipeline_.reset();
    }
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      RestoreFailed(e);
    }
  }
}

void TKelvaraCSClientThread::RestoreFailed(const std::exception& e) {
  NoteFailure(e);
  // However the abort reached the stream, it was a failed write's doing or the user's.
  if (error_code_ == ecAborted && AbortRequested)
    error_message_ = restore_write_failed_ ? kRestoreWriteFailedText : kUserAbortedText;
  if (EndsSession(e)) Terminate();
  FireError(&TKelvaraCSClient::OnRestoreFailed, error_code_, error_message_);
}

void TKelvaraCSClientThread::RestoreWriteFailed(const TKelvaraArchiveFileDescriptor& entry,
                                                const std::string& reason) {
  // The flag first: whoever sees the abort also sees why it came.
  restore_write_failed_ = true;
  AbortRequested = true;
  client_.RunInMainThread([this, &entry, &reason] {
    client_.WriteErrorReason = reason;
    if (client_.OnFileWriteError) client_.OnFileWriteError(client_, entry);
    client_.WriteErrorReason.clear();
  });
}

TKelvaraClientServerNoDataInfoBlock TKelvaraCSClientThread::ReceiveNoDataInfo() {
  std::array<uint8_t, TKelvaraClientServerNoDataInfoBlock::kSize> raw{};
  ReceiveRawBuffer(raw.data(), raw.size());
  return TKelvaraClientServerNoDataInfoBlock::Read(raw.data(), raw.size());
}

void TKelvaraCSClientThread::RestoreFile(int32_t itemID) {
  TKelvaraArchiveFileDescriptor* entry = client_.RestoreSelection.Files.FindByID(itemID);
  auto path = restore_paths_.find(itemID);
  // Only what was asked for is written: anything else is a server out of step.
  if (entry == nullptr || path == restore_paths_.end() ||
      std::find(restore_requested_.begin(), restore_requested_.end(), itemID) ==
          restore_requested_.end())
    RaiseInvalidResponse();
  KELVARA_ASSERT(!entry->GetAbsolutePath().empty());
  const bool hasStream = entry->IsFile() || (entry->Flags & FileFlagBackupStream) != 0;
  const bool compressed = (entry->Flags & FileFlagCompressed) != 0 && entry->CompressedSize > 0;

  TRestorePipeline& pipeline = *restore_pipeline_;
  // A security stream is written only once the entries before it are complete: whether
  // security data can be restored at all is known from them.
  if ((entry->Flags & FileFlagBackupStream) != 0) pipeline.Flush();
  if (AbortRequested) {
    // The restore is being given up: the next data block carries the abort to the server.
    if (hasStream) {
      const uint8_t* block = nullptr;
      bool ended = false;
      uint32_t length = 0;
      while (!ended) StreamReceiveBlock(encrypt_packets_, block, ended, length);
    }
    return;
  }

  // The entry's events come after those of the entries before it.
  auto failOpen = [&](const std::exception& error) {
    pipeline.Flush();
    if (AbortRequested) return;
    RestoreWriteFailed(*entry, RestoreWriteErrorReason(error));
  };
  bool security = (entry->Flags & FileFlagBackupStream) != 0 && !client_.SecurityRestoreFailed;
  std::unique_ptr<TRestoreSink> sink;
  if (!entry->IsFolder()) {
    // The file's folders and its temporary file are made where its data are written, off this
    // thread. A restore killed while writing leaves its hidden temporary file in the folder; the
    // next restore that writes there clears such files once.
    TKelvaraRestorePath folder = path->second;
    folder.Parts.pop_back();
    const bool sweep = restore_swept_.insert(folder.Full()).second;
    const bool backupStream = (entry->Flags & FileFlagBackupStream) != 0;
    auto opener = [target = path->second, entry, sweep, backupStream, security] {
      auto writer = std::make_unique<TKelvaraRestoreWriter>(target, *entry);
      if (sweep) writer->RemoveStaleTemporaries();
      writer->Open(backupStream, security);
      return writer;
    };
    sink = std::make_unique<TRestoreSink>(*entry, std::move(opener), security, compressed,
                                          Statistics(), AbortRequested);
  } else {
    std::unique_ptr<TKelvaraRestoreWriter> writer;
    try {
      writer = std::make_unique<TKelvaraRestoreWriter>(path->second, *entry);
    } catch (const std::exception& e) {
      failOpen(e);
    }
    if ((entry->Flags & FileFlagBackupStream) == 0) {
      if (writer)
        pipeline.Begin(nullptr, [this, entry](TRestorePipeline::TJob&) {
          if (!AbortRequested) restore_folders_.push_back(entry);
        });
      return;
    }
    if (writer) {
      try {
        writer->Open(true, security);
      } catch (const std::exception& e) {
        writer.reset();
        failOpen(e);
      }
    }
    sink = std::make_unique<TRestoreSink>(*entry, std::move(writer), security, compressed,
                                          Statistics(), AbortRequested);
  }

  // Runs once the data are through, after the entries before it: the events as they happened,
  // then the file in its place. An abort before (the user's, or an earlier entry's write
  // error) leaves the entry out, as it would not have been written.
  auto complete = [this, entry](TRestorePipeline::TJob& job) {
    TRestoreSink& done = *job.Sink;
    if (done.SecurityFailed()) client_.SecurityRestoreFailed = true;
    for (TRestoreSink::TEvent event : done.Events()) {
      if (AbortRequested) return;
      if (event == TRestoreSink::evWriteError) {
        RestoreWriteFailed(*entry, done.WriteError());
        return;
      }
      if (event == TRestoreSink::evMD5Mismatch) {
        FireFile(&TKelvaraCSClient::OnFileRestoreMD5Mismatch, *entry);
        return;
      }
      FireFile(&TKelvaraCSClient::OnSecurityRestoreNotPossible, *entry);
    }
    if (AbortRequested || !done.Prepared()) return;  // the writer discards the temporary file
    try {
      done.Writer()->Place();
    } catch (const std::exception& e) {
      RestoreWriteFailed(*entry, RestoreWriteErrorReason(e));
      return;
    }
    if (entry->IsFolder()) {
      restore_folders_.push_back(entry);
      return;
    }
    // Only a file in its place counts as restored: one whose data failed their MD5 check or
    // could not be written is not among the files the summary counts.
    TKelvaraBackupStatistics& stats = Statistics();
    stats.Lock();
    ++stats.FilesDone;
    stats.Unlock();
    FireFile(&TKelvaraCSClient::OnFileRestored, *entry);
  };
  std::shared_ptr<TRestorePipeline::TJob> job = pipeline.Begin(std::move(sink), complete);
  try {
    bool ended = false;
    uint32_t length = 0;
    while (!ended) {
      // Received straight into the buffer the worker takes: no copy after the acknowledgement.
      StreamReceiveBlockInto(encrypt_packets_, pipeline.Buffer(), ended, length, false);
      if (!ended) {
        // A file that could not be written, this one or one before it, ends the restore at
        // this block: the server hears the receiver's abort in its answer and sends no more of
        // data that would only be dropped. Why it ended is told once the entries before are
        // complete.
        const bool kept = !pipeline.WriteFailed();
        StreamAnswerBlock(kept);
        if (!kept) throw EKelvaraClientServerException(ecAborted, false, kRestoreWriteFailedText);
      }
      pipeline.Pushed(*job, length, ended);
      if (!ended) CheckTerminated();
    }
  } catch (const EKelvaraPeerAborted&) {
    // The server ends the restore when it finds that it cannot send this entry's data after
    // all: the entry is named, and the session goes on.
    pipeline.Cancel(*job);
    pipeline.Flush();
    throw EKelvaraClientServerException(
        ecAborted, false,
        "The server could not read \"" + entry->GetAbsolutePath() + "\" and ended the restore.");
  } catch (...) {
    // The entries before this one are completed as they would have been; this one is given
    // up. A failure of an earlier entry, which came first, takes the place of this one.
    pipeline.Cancel(*job);
    pipeline.Flush();
    throw;
  }
}

// ---- delete, description, search ------------------------------------------------------------

void TKelvaraCSClientThread::DoDeleteArchive(const TKelvaraArchiveID& id) {
  bool success = false;
  try {
    std::vector<uint8_t> payload = ArchiveIDPayload(id);
    SendPacket(cmdDeleteArchive, payload.data(), static_cast<uint32_t>(payload.size()));
    uint16_t code = 0;
    int32_t value = 0;
    ReceiveLongReply(code, value);
    if (code == rplArchiveDeleted)
      success = true;
    else if (code != rplArchiveDeleteFailed)
      RaiseInvalidResponse();
  } catch (...) {
    Fire(&TKelvaraCSClient::OnArchiveDeleteFailed);
    throw;  // the session ends through OnServerError
  }
  Fire(success ? &TKelvaraCSClient::OnArchiveDeleteSuccess
               : &TKelvaraCSClient::OnArchiveDeleteFailed);
}

void TKelvaraCSClientThread::DoSetComment(const TKelvaraArchiveID& id, const std::string& text) {
  std::string comment = CutText(text.substr(0, text.find('\0')), kMaxCommentBytes);
  std::vector<uint8_t> payload = ArchiveIDPayload(id);
  payload.insert(payload.end(), comment.begin(), comment.end());
  SendPacket(cmdSetDescription, payload.data(), static_cast<uint32_t>(payload.size()));
  uint16_t code = 0;
  int32_t value = 0;
  ReceiveIntPacket(code, value);
  // The archive is not this account's (or gone): the list the description shows in is stale.
  if (code == rplArchiveNotFound)
    FireError(&TKelvaraCSClient::OnArchiveListFailed, ecArchiveNotFound,
              "Archive " + ArchiveIDToStr(id) + " not found.");
}

void TKelvaraCSClientThread::DoSearchFile(const std::string& pattern, TDateTime from,
                                          TDateTime to) {
  try {
    TKelvaraClientServerFileSearchBlock block;
    block.Pattern = pattern;
    block.DateFrom = from;
    block.DateTo = to;
    std::vector<uint8_t> payload = block.Write(kMaxSearchPatternChars);
    SendPacket(cmdSearchFiles, payload.data(), static_cast<uint32_t>(payload.size()));
    uint16_t code = 0;
    int32_t count = 0;
    ReceiveLongReply(code, count);
    if (code != rplSearchCount || count < 0) RaiseInvalidResponse();
    client_.SearchResults.Clear();
    for (int32_t i = 0; i < count; ++i) {
      std::string text;
      ReceiveStringPacket(code, text);
      if (code != rplSearchItem) RaiseInvalidResponse();
      auto hit = std::make_unique<TKelvaraArchiveSearchResult>();
      hit->SetStringValue(text);
      client_.SearchResults.Add(std::move(hit));
    }
  } catch (...) {
    Fire(&TKelvaraCSClient::OnFileSearchFailed);
    throw;
  }
  Fire(&TKelvaraCSClient::OnFileSearchSuccess);
}

// ---- password, accounts ----------------------------------------------------------------------

void TKelvaraCSClientThread::DoChangePassword(const std::string& oldPassword,
                                              const std::string& newPassword) {
  try {
    TKelvaraClientServerLoginBlock block;
    PutLoginField(block.UserName, user_name_);
    PutLoginField(block.Password, oldPassword);
    PutLoginField(block.NewPassword, newPassword);
    ScrambleBuffer(block.Password.data(), static_cast<int32_t>(block.Password.size()));
    ScrambleBuffer(block.NewPassword.data(), static_cast<int32_t>(block.NewPassword.size()));
    std::vector<uint8_t> bytes = block.Write();
    SendPacket(cmdChangePassword, bytes.data(), static_cast<uint32_t>(bytes.size()));
    uint16_t code = 0;
    int32_t value = 0;
    ReceiveIntPacket(code, value);
    if (code != rplPasswordChanged)
      throw EKelvaraClientServerException(ecGeneral, false, "Invalid Password.");
    client_.Password = newPassword;
    Fire(&TKelvaraCSClient::OnPasswordChanged);
  } catch (const std::exception& e) {
    NoteFailure(e);
    if (dynamic_cast<const EThreadSocketException*>(&e)) Terminate();
    Fire(&TKelvaraCSClient::OnPasswordChangeFailed);
  }
}

void TKelvaraCSClientThread::DoListAccounts() {
  try {
    SendIntPacket(cmdListUsers, 0);
    uint16_t code = 0;
    int32_t count = 0;
    ReceiveLongReply(code, count);
    if (code != rplUserCount || count < 0) RaiseInvalidResponse();
    client_.AccountList.clear();
    for (int32_t i = 0; i < count; ++i) {
      std::string text;
      ReceiveStringPacket(code, text);
      if (code != rplUserItem) RaiseInvalidResponse();
      // id;type;name;last login;address;description (which may hold ";" itself)
      std::vector<size_t> cuts;
      for (size_t p = 0; cuts.size() < 5 && (p = text.find(';', p)) != std::string::npos; ++p)
        cuts.push_back(p);
      if (cuts.size() < 5) RaiseInvalidResponse();
      client_.AccountList.push_back(text.substr(cuts[1] + 1, cuts[2] - cuts[1] - 1) + ";" +
                                    text.substr(cuts[4] + 1));
    }
  } catch (...) {
    Fire(&TKelvaraCSClient::OnAdminAccountListFailed);
    throw;
  }
  Fire(&TKelvaraCSClient::OnAdminAccountListSuccess);
}

void TKelvaraCSClientThread::DoImpersonate(const std::string& name) {
  KELVARA_ASSERT(!name.empty());
  SendPacket(cmdImpersonate, name.data(), static_cast<uint32_t>(name.size()));
  uint16_t code = 0;
  int32_t value = 0;
  ReceiveIntPacket(code, value);
  if (code != rplImpersonated) RaiseInvalidResponse();
  client_.ImpersonatedUser = Lower(name);
  Fire(&TKelvaraCSClient::OnAdminImpersonatedUser);
}

}  // namespace kelvara
