// The statistics page's month: the 33 chart slots loaded from the settings database (slot 1 the
// last day of the previous month, then the month's days), its average, peak and sum texts, and
// the chart painted from them onto an image. No widgets here; GUI thread only (fonts).
#pragma once

#include <QImage>
#include <QString>

#include <array>
#include <cstdint>

#include "code/DateUtils.h"

namespace kelvara {

class TKelvaraConfigDatabase;

enum class TChartKind { BytesIn, BytesOut, Archives };

// Index 1 to 33 as the slots are numbered; index 0 is unused.
using TChartValues = std::array<int64_t, 34>;

struct TChartMonth {
  TChartValues Values{};
  QString Average;
  QString Peak;
  QString Sum;
  QString UnitText;  // the chart's background caption
};

int MonthDayCount(int Year, int Month);
// The largest power of ten not above n (1 up to 9).
int64_t ChartDecimalStep(int64_t n);
// The first byte step s with n div s below 10; 10737418240 when none.
int64_t ChartByteStep(int64_t n);

TChartMonth LoadChartMonth(TKelvaraConfigDatabase& ConfigDB, int Year, int Month, TChartKind Kind);
// Paints the chart onto Bitmap, which keeps its size.
void DrawChart(QImage& Bitmap, const TChartValues& Values, const QString& UnitText,
               bool Archives);

}  // namespace kelvara
