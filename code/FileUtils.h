// The one "write then rename" helper: AtomicFileWriter writes a file under a unique temporary
// name in the target's own folder and renames it over the target only on Commit, so a reader
// never sees a half-written file and a failure leaves the old file untouched.
// One object per file and thread. Errors are std::system_error carrying errno.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace kelvara {

class AtomicFileWriter {
 public:
  explicit AtomicFileWriter(const std::filesystem::path& target, mode_t mode = 0644);
  ~AtomicFileWriter();  // removes the temporary file unless it was committed
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  void Write(const void* data, size_t size);
  void Write(std::string_view s) { Write(s.data(), s.size()); }
  // The open descriptor of the temporary file, for callers that seek or write themselves.
  int Fd() const { return fd_; }
  const std::filesystem::path& TempPath() const { return temp_; }
  const std::filesystem::path& Target() const { return target_; }

  // Flushes the data to disk, renames the temporary file over the target and flushes the
  // folder. When the folder cannot be flushed (SyncFolder) the target already holds the new
  // data, but a crash may still take the rename back: Commit throws, so that nothing counts on
  // it being durable.
  void Commit();
  // Closes and removes the temporary file; the target stays as it was.
  void Abandon() noexcept;

 private:
  std::filesystem::path target_;
  std::filesystem::path temp_;
  int fd_ = -1;
  bool committed_ = false;
};

// Writes the whole file atomically (see AtomicFileWriter).
void WriteFileAtomically(const std::filesystem::path& target, std::string_view data,
                         mode_t mode = 0644);

// Creates `folder` (and its parents) when missing and takes group and other access away from
// it, so that a folder made by an older program or another mask is closed as well.
// Throws std::system_error when the folder cannot be made or its mode set.
void MakePrivateFolder(const std::filesystem::path& folder);

// Flushes a folder's entries (names created, renamed or removed) to disk. Throws
// std::system_error when the folder cannot be opened or the flush fails: the change has been
// made, but a crash may still undo it. A file system that has no folder flush (EINVAL) counts
// as flushed.
void SyncFolder(const std::filesystem::path& folder);

// Moves `from` to `to` only when `to` does not exist; false, with `from` left in place, when it
// does. Throws std::system_error for any other failure.
bool RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

// Reads a whole file; throws std::system_error when it cannot be read.
std::string ReadFileToString(const std::filesystem::path& path);

}  // namespace kelvara
