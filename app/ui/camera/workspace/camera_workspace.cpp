/*
 * Lays out the camera page: the preview, the orientation pill over it, a waiting badge and the
 * bottom row of controls. User actions go to the controller, and its changed signal runs
 * rebuild(), which reads the controller's state afresh and pushes it into the child widgets. The
 * capture mode, the chosen device and the placeholder's key are the state kept here. rebuild()
 * ends in place(), which also runs on resize, as the children are positioned by hand without a
 * layout.
 */
#include "app/ui/camera/workspace/camera_workspace.h"

#include <QRegion>

#include "app/common/async.h"
#include "app/common/ui_language.h"
#include "app/controller/dashboard_controller.h"
#include "app/ui/camera/preview/camera_orientation_bar.h"
#include "app/ui/camera/preview/camera_preview_panel.h"
#include "app/ui/kit/surfaces/wait_badge.h"

namespace app::ui {
namespace {

constexpr char32_t kSwitchGlyph = 0xE137;
constexpr int kFlipSize = 44;

}  // namespace

CameraWorkspace::CameraWorkspace(DashboardController& controller, std::optional<QString> deviceId, QWidget* parent)
    : QWidget(parent), controller_(controller), deviceId_(std::move(deviceId)) {
  setObjectName(QStringLiteral("camera-workspace"));
  preview_ = new CameraPreviewPanel(this);
  preview_->setCornerRadius(kPreviewRadius);

  CameraOrientationBar::Actions actions;
  actions.toggleLock = [this] { controller_.toggleLockOrientation(); };
  actions.rotateLeft = [this] { controller_.rotatePreview(-1); };
  actions.rotateRight = [this] { controller_.rotatePreview(1); };
  actions.flipH = [this] { controller_.toggleFlipH(); };
  actions.flipV = [this] { controller_.toggleFlipV(); };
  actions.reset = [this] { controller_.resetOrientation(); };
  // Starts with a default state; the rebuild() at the end of the constructor sets the real one.
  bar_ = new CameraOrientationBar({}, std::move(actions), this);

  controls_ = new QWidget(this);
  controls_->setObjectName(QStringLiteral("cam-controls"));
  pill_ = new CamModePill([this](CamMode m) { setMode(m); }, controls_);
  recInfo_ = new CamRecInfo([this] { app::spawn(controller_.toggleRecordingPause()); }, controls_);
  shutter_ = new CamShutter([this] { onShutter(); }, controls_);
  flip_ = new CamRoundButton(kFlipSize, StockIcon{kSwitchGlyph}, 20, [this] { controller_.flipCameraFacing(); },
                             controls_);
  flip_->setObjectName(QStringLiteral("cam-flip-facing"));

  connect(&controller_, &DashboardController::changed, this, &CameraWorkspace::rebuild);
  // Must come last, since rebuild() uses every child made above.
  rebuild();
}

// Disconnects before the base class deletes the children, so a late change can't run rebuild() on
// widgets already gone.
CameraWorkspace::~CameraWorkspace() { disconnect(&controller_, nullptr, this, nullptr); }

void CameraWorkspace::setDeviceId(const std::optional<QString>& deviceId) {
  if (deviceId == deviceId_) return;
  deviceId_ = deviceId;
  rebuild();
}

// Null while the camera is active, and also while a change is pending, because the placeholder is
// then a plain widget.
CamEmptyState* CameraWorkspace::emptyState() const { return qobject_cast<CamEmptyState*>(preview_->placeholder()); }

void CameraWorkspace::setMode(CamMode mode) {
  // The pill is replaced by the recording time while a recording runs.
  if (controller_.recordState() != RecordState::idle) return;
  mode_ = mode;
  rebuild();
}

// setMode() refuses changes during a recording, so a recording started here in video mode is also
// stopped by this button. The controller's work is started and not waited for.
void CameraWorkspace::onShutter() {
  if (mode_ == CamMode::video) app::spawn(controller_.toggleRecording());
  else app::spawn(controller_.takePhoto());
}

// Chooses what the preview shows without a texture, remembering in placeholderKey_ what the
// current widget was built for. An unchanged key returns the same widget, which setPlaceholder()
// then leaves alone; a new one passes to the preview, which deletes the old. A pending change
// comes first, even while the camera is active, and gets a blank widget so that only the badge
// speaks.
QWidget* CameraWorkspace::placeholder(bool active, const std::optional<bool>& pending) {
  if (pending) {
    if (placeholderKey_ == QString()) return preview_->placeholder();
    placeholderKey_ = QString();
    return new QWidget;
  }
  if (active) {
    // Clearing the key matters: the preview drops its placeholder on null, so the next inactive
    // state has to build a new one.
    placeholderKey_.reset();
    return nullptr;
  }
  // The target: the chosen device, else the first session.
  const auto sessions = controller_.sessions();
  std::optional<QString> target = deviceId_;
  if (!target && !sessions.isEmpty()) target = sessions.first().id;
  // Stays empty when the chosen device is not among the sessions.
  std::optional<QString> name;
  for (const auto& s : sessions)
    if (target && s.id == *target) name = s.name;
  const auto holder = controller_.cameraHolderId();
  // True when the camera is held by a device other than the target. With target A, holder B gives
  // true and holder A false; with no target, any holder gives true.
  const bool movable = holder && (!target || *holder != *target);
  // Holds everything the empty state is built from, including the language, so a change in any of
  // them rebuilds it. The control character between the parts keeps them apart, so that "ab", "c"
  // and "a", "bc" give different keys. Add any new input of the widget here, or it will go stale.
  const QString key = QStringList{QStringLiteral("empty"), target.value_or(QStringLiteral("-")),
                                  name.value_or(QStringLiteral("-")), movable ? "1" : "0", app::S::english ? "en" : "vi"}
                          .join(QChar(0x1F));
  if (placeholderKey_ == key) return preview_->placeholder();
  placeholderKey_ = key;
  // The target is captured by value, so the button acts on the device this widget was built for;
  // another target means another key and a new widget.
  return new CamEmptyState(name, target.has_value(), movable, [this, target] {
    if (target) app::spawn(controller_.setCameraDevice(*target));
  });
}

void CameraWorkspace::rebuild() {
  const bool active = controller_.cameraActive();
  const auto pending = controller_.pendingOf(StreamFunction::camera);
  const RecordState record = controller_.recordState();
  const bool recording = record != RecordState::idle;

  // Set before the placeholder, whose visibility setPlaceholder() takes from the current texture.
  preview_->setTexture(controller_.cameraTextureId());
  preview_->setAspect(controller_.previewAspect());
  // Panning makes sense only while zoomed in. With the camera inactive and no zoom, both actions
  // are empty and the preview lets presses through.
  if (controller_.cameraControls().zoom > 1)
    preview_->setPanAction([this](QPointF delta) { controller_.panCameraPreview(delta); });
  else
    preview_->setPanAction(nullptr);
  if (active)
    preview_->setTapAction([this](QPointF at) { controller_.tapCameraFocus(at); });
  else
    preview_->setTapAction(nullptr);
  preview_->setPlaceholder(placeholder(active, pending));

  // The waiting badge, its text by the direction of the change.
  if (pending) {
    const QString text = *pending ? app::tr(QStringLiteral("Đang bật camera từ máy tính bảng…"),
                                            QStringLiteral("Turning on the camera from the tablet…"))
                                  : app::tr(QStringLiteral("Đang tắt camera…"), QStringLiteral("Turning off the camera…"));
    // Changes arrive often while waiting, so the badge is replaced only when its text differs, as
    // when turning on becomes turning off. A new one becomes visible in place().
    if (!badge_ || text != badgeText_) {
      delete badge_;
      badge_ = new WaitBadge(text, std::nullopt, this);
      badgeText_ = text;
    }
  } else if (badge_) {
    delete badge_;
    badge_ = nullptr;
  }

  const bool locked = controller_.orientationLocked();
  const bool flipH = controller_.flipH();
  const bool flipV = controller_.flipV();
  // Reset is offered as soon as anything differs from automatic: a lock, a turn or a flip. One
  // quarter turn alone is enough.
  bar_->setState({locked, flipH, flipV, locked || controller_.quarterTurns() != 0 || flipH || flipV});
  bar_->setVisible(active);

  controls_->setVisible(active);
  pill_->setMode(mode_);
  pill_->setVisible(!recording);
  recInfo_->setVisible(recording);
  recInfo_->setState(record == RecordState::paused, controller_.recordElapsed().value_or(0));
  shutter_->setLook(mode_, recording);
  // Runs after the visibility and states above, because it reads which left widget is in use and
  // the size hints.
  place();
}

void CameraWorkspace::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  place();
}

void CameraWorkspace::place() {
  preview_->setGeometry(rect().adjusted(kPreviewMargin, kPreviewMargin, -kPreviewMargin, -kPreviewMargin));
  if (badge_) {
    const QSize hint = badge_->sizeHint();
    // Keeps the badge within the side margins; the inner maximum stops a very narrow window from
    // giving a negative width.
    const int w = std::min(hint.width(), std::max(0, width() - 2 * kEdge));
    badge_->setGeometry((width() - w) / 2, (height() - hint.height()) / 2, w, hint.height());
    // Raised in turn with the bar and the controls below, so all three lie over the preview and
    // the controls end on top.
    badge_->raise();
    badge_->show();
  }
  const QSize barSize = bar_->sizeHint();
  bar_->setGeometry(width() - kEdge - barSize.width(), kEdge, barSize.width(), barSize.height());
  bar_->raise();

  const int rowH = CamShutter::kSize;
  controls_->setGeometry(kEdge, height() - kEdge - rowH, std::max(0, width() - 2 * kEdge), rowH);
  // The pill and the recording info share the left place. isVisibleTo() asks whether the pill
  // would show along with the row; isVisible() would say no while the workspace itself is still
  // hidden and pick the wrong one.
  QWidget* left = pill_->isVisibleTo(controls_) ? static_cast<QWidget*>(pill_) : recInfo_;
  const QSize leftSize = left->sizeHint();
  left->setGeometry(0, (rowH - leftSize.height()) / 2, leftSize.width(), leftSize.height());
  shutter_->setGeometry((controls_->width() - CamShutter::kSize) / 2, 0, CamShutter::kSize, CamShutter::kSize);
  flip_->setGeometry(controls_->width() - kFlipSize, (rowH - kFlipSize) / 2, kFlipSize, kFlipSize);
  // Only the controls take clicks: the preview under the rest of the row still gets them.
  QRegion taken;
  // Geometries are relative to the row, as the mask needs. It has to be rebuilt on every
  // placement, because the left widget changes with recording and the others move with the width.
  for (QWidget* w : {left, static_cast<QWidget*>(shutter_), flip_}) taken += w->geometry();
  controls_->setMask(taken);
  controls_->raise();
}

}  // namespace app::ui
