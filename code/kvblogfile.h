// The HTML activity log of a backup job: one page that grows by one job table per run (append
// mode) or is written anew per run, each run with a collapsible table of the files handled.
// TKelvaraBackupHTMLLogfile owns the log stream and the temporary file that collects a run's
// rows until its summary is written. One object belongs to one thread at a time.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "code/DateUtils.h"

namespace kelvara {

class THugeFileStream;

// The line that separates the runs from the page end; appending continues at it.
extern const char* const kHTMLLogEndMarker;  // "<!-- EOF -->"

// The page start and page end that the backup client and the client service both use.
// `lastModified` is the text inside "(last modified ...)".
std::vector<std::string> DefaultHTMLLogPageStart();
std::vector<std::string> DefaultHTMLLogPageEnd(const std::string& lastModified);

// The minute a log's name carries in new-file mode: "_YYYYMMDD_HHMM" of `time`.
std::string NewFileLogStamp(TDateTime time);

// Takes the first free name for a run's log in new-file mode: `preferred` itself or, when a log
// of that name exists (another run in the same minute), the same name with "_2", "_3", ...
// before its extension. The name is taken by creating the file empty, so two runs never write
// one file, whichever programs run them. Throws std::system_error when no file can be made.
std::filesystem::path TakeFreeLogFileName(const std::filesystem::path& preferred);

// Which rows a run's summary lists: none, all of them, or only the highlighted ones (the
// entries a run left out or stored other than listed, which a failed run still names while
// the rows of files it sent into an archive it never completed would mislead).
enum class TLogFileTable { None, All, Highlighted };

class TKelvaraBackupHTMLLogfile {
 public:
  TKelvaraBackupHTMLLogfile();
  ~TKelvaraBackupHTMLLogfile();
  TKelvaraBackupHTMLLogfile(const TKelvaraBackupHTMLLogfile&) = delete;
  TKelvaraBackupHTMLLogfile& operator=(const TKelvaraBackupHTMLLogfile&) = delete;

  const std::vector<std::string>& HTMLPageStart() const { return pageStart_; }
  void SetHTMLPageStart(const std::vector<std::string>& lines) { pageStart_ = lines; }
  const std::vector<std::string>& HTMLPageEnd() const { return pageEnd_; }
  void SetHTMLPageEnd(const std::vector<std::string>& lines) { pageEnd_ = lines; }

  // UTF-8 path of the log file.
  std::string Filename;

  // In append mode an existing page with its end marker is continued; otherwise the file is
  // created or emptied and the page start written. Opening twice is an assertion failure.
  void Open(bool append);
  bool IsOpen() const;
  // Opens the page of a run that ended without closing it (its program was killed), for that
  // run's summary and the page's end. The page goes on at its end marker. Without one, a page
  // that runs are appended to goes on at its end, so the runs before are kept, and a page of
  // its own (new-file mode) is started anew.
  void Resume(bool append);
  // Starts a run's rows in a new temporary file; one still open is an assertion failure.
  void BeginJob();
  // One row; a negative size and a date of 0 or below leave their cells empty.
  void AddFile(const std::string& name, const std::string& remark, bool highlighted,
               TDateTime date, int64_t size);
  // A highlighted row for an entry the run left out, with the size and date the entry has on
  // disk now (a link's own), cells left empty where it cannot be looked at.
  void AddLeftOutFile(const std::string& name, const std::string& remark);
  // Writes `date` into the page end's "(last modified ...)": the page says when it was last
  // written. Called before a run's page is opened.
  void StampLastModified(const std::string& date);
  // The job table and, when asked for and rows exist, the collapsible file table. `color` is
  // a system colour value: red in the low byte, then green, then blue.
  void WriteJobSummary(const std::string& jobName, const std::string& status, bool withFileTable,
                       uint32_t color);
  void WriteJobSummary(const std::string& jobName, const std::string& status, TLogFileTable table,
                       uint32_t color);
  void AddLine(const std::string& line);
  void Flush();
  // Removes the row file and completes the page (end marker and page end).
  void Close();

 private:
  bool SeekAppendPosition();
  void WriteDirect(const std::string& line);
  void DeleteTempFile();
  // Copies rows of the row file into the log, line by line.
  void CopyRows(int64_t offset, int64_t length);

  std::vector<std::string> pageStart_;
  std::vector<std::string> pageEnd_;
  bool toggle_ = false;
  int32_t rowCount_ = 0;
  // Where each highlighted row of the run lies in the row file: offset and length.
  std::vector<std::pair<int64_t, int64_t>> highlighted_;
  std::vector<std::string> buffer_;
  std::unique_ptr<THugeFileStream> tempFile_;
  std::unique_ptr<THugeFileStream> logFile_;
};

}  // namespace kelvara
