#include "app/controller/streams/screen_stream.h"

#include "app/controller/dashboard_controller.h"
#include "app/controller/devices/command_dispatcher.h"
#include "app/controller/display/display_list.h"
#include "app/controller/display/virtual_display.h"
#include "app/controller/routes/route_upkeep.h"
#include "app/controller/streams/stream_requests.h"
#include "app/services/display/driver_manager.h"
#include "app/services/screen/stream_engine.h"

#include <cstdlib>
#include <cstring>

namespace app {
namespace {

constexpr auto kScreen = StreamFunction::screen;
// The codec and bit-depth choice comes with the screen stream's settings; until then h264.
const char* const kStartCodec = "h264";

}  // namespace

ScreenStream::ScreenStream(ControllerContext& ctx) : ctx_(ctx) {}
ScreenStream::~ScreenStream() = default;

bool ScreenStream::rotates(const QString& deviceId) const {
  const auto& caps = ctx_.dispatcher->screenCapsOf();
  const auto it = caps.find(deviceId);
  if (it == caps.end()) return false;
  const auto flag = it->second.find(QStringLiteral("rot"));
  return flag != it->second.end() && flag->second;
}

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
    co_await ctx_.stream->stopEngine();
    if (!guard || ctx_.disposed) co_return;
    if (stopOnly) {
      co_await ctx_.vdisplay->restoreExtend(QStringLiteral("dừng stream"));
      if (!guard || ctx_.disposed) co_return;
      ctx_.vdisplay->driverManager().unplug();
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
    co_return;
  }
  ctx_.dispatcher->clientStats.received = 0;
  ctx_.dispatcher->clientStats.rendered = 0;
  ctx_.streams->setPending(kScreen, true);
  // The GPU-scheduling hint starts here without waiting.

  // A step that throws counts as a start that failed: the device still gets its answer.
  bool casting = false;
  try {
    casting = co_await startCast(id);
  } catch (...) {
    if (guard) ctx_.addLog(QStringLiteral("Lỗi khởi động Stream Engine: ") + logSafe(currentExceptionText()));
  }
  if (!guard || ctx_.disposed) co_return;
  const QString codec = QString::fromLatin1(kStartCodec);

  if (casting) {
    screenCodec = codec;
    ctx_.streams->notePipe(kScreen, id, LogicalChannel::screen);
    ctx_.send(id, startScreenCommand(codec));
    co_await ctx_.vdisplay->checkDriverStatus();
    ctx_.addLog(QStringLiteral("Screen stream → ") + logSafe(link->displayName()));
    co_return;
  }

  if (sessions.holds(id, kScreen)) sessions.release(kScreen);
  co_await ctx_.vdisplay->restoreExtend(QStringLiteral("capture không lên"));
  if (!guard || ctx_.disposed) co_return;
  ctx_.vdisplay->driverManager().unplug();
  co_await ctx_.vdisplay->checkDriverStatus();
  ctx_.streams->clearPending(kScreen);
  ctx_.streams->rejectStream(id, kScreen, QStringLiteral("error"));
  ctx_.addLog(QStringLiteral("Lỗi: Không thể khởi động Stream Engine"));
}

QCoro::Task<bool> ScreenStream::startCast(QString id) {
  const auto guard = ctx_.lifetime.guard();
  VirtualDisplay& vd = *ctx_.vdisplay;
  DriverManager& driver = vd.driverManager();
  const auto panel = vd.panelOf.find(id);
  const PanelTriple stored = panel != vd.panelOf.end() ? panel->second : PanelTriple{0, 0, 0};
  panelWidth = stored[0];
  panelHeight = stored[1];
  panelHz = stored[2];
  co_await ctx_.stream->setPanelResolution(panelWidth, panelHeight);
  if (!guard || ctx_.disposed) co_return false;
  auto given = [](int v) { return v > 0 ? std::optional<int>(v) : std::nullopt; };
  // Declares the device's modes and EDID and plugs the monitor, or retargets the plugged one. A
  // monitor that never came is a start that failed.
  if (!driver.applyPanelModesAndPlug(id, given(panelWidth), given(panelHeight), given(panelHz)) &&
      driver.isAvailable()) {
    ctx_.addLog(QStringLiteral("Không cắm được màn ảo"));
    co_return false;
  }
  co_await vd.waitVirtualDisplayReady();
  if (!guard || ctx_.disposed) co_return false;
  const bool mirrored = co_await vd.applyTopology();
  if (!guard || ctx_.disposed) co_return false;
  if (!mirrored && panelWidth > 0 && panelHeight > 0) co_await vd.queueEnsureVirtualDisplayMode(id);
  if (!guard || ctx_.disposed) co_return false;
  co_await ctx_.displays->refreshDisplays();
  if (!guard || ctx_.disposed) co_return false;

  // The codec and bit-depth choice joins here; until then the stream is h264 with 8 bits.
  const char* capture = std::getenv("QEL_CAPTURE");
  const bool dxgiOnly = capture && std::strcmp(capture, "dxgi") == 0;
  const bool driverCapture = !mirrored && driver.supportsFrameCapture() && !dxgiOnly;
  const bool requireVirtual = mirrored ? false : driver.isAvailable();
  const bool rotation = rotates(id);
  co_await ctx_.stream->setCodec(QString::fromLatin1(kStartCodec));
  if (!guard || ctx_.disposed) co_return false;
  co_await ctx_.stream->setBitDepth(8);
  if (!guard || ctx_.disposed) co_return false;
  co_await ctx_.stream->setDriverCapture(driverCapture);
  if (!guard || ctx_.disposed) co_return false;
  co_await ctx_.stream->setRequireVirtualDisplay(requireVirtual);
  if (!guard || ctx_.disposed) co_return false;
  co_await ctx_.stream->setClientRotation(rotation);
  if (!guard || ctx_.disposed) co_return false;
  // The quality preset of the device is synchronised here.

  const auto keysIt = ctx_.keysOf.find(id);
  if (keysIt != ctx_.keysOf.end() && keysIt->second) {
    const auto keys = keysIt->second;
    co_return co_await ctx_.stream->startEngine(keys->screen(), keys->cursor(), ctx_.routes->peerIpOf(id),
                                                ctx_.routes->isUsbLink(id, LogicalChannel::screen));
  }
  co_return false;

}

QCoro::Task<void> ScreenStream::resumeScreenFor(QString id) {
  const auto guard = ctx_.lifetime.guard();
  const auto linkIt = ctx_.linkOf.find(id);
  if (linkIt == ctx_.linkOf.end() || !linkIt->second) co_return;
  const DeviceLinkPtr link = linkIt->second;

  const bool casting = ctx_.stream->casting();
  if (casting) {
    if (ctx_.streams->pipeCurrent(kScreen, id, LogicalChannel::screen)) {
      ctx_.dispatcher->clientStats.received = 0;
      ctx_.dispatcher->clientStats.rendered = 0;
      ctx_.streams->setPending(kScreen, true);
      ctx_.send(id, startScreenCommand(screenCodec));
      ctx_.addLog(QStringLiteral("Screen stream nối lại → ") + logSafe(link->displayName()));
      co_return;
    }
    // The cast's restart on the device's new route joins here; it ends the resume when it casts.
  }

  if (ctx_.sessions->holds(id, kScreen)) ctx_.sessions->release(kScreen);
  co_await ctx_.stream->stopEngine();
  if (!guard || ctx_.disposed) co_return;
  co_await ctx_.vdisplay->restoreExtend(QStringLiteral("dựng lại phiên"));
  if (!guard || ctx_.disposed) co_return;
  ctx_.vdisplay->driverManager().unplug();
  co_await setScreenDevice(id, QStringLiteral("resume"));
}

QCoro::Task<void> DashboardController::setScreenDevice(std::optional<QString> deviceId, QString via) {
  co_await screen_->setScreenDevice(std::move(deviceId), std::move(via));
}

}  // namespace app
