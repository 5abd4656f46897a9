// The release tool for client updates, "kvbsignupdate":
//   keygen <private key file>
//     makes an Ed25519 key pair, writes the private key (64 hexadecimal digits) to a new file of
//     mode 0600 and prints the public key as the 64 hexadecimal digits of UpdatePublicKey;
//   sign <private key file> <setup program> <version> <folder>
//     writes the signed setup "kvbclientsetup.exe" and its version "kvbclientsetup.version"
//     (major.minor.release.build) into <folder>, the server's "Client Setup" folder.
// Exit status 0 on success, 1 on failure, 2 for wrong arguments.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "client/engine/ClientUpdate.h"
#include "code/FileUtils.h"
#include "code/Tools.h"

namespace {

using namespace kelvara;

int Usage(std::FILE* out = stderr) {
  std::fprintf(out,
               "usage: kvbsignupdate keygen <private key file>\n"
               "       kvbsignupdate sign <private key file> <setup program> <version> <folder>\n"
               "       kvbsignupdate --help\n"
               "Signs the client updates the backup server hands out.\n"
               "  keygen  makes a key pair: writes the private key to a new file (mode 0600) and\n"
               "          prints the public key, the clients' UpdatePublicKey setting\n"
               "  sign    writes the signed setup kvbclientsetup.exe and its version\n"
               "          kvbclientsetup.version (major.minor.release.build) into <folder>,\n"
               "          the server's \"Client Setup\" folder\n"
               "\n"
               "Files: the private key file holds the key as 64 hexadecimal digits; keygen never\n"
               "replaces one that exists, which may be the key the clients trust. Keep it off the\n"
               "server.\n"
               "\n"
               "Environment: none (it reads no environment variable).\n");
  return out == stderr ? 2 : 0;
}

int KeyGen(const std::string& keyFile) {
  TUpdatePrivateKey key{};
  GetRandomBytes(key.data(), key.size());
  // A key file that exists already is never replaced: it may be the one the clients trust.
  const int fd = ::open(keyFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0)
    throw std::runtime_error("cannot create " + keyFile + ": " + std::strerror(errno));
  const std::string text = UpdateKeyToHex(key) + "\n";
  const bool written = ::fchmod(fd, 0600) == 0 &&
                       ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                       ::fsync(fd) == 0;
  const int err = errno;
  if (::close(fd) != 0 || !written) {
    ::unlink(keyFile.c_str());
    throw std::runtime_error("cannot write " + keyFile + ": " + std::strerror(err));
  }
  std::printf("%s\n", UpdateKeyToHex(UpdatePublicKeyOf(key)).c_str());
  return 0;
}

TUpdatePrivateKey ReadPrivateKey(const std::string& keyFile) {
  std::string text = ReadFileToString(keyFile);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  TUpdatePrivateKey key{};
  if (!ParseUpdatePublicKey(text, key))
    throw std::runtime_error(keyFile + " holds no key of 64 hexadecimal digits");
  return key;
}

// A packed version holds one byte per part: a larger part would be packed as its low byte,
// and the clients would be offered another version than the one named. The first part
// outside 0-255, or "" when every part fits.
std::string VersionPartOutOfRange(const std::string& versionText) {
  size_t pos = 0;
  while (pos <= versionText.size()) {
    size_t dot = versionText.find('.', pos);
    if (dot == std::string::npos) dot = versionText.size();
    const std::string part = versionText.substr(pos, dot - pos);
    const size_t digits = part.find_first_not_of("0123456789 \t\r\n");
    if (digits == std::string::npos && part.find_first_of("0123456789") != std::string::npos &&
        std::strtoul(part.c_str(), nullptr, 10) > 255)
      return part.substr(part.find_first_of("0123456789"));
    pos = dot + 1;
  }
  return "";
}

int Sign(const std::string& keyFile, const std::string& setup, const std::string& versionText,
         const std::filesystem::path& folder) {
  const std::string badPart = VersionPartOutOfRange(versionText);
  if (!badPart.empty()) {
    std::fprintf(stderr,
                 "kvbsignupdate: version part %s of \"%s\" is outside 0-255; nothing signed\n",
                 badPart.c_str(), versionText.c_str());
    return 2;
  }
  const TUpdatePrivateKey key = ReadPrivateKey(keyFile);
  const uint32_t version = ParsePackedVersion(versionText);
  if (version == 0)
    throw std::runtime_error("\"" + versionText + "\" is no version major.minor.release.build");
  const std::string program = ReadFileToString(setup);
  std::filesystem::create_directories(folder);
  // The setup first: a server that sees the new version already finds its file in place.
  WriteFileAtomically(folder / "kvbclientsetup.exe", SignClientUpdate(program, version, key),
                      0644);
  WriteFileAtomically(folder / "kvbclientsetup.version", versionText + "\n", 0644);
  std::printf("%s signed as version %s for %s\n", setup.c_str(), versionText.c_str(),
              UpdateKeyToHex(UpdatePublicKeyOf(key)).c_str());
  return 0;
}

// Says which argument is refused, or which one is missing, then gives the usage (status 2).
int Refuse(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  const char* const keygen[] = {"<private key file>"};
  const char* const sign[] = {"<private key file>", "<setup program>", "<version>", "<folder>"};
  std::string problem;
  if (argc < 2) {
    problem = "no command given (keygen or sign)";
  } else if (command == "keygen" || command == "sign") {
    const int wanted = command == "keygen" ? 1 : 4;
    const char* const* names = command == "keygen" ? keygen : sign;
    if (argc - 2 < wanted)
      problem = command + " is missing " + names[argc - 2];
    else
      problem = "unexpected argument \"" + std::string(argv[2 + wanted]) + "\" after " + command +
                "'s " + std::to_string(wanted) + (wanted == 1 ? " argument" : " arguments");
  } else if (command == "--help" || command == "-h") {
    problem = "unexpected argument \"" + std::string(argv[2]) + "\" after " + command;
  } else {
    problem = "unknown command \"" + command + "\"";
  }
  std::fprintf(stderr, "kvbsignupdate: %s\n", problem.c_str());
  return Usage();
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string command = argc > 1 ? argv[1] : "";
    if ((command == "--help" || command == "-h") && argc == 2) return Usage(stdout);
    if (command == "keygen" && argc == 3) return KeyGen(argv[2]);
    if (command == "sign" && argc == 6) return Sign(argv[2], argv[3], argv[4], argv[5]);
    return Refuse(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kvbsignupdate: %s\n", e.what());
    return 1;
  }
}
