#include "support/ShareStandIn.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdlib>

namespace kelvara::test {

namespace {

// A path as the kernel writes it into the mount table.
std::string TableText(const std::string& path) {
  std::string out;
  for (char c : path) {
    // Spaces and backslashes become octal escapes as in /proc mountinfo, so "/a b" is written
    // "/a\040b".
    if (c == ' ') out += "\\040";
    else if (c == '\\') out += "\\134";
    else out += c;
  }
  return out;
}

// A share name as it stands in a location or a desktop mount's folder name: percent-escaped.
std::string Escaped(const std::string& name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      // Any byte outside the unreserved set becomes %XX in upper-case hex: a space (0x20) gives c
      // >> 4 = 2 and c & 15 = 0, so "%20".
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void Append(const std::filesystem::path& file, const std::string& line) {
  std::string text;
  // A missing file counts as empty, so the first call creates it with just the line.
  if (std::filesystem::exists(file)) text = ReadFile(file);
  WriteFile(file, text + line + "\n");
}

}  // namespace

TShareStandIn::TShareStandIn() {
  bin_ = dir_ / "bin";
  table_ = dir_ / "mountinfo";
  std::filesystem::create_directories(bin_);
  std::filesystem::create_directories(dir_ / "runtime" / "gvfs");
  // A machine's table holds its own file systems before any share.
  WriteFile(table_, "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n");
  const char* path = std::getenv("PATH");
  const std::pair<const char*, std::string> values[] = {
      {"KELVARA_MOUNT_TABLE", table_.string()},
      {"XDG_RUNTIME_DIR", (dir_ / "runtime").string()},
      {"PATH", bin_.string() + ":" + (path ? path : "/usr/bin:/bin")}};
  for (const auto& [name, value] : values) {
    const char* old = std::getenv(name);
    // Records whether each variable existed, so the destructor can unset the ones that did not
    // rather than leave them empty.
    saved_.push_back({name, old != nullptr, old ? old : ""});
    ::setenv(name, value.c_str(), 1);
  }
  std::filesystem::permissions(dir_ / "runtime", std::filesystem::perms::owner_all);
  // With no accepted shares yet, the script fails every mount location.
  WriteMounter();
}

TShareStandIn::~TShareStandIn() {
  for (const TSaved& s : saved_) {
    if (s.Had) ::setenv(s.Name, s.Value.c_str(), 1);
    else ::unsetenv(s.Name);
  }
}

std::filesystem::path TShareStandIn::MountCifs(const std::string& Source) {
  // The pre-increment numbers mounts from 1: the first gets folder cifs/1, mount id 101, device
  // 0:61 and parent 22, the root line's id.
  const std::filesystem::path point = dir_ / "cifs" / std::to_string(++cifsMounts_);
  std::filesystem::create_directories(point);
  Append(table_, std::to_string(100 + cifsMounts_) + " 22 0:" + std::to_string(60 + cifsMounts_) +
                     " / " + TableText(point.string()) + " rw,relatime shared:9 - cifs " +
                     TableText(Source) + " rw,vers=3.1.1,cache=strict,username=tester");
  return point;
}

std::filesystem::path TShareStandIn::GvfsFolder(const std::string& Host,
                                                const std::string& Share) const {
  return dir_ / "runtime" / "gvfs" / ("smb-share:server=" + Host + ",share=" + Escaped(Share));
}

void TShareStandIn::AcceptMount(const std::string& Host, const std::string& Share,
                                const std::string& Password,
                                const std::filesystem::path& Contents) {
  accepted_.push_back({Host, Share, Password, Contents});
  // The script is regenerated in full, so every share accepted so far gets its own case arm.
  WriteMounter();
}

void TShareStandIn::SetMounterScript(const std::string& Body) {
  WriteFile(Mounter(), "#!/bin/sh\n" + Body);
  ::chmod(Mounter().c_str(), 0755);
}

void TShareStandIn::WriteMounter() {
  const std::string log = (dir_ / "gio.log").string();
  std::string script =
      "log='" + log + "'\n"
      "printf 'ARGS' >> \"$log\"\n"
      "for a in \"$@\"; do printf ' [%s]' \"$a\" >> \"$log\"; done\n"
      "echo >> \"$log\"\n"
      "if [ \"$1\" != mount ] || [ $# -ne 2 ]; then echo 'gio: Unknown command' >&2; exit 1; fi\n"
      "case \"$2\" in\n";
  for (const TAccepted& a : accepted_) {
    script += "  'smb://" + a.Host + "/" + Escaped(a.Share) + "') folder='" +
              GvfsFolder(a.Host, a.Share).string() + "'; contents='" + a.Contents.string() +
              "'; password='" + a.Password + "';;\n";
  }
  // An unmatched location fails before any prompt. A matched one asks three questions, logs the
  // answers, then keeps asking for the password until it matches or input ends.
  script +=
      "  *) echo \"gio: $2/: Failed to mount Windows share: Connection refused\" >&2; exit 2;;\n"
      "esac\n"
      "echo 'Authentication Required'\n"
      "echo \"Enter user and password for share on $2:\"\n"
      "printf 'User [tester]: '\n"
      "read -r user || exit 2\n"
      "printf 'Domain [WORKGROUP]: '\n"
      "read -r domain || exit 2\n"
      "printf 'Password: '\n"
      "read -r pw || exit 2\n"
      "echo \"ANSWERS [$user] [$domain] [$pw]\" >> \"$log\"\n"
      "while [ \"$pw\" != \"$password\" ]; do\n"
      "  echo 'Authentication Required'\n"
      "  printf 'Password: '\n"
      "  read -r pw || { echo \"gio: $2/: Password dialog cancelled\" >&2; exit 2; }\n"
      "done\n"
      "mkdir -p \"$folder\" && cp -R \"$contents/.\" \"$folder/\"\n";
  SetMounterScript(script);
}

std::string TShareStandIn::Calls() const {
  const std::filesystem::path log = dir_ / "gio.log";
  return std::filesystem::exists(log) ? ReadFile(log) : std::string();
}

}  // namespace kelvara::test
