#pragma once
// The kit's slider look: a ringed thumb over a row of small dots.
#include <QColor>
#include <QPointF>
#include <QRectF>
#include <QSizeF>

#include <optional>

class QPainter;

namespace app::ui {

class QelDotThumbShape {
 public:
  static QSizeF preferredSize() { return {14, 14}; }
  // thumb: the slider's thumb colour (black on the light theme, white on the dark one unless
  // the slider says otherwise); disc: the palette's strong glass colour.
  static void paint(QPainter& painter, QPointF centre, const QColor& thumb, const QColor& disc);
};

class QelDotTrackShape {
 public:
  static constexpr QRgb kInactive = 0x5CFFFFFF;

  // dot: the dot's diameter (also the inset at each end); gap: the space between dots.
  explicit QelDotTrackShape(double dot = 4, double gap = 4) : dot_(dot), gap_(gap) {}

  // The track inside a slider box; trackHeight defaults to 4.
  QRectF preferredRect(const QRectF& sliderBox, std::optional<double> trackHeight = std::nullopt) const;
  int dotCount(const QRectF& track) const;
  // Dots at or left of thumbX take the active colour (white unless given), the others the
  // inactive one.
  void paint(QPainter& painter, const QRectF& sliderBox, double thumbX, std::optional<QColor> active = std::nullopt,
             std::optional<QColor> inactive = std::nullopt, std::optional<double> trackHeight = std::nullopt) const;

 private:
  double dot_;
  double gap_;
};

}  // namespace app::ui
