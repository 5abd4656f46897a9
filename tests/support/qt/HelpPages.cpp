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
    QString caption = button->text();
    caption.replace(QLatin1String("&&"), QStringLiteral("\x01"));
    caption.remove(QLatin1Char('&'));
    caption.replace(QStringLiteral("\x01"), QStringLiteral("&"));
    caption = caption.simplified();
    bool hasLetter = false;
    for (const QChar c : caption) hasLetter = hasLetter || c.isLetter();
    if (!hasLetter || missing.contains(caption)) continue;
    if (!text.contains(caption)) missing << caption;
  }
  std::vector<std::string> names;
  for (const QString& caption : missing) names.push_back(S(caption));
  return names;
}

}  // namespace kelvara::test
