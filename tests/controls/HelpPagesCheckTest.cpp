// The checks the help tests rely on: a help folder with a missing topic, a broken link, a link
// out of the folder, a page without the style sheet and a page no link reaches is refused for
// each of them, a sound one passes; a window's visible buttons that a page leaves out are
// named, and so are the names a page gives that its window does not show.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTreeWidget>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>
#include <algorithm>
#include <filesystem>
#include <functional>

#include "support/TestSupport.h"
#include "support/qt/GuiTestSupport.h"
#include "support/qt/HelpPages.h"
#include "support/qt/WindowTexts.h"

namespace kelvara::test {
namespace {

namespace fs = std::filesystem;

// A page of Body and enough words to be more than a stub.
std::string Page(const std::string& Body) {
  // The 100 repeated words keep every page built here clear of the stub report, which the "a stub"
  // case raises for a body of only 4 words.
  std::string words;
  for (int i = 0; i < 100; ++i) words += " word";
  // Each page links style.css in its head, so only the cases that drop that link or delete the
  // sheet are refused for it.
  return "<html><head><title>t</title><link rel=\"stylesheet\" href=\"style.css\"></head><body>" +
         Body + "<p>" + words + "</p></body></html>";
}

// Matches by substring, so a case needs only a fragment of the message; an empty list never
// matches.
bool Has(const std::vector<std::string>& Problems, const std::string& Text) {
  return std::any_of(Problems.begin(), Problems.end(),
                     [&](const std::string& p) { return p.find(Text) != std::string::npos; });
}

TEST(HelpPagesCheck, EachFaultOfAHelpFolderIsReportedAndASoundFolderPasses) {
  TempDir dir;
  WriteFile(dir / "style.css", "body { }");
  // index.html links both topics, one through the #part anchor that b.html defines, so every page
  // of the sound folder can be reached from index.html.
  WriteFile(dir / "index.html", Page("<a href=\"a.html\">a</a> <a href=\"b.html#part\">b</a>"));
  WriteFile(dir / "a.html", Page("<a href=\"index.html\">back</a>"));
  // The storage page's caption names a drive and is no fault.
  WriteFile(dir / "b.html", Page("<a name=\"part\"></a><a href=\"#part\">here</a> <b>Storage Drive</b>"));
  const QString folder = QString::fromStdString(dir.path().string());
  const QStringList topics{"index.html", "a.html", "b.html"};
  std::vector<std::string> problems = HelpFolderProblems(folder, topics);
  // The streamed message is evaluated only when the expectation fails, that is, when the list has
  // a first entry.
  EXPECT_TRUE(problems.empty()) << problems.front();

  // Each case spoils the sound folder in one way, checks it against its own topic list, and
  // expects a problem containing the reported fragment.
  struct Case {
    const char* what;
    std::function<void()> spoil;
    QStringList topics;
    const char* reported;
  } cases[] = {
      {"a topic without its page", [] {}, {"index.html", "c.html"}, "the topic c.html has no page"},
      {"a broken link", [&] { WriteFile(dir / "a.html", Page("<a href=\"gone.html\">x</a>")); },
       topics, "a.html links to the missing page gone.html"},
      {"a link out of the folder",
       [&] { WriteFile(dir / "a.html", Page("<a href=\"../x.html\">x</a>")); }, topics,
       "a.html links outside its folder"},
      {"a link to the network",
       [&] { WriteFile(dir / "a.html", Page("<a href=\"http://x/\">x</a>")); }, topics,
       "a.html links outside its folder"},
      {"a page without the style sheet",
       [&] { WriteFile(dir / "b.html", "<html><body><a href=\"index.html\">i</a></body></html>"); },
       topics, "b.html does not use style.css"},
      {"a stub",
       [&] {
         // This page links the style sheet but has no Page() filler, so its words are B, Help, for
         // and b., which makes 4.
         WriteFile(dir / "b.html",
                   "<html><head><link rel=\"stylesheet\" href=\"style.css\"></head><body><h1>B</h1>"
                   "<p>Help for b.</p></body></html>");
       },
       topics, "b.html is a stub of 4 words"},
      {"a page out of reach", [&] { WriteFile(dir / "lost.html", Page("")); }, topics,
       "lost.html cannot be reached from index.html"},
      {"no style sheet", [&] { fs::remove(dir / "style.css"); }, topics, "style.css is missing"},
      {"a registry store",
       [&] { WriteFile(dir / "a.html", Page("<p>It is kept in your <i>registry</i> store.</p>")); },
       topics, "a.html speaks of another system: registry store"},
      {"a registry key",
       [&] { WriteFile(dir / "a.html", Page("<p>The key <code>Software\\KelvaraBackup</code>.</p>")); },
       topics, "a.html speaks of another system: Software\\KelvaraBackup"},
      {"a drive",
       [&] { WriteFile(dir / "b.html", Page("<p>Select the drive&#39;s root directory.</p>")); },
       topics, "b.html speaks of another system: the drive"},
      {"a drive letter",
       [&] { WriteFile(dir / "b.html", Page("<p>For example <code>C:\\Backups</code>.</p>")); },
       topics, "b.html speaks of another system: C:\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Start from the sound folder each time.
    WriteFile(dir / "style.css", "body { }");
    // Every file a spoil may change or remove is rewritten here, and lost.html is deleted, so no
    // earlier case carries over; removing a file that is not there only returns false.
    WriteFile(dir / "a.html", Page("<a href=\"index.html\">back</a>"));
    WriteFile(dir / "b.html", Page("<a href=\"#part\">here</a>"));
    fs::remove(dir / "lost.html");
    // The spoil runs after the reset, so each case differs from the sound folder by its own change
    // alone.
    c.spoil();
    problems = HelpFolderProblems(folder, c.topics);
    EXPECT_TRUE(Has(problems, c.reported)) << (problems.empty() ? "no problem" : problems.front());
  }
  // A folder that does not exist is itself reported as missing.
  EXPECT_TRUE(Has(HelpFolderProblems(folder + "/none", topics), "is missing"));
}

TEST(HelpPagesCheck, VisibleButtonsThePageLeavesOutAreNamed) {
  EnsureApplication();
  TempDir dir;
  // The HTML entity &amp;&amp; reads as "Save && Close", which is the text a button captioned
  // "Save &&&& Close" shows, since Qt turns each && into one literal &.
  WriteFile(dir / "page.html", Page("<p><b>OK</b> saves. <b>Save &amp;&amp; Close</b> too.</p>"));
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  // Mnemonic ampersands are dropped, so "&OK" and "&Cancel" compare as OK and Cancel; the expected
  // result shows that neither ">" nor the hidden button is named.
  for (const char* caption : {"&OK", "&Cancel", "Save &&&& Close", ">", "Hidden"})
    layout->addWidget(new QPushButton(QString::fromLatin1(caption), &window));
  // findChildren returns children in creation order, so last() is the button captioned "Hidden".
  window.findChildren<QPushButton*>().last()->hide();
  window.show();
  // Visibility is judged on an exposed window, so the check must not run before the window is
  // shown.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  const QString page = QString::fromStdString((dir / "page.html").string());
  EXPECT_EQ(ButtonsNotNamedByHelp(&window, page), std::vector<std::string>{"Cancel"});
}

TEST(HelpPagesCheck, NamesThePageGivesThatItsWindowDoesNotShowAreNamed) {
  EnsureApplication();
  TempDir dir;
  // The page names Save, Export, Delete, Colour, Name, On the page, Gone and Hidden; Save, Delete
  // and the Export in the same cell sit in a table under a "Button" heading.
  WriteFile(dir / "page.html",
            Page("<table><tr><th>Button</th><th>What it does</th></tr>"
                 "<tr><td><b>Save</b></td><td>Saves; <b>Export</b> in the menu does the same.</td></tr>"
                 "<tr><td><b>Delete</b></td><td>Deletes.</td></tr></table>"
                 "<p>Choose <b>Colour</b>, sort by <b>Name</b>, see <b>On the page</b>; "
                 "<b>Gone</b> and <b>Hidden</b> are not there.</p>"));
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  layout->addWidget(new QPushButton(QStringLiteral("&Save"), &window));
  auto* hidden = new QPushButton(QStringLiteral("Hidden"), &window);
  layout->addWidget(hidden);
  hidden->hide();
  // Combo items count as texts of the window, but not as controls, as the check of Colour below
  // shows.
  auto* combo = new QComboBox(&window);
  combo->addItems({QStringLiteral("Size"), QStringLiteral("Colour")});
  layout->addWidget(combo);
  auto* list = new QTreeWidget(&window);
  list->setHeaderLabels({QStringLiteral("Name")});
  layout->addWidget(list);
  // A page that is not in front: what is on it counts when the page is asked.
  auto* page = new QWidget(&window);
  layout->addWidget(page);
  (new QVBoxLayout(page))->addWidget(new QLabel(QStringLiteral("On the page"), page));
  page->hide();
  QMenu menu(&window);
  menu.addAction(QStringLiteral("Export"));
  menu.addAction(QStringLiteral("Delete"));  // an entry of the menu, no button
  // An invisible menu entry is not shown, so Gone stays among the names the window lacks.
  menu.addAction(QStringLiteral("Gone"))->setVisible(false);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

  // Texts are gathered per widget tree and merged with +=; the hidden page and the hidden button
  // are left out until they are added on purpose.
  TWindowTexts shown = ShownTexts(&window);
  EXPECT_FALSE(shown.All().contains(QStringLiteral("On the page")));
  EXPECT_FALSE(shown.All().contains(QStringLiteral("Hidden")));
  shown += ShownTexts(page);
  shown += MenuTexts(&menu);
  EXPECT_TRUE(shown.Controls.contains(QStringLiteral("Save")));
  EXPECT_TRUE(shown.Other.contains(QStringLiteral("Colour")));
  const QString path = QString::fromStdString((dir / "page.html").string());
  // Delete appears only as a menu entry, so the name the table gives as a button is reported as a
  // missing control; Gone and Hidden are not shown anywhere.
  EXPECT_EQ(HelpNamesNotShown(path, shown),
            (std::vector<std::string>{"Delete (a control)", "Gone", "Hidden"}));
}

}  // namespace
}  // namespace kelvara::test
