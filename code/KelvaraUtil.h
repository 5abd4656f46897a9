// The table-based password scrambling every deliverable shares (protocol password fields,
// legacy stored account passwords, job passwords, the storage share password), the account-name
// rule and the install-folder lookup in the registry store. The tables are fixed at build time
// and must be the same in every program. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace kelvara {

// Xors the first `count` bytes (0 to 64, else an assertion) with the 64-byte wire table.
// Applying it twice restores the buffer.
void ScrambleBuffer(void* buffer, int32_t count);

// Stored form of an account password: its first 64 bytes, byte i xored with byte (i + 1) mod 64
// of the wire table, then Base64. UnscramblePassword reverses it.
std::string ScramblePassword(const std::string& password);
std::string UnscramblePassword(const std::string& stored);

// Password of a job file or of the client service's credentials: byte i xored with byte
// i mod 8 of the job table, then Base64. The empty password is the empty text both ways.
std::string EncodeJobPassword(const std::string& password);
std::string DecodeJobPassword(const std::string& text);

// Password of the server's storage share (setting storageauthpassword): byte i xored with byte
// (i + 1) mod 4 of the share table, each resulting byte taken as a Latin-1 character and stored
// as UTF-8. Decoding maps characters above U+00FF and broken UTF-8 to "?".
std::string EncodeStorageSharePassword(const std::string& password);
std::string DecodeStorageSharePassword(const std::string& text);

// At least 2 characters, an ASCII letter first, ASCII letters and digits after it. Account
// names become folder names, so nothing else (no dot, slash, blank or non-ASCII) passes.
bool IsValidAccountName(const std::string& name);

// "InstallDir" of the machine key "Software\<keyName>" with a trailing "/"; empty when the key
// or value is missing, not a string, or 1024 bytes or longer.
std::string GetInstallDir(const std::string& keyName);
// GetInstallDir for the homes' lookup, which must not take a store it cannot read for one that
// records nothing: throws platform::ERegistryException (the store's file and the system's
// reason) when the machine root's store exists but cannot be read.
std::string ReadInstallDir(const std::string& keyName);
// GetInstallDir for the product key "KelvaraBackup".
std::string GetProductInstallDir();
// The backup server's home with a trailing "/", as the server takes it (code/KelvaraHome.h):
// KELVARA_HOME when set, else the recorded InstallDir of "KelvaraBackup Server" when it can be
// used; empty when neither names one (FindHome says why a recorded one is refused).
std::string GetServerInstallDir();

extern const char* const kProductRegistryKey;  // "Software\KelvaraBackup"

}  // namespace kelvara
