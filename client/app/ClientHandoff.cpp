/*
 * Reads, writes and removes the INI exchange file through which the scheduler hands a job to the
 * client. Each function keeps no state and first checks that the name holds a regular file owned
 * by the effective user. Writing builds the whole text before touching the disk, so a value that
 * AppendIniLine rejects leaves any old file in place. Reading opens without following links, caps
 * the size, and parses only once the full text is in memory.
 */
#include "client/app/ClientHandoff.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "code/IniText.h"
#include "code/Tools.h"

namespace kelvara {

namespace {

// Must match the "[Settings]" header that WriteJobHandoffFile writes.
constexpr char kSection[] = "Settings";
// A hand-off names one job file and one account; anything larger is not one.
constexpr off_t kMaxHandoffSize = 64 * 1024;

// Compared with the effective uid, the identity under which open creates the file.
bool IsOwnRegularFile(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

// Loops because write may take fewer bytes than asked; EINTR retries, and a zero return counts as
// failure so the loop cannot spin forever.
bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string JobHandoffFile() {
  std::string user = GetLoggedOnUserName();
  if (user.empty()) user = "user";
  try {
    return PrivateTempFolder() + "~kvbdata." + user;
  } catch (const std::exception&) {
    return std::string();
  }
}

bool WriteJobHandoffFile(const std::string& path, const TJobHandoff& handoff) {
  if (path.empty()) return false;
  std::string text = "[Settings]\r\n";
  if (!AppendIniLine(text, "Jobfile", handoff.Jobfile) ||
      !AppendIniLine(text, "Username", handoff.Username) ||
      !AppendIniLine(text, "Shutdown", IniBool(handoff.Shutdown)))
    return false;

  struct stat st;
  // lstat, not stat, so a link at the name is seen as a link and refused. The old file must go
  // because O_EXCL fails on any existing name.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!IsOwnRegularFile(st)) return false;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return false;
  } else if (errno != ENOENT) {
    return false;
  }
  // O_EXCL with O_NOFOLLOW: whatever appeared at the name since the check makes this fail.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, text);
  // A failing close also fails the write, since the data may not have reached the file.
  if (::close(fd) != 0) ok = false;
  if (!ok) ::unlink(path.c_str());
  return ok;
}

bool ReadJobHandoffFile(const std::string& path, TJobHandoff& handoff) {
  if (path.empty()) return false;
  // O_NONBLOCK keeps a FIFO placed at the name from blocking the open; fstat then rejects it as
  // not regular.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  std::string text;
  bool ok = ::fstat(fd, &st) == 0 && IsOwnRegularFile(st) && st.st_size <= kMaxHandoffSize;
  while (ok) {
    char buffer[4096];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // The total is checked again because the file may grow after fstat: 63 KiB read plus a 4 KiB
    // chunk exceeds 64 KiB and fails. A read of 0 ends the loop with ok unchanged.
    if (n < 0 || text.size() + static_cast<size_t>(n) > static_cast<size_t>(kMaxHandoffSize)) ok = false;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!ok) return false;
  handoff.Jobfile = ReadIniValue(text, kSection, "Jobfile");
  handoff.Username = ReadIniValue(text, kSection, "Username");
  handoff.Shutdown = ReadIniBool(text, kSection, "Shutdown", false);
  return true;
}

void DeleteJobHandoffFile(const std::string& path) {
  if (path.empty()) return;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && IsOwnRegularFile(st)) ::unlink(path.c_str());
}

}  // namespace kelvara
