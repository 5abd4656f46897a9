// Stands in for the Windows registry (RegOpenKeyEx and friends, as TRegistry wraps them): a
// file-backed store of keys holding string and integer values (a Boolean is an integer 0 or 1),
// one file per root: HKEY_CURRENT_USER in the user's XDG config folder, HKEY_LOCAL_MACHINE in
// /etc/kelvara (below $DPKG_ROOT while dpkg installs into another root), both below
// $KELVARA_REGISTRY (HKCU, HKLM) when it is set. Every write rereads the
// file under an advisory lock and replaces it atomically, so writers in several processes never
// lose each other's values. The user root is private (files 0600); the machine root holds no
// per-user secret, is written by root and read by every user (files 0644, its folder 0755), and
// a write there that the system refuses raises ERegistryException like any failed write.
// A TRegistry object belongs to one thread at a time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace kelvara::platform {

class ERegistryException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class TRegistryRoot { HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE };
inline constexpr TRegistryRoot HKEY_CURRENT_USER = TRegistryRoot::HKEY_CURRENT_USER;
inline constexpr TRegistryRoot HKEY_LOCAL_MACHINE = TRegistryRoot::HKEY_LOCAL_MACHINE;

enum class TRegDataType { rdUnknown, rdString, rdInteger };

// The folder that holds a root's store file; ERegistryException when the user has no home.
std::filesystem::path RegistryRootFolder(TRegistryRoot root);

class TRegistry {
 public:
  // The root folder is looked up here, so an object follows the environment of its creation
  // (ERegistryException when there is none, see RegistryRootFolder).
  explicit TRegistry(TRegistryRoot root = HKEY_CURRENT_USER);
  // A root kept in the given folder (an installer acting on a tree below another root folder).
  TRegistry(TRegistryRoot root, std::filesystem::path folder);

  // Key paths use "\" between levels, compare ignoring ASCII case and are always taken from
  // the root (a leading "\" is allowed). False when the key does not exist and may not be
  // created, or when creating it fails.
  bool OpenKey(const std::string& key, bool canCreate);
  bool OpenKeyReadOnly(const std::string& key);
  void CloseKey();
  bool HasOpenKey() const { return !currentKey_.empty(); }
  const std::string& CurrentPath() const { return currentKey_; }

  // True for the key itself and for any key that has it as a parent.
  bool KeyExists(const std::string& key);
  // Removes the key, its subkeys and their values.
  bool DeleteKey(const std::string& key);

  // The remaining calls need an open key (else ERegistryException).
  bool ValueExists(const std::string& name);
  TRegDataType GetDataType(const std::string& name);
  // A missing value reads as the empty text; an integer value is a data type error.
  std::string ReadString(const std::string& name);
  // A missing value or a string value raises ERegistryException.
  int32_t ReadInteger(const std::string& name);
  bool ReadBool(const std::string& name) { return ReadInteger(name) != 0; }
  void WriteString(const std::string& name, const std::string& value);
  void WriteInteger(const std::string& name, int32_t value);
  void WriteBool(const std::string& name, bool value) { WriteInteger(name, value ? 1 : 0); }
  bool DeleteValue(const std::string& name);

  const std::filesystem::path& StoreFile() const { return file_; }

 private:
  struct Value {
    TRegDataType type = TRegDataType::rdUnknown;
    std::string name;  // as first written
    std::string text;  // the string, or the integer in decimal
  };
  struct Key {
    std::string path;                    // as first created
    std::map<std::string, Value> values;  // by lower-cased name
  };
  using Store = std::map<std::string, Key>;  // by lower-cased path

  Store Load() const;
  void Save(const Store& store) const;
  // Runs `change` on the freshly read store under the file lock and writes the result.
  template <class F>
  void Modify(F change);
  std::optional<Value> FindValue(const std::string& name);
  void CheckOpen() const;
  void CheckWritable() const;

  std::filesystem::path folder_;
  std::filesystem::path file_;
  mode_t fileMode_;  // of the store and lock files; the machine root's are readable by all
  std::string currentKey_;  // normalised, empty when no key is open
  bool readOnly_ = false;
};

}  // namespace kelvara::platform
