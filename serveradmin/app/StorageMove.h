// Moving the server's storage folder (archives, user folders, catalogue, chunk stores) to a new
// folder while the server is stopped, so that a failure or a kill at any moment leaves the
// configured folder complete:
//  1. a note ("~storagemove.kvr") goes into the new folder: while it is there, what the folder
//     holds is an unfinished move's and is replaced by the next attempt;
//  2. the new folder is filled without touching the old one: a hard link per file on the same
//     file system, else a copy under a temporary name, flushed and renamed into place; the
//     catalogue "kelvara.db3" and its write-ahead log come last;
//  3. the settings database's storage folder is switched in one committed write;
//  4. the old folder's entries go (failures ignored), then the note.
// Before step 3 the old folder is complete and configured, after it the new one; a note in the
// configured folder means that step 4 was cut short (FinishStorageMove). Qt-free; a
// TStorageMove runs on one thread (the dialog's copy thread, or a program of its own).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kelvara {

class TKelvaraConfigDatabase;

inline constexpr char kStorageMoveNoteName[] = "~storagemove.kvr";

struct TStorageMoveEntry {
  std::filesystem::path Source;
  std::filesystem::path Target;
  bool Folder = false;
  int64_t Size = 0;
};

// Lists every folder and file below Source (a folder before its contents), each with its place
// below Target, and returns the total size of the files. A move's note is left out.
int64_t ScanStorageFolder(const std::filesystem::path& Source, const std::filesystem::path& Target,
                          std::vector<TStorageMoveEntry>& List);

// True when both folders exist and a file moves from one to the other by rename(2): they lie
// on one file system. Probes with a small file that is removed again.
bool CanMoveByRename(const std::filesystem::path& From, const std::filesystem::path& To);

// True when Folder is the root of its file system (its mount point, or "/").
bool IsFileSystemRoot(const std::filesystem::path& Folder);

// The bytes the caller may still write on the file system of Folder; -1 when unknown.
int64_t FreeSpaceFor(const std::filesystem::path& Folder);

// True when Folder holds a storage catalogue that is no unfinished move's.
bool HoldsStorage(const std::filesystem::path& Folder);

// Ends a move that was killed after its switch: when the configured folder Configured holds
// the note, the entries of the old folder it names go where the configured folder holds the
// same file, then the note and the old folder when it is empty. False when there was no note.
bool FinishStorageMove(const std::filesystem::path& Configured);

class TStorageMove {
 public:
  TStorageMove(TKelvaraConfigDatabase& Config, std::filesystem::path OldFolder,
               std::filesystem::path NewFolder, std::vector<TStorageMoveEntry> Entries,
               int64_t Total, bool SameFileSystem);

  // Called after each piece with the bytes done and the total.
  std::function<void(int64_t Done, int64_t Total)> OnProgress;
  // Called right after the switch was committed, before the old folder's entries go.
  std::function<void()> OnSwitched;

  // Runs steps 1 to 4; throws (with the configured folder unchanged) when the new folder
  // cannot be filled or the setting not written.
  void Run();

 private:
  void TransferFile(const TStorageMoveEntry& Entry);
  void Report();

  TKelvaraConfigDatabase& config_;
  std::filesystem::path old_;
  std::filesystem::path new_;
  std::vector<TStorageMoveEntry> entries_;
  int64_t total_;
  int64_t done_ = 0;
  bool link_;
};

}  // namespace kelvara
