/*
 * Collects the readable texts a window or menu shows. ShownTexts walks Root and its descendants
 * visible relative to Root. Captions, labels, group titles and accessible names go to Controls;
 * combo items, visible header sections and tab captions go to Other. MenuTexts walks actions and
 * visible submenus recursively. Every text passes through Add, which applies ReadableCaption and
 * drops empty strings and duplicates, keeping first-seen order.
 */
#include "support/qt/WindowTexts.h"

#include <QAbstractButton>
#include <QAction>
#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QTabBar>
#include <QTextDocument>
#include <QWidgetAction>

#include "controls/tabbedheader.h"

namespace kelvara::test {

namespace {

void Add(QStringList& List, const QString& Text) {
  const QString caption = ReadableCaption(Text);
  // Duplicates are tested after normalising, so "&Open" and "Open" count once.
  if (!caption.isEmpty() && !List.contains(caption)) List << caption;
}

QString LabelText(const QLabel* Label) {
  // Plain text, or automatic format that does not look like rich text, is used as it is. Otherwise
  // QTextDocument parses the markup and returns the plain text without tags.
  if (Label->textFormat() == Qt::PlainText ||
      (Label->textFormat() == Qt::AutoText && !Qt::mightBeRichText(Label->text())))
    return Label->text();
  QTextDocument document;
  document.setHtml(Label->text());
  return document.toPlainText();
}

}  // namespace

TWindowTexts& TWindowTexts::operator+=(const TWindowTexts& More) {
  for (const QString& t : More.Controls) Add(Controls, t);
  for (const QString& t : More.Other) Add(Other, t);
  return *this;
}

QString ReadableCaption(QString Caption) {
  // Doubled ampersands are parked as \x01 first, so that removing single ones leaves them alone.
  // For example, "Save && &Close" becomes "Save & Close".
  Caption.replace(QLatin1String("&&"), QStringLiteral("\x01"));
  Caption.remove(QLatin1Char('&'));
  Caption.replace(QStringLiteral("\x01"), QStringLiteral("&"));
  // simplified trims both ends and turns runs of whitespace, newlines included, into one blank.
  return Caption.simplified();
}

TWindowTexts ShownTexts(QWidget* Root) {
  TWindowTexts texts;
  QList<QWidget*> widgets = Root->findChildren<QWidget*>();
  // Root goes first, so its own texts lead both lists.
  widgets.prepend(Root);
  for (QWidget* w : widgets) {
    // Root is read even when hidden. The others must be visible relative to Root and belong to
    // Root's window.
    if (w != Root && (!w->isVisibleTo(Root) || w->window() != Root->window())) continue;
    Add(texts.Controls, w->accessibleName());
    if (auto* button = qobject_cast<QAbstractButton*>(w)) Add(texts.Controls, button->text());
    if (auto* label = qobject_cast<QLabel*>(w)) Add(texts.Controls, LabelText(label));
    if (auto* group = qobject_cast<QGroupBox*>(w)) Add(texts.Controls, group->title());
    if (auto* combo = qobject_cast<QComboBox*>(w)) {
      for (int i = 0; i < combo->count(); ++i) Add(texts.Other, combo->itemText(i));
    }
    if (auto* header = qobject_cast<QHeaderView*>(w); header && header->model()) {
      for (int i = 0; i < header->count(); ++i) {
        // Hidden columns are skipped, and a header without a model gives nothing.
        if (!header->isSectionHidden(i))
          Add(texts.Other, header->model()->headerData(i, header->orientation()).toString());
      }
    }
    if (auto* bar = qobject_cast<QTabBar*>(w)) {
      for (int i = 0; i < bar->count(); ++i) Add(texts.Other, bar->tabText(i));
    }
    if (auto* tabs = qobject_cast<TTabbedHeader*>(w)) {
      Add(texts.Other, tabs->HeaderCaption());
      // Both the header's caption and each item's caption go into Other.
      for (int i = 0; i < tabs->Headers().Count(); ++i) Add(texts.Other, tabs->Headers().Items(i)->Caption());
    }
  }
  return texts;
}

TWindowTexts MenuTexts(QMenu* Menu) {
  TWindowTexts texts;
  for (QAction* action : Menu->actions()) {
    if (!action->isVisible() || action->isSeparator()) continue;
    // A widget entry contributes its accessible name and description instead of the action text.
    if (auto* entry = qobject_cast<QWidgetAction*>(action); entry && entry->defaultWidget()) {
      Add(texts.Other, entry->defaultWidget()->accessibleName());
      Add(texts.Other, entry->defaultWidget()->accessibleDescription());
    } else {
      Add(texts.Other, action->text());
    }
    // The visibility check above also applies to a submenu's action, so hidden submenus are
    // skipped. += removes duplicates across levels.
    if (action->menu()) texts += MenuTexts(action->menu());
  }
  return texts;
}

}  // namespace kelvara::test
