// The server's text log component: each line goes to the open file as it comes, followed by
// CR LF, so a server that is killed keeps every line up to its last moment. Lines that the
// file refuses (a full or failing disk) wait in memory and go out before the next one, into
// whichever file is open then. Owns
// the open file. Used from one thread only (the service's main thread).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kelvara {

class TKelvaraBackupTextLogfile {
 public:
  // The most lines that wait for a file that refuses them; beyond it the oldest is dropped.
  static constexpr size_t kMaxWaitingLines = 1000;

  TKelvaraBackupTextLogfile() = default;
  ~TKelvaraBackupTextLogfile();  // closes the file; errors of that last write are dropped
  TKelvaraBackupTextLogfile(const TKelvaraBackupTextLogfile&) = delete;
  TKelvaraBackupTextLogfile& operator=(const TKelvaraBackupTextLogfile&) = delete;

  const std::filesystem::path& Filename() const { return filename_; }
  void SetFilename(const std::filesystem::path& name) { filename_ = name; }
  bool IsOpen() const { return fd_ >= 0; }

  // Opens Filename: with `append` an existing file keeps its lines and new ones go to its end;
  // otherwise the file is created or cut to zero length. A file must not be open already.
  // Throws std::system_error when the file cannot be opened.
  void Open(bool append);
  // Writes the text as one line with CR LF, after any lines still waiting: line breaks inside
  // it (a database's message of several lines) become blanks, so that every line of the file
  // begins with its time. Throws std::system_error when the write fails; the lines not written
  // then wait for the next call.
  void AddLine(const std::string& text);
  // Writes the waiting lines with CR LF; the same failure as AddLine.
  void Flush();
  // Flushes and closes the file when one is open. When the flush fails the file is closed even
  // so and the failure raised; the lines not written wait for the next file opened.
  void Close();

  size_t WaitingLineCount() const { return lines_.size(); }

 private:
  std::filesystem::path filename_;
  std::vector<std::string> lines_;
  int fd_ = -1;
};

}  // namespace kelvara
