// The remembered login of the client programs: server, port, account and (when the user asks
// for it) the password, kept in the user's registry key "Software\KelvaraBackup". The password
// is Twofish-encrypted under a pass phrase that is a setting: the string value
// "AuthCachePassPhrase" of that same user key; when it is missing or empty the built-in default
// (kDefaultAuthCachePassPhrase) applies. A TKelvaraAuthCache belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <string>

namespace kelvara {

extern const char* const kDefaultAuthCachePassPhrase;
extern const char* const kAuthCachePassPhraseValue;  // "AuthCachePassPhrase"
inline constexpr uint16_t kDefaultServerPort = 17017;  // also the client component's

// The pass phrase setting (see above).
std::string GetAuthCachePassPhrase();

// Length in decimal, ":", the password, random characters "@" to "Y" up to 40 characters;
// encrypted with Twofish (key: SHA-1 of the pass phrase) in CFB-8 as Base64, then Base64 again.
// The empty password gives the empty text.
std::string EncryptCachedPassword(const std::string& password, const std::string& passPhrase);
// The reverse; any damage (bad Base64, no ":", bad or too large length) gives "".
std::string DecryptCachedPassword(const std::string& text, const std::string& passPhrase);

// The padding characters: each the character with code 64 plus a random number below 26.
std::string RandomPadding(size_t count);

class TKelvaraAuthCache {
 public:
  int32_t ServerPort = kDefaultServerPort;
  std::string Password;  // plain, in memory only
  std::string Account;
  std::string ServerName;
  bool RememberPassword = true;

  // Reads the remembered login; a missing key or any failure leaves the fields unchanged
  // (a failure part way may have set the values read before it).
  void Load();
  // Writes it; failures are ignored (the login still works, it is just not remembered).
  void Save();
};

}  // namespace kelvara
