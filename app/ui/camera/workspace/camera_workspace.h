#pragma once
// The camera mode's workspace: the live preview inside a 14 px margin, the waiting badge while
// the stream starts or stops, and while it runs the orientation bar and the capture controls
// (photo/video pill or recording time, shutter, facing switch). Without a stream it offers to
// turn the camera on for the chosen device. It keeps only the capture mode (video at first);
// everything else is read from the controller on each change and every action calls it.
//
// Lifetime: made by the host screen's camera mode with the controller, which outlives it.
#include <QPointer>
#include <QString>
#include <QWidget>

#include <optional>

#include "app/ui/camera/workspace/workspace_controls.h"

namespace app {
class DashboardController;
}

namespace app::ui {

class CameraOrientationBar;
class CameraPreviewPanel;
class WaitBadge;

class CameraWorkspace : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kPreviewMargin = 14;
  static constexpr double kPreviewRadius = 14;
  static constexpr int kEdge = 22;

  CameraWorkspace(DashboardController& controller, std::optional<QString> deviceId, QWidget* parent = nullptr);
  ~CameraWorkspace() override;

  // The device chosen in the control panel.
  void setDeviceId(const std::optional<QString>& deviceId);
  CamMode mode() const { return mode_; }

  CameraPreviewPanel* preview() const { return preview_; }
  WaitBadge* waitBadge() const { return badge_; }
  CameraOrientationBar* orientationBar() const { return bar_; }
  QWidget* controlRow() const { return controls_; }
  CamModePill* modePill() const { return pill_; }
  CamRecInfo* recInfo() const { return recInfo_; }
  CamShutter* shutter() const { return shutter_; }
  QWidget* facingButton() const { return flip_; }
  CamEmptyState* emptyState() const;

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  void rebuild();
  void place();
  void setMode(CamMode mode);
  void onShutter();
  QWidget* placeholder(bool active, const std::optional<bool>& pending);

  DashboardController& controller_;
  std::optional<QString> deviceId_;
  CamMode mode_ = CamMode::video;
  CameraPreviewPanel* preview_;
  WaitBadge* badge_ = nullptr;
  QString badgeText_;
  CameraOrientationBar* bar_;
  QWidget* controls_;
  CamModePill* pill_;
  CamRecInfo* recInfo_;
  CamShutter* shutter_;
  QWidget* flip_;
  // What the placeholder shows now, to keep it while that stays ("" for the empty box).
  std::optional<QString> placeholderKey_;
};

}  // namespace app::ui
