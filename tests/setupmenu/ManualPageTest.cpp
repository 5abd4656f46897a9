// The manual pages the packages install for the commands on the path, read as man shows them:
// a command-line program's page says everything its --help says (the build makes the one from
// the other), a windowed program's page gives its command line and every variable it reads.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "DocumentedVariables.h"
#include "support/TestSupport.h"

namespace kelvara {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The standard output of a shell command.
std::string ManualCommandOutput(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// A package's files below a fresh folder.
struct UnpackedManualPages {
  explicit UnpackedManualPages(const std::string& package) {
    const fs::path deb = fs::path(KVB_PACKAGE_DIR) / (package + ".deb");
    EXPECT_EQ(std::system(("dpkg-deb -x '" + deb.string() + "' '" + tree.path().string() + "'").c_str()), 0);
  }
  // The page of `command` (in `section`) as man shows it, in plain text, on lines long enough not
  // to break.
  std::string Rendered(const std::string& command, const std::string& section = "1") const {
    const fs::path page = tree / ("usr/share/man/man" + section + "/" + command + "." + section + ".gz");
    EXPECT_TRUE(fs::exists(page)) << page;
    return ManualCommandOutput("zcat '" + page.string() + "' | groff -man -Tascii -P-cbou -rLL=1000n -rHY=0");
  }
  TempDir tree;
};

// The text with every run of blanks and line ends made one blank.
std::string OneLine(const std::string& text) {
  std::istringstream words(text);
  std::string out, word;
  while (words >> word) out += (out.empty() ? "" : " ") + word;
  return out;
}

// The lines of one section of a rendered page (from its heading to the next), as one line.
std::string PageSection(const std::string& rendered, const std::string& heading) {
  std::istringstream in(rendered);
  std::string out, line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] != ' ') {
      inside = line == heading;
      continue;
    }
    if (inside) out += line + "\n";
  }
  return OneLine(out);
}

// Each line of the program's --help is in its page: the usage lines in the synopsis, each switch
// or command with its text, the files and every variable; the page is named after the program and
// is in the section of its folder on the path (8 for the administration command in /usr/sbin).
TEST(ManualPages, CommandLineProgramsPagesSayWhatTheirHelpSays) {
  struct Case {
    const char* package;
    const char* folder;
    std::string program;
    const char* section;
  };
  for (const Case& c : {Case{"kelvarabackup-server", "server", "kelvarasvc", "1"},
                        Case{"kelvarabackup-server", "server", "kvbsignupdate", "1"},
                        Case{"kelvarabackup-clientservice", "clientservice", "kvbclsvc", "1"},
                        Case{"kelvarabackup-clientservice", "clientservice", "kvbregistry", "8"}}) {
    const std::string& program = c.program;
    SCOPED_TRACE(program);
    UnpackedManualPages unpacked(c.package);
    const std::string help = ManualCommandOutput(
        "'" + (unpacked.tree / "opt/kelvara" / c.folder / program).string() + "' --help");
    const std::string rendered = unpacked.Rendered(program, c.section);
    // The title line names the page and its section.
    std::string title;
    for (char ch : program) title += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    title += "(" + std::string(c.section) + ")";
    EXPECT_EQ(rendered.substr(rendered.find_first_not_of('\n')).rfind(title, 0), 0u) << rendered;
    const std::string page = OneLine(rendered);
    ASSERT_NE(help.find("Environment:"), std::string::npos) << help;
    EXPECT_EQ(PageSection(rendered, "NAME").rfind(program + " - ", 0), 0u) << rendered;
    EXPECT_EQ(PageSection(rendered, "SYNOPSIS").rfind(program + " ", 0), 0u) << rendered;
    std::istringstream lines(help);
    for (std::string line; std::getline(lines, line);) {
      // The headings of the usage, the files and the variables are the page's own; the text
      // after the last two begins a sentence there, with a capital unless it names a file.
      bool sentence = false;
      for (const char* heading : {"usage: ", "Files: ", "Environment:"}) {
        if (line.rfind(heading, 0) != 0) continue;
        line = OneLine(line.substr(std::string(heading).size()));
        sentence = heading[0] != 'u';
      }
      line = OneLine(line);
      if (line.empty()) continue;
      std::string capital = line;
      capital[0] = static_cast<char>(std::toupper(capital[0]));
      EXPECT_TRUE(page.find(line) != std::string::npos || (sentence && page.find(capital) != std::string::npos))
          << "\"" << line << "\" is not in\n" << rendered;
    }
    if (program == "kvbclsvc") {
      EXPECT_EQ(PageSection(rendered, "FILES").rfind("config.xml (the server, account and jobs)", 0), 0u) << rendered;
    }
    for (const std::string& variable : test::DocumentedVariables(program))
      EXPECT_TRUE(test::NamesWord(PageSection(rendered, "ENVIRONMENT"), variable)) << variable;
  }
}

// The windowed programs' pages give the command line each takes (the client's /shellopen and
// shutdownmode, the scheduler's start-up switches, none for the administration tool) and name,
// under ENVIRONMENT, every variable docs/environment.md says the program reads.
TEST(ManualPages, WindowedProgramsPagesGiveTheirCommandLineAndEveryVariableTheyRead) {
  struct Case {
    const char* package;
    const char* program;
    const char* synopsis;
  };
  for (const Case& c : {Case{"kelvarabackup-client", "kvbclient", "kvbclient [/shellopen job-file] [shutdownmode]"},
                        Case{"kelvarabackup-client", "kvbschedule", "kvbschedule [/winstart | /hint | wndwait window]"},
                        Case{"kelvarabackup-server", "kvbadmin", "kvbadmin"}}) {
    SCOPED_TRACE(c.program);
    UnpackedManualPages pages(c.package);
    const std::string rendered = pages.Rendered(c.program);
    EXPECT_EQ(PageSection(rendered, "SYNOPSIS"), c.synopsis) << rendered;
    const std::string environment = PageSection(rendered, "ENVIRONMENT");
    const std::vector<std::string> variables = test::DocumentedVariables(c.program, true);
    EXPECT_FALSE(variables.empty());
    for (const std::string& variable : variables)
      EXPECT_TRUE(test::NamesWord(environment, variable)) << variable << " in\n" << rendered;
  }
}

}  // namespace
}  // namespace kelvara
