// The running operating system, detected once at program start and kept in module-wide
// variables as numbers and display texts. On Linux the product and edition come from
// os-release (NAME, VERSION), the service-pack text is the kernel release, and the version
// numbers are the release's first three numbers; the Windows product, platform and edition
// indexes stay 0. The variables are written only by DetectOSVersion: call it (or
// UpdateOSVersionInfo) from one thread while no other thread reads them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kelvara {

extern uint8_t OSProduct;
extern std::string OSProductText;
extern uint32_t OSMajorVersion;
extern std::string OSMajorVersionText;
extern uint32_t OSMinorVersion;
extern std::string OSMinorVersionText;
extern uint8_t OSPlatform;
extern std::string OSPlatformText;
extern uint32_t OSBuildNumber;
extern std::string OSBuildNumberText;
extern uint8_t OSServicePack;
extern std::string OSServicePackText;
extern uint8_t OSEdition;
extern std::string OSEditionText;
extern std::string OSCSDVersion;

// What DetectOSVersion reads: the text of the os-release file (none when neither
// /etc/os-release nor /usr/lib/os-release can be read) and uname()'s system name and release.
struct TOSVersionSource {
  std::optional<std::string> osRelease;
  std::string systemName;
  std::string release;
};

// The machine's own files and uname().
TOSVersionSource ReadOSVersionSource();

// Clears every variable, then sets them from the machine, or from the given source.
void DetectOSVersion();
void DetectOSVersion(const TOSVersionSource& source);
void UpdateOSVersionInfo();
bool IsOSVersion(uint32_t major, uint32_t minor);

// The "Windows Version" text of the About box: the product text, a blank and the edition text,
// then " (" + the service-pack text + ")" when there is one; empty when nothing is known.
std::string OSVersionDisplayText();

// The value of one variable of an os-release text, shell quoting undone; empty when missing.
std::string OSReleaseValue(const std::string& text, const std::string& key);

}  // namespace kelvara
