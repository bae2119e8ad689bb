#pragma once
// Draws a live meter's shown points as columns of dots over a logarithmic frequency grid
// (20 Hz at the left edge, 20 kHz at the right). The geometry is worked out apart from the
// painting so that it can be checked.
#include <QColor>
#include <QPointF>
#include <QStaticText>
#include <QString>

#include <array>
#include <vector>

#include "app/ui/audio/meter/live_meter_state.h"

class QPainter;

namespace app::ui {

class MeterPainter {
 public:
  static constexpr double kDotRadius = 2;
  static constexpr int kPitch = 6;

  struct GridLine {
    double x;
    int label;  // index into the labels: "50", "200", "1k", "5k", "15k"
  };

  // The grid lines that fall inside a width (none at x <= 1 or x >= width - 1).
  static std::vector<GridLine> gridLines(double width);
  // The lit dots' centres for an area and the shown points, column by column from the bottom.
  static std::vector<QPointF> dots(double width, double height, const LiveMeterState::Points& shown);
  // How many dots each column lights (empty when the matrix has no rows or columns).
  static std::vector<int> columnLevels(double width, double height, const LiveMeterState::Points& shown);

  // Paints grid and dots into (0, 0, width, height); nothing unless both are above 0.
  void paint(QPainter& p, double width, double height, const LiveMeterState::Points& shown, const QColor& colour);

 private:
  // The five label layouts, made on the first paint and reused.
  std::array<QStaticText, 5> labels_;
  bool labelsMade_ = false;
};

}  // namespace app::ui
