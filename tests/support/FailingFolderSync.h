// Folders that cannot be flushed, for tests of what the code does when a folder's fsync fails
// (as on a disk that reports a write error): while a TFailingFolderSync lives, fsync of a
// folder below its root fails with the given error, from the moment `when` (asked at each
// flush) first says so, or always without it. Files, and folders elsewhere, are flushed by the
// system. A test program that links support/FailingFolderSync.cpp has its own fsync in
// place of the C library's for every caller in the program (SQLite included), which forwards
// to the system call. One object at a time; safe from any thread.
#pragma once

#include <cerrno>
#include <filesystem>
#include <functional>

namespace kelvara::test {

class TFailingFolderSync {
 public:
  explicit TFailingFolderSync(const std::filesystem::path& root, int error = EIO,
                              std::function<bool()> when = {});
  ~TFailingFolderSync();
  TFailingFolderSync(const TFailingFolderSync&) = delete;
  TFailingFolderSync& operator=(const TFailingFolderSync&) = delete;

  // How many flushes of such folders have failed so far.
  static int Failures();
};

}  // namespace kelvara::test
