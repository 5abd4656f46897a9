// The hosts of the local network that may run a backup server, read from the Avahi daemon over
// the system D-Bus: first every announced Kelvara backup service ("_kelvarabackup._tcp") with the
// port it announces, then every other host that announces any DNS-SD service on the local link
// (the service types, their services, each resolved once to host name and IPv4 address), in the
// order found. The browse ends at Avahi's "all for now" or after five seconds. Without a daemon
// or a bus the list is empty and nothing is said. Runs on any thread that may block (it runs its
// own event loop).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kelvara {

inline constexpr char kKelvaraServiceType[] = "_kelvarabackup._tcp";

struct TServerCandidate {
  std::string HostName;  // may be empty: the address is used then
  std::string Address;
  uint16_t Port = 0;  // the announced port; 0: the search's own port
};

using TServerCandidateSource = std::function<std::vector<TServerCandidate>()>;

std::vector<TServerCandidate> EnumerateLocalServers();

}  // namespace kelvara
