#include <gtest/gtest.h>

#include "platform/NetworkShare.h"

namespace kelvara::platform {
namespace {

TEST(NetworkShare, ConnectingAnswersNotAvailableWithItsText) {
  const uint32_t code = AddNetworkShareConnection("//server/share", "secret", "bob");
  EXPECT_EQ(code, kNetworkShareNotAvailable);
  EXPECT_EQ(NetworkShareErrorText(code),
            "Connecting to a network share is not available on this system.");
  EXPECT_EQ(NetworkShareErrorText(53), "The network path was not found.");
  EXPECT_EQ(NetworkShareErrorText(4242), "Error 4242.");
}

}  // namespace
}  // namespace kelvara::platform
