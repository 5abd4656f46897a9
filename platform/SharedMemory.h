// Stands in for the named file mappings and named mutexes of the Windows global namespace.
// SharedMemory is a named block of POSIX shared memory; GlobalMutex is a robust process-shared
// mutex kept in a small named segment of its own, so a holder that dies cannot leave it locked.
// Both are created with mode 0600 (owner only). Objects outlive the processes that use them, as
// a mapping another process still holds would. Thread rules: the block's bytes are shared by
// every process, so read and write them only under the mutex; Lock/Unlock work from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace kelvara::platform {

// The POSIX name of a Windows object name: "Global\X" and "Local\X" become "/" + prefix + "X",
// where the prefix is KELVARA_SHM_PREFIX (empty when unset), so test runs keep apart from each
// other and from a running server. Throws std::invalid_argument for names that hold a slash or
// backslash after the namespace, or are empty.
std::string SharedObjectName(std::string_view name);

class SharedMemory {
 public:
  // Creates the block of `size` bytes or opens the existing one (keeping its contents); a new
  // block reads as zeros. Throws std::system_error with the errno of the failing call.
  SharedMemory(std::string_view name, size_t size);
  // Opens the block only when it exists; null when there is none, and nothing is created.
  // Throws std::system_error when an existing block cannot be opened or mapped.
  static std::unique_ptr<SharedMemory> OpenExisting(std::string_view name, size_t size);
  ~SharedMemory();
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;

  void* Data() const { return data_; }
  size_t Size() const { return size_; }
  // True when this object created the block (it did not exist before).
  bool Created() const { return created_; }
  // True while the block's name still names this block (it was neither removed nor made anew).
  bool StillNamed() const;
  // Removes the name when it still names this block, so that a block another program made
  // under the name since is left alone.
  void UnlinkIfStillNamed() const;

  // Removes the name; processes that have the block mapped keep using it.
  static void Unlink(std::string_view name);
  // True when a block of that name exists.
  static bool Exists(std::string_view name);

 private:
  struct TExisting {};
  SharedMemory(std::string_view name, size_t size, TExisting);
  void Map(int fd);

  std::string posixName_;
  void* data_ = nullptr;
  size_t size_ = 0;
  bool created_ = false;
  // The object the name gave when it was opened.
  unsigned long device_ = 0;
  unsigned long inode_ = 0;
};

class GlobalMutex {
 public:
  // Opens the mutex of that name, creating it when it does not exist yet.
  explicit GlobalMutex(std::string_view name);
  ~GlobalMutex();
  GlobalMutex(const GlobalMutex&) = delete;
  GlobalMutex& operator=(const GlobalMutex&) = delete;

  // Waits without time-out. When the previous holder died while holding it, the mutex is taken
  // over and made consistent again (the guarded data may be half-written; its users only keep
  // small counters there). Throws std::system_error when the wait fails.
  void Lock();
  void Unlock();

  static void Unlink(std::string_view name);

 private:
  struct Segment;
  Segment* segment_ = nullptr;
};

}  // namespace kelvara::platform
