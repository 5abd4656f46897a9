// Stands in for WNetAddConnection2W with a disk resource: connecting a network share with a
// user name and password. Linux cannot mount a share for an ordinary user without root, so the
// connection answers kNetworkShareNotAvailable. NetworkShareErrorText stands in for the system
// message of such a result code. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace kelvara::platform {

// Result codes of the Windows facility that callers tell apart.
inline constexpr uint32_t kNetworkShareOK = 0;
inline constexpr uint32_t kNetworkShareAlreadyAssigned = 85;
inline constexpr uint32_t kNetworkShareInvalidPassword = 86;
inline constexpr uint32_t kNetworkShareRemembered = 1202;
// The connection cannot be made on this system at all.
inline constexpr uint32_t kNetworkShareNotAvailable = 50;

uint32_t AddNetworkShareConnection(const std::string& RemoteName, const std::string& Password,
                                   const std::string& UserName);

// The text of a result code; "Error <code>." for a code without a text of its own.
std::string NetworkShareErrorText(uint32_t Code);

}  // namespace kelvara::platform
