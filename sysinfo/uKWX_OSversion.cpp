/*
 * Fills the module-wide OS variables from the os-release text and uname(). DetectOSVersion first
 * clears every variable, then uses the system name as platform and product text, lets NAME replace
 * the product and VERSION (or else VERSION_ID) give the edition, keeps the kernel release as the
 * CSD version and service-pack text, and splits its first three numbers into major, minor and
 * build. A namespace-scope constant runs the detection during the unit's static initialisation,
 * and OSVersionDisplayText joins the resulting texts.
 */
#include "sysinfo/uKWX_OSversion.h"

#include <sys/utsname.h>

#include <cctype>
#include <fstream>
#include <sstream>

namespace kelvara {

// Defined above detectedAtStart: within one unit, variables are initialised in order of
// definition, so these exist before the start-up detection writes them.
uint8_t OSProduct = 0;
std::string OSProductText;
uint32_t OSMajorVersion = 0;
std::string OSMajorVersionText;
uint32_t OSMinorVersion = 0;
std::string OSMinorVersionText;
uint8_t OSPlatform = 0;
std::string OSPlatformText;
uint32_t OSBuildNumber = 0;
std::string OSBuildNumberText;
uint8_t OSServicePack = 0;
std::string OSServicePackText;
uint8_t OSEdition = 0;
std::string OSEditionText;
std::string OSCSDVersion;

namespace {

// nullopt only when the file cannot be opened; an empty file still counts as present and just
// yields no NAME or VERSION. Binary mode keeps a trailing '\r', which OSReleaseValue removes.
std::optional<std::string> ReadWholeFile(const char* name) {
  std::ifstream in(name, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// One value in shell syntax: unquoted text up to a blank, '...' taken literally, "..." with
// backslash escaping only $ ` " \ and a line break, and pieces of each kind run together.
std::string UnquoteShellValue(const std::string& raw) {
  // Example: "Debian 12" gives Debian 12; a'b c'd gives ab cd; plain "a b" gives only a.
  std::string out;
  size_t i = 0;
  while (i < raw.size()) {
    char c = raw[i];
    if (c == '\'') {
      size_t end = raw.find('\'', i + 1);
      // An unclosed quote takes the rest of the text; i then passes the end and the loop stops.
      if (end == std::string::npos) end = raw.size();
      out.append(raw, i + 1, end - i - 1);
      i = end + 1;
    } else if (c == '"') {
      ++i;
      while (i < raw.size() && raw[i] != '"') {
        if (raw[i] == '\\' && i + 1 < raw.size() &&
            std::string("$`\"\\\n").find(raw[i + 1]) != std::string::npos) {
          // An escaped line break is a continuation and adds nothing.
          if (raw[i + 1] != '\n') out += raw[i + 1];
          i += 2;
        } else {
          out += raw[i++];
        }
      }
      // Skips the closing quote; with none, i runs past the end and ends the loop.
      ++i;
    } else if (c == '\\') {
      // Outside quotes a backslash keeps the next character literally; a trailing backslash is
      // dropped.
      if (i + 1 < raw.size()) out += raw[i + 1];
      i += 2;
    } else if (c == ' ' || c == '\t') {
      // An unquoted blank ends the value, so "1 # note" gives 1.
      break;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

// The first three numbers of a kernel release ("6.1.0-18-amd64" gives 6, 1, 0); a part that is
// not a number stops the reading and leaves the rest 0.
void ReleaseNumbers(const std::string& release, uint32_t numbers[3]) {
  // Trace of "5.15-rc2": 5, '.', 15, then '-' returns and numbers[2] is left as the caller set it.
  size_t i = 0;
  for (int k = 0; k < 3; ++k) {
    if (i >= release.size() || !std::isdigit(static_cast<unsigned char>(release[i]))) return;
    uint64_t value = 0;
    while (i < release.size() && std::isdigit(static_cast<unsigned char>(release[i]))) {
      value = value * 10 + static_cast<unsigned>(release[i] - '0');
      // Clamping at each digit keeps value*10+9 within 64 bits, so "99999999999" gives 4294967295.
      if (value > UINT32_MAX) value = UINT32_MAX;
      ++i;
    }
    numbers[k] = static_cast<uint32_t>(value);
    if (i >= release.size() || release[i] != '.') return;
    ++i;
  }
}

// Run first on every detection, so no field from an earlier detection survives a source that lacks
// it.
void ClearOSVersion() {
  OSProduct = 0;
  OSProductText.clear();
  OSMajorVersion = 0;
  OSMajorVersionText.clear();
  OSMinorVersion = 0;
  OSMinorVersionText.clear();
  OSPlatform = 0;
  OSPlatformText.clear();
  OSBuildNumber = 0;
  OSBuildNumberText.clear();
  OSServicePack = 0;
  OSServicePackText.clear();
  OSEdition = 0;
  OSEditionText.clear();
  OSCSDVersion.clear();
}

// The unit detects once when the program starts.
const bool detectedAtStart = (DetectOSVersion(), true);

}  // namespace

std::string OSReleaseValue(const std::string& text, const std::string& key) {
  std::istringstream lines(text);
  std::string line;
  std::string value;
  while (std::getline(lines, line)) {
    size_t start = line.find_first_not_of(" \t");
    // Blank lines and comment lines are skipped.
    if (start == std::string::npos || line[start] == '#') continue;
    size_t eq = line.find('=', start);
    // The text before '=' must equal key exactly: PRETTY_NAME= never matches NAME, and a blank
    // before '=' makes the line not match.
    if (eq == std::string::npos || line.compare(start, eq - start, key) != 0) continue;
    // Removes the '\r' of CRLF files before the value is unquoted.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    value = UnquoteShellValue(line.substr(eq + 1));  // a later assignment wins, as in a shell
  }
  return value;
}

TOSVersionSource ReadOSVersionSource() {
  TOSVersionSource source;
  source.osRelease = ReadWholeFile("/etc/os-release");
  // /usr/lib/os-release is read only when /etc/os-release cannot be.
  if (!source.osRelease) source.osRelease = ReadWholeFile("/usr/lib/os-release");
  struct utsname names {};
  // If uname fails the name and release stay empty, so every version number becomes 0.
  if (uname(&names) == 0) {
    source.systemName = names.sysname;
    source.release = names.release;
  }
  return source;
}

void DetectOSVersion() { DetectOSVersion(ReadOSVersionSource()); }

void DetectOSVersion(const TOSVersionSource& source) {
  ClearOSVersion();
  OSPlatformText = source.systemName;
  OSProductText = source.systemName;
  if (source.osRelease) {
    std::string name = OSReleaseValue(*source.osRelease, "NAME");
    // An empty or missing NAME keeps the system name as product.
    if (!name.empty()) OSProductText = name;
    OSEditionText = OSReleaseValue(*source.osRelease, "VERSION");
    if (OSEditionText.empty()) OSEditionText = OSReleaseValue(*source.osRelease, "VERSION_ID");
  }
  OSCSDVersion = source.release;
  // Example: release 6.1.0-18-amd64 gives "kernel 6.1.0-18-amd64", major 6, minor 1, build 0.
  if (!OSCSDVersion.empty()) OSServicePackText = "kernel " + OSCSDVersion;
  // Zeroed here because ReleaseNumbers leaves unread parts untouched.
  uint32_t numbers[3] = {0, 0, 0};
  ReleaseNumbers(source.release, numbers);
  OSMajorVersion = numbers[0];
  OSMinorVersion = numbers[1];
  OSBuildNumber = numbers[2];
  OSMajorVersionText = std::to_string(OSMajorVersion);
  OSMinorVersionText = std::to_string(OSMinorVersion);
  OSBuildNumberText = std::to_string(OSBuildNumber);
}

void UpdateOSVersionInfo() { DetectOSVersion(); }

// Compares the kernel's first two numbers, e.g. true for 6 and 1 on 6.1.0-18-amd64.
bool IsOSVersion(uint32_t major, uint32_t minor) {
  return OSMajorVersion == major && OSMinorVersion == minor;
}

std::string OSVersionDisplayText() {
  (void)detectedAtStart;
  std::string text = OSProductText;
  // Without an edition the blank would only pad the text before the kernel release.
  if (!OSEditionText.empty()) text += (text.empty() ? "" : " ") + OSEditionText;
  // Example: product "Debian GNU/Linux", edition "12" and a kernel give "Debian GNU/Linux 12
  // (kernel 6.1.0-18-amd64)"; with no product or edition the text starts with "(" and no blank.
  if (!OSServicePackText.empty()) text += (text.empty() ? "(" : " (") + OSServicePackText + ")";
  return text;
}

}  // namespace kelvara
