/*
 * Keeps a virtual monitor plugged, sized and shown for the device that holds the screen function,
 * and stops the cast when the monitor cannot be kept. A repeating timer renews the driver's lease
 * off the loop, and each answer decides whether to do nothing, look for the monitor on the
 * desktop, or plug it again. Panel and size reports from devices are clamped, stored per device
 * id, handed to the driver as modes and EDID, and followed by a queued check that sets the desktop
 * mode. The coroutines share the maps and flags of one controller, so after a wait they test the
 * lifetime guard, and often the holder, before touching them. start() must run before leases are
 * renewed, and stop() ends renewals before it releases the lease.
 */
#include "app/controller/display/virtual_display.h"

#include "app/common/channel_call.h"
#include "app/common/off_loop.h"
#include "app/common/store/preferences.h"
#include "app/common/ui_language.h"
#include "app/controller/camera/camera_capture.h"
#include "app/controller/core/controller_prefs.h"
#include "app/controller/core/notice_queue.h"
#include "app/controller/display/display_list.h"
#include "app/controller/display/display_physical.h"
#include "app/controller/input/touch_settings.h"
#include "app/controller/streams/screen_stream.h"
#include "app/l10n/bidi.h"
#include "app/link/session/session_manager.h"
#include "app/link/transport/transport.h"
#include "app/services/audio/audio_caster_client.h"
#include "app/services/audio/mic_receiver_client.h"
#include "app/services/desktop/devices/display_control_client.h"
#include "app/services/display/device_state_store.h"
#include "app/services/display/driver_manager.h"
#include "app/services/display/vdd_modes.h"
#include "app/services/screen/stream_engine.h"
#include "platform/display/topology.h"

#include <QScopeGuard>

#include <algorithm>
#include <cmath>
#include <utility>

namespace app {
namespace {

// The modes of set that the display offers, the native one kept where it is offered.
ModeSet offeredPart(const ModeSet& set, const QList<DisplayMode>& offered) {
  ModeSet out;
  // An index outside the list counts as no native mode. A valid one is moved to its place in the
  // shorter list: with modes A, B, C, native index 2 and only A and C offered, the result is A, C
  // with native index 1. Where the native mode is not offered, the result keeps the default index
  // of an empty ModeSet.
  const int native = set.nativeIndex >= 0 && set.nativeIndex < set.modes.size() ? set.nativeIndex : -1;
  for (int i = 0; i < set.modes.size(); ++i) {
    const VddMode& m = set.modes[i];
    // The comparison covers the colour depth too, so a mode the desktop lists only at a depth
    // other than 32 bits is left out.
    if (!offered.contains(DisplayMode{m.width, m.height, m.refreshHz, 32})) continue;
    if (i == native) out.nativeIndex = int(out.modes.size());
    out.modes.append(m);
  }
  return out;
}


// Upper bounds that clampPanel puts on sizes and rates, whether they come from a device's report
// or from saved preferences.
constexpr int kMaxSide = 16384;
constexpr int kMaxRefresh = 1000;

// An already finished task, for a queued step that must return a task but finds its controller
// gone.
QCoro::Task<void> nothing() { co_return; }


QString number(double value, int decimals) { return QString::number(value, 'f', decimals); }

// Zero stands for "not known" in a PanelTriple. This turns it into an empty optional for the
// driver calls, so the driver is never asked for a 0 Hz mode or a zero side.
std::optional<int> positive(int value) { return value > 0 ? std::optional<int>(value) : std::nullopt; }

using Json = DeviceStateStore::Json;

const QString kPanelSection = QStringLiteral("panel");
const QString kVddSection = QStringLiteral("vdd");
const QString kEdidSection = QStringLiteral("edid");

// A saved [width, height, refresh]: three numbers whose first two are positive; anything else
// is none.
std::optional<PanelTriple> savedTriple(const Json& value) {
  if (!value.is_array() || value.size() != 3) return std::nullopt;
  for (const auto& v : value)
    if (!v.is_number() || !std::isfinite(v.get<double>())) return std::nullopt;
  // The value is limited to the int range before the cast, because converting a double outside
  // that range is undefined. A saved 1e12 becomes 2147483647 here and then 16384 in clampPanel;
  // 59.94 becomes 59; a side of 0.5 becomes 0 and makes the whole triple none.
  auto toInt = [](const Json& v) {
    return static_cast<int>(std::clamp(std::trunc(v.get<double>()), -2147483648.0, 2147483647.0));
  };
  return VirtualDisplay::clampPanel(toInt(value[0]), toInt(value[1]), toInt(value[2]));
}

Json tripleJson(const PanelTriple& t) { return Json::array({t[0], t[1], t[2]}); }

}  // namespace

VirtualDisplay::VirtualDisplay(ControllerContext& ctx) : ctx_(ctx) {
  // The connection has no receiver object that would end it, and its lambda holds this. The handle
  // is kept so that the destructor can cut it.
  if (ctx_.sessions)
    holdersWatch_ = QObject::connect(ctx_.sessions, &SessionManager::changed, [this] { onHoldersChanged(); });
}

VirtualDisplay::~VirtualDisplay() { QObject::disconnect(holdersWatch_); }

DriverManager& VirtualDisplay::driverManager() {
  // Made on first use. The log function is copied into the driver's callback, so logging from the
  // driver does not reach back through this object.
  if (!driver_) {
    auto sink = ctx_.addLog;
    // Its lines name device keys, which come from the devices.
    driver_ = std::make_unique<DriverManager>([sink](const QString& line) {
      if (sink) sink(logSafe(line));
    });
  }
  return *driver_;
}

std::optional<PanelTriple> VirtualDisplay::clampPanel(int width, int height, int refreshHz) {
  // A missing side makes the panel unusable, while an odd refresh rate is only limited, with 0
  // left to mean unknown. For example 20000×1200 at -5 gives 16384×1200 at 0, and 0×1200 gives
  // none.
  if (width <= 0 || height <= 0) return std::nullopt;
  return PanelTriple{std::min(width, kMaxSide), std::min(height, kMaxSide), std::clamp(refreshHz, 0, kMaxRefresh)};
}

// ---- start and stop ----

void VirtualDisplay::start() {
  // The orphan is pulled before the lease is renewed and the timer starts, so a monitor left by an
  // earlier run is not taken for one of this run.
  DriverManager& driver = driverManager();
  if (driver.unplugOrphan())
    ctx_.addLog(QStringLiteral("Rút màn ảo còn cắm từ lần chạy trước (app bị tắt đột ngột)"));
  // A lease won here marks leaseHeld_, so the first timed renewal already counts as a follow-up
  // and may detect a lost monitor.
  if (driver.renewLease()) {
    leaseRenewedAt_ = ctx_.clock.nowMs();
    leaseHeld_ = true;
  }
  // A driver that answers later (its host still starting) is taken up by the turns.
  driverAnswered_ = driver.capsKnown();
  // Until this moment a failed renewal is retried after kLeaseRetryMs instead of waiting for the
  // next timer turn. noteDriverAnswer opens the window again when a driver that used to answer
  // falls silent.
  fastRetryUntil_ = ctx_.clock.nowMs() + kLeaseRetryWindowMs;
  leaseTimer_ = ctx_.clock.schedule(kLeaseRenewMs, true, [this] {
    if (ctx_.disposed) return;
    renewLease();
    // The touch driver may come after the display driver.
    if (driverAnswered_ && ctx_.touch && !ctx_.touch->health.installed && !refreshingInfo_)
      ctx_.spawn(refreshTouchHealth());
  });
  if (!driverAnswered_) retryLeaseSoon();
  ctx_.spawn(checkDriverStatus());
}

void VirtualDisplay::retryLeaseSoon() {
  // At most one quick retry waits at a time. An empty leaseTimer_ means not started or already
  // stopped, and once the window has passed only the regular timer keeps trying.
  if (retryTimer_ || !leaseTimer_ || ctx_.clock.nowMs() >= fastRetryUntil_) return;
  retryTimer_ = ctx_.clock.schedule(kLeaseRetryMs, false, [this] {
    // Cleared before renewing, since a renewal that fails again calls retryLeaseSoon, which would
    // refuse to schedule while the old timer is still set.
    retryTimer_.reset();
    if (!ctx_.disposed) renewLease();
  });
}

void VirtualDisplay::renewLease() {
  // Both the regular timer and the quick retry come through here. A slow request must not be
  // overtaken by a second one, or two results would update the same counters and times.
  if (renewingLease_) return;
  ctx_.spawn(renewLeaseOffLoop());
}

QCoro::Task<void> VirtualDisplay::renewLeaseOffLoop() {
  // The guard tells whether this controller still exists. It is a local of the coroutine, so it
  // can be tested after a wait even when the members can no longer be touched.
  const auto guard = ctx_.lifetime.guard();
  // Taken before the request, not after the answer: the time spent waiting is then not counted as
  // time covered by the lease.
  const qint64 now = ctx_.clock.nowMs();
  // True when a monitor ought to be plugged: a holder with a running cast, or a driver last seen
  // on.
  auto wanted = [this] {
    const auto holder = ctx_.sessions->holder(StreamFunction::screen);
    return (holder && ctx_.stream->casting()) || isDriverOn;
  };
  renewingLease_ = true;
  // The wish is sampled before the request and again after it. A monitor plugged or pulled while
  // the request was under way could make the answer outdated, so a loss is concluded only if one
  // was wanted both times, and an orphan only if none was wanted either time.
  const bool look = wanted();
  // Each request is bounded on its own; the limit only frees the turns should that fail.
  std::function<DriverManager::LeaseRenewal()> work = [] { return DriverManager::renewLeaseApart(); };
  auto renewing = runOffLoop<DriverManager::LeaseRenewal>(ctx_.clock, std::move(work), kLeaseMs);
  const auto renewal = co_await std::move(renewing);
  if (!guard || ctx_.disposed) co_return;
  renewingLease_ = false;
  // Stopped meanwhile: the lease is released, and nothing is looked at.
  if (!leaseTimer_) co_return;
  // An empty result, from a request that ran past kLeaseMs, counts the same as a driver that did
  // not answer.
  const bool answered = renewal && renewal->answered;
  noteDriverAnswer(renewal && renewal->available, answered, answered && renewal->plugged && !look && !wanted());
  if (!answered) {
    // The driver may be gone (its host killed), not there yet or hung: the next renewal that
    // goes through looks.
    ++failedRenewals_;
    retryLeaseSoon();
    co_return;
  }
  driverManager().noteCaps(renewal->caps);
  // An unplug the driver refused (a moment it did not answer) is carried out now, unless a
  // device took the screen since.
  if (!ctx_.sessions->holder(StreamFunction::screen) && driverManager().retryOwedUnplug())
    ctx_.spawn(checkDriverStatus());
  // A driver without leases holds none.
  if (!renewal->renewed) co_return;
  // Measured from the last successful renewal. It separates a lease that ran out from a driver
  // that restarted within the lease. With the last renewal at 1000 ms and this one at 13000 ms,
  // the gap is 12000 ms and would be logged as 12 s if that reaches kLeaseMs.
  const qint64 gap = now - leaseRenewedAt_;
  // Read and cleared together before the early returns below, so failures that came before this
  // success are not blamed for a later loss.
  const int failed = std::exchange(failedRenewals_, 0);
  leaseRenewedAt_ = now;
  // The first lease of the run: no monitor of this run was plugged under a lease, so none was
  // lost (a cast that began before the driver answered shows the main screen).
  if (!std::exchange(leaseHeld_, true)) co_return;
  // Recovery and a manual restart unplug and plug the monitor themselves. Seeing it absent in the
  // middle of that is no loss, and a second recovery would interfere with the first.
  if (recoveringMonitor_ || restartingVirtualDisplay) co_return;
  // A driver that lost the monitor: its host restarted, or the lease lapsed (a loop that
  // stalled, renewals that failed). A renewal does not plug it again.
  if (!look || !wanted()) {
    renewalsOffDesktop_ = 0;
    co_return;
  }
  if (renewal->plugged) {
    // The driver saying "plugged" does not prove that the desktop shows the monitor, so the
    // display list is asked as well.
    ctx_.spawn(checkOnDesktop());
    co_return;
  }
  renewalsOffDesktop_ = 0;
  QString why;
  // The longest-standing cause wins: an expired lease is named first, then failed renewals, and a
  // restart of the driver only when neither explains the missing monitor.
  if (gap >= kLeaseMs) {
    why = QStringLiteral("hết hạn giữ màn ảo (không gia hạn được ") + QString::number(gap / 1000) + QStringLiteral(" s)");
  } else if (failed > 0) {
    why = QStringLiteral("gia hạn thất bại ") + QString::number(failed) + QStringLiteral(" lượt (driver khởi động lại?)");
  } else {
    why = QStringLiteral("driver đã khởi động lại");
  }
  ctx_.spawn(recoverLostMonitor(why));
}

void VirtualDisplay::noteDriverAnswer(bool available, bool answered, bool orphan) {
  // Only changes count: work is done when the driver starts or stops answering, not on each
  // renewal. The old value has to be compared before driverAnswered_ is overwritten.
  const bool appeared = answered && !driverAnswered_;
  const bool gone = !answered && driverAnswered_;
  driverAnswered_ = answered;
  if (gone) {
    ctx_.addLog(QStringLiteral("Driver màn ảo không trả lời"));
    fastRetryUntil_ = ctx_.clock.nowMs() + kLeaseRetryWindowMs;
  }
  // Being available and answering are tracked apart, so a driver can be shown as installed while
  // it gives no answer. Listeners are told only when the value changes.
  if (available != vddInstalled) {
    vddInstalled = available;
    ctx_.notify();
  }
  if (!appeared) return;
  ctx_.addLog(QStringLiteral("Driver màn ảo đã trả lời"));
  // What the start could not do: a monitor left plugged while nothing wants one goes, and the
  // drivers' presence and status are read again.
  if (orphan && driverManager().unplugOrphan())
    ctx_.addLog(QStringLiteral("Rút màn ảo còn cắm từ lần chạy trước (app bị tắt đột ngột)"));
  if (!refreshingInfo_) ctx_.spawn(refreshDriverInfo());
}

// The reason is taken by value because it is used again after several waits, when the caller's
// string may be gone.
QCoro::Task<void> VirtualDisplay::recoverLostMonitor(QString why) {
  const auto guard = ctx_.lifetime.guard();
  recoveringMonitor_ = true;
  // The flag must fall on each way out, including exceptions, or later losses would be ignored.
  // The guard is checked first because the coroutine may end after the controller.
  const auto done = qScopeGuard([this, guard] {
    if (guard) recoveringMonitor_ = false;
  });
  DriverManager& driver = driverManager();
  const auto holder = ctx_.sessions->holder(StreamFunction::screen);
  ctx_.addLog(QStringLiteral("Màn ảo bị driver rút: ") + why +
              (holder ? QStringLiteral(" → cắm lại cho ") + logSafe(ctx_.deviceName(*holder)) : QString()));
  // With no device holding the screen there is no panel to plug for, so only the shown status is
  // brought up to date.
  if (!holder) {
    co_await checkDriverStatus();
    co_return;
  }
  const QString id = *holder;
  const auto panel = panelOf.find(id);
  // A device whose panel was never reported gets zeros, which positive() turns into empty values,
  // so the driver is asked to plug without a given size or rate.
  const PanelTriple p = panel != panelOf.end() ? panel->second : PanelTriple{0, 0, 0};
  driver.applyPanelModesAndPlug(id, positive(p[0]), positive(p[1]), positive(p[2]));
  co_await checkDriverStatus();
  if (!guard || ctx_.disposed) co_return;
  // checkDriverStatus has just refreshed isDriverOn, so it shows whether the plug above took
  // effect.
  if (!isDriverOn) {
    // Nothing to cast on: the device is let go, and the user hears why.
    ctx_.addLog(QStringLiteral("Không cắm được màn ảo"));
    if (!ctx_.sessions->holds(id, StreamFunction::screen)) co_return;
    const QString name = app::isolated(logSafe(ctx_.deviceName(id)));
    ctx_.showNotice(app::tr(QStringLiteral("Mất màn ảo (") + why + QStringLiteral(") và không cắm lại được — đã dừng truyền màn hình cho ") + name + QStringLiteral("."),
                            QStringLiteral("The virtual monitor was lost and could not be plugged again — screen casting to ") +
                                name + QStringLiteral(" stopped.")),
                    NoticeQueue::kDefaultDurMs, true);
    co_await ctx_.screen->setScreenDevice(std::nullopt, QStringLiteral("vdd-lost"));
    co_return;
  }
  // The order matters: the monitor must appear in the display list before its layout can be
  // changed, and the layout must be settled before a mode is chosen. The holder is tested again
  // after each wait, because the screen may have passed to another device.
  co_await waitVirtualDisplayReady();
  if (!guard || ctx_.disposed || !ctx_.sessions->holds(id, StreamFunction::screen)) co_return;
  const bool mirrored = co_await applyTopology();
  if (!guard || ctx_.disposed || !ctx_.sessions->holds(id, StreamFunction::screen)) co_return;
  // A mirrored monitor follows the main screen and ensureVirtualDisplayMode would leave it as it
  // is, so the check is not queued then.
  if (!mirrored && p[0] > 0 && p[1] > 0) co_await queueEnsureVirtualDisplayMode(id);
  if (!guard || ctx_.disposed || !ctx_.stream->casting()) co_return;
  // The cast finds the monitor again by itself; the device gets a key frame and the cursor.
  co_await ctx_.stream->forceIdr();
  if (!guard || ctx_.disposed) co_return;
  co_await ctx_.stream->resyncCursor();
}

QCoro::Task<void> VirtualDisplay::checkOnDesktop() {
  // Renewals can come faster than a slow desktop answers. One check at a time keeps
  // renewalsOffDesktop_ from being raised twice for the same absence.
  if (checkingOnDesktop_) co_return;
  const auto guard = ctx_.lifetime.guard();
  checkingOnDesktop_ = true;
  const auto done = qScopeGuard([this, guard] {
    if (guard) checkingOnDesktop_ = false;
  });
  bool shown = false;
  // A desktop always shows a display: none listed is a desktop that did not answer (its
  // compositor went away), not one without the monitor.
  bool unanswered = false;
  try {
    const auto list = co_await ctx_.display->listDisplays();
    shown = std::any_of(list.begin(), list.end(), [](const DisplayInfo& d) { return d.isVirtual; });
    unanswered = list.empty();
  } catch (...) {
    // Not read: nothing is concluded.
    co_return;
  }
  if (!guard || ctx_.disposed) co_return;
  // One sighting ends the count, so only absences in an unbroken row lead to a stop. The return is
  // logged only if a cause for leaving was logged before.
  if (shown) {
    if (renewalsOffDesktop_ > 0 && lossOffDesktop_)
      ctx_.addLog(QStringLiteral("Màn ảo đã trở lại desktop"));
    renewalsOffDesktop_ = 0;
    lossOffDesktop_ = 0;
    co_return;
  }
  // What the monitor's owner says took it away (a file of the system, read off the loop).
  std::function<int()> ask = [] { return static_cast<int>(platform::display::VirtualMonitorLoss()); };
  // The time limit is one renewal period. If the cause cannot be read in time, the check goes on
  // with the one remembered from an earlier turn, if there is one.
  const auto loss = co_await runOffLoop<int>(ctx_.clock, std::move(ask), kLeaseRenewMs);
  if (!guard || ctx_.disposed) co_return;
  // Zero means no known cause. Comparing with the remembered cause logs each new cause once
  // instead of at each renewal.
  if (loss && *loss && *loss != lossOffDesktop_) {
    lossOffDesktop_ = *loss;
    ctx_.addLog(QStringLiteral("Màn ảo rời desktop: ") + monitorLossText(lossOffDesktop_).first +
                QStringLiteral(" → chờ desktop trở lại"));
  }
  // A short absence, such as a compositor restarting, is waited out. If the limit were 3, the
  // first two absences would return here and the third would go on to stop the cast.
  if (++renewalsOffDesktop_ < kOffDesktopRenewals) co_return;
  renewalsOffDesktop_ = 0;
  const int lost = std::exchange(lossOffDesktop_, 0);
  const auto holder = ctx_.sessions->holder(StreamFunction::screen);
  // Checked at the last moment, since the cast may have ended or a recovery may have begun during
  // the waits above.
  if (!holder || !ctx_.stream->casting() || recoveringMonitor_ || restartingVirtualDisplay) co_return;
  const QString id = *holder;
  const QString name = app::isolated(logSafe(ctx_.deviceName(id)));
  // The message follows what is known: a cause given by the monitor's owner comes first, then a
  // desktop that listed no display at all, and last a desktop that lists others but not this
  // monitor.
  if (lost) {
    const auto [vi, en] = monitorLossText(lost);
    ctx_.addLog(QStringLiteral("Màn ảo rời desktop vì ") + vi + QStringLiteral(" và chưa trở lại → dừng truyền màn hình cho ") +
                logSafe(ctx_.deviceName(id)));
    ctx_.showNotice(app::tr(QStringLiteral("Màn ảo rời desktop vì ") + vi +
                                QStringLiteral(" và chưa trở lại — đã dừng truyền màn hình cho ") + name + QStringLiteral("."),
                            QStringLiteral("The virtual monitor left the desktop because ") + en +
                                QStringLiteral(" and has not come back — screen casting to ") + name +
                                QStringLiteral(" stopped.")),
                    NoticeQueue::kDefaultDurMs, true);
  } else if (unanswered) {
    ctx_.addLog(QStringLiteral("Desktop không trả lời (trình tổng hợp hình đã dừng?) → màn ảo mất theo, dừng truyền màn hình cho ") +
                logSafe(ctx_.deviceName(id)));
    ctx_.showNotice(app::tr(QStringLiteral("Trình tổng hợp hình của desktop không còn trả lời và màn ảo mất theo — đã dừng truyền màn hình cho ") +
                                name + QStringLiteral("."),
                            QStringLiteral("The desktop's compositor stopped answering and the virtual monitor went with "
                                           "it — screen casting to ") +
                                name + QStringLiteral(" stopped.")),
                    NoticeQueue::kDefaultDurMs, true);
  } else {
    ctx_.addLog(QStringLiteral("Màn ảo không còn trên desktop (bị tắt, không bật lại được) → dừng truyền màn hình cho ") +
                logSafe(ctx_.deviceName(id)));
    ctx_.showNotice(app::tr(QStringLiteral("Màn ảo đã bị tắt trên desktop và không bật lại được — đã dừng truyền màn hình cho ") +
                                name + QStringLiteral("."),
                            QStringLiteral("The virtual monitor was turned off on the desktop and could not be turned on "
                                           "again — screen casting to ") +
                                name + QStringLiteral(" stopped.")),
                    NoticeQueue::kDefaultDurMs, true);
  }
  // Giving the screen to no device ends the cast. The notices come first because they name the
  // device that is about to lose it.
  co_await ctx_.screen->setScreenDevice(std::nullopt, QStringLiteral("vdd-off-desktop"));
}

// Pending panel work is dropped and saved state is written before the driver is touched. The
// mirror mark stays set in the preferences, so the next run restores the extended layout again if
// this request did not get through. Clearing leaseTimer_ also tells a renewal still under way to
// do nothing with its answer, which is why it precedes the release.
void VirtualDisplay::stop() {
  resetPanelPace();
  flushDeviceDisplayState();
  if (mirrorApplied) ctx_.spawn(ctx_.display->setTopology(QStringLiteral("extend")));
  DriverManager& driver = driverManager();
  driver.unplug();
  leaseTimer_.reset();
  retryTimer_.reset();
  driver.releaseLease();
}

// ---- waiting for the monitor and its mode ----

QCoro::Task<void> VirtualDisplay::waitVirtualDisplayReady() {
  // Without a driver no virtual monitor can appear, so waiting would only use up the whole
  // deadline.
  if (!driverManager().isAvailable()) co_return;
  const auto guard = ctx_.lifetime.guard();
  const qint64 deadline = ctx_.clock.nowMs() + kReadyWaitMs;
  for (;;) {
    // Running out of time is not an error: a warning is logged and the caller goes on as if the
    // monitor were there. The deadline is tested before each look, so a listing already under way
    // may end a little after it.
    if (ctx_.clock.nowMs() >= deadline) {
      ctx_.addLog(QStringLiteral("Cảnh báo: màn ảo chưa hiện kịp — capture có thể nhầm màn"));
      co_return;
    }
    try {
      const auto list = co_await ctx_.display->listDisplays();
      if (std::any_of(list.begin(), list.end(), [](const DisplayInfo& d) { return d.isVirtual; })) co_return;
    } catch (...) {
      // Not listed yet.
    }
    if (!guard || ctx_.disposed) co_return;
    co_await sleepOn(ctx_.clock, kReadyPollMs);
    if (!guard || ctx_.disposed) co_return;
  }
}

QCoro::Task<void> VirtualDisplay::queueEnsureVirtualDisplayMode(QString deviceId, bool waitReady) {
  // Checks run one after another through the chain, so two panel reports cannot set modes at the
  // same time. The chain is taken into a local so that the wait does not go back through this
  // object.
  const auto chain = modeChain_;
  // The turn may come after the controller has gone. The step is a named local: GCC 12 destroys
  // a closure made inside a co_await expression twice.
  auto step = [this, guard = ctx_.lifetime.guard(), deviceId, waitReady]() {
    return guard ? runModeCheck(deviceId, waitReady) : nothing();
  };
  co_await chain->run(std::move(step));
}

QCoro::Task<void> VirtualDisplay::runModeCheck(QString deviceId, bool waitReady) {
  const auto guard = ctx_.lifetime.guard();
  try {
    // Time may have passed in the queue. A device that gave up the screen meanwhile must not
    // change the mode of the next holder's monitor.
    if (ctx_.disposed || !ctx_.sessions->holds(deviceId, StreamFunction::screen)) co_return;
    if (waitReady) co_await waitVirtualDisplayReady();
    if (!guard || ctx_.disposed) co_return;
    co_await ensureVirtualDisplayMode(deviceId);
  } catch (...) {
    // A failed check does not stop the chain.
  }
}

QCoro::Task<void> VirtualDisplay::ensureVirtualDisplayMode(QString deviceId) {
  const auto guard = ctx_.lifetime.guard();
  DriverManager& driver = driverManager();
  // The device's own modes come first; the driver's general target serves a device it knows
  // nothing of. With neither there is no mode to choose from.
  std::optional<ModeSet> set = driver.modesFor(deviceId);
  if (!set) set = driver.target();
  if (!set || set->modes.isEmpty()) co_return;
  try {
    const auto list = co_await ctx_.display->listDisplays();
    if (!guard || ctx_.disposed) co_return;
    const auto vd = std::find_if(list.begin(), list.end(), [](const DisplayInfo& d) { return d.isVirtual; });
    // A cloned monitor shares the picture of the main screen, so setting a mode on it would
    // disturb that screen.
    if (vd == list.end() || vd->cloned) co_return;
    // Only modes the desktop offers the monitor can be set (GNOME's virtual monitor takes those its
    // stream can carry); where it offers none of the set, the set stays as the driver has it.
    const QList<DisplayMode> offered = co_await ctx_.display->getModes(vd->gdiName);
    if (!guard || ctx_.disposed) co_return;
    if (ModeSet part = offeredPart(*set, offered); !part.isEmpty()) set = std::move(part);
    std::optional<VddMode> preferred;
    if (auto it = vddModeOf.find(deviceId); it != vddModeOf.end()) {
      // The stored values are signed and the mode's fields are not. A refresh of -1 would turn
      // into 4294967295 without the max, which makes it 0.
      preferred = VddMode{static_cast<uint32_t>(it->second[0]), static_cast<uint32_t>(it->second[1]),
                          static_cast<uint32_t>(std::max(it->second[2], 0))};
    }
    // Portrait means strictly narrower than high: 1600×2560 is portrait, 2560×1600 and a square
    // panel are landscape.
    const bool portrait = ctx_.screen->panelWidth < ctx_.screen->panelHeight;
    const auto target = pickVddModeToApply(static_cast<int>(vd->width), static_cast<int>(vd->height),
                                           static_cast<int>(vd->orientation), portrait, *set, preferred);
    // No target means that no change is needed or possible, and returning here avoids setting a
    // mode, and the flicker that comes with it, for nothing.
    if (!target) co_return;
    ctx_.addLog(QStringLiteral("Màn ảo đang %1×%2 (xoay %3°) → đặt %4×%5@%6Hz ")
                    .arg(vd->width)
                    .arg(vd->height)
                    .arg(vd->orientation * 90)
                    .arg(target->width)
                    .arg(target->height)
                    .arg(target->refreshHz) +
                (portrait ? QStringLiteral("xoay 90° (máy cầm dọc)") : QStringLiteral("ngang")));
    // Orientation is counted in quarter turns, as in the log line above that multiplies it by 90:
    // 1 is 90° and 0 is unrotated.
    const SetModeResult result =
        co_await ctx_.display->setMode(vd->gdiName, static_cast<int>(target->width), static_cast<int>(target->height),
                                       portrait ? 1 : 0, static_cast<int>(target->refreshHz));
    if (!guard || ctx_.disposed) co_return;
    if (!result.success) {
      ctx_.addLog(QStringLiteral("Đặt mode màn ảo thất bại: ") + result.message);
      co_return;
    }
    // The display list still holds the old size and rotation, so it is read again after the
    // change.
    co_await ctx_.displays->refreshDisplays();
  } catch (...) {
    if (guard) ctx_.addLog(QStringLiteral("Không kiểm được mode màn ảo: ") + logSafe(currentExceptionText()));
  }
}

// ---- topology ----

void VirtualDisplay::saveMirrorApplied() {
  // Copied so that the saving function carries the value of this moment rather than reading the
  // member when it runs.
  const bool on = mirrorApplied;
  ctx_.prefs->savePref([on](Preferences& p) { return p.setBool(kMirrorAppliedKey, on); });
}

// The result says whether the desktop is mirrored afterwards, not whether the call succeeded.
// Asking for extend and getting it returns false, and so does a layout that could not be
// recognised. Without force, nothing is done when the driver is unavailable.
QCoro::Task<bool> VirtualDisplay::applyTopology(bool force) {
  const auto guard = ctx_.lifetime.guard();
  if (!force && !driverManager().isAvailable()) co_return false;
  const QString wanted = screenMirror ? QStringLiteral("clone") : QStringLiteral("extend");
  const bool wantClone = screenMirror;
  const QString current = co_await ctx_.display->getTopology();
  if (!guard) co_return false;
  if (current == wanted) {
    // The desktop was already cloned before this call. It is marked as applied all the same, so
    // that restoreExtend later returns it to extend.
    if (wantClone && !mirrorApplied) {
      mirrorApplied = true;
      saveMirrorApplied();
    }
    co_return wantClone;
  }
  // A layout other than clone or extend, such as a single active screen or one that could not be
  // read, is left alone.
  if (current != QLatin1String("clone") && current != QLatin1String("extend")) co_return false;
  const SetModeResult result = co_await ctx_.display->setTopology(wanted);
  if (!guard) co_return false;
  if (result.success) {
    ctx_.addLog(wantClone ? QStringLiteral("Phản chiếu màn hình: Windows nhân bản màn chính ra màn ảo")
                          : QStringLiteral("Mở rộng màn hình: Windows trả màn ảo về màn riêng"));
    mirrorApplied = wantClone;
    saveMirrorApplied();
    co_await ctx_.displays->refreshDisplays();
    co_return wantClone;
  }
  ctx_.addLog(QStringLiteral("Đổi bố cục Windows (") + wanted + QStringLiteral(") thất bại: ") + result.message);
  // The change failed, so the layout read at the beginning still stands and is reported.
  co_return current == QLatin1String("clone");
}

QCoro::Task<void> VirtualDisplay::restoreExtend(QString reason) {
  // Only a clone that this controller has marked as its own is undone; otherwise the layout is not
  // touched.
  if (!mirrorApplied) co_return;
  const auto guard = ctx_.lifetime.guard();
  const SetModeResult result = co_await ctx_.display->setTopology(QStringLiteral("extend"));
  if (!guard) co_return;
  ctx_.addLog(QStringLiteral("Trả Windows về Mở rộng (") + reason + QStringLiteral("): ") +
              (result.success ? QStringLiteral("OK") : result.message));
  // A failed restore keeps the mark, so the next stop or start tries again.
  if (!result.success) co_return;
  mirrorApplied = false;
  saveMirrorApplied();
}

QCoro::Task<void> VirtualDisplay::setScreenMirror(bool on) {
  if (on == screenMirror) co_return;
  const auto guard = ctx_.lifetime.guard();
  // The new choice is shown and saved before the slow layout change. If that change fails, the end
  // of this method puts back what the desktop really has.
  screenMirror = on;
  ctx_.notify();
  ctx_.prefs->savePref([on](Preferences& p) { return p.setBool(kMirrorKey, on); });

  const auto holder = ctx_.sessions->holder(StreamFunction::screen);
  const bool streaming = holder && ctx_.stream->casting();
  // With no cast running and a single display that is not cloned, there is nothing to rearrange,
  // so only the setting is kept.
  if (!streaming) {
    const auto& list = ctx_.displays->displays();
    const bool anyCloned = std::any_of(list.begin(), list.end(), [](const DisplayInfo& d) { return d.cloned; });
    if (list.size() < 2 && !anyCloned) co_return;
  }
  // Outside a cast the change is forced, so it works even without the virtual display driver.
  // During a cast the driver must be available, otherwise the result is false and a request to
  // mirror is taken back below.
  const bool applied = co_await applyTopology(!streaming);
  if (!guard || ctx_.disposed) co_return;
  if (applied == on) {
    if (streaming) {
      // While mirroring, the cast may show the main screen, so it must not insist on a virtual
      // monitor. Back in extend it insists again, provided the driver can supply one.
      co_await ctx_.stream->setRequireVirtualDisplay(applied ? false : driverManager().isAvailable());
      if (!guard || ctx_.disposed) co_return;
      // A monitor that has just left the clone may not be listed as its own yet, hence the wait
      // before its mode is checked.
      if (!on) co_await queueEnsureVirtualDisplayMode(*holder, true);
    }
    co_return;
  }
  screenMirror = applied;
  ctx_.notify();
  ctx_.prefs->savePref([applied](Preferences& p) { return p.setBool(kMirrorKey, applied); });
  ctx_.showNotice(tr(QStringLiteral("Windows không đổi được bố cục màn hình — vẫn ") +
                         (applied ? QStringLiteral("Phản chiếu") : QStringLiteral("Mở rộng")) + QStringLiteral("."),
                     QStringLiteral("Windows could not change the display layout — still ") +
                         (applied ? QStringLiteral("Mirror") : QStringLiteral("Extend")) + QStringLiteral(".")),
                  NoticeQueue::kDefaultDurMs, false);
}

void VirtualDisplay::loadMirrorSettings(bool mirror, bool mirrorAppliedSaved) {
  screenMirror = mirror;
  if (!mirrorAppliedSaved) return;
  // Set before the restore begins, because restoreExtend returns at once when the mark is not set.
  mirrorApplied = true;
  ctx_.spawn(restoreExtend(QStringLiteral("lần trước bị tắt khi đang phản chiếu")));
}

// ---- saved device state ----

DeviceStateStore& VirtualDisplay::deviceState() {
  // The store hands its finished text to this callback, which writes it to the preferences under a
  // single key. It is made on first use.
  if (!deviceState_) {
    deviceState_ = std::make_unique<DeviceStateStore>(ctx_.clock, [this](const QString& text) {
      ctx_.prefs->savePref([text](Preferences& p) { return p.setString(kStateKey, text); });
    });
  }
  return *deviceState_;
}

void VirtualDisplay::saveDeviceDisplayState() {
  DeviceStateStore& store = deviceState();
  // put returns the ids that the store dropped to stay within its bound. They are collected first
  // and erased after the loops, since erasing the current entry inside a range loop would
  // invalidate the iterator.
  QStringList panels, vdds, edids;
  for (const auto& [id, t] : panelOf) panels += store.put(kPanelSection, id, tripleJson(t));
  for (const auto& [id, t] : vddModeOf) vdds += store.put(kVddSection, id, tripleJson(t));
  for (const auto& [id, source] : edidSourceOf)
    edids += store.put(kEdidSection, id,
                       Json{{"phys", source.phys.encode().toStdString()}, {"name", source.name.toStdString()}});
  // The devices the bound dropped are forgotten here too.
  for (const QString& id : panels) panelOf.erase(id);
  for (const QString& id : vdds) vddModeOf.erase(id);
  for (const QString& id : edids) {
    edidSourceOf.erase(id);
    tabletPhysOf.erase(id);
  }
  // The write is delayed, so a burst of reports ends in few writes. stop() flushes whatever is
  // still waiting.
  store.saveSoon();
}

void VirtualDisplay::flushDeviceDisplayState() {
  // A store that was never made has nothing to write, so none is created just for this.
  if (deviceState_) deviceState_->flush();
}

void VirtualDisplay::loadDeviceDisplayState() {
  try {
    Preferences* prefs = ctx_.deps.prefs;
    if (!prefs) return;
    const auto saved = prefs->getString(kStateKey);
    if (!saved) return;
    DeviceStateStore& store = deviceState();
    QString error;
    if (!store.load(*saved, &error)) {
      ctx_.addLog(QStringLiteral("Không đọc được panel đã lưu: ") + error);
      return;
    }
    // An entry that does not read is skipped; the store keeps it for the next save.
    auto triples = [&](const QString& section, std::map<QString, PanelTriple>& into) {
      // The ids are returned in the store's order, oldest first. The map cannot give that order,
      // as it sorts by key.
      QStringList ids;
      for (const auto& [id, value] : store.entries(section)) {
        const auto t = savedTriple(value);
        if (!t) continue;
        // Keeps a value that is already in the map, so a panel reported in this run is not
        // replaced by an older saved one.
        into.try_emplace(id, *t);
        ids.append(id);
      }
      return ids;
    };
    DriverManager& driver = driverManager();
    // Oldest first, so the driver keeps the newest panels.
    for (const QString& id : triples(kPanelSection, panelOf)) {
      const PanelTriple& t = panelOf.at(id);
      driver.rememberPanel(id, t[0], t[1], positive(t[2]));
    }
    triples(kVddSection, vddModeOf);

    for (const auto& [id, value] : store.entries(kEdidSection)) {
      const auto phys = value.is_object() && value.contains("phys") && value["phys"].is_string()
                            ? TabletPhys::parse(QString::fromStdString(value["phys"].get<std::string>()))
                            : std::nullopt;
      if (!phys) continue;
      // As with the panels, a size already known in this run wins over the saved one.
      if (edidSourceOf.count(id)) continue;
      const auto name = value.find("name");
      edidSourceOf[id] = EdidSource{
          *phys, name != value.end() && name->is_string() ? QString::fromStdString(name->get<std::string>()) : QString()};
      tabletPhysOf[id] = *phys;
      // Called once both maps are filled, since the EDID is built from edidSourceOf.
      applyDeviceEdid(id);
    }
  } catch (...) {
    ctx_.addLog(QStringLiteral("Không đọc được panel đã lưu: ") + logSafe(currentExceptionText()));
  }
}

void VirtualDisplay::applyDeviceEdid(const QString& deviceId) {
  DriverManager& driver = driverManager();
  const auto source = edidSourceOf.find(deviceId);
  std::optional<double> override;
  // A size set by the user is filed under the device id with a "tablet:" prefix.
  if (auto it = physOverrides.find(QStringLiteral("tablet:") + deviceId); it != physOverrides.end())
    override = it->second;
  // Without a report, or with an implausible size and no correction by the user, the driver is
  // told to hold no EDID for this device. That also clears one given earlier. A user's correction
  // makes even an implausible report usable.
  if (source == edidSourceOf.end() || (!override && !source->second.phys.plausible())) {
    driver.rememberEdid(deviceId, std::nullopt);
    return;
  }
  const DisplayPhysical size = resolveTabletPhysical(source->second.phys, override);
  driver.rememberEdid(deviceId,
                      buildQelEdid(deviceId, source->second.name, size.sizeMm.width, size.sizeMm.height));
}

// ---- the screen holder's panel reports ----

QCoro::Task<void> VirtualDisplay::onScreenPanel(QString deviceId, QString rest) {
  // Expects text such as "2560x1600". Anything that does not give exactly two positive whole
  // numbers, such as "2560", "2560x1600x60" or "0x1600", is dropped without a trace.
  const QStringList parts = rest.trimmed().split(QLatin1Char('x'));
  if (parts.size() != 2) co_return;
  bool okW = false, okH = false;
  const int w = parts[0].trimmed().toInt(&okW);
  const int h = parts[1].trimmed().toInt(&okH);
  if (!okW || !okH || w <= 0 || h <= 0) co_return;
  // Only the clamped panel is used and kept, so one bad report cannot outlive itself.
  const auto panel = clampPanel(w, h, ctx_.screen->panelHz);
  if (!panel) co_return;
  const auto guard = ctx_.lifetime.guard();
  co_await ctx_.stream->setPanelResolution((*panel)[0], (*panel)[1]);
  // A device that lost the screen meanwhile leaves the next holder's panel and monitor alone.
  if (!guard || ctx_.disposed || !ctx_.sessions->holds(deviceId, StreamFunction::screen)) co_return;
  ctx_.screen->setPanelSize((*panel)[0], (*panel)[1]);
  panelOf[deviceId] = *panel;
  // Size and map are brought up to date for each report. Only the work on the driver and the
  // desktop below is paced, so a held-back report is still saved.
  saveDeviceDisplayState();
  if (!pacePanel(deviceId, *panel)) co_return;
  // The panel is declared to the driver right away, while the mode check takes its turn in the
  // queue. The answer from declarePanel decides whether that check first waits for the monitor to
  // appear.
  co_await queueEnsureVirtualDisplayMode(deviceId, declarePanel(deviceId, *panel));
}

bool VirtualDisplay::declarePanel(const QString& deviceId, const PanelTriple& panel) {
  // Each declaration restarts the pacing interval, whether it comes directly from a report or from
  // the timer.
  paceAppliedAt_ = ctx_.clock.nowMs();
  const bool waitReady = driverManager().applyPanelModes(deviceId, panel[0], panel[1], positive(panel[2]));
  ctx_.spawn(checkDriverStatus());
  return waitReady;
}

// Returns true when the panel may be applied now. Otherwise it is kept for the timer, and later
// reports replace it. If the interval were 500 ms with the last apply at 1000, a report at 1200
// starts a 300 ms timer, one at 1400 takes its place, and only that one is applied at 1500.
bool VirtualDisplay::pacePanel(const QString& deviceId, const PanelTriple& panel) {
  // The first report of a new holder is never delayed, and nothing of the previous holder's pacing
  // carries over to it.
  if (paceHolder_ != deviceId) {
    resetPanelPace();
    paceHolder_ = deviceId;
    return true;
  }
  const qint64 due = paceAppliedAt_ + kPanelApplyIntervalMs;
  const qint64 now = ctx_.clock.nowMs();
  // While a timer is pending, even a report that is due goes to the pending slot. Applied
  // directly, it would be followed by the timer putting an older panel in its place.
  if (!paceTimer_ && now >= due) return true;
  pacePending_ = panel;
  if (!paceTimer_)
    paceTimer_ = ctx_.clock.schedule(due - now, false, [this] { applyPendingPanel(); });
  return false;
}

void VirtualDisplay::applyPendingPanel() {
  paceTimer_.reset();
  // Taken out and cleared in one step, so the same panel cannot be applied twice.
  const auto panel = std::exchange(pacePending_, std::nullopt);
  if (!panel || !paceHolder_ || ctx_.disposed) return;
  const QString id = *paceHolder_;
  // The screen may have changed hands during the delay; the old holder's panel must not reach the
  // new holder's monitor.
  if (!ctx_.sessions->holds(id, StreamFunction::screen)) {
    resetPanelPace();
    return;
  }
  ctx_.spawn(queueEnsureVirtualDisplayMode(id, declarePanel(id, *panel)));
}

void VirtualDisplay::onHoldersChanged() {
  // An empty holder differs from paceHolder_ as well, so a released screen cancels the pending
  // panel just as a handover does. When the same device takes the screen again, its first report
  // is applied at once.
  if (paceHolder_ && ctx_.sessions->holder(StreamFunction::screen) != paceHolder_) resetPanelPace();
}

void VirtualDisplay::resetPanelPace() {
  paceTimer_.reset();
  pacePending_.reset();
  paceHolder_.reset();
  paceAppliedAt_ = 0;
}

void VirtualDisplay::onScreenPhys(const QString& deviceId, const QString& command) {
  // The prefix is cut by its length and the rest is parsed. Text that does not parse changes none
  // of the stored sizes.
  const auto phys = TabletPhys::parse(command.mid(int(QStringLiteral("SCREEN_PHYS:").size())));
  if (!phys) {
    ctx_.addLog(QStringLiteral("SCREEN_PHYS không hợp lệ: ") + logSafe(command));
    return;
  }
  std::optional<TabletPhys> previous;
  // Copied before the map entry is overwritten, to tell further down whether the size is new.
  // Sizes loaded from the preferences count too, so the same report after a restart is not logged
  // again.
  if (auto it = tabletPhysOf.find(deviceId); it != tabletPhysOf.end()) previous = it->second;
  tabletPhysOf[deviceId] = *phys;
  const auto link = ctx_.linkOf.find(deviceId);
  const QString name = link != ctx_.linkOf.end() && link->second ? link->second->displayName() : QString();
  const QString encoded = phys->encode();
  const auto source = edidSourceOf.find(deviceId);
  // The EDID carries the device name as well as the size, so a changed name alone is enough to
  // build and save it anew.
  if (source == edidSourceOf.end() || source->second.phys.encode() != encoded || source->second.name != name) {
    edidSourceOf[deviceId] = EdidSource{*phys, name};
    applyDeviceEdid(deviceId);
    saveDeviceDisplayState();
  }
  // From here on only a new size matters. A changed name has been dealt with above and needs
  // neither a log line nor a new reconcile.
  if (previous && previous->encode() == encoded) return;
  ctx_.addLog(QStringLiteral("Kích thước tablet ") + logSafe(deviceId) + QStringLiteral(": ") +
              physLabel(resolveTabletPhysical(*phys, std::nullopt)) + QStringLiteral(" (xdpi ") +
              number(phys->xdpi, 1) + QStringLiteral("/") + number(phys->ydpi, 1) + QStringLiteral(", panel ") +
              QString::number(phys->panelW) + QStringLiteral("×") + QString::number(phys->panelH) +
              QStringLiteral(")"));
  ctx_.notify();
  if (ctx_.phys) ctx_.spawn(ctx_.phys->reconcile());
}

// ---- driver status and manual control ----

QCoro::Task<void> VirtualDisplay::checkDriverStatus() {
  // Nothing is waited for here. It is a coroutine so that callers can either await it or spawn it
  // like the other steps, and listeners are notified even when the state stays the same.
  isDriverOn = driverManager().checkDriverStatus();
  driverStatusText = isDriverOn ? QStringLiteral("ĐANG BẬT") : QStringLiteral("ĐANG TẮT");
  ctx_.notify();
  co_return;
}

QCoro::Task<void> VirtualDisplay::toggleDriver() {
  // Asks for the opposite of the last known state, then reads the real one back, so a refused
  // toggle does not leave a wrong status.
  driverManager().toggleDriver(!isDriverOn);
  co_await checkDriverStatus();
}

QCoro::Task<void> VirtualDisplay::restartVirtualDisplay() {
  // A second request during a restart is dropped. The flag also keeps lease renewals from taking
  // the deliberate unplug for a loss.
  if (restartingVirtualDisplay) co_return;
  restartingVirtualDisplay = true;
  ctx_.notify();
  const auto guard = ctx_.lifetime.guard();
  // C++ does not allow co_await inside a catch block. The exception is stored, the flag and status
  // are put right, and only then is it thrown on to the caller.
  std::exception_ptr failure;
  try {
    co_await restartSteps();
  } catch (...) {
    failure = std::current_exception();
  }
  if (guard) {
    restartingVirtualDisplay = false;
    if (!ctx_.disposed) co_await checkDriverStatus();
  }
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> VirtualDisplay::restartSteps() {
  const auto guard = ctx_.lifetime.guard();
  const auto holder = ctx_.sessions->holder(StreamFunction::screen);
  // With no cast to rebuild, the driver is switched off and, after a pause, on again, but only if
  // it was on before. The state is read first because switching off would hide it.
  if (!holder) {
    const bool on = driverManager().checkDriverStatus();
    ctx_.addLog(QStringLiteral("Khởi động lại màn ảo"));
    driverManager().toggleDriver(false);
    co_await sleepOn(ctx_.clock, kRestartPauseMs);
    if (!guard) co_return;
    if (on) driverManager().toggleDriver(true);
    co_return;
  }
  ctx_.addLog(QStringLiteral("Khởi động lại màn ảo (dựng lại phiên stream màn hình)"));
  const QString id = *holder;
  // With a holder, the screen is taken from the device and given back after the pause, so the
  // whole cast is rebuilt along with the monitor.
  co_await ctx_.screen->setScreenDevice(std::nullopt, QStringLiteral("vdd-restart"));
  if (!guard) co_return;
  co_await sleepOn(ctx_.clock, kRestartPauseMs);
  if (!guard || ctx_.disposed) co_return;
  // The device may have disconnected during the pause; without a live link the screen stays free.
  if (ctx_.linkOf.count(id) && ctx_.linkOf.at(id)) co_await ctx_.screen->setScreenDevice(id, QStringLiteral("vdd-restart"));
}

QCoro::Task<void> VirtualDisplay::refreshDriverInfo() {
  const auto guard = ctx_.lifetime.guard();
  // Callers look at this flag before they start a refresh; it is not tested here. The scope guard
  // lowers it on each way out.
  refreshingInfo_ = true;
  const auto done = qScopeGuard([this, guard] {
    if (guard) refreshingInfo_ = false;
  });
  vddInstalled = driverManager().isAvailable();
  if (ctx_.touch) {
    (void)co_await ctx_.touch->refreshVirtualTouch();
    if (!guard || ctx_.disposed) co_return;
  }
  const bool audio = co_await ctx_.audio->isDriverPresent();
  if (!guard || ctx_.disposed) co_return;
  audioInstalled = audio;
  co_await checkDriverStatus();
}

QCoro::Task<void> VirtualDisplay::refreshTouchHealth() {
  const auto guard = ctx_.lifetime.guard();
  // The same flag as in refreshDriverInfo, so the lease timer does not begin a touch check while
  // either refresh is still running.
  refreshingInfo_ = true;
  (void)co_await ctx_.touch->refreshVirtualTouch();
  if (guard) refreshingInfo_ = false;
}

// Gathers what earlier checks have stored and does not ask the display driver itself. Parts that
// are not present leave their fields at the DriverInfo defaults.
DriverInfo VirtualDisplay::driverInfo() const {
  DriverInfo info;
  info.audioInstalled = audioInstalled;
  if (ctx_.touch) {
    info.hidInstalled = ctx_.touch->health.installed;
    info.hidTouchOff = ctx_.touch->virtualTouchOff();
  }
  info.micActive = ctx_.mic && ctx_.mic->receiving();
  info.speakerActive = ctx_.audio && ctx_.audio->casting();
  info.vddInstalled = vddInstalled;
  info.vddPlugged = isDriverOn;
  if (ctx_.capture) {
    info.vcamInstalled = ctx_.capture->vcamStatus.installed;
    info.vcamActive = ctx_.capture->vcamStatus.active;
  }
  return info;
}

// ---- labels ----

QString physLabel(const DisplayPhysical& p) {
  QString source;
  switch (p.source) {
    case PhysicalSource::edid:
      source = QStringLiteral("EDID");
      break;
    case PhysicalSource::tablet:
      source = QStringLiteral("tablet");
      break;
    case PhysicalSource::user:
      source = tr(QStringLiteral("chỉnh tay"), QStringLiteral("manual"));
      break;
    case PhysicalSource::unknown:
      source = tr(QStringLiteral("chưa rõ"), QStringLiteral("unknown"));
      break;
  }
  // Builds text such as 11.0″ 237×148 mm (tablet): the diagonal with one decimal, the sides in
  // whole millimetres, then where the size came from.
  QString text = number(p.diagonalInch(), 1) + QStringLiteral("″ ") + number(p.sizeMm.width, 0) +
                 QStringLiteral("×") + number(p.sizeMm.height, 0) + QStringLiteral(" mm (") + source;
  if (p.needsCheck) text += QStringLiteral(", cần kiểm");
  text += QStringLiteral(")");
  const double iw = p.imageMm.width(), ih = p.imageMm.height();
  // The picture area is added only when it differs from the panel by at least half a millimetre on
  // a side. Against a width of 237 mm, a picture 236.7 mm wide is not mentioned, while one of 230
  // mm is shown with its size and offset.
  if (std::abs(iw - p.sizeMm.width) >= 0.5 || std::abs(ih - p.sizeMm.height) >= 0.5) {
    text += QStringLiteral(", ảnh ") + number(iw, 0) + QStringLiteral("×") + number(ih, 0) + QStringLiteral(" mm @(") +
            number(p.imageMm.left, 0) + QStringLiteral(",") + number(p.imageMm.top, 0) + QStringLiteral(")");
  }
  return text;
}

// Returns the Vietnamese and the English wording of a cause. Both are clauses placed after "vì" or
// "because" in the notice, so they begin in lower case and have no full stop. The cause comes as
// an int because it is kept and passed between threads in that form.
std::pair<QString, QString> monitorLossText(int loss) {
  using L = platform::display::MonitorLoss;
  switch (static_cast<L>(loss)) {
    case L::CompositorGone:
      return {QStringLiteral("trình tổng hợp hình của desktop (mutter) đã dừng"),
              QStringLiteral("the desktop's compositor (mutter) went away")};
    case L::CompositorRestarted:
      return {QStringLiteral("trình tổng hợp hình của desktop (mutter) đã khởi động lại"),
              QStringLiteral("the desktop's compositor (mutter) restarted")};
    case L::BusGone:
      return {QStringLiteral("bus phiên của desktop đã mất"), QStringLiteral("the desktop's session bus went away")};
    case L::PipeWireGone:
      return {QStringLiteral("PipeWire của desktop đã dừng"), QStringLiteral("the desktop's PipeWire went away")};
    case L::StreamEnded:
      return {QStringLiteral("mutter đã kết thúc luồng hình của màn ảo"),
              QStringLiteral("mutter ended the virtual monitor's stream")};
    case L::NeverLinked:
      return {QStringLiteral("luồng hình của màn ảo chưa từng được nối trong PipeWire"),
              QStringLiteral("the virtual monitor's PipeWire stream was never linked")};
    case L::NoSessionManager:
      return {QStringLiteral("luồng hình của màn ảo chưa từng được nối trong PipeWire: không có trình quản lý phiên (WirePlumber)"),
              QStringLiteral("the virtual monitor's PipeWire stream was never linked: no session manager (WirePlumber) runs")};
    // No default label is used, so a compiler can warn when a new cause lacks a text. None, and a
    // number that matches no cause, end at the general wording below.
    case L::None:
      break;
  }
  return {QStringLiteral("không rõ lý do"), QStringLiteral("of an unknown cause")};
}

}  // namespace app
