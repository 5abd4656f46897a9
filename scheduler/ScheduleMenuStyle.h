// TScheduleMenuStyle: the drawing of the scheduler's tray menu. Items on white right of a side
// picture 20 pixels wide; the item under the mouse in a rounded frame filled with a pale
// gradient; the default item bold; a check symbol for checked items. A job item (an action
// whose property "kvbJobRun" holds its last-run text) is three lines high: the title in bold and
// "Last Run: " with that text, below a grey line when a job item comes before it. GUI thread
// only; one instance per menu owner.
#pragma once

#include <QImage>
#include <QProxyStyle>

namespace kelvara {

inline constexpr char kJobRunProperty[] = "kvbJobRun";

class TScheduleMenuStyle : public QProxyStyle {
  Q_OBJECT
 public:
  TScheduleMenuStyle();

  void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                   const QWidget* widget = nullptr) const override;
  void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget = nullptr) const override;
  QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                         const QWidget* widget) const override;
  int pixelMetric(PixelMetric metric, const QStyleOption* option = nullptr,
                  const QWidget* widget = nullptr) const override;

 private:
  QImage check_;     // 16 x 16
  QImage side_;      // the band at the left
  QImage gradient_;  // 400 x 8
};

}  // namespace kelvara
