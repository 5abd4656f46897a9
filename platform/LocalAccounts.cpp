/*
 * Builds the list of login accounts by reading passwd line by line. Each line is kept only when
 * its UID falls between the UID_MIN taken from login.defs and 65533. An account is marked disabled
 * by its shell or by a locked password in a shadow map that is loaded first. NamesThisMachine
 * compares a server name with the local host name, ignoring case and any domain part.
 */
#include "platform/LocalAccounts.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <map>
#include <sstream>

namespace kelvara::platform {

namespace {

std::vector<std::string> SplitFields(const std::string& line, char separator) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, separator)) fields.push_back(field);
  // getline drops a trailing empty field, so it is added back here: "a:b:" gives "a", "b", "". An
  // empty line gives no fields.
  if (!line.empty() && line.back() == separator) fields.emplace_back();
  return fields;
}

bool ParseNumber(const std::string& text, long long& value) {
  const char* first = text.data();
  const char* last = first + text.size();
  auto [ptr, ec] = std::from_chars(first, last, value);
  // Only a text that is wholly a number counts: "", " 5", "+5" and "5x" are rejected, and so is a
  // value too large for long long.
  return first != last && ec == std::errc() && ptr == last;
}

long long ReadUidMin(const std::string& file) {
  std::ifstream in(file);
  std::string line;
  long long value = 1000;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, number;
    // Lines whose first word is not exactly UID_MIN, commented ones included, are skipped. The
    // last valid value wins, and 1000 stays when the file is unreadable or has none.
    if (!(words >> key >> number) || key != "UID_MIN") continue;
    long long parsed = 0;
    if (ParseNumber(number, parsed)) value = parsed;
  }
  return value;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

bool ReadLocalAccounts(std::vector<TLocalAccount>& Accounts, const TLocalAccountFiles& Files) {
  Accounts.clear();
  std::ifstream passwd(Files.Passwd);
  if (!passwd) return false;
  const long long uidMin = ReadUidMin(Files.LoginDefs);
  std::map<std::string, std::string> shadow;  // name -> password field
  {
    // Without read access to the shadow file (the usual case for a non-root process) the map stays
    // empty and only the shell decides. For a duplicate name, the last line wins.
    std::ifstream in(Files.Shadow);
    std::string line;
    while (std::getline(in, line)) {
      const auto fields = SplitFields(line, ':');
      if (fields.size() >= 2) shadow[fields[0]] = fields[1];
    }
  }
  std::string line;
  while (std::getline(passwd, line)) {
    const auto fields = SplitFields(line, ':');
    // Lines with fewer than seven fields or no name are passed over; extra fields are allowed.
    if (fields.size() < 7 || fields[0].empty()) continue;
    long long uid = 0;
    if (!ParseNumber(fields[2], uid) || uid < uidMin || uid >= 65534) continue;
    TLocalAccount account;
    account.Name = fields[0];
    // The GECOS text up to the first comma: "Ann Lee,Room 1,," gives "Ann Lee"; with no comma the
    // whole field is kept.
    account.Comment = fields[4].substr(0, fields[4].find(','));
    const std::string& shell = fields[6];
    account.Disabled = EndsWith(shell, "/nologin") || EndsWith(shell, "/false");
    const auto s = shadow.find(account.Name);
    if (s != shadow.end() && !s->second.empty() && (s->second[0] == '!' || s->second[0] == '*'))
      account.Disabled = true;
    Accounts.push_back(std::move(account));
  }
  return true;
}

bool NamesThisMachine(const std::string& Server) {
  const std::string name = Lower(Server);
  if (name == "localhost" || name == "127.0.0.1" || name == "::1") return true;
  char host[256] = {};
  // The buffer starts zeroed and one byte is held back, so a truncated host name stays terminated.
  if (::gethostname(host, sizeof host - 1) != 0) return false;
  const std::string self = Lower(host);
  auto shortName = [](const std::string& s) { return s.substr(0, s.find('.')); };
  // Compares the parts before the first dot, so "build.lan" matches a host named "BUILD".
  return name == self || shortName(name) == shortName(self);
}

}  // namespace kelvara::platform
