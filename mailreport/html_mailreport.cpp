// The mail report library: the seven exported procedures that write the status report's HTML
// fragments, and the report text table, English built in and replaced by the embedded German
// translation when the locale asks for German. The table is filled once when the library loads
// and only read afterwards, so the procedures may run on several sinks in parallel.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "code/DateTexts.h"
#include "code/DateUtils.h"
#include "code/Tools.h"
#include "controls/localization/FormLocalizer.h"
#include "controls/localization/HugeResourceStream.h"
#include "mailreport/MailReportApi.h"

// Gives each exported procedure C linkage and default visibility, so the program finds it under
// its plain name, as the function pointer types of the interface expect.
#define KVB_EXPORT extern "C" __attribute__((visibility("default")))

// The German localization document, embedded at build time.
extern const unsigned char kLocalizeDEData[];
extern const size_t kLocalizeDESize;

namespace kelvara {
namespace {

// Size of the report text table: the initializer in LoadReportLanguage lists exactly this many
// entries, and every index passed to ReportTexts below lies between 0 and 43.
constexpr size_t kReportTextCount = 44;
using TReportTexts = std::array<std::string, kReportTextCount>;

// Wording and date language are kept in one value so that they switch together: a German table is
// never paired with English dates.
struct TReportLanguage {
  TReportTexts texts;
  TDateLanguage dates = TDateLanguage::English;
};

// German when the message locale names German ("de", "de_DE.UTF-8", ...).
bool LocaleIsGerman() {
  // The variables are checked in the order the C library gives them priority for messages, and the
  // first one that is set and not empty decides alone, so LC_ALL=C together with LANG=de_DE gives
  // English.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    // Only the first two characters count: "de", "de_AT" and "de_DE.UTF-8" all match, while a set
    // value such as "C" or "en_US" ends the search with false.
    if (value && *value) return std::strncmp(value, "de", 2) == 0;
  }
  // No variable is set, or all of them are empty: English.
  return false;
}

TReportLanguage LoadReportLanguage() {
  TReportLanguage language;
  // The table is indexed by position, and the procedures below refer to entries only by number, so
  // inserting or removing an entry shifts the meaning of every later index.
  language.texts = {
      "Deduplication",
      "Normal",
      "\t <tr><td colspan=\"2\" bgcolor=\"#2F9100\" class=\"successheader\">",
      "\t <tr><td nowrap width=\"118\" bgcolor=\"#EEEEEE\">Backup Status</td><td>Success</td></tr>",
      "\t <tr><td nowrap width=\"118\" bgcolor=\"#EEEEEE\">Backup Type</td><td>",
      "\t <tr><td nowrap width=\"118\" bgcolor=\"#EEEEEE\">Backup Created</td><td>",
      "\t <tr><td nowrap width=\"118\" bgcolor=\"#EEEEEE\">Backup Duration</td><td>",
      "\t <tr><td nowrap width=\"118\" bgcolor=\"#EEEEEE\">Username</td><td>",
      "\t <tr><td nowrap width=\"118\" bgcolor=\"#EEEEEE\">Client PC</td><td>",
      "\t <tr><td nowrap width=\"118\" bgcolor=\"#EEEEEE\">Archive Size</td><td>",
      "\t <tr><td nowrap width=\"118\" bgcolor=\"#EEEEEE\">Total # of Files</td><td>",
      "\t <tr><td nowrap width=\"118\" bgcolor=\"#EEEEEE\">Transmitted Files</td><td>",
      " Files</td></tr>",
      "\t \t<tr><td colspan=\"4\" bgcolor=\"#FFCC00\" class=\"successheader\">",
      "\t \t<tr><td nowrap width=\"118\" bgcolor=\"#EEEEEE\">Backup Status</td><td colspan=\"3\">Partial Success</td></tr>",
      "\t \t<tr><td nowrap width=\"118\" bgcolor=\"#EEEEEE\">Backup Created</td><td colspan=\"3\">",
      "\t \t<tr><td nowrap width=\"118\" bgcolor=\"#EEEEEE\">Backup Duration</td><td colspan=\"3\">",
      "\t \t<tr><td nowrap width=\"118\" bgcolor=\"#EEEEEE\">Username</td><td colspan=\"3\">",
      "\t \t<tr><td nowrap width=\"118\" bgcolor=\"#EEEEEE\">Client PC</td><td colspan=\"3\">",
      "\t \t<tr><td nowrap width=\"118\" bgcolor=\"#EEEEEE\">Archive Size</td><td colspan=\"3\">",
      "\t \t<tr><td nowrap width=\"118\" bgcolor=\"#EEEEEE\">Total # of Files</td><td colspan=\"3\">",
      "\t \t<tr><td nowrap width=\"118\" bgcolor=\"#EEEEEE\">Transmitted Files</td><td colspan=\"3\">",
      "\t \t<tr><td nowrap width=\"118\" bgcolor=\"#EEEEEE\">Skipped Files</td>",
      "\t \t\t<td bgcolor=\"#EEEEEE\">Filename</td>",
      "\t \t\t<td nowrap width=\"200\" bgcolor=\"#EEEEEE\">File Size</td>",
      "\t \t  <td nowrap width=\"300\" bgcolor=\"#EEEEEE\">Last Modified</td></tr>",
      "  <tr><td nowrap width=\"118\" bgcolor=\"#EEEEEE\">Backup Status</td><td><font color=\"#FF0000\">Failed</font></td></tr>",
      "\t <tr><td nowrap width=\"118\" bgcolor=\"#EEEEEE\">Backup Attempted</td><td>",
      "\t <tr><td nowrap width=\"118\" bgcolor=\"#EEEEEE\">Error Message</td><td>",
      "        Backup Summary ",
      "        <td>Number of successful backups in this period</td>",
      "        <td>Number of backups with skipped files</td>",
      "        <td>Number of failed backups in this period</td>",
      "Unknown",
      "% free (",
      "        <td bgcolor=\"#6B6B6B\" colspan=\"2\" class=\"tableheader\">Storage Status</td>",
      "        <td nowrap>Backup Server</td>",
      "        <td nowrap>Storage Location</td>",
      "        <td nowrap>Storage Capacity</td>",
      "        <td nowrap>Allocated Space</td>",
      " in ",
      " Backup Archives</td>",
      "<title>KelvaraBackup Activity Report - ",
      "        <h3 align=\"left\">Daily Backup Report</h3>",
  };
  // The translation is attempted only for a German locale; otherwise the embedded document is
  // never registered or parsed.
  if (LocaleIsGerman()) {
    try {
      RegisterModuleResource("LOCALIZE_DE", kLocalizeDEData, kLocalizeDESize);
      TFormLocalizer localizer;
      localizer.LoadFromString("localize_DE");
      // Works on a copy, so a throw from the localizer leaves language.texts entirely English;
      // texts and date language are switched only after every step has succeeded.
      TReportTexts german = language.texts;
      localizer.GetUnitStrings("html_mailreport", german.data(), kReportTextCount - 1);
      language.texts = german;
      language.dates = TDateLanguage::German;
    } catch (...) {
      // A broken translation must not keep the report from being written: English stays.
    }
  }
  return language;
}

// A function-local static is initialized once, on the first call, and concurrent first calls wait
// for that one initialization, so the table is never built twice or read half-filled.
const TReportLanguage& Language() {
  static const TReportLanguage language = LoadReportLanguage();
  return language;
}

// The index must be below kReportTextCount, because std::array's operator[] does no bounds check.
const std::string& ReportTexts(size_t index) { return Language().texts[index]; }

// Thrown by a line that the sink refused; caught at the export boundary.
struct ESinkFailed {};

// Sends one line at a time to the caller's sink and turns any refusal into ESinkFailed. The rest
// of a procedure is skipped at the first failed line, while the lines already written stay in the
// sink.
class TReportWriter {
 public:
  explicit TReportWriter(KvbReportTextFile* file) : file_(file) {}
  void Line(const std::string& text) {
    // A null sink, or a sink without a write function, is treated like a refusing sink, so the
    // procedure writes nothing.
    if (!file_ || !file_->write) throw ESinkFailed();
    // Every line gets its CR LF here, so the texts in the table and the literals below carry no
    // line endings.
    std::string line = text + "\r\n";
    // Any non-zero result counts as a failure, as the interface header specifies.
    if (file_->write(file_->context, line.data(), line.size()) != 0) throw ESinkFailed();
  }

 private:
  KvbReportTextFile* file_;
};

// Every text that reaches the report from clients or settings is shown as text.
std::string Text(const char* value) { return HTMLEscape(value ? value : ""); }

// Every value the report shows is escaped as well, whatever made it: a duration reads "< 1
// second", and a date, a size or a word of the translation may hold any character.
std::string Escaped(const std::string& value) { return HTMLEscape(value); }
// All date and size helpers pass their result through Escaped. Only LongDate follows the report
// language; ShortDate and ShortTime take no language argument.
std::string ShortDate(double value) { return Escaped(FormatShortDate(value)); }
std::string ShortTime(double value) { return Escaped(FormatShortTime(value)); }
std::string LongDate(double value) { return Escaped(FormatLongDate(value, Language().dates)); }
std::string Duration(double value) { return Escaped(DurationToText(value)); }
std::string ByteSize(int64_t value) { return Escaped(FormatByteSize(value)); }
std::string ByteSizeLong(int64_t value) { return Escaped(FormatByteSizeLong(value)); }

// Type 1 shows entry 0 ("Deduplication" in English). Every other value, including 0 and any other
// byte, shows entry 1 ("Normal").
std::string TypeText(uint8_t backupType) { return Escaped(ReportTexts(backupType == 1 ? 0 : 1)); }

// Runs the body of an exported procedure and swallows every exception, whether ESinkFailed, an
// allocation failure or a formatting error, so the C caller only ever sees a plain return.
template <typename F>
void Guarded(F&& body) {
  try {
    body();
  } catch (...) {
    // Nothing may cross the library boundary; a failed sink has recorded its own error.
  }
}

// This opening tag is shared by the successful and failed job tables; the partial job table writes
// it after a tab and a space.
const char* const kJobTable =
    "<table border=\"1\" width=\"100%\" style=\"border-collapse: collapse\" "
    "bordercolor=\"#C0C0C0\" cellspacing=\"0\" cellpadding=\"4\">";

}  // namespace
}  // namespace kelvara

using namespace kelvara;

// Fills the text table while the library loads, as the report wording is fixed from then on.
__attribute__((constructor)) static void LoadMailReportLibrary() {
  // This call is guarded too, so no exception escapes the loader's constructor call. If the
  // initialization throws, the static stays uninitialized and the first procedure call tries
  // again.
  Guarded([] { Language(); });
}

// Opens the document with its head, title and style sheet, then writes a two-cell banner: the
// heading on the left and the long report date on the right. The body stays open for the other
// procedures until PrintReportFooter closes it.
KVB_EXPORT void PrintReportHeader(KvbReportTextFile* file, double reportDate) {
  Guarded([&] {
    TReportWriter w(file);
    w.Line("<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\">");
    // Entry 42 opens the title element and ends with " - ", so the title reads that text followed
    // by the short report date.
    w.Line(ReportTexts(42) + ShortDate(reportDate) + "</title>");
    w.Line("<style><!--");
    w.Line("body         { font-family: Verdana; font-size: 9pt }");
    w.Line("table        { font-family: Verdana; font-size: 9pt }");
    w.Line(".tableheader { font-family: Verdana; font-size: 11pt; color: #FFFFFF; "
           "font-weight: bold }");
    w.Line(".successheader  { font-family: Verdana; font-size: 11pt; color: #FFFFFF; "
           "font-weight: bold }");
    w.Line(".boldfont { font-family: Verdana; font-size: 9pt; font-weight: bold }");
    w.Line("--></style></head>");
    w.Line("<body><table border=\"0\" width=\"100%\" cellspacing=\"0\" cellpadding=\"0\">");
    w.Line("    <tr>");
    w.Line("        <td valign=\"top\" nowrap>");
    w.Line("        <h1 align=\"left\">KelvaraBackup</h1>");
    // Entry 43 is a complete line: the h3 heading under the name in the banner.
    w.Line(ReportTexts(43));
    w.Line("        </td>");
    w.Line("        <td valign=\"top\" nowrap>");
    w.Line("        <p align=\"right\">" + LongDate(reportDate) + "</td>");
    w.Line("    </tr>");
    w.Line("</table><br />");
  });
}

// Writes a table with a header row for the period, then three rows, one for each count, in the
// order successful, partial, failed.
KVB_EXPORT void PrintBackupSummary(KvbReportTextFile* file, double periodStart, double periodEnd,
                                   int32_t successCount, int32_t partialCount,
                                   int32_t failedCount) {
  Guarded([&] {
    TReportWriter w(file);
    w.Line("<table border=\"1\" cellspacing=\"0\" cellpadding=\"4\" bordercolor=\"#C0C0C0\" "
           "style=\"border-collapse: collapse\">");
    w.Line("    <tr>");
    w.Line("        <td colspan=\"2\" bgcolor=\"#6B6B6B\" class=\"tableheader\">");
    // Entry 29 is the header cell's text. The period follows as the start date and time, a dash,
    // then the end date and time, all in the short formats.
    w.Line(ReportTexts(29) + ShortDate(periodStart) + ", " + ShortTime(periodStart) + " - " +
           ShortDate(periodEnd) + ", " + ShortTime(periodEnd) + "</td>");
    w.Line("    </tr>");
    // Each pair links a table entry that holds a complete label cell to the count shown beside it.
    const std::pair<size_t, int32_t> rows[] = {
        {30, successCount}, {31, partialCount}, {32, failedCount}};
    for (const auto& [text, count] : rows) {
      w.Line("    <tr>");
      w.Line(ReportTexts(text));
      // Counts are printed as given, negative values included; std::to_string yields only digits
      // and a minus sign, so no escaping is needed.
      w.Line("        <td>" + std::to_string(count) + "</td>");
      w.Line("    </tr>");
    }
    w.Line("</table><br />");
  });
}

// Writes the storage table: server, location, a 300 pixel bar of used and free space with the free
// percentage, and the space allocated to archives.
KVB_EXPORT void PrintStorageStatus(KvbReportTextFile* file, const char* serverName,
                                   const char* storageLocation, int64_t capacity,
                                   int64_t freeSpace, int64_t archiveCount,
                                   int64_t allocatedSpace) {
  Guarded([&] {
    std::string freeText;
    int64_t bar = 0;
    // A negative capacity is shown as entry 33 ("Unknown"), and bar stays 0, so the whole bar is
    // drawn in the used colour.
    if (capacity < 0) {
      freeText = Escaped(ReportTexts(33));
    } else {
      // A capacity of zero shows 100 percent free instead of dividing by zero.
      int64_t percent = 100;
      if (capacity > 0) {
        // 128 bits: 100 times a free space near the 64-bit limit must not overflow.
        __int128 p = static_cast<__int128>(freeSpace) * 100 / capacity;
        // The quotient is truncated toward zero and then clamped, so free space above the capacity
        // shows 100 and negative free space shows 0; for example, 250 of 1000 bytes free gives 25.
        percent = static_cast<int64_t>(std::clamp<__int128>(p, 0, 100));
      }
      // Reads, for example, as "25% free (" followed by the escaped size of the free space and a
      // closing parenthesis.
      freeText = std::to_string(percent) + Escaped(ReportTexts(34)) + ByteSize(freeSpace) + ")";
      // Three pixels per percent: 25 percent free gives a green cell of 75 and an orange cell of
      // 225, and the two always add up to 300.
      bar = 3 * percent;
    }
    TReportWriter w(file);
    w.Line("<table border=\"1\" cellspacing=\"0\" cellpadding=\"4\" style=\"border-collapse: "
           "collapse\" bordercolor=\"#C0C0C0\">");
    w.Line("    <tr>");
    w.Line(ReportTexts(35));
    w.Line("    </tr>");
    w.Line("    <tr>");
    w.Line(ReportTexts(36));
    w.Line("        <td>" + Text(serverName) + "</td>");
    w.Line("    </tr>");
    w.Line("    <tr>");
    w.Line(ReportTexts(37));
    w.Line("        <td nowrap>" + Text(storageLocation) + "</td>");
    w.Line("    </tr>");
    w.Line("    <tr>");
    w.Line(ReportTexts(38));
    w.Line("        <td>");
    w.Line("        <table border=\"0\" cellspacing=\"0\" cellpadding=\"0\">");
    w.Line("            <tr>");
    w.Line("                <td bgcolor=\"#E65B00\" width=\"" + std::to_string(300 - bar) +
           "\">&nbsp;</td>");
    w.Line("                <td width=\"" + std::to_string(bar) +
           "\" bgcolor=\"#92DF00\">&nbsp;</td>");
    w.Line("                <td><p align=\"left\">&nbsp;" + freeText + "</td>");
    w.Line("            </tr>");
    w.Line("        </table>");
    w.Line("        </td>");
    w.Line("    </tr>");
    w.Line("    <tr>");
    w.Line(ReportTexts(39));
    // Reads as the allocated size, entry 40, the archive count, then entry 41, which also closes
    // the cell.
    w.Line("        <td>" + ByteSize(allocatedSpace) + ReportTexts(40) +
           std::to_string(archiveCount) + ReportTexts(41));
    w.Line("    </tr>");
    w.Line("</table><br />");
  });
}

namespace {

// Host and address are escaped separately; a null host or address shows as empty text, which gives
// " []" when both are null.
std::string ClientText(const char* clientHost, const char* clientIP) {
  return Text(clientHost) + " [" + Text(clientIP) + "]";
}

}  // namespace

// Writes one table for a successful job. Each row label is a table entry that ends by opening the
// value cell; the value and the closing tags are added here.
KVB_EXPORT void PrintSuccessfulBackupJob(KvbReportTextFile* file, const char* jobName,
                                         uint8_t backupType, double created, double duration,
                                         const char* userName, const char* clientHost,
                                         const char* clientIP, int64_t archiveSize,
                                         int32_t totalFiles, int32_t transmittedFiles) {
  Guarded([&] {
    TReportWriter w(file);
    w.Line(kJobTable);
    w.Line(ReportTexts(2) + Text(jobName) + "</td></tr>");
    w.Line(ReportTexts(3));
    w.Line(ReportTexts(4) + TypeText(backupType) + "</td></tr>");
    w.Line(ReportTexts(5) + LongDate(created) + ", " + ShortTime(created) + "</td></tr>");
    w.Line(ReportTexts(6) + Duration(duration) + "</td></tr>");
    w.Line(ReportTexts(7) + Text(userName) + "</td></tr>");
    w.Line(ReportTexts(8) + ClientText(clientHost, clientIP) + "</td></tr>");
    w.Line(ReportTexts(9) + ByteSizeLong(archiveSize) + "</td></tr>");
    w.Line(ReportTexts(10) + std::to_string(totalFiles) + " Files</td></tr>");
    // Entry 12 supplies the word after the count and closes the row.
    w.Line(ReportTexts(11) + std::to_string(transmittedFiles) + ReportTexts(12));
    w.Line("</table><br />");
  });
}

// Has the same rows as a successful job, in a four-column table whose value cells span three
// columns. A heading row for the skipped files follows, then one row for each skipped file.
KVB_EXPORT void PrintPartialSuccessBackupJob(KvbReportTextFile* file, const char* jobName,
                                             uint8_t backupType, double created,
                                             double duration, const char* userName,
                                             const char* clientHost, const char* clientIP,
                                             int64_t archiveSize, int32_t totalFiles,
                                             int32_t transmittedFiles,
                                             const KvbSkippedFile* skippedFiles,
                                             int32_t skippedCount) {
  Guarded([&] {
    TReportWriter w(file);
    // The tab and space go in front of the shared opening tag, matching the indentation of the
    // partial table's entries.
    w.Line(std::string("\t ") + kJobTable);
    w.Line(ReportTexts(13) + Text(jobName) + "</td></tr>");
    w.Line(ReportTexts(14));
    w.Line(ReportTexts(4) + TypeText(backupType) + "</td></tr>");
    w.Line(ReportTexts(15) + LongDate(created) + ", " + ShortTime(created) + "</td></tr>");
    w.Line(ReportTexts(16) + Duration(duration) + "</td></tr>");
    w.Line(ReportTexts(17) + Text(userName) + "</td></tr>");
    w.Line(ReportTexts(18) + ClientText(clientHost, clientIP) + "</td></tr>");
    w.Line(ReportTexts(19) + ByteSizeLong(archiveSize) + "</td></tr>");
    w.Line(ReportTexts(20) + std::to_string(totalFiles) + "</td></tr>");
    w.Line(ReportTexts(21) + std::to_string(transmittedFiles) + "</td></tr>");
    // Entries 22 to 25 form the heading row of the skipped files: the label cell, then the
    // headings for name, size and date, with entry 25 closing the row.
    w.Line(ReportTexts(22));
    w.Line(ReportTexts(23));
    w.Line(ReportTexts(24));
    w.Line(ReportTexts(25));
    // A null array writes no file rows, whatever the count says, and a count of zero or less
    // writes none either. Each row's first cell is an empty spacer under the label column.
    for (int32_t i = 0; skippedFiles && i < skippedCount; ++i) {
      const KvbSkippedFile& f = skippedFiles[i];
      w.Line("\t \t\t<tr><td nowrap width=\"118\">&nbsp;</td>");
      w.Line("\t \t\t\t<td>" + Text(f.fileName) + "</td>");
      w.Line("\t \t\t\t<td nowrap width=\"200\">" + ByteSizeLong(f.fileSize) + "</td>");
      w.Line("\t \t\t\t<td nowrap width=\"300\">" + LongDate(f.fileDate) + ", " +
             ShortTime(f.fileDate) + "</td></tr>");
    }
    w.Line("</table><br />");
  });
}

// The failed job table has no rows for duration, size or file counts. Its header cell is written
// here in the orange used colour rather than taken from the table, with the job name escaped.
KVB_EXPORT void PrintFailedBackupJob(KvbReportTextFile* file, const char* jobName,
                                     uint8_t backupType, double attempted, const char* userName,
                                     const char* clientHost, const char* clientIP,
                                     const char* errorMessage) {
  Guarded([&] {
    TReportWriter w(file);
    w.Line(kJobTable);
    w.Line("  <tr><td colspan=\"2\" bgcolor=\"#E65B00\" class=\"successheader\">" +
           Text(jobName) + "</td></tr>");
    w.Line(ReportTexts(26));
    w.Line(ReportTexts(4) + TypeText(backupType) + "</td></tr>");
    // The attempt time is shown like a creation time: long date, a comma, then the short time.
    w.Line(ReportTexts(27) + LongDate(attempted) + ", " + ShortTime(attempted) + "</td></tr>");
    w.Line(ReportTexts(7) + Text(userName) + "</td></tr>");
    w.Line(ReportTexts(8) + ClientText(clientHost, clientIP) + "</td></tr>");
    w.Line(ReportTexts(28) + Text(errorMessage) + "</td></tr>");
    w.Line("</table><br />");
  });
}

KVB_EXPORT void PrintReportFooter(KvbReportTextFile* file) {
  // Closes the body and document opened by PrintReportHeader; a temporary writer is enough for the
  // single line.
  Guarded([&] { TReportWriter(file).Line("</body></html>"); });
}
