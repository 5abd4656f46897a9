#include "selfextractor/SFXArchive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <unordered_set>
#include <vector>

#include "client/engine/KelvaraRestoreWriter.h"
#include "code/ElfImage.h"
#include "code/fastMd5.h"

namespace kelvara {

namespace {

constexpr size_t kHalf = 32768;        // compressed input, then output, in the work buffer
constexpr size_t kPiece = 16384;       // read and decryption piece

[[noreturn]] void Corrupt() { throw EKelvaraException(kErrCorruptArchive, kArchiveCorruptedText); }

// An absolute path without ".", ".." or empty components (a trailing separator allowed).
bool CleanAbsolutePath(std::string path) {
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) return false;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return std::filesystem::path(path).lexically_normal().string() == path;
}

class TArchiveFile {
 public:
  explicit TArchiveFile(const std::string& name) : name_(name) {
    do fd_ = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) throw EKelvaraException(kErrArchiveOpen, "Error opening " + name);
  }
  ~TArchiveFile() { ::close(fd_); }
  TArchiveFile(const TArchiveFile&) = delete;
  TArchiveFile& operator=(const TArchiveFile&) = delete;

  void ReadAt(int64_t offset, uint8_t* buffer, size_t length) {
    while (length > 0) {
      const ssize_t r = ::pread(fd_, buffer, length, offset);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) throw EKelvaraException(kErrRead, "Error reading from " + name_);
      buffer += r;
      length -= static_cast<size_t>(r);
      offset += r;
    }
  }

 private:
  std::string name_;
  int fd_ = -1;
};

class TInflater {
 public:
  TInflater() {
    if (inflateInit(&zs_) != Z_OK) throw ESFXDecompressError("inflateInit");
  }
  ~TInflater() { inflateEnd(&zs_); }
  TInflater(const TInflater&) = delete;
  TInflater& operator=(const TInflater&) = delete;
  z_stream* operator->() { return &zs_; }
  z_stream* get() { return &zs_; }

 private:
  z_stream zs_{};
};

// Decrypts and inflates an entry's data into `put` until it ends or `put` answers false.
// Throws ESFXDecompressError when the data do not inflate, end early, hold bytes after their
// end or, read to their end, do not match the entry's MD5.
void DecodeEntry(TArchiveFile& archive, const TKelvaraArchiveFileDescriptor& entry, bool encrypted,
                 TKelvaraCryptoBuffer& crypto, std::vector<uint8_t>& work,
                 const std::function<void()>& checkTerminated,
                 const std::function<bool(const uint8_t*, size_t)>& put) {
  if (encrypted) crypto.Reset();  // each file's data start a fresh chain
  TMD5 md5;
  uint8_t* const in = work.data();
  uint8_t* const out = work.data() + kHalf;
  int64_t offset = entry.ArcOffset;
  int64_t remaining = entry.CompressedSize;
  auto readDecrypted = [&](uint8_t* buffer, size_t n) {
    archive.ReadAt(offset, buffer, n);
    offset += static_cast<int64_t>(n);
    remaining -= static_cast<int64_t>(n);
    if (!encrypted) return;
    for (size_t at = 0; at < n; at += kPiece) {
      const size_t piece = std::min(kPiece, n - at);
      crypto.Decrypt(buffer + at, piece);
      std::memcpy(buffer + at, crypto.Output(), piece);
    }
  };
  auto deliver = [&](const uint8_t* data, size_t n) {
    if (n == 0) return true;
    md5.Update(data, n);
    return put(data, n);
  };
  if (entry.Flags & FileFlagCompressed) {
    TInflater zs;
    bool ended = false;
    while (remaining > 0) {
      const size_t n = static_cast<size_t>(std::min<int64_t>(remaining, kHalf));
      readDecrypted(in, n);
      zs->next_in = in;
      zs->avail_in = static_cast<uInt>(n);
      do {
        // Bytes after the end of the stream: the sizes do not belong to this data.
        if (ended) throw ESFXDecompressError("data after the end of the stream");
        zs->next_out = out;
        zs->avail_out = static_cast<uInt>(kHalf);
        const int r = inflate(zs.get(), Z_NO_FLUSH);
        // Z_BUF_ERROR only says that no progress was possible with this input.
        if (r == Z_NEED_DICT || (r < 0 && r != Z_BUF_ERROR)) throw ESFXDecompressError("inflate");
        if (!deliver(out, kHalf - zs->avail_out)) return;
        if (r == Z_STREAM_END) {
          ended = true;
          if (zs->avail_in > 0 || remaining > 0) throw ESFXDecompressError("data after the end of the stream");
        }
        checkTerminated();
      } while (!ended && (zs->avail_in > 0 || zs->avail_out == 0));
    }
    // The data ended before the stream did.
    if (!ended) throw ESFXDecompressError("stream not ended");
  } else {
    while (remaining > 0) {
      const size_t n = static_cast<size_t>(std::min<int64_t>(remaining, kPiece));
      readDecrypted(out, n);
      if (!deliver(out, n)) return;
      checkTerminated();
    }
  }
  if (md5.GetDigest() != entry.FileMD5) throw ESFXDecompressError("MD5 mismatch");
}

// How much of an entry's inflated data proves a password before anything is written: a wrong
// key turns the data into noise that zlib refuses within its first blocks, so a large entry
// need not be read whole. Data that are not compressed prove it only by their MD5, read whole.
constexpr int64_t kPasswordProofBytes = 4 << 20;

}  // namespace

std::string DecompressFailedText(const std::string& target) {
  return "Failed to decompress \"" + target +
         "\", archive might be corrupted or an invalid password has been supplied.";
}

bool RestoreTargetExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void LocateAppendedArchive(const std::string& exeFileName, TKelvaraArchiveHeader& header,
                           TKelvaraFilesAndFolders& items, TKelvaraBackupFiles* notInArchive) {
  if (notInArchive != nullptr) notInArchive->Clear();
  try {
    const uint64_t start = ElfImageEnd(std::filesystem::path(exeFileName));
    TKelvaraLocalStorageInterface storage;
    std::unordered_set<int32_t> withOffsetRecord;
    items.LoadFromArchive(exeFileName, &header, static_cast<int64_t>(start), &storage, &withOffsetRecord);
    for (int32_t i = 0; i < items.Folders.Count(); ++i)
      if (!CleanAbsolutePath(items.Folders.GetItem(i)->Path)) Corrupt();
    std::vector<std::unique_ptr<TKelvaraArchiveFileDescriptor>> offline;
    for (int32_t i = items.Files.Count() - 1; i >= 0; --i) {
      TKelvaraArchiveFileDescriptor* entry = items.Files.GetItem(i);
      const TKelvaraArchiveFolderDescriptor* folder = items.Folders.FindByID(entry->FolderID);
      TKelvaraRestorePath path;
      if (folder == nullptr || !ConfineRestorePath(folder->Path, entry->FileName, entry->IsFolder(), path))
        Corrupt();
      if (!entry->IsFile()) continue;
      if (withOffsetRecord.count(entry->ItemID) == 0) {
        items.Files.Delete(i);  // not selected when the archive was made
      } else if (entry->ArcOffset == 0) {
        offline.push_back(items.Files.Delete(i));  // selected, but the server had no data for it
      }
    }
    if (notInArchive != nullptr)
      for (auto it = offline.rbegin(); it != offline.rend(); ++it) notInArchive->Add(std::move(*it));
  } catch (const std::exception&) {
    items.Clear();
    if (notInArchive != nullptr) notInArchive->Clear();
    Corrupt();
  }
}

TSFXRestorer::TSFXRestorer(const std::string& archiveFileName, const std::string& password,
                           TKelvaraFilesAndFolders& items, TKelvaraBackupStatistics& statistics,
                           TSFXRestoreCallbacks callbacks)
    : archiveFileName_(archiveFileName),
      password_(password),
      items_(items),
      stats_(statistics),
      callbacks_(std::move(callbacks)),
      workBuffer_(2 * kHalf) {}

void TSFXRestorer::CheckTerminated() {
  if (callbacks_.Terminated && callbacks_.Terminated())
    throw EKelvaraException(kErrAborted, kRestoreAbortedText);
}

void TSFXRestorer::Execute() {
  firstEntry_ = true;
  provingPassword_ = false;
  TArchiveFile archive(archiveFileName_);
  if (!password_.empty()) {
    crypto_.SetPassword(password_);
    // The password is proven on the first file with data before a folder or file is made: a
    // wrong one writes nothing at all, and a failure there is told as the first entry's.
    const TKelvaraArchiveFileDescriptor* proof = nullptr;
    for (int32_t i = 0; i < items_.Files.Count() && proof == nullptr; ++i) {
      const TKelvaraArchiveFileDescriptor* entry = items_.Files.GetItem(i);
      if (entry->IsFile() && entry->CompressedSize > 0) proof = entry;
    }
    if (proof != nullptr) {
      const TKelvaraArchiveFolderDescriptor* folder = items_.Folders.FindByID(proof->FolderID);
      TKelvaraRestorePath path;
      if (folder == nullptr || !ConfineRestorePath(folder->Path, proof->FileName, false, path)) Corrupt();
      currentTarget_ = path.Full();
      const bool partial = (proof->Flags & FileFlagCompressed) != 0;
      int64_t produced = 0;
      provingPassword_ = true;
      DecodeEntry(archive, *proof, true, crypto_, workBuffer_, [this] { CheckTerminated(); },
                  [&](const uint8_t*, size_t n) {
                    produced += static_cast<int64_t>(n);
                    return !partial || produced < kPasswordProofBytes;
                  });
      provingPassword_ = false;
    }
  }
  std::vector<std::pair<std::string, const TKelvaraArchiveFileDescriptor*>> folders;
  for (int32_t i = 0; i < items_.Files.Count(); ++i) {
    TKelvaraArchiveFileDescriptor& entry = *items_.Files.GetItem(i);
    const TKelvaraArchiveFolderDescriptor* folder = items_.Folders.FindByID(entry.FolderID);
    TKelvaraRestorePath path;
    if (folder == nullptr || !ConfineRestorePath(folder->Path, entry.FileName, entry.IsFolder(), path))
      Corrupt();
    if (entry.IsFolder()) {
      TKelvaraRestoreWriter folderWriter(path, entry);  // creates the folder
      folders.emplace_back(path.Full(), &entry);
    } else {
      const std::string target = path.Full();
      currentTarget_ = target;
      TKelvaraRestoreWriter writer(path, entry);  // creates the folders above the file
      if (callbacks_.ShowCurrentFile) callbacks_.ShowCurrentFile(entry, target);
      bool skip = false;
      if (RestoreTargetExists(target)) {
        const int reply = callbacks_.AskOverwrite ? callbacks_.AskOverwrite(entry, target) : 5;
        if (reply == 5) throw EKelvaraException(kErrAborted, kRestoreAbortedText);
        if (reply < 3) {
          skip = true;
          stats_.Lock();
          stats_.BytesTotal -= entry.FileSize;
          stats_.Unlock();
        }
      }
      if (!skip) {
        writer.Open((entry.Flags & FileFlagBackupStream) != 0, false);
        DecodeEntry(archive, entry, !password_.empty(), crypto_, workBuffer_, [this] { CheckTerminated(); },
                    [&](const uint8_t* data, size_t n) {
                      writer.Write(data, n);
                      stats_.Lock();
                      stats_.BytesSent += static_cast<int64_t>(n);
                      stats_.Unlock();
                      return true;
                    });
        writer.Commit();
      }
    }
    firstEntry_ = false;
    if (entry.IsFile()) {
      stats_.Lock();
      ++stats_.FilesDone;
      stats_.Unlock();
    }
  }
  // Writing the files has touched their folders: the folders' own times and permissions last.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) SetFileTimesAndAttributes(it->first, *it->second);
}

bool TSFXRestorer::PasswordRefused(const std::exception& e) const {
  return provingPassword_ && dynamic_cast<const ESFXDecompressError*>(&e) != nullptr;
}

std::string TSFXRestorer::ErrorText(const std::exception& e) const {
  if (const auto* d = dynamic_cast<const ESFXDecompressError*>(&e)) {
    const bool digest = std::strcmp(d->what(), "MD5 mismatch") == 0;
    return firstEntry_ && !password_.empty() && !digest ? kInvalidPasswordText
                                                        : DecompressFailedText(currentTarget_);
  }
  if (const auto* w = dynamic_cast<const ERestoreWriteError*>(&e)) {
    std::string text = w->what();
    if (w->Errno == ENOSPC || w->Errno == EDQUOT) text += " Disk full?";
    return text;
  }
  if (dynamic_cast<const EKelvaraException*>(&e) != nullptr) return e.what();
  return std::string("Unknown Error: ") + e.what();
}

}  // namespace kelvara
