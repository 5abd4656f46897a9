// The environment variables and their documentation: every KELVARA_* name of
// platform/environment-variables.txt has its row in docs/environment.md, the list holds every
// KELVARA_* variable the sources read (and none they no longer read), and every relative link of
// README.md and docs/*.md reaches a file that exists.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
// GCC 12 with the address sanitizer warns that std::function inside std::regex "may be used
// uninitialized", a known false alarm of that compiler in its own headers.
#if defined(__SANITIZE_ADDRESS__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const fs::path kRoot = KELVARA_SOURCE_ROOT;

std::string ReadText(const fs::path& File) {
  std::ifstream in(File, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The names of the list, in its order.
std::vector<std::string> ListedNames() {
  std::vector<std::string> names;
  std::istringstream in(ReadText(kRoot / "platform/environment-variables.txt"));
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    names.push_back(line);
  }
  return names;
}

// The first cell of each row of docs/environment.md's table, one entry per name in it.
std::set<std::string> DocumentedNames() {
  std::set<std::string> names;
  std::istringstream in(ReadText(kRoot / "docs/environment.md"));
  const std::regex name("`([A-Z][A-Z0-9_]*)`");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("| `", 0) != 0) continue;
    const std::string cell = line.substr(1, line.find('|', 1) - 1);
    for (std::sregex_iterator m(cell.begin(), cell.end(), name), end; m != end; ++m) names.insert((*m)[1]);
  }
  return names;
}

bool Skipped(const fs::path& Path) {
  const std::string first = Path.lexically_relative(kRoot).begin()->string();
  return first.rfind("build", 0) == 0 || first == ".git" || first == "var" || first == "docs";
}

// The KELVARA_* variables the sources read or set: a C++ string literal holding exactly the
// name ("KELVARA_HOME", as getenv, setenv and the named constants take it), and in scripts
// $NAME, ${NAME and os.environ's "NAME". A name ending in "_" is a prefix, not a variable.
// Name -> the first file that reads it.
std::map<std::string, std::string> NamesReadBySources() {
  const std::regex literal("\"(KELVARA_[A-Z0-9_]*[A-Z0-9])\"");
  const std::regex script(R"((?:\$\{?|environ(?:\.get\(|\[)["'])(KELVARA_[A-Z0-9_]*[A-Z0-9])\b)");
  std::map<std::string, std::string> found;
  for (auto it = fs::recursive_directory_iterator(kRoot); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_directory() && Skipped(it->path())) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file() || it->file_size() > 2'000'000) continue;
    const std::string ext = it->path().extension().string();
    if (ext == ".md" || ext == ".txt" || ext == ".png" || ext == ".html" || ext == ".cmake" ||
        it->path().filename() == "CMakeLists.txt")
      continue;
    const bool cpp = ext == ".cpp" || ext == ".h" || ext == ".c";
    const std::string text = ReadText(it->path());
    if (text.find("KELVARA_") == std::string::npos || text.find('\0') != std::string::npos) continue;
    const std::regex& pattern = cpp ? literal : script;
    for (std::sregex_iterator m(text.begin(), text.end(), pattern), end; m != end; ++m)
      found.emplace((*m)[1], it->path().lexically_relative(kRoot).string());
  }
  return found;
}

TEST(EnvironmentList, EveryListedVariableHasItsRowInTheDocumentation) {
  const std::vector<std::string> listed = ListedNames();
  ASSERT_FALSE(listed.empty());
  const std::set<std::string> documented = DocumentedNames();
  std::set<std::string> seen;
  for (const std::string& name : listed) {
    EXPECT_EQ(name.rfind("KELVARA_", 0), 0u) << name;
    EXPECT_TRUE(seen.insert(name).second) << name << " is listed twice";
    EXPECT_TRUE(documented.count(name)) << name << " has no row in docs/environment.md";
  }
  // A KELVARA_* row that is not in the list would escape this check the next time.
  for (const std::string& name : documented)
    if (name.rfind("KELVARA_", 0) == 0) {
      EXPECT_TRUE(seen.count(name)) << name << " is documented but not listed";
    }
}

TEST(EnvironmentList, TheListHoldsEveryVariableTheSourcesReadAndNoOther) {
  const std::vector<std::string> listed = ListedNames();
  const std::set<std::string> list(listed.begin(), listed.end());
  const std::map<std::string, std::string> read = NamesReadBySources();
  ASSERT_GT(read.size(), 10u) << "the scan found no sources below " << kRoot;
  for (const auto& [name, file] : read)
    EXPECT_TRUE(list.count(name)) << name << " (read in " << file << ") is missing in platform/environment-variables.txt";
  for (const std::string& name : listed) EXPECT_TRUE(read.count(name)) << name << " is listed but read nowhere";
}

TEST(EnvironmentList, EveryRelativeLinkOfTheReadmeAndTheDocsReachesAFile) {
  std::vector<fs::path> pages = {kRoot / "README.md"};
  for (const auto& e : fs::directory_iterator(kRoot / "docs"))
    if (e.path().extension() == ".md") pages.push_back(e.path());
  ASSERT_GE(pages.size(), 6u) << "README.md and the five pages of docs/";
  const std::regex link(R"(\]\(([^)\s]+)\))");
  for (const fs::path& page : pages) {
    const std::string text = ReadText(page);
    int links = 0;
    for (std::sregex_iterator m(text.begin(), text.end(), link), end; m != end; ++m) {
      std::string target = (*m)[1];
      if (target.find("://") != std::string::npos || target.rfind("mailto:", 0) == 0 || target[0] == '#') continue;
      target = target.substr(0, target.find('#'));
      ++links;
      EXPECT_TRUE(fs::exists(page.parent_path() / target))
          << page.lexically_relative(kRoot).string() << " links to " << target << ", which does not exist";
    }
    if (page.filename() == "README.md") {
      EXPECT_GE(links, 5) << "the README links every page of docs/";
    }
  }
}

}  // namespace
