/*
 * Turns one month of per-day server statistics into a chart. LoadChartMonth reads the rows from
 * the config database into day slots, keeping the neighbouring days beside them, and formats the
 * average, peak and sum texts. DrawChart paints those slots into an image. The step helpers space
 * its horizontal grid: powers of ten for archive counts, the byte table for traffic.
 */
#include "serveradmin/app/StatisticsChart.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>
#include <QPainterPathStroker>

#include <algorithm>
#include <cmath>

#include "code/Tools.h"
#include "server/KelvaraDatabase.h"

namespace kelvara {

namespace {

// Rounds halves to the even neighbour, as the statistics texts always have.
int64_t RoundEven(double v) { return static_cast<int64_t>(std::nearbyint(v)); }

constexpr int64_t kByteSteps[] = {1,          10,          100,          1024,          10240,
                                  102400,     1048576,     10485760,     104857600,     1073741824,
                                  10737418240, 107374182400, 1099511627776, 109951162777600};

QString Text(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

// Gregorian leap rule; Month must be 1 to 12, since it indexes kDays directly.
int MonthDayCount(int Year, int Month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (Month == 2 && ((Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0)) return 29;
  return kDays[Month - 1];
}

// Gives the largest power of ten not above n, or 1 for n of 1 or less: for 250 the loop yields 25,
// 2 and 0, counts the two non-zero quotients and returns 100.
int64_t ChartDecimalStep(int64_t n) {
  int count = 0;
  while (n > 1) {
    n /= 10;
    if (n != 0) ++count;
  }
  int64_t result = 1;
  for (int i = 0; i < count; ++i) result *= 10;
  return result;
}

// Gives the first entry that n holds fewer than ten times: for 5000, 5000/100 is 50 but 5000/1024
// is 4, so 1024.
int64_t ChartByteStep(int64_t n) {
  for (int64_t s : kByteSteps)
    if (n / s < 10) return s;
  return 10737418240;
}

TChartMonth LoadChartMonth(TKelvaraConfigDatabase& ConfigDB, int Year, int Month, TChartKind Kind) {
  const int days = MonthDayCount(Year, Month);
  // Starts one day before the month, so that day lands in slot 1 and the first of the month in
  // slot 2.
  const TDateTime first = EncodeDateTime(Year, Month, 1) - 1;
  const TDateTime last = EncodeDateTime(Year, Month, days);
  TKelvaraServerStatistics rows;
  ConfigDB.GetStatistics(rows, first, last);

  TChartMonth m;
  for (int r = 0; r < rows.Count(); ++r) {
    const TKelvaraServerDayStatistic& row = rows.GetItem(r);
    // Rows that fall outside slots 1 to 33 are dropped.
    const int64_t slot = RoundEven(row.Day - first) + 1;
    if (slot < 1 || slot > 33) continue;
    m.Values[slot] = Kind == TChartKind::BytesIn    ? row.BytesIn
                     : Kind == TChartKind::BytesOut ? row.BytesOut
                                                    : row.ArchivesCreated;
  }
  int64_t sum = 0, peak = 0;
  // Only the month's own days count toward sum, peak and average; the neighbour slots only shape
  // the ends of the curve.
  for (int i = 2; i <= days + 1; ++i) {
    sum += m.Values[i];
    peak = std::max(peak, m.Values[i]);
  }
  const double average = static_cast<double>(sum) / days;
  if (Kind == TChartKind::Archives) {
    // Below one archive a day the average reads "< 1" rather than rounding to 0.
    if (average >= 1) {
      const int64_t rounded = RoundEven(average);
      m.Average = rounded == 1 ? QStringLiteral("1 Archive")
                               : QString::number(rounded) + QStringLiteral(" Archives");
    } else {
      m.Average = QStringLiteral("< 1");
    }
    m.Peak = QString::number(peak);
    m.Sum = QString::number(sum);
    m.UnitText = QStringLiteral("Archives / Day");
  } else {
    m.Average = Text(FormatByteSizeLong(RoundEven(average)));
    m.Peak = Text(FormatByteSizeLong(peak));
    m.Sum = Text(FormatByteSizeLong(sum));
    m.UnitText = QStringLiteral("Bytes / Day");
  }
  return m;
}

void DrawChart(QImage& Bitmap, const TChartValues& Values, const QString& UnitText,
               bool Archives) {
  // Starting at 1 keeps pixelsPerUnit finite for an all-zero month; the neighbour slots can raise
  // the scale too.
  int64_t max = 1;
  for (int i = 1; i <= 33; ++i) max = std::max(max, Values[i]);
  QFont font = QFont();
  font.setPointSize(8);
  const int h = QFontMetrics(font).height();

  const int width = Bitmap.width(), height = Bitmap.height();
  Bitmap.fill(QColor(255, 255, 255));
  QPainter p(&Bitmap);
  p.setFont(font);
  const QColor gridColor(240, 240, 240);
  // The drawing rectangle: one pixel in on every side, right and bottom one more.
  const int left = 1, right = width - 2, bottom = height - 2;
  const int baseline = bottom - h - 4;
  // There are 31 day columns, and grid lines and curve points sit at each column's centre.
  const int w = (right - left) / 31;
  const int half = w / 2;

  p.setPen(gridColor);
  for (int i = 0; i <= 30; ++i) p.drawLine(i * w + half, 1, i * w + half, bottom);

  // The peak lands 6 pixels from the top: the baseline is bottom - h - 4, and the peak rises
  // bottom - h - 10 above it.
  const double pixelsPerUnit = static_cast<double>(bottom - (h + 10)) / static_cast<double>(max);
  const int64_t step = Archives ? ChartDecimalStep(max) : ChartByteStep(max);
  // Draws lines at multiples of step until one would pass the top edge, at most 100.
  for (int k = 1; k <= 100; ++k) {
    const int y = baseline - static_cast<int>(RoundEven(static_cast<double>(step) * pixelsPerUnit * k));
    if (y < 0) break;
    p.setPen(gridColor);
    p.drawLine(0, y, right, y);
    p.setPen(QColor(160, 160, 160));
    const QString label = Archives ? QString::number(k * step) : Text(FormatByteSizeShort(k * step));
    p.drawText(QRect(4, y, width - 8, h), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, label);
  }

  QFont captionFont = font;
  captionFont.setPointSize(20);
  p.setFont(captionFont);
  p.setPen(QColor(238, 238, 238));
  p.drawText(QRect(0, 0, width, height), Qt::AlignCenter | Qt::TextSingleLine, UnitText);
  p.setFont(font);

  QPolygonF curve;
  for (int i = 1; i <= 33; ++i) {
    // Slot 2 sits in the first column, while slot 1 falls left of the image and later slots to the
    // right, so the curve runs in from the edges.
    const double x = (i - 2) * w + half;
    const double y =
        baseline - static_cast<double>(RoundEven(static_cast<double>(Values[i]) * pixelsPerUnit));
    curve << QPointF(x, y);
  }
  // Two points far below the image close the polygon, so the fill reaches below the whole curve;
  // the grey band drawn afterwards hides it under the baseline.
  curve << QPointF(width + 50, height + 10) << QPointF(-50, height + 10);
  QPainterPath path;
  path.addPolygon(curve);
  path.closeSubpath();
  path.setFillRule(Qt::WindingFill);
  p.setRenderHint(QPainter::Antialiasing, true);
  p.fillPath(path, QColor(141, 178, 217, 128));
  QPainterPathStroker stroker;
  stroker.setWidth(2.0 * 50000.0 / 65536.0);
  QPainterPath outline = stroker.createStroke(path);
  outline.setFillRule(Qt::WindingFill);
  p.fillPath(outline, QColor(69, 146, 227));
  p.setRenderHint(QPainter::Antialiasing, false);

  // This band carries the day numbers 1 to 31, whatever the month's length.
  p.fillRect(QRect(QPoint(left, baseline), QPoint(right - 1, bottom - 1)), QColor(160, 160, 160));
  p.setPen(QColor(80, 80, 80));
  p.drawLine(left, baseline, right, baseline);

  p.setPen(Qt::black);
  for (int n = 0; n <= 30; ++n)
    p.drawText(QRect(n * w, baseline, w, bottom - baseline), Qt::AlignCenter | Qt::TextSingleLine,
               QString::number(n + 1));

  p.setPen(QColor(128, 128, 128));
  p.drawRect(0, 0, width - 1, height - 1);
  p.setPen(QColor(80, 80, 80));
  p.drawRect(0, 0, width - 2, height - 2);
}

}  // namespace kelvara
