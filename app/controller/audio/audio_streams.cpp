/*
 * Runs the PC audio cast and the microphone receiver through one shared set of steps; a Stream
 * record supplies the plugin calls, commands and log texts that differ. A user's choice or a
 * device's request becomes a step on that stream's queue, which takes the stream in the session
 * manager, starts the plugin and then tells the device. Each start through startFor takes a new
 * epoch before it waits, and a stop or a newer start moves it on, so a late start can tell that it
 * was overtaken. The loss of a holder and a failed restart act at once, outside the queue, and
 * rely on that epoch.
 */
#include "app/controller/audio/audio_streams.h"

#include "app/common/text/log_safe.h"
#include "app/controller/audio/audio_settings.h"
#include "app/controller/dashboard_controller.h"
#include "app/controller/routes/route_upkeep.h"
#include "app/controller/streams/media_port_moves.h"
#include "app/controller/streams/stream_requests.h"
#include "app/link/auth/handshake2.h"
#include "app/services/audio/mic_receiver_client.h"

namespace app {
namespace {

constexpr auto kAudio = StreamFunction::audio;
constexpr auto kMic = StreamFunction::mic;

// Gives the queue a task to await when the controller has gone, so that runStep is not called on a
// destroyed object.
QCoro::Task<void> nothing() { co_return; }

}  // namespace

// The lambdas in both records use this object, so they may be called only while it lives.
// Designated initialisers must follow the order of the fields in Stream.
AudioStreams::AudioStreams(ControllerContext& ctx)
    : ctx_(ctx),
      audio_{
          .function = kAudio,
          .channel = LogicalChannel::audio,
          .queue = std::make_shared<SerialQueue>(),
          .failurePrefix = QStringLiteral("Lỗi thao tác audio: "),
          .startCommand = QStringLiteral("START_AUDIO_STREAM"),
          .stopCommand = QStringLiteral("STOP_AUDIO_STREAM"),
          .stoppedLog = QStringLiteral("Audio stream đã tắt"),
          .busyLog = QStringLiteral("Từ chối: audio đang được thiết bị khác giữ"),
          .startFailedLog = QStringLiteral("Lỗi nguồn âm (WASAPI loopback): "),
          .startedLead = QStringLiteral("Audio → "),
          .startedMiddle = QStringLiteral(" | thu từ: "),
          .resyncHeldLog = QStringLiteral("Đồng bộ lại audio cho máy đang giữ"),
          .resyncedLead = QStringLiteral("Đồng bộ lại audio (nguồn âm đã tắt) | thu từ: "),
          .resyncFailedLog = QStringLiteral("Lỗi nguồn âm khi đồng bộ lại: "),
          .running = [this] { return ctx_.audio->casting(); },
          .stop = [this] { return ctx_.audio->stopCast(); },
          .start =
              [this](const QString& id) {
                // The route is read when the start runs, not when its step was queued, so a link
                // that changed in between is taken as it is now.
                const bool usb = ctx_.routes->isUsbLink(id, LogicalChannel::audio);
                return startCastWithPrefs(id, usb);
              },
          .stopped = [this] { audioSourceName.clear(); },
          .started = [this](const QString& status) { audioSourceName = status; },
          .handedOver = [this] { ctx_.audioSettings->pushPcOutVolume(); },
      },
      mic_{
          .function = kMic,
          .channel = LogicalChannel::mic,
          .queue = std::make_shared<SerialQueue>(),
          .failurePrefix = QStringLiteral("Lỗi thao tác mic: "),
          .startCommand = QStringLiteral("START_MIC_STREAM"),
          .stopCommand = QStringLiteral("STOP_MIC_STREAM"),
          .stoppedLog = QStringLiteral("Mic stream đã tắt"),
          .busyLog = QStringLiteral("Từ chối: mic đang được thiết bị khác giữ"),
          .startFailedLog = QStringLiteral("Lỗi mic receiver (WASAPI render): "),
          .startedLead = QStringLiteral("Mic "),
          .startedMiddle = QStringLiteral(" → monitor: "),
          .resyncHeldLog = QStringLiteral("Đồng bộ lại mic cho máy đang giữ"),
          .resyncedLead = QStringLiteral("Đồng bộ lại mic (receiver đã tắt) | monitor: "),
          .resyncFailedLog = QStringLiteral("Lỗi mic receiver khi đồng bộ lại: "),
          .running = [this] { return ctx_.mic->receiving(); },
          .stop = [this] { return ctx_.mic->stopReceiver(); },
          .start = [this](const QString& id) { return startMicReceiver(id); },
          .stopped = [this] { ctx_.audioSettings->onMicStopped(); },
          .started = [this](const QString&) { applyMicSettings(); },
          .handedOver = [] {},
      } {
  // The cast can end at a moment when a queued step is at work, so castEnded goes through the
  // queue as well. The guard is tested before ctx_ because the callback may be called after this
  // object has gone.
  if (ctx_.audio) {
    ctx_.audio->setOnCastEnded([this, guard = ctx_.lifetime.guard()](const QString& reason) {
      if (guard && !ctx_.disposed) ctx_.spawn(castEnded(reason));
    });
  }
}
AudioStreams::~AudioStreams() = default;

// Uses the link's own display name; without a link, or with a null one, it falls back to the
// controller's name for the device.
QString AudioStreams::linkName(const QString& deviceId) const {
  const auto it = ctx_.linkOf.find(deviceId);
  if (it != ctx_.linkOf.end() && it->second) return logSafe(it->second->displayName());
  return logSafe(ctx_.deviceName(deviceId));
}

// The argument at is the value bumpEpoch gave when the start began. If a start took 5 and
// onHolderGone moved the counter to 6, the start no longer holds, even when the same device has
// acquired the stream again.
bool AudioStreams::startHolds(const QString& deviceId, StreamFunction function, quint64 at) const {
  return !ctx_.disposed && at == epoch(function) && ctx_.sessions->holds(deviceId, function) &&
         ctx_.sessions->isRegistered(deviceId);
}

// ---- queues ----

QCoro::Task<void> AudioStreams::queueAudio(Step step) { co_await queue(audio_, std::move(step)); }

QCoro::Task<void> AudioStreams::queueMic(Step step) { co_await queue(mic_, std::move(step)); }

// The Stream reference is read only before the wait; from then on the local queue pointer and the
// closure's own copies are used.
QCoro::Task<void> AudioStreams::queue(Stream& s, Step step) {
  // The turn may come after the controller has gone: the step keeps its queue and its own
  // copy of the prefix. The step is a named local: GCC 12 destroys a closure made inside a
  // co_await expression twice.
  const std::shared_ptr<SerialQueue> keep = s.queue;
  auto run = [this, guard = ctx_.lifetime.guard(), step = std::move(step), failurePrefix = s.failurePrefix]() {
    return guard ? runStep(guard, step, failurePrefix) : nothing();
  };
  co_await keep->run(std::move(run));
}

// Logs a failure and throws it on, so whoever awaits the queued step learns of it too. The guard
// and the prefix are taken by value and live in the coroutine's frame, so the catch block can test
// for a gone controller before it touches a member.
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
  co_await setDevice(audio_, std::move(deviceId));
}

QCoro::Task<void> AudioStreams::setMicDevice(std::optional<QString> deviceId) {
  co_await setDevice(mic_, std::move(deviceId));
}

QCoro::Task<void> AudioStreams::setDevice(Stream& s, std::optional<QString> deviceId) {
  const auto holder = ctx_.sessions->holder(s.function);
  // The pending mark is set before the step gets its turn, so the choice shows at once. Choosing B
  // while A holds the stream sets it; choosing A again, or none, unsets it, since that only stops.
  // With neither a device nor a holder it is left alone.
  if (deviceId || holder) ctx_.streams->setPending(s.function, deviceId && deviceId != holder);
  auto step = [this, &s, deviceId] { return setDeviceImpl(s, deviceId); };
  co_await queue(s, std::move(step));
}

// Frees the stream first, then gives it to the wanted device. The holder is read here and not
// passed in, because steps ahead in the queue may have changed it. resync calls this from inside a
// step, so it must not queue itself: it would wait for a turn that cannot come before it ends.
QCoro::Task<void> AudioStreams::setDeviceImpl(Stream& s, std::optional<QString> deviceId) {
  const auto guard = ctx_.lifetime.guard();
  SessionManager& sessions = *ctx_.sessions;
  const StreamFunction function = s.function;
  const auto holder = sessions.holder(function);
  if (holder) {
    // The session is released and the epoch moved before the wait, so while the plugin stops
    // nobody counts as holder and a start taken at an older epoch no longer holds.
    ctx_.send(*holder, s.stopCommand);
    sessions.release(function);
    ctx_.streams->forgetPipe(function);
    bumpEpoch(function);
    co_await s.stop();
    if (!guard || ctx_.disposed) co_return;
    s.stopped();
    ctx_.notify();
    ctx_.addLog(s.stoppedLog);
  }
  // Choosing the present holder works as a switch: it was stopped above and stays off. A to A ends
  // here, A to B goes on.
  if (!deviceId || (holder && *holder == *deviceId)) {
    ctx_.streams->clearPending(function);
    co_return;
  }
  const QString id = *deviceId;
  // Looked up only after the stop, as the wanted device's link may have gone during that wait.
  const auto linkIt = ctx_.linkOf.find(id);
  if (linkIt == ctx_.linkOf.end() || !linkIt->second) {
    ctx_.streams->clearPending(function);
    co_return;
  }
  // A refusal comes before any start, so there is no plugin to stop; only the pending mark, the
  // device and the user need an answer.
  if (!sessions.acquire(function, id)) {
    ctx_.addLog(s.busyLog);
    ctx_.streams->clearPending(function);
    ctx_.streams->rejectStream(id, function, QStringLiteral("busy"));
    ctx_.streams->showNotStarted(function, id, QStringLiteral("thiết bị khác đang giữ."), QStringLiteral("another device holds it."));
    co_return;
  }
  // Without a status, startFor has already dealt with the failure or the overtaking, so nothing
  // more is sent or logged here.
  const std::optional<QString> status = co_await startFor(s, id, s.startFailedLog);
  if (!guard || ctx_.disposed || !status) co_return;
  s.handedOver();
  // The DSP settings go out for both streams, and ahead of the start command, so the device is
  // sent them before it is asked to start.
  ctx_.send(id, ctx_.audioSettings->micDspCommand());
  ctx_.send(id, s.startCommand);
  ctx_.notify();
  ctx_.addLog(s.startedLead + linkName(id) + s.startedMiddle + logSafe(*status));
}

QCoro::Task<std::optional<QString>> AudioStreams::startFor(Stream& s, QString id, QString failedLog) {
  const auto guard = ctx_.lifetime.guard();
  const StreamFunction function = s.function;
  // Taken before the wait: any bump while the plugin starts makes this value stale.
  const quint64 at = bumpEpoch(function);
  const AudioStatus result = co_await s.start(id);
  if (!guard || ctx_.disposed) co_return std::nullopt;
  // Tested before the failure branch, because an overtaken start must not release a stream that
  // may have a newer holder by now.
  if (!startHolds(id, function, at)) {
    // The session ended (or a stop came) while the plugin started: it stops again.
    if (result.first) co_await stopOrphan(s);
    co_return std::nullopt;
  }
  const QString status = result.second;
  if (!result.first) {
    // The device became holder before the start, so a failure has to give the stream back, or the
    // session manager would still name it as holder.
    ctx_.sessions->release(function);
    bumpEpoch(function);
    ctx_.streams->clearPending(function);
    ctx_.streams->rejectStream(id, function, QStringLiteral("error"));
    ctx_.notify();
    ctx_.addLog(failedLog + logSafe(status));
    // The plugin's own text serves as the reason in both languages; an empty one is shown as a
    // question mark.
    const QString why = status.isEmpty() ? QStringLiteral("?") : logSafe(status);
    ctx_.streams->showNotStarted(function, id, why, why);
    co_return std::nullopt;
  }
  // Noted only after success; resync asks pipeCurrent about the same function, device and channel.
  ctx_.streams->notePipe(function, id, s.channel);
  s.started(status);
  co_return status;
}

void AudioStreams::applyMicSettings() {
  ctx_.audioSettings->applyMicGain();
  ctx_.audioSettings->applyNs();
}

QCoro::Task<void> AudioStreams::stopOrphan(Stream& s) {
  // With a new holder the plugin is left alone, since a stop here would cut that holder off.
  if (ctx_.sessions->holder(s.function)) co_return;
  co_await s.stop();
}

// ---- the device's request ----

QCoro::Task<void> AudioStreams::requestAudioStart(QString deviceId) {
  auto step = [this, deviceId] { return resync(audio_, deviceId); };
  co_await queue(audio_, std::move(step));
}

QCoro::Task<void> AudioStreams::requestMicStart(QString deviceId) {
  auto step = [this, deviceId] { return resync(mic_, deviceId); };
  co_await queue(mic_, std::move(step));
}

// Answers a start request from a device. A holder whose plugin runs on the current pipe is just
// sent the start command again; one with an outdated pipe or a stopped plugin gets a fresh start
// first.
QCoro::Task<void> AudioStreams::resync(Stream& s, QString id) {
  const auto guard = ctx_.lifetime.guard();
  const StreamFunction function = s.function;
  const auto holder = ctx_.sessions->holder(function);
  ctx_.streams->setPending(function, true);
  // No holder at all takes this road too. The holder itself must not, because setDeviceImpl would
  // switch its stream off.
  if (holder != id) {
    // Named first: GCC 12 destroys a temporary made in a co_await expression twice.
    std::optional<QString> target = id;
    co_await setDeviceImpl(s, std::move(target));
    co_return;
  }
  // A plugin on an outdated pipe is stopped here, so that the next test of running() leads to a
  // new start. The holder is checked again after the wait, or the plugin could be started for a
  // device that has left.
  if (s.running() && !ctx_.streams->pipeCurrent(function, id, s.channel)) {
    bumpEpoch(function);
    co_await s.stop();
    if (!guard || ctx_.disposed || !ctx_.sessions->holds(id, function)) co_return;
  }
  if (s.running()) {
    ctx_.addLog(s.resyncHeldLog);
  } else {
    const std::optional<QString> status = co_await startFor(s, id, s.resyncFailedLog);
    if (!guard || ctx_.disposed || !status) co_return;
    ctx_.addLog(s.resyncedLead + logSafe(*status));
  }
  ctx_.send(id, s.startCommand);
  ctx_.notify();
}

// ---- plugin starts ----

std::pair<std::optional<QString>, bool> AudioStreams::audioCaptureTarget() const {
  // The virtual speaker goes before the user's selected device whenever the device list has it;
  // the flag tells startCast which of the two it got.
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
  // A missing device or key set gives a failed status and not an exception, so startFor frees the
  // stream in its usual way. Past this line deviceId has a value.
  if (keys == ctx_.keysOf.end() || !keys->second) co_return AudioStatus{false, kNoKeysStatus};
  const auto [captureId, useQelSpeaker] = audioCaptureTarget();
  const AudioSettings& s = *ctx_.audioSettings;
  // Arguments of awaited calls are named first: GCC 12 destroys a temporary made in a co_await
  // expression twice.
  std::optional<QString> capture = captureId;
  // Key and peer are taken before the wait, as keysOf may change during it and the iterator could
  // then be invalid.
  QByteArray key = keys->second->audio();
  QString peer = ctx_.routes->peerIpOf(*deviceId);
  const auto guard = ctx_.lifetime.guard();
  AudioStatus status = co_await ctx_.audio->startCast(std::move(capture), useQelSpeaker, s.audioSampleRate,
                                                      s.audioBits, s.audioChannels, usb, std::move(key),
                                                      std::move(peer));
  // The bound port is asked for only after a successful start. The status is returned even if the
  // controller has gone; startFor tests its own guard.
  if (status.first && guard && !ctx_.disposed) adoptMediaPort(ctx_, LogicalChannel::audio, ctx_.audio->boundPort());
  co_return status;
}

// Same course as startCastWithPrefs, but with the mic key and the selected mic output; the USB
// flag is worked out here because the caller passes only the device.
QCoro::Task<AudioStatus> AudioStreams::startMicReceiver(QString deviceId) {
  const auto keys = ctx_.keysOf.find(deviceId);
  if (keys == ctx_.keysOf.end() || !keys->second) co_return AudioStatus{false, kNoKeysStatus};
  std::optional<QString> output = ctx_.audioSettings->selectedMicDeviceId;
  QByteArray key = keys->second->mic();
  QString peer = ctx_.routes->peerIpOf(deviceId);
  const bool usb = ctx_.routes->isUsbLink(deviceId, LogicalChannel::mic);
  const auto guard = ctx_.lifetime.guard();
  AudioStatus status = co_await ctx_.mic->startReceiver(std::move(output), std::move(key), std::move(peer), usb);
  if (status.first && guard && !ctx_.disposed) adoptMediaPort(ctx_, LogicalChannel::mic, ctx_.mic->boundPort());
  co_return status;
}

// ---- outside the queues ----

void AudioStreams::onHolderGone(const QString& deviceId, StreamFunction function) {
  // Has to be called while the session manager still names the device as holder. A device that
  // holds nothing is ignored, so another holder's plugin keeps running.
  if (!ctx_.sessions->holds(deviceId, function)) return;
  bumpEpoch(function);
  ctx_.streams->forgetPipe(function);
  // Only these two functions have a Stream record; stream() would answer with audio_ for any
  // other.
  if (function != kMic && function != kAudio) return;
  Stream& s = stream(function);
  s.stopped();
  // Not queued, so the stop need not wait behind a start in flight. That start then finds its
  // epoch stale and stops the plugin again.
  ctx_.spawn(s.stop());
}

QCoro::Task<void> AudioStreams::castEnded(QString reason) {
  auto step = [this, reason] { return endCast(reason); };
  co_await queue(audio_, std::move(step));
}

QCoro::Task<void> AudioStreams::endCast(QString reason) {
  // A start that came after the end runs a cast of its own.
  if (audio_.running()) co_return;
  const auto holder = ctx_.sessions->holder(kAudio);
  bumpEpoch(kAudio);
  ctx_.streams->forgetPipe(kAudio);
  ctx_.streams->clearPending(kAudio);
  audio_.stopped();
  const QString why = reason.isEmpty() ? QStringLiteral("?") : logSafe(reason);
  ctx_.addLog(QStringLiteral("Nguồn âm PC dừng giữa chừng: ") + why);
  // The session may have ended while this step waited its turn. Then there is no device to tell,
  // but the reset and the log line above still apply.
  if (holder) {
    ctx_.send(*holder, audio_.stopCommand);
    ctx_.sessions->release(kAudio);
    ctx_.streams->showStopped(kAudio, *holder, QStringLiteral("nguồn âm đã dừng (") + why + QStringLiteral(")."),
                              QStringLiteral("the sound source stopped (") + why + QStringLiteral(")."));
  }
  ctx_.notify();
  co_return;
}

// Only puts the bookkeeping right: it neither calls the plugin's stop nor notifies, so a caller
// that wants the change shown has to notify. The epoch moves first, which voids a start that is
// still out.
void AudioStreams::dropAfterFailedRestart(StreamFunction function) {
  Stream& s = stream(function);
  bumpEpoch(function);
  ctx_.streams->forgetPipe(function);
  if (const auto holder = ctx_.sessions->holder(function)) {
    ctx_.send(*holder, s.stopCommand);
    ctx_.sessions->release(function);
  }
  ctx_.streams->clearPending(function);
  s.stopped();
}

// ---- the controller's members ----

QCoro::Task<void> DashboardController::setAudioDevice(std::optional<QString> deviceId) {
  co_await audioStreams_->setAudioDevice(std::move(deviceId));
}
QCoro::Task<void> DashboardController::setMicDevice(std::optional<QString> deviceId) {
  co_await audioStreams_->setMicDevice(std::move(deviceId));
}
// Filled with the status of a successful audio start and emptied when the stream stops; the mic
// stream ignores its status text.
QString DashboardController::audioSourceName() const { return audioStreams_->audioSourceName; }
bool DashboardController::qelSpeakerAvailable() const { return audioStreams_->qelSpeakerAvailable(); }

}  // namespace app
