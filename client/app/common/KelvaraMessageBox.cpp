#include "client/app/common/KelvaraMessageBox.h"

#include <QApplication>
#include <QFile>
#include <QMessageBox>
#include <QPushButton>

#include <cstdlib>
#include <utility>
#include <vector>

namespace kelvara {

namespace {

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

}  // namespace

int KelvaraMessageBox(const QString& Text, const QString& Caption, TMessageBoxButtons Buttons,
                      int DefaultButton, TMessageBoxIcon Icon, QWidget* Owner) {
  const auto buttons = ButtonsOf(Buttons);
  int answerByDefault = buttons.front().first;
  for (const auto& [result, standard] : buttons) {
    if (result == DefaultButton) answerByDefault = result;
  }

  if (const char* log = std::getenv(kMessageBoxLogVariable); log && *log) {
    QFile file(QString::fromLocal8Bit(log));
    if (file.open(QIODevice::WriteOnly | QIODevice::Append)) {
      file.write((Caption + QLatin1Char('\t') + Text + QLatin1Char('\n')).toUtf8());
    }
    return answerByDefault;
  }

  QMessageBox box(Owner ? Owner : QApplication::activeWindow());
  box.setWindowTitle(Caption);
  box.setTextFormat(Qt::PlainText);
  box.setText(Text);
  box.setIcon(QtIcon(Icon));
  std::vector<std::pair<QAbstractButton*, int>> results;
  for (const auto& [result, standard] : buttons) {
    QPushButton* button = box.addButton(standard);
    results.emplace_back(button, result);
    if (result == answerByDefault) box.setDefaultButton(button);
    if (result == mrCancel || buttons.size() == 1) box.setEscapeButton(button);
  }
  box.exec();
  for (const auto& [button, result] : results) {
    if (box.clickedButton() == button) return result;
  }
  return mrCancel;
}

void ShowErrorBox(const QString& Text, const QString& Caption, QWidget* Owner) {
  KelvaraMessageBox(Text, Caption, TMessageBoxButtons::OK, mrOK, TMessageBoxIcon::Error, Owner);
}

}  // namespace kelvara
