/*
 * Keeps each registry root as one text file: a header line, then a "[key path]" line for each key,
 * each followed by its value lines, "s name=text" or "i name=number", with special bytes written
 * as %XX. Every read parses the whole file into a Store, a map keyed by lower-cased key path and
 * value name. Every write goes through Modify, which creates the folder, takes the folder lock,
 * rereads the file, applies the change and rewrites the file. An open key is only its normalised
 * path in currentKey_, so each value call reloads the file.
 */
#include "platform/Registry.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>
#include <utility>

#include "code/FileUtils.h"
#include "platform/ProgramPaths.h"

namespace kelvara::platform {

namespace {

constexpr const char* kStoreFileName = "registry";
constexpr const char* kLockFileName = ".registry.lock";
constexpr const char* kHeader = "KELVARA-REGISTRY 1";

// Lowers ASCII letters only, so other bytes compare exactly; every Store and value map key passes
// through here.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Drops empty levels, so "\Software\\Kelvara\" and "Software\Kelvara" name one key.
std::string NormaliseKey(const std::string& key) {
  std::string out;
  size_t i = 0;
  // Example: "\Software\\Kelvara\" splits into the parts "Software" and "Kelvara" and gives
  // "Software\Kelvara"; "\\" gives "", which callers treat as naming no key.
  while (i < key.size()) {
    size_t j = key.find('\\', i);
    if (j == std::string::npos) j = key.size();
    if (j > i) {
      if (!out.empty()) out += '\\';
      out.append(key, i, j - i);
    }
    i = j + 1;
  }
  return out;
}

// Key paths, value names and string values may hold any bytes; the ones that would break the
// line structure are written as %XX.
bool NeedsEscape(unsigned char c) {
  // '=' is escaped so that the first '=' on a value line always ends the name; '[' and ']' so that
  // no value line looks like a key line; '%' so that escapes cannot be confused with text; control
  // bytes include the newline.
  return c < 0x20 || c == 0x7F || c == '%' || c == '=' || c == '[' || c == ']';
}

std::string Escape(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (NeedsEscape(c)) {
      out += '%';
      // Example: a newline (0x0A) becomes "%0A" and '=' (0x3D) becomes "%3D"; digits are written
      // in upper case.
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool Unescape(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // A '%' needs two characters after it, so "%4" at the end fails; Load then skips the whole
    // line.
    if (i + 2 >= s.size()) return false;
    int hi = HexDigit(s[i + 1]), lo = HexDigit(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    // Example: "%3D" gives 3*16+13 = 61, which is '='; lower-case digits are accepted as well.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

std::filesystem::path UserConfigHome() {
  const char* xdg = getenv("XDG_CONFIG_HOME");
  // Only absolute paths count; a relative XDG_CONFIG_HOME or HOME falls through to the password
  // database.
  if (xdg && xdg[0] == '/') return xdg;
  const char* home = getenv("HOME");
  if (home && home[0] == '/') return std::filesystem::path(home) / ".config";
  if (passwd* pw = getpwuid(geteuid()); pw && pw->pw_dir) {
    return std::filesystem::path(pw->pw_dir) / ".config";
  }
  // A shared folder such as /tmp would let other users read or plant the user's settings.
  throw ERegistryException("The user has no home folder for the registry store");
}

// Holds an exclusive advisory lock on the root's lock file for the life of the object.
class FolderLock {
 public:
  FolderLock(const std::filesystem::path& folder, mode_t mode) {
    // The lock file is created with the store's mode, so a machine root's lock file is readable by
    // every user.
    fd_ = ::open((folder / kLockFileName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
    if (fd_ < 0) {
      throw ERegistryException("Cannot open the registry lock in " + folder.string() + ": " +
                               std::strerror(errno));
    }
    // flock blocks until other holders release the lock; a wait broken by a signal is retried.
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        // errno is saved before close, which may overwrite it.
        int err = errno;
        ::close(fd_);
        throw ERegistryException("Cannot lock the registry in " + folder.string() + ": " +
                                 std::strerror(err));
      }
    }
  }
  ~FolderLock() { ::close(fd_); }  // closing releases the lock
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace

std::filesystem::path RegistryRootFolder(TRegistryRoot root) {
  const char* over = getenv("KELVARA_REGISTRY");
  bool user = root == TRegistryRoot::HKEY_CURRENT_USER;
  // Example: KELVARA_REGISTRY=/tmp/t puts the user root in /tmp/t/HKCU and the machine root in
  // /tmp/t/HKLM.
  if (over && over[0]) return std::filesystem::path(over) / (user ? "HKCU" : "HKLM");
  if (user) return UserConfigHome() / "kelvara";
  // An installer run by dpkg for another root records its values in that root's store.
  if (std::filesystem::path root = DpkgRoot(); !root.empty()) return root / "etc/kelvara";
  return "/etc/kelvara";
}

TRegistry::TRegistry(TRegistryRoot root) : TRegistry(root, RegistryRootFolder(root)) {}

TRegistry::TRegistry(TRegistryRoot root, std::filesystem::path folder)
    : folder_(std::move(folder)),
      file_(folder_ / kStoreFileName),
      fileMode_(root == TRegistryRoot::HKEY_LOCAL_MACHINE ? 0644 : 0600) {}

TRegistry::Store TRegistry::Load() const {
  std::string text;
  try {
    text = ReadFileToString(file_);
  } catch (const std::system_error& e) {
    // A missing file is an empty store, so reads before the first write find no keys.
    if (e.code() == std::errc::no_such_file_or_directory) return {};
    throw ERegistryException(e.what());
  }
  Store store;
  Key* key = nullptr;
  size_t pos = 0;
  bool first = true;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    if (first) {
      first = false;
      // The header is skipped only as the first line; any other first line is parsed like the
      // rest.
      if (line == kHeader) continue;
    }
    // A damaged line is skipped rather than failing every later read: the registry holds
    // settings, and losing one value is better than losing all.
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      std::string path;
      if (!Unescape(line.substr(1, line.size() - 2), path)) {
        key = nullptr;
        continue;
      }
      path = NormaliseKey(path);
      if (path.empty()) {
        key = nullptr;
        continue;
      }
      // Sections whose paths differ only in case merge into one Key, which keeps the first
      // spelling.
      Key& k = store[Lower(path)];
      if (k.path.empty()) k.path = path;
      key = &k;
      continue;
    }
    // A value line is a type letter, a space, the name, '=' and the value, as in "s Dir=/opt/x".
    // Lines after a missing or damaged section are dropped because key is null.
    if (!key || line.size() < 3 || line[1] != ' ') continue;
    size_t eq = line.find('=', 2);
    if (eq == std::string_view::npos) continue;
    Value v;
    if (!Unescape(line.substr(2, eq - 2), v.name) || v.name.empty()) continue;
    std::string_view raw = line.substr(eq + 1);
    if (line[0] == 's') {
      v.type = TRegDataType::rdString;
      if (!Unescape(raw, v.text)) continue;
    } else if (line[0] == 'i') {
      int32_t n = 0;
      auto [p, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), n);
      // The whole field must be an int32; "12x" and "99999999999" are skipped, and "007" is stored
      // as "7".
      if (ec != std::errc() || p != raw.data() + raw.size()) continue;
      v.type = TRegDataType::rdInteger;
      v.text = std::to_string(n);
    } else {
      continue;
    }
    // A later line with the same name in any case replaces the earlier one.
    key->values[Lower(v.name)] = std::move(v);
  }
  return store;
}

void TRegistry::Save(const Store& store) const {
  std::string text = std::string(kHeader) + "\n";
  // Keys come out in the order of their lower-cased paths, so one store always gives the same
  // text.
  for (const auto& [lower, key] : store) {
    // Appended piece by piece: GCC 12 at -O2 and above reports a false -Wrestrict for
    // "[" + string (GCC bug 105329).
    text += '[';
    text += Escape(key.path);
    text += "]\n";
    for (const auto& [lname, v] : key.values) {
      text += v.type == TRegDataType::rdInteger ? "i " : "s ";
      // Integers are written unescaped, since decimal digits and '-' never need escaping.
      text += Escape(v.name) + "=" + (v.type == TRegDataType::rdInteger ? v.text : Escape(v.text));
      text += '\n';
    }
  }
  try {
    WriteFileAtomically(file_, text, fileMode_);
  } catch (const std::system_error& e) {
    throw ERegistryException(e.what());
  }
}

template <class F>
void TRegistry::Modify(F change) {
  std::error_code ec;
  // made is true only when this call created the folder; an existing folder keeps its mode.
  const bool made = std::filesystem::create_directories(folder_, ec);
  if (ec) throw ERegistryException("Cannot create " + folder_.string() + ": " + ec.message());
  // A machine root made here is for every user to read, whatever the creator's mask.
  if (made && (fileMode_ & 044) != 0) ::chmod(folder_.c_str(), 0755);
  // Taking the lock before Load means another writer's change cannot land between the read and the
  // rewrite. The lock is released when lock goes out of scope, after Save.
  FolderLock lock(folder_, fileMode_);
  Store store = Load();
  change(store);
  Save(store);
}

bool TRegistry::OpenKey(const std::string& key, bool canCreate) {
  CloseKey();
  std::string path = NormaliseKey(key);
  if (path.empty()) return false;
  try {
    Store store = Load();
    // This check runs without the lock. Modify rereads the file under the lock and fills in the
    // path only if the key is still new, so a key another process created in between keeps its
    // values.
    if (store.find(Lower(path)) == store.end()) {
      if (!canCreate) return false;
      Modify([&](Store& s) {
        Key& k = s[Lower(path)];
        if (k.path.empty()) k.path = path;
      });
    }
  } catch (const ERegistryException&) {
    return false;
  }
  currentKey_ = path;
  // OpenKey always opens the key for writing; OpenKeyReadOnly sets the flag afterwards.
  readOnly_ = false;
  return true;
}

bool TRegistry::OpenKeyReadOnly(const std::string& key) {
  if (!OpenKey(key, false)) return false;
  readOnly_ = true;
  return true;
}

void TRegistry::CloseKey() {
  currentKey_.clear();
  readOnly_ = false;
}

bool TRegistry::KeyExists(const std::string& key) {
  std::string path = Lower(NormaliseKey(key));
  if (path.empty()) return false;
  Store store = Load();
  if (store.count(path)) return true;
  // A subkey alone also makes its parent exist.
  std::string prefix = path + "\\";
  auto it = store.lower_bound(prefix);
  return it != store.end() && it->first.compare(0, prefix.size(), prefix) == 0;
}

bool TRegistry::DeleteKey(const std::string& key) {
  std::string path = Lower(NormaliseKey(key));
  if (path.empty()) return false;
  bool removed = false;
  Modify([&](Store& s) {
    for (auto it = s.begin(); it != s.end();) {
      // The key and all its subkeys go in one locked rewrite; the file is rewritten even when
      // nothing matched.
      if (it->first == path || it->first.compare(0, path.size() + 1, path + "\\") == 0) {
        it = s.erase(it);
        removed = true;
      } else {
        ++it;
      }
    }
  });
  // The open key is closed only when it is exactly the deleted key; an open subkey stays open.
  if (removed && !currentKey_.empty() && Lower(currentKey_) == path) CloseKey();
  return removed;
}

void TRegistry::CheckOpen() const {
  if (currentKey_.empty()) throw ERegistryException("No registry key is open");
}

void TRegistry::CheckWritable() const {
  CheckOpen();
  if (readOnly_) {
    throw ERegistryException("The key \"" + currentKey_ + "\" is open for reading only");
  }
}

std::optional<TRegistry::Value> TRegistry::FindValue(const std::string& name) {
  CheckOpen();
  // Reread on every access so that values written by another program are seen at once.
  Store store = Load();
  auto k = store.find(Lower(currentKey_));
  // Another program may have deleted the open key since it was opened; every value then reads as
  // missing.
  if (k == store.end()) return std::nullopt;
  auto v = k->second.values.find(Lower(name));
  if (v == k->second.values.end()) return std::nullopt;
  return v->second;
}

bool TRegistry::ValueExists(const std::string& name) { return FindValue(name).has_value(); }

TRegDataType TRegistry::GetDataType(const std::string& name) {
  std::optional<Value> v = FindValue(name);
  return v ? v->type : TRegDataType::rdUnknown;
}

std::string TRegistry::ReadString(const std::string& name) {
  std::optional<Value> v = FindValue(name);
  if (!v) return {};
  if (v->type != TRegDataType::rdString) {
    throw ERegistryException("Invalid data type for '" + name + "'");
  }
  return v->text;
}

int32_t TRegistry::ReadInteger(const std::string& name) {
  std::optional<Value> v = FindValue(name);
  if (!v) throw ERegistryException("Failed to get data for '" + name + "'");
  if (v->type != TRegDataType::rdInteger) {
    throw ERegistryException("Invalid data type for '" + name + "'");
  }
  int32_t n = 0;
  // The text was made by std::to_string, either in Load or in WriteInteger, so it always parses.
  std::from_chars(v->text.data(), v->text.data() + v->text.size(), n);
  return n;
}

void TRegistry::WriteString(const std::string& name, const std::string& value) {
  CheckWritable();
  if (name.empty()) throw ERegistryException("A registry value needs a name");
  Modify([&](Store& s) {
    // A key deleted since it was opened is created again by the write. The value map is keyed only
    // by the lower-cased name, so a value of the other type under that name is replaced.
    Key& k = s[Lower(currentKey_)];
    if (k.path.empty()) k.path = currentKey_;
    k.values[Lower(name)] = Value{TRegDataType::rdString, name, value};
  });
}

void TRegistry::WriteInteger(const std::string& name, int32_t value) {
  CheckWritable();
  if (name.empty()) throw ERegistryException("A registry value needs a name");
  Modify([&](Store& s) {
    Key& k = s[Lower(currentKey_)];
    if (k.path.empty()) k.path = currentKey_;
    k.values[Lower(name)] = Value{TRegDataType::rdInteger, name, std::to_string(value)};
  });
}

bool TRegistry::DeleteValue(const std::string& name) {
  CheckWritable();
  bool removed = false;
  Modify([&](Store& s) {
    auto k = s.find(Lower(currentKey_));
    // removed is true only if a value of that name existed; the file is rewritten either way.
    if (k != s.end()) removed = k->second.values.erase(Lower(name)) > 0;
  });
  return removed;
}

}  // namespace kelvara::platform
