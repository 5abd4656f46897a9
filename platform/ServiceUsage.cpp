/*
 * Builds the usage text of a service program and answers a help request or a bad command line.
 * ServiceUsageText joins the usage lines, paragraphs wrapped by Wrapped, and two-column tables
 * made by Column of the switches and the ServiceUsage's environment variables.
 * AnswerHelpOrUnknownArgument parses the command line with ParseServiceSwitches. It prints the
 * text to standard output for help and returns 0, or to standard error after an error line and
 * returns 2. It returns -1 so the caller goes on when there is nothing to answer.
 */
#include "platform/ServiceUsage.h"

#include <cstdio>
#include <sstream>

#include "platform/ServiceHost.h"

namespace kelvara::platform {

namespace {

constexpr size_t kLineWidth = 89;
constexpr size_t kSwitchColumn = 13;    // "  UNINSTALL  "
constexpr size_t kVariableColumn = 24;  // "  KELVARA_SESSION_LIMIT "

// Words of `text` in lines of at most kLineWidth characters.
std::string Wrapped(const std::string& text) {
  std::istringstream words(text);
  std::string out, line, word;
  while (words >> word) {
    // A line breaks only when it already holds a word, so a word longer than kLineWidth stands
    // alone, unbroken. For example, an 85-character line plus a 4-character word would need 90,
    // more than 89, so the word starts a new line.
    if (!line.empty() && line.size() + 1 + word.size() > kLineWidth) {
      out += line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  // Empty text still yields one newline.
  return out + line + "\n";
}

// "  <name>" padded to `column`, then `text`, whose further lines start at `column`. Each line
// of a name that holds several is indented alike. At least two blanks part a name from its text
// (the manual pages are made from this layout), else the text begins on the next line.
std::string Column(const std::string& name, const std::string& text, size_t column) {
  std::string out = "  ";
  // Each newline in the name starts a new line indented by the same two blanks.
  for (char c : name) out += c == '\n' ? std::string("\n  ") : std::string(1, c);
  const size_t lineBreak = out.rfind('\n');
  // last is the width of the name's last line, indent included. "  UNINSTALL" is 11, 11 + 2 = 13
  // is not above 13, so two blanks pad it to column 13.
  const size_t last = lineBreak == std::string::npos ? out.size() : out.size() - lineBreak - 1;
  // With column 24, "  KELVARA_SYSTEMD_DIR" is 21 wide and gets three blanks; a name whose line
  // would leave fewer than two blanks moves the text to the next line.
  if (last + 2 > column) out += "\n" + std::string(column, ' ');
  else out += std::string(column - last, ' ');
  // Each newline inside the text is followed by `column` blanks, so explicit breaks such as the
  // one in SystemdDirVariable line up under the text's first line.
  for (char c : text) {
    out += c;
    if (c == '\n') out += std::string(column, ' ');
  }
  return out + "\n";
}

}  // namespace

ServiceUsageVariable SystemdDirVariable() {
  return {"KELVARA_SYSTEMD_DIR", "the folder INSTALL writes the unit to instead of\n/etc/systemd/system"};
}

ServiceUsageVariable SystemRootVariable() {
  return {"KELVARA_SYSTEM_ROOT", "a folder looked in as the system's root for the package's unit\n"
                                 "and its drop-ins (lib/systemd/system, etc/systemd/system), for tests"};
}

ServiceUsageVariable ShmPrefixVariable() {
  return {"KELVARA_SHM_PREFIX", "a prefix for the names of the shared-memory status blocks"};
}

std::string ServiceUsageText(const ServiceUsage& u) {
  std::string text = "usage: " + u.program + " [INSTALL | UNINSTALL] [SILENT]\n" +
                     "       " + u.program + " --help\n";
  text += Wrapped("Without a switch, runs " + u.runs +
                  " in the foreground until SIGTERM or SIGINT (Ctrl-C); systemd runs it so "
                  "through the unit " + u.unitName + ".service.");
  text += Column("INSTALL", u.install, kSwitchColumn);
  text += Column("UNINSTALL", u.uninstall, kSwitchColumn);
  text += Column("SILENT", "prints no message", kSwitchColumn);
  text += Column("HELP", "prints this text (also H or ?)", kSwitchColumn);
  text += Wrapped(
      "The switches may be written in any letter case, bare or after \"-\", \"--\" or \"/\" "
      "(INSTALL, --install, /Install); INSTALL and UNINSTALL exclude each other.");
  // The caller's files paragraph is inserted as it stands, between a blank line and the
  // Environment heading.
  text += "\n" + u.files + "\nEnvironment:\n";
  for (const ServiceUsageVariable& v : u.variables) text += Column(v.name, v.text, kVariableColumn);
  return text;
}

int AnswerHelpOrUnknownArgument(int argc, const char* const* argv, const ServiceUsage& usage) {
  const ServiceSwitches sw = ParseServiceSwitches(argc, argv);
  // Help takes precedence over an unknown argument, and an unknown argument over a conflict, so
  // each case prints only one message.
  if (sw.help) {
    std::fputs(ServiceUsageText(usage).c_str(), stdout);
    return 0;
  }
  if (!sw.unknown.empty())
    std::fprintf(stderr, "%s: unknown argument %s\n", usage.program.c_str(), sw.unknown.c_str());
  else if (!sw.conflict.empty())
    std::fprintf(stderr, "%s: %s cannot be given together\n", usage.program.c_str(),
                 sw.conflict.c_str());
  else
    return -1;
  // After an error line, the full usage follows on standard error.
  std::fputs(ServiceUsageText(usage).c_str(), stderr);
  return 2;
}

}  // namespace kelvara::platform
