#include "platform/SharedMemory.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace kelvara::platform {

namespace {

constexpr mode_t kObjectMode = 0600;

[[noreturn]] void ThrowErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Opens or creates a named object of at least `size` bytes; `created` tells which happened.
// With `create` false only an existing object is opened: -1 when there is none.
// Growing an existing smaller object with ftruncate fills it with zeros and never shrinks it,
// so a creator and an opener racing for the same name agree on the result.
int OpenObject(const std::string& posixName, size_t size, bool& created, bool create = true) {
  created = false;
  int fd = create ? shm_open(posixName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kObjectMode) : -1;
  if (fd >= 0) {
    created = true;
  } else if (!create || errno == EEXIST) {
    fd = shm_open(posixName.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0 && !create && errno == ENOENT) return -1;
    if (fd < 0) ThrowErrno("shm_open " + posixName);
  } else {
    ThrowErrno("shm_open " + posixName);
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 ||
      (static_cast<size_t>(st.st_size) < size && ftruncate(fd, static_cast<off_t>(size)) != 0)) {
    int err = errno;
    close(fd);
    if (created) shm_unlink(posixName.c_str());
    errno = err;
    ThrowErrno("ftruncate " + posixName);
  }
  return fd;
}

void* MapObject(int fd, size_t size, const std::string& posixName) {
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  int err = errno;
  close(fd);
  if (p == MAP_FAILED) {
    errno = err;
    ThrowErrno("mmap " + posixName);
  }
  return p;
}

}  // namespace

std::string SharedObjectName(std::string_view name) {
  for (std::string_view ns : {std::string_view("Global\\"), std::string_view("Local\\")}) {
    if (name.substr(0, ns.size()) == ns) {
      name.remove_prefix(ns.size());
      break;
    }
  }
  std::string prefix;
  if (const char* p = std::getenv("KELVARA_SHM_PREFIX")) prefix = p;
  std::string result = "/" + prefix + std::string(name);
  if (name.empty() || result.find_first_of("/\\", 1) != std::string::npos || result.size() > 250)
    throw std::invalid_argument("invalid shared object name: " + std::string(name));
  return result;
}

namespace {

// Device and inode of the object a name gives now; false when there is none.
bool NamedObject(const std::string& posixName, unsigned long& device, unsigned long& inode) {
  int fd = shm_open(posixName.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  struct stat st {};
  const bool ok = fstat(fd, &st) == 0;
  close(fd);
  device = static_cast<unsigned long>(st.st_dev);
  inode = static_cast<unsigned long>(st.st_ino);
  return ok;
}

}  // namespace

SharedMemory::SharedMemory(std::string_view name, size_t size)
    : posixName_(SharedObjectName(name)), size_(size) {
  Map(OpenObject(posixName_, size, created_));
}

SharedMemory::SharedMemory(std::string_view name, size_t size, TExisting)
    : posixName_(SharedObjectName(name)), size_(size) {}

std::unique_ptr<SharedMemory> SharedMemory::OpenExisting(std::string_view name, size_t size) {
  std::unique_ptr<SharedMemory> block(new SharedMemory(name, size, TExisting{}));
  const int fd = OpenObject(block->posixName_, size, block->created_, false);
  if (fd < 0) return nullptr;
  block->Map(fd);
  return block;
}

void SharedMemory::Map(int fd) {
  struct stat st {};
  if (fstat(fd, &st) == 0) {
    device_ = static_cast<unsigned long>(st.st_dev);
    inode_ = static_cast<unsigned long>(st.st_ino);
  }
  data_ = MapObject(fd, size_, posixName_);
}

SharedMemory::~SharedMemory() {
  if (data_) munmap(data_, size_);
}

bool SharedMemory::StillNamed() const {
  unsigned long device = 0, inode = 0;
  return NamedObject(posixName_, device, inode) && device == device_ && inode == inode_;
}

void SharedMemory::UnlinkIfStillNamed() const {
  if (StillNamed()) shm_unlink(posixName_.c_str());
}

void SharedMemory::Unlink(std::string_view name) {
  shm_unlink(SharedObjectName(name).c_str());
}

bool SharedMemory::Exists(std::string_view name) {
  unsigned long device = 0, inode = 0;
  return NamedObject(SharedObjectName(name), device, inode);
}

// The mutex segment. `state` goes from 0 (being set up) to kReady once the creator has
// initialised the mutex; openers wait for that before they touch the mutex.
struct GlobalMutex::Segment {
  std::atomic<uint32_t> state;
  pthread_mutex_t mutex;
};

namespace {
constexpr uint32_t kReady = 0x4B564D58;  // "KVMX"
// How long an opener waits for a creator that is setting the mutex up; a creator that died in
// those few instructions leaves a segment that never becomes ready.
constexpr auto kSetupWait = std::chrono::seconds(10);
}  // namespace

GlobalMutex::GlobalMutex(std::string_view name) {
  static_assert(std::atomic<uint32_t>::is_always_lock_free);
  std::string posixName = SharedObjectName(name);
  bool created = false;
  int fd = OpenObject(posixName, sizeof(Segment), created);
  segment_ = static_cast<Segment*>(MapObject(fd, sizeof(Segment), posixName));
  if (created) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    int rc = pthread_mutex_init(&segment_->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) {
      munmap(segment_, sizeof(Segment));
      segment_ = nullptr;
      shm_unlink(posixName.c_str());
      throw std::system_error(rc, std::generic_category(), "pthread_mutex_init " + posixName);
    }
    segment_->state.store(kReady, std::memory_order_release);
    return;
  }
  auto deadline = std::chrono::steady_clock::now() + kSetupWait;
  while (segment_->state.load(std::memory_order_acquire) != kReady) {
    if (std::chrono::steady_clock::now() > deadline) {
      munmap(segment_, sizeof(Segment));
      segment_ = nullptr;
      throw std::system_error(ETIMEDOUT, std::generic_category(),
                              "shared mutex " + posixName + " was never set up");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

GlobalMutex::~GlobalMutex() {
  if (segment_) munmap(segment_, sizeof(Segment));
}

void GlobalMutex::Lock() {
  int rc = pthread_mutex_lock(&segment_->mutex);
  if (rc == EOWNERDEAD) rc = pthread_mutex_consistent(&segment_->mutex);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_mutex_lock");
}

void GlobalMutex::Unlock() {
  int rc = pthread_mutex_unlock(&segment_->mutex);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_mutex_unlock");
}

void GlobalMutex::Unlink(std::string_view name) {
  shm_unlink(SharedObjectName(name).c_str());
}

}  // namespace kelvara::platform
