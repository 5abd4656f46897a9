// The client programs' link key and update key come from the machine root of the registry
// store; anything missing or malformed there leaves the defaults, and the user root is ignored.
#include <gtest/gtest.h>

#include <string>

#include "client/engine/ClientMachineSettings.h"
#include "client/engine/KelvaraCSClient.h"
#include "client/engine/KelvaraMainThread.h"
#include "platform/Registry.h"

using namespace kelvara;
using namespace kelvara::platform;

namespace {

// 32 hex digits. The first test writes this value in uppercase and expects the key parsed from
// this lowercase text, so parsing ignores case.
const std::string kLink = "00112233445566778899aabbccddeeff";
const std::string kUpdate = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Deleting the whole key removes every value left by an earlier case or test, so each read sees
// only what the current case wrote.
void ClearRoot(TRegistryRoot root) {
  TRegistry reg(root);
  reg.DeleteKey(kClientMachineKey);
}

void WriteValue(TRegistryRoot root, const std::string& name, const std::string& value) {
  TRegistry reg(root);
  // OpenKey with true creates the key when missing. ASSERT_TRUE inside a void helper ends only the
  // helper, not the calling test.
  ASSERT_TRUE(reg.OpenKey(kClientMachineKey, true));
  reg.WriteString(name, value);
}

}  // namespace

TEST(ClientMachineSettings, values_of_the_machine_root_reach_the_component) {
  ClearRoot(HKEY_LOCAL_MACHINE);
  WriteValue(HKEY_LOCAL_MACHINE, "LinkKey", "00112233445566778899AABBCCDDEEFF");
  WriteValue(HKEY_LOCAL_MACHINE, "UpdatePublicKey", kUpdate);
  TKelvaraMainThreadQueue main;
  TKelvaraCSClient client(main);
  // Reads the machine root and copies the values onto the component's LinkKey and UpdatePublicKey
  // fields.
  ApplyClientMachineSettings(client);
  EXPECT_EQ(client.LinkKey, LinkKeyFromHex(kLink));
  EXPECT_EQ(client.UpdatePublicKey, kUpdate);
}

TEST(ClientMachineSettings, missing_or_malformed_values_leave_the_defaults) {
  struct Case {
    const char* what;
    const char* link;    // nullptr: no value
    const char* update;  // nullptr: no value
  } cases[] = {
      {"no values", nullptr, nullptr},
      {"link key too short", "00112233445566778899aabbccddeef", nullptr},
      {"link key not hexadecimal", "0011223344556677889900aabbccddzz", nullptr},
      {"update key too long", nullptr, "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef00"},
      {"update key not hexadecimal", nullptr, "x123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"},
      {"empty values", "", ""},
  };
  // Each case clears the key first, so a value written by the previous case cannot leak into this
  // one.
  for (const Case& c : cases) {
    ClearRoot(HKEY_LOCAL_MACHINE);
    if (c.link != nullptr) WriteValue(HKEY_LOCAL_MACHINE, "LinkKey", c.link);
    if (c.update != nullptr) WriteValue(HKEY_LOCAL_MACHINE, "UpdatePublicKey", c.update);
    TClientMachineSettings s = ReadClientMachineSettings();
    EXPECT_EQ(s.LinkKey, DefaultLinkKey()) << c.what;
    // The default update key is the empty string, so a rejected value must not be kept even in
    // part.
    EXPECT_EQ(s.UpdatePublicKey, "") << c.what;
  }
  ClearRoot(HKEY_LOCAL_MACHINE);
  TRegistry reg(HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(reg.OpenKey(kClientMachineKey, true));
  // Right name but wrong registry type: an integer where a string is expected must also leave the
  // default.
  reg.WriteInteger("LinkKey", 5);
  EXPECT_EQ(ReadClientMachineSettings().LinkKey, DefaultLinkKey()) << "an integer value";
}

TEST(ClientMachineSettings, the_user_root_cannot_replace_the_keys) {
  ClearRoot(HKEY_LOCAL_MACHINE);
  // Values with the correct names and valid contents, written only under the user root while the
  // machine root is empty.
  WriteValue(HKEY_CURRENT_USER, "LinkKey", kLink);
  WriteValue(HKEY_CURRENT_USER, "UpdatePublicKey", kUpdate);
  TClientMachineSettings s = ReadClientMachineSettings();
  EXPECT_EQ(s.LinkKey, DefaultLinkKey());
  EXPECT_EQ(s.UpdatePublicKey, "");
  // The user root is not cleared by the other tests, so it is removed here to leave nothing
  // behind.
  ClearRoot(HKEY_CURRENT_USER);
}
