/*
 * Maps UNC-style share paths such as "\\host\share\dir" onto local folders where the share is
 * mounted, and mounts shares by running gio. ParseSharePath splits a path into host, share and
 * rest. FindMountedSharePath first searches the kernel mount table for cifs or smb3 mounts of that
 * share, then the gvfs folder for a desktop mount; DesktopMountSharePath maps a gvfs folder back
 * to a share path. ConnectNetworkShare parses the path, returns early when the share is already
 * mounted, runs the mounter and answers its questions, then requires the new mount to be found.
 * Codes and texts are joined in TShareConnectResult and read through NetworkShareErrorText.
 */
#include "platform/NetworkShare.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/MountPoints.h"

// The process environment, copied into the mounter's environment with the locale variables
// replaced.
extern char** environ;

namespace kelvara::platform {

namespace {

// Both separators are accepted, so "\\host\share" and "//host/share" parse alike.
bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Lowercases ASCII letters only and ignores the locale; every other byte, UTF-8 included, must
// match exactly.
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

// The part of `rest` below `base` (both "/"-joined folder lists), compared without regard to
// case on whole parts; nothing when `rest` does not lie in `base`.
std::optional<std::string> Below(const std::string& rest, const std::string& base) {
  // Worked cases: with base "a/b", rest "A/b/c" gives "c", rest "a/b" gives "", and rest "a/bc"
  // gives nothing, because the match must end on a whole part.
  if (base.empty()) return rest;
  if (rest.size() < base.size() || !SameText(rest.substr(0, base.size()), base)) return {};
  if (rest.size() == base.size()) return std::string();
  if (rest[base.size()] != '/') return {};
  return rest.substr(base.size() + 1);
}

std::string Join(const std::string& folder, const std::string& rest) {
  if (rest.empty()) return folder;
  // Avoids a doubled slash when the folder already ends in one: Join("/", "x") is "/x". An empty
  // rest returns the folder unchanged.
  return folder.empty() || folder.back() != '/' ? folder + "/" + rest : folder + rest;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // -1 tells PercentDecode to copy the '%' literally.
  return -1;
}

std::string PercentDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A '%' needs two hex digits after it: "a%20b" becomes "a b", while "%zz" or a '%' near the
    // end is copied unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = HexValue(text[i + 1]), low = HexValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string PercentEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // Keeps only the RFC 3986 unreserved characters. Every other byte, '/' and UTF-8 bytes
    // included, becomes %XX in upper-case hex: "my docs" becomes "my%20docs".
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The share of a gvfs folder name such as "smb-share:domain=WG,server=host,share=docs,user=bob"
// (values percent-escaped); false for any other name.
bool GvfsShareOf(const std::string& name, std::string& host, std::string& share) {
  static const std::string kPrefix = "smb-share:";
  if (name.compare(0, kPrefix.size(), kPrefix) != 0) return false;
  host.clear();
  share.clear();
  size_t pos = kPrefix.size();
  // Walks the comma-separated key=value pairs. Pairs without '=' and unknown keys are skipped, a
  // repeated server or share key overrides the earlier one, and both values must be non-empty for
  // a match.
  while (pos <= name.size()) {
    size_t end = name.find(',', pos);
    if (end == std::string::npos) end = name.size();
    const std::string pair = name.substr(pos, end - pos);
    const size_t equals = pair.find('=');
    if (equals != std::string::npos) {
      const std::string key = pair.substr(0, equals);
      if (key == "server") host = PercentDecode(pair.substr(equals + 1));
      if (key == "share") share = PercentDecode(pair.substr(equals + 1));
    }
    pos = end + 1;
  }
  return !host.empty() && !share.empty();
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  // access checks the real user and group ids, so the file must be executable by the process's
  // real owner, not only under an effective id.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The mounter's message without its "gio: <location>: " head: its last line that is not empty.
std::string MounterMessage(const std::string& output) {
  std::string last;
  size_t pos = 0;
  while (pos < output.size()) {
    size_t end = output.find('\n', pos);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(pos, end - pos);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty()) last = line;
    pos = end + 1;
  }
  if (last.compare(0, 5, "gio: ") == 0) {
    const size_t location = last.find(": ", 5);
    last = location == std::string::npos ? last.substr(5) : last.substr(location + 2);
  }
  return last;
}

// What one of the mounter's questions asks for, by the text of the unfinished line.
enum class TPrompt { None, User, Domain, Password, Other };

TPrompt PromptOf(const std::string& line) {
  // Only an unfinished line ending in ": " is a question. The word must be followed by a space or
  // directly by ": ", so "User [bob]: " is User while "Username: " is Other.
  if (line.size() < 2 || line.compare(line.size() - 2, 2, ": ") != 0) return TPrompt::None;
  auto starts = [&line](const char* word) {
    const std::string w = word;
    return line.compare(0, w.size(), w) == 0 &&
           (line.size() == w.size() + 2 || line[w.size()] == ' ');
  };
  if (starts("User")) return TPrompt::User;
  if (starts("Domain")) return TPrompt::Domain;
  if (starts("Password")) return TPrompt::Password;
  return TPrompt::Other;
}

void SendLine(int fd, const std::string& text) {
  const std::string line = text + "\n";
  size_t done = 0;
  while (done < line.size()) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. Short sends are resumed and EINTR is
    // retried.
    const ssize_t n = ::send(fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the mounter went away; its exit says why
    done += static_cast<size_t>(n);
  }
}

// Runs "<mounter> mount <uri>", answers its questions and waits for its end (at most
// TimeoutMs). The answers go through a socket, so that a mounter that ends early cannot raise
// SIGPIPE here.
TShareConnectResult RunMounter(const std::string& mounter, const std::string& uri,
                               const std::string& user, const std::string& domain,
                               const std::string& password, int timeoutMs) {
  TShareConnectResult result;
  int output[2];
  if (::pipe2(output, O_CLOEXEC) != 0) {
    return {kNetworkShareUnreachable, "The mounter could not be started."};
  }
  int input[2];
  // The mounter's stdin is one end of a socket pair, so answers can be sent with MSG_NOSIGNAL and
  // shutdown(SHUT_WR) can give the mounter end of input while reads stay possible.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0) {
    ::close(output[0]);
    ::close(output[1]);
    return {kNetworkShareUnreachable, "The mounter could not be started."};
  }
  // English questions and messages, whatever the user's language.
  std::vector<std::string> environment;
  for (char** e = environ; e && *e; ++e) {
    const std::string entry = *e;
    // LANGUAGE is removed as well, since gettext lets it override the message locale. PromptOf and
    // the text matches below depend on English output.
    if (entry.compare(0, 7, "LC_ALL=") == 0 || entry.compare(0, 9, "LANGUAGE=") == 0) continue;
    environment.push_back(entry);
  }
  environment.push_back("LC_ALL=C.UTF-8");
  std::vector<char*> envp;
  // envp and argv point into the strings of these vectors, so those vectors must not change until
  // posix_spawn has run.
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> args{mounter, "mount", uri};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[1], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  // stderr shares the pipe with stdout, so prompts and error messages arrive in one text in the
  // order written.
  posix_spawn_file_actions_adddup2(&actions, output[1], STDERR_FILENO);
  pid_t pid = -1;
  // posix_spawn takes the mounter as a path, not a PATH search; FindShareMounter supplies an
  // absolute one.
  const int rc = posix_spawn(&pid, mounter.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(output[1]);
  ::close(input[1]);
  if (rc != 0) {
    ::close(output[0]);
    ::close(input[0]);
    return {kNetworkShareUnreachable, "The mounter " + mounter + " could not be started."};
  }

  using Clock = std::chrono::steady_clock;
  // One deadline covers both the dialogue and the wait for exit.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  auto remaining = [&deadline] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<int64_t>(0, left.count()));
  };
  std::string text;
  size_t answered = 0;  // the questions before this offset are answered
  int passwordQuestions = 0;
  bool timedOut = false;
  bool refused = false;  // asked again for the password: the first was not taken
  for (;;) {
    pollfd fd{output[0], POLLIN, 0};
    const int ready = ::poll(&fd, 1, remaining());
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      timedOut = true;
      break;
    }
    char buffer[1024];
    const ssize_t n = ::read(output[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
    const size_t lineStart = text.rfind('\n');
    // A question is looked for only in the text after the last newline and after the last answer,
    // so output that continues on an answered line is not taken as the same question again.
    // Example: after "Password: " is answered, answered equals the text length, and only a new
    // "Password: " counts as a second question.
    const size_t from = std::max(answered, lineStart == std::string::npos ? 0 : lineStart + 1);
    switch (PromptOf(text.substr(from))) {
      case TPrompt::None:
        break;
      case TPrompt::User:
        SendLine(input[0], user);
        answered = text.size();
        break;
      case TPrompt::Domain:
        SendLine(input[0], domain);
        answered = text.size();
        break;
      case TPrompt::Password:
        // A second password question means the first password was rejected; instead of repeating
        // it, input is closed and the result becomes kNetworkShareInvalidPassword.
        if (++passwordQuestions > 1) {
          refused = true;
          ::shutdown(input[0], SHUT_WR);  // no answer: the mounter gives up
        } else {
          SendLine(input[0], password);
        }
        answered = text.size();
        break;
      case TPrompt::Other:
        // A question this system has no answer for: the end of its input makes the mounter
        // give up, and its message says what it wanted.
        ::shutdown(input[0], SHUT_WR);
        answered = text.size();
        break;
    }
  }
  ::close(output[0]);
  ::close(input[0]);
  int status = 0;
  // Polls with WNOHANG every 10 ms so the deadline still holds after the output has closed.
  while (!timedOut) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) break;
    if (remaining() == 0) timedOut = true;
    else std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (timedOut) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return {kNetworkShareTimeout, NetworkShareErrorText(kNetworkShareTimeout)};
  }
  // A refused password takes precedence over the exit status and the message.
  if (refused) return {kNetworkShareInvalidPassword, NetworkShareErrorText(kNetworkShareInvalidPassword)};
  // What it said after the last question it was answered.
  const std::string message = MounterMessage(text.substr(std::min(answered, text.size())));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return result;
  if (message.find("already mounted") != std::string::npos) {
    // An empty text lets NetworkShareErrorText(Result) fall back to the code's standard text.
    return {kNetworkShareAlreadyAssigned, std::string()};
  }
  // gio without the desktop's SMB support says only this.
  if (message.find("implement mount") != std::string::npos) {
    return {kNetworkShareUnreachable,
            "This desktop cannot mount SMB shares (is gvfs-backends installed?): " + message};
  }
  return {kNetworkShareUnreachable,
          message.empty() ? NetworkShareErrorText(kNetworkShareUnreachable) : message};
}

}  // namespace

std::optional<TSharePath> ParseSharePath(const std::string& Path) {
  // Worked cases: "\\\\h\\s\\a\\\\b" gives host "h", share "s" and rest "a/b". "//h//s" fails
  // because a doubled separator stands before the share, while "//h/s/" is accepted with an empty
  // rest. Any "." or ".." part fails the whole path.
  if (Path.size() < 2 || !IsSeparator(Path[0]) || !IsSeparator(Path[1])) return {};
  std::vector<std::string> parts;
  size_t pos = 2;
  while (pos <= Path.size()) {
    size_t end = pos;
    while (end < Path.size() && !IsSeparator(Path[end])) ++end;
    std::string part = Path.substr(pos, end - pos);
    if (part == "." || part == "..") return {};
    // Doubled separators inside a path read as one, as they do in a local path; the host and
    // share must stand right after the leading two.
    if (!part.empty()) parts.push_back(std::move(part));
    else if (parts.size() < 2 && end < Path.size()) return {};
    pos = end + 1;
  }
  if (parts.size() < 2) return {};
  TSharePath share;
  share.Host = parts[0];
  share.Share = parts[1];
  // The rest is rejoined with '/' whatever separators the input used.
  for (size_t i = 2; i < parts.size(); ++i) share.Rest += (i > 2 ? "/" : "") + parts[i];
  return share;
}

// Always written with forward slashes, which is also how a mount source is parsed.
std::string ShareRoot(const TSharePath& Share) { return "//" + Share.Host + "/" + Share.Share; }

std::string SharePathText(const TSharePath& Share) { return Join(ShareRoot(Share), Share.Rest); }

TShareMounts CurrentShareMounts() {
  TShareMounts mounts;
  const char* table = std::getenv("KELVARA_MOUNT_TABLE");
  // An empty environment variable counts as unset in both lookups.
  mounts.MountTable = table && *table ? table : kMountInfoFile;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  mounts.GvfsFolder = runtime && *runtime ? std::string(runtime) + "/gvfs"
                                          : "/run/user/" + std::to_string(::getuid()) + "/gvfs";
  return mounts;
}

// Example: with //host/docs mounted at /mnt/a and //host/docs/team at /mnt/b, "\\HOST\docs\team\x"
// matches both, and the deeper source wins, giving /mnt/b/x. Each candidate rest is a prefix of
// the wanted rest, so the longer string is the deeper one. On equal depth the earlier table line
// stays. Kernel mounts are always preferred over gvfs folders.
std::string FindMountedSharePath(const std::string& Path, const TShareMounts& Mounts) {
  const std::optional<TSharePath> wanted = ParseSharePath(Path);
  if (!wanted) return {};
  std::string best;
  size_t bestDepth = 0;
  bool found = false;
  for (const TMountEntry& entry : ReadMountTable(Mounts.MountTable)) {
    if (entry.FileSystem != "cifs" && entry.FileSystem != "smb3") continue;
    const std::optional<TSharePath> source = ParseSharePath(entry.Source);
    if (!source || !SameText(source->Host, wanted->Host) || !SameText(source->Share, wanted->Share))
      continue;
    const std::optional<std::string> below = Below(wanted->Rest, source->Rest);
    if (!below) continue;
    if (!found || source->Rest.size() > bestDepth) {
      best = Join(entry.MountPoint, *below);
      bestDepth = source->Rest.size();
      found = true;
    }
  }
  if (found) return best;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(Mounts.GvfsFolder, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string host, share;
    if (!GvfsShareOf(it->path().filename().string(), host, share)) continue;
    if (!SameText(host, wanted->Host) || !SameText(share, wanted->Share)) continue;
    std::error_code dirError;
    // A matching name that is not a directory, or that cannot be checked, is skipped.
    if (!std::filesystem::is_directory(it->path(), dirError)) continue;
    return Join(it->path().string(), wanted->Rest);
  }
  return {};
}

std::string FindMountedSharePath(const std::string& Path) {
  return FindMountedSharePath(Path, CurrentShareMounts());
}

std::string DesktopMountSharePath(const std::string& LocalPath, const TShareMounts& Mounts) {
  // Paths are normalized only lexically, so ".." collapses without touching the disk. Components
  // are then compared exactly, case included. Example: gvfs "/run/user/1000/gvfs" and
  // ".../gvfs/smb-share:server=host,share=docs/a/b" give "//host/docs/a/b".
  if (LocalPath.empty() || LocalPath[0] != '/' || Mounts.GvfsFolder.empty()) return {};
  const std::filesystem::path local = std::filesystem::path(LocalPath).lexically_normal();
  const std::filesystem::path gvfs = std::filesystem::path(Mounts.GvfsFolder).lexically_normal();
  auto part = local.begin();
  for (auto g = gvfs.begin(); g != gvfs.end(); ++g) {
    if (g->empty()) continue;  // the trailing "/" of a folder
    if (part == local.end() || *part != *g) return {};
    ++part;
  }
  // The gvfs folder itself, with no mount below it, maps to nothing.
  if (part == local.end()) return {};
  TSharePath share;
  if (!GvfsShareOf(part->string(), share.Host, share.Share)) return {};
  for (++part; part != local.end(); ++part) {
    if (part->empty()) continue;
    share.Rest += (share.Rest.empty() ? "" : "/") + part->string();
  }
  return SharePathText(share);
}

std::string DesktopMountSharePath(const std::string& LocalPath) {
  return DesktopMountSharePath(LocalPath, CurrentShareMounts());
}

// Only absolute PATH entries are searched, so "bin::/usr/bin" skips "bin" and the empty entry and
// tries /usr/bin/gio. The first executable regular file wins.
std::string FindShareMounter(const std::string& SearchPath) {
  size_t pos = 0;
  while (pos <= SearchPath.size()) {
    size_t end = SearchPath.find(':', pos);
    if (end == std::string::npos) end = SearchPath.size();
    const std::string folder = SearchPath.substr(pos, end - pos);
    // An empty part is the working folder: never looked in, so no file there stands in.
    if (!folder.empty() && folder[0] == '/') {
      const std::string candidate = Join(folder, "gio");
      if (IsExecutableFile(candidate)) return candidate;
    }
    pos = end + 1;
  }
  return {};
}

std::string FindShareMounter() {
  const char* path = std::getenv("PATH");
  // With PATH unset, nothing is searched and the result is empty.
  return FindShareMounter(path ? path : "");
}

TShareConnectResult ConnectNetworkShare(const std::string& Path, const std::string& Password,
                                        const std::string& UserName,
                                        const TShareConnectOptions& Options) {
  const std::optional<TSharePath> share = ParseSharePath(Path);
  if (!share) return {kNetworkShareBadName, NetworkShareErrorText(kNetworkShareBadName)};
  // An existing mount is reported with empty text, so the code's standard text applies.
  if (!FindMountedSharePath(Path, Options.Mounts).empty()) return {kNetworkShareAlreadyAssigned, {}};
  if (Options.Mounter.empty()) {
    return {kNetworkShareNotAvailable, NetworkShareErrorText(kNetworkShareNotAvailable)};
  }
  std::string user = UserName, domain;
  // Splits at the first backslash: "WG\bob" gives domain "WG" and user "bob"; without one, the
  // domain stays empty.
  if (const size_t slash = UserName.find('\\'); slash != std::string::npos) {
    domain = UserName.substr(0, slash);
    user = UserName.substr(slash + 1);
  }
  // Only the share is encoded into the URI and the rest is left out; the whole share is mounted,
  // and FindMountedSharePath then adds the rest.
  const std::string uri = "smb://" + share->Host + "/" + PercentEncode(share->Share);
  TShareConnectResult result =
      RunMounter(Options.Mounter, uri, user, domain, Password, Options.TimeoutMs);
  if (!result.Connected()) return result;
  // A successful exit is not enough: the mount must also be found under the mount table or the
  // gvfs folder, or the result is reported as unreachable with that folder named.
  if (FindMountedSharePath(Path, Options.Mounts).empty()) {
    return {kNetworkShareUnreachable,
            "The share " + ShareRoot(*share) + " was mounted, but no folder of it is found in " +
                Options.Mounts.GvfsFolder + " (is gvfsd-fuse running?)."};
  }
  return result;
}

uint32_t AddNetworkShareConnection(const std::string&, const std::string&, const std::string&) {
  return kNetworkShareNotAvailable;
}

std::string NetworkShareErrorText(uint32_t Code) {
  switch (Code) {
    case kNetworkShareOK:
      return "The operation completed successfully.";
    case kNetworkShareNotAvailable:
      return "The share must be mounted first: gio is not installed.";
    case 53:
      return "The network path was not found.";
    case kNetworkShareBadName:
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
    case kNetworkShareUnreachable:
      return "The network location cannot be reached.";
    case 1326:
      return "The user name or password is incorrect.";
    case kNetworkShareTimeout:
      return "This operation returned because the timeout period expired.";
  }
  // A code outside the switch gets a generic text with its number.
  return "Error " + std::to_string(Code) + ".";
}

std::string NetworkShareErrorText(const TShareConnectResult& Result) {
  // A result's own text takes precedence; an empty one falls back to the code's standard text.
  return Result.Text.empty() ? NetworkShareErrorText(Result.Code) : Result.Text;
}

}  // namespace kelvara::platform
