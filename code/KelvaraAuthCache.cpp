/*
 * Stores the remembered login under the product key of the user's registry, with the password
 * wrapped as a length-prefixed, padded, Twofish-encrypted Base64 text. Load and Save both take the
 * pass phrase from GetAuthCachePassPhrase, so a password saved under another phrase does not come
 * back as it was saved. Every std::exception from the registry is swallowed, so neither Load nor
 * Save raises one.
 */
#include "code/KelvaraAuthCache.h"

#include <exception>

#include "code/Base64.h"
#include "code/DCPsha1.h"
#include "code/DCPtwofish.h"
#include "code/KelvaraUtil.h"
#include "code/Tools.h"
#include "platform/Registry.h"

namespace kelvara {

const char* const kDefaultAuthCachePassPhrase =
    "Wq7!vR2m^Ld9 zT+pK3w&Hy5~cN8@fG1*bX4|jM6;uE0{sA7?oI2<hV9:eY3]rQ8,dZ5-tC1.gJ";
const char* const kAuthCachePassPhraseValue = "AuthCachePassPhrase";

namespace {

// Plain texts shorter than this are padded up to it, so short passwords all reach the cipher at
// one length.
constexpr size_t kPaddedLength = 40;

// Strict decimal without sign; false on anything else or on overflow.
bool ParseLength(const std::string& text, size_t& value) {
  // With at most 9 digits the value stays below 10^9, so size_t cannot overflow.
  if (text.empty() || text.size() > 9) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<size_t>(c - '0');
  }
  return true;
}

}  // namespace

// The value counts only when it has the string type and is not empty; any other case falls back to
// the default.
std::string GetAuthCachePassPhrase() {
  try {
    platform::TRegistry reg(platform::HKEY_CURRENT_USER);
    if (reg.OpenKeyReadOnly(kProductRegistryKey) &&
        reg.GetDataType(kAuthCachePassPhraseValue) == platform::TRegDataType::rdString) {
      std::string phrase = reg.ReadString(kAuthCachePassPhraseValue);
      if (!phrase.empty()) return phrase;
    }
  } catch (const std::exception&) {
    // An unreadable store falls back to the default like a missing value.
  }
  return kDefaultAuthCachePassPhrase;
}

std::string RandomPadding(size_t count) {
  std::string out;
  out.reserve(count);
  // Batches of 32 random bytes are drawn until count characters exist. Rejected bytes can make a
  // batch yield fewer than 32 characters.
  while (out.size() < count) {
    uint8_t buf[32];
    GetRandomBytes(buf, sizeof buf);
    for (uint8_t b : buf) {
      // 234 = 9 * 26: rejecting the bytes above it keeps the 26 letters equally likely.
      if (b < 234 && out.size() < count) out += static_cast<char>(64 + b % 26);
    }
  }
  return out;
}

std::string EncryptCachedPassword(const std::string& password, const std::string& passPhrase) {
  if (password.empty()) return {};
  // For "abc" this gives "3:abc" plus 35 padding characters. Because Decrypt uses the first colon,
  // a password holding ':' still round-trips.
  std::string text = std::to_string(password.size()) + ":" + password;
  if (text.size() < kPaddedLength) text += RandomPadding(kPaddedLength - text.size());
  TDCP_twofish cipher;
  cipher.InitStr<TDCP_sha1>(passPhrase);
  return Base64EncodeStr(cipher.EncryptString(text));
}

std::string DecryptCachedPassword(const std::string& text, const std::string& passPhrase) {
  if (text.empty()) return {};
  try {
    TDCP_twofish cipher;
    cipher.InitStr<TDCP_sha1>(passPhrase);
    std::string plain = cipher.DecryptString(Base64DecodeStr(text));
    size_t colon = plain.find(':');
    size_t length = 0;
    // Text of the form "5:abc" is rejected rather than cut short, because fewer than 5 bytes
    // follow the colon.
    if (colon == std::string::npos || !ParseLength(plain.substr(0, colon), length)) return {};
    if (length > plain.size() - colon - 1) return {};
    return plain.substr(colon + 1, length);
  } catch (const std::exception&) {
    return {};
  }
}

void TKelvaraAuthCache::Load() {
  try {
    platform::TRegistry reg(platform::HKEY_CURRENT_USER);
    // When the key is missing, every field keeps its value.
    if (!reg.OpenKeyReadOnly(kProductRegistryKey)) return;
    ServerName = reg.ReadString("ServerName");
    Account = reg.ReadString("Account");
    Password = DecryptCachedPassword(reg.ReadString("Password"), GetAuthCachePassPhrase());
    // A missing flag means true, like the field's default.
    RememberPassword = reg.ValueExists("RememberPassword") ? reg.ReadBool("RememberPassword") : true;
    int32_t port = reg.ValueExists("ServerPort") ? reg.ReadInteger("ServerPort") : 0;
    // A stored or missing 0 means kDefaultServerPort.
    ServerPort = port == 0 ? kDefaultServerPort : port;
  } catch (const std::exception&) {
    // A damaged store only means the user types the login again.
  }
}

void TKelvaraAuthCache::Save() {
  try {
    platform::TRegistry reg(platform::HKEY_CURRENT_USER);
    if (!reg.OpenKey(kProductRegistryKey, true)) return;
    reg.WriteString("ServerName", ServerName);
    reg.WriteString("Account", Account);
    reg.WriteInteger("ServerPort", ServerPort);
    // When the password is not remembered, "" overwrites any password stored earlier.
    reg.WriteString("Password", RememberPassword
                                    ? EncryptCachedPassword(Password, GetAuthCachePassPhrase())
                                    : std::string());
    reg.WriteBool("RememberPassword", RememberPassword);
  } catch (const std::exception&) {
    // Not remembering the login is harmless; the session goes on.
  }
}

}  // namespace kelvara
