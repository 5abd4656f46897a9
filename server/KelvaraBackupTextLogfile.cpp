#include "server/KelvaraBackupTextLogfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <system_error>

#include "code/KelvaraErrors.h"
#include "code/Tools.h"

namespace kelvara {

TKelvaraBackupTextLogfile::~TKelvaraBackupTextLogfile() {
  try {
    Close();
  } catch (...) {
    // A destructor cannot report it; the lines that could not be written are lost.
  }
  if (fd_ >= 0) ::close(fd_);
}

void TKelvaraBackupTextLogfile::Open(bool append) {
  KELVARA_ASSERT(fd_ < 0);
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  int fd = ::open(filename_.c_str(), flags, 0644);
  if (fd < 0)
    throw std::system_error(errno, std::generic_category(), "Cannot open " + filename_.string());
  fd_ = fd;
}

void TKelvaraBackupTextLogfile::AddLine(const std::string& text) {
  if (lines_.size() >= kMaxWaitingLines) lines_.erase(lines_.begin());
  lines_.push_back(OneLineText(text));
  Flush();
}

void TKelvaraBackupTextLogfile::Flush() {
  if (lines_.empty()) return;
  KELVARA_ASSERT(fd_ >= 0);
  std::string data;
  for (const std::string& line : lines_) {
    data += line;
    data += "\r\n";
  }
  // Usually one line, in one write to the end of the file (it is open for appending).
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Lines that went out whole do not wait again.
      size_t written = data.size() - left;
      size_t done = 0;
      while (done < lines_.size() && written >= lines_[done].size() + 2) {
        written -= lines_[done].size() + 2;
        ++done;
      }
      lines_.erase(lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(done));
      throw std::system_error(errno, std::generic_category(),
                              "Cannot write " + filename_.string());
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  lines_.clear();
}

void TKelvaraBackupTextLogfile::Close() {
  if (fd_ < 0) return;
  int fd = fd_;
  try {
    Flush();
  } catch (...) {
    // The lines wait for the next file opened (a new month's, or this one again).
    fd_ = -1;
    ::close(fd);
    throw;
  }
  fd_ = -1;
  if (::close(fd) != 0)
    throw std::system_error(errno, std::generic_category(), "Cannot close " + filename_.string());
}

}  // namespace kelvara
