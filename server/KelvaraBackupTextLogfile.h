// The server's text log component: lines are collected in memory and written to the open file
// in batches of 20, each followed by CR LF, and the rest when the file is closed. Owns the open
// file. Used from one thread only (the service's main thread).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kelvara {

class TKelvaraBackupTextLogfile {
 public:
  static constexpr size_t kBufferedLines = 20;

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
  // Writes the buffered lines first when 20 are waiting, then buffers the text.
  void AddLine(const std::string& text);
  // Writes every buffered line with CR LF; the buffer is emptied once they are written.
  // Throws std::system_error when the write fails (the lines stay buffered).
  void Flush();
  // Flushes and closes the file when one is open.
  void Close();

  size_t BufferedLineCount() const { return lines_.size(); }

 private:
  std::filesystem::path filename_;
  std::vector<std::string> lines_;
  int fd_ = -1;
};

}  // namespace kelvara
