#include "platform/NetworkShare.h"

namespace kelvara::platform {

uint32_t AddNetworkShareConnection(const std::string&, const std::string&, const std::string&) {
  return kNetworkShareNotAvailable;
}

std::string NetworkShareErrorText(uint32_t Code) {
  switch (Code) {
    case kNetworkShareOK:
      return "The operation completed successfully.";
    case kNetworkShareNotAvailable:
      return "Connecting to a network share is not available on this system.";
    case 53:
      return "The network path was not found.";
    case 67:
      return "The network name cannot be found.";
    case kNetworkShareAlreadyAssigned:
      return "The local device name is already in use.";
    case kNetworkShareInvalidPassword:
      return "The specified network password is not correct.";
    case 1219:
      return "Multiple connections to a server or shared resource by the same user, using more "
             "than one user name, are not allowed.";
    case kNetworkShareRemembered:
      return "The local device name has a remembered connection to another network resource.";
    case 1326:
      return "The user name or password is incorrect.";
  }
  return "Error " + std::to_string(Code) + ".";
}

}  // namespace kelvara::platform
