// Stands in for NetUserEnum on this machine: the login accounts of the passwd database. An
// account is one with a UID from UID_MIN of login.defs (1000 when not set) up to 65533; it is
// disabled when its shadow entry holds a locked password ("!" or "*" first; only when the
// shadow file is readable) or when its shell is a nologin or false program. The comment is the
// first field of the GECOS column. The three files are parameters, so tests read fixtures.
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <vector>

namespace kelvara::platform {

struct TLocalAccountFiles {
  std::string Passwd = "/etc/passwd";
  std::string Shadow = "/etc/shadow";
  std::string LoginDefs = "/etc/login.defs";
};

struct TLocalAccount {
  std::string Name;
  std::string Comment;
  bool Disabled = false;
};

// The accounts in file order; false when the passwd file cannot be read.
bool ReadLocalAccounts(std::vector<TLocalAccount>& Accounts, const TLocalAccountFiles& Files = {});

// True when Server names this machine: its host name (any case, with or without a domain
// part), "localhost", "127.0.0.1" or "::1".
bool NamesThisMachine(const std::string& Server);

}  // namespace kelvara::platform
