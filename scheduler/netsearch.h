// The hosts of the local network that may run a backup server: every host that announces a
// DNS-SD service on the local link, read from the Avahi daemon over the system D-Bus (the
// service types, their services, each resolved once to host name and address), in the order
// found. The browse ends at Avahi's "all for now" or after five seconds. Without a daemon or a
// bus the list is empty. Runs on any thread that may block (it runs its own event loop).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kelvara {

struct TServerCandidate {
  std::string HostName;  // may be empty: the address is used then
  std::string Address;
};

using TServerCandidateSource = std::function<std::vector<TServerCandidate>()>;

std::vector<TServerCandidate> EnumerateLocalServers();

}  // namespace kelvara
