// What the archive and restore dialogs share: the default date-time text, the UTF-8 cut of a
// description, the description memo with its length limit, the dialog banner with its title,
// the colours of their progress bars, and how a file no archive can give is named. GUI thread only (CutUtf8 and the date text: any).
#pragma once

#include <QLabel>
#include <QPlainTextEdit>
#include <QVBoxLayout>
#include <QString>

#include <cstddef>
#include <span>
#include <string>

#include "code/DateUtils.h"
#include "code/KelvaraTypes.h"

namespace kelvara {

class TGradientProgressbar;

// The longest description the server's catalogue keeps, in characters and bytes.
inline constexpr int kMaxDescriptionLength = 3500;

// "yyyy-mm-dd hh:nn:ss".
QString DefaultDateTimeText(TDateTime Value);
// The first MaxBytes bytes of the UTF-8 Text, shortened to the last whole character.
std::string CutUtf8(const std::string& Text, size_t MaxBytes);

// A plain-text memo that holds at most MaxLength characters (UTF-16 units, never half a
// surrogate pair); typed and pasted text beyond it is dropped. Ctrl+A selects all.
class TDescriptionMemo : public QPlainTextEdit {
  Q_OBJECT
 public:
  explicit TDescriptionMemo(QWidget* parent = nullptr, int MaxLength = kMaxDescriptionLength);
  int MaxLength() const { return maxLength_; }

 private:
  void Enforce();

  int maxLength_;
  bool trimming_ = false;
  QString lastText_;
};

// A named, empty value label.
QLabel* CreateValueLabel(QWidget* Parent, const char* Name);
// Gives Dialog the dialogs' banner (BuildDialogBanner) with Title on top and returns the indented layout below it, which
// the dialog fills and which the caller adds to nothing (it is in place already).
QVBoxLayout* CreateBannerLayout(QWidget* Dialog, const QString& Title);

// White background and the blue bar of the archive dialogs.
void SetArchiveProgressColours(TGradientProgressbar* Bar);

// A file the server answers offline without naming an archive, under an archive that is there
// (one of Present), was never stored: no archive holds its data, and none can be asked for.
bool NeverStored(const std::string& ArchiveFileName, const TKelvaraArchiveID& ArchiveID,
                 std::span<const TKelvaraArchiveID> Present);
// The offline archive's file name, or "ID=<its id>" when the server named none.
QString OfflineArchiveName(const std::string& ArchiveFileName, const TKelvaraArchiveID& ArchiveID);

}  // namespace kelvara
