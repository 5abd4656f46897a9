/*
 * Finds, downloads and checks client setup updates, and checks a kept setup again before it is
 * run. A signed setup is the program followed by a 64-byte Ed25519 signature over a 36-byte
 * message: SHA-256 of the program, then the version. CheckForClientUpdate asks the server for its
 * version and downloads the signed setup into a temporary file. It verifies that file, stores the
 * signature beside the final setup as ".sig", cuts the signature off the program and renames it to
 * the private temp folder under SetupFileName(offered). PendingSetupVersion and VerifyPendingSetup
 * later repeat the check from that name and the ".sig" file.
 */
#include "client/engine/ClientUpdate.h"

#include <fcntl.h>
#include <nettle/eddsa.h>
#include <nettle/sha2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "client/engine/KelvaraCSClientThread.h"
#include "code/ByteOrder.h"
#include "code/FileUtils.h"
#include "code/KelvaraErrors.h"
#include "code/KelvaraPacketCodes.h"
#include "code/Tools.h"
#include "platform/ProgramPaths.h"

namespace kelvara {

namespace {

// Each socket read asks for at most this many bytes, and progress is fired once per piece
// received.
constexpr size_t kDownloadPiece = 4096;

// The 36 bytes the signature covers: SHA-256 of the program, then the version.
std::vector<uint8_t> SignedMessage(const uint8_t (&digest)[SHA256_DIGEST_SIZE], uint32_t version) {
  // Digest first, then version: signing and verifying both build the message here, so their bytes
  // match.
  ByteWriter w(SHA256_DIGEST_SIZE + 4);
  w.Bytes(digest, SHA256_DIGEST_SIZE);
  w.U32(version);
  return w.Take();
}

// Accepts both letter cases; -1 for any other character, which every caller treats as a rejection.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Owns one descriptor and closes it on scope exit; -1 means nothing is owned.
struct TFd {
  int fd = -1;
  ~TFd() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens a regular file for reading without following a link; its size in `size`.
bool OpenRegular(const std::string& fileName, TFd& f, uint64_t& size) {
  // O_NOFOLLOW makes the open fail when the last part is a link; false also for a failed fstat or
  // a folder, device or other non-regular file, with any opened descriptor left in `f` to be
  // closed.
  f.fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  struct stat st {};
  if (f.fd < 0 || ::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  size = static_cast<uint64_t>(st.st_size);
  return true;
}

// pread leaves the file offset alone; EINTR is retried, and a read of 0 (end of file before `size`
// bytes) returns false.
bool ReadAt(int fd, uint64_t at, uint8_t* out, size_t size) {
  for (size_t done = 0; done < size;) {
    const ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// SHA-256 of the first `size` bytes of the file.
bool DigestOfPrefix(int fd, uint64_t size, uint8_t (&digest)[SHA256_DIGEST_SIZE]) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  std::vector<uint8_t> buffer(65536);
  // Reads in 64 KiB pieces: for 100000 bytes, 65536 then 34464; a size of 0 gives the digest of
  // empty input.
  for (uint64_t at = 0; at < size;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), size - at));
    if (!ReadAt(fd, at, buffer.data(), want)) return false;
    sha256_update(&ctx, want, buffer.data());
    at += want;
  }
  sha256_digest(&ctx, SHA256_DIGEST_SIZE, digest);
  return true;
}

bool SignatureHolds(const uint8_t (&digest)[SHA256_DIGEST_SIZE], uint32_t version,
                    const TUpdatePublicKey& key, const uint8_t (&signature)[kUpdateSignatureSize]) {
  const std::vector<uint8_t> message = SignedMessage(digest, version);
  // Nettle returns 1 only for a signature that matches key and message.
  return ed25519_sha512_verify(key.data(), message.size(), message.data(), signature) == 1;
}

}  // namespace

// Keeps the low byte of each 16-bit part: 0x0001000200030004 gives 0x01020304, and a part of
// 0x0105 contributes only 0x05.
uint32_t PackFileVersion(uint64_t v) {
  return (static_cast<uint32_t>((v >> 48) & 0xFF) << 24) |
         (static_cast<uint32_t>((v >> 32) & 0xFF) << 16) |
         (static_cast<uint32_t>((v >> 16) & 0xFF) << 8) | static_cast<uint32_t>(v & 0xFF);
}

// 0 also means "unknown", and CheckForClientUpdate then skips the check.
uint32_t RunningClientVersion() {
  uint64_t version = 0;
  if (!GetFileVersionA(platform::ProgramFile().string(), version)) return 0;
  return PackFileVersion(version);
}

// Always 20 characters, e.g. 0x01020304 gives "kvbsetup01020304.exe"; PendingSetupVersion relies
// on that fixed length.
std::string SetupFileName(uint32_t version) {
  char text[32];
  std::snprintf(text, sizeof text, "kvbsetup%08X.exe", version);
  return text;
}

bool ParseUpdatePublicKey(const std::string& hex, TUpdatePublicKey& key) {
  // Exactly 64 digits are needed; on a bad digit `key` may already be partly overwritten.
  if (hex.size() != key.size() * 2) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    const int hi = HexDigit(hex[2 * i]);
    const int lo = HexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    key[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return true;
}

std::string UpdateKeyToHex(const std::array<uint8_t, 32>& key) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t b : key) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
}

TUpdatePublicKey UpdatePublicKeyOf(const TUpdatePrivateKey& key) {
  TUpdatePublicKey pub{};
  ed25519_sha512_public_key(pub.data(), key.data());
  return pub;
}

// The public key is derived because nettle's signing call takes both keys; the result is the
// program with the 64 signature bytes appended.
std::string SignClientUpdate(const std::string& program, uint32_t version,
                             const TUpdatePrivateKey& key) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, program.size(), reinterpret_cast<const uint8_t*>(program.data()));
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&ctx, sizeof digest, digest);
  const std::vector<uint8_t> message = SignedMessage(digest, version);
  const TUpdatePublicKey pub = UpdatePublicKeyOf(key);
  uint8_t signature[kUpdateSignatureSize];
  ed25519_sha512_sign(pub.data(), key.data(), message.size(), message.data(), signature);
  return program + std::string(reinterpret_cast<const char*>(signature), sizeof signature);
}

bool VerifyClientUpdate(const std::string& fileName, uint32_t version,
                        const TUpdatePublicKey& key) {
  TFd f;
  uint64_t size = 0;
  // Fewer than 64 bytes cannot hold a signature; exactly 64 means an empty program.
  if (!OpenRegular(fileName, f, size) || size < kUpdateSignatureSize) return false;
  const uint64_t programSize = size - kUpdateSignatureSize;
  uint8_t signature[kUpdateSignatureSize];
  uint8_t digest[SHA256_DIGEST_SIZE];
  return DigestOfPrefix(f.fd, programSize, digest) &&
         ReadAt(f.fd, programSize, signature, sizeof signature) &&
         SignatureHolds(digest, version, key, signature);
}

std::string SetupSignatureFile(const std::string& setupPath) { return setupPath + ".sig"; }

bool PendingSetupVersion(const std::string& setupPath, uint32_t& version) {
  const std::string folder = PrivateTempFolder();
  const std::string prefix = "kvbsetup";
  // The path must be the folder, then "kvbsetup", then exactly the 12 characters that follow in a
  // setup name.
  if (setupPath.size() != folder.size() + SetupFileName(0).size() ||
      setupPath.compare(0, folder.size(), folder) != 0 ||
      setupPath.compare(folder.size(), prefix.size(), prefix) != 0)
    return false;
  uint32_t v = 0;
  for (size_t i = folder.size() + prefix.size(); i < folder.size() + prefix.size() + 8; ++i) {
    const int digit = HexDigit(setupPath[i]);
    if (digit < 0) return false;
    v = v * 16 + static_cast<uint32_t>(digit);
  }
  // Rebuilding the name rejects lower-case digits or another ending, e.g. "kvbsetup0102abcd.exe"
  // parses but the rebuilt name is "kvbsetup0102ABCD.exe".
  if (setupPath != folder + SetupFileName(v)) return false;
  version = v;
  return true;
}

bool VerifyPendingSetup(const std::string& setupPath, const TUpdatePublicKey& key) {
  uint32_t version = 0;
  // The version is taken from the file name, so a setup renamed to another version no longer
  // matches its signature.
  if (!PendingSetupVersion(setupPath, version)) return false;
  TFd program, sig;
  uint64_t programSize = 0, sigSize = 0;
  if (!OpenRegular(setupPath, program, programSize) ||
      !OpenRegular(SetupSignatureFile(setupPath), sig, sigSize) || sigSize != kUpdateSignatureSize)
    return false;
  uint8_t signature[kUpdateSignatureSize];
  uint8_t digest[SHA256_DIGEST_SIZE];
  // Unlike VerifyClientUpdate, the whole program file is hashed, since the signature lives in the
  // separate ".sig" file.
  return DigestOfPrefix(program.fd, programSize, digest) &&
         ReadAt(sig.fd, 0, signature, sizeof signature) &&
         SignatureHolds(digest, version, key, signature);
}

void RemovePendingSetup(const std::string& setupPath) {
  uint32_t version = 0;
  // Only names the download produces are removed, so any other path deletes nothing.
  if (!PendingSetupVersion(setupPath, version)) return;
  ::unlink(setupPath.c_str());
  ::unlink(SetupSignatureFile(setupPath).c_str());
}

// ---- session thread: the update check after login ---------------------------------------------

void TKelvaraCSClientThread::CheckForClientUpdate() {
  std::string temp;
  TKelvaraBackupStatistics& stats = Statistics();
  // Zeroes the progress counters under the statistics lock, on each exit after the counters may
  // have been set.
  auto resetCounters = [&] {
    stats.Lock();
    stats.BytesTotal = 0;
    stats.BytesReceived = 0;
    stats.Unlock();
  };
  try {
    const uint32_t running = RunningClientVersion();
    if (running == 0) return;
    SendIntPacket(cmdGetClientVersion, 0);
    uint16_t code = 0;
    int32_t value = 0;
    ReceiveIntPacket(code, value);
    if (code != rplClientVersion) RaiseInvalidResponse();
    const uint32_t offered = static_cast<uint32_t>(value);
    // Packed versions compare as unsigned numbers; an equal or older offer does nothing.
    if (offered <= running) return;

    // Downloads live in the user's private temporary folder, where nobody else can put a file
    // under a name this code will later hand on.
    const std::string folder = PrivateTempFolder();
    const std::string newSetup = folder + SetupFileName(offered);
    const std::string oldSetup = folder + SetupFileName(running);
    // A setup for this version is already on disk: nothing is downloaded or fired.
    if (FileExistsA(newSetup)) return;

    TUpdatePublicKey key{};
    if (!ParseUpdatePublicKey(client_.UpdatePublicKey, key)) {
      // Nothing could check what would arrive: say that an update exists (with no size, since
      // nothing is downloaded) and run nothing.
      resetCounters();
      Fire(&TKelvaraCSClient::OnClientUpdateAvailable);
      return;
    }

    SendIntPacket(cmdDownloadClient, 0);
    ReceiveIntPacket(code, value);
    // The server may decline; that ends the check without an error.
    if (code == rplClientUnavailable) return;
    if (code != rplClientDownload) RaiseInvalidResponse();
    const uint32_t size = static_cast<uint32_t>(value);

    stats.Lock();
    stats.BytesReceived = 0;
    stats.BytesTotal = size;
    stats.Unlock();
    Fire(&TKelvaraCSClient::OnClientUpdateAvailable);
    // The setup of the running version is removed; its ".sig" is unlinked whatever the result.
    if (FileExistsA(oldSetup)) ::unlink(oldSetup.c_str());
    ::unlink(SetupSignatureFile(oldSetup).c_str());

    temp = GetTempFileNameA();
    TFd out;
    // Without O_CREAT this only writes over the file GetTempFileNameA named; a missing file raises
    // kErrWrite.
    out.fd = ::open(temp.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    if (out.fd < 0) throw EKelvaraException(kErrWrite, "Error writing to " + temp);
    std::vector<uint8_t> piece(kDownloadPiece);
    for (uint32_t got = 0; got < size;) {
      int count = 0;
      // Never asks for more than remains, so no bytes past the announced size are read; a count of
      // 0 or less is taken as a closed link.
      ReceiveRawData(piece.data(), std::min<size_t>(kDownloadPiece, size - got), count);
      if (count <= 0) throw EThreadSocketException(kSockConnectionReset);
      for (int done = 0; done < count;) {
        // Loops over partial writes and retries EINTR.
        const ssize_t n = ::write(out.fd, piece.data() + done, static_cast<size_t>(count - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw EKelvaraException(kErrWrite, "Error writing to " + temp);
        done += static_cast<int>(n);
      }
      got += static_cast<uint32_t>(count);
      stats.Lock();
      stats.BytesReceived += count;
      stats.Unlock();
      Fire(&TKelvaraCSClient::OnClientUpdateProgress);
      CheckUserAbort();
    }
    // Flushed before VerifyClientUpdate reopens the file by name.
    if (::fsync(out.fd) != 0) throw EKelvaraException(kErrWrite, "Error writing to " + temp);

    // A failure throws, and the catch below unlinks the temporary file.
    if (!VerifyClientUpdate(temp, offered, key))
      throw EKelvaraClientServerException(
          ecGeneral, true, "The downloaded client update does not carry a valid signature.");
    // The signature stays beside the setup, so that a setup left for a later start (RunOnce)
    // is checked again before it is handed on.
    {
      TFd in;
      uint64_t signedSize = 0;
      uint8_t signature[kUpdateSignatureSize];
      // Verification passed, so signedSize is at least 64 and the offset cannot underflow.
      if (!OpenRegular(temp, in, signedSize) ||
          !ReadAt(in.fd, signedSize - kUpdateSignatureSize, signature, sizeof signature))
        throw EKelvaraException(kErrWrite, "Error writing to " + temp);
      WriteFileAtomically(SetupSignatureFile(newSetup),
                          std::string_view(reinterpret_cast<const char*>(signature), sizeof signature),
                          0600);
    }
    // Handed on is the program alone, runnable by its owner only.
    if (::ftruncate(out.fd, static_cast<off_t>(size - kUpdateSignatureSize)) != 0 ||
        ::fchmod(out.fd, 0700) != 0 || ::fsync(out.fd) != 0)
      throw EKelvaraException(kErrWrite, "Error writing to " + temp);
    ::close(out.fd);
    // Already closed: -1 keeps TFd from closing it a second time.
    out.fd = -1;
    if (::rename(temp.c_str(), newSetup.c_str()) != 0)
      throw EKelvaraException(kErrWrite, "Error writing to " + newSetup);
    // Cleared so a later failure does not unlink the renamed setup.
    temp.clear();
    resetCounters();
    FireClientUpgrade(newSetup);
  } catch (const std::exception& e) {
    resetCounters();
    if (!temp.empty()) ::unlink(temp.c_str());
    NoteFailure(e);
    // The failure event is skipped when the thread is ending or the user aborted; the thread
    // terminates on every failure.
    if (!Terminated() && !AbortRequested) Fire(&TKelvaraCSClient::OnClientUpdateDownloadFailed);
    Terminate();
  }
}

}  // namespace kelvara
