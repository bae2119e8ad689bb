#include "app/controller/audio/audio_streams.h"

#include "app/common/text/log_safe.h"
#include "app/controller/audio/audio_settings.h"
#include "app/controller/dashboard_controller.h"
#include "app/controller/routes/route_upkeep.h"
#include "app/controller/streams/stream_requests.h"
#include "app/link/auth/handshake2.h"
#include "app/services/audio/mic_receiver_client.h"

namespace app {
namespace {

constexpr auto kAudio = StreamFunction::audio;
constexpr auto kMic = StreamFunction::mic;

QCoro::Task<void> nothing() { co_return; }

}  // namespace

AudioStreams::AudioStreams(ControllerContext& ctx) : ctx_(ctx) {}
AudioStreams::~AudioStreams() = default;

QString AudioStreams::linkName(const QString& deviceId) const {
  const auto it = ctx_.linkOf.find(deviceId);
  if (it != ctx_.linkOf.end() && it->second) return logSafe(it->second->displayName());
  return logSafe(ctx_.deviceName(deviceId));
}

bool AudioStreams::startHolds(const QString& deviceId, StreamFunction function, quint64 at) const {
  return !ctx_.disposed && at == epoch(function) && ctx_.sessions->holds(deviceId, function) &&
         ctx_.sessions->isRegistered(deviceId);
}

// ---- queues ----

// Arguments of awaited calls are named first: GCC 12 destroys a temporary made in a co_await
// expression twice.
QCoro::Task<void> AudioStreams::queueAudio(Step step) {
  QString prefix = QStringLiteral("Lỗi thao tác audio: ");
  co_await queue(audioQueue_, std::move(step), std::move(prefix));
}

QCoro::Task<void> AudioStreams::queueMic(Step step) {
  QString prefix = QStringLiteral("Lỗi thao tác mic: ");
  co_await queue(micQueue_, std::move(step), std::move(prefix));
}

QCoro::Task<void> AudioStreams::queue(std::shared_ptr<SerialQueue> keep, Step step, QString failurePrefix) {
  // The turn may come after the controller has gone. The step is a named local: GCC 12
  // destroys a closure made inside a co_await expression twice.
  auto run = [this, guard = ctx_.lifetime.guard(), step = std::move(step), failurePrefix]() {
    return guard ? runStep(guard, step, failurePrefix) : nothing();
  };
  co_await keep->run(std::move(run));
}

QCoro::Task<void> AudioStreams::runStep(Lifetime::Guard guard, Step step, QString failurePrefix) {
  if (!guard || ctx_.disposed) co_return;
  try {
    co_await step();
  } catch (...) {
    const QString error = currentExceptionText();
    if (guard && !ctx_.disposed) ctx_.addLog(failurePrefix + logSafe(error));
    throw;
  }
}

// ---- the user's choice ----

QCoro::Task<void> AudioStreams::setAudioDevice(std::optional<QString> deviceId) {
  const auto holder = ctx_.sessions->holder(kAudio);
  if (deviceId || holder) ctx_.streams->setPending(kAudio, deviceId && deviceId != holder);
  auto step = [this, deviceId] { return setAudioDeviceImpl(deviceId); };
  co_await queueAudio(std::move(step));
}

QCoro::Task<void> AudioStreams::setMicDevice(std::optional<QString> deviceId) {
  const auto holder = ctx_.sessions->holder(kMic);
  if (deviceId || holder) ctx_.streams->setPending(kMic, deviceId && deviceId != holder);
  auto step = [this, deviceId] { return setMicDeviceImpl(deviceId); };
  co_await queueMic(std::move(step));
}

QCoro::Task<void> AudioStreams::setAudioDeviceImpl(std::optional<QString> deviceId) {
  const auto guard = ctx_.lifetime.guard();
  SessionManager& sessions = *ctx_.sessions;
  const auto holder = sessions.holder(kAudio);
  if (holder) {
    ctx_.send(*holder, QStringLiteral("STOP_AUDIO_STREAM"));
    sessions.release(kAudio);
    ctx_.streams->forgetPipe(kAudio);
    bumpEpoch(kAudio);
    co_await ctx_.audio->stopCast();
    if (!guard || ctx_.disposed) co_return;
    audioSourceName.clear();
    ctx_.notify();
    ctx_.addLog(QStringLiteral("Audio stream đã tắt"));
  }
  if (!deviceId || (holder && *holder == *deviceId)) {
    ctx_.streams->clearPending(kAudio);
    co_return;
  }
  const QString id = *deviceId;
  const auto linkIt = ctx_.linkOf.find(id);
  if (linkIt == ctx_.linkOf.end() || !linkIt->second) {
    ctx_.streams->clearPending(kAudio);
    co_return;
  }
  if (!sessions.acquire(kAudio, id)) {
    ctx_.addLog(QStringLiteral("Từ chối: audio đang được thiết bị khác giữ"));
    ctx_.streams->clearPending(kAudio);
    ctx_.streams->rejectStream(id, kAudio, QStringLiteral("busy"));
    co_return;
  }
  const quint64 at = bumpEpoch(kAudio);
  const bool usb = ctx_.routes->isUsbLink(id, LogicalChannel::audio);
  std::optional<QString> target = id;
  const AudioStatus result = co_await startCastWithPrefs(std::move(target), usb);
  if (!guard || ctx_.disposed) co_return;
  if (!startHolds(id, kAudio, at)) {
    // The session ended (or a stop came) while the cast started: it stops again.
    if (result.first) co_await stopOrphan(kAudio);
    co_return;
  }
  const QString status = result.second;
  if (!result.first) {
    sessions.release(kAudio);
    bumpEpoch(kAudio);
    ctx_.streams->clearPending(kAudio);
    ctx_.streams->rejectStream(id, kAudio, QStringLiteral("error"));
    ctx_.notify();
    ctx_.addLog(QStringLiteral("Lỗi nguồn âm (WASAPI loopback): ") + logSafe(status));
    co_return;
  }
  ctx_.streams->notePipe(kAudio, id, LogicalChannel::audio);
  audioSourceName = status;
  ctx_.audioSettings->pushPcOutVolume();
  ctx_.send(id, ctx_.audioSettings->micDspCommand());
  ctx_.send(id, QStringLiteral("START_AUDIO_STREAM"));
  ctx_.notify();
  ctx_.addLog(QStringLiteral("Audio → ") + linkName(id) + QStringLiteral(" | thu từ: ") + logSafe(status));
}

QCoro::Task<void> AudioStreams::setMicDeviceImpl(std::optional<QString> deviceId) {
  const auto guard = ctx_.lifetime.guard();
  SessionManager& sessions = *ctx_.sessions;
  const auto holder = sessions.holder(kMic);
  if (holder) {
    ctx_.send(*holder, QStringLiteral("STOP_MIC_STREAM"));
    sessions.release(kMic);
    ctx_.streams->forgetPipe(kMic);
    bumpEpoch(kMic);
    co_await ctx_.mic->stopReceiver();
    if (!guard || ctx_.disposed) co_return;
    ctx_.audioSettings->onMicStopped();
    ctx_.notify();
    ctx_.addLog(QStringLiteral("Mic stream đã tắt"));
  }
  if (!deviceId || (holder && *holder == *deviceId)) {
    ctx_.streams->clearPending(kMic);
    co_return;
  }
  const QString id = *deviceId;
  const auto linkIt = ctx_.linkOf.find(id);
  if (linkIt == ctx_.linkOf.end() || !linkIt->second) {
    ctx_.streams->clearPending(kMic);
    co_return;
  }
  if (!sessions.acquire(kMic, id)) {
    ctx_.addLog(QStringLiteral("Từ chối: mic đang được thiết bị khác giữ"));
    ctx_.streams->clearPending(kMic);
    ctx_.streams->rejectStream(id, kMic, QStringLiteral("busy"));
    co_return;
  }
  const quint64 at = bumpEpoch(kMic);
  const AudioStatus result = co_await startMicReceiver(id);
  if (!guard || ctx_.disposed) co_return;
  if (!startHolds(id, kMic, at)) {
    if (result.first) co_await stopOrphan(kMic);
    co_return;
  }
  const QString status = result.second;
  if (!result.first) {
    sessions.release(kMic);
    bumpEpoch(kMic);
    ctx_.streams->clearPending(kMic);
    ctx_.streams->rejectStream(id, kMic, QStringLiteral("error"));
    ctx_.notify();
    ctx_.addLog(QStringLiteral("Lỗi mic receiver (WASAPI render): ") + logSafe(status));
    co_return;
  }
  ctx_.streams->notePipe(kMic, id, LogicalChannel::mic);
  applyMicSettings();
  ctx_.send(id, ctx_.audioSettings->micDspCommand());
  ctx_.send(id, QStringLiteral("START_MIC_STREAM"));
  ctx_.notify();
  ctx_.addLog(QStringLiteral("Mic ") + linkName(id) + QStringLiteral(" → monitor: ") + logSafe(status));
}

void AudioStreams::applyMicSettings() {
  ctx_.audioSettings->applyMicGain();
  ctx_.audioSettings->applyNs();
}

QCoro::Task<void> AudioStreams::stopOrphan(StreamFunction function) {
  if (ctx_.sessions->holder(function)) co_return;
  if (function == kMic) {
    co_await ctx_.mic->stopReceiver();
  } else {
    co_await ctx_.audio->stopCast();
  }
}

// ---- the device's request ----

QCoro::Task<void> AudioStreams::requestAudioStart(QString deviceId) {
  auto step = [this, deviceId] { return resyncAudio(deviceId); };
  co_await queueAudio(std::move(step));
}

QCoro::Task<void> AudioStreams::requestMicStart(QString deviceId) {
  auto step = [this, deviceId] { return resyncMic(deviceId); };
  co_await queueMic(std::move(step));
}

QCoro::Task<void> AudioStreams::resyncAudio(QString id) {
  const auto guard = ctx_.lifetime.guard();
  const auto holder = ctx_.sessions->holder(kAudio);
  ctx_.streams->setPending(kAudio, true);
  if (holder != id) {
    co_await setAudioDeviceImpl(id);
    co_return;
  }
  if (ctx_.audio->casting() && !ctx_.streams->pipeCurrent(kAudio, id, LogicalChannel::audio)) {
    bumpEpoch(kAudio);
    co_await ctx_.audio->stopCast();
    if (!guard || ctx_.disposed || !ctx_.sessions->holds(id, kAudio)) co_return;
  }
  if (ctx_.audio->casting()) {
    ctx_.addLog(QStringLiteral("Đồng bộ lại audio cho máy đang giữ"));
  } else {
    const quint64 at = bumpEpoch(kAudio);
    const bool usb = ctx_.routes->isUsbLink(id, LogicalChannel::audio);
    std::optional<QString> target = id;
    const AudioStatus result = co_await startCastWithPrefs(std::move(target), usb);
    if (!guard || ctx_.disposed) co_return;
    if (!startHolds(id, kAudio, at)) {
      if (result.first) co_await stopOrphan(kAudio);
      co_return;
    }
    const QString status = result.second;
    if (!result.first) {
      ctx_.sessions->release(kAudio);
      bumpEpoch(kAudio);
      ctx_.streams->clearPending(kAudio);
      ctx_.streams->rejectStream(id, kAudio, QStringLiteral("error"));
      ctx_.notify();
      ctx_.addLog(QStringLiteral("Lỗi nguồn âm khi đồng bộ lại: ") + logSafe(status));
      co_return;
    }
    ctx_.streams->notePipe(kAudio, id, LogicalChannel::audio);
    audioSourceName = status;
    ctx_.addLog(QStringLiteral("Đồng bộ lại audio (nguồn âm đã tắt) | thu từ: ") + logSafe(status));
  }
  ctx_.send(id, QStringLiteral("START_AUDIO_STREAM"));
  ctx_.notify();
}

QCoro::Task<void> AudioStreams::resyncMic(QString id) {
  const auto guard = ctx_.lifetime.guard();
  const auto holder = ctx_.sessions->holder(kMic);
  ctx_.streams->setPending(kMic, true);
  if (holder != id) {
    co_await setMicDeviceImpl(id);
    co_return;
  }
  if (ctx_.mic->receiving() && !ctx_.streams->pipeCurrent(kMic, id, LogicalChannel::mic)) {
    bumpEpoch(kMic);
    co_await ctx_.mic->stopReceiver();
    if (!guard || ctx_.disposed || !ctx_.sessions->holds(id, kMic)) co_return;
  }
  if (ctx_.mic->receiving()) {
    ctx_.addLog(QStringLiteral("Đồng bộ lại mic cho máy đang giữ"));
  } else {
    const quint64 at = bumpEpoch(kMic);
    const AudioStatus result = co_await startMicReceiver(id);
    if (!guard || ctx_.disposed) co_return;
    if (!startHolds(id, kMic, at)) {
      if (result.first) co_await stopOrphan(kMic);
      co_return;
    }
    const QString status = result.second;
    if (!result.first) {
      ctx_.sessions->release(kMic);
      bumpEpoch(kMic);
      ctx_.streams->clearPending(kMic);
      ctx_.streams->rejectStream(id, kMic, QStringLiteral("error"));
      ctx_.notify();
      ctx_.addLog(QStringLiteral("Lỗi mic receiver khi đồng bộ lại: ") + logSafe(status));
      co_return;
    }
    ctx_.streams->notePipe(kMic, id, LogicalChannel::mic);
    applyMicSettings();
    ctx_.addLog(QStringLiteral("Đồng bộ lại mic (receiver đã tắt) | monitor: ") + logSafe(status));
  }
  ctx_.send(id, QStringLiteral("START_MIC_STREAM"));
  ctx_.notify();
}

// ---- plugin starts ----

std::pair<std::optional<QString>, bool> AudioStreams::audioCaptureTarget() const {
  if (qelSpeakerAvailable()) return {kQelSpeakerId, true};
  return {ctx_.audioSettings->selectedAudioDeviceId, false};
}

bool AudioStreams::qelSpeakerAvailable() const {
  for (const AudioDevice& device : ctx_.audioSettings->audioDevices) {
    if (device.id == kQelSpeakerId) return true;
  }
  return false;
}

QCoro::Task<AudioStatus> AudioStreams::startCastWithPrefs(std::optional<QString> deviceId, bool usb) {
  const auto keys = deviceId ? ctx_.keysOf.find(*deviceId) : ctx_.keysOf.end();
  if (keys == ctx_.keysOf.end() || !keys->second) co_return AudioStatus{false, kNoKeysStatus};
  const auto [captureId, useQelSpeaker] = audioCaptureTarget();
  const AudioSettings& s = *ctx_.audioSettings;
  // Arguments of awaited calls are named first: GCC 12 destroys a temporary made in a co_await
  // expression twice.
  std::optional<QString> capture = captureId;
  QByteArray key = keys->second->audio();
  QString peer = ctx_.routes->peerIpOf(*deviceId);
  co_return co_await ctx_.audio->startCast(std::move(capture), useQelSpeaker, s.audioSampleRate, s.audioBits,
                                           s.audioChannels, usb, std::move(key), std::move(peer));
}

QCoro::Task<AudioStatus> AudioStreams::startMicReceiver(QString deviceId) {
  const auto keys = ctx_.keysOf.find(deviceId);
  if (keys == ctx_.keysOf.end() || !keys->second) co_return AudioStatus{false, kNoKeysStatus};
  std::optional<QString> output = ctx_.audioSettings->selectedMicDeviceId;
  QByteArray key = keys->second->mic();
  QString peer = ctx_.routes->peerIpOf(deviceId);
  const bool usb = ctx_.routes->isUsbLink(deviceId, LogicalChannel::mic);
  co_return co_await ctx_.mic->startReceiver(std::move(output), std::move(key), std::move(peer), usb);
}

// ---- outside the queues ----

void AudioStreams::onHolderGone(const QString& deviceId, StreamFunction function) {
  if (!ctx_.sessions->holds(deviceId, function)) return;
  bumpEpoch(function);
  ctx_.streams->forgetPipe(function);
  if (function == kMic) {
    ctx_.audioSettings->onMicStopped();
    ctx_.spawn(ctx_.mic->stopReceiver());
  } else if (function == kAudio) {
    audioSourceName.clear();
    ctx_.spawn(ctx_.audio->stopCast());
  }
}

void AudioStreams::dropAfterFailedRestart(StreamFunction function) {
  bumpEpoch(function);
  ctx_.streams->forgetPipe(function);
  if (const auto holder = ctx_.sessions->holder(function)) {
    ctx_.send(*holder, function == kMic ? QStringLiteral("STOP_MIC_STREAM") : QStringLiteral("STOP_AUDIO_STREAM"));
    ctx_.sessions->release(function);
  }
  ctx_.streams->clearPending(function);
  if (function == kMic) {
    ctx_.audioSettings->onMicStopped();
  } else {
    audioSourceName.clear();
  }
}

// ---- the controller's members ----

QCoro::Task<void> DashboardController::setAudioDevice(std::optional<QString> deviceId) {
  co_await audioStreams_->setAudioDevice(std::move(deviceId));
}
QCoro::Task<void> DashboardController::setMicDevice(std::optional<QString> deviceId) {
  co_await audioStreams_->setMicDevice(std::move(deviceId));
}
QString DashboardController::audioSourceName() const { return audioStreams_->audioSourceName; }
bool DashboardController::qelSpeakerAvailable() const { return audioStreams_->qelSpeakerAvailable(); }

}  // namespace app
