/*
 * Runs one window in two roles, the normal main window and a small flyout beside the tray, and
 * keeps a tray icon that matches the controller's state. Controller changes and a theme poll both
 * lead to syncTray, which compares the wanted picture and tooltip with the last ones set. Tray
 * presses lead to openFlyout, and a press, a blur or the watch timer leads back through
 * leaveFlyout. The flags busy_, exiting_ and disposed_ hold off handlers that would cut into a
 * transition or run after the end. init must run before window events and controller changes are
 * followed; exitApp lifts the close block before it closes the window.
 */
#include "app/ui/shell/window/host_window_shell.h"

#include "app/common/async.h"
#include "app/common/shared_wait.h"
#include "app/common/text/log_safe.h"
#include "app/common/ui_language.h"
#include "app/l10n/bidi.h"
#include "app/controller/dashboard_controller.h"
#include "app/services/desktop/shell/tray_icon.h"
#include "app/services/settings/font_smoothing_guard.h"
#include "app/services/update/app_updater.h"
#include "app/ui/shell/quick/tray_menu_model.h"
#include "platform/desktop/color_scheme.h"
#include "platform/desktop/windows/window_attributes.h"

#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include <cmath>

namespace app::ui {
namespace {

// A device's name in the tooltip: one plain line of bounded length.
constexpr qsizetype kNameMaxChars = 64;

// Scales position and size alike, each rounded on its own: at ratio 1.25 a screen 1536 wide
// becomes 1920. toLogical undoes it with the same ratio.
QRect toPhysical(const QRect& r, double ratio) {
  return QRect(qRound(r.x() * ratio), qRound(r.y() * ratio), qRound(r.width() * ratio), qRound(r.height() * ratio));
}

QRect toLogical(const QRect& r, double ratio) {
  // Guards the divisions below against a zero or negative ratio.
  if (ratio <= 0) ratio = 1;
  return QRect(qRound(r.x() / ratio), qRound(r.y() / ratio), qRound(r.width() / ratio), qRound(r.height() / ratio));
}

// Window types share bits, so the old type is masked out first: Qt::Window added to Qt::Tool by a
// plain OR would still be Qt::Tool.
Qt::WindowFlags withType(Qt::WindowFlags flags, Qt::WindowType type) {
  return (flags & ~Qt::WindowType_Mask) | type;
}

// The updater's exit hook: quits through the shell while it lives.
QCoro::Task<void> exitThrough(QPointer<HostWindowShell> shell) {
  // The pointer turns null with the shell; the hook then completes without quitting anything.
  if (shell) co_await shell->exitApp();
}

}  // namespace

// ---- the tray icon's picture and tooltip ----

QString trayIconStateName(TrayIconState state) {
  switch (state) {
    case TrayIconState::idle: return QStringLiteral("idle");
    case TrayIconState::connected: return QStringLiteral("connected");
    case TrayIconState::streaming: return QStringLiteral("streaming");
    case TrayIconState::attention: return QStringLiteral("attention");
  }
  // Reached for a value outside the enum; the result must still name an existing state, as it
  // becomes part of a file name.
  return QStringLiteral("idle");
}

TrayIconState TrayIconModel::stateOf(const DashboardController& controller) {
  // Comes first so that a prompt waiting for the user is not masked by a stream or session running
  // at the same time.
  if (controller.pairingPrompt()) return TrayIconState::attention;
  for (StreamFunction f : {StreamFunction::screen, StreamFunction::camera, StreamFunction::mic, StreamFunction::audio})
    if (TrayMenuModel::holderOf(controller, f)) return TrayIconState::streaming;
  if (!controller.sessions().isEmpty()) return TrayIconState::connected;
  return TrayIconState::idle;
}

QString TrayIconModel::asset(TrayIconState state, bool light) {
  return QStringLiteral("assets/tray/") + (light ? QStringLiteral("light") : QStringLiteral("dark")) +
         QLatin1Char('_') + trayIconStateName(state) + QStringLiteral(".ico");
}

QString TrayIconModel::tooltip(TrayIconState state, const DashboardController& controller) {
  QStringList names;
  for (const auto& s : controller.sessions()) names << s.name;
  return tooltip(state, names);
}

QString TrayIconModel::tooltip(TrayIconState state, const QStringList& sessionNames) {
  const qsizetype n = sessionNames.size();
  // A name is prepared for exactly one session; otherwise the texts below give the count. The
  // length limit is applied before the isolation, so it cannot cut into what isolated() adds.
  const QString name = n == 1 ? app::isolated(app::logSafe(sessionNames.first(), kNameMaxChars)) : QString();
  QString text;
  switch (state) {
    case TrayIconState::idle: text = app::tr(QStringLiteral("chưa có máy nối"), QStringLiteral("no device connected")); break;
    case TrayIconState::connected:
      text = n == 1 ? name
                    : app::tr(QStringLiteral("%1 máy đang nối"), QStringLiteral("%1 devices connected")).arg(n);
      break;
    case TrayIconState::streaming:
      text = n == 1 ? app::tr(QStringLiteral("đang phát · %1"), QStringLiteral("streaming · %1")).arg(name)
                    : app::tr(QStringLiteral("đang phát · %1 máy"), QStringLiteral("streaming · %1 devices")).arg(n);
      break;
    case TrayIconState::attention:
      text = app::tr(QStringLiteral("cần nhập mã ghép"), QStringLiteral("pairing code needed"));
      break;
  }
  return QStringLiteral("QEL — ") + text;
}

bool taskbarIsLight() {
  const std::optional<std::string> scheme = platform::ReadColorScheme();
  if (!scheme) return false;
  // Any other value counts as light, so "default" and "prefer-light" both give true.
  return *scheme != "prefer-dark";
}

// ---- where the flyout goes ----

TrayAnchor trayAnchor(const MonitorInfo& monitor) {
  // With a monitor at y 0 and a work area at y 40 the bar is on top. Equal tops mean false, which
  // covers a bar at the bottom as well as one at the side. A DPI of 144 gives scale 1.5, and an
  // unread DPI of 0 gives 1.
  TrayAnchor a;
  a.scale = monitor.dpi > 0 ? monitor.dpi / 96.0 : 1.0;
  a.taskbarTop = monitor.monitor.y() < monitor.work.y();
  a.workTop = monitor.work.y();
  // Added up by hand because QRect::bottom() and right() lie one pixel short of the edge.
  a.workBottom = monitor.work.y() + monitor.work.height();
  a.workRight = monitor.work.x() + monitor.work.width();
  a.pixelRatio = monitor.pixelRatio > 0 ? monitor.pixelRatio : 1.0;
  return a;
}

// Example at scale 1.5, content height 560, work area 0 to 1040 and right edge 1920: margin 18,
// width 540, room 1004, height 840, so left is 1362 and, with the bar at the bottom, top is 182.
QRect flyoutRect(const TrayAnchor& anchor, double flyoutHeight) {
  const int margin = static_cast<int>(std::lround(12 * anchor.scale));
  const int width = static_cast<int>(std::lround(360 * anchor.scale));
  const int room = anchor.workBottom - anchor.workTop - 2 * margin;
  // Rounded up so that a fraction of a pixel does not clip the content, then limited to the work
  // area less a margin at both ends.
  const int height = std::min(static_cast<int>(std::ceil(flyoutHeight * anchor.scale)), room);
  const int left = anchor.workRight - margin - width;
  const int top = anchor.taskbarTop ? anchor.workTop + margin : anchor.workBottom - margin - height;
  return QRect(left, top, width, height);
}

// ---- the desktop through Qt ----

uint64_t WindowDesktop::windowHandle(QWidget* window) { return window ? static_cast<uint64_t>(window->winId()) : 0; }

std::optional<MonitorInfo> WindowDesktop::monitorAtCursor() {
  const QPoint cursor = QCursor::pos();
  QScreen* screen = QGuiApplication::screenAt(cursor);
  // The cursor can lie on no screen; the primary one then stands in. With no screen at all the
  // caller gets none, and openFlyout ends up showing the main window.
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (!screen) return std::nullopt;
  MonitorInfo m;
  m.pixelRatio = screen->devicePixelRatio();
  m.monitor = toPhysical(screen->geometry(), m.pixelRatio);
  m.work = toPhysical(screen->availableGeometry(), m.pixelRatio);
  // Qt scales through the pixel ratio and keeps the logical DPI at its base: the effective DPI
  // is the base times the ratio.
  m.dpi = 96.0 * m.pixelRatio;
  return m;
}

bool WindowDesktop::isForeground(QWidget* window) {
  if (!window) return false;
  // Either sign of focus is enough: Qt's active window, or the focused native window. The second
  // needs a window handle, which is null until the native window has been created.
  if (QWidget* active = QApplication::activeWindow(); active && active->window() == window) return true;
  QWindow* focus = QGuiApplication::focusWindow();
  return focus && window->windowHandle() && focus == window->windowHandle();
}

bool WindowDesktop::setWindowAttribute(uint64_t handle, uint32_t attribute, uint32_t value) {
  return platform::desktop::SetWindowAttribute(handle, attribute, &value, sizeof value);
}

void WindowDesktop::destroyWindow(QWidget* window) {
  // The program's window destroys itself when closed, and its end ends the program's loop. On
  // the next turn: a close asked from inside the close request being answered would be dropped.
  QPointer<QWidget> w(window);
  // The pointer is checked again because the window may be gone by the next turn. This close also
  // passes through the shell's event filter, so preventClose_ must already be false, as exitApp
  // arranges.
  QTimer::singleShot(0, qApp, [w] {
    if (w) w->close();
  });
}

WindowDesktop& WindowDesktop::system() {
  static WindowDesktop desktop;
  return desktop;
}

// ---- the shell ----

HostWindowShell::HostWindowShell(DashboardController& controller, QWidget* window,
                                 std::function<QPointer<QWidget>()> navigatorContext, Deps deps)
    : controller_(controller),
      window_(window),
      navigatorContext_(std::move(navigatorContext)),
      clock_(deps.clock ? *deps.clock : Clock::system()),
      desktop_(deps.desktop ? *deps.desktop : WindowDesktop::system()),
      updater_(deps.updater ? *deps.updater : AppUpdater::instance()),
      deps_(std::move(deps)) {
  // Counts as a close just now, so a tray press within the first kClickGraceMs is ignored like one
  // right after a real close.
  flyoutClosedAt_ = clock_.nowMs();
  connect(&flyoutOpen_, &BoolNotifier::changed, this, &HostWindowShell::flyoutOpenChanged);
}

// Suspended coroutines hold their own copy of the alive_ pointer. Setting the shared flag to false
// lets them stop on resuming without touching a member of the destroyed shell.
HostWindowShell::~HostWindowShell() {
  dispose();
  *alive_ = false;
}

QCoro::Task<void> HostWindowShell::init(bool startHidden) {
  // A second call, or one after dispose, does nothing.
  if (initialised_ || disposed_) co_return;
  initialised_ = true;
  const std::shared_ptr<bool> alive = alive_;
  // The widget may lie in a top-level window that is made or changed later: its top-level is
  // followed.
  if (window_) window_->installEventFilter(this);
  watchTopLevel();
  connect(&controller_, &DashboardController::changed, this, [this] { app::spawn(syncTray()); });
  // The hook holds a guarded pointer instead of this, so a late call finds null. dispose removes
  // the hook.
  updater_.setExitHook([self = QPointer<HostWindowShell>(this)] { return exitThrough(self); });
  // Read before the first syncTray so that the first picture already fits the taskbar.
  taskbarLight_ = deps_.taskbarIsLight ? deps_.taskbarIsLight() : taskbarIsLight();
  themeTimer_ = clock_.schedule(kThemePollMs, true, [this] { pollTheme(); });
  // Set before the await, so a close request made while the icon is still being put up is answered
  // by onWindowClose.
  preventClose_ = true;
  co_await syncTray();
  if (!*alive || disposed_) co_return;
  // Minimised, the window stays reachable without a tray icon. With the icon up, the window is
  // left as it is.
  if (startHidden && !trayReady_ && win()) win()->showMinimized();
}

void HostWindowShell::dispose() {
  // The destructor calls this too, so an earlier explicit call must make the second one harmless.
  if (disposed_) return;
  disposed_ = true;
  themeTimer_.reset();
  watchTimer_.reset();
  disconnect(&controller_, nullptr, this, nullptr);
  if (tray_) disconnect(tray_.get(), nullptr, this, nullptr);
  if (window_) window_->removeEventFilter(this);
  if (topLevel_) topLevel_->removeEventFilter(this);
  topLevel_ = nullptr;
  preventClose_ = false;
  // A shell that was never initialised installed no hook and must not clear one set by someone
  // else.
  if (initialised_) updater_.setExitHook(nullptr);
}

QWidget* HostWindowShell::win() const { return window_ ? window_->window() : nullptr; }

void HostWindowShell::watchTopLevel() {
  QWidget* top = win();
  if (top == topLevel_.data()) return;
  // window_ keeps its filter even when it stops being the top-level: its ParentChange events are
  // what lead back here. For the same reason init alone installs the filter on it.
  if (topLevel_ && topLevel_ != window_) topLevel_->removeEventFilter(this);
  topLevel_ = top;
  if (top && top != window_.data()) top->installEventFilter(this);
}

bool HostWindowShell::eventFilter(QObject* watched, QEvent* event) {
  if (disposed_) return QObject::eventFilter(watched, event);
  // When window_ is moved under another parent its top-level may differ, so the filter follows.
  // Close and deactivate events are then taken from the top-level alone.
  if (watched == window_.data() && event->type() == QEvent::ParentChange) watchTopLevel();
  if (watched != topLevel_.data()) return QObject::eventFilter(watched, event);
  switch (event->type()) {
    case QEvent::Close:
      // Once exitApp or dispose has cleared the flag, the close goes through to the window.
      if (!preventClose_) break;
      // The close request is the shell's to answer.
      event->ignore();
      onWindowClose();
      return true;
    case QEvent::WindowDeactivate:
      onWindowBlur();
      break;
    default:
      break;
  }
  return QObject::eventFilter(watched, event);
}

HostWindowShell::Wanted HostWindowShell::wanted() const {
  const TrayIconState state = TrayIconModel::stateOf(controller_);
  return Wanted{TrayIconModel::asset(state, taskbarLight_), TrayIconModel::tooltip(state, controller_)};
}

// One run at a time. A call that arrives during an await returns at once and is not queued; the
// running one compares wanted() again at its end. If a device connects while setIcon is pending,
// that last check sees the new state and starts another round.
QCoro::Task<void> HostWindowShell::syncTray() {
  if (traySyncRunning_ || exiting_ || trayFailed_ || disposed_) co_return;
  const std::shared_ptr<bool> alive = alive_;
  const Wanted want = wanted();
  if (trayReady_ && want.path == iconPath_ && want.tooltip == tooltip_) co_return;
  traySyncRunning_ = true;
  if (!tray_) {
    tray_ = deps_.makeTrayIcon ? deps_.makeTrayIcon() : std::make_unique<SystemTrayIcon>();
    if (tray_) connect(tray_.get(), &TrayIcon::pressed, this, &HostWindowShell::onTrayPressed);
  }
  // A factory that returns null is treated like a failed setIcon and ends in trayFailed_.
  bool ok = tray_ != nullptr;
  // iconPath_ starts empty, so the first run sets the picture, and its success is what makes
  // trayReady_ true.
  if (ok && want.path != iconPath_) {
    // Named first: GCC 12 destroys temporaries of a co_await expression twice.
    auto setting = tray_->setIcon(want.path);
    ok = co_await std::move(setting);
    if (!*alive) co_return;
    if (ok) {
      iconPath_ = want.path;
      trayReady_ = true;
    }
  }
  // Checked again because exitApp may have started during the await above.
  if (ok && !exiting_ && want.tooltip != tooltip_) {
    auto setting = tray_->setToolTip(want.tooltip);
    ok = co_await std::move(setting);
    if (!*alive) co_return;
    if (ok) tooltip_ = want.tooltip;
  }
  if (!ok && !exiting_) {
    // Never tried again in this run.
    trayFailed_ = true;
    trayReady_ = false;
  }
  // Must be cleared before the recursive call below, which would otherwise return at its first
  // check.
  traySyncRunning_ = false;
  if (trayFailed_ || exiting_ || disposed_) co_return;
  if (wanted() != want) co_await syncTray();
}

void HostWindowShell::pollTheme() {
  const bool light = deps_.taskbarIsLight ? deps_.taskbarIsLight() : taskbarIsLight();
  // Without a change of theme the poll costs no tray update.
  if (light == taskbarLight_) return;
  taskbarLight_ = light;
  app::spawn(syncTray());
}

// ---- the flyout ----

uint64_t HostWindowShell::handle() {
  if (!handle_ && win()) handle_ = desktop_.windowHandle(win());
  return handle_;
}

void HostWindowShell::onTrayPressed() {
  if (busy_ || exiting_ || disposed_ || !win()) return;
  if (flyoutOpen()) {
    closeFlyout();
    return;
  }
  // A press that took the focus from the flyout closed it just now through the blur.
  if (clock_.nowMs() - flyoutClosedAt_ < kClickGraceMs) return;
  if (controller_.pairingPrompt()) {
    showWindow();
    return;
  }
  // placeFlyout does nothing without a handle, so the main window is shown instead.
  if (!handle()) {
    showWindow();
    return;
  }
  // A minimised window counts as visible.
  if (win()->isVisible() || win()->isMaximized()) {
    showWindow();
    return;
  }
  app::spawn(openFlyout());
}

std::optional<TrayAnchor> HostWindowShell::readAnchor() {
  const std::optional<MonitorInfo> monitor = desktop_.monitorAtCursor();
  if (!monitor) return std::nullopt;
  return trayAnchor(*monitor);
}

QCoro::Task<void> HostWindowShell::nextTurn() {
  // The frame that draws the flyout is made on the next turn of the loop.
  auto turn = std::make_shared<SharedWait>();
  // Both the timer and this coroutine own the wait, so it lives until the later of the two is done
  // with it.
  QTimer::singleShot(0, qApp, [turn] { turn->finish(); });
  co_await *turn;
}

QCoro::Task<void> HostWindowShell::openFlyout() {
  if (busy_ || !win()) co_return;
  // Holds off tray presses, blur and the watch while the window is rebuilt and not yet shown.
  busy_ = true;
  const std::shared_ptr<bool> alive = alive_;
  // Taken before anything is changed, as leaveFlyout restores the window from these two.
  savedBounds_ = win()->geometry();
  savedFlags_ = win()->windowFlags();
  anchor_ = readAnchor();
  // A missing anchor or handle does not stop the sequence; it runs to its end and then leaves for
  // the main window.
  bool ok = anchor_.has_value() && handle() != 0;
  flyoutOpen_.set(true);
  // Changing the flags makes the native window anew: the window is hidden here.
  win()->setMinimumSize(0, 0);
  win()->setWindowFlags(withType(savedFlags_, Qt::Tool) | Qt::WindowStaysOnTopHint | Qt::FramelessWindowHint);
  // Tells showWindow that the window type must be set back to Qt::Window.
  taskbarSkipped_ = true;
  setCorners(true);
  setTransitions(true);
  placeFlyout();
  co_await nextTurn();
  if (!*alive || disposed_) co_return;
  if (!win()) {
    busy_ = false;
    co_return;
  }
  win()->show();
  win()->raise();
  win()->activateWindow();
  flyoutOpenedAt_ = clock_.nowMs();
  startWatch();
  // Must come before leaveFlyout, which returns without doing anything while busy_ is set.
  busy_ = false;
  if (!ok) leaveFlyout(true);
}

void HostWindowShell::startWatch() {
  // Closes the flyout when focus is lost without a deactivate event. With ticks every 400 ms and a
  // grace of 800, the first tick is skipped and the second is the earliest that can close it.
  watchTimer_ = clock_.schedule(kWatchMs, true, [this] {
    if (!flyoutOpen() || busy_ || !flyoutOpenedAt_) return;
    if (clock_.nowMs() - *flyoutOpenedAt_ < kWatchGraceMs) return;
    if (!desktop_.isForeground(win())) closeFlyout();
  });
}

void HostWindowShell::placeFlyout() {
  if (!anchor_ || !handle_ || !win()) return;
  // flyoutRect works in physical pixels while Qt's geometry is logical: at ratio 1.5 the width of
  // 540 becomes 360 again.
  const QRect where = toLogical(flyoutRect(*anchor_, flyoutHeight_), anchor_->pixelRatio);
  win()->move(where.topLeft());
  win()->setGeometry(where);
}

void HostWindowShell::reportFlyoutHeight(double height) {
  // Heights that are not finite or lie outside 80..4000 are dropped and the last good one stays.
  if (!std::isfinite(height) || height < 80 || height > 4000) return;
  // A change from 560 to 560.4 is ignored, which spares a new placement for rounding noise.
  if (std::abs(height - flyoutHeight_) < 0.5) return;
  flyoutHeight_ = height;
  // Posted so that the window is not resized inside the caller's own work. The flyout may have
  // closed by then, hence the check, and the placement uses the latest height.
  app::postToLoop(this, [this] {
    if (flyoutOpen()) placeFlyout();
  });
}

void HostWindowShell::leaveFlyout(bool show) {
  if (!flyoutOpen()) {
    if (show) showWindow();
    return;
  }
  if (busy_) return;
  busy_ = true;
  watchTimer_.reset();
  // Without the system's hide animation.
  setTransitions(false);
  // Hidden before the notifier fires and the flags change, so the switch back to the main layout
  // is not seen on screen.
  if (win()) win()->hide();
  flyoutClosedAt_ = clock_.nowMs();
  flyoutOpen_.set(false);
  setCorners(false);
  if (win()) {
    // Off the taskbar (a tool window) until the main window is shown.
    win()->setWindowFlags(withType(savedFlags_, Qt::Tool));
    // The saved flags drop the frameless and on-top hints; the minimum size and the bounds then
    // give back the main window's shape.
    win()->setMinimumSize(kMainMinimumSize);
    if (savedBounds_) {
      win()->move(savedBounds_->topLeft());
      win()->setGeometry(*savedBounds_);
    }
  }
  busy_ = false;
  // flyoutOpen_ is already false, so showWindow goes on to show the window instead of coming back
  // here.
  if (show) showWindow();
}

void HostWindowShell::closeFlyout() { leaveFlyout(false); }

void HostWindowShell::onWindowBlur() {
  if (!flyoutOpen() || busy_ || !flyoutOpenedAt_) return;
  // Losing focus briefly while the flyout is being opened does not close it; the watch timer still
  // catches a loss that lasts.
  if (clock_.nowMs() - *flyoutOpenedAt_ < kBlurGraceMs) return;
  closeFlyout();
}

void HostWindowShell::setTransitions(bool on) {
  if (!handle_) return;
  const bool off = !on;
  // The attribute is sent on a change and remembered on success, so a failed call is tried again
  // next time.
  if (off == transitionsOff_) return;
  if (desktop_.setWindowAttribute(handle_, platform::desktop::kAttrTransitionsForceDisabled, off ? 1 : 0))
    transitionsOff_ = off;
}

void HostWindowShell::setCorners(bool round) {
  if (!handle_) return;
  desktop_.setWindowAttribute(handle_, platform::desktop::kAttrWindowCornerPreference,
                              round ? platform::desktop::kCornerRound : platform::desktop::kCornerDefault);
}

// ---- the main window ----

void HostWindowShell::showWindow() {
  if (!win()) return;
  // leaveFlyout restores size and flags first and then calls this method again with the flyout
  // closed.
  if (flyoutOpen()) {
    leaveFlyout(true);
    return;
  }
  if (taskbarSkipped_) {
    // New flags make the native window anew; it keeps its place.
    const QRect bounds = win()->geometry();
    win()->setWindowFlags(withType(win()->windowFlags(), Qt::Window));
    win()->setGeometry(bounds);
    taskbarSkipped_ = false;
  }
  setTransitions(true);
  // Clears the minimised bit alone, so a maximised window comes back maximised.
  if (win()->isMinimized()) win()->setWindowState(win()->windowState() & ~Qt::WindowMinimized);
  win()->show();
  win()->raise();
  win()->activateWindow();
}

void HostWindowShell::hideToTray() {
  // Without an icon a hidden window could not be brought back, so the program quits instead.
  // minimizeToTray avoids that by minimising the window.
  if (!trayReady_) {
    app::spawn(exitApp());
    return;
  }
  if (win()) win()->hide();
}

void HostWindowShell::minimizeToTray() {
  if (exiting_) return;
  if (trayReady_) {
    hideToTray();
    return;
  }
  if (win()) win()->showMinimized();
}

void HostWindowShell::onWindowClose() {
  if (exiting_ || disposed_) return;
  switch (controller_.closeAction()) {
    case CloseAction::exit: app::spawn(exitApp()); break;
    case CloseAction::tray: hideToTray(); break;
    case CloseAction::ask:
      if (trayReady_) {
        // The count grows with each request, so listeners get a new value even when the previous
        // prompt went unanswered.
        ++closePrompt_;
        Q_EMIT closePromptChanged(closePrompt_);
      } else {
        app::spawn(exitApp());
      }
      break;
  }
}

QCoro::Task<void> HostWindowShell::exitApp() {
  if (exiting_) co_return;
  // Set before the first await: from here on a second quit, tray presses, new tray syncs and close
  // requests are turned away.
  exiting_ = true;
  const std::shared_ptr<bool> alive = alive_;
  themeTimer_.reset();
  watchTimer_.reset();
  {
    // Awaited before the window is closed, since closing it ends the program's loop that the wait
    // depends on.
    auto restoring = deps_.restoreFontSmoothing ? deps_.restoreFontSmoothing() : FontSmoothingGuard::instance().restoreNow();
    co_await std::move(restoring);
  }
  if (!*alive) co_return;
  if (tray_) {
    // A failure is ignored.
    auto removing = tray_->remove();
    co_await std::move(removing);
    if (!*alive) co_return;
  }
  trayReady_ = false;
  // Must precede destroyWindow, or the event filter would swallow the close.
  preventClose_ = false;
  desktop_.destroyWindow(win());
}

QCoro::Task<void> HostWindowShell::openMain(std::function<void(QPointer<QWidget>)> then) {
  leaveFlyout(true);
  if (!then) co_return;
  // Asked for after the main window has been shown; with no context, then is dropped without being
  // called.
  const QPointer<QWidget> context = navigatorContext_ ? navigatorContext_() : QPointer<QWidget>();
  if (context) then(context);
}

}  // namespace app::ui
