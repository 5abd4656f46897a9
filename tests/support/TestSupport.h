// Helpers shared by every test program: a temporary folder that removes itself, and the
// isolation every test gets before it runs (KELVARA_HOME, KELVARA_REGISTRY and TMPDIR point
// into folders of its own below the binary's private temporary folder, so no test touches the
// real system, another test binary or another test of its binary).
#pragma once

#include <filesystem>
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

void WriteFile(const std::filesystem::path& p, const std::string& data);
std::string ReadFile(const std::filesystem::path& p);

// Points HOME and the XDG folders (config, data, cache, state, runtime) into the running test's
// own "user" folder beside its KELVARA_HOME; from then on every later test gets its own as well.
// KeepPrivate leaves a variable that already points into the binary's private folder (a test
// chose it) as it is.
void IsolateUserFolders(bool KeepPrivate);

// The window system the Qt programs of a test use, for the test binary and every program it
// starts: the one QT_QPA_PLATFORM names; else the X server of DISPLAY ("xcb"), as users run
// them; else "offscreen", where no display exists at all.
void ChooseQtPlatform();

}  // namespace kelvara::test
