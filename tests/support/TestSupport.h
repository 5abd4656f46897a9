// Helpers shared by every test program: a temporary folder that removes itself, and the
// isolation every test gets before it runs (KELVARA_HOME, KELVARA_REGISTRY, KELVARA_SYSTEM_ROOT
// and TMPDIR point into folders of its own below the binary's private temporary folder, so no test touches the
// real system, another test binary or another test of its binary). The test program's shared
// memory gets a prefix of its own (KELVARA_SHM_PREFIX) below the run's, and what was made under
// it is removed when the program's tests end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace kelvara::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A shell command's standard output and error together, and its exit status (-1 when it did
// not end by itself).
struct TShellRun {
  int status = -1;
  std::string output;
};
TShellRun RunShellCommand(const std::string& command);

void WriteFile(const std::filesystem::path& p, const std::string& data);
std::string ReadFile(const std::filesystem::path& p);
// How often `part` occurs in `text` (overlapping occurrences count).
size_t Occurrences(const std::string& text, const std::string& part);
// `size` bytes that no compression shrinks, the same for the same seed.
std::string IncompressibleBytes(size_t size, uint64_t seed);

// The shared-memory prefix the run gave this program (KELVARA_SHM_PREFIX as it was when the
// program started; scripts/test sets one for its whole run), empty when none was given. Every
// prefix a test makes begins with it, so the run finds whatever a test left behind.
const std::string& RunShmPrefix();
// A prefix for the shared-memory objects of one test program or of something it sets apart:
// the run's prefix, `tag` and the process id ("<run>kvbtest1234_").
std::string ShmPrefix(const std::string& tag);
// Removes every shared-memory object (block or mutex) whose name begins with `prefix`; nothing
// for an empty prefix. Processes that still have one mapped keep using it.
void RemoveSharedObjects(const std::string& prefix);
// Sets KELVARA_SHM_PREFIX for the life of the object and puts the previous value back after
// removing what was made under the new one.
class ScopedShmPrefix {
 public:
  explicit ScopedShmPrefix(std::string prefix);
  ~ScopedShmPrefix();
  ScopedShmPrefix(const ScopedShmPrefix&) = delete;
  ScopedShmPrefix& operator=(const ScopedShmPrefix&) = delete;
  const std::string& Prefix() const { return prefix_; }

 private:
  std::string prefix_;
  bool had_ = false;
  std::string previous_;
};

// Points HOME and the XDG folders (config, data, cache, state, runtime) into the running test's
// own "user" folder beside its KELVARA_HOME; from then on every later test gets its own as well.
// KeepPrivate leaves a variable that already points into the binary's private folder (a test
// chose it) as it is.
void IsolateUserFolders(bool KeepPrivate);

// For a child between fork and exec: the kernel sends it `signal` when the test process ends,
// however it ends (a crash, a sanitizer's abort, SIGKILL from ctest's time-out), so no program
// a test starts outlives the test. `parent` is the test process's id taken before the fork; a
// child whose parent is already gone ends at once. Async-signal-safe. The kernel sends the
// signal when the thread that forked ends: fork from a thread that lives as long as the child
// should (ForkEndingWithTestProcess does).
void EndWithTestProcess(int signal, int parent);
// Forks on a thread of its own that lives as long as the test process (the caller may be a
// thread that ends soon, such as a window's service thread), with EndWithTestProcess(signal)
// in the child; then `child` runs there (async-signal-safe calls only, ending in exec or
// _exit). The child's process id, -1 when the fork failed (errno as fork left it).
int ForkEndingWithTestProcess(int signal, const std::function<void()>& child);

// The window system the Qt programs of a test use, for the test binary and every program it
// starts: the one QT_QPA_PLATFORM names; else the X server of DISPLAY ("xcb"), as users run
// them; else "offscreen", where no display exists at all.
void ChooseQtPlatform();

}  // namespace kelvara::test
