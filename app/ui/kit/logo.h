#pragma once
// The product's logo: two corner brackets around a red square, then the word QEL, all stroked.
#include <QColor>
#include <QPainterPath>
#include <QWidget>

namespace app::ui {

class QelLogo : public QWidget {
  Q_OBJECT
 public:
  static constexpr QRgb kAccent = 0xFFD71921;

  // ink: the palette's main text colour (white on dark, black on light).
  QelLogo(double height, QColor ink, QWidget* parent = nullptr);

  void setInk(const QColor& ink);
  QColor ink() const { return ink_; }
  double logoHeight() const { return height_; }
  // The drawing is 4.1 × height wide.
  double logoWidth() const { return 4.1 * height_; }

  // Paints the logo with its 41 × 10 box scaled to height at origin.
  static void paint(QPainter& painter, QPointF origin, double height, const QColor& ink, const QColor& accent);
  // The brackets and the word in logo units.
  static const QPainterPath& strokes();

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  double height_;
  QColor ink_;
};

}  // namespace app::ui
