/*
 * Tests the HTML activity log writer against pages read back from a temporary folder. A run goes
 * Open (fresh or appending), BeginJob, AddFile per row, WriteJobSummary and Close. When appending,
 * the new run goes in before the page's end marker, so the page start, the marker and the closing
 * tag each appear once. Resume finishes a page left by a killed run, and NewFileLogStamp with
 * TakeFreeLogFileName picks per-run file names. Other tests check escaping, row colouring, line
 * buffering and that no temporary file outlives a killed process.
 */
#include "code/kvblogfile.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "code/DateUtils.h"
#include "code/KelvaraErrors.h"
#include "support/TestSupport.h"

using namespace kelvara;
using kelvara::test::ReadFile;
using kelvara::test::TempDir;
using kelvara::test::WriteFile;

namespace {

// Counts occurrences of what in text, overlapping ones included, since the search resumes one past
// each hit; "aa" in "aaa" counts 2.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// One whole run in the order the writer needs: page start and end set before Open, BeginJob before
// rows, and the summary before Close. Every row gets status "Backed up", is not highlighted, is
// dated 2026-03-04 05:06:07 and has size 123.
void RunJob(const std::string& file, bool append, const std::string& jobName,
            const std::vector<std::string>& names) {
  TKelvaraBackupHTMLLogfile log;
  log.SetHTMLPageStart(DefaultHTMLLogPageStart());
  log.SetHTMLPageEnd(DefaultHTMLLogPageEnd("2026-01-02"));
  log.Filename = file;
  log.Open(append);
  log.BeginJob();
  for (const std::string& name : names)
    log.AddFile(name, "Backed up", false, EncodeDateTime(2026, 3, 4, 5, 6, 7), 123);
  // 0x00FFCC00 read as 0x00BBGGRR is blue FF, green CC, red 00, hence the #00CCFF checked below.
  log.WriteJobSummary(jobName, "Success", true, 0x00FFCC00);
  log.Close();
}

}  // namespace

TEST(HTMLActivityLog, two_appended_runs_share_one_page_with_one_end_marker) {
  TempDir dir;
  const std::string file = (dir / "log.html").string();
  RunJob(file, true, "First job", {"/home/a.txt"});
  RunJob(file, true, "Second job", {"/home/b.txt", "/home/c.txt"});
  std::string page = ReadFile(file);
  EXPECT_EQ(1u, Count(page, "<title>KelvaraBackup Activity Log</title>"));
  // The summary table header and the file table occur once per run, while title, end marker and
  // closing tag stay single.
  EXPECT_EQ(2u, Count(page, "bordercolor=\"#000000\">\r\n  <tr>"));
  EXPECT_EQ(2u, Count(page, "<table id=\"table_"));
  EXPECT_EQ(1u, Count(page, "<!-- EOF -->"));
  EXPECT_EQ(1u, Count(page, "</html>"));
  EXPECT_LT(page.find("First job"), page.find("Second job"));
  EXPECT_LT(page.find("Second job"), page.find("<!-- EOF -->"));
  // Colour 0x00BBGGRR becomes #RRGGBB.
  EXPECT_NE(std::string::npos, page.find("bgcolor=\"#00CCFF\""));
  EXPECT_NE(std::string::npos, page.find("    <td>2026-03-04 05:06:07</td>\r\n"));
  EXPECT_NE(std::string::npos, page.find("    <td>123 Bytes</td>\r\n") ) << page;
  // The page ends with the 9 characters of "</html>" plus CRLF, so nothing was written after the
  // end.
  EXPECT_EQ(page.substr(page.size() - 9), "</html>\r\n");
}

TEST(HTMLActivityLog, hostile_names_show_as_text_and_cannot_move_the_append_point) {
  TempDir dir;
  const std::string file = (dir / "log.html").string();
  // The job and file name carry a copy of the end marker and closing tags; once escaped, they
  // cannot be taken for the marker when later runs search for where to append.
  const std::string evil = "a<b & c <!-- EOF --> </table><script>x</script>";
  RunJob(file, true, evil, {evil});
  RunJob(file, true, "Next", {"/x"});
  RunJob(file, true, "Last", {"/y"});
  std::string page = ReadFile(file);
  EXPECT_EQ(std::string::npos, page.find("<script>x"));
  // Escaped once as the job name and once as the file row.
  EXPECT_EQ(2u, Count(page, "a&lt;b &amp; c &lt;!-- EOF --&gt; &lt;/table&gt;"));
  EXPECT_EQ(1u, Count(page, "<!-- EOF -->"));
  EXPECT_EQ(3u, Count(page, "<table id=\"table_"));
  // The third run still lands before the real marker, after the two that followed the hostile one.
  EXPECT_LT(page.find("Last"), page.find("<!-- EOF -->"));
}

TEST(HTMLActivityLog, append_starts_anew_without_marker_or_when_marker_is_too_far_back) {
  TempDir dir;
  const std::string noMarker = (dir / "a.html").string();
  // A file without the end marker is not appended to: the page is rewritten from offset 0 and the
  // old text is gone.
  WriteFile(noMarker, "old content without the marker\r\n");
  RunJob(noMarker, true, "Job", {});
  std::string page = ReadFile(noMarker);
  EXPECT_EQ(0u, page.find("<!-- saved from url=(0013)about:internet -->"));
  EXPECT_EQ(std::string::npos, page.find("old content"));

  const std::string farMarker = (dir / "b.html").string();
  // The marker sits over 5000 bytes before the end of the file, too far for the writer to take it
  // as the append point, so this file too starts over.
  WriteFile(farMarker, "<!-- EOF -->\r\n" + std::string(5000, 'x'));
  RunJob(farMarker, true, "Job", {});
  page = ReadFile(farMarker);
  EXPECT_EQ(std::string::npos, page.find("xxxx"));
  EXPECT_EQ(1u, Count(page, "<!-- EOF -->"));
}

// Plain rows alternate starting with cellbg2; the highlighted second row uses up a turn, so row
// three is cellbg2 again and row four cellbg1.
TEST(HTMLActivityLog, rows_alternate_and_highlighted_rows_take_their_turn) {
  TempDir dir;
  TKelvaraBackupHTMLLogfile log;
  log.Filename = (dir / "log.html").string();
  log.Open(false);
  log.BeginJob();
  log.AddFile("one", "", false, 0, -1);
  log.AddFile("two", "", true, 0, 5);
  log.AddFile("three", "", false, 0, 5);
  log.AddFile("four", "", false, 0, 5);
  log.WriteJobSummary("Job", "Success", true, 0);
  log.Close();
  std::string page = ReadFile(log.Filename);
  // Row one has an empty status, a zero date and size -1; two &nbsp; cells must follow its name.
  size_t a = page.find("<tr class=\"cellbg2\">\r\n    <td>one</td>\r\n    <td>&nbsp;</td>\r\n"
                       "    <td>&nbsp;</td>");
  size_t b = page.find("<tr class=\"cellhilite\">\r\n    <td>two</td>");
  size_t c = page.find("<tr class=\"cellbg2\">\r\n    <td>three</td>");
  size_t d = page.find("<tr class=\"cellbg1\">\r\n    <td>four</td>");
  ASSERT_NE(std::string::npos, a);
  ASSERT_NE(std::string::npos, b);
  ASSERT_NE(std::string::npos, c);
  ASSERT_NE(std::string::npos, d);
  EXPECT_TRUE(a < b && b < c && c < d);
}

// The table of a failed run: only the highlighted rows, whole (a long one too), in their order;
// a run without any has no table.
TEST(HTMLActivityLog, highlighted_table_keeps_only_the_highlighted_rows_whole_and_in_order) {
  TempDir dir;
  // Over 9000 characters, to show a long highlighted row is written whole and not cut.
  const std::string longName = "/" + std::string(9000, 'l') + "/left-out";
  auto run = [&](const std::vector<std::pair<std::string, bool>>& rows) {
    TKelvaraBackupHTMLLogfile log;
    log.Filename = (dir / "log.html").string();
    log.Open(false);
    log.BeginJob();
    for (const auto& [name, highlighted] : rows) log.AddFile(name, highlighted ? "Left out" : "OK", highlighted, 0, -1);
    // Highlighted as the table kind keeps only the rows added with highlighted true.
    log.WriteJobSummary("Job", "Failed: why", TLogFileTable::Highlighted, 0);
    log.Close();
    return ReadFile(log.Filename);
  };
  std::string page = run({{"/sent-1", false}, {"/first", true}, {"/sent-2", false}, {longName, true}});
  EXPECT_NE(std::string::npos, page.find("Status: Failed: why</td>"));
  EXPECT_EQ(std::string::npos, page.find("/sent-")) << "a row that was not highlighted";
  const size_t first = page.find("<tr class=\"cellhilite\">\r\n    <td>/first</td>");
  const size_t second = page.find("<tr class=\"cellhilite\">\r\n    <td>" + longName + "</td>\r\n");
  ASSERT_NE(std::string::npos, first);
  ASSERT_NE(std::string::npos, second);
  EXPECT_LT(first, second);
  // Both kept rows end with their Left out status, one per highlighted row.
  EXPECT_EQ(Count(page, "<td>Left out</td>\r\n  </tr>\r\n"), 2u);
  EXPECT_NE(std::string::npos, page.find("<table id=\"table_"));

  // With no highlighted row there is no table, and with it no [+] toggle link.
  page = run({{"/sent-1", false}});
  EXPECT_EQ(std::string::npos, page.find("<table id=\"table_"));
  EXPECT_EQ(std::string::npos, page.find("[+]</a>"));
}

// The summary is still written, but an empty run gets neither the file table nor its toggle link.
TEST(HTMLActivityLog, run_without_rows_writes_no_file_table_or_toggle_links) {
  TempDir dir;
  const std::string file = (dir / "log.html").string();
  RunJob(file, false, "Empty job", {});
  std::string page = ReadFile(file);
  EXPECT_NE(std::string::npos, page.find("Empty job"));
  EXPECT_EQ(std::string::npos, page.find("[+]</a>"));
  EXPECT_EQ(std::string::npos, page.find("<table id=\"table_"));
}

// A name of over 3000 characters must appear in one piece in its cell, well past 1024.
TEST(HTMLActivityLog, summary_keeps_rows_longer_than_1024_characters) {
  TempDir dir;
  const std::string file = (dir / "log.html").string();
  const std::string longName = "/" + std::string(3000, 'd') + "/file.txt";
  RunJob(file, false, "Job", {longName, "/short"});
  std::string page = ReadFile(file);
  EXPECT_NE(std::string::npos, page.find("    <td>" + longName + "</td>\r\n"));
  EXPECT_NE(std::string::npos, page.find("<td>/short</td>"));
}

// AddLine holds lines back: twenty leave the file empty, and the twenty-first flushes the first
// twenty as "line" plus CRLF, 6 bytes each, 120 in all, staying buffered itself.
TEST(HTMLActivityLog, twenty_first_buffered_line_writes_the_first_twenty) {
  TempDir dir;
  TKelvaraBackupHTMLLogfile log;
  log.Filename = (dir / "log.html").string();
  log.Open(false);
  for (int i = 0; i < 20; ++i) log.AddLine("line");
  EXPECT_EQ(0u, std::filesystem::file_size(log.Filename));
  log.AddLine("line");
  EXPECT_EQ(20u * 6, std::filesystem::file_size(log.Filename));
  log.Close();
  // Opening the same writer a second time without Close throws EAssertionFailed.
  EXPECT_THROW(
      {
        TKelvaraBackupHTMLLogfile twice;
        twice.Filename = log.Filename;
        twice.Open(false);
        twice.Open(false);
      },
      EAssertionFailed);
}

TEST(HTMLActivityLog, page_has_the_style1_class_and_a_right_aligned_credit_line_with_the_site_link) {
  TempDir dir;
  const std::string file = (dir / "log.html").string();
  RunJob(file, false, "Job", {"/home/a.txt"});
  const std::string page = ReadFile(file);
  EXPECT_EQ(1u, Count(page, ".style1 { color: #00CC66; }"));
  const size_t credit = page.find("Logfile created by <a href=\"https://");
  ASSERT_NE(credit, std::string::npos);
  // The nearest "<p" before the credit opens its paragraph; align="right" must lie between that
  // and the credit text.
  const size_t line = page.rfind("<p", credit);
  EXPECT_NE(page.substr(line, credit - line).find("align=\"right\""), std::string::npos);
  // The date passed to DefaultHTMLLogPageEnd shows up in the credit line.
  EXPECT_NE(page.find(">KelvaraBackup</a> (last modified 2026-01-02)</p>", credit), std::string::npos);
}

TEST(HTMLActivityLog, runs_of_one_minute_take_the_next_free_name_and_the_first_keeps_the_plain_one) {
  TempDir dir;
  // The stamp is underscore, date as YYYYMMDD, underscore, time as HHMM: 2007-03-05 14:07 gives
  // _20070305_1407.
  EXPECT_EQ(NewFileLogStamp(EncodeDateTime(2007, 3, 5, 14, 7)), "_20070305_1407");
  const std::filesystem::path preferred = dir / ("v1.2" + NewFileLogStamp(EncodeDateTime(2007, 3, 5, 14, 7)) + ".html");
  const std::vector<std::string> expected = {"v1.2_20070305_1407.html", "v1.2_20070305_1407_2.html",
                                             "v1.2_20070305_1407_3.html"};
  for (const std::string& name : expected) {
    // Each call creates the file it returns: first the preferred name, then _2 and _3 put before
    // the ".html" extension, not before the dot in "v1.2".
    const std::filesystem::path taken = TakeFreeLogFileName(preferred);
    EXPECT_EQ(taken, dir / name);
    // Taken means made: a program starting beside this one cannot get the same name.
    EXPECT_TRUE(std::filesystem::exists(taken));
    // Writing each page with append false must not disturb the pages taken before it, as the next
    // loop checks.
    RunJob(taken.string(), false, name, {});
  }
  for (const std::string& name : expected) {
    const std::string page = ReadFile(dir / name);
    EXPECT_EQ(1u, Count(page, "Status: Success")) << name;
    EXPECT_NE(page.find(name), std::string::npos) << "overwritten: " << name;
  }
  // A folder that does not exist makes TakeFreeLogFileName throw std::system_error.
  EXPECT_THROW(TakeFreeLogFileName(dir / "missing" / "x.html"), std::system_error);
}

// A run whose program was killed left its page as it was at that moment; Resume lets the run's
// summary and the page end be written without losing the runs before it.
TEST(HTMLActivityLog, resume_finishes_the_page_of_a_cut_run_and_keeps_the_runs_before_it) {
  TempDir dir;
  const std::vector<std::string> start = DefaultHTMLLogPageStart();
  // Each case leaves a page as a killed run might have, says whether that run appended, and
  // whether an earlier finished run must survive.
  struct Case {
    const char* name;
    bool append;
    std::function<void(const std::string& file)> leave;  // the page as the cut run left it
    bool earlierRun;
  } cases[] = {
      {"appended page cut before its summary", true,
       [](const std::string& file) { RunJob(file, true, "Earlier", {"/a"}); }, true},
      {"appended page cut in the middle of its summary, over the end marker", true,
       [](const std::string& file) {
         RunJob(file, true, "Earlier", {"/a"});
         std::string page = ReadFile(file);
         // Cuts the page at the end marker and adds half a table tag, as if the summary had been
         // written over the marker and stopped mid-tag.
         page.resize(page.find("<!-- EOF -->"));
         WriteFile(file, page + "<table width=\"100%\" border=\"1\" cellpadding=\"4\" cellsp");
       },
       true},
      {"page of its own with part of its start", false,
       [&start](const std::string& file) {
         std::string head;
         // Only the first 20 lines of the page start, each ended with CRLF.
         for (size_t i = 0; i < 20; ++i) head += start[i] + "\r\n";
         WriteFile(file, head);
       },
       false},
      {"page of its own taken but never written", false, [](const std::string& file) { WriteFile(file, ""); },
       false},
      {"page that was removed since", true, [](const std::string&) {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = (dir / (std::string(c.name) + ".html")).string();
    c.leave(file);
    TKelvaraBackupHTMLLogfile log;
    log.SetHTMLPageStart(start);
    log.SetHTMLPageEnd(DefaultHTMLLogPageEnd("2026-01-02"));
    log.Filename = file;
    // Resume is called instead of Open and BeginJob, and the summary follows it directly.
    log.Resume(c.append);
    log.WriteJobSummary("Cut", "Interrupted", false, 0x848AF9);
    log.Close();
    const std::string page = ReadFile(file);
    // Whatever was left, the page must begin with the first start line and hold one title, with
    // one end marker after the Interrupted summary and the closing tag last.
    EXPECT_EQ(0u, page.find(start[0]));
    EXPECT_EQ(1u, Count(page, "<title>KelvaraBackup Activity Log</title>"));
    EXPECT_EQ(c.earlierRun ? 1u : 0u, Count(page, "Status: Success"));
    EXPECT_EQ(1u, Count(page, "Status: Interrupted"));
    EXPECT_EQ(1u, Count(page, "<!-- EOF -->"));
    EXPECT_LT(page.find("Status: Interrupted"), page.find("<!-- EOF -->"));
    EXPECT_EQ(page.substr(page.size() - 9), "</html>\r\n");
  }
}

// The rows of a run wait in a file of their own until its summary; a program killed before
// then must not leave that file in the user's temporary folder.
TEST(HTMLActivityLog, rows_of_a_run_leave_no_file_behind_when_the_program_is_killed) {
  TempDir dir;
  const std::filesystem::path temp = dir / "tmp";
  std::filesystem::create_directories(temp);
  const std::string file = (dir / "log.html").string();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("TMPDIR", temp.c_str(), 1);
    TKelvaraBackupHTMLLogfile log;
    log.Filename = file;
    log.Open(false);
    log.BeginJob();
    // After BeginJob and one row, the run's rows wait for a summary that never comes.
    log.AddFile("/a", "OK", false, 0, 1);
    ::_exit(0);  // as killed: no destructor runs
  }
  int status = -1;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child that did not reach _exit(0), such as after a failed ASSERT or a crash, makes the test
  // fail here instead of passing unnoticed.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  size_t left = 0;
  // Any regular file left anywhere under the child's temporary folder counts.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(temp))
    if (entry.is_regular_file()) ++left;
  EXPECT_EQ(left, 0u);
}
