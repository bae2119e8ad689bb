/*
 * Shows a texture's frames by polling a registrar shared by all panels and copying each new frame
 * into an image that painting draws. The poll timer exists only while a texture is set, the panel
 * is visible and a registrar is known; follow() re-checks this when the texture or visibility
 * changes. Mouse input inside the picture's box becomes either pan steps or one tap, decided by
 * how far the pointer moves.
 */
#include "app/ui/camera/preview/camera_preview_panel.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <vector>

#include "app/ui/kit/buttons/qel_button.h"
#include "app/ui/motion/core/qel_motion.h"
#include "app/ui/theme/qel_colors.h"
#include "engine/textures.h"

namespace app::ui {
namespace {

constexpr char32_t kCameraOffGlyph = 0xE43D;
engine::TextureRegistrar* g_textures = nullptr;

}  // namespace

// Set this before panels show a texture: a panel looks at the registrar when it decides on its
// timer, and this call does not notify existing panels.
void CameraPreviewPanel::useTextures(engine::TextureRegistrar* registrar) { g_textures = registrar; }
engine::TextureRegistrar* CameraPreviewPanel::textures() { return g_textures; }

CameraPreviewPanel::CameraPreviewPanel(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("camera-preview"));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

CameraPreviewPanel::~CameraPreviewPanel() = default;

void CameraPreviewPanel::setTexture(std::optional<qint64> textureId) {
  if (textureId == texture_) return;
  texture_ = textureId;
  // Drops the old texture's picture and count, so it can't be shown under the new id. The read
  // below then fetches a frame at once instead of waiting for the timer.
  frame_ = QImage();
  framesSeen_ = 0;
  if (placeholder_) placeholder_->setVisible(!texture_);
  follow();
  if (texture_) readFrame();
  update();
}

void CameraPreviewPanel::setAspect(double aspect) {
  // Written as a negation so that NaN is refused too, along with zero and negative values.
  if (!(aspect > 0) || aspect == aspect_) return;
  aspect_ = aspect;
  update();
}

void CameraPreviewPanel::setPlaceholder(QWidget* placeholder) {
  if (placeholder == placeholder_) return;
  if (placeholder_) {
    // deleteLater() only deletes once control is back in the event loop, so the old widget is
    // hidden now. The delay also lets a placeholder be replaced from its own click handler.
    placeholder_->hide();
    placeholder_->deleteLater();
  }
  placeholder_ = placeholder;
  if (placeholder_) {
    // setParent() hides a widget, so visibility has to be set after it.
    placeholder_->setParent(this);
    placeholder_->setGeometry(rect());
    placeholder_->setVisible(!texture_);
  }
  update();
}

void CameraPreviewPanel::setCornerRadius(double radius) {
  radius_ = radius;
  update();
}

// Takes the full width first and falls back to the full height. At 16:9, an area of 400 by 300
// gives 400 by 225 at top 37.5; one of 400 by 180 would need 225, so it gives 320 by 180 at left
// 40.
QRectF CameraPreviewPanel::fit(const QSizeF& area, double aspect) {
  if (area.isEmpty() || !(aspect > 0)) return {};
  double w = area.width();
  double h = w / aspect;
  if (h > area.height()) {
    h = area.height();
    w = h * aspect;
  }
  return {(area.width() - w) / 2, (area.height() - h) / 2, w, h};
}

QRectF CameraPreviewPanel::pictureBox() const { return fit(QSizeF(size()), aspect_); }

void CameraPreviewPanel::follow() {
  // Frames are looked for while a texture is shown on screen.
  const bool want = texture_ && isVisible() && g_textures;
  if (want && !pollTimer_)
    pollTimer_ = app::QelMotion::clock().schedule(app::QelMotion::kFrameMs, true, [this] { poll(); });
  else if (!want)
    pollTimer_.reset();
}

void CameraPreviewPanel::poll() {
  if (!texture_ || !g_textures) return;
  if (g_textures->FramesAvailable(*texture_) == framesSeen_) return;
  readFrame();
}

void CameraPreviewPanel::readFrame() {
  if (!texture_ || !g_textures) return;
  // Noted before the copy, so a frame that arrives during it still differs from the count and is
  // read at the next poll. If the copy fails, the previous picture stays.
  framesSeen_ = g_textures->FramesAvailable(*texture_);
  const QRectF box = pictureBox();
  const qreal dpr = devicePixelRatioF();
  std::vector<uint8_t> rgba;
  size_t w = 0, h = 0;
  // Asks for the box in device pixels, at least 1 by 1: 400 by 225 at a ratio of 1.5 asks for 600
  // by 337. The size that comes back may differ, as painting scales it to the box.
  if (!g_textures->CopyPixels(*texture_, size_t(std::max(1.0, box.width() * dpr)),
                              size_t(std::max(1.0, box.height() * dpr)), &rgba, &w, &h))
    return;
  if (w == 0 || h == 0 || rgba.size() < w * h * 4) return;
  QImage image(rgba.data(), int(w), int(h), int(w * 4), QImage::Format_RGBA8888);
  // The image above only wraps the vector's memory, which is freed on return, so a deep copy is
  // kept.
  frame_ = image.copy();
  update();
}

void CameraPreviewPanel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  QPainterPath clip;
  clip.addRoundedRect(QRectF(rect()), radius_, radius_);
  p.setClipPath(clip);
  p.fillRect(rect(), app::QelColors::workspaceBg());
  if (texture_) {
    if (!frame_.isNull()) p.drawImage(pictureBox(), frame_);
    // With a texture but no frame yet, only the background shows, not the icon.
    return;
  }
  if (placeholder_) return;
  p.setOpacity(0.5);
  const QRectF icon((width() - kOffIcon) / 2, (height() - kOffIcon) / 2, kOffIcon, kOffIcon);
  paintStockIcon(p, icon, StockIcon{kCameraOffGlyph}, app::QelColors::textMuted());
}

void CameraPreviewPanel::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  if (placeholder_) placeholder_->setGeometry(rect());
}

void CameraPreviewPanel::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  follow();
  // Picks up at once a frame that came while the panel was hidden and not polling.
  poll();
}

void CameraPreviewPanel::hideEvent(QHideEvent* e) {
  QWidget::hideEvent(e);
  follow();
}

void CameraPreviewPanel::mousePressEvent(QMouseEvent* e) {
  const QRectF box = pictureBox();
  if (!texture_ || (!pan_ && !tap_) || e->button() != Qt::LeftButton || !box.contains(e->position())) {
    e->ignore();
    return;
  }
  pressed_ = true;
  dragging_ = false;
  pressAt_ = lastAt_ = e->position();
}

void CameraPreviewPanel::mouseMoveEvent(QMouseEvent* e) {
  if (!pressed_) {
    e->ignore();
    return;
  }
  const QPointF at = e->position();
  // Small moves still count as a click. lastAt_ stays at the press point until the threshold is
  // passed, so the first pan step covers the whole way from there and no distance is lost.
  if (!dragging_ && (at - pressAt_).manhattanLength() < QApplication::startDragDistance()) return;
  dragging_ = true;
  const QRectF box = pictureBox();
  const QPointF delta = at - lastAt_;
  lastAt_ = at;
  if (pan_ && texture_ && !box.isEmpty()) pan_(QPointF(delta.x() / box.width(), delta.y() / box.height()));
}

void CameraPreviewPanel::mouseReleaseEvent(QMouseEvent* e) {
  if (!pressed_) {
    e->ignore();
    return;
  }
  pressed_ = false;
  // A finished drag must not also report a tap; the next press clears the flag.
  if (dragging_) return;
  const QRectF box = pictureBox();
  if (tap_ && texture_ && !box.isEmpty())
    tap_(QPointF((e->position().x() - box.left()) / box.width(), (e->position().y() - box.top()) / box.height()));
}

}  // namespace app::ui
