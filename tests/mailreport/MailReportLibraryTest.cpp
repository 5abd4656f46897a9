// Loads the built mail report library the way the server does (dlopen by name from the
// program folder) in a child process per locale, since the text table is chosen at load.
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "code/DateUtils.h"
#include "mailreport/MailReportApi.h"
#include "support/TestSupport.h"

using namespace kelvara;
namespace fs = std::filesystem;

namespace {

// Loads the built mail report library with dlopen in a forked child, one child per locale, and
// checks the HTML that its seven print procedures write through a callback sink. RunWithLibrary
// resolves the procedures into a Library of function pointers. It hands them, with a file-backed
// KvbReportTextFile, to a test body and returns the file's contents to the parent. Fixture
// compares the output with stored pages, and KELVARA_UPDATE_FIXTURES rewrites those pages. The
// other tests check escaping, line ends, the capacity bar, null and refusing sinks, the export
// table and rendering in headless Chromium.
struct Library {
  TPrintReportHeader header;
  TPrintReportFooter footer;
  TPrintBackupSummary summary;
  TPrintStorageStatus storage;
  TPrintSuccessfulBackupJob success;
  TPrintPartialSuccessBackupJob partial;
  TPrintFailedBackupJob failed;
};

// KELVARA_BIN overrides the folder; without it the library is looked for in bin below the working
// directory.
fs::path BinFolder() {
  const char* bin = std::getenv("KELVARA_BIN");
  return bin ? fs::path(bin) : fs::current_path() / "bin";
}

fs::path SourceFolder() { return fs::path(KELVARA_TEST_SOURCE_DIR); }

// Sink callback whose context is the FILE*; it returns 0 only when fwrite took every byte, and -1
// otherwise.
int WriteToFile(void* context, const char* data, size_t length) {
  return std::fwrite(data, 1, length, static_cast<FILE*>(context)) == length ? 0 : -1;
}

// Runs `body` in a child that loaded the library under `locale`; returns what it wrote.
std::string RunWithLibrary(const std::string& locale,
                           const std::function<void(const Library&, KvbReportTextFile*)>& body) {
  // The folder is made before fork, so both processes use the same out.html path. The child leaves
  // through _exit, so its copy of TempDir is never destroyed and cannot remove the folder before
  // the parent reads the file.
  test::TempDir dir;
  const fs::path out = dir / "out.html";
  pid_t pid = fork();
  if (pid == 0) {
    // LC_ALL and LC_MESSAGES take precedence over LANG, so they are cleared to let LANG alone
    // decide the locale the library sees when it loads.
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    setenv("LANG", locale.c_str(), 1);
    // RTLD_NOW resolves every symbol at load time, so a missing dependency fails here with exit 10
    // rather than later inside a call.
    void* handle =
        dlopen((BinFolder() / KVB_MAILREPORT_LIBRARY).c_str(), RTLD_NOW | RTLD_LOCAL);
    // Exit codes 10, 11 and 12 tell load, lookup and file failures apart; the parent only checks
    // that the code is zero.
    if (!handle) _exit(10);
    Library lib{
        reinterpret_cast<TPrintReportHeader>(dlsym(handle, "PrintReportHeader")),
        reinterpret_cast<TPrintReportFooter>(dlsym(handle, "PrintReportFooter")),
        reinterpret_cast<TPrintBackupSummary>(dlsym(handle, "PrintBackupSummary")),
        reinterpret_cast<TPrintStorageStatus>(dlsym(handle, "PrintStorageStatus")),
        reinterpret_cast<TPrintSuccessfulBackupJob>(dlsym(handle, "PrintSuccessfulBackupJob")),
        reinterpret_cast<TPrintPartialSuccessBackupJob>(
            dlsym(handle, "PrintPartialSuccessBackupJob")),
        reinterpret_cast<TPrintFailedBackupJob>(dlsym(handle, "PrintFailedBackupJob")),
    };
    // An unresolved procedure ends the child before body runs, so body may call every pointer.
    if (!lib.header || !lib.footer || !lib.summary || !lib.storage || !lib.success ||
        !lib.partial || !lib.failed)
      _exit(11);
    FILE* f = std::fopen(out.c_str(), "wb");
    if (!f) _exit(12);
    KvbReportTextFile file{f, WriteToFile};
    body(lib, &file);
    // _exit does not flush stdio, so the file is closed here; otherwise buffered report bytes
    // would be lost.
    std::fclose(f);
    dlclose(handle);
    // _exit keeps the child from running the rest of the test program, its atexit handlers and its
    // static destructors.
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // WEXITSTATUS only means something after a normal exit; a crashed child fails the first check.
  EXPECT_TRUE(WIFEXITED(status)) << "child crashed";
  EXPECT_EQ(0, WEXITSTATUS(status)) << "child failed to load the library";
  // A child that failed before fopen leaves no file, which gives an empty string that fails the
  // comparisons.
  return fs::exists(out) ? test::ReadFile(out) : std::string();
}

// KELVARA_UPDATE_FIXTURES=1 rewrites a fixture from the library's output (review the diff).
std::string Fixture(const std::string& name, const std::string& actual) {
  const fs::path file = SourceFolder() / "fixtures" / name;
  // With the variable set, the fixture is overwritten by actual before it is read back, so the
  // comparison that follows passes by construction.
  if (std::getenv("KELVARA_UPDATE_FIXTURES")) test::WriteFile(file, actual);
  return test::ReadFile(file);
}

// One report of every kind, with fixed dates and client texts that must show as text.
void WriteFixedReport(const Library& lib, KvbReportTextFile* f) {
  const double now = EncodeDateTime(2026, 12, 13, 8, 30, 0);
  lib.header(f, now);
  lib.storage(f, "BACKUPSRV", "/srv/kelvara/storage", 1000000000000LL, 250000000000LL, 17,
              123456789012LL);
  // Dates are counted in days, so now - 1 is exactly one day before now.
  lib.summary(f, now - 1, now, 1, 1, 1);
  lib.success(f, "Daily <Documents> & Mail", 1, EncodeDateTime(2026, 12, 13, 2, 0, 0),
              EncodeDateTime(1899, 12, 30, 1, 5, 9) , "alice", "ws-alice", "192.168.1.20",
              5368709120LL, 12000, 340);
  // File names holding '<', '&' and a comment opener must come out escaped like the job and error
  // texts.
  const KvbSkippedFile skipped[] = {
      {"/home/bob/locked <!-- EOF -->.pst", EncodeDateTime(2026, 12, 12, 17, 45, 0), 734003200},
      {"/home/bob/a&b.txt", EncodeDateTime(2026, 11, 1, 9, 5, 0), 512},
  };
  // Durations use the same day unit: 2.0/86400 + 0.5/86400 is 2.5 seconds.
  lib.partial(f, "Bob's profile", 2, EncodeDateTime(2026, 12, 13, 3, 15, 0),
              2.0 / 86400 + 0.5 / 86400, "bob", "ws-bob", "192.168.1.21", 104857600, 5000,
              4998, skipped, 2);
  lib.failed(f, "Carol's photos", 1, EncodeDateTime(2026, 12, 13, 4, 0, 0), "carol", "ws-carol",
             "192.168.1.22", "Could not open \"/home/carol\" <permission denied>");
  lib.footer(f);
}

// Every "<" of the page opens a tag, an end tag or a comment: a text that holds one would
// otherwise open a tag of its own in the reader's mail program.
void ExpectNoBareLessThan(const std::string& html) {
  for (size_t at = html.find('<'); at != std::string::npos; at = html.find('<', at + 1)) {
    // A '<' at the very end has no next character; the '\0' then fails all three tests, so that
    // '<' is reported too.
    const char next = at + 1 < html.size() ? html[at + 1] : '\0';
    EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(next)) || next == '/' || next == '!')
        << "a bare \"<\" at " << at << ": " << html.substr(at > 40 ? at - 40 : 0, 80);
  }
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(MailReportLibrary, english_report_equals_the_fixture) {
  std::string html = RunWithLibrary("C", WriteFixedReport);
  std::string expected = Fixture("report_en.html", html);
  EXPECT_EQ(expected, html);
  // Every line ends in CR LF and no client text arrives as markup.
  EXPECT_EQ(Count(html, "\n"), Count(html, "\r\n"));
  EXPECT_EQ(std::string::npos, html.find("<Documents>"));
  EXPECT_EQ(std::string::npos, html.find("<permission denied>"));
  EXPECT_EQ(std::string::npos, html.find("<!-- EOF"));
  ExpectNoBareLessThan(html);
}

TEST(MailReportLibrary, german_locale_writes_the_embedded_german_texts_in_utf8) {
  std::string html = RunWithLibrary("de_DE.UTF-8", WriteFixedReport);
  std::string expected = Fixture("report_de.html", html);
  EXPECT_EQ(expected, html);
  // The escapes are UTF-8 byte sequences, so these finds fail if the texts come out in any other
  // encoding.
  EXPECT_NE(std::string::npos, html.find("T\xC3\xA4glicher Backupbericht"));
  EXPECT_NE(std::string::npos, html.find("Archive Gr\xC3\xB6\xC3\x9F" "e"));
  EXPECT_NE(std::string::npos, html.find("Dateien \xC3\xBC" "bertragen"));
  EXPECT_NE(std::string::npos, html.find("Letzte \xC3\x84nderung"));
  EXPECT_NE(std::string::npos, html.find("Sonntag, 13. Dezember 2026"));
  EXPECT_EQ(std::string::npos, html.find("Daily Backup Report"));
}

TEST(MailReportLibrary, capacity_bar_and_free_text_follow_capacity_edge_cases) {
  struct Case {
    int64_t capacity, freeSpace;
    const char* orange;
    const char* green;
    const char* text;
  };
  // Each case gives the capacity, the free space, the expected widths of the orange and green
  // cells of a 300-wide bar, and the free-space text. For 1000/333 the free share is 33.3%, which
  // gives green 99 and orange the remaining 201. Zero capacity, or less capacity than free space,
  // reads as fully free; a negative capacity gives Unknown with a full orange bar.
  const Case cases[] = {
      {0, 2048, "width=\"0\"", "width=\"300\"", "&nbsp;100% free (2.00 KB)</td>"},
      {-1, 5, "width=\"300\"", "width=\"0\"", "&nbsp;Unknown</td>"},
      {1000, 5000, "width=\"0\"", "width=\"300\"", "&nbsp;100% free ("},
      {1000, 333, "width=\"201\"", "width=\"99\"", "&nbsp;33% free (333 Bytes)</td>"},
  };
  for (const Case& c : cases) {
    std::string html = RunWithLibrary("C", [&](const Library& lib, KvbReportTextFile* f) {
      lib.storage(f, "S", "/x", c.capacity, c.freeSpace, 0, 0);
    });
    EXPECT_NE(std::string::npos,
              html.find("<td bgcolor=\"#E65B00\" " + std::string(c.orange) + ">&nbsp;</td>"))
        << c.capacity << "/" << c.freeSpace << "\n" << html;
    EXPECT_NE(std::string::npos,
              html.find("<td " + std::string(c.green) + " bgcolor=\"#92DF00\">&nbsp;</td>"))
        << c.capacity << "/" << c.freeSpace;
    EXPECT_NE(std::string::npos, html.find(c.text)) << c.capacity << "/" << c.freeSpace;
  }
}

TEST(MailReportLibrary, partial_job_without_skipped_files_keeps_heading_and_escapes_a_short_duration) {
  std::string html = RunWithLibrary("C", [](const Library& lib, KvbReportTextFile* f) {
    // A null skipped list with count 0 must still print the Skipped Files heading and close its
    // table.
    lib.partial(f, "J", 0, 46000, 1.5 / 86400, "u", "h", "1.2.3.4", 0, 1, 1, nullptr, 0);
    lib.success(f, "J", 0, 46000, 0.2 / 86400, "u", "h", "1.2.3.4", 0, 1, 1);
  });
  ExpectNoBareLessThan(html);
  EXPECT_NE(std::string::npos, html.find(">Skipped Files</td>\r\n"));
  EXPECT_NE(std::string::npos, html.find(">Last Modified</td></tr>\r\n</table><br />\r\n"));
  // 0.2/86400 is a fifth of a second, and the "<" of "< 1 second" must arrive as &lt;.
  EXPECT_NE(std::string::npos, html.find("Backup Duration</td><td colspan=\"3\">&lt; 1 second</td>"));
  EXPECT_NE(std::string::npos, html.find(">Backup Type</td><td>Normal</td></tr>"));
}

TEST(MailReportLibrary, refusing_sink_stops_the_procedure_without_crossing_the_boundary) {
  std::string html = RunWithLibrary("C", [](const Library& lib, KvbReportTextFile* f) {
    // This sink's callback always returns -1, yet the child must still exit 0. So the header
    // procedure has to stop without crashing or letting an exception leave the library.
    KvbReportTextFile refusing{nullptr, [](void*, const char*, size_t) { return -1; }};
    lib.header(&refusing, 46000);
    // A null file and null strings are handled inside the library; the expectations below show the
    // failed job still written to f, with empty texts.
    lib.footer(nullptr);
    lib.failed(f, nullptr, 1, 46000, nullptr, nullptr, nullptr, nullptr);
  });
  EXPECT_NE(std::string::npos, html.find("class=\"successheader\"></td></tr>\r\n"));
  EXPECT_NE(std::string::npos, html.find(" []</td></tr>"));
}

TEST(MailReportLibrary, exports_exactly_the_seven_procedures) {
  // nm -D --defined-only lists the dynamic symbols the library defines, sorted by name, which is
  // the order of the expected string.
  const std::string cmd =
      "nm -D --defined-only '" + (BinFolder() / KVB_MAILREPORT_LIBRARY).string() + "'";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(nullptr, p);
  std::string names;
  char line[512];
  while (std::fgets(line, sizeof line, p)) {
    std::string s(line);
    // Keeps the text after the last space, the symbol name with its newline, so the names join one
    // per line.
    names += s.substr(s.rfind(' ') + 1);
  }
  ASSERT_EQ(0, pclose(p));
  EXPECT_EQ(
      "PrintBackupSummary\nPrintFailedBackupJob\nPrintPartialSuccessBackupJob\n"
      "PrintReportFooter\nPrintReportHeader\nPrintStorageStatus\nPrintSuccessfulBackupJob\n",
      names);
}

TEST(MailReportLibrary, report_page_renders_in_headless_chromium) {
  const fs::path chromium = "/usr/bin/chromium";
  ASSERT_TRUE(fs::exists(chromium)) << "install chromium with scripts/install-deps";
  const fs::path outDir = BinFolder().parent_path() / "test-output";
  fs::create_directories(outDir);
  const fs::path page = outDir / "mailreport.html";
  const fs::path shot = outDir / "mailreport.png";
  // Removing an old screenshot first keeps a stale file from passing the existence check.
  fs::remove(shot);
  test::WriteFile(page, RunWithLibrary("C", WriteFixedReport));
  test::TempDir profile;
  const fs::path log = profile / "chromium.log";
  // Chromium keeps its crash reports and the desktop settings cache in the home folder whatever
  // its profile: the test's own folder stands in for it.
  const std::string home = (profile / "home").string();
  const std::string cmd =
      "env HOME='" + home + "' XDG_CONFIG_HOME='" + home + "/.config' XDG_CACHE_HOME='" + home +
      "/.cache' " + chromium.string() +
      " --headless --no-sandbox --disable-gpu --disable-background-networking"
      " --disable-component-update --disable-sync --no-first-run --user-data-dir='" +
      (profile / "profile").string() + "' --enable-logging=stderr --v=0"
      " --window-size=1024,1400 --screenshot='" + shot.string() + "' 'file://" +
      page.string() + "' > '" + log.string() + "' 2>&1";
  int rc = std::system(cmd.c_str());
  std::string output = fs::exists(log) ? test::ReadFile(log) : std::string();
  EXPECT_EQ(0, rc) << output;
  ASSERT_TRUE(fs::exists(shot)) << output;
  std::string png = test::ReadFile(shot);
  ASSERT_GT(png.size(), 1000u);
  EXPECT_EQ("\x89PNG", png.substr(0, 4));
  // Log lines holding "Uncaught" or "CONSOLE" are treated as a script error or a console message
  // from the page.
  EXPECT_EQ(std::string::npos, output.find("Uncaught")) << output;
  EXPECT_EQ(std::string::npos, output.find("CONSOLE")) << output;
}
