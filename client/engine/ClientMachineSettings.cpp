#include "client/engine/ClientMachineSettings.h"

#include <optional>

#include "client/engine/ClientUpdate.h"
#include "client/engine/KelvaraCSClient.h"
#include "platform/Registry.h"

namespace kelvara {
namespace {

std::optional<std::string> ReadText(platform::TRegistry& reg, const char* name) {
  try {
    if (!reg.ValueExists(name)) return std::nullopt;
    return reg.ReadString(name);
  } catch (const std::exception&) {
    return std::nullopt;  // an integer value or an unreadable store: the default stays
  }
}

}  // namespace

TClientMachineSettings ReadClientMachineSettings() {
  TClientMachineSettings settings;
  try {
    platform::TRegistry reg(platform::HKEY_LOCAL_MACHINE);
    if (!reg.OpenKeyReadOnly(kClientMachineKey)) return settings;
    if (auto hex = ReadText(reg, "LinkKey")) {
      try {
        settings.LinkKey = LinkKeyFromHex(*hex);
      } catch (const std::exception&) {
        // Not 32 hexadecimal digits: the built-in key stays, as with no value.
      }
    }
    if (auto hex = ReadText(reg, "UpdatePublicKey")) {
      TUpdatePublicKey key{};
      if (ParseUpdatePublicKey(*hex, key)) settings.UpdatePublicKey = *hex;
    }
  } catch (const std::exception&) {
    // No machine store (no home, unreadable folder): the defaults hold.
  }
  return settings;
}

void ApplyClientMachineSettings(TKelvaraCSClient& client) {
  TClientMachineSettings settings = ReadClientMachineSettings();
  client.LinkKey = settings.LinkKey;
  client.UpdatePublicKey = settings.UpdatePublicKey;
}

}  // namespace kelvara
