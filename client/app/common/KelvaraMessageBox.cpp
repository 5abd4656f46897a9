/*
 * Turns the program's button sets and icons into QMessageBox's own, and maps the button that was
 * clicked back to a modal result. The default answer is chosen first, because log mode returns it
 * without building a box. Otherwise the text gets zero-width break chances inside overlong words,
 * the buttons are added in their list order, and the default and Escape buttons are picked while
 * they are added.
 */
#include "client/app/common/KelvaraMessageBox.h"

#include <QApplication>
#include <QFile>
#include <QFontMetrics>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>

#include <cstdlib>
#include <utility>
#include <vector>

namespace kelvara {

namespace {

// Each list's order is the order the buttons are added in, and its first entry is the answer when
// DefaultButton matches none of them. An unlisted enum value falls through to OK alone.
std::vector<std::pair<int, QMessageBox::StandardButton>> ButtonsOf(TMessageBoxButtons Buttons) {
  switch (Buttons) {
    case TMessageBoxButtons::OK:
      return {{mrOK, QMessageBox::Ok}};
    case TMessageBoxButtons::OKCancel:
      return {{mrOK, QMessageBox::Ok}, {mrCancel, QMessageBox::Cancel}};
    case TMessageBoxButtons::YesNo:
      return {{mrYes, QMessageBox::Yes}, {mrNo, QMessageBox::No}};
    case TMessageBoxButtons::YesNoCancel:
      return {{mrYes, QMessageBox::Yes}, {mrNo, QMessageBox::No}, {mrCancel, QMessageBox::Cancel}};
    case TMessageBoxButtons::RetryCancel:
      return {{mrRetry, QMessageBox::Retry}, {mrCancel, QMessageBox::Cancel}};
    case TMessageBoxButtons::AbortRetryIgnore:
      return {{mrAbort, QMessageBox::Abort}, {mrRetry, QMessageBox::Retry},
              {mrIgnore, QMessageBox::Ignore}};
  }
  return {{mrOK, QMessageBox::Ok}};
}

QMessageBox::Icon QtIcon(TMessageBoxIcon Icon) {
  switch (Icon) {
    case TMessageBoxIcon::None:
      return QMessageBox::NoIcon;
    case TMessageBoxIcon::Information:
      return QMessageBox::Information;
    case TMessageBoxIcon::Warning:
      return QMessageBox::Warning;
    case TMessageBoxIcon::Error:
      return QMessageBox::Critical;
    case TMessageBoxIcon::Question:
      return QMessageBox::Question;
  }
  return QMessageBox::NoIcon;
}

// A box wraps its text at blanks only, so a long path or name without one would stretch it past
// the screen's edge and push the reason after it out of sight. Words wider than a box should be
// get zero-width spaces (break chances that show nothing) after their separators, or every few
// characters where they have none.
constexpr int kLongestUnbrokenWord = 480;
constexpr QChar kBreakChance(0x200B);

// Gaps between words are copied unchanged. A word no wider than 480 pixels is copied whole; a
// wider one gets a break chance after each separator, and after every 40 characters since the last
// break chance.
QString WithBreakChances(const QString& Text, const QFontMetrics& Metrics) {
  static const QRegularExpression word(QStringLiteral("\\S+"));
  QString result;
  qsizetype done = 0;
  for (auto it = word.globalMatch(Text); it.hasNext();) {
    const QRegularExpressionMatch m = it.next();
    result += Text.mid(done, m.capturedStart() - done);
    done = m.capturedEnd();
    const QString w = m.captured();
    if (Metrics.horizontalAdvance(w) <= kLongestUnbrokenWord) {
      result += w;
      continue;
    }
    int run = 0;
    for (qsizetype i = 0; i < w.size(); ++i) {
      result += w[i];
      ++run;
      const bool separator = w[i] == QLatin1Char('/') || w[i] == QLatin1Char('\\') ||
                             w[i] == QLatin1Char('_') || w[i] == QLatin1Char('-') || w[i] == QLatin1Char('.');
      // There is no break after a word's last character, nor between the two halves of a surrogate
      // pair. For example, a 100-character word with no separators gets breaks after its 40th and
      // its 80th character.
      if ((separator || run >= 40) && i + 1 < w.size() && !w[i].isHighSurrogate()) {
        result += kBreakChance;
        run = 0;
      }
    }
  }
  // Whatever follows the last word, such as trailing blanks, is kept.
  result += Text.mid(done);
  return result;
}

}  // namespace

int KelvaraMessageBox(const QString& Text, const QString& Caption, TMessageBoxButtons Buttons,
                      int DefaultButton, TMessageBoxIcon Icon, QWidget* Owner, const QString& Details) {
  const auto buttons = ButtonsOf(Buttons);
  // For example, YesNo with DefaultButton mrCancel finds no match and answers mrYes; mrNone also
  // falls back to the first button.
  int answerByDefault = buttons.front().first;
  for (const auto& [result, standard] : buttons) {
    if (result == DefaultButton) answerByDefault = result;
  }

  // In log mode the default answer is returned even when the file cannot be opened and nothing is
  // written.
  if (const char* log = std::getenv(kMessageBoxLogVariable); log && *log) {
    QFile file(QString::fromLocal8Bit(log));
    if (file.open(QIODevice::WriteOnly | QIODevice::Append)) {
      const QString details = Details.isEmpty() ? QString() : QStringLiteral("\n\n") + Details;
      file.write((Caption + QLatin1Char('\t') + Text + details + QLatin1Char('\n')).toUtf8());
    }
    return answerByDefault;
  }

  QMessageBox box(Owner ? Owner : QApplication::activeWindow());
  box.setWindowTitle(Caption);
  // Plain text is set before setText, so a break-chance text holding '<' is never taken as markup.
  box.setTextFormat(Qt::PlainText);
  box.setText(WithBreakChances(Text, QFontMetrics(box.font())));
  box.setIcon(QtIcon(Icon));
  if (!Details.isEmpty()) box.setDetailedText(Details);
  std::vector<std::pair<QAbstractButton*, int>> results;
  for (const auto& [result, standard] : buttons) {
    QPushButton* button = box.addButton(standard);
    results.emplace_back(button, result);
    if (result == answerByDefault) box.setDefaultButton(button);
    // Esc goes to Cancel when the set has one, or to the only button of a one-button box. YesNo
    // and AbortRetryIgnore get no escape button here.
    if (result == mrCancel || buttons.size() == 1) box.setEscapeButton(button);
  }
  box.exec();
  // A close that matches none of the added buttons, including one where clickedButton is null,
  // ends in mrCancel.
  for (const auto& [button, result] : results) {
    if (box.clickedButton() == button) return result;
  }
  return mrCancel;
}

void ShowErrorBox(const QString& Text, const QString& Caption, QWidget* Owner) {
  KelvaraMessageBox(Text, Caption, TMessageBoxButtons::OK, mrOK, TMessageBoxIcon::Error, Owner);
}

}  // namespace kelvara
