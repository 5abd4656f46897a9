// "kvbmangen": makes the manual page of a command-line program from its own "--help", so that
// the page says what the program says and cannot drift from it. Run by the build:
//
//   kvbmangen <program> <page> <summary> <date> <source> <items title>
//
// runs "<program> --help" and writes <page>, in the section its file name ends with ("kvbregistry.8":
// section 8, the system administration commands; otherwise 1), named after the program's file name;
// <summary> is the page's one-line description, <items title> the heading of its switches or
// commands ("OPTIONS", "COMMANDS").
//
// The usage text the programs print is read as it is laid out:
//   "usage: <program> ..." and the lines below it that begin with the program: the synopsis;
//   a line indented by two blanks: a switch, command or variable, its text after a gap of two
//     or more blanks or on the lines below, indented further; a name that ends with "," goes on
//     on the next line;
//   "Files: ..." and "Environment:" begin those sections; a blank line ends a paragraph;
//   any other line: text of the section it stands in (the description before the first item).
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Item {
  std::string name, text;
};

// One part of a section: a paragraph (no name) or an item.
struct Part {
  bool item = false;
  Item content;
};

struct Section {
  std::string title;
  std::vector<Part> parts;
};

// Text for roff: backslashes and hyphens as themselves, a leading "." or "'" not taken for a
// request.
std::string Roff(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\e";
    else if (c == '-') out += "\\-";
    else out += c;
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out = "\\&" + out;
  return out;
}

std::string Trim(const std::string& s) {
  const size_t first = s.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

void Append(std::string& text, const std::string& more) {
  if (more.empty()) return;
  text += (text.empty() ? "" : " ") + more;
}

size_t Indent(const std::string& line) {
  const size_t first = line.find_first_not_of(' ');
  return first == std::string::npos ? line.size() : first;
}

std::string RunHelp(const std::string& program) {
  const std::string command = "'" + program + "' --help";
  FILE* p = popen(command.c_str(), "r");
  if (!p) return "";
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  if (pclose(p) != 0) return "";
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: kvbmangen <program> <page> <summary> <date> <source> <items title>\n");
    return 2;
  }
  const std::string programPath = argv[1];
  const std::string name = programPath.substr(programPath.find_last_of('/') + 1);
  const std::string help = RunHelp(programPath);
  if (help.rfind("usage: " + name + " ", 0) != 0) {
    std::fprintf(stderr, "kvbmangen: %s --help printed no usage\n", programPath.c_str());
    return 1;
  }
  std::vector<std::string> lines;
  std::istringstream in(help);
  for (std::string line; std::getline(in, line);) lines.push_back(line);

  // The synopsis: each usage line without the program's name.
  std::vector<std::string> synopsis;
  size_t at = 0;
  for (; at < lines.size(); ++at) {
    const std::string line = Trim(at == 0 ? lines[at].substr(7) : lines[at]);
    if (at > 0 && (Indent(lines[at]) == 0 || line.rfind(name + " ", 0) != 0)) break;
    synopsis.push_back(Trim(line.substr(name.size())));
  }

  std::vector<Section> sections = {{"DESCRIPTION", {}}};
  bool paragraphOpen = false;  // the last part takes further lines of text
  bool nameGoesOn = false;     // the last item's name ended with ","
  const auto current = [&]() -> Section& { return sections.back(); };
  const auto startSection = [&](const std::string& title) {
    sections.push_back({title, {}});
    paragraphOpen = false;
  };
  for (; at < lines.size(); ++at) {
    const std::string& line = lines[at];
    const std::string text = Trim(line);
    if (text.empty()) {
      paragraphOpen = false;
      continue;
    }
    const size_t indent = Indent(line);
    if (indent == 0 && text.rfind("Environment:", 0) == 0) {
      startSection("ENVIRONMENT");
      if (text.size() > 12) {
        current().parts.push_back({false, {"", Trim(text.substr(12))}});
        paragraphOpen = true;
      }
    } else if (indent == 0 && text.rfind("Files:", 0) == 0) {
      startSection("FILES");
      current().parts.push_back({false, {"", Trim(text.substr(6))}});
      paragraphOpen = true;
    } else if (indent == 2 && nameGoesOn) {
      Item& item = current().parts.back().content;
      const size_t gap = text.find("  ");
      Append(item.name, gap == std::string::npos ? text : text.substr(0, gap));
      if (gap != std::string::npos) Append(item.text, Trim(text.substr(gap)));
      nameGoesOn = gap == std::string::npos && text.back() == ',';
    } else if (indent == 2) {
      if (current().title == "DESCRIPTION") startSection(argv[6]);
      const size_t gap = text.find("  ");
      Item item{gap == std::string::npos ? text : text.substr(0, gap),
                gap == std::string::npos ? "" : Trim(text.substr(gap))};
      nameGoesOn = gap == std::string::npos && text.back() == ',';
      current().parts.push_back({true, item});
      paragraphOpen = true;
    } else if (indent > 2 && paragraphOpen) {
      Append(current().parts.back().content.text, text);
    } else {
      // Text of its own below the items, or the next lines of a paragraph.
      if (indent == 0 && paragraphOpen && !current().parts.back().item) {
        Append(current().parts.back().content.text, text);
      } else {
        current().parts.push_back({false, {"", text}});
        paragraphOpen = true;
      }
    }
  }

  std::string upper;
  for (char c : name) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string pagePath = argv[2];
  const std::string section = pagePath.size() > 2 && pagePath.compare(pagePath.size() - 2, 2, ".8") == 0 ? "8" : "1";
  std::ostringstream page;
  page << ".TH " << upper << " " << section << " \"" << argv[4] << "\" \"" << argv[5] << "\" \""
       << (section == "8" ? "System Manager's Manual" : "User Commands") << "\"\n"
       << ".\\\" Made from \"" << name << " --help\" by kvbmangen; edit the program's usage instead.\n"
       << ".SH NAME\n" << Roff(name) << " \\- " << Roff(argv[3]) << "\n"
       << ".SH SYNOPSIS\n";
  for (size_t i = 0; i < synopsis.size(); ++i)
    page << (i ? ".br\n" : "") << ".B " << Roff(name) << "\n" << Roff(synopsis[i]) << "\n";
  for (const Section& s : sections) {
    if (s.parts.empty()) continue;
    page << ".SH " << s.title << "\n";
    bool first = true;
    for (const Part& p : s.parts) {
      if (p.item) {
        page << ".TP\n\\fB" << Roff(p.content.name) << "\\fR\n";
      } else if (!first) {
        page << ".PP\n";
      }
      std::string text = p.content.text;
      // The text after "Files:" or "Environment:" begins a section's first sentence; one that
      // begins with a file's name ("config.xml", "/etc/...") keeps the name as it is.
      const std::string firstWord = text.substr(0, text.find_first_of(" ,;:("));
      const bool plainWord = std::all_of(firstWord.begin(), firstWord.end(), [](unsigned char c) {
        return std::isalpha(c) || c == '\'';
      });
      if (!p.item && first && s.title != "DESCRIPTION" && !text.empty() && plainWord)
        text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
      if (!text.empty()) page << Roff(text) << "\n";
      first = false;
    }
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << page.str();
  out.close();
  if (!out) {
    std::fprintf(stderr, "kvbmangen: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
