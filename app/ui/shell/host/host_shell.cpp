/*
 * Builds the main screen's widget tree and keeps it in step with the dashboard controller. Each
 * change signal leads to one full re-read, which resolves the active device from the sessions, the
 * user's choice and the device holding the current mode's stream, then pushes the results into the
 * column, workspace, status bar and banner. User actions take the other direction: they update the
 * local mode or choice, refresh the screen and, where a stream runs on another device, start an
 * asynchronous move. Mode panels have to be in place before a refresh, because the refresh hands
 * the active device to the workspace it finds there.
 */
#include "app/ui/shell/host/host_shell.h"

#include "app/common/async.h"
#include "app/common/ui_language.h"
#include "app/controller/dashboard_controller.h"
#include "app/ui/audio/panel/audio_panel.h"
#include "app/ui/audio/workspace/audio_workspace.h"
#include "app/ui/camera/panel/camera_panel.h"
#include "app/ui/camera/workspace/camera_workspace.h"
#include "app/ui/connection/card/connection_block.h"
#include "app/ui/connection/pairing/pairing_prompt_watcher.h"
#include "app/ui/display/arrangement/arrangement_workspace.h"
#include "app/ui/display/panel/display_panel.h"
#include "app/ui/kit/buttons/qel_button.h"
#include "app/ui/kit/scroll_view.h"
#include "app/ui/motion/core/qel_motion.h"
#include "app/ui/shell/dialogs/close_dialog.h"
#include "app/ui/shell/host/control_panel.h"
#include "app/ui/shell/quick/quick_action_bar.h"
#include "app/ui/shell/status/status_bar.h"
#include "app/ui/shell/status/workspace_overlays.h"
#include "app/ui/shell/title/title_bar.h"
#include "app/ui/shell/window/host_window_shell.h"
#include "app/ui/theme/qel_colors.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>

namespace app::ui {

HostShell::HostShell(DashboardController& controller, HostWindowShell* windowShell, QWidget* parent)
    : QWidget(parent), controller_(controller), windowShell_(windowShell) {
  setObjectName(QStringLiteral("host-shell"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  title_ = new QelTitleBar(controller_, windowShell);
  outer->addWidget(title_);

  auto* row = new QHBoxLayout;
  row->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
  row->setSpacing(0);
  panel_ = new ControlPanel(mode_, [this](QelMode m) { setMode(m); });
  // The connection card, inside the pairing prompter, heads the left column.
  card_ = makeConnectionCard(&controller_, std::nullopt, [this](const QString& id) { setActiveDevice(id); });
  panel_->setConnectionCard(card_);
  // The prompter's questions bring the window up through the window shell: a code prompt leaves
  // the flyout for the main window, a stream-switch question shows over the flyout.
  if (auto* prompter = qobject_cast<PairPrompter*>(card_); prompter && windowShell_) {
    // The callback holds a guarded pointer, so a prompt that arrives after the window shell is
    // gone does nothing.
    QPointer<HostWindowShell> shell = windowShell_;
    prompter->setRaiseWindow([this, shell](bool keepFlyout) {
      if (!shell) return;
      if (!keepFlyout || !shell->flyoutOpen()) {
        shell->showWindow();
        return;
      }
      // With the flyout open and to be kept, only the window this screen sits in is raised;
      // showWindow() is not called.
      window()->raise();
      window()->activateWindow();
    });
  }
  panel_->setQuickActionBar(new QuickActionBar(controller_));
  row->addWidget(panel_);
  row->addSpacing(12);

  auto* right = new QVBoxLayout;
  right->setContentsMargins(0, 0, 0, 0);
  right->setSpacing(0);
  workspace_ = new WorkspaceView;
  // The developer log and throughput overlays lie over the workspace's bottom edge.
  overlays_ = new WorkspaceOverlays(controller_, workspace_);
  right->addWidget(workspace_, 1);
  right->addSpacing(8);
  statusBar_ = new QelStatusBar([this] { controller_.toggleLog(); }, [this] { controller_.toggleThroughput(); });
  right->addWidget(statusBar_, 0, Qt::AlignRight);
  row->addLayout(right, 1);
  outer->addLayout(row, 1);
  // The notice lies over the workspace's top, like a toast: the workspace keeps its place
  // whether one shows or not.
  banner_ = new NoticeBanner([this] { dismissNotice(); }, this);
  banner_->hide();
  // The banner belongs to no layout, so nothing would move it when the workspace moves or resizes;
  // the filter watches for that.
  workspace_->installEventFilter(this);

  connect(&controller_, &DashboardController::changed, this, &HostShell::rebuild);
  if (windowShell_) connect(windowShell_, &HostWindowShell::closePromptChanged, this, &HostShell::onClosePrompt);
  // The panels go in first because rebuild() looks at the workspace content; the active device is
  // still empty here and is filled in by the rebuild.
  showModePanels();
  rebuild();
}

void HostShell::onClosePrompt() {
  if (closeDialogOpen_) return;  // further close presses while it shows are ignored
  closeDialogOpen_ = true;
  app::spawn(runCloseDialog());
}

QCoro::Task<> HostShell::runCloseDialog() {
  // The screen can be destroyed while the dialog is waiting, so both the callback and the code
  // after the wait go through this guarded pointer instead of using members directly.
  QPointer<HostShell> self(this);
  std::function<void(bool, bool)> choice = [self](bool toTray, bool remember) {
    if (!self) return;
    // The choice is stored before it is carried out, since carrying it out may end the
    // application. Without "remember" the stored close action stays as it was.
    if (remember) self->controller_.setCloseAction(toTray ? CloseAction::tray : CloseAction::exit);
    HostWindowShell* shell = self->windowShell_;
    if (!shell) return;
    if (toTray)
      shell->hideToTray();
    else
      app::spawn(shell->exitApp());
  };
  // Made before the wait: no temporary lives across it.
  auto shown = showCloseDialog(this, std::move(choice));
  co_await std::move(shown);
  // The flag is cleared once the dialog's wait ends, which lets the next close prompt open a
  // dialog again.
  if (self) self->closeDialogOpen_ = false;
}

HostWindowShell* HostShell::windowShell() const { return windowShell_; }

// Audio has two streams that may sit on different devices, and PC audio wins. With audio on A and
// the microphone on B the answer is A; with only the microphone running on B it is B.
std::optional<QString> HostShell::holderOf(QelMode mode) const {
  switch (mode) {
    case QelMode::display: return controller_.screenHolderId();
    case QelMode::camera: return controller_.cameraHolderId();
    case QelMode::audio:
      if (auto audio = controller_.audioHolderId()) return audio;
      return controller_.micHolderId();
  }
  return std::nullopt;
}

void HostShell::rebuild() {
  QStringList ids;
  for (const auto& s : controller_.sessions()) ids << s.id;
  active_ = state_.resolve(ids, holderOf(mode_));

  // The controller's notices come first; the missing-driver notice stays until closed.
  const auto notice = controller_.notice();
  const DriverInfo drivers = controller_.driverInfo();
  // The status text leaves its first value once the driver status has been read.
  const bool driversRead = controller_.driverStatusText() != QStringLiteral("Đang kiểm tra...");
  // Worked out afresh on each pass, so it stays empty while a controller notice is showing and
  // closing that notice cannot mark the driver notice as closed.
  driverNoticeShown_.reset();
  if (!notice) {
    const auto missing = driverNotice(driversRead, drivers.vddInstalled, drivers.hidInstalled);
    // Closed notices are compared by their text. If the user closed "both drivers missing" and the
    // display driver then appears, the text becomes the touch-driver one, differs from the closed
    // one and is shown.
    if (missing != driverNoticeClosed_) driverNoticeShown_ = missing;
    // With nothing to report the closed text is forgotten, so the same driver going missing later
    // is announced again.
    if (!missing) driverNoticeClosed_.reset();
  }
  const std::optional<QString> shown = notice ? std::optional<QString>(notice->text) : driverNoticeShown_;
  if (shown) banner_->setText(*shown);
  if (notice && !notice->actionLabel.isEmpty())
    banner_->setAction(notice->actionLabel, [this] { app::spawn(controller_.runNoticeAction()); });
  else
    banner_->setAction(QString(), {});
  banner_->setVisible(shown.has_value());
  placeBanner();
  panel_->setMode(mode_);
  panel_->setActiveDevice(active_);
  overlays_->refresh();
  statusBar_->setValues(statusValuesOf(controller_));
  // The camera workspace outlives changes of the active device, so it is told the new one here; in
  // the other modes the cast gives null and the step is skipped.
  if (auto* camera = qobject_cast<CameraWorkspace*>(workspace_->content())) camera->setDeviceId(active_);
  if (auto* block = connectionBlockOf(card_)) block->setActiveDeviceId(active_);
  emit activeDeviceChanged(active_);
}

std::optional<QString> HostShell::driverNotice(bool statusRead, bool displayDriver, bool hidDriver) {
  if (!statusRead || (displayDriver && hidDriver)) return std::nullopt;
  if (!displayDriver && !hidDriver)
    return app::tr(QStringLiteral("Không thấy driver màn hình ảo và driver cảm ứng của QEL: máy tính bảng chỉ chiếu lại "
                                  "màn hình chính, chạm và bút không điều khiển được máy tính."),
                   QStringLiteral("QEL's virtual display and touch drivers are missing: the tablet only mirrors the "
                                  "main screen, and its touch and pen do not control the PC."));
  if (!displayDriver)
    return app::tr(QStringLiteral("Không thấy driver màn hình ảo của QEL: máy tính bảng chỉ chiếu lại màn hình chính."),
                   QStringLiteral("QEL's virtual display driver is missing: the tablet only mirrors the main screen."));
  return app::tr(QStringLiteral("Không thấy driver cảm ứng của QEL: chạm và bút trên máy tính bảng không điều khiển "
                                "được máy tính."),
                 QStringLiteral("QEL's touch driver is missing: touch and pen on the tablet do not control the PC."));
}

void HostShell::dismissNotice() {
  if (controller_.notice()) {
    controller_.dismissNotice();
    return;
  }
  // The closed text is recorded before the rebuild, which compares against it and so hides the
  // banner.
  if (driverNoticeShown_) driverNoticeClosed_ = driverNoticeShown_;
  rebuild();
}

// Records the choice and refreshes first, then moves streams that are already running. A mode
// without a holder is left alone, so picking a device does not start a stream: with the screen on
// A, choosing B moves it to B, while choosing A or having no holder does nothing. An empty id
// clears the choice and moves nothing.
void HostShell::setActiveDevice(const std::optional<QString>& deviceId) {
  state_.chosen = deviceId;
  rebuild();
  if (!deviceId) return;
  switch (mode_) {
    case QelMode::display: {
      const auto holder = controller_.screenHolderId();
      if (holder && *holder != *deviceId) app::spawn(controller_.setScreenDevice(*deviceId));
      break;
    }
    case QelMode::camera: {
      const auto holder = controller_.cameraHolderId();
      if (holder && *holder != *deviceId) app::spawn(controller_.setCameraDevice(*deviceId));
      break;
    }
    case QelMode::audio: {
      // PC audio and the microphone each move to the chosen device when another holds them.
      const auto audio = controller_.audioHolderId();
      if (audio && *audio != *deviceId) app::spawn(controller_.setAudioDevice(*deviceId));
      const auto mic = controller_.micHolderId();
      if (mic && *mic != *deviceId) app::spawn(controller_.setMicDevice(*deviceId));
      break;
    }
  }
}

// The remembered state is copied before the panels are built, since showModePanels() picks them by
// mode and rebuild() resolves the device from the copied choice.
void HostShell::takeOver(const HostShell& before) {
  mode_ = before.mode_;
  state_ = before.state_;
  driverNoticeClosed_ = before.driverNoticeClosed_;
  showModePanels();
  rebuild();
}

void HostShell::setMode(QelMode mode) {
  mode_ = mode;
  // The last holder was noted for the mode being left; from here on holderOf() answers for a
  // different stream, so it is dropped before the rebuild resolves the device again.
  state_.lastHolder.reset();
  showModePanels();
  rebuild();
}

// Swaps the settings panel and the workspace together, and only when the panel now in place is not
// the mode's own. Calling it again for the same mode therefore keeps the existing widgets and
// whatever state they hold.
void HostShell::showModePanels() {
  DashboardTabs* tabs = panel_->tabs();
  QWidget* shown = tabs->modePanel();
  if (mode_ == QelMode::display) {
    if (!qobject_cast<DisplayPanel*>(shown)) {
      tabs->setModePanel(new DisplayPanel(controller_));
      workspace_->setContent(makeDisplayWorkspace(controller_));
    }
  } else if (mode_ == QelMode::camera) {
    // Camera and audio panels both sit inside a QelScrollView, so their type cannot tell them
    // apart; the object name does.
    if (!shown || shown->objectName() != QStringLiteral("panel-camera")) {
      // Leaving the Display mode removes its panel, which drops an unapplied colour preview.
      auto* scroll = new QelScrollView(new CameraPanel(controller_), app::QelColors::textMuted(), QMargins(0, 0, 6, 14),
                                       0, QStringLiteral("panel-camera"), app::QelMotion::clock());
      scroll->setObjectName(QStringLiteral("panel-camera"));
      tabs->setModePanel(scroll);
      workspace_->setContent(new CameraWorkspace(controller_, active_));
    }
  } else if (mode_ == QelMode::audio) {
    if (!shown || shown->objectName() != QStringLiteral("panel-audio")) {
      auto* scroll = new QelScrollView(new AudioPanel(controller_), app::QelColors::textMuted(), QMargins(0, 0, 6, 14),
                                       0, QStringLiteral("panel-audio"), app::QelMotion::clock());
      scroll->setObjectName(QStringLiteral("panel-audio"));
      tabs->setModePanel(scroll);
      workspace_->setContent(new AudioWorkspace(controller_));
    }
  }
}

void HostShell::placeBanner() {
  // Visibility is asked relative to this screen, so the banner is also placed while the window
  // itself is not shown yet.
  if (!banner_->isVisibleTo(this)) return;
  const QRect area = workspace_->geometry();
  // The width is the smallest of the text's wish, the maximum and the room between the insets. In
  // a workspace 500 wide, a wish of 520 becomes 500 - 24 = 476; below 24 the room is held at 0
  // rather than going negative.
  const int w = std::min({banner_->sizeHint().width(), NoticeBanner::kMaxWidth, std::max(0, area.width() - 2 * kBannerInset)});
  const int h = banner_->heightForWidth(w);
  // QRect::center() rounds down for even widths, hence the added 1. For an area from x = 0 and 500
  // wide, the centre is 249, and 250 - 477 / 2 = 12 puts a 476 wide banner exactly one inset from
  // both sides.
  banner_->setGeometry(area.center().x() + 1 - (w + 1) / 2, area.top() + kBannerInset, w, h);
  banner_->raise();
}

bool HostShell::eventFilter(QObject* watched, QEvent* e) {
  if (watched == workspace_ && (e->type() == QEvent::Resize || e->type() == QEvent::Move)) placeBanner();
  // The event is passed on, not consumed, so the workspace still handles its own move or resize.
  return QWidget::eventFilter(watched, e);
}

void HostShell::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), app::QelColors::bgBase());
  // The glow is painted over the base colour, so the order of these two fills matters.
  p.fillRect(rect(), app::QelGradients::windowGlow(QRectF(rect())));
}

}  // namespace app::ui
