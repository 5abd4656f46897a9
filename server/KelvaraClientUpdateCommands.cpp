// Registers the client update commands with the session dispatcher: the version of the client
// setup program the server offers, and its download. The setup is the file
// "Client Setup/kvbclientsetup.exe" beside the server program; Linux files carry no version
// block, so its version is the text "major.minor.release.build" in the file
// "kvbclientsetup.version" beside it. Both handlers run on the session's own thread.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "code/FileUtils.h"
#include "code/KelvaraErrors.h"
#include "code/KelvaraPacketCodes.h"
#include "code/Tools.h"
#include "server/KelvaraCommandTable.h"
#include "server/KelvaraMasterServerClientThread.h"

namespace kelvara {

namespace {

constexpr size_t kSetupPiece = 4096;
constexpr int kPiecePauseMs = 5;

// "Client Setup" of the home the server runs on, beside its config folder.
std::filesystem::path SetupFolder(TKelvaraMasterServerClientThread& thread) {
  return thread.Server().ConfigFolder().parent_path() / "Client Setup";
}
std::filesystem::path SetupFile(TKelvaraMasterServerClientThread& thread) {
  return SetupFolder(thread) / "kvbclientsetup.exe";
}
std::filesystem::path SetupVersionFile(TKelvaraMasterServerClientThread& thread) {
  return SetupFolder(thread) / "kvbclientsetup.version";
}

uint32_t OfferedClientVersion(TKelvaraMasterServerClientThread& thread) {
  if (!thread.Server().ConfigDatabase().GetAutoUpdateClients()) return 0;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(SetupFile(thread), ec)) return 0;
  try {
    return ParsePackedVersion(ReadFileToString(SetupVersionFile(thread)));
  } catch (const std::exception&) {
    return 0;  // no readable version: nothing is offered
  }
}

void HandleClientUpdateVersion(TKelvaraMasterServerClientThread& thread) {
  thread.SendIntPacket(rplClientVersion, static_cast<int32_t>(OfferedClientVersion(thread)));
}

void HandleClientSetupDownload(TKelvaraMasterServerClientThread& thread) {
  const std::filesystem::path file = SetupFile(thread);
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    thread.SendIntPacket(rplClientUnavailable, 0);
    return;
  }
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(fd);
    thread.SendIntPacket(rplClientUnavailable, 1);
    return;
  }
  if (fd < 0) {
    thread.SendIntPacket(rplClientUnavailable, 1);
    return;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The size travels as 32 bits; a larger file could not be received whole.
  if (static_cast<uint64_t>(st.st_size) > 0xFFFFFFFFull) {
    thread.SendIntPacket(rplClientUnavailable, 1);
    return;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  thread.SendIntPacket(rplClientDownload, static_cast<int32_t>(static_cast<uint32_t>(size)));

  // Exactly the announced number of bytes goes out: the client reads that many raw bytes, so
  // a file that shrinks meanwhile ends the session rather than leave the client waiting.
  std::vector<uint8_t> piece(kSetupPiece);
  for (uint64_t sent = 0; sent < size;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kSetupPiece, size - sent));
    size_t got = 0;
    while (got < want) {
      const ssize_t n = ::pread(fd, piece.data() + got, want - got, static_cast<off_t>(sent + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0)
        throw EKelvaraException(kErrRead, "Error reading from " + file.string());
      got += static_cast<size_t>(n);
    }
    thread.SendRawData(piece.data(), want);
    sent += want;
    std::this_thread::sleep_for(std::chrono::milliseconds(kPiecePauseMs));
  }
}

}  // namespace

void RegisterClientUpdateCommands(TKelvaraCommandTable& table) {
  using F = TKelvaraCommandFamily;
  table.Register(F::Archive, cmdGetClientVersion,
                 [](TKelvaraMasterServerClientThread& t, const TKelvaraCommandPacket&) {
                   HandleClientUpdateVersion(t);
                 });
  table.Register(F::Archive, cmdDownloadClient,
                 [](TKelvaraMasterServerClientThread& t, const TKelvaraCommandPacket&) {
                   HandleClientSetupDownload(t);
                 });
}

}  // namespace kelvara
