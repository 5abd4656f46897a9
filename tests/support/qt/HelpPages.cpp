#include "support/qt/HelpPages.h"

#include <QAbstractButton>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTextDocument>
#include <QWidget>
#include <cstdlib>
#include <set>
#include <vector>

#include "support/qt/WindowTexts.h"

namespace kelvara::test {

namespace {

QString ReadPage(const QString& Path) {
  QFile file(Path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.readAll());
}

// The targets of the page's href and src attributes.
QStringList Links(const QString& Html) {
  static const QRegularExpression link(QStringLiteral("(?:href|src)\\s*=\\s*\"([^\"]*)\""),
                                       QRegularExpression::CaseInsensitiveOption);
  QStringList links;
  for (auto it = link.globalMatch(Html); it.hasNext();) links << it.next().captured(1);
  return links;
}

std::string S(const QString& Text) { return Text.toStdString(); }

// A page shorter than this cannot say what its window's controls do and what its messages mean.
constexpr int kLeastWords = 100;

int WordCount(QString Html) {
  static const QRegularExpression tag(QStringLiteral("<[^>]*>"));
  Html.replace(tag, QStringLiteral(" "));
  return static_cast<int>(
      Html.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts).size());
}

// The words of a page without its tags, the few entities the pages use decoded, blanks made
// one (no QTextDocument: the folder check runs without a GUI application too).
QString PlainText(QString Html) {
  static const QRegularExpression tag(QStringLiteral("<[^>]*>"));
  static const QRegularExpression blanks(QStringLiteral("\\s+"));
  Html.replace(tag, QStringLiteral(" "));
  Html.replace(QStringLiteral("&#39;"), QStringLiteral("'")).replace(QStringLiteral("&rsquo;"), QStringLiteral("'"));
  Html.replace(QStringLiteral("&quot;"), QStringLiteral("\"")).replace(QStringLiteral("&amp;"), QStringLiteral("&"));
  return Html.replace(blanks, QStringLiteral(" "));
}

// Registry keys and stores, drive letters and drives: the wording of another system. "Storage
// Drive" is the storage page's own caption and stays.
const std::vector<QRegularExpression>& ForeignWords() {
  static const std::vector<QRegularExpression> words{
      QRegularExpression(QStringLiteral("registry (store|key)"), QRegularExpression::CaseInsensitiveOption),
      QRegularExpression(QStringLiteral("Software\\\\\\w+"), QRegularExpression::CaseInsensitiveOption),
      QRegularExpression(QStringLiteral("\\bdrive('s|s| letters?| root)\\b|\\b(target|the|a|network) drive\\b"),
                         QRegularExpression::CaseInsensitiveOption),
      QRegularExpression(QStringLiteral("\\b[A-Z]:\\\\")),
  };
  return words;
}

}  // namespace

QString ShippedHelpFolder(const std::string& Program) {
  const char* bin = std::getenv("KELVARA_BIN");
  return QDir(QString::fromUtf8(bin ? bin : ""))
      .filePath(QString::fromStdString(Program + ".help"));
}

std::vector<std::string> HelpFolderProblems(const QString& Folder, const QStringList& Topics) {
  std::vector<std::string> problems;
  const QDir dir(Folder);
  if (!dir.exists()) return {"the help folder " + S(Folder) + " is missing"};
  for (const QString& topic : Topics) {
    if (!QFileInfo(dir.filePath(topic)).isFile())
      problems.push_back("the topic " + S(topic) + " has no page");
  }
  if (!QFileInfo(dir.filePath(QStringLiteral("style.css"))).isFile())
    problems.push_back("style.css is missing");

  const QStringList pages = dir.entryList({QStringLiteral("*.html")}, QDir::Files, QDir::Name);
  std::set<QString> reached;
  QStringList waiting{QStringLiteral("index.html")};
  for (const QString& page : pages) {
    const QString html = ReadPage(dir.filePath(page));
    if (html.isEmpty()) problems.push_back(S(page) + " is empty");
    bool styled = false;
    for (QString target : Links(html)) {
      target = target.section(QLatin1Char('#'), 0, 0);
      if (target.isEmpty()) continue;  // a place on the same page
      if (target.contains(QLatin1Char(':')) || target.contains(QLatin1Char('/')) ||
          target.contains(QLatin1Char('\\'))) {
        problems.push_back(S(page) + " links outside its folder: " + S(target));
        continue;
      }
      if (!QFileInfo(dir.filePath(target)).isFile()) {
        problems.push_back(S(page) + " links to the missing page " + S(target));
        continue;
      }
      if (target == QLatin1String("style.css")) styled = true;
    }
    if (!styled) problems.push_back(S(page) + " does not use style.css");
    // Words of the system this one was first written for: a user here has no registry, no
    // drives and no "Software\..." keys, so a page that speaks of them misleads.
    const QString text = PlainText(html);
    for (const QRegularExpression& foreign : ForeignWords()) {
      const QRegularExpressionMatch m = foreign.match(text);
      if (m.hasMatch()) problems.push_back(S(page) + " speaks of another system: " + S(m.captured()));
    }
    const int words = WordCount(html);
    if (words < kLeastWords)
      problems.push_back(S(page) + " is a stub of " + std::to_string(words) + " words");
  }
  // Every page can be found from the start page.
  while (!waiting.isEmpty()) {
    const QString page = waiting.takeFirst();
    if (!reached.insert(page).second) continue;
    for (QString target : Links(ReadPage(dir.filePath(page)))) {
      target = target.section(QLatin1Char('#'), 0, 0);
      if (target.endsWith(QLatin1String(".html")) && QFileInfo(dir.filePath(target)).isFile())
        waiting << target;
    }
  }
  for (const QString& page : pages) {
    if (!reached.count(page)) problems.push_back(S(page) + " cannot be reached from index.html");
  }
  return problems;
}

QString HelpPageText(const QString& PagePath) {
  QTextDocument document;
  document.setHtml(ReadPage(PagePath));
  return document.toPlainText().simplified();
}

std::vector<std::string> ButtonsNotNamedByHelp(QWidget* Root, const QString& PagePath) {
  const QString text = HelpPageText(PagePath);
  QStringList missing;
  for (QAbstractButton* button : Root->findChildren<QAbstractButton*>()) {
    if (!button->isVisible() || button->window() != Root->window()) continue;
    const QString caption = ReadableCaption(button->text());
    bool hasLetter = false;
    for (const QChar c : caption) hasLetter = hasLetter || c.isLetter();
    if (!hasLetter || missing.contains(caption)) continue;
    if (!text.contains(caption)) missing << caption;
  }
  std::vector<std::string> names;
  for (const QString& caption : missing) names.push_back(S(caption));
  return names;
}

namespace {

// The text of an HTML fragment as a reader sees it, blanks made single.
QString FragmentText(const QString& Html) {
  QTextDocument document;
  document.setHtml(Html);
  return document.toPlainText().simplified();
}

QStringList BoldNames(const QString& Html) {
  static const QRegularExpression bold(QStringLiteral("<b>(.*?)</b>"),
                                       QRegularExpression::CaseInsensitiveOption |
                                           QRegularExpression::DotMatchesEverythingOption);
  QStringList names;
  for (auto it = bold.globalMatch(Html); it.hasNext();) {
    const QString name = FragmentText(it.next().captured(1));
    if (!name.isEmpty() && !names.contains(name)) names << name;
  }
  return names;
}

}  // namespace

std::vector<std::string> HelpNamesNotShown(const QString& PagePath, const TWindowTexts& Shown) {
  constexpr auto options =
      QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption;
  static const QRegularExpression table(QStringLiteral("<table[^>]*>(.*?)</table>"), options);
  static const QRegularExpression heading(QStringLiteral("<th[^>]*>(.*?)</th>"), options);
  static const QRegularExpression firstCell(QStringLiteral("<tr[^>]*>\\s*<td[^>]*>(.*?)</td>"), options);
  QString html = ReadPage(PagePath);
  QStringList controls;
  // The first cells of the tables of buttons and controls name controls; they are taken out of
  // the page so that the rest holds the other names.
  for (auto t = table.globalMatch(html); t.hasNext();) {
    const QString body = t.next().captured(1);
    const QString first = FragmentText(heading.match(body).captured(1));
    if (first != QLatin1String("Button") && first != QLatin1String("Control")) continue;
    for (auto c = firstCell.globalMatch(body); c.hasNext();) {
      const QRegularExpressionMatch cell = c.next();
      for (const QString& name : BoldNames(cell.captured(1))) {
        if (!controls.contains(name)) controls << name;
      }
      html.replace(cell.captured(0), QString());
    }
  }
  const QStringList all = Shown.All();
  std::vector<std::string> missing;
  for (const QString& name : controls) {
    if (!Shown.Controls.contains(name)) missing.push_back(S(name) + " (a control)");
  }
  for (const QString& name : BoldNames(html)) {
    if (!all.contains(name) && !controls.contains(name)) missing.push_back(S(name));
  }
  return missing;
}

}  // namespace kelvara::test
