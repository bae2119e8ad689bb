/*
 * Draws the camera picture as a rounded box with the zoom's crop window inside, and turns drags
 * into pan steps. setFraming stores zoom, pan and aspect, and painting derives both rectangles
 * from them and the widget's size. A drag leaves the stored pan alone: it reports to the pan
 * action, and the window moves once setFraming brings the new pan.
 */
#include "app/ui/camera/panel/framing_canvas.h"

#include <QMouseEvent>
#include <QPainter>

#include <algorithm>

#include "app/ui/camera/preview/camera_preview_panel.h"
#include "app/ui/kit/buttons/qel_button.h"
#include "app/ui/theme/qel_colors.h"

namespace app::ui {
namespace {

constexpr char32_t kMoveGlyph = 0xE45E;
constexpr double kMoveIcon = 16;

}  // namespace

CameraFramingCanvas::CameraFramingCanvas(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("camera-framing"));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

void CameraFramingCanvas::setFraming(double zoom, QPointF pan, double aspect) {
  zoom_ = zoom;
  panAt_ = pan;
  // A zero, negative or NaN aspect falls back to 16:9, so box() can divide by it.
  aspect_ = aspect > 0 ? aspect : 16.0 / 9.0;
  setCursor(zoom_ > 1 ? Qt::SizeAllCursor : Qt::ArrowCursor);
  update();
}

QRectF CameraFramingCanvas::box() const { return CameraPreviewPanel::fit(QSizeF(size()), aspect_); }

// Pan runs from -1 to 1 per axis, with 0 centred; the clamp holds the window inside for larger
// values. For a 160 by 90 box at zoom 2 and pan (1, 0), the window is 80 by 45 at left 80 + 40 -
// 40 = 80, top 22.5, touching the right edge.
QRectF CameraFramingCanvas::cropRect(QSizeF inner, double zoom, QPointF pan) {
  const double z = std::max(zoom, 1.0);
  const double w = inner.width(), h = inner.height();
  const double cw = w / z, ch = h / z;
  const double left = std::clamp(w / 2 + pan.x() * (w - cw) / 2 - cw / 2, 0.0, w - cw);
  const double top = std::clamp(h / 2 + pan.y() * (h - ch) / 2 - ch / 2, 0.0, h - ch);
  return {left, top, cw, ch};
}

QRectF CameraFramingCanvas::cropInWidget() const {
  const QRectF b = box();
  return cropRect(b.size(), zoom_, panAt_).translated(b.topLeft());
}

void CameraFramingCanvas::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF b = box();
  if (b.isEmpty()) return;
  QColor border = app::QelColors::textBody();
  border.setAlphaF(0.18f);
  p.setPen(QPen(border, 1));
  p.setBrush(app::QelColors::workspaceBg());
  p.drawRoundedRect(b.adjusted(0.5, 0.5, -0.5, -0.5), kRadius, kRadius);
  // Inset by half the 1.5 pen, so the stroke stays within the crop window.
  const QRectF crop = cropInWidget().adjusted(0.75, 0.75, -0.75, -0.75);
  const double radius = cropRadius(zoom_);
  p.setPen(QPen(app::QelColors::textTitle(), 1.5));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(crop, radius, radius);
  const QPointF c = crop.center();
  paintStockIcon(p, QRectF(c.x() - kMoveIcon / 2, c.y() - kMoveIcon / 2, kMoveIcon, kMoveIcon), StockIcon{kMoveGlyph},
                 app::QelColors::textTitle());
}

void CameraFramingCanvas::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton || zoom_ <= 1 || !box().contains(e->position())) {
    e->ignore();
    return;
  }
  dragging_ = true;
  last_ = e->position();
}

void CameraFramingCanvas::mouseMoveEvent(QMouseEvent* e) {
  if (!dragging_) {
    e->ignore();
    return;
  }
  // Measured from the previous move, not from the press: 8 pixels across a 160-wide box report
  // 0.05.
  const QPointF delta = e->position() - last_;
  last_ = e->position();
  const QRectF b = box();
  // The zoom may have gone back to 1 during the drag.
  if (zoom_ > 1 && pan_ && !b.isEmpty()) pan_(QPointF(delta.x() / b.width(), delta.y() / b.height()));
}

void CameraFramingCanvas::mouseReleaseEvent(QMouseEvent* e) {
  if (!dragging_) e->ignore();
  dragging_ = false;
}

}  // namespace app::ui
