/*
 * Writes an HTML activity log page made of a page start, one summary table per job and a page end
 * that follows an end marker. Open or Resume either starts a new page (truncating the file and
 * queueing the page start) or continues at the last end marker in the file's tail, so that later
 * output overwrites the old marker and page end. Between BeginJob and WriteJobSummary, AddFile
 * writes file rows into an unlinked temporary file, and the summary copies all of those rows or
 * only the highlighted ones into the log. Lines pass through a small buffer before reaching the
 * log. Close writes the marker and the page end, then truncates the rest of the file.
 */
#include "code/kvblogfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "code/DateTexts.h"
#include "code/HugeFilestream.h"
#include "code/KelvaraErrors.h"
#include "code/Tools.h"

namespace kelvara {

// Close writes this marker just before the page end, and SeekAppendPosition looks for it to find
// where a continued run starts writing.
const char* const kHTMLLogEndMarker = "<!-- EOF -->";

namespace {

// AddLine flushes before adding a line once this many are held, so the buffer never holds more
// than 20 lines.
constexpr size_t kMaxBufferedLines = 20;
// Only this many bytes at the end of the file are searched, so the marker is found only when the
// page end written after it is shorter than 4096 bytes.
constexpr int64_t kMarkerSearchSize = 4096;
// The product's web site, as the client's About box links it.
constexpr char kProductWebSite[] = "https://www.kelvarabackup.example/";

std::string DateTimeText(TDateTime value) {
  return FormatShortDate(value) + " " + FormatLongTime(value);
}

// Each of the 16 random bytes becomes a letter from a to z. The resulting id ties a summary's show
// and hide links to its file table.
std::string RandomId() {
  unsigned char bytes[16];
  GetRandomBytes(bytes, sizeof bytes);
  std::string id;
  for (unsigned char b : bytes) id.push_back(static_cast<char>('a' + b % 26));
  return id;
}

// The red part is taken from the low byte: 0x00FF8040 gives "#4080FF". The buffer holds exactly
// the "#", six digits and the terminator.
std::string ColorText(uint32_t color) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02X%02X%02X", color & 0xFF, (color >> 8) & 0xFF,
                (color >> 16) & 0xFF);
  return buf;
}

}  // namespace

// The toggle script flips the display of each element whose id it is given. toggleAll flips every
// link whose id starts with hide_ or show_ and every table whose id starts with table_.
std::vector<std::string> DefaultHTMLLogPageStart() {
  return {
      "<!-- saved from url=(0013)about:internet -->",
      "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
      "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">",
      "<html xmlns=\"http://www.w3.org/1999/xhtml\">",
      "<head>",
      "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\" />",
      "<title>KelvaraBackup Activity Log</title>",
      "<script type=\"text/javascript\">",
      "function toggle() {",
      "  for (var i = 0; i < arguments.length; i++) {",
      "    var e = document.getElementById(arguments[i]);",
      "    if (e) e.style.display = (e.style.display == 'none') ? '' : 'none';",
      "  }",
      "}",
      "function toggleAll() {",
      "  var links = document.getElementsByTagName('a');",
      "  for (var i = 0; i < links.length; i++) {",
      "    var id = links[i].id;",
      "    if (id.indexOf('hide_') == 0 || id.indexOf('show_') == 0)",
      "      links[i].style.display = (links[i].style.display == 'none') ? '' : 'none';",
      "  }",
      "  var tables = document.getElementsByTagName('table');",
      "  for (var j = 0; j < tables.length; j++) {",
      "    if (tables[j].id.indexOf('table_') == 0)",
      "      tables[j].style.display = (tables[j].style.display == 'none') ? '' : 'none';",
      "  }",
      "}",
      "</script>",
      "<style type=\"text/css\">",
      "body, table { font-family: \"Courier New\",Courier,Serif; font-size: 9pt; "
      "color: #000000; background-color: #FFFFFF; }",
      "table { border-collapse: collapse; border: 1px solid #000000; }",
      "td { white-space: nowrap; }",
      ".cellbg1 { background: #F0F0F0; }",
      ".cellbg2 { background: #FFFFFF; }",
      ".cellhilite { background: #FFF0F0; }",
      "a { text-decoration: none; }",
      ".style1 { color: #00CC66; }",
      "</style>",
      "</head>",
      "<body>",
      "<h2>KelvaraBackup Activity Log</h2>",
      "<p><a id=\"hide_all\" href=\"javascript:toggleAll()\">[-] Collapse All</a>"
      "<a id=\"show_all\" href=\"javascript:toggleAll()\" style=\"display:none\">"
      "[+] Expand All</a></p>",
  };
}

// StampLastModified later replaces the escaped text inside the parentheses.
std::vector<std::string> DefaultHTMLLogPageEnd(const std::string& lastModified) {
  return {
      "<hr style=\"margin-top:50px\" />",
      "<p align=\"right\" style=\"font-family: Arial, Helvetica, sans-serif; font-size: 8pt\">"
      "Logfile created by <a href=\"" + std::string(kProductWebSite) + "\">KelvaraBackup</a>"
      " (last modified " + HTMLEscape(lastModified) + ")</p>",
      "</body>",
      "</html>",
  };
}

// Each field is zero-padded, giving the form "_yyyymmdd_hhnn"; for example, month 3 is written as
// "03".
std::string NewFileLogStamp(TDateTime time) {
  const DateTimeParts p = DecodeDateTime(time);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "_%.4d%.2d%.2d_%.2d%.2d", p.year, p.month, p.day, p.hour,
                p.minute);
  return stamp;
}

std::filesystem::path TakeFreeLogFileName(const std::filesystem::path& preferred) {
  constexpr int kMostRunsInAMinute = 1000;
  const std::filesystem::path folder = preferred.parent_path();
  const std::string stem = preferred.stem().string();
  const std::string extension = preferred.extension().string();
  for (int n = 1; n <= kMostRunsInAMinute; ++n) {
    const std::filesystem::path name =
        n == 1 ? preferred : folder / (stem + "_" + std::to_string(n) + extension);
    // O_EXCL makes the test and the taking one step.
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0) {
      ::close(fd);
      return name;
    }
    // Any error other than an existing name, such as a missing folder, ends the search at once
    // instead of trying further names.
    if (errno != EEXIST) throw std::system_error(errno, std::generic_category(), name.string());
  }
  throw std::system_error(EEXIST, std::generic_category(),
                          preferred.string() + ": no free name for another log");
}

TKelvaraBackupHTMLLogfile::TKelvaraBackupHTMLLogfile() = default;

TKelvaraBackupHTMLLogfile::~TKelvaraBackupHTMLLogfile() {
  try {
    Close();
  } catch (...) {
    // A destructor cannot report; callers that care about a failed close call Close.
  }
}

bool TKelvaraBackupHTMLLogfile::IsOpen() const { return logFile_ && logFile_->IsOpen(); }

// On success, the stream stays positioned at the marker and becomes the log, so every later write
// overwrites the marker and the old page end. On failure, the stream is closed and logFile_ is
// left untouched.
bool TKelvaraBackupHTMLLogfile::SeekAppendPosition() {
  auto stream = std::make_unique<THugeFileStream>(Filename);
  stream->Open(false);
  int64_t size = stream->GetSize();
  int64_t start = size > kMarkerSearchSize ? size - kMarkerSearchSize : 0;
  // The tail is at most 4096 bytes long; it starts at offset 0 for smaller files.
  std::string tail(static_cast<size_t>(size - start), '\0');
  stream->Seek(TSeekOrigin::soBeginning, start);
  size_t got = stream->Read(tail.data(), tail.size());
  // A short read shrinks the tail, so the search never sees the zero padding.
  tail.resize(got);
  // The last marker: every client text in the page is escaped, so only the page's own marker
  // can match, and the last one is the one before the page end in any case.
  size_t at = tail.rfind(kHTMLLogEndMarker);
  if (at == std::string::npos) {
    stream->Close();
    return false;
  }
  stream->Seek(TSeekOrigin::soBeginning, start + static_cast<int64_t>(at));
  logFile_ = std::move(stream);
  return true;
}

// Appending happens only when the file exists and its marker is found. Otherwise the file is
// truncated and the page start is queued through the buffer.
void TKelvaraBackupHTMLLogfile::Open(bool append) {
  KELVARA_ASSERT(!IsOpen());
  buffer_.clear();
  if (append && std::filesystem::exists(std::filesystem::path(Filename)) && SeekAppendPosition())
    return;
  logFile_ = std::make_unique<THugeFileStream>(Filename);
  logFile_->Open(true);
  logFile_->Truncate();
  for (const std::string& line : pageStart_) AddLine(line);
}

// Unlike Open, an existing file is always continued at its marker when one is found, whatever
// append says. Without a marker, append continues at the very end of the file, for example after a
// run that was cut off. Any other case starts a new page.
void TKelvaraBackupHTMLLogfile::Resume(bool append) {
  KELVARA_ASSERT(!IsOpen());
  buffer_.clear();
  std::error_code ec;
  // An error while checking counts as an absent file and leads to a new page.
  if (std::filesystem::exists(std::filesystem::path(Filename), ec)) {
    if (SeekAppendPosition()) return;
    if (append) {
      logFile_ = std::make_unique<THugeFileStream>(Filename);
      logFile_->Open(false);
      const int64_t size = logFile_->GetSize();
      char last = '\n';
      if (size > 0) {
        logFile_->Seek(TSeekOrigin::soBeginning, size - 1);
        // A failed read counts as a file that ends with a line feed, so no empty line is added.
        if (logFile_->Read(&last, 1) != 1) last = '\n';
      }
      logFile_->Seek(TSeekOrigin::soEnd, 0);
      // The cut run's last line may be unfinished; the summary starts on a line of its own.
      if (last != '\n') WriteDirect("");
      return;
    }
  }
  Open(false);
}

// DeleteTempFile must have ended the previous job, because only one row file exists at a time.
void TKelvaraBackupHTMLLogfile::BeginJob() {
  KELVARA_ASSERT(!tempFile_);
  rowCount_ = 0;
  highlighted_.clear();
  tempFile_ = std::make_unique<THugeFileStream>(GetTempFileNameA());
  tempFile_->Open(true);
  // The rows live only in the open file: a program killed during the run leaves none behind.
  std::error_code ec;
  // On POSIX the unlinked file stays readable and writable through the open stream until it is
  // closed.
  std::filesystem::remove(tempFile_->FileName(), ec);
}

// lstat describes a symbolic link itself, not its target. A missing file keeps date 0 and size -1,
// which AddFile writes as empty cells.
void TKelvaraBackupHTMLLogfile::AddLeftOutFile(const std::string& name, const std::string& remark) {
  struct stat st {};
  TDateTime date = 0;
  int64_t size = -1;
  if (::lstat(name.c_str(), &st) == 0) {
    date = UnixToDateTime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    size = st.st_size;
  }
  AddFile(name, remark, true, date, size);
}

// Only the first page end line that contains the text is changed. If that line has no closing
// parenthesis, the rest of the line is dropped.
void TKelvaraBackupHTMLLogfile::StampLastModified(const std::string& date) {
  for (std::string& line : pageEnd_) {
    const size_t at = line.find("(last modified");
    if (at == std::string::npos) continue;
    const size_t close = line.find(')', at);
    const std::string after = close == std::string::npos ? std::string() : line.substr(close + 1);
    line = line.substr(0, at) + "(last modified " + HTMLEscape(date) + ")" + after;
    return;
  }
}

void TKelvaraBackupHTMLLogfile::AddFile(const std::string& name, const std::string& remark,
                                        bool highlighted, TDateTime date, int64_t size) {
  KELVARA_ASSERT(tempFile_);
  std::string rowClass;
  if (highlighted)
    rowClass = "cellhilite";
  else
    rowClass = toggle_ ? "cellbg1" : "cellbg2";
  // The shading flips on every row, including highlighted ones.
  toggle_ = !toggle_;
  std::string rows;
  rows += "  <tr class=\"" + rowClass + "\">\r\n";
  rows += "    <td>" + HTMLEscape(name) + "</td>\r\n";
  if (size < 0)
    rows += "    <td>&nbsp;</td>\r\n";
  else
    rows += "    <td>" + FormatByteSizeLong(size) + "</td>\r\n";
  if (date > 0)
    rows += "    <td>" + DateTimeText(date) + "</td>\r\n";
  else
    rows += "    <td>&nbsp;</td>\r\n";
  rows += "    <td>" + HTMLEscape(remark) + "</td>\r\n";
  rows += "  </tr>\r\n";
  if (highlighted)
    highlighted_.emplace_back(tempFile_->Position(), static_cast<int64_t>(rows.size()));
  tempFile_->Write(rows.data(), rows.size());
  ++rowCount_;
}

void TKelvaraBackupHTMLLogfile::WriteJobSummary(const std::string& jobName,
                                                const std::string& status, bool withFileTable,
                                                uint32_t color) {
  // true maps to All and false maps to None.
  WriteJobSummary(jobName, status, withFileTable ? TLogFileTable::All : TLogFileTable::None, color);
}

void TKelvaraBackupHTMLLogfile::WriteJobSummary(const std::string& jobName,
                                                const std::string& status, TLogFileTable table,
                                                uint32_t color) {
  KELVARA_ASSERT(IsOpen());
  const std::string colorText = ColorText(color);
  const std::string id = RandomId();
  // A Highlighted summary with no highlighted rows, or an All summary with no rows, gets neither a
  // file table nor toggle links.
  const bool fileTable = tempFile_ && ((table == TLogFileTable::All && rowCount_ > 0) ||
                                       (table == TLogFileTable::Highlighted && !highlighted_.empty()));
  AddLine("<table width=\"100%\" border=\"1\" cellpadding=\"4\" cellspacing=\"0\" bgcolor=\"" +
          colorText + "\" bordercolor=\"#000000\">");
  AddLine("  <tr>");
  if (fileTable) {
    const std::string call =
        "javascript:toggle('show_" + id + "','hide_" + id + "','table_" + id + "')";
    AddLine("    <td nowrap=\"nowrap\" valign=\"top\">");
    AddLine("<a id=\"show_" + id + "\" href=\"" + call + "\" style=\"display:none\">[+]</a>");
    AddLine("<a id=\"hide_" + id + "\" href=\"" + call + "\">[-]</a>");
    AddLine("\t</td>");
  }
  // The time shown is when the summary is written, not when the job started.
  AddLine("    <td nowrap=\"nowrap\" valign=\"top\">" + DateTimeText(NowDateTime()) + "</td>");
  AddLine("    <td nowrap=\"nowrap\" valign=\"top\">" + HTMLEscape(jobName) + "</td>");
  AddLine("    <td width=\"100%\" align=\"right\" nowrap=\"nowrap\">Status: " +
          HTMLEscape(status) + "</td>");
  AddLine("  </tr>");
  AddLine("</table>");
  if (fileTable) {
    AddLine("  <table id=\"table_" + id +
            "\" width=\"100%\" border=\"1\" cellpadding=\"4\" cellspacing=\"0\" "
            "bordercolor=\"#000000\">");
    AddLine("    <tr style=\"background:#CCCCCC\">");
    AddLine("        <td width=\"141\">Filename</td>");
    AddLine("        <td width=\"179\">Size</td>");
    AddLine("        <td width=\"160\">Last Modified </td>");
    AddLine("        <td width=\"160\">Status</td>");
    AddLine("      </tr>");
    if (table == TLogFileTable::All) {
      CopyRows(0, -1);
    } else {
      for (const auto& [offset, length] : highlighted_) CopyRows(offset, length);
    }
    // Moves back to the end so that rows added later follow the existing ones.
    tempFile_->Seek(TSeekOrigin::soEnd, 0);
    AddLine("</table>");
  }
  AddLine("<br />");
}

// Splits the copied bytes at each LF and drops a CR just before it, since AddLine adds CR LF
// again. pending carries a partial line across chunks, and a final piece without an LF is still
// added as a line.
void TKelvaraBackupHTMLLogfile::CopyRows(int64_t offset, int64_t length) {
  // Rows are copied without a line-length limit: long paths make rows of any length. A
  // negative length copies to the end of the row file.
  tempFile_->Seek(TSeekOrigin::soBeginning, offset);
  std::string pending;
  char chunk[8192];
  // With a negative length the loop stops only when Read returns 0.
  for (int64_t left = length; length < 0 || left > 0;) {
    const size_t want = length < 0 ? sizeof chunk : static_cast<size_t>(std::min<int64_t>(left, sizeof chunk));
    const size_t n = tempFile_->Read(chunk, want);
    if (n == 0) break;
    left -= static_cast<int64_t>(n);
    pending.append(chunk, n);
    size_t start = 0;
    for (size_t lf; (lf = pending.find('\n', start)) != std::string::npos; start = lf + 1) {
      size_t end = lf;
      if (end > start && pending[end - 1] == '\r') --end;
      AddLine(pending.substr(start, end - start));
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) AddLine(pending);
}

// Bypasses the buffer, so any buffered lines must be flushed first or they would land after this
// line.
void TKelvaraBackupHTMLLogfile::WriteDirect(const std::string& line) {
  std::string text = line + "\r\n";
  logFile_->Write(text.data(), text.size());
}

void TKelvaraBackupHTMLLogfile::AddLine(const std::string& line) {
  // The flush comes before the push, so the new line always stays buffered.
  if (buffer_.size() >= kMaxBufferedLines) Flush();
  buffer_.push_back(line);
}

void TKelvaraBackupHTMLLogfile::Flush() {
  if (buffer_.empty()) return;
  KELVARA_ASSERT(IsOpen());
  std::string text;
  for (const std::string& line : buffer_) text += line + "\r\n";
  logFile_->Write(text.data(), text.size());
  buffer_.clear();
}

// Resetting the stream closes the file before its name is removed.
void TKelvaraBackupHTMLLogfile::DeleteTempFile() {
  if (!tempFile_) return;
  std::filesystem::path name = tempFile_->FileName();
  tempFile_.reset();
  std::error_code ec;
  std::filesystem::remove(name, ec);  // a stray temporary file harms nothing
}

// The temporary file is removed even when the log is not open. In that case, any queued lines are
// dropped.
void TKelvaraBackupHTMLLogfile::Close() {
  DeleteTempFile();
  if (!IsOpen()) {
    buffer_.clear();
    return;
  }
  Flush();
  WriteDirect(kHTMLLogEndMarker);
  for (const std::string& line : pageEnd_) WriteDirect(line);
  // A run continued at the marker of a page whose old end was longer must not keep its tail.
  logFile_->Truncate();
  logFile_->Close();
  logFile_.reset();
}

}  // namespace kelvara
