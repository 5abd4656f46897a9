// The Statistics page: the traffic the running server records after real uploads, seeded
// months for the edge cases, the chart's grid steps, and the month navigation at its ends.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDate>
#include <QLabel>
#include <QRadioButton>
#include <QTest>

#include "code/Tools.h"
#include "controls/AlphaGraphicsButton.h"
#include "controls/tabbedheader.h"
#include "server/KelvaraDatabase.h"
#include "server/UploadClient.h"
#include "serveradmin/app/AdminWindowTestSupport.h"
#include "serveradmin/app/StatisticsChart.h"
#include "support/qt/GalleryWriter.h"

namespace kelvara::test {
namespace {

// Every shot of this test file goes to the same program and section of the gallery.
TGalleryWriter StatisticsGallery() {
  return TGalleryWriter::ForProgram("kvbadmin", "statistics", "Statistics page and chart");
}

// Rows written as the server writes them (one per day, added up).
void Seed(TKelvaraConfigDatabase& db, int y, int m, int d, uint64_t in, uint64_t out, uint64_t arcs) {
  // Each seeded row is stamped at noon of its day.
  db.AddStatistics(in, out, arcs, EncodeDateTime(y, m, d, 12));
}

TEST(Statistics, TodaysTrafficOfRealUploadsIsCharted) {
  TAdminWindowFixture f;
  f.AddAccount("alice", "alice-pw");
  f.StartServer();
  {
    // One backup of two files of 200000 and 100000 bytes, so one archive and some incoming bytes
    // are expected today.
    TScriptedClient c(f.Server().Port(), "alice", "alice-pw");
    std::vector<TUploadFile> files = {{"a.bin", std::vector<uint8_t>(200000, 'a')},
                                      {"b.bin", std::vector<uint8_t>(100000, 'b')}};
    TClientOutcome outcome = c.Run([&](TScriptedClient& s) { EXPECT_EQ(s.Backup("Docs", false, files), 1); });
    ASSERT_TRUE(outcome.done) << outcome.message;
  }
  TKvbAdminForm& w = f.OpenWindow();
  // The server writes its statistics a moment after the traffic.
  TKelvaraServerStatistics rows;
  const TDateTime today = EncodeDateTime(QDate::currentDate().year(), QDate::currentDate().month(),
                                         QDate::currentDate().day());
  // Polls until today has one row recording the single archive; its BytesIn is then the value the
  // chart must show.
  ASSERT_TRUE(ServerProcess::WaitUntil([&] {
    w.ConfigDB().GetStatistics(rows, today, today);
    return rows.Count() == 1 && rows.GetItem(0).ArchivesCreated == 1;
  }));
  const int64_t bytesIn = rows.GetItem(0).BytesIn;
  EXPECT_GT(bytesIn, 0);

  w.TabbedHeader1()->SetActivePage(pgStatistics);  // the first entry loads the month
  EXPECT_EQ(w.ChartUnitText(), "Bytes / Day");
  // Day d of the month is in slot d + 1; the seeded test shows slot 1 holding the previous month's
  // last day.
  EXPECT_EQ(w.ChartValues()[QDate::currentDate().day() + 1], bytesIn);
  EXPECT_EQ(w.StatPeakLabel()->text().toStdString(), FormatByteSizeLong(bytesIn));
  EXPECT_EQ(w.StatSumLabel()->text().toStdString(), FormatByteSizeLong(bytesIn));
  StatisticsGallery().Shoot("Charts", "chart_traffic.png", "Incoming traffic of today's upload", &w);

  // Radio button 2 switches the chart to archives; one archive spread over the month's days
  // averages below one, shown as "< 1".
  QTest::mouseClick(w.StatRadioButton(2), Qt::LeftButton);
  EXPECT_EQ(w.ChartUnitText(), "Archives / Day");
  EXPECT_EQ(w.StatPeakLabel()->text(), "1");
  EXPECT_EQ(w.StatSumLabel()->text(), "1");
  EXPECT_EQ(w.StatAverageLabel()->text(), "< 1");
  StatisticsGallery().Shoot("Charts", "chart_archives.png", "Archives created this month", &w);
}

TEST(Statistics, SeededMonths) {
  TAdminWindowFixture f;
  TKelvaraConfigDatabase db;
  db.Open(f.Server().Home() / "config");
  // February: 29 days in 2000 and 2004, 28 in 1900 and 2100; the sum 2900 divides by those.
  for (int year : {2000, 2004, 1900, 2100}) {
    Seed(db, year, 2, 10, 2900, 0, 0);
    Seed(db, year, 1, 31, 999999, 0, 0);  // the previous month's last day: slot 1 only
  }
  struct Month {
    int year;
    int days;
  } months[] = {{2000, 29}, {2004, 29}, {1900, 28}, {2100, 28}};
  for (const Month& m : months) {
    EXPECT_EQ(MonthDayCount(m.year, 2), m.days);
    const TChartMonth c = LoadChartMonth(db, m.year, 2, TChartKind::BytesIn);
    EXPECT_EQ(c.Values[1], 999999);
    EXPECT_EQ(c.Values[11], 2900);
    EXPECT_EQ(c.Sum.toStdString(), FormatByteSizeLong(2900));
    EXPECT_EQ(c.Peak.toStdString(), FormatByteSizeLong(2900));
    // The average is rounded to the nearest whole number: 2900 / 29 = 100 exactly, while 2900 / 28
    // = 103 remainder 16, and 16 * 2 >= 28 rounds it up to 104.
    EXPECT_EQ(c.Average.toStdString(), FormatByteSizeLong(2900 / m.days + (2900 % m.days * 2 >= m.days)))
        << m.year;
  }

  // Averages of archives per day in a 30-day month (April 2001): 1, 1.4, 2.6 per day.
  struct Average {
    int year;
    int perDayTimesTen;
    const char* text;
  } averages[] = {{2001, 10, "1 Archive"}, {2002, 14, "1 Archive"}, {2003, 26, "3 Archives"}};
  for (const Average& a : averages) {
    // Over April's 30 days, 30 archives average 1.0 and 42 average 1.4, both shown as "1 Archive",
    // while 78 average 2.6 and round to "3 Archives".
    Seed(db, a.year, 4, 1, 0, 0, static_cast<uint64_t>(a.perDayTimesTen * 3));
    const TChartMonth c = LoadChartMonth(db, a.year, 4, TChartKind::Archives);
    EXPECT_EQ(c.Average, a.text) << a.year;
    EXPECT_EQ(c.Sum, QString::number(a.perDayTimesTen * 3));
  }
  // An empty month.
  const TChartMonth empty = LoadChartMonth(db, 2005, 6, TChartKind::Archives);
  EXPECT_EQ(empty.Average, "< 1");
  EXPECT_EQ(empty.Peak, "0");
  EXPECT_EQ(empty.Sum, "0");
  // A month with no rows gives zero in every slot, "0" as peak and sum, and "< 1" as average.
  for (int64_t v : empty.Values) EXPECT_EQ(v, 0);

  // Grid steps: a peak of 5,000,000 bytes gives lines every MB, 250 archives every 100.
  EXPECT_EQ(ChartByteStep(5000000), 1048576);
  EXPECT_EQ(FormatByteSizeShort(1048576).find("MB") != std::string::npos, true);
  EXPECT_EQ(ChartDecimalStep(250), 100);
  EXPECT_EQ(ChartDecimalStep(1), 1);
  EXPECT_EQ(ChartDecimalStep(9), 1);
  EXPECT_EQ(ChartDecimalStep(10), 10);
  EXPECT_EQ(ChartByteStep(1), 1);
  // Even the largest peak gives a step of no more than 10737418240 bytes, which is 10 * 2^30.
  EXPECT_EQ(ChartByteStep(int64_t(1) << 62), 10737418240);
  db.Close();
}

TEST(Statistics, ChartsOfTheCurrentYearAndTheEndsOfTheBoxes) {
  TAdminWindowFixture f;
  const int year = QDate::currentDate().year();
  {
    TKelvaraConfigDatabase db;
    db.Open(f.Server().Home() / "config");
    for (int d = 1; d <= 31; ++d) {
      // Every seventh day gets 5000000 bytes and the others 150000 * d, at most 4650000 on day 31,
      // so the peak is 5000000.
      Seed(db, year, 1, d, static_cast<uint64_t>(d % 7 == 0 ? 5000000 : 150000 * d), 0, 0);
    }
    // Every third day of the previous December gets d * 3 archives, at most 93, except day 16 with
    // 250, which becomes the peak.
    for (int d = 1; d <= 31; d += 3) Seed(db, year - 1, 12, d, 0, 0, d == 16 ? 250 : d * 3);
    db.Close();
  }
  TKvbAdminForm& w = f.OpenWindow();
  w.TabbedHeader1()->SetActivePage(pgStatistics);
  // Year index 3 must be the current year, since the peak then shown is that of the seeded
  // January.
  w.StatYearCombobox()->setCurrentIndex(3);
  w.StatMonthCombobox()->setCurrentIndex(0);
  QTest::mouseClick(w.ShowStatisticsButton(), Qt::LeftButton);
  EXPECT_EQ(w.StatPeakLabel()->text().toStdString(), FormatByteSizeLong(5000000));
  StatisticsGallery().Shoot("Charts", "chart_traffic_month.png", "Incoming traffic of a January, peak 5,000,000 bytes", &w);

  // "<" from January goes to December of the year before.
  QTest::mouseClick(w.StatRadioButton(2), Qt::LeftButton);
  QTest::mouseClick(w.StatPrevButton(), Qt::LeftButton);
  EXPECT_EQ(w.StatMonthCombobox()->currentIndex(), 11);
  EXPECT_EQ(w.StatYearCombobox()->currentText().toInt(), year - 1);
  EXPECT_EQ(w.StatPeakLabel()->text(), "250");
  StatisticsGallery().Shoot("Charts", "chart_archives_month.png", "Archives of a December, peak 250", &w);
  QTest::mouseClick(w.StatNextButton(), Qt::LeftButton);
  EXPECT_EQ(w.StatMonthCombobox()->currentIndex(), 0);
  EXPECT_EQ(w.StatYearCombobox()->currentText().toInt(), year);

  // The ends of the boxes change nothing.
  w.StatYearCombobox()->setCurrentIndex(0);
  w.StatMonthCombobox()->setCurrentIndex(0);
  // The marker is overwritten by any reload, so if it is still there, the button at the end of the
  // range did nothing.
  w.StatAverageLabel()->setText("marker");
  QTest::mouseClick(w.StatPrevButton(), Qt::LeftButton);
  EXPECT_EQ(w.StatMonthCombobox()->currentIndex(), 0);
  EXPECT_EQ(w.StatYearCombobox()->currentIndex(), 0);
  EXPECT_EQ(w.StatAverageLabel()->text(), "marker");
  // Index 6 is the year box's last entry and December its last month, so "next" has nowhere to go.
  w.StatYearCombobox()->setCurrentIndex(6);
  w.StatMonthCombobox()->setCurrentIndex(11);
  QTest::mouseClick(w.StatNextButton(), Qt::LeftButton);
  EXPECT_EQ(w.StatMonthCombobox()->currentIndex(), 11);
  EXPECT_EQ(w.StatYearCombobox()->currentIndex(), 6);
  EXPECT_EQ(w.StatAverageLabel()->text(), "marker");
}

}  // namespace
}  // namespace kelvara::test
