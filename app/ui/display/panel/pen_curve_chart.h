#pragma once
// The pen pressure chart: hand pressure across, the pressure the PC receives up; the chosen curve
// bold in the accent, the other two dashed behind it, and a marker with its value at half
// pressure. A change of curve glides from the previous curve to the new one in 220 ms.
#include <QColor>
#include <QWidget>

#include "app/services/desktop/devices/pen_curve.h"
#include "app/ui/motion/core/qel_motion.h"

namespace app::ui {

// What the chart paints, for a W x H area.
struct PenCurvePainter {
  PenCurve from = PenCurve::linear;
  PenCurve to = PenCurve::linear;
  double t = 1;
  QColor accent;
  QColor grid;
  QColor label;

  static constexpr int kPoints = 65;
  static constexpr double kDash = 4;
  static constexpr double kDashGap = 3;

  // The plot rectangle; empty (nothing painted) when 10 wide or high or less.
  static QRectF plotRect(const QSizeF& size);
  // The value at half pressure, and its text ("tay 50% → ra N%" / "press 50% → PC N%").
  double markerValue() const;
  QString markerText() const;
  // The axes' names: the hand's pressure across, what the PC gets up.
  static QString acrossLabel();
  static QString upLabel();
  // The bold curve's y at x.
  double currentAt(double x) const;
  void paint(QPainter& p, const QSizeF& size) const;
  // Repaint needed when any input differs.
  bool operator==(const PenCurvePainter&) const = default;
};

class PenCurveChart : public QWidget {
  Q_OBJECT
 public:
  static constexpr qint64 kMorphMs = 220;
  static constexpr int kHeight = 132;

  PenCurveChart(PenCurve curve, const QColor& color, QWidget* parent = nullptr);

  // A different curve starts a glide from the previous one; the same curve changes nothing.
  void setCurve(PenCurve curve);
  void setColor(const QColor& color);
  PenCurve curve() const { return curve_; }
  PenCurve from() const { return from_; }
  // The controller's value (0..1, linear in time) and the eased progress the painter gets.
  double controllerValue() const { return ctl_.value(); }
  double progress() const;
  bool animating() const { return ctl_.running(); }
  PenCurvePainter painter() const;

  QSize sizeHint() const override { return {240, kHeight}; }

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  PenCurve curve_;
  PenCurve from_;
  QColor color_;
  app::QelTween ctl_{1};
};

}  // namespace app::ui
