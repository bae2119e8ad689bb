/*
 * Answers devices that ask for the screen, camera, PC audio or mic, and tracks starts and stops
 * that still wait for a device's reply. A request enters at clientWantsStream, where the switch
 * gate's decision leads to a rejection, a question to the user or grantStream, which spawns the
 * work in the unit that runs the stream. Verdicts reached later return through the callbacks wired
 * in makeGate. Apart from that, each function has at most one pending mark with a time limit and
 * one remembered route, which pipeCurrent compares with the present one.
 */
#include "app/controller/streams/stream_requests.h"

#include "app/common/text/log_safe.h"
#include "app/common/ui_language.h"
#include "app/controller/audio/audio_streams.h"
#include "app/controller/core/notice_queue.h"
#include "app/controller/camera/camera_stream.h"
#include "app/controller/dashboard_controller.h"
#include "app/controller/streams/screen_stream.h"
#include "app/l10n/bidi.h"

namespace app {

QString switchDecisionName(SwitchDecision decision) {
  switch (decision) {
    case SwitchDecision::proceed:
      return QStringLiteral("proceed");
    case SwitchDecision::ask:
      return QStringLiteral("ask");
    case SwitchDecision::blocked:
      return QStringLiteral("blocked");
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers that
  // check enum switches can report a newly added decision.
  return QStringLiteral("proceed");
}

StreamRequests::StreamRequests(ControllerContext& ctx) : ctx_(ctx) {}
StreamRequests::~StreamRequests() = default;

// The callbacks capture this object and the context by reference, so both must outlive the gate.
// The sessions pointer is copied instead: ctx_.sessions must be set before this call, and a later
// change to it does not reach the gate.
std::unique_ptr<StreamSwitchGate> StreamRequests::makeGate() {
  auto* sessions = ctx_.sessions;
  auto& ctx = ctx_;
  return std::make_unique<StreamSwitchGate>(
      [sessions](StreamFunction f) { return sessions->holder(f); },
      [&ctx](const QString& id) { return ctx.deviceName(id); },
      [this](const QString& id, StreamFunction f, int seconds) { onDeclined(id, f, seconds); },
      [this](const QString& id, StreamFunction f) { onFreed(id, f); },
      [this](const QString& id, StreamFunction f) { grantStream(id, f); }, ctx_.clock);
}

// With 30 seconds, the device receives "STREAM_REJECT:", the function's name, then ":declined:30".
// The reason contains a colon of its own, so a reader must not expect a single field after the
// name.
void StreamRequests::onDeclined(const QString& deviceId, StreamFunction function, int seconds) {
  const QString f = streamFunctionName(function);
  rejectStream(deviceId, function, QStringLiteral("declined:") + QString::number(seconds));
  ctx_.addLog(QStringLiteral("Không chuyển ") + f + QStringLiteral(" sang ") + logSafe(ctx_.deviceName(deviceId)) +
              QStringLiteral(" (chặn xin lại ") + QString::number(seconds) + QStringLiteral(" s)"));
}

// The function is free now, yet the waiting device gets only the reason "free" and no grant; its
// user has to ask again.
void StreamRequests::onFreed(const QString& deviceId, StreamFunction function) {
  const QString f = streamFunctionName(function);
  const QString name = logSafe(ctx_.deviceName(deviceId));
  rejectStream(deviceId, function, QStringLiteral("free"));
  ctx_.nativeLog(QStringLiteral("[stream] ") + f + QStringLiteral(" vua ranh (may giu tat) -> KHONG tu bat ") + name +
                 QStringLiteral(" dang cho, bao no bam lai"));
  ctx_.addLog(f + QStringLiteral(": máy đang giữ đã tắt — không tự chuyển sang ") + name +
              QStringLiteral(" (máy đó bấm lại nếu muốn)"));
}

// The gate decides first; the holder is read afterwards for the log texts alone and shows as "-"
// when there is none.
void StreamRequests::clientWantsStream(const QString& deviceId, StreamFunction function) {
  const QString f = streamFunctionName(function);
  const SwitchDecision decision = ctx_.switchGate->request(deviceId, function);
  const auto holder = ctx_.sessions->holder(function);
  const QString name = logSafe(ctx_.deviceName(deviceId));
  const QString holderName = holder ? logSafe(ctx_.deviceName(*holder)) : QStringLiteral("-");
  ctx_.nativeLog(QStringLiteral("[stream] ") + name + QStringLiteral(" xin ") + f + QStringLiteral("; dang giu: ") +
                 holderName + QStringLiteral("; quyet dinh: ") + switchDecisionName(decision));
  switch (decision) {
    case SwitchDecision::blocked:
      // Same reply form as a fresh refusal, but with the time still left: 12 seconds remaining
      // gives "declined:12".
      rejectStream(deviceId, function,
                   QStringLiteral("declined:") + QString::number(ctx_.switchGate->blockRemaining(deviceId, function)));
      return;
    case SwitchDecision::ask:
      // Nothing is granted yet. The device is told to wait, and the outcome arrives later through
      // one of the gate's callbacks.
      ctx_.send(deviceId, QStringLiteral("STREAM_WAIT:") + f);
      ctx_.addLog(name + QStringLiteral(" xin ") + f + QStringLiteral(" đang ở ") + holderName +
                  QStringLiteral(" → hỏi người dùng"));
      return;
    case SwitchDecision::proceed:
      grantStream(deviceId, function);
      return;
  }
}

// Also called by the gate after a wait, so the state is checked again here. A device that fails
// the check is dropped silently, without a rejection. The work is spawned, so a return does not
// mean that the stream runs.
void StreamRequests::grantStream(const QString& deviceId, StreamFunction function) {
  if (ctx_.disposed || !ctx_.hasCodec(deviceId)) return;
  switch (function) {
    case StreamFunction::screen:
      // setScreenDevice acts as a toggle: given the holder's own id it stops the stream. A holder
      // that asks again must therefore go to resumeScreenFor.
      if (ctx_.sessions->holds(deviceId, StreamFunction::screen)) {
        ctx_.spawn(ctx_.screen->resumeScreenFor(deviceId));
      } else {
        ctx_.spawn(ctx_.screen->setScreenDevice(deviceId, QStringLiteral("grant")));
      }
      return;
    case StreamFunction::camera:
      if (ctx_.sessions->holds(deviceId, StreamFunction::camera)) {
        ctx_.spawn(ctx_.camStream->resumeCameraFor(deviceId));
      } else {
        ctx_.spawn(ctx_.camStream->setCameraDevice(deviceId));
      }
      return;
    case StreamFunction::audio:
      // Unlike screen and camera, audio and mic take one path whether or not the device already
      // holds them.
      ctx_.spawn(ctx_.audioStreams->requestAudioStart(deviceId));
      return;
    case StreamFunction::mic:
      ctx_.spawn(ctx_.audioStreams->requestMicStart(deviceId));
      return;
  }
}

void StreamRequests::rejectStream(const QString& deviceId, StreamFunction function, const QString& reason) {
  ctx_.send(deviceId, QStringLiteral("STREAM_REJECT:") + streamFunctionName(function) + QLatin1Char(':') + reason);
}

namespace {

// Wording for notices, shaped to fit mid-sentence, as in "Could not start the mic for ...";
// protocol messages and logs use streamFunctionName instead.
QString functionText(StreamFunction function) {
  switch (function) {
    case StreamFunction::screen: return app::tr(QStringLiteral("màn hình"), QStringLiteral("the screen"));
    case StreamFunction::camera: return app::tr(QStringLiteral("camera"), QStringLiteral("the camera"));
    case StreamFunction::audio: return app::tr(QStringLiteral("âm thanh máy tính"), QStringLiteral("PC audio"));
    case StreamFunction::mic: return app::tr(QStringLiteral("mic"), QStringLiteral("the mic"));
  }
  return {};
}

}  // namespace

// The reason is needed in both languages because tr receives both full sentences. The name is
// isolated so that right-to-left text in it cannot reorder the words around it.
void StreamRequests::showNotStarted(StreamFunction function, const QString& deviceId, const QString& whyVi,
                                    const QString& whyEn) {
  if (ctx_.disposed || !ctx_.showNotice) return;
  const QString name = app::isolated(logSafe(ctx_.deviceName(deviceId)));
  ctx_.showNotice(app::tr(QStringLiteral("Không bật được ") + functionText(function) + QStringLiteral(" cho ") + name +
                              QStringLiteral(": ") + whyVi,
                          QStringLiteral("Could not start ") + functionText(function) + QStringLiteral(" for ") + name +
                              QStringLiteral(": ") + whyEn),
                  NoticeQueue::kDefaultDurMs, false);
}

void StreamRequests::showStopped(StreamFunction function, const QString& deviceId, const QString& whyVi,
                                 const QString& whyEn) {
  if (ctx_.disposed || !ctx_.showNotice) return;
  const QString name = app::isolated(logSafe(ctx_.deviceName(deviceId)));
  ctx_.showNotice(app::tr(QStringLiteral("Đã dừng ") + functionText(function) + QStringLiteral(" cho ") + name +
                              QStringLiteral(": ") + whyVi,
                          QStringLiteral("Stopped ") + functionText(function) + QStringLiteral(" for ") + name +
                              QStringLiteral(": ") + whyEn),
                  NoticeQueue::kDefaultDurMs, false);
}

void StreamRequests::showNotStopped(StreamFunction function, const QString& whyVi, const QString& whyEn) {
  if (ctx_.disposed || !ctx_.showNotice) return;
  ctx_.showNotice(app::tr(QStringLiteral("Chưa tắt được ") + functionText(function) + QStringLiteral(": ") + whyVi,
                          QStringLiteral("Could not stop ") + functionText(function) + QStringLiteral(": ") + whyEn),
                  NoticeQueue::kDefaultDurMs, false);
}

// Marks the function as waiting: true for a start, false for a stop. A new call replaces the
// earlier mark and timer, so the latest one gets the full time limit.
void StreamRequests::setPending(StreamFunction function, bool starting) {
  pendingTimers_.erase(function);
  pending_[function] = starting;
  pendingTimers_[function] = ctx_.clock.schedule(kPendingLimitMs, false, [this, function, starting] {
    pendingTimers_.erase(function);
    // If the mark is already gone, the wait was settled and the expiry does nothing more.
    const bool had = pending_.erase(function) > 0;
    if (!had || ctx_.disposed) return;
    ctx_.addLog(streamFunctionName(function) + QStringLiteral(": máy Android chưa phản hồi sau ") +
                QString::number(kPendingLimitMs / 1000) + QStringLiteral(" s"));
    // A start the holder never answered is not left looking like a stream: it is turned off.
    if (starting) {
      // The holder is looked up at expiry, not when the wait began, and there may be none. An
      // unanswered stop only loses its mark.
      if (const auto holder = ctx_.sessions->holder(function)) endUnansweredStart(function, *holder);
    }
    ctx_.notify();
  });
  ctx_.notify();
}

// Relies on the caller having checked disposed. Passing no device is what turns the stream off.
void StreamRequests::endUnansweredStart(StreamFunction function, const QString& holder) {
  if (ctx_.showNotice) {
    const QString name = app::isolated(logSafe(ctx_.deviceName(holder)));
    const QString secs = QString::number(kPendingLimitMs / 1000);
    ctx_.showNotice(app::tr(name + QStringLiteral(" chưa phản hồi sau ") + secs + QStringLiteral(" s: đã tắt ") +
                                functionText(function) + QStringLiteral("."),
                            name + QStringLiteral(" did not answer within ") + secs + QStringLiteral(" s: ") +
                                functionText(function) + QStringLiteral(" is off.")),
                    NoticeQueue::kDefaultDurMs, false);
  }
  switch (function) {
    case StreamFunction::screen:
      ctx_.spawn(ctx_.screen->setScreenDevice(std::nullopt, QStringLiteral("timeout")));
      break;
    case StreamFunction::camera: ctx_.spawn(ctx_.camStream->setCameraDevice(std::nullopt)); break;
    case StreamFunction::audio: ctx_.spawn(ctx_.audioStreams->setAudioDevice(std::nullopt)); break;
    case StreamFunction::mic: ctx_.spawn(ctx_.audioStreams->setMicDevice(std::nullopt)); break;
  }
}

// Ends the wait without touching the stream; listeners are notified only if a mark existed, so
// repeated calls are harmless.
void StreamRequests::clearPending(StreamFunction function) {
  pendingTimers_.erase(function);
  if (pending_.erase(function) > 0) ctx_.notify();
}

// None means nothing is pending. Test the contained value separately, since an optional holding
// false still converts to true.
std::optional<bool> StreamRequests::pendingOf(StreamFunction function) const {
  const auto it = pending_.find(function);
  if (it == pending_.end()) return std::nullopt;
  return it->second;
}

// Remembers the route the stream uses now. Without a route or keys the old entry is removed, so
// pipeCurrent then answers false.
void StreamRequests::notePipe(StreamFunction function, const QString& deviceId, LogicalChannel channel) {
  auto route = ctx_.routes->routeNow(deviceId, channel);
  if (!route || !route->keys) {
    pipes_.erase(function);
    return;
  }
  pipes_[function] = std::move(*route);
}

// Keys are compared by address, so a new key object counts as a change even with equal contents.
// The same keys on a different IP, or a move between USB and network, also give false.
bool StreamRequests::pipeCurrent(StreamFunction function, const QString& deviceId, LogicalChannel channel) const {
  const auto it = pipes_.find(function);
  if (it == pipes_.end()) return false;
  const auto route = ctx_.routes->routeNow(deviceId, channel);
  if (!route || !route->keys) return false;
  return route->keys.get() == it->second.keys.get() && route->peerIp == it->second.peerIp &&
         route->usb == it->second.usb;
}

// Call this while the sessions still list the device as holder; afterwards holds is false and its
// marks would stay.
void StreamRequests::dropDeviceMarks(const QString& deviceId) {
  for (const auto function : allStreamFunctions()) {
    if (ctx_.sessions->holds(deviceId, function)) clearPending(function);
  }
}

// Only the timers go: the marks remain, so pendingOf keeps reporting them.
void StreamRequests::cancelTimers() { pendingTimers_.clear(); }

std::optional<bool> DashboardController::pendingOf(StreamFunction function) const {
  return streams_->pendingOf(function);
}

std::optional<StreamSwitchPrompt> DashboardController::streamSwitchPrompt() const { return ctx_.switchGate->prompt(); }

// The setting is switched off before the gate gets the answer, and for a refusal too, but only
// confirm is passed the flag.
void DashboardController::answerStreamSwitch(bool allow, bool dontAskAgain) {
  if (ctx_.disposed) return;
  if (dontAskAgain) setAskBeforeSwitchStream(false);
  if (allow) {
    ctx_.switchGate->confirm(dontAskAgain);
  } else {
    ctx_.switchGate->decline();
  }
}

}  // namespace app
