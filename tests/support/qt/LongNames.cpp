/*
 * Builds long strings (titles, folder paths, accented file names) and a temporary folder reached
 * through a descriptor path. The constructor opens the folder, moves that descriptor to the first
 * free number at or above a fixed start, and keeps it open until the destructor closes it.
 */
#include "support/qt/LongNames.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

namespace kelvara::test {

std::string LongTitle(size_t Bytes, const std::string& Last) {
  std::string title;
  while (title.size() < Bytes) title += "Quarterly reports of the accounting department ";
  // The loop has already made the title at least Bytes long, so this only shortens it. Last must
  // not be longer than Bytes.
  title.resize(Bytes - Last.size());
  // A cut right after a word would leave a trailing blank. Only when nothing follows is that blank
  // turned into a letter.
  if (Last.empty() && title.back() == ' ') title.back() = 's';
  return title + Last;
}

std::string LongFolder(const std::string& Base) {
  std::string path = Base;
  while (path.size() < 400 - 50) path += "/Documents of the accounting department";
  path += "/";
  // The loop stops once the path reaches 350. A segment is 39 characters, so with a shorter Base
  // the path is at most 388, plus the slash 389. The last folder therefore gets at least 11 "q"s,
  // making exactly 400.
  path += std::string(400 - path.size(), 'q');
  return path;
}

std::string LongAccentedName() {
  std::string name = "Quartalsübersicht für Zürich, Genève und Malmö – ";
  while (name.size() + 2 <= 255 - 4) name += "é";
  while (name.size() < 255 - 4) name += "x";
  // Each "é" is two bytes, so the first loop stops at 250 or 251 bytes. The "x" loop adds at most
  // one byte, and ".ods" brings the total to 255.
  return name + ".ods";
}

TSameNameFolder::TSameNameFolder() {
  const int opened = ::open(dir_.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  EXPECT_GE(opened, 0) << dir_.path() << ": " << strerror(errno);
  // A descriptor far above what a test opens, free in every run.
  int wanted = 977;
  while (opened >= 0 && ::fcntl(wanted, F_GETFD) != -1) ++wanted;
  // dup3 puts the folder at the chosen free number. The temporary descriptor is no longer needed
  // after that.
  fd_ = opened >= 0 ? ::dup3(opened, wanted, O_CLOEXEC) : -1;
  if (opened >= 0) ::close(opened);
  // When opening or duplicating fails, the folder's real path is used instead.
  path_ = fd_ >= 0 ? "/proc/self/fd/" + std::to_string(fd_) : dir_.path().string();
}

TSameNameFolder::~TSameNameFolder() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace kelvara::test
