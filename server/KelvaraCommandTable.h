// The routing table of the session dispatcher: every command code a logged-in session may send,
// the handler family it belongs to, and the handler once that family has registered it. Each
// family fills its own part from one registration function in its own source file, so the
// families grow without touching each other. A routed code without a handler ends the session
// cleanly; a code that is not routed at all is answered with rplInvalidCommand.
// Built once on first use and read-only afterwards: safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace kelvara {

class TKelvaraMasterServerClientThread;

// One received command packet. `Payload` is the session's cleared 4096-byte command buffer, so
// the bytes past `Length` read as zero; it stays valid until the next command is received.
struct TKelvaraCommandPacket {
  uint16_t Code = 0;
  const uint8_t* Payload = nullptr;
  uint32_t Length = 0;

  // The payload as text: the characters received.
  std::string Text() const { return std::string(reinterpret_cast<const char*>(Payload), Length); }
};

using TKelvaraCommandHandler =
    std::function<void(TKelvaraMasterServerClientThread& thread, const TKelvaraCommandPacket& cmd)>;

enum class TKelvaraCommandFamily {
  Session,         // keep-alive, logout, deployed-job query (this unit's own)
  Upload,          // backup series, sequences and the upload
  Archive,         // password change, archive lists and contents, restore, delete, search, update
  Administration,  // accounts, IP filters, settings, impersonation, events, jobs
};

struct TKelvaraCommandRoute {
  uint16_t Code = 0;
  TKelvaraCommandFamily Family = TKelvaraCommandFamily::Session;
  // True for the transfers (upload, restore) whose non-fatal protocol exceptions (such as the
  // client's abort, code 99) end only the command, not the session.
  bool AbsorbNonFatal = false;
  // The command works on the account's archives: a session without a user folder (an
  // administration session that has not impersonated anyone) gets rplInvalidCommand and ends.
  bool NeedsUserFolder = false;
  TKelvaraCommandHandler Handler;  // empty: not built into this server
};

class TKelvaraCommandTable {
 public:
  // The table with every family registered.
  static const TKelvaraCommandTable& Instance();

  // nullptr for a code that is not a command of a logged-in session.
  const TKelvaraCommandRoute* Find(uint16_t code) const;

  // Called by the registration functions below. The code must be routed to `family`
  // (an assertion otherwise), so a family cannot take over another one's command.
  void Register(TKelvaraCommandFamily family, uint16_t code, TKelvaraCommandHandler handler);

  // The empty routing (every code routed, no handler); Instance() adds the families to it.
  TKelvaraCommandTable();

 private:
  void Route(uint16_t code, TKelvaraCommandFamily family, bool absorbNonFatal = false,
             bool needsUserFolder = false);

  std::map<uint16_t, TKelvaraCommandRoute> routes_;
};

// One per family, each defined in the family's source file.
void RegisterSessionCommands(TKelvaraCommandTable& table);  // KelvaraMasterServerClientThread.cpp
void RegisterUploadCommands(TKelvaraCommandTable& table);   // KelvaraUploadCommands.cpp
void RegisterArchiveCommands(TKelvaraCommandTable& table);  // KelvaraArchiveCommands.cpp
void RegisterAdminCommands(TKelvaraCommandTable& table);    // KelvaraAdminCommands.cpp

}  // namespace kelvara
