#include "app/controller/streams/screen_stream.h"

#include "app/common/off_loop.h"
#include "app/controller/dashboard_controller.h"
#include "app/controller/devices/command_dispatcher.h"
#include "app/controller/display/display_list.h"
#include "app/controller/display/virtual_display.h"
#include "app/controller/routes/route_upkeep.h"
#include "app/controller/streams/media_port_moves.h"
#include "app/controller/streams/stream_requests.h"
#include "app/services/display/driver_manager.h"
#include "app/services/screen/stream_engine.h"

#include "platform/display/desktop_backend.h"
#include "platform/display/topology.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <tuple>

namespace app {
namespace {

// A desktop as DesktopIdentity names it, for the user: Vietnamese and English.
std::pair<QString, QString> desktopLabel(const QString& identity) {
  if (identity == QLatin1String("standin"))
    return {QStringLiteral("màn hình mô phỏng"), QStringLiteral("the simulated desktop")};
  if (identity == QLatin1String("none")) return {QStringLiteral("không màn hình nào"), QStringLiteral("no desktop")};
  if (identity.startsWith(QLatin1String("x11 "))) {
    const QString display = logSafe(identity.mid(4));
    return {QStringLiteral("màn hình X ") + display, QStringLiteral("the X display ") + display};
  }
  const QString raw = QStringLiteral("\"") + logSafe(identity) + QStringLiteral("\"");
  return {raw, raw};
}

constexpr auto kScreen = StreamFunction::screen;
// How long a plug the driver host did not answer in time is asked after: the host waits that
// long for a busy desktop to list the monitor.
constexpr int kPlugAnswerMs = 20'000;

}  // namespace

ScreenStream::ScreenStream(ControllerContext& ctx) : ctx_(ctx) {}
ScreenStream::~ScreenStream() = default;

std::optional<bool> ScreenStream::deviceFlag(const QString& deviceId, const QString& flag) const {
  const auto& caps = ctx_.dispatcher->screenCapsOf();
  const auto it = caps.find(deviceId);
  if (it == caps.end()) return false;
  const auto f = it->second.find(flag);
  if (f == it->second.end()) return std::nullopt;
  return f->second;
}

void ScreenStream::resetFrameCounters() { ctx_.dispatcher->resetFrameCounts(); }

QString ScreenStream::startScreenCommand(const QString& codec) {
  if (codec == QLatin1String("h264")) return QStringLiteral("START_SCREEN_STREAM");
  return QStringLiteral("START_SCREEN_STREAM:") + codec;
}

QCoro::Task<void> ScreenStream::setScreenDevice(std::optional<QString> next, QString via) {
  const auto guard = ctx_.lifetime.guard();
  SessionManager& sessions = *ctx_.sessions;
  const auto old = sessions.holder(kScreen);
  ctx_.nativeLog(QStringLiteral("[stream] setScreenDevice[") + via + QStringLiteral("]: ") +
                 (old ? logSafe(ctx_.deviceName(*old)) : QStringLiteral("-")) + QStringLiteral(" -> ") +
                 (next ? logSafe(ctx_.deviceName(*next)) : QStringLiteral("(tat)")));
  const bool stopOnly = !next || (old && *old == *next);

  if (old) {
    ctx_.streams->setPending(kScreen, false);
    ctx_.send(*old, QStringLiteral("STOP_SCREEN_STREAM"));
    sessions.release(kScreen);
    ++screenEpoch_;
    const bool stopped = co_await stopCaster();
    if (!guard || ctx_.disposed) co_return;
    if (!stopped && stopOnly) {
      // The cast may still run: its device keeps the screen and the monitor stays plugged.
      keepHolder(*old);
      ctx_.streams->clearPending(kScreen);
      ctx_.streams->showNotStopped(kScreen, QStringLiteral("Stream Engine chưa dừng, màn ảo vẫn cắm."),
                                   QStringLiteral("the Stream Engine has not stopped; the virtual monitor stays."));
      co_await ctx_.vdisplay->checkDriverStatus();
      co_return;
    }
    if (stopOnly) {
      co_await ctx_.vdisplay->restoreExtend(QStringLiteral("dừng stream"));
      if (!guard || ctx_.disposed) co_return;
      // A start that took the screen meanwhile keeps the monitor.
      if (!sessions.holder(kScreen)) ctx_.vdisplay->driverManager().unplug();
    } else {
      ctx_.addLog(QStringLiteral("Đổi máy giữ màn ảo (không rút cắm)"));
    }
    co_await ctx_.vdisplay->checkDriverStatus();
    ctx_.streams->clearPending(kScreen);
  }
  if (stopOnly) co_return;

  const QString id = *next;
  const auto linkIt = ctx_.linkOf.find(id);
  if (linkIt == ctx_.linkOf.end() || !linkIt->second) co_return;
  const DeviceLinkPtr link = linkIt->second;

  if (!sessions.acquire(kScreen, id)) {
    ctx_.addLog(QStringLiteral("Từ chối: màn hình đang được thiết bị khác giữ"));
    ctx_.streams->rejectStream(id, kScreen, QStringLiteral("busy"));
    ctx_.streams->showNotStarted(kScreen, id, QStringLiteral("thiết bị khác đang giữ."), QStringLiteral("another device holds it."));
    co_return;
  }
  const quint64 epoch = ++screenEpoch_;
  resetFrameCounters();
  ctx_.streams->setPending(kScreen, true);
  maybeHagsHint();

  // A step that throws counts as a start that failed: the device still gets its answer.
  CastStart start;
  try {
    start = co_await startCast(id, epoch);
  } catch (...) {
    if (guard) ctx_.addLog(QStringLiteral("Lỗi khởi động Stream Engine: ") + logSafe(currentExceptionText()));
  }
  if (!guard || ctx_.disposed) co_return;
  if (start.overtaken) {
    co_await abandonStart(id, start.casting);
    co_return;
  }

  if (start.casting) {
    screenCodec = start.codec;
    streamBitDepth = start.bits;
    ctx_.streams->notePipe(kScreen, id, LogicalChannel::screen);
    ctx_.send(id, startScreenCommand(start.codec));
    co_await ctx_.vdisplay->checkDriverStatus();
    ctx_.addLog(QStringLiteral("Screen stream → ") + logSafe(link->displayName()));
    co_return;
  }

  if (sessions.holds(id, kScreen)) {
    sessions.release(kScreen);
    ++screenEpoch_;
  }
  // A cast left from before that does not stop keeps the monitor it captures.
  bool castRuns = false;
  if (ctx_.stream->casting()) {
    castRuns = !co_await stopCaster();
    if (!guard || ctx_.disposed) co_return;
  }
  co_await ctx_.vdisplay->restoreExtend(QStringLiteral("capture không lên"));
  if (!guard || ctx_.disposed) co_return;
  if (!castRuns && !sessions.holder(kScreen)) ctx_.vdisplay->driverManager().unplug();
  co_await ctx_.vdisplay->checkDriverStatus();
  ctx_.streams->clearPending(kScreen);
  if (start.otherDesktop) {
    ctx_.streams->rejectStream(id, kScreen, QStringLiteral("desktop"));
    const auto [driverVi, driverEn] = desktopLabel(start.otherDesktop->first);
    const auto [qelVi, qelEn] = desktopLabel(start.otherDesktop->second);
    ctx_.streams->showNotStarted(
        kScreen, id,
        QStringLiteral("driver màn ảo chạy trên ") + driverVi + QStringLiteral(", còn QEL trên ") + qelVi +
            QStringLiteral(" — hãy chạy cả hai trên cùng một màn hình (cùng DISPLAY)."),
        QStringLiteral("the virtual display driver runs on ") + driverEn + QStringLiteral(" and QEL on ") + qelEn +
            QStringLiteral(" — run both on the same desktop (the same DISPLAY)."));
    co_return;
  }
  ctx_.streams->rejectStream(id, kScreen, QStringLiteral("error"));
  ctx_.addLog(QStringLiteral("Lỗi: Không thể khởi động Stream Engine"));
  // The reason, when there is one: the monitor that could not be plugged, or the caster's (a
  // port that cannot be had).
  auto [whyVi, whyEn] = start.plugFailed ? ctx_.vdisplay->driverManager().plugFailure() : std::pair<QString, QString>{};
  // The desktop may say why the monitor never joined it (its stream was never linked), which
  // its owner may only write a moment after the plug failed here: that comes first. (A file of
  // the system, read off the loop.)
  using Loss = platform::display::MonitorLoss;
  std::function<int()> ask = [] {
    Loss l = Loss::None;
    const bool gnome = platform::display::DesktopBackend() == platform::display::Desktop::Mutter;
    for (int i = 0; gnome && i < 12; ++i) {
      l = platform::display::VirtualMonitorLoss();
      if (l == Loss::NeverLinked || l == Loss::NoSessionManager) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return static_cast<int>(l);
  };
  const auto loss = co_await runOffLoop<int>(ctx_.clock, std::move(ask), 5000);
  if (!guard || ctx_.disposed) co_return;
  if (loss && (*loss == static_cast<int>(Loss::NeverLinked) || *loss == static_cast<int>(Loss::NoSessionManager))) {
    std::tie(whyVi, whyEn) = monitorLossText(*loss);
    ctx_.addLog(QStringLiteral("Màn ảo không lên desktop: ") + whyVi);
  }
  if (whyVi.isEmpty()) whyVi = whyEn = logSafe(ctx_.stream->startError());
  auto reason = [](const QString& why) { return why.isEmpty() ? QStringLiteral(".") : QStringLiteral(": ") + why; };
  ctx_.streams->showNotStarted(kScreen, id, QStringLiteral("Stream Engine không khởi động được") + reason(whyVi),
                               QStringLiteral("the Stream Engine did not start") + reason(whyEn));
}

void ScreenStream::adoptCastPorts() {
  adoptMediaPort(ctx_, LogicalChannel::screen, ctx_.stream->videoPort());
  adoptMediaPort(ctx_, LogicalChannel::cursor, ctx_.stream->cursorPort());
}

bool ScreenStream::startHolds(const QString& id, quint64 epoch) const {
  return !ctx_.disposed && epoch == screenEpoch_ && ctx_.sessions->holds(id, kScreen) &&
         ctx_.sessions->isRegistered(id);
}

QCoro::Task<void> ScreenStream::abandonStart(QString id, bool casting) {
  const auto guard = ctx_.lifetime.guard();
  ctx_.addLog(QStringLiteral("Bỏ dở lượt mở màn hình cho ") + logSafe(ctx_.deviceName(id)) +
              QStringLiteral(": đã dừng hoặc đổi máy giữa chừng"));
  // A device that holds the screen now has its own start, which takes the caster over.
  if (!casting || ctx_.sessions->holder(kScreen)) co_return;
  (void)co_await stopCaster();
  if (!guard || ctx_.disposed) co_return;
  co_await ctx_.vdisplay->checkDriverStatus();
}

QCoro::Task<bool> ScreenStream::stopCaster() {
  const auto guard = ctx_.lifetime.guard();
  const bool stopped = co_await ctx_.stream->stopEngine();
  if (stopped || !guard || ctx_.disposed) co_return stopped;
  // As the caster last reported: a refused stop of a cast that never ran ends nothing.
  if (!ctx_.stream->casting()) co_return true;
  ctx_.addLog(QStringLiteral("Stream Engine chưa dừng — giữ màn ảo đang cắm"));
  co_return false;
}

void ScreenStream::keepHolder(const QString& id) {
  if (ctx_.sessions->holder(kScreen)) return;
  if (ctx_.sessions->acquire(kScreen, id)) ++screenEpoch_;
}

QCoro::Task<ScreenStream::CastStart> ScreenStream::startCast(QString id, quint64 epoch) {
  const auto guard = ctx_.lifetime.guard();
  VirtualDisplay& vd = *ctx_.vdisplay;
  DriverManager& driver = vd.driverManager();
  StreamEngine& caster = *ctx_.stream;
  CastStart out;
  // After every await: the start goes on only while the device still holds the screen.
  auto lost = [&] {
    if (guard && startHolds(id, epoch)) return false;
    out.overtaken = true;
    return true;
  };
  const auto panel = vd.panelOf.find(id);
  const PanelTriple stored = panel != vd.panelOf.end() ? panel->second : PanelTriple{0, 0, 0};
  panelWidth = stored[0];
  panelHeight = stored[1];
  panelHz = stored[2];
  co_await caster.setPanelResolution(panelWidth, panelHeight);
  if (lost()) co_return out;
  // A monitor made on another desktop than the one cast would never show a frame.
  if (const auto served = driver.servedDesktop()) {
    const QString own = QString::fromStdString(platform::display::DesktopIdentity());
    if (*served != own) {
      ctx_.addLog(QStringLiteral("Driver màn ảo ở màn hình khác: driver \"") + logSafe(*served) +
                  QStringLiteral("\", QEL \"") + own + QStringLiteral("\""));
      out.otherDesktop = std::pair{*served, own};
      co_return out;
    }
  }
  auto given = [](int v) { return v > 0 ? std::optional<int>(v) : std::nullopt; };
  // Declares the device's modes and EDID and plugs the monitor, or retargets the plugged one. A
  // monitor that never came is a start that failed.
  if (!driver.applyPanelModesAndPlug(id, given(panelWidth), given(panelHeight), given(panelHz)) &&
      driver.isAvailable()) {
    // A host that did not answer in time may still be making the monitor: asked apart until it
    // answers.
    std::optional<std::optional<bool>> plugged;
    if (driver.plugUnanswered()) {
      std::function<std::optional<bool>()> ask = [] { return DriverManager::pluggedApart(kPlugAnswerMs); };
      auto asking = runOffLoop<std::optional<bool>>(ctx_.clock, std::move(ask), kPlugAnswerMs + 2000);
      plugged = co_await std::move(asking);
      if (lost()) co_return out;
    }
    if (!plugged || !*plugged || !**plugged) {
      ctx_.addLog(QStringLiteral("Không cắm được màn ảo"));
      out.plugFailed = true;
      co_return out;
    }
    driver.noteAnswered();
  }
  co_await vd.waitVirtualDisplayReady();
  if (lost()) co_return out;
  const bool mirrored = co_await vd.applyTopology();
  if (lost()) co_return out;
  if (!mirrored && panelWidth > 0 && panelHeight > 0) co_await vd.queueEnsureVirtualDisplayMode(id);
  if (lost()) co_return out;
  co_await ctx_.displays->refreshDisplays();
  if (lost()) co_return out;

  // Every setting of the session reaches the caster before it starts.
  out.codec = co_await resolveScreenCodec(id);
  if (lost()) co_return out;
  co_await caster.setCodec(out.codec);
  if (lost()) co_return out;
  out.bits = screenBit10For(id, out.codec) ? 10 : 8;
  co_await caster.setBitDepth(out.bits);
  if (lost()) co_return out;
  const char* capture = std::getenv("QEL_CAPTURE");
  const bool dxgiOnly = capture && std::strcmp(capture, "dxgi") == 0;
  co_await caster.setDriverCapture(!mirrored && driver.supportsFrameCapture() && !dxgiOnly);
  if (lost()) co_return out;
  co_await caster.setRequireVirtualDisplay(mirrored ? false : driver.isAvailable());
  if (lost()) co_return out;
  const bool rotates = deviceFlag(id, QStringLiteral("rot")).value_or(false);
  co_await caster.setClientRotation(rotates);
  if (lost()) co_return out;
  std::optional<QString> qualityFor = id;
  co_await syncQualityPreset(std::move(qualityFor));
  if (lost()) co_return out;

  const auto keysIt = ctx_.keysOf.find(id);
  if (keysIt == ctx_.keysOf.end() || !keysIt->second) co_return out;
  // Arguments of awaited calls are named first: GCC 12 destroys a temporary made in a co_await
  // expression twice.
  QByteArray screenKey = keysIt->second->screen();
  QByteArray cursorKey = keysIt->second->cursor();
  QString peer = ctx_.routes->peerIpOf(id);
  const bool usb = ctx_.routes->isUsbLink(id, LogicalChannel::screen);
  out.casting = co_await caster.startEngine(std::move(screenKey), std::move(cursorKey), std::move(peer), usb);
  if (lost()) co_return out;
  if (out.casting) adoptCastPorts();
  co_return out;
}

QCoro::Task<void> ScreenStream::resumeScreenFor(QString id) {
  const auto guard = ctx_.lifetime.guard();
  const auto linkIt = ctx_.linkOf.find(id);
  if (linkIt == ctx_.linkOf.end() || !linkIt->second) co_return;
  const DeviceLinkPtr link = linkIt->second;
  const quint64 epoch = screenEpoch_;

  if (ctx_.stream->casting()) {
    if (ctx_.streams->pipeCurrent(kScreen, id, LogicalChannel::screen)) {
      resetFrameCounters();
      ctx_.streams->setPending(kScreen, true);
      ctx_.send(id, startScreenCommand(screenCodec));
      ctx_.addLog(QStringLiteral("Screen stream nối lại → ") + logSafe(link->displayName()));
      co_return;
    }
    const bool moved = co_await restartScreenRoute(id, link);
    if (!guard || ctx_.disposed || moved) co_return;
    // A stop or another device overtook the route restart.
    if (!startHolds(id, epoch)) co_return;
  }

  if (ctx_.sessions->holds(id, kScreen)) {
    ctx_.sessions->release(kScreen);
    ++screenEpoch_;
  }
  const bool stopped = co_await stopCaster();
  if (!guard || ctx_.disposed) co_return;
  if (!stopped) {
    keepHolder(id);
    co_return;
  }
  co_await ctx_.vdisplay->restoreExtend(QStringLiteral("dựng lại phiên"));
  if (!guard || ctx_.disposed) co_return;
  // Another device took the screen meanwhile: it keeps it.
  if (ctx_.sessions->holder(kScreen)) co_return;
  ctx_.vdisplay->driverManager().unplug();
  co_await setScreenDevice(id, QStringLiteral("resume"));
}

QCoro::Task<bool> ScreenStream::restartScreenRoute(QString id, DeviceLinkPtr link) {
  const auto guard = ctx_.lifetime.guard();
  const auto keysIt = ctx_.keysOf.find(id);
  if (keysIt == ctx_.keysOf.end() || !keysIt->second) co_return false;
  const auto keys = keysIt->second;
  const bool usb = ctx_.routes->isUsbLink(id, LogicalChannel::screen);
  const qint64 startedAt = ctx_.clock.nowMs();
  const quint64 epoch = screenEpoch_;

  const bool stopped = co_await stopCaster();
  if (!guard || !stopped || !startHolds(id, epoch)) co_return false;
  std::optional<QString> qualityFor = id;
  co_await syncQualityPreset(std::move(qualityFor));
  if (!guard || !startHolds(id, epoch)) co_return false;
  resetFrameCounters();
  ctx_.streams->setPending(kScreen, true);
  // The keys of this session's authentication, derived again; codec, bit depth, panel,
  // topology and the virtual display stay as they are.
  QByteArray screenKey = keys->screen();
  QByteArray cursorKey = keys->cursor();
  const QString peer = ctx_.routes->peerIpOf(id);
  QString peerArg = peer;
  const bool casting =
      co_await ctx_.stream->startEngine(std::move(screenKey), std::move(cursorKey), std::move(peerArg), usb);
  if (!guard || ctx_.disposed) co_return false;
  if (!startHolds(id, epoch)) {
    co_await abandonStart(id, casting);
    co_return false;
  }
  if (!casting) co_return false;
  adoptCastPorts();

  ctx_.streams->notePipe(kScreen, id, LogicalChannel::screen);
  ctx_.send(id, startScreenCommand(screenCodec));
  ctx_.addLog(QStringLiteral("Đổi đường giữ màn ảo → ") + logSafe(link ? link->displayName() : ctx_.deviceName(id)) +
              QStringLiteral(" (") + (usb ? QStringLiteral("USB") : peer) + QStringLiteral(", ") +
              QString::number(ctx_.clock.nowMs() - startedAt) + QStringLiteral(" ms)"));
  co_return true;
}

QCoro::Task<void> ScreenStream::restartScreenSession() {
  if (screenRestarting) {
    screenRestartAgain = true;
    co_return;
  }
  const auto guard = ctx_.lifetime.guard();
  screenRestarting = true;
  try {
    for (;;) {
      screenRestartAgain = false;
      const auto holder = ctx_.sessions->holder(kScreen);
      if (!holder) break;
      ctx_.streams->setPending(kScreen, false);
      ctx_.send(*holder, QStringLiteral("STOP_SCREEN_STREAM"));
      // With no holder left, the start below neither restores the topology nor unplugs.
      ctx_.sessions->release(kScreen);
      ++screenEpoch_;
      const bool stopped = co_await stopCaster();
      if (!guard || ctx_.disposed) co_return;
      ctx_.streams->clearPending(kScreen);
      if (!stopped) {
        keepHolder(*holder);
        break;
      }
      // A device that took the screen meanwhile keeps it.
      if (ctx_.sessions->holder(kScreen)) break;
      std::optional<QString> next = holder;
      co_await setScreenDevice(std::move(next), QStringLiteral("restart"));
      if (!guard || ctx_.disposed) co_return;
      if (!screenRestartAgain) break;
    }
  } catch (...) {
    if (guard) screenRestarting = false;
    throw;
  }
  screenRestarting = false;
}

QCoro::Task<void> DashboardController::setScreenDevice(std::optional<QString> deviceId, QString via) {
  co_await screen_->setScreenDevice(std::move(deviceId), std::move(via));
}

}  // namespace app
