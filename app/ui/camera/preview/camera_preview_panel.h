#pragma once
// The live camera picture: the camera receiver's texture, read from the engine's texture
// registrar whenever it announces a new frame, drawn centred and fitted to the frame's aspect.
// Drags over the picture report pan deltas and a click reports a focus point, both as fractions
// of the picture's box. Without a texture it shows the placeholder, or a camera-off icon.
#include <QImage>
#include <QPointF>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "app/common/clock.h"

namespace engine {
class TextureRegistrar;
}

namespace app::ui {

class CameraPreviewPanel : public QWidget {
  Q_OBJECT
 public:
  using PointAction = std::function<void(QPointF)>;
  static constexpr double kOffIcon = 44;

  // The registrar the engine gave the application layer (null: no pictures are drawn).
  static void useTextures(engine::TextureRegistrar* registrar);
  static engine::TextureRegistrar* textures();

  explicit CameraPreviewPanel(QWidget* parent = nullptr);
  ~CameraPreviewPanel() override;

  void setTexture(std::optional<qint64> textureId);
  void setAspect(double aspect);
  // None: drags (clicks) are not taken and reach what lies below.
  void setPanAction(PointAction action) { pan_ = std::move(action); }
  void setTapAction(PointAction action) { tap_ = std::move(action); }
  // Shown, filling the panel, while there is no texture; the panel owns it. Null: the icon.
  void setPlaceholder(QWidget* placeholder);
  void setCornerRadius(double radius);

  std::optional<qint64> texture() const { return texture_; }
  double aspect() const { return aspect_; }
  QWidget* placeholder() const { return placeholder_; }
  bool hasPanAction() const { return static_cast<bool>(pan_); }
  bool hasTapAction() const { return static_cast<bool>(tap_); }
  // The box the picture is drawn in: centred, as large as fits, of the given aspect.
  QRectF pictureBox() const;
  static QRectF fit(const QSizeF& area, double aspect);
  // The last frame read from the texture (null before the first).
  const QImage& frame() const { return frame_; }
  // Whether the camera-off icon is drawn now.
  bool showsOffIcon() const { return !texture_ && !placeholder_; }

 protected:
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void showEvent(QShowEvent* e) override;
  void hideEvent(QHideEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  void poll();
  void follow();
  void readFrame();

  std::optional<qint64> texture_;
  double aspect_ = 16.0 / 9.0;
  PointAction pan_, tap_;
  QPointer<QWidget> placeholder_;
  double radius_ = 0;
  QImage frame_;
  quint64 framesSeen_ = 0;
  std::unique_ptr<TimerHandle> pollTimer_;
  // The gesture under way: pressed inside the box, and whether it became a drag.
  bool pressed_ = false;
  bool dragging_ = false;
  QPointF pressAt_, lastAt_;
};

}  // namespace app::ui
