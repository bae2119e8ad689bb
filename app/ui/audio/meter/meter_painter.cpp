/*
 * Computes grid and dot positions from the area's size, then draws them. Column heights come
 * first, dot centres follow from them, and paint() draws the dots over the grid. The bottom strip
 * is kept for the frequency labels.
 */
#include "app/ui/audio/meter/meter_painter.h"

#include <QFontMetricsF>
#include <QPainter>

#include <algorithm>
#include <cmath>

#include "app/ui/theme/qel_colors.h"
#include "app/ui/theme/qel_type.h"

namespace app::ui {
namespace {

struct Mark {
  double hz;
  const char* text;
};
constexpr std::array<Mark, 5> kMarks{{{50, "50"}, {200, "200"}, {1000, "1k"}, {5000, "5k"}, {15000, "15k"}}};

}  // namespace

std::vector<MeterPainter::GridLine> MeterPainter::gridLines(double width) {
  std::vector<GridLine> out;
  for (int i = 0; i < int(kMarks.size()); ++i) {
    // Position on a log scale spanning a factor of 1000 from 20 Hz: 1 kHz gives ln 50 / ln 1000,
    // about 0.57 of the width.
    const double x = std::log(kMarks[size_t(i)].hz / 20.0) / std::log(1000.0) * width;
    if (x <= 1 || x >= width - 1) continue;
    out.push_back({x, i});
  }
  return out;
}

std::vector<int> MeterPainter::columnLevels(double width, double height, const LiveMeterState::Points& shown) {
  const int rows = int(std::floor((height - 15) / kPitch));
  // The last column needs no 2 px gap after it, hence the + 2: a width of 100 gives 17 columns,
  // which take 17 * 6 - 2 = 100 px.
  const int columns = int(std::floor((width + 2) / kPitch));
  if (rows <= 0 || columns <= 0) return {};
  const int n = LiveMeterState::kPoints;
  std::vector<int> out(size_t(columns), 0);
  for (int i = 0; i < columns; ++i) {
    const int first = int(std::floor(double(n) * i / columns));
    // Each column covers at least one point, even with more columns than points: at 192 columns,
    // column 0 would otherwise cover 0 to 0.
    const int end = std::min(n, std::max(int(std::floor(double(n) * (i + 1) / columns)), first + 1));
    double level = 0;
    // The maximum, not the mean, keeps a narrow peak visible when several points share a column.
    for (int k = first; k < end; ++k) level = std::max(level, shown[size_t(k)]);
    out[size_t(i)] = int(std::lround(level * rows));
  }
  return out;
}

std::vector<QPointF> MeterPainter::dots(double width, double height, const LiveMeterState::Points& shown) {
  const std::vector<int> levels = columnLevels(width, height, shown);
  std::vector<QPointF> out;
  const int columns = int(levels.size());
  // Centres the matrix by splitting the leftover width between both sides.
  const double x0 = (width - (kPitch * columns - 2)) / 2.0;
  for (int i = 0; i < columns; ++i)
    for (int k = 0; k < levels[size_t(i)]; ++k) out.emplace_back(x0 + kPitch * i + 2, height - 14 - kPitch * k);
  return out;
}

void MeterPainter::paint(QPainter& p, double width, double height, const LiveMeterState::Points& shown,
                         const QColor& colour) {
  if (!(width > 0) || !(height > 0)) return;
  const QFont font = app::QelType::mono(8).font();
  // Laid out once, since the texts and the font are the same on each paint.
  if (!labelsMade_) {
    for (size_t i = 0; i < kMarks.size(); ++i) {
      labels_[i] = QStaticText(QString::fromLatin1(kMarks[i].text));
      labels_[i].setTextFormat(Qt::PlainText);
      labels_[i].prepare(QTransform(), font);
    }
    labelsMade_ = true;
  }
  p.save();
  QColor line = app::QelColors::hairline();
  line.setAlphaF(0.4f);
  p.setFont(font);
  // The marks sit on the bottom row: their baseline one pixel above the edge.
  const double labelTop = height - 1 - QFontMetricsF(font).ascent();
  for (const GridLine& g : gridLines(width)) {
    // The line stops 11 px above the bottom edge; the lower bound of 0 covers areas shorter than
    // that.
    p.fillRect(QRectF(g.x - 0.5, 0, 1, std::max(0.0, height - 11)), line);
    const QStaticText& label = labels_[size_t(g.label)];
    p.setPen(app::QelColors::textMuted());
    p.drawStaticText(QPointF(g.x - label.size().width() / 2, labelTop), label);
  }
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(colour);
  for (const QPointF& c : dots(width, height, shown)) p.drawEllipse(c, kDotRadius, kDotRadius);
  p.restore();
}

}  // namespace app::ui
