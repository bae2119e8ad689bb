// The screen stream's encoding: codec and bit depth per session, live changes of them, the
// quality preset, the frame-rate cap and idle timeout, the GPU-scheduling tip and the figures
// of the running stream.
#include "app/common/store/preferences.h"
#include "app/controller/core/controller_prefs.h"
#include "app/controller/dashboard_controller.h"
#include "app/controller/devices/command_dispatcher.h"
#include "app/controller/display/display_list.h"
#include "app/controller/routes/route_upkeep.h"
#include "app/controller/streams/screen_stream.h"
#include "app/services/screen/stream_engine.h"
#include "app/services/settings/gpu_scheduling.h"

#include <algorithm>
#include <limits>

namespace app {
namespace {

constexpr auto kScreen = StreamFunction::screen;
// These strings are at once the preference values, the names of the device's capability flags and
// the codec names given to the caster, so they must stay the same in all three.
const QString kH264 = QStringLiteral("h264");
const QString kH265 = QStringLiteral("h265");
const QString kAv1 = QStringLiteral("av1");

bool isCodecPref(const QString& codec) {
  return codec == QLatin1String("auto") || codec == kH264 || codec == kH265 || codec == kAv1;
}

// Presets that pass here but have no branch of their own in qualityPctFor, such as "auto", take
// its last line.
bool isQualityPreset(const QString& preset) {
  for (const char* p : {"auto", "low", "balanced", "high", "custom"}) {
    if (preset == QLatin1String(p)) return true;
  }
  return false;
}

// "null" means the device sent its capabilities without this flag; a device that sent none at all
// shows as "false", as deviceFlag returns it.
QString flagText(std::optional<bool> flag) {
  if (!flag) return QStringLiteral("null");
  return *flag ? QStringLiteral("true") : QStringLiteral("false");
}

}  // namespace

// ---- codec and bit depth ----

QString ScreenStream::pickScreenCodec(const EncoderCaps& caps, const QString& id) const {
  // A codec needs both ends: the encoder here and the device's flag. A flag the device left out
  // counts as no.
  const bool h265 = caps.h265 && deviceFlag(id, kH265).value_or(false);
  const bool av1 = caps.av1 && deviceFlag(id, kAv1).value_or(false);
  // H.264 is taken as usable without asking either end, which makes it the last resort of every
  // path below.
  auto usable = [&](const QString& codec) { return codec == kH264 || (codec == kH265 && h265) || (codec == kAv1 && av1); };
  const ScreenPrefs& prefs = ctx_.prefs->screen;
  if (prefs.codecPref == QLatin1String("auto")) {
    // Auto considers AV1 only for 10-bit. A device with av1 and bit10 but no h265 gets AV1 at
    // depth 10, if the encoder does both, and H.264 at depth 8.
    if (prefs.bitDepth == 10 && bit10Possible(id)) {
      if (usable(kH265)) return kH265;
      if (usable(kAv1)) return kAv1;
    }
    return usable(kH265) ? kH265 : kH264;
  }
  // A chosen codec that one end lacks falls back to H.265, then H.264: "av1" on a device with only
  // h265 gives H.265 when the encoder has it.
  if (usable(prefs.codecPref)) return prefs.codecPref;
  return h265 ? kH265 : kH264;
}

bool ScreenStream::bit10Possible(const QString& id) const {
  // Reads the encoderCaps member, not the caps passed to pickScreenCodec, so it says no until the
  // member is filled. Callers store the caps before they pick.
  return encoderCaps && encoderCaps->bit10 && deviceFlag(id, QStringLiteral("bit10")).value_or(false);
}

bool ScreenStream::screenBit10For(const QString& id, const QString& codec) const {
  // The wish for 10 bits is met only when the codec is not H.264 and both ends can do it;
  // otherwise the stream runs at 8.
  return ctx_.prefs->screen.bitDepth == 10 && codec != kH264 && bit10Possible(id);
}

QCoro::Task<QString> ScreenStream::resolveScreenCodec(QString id) {
  const auto guard = ctx_.lifetime.guard();
  const EncoderCaps caps = co_await ctx_.stream->getEncoderCaps();
  // The controller may be gone after the await, so this returns without touching a member.
  if (!guard) co_return kH264;
  // Stored before the pick, because bit10Possible reads it there.
  encoderCaps = caps;
  const QString pick = pickScreenCodec(caps, id);
  const QString pref = ctx_.prefs->screen.codecPref;
  // Only a codec the user chose by name is worth a message; auto has no wish to miss.
  if (pref != QLatin1String("auto") && pick != pref) {
    ctx_.addLog(QStringLiteral("Codec ") + pref.toUpper() + QStringLiteral(" không được cả 2 đầu hỗ trợ (encoder: ") +
                logSafe(caps.backend) + QStringLiteral(", client: h265=") + flagText(deviceFlag(id, kH265)) +
                QStringLiteral(" av1=") + flagText(deviceFlag(id, kAv1)) + QStringLiteral(") → dùng ") +
                pick.toUpper());
  }
  co_return pick;
}

QCoro::Task<void> ScreenStream::setScreenBitDepth(int bits) {
  // Any value other than 10 becomes 8, so 12 is stored as 8.
  const int depth = bits == 10 ? 10 : 8;
  ScreenPrefs& prefs = ctx_.prefs->screen;
  // An unchanged depth returns here, before anything is saved or the session is looked at.
  if (depth == prefs.bitDepth) co_return;
  prefs.bitDepth = depth;
  ctx_.prefs->savePref([depth](Preferences& p) { return p.setInt(QStringLiteral("screen_bit_depth"), depth); });
  ctx_.notify();
  // Arguments of awaited calls are named first: GCC 12 destroys a temporary made in a co_await
  // expression twice.
  QString label = QStringLiteral("Màu ") + QString::number(depth) + QStringLiteral("-bit");
  co_await applyScreenEncodingLive(std::move(label));
}

QCoro::Task<void> ScreenStream::setScreenCodecPref(QString codec) {
  ScreenPrefs& prefs = ctx_.prefs->screen;
  if (!isCodecPref(codec) || codec == prefs.codecPref) co_return;
  prefs.codecPref = codec;
  ctx_.notify();
  ctx_.prefs->savePref([codec](Preferences& p) { return p.setString(QStringLiteral("screen_codec_pref"), codec); });
  QString label =
      QStringLiteral("Codec màn hình: ") + (codec == QLatin1String("auto") ? QStringLiteral("Auto") : codec.toUpper());
  co_await applyScreenEncodingLive(std::move(label));
}

// Brings a changed codec or depth preference to the running session. It works out what a new start
// would pick and rebuilds the session only when that differs from what runs now; with no device
// holding the screen, the preference waits for the next start.
QCoro::Task<void> ScreenStream::applyScreenEncodingLive(QString label) {
  const auto guard = ctx_.lifetime.guard();
  const auto holder = ctx_.sessions->holder(kScreen);
  if (!holder) {
    ctx_.addLog(label + QStringLiteral(" (áp ở phiên stream kế)"));
    co_return;
  }
  // During a restart, restartScreenSession only asks the running one for another round and
  // returns. That round reads the preferences again, so the change is not lost.
  if (screenRestarting) {
    ctx_.addLog(label + QStringLiteral(" → dựng lại phiên"));
    co_await restartScreenSession();
    co_return;
  }
  if (!encoderCaps) {
    const EncoderCaps caps = co_await ctx_.stream->getEncoderCaps();
    if (!guard || ctx_.disposed) co_return;
    encoderCaps = caps;
  }
  const QString codec = pickScreenCodec(*encoderCaps, *holder);
  const bool bit10 = screenBit10For(*holder, codec);
  const int bits = bit10 ? 10 : 8;
  const QString target = codec.toUpper() + QStringLiteral(" ") + QString::number(bits) + QStringLiteral("-bit");
  QString suffix;
  // Tells the user why 10-bit was asked for and is not coming; it does not affect the choice.
  if (ctx_.prefs->screen.bitDepth == 10 && !bit10) {
    suffix = codec == kH264 ? QStringLiteral(" — H.264 không nén 10-bit")
                            : QStringLiteral(" — máy này / tablet không làm được 10-bit");
  }
  // Asking for 10-bit on a device that cannot do it, with H.265 running at 8 bits, gives the same
  // target again, so the picture is not interrupted for nothing.
  if (codec == screenCodec && bits == streamBitDepth) {
    ctx_.addLog(label + QStringLiteral(" — phiên đang chạy đã là ") + target + QStringLiteral(", giữ nguyên") + suffix);
    co_return;
  }
  ctx_.addLog(label + QStringLiteral(" → dựng lại phiên (") + target + QStringLiteral(")") + suffix);
  co_await restartScreenSession();
}

// Handles a device whose capabilities arrive after its stream started: deviceFlag answered no at
// the start, so the session was built with 8 bits. It is rebuilt only if this device holds the
// screen, 10-bit is wanted and now possible, and the stream does not have it yet.
void ScreenStream::onScreenCaps(const QString& id) {
  const ScreenPrefs& prefs = ctx_.prefs->screen;
  if (!ctx_.sessions->holds(id, kScreen) || prefs.codecPref == kH264 || prefs.bitDepth != 10 || streamBitDepth == 10 ||
      !bit10Possible(id))
    return;
  ctx_.addLog(QStringLiteral("Máy khai 10-bit sau khi phiên đã chạy → dựng lại phiên"));
  ctx_.spawn(restartScreenSession());
}

// ---- quality ----

int ScreenStream::qualityPctFor(const std::optional<QString>& id) const {
  const ScreenPrefs& prefs = ctx_.prefs->screen;
  if (prefs.quality == QLatin1String("low")) return 30;
  if (prefs.quality == QLatin1String("balanced")) return 60;
  if (prefs.quality == QLatin1String("high")) return 100;
  if (prefs.quality == QLatin1String("custom")) return static_cast<int>(prefs.qualityPct);
  // Auto, and any unknown stored value, gives 100 over USB and 60 on other links or when no device
  // is named.
  return id && ctx_.routes->isUsbLink(*id, LogicalChannel::screen) ? 100 : 60;
}

QCoro::Task<void> ScreenStream::syncQualityPreset(std::optional<QString> id) {
  co_await ctx_.stream->setQualityPercent(qualityPctFor(id));
}

QCoro::Task<void> ScreenStream::setStreamQuality(QString preset) {
  if (!isQualityPreset(preset)) co_return;
  const auto guard = ctx_.lifetime.guard();
  ctx_.prefs->screen.quality = preset;
  ctx_.notify();
  // Without a holder this is empty and auto resolves to 60; startCast sends the percentage again
  // for the actual device.
  auto holder = ctx_.sessions->holder(kScreen);
  co_await syncQualityPreset(std::move(holder));
  if (!guard || ctx_.disposed) co_return;
  ctx_.addLog(QStringLiteral("Chất lượng stream: ") + preset);
  ctx_.prefs->savePref([preset](Preferences& p) { return p.setString(QStringLiteral("stream_quality"), preset); });
}

QCoro::Task<void> ScreenStream::setStreamQualityPercent(int pct) {
  // Keeps the value in 10 to 200: 5 becomes 10 and 250 becomes 200. Custom may thus go above the
  // 100 of the "high" preset.
  const int value = std::clamp(pct, 10, 200);
  const auto guard = ctx_.lifetime.guard();
  ctx_.prefs->screen.qualityPct = value;
  ctx_.notify();
  // Under another preset the number is only remembered, and takes effect once "custom" is chosen.
  if (ctx_.prefs->screen.quality == QLatin1String("custom")) {
    auto holder = ctx_.sessions->holder(kScreen);
    co_await syncQualityPreset(std::move(holder));
    if (!guard || ctx_.disposed) co_return;
  }
  ctx_.addLog(QStringLiteral("Chất lượng tuỳ chỉnh: ") + QString::number(value) + QStringLiteral("%"));
  ctx_.prefs->savePref([value](Preferences& p) { return p.setInt(QStringLiteral("stream_quality_pct"), value); });
}

// ---- frame-rate cap ----

QCoro::Task<void> ScreenStream::applyFpsCap() {
  const auto guard = ctx_.lifetime.guard();
  const bool performance = ctx_.prefs->screen.fpsMode == FpsMode::performance;
  // The idle timeout depends only on the mode, so it is set even when the panel's rate is not
  // known yet.
  co_await ctx_.stream->setIdleTimeoutMs(performance ? kIdleTimeoutPerformanceMs : kIdleTimeoutAdaptiveMs);
  // Without a panel rate there is nothing to cap to, and maxFps keeps its last value.
  if (!guard || ctx_.disposed || panelHz <= 0) co_return;
  const auto vd = ctx_.displays->virtualDisplay();
  const int v = vd ? static_cast<int>(vd->refreshHz) : 0;
  // The slower of the two rates wins: a 144 Hz virtual display on a 120 Hz panel gives 120.
  // Without a virtual display the panel's rate stands alone.
  maxFps = v < 1 ? panelHz : std::min(v, panelHz);
  co_await ctx_.stream->setMaxFps(maxFps);
}

void ScreenStream::onScreenRefresh(const QString& rest) {
  bool ok = false;
  const int hz = rest.trimmed().toInt(&ok);
  // Text that is not a whole positive number, such as "60.5" or "0", is dropped and the last known
  // rate stays.
  if (!ok || hz <= 0) return;
  panelHz = hz;
  ctx_.spawn(applyFpsCap());
}

void ScreenStream::maybeHagsHint() {
  // Every screen start calls this, but the check runs once per controller run; the stored flag
  // keeps the tip from returning in later runs.
  if (hagsChecked_) return;
  hagsChecked_ = true;
  // The caller already holds the screen and has marked it pending, outside its own try block. An
  // exception from a mere tip would break off that start, so it ends here.
  try {
    if (!GpuScheduling::isExplicitlyOff()) return;
    Preferences* store = ctx_.deps.prefs;
    if (store && store->getBool(QLatin1String(kHagsShownKey)) == true) return;
    ctx_.prefs->savePref([](Preferences& p) { return p.setBool(QLatin1String(kHagsShownKey), true); });
    ctx_.addLog(QStringLiteral("[hags] HwSchMode=1 (GPU scheduling tắt) → nhắc bật một lần"));
    ctx_.showNotice(
        tr(QStringLiteral("Mẹo: bật \"Hardware-accelerated GPU scheduling\" (Settings → System → Display → Graphics → "
                          "Default graphics settings, rồi khởi động lại) để stream không giật khi chơi game."),
           QStringLiteral("Tip: turn on \"Hardware-accelerated GPU scheduling\" (Settings → System → Display → "
                          "Graphics → Default graphics settings, then restart) so games do not starve the stream.")),
        kHagsNoticeMs, true);
  } catch (...) {
  }
}

// ---- status ----

std::optional<QString> ScreenStream::screenStreamResolution() const {
  if (!ctx_.stream->casting()) return std::nullopt;
  const auto vd = ctx_.displays->virtualDisplay();
  if (!vd) return std::nullopt;
  return QString::number(vd->width) + QStringLiteral("×") + QString::number(vd->height);
}

std::optional<int> ScreenStream::screenPingMs() const {
  if (!ctx_.stream->casting()) return std::nullopt;
  const qint64 ping = ctx_.dispatcher->clientStats.pingMs;
  // Zero or less means no measurement, not a perfect link. Below, the value is limited before the
  // cast so that a huge one cannot overflow int.
  if (ping <= 0) return std::nullopt;
  return static_cast<int>(std::min<qint64>(ping, std::numeric_limits<int>::max()));
}

std::optional<int> ScreenStream::screenFps() const {
  if (!ctx_.stream->casting()) return std::nullopt;
  const auto fps = ctx_.dispatcher->clientStats.renderedFps;
  if (!fps) return std::nullopt;
  // The device's count may run slightly over the cap, so 61 under a cap of 60 shows as 60. A cap
  // below 1 is not set yet and limits nothing.
  return maxFps >= 1 ? std::min(*fps, maxFps) : *fps;
}

std::optional<PipelineStats> ScreenStream::pipelineStats() const {
  if (!ctx_.stream->casting()) return std::nullopt;
  const ClientStats& c = ctx_.dispatcher->clientStats;
  const auto& h = ctx_.hostStats;
  // The values are matched by position, mixing the device's and the host's figures, so their order
  // must follow the fields of PipelineStats.
  return PipelineStats{c.decodeUs, h.encUs, c.received, c.rendered, h.framesSent, h.sendUs};
}

// ---- the controller's members ----

QString DashboardController::screenCodec() const { return screen_->screenCodec; }
// This and screenBitDepth return what the user asked for, while screenCodec returns what the
// stream was started with; the two differ after a fallback.
QString DashboardController::screenCodecPref() const { return prefs_->screen.codecPref; }
int DashboardController::screenBitDepth() const { return prefs_->screen.bitDepth; }
QCoro::Task<void> DashboardController::setScreenBitDepth(int bits) { co_await screen_->setScreenBitDepth(bits); }
QCoro::Task<void> DashboardController::setScreenCodecPref(QString codec) {
  co_await screen_->setScreenCodecPref(std::move(codec));
}
QString DashboardController::streamQuality() const { return prefs_->screen.quality; }
int DashboardController::streamQualityPct() const { return static_cast<int>(prefs_->screen.qualityPct); }
QCoro::Task<void> DashboardController::setStreamQuality(QString preset) {
  co_await screen_->setStreamQuality(std::move(preset));
}
QCoro::Task<void> DashboardController::setStreamQualityPercent(int pct) {
  co_await screen_->setStreamQualityPercent(pct);
}
std::optional<QString> DashboardController::screenStreamResolution() const { return screen_->screenStreamResolution(); }
std::optional<int> DashboardController::screenPingMs() const { return screen_->screenPingMs(); }
std::optional<int> DashboardController::screenFps() const { return screen_->screenFps(); }
std::optional<PipelineStats> DashboardController::pipelineStats() const { return screen_->pipelineStats(); }

}  // namespace app
