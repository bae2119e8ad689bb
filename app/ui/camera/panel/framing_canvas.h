#pragma once
// The framing canvas of the camera panel: the whole camera picture as a box of its aspect, with
// the digital zoom's crop window drawn inside at the current pan. While zoomed in, a drag moves
// the window (the pan action gets the drag in fractions of the box).
#include <QPointF>
#include <QRectF>
#include <QWidget>

#include <functional>

namespace app::ui {

class CameraFramingCanvas : public QWidget {
  Q_OBJECT
 public:
  static constexpr double kRadius = 12;

  CameraFramingCanvas(QWidget* parent = nullptr);

  void setFraming(double zoom, QPointF pan, double aspect);
  void setPanAction(std::function<void(QPointF)> action) { pan_ = std::move(action); }

  double zoom() const { return zoom_; }
  QPointF pan() const { return panAt_; }
  // The canvas box: centred, as large as fits, of the picture's aspect.
  QRectF box() const;
  // The crop window inside a box of this inner size (origin at the box's top left), and its
  // corner radius.
  static QRectF cropRect(QSizeF inner, double zoom, QPointF pan);
  static double cropRadius(double zoom) { return zoom > 1 ? 6 : 11; }
  QRectF cropInWidget() const;

 protected:
  void paintEvent(QPaintEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  double zoom_ = 1;
  QPointF panAt_;
  double aspect_ = 16.0 / 9.0;
  std::function<void(QPointF)> pan_;
  bool dragging_ = false;
  QPointF last_;
};

}  // namespace app::ui
