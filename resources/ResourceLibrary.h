// Loads the resource library (libkvb_res.so) by name and finds its resources: named ones in any
// letter case ("alphabuttons" finds ALPHABUTTONS), numbered ones by number or "#<n>". Owns the
// library handle; resources stay valid while the TResourceLibrary lives. The program-wide
// library is loaded once at start (LoadResourceLibraryOrExit) before other threads run and is
// read-only afterwards, so any thread may read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "resources/ResourceDirectory.h"

namespace kelvara {

inline constexpr char kResourceLibraryName[] = "libkvb_res.so";
inline constexpr char kResourceLibraryLoadError[] = "Could not load resource library, aborting.";

struct TResourceData {
  const uint8_t* Data = nullptr;
  size_t Size = 0;
  uint16_t Language = 0;
  std::string_view View() const { return {reinterpret_cast<const char*>(Data), Size}; }
};

class TResourceLibrary {
 public:
  // A plain name is looked for beside the program first, then along the system's library
  // search path; a name with a "/" is opened as it is. Null when it cannot be loaded or is not
  // a resource library.
  static std::unique_ptr<TResourceLibrary> Load(const std::string& FileName = kResourceLibraryName);
  ~TResourceLibrary();
  TResourceLibrary(const TResourceLibrary&) = delete;
  TResourceLibrary& operator=(const TResourceLibrary&) = delete;

  std::optional<TResourceData> Find(std::string_view Name, uint16_t Type) const;
  std::optional<TResourceData> Find(uint16_t Id, uint16_t Type) const;
  // The library's VersionInfo export.
  int VersionInfo() const;
  // Where the library was loaded from.
  const std::string& Path() const { return path_; }

 private:
  TResourceLibrary() = default;

  void* handle_ = nullptr;
  std::string path_;
  const KvbResourceDirectoryData* directory_ = nullptr;
  int (*versionInfo_)() = nullptr;
};

// The program's library, or null before it was loaded.
TResourceLibrary* ResourceLibrary();
// Program start: loads the library into ResourceLibrary(); when it cannot be loaded, writes
// kResourceLibraryLoadError to standard error, hands it to ShowError (a window can show it too)
// and ends the program with exit code 1.
void LoadResourceLibraryOrExit(void (*ShowError)(const char* Text) = nullptr);
// The same without ending the program: false when the library cannot be loaded.
bool LoadResourceLibrary(const std::string& FileName = kResourceLibraryName);

}  // namespace kelvara
