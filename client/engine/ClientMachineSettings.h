// The settings that every client program of a machine takes from the machine root of the
// registry store, key "Software\KelvaraBackup" (set by the administrator, readable by every
// user): "LinkKey", the link key of the encrypted transfer (32 hexadecimal digits), and
// "UpdatePublicKey", the key that client updates must be signed with (64 hexadecimal digits).
// A missing, unreadable or malformed value leaves the built-in link key and no update key.
// The user root is never consulted: a user cannot replace what the administrator set.
// Plain reads of the store, safe from any thread.
#pragma once

#include <string>

#include "code/KelvaraCS.h"

namespace kelvara {

class TKelvaraCSClient;

inline constexpr const char* kClientMachineKey = "Software\\KelvaraBackup";

struct TClientMachineSettings {
  TLinkKey LinkKey = DefaultLinkKey();
  std::string UpdatePublicKey;  // empty, or 64 hexadecimal digits
};

TClientMachineSettings ReadClientMachineSettings();
// Reads the settings and puts them into the component's LinkKey and UpdatePublicKey.
void ApplyClientMachineSettings(TKelvaraCSClient& client);

}  // namespace kelvara
