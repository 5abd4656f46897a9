/*
 * Finds a program's window classes by reading its source text, and checks that its screen tests
 * open every one of them. FormClassesInSource strips comments and literals from each header and
 * source file, pulls out every class definition with its bases, and grows the set of window
 * classes from Qt's and the controls library's roots until no pass adds one. FormClassName names
 * the most derived class of a live widget through RTTI, so ExpectEveryFormOpened can match what an
 * opener showed against that set. OpenEveryForm runs each opener, checks every window it hands
 * over, and writes its picture through TGalleryWriter, whose Shoot also runs the layout check.
 */
#include "support/qt/FormList.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>
#include <QTest>
#include <QWidget>

#include <cxxabi.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <typeinfo>

#include "support/qt/GalleryWriter.h"
#include "support/qt/ScreenFit.h"

namespace kelvara::test {
namespace {

namespace fs = std::filesystem;

// The classes every window derives from: the form bases of the controls library, and Qt's.
const std::set<std::string>& RootWindowClasses() {
  // Built once on first call; these roots count as windows but are left out of the result, so the
  // bases themselves need no opener.
  static const std::set<std::string> roots = {
      "TKelvaraForm", "TKelvaraMainForm", "QDialog",     "QMainWindow",  "QWizard",
      "QMessageBox",  "QFileDialog",      "QInputDialog", "QProgressDialog", "QColorDialog",
      "QFontDialog",  "QErrorMessage"};
  return roots;
}

// Text without comments, string and character literals, so that neither a commented-out class
// nor a quoted "class X : public QDialog" counts.
std::string WithoutCommentsAndLiterals(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    // The newline is kept, so the line structure of the remaining code survives.
    if (text.compare(i, 2, "//") == 0) {
      while (i < text.size() && text[i] != '\n') ++i;
    } else if (text.compare(i, 2, "/*") == 0) {
      // A block comment becomes one space, so the tokens on either side never fuse; an
      // unterminated comment swallows the rest of the text.
      const size_t end = text.find("*/", i + 2);
      i = end == std::string::npos ? text.size() : end + 2;
      out += ' ';
    } else if (text.compare(i, 2, "R\"") == 0) {
      // A raw string ends at ")" plus the delimiter between R" and "(" plus a quote: for R"x(a)x"
      // the close is )x". Without an opening parenthesis the scan stops and the rest of the text
      // is dropped.
      const size_t open = text.find('(', i + 2);
      if (open == std::string::npos) break;
      const std::string close = ")" + text.substr(i + 2, open - i - 2) + "\"";
      const size_t end = text.find(close, open);
      i = end == std::string::npos ? text.size() : end + close.size();
      // An empty literal takes the place of the raw string.
      out += "\"\"";
    } else if (text[i] == '"' || text[i] == '\'') {
      const char quote = text[i++];
      while (i < text.size() && text[i] != quote) i += text[i] == '\\' ? 2 : 1;
      ++i;
      // An empty literal of the same kind remains, so the code around it still reads as an
      // expression.
      out += quote;
      out += quote;
    } else {
      out += text[i++];
    }
  }
  return out;
}

// The last name of a base like "public kelvara::TJobDetailForm" or "QDialog".
std::string BaseName(const std::string& base) {
  // Template arguments are dropped by counting angle brackets: "public QList<int>" becomes "public
  // QList".
  std::string plain;  // without template arguments
  int depth = 0;
  for (char c : base) {
    if (c == '<') ++depth;
    else if (c == '>') depth = std::max(0, depth - 1);
    else if (depth == 0) plain += c;
  }
  std::istringstream words(plain);
  std::string last;  // the access and virtual keywords come first
  // The last word is the class; "virtual public Foo" gives "Foo".
  for (std::string word; words >> word;) last = word;
  const size_t colon = last.rfind("::");
  // "kelvara::TJobDetailForm" gives "TJobDetailForm".
  return colon == std::string::npos ? last : last.substr(colon + 2);
}

// Each "class Name [final] : bases {" of Code (a definition with bases, not a forward
// declaration), with an attribute or an export macro before the name allowed: the name and the
// text of its bases.
std::vector<std::pair<std::string, std::string>> DerivedClasses(const std::string& Code) {
  std::vector<std::pair<std::string, std::string>> found;
  auto isName = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  auto skipBlanks = [&](size_t i) {
    while (i < Code.size() && std::isspace(static_cast<unsigned char>(Code[i]))) ++i;
    return i;
  };
  auto word = [&](size_t i) {
    size_t e = i;
    while (e < Code.size() && isName(Code[e])) ++e;
    return Code.substr(i, e - i);
  };
  for (size_t i = 0; i < Code.size(); ++i) {
    // Only the start of a word is looked at, so "subclass" never matches "class".
    if (!isName(Code[i]) || (i > 0 && isName(Code[i - 1]))) continue;
    const std::string keyword = word(i);
    if (keyword != "class" && keyword != "struct") {
      // The rest of the word is skipped; one less because the loop adds one.
      i += keyword.size() - 1;
      continue;
    }
    size_t p = skipBlanks(i + keyword.size());
    // An attribute such as [[nodiscard]] before the name is skipped whole; an unclosed one ends
    // the scan.
    if (Code.compare(p, 2, "[[") == 0) {
      const size_t end = Code.find("]]", p);
      if (end == std::string::npos) break;
      p = skipBlanks(end + 2);
    }
    std::string name = word(p);
    p = skipBlanks(p + name.size());
    // An export macro in capitals stands before the class's own name.
    const bool capitals = std::all_of(name.begin(), name.end(), [](char c) {
      return std::isupper(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '_';
    });
    if (!name.empty() && capitals && p < Code.size() && isName(Code[p]) && word(p) != "final") {
      name = word(p);
      p = skipBlanks(p + name.size());
    }
    // An unnamed class or struct has no name to record.
    if (name.empty()) continue;
    if (word(p) == "final") p = skipBlanks(p + 5);
    // Only a single colon starts a base list; "class A::B" (a definition outside its scope) is
    // skipped.
    if (p >= Code.size() || Code[p] != ':' || Code.compare(p, 2, "::") == 0) continue;
    const size_t end = Code.find_first_of("{;", p + 1);
    // A ';' before any '{' marks something other than a definition, so nothing is recorded.
    if (end == std::string::npos || Code[end] != '{') continue;
    found.emplace_back(name, Code.substr(p + 1, end - p - 1));
  }
  return found;
}

}  // namespace

std::set<std::string> FormClassesInSource(const std::vector<std::string>& Folders) {
  const fs::path root = KELVARA_SOURCE_ROOT;
  // A window may derive from a class of another folder (the administration tool's job editors
  // from the client's), so every folder of program code is read for bases.
  const std::vector<std::string> codeFolders = {"client", "serveradmin", "scheduler", "selfextractor",
                                                "setupmenu", "controls", "platform", "code"};
  // Bases of each class name from every file read; a name defined in several files gathers the
  // bases of all of them. Only declaredInFolders limits what is returned.
  std::map<std::string, std::vector<std::string>> basesOf;
  std::set<std::string> declaredInFolders;
  // `wanted` is true only for the requested folders. A requested folder that is also a code folder
  // is read twice, which only repeats base entries and changes nothing in the closure below.
  auto read = [&](const fs::path& dir, bool wanted) {
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      const std::string ext = entry.path().extension().string();
      if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      const std::string code = WithoutCommentsAndLiterals(text.str());
      for (const auto& [name, baseList] : DerivedClasses(code)) {
        if (wanted) declaredInFolders.insert(name);
        std::vector<std::string>& bases = basesOf[name];
        std::stringstream list(baseList);
        for (std::string base; std::getline(list, base, ',');)
          if (const std::string b = BaseName(base); !b.empty()) bases.push_back(b);
      }
    }
  };
  for (const std::string& folder : codeFolders)
    if (fs::is_directory(root / folder)) read(root / folder, false);
  for (const std::string& folder : Folders) {
    const fs::path dir = root / folder;
    // A folder that does not exist fails the test, and the others are still read.
    EXPECT_TRUE(fs::is_directory(dir)) << dir << " is not a folder of the source tree";
    if (fs::is_directory(dir)) read(dir, true);
  }
  // Classes deriving from a window class are windows too, to any depth; so is a plain widget
  // made to be a window of its own, a form by its name (the stub's, the scheduler's and the
  // setup menu's main windows).
  std::set<std::string> windows = RootWindowClasses();
  // "TKVSFXForm" with base QWidget counts; a class named just "Form" does not, because the name
  // must be longer than the suffix.
  auto isFormWidget = [](const std::string& name, const std::string& base) {
    return base == "QWidget" && name.size() > 4 && name.compare(name.size() - 4, 4, "Form") == 0;
  };
  // Repeats until a whole pass adds nothing, so depth and map order do not matter: if A derives
  // from B and B from QDialog, the first pass adds only B (A comes first and B is not yet a
  // window), the second adds A, and the third stops.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [name, bases] : basesOf) {
      if (windows.count(name)) continue;
      for (const std::string& base : bases)
        if (windows.count(base) || isFormWidget(name, base)) {
          windows.insert(name);
          grew = true;
          break;
        }
    }
  }
  std::set<std::string> found;
  for (const std::string& name : declaredInFolders)
    if (windows.count(name) && !RootWindowClasses().count(name)) found.insert(name);
  return found;
}

std::string FormClassName(const QWidget* W) {
  if (!W) return {};
  // typeid of the dereferenced polymorphic object gives its dynamic type, not QWidget.
  const char* mangled = typeid(*W).name();
  int status = 0;
  // The demangled buffer is malloc'd and freed through std::free; when demangling fails the
  // mangled name is used as it is.
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && demangled ? demangled.get() : mangled;
  // Everything up to the last "::" goes, so a nested class also loses its outer class's name.
  const size_t colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

void ExpectEveryFormOpened(const std::set<std::string>& Found, const std::set<std::string>& Opened,
                           const std::map<std::string, std::string>& NotOpened) {
  // Without this, a scan that found nothing would let every other check pass.
  EXPECT_FALSE(Found.empty()) << "no window class was found in the source";
  for (const std::string& name : Found)
    EXPECT_TRUE(Opened.count(name) || NotOpened.count(name))
        << name << " is a window of the program that no screen test opens on 800x600 and "
                   "1920x1200 with the long names, and no reason is given why it cannot be";
  for (const std::string& name : Opened)
    EXPECT_TRUE(Found.count(name)) << name << " is opened by the screen tests but is no window "
                                              "class of the program's source";
  for (const auto& [name, reason] : NotOpened) {
    EXPECT_TRUE(Found.count(name)) << name << " is named as not opened but is no window class "
                                              "of the program's source";
    EXPECT_FALSE(reason.empty()) << name << " is named as not opened without a reason";
    EXPECT_FALSE(Opened.count(name)) << name << " is both opened and named as not opened";
  }
}

std::set<std::string> FormClassesOf(const std::vector<TFormOpener>& Table) {
  std::set<std::string> classes;
  for (const TFormOpener& entry : Table) classes.insert(entry.ClassName);
  return classes;
}

void OpenEveryForm(const std::vector<TFormOpener>& Table, const std::string& Program) {
  // Picture names and traces carry the screen size, such as "800x600".
  const QSize screen = QGuiApplication::primaryScreen()->size();
  const std::string size = std::to_string(screen.width()) + "x" + std::to_string(screen.height());
  TGalleryWriter gallery = TGalleryWriter::ForProgram(Program, "forms", "Every window on small and large screens");
  for (const TFormOpener& entry : Table) {
    SCOPED_TRACE(entry.ClassName + " on " + size);
    // Counts the windows the opener hands over, checked after it returns.
    int looked = 0;
    entry.Open([&](QWidget* Window, const std::string& State) {
      ++looked;
      // A failed ASSERT returns only from this look, so the opener itself carries on.
      ASSERT_NE(Window, nullptr);
      EXPECT_EQ(FormClassName(Window), entry.ClassName) << "the opener of " << entry.ClassName << " showed another window";
      // Only a shown window is waited for; a hidden one is still checked and pictured.
      if (Window->isVisible()) {
        EXPECT_TRUE(QTest::qWaitForWindowExposed(Window));
      }
      // The class name is followed by the state in lower case with every other character made '-':
      // "TJobForm" with "Two Jobs" gives "TJobForm-two-jobs", saved as
      // "form-TJobForm-two-jobs-800x600.png".
      std::string file = entry.ClassName;
      for (char c : State) file += std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c)) : '-';
      if (!State.empty()) file.insert(entry.ClassName.size(), "-");
      const std::string what = entry.ClassName + (State.empty() ? "" : " (" + State + ")");
      ExpectUsableOnScreen(Window, what);
      // Shoot also runs the layout check and keeps watching the window for the rest of the test.
      gallery.Shoot(entry.ClassName, "form-" + file + "-" + size + ".png", what + " on " + size, Window);
    });
    EXPECT_GT(looked, 0) << "the opener of " << entry.ClassName << " showed no window";
  }
}

}  // namespace kelvara::test
