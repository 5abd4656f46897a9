/*
 * Finds the resource library with dlopen, checks that it exports a version-1 directory and a
 * VersionInfo function, and answers lookups by scanning that directory from the start. Load builds
 * a list of candidate paths, tries them in order and keeps the first that passes both checks. The
 * returned object owns the handle, and each TResourceData it hands out points into the library's
 * mapped memory, so the data is valid only until that object is destroyed. The program-wide
 * instance lives in gLibrary; LoadResourceLibrary sets it and ResourceLibrary() reads it.
 */
#include "resources/ResourceLibrary.h"

#include <dlfcn.h>

#include <cctype>
#include <charconv>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/ProgramPaths.h"

namespace kelvara {

namespace {

// Replaced only after a successful load; a failed load leaves any earlier library in place.
std::unique_ptr<TResourceLibrary> gLibrary;

// Compares byte by byte with toupper on unsigned values, so only the letter case is ignored; `b`
// must end in a zero. Example: "alpha" against "ALPHABUTTONS" runs out of `a` at b[5] == 'B' and
// returns false.
bool SameNameIgnoringCase(std::string_view a, const char* b) {
  size_t i = 0;
  for (; i < a.size(); ++i) {
    if (b[i] == '\0') return false;
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return b[i] == '\0';
}

// The size is the distance between the entry's two labels.
TResourceData DataOf(const KvbResourceEntry& e) {
  return {e.data, static_cast<size_t>(e.end - e.data), e.language};
}

// The folders the program's own library search goes through (its LD_LIBRARY_PATH, run path
// and the system folders). Walked here rather than left to dlopen, because dlopen searches the
// run path of its caller, and an interposed dlopen (sanitizers) would make that the wrong one.
std::vector<std::string> ProgramSearchPath() {
  std::vector<std::string> dirs;
  // A null name gives a handle to the program itself, whose search folders are wanted here, not
  // those of this library.
  void* self = dlopen(nullptr, RTLD_NOW);
  if (!self) return dirs;
  Dl_serinfo size{};
  if (dlinfo(self, RTLD_DI_SERINFOSIZE, &size) == 0 && size.dls_size >= sizeof(Dl_serinfo)) {
    // The buffer is made of max_align_t so the Dl_serinfo placed in it is aligned. The first
    // dlinfo call fills in its size and count fields, which RTLD_DI_SERINFO then needs.
    std::vector<std::max_align_t> buf(size.dls_size / sizeof(std::max_align_t) + 1);
    auto* info = reinterpret_cast<Dl_serinfo*>(buf.data());
    if (dlinfo(self, RTLD_DI_SERINFOSIZE, info) == 0 && dlinfo(self, RTLD_DI_SERINFO, info) == 0) {
      for (unsigned i = 0; i < info->dls_cnt; ++i) dirs.emplace_back(info->dls_serpath[i].dls_name);
    }
  }
  // Balances the dlopen above.
  dlclose(self);
  return dirs;
}

}  // namespace

std::unique_ptr<TResourceLibrary> TResourceLibrary::Load(const std::string& FileName) {
  std::vector<std::string> candidates;
  if (FileName.find('/') == std::string::npos) {
    // As the window system does: the program's own folder comes before the search path.
    std::error_code ec;
    const auto beside = platform::ProgramFile().parent_path() / FileName;
    if (std::filesystem::exists(beside, ec)) candidates.push_back(beside.string());
    for (const std::string& dir : ProgramSearchPath()) {
      const auto path = std::filesystem::path(dir) / FileName;
      if (std::filesystem::exists(path, ec)) candidates.push_back(path.string());
    }
  }
  // The name as given goes last, so dlopen's own search still gets a try after the found paths.
  candidates.push_back(FileName);
  for (const std::string& name : candidates) {
    void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) continue;
    auto* dir = static_cast<const KvbResourceDirectoryData*>(dlsym(handle, kResourceDirectorySymbol));
    auto* version = reinterpret_cast<int (*)()>(dlsym(handle, kVersionInfoSymbol));
    // A file that lacks either export, or has another directory version, is closed and the next
    // candidate is tried.
    if (!dir || !version || dir->version != 1) {
      dlclose(handle);
      continue;
    }
    std::unique_ptr<TResourceLibrary> lib(new TResourceLibrary);
    lib->handle_ = handle;
    lib->directory_ = dir;
    lib->versionInfo_ = version;
    char origin[4096] = {0};
    // RTLD_DI_ORIGIN gives the folder of the loaded file, so Path() is a full path even when
    // dlopen found the library itself.
    if (dlinfo(handle, RTLD_DI_ORIGIN, origin) == 0) {
      lib->path_ = std::string(origin) + "/" + std::filesystem::path(name).filename().string();
    } else {
      lib->path_ = name;
    }
    return lib;
  }
  return nullptr;
}

TResourceLibrary::~TResourceLibrary() {
  if (handle_) dlclose(handle_);
}

std::optional<TResourceData> TResourceLibrary::Find(std::string_view Name, uint16_t Type) const {
  if (!Name.empty() && Name[0] == '#') {
    uint32_t id = 0;
    auto [end, ec] = std::from_chars(Name.data() + 1, Name.data() + Name.size(), id);
    // Rejects "#", "#12a", "#-1" and "#70000"; only the whole text after '#' as a number up to
    // 65535 is accepted.
    if (ec != std::errc() || end != Name.data() + Name.size() || id > 0xFFFF) return std::nullopt;
    return Find(static_cast<uint16_t>(id), Type);
  }
  for (uint32_t i = 0; i < directory_->count; ++i) {
    const KvbResourceEntry& e = directory_->entries[i];
    // Only named entries of the requested type are compared; the first match in directory order
    // wins.
    if (e.type == Type && e.name && SameNameIgnoringCase(Name, e.name)) return DataOf(e);
  }
  return std::nullopt;
}

std::optional<TResourceData> TResourceLibrary::Find(uint16_t Id, uint16_t Type) const {
  for (uint32_t i = 0; i < directory_->count; ++i) {
    const KvbResourceEntry& e = directory_->entries[i];
    // Named entries are skipped even if their id field matches, and the language is not compared.
    if (e.type == Type && !e.name && e.id == Id) return DataOf(e);
  }
  return std::nullopt;
}

// Calls the export directly; valid only while the handle is open.
int TResourceLibrary::VersionInfo() const { return versionInfo_(); }

TResourceLibrary* ResourceLibrary() { return gLibrary.get(); }

bool LoadResourceLibrary(const std::string& FileName) {
  auto lib = TResourceLibrary::Load(FileName);
  if (!lib) return false;
  // Destroying a previous library here invalidates all data taken from it.
  gLibrary = std::move(lib);
  return true;
}

void LoadResourceLibraryOrExit(void (*ShowError)(const char* Text)) {
  if (LoadResourceLibrary()) return;
  std::fprintf(stderr, "%s\n", kResourceLibraryLoadError);
  if (ShowError) ShowError(kResourceLibraryLoadError);
  std::exit(1);
}

}  // namespace kelvara
