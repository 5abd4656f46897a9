/*
 * Helpers for the archive dialogs: date and time text, UTF-8 truncation at a character boundary, a
 * plain-text memo that caps its length, small widget and layout builders, progress bar colours,
 * and checks and display names for archives. TDescriptionMemo keeps the text it last saw in
 * lastText_ between textChanged signals, so it can find what was just typed or pasted. While it
 * trims, trimming_ is set, so the change signal raised by its own edit returns at once.
 */
#include "client/app/ArchiveDialogSupport.h"

#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QTextCursor>
#include <QTextDocument>
#include <QVBoxLayout>

#include <algorithm>

#include "client/app/common/DialogFrame.h"
#include "controls/GfxPageHeader.h"
#include "code/DateTexts.h"
#include "controls/ControlPaint.h"
#include "controls/EnhControls.h"

namespace kelvara {

QString DefaultDateTimeText(TDateTime Value) {
  return QString::fromStdString(FormatShortDate(Value) + " " + FormatLongTime(Value));
}

// Returns at most MaxBytes bytes without splitting a multi-byte character. For "aé" (61 C3 A9) cut
// to 2 bytes, Text[2] is the continuation byte A9, so end steps back to 1 and "a" is returned.
// Text[end] is always in range here because the text is longer than MaxBytes.
std::string CutUtf8(const std::string& Text, size_t MaxBytes) {
  if (Text.size() <= MaxBytes) return Text;
  size_t end = MaxBytes;
  // Step back over continuation bytes to the lead byte of the character cut apart.
  while (end > 0 && (static_cast<unsigned char>(Text[end]) & 0xC0) == 0x80) --end;
  return Text.substr(0, end);
}

TDescriptionMemo::TDescriptionMemo(QWidget* parent, int MaxLength)
    : QPlainTextEdit(parent), maxLength_(MaxLength) {
  setLineWrapMode(QPlainTextEdit::NoWrap);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  connect(this, &QPlainTextEdit::textChanged, this, [this] { Enforce(); });
}

// The text that came in is what lies between the parts the old and the new text share at their
// start and end; what does not fit is dropped from its end.
void TDescriptionMemo::Enforce() {
  // removeSelectedText raises textChanged again, and this flag makes that nested call return at
  // once.
  if (trimming_) return;
  const QString text = toPlainText();
  const int excess = static_cast<int>(text.size()) - maxLength_;
  if (excess > 0) {
    const int shorter = static_cast<int>(std::min(text.size(), lastText_.size()));
    int prefix = 0;
    while (prefix < shorter && text[prefix] == lastText_[prefix]) ++prefix;
    int suffix = 0;
    while (suffix < shorter - prefix &&
           text[text.size() - 1 - suffix] == lastText_[lastText_.size() - 1 - suffix])
      ++suffix;
    // For example, with lastText_ "abcd", a limit of 5 and "XYZ" pasted after "ab", the text is
    // "abXYZcd". Then excess is 2, prefix 2, suffix 2, end 5 and start max(2, 3) = 3, so removing
    // "YZ" leaves "abXcd".
    const int end = static_cast<int>(text.size()) - suffix;
    // Taking at least prefix means only newly entered text is removed, never text that was already
    // there.
    int start = std::max(prefix, end - excess);
    // When start falls on the low half of a surrogate pair, the high half is removed too, so no
    // lone surrogate is left.
    if (start > 0 && start < end && text[start].isLowSurrogate()) --start;
    trimming_ = true;
    QTextCursor cursor(document());
    cursor.setPosition(start);
    cursor.setPosition(end, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    trimming_ = false;
  }
  // The text is recorded after trimming, so the next comparison starts from the capped text.
  lastText_ = toPlainText();
}

QLabel* CreateValueLabel(QWidget* Parent, const char* Name) {
  auto* label = new QLabel(Parent);
  label->setObjectName(QString::fromLatin1(Name));
  return label;
}

QVBoxLayout* CreateBannerLayout(QWidget* Dialog, const QString& Title) {
  auto* top = new QVBoxLayout(Dialog);
  top->setContentsMargins(0, 0, 0, 10);
  top->addWidget(BuildDialogBanner(Dialog, Title));
  auto* content = new QVBoxLayout;
  content->setContentsMargins(12, 6, 12, 0);
  top->addLayout(content, 1);
  return content;
}

void SetArchiveProgressColours(TGradientProgressbar* Bar) {
  Bar->SetColor(Qt::white);
  Bar->SetBarColor(BgrColor(0xDB8A5F));
  Bar->SetBarColor2(BgrColor(0xF2BDA1));
}

// True only when the file name is empty and ArchiveID matches one of the Present IDs.
bool NeverStored(const std::string& ArchiveFileName, const TKelvaraArchiveID& ArchiveID,
                 std::span<const TKelvaraArchiveID> Present) {
  return ArchiveFileName.empty() && std::any_of(Present.begin(), Present.end(), [&](const TKelvaraArchiveID& id) {
           return SameArchiveID(id, ArchiveID);
         });
}

QString OfflineArchiveName(const std::string& ArchiveFileName, const TKelvaraArchiveID& ArchiveID) {
  // Without a file name, the archive is shown by its ID in upper case after "ID=".
  return ArchiveFileName.empty() ? QStringLiteral("ID=") + QString::fromStdString(ArchiveIDToStr(ArchiveID)).toUpper()
                                 : QString::fromStdString(ArchiveFileName);
}

}  // namespace kelvara
