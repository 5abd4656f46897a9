// Texts cut to their room and the tooltips that hold them whole: an elided text is never wider
// than its room as it is painted (where Qt's own eliding returns one a pixel or two wider, at a
// cut between letters that kern), and a tooltip Qt shows for a long name without
// blanks is wrapped to its screen's width and lies on it, its text all there, while a short one
// stays as Qt shows it.
#include <QApplication>
#include <QLabel>
#include <QScreen>
#include <QTest>
#include <QToolTip>

#include <gtest/gtest.h>

#include <memory>

#include "controls/ControlsTestSupport.h"
#include "controls/ElidedLabel.h"
#include "controls/ElidedText.h"
#include "controls/ReadOnlyField.h"
#include "controls/ToolTips.h"
#include "support/qt/GalleryWriter.h"

namespace kelvara {
namespace {

constexpr QChar kZeroWidth(0x200B);

QLabel* ShownTip() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->windowType() == Qt::ToolTip && w->isVisible())
      if (auto* label = qobject_cast<QLabel*>(w)) return label;
  return nullptr;
}

class ToolTipsTest : public ::testing::Test {
 protected:
  void SetUp() override { host.reset(test::NewHostWindow(300, 80)); }
  void TearDown() override {
    if (QLabel* tip = ShownTip()) tip->hide();
  }
  std::unique_ptr<QWidget> host;
};

// Texts of letters that kern with each other: where the cut falls between such a pair and the
// ellipsis, Qt's own eliding returns a text a pixel or two wider than it was asked for.
TEST_F(ToolTipsTest, AnElidedTextIsNeverWiderThanItsRoom) {
  const QFontMetrics fm(host->font());
  for (const char* pair : {"AT", "LT", "Ty", "eT"}) {
    const QString text = QString::fromLatin1(pair).repeated(80) + QString(40, QLatin1Char('q'));
    for (const Qt::TextElideMode mode : {Qt::ElideRight, Qt::ElideMiddle, Qt::ElideLeft}) {
      for (int width = 40; width < 460; ++width) {
        const QString shown = ElidedToWidth(fm, text, mode, width);
        ASSERT_LE(fm.horizontalAdvance(shown), width) << pair << " " << shown.toStdString();
        ASSERT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
      }
    }
  }
  EXPECT_EQ(ElidedToWidth(fm, QStringLiteral("Mail"), Qt::ElideRight, 200), "Mail");

  // The controls that elide paint within their room.
  const QString kerned = QStringLiteral("eT").repeated(80);
  auto* label = new TElidedLabel(host.get());
  auto* field = new TReadOnlyField(host.get());
  label->setText(kerned);
  field->setText(kerned);
  for (int width = 120; width < 290; ++width) {
    label->setGeometry(0, 0, width, 20);
    field->setGeometry(0, 30, width, 24);
    EXPECT_LE(fm.horizontalAdvance(label->ShownText()), label->contentsRect().width());
    EXPECT_LE(fm.horizontalAdvance(field->ShownText()), width - 4);
  }
}

TEST_F(ToolTipsTest, WordsLongerThanALineGetBreaksAndNothingElseChanges) {
  // A break after each character but the last.
  auto breaks = [](const QString& Word) {
    QString out;
    for (qsizetype i = 0; i < Word.size(); ++i) out += i + 1 < Word.size() ? Word.mid(i, 1) + kZeroWidth : Word.mid(i, 1);
    return out;
  };
  const struct {
    const char* Case;
    QString Text;
    bool Rich;
    QString Expected;
  } cases[] = {
      {"short words stay", QStringLiteral("Backup of the documents folder"), false,
       QStringLiteral("Backup of the documents folder")},
      {"a long word may break after each character", QStringLiteral("in /srv/abcdefghijklmnopqrstuvwxyz"), false,
       QStringLiteral("in ") + breaks(QStringLiteral("/srv/abcdefghijklmnopqrstuvwxyz"))},
      {"tags and entities of a rich text stay whole", QStringLiteral("<b>Folder</b> /srv/abcdefghij&amp;klmnopqrstuvwxyz"),
       true,
       QStringLiteral("<b>Folder</b> ") + breaks(QStringLiteral("/srv/abcdefghij")) + kZeroWidth +
           QStringLiteral("&amp;") + kZeroWidth + breaks(QStringLiteral("klmnopqrstuvwxyz"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Case);
    EXPECT_EQ(WithBreaksInLongWords(c.Text, c.Rich, 24), c.Expected);
  }
  // A character outside the basic plane and a letter with its combining accent stay whole.
  const QString word = QString(30, QLatin1Char('a')) + QString::fromUtf8("\xF0\x9F\x98\x80") + QStringLiteral("e\u0301");
  const QString broken = WithBreaksInLongWords(word, false, 24);
  EXPECT_EQ(QString(broken).remove(kZeroWidth), word);
  EXPECT_FALSE(broken.contains(QString::fromUtf8("\xF0\x9F") + kZeroWidth));
  EXPECT_FALSE(broken.contains(QStringLiteral("e\u200B\u0301")));
}

TEST_F(ToolTipsTest, ALongNamesTooltipWrapsToItsScreenAndAShortOneStaysAsQtShowsIt) {
  InstallToolTipFitting();
  // A name without a blank or a slash, where Qt's lines cannot break, wider than the screen.
  QString path = QStringLiteral("Quarterly_reports");
  while (path.size() < 396) path += QStringLiteral("_of_the_accounting_department");
  path = path.left(396) + QStringLiteral(".ods");
  const QRect area = host->screen()->availableGeometry();
  ASSERT_GT(host->fontMetrics().horizontalAdvance(path), area.width());

  QToolTip::showText(host->mapToGlobal(QPoint(150, 40)), path, host.get());
  QLabel* tip = ShownTip();
  ASSERT_NE(tip, nullptr);
  EXPECT_LE(tip->frameGeometry().width(), area.width());
  EXPECT_TRUE(area.contains(tip->frameGeometry())) << tip->x() << "," << tip->y() << " " << tip->width();
  EXPECT_EQ(QString(tip->text()).remove(kZeroWidth), path);
  // Its lines hold the whole text: the label is as high as the wrapped text needs.
  EXPECT_GE(tip->height(), tip->heightForWidth(tip->width()));
  EXPECT_GT(tip->height(), 2 * tip->fontMetrics().height());
  test::TGalleryWriter::ForProgram("gallery", "tooltips", "Tooltips")
      .ShootScreen("Tooltips", "tooltip-long-name.png", "The tooltip of a name wider than the screen", host.get(), {tip});

  // Shown again for another widget, a short tip is Qt's own.
  tip->hide();
  QToolTip::showText(host->mapToGlobal(QPoint(10, 10)), QStringLiteral("Quarterly reports"), host.get());
  tip = ShownTip();
  ASSERT_NE(tip, nullptr);
  EXPECT_EQ(tip->text(), "Quarterly reports");
  EXPECT_LT(tip->width(), 300);
}

}  // namespace
}  // namespace kelvara
