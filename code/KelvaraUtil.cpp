/*
 * Password encodings built from fixed xor tables with Base64 or UTF-8 wrapping, the account-name
 * check, and the lookup of install folders in the machine registry store. Each encode/decode pair
 * xors with one table at its own per-position offset, so both directions apply the same xor on
 * either side of the text step. ReadInstallDir lets store failures escape as exceptions, and
 * GetInstallDir catches them and returns empty. GetProductInstallDir passes a fixed key, and
 * GetServerInstallDir asks the home lookup instead of the store.
 */
#include "code/KelvaraUtil.h"

#include <cstdlib>
#include <cstring>
#include <exception>

#include "code/Base64.h"
#include "code/KelvaraHome.h"
#include "code/KelvaraErrors.h"
#include "platform/Registry.h"

namespace kelvara {

const char* const kProductRegistryKey = "Software\\KelvaraBackup";

namespace {

// Every client and server must hold the same three tables: changing a byte breaks logins with
// older peers and makes stored job and share passwords unreadable.
constexpr uint8_t kWireTable[64] = {
    0x9F, 0xB8, 0x2D, 0xE3, 0xDD, 0xFE, 0x34, 0x6E, 0xB0, 0x46, 0xAA, 0xF1, 0xF8,
    0x59, 0x04, 0xE7, 0x53, 0x75, 0x9C, 0x50, 0xBF, 0x05, 0xB4, 0x03, 0x04, 0x73,
    0x37, 0x55, 0x3F, 0xCB, 0x7D, 0xF0, 0x94, 0x2C, 0xD9, 0xF3, 0x47, 0x2F, 0x5F,
    0x60, 0x9C, 0x65, 0xAD, 0x71, 0xBD, 0x80, 0xDD, 0x52, 0xE0, 0x5B, 0xE0, 0x77,
    0x32, 0x6B, 0x88, 0xE8, 0xD3, 0x7C, 0xBB, 0x67, 0x3A, 0x18, 0x0B, 0x24};
constexpr uint8_t kJobTable[8] = {0xA3, 0x6E, 0xF8, 0x46, 0x18, 0x06, 0xCF, 0xB6};
constexpr uint8_t kShareTable[4] = {0x0A, 0xFA, 0x24, 0x4D};

// Xor is its own inverse, so this one helper both scrambles and unscrambles. The table index is
// shifted by one, so password byte 0 uses table byte 1 and byte 63 wraps to table byte 0.
std::string XorWithWireTableShifted(std::string s) {
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(s[i] ^ kWireTable[(i + 1) % 64]);
  return s;
}

// Period 8 with no shift: password byte 9 uses job-table byte 1, the same as byte 1 does.
std::string XorWithJobTable(std::string s) {
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(s[i] ^ kJobTable[i % 8]);
  return s;
}

// Shifted by one like the wire helper: byte 3 uses share-table byte 0, and byte 4 uses byte 1.
std::string XorWithShareTable(std::string s) {
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(s[i] ^ kShareTable[(i + 1) % 4]);
  return s;
}

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

void ScrambleBuffer(void* buffer, int32_t count) {
  KELVARA_ASSERT(count >= 0 && count <= 64);
  auto* p = static_cast<uint8_t*>(buffer);
  // Byte i here uses table byte i with no shift, so this is a different alignment from the one
  // ScramblePassword uses.
  for (int32_t i = 0; i < count; ++i) p[i] ^= kWireTable[i];
}

std::string ScramblePassword(const std::string& password) {
  // Only the first 64 bytes are kept, so a longer password is stored truncated and unscrambles to
  // its 64-byte prefix.
  return Base64EncodeStr(XorWithWireTableShifted(password.substr(0, 64)));
}

std::string UnscramblePassword(const std::string& stored) {
  // There is no length cap on this side: every decoded byte is xored, with the table index
  // wrapping every 64 bytes.
  return XorWithWireTableShifted(Base64DecodeStr(stored));
}

std::string EncodeJobPassword(const std::string& password) {
  // The explicit empty check keeps empty in and empty out without going through the Base64 helper;
  // DecodeJobPassword mirrors it.
  if (password.empty()) return {};
  return Base64EncodeStr(XorWithJobTable(password));
}

std::string DecodeJobPassword(const std::string& text) {
  if (text.empty()) return {};
  return XorWithJobTable(Base64DecodeStr(text));
}

std::string EncodeStorageSharePassword(const std::string& password) {
  std::string out;
  for (unsigned char c : XorWithShareTable(password)) {
    // Each xored byte is taken as a Latin-1 code point. Below 0x80 it is one UTF-8 byte, and above
    // that it is a two-byte sequence; for example 0xE9 becomes 0xC3 0xA9.
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string DecodeStorageSharePassword(const std::string& text) {
  std::string bytes;
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    // The sequence length comes from the lead byte. A stray continuation byte, or a lead of 0xF8
    // and above, gives 0 and is replaced below.
    size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3
                 : (c & 0xF8) == 0xF0 ? 4 : 0;
    bool ok = len > 0 && i + len <= text.size();
    uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; ok && k < len; ++k) {
      auto d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // A broken or truncated sequence costs one '?' and advances a single byte, so the scan
    // resynchronises on the next byte.
    if (!ok) {
      bytes += '?';
      ++i;
      continue;
    }
    // A code point above 0xFF cannot come from EncodeStorageSharePassword. It becomes '?' before
    // the xor, so the decoded byte at that position is '?' xored with the table.
    bytes += cp <= 0xFF ? static_cast<char>(cp) : '?';
    i += len;
  }
  return XorWithShareTable(bytes);
}

bool IsValidAccountName(const std::string& name) {
  // Rejects names shorter than two characters and names that do not start with an ASCII letter;
  // for example "a1" passes, while "1a" and "a" fail.
  if (name.size() < 2 || !IsAsciiLetter(name[0])) return false;
  for (size_t i = 1; i < name.size(); ++i) {
    if (!IsAsciiLetter(name[i]) && !IsAsciiDigit(name[i])) return false;
  }
  return true;
}

std::string ReadInstallDir(const std::string& keyName) {
  platform::TRegistry reg(platform::HKEY_LOCAL_MACHINE);
  // KeyExists reads the store without swallowing its failure, as OpenKey does.
  if (!reg.KeyExists("Software\\" + keyName) || !reg.OpenKeyReadOnly("Software\\" + keyName)) return {};
  // Only a string-typed value counts; a value of any other type gives empty instead of being
  // converted.
  if (reg.GetDataType("InstallDir") != platform::TRegDataType::rdString) return {};
  std::string dir = reg.ReadString("InstallDir");
  // The value was read into a 1024-byte buffer; a longer one never read at all.
  if (dir.size() >= 1024) return {};
  // A trailing '/' is added so callers can append file names directly; an empty value stays empty
  // and so reads as not found.
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir;
}

std::string GetInstallDir(const std::string& keyName) {
  try {
    // Any std::exception raised while reading the store is turned into the empty result here.
    return ReadInstallDir(keyName);
  } catch (const std::exception&) {
    return {};  // the programs' folders: an unreadable store leaves them beside the program
  }
}

std::string GetProductInstallDir() { return GetInstallDir("KelvaraBackup"); }

std::string GetServerInstallDir() {
  // The folder is used only when Usable() accepts the home that FindHome found under
  // ServerHomeRule(false).
  const TKelvaraHome home = FindHome(ServerHomeRule(false));
  if (!home.Usable()) return {};
  std::string dir = home.Folder.string();
  if (dir.back() != '/') dir += '/';
  return dir;
}

}  // namespace kelvara
