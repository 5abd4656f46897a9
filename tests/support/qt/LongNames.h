// The long names the screen tests show every window with: the longest title a job can have
// (236 bytes of words), a folder of 400 characters and a file name of 255 bytes with accented
// letters, and a folder named the same in every run, so that what a window shows of a path, and
// where it cuts it, does not depend on the name of the test's temporary folder.
#pragma once

#include <cstddef>
#include <string>

#include "support/TestSupport.h"

namespace kelvara::test {

// Bytes long (the longest job title by default) and ending in Last: words, no blank at the end.
std::string LongTitle(size_t Bytes = 236, const std::string& Last = std::string());

// A path of exactly 400 characters below Base: folders of words, then one of "q"s.
std::string LongFolder(const std::string& Base);

// A file name of exactly 255 bytes: words with accented letters, a long run of "é" and "x"
// without a blank, and ".ods".
std::string LongAccentedName();

// A temporary folder named "/proc/self/fd/<n>" (the same n in every run, unless that descriptor
// is taken): the process keeps the folder open at that descriptor while the object lives, and
// the path names the folder through it for this process and every thread of it.
class TSameNameFolder {
 public:
  TSameNameFolder();
  ~TSameNameFolder();
  TSameNameFolder(const TSameNameFolder&) = delete;
  TSameNameFolder& operator=(const TSameNameFolder&) = delete;

  const std::string& Path() const { return path_; }

 private:
  TempDir dir_;
  int fd_ = -1;
  std::string path_;
};

}  // namespace kelvara::test
