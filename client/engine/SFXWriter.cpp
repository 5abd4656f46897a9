/*
 * Builds a self-extracting archive from an archive on the server. The extractor program is copied
 * first, then the header, the content counts and every folder and file record, then each received
 * file's data as its own stream (deflated here when its record says so, encrypted when a password
 * is given), and last one offset record per entry and the end block. TKelvaraSFXWriter gathers the
 * output in 64 KB and writes to a file that stays temporary until Finish commits it. BeginFile,
 * AddFileData and EndFile must bracket each file, and Finish follows the last. The session command
 * asks for the selected files, feeds their blocks through WriteSFXFileData, gives offline entries
 * empty offsets, and turns the first write failure into an abort of the restore while keeping the
 * connection in step.
 */
#include "client/engine/SFXWriter.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <system_error>

#include "client/engine/KelvaraCSClientThread.h"
#include "code/ByteOrder.h"
#include "code/DateUtils.h"
#include "code/ElfImage.h"
#include "code/KelvaraErrors.h"
#include "code/KelvaraPacketCodes.h"
#include "code/KelvaraRestoreRecords.h"
#include "code/Tools.h"
#include "platform/ProgramPaths.h"
#include "resources/ResourceLibrary.h"

namespace kelvara {

namespace {

// Output is gathered up to this many bytes before each write to the file.
constexpr size_t kOutputBuffer = 65536;
constexpr size_t kStubPiece = 4096;

}  // namespace

// ---- stub -----------------------------------------------------------------------------------

int64_t ResourceLibraryHandle() {
  // The library's address as a number, so that it can be compared with the handle given in the
  // command text.
  return static_cast<int64_t>(reinterpret_cast<intptr_t>(ResourceLibrary()));
}

std::string LoadExtractorStub(int64_t resModule) {
  // Only the program's own loaded library is taken for a handle: the number comes through a
  // text command and is never dereferenced as it stands.
  if (resModule != 0 && resModule == ResourceLibraryHandle()) {
    // A stub built into the library is used as it stands; without one, the stub file beside the
    // program is read.
    if (auto stub = ResourceLibrary()->Find("KVBEXTRACT", RT_RCDATA))
      return std::string(stub->View());
  }
  // Also reached when the handle does not match; a read failure becomes a general error that names
  // the path.
  const std::filesystem::path file = platform::ClientProgramHome() / kExtractorStubFileName;
  try {
    return ReadFileToString(file);
  } catch (const std::exception&) {
    throw EKelvaraException(kErrGeneral,
                            "The self-extracting archive stub \"" + file.string() +
                                "\" could not be read.");
  }
}

// ---- writer ---------------------------------------------------------------------------------

TKelvaraSFXWriter::TKelvaraSFXWriter(const std::string& fileName, const std::string& password)
    : file_(fileName, 0755), encrypt_(!password.empty()), window_(kWindowSize) {
  // Put never lets the buffer grow past this size, so it is not reallocated later.
  buffer_.reserve(kOutputBuffer);
  // An empty password means no encryption, and the cipher is then never set up.
  if (encrypt_) crypto_.SetPassword(password);
}

TKelvaraSFXWriter::~TKelvaraSFXWriter() {
  // Only a stream begun by BeginFile and not yet ended by EndDeflate still holds zlib state.
  if (deflating_) deflateEnd(&zs_);
  // AtomicFileWriter removes the temporary file unless it was committed.
}

void TKelvaraSFXWriter::FlushBuffer() {
  if (buffer_.empty()) return;
  try {
    file_.Write(buffer_.data(), buffer_.size());
  } catch (const std::system_error& e) {
    // Named by the file the user chose, not by the temporary name it is written under.
    throw EKelvaraException(kErrWrite, "Error writing to " + file_.Target().string() + ": " + e.code().message());
  }
  // written_ counts only the bytes that reached the file, not those still buffered.
  written_ += static_cast<int64_t>(buffer_.size());
  buffer_.clear();
}

void TKelvaraSFXWriter::Put(const void* data, size_t length) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (length > 0) {
    // A full buffer is written out before more is added: 100 000 bytes into an empty buffer go in
    // as 65 536 (flushed on the next pass), then 34 464 stay buffered.
    if (buffer_.size() == kOutputBuffer) FlushBuffer();
    const size_t n = std::min(length, kOutputBuffer - buffer_.size());
    buffer_.insert(buffer_.end(), p, p + n);
    p += n;
    length -= n;
  }
}

void TKelvaraSFXWriter::WriteExtractorStub(std::string_view stub) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(stub.data());
  uint64_t end = 0;
  try {
    // A stub that cannot be parsed counts as end 0.
    end = ElfImageEnd(bytes, stub.size());
  } catch (const EKelvaraException&) {
    end = 0;
  }
  // Rejected when parsing failed or when the stub's size differs from the end of its ELF image.
  if (end == 0 || end != stub.size())
    throw EKelvaraException(kErrGeneral, "The self-extracting archive stub is not a valid program.");
  for (size_t at = 0; at < stub.size(); at += kStubPiece)
    Put(bytes + at, std::min(kStubPiece, stub.size() - at));
}

void TKelvaraSFXWriter::WriteRecords(TKelvaraArchiveHeader& header,
                                     TKelvaraFilesAndFolders& selection) {
  // The encryption flag is set to match this writer's password, whatever the source archive's
  // header said.
  if (encrypt_)
    header.Flags |= ArchiveFlagEncrypted;
  else
    header.Flags &= ~ArchiveFlagEncrypted;
  ByteWriter w(kArchiveHeaderSize + kArchiveContentSize);
  header.Encode(w);
  TKelvaraArchiveContentDescriptor content;
  content.FolderCount = selection.Folders.Count();
  content.FileCount = selection.Files.Count();
  content.Encode(w);
  for (int32_t i = 0; i < selection.Folders.Count(); ++i) selection.Folders.GetItem(i)->Encode(w);
  for (int32_t i = 0; i < selection.Files.Count(); ++i) {
    TKelvaraArchiveFileDescriptor* file = selection.Files.GetItem(i);
    // Every file gets sequence number 1 and offset 0 in its record; its real position goes into
    // the offset record that EndFile adds.
    file->SequenceNr = 1;
    file->ArcOffset = 0;
    // Whatever the server stored, the data in this file is a zlib stream: the writer deflates
    // chunk data (and plain data) itself, so the chunk-reference flag no longer applies.
    file->Flags &= ~FileFlagDeduplicated;
    // Data not already compressed is marked for deflating; BeginFile tests
    // FileFlagSelfExtractorCompress on the same record to start zlib.
    if ((file->Flags & FileFlagCompressed) == 0)
      file->Flags |= FileFlagCompressed | FileFlagSelfExtractorCompress;
    file->Encode(w);
  }
  // All the records go out in one Put, straight after the stub.
  Put(w.Data().data(), w.Size());
}

void TKelvaraSFXWriter::Emit(const void* data, size_t length) {
  const auto* p = static_cast<const uint8_t*>(data);
  // emitted_ counts only what reaches the output; with encryption this can be less than was given,
  // since the cipher may hold bytes back until Flush.
  if (!encrypt_) {
    Put(p, length);
    emitted_ += length;
    return;
  }
  while (length > 0) {
    // The cipher takes at most kWindowSize bytes per call, and its output is read from Output()
    // before the next call.
    const size_t n = std::min(length, kWindowSize);
    const size_t out = crypto_.AddData(p, n);
    if (out > 0) {
      Put(crypto_.Output(), out);
      emitted_ += out;
    }
    p += n;
    length -= n;
  }
}

void TKelvaraSFXWriter::BeginFile(const TKelvaraArchiveFileDescriptor& entry) {
  KELVARA_ASSERT(!inFile_);
  inFile_ = true;
  itemID_ = entry.ItemID;
  md5_ = entry.FileMD5;
  // start_ is where the file's first output byte will lie; EndFile stores it in the offset record.
  start_ = Position();
  fileBytes_ = 0;
  // Each file is encrypted as a stream of its own, from a reset cipher.
  if (encrypt_) crypto_.Reset();
  if ((entry.Flags & FileFlagSelfExtractorCompress) != 0) {
    // A fresh z_stream for each file; deflated bytes collect in window_ and are emitted whenever
    // it fills.
    zs_ = z_stream{};
    if (deflateInit(&zs_, Z_DEFAULT_COMPRESSION) != Z_OK)
      throw EKelvaraException(kErrGeneral, "Could not start the compression of a file.");
    deflating_ = true;
    zs_.next_out = window_.data();
    zs_.avail_out = static_cast<uInt>(kWindowSize);
  }
}

void TKelvaraSFXWriter::DeflateInto(int flush) {
  for (;;) {
    // deflate runs until the input is used up or, with Z_FINISH, until the stream ends. A full
    // window is always emptied and deflate called again first, because zlib may hold more output
    // than fitted.
    const int r = deflate(&zs_, flush);
    if (r == Z_STREAM_ERROR) throw EKelvaraException(kErrGeneral, "Compression of a file failed.");
    if (zs_.avail_out == 0) {
      Emit(window_.data(), kWindowSize);
      zs_.next_out = window_.data();
      zs_.avail_out = static_cast<uInt>(kWindowSize);
      continue;
    }
    if (flush == Z_FINISH ? r == Z_STREAM_END : zs_.avail_in == 0) return;
  }
}

size_t TKelvaraSFXWriter::AddFileData(const void* data, size_t length) {
  KELVARA_ASSERT(inFile_);
  // Reset so the return value is only this call's output, which can be zero while zlib or the
  // cipher hold data.
  emitted_ = 0;
  if (deflating_) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (length > 0) {
      // avail_in is a uInt, so very large inputs are fed in pieces of 1 GiB.
      const size_t n = std::min<size_t>(length, 1u << 30);
      zs_.next_in = const_cast<Bytef*>(p);
      zs_.avail_in = static_cast<uInt>(n);
      DeflateInto(Z_NO_FLUSH);
      p += n;
      length -= n;
    }
  } else {
    Emit(data, length);
  }
  // fileBytes_ sums the file's output, which becomes CompressedSize in its offset record.
  fileBytes_ += emitted_;
  return emitted_;
}

void TKelvaraSFXWriter::EndDeflate() {
  zs_.next_in = nullptr;
  zs_.avail_in = 0;
  DeflateInto(Z_FINISH);
  // After Z_FINISH the window holds kWindowSize minus avail_out bytes that were not yet emitted.
  const size_t rest = kWindowSize - zs_.avail_out;
  if (rest > 0) Emit(window_.data(), rest);
  deflateEnd(&zs_);
  deflating_ = false;
}

size_t TKelvaraSFXWriter::EndFile() {
  KELVARA_ASSERT(inFile_);
  emitted_ = 0;
  // The file's tail is the rest of the deflate stream, then the bytes the cipher still holds.
  if (deflating_) EndDeflate();
  if (encrypt_) {
    const size_t out = crypto_.Flush();
    if (out > 0) {
      Put(crypto_.Output(), out);
      emitted_ += out;
    }
  }
  fileBytes_ += emitted_;
  inFile_ = false;
  auto offset = std::make_unique<TKelvaraArchiveOffsetDescriptor>();
  offset->ItemID = itemID_;
  offset->ArcOffset = start_;
  offset->CompressedSize = static_cast<int64_t>(fileBytes_);
  offset->StreamSize = 0;
  offset->FileMD5 = md5_;
  offsets_.Add(std::move(offset));
  return emitted_;
}

// An entry with no data in this archive still gets an offset record, with only its ID set.
void TKelvaraSFXWriter::AddEmptyOffset(int32_t itemID) {
  auto offset = std::make_unique<TKelvaraArchiveOffsetDescriptor>();
  offset->ItemID = itemID;
  offsets_.Add(std::move(offset));
}

void TKelvaraSFXWriter::Finish() {
  KELVARA_ASSERT(!inFile_);
  // Offsets in the order their files ended, then the end block with their count; the last buffered
  // bytes are written before Commit.
  ByteWriter w(offsets_.Count() * kArchiveOffsetSize + kArchiveEndBlockSize);
  for (int32_t i = 0; i < offsets_.Count(); ++i) offsets_.GetItem(i)->Encode(w);
  TKelvaraArchiveEndOfArchiveBlock end;
  end.OffsetCount = offsets_.Count();
  end.Encode(w);
  Put(w.Data().data(), w.Size());
  FlushBuffer();
  file_.Commit();
}

// ---- session thread: "sfxcreate" --------------------------------------------------------------

void TKelvaraCSClientThread::DoCreateSFXCommand(const std::string& args) {
  // ID, UTF-8 file name, module handle, description, password (the last takes the rest).
  auto a = SplitCommandArguments(args, 5);
  // A handle that is not a number counts as 0, so the stub is read from the program folder.
  int64_t resModule = 0;
  try {
    resModule = StrToInt64(a[2]);
  } catch (const EConvertError&) {
    resModule = 0;
  }
  TKelvaraArchiveID id;
  // An invalid ID fails the command before anything is sent to the server.
  try {
    id = StrToArchiveID(a[0]);
  } catch (const std::exception&) {
    FireError(&TKelvaraCSClient::OnSFXCreateFailed, ecGeneral, "Invalid archive identifier.");
    return;
  }
  DoCreateSFX(id, a[3], a[4], a[1], resModule);
}

// Asks for the archive's folder records and then its file records, each as one string packet; any
// reply out of that order raises an invalid response.
void TKelvaraCSClientThread::ReceiveSFXArchiveContents(const TKelvaraArchiveID& id,
                                                       TKelvaraFilesAndFolders& target) {
  target.Clear();
  ByteWriter w(kArchiveIDSize);
  WriteArchiveID(w, id);
  SendPacket(cmdGetArchiveContents, w.Data().data(), static_cast<uint32_t>(w.Size()));
  uint16_t code = 0;
  int32_t count = 0;
  ReceiveLongReply(code, count);
  if (code == rplArchiveReadError) throw ArchiveReadError(ArchiveIDToStr(id), true);
  if (code == rplArchiveNotFound)
    throw EKelvaraClientServerException(ecArchiveNotFound, true,
                                        "Archive " + ArchiveIDToStr(id) + " not found.");
  if (code != rplFolderCount) RaiseInvalidResponse();
  std::string text;
  for (int32_t i = 0; i < count; ++i) {
    ReceiveStringPacket(code, text);
    if (code != rplFolderItem) RaiseInvalidResponse();
    auto folder = std::make_unique<TKelvaraArchiveFolderDescriptor>();
    folder->SetStringValue(text);
    target.Folders.Add(std::move(folder));
    CheckTerminated();
  }
  // `count` is reused for the file count once the folders are read.
  ReceiveIntPacket(code, count);
  if (code != rplFileCount) RaiseInvalidResponse();
  for (int32_t i = 0; i < count; ++i) {
    ReceiveStringPacket(code, text);
    if (code != rplFileItem) RaiseInvalidResponse();
    auto file = std::make_unique<TKelvaraArchiveFileDescriptor>();
    file->SetStringValue(text);
    target.Files.Add(std::move(file));
    CheckTerminated();
  }
}

void TKelvaraCSClientThread::DoCreateSFX(const TKelvaraArchiveID& id,
                                         const std::string& description,
                                         const std::string& password, const std::string& fileName,
                                         int64_t resModule) {
  // Between cmdBeginRestore and rplRestoreDone the connection carries the restore; a failure
  // there (other than an abort both sides agree on) leaves it at an unknown point.
  bool exchangeOpen = false;
  // The first failure of the archive file while the server's data still flow. The rest of the
  // restore is not written: the next data block is answered with the receiver's abort, which
  // ends only the restore on the server, and the session goes on.
  std::exception_ptr writeFailure;
  try {
    // A copy, since WriteRecords changes the file records' flags and offsets.
    auto selection = client_.RestoreSelection.Clone();
    if (selection->Files.Count() == 0) {
      ReceiveSFXArchiveContents(id, *selection);
      // With nothing selected, every file of the archive is marked selected so that the request
      // loop asks for all of them.
      for (int32_t i = 0; i < selection->Files.Count(); ++i)
        selection->Files.GetItem(i)->Flags |= FileFlagSelected;
      if (selection->Files.Count() == 0)
        throw EKelvaraClientServerException(ecAborted, true,
                                            "Archive selection does not contain any files.");
    }

    // The stub and the records are written before the server is asked for anything, so a
    // missing stub or a target that cannot be written ends the command with the session in step.
    TKelvaraSFXWriter writer(fileName, password);
    writer.WriteExtractorStub(LoadExtractorStub(resModule));
    TKelvaraArchiveHeader header;
    // The new archive gets a fresh ID and the current time; the description becomes its backup
    // name.
    header.ArchiveID = CreateArchiveID();
    header.CreationDate = NowDateTime();
    header.BackupName = description;
    writer.WriteRecords(header, *selection);

    ByteWriter idBytes(kArchiveIDSize);
    WriteArchiveID(idBytes, id);
    SendPacket(cmdBeginRestore, idBytes.Data().data(), static_cast<uint32_t>(idBytes.Size()));
    uint16_t code = 0;
    int32_t value = 0;
    ReceiveLongReply(code, value);
    // An archive the server cannot read (its index damaged) cannot be restored either.
    if (code == rplArchiveReadError) throw ArchiveReadError(ArchiveIDToStr(id), true);
    if (code == rplRestoreArchiveNotFound)
      throw EKelvaraClientServerException(ecArchiveNotFound, true,
                                          "Archive " + ArchiveIDToStr(id) + " not found on server.");
    if (code != rplRestoreAccepted) RaiseInvalidResponse();
    exchangeOpen = true;

    int64_t total = 0;
    int32_t count = 0;
    // Only selected files are requested; total sums their stored sizes, the figure against which
    // BytesSent is shown.
    for (int32_t i = 0; i < selection->Files.Count(); ++i) {
      const TKelvaraArchiveFileDescriptor* entry = selection->Files.GetItem(i);
      if (!entry->IsSelected()) continue;
      SendIntPacket(cmdRestoreFile, entry->ItemID);
      total += entry->CompressedSize;
      ++count;
    }
    TKelvaraBackupStatistics& stats = Statistics();
    // The statistics are reset and set under their lock.
    stats.Lock();
    stats.Reset();
    stats.BytesTotal = total;
    stats.StartTime = NowDateTime();
    stats.FilesTotal = count;
    stats.Unlock();
    Fire(&TKelvaraCSClient::OnRestoreStatsAvailable);

    // Ends the list; the server then answers with file data or offline notices until
    // rplRestoreDone.
    SendIntPacket(cmdEndRestoreList, 0);
    std::vector<TKelvaraSFXLeftOutFile> leftOut;
    for (;;) {
      ReceiveLongReply(code, value);
      if (code == rplRestoreFileData) {
        WriteSFXFileData(writer, *selection, value, writeFailure);
      } else if (code == rplRestoreFileOffline) {
        const TKelvaraClientServerNoDataInfoBlock info = ReceiveNoDataInfo();
        TKelvaraArchiveFileDescriptor* entry = selection->Files.FindByID(value);
        // The notice is read in any case; after a write failure, or for an ID not in the
        // selection, nothing is added to the archive.
        if (writeFailure || entry == nullptr) continue;
        writer.AddEmptyOffset(value);
        // Only files are reported as left out, with the full path when their folder is known, plus
        // the archive that holds them.
        if (entry->IsFile()) {
          const TKelvaraArchiveFolderDescriptor* folder = selection->Folders.FindByID(entry->FolderID);
          leftOut.push_back({folder != nullptr ? selection->AbsolutePath(*entry) : entry->FileName,
                             info.ArchiveID, info.ArchiveFileName});
        }
      } else {
        break;
      }
    }
    // A reply other than data, offline or done breaks the loop and is invalid here.
    if (code != rplRestoreDone) RaiseInvalidResponse();
    exchangeOpen = false;
    // The write failure is only thrown once the server has ended the restore, so the connection is
    // back in step.
    if (writeFailure) std::rethrow_exception(writeFailure);
    writer.Finish();
    client_.RunInMainThread([this, &leftOut] { client_.SFXFilesLeftOut = std::move(leftOut); });
    Fire(&TKelvaraCSClient::OnSFXCreateSuccess);
  } catch (const std::exception& e) {
    auto cs = dynamic_cast<const EKelvaraClientServerException*>(&e);
    // A non-fatal ecAborted is the abort both sides agree on: the restore ended, but the
    // connection is still usable.
    const bool agreedAbort = cs != nullptr && !cs->Fatal() && cs->Code() == ecAborted;
    NoteFailure(e);
    // The abort that carried a failed write to the server: the write's failure is the one told.
    if (writeFailure && agreedAbort) {
      try {
        std::rethrow_exception(writeFailure);
      } catch (const std::exception& failure) {
        NoteFailure(failure);
      }
    }
    // The session ends when the exchange was left part-way or when the socket itself failed.
    if ((exchangeOpen && !agreedAbort) || dynamic_cast<const EThreadSocketException*>(&e))
      Terminate();
    FireError(&TKelvaraCSClient::OnSFXCreateFailed, error_code_, error_message_);
  }
}

void TKelvaraCSClientThread::WriteSFXFileData(TKelvaraSFXWriter& writer,
                                              const TKelvaraFilesAndFolders& selection,
                                              int32_t itemID, std::exception_ptr& writeFailure) {
  const TKelvaraArchiveFileDescriptor* entry = selection.Files.FindByID(itemID);
  KELVARA_ASSERT(entry != nullptr);
  const uint8_t* block = nullptr;
  bool ended = false;
  uint32_t length = 0;
  // Reads and drops the rest of the stream so that the next reply is read in step.
  const auto receiveRest = [&] {
    while (!ended) StreamReceiveBlock(encrypt_packets_, block, ended, length);
  };
  if (entry->IsFolder()) {
    // A folder's security stream has no place in the extractor's archive: read and dropped.
    if ((entry->Flags & FileFlagBackupStream) != 0) receiveRest();
    return;
  }
  // After a failed write the abort rides on the next block, whichever file it belongs to.
  if (writeFailure) return receiveRest();
  TKelvaraBackupStatistics& stats = Statistics();
  const auto count = [&](size_t written) {
    stats.Lock();
    stats.BytesSent += static_cast<int64_t>(written);
    stats.Unlock();
  };
  // Keeps the failure, sets AbortRequested so that the abort goes with the next block, and drains
  // this file's remaining blocks.
  const auto failed = [&] {
    writeFailure = std::current_exception();
    AbortRequested = true;
    receiveRest();
  };
  try {
    // BeginFile reads the flags WriteRecords set on the same record to decide whether to deflate.
    writer.BeginFile(*entry);
  } catch (const std::exception&) {
    return failed();
  }
  for (;;) {
    StreamReceiveBlock(encrypt_packets_, block, ended, length);
    if (ended) break;
    try {
      // Fed in window-sized pieces so the cipher sees its 16 KB blocks.
      for (uint32_t at = 0; at < length; at += TKelvaraSFXWriter::kWindowSize)
        count(writer.AddFileData(block + at, std::min<size_t>(TKelvaraSFXWriter::kWindowSize, length - at)));
    } catch (const std::exception&) {
      return failed();
    }
  }
  try {
    // EndFile's output is counted as well; if it fails, `ended` is already true, so failed() has
    // nothing left to drain.
    count(writer.EndFile());
  } catch (const std::exception&) {
    failed();
  }
}

}  // namespace kelvara
