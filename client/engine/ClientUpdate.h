// The client setup download: version packing, the names of downloaded setups, and the Ed25519
// signature that a downloaded setup must carry before anything hands it on. A signed setup
// file is the setup program followed by 64 signature bytes over SHA-256(program) followed by
// the offered version (u32, little-endian), so a setup cannot be offered under another
// version than it was signed for. The session thread's CheckForClientUpdate is defined here
// too. Free functions keep no state; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace kelvara {

inline constexpr size_t kUpdateSignatureSize = 64;
using TUpdatePublicKey = std::array<uint8_t, 32>;
using TUpdatePrivateKey = std::array<uint8_t, 32>;

// A file version (major, minor in the high 32 bits; release, build in the low 32) packed as
// major << 24 | minor << 16 | release << 8 | build, the low byte of each part.
uint32_t PackFileVersion(uint64_t fileVersion);
// The running program's packed version; 0 when it cannot be read.
uint32_t RunningClientVersion();
// "kvbsetup" + the version as 8 upper-case hex digits + ".exe".
std::string SetupFileName(uint32_t version);

// 64 hexadecimal digits to a key; false for anything else (an empty text included).
bool ParseUpdatePublicKey(const std::string& hex, TUpdatePublicKey& key);
// A key as 64 lower-case hexadecimal digits, the form the clients' UpdatePublicKey takes.
std::string UpdateKeyToHex(const std::array<uint8_t, 32>& key);
TUpdatePublicKey UpdatePublicKeyOf(const TUpdatePrivateKey& key);
// The signed form of `program` for `version` (the release tool's step; the tests use it).
std::string SignClientUpdate(const std::string& program, uint32_t version,
                             const TUpdatePrivateKey& key);
// True when the file is a setup signed with `key` for `version`; its program then is the
// file without its last kUpdateSignatureSize bytes.
bool VerifyClientUpdate(const std::string& fileName, uint32_t version, const TUpdatePublicKey& key);

// A downloaded setup is handed on as the program alone; its signature stays beside it in this
// file (64 bytes), so that a setup left for a later start can be checked again.
std::string SetupSignatureFile(const std::string& setupPath);
// The version of a setup path as the download names it (the private temporary folder +
// SetupFileName); false for any other path.
bool PendingSetupVersion(const std::string& setupPath, uint32_t& version);
// True when `setupPath` is a downloaded setup whose program still carries its kept signature
// for its version and `key`.
bool VerifyPendingSetup(const std::string& setupPath, const TUpdatePublicKey& key);
// Removes a downloaded setup and its signature; a path the download never names is left alone.
void RemovePendingSetup(const std::string& setupPath);

}  // namespace kelvara
