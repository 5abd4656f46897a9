#include "code/kvblogfile.h"

#include <gtest/gtest.h>

#include <string>

#include "code/DateUtils.h"
#include "code/KelvaraErrors.h"
#include "support/TestSupport.h"

using namespace kelvara;
using kelvara::test::ReadFile;
using kelvara::test::TempDir;
using kelvara::test::WriteFile;

namespace {

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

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
  EXPECT_EQ(page.substr(page.size() - 9), "</html>\r\n");
}

TEST(HTMLActivityLog, hostile_names_show_as_text_and_cannot_move_the_append_point) {
  TempDir dir;
  const std::string file = (dir / "log.html").string();
  const std::string evil = "a<b & c <!-- EOF --> </table><script>x</script>";
  RunJob(file, true, evil, {evil});
  RunJob(file, true, "Next", {"/x"});
  RunJob(file, true, "Last", {"/y"});
  std::string page = ReadFile(file);
  EXPECT_EQ(std::string::npos, page.find("<script>x"));
  EXPECT_EQ(2u, Count(page, "a&lt;b &amp; c &lt;!-- EOF --&gt; &lt;/table&gt;"));
  EXPECT_EQ(1u, Count(page, "<!-- EOF -->"));
  EXPECT_EQ(3u, Count(page, "<table id=\"table_"));
  EXPECT_LT(page.find("Last"), page.find("<!-- EOF -->"));
}

TEST(HTMLActivityLog, append_starts_anew_without_marker_or_when_marker_is_too_far_back) {
  TempDir dir;
  const std::string noMarker = (dir / "a.html").string();
  WriteFile(noMarker, "old content without the marker\r\n");
  RunJob(noMarker, true, "Job", {});
  std::string page = ReadFile(noMarker);
  EXPECT_EQ(0u, page.find("<!-- saved from url=(0013)about:internet -->"));
  EXPECT_EQ(std::string::npos, page.find("old content"));

  const std::string farMarker = (dir / "b.html").string();
  WriteFile(farMarker, "<!-- EOF -->\r\n" + std::string(5000, 'x'));
  RunJob(farMarker, true, "Job", {});
  page = ReadFile(farMarker);
  EXPECT_EQ(std::string::npos, page.find("xxxx"));
  EXPECT_EQ(1u, Count(page, "<!-- EOF -->"));
}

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

TEST(HTMLActivityLog, run_without_rows_writes_no_file_table_or_toggle_links) {
  TempDir dir;
  const std::string file = (dir / "log.html").string();
  RunJob(file, false, "Empty job", {});
  std::string page = ReadFile(file);
  EXPECT_NE(std::string::npos, page.find("Empty job"));
  EXPECT_EQ(std::string::npos, page.find("[+]</a>"));
  EXPECT_EQ(std::string::npos, page.find("<table id=\"table_"));
}

TEST(HTMLActivityLog, summary_keeps_rows_longer_than_1024_characters) {
  TempDir dir;
  const std::string file = (dir / "log.html").string();
  const std::string longName = "/" + std::string(3000, 'd') + "/file.txt";
  RunJob(file, false, "Job", {longName, "/short"});
  std::string page = ReadFile(file);
  EXPECT_NE(std::string::npos, page.find("    <td>" + longName + "</td>\r\n"));
  EXPECT_NE(std::string::npos, page.find("<td>/short</td>"));
}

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
  const size_t line = page.rfind("<p", credit);
  EXPECT_NE(page.substr(line, credit - line).find("align=\"right\""), std::string::npos);
  EXPECT_NE(page.find(">KelvaraBackup</a> (last modified 2026-01-02)</p>", credit), std::string::npos);
}
