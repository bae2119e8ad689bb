/*
 * Keeps the audio and microphone settings in step between the interface, the stored preferences,
 * the PC's audio clients and the devices holding the streams. A setter typically drops unusable or
 * unchanged input, updates its field, notifies, and then passes the value to a client, the store
 * or the holder. Device reports and polled PC volumes flow the other way, and time stamps written
 * with a change keep its echo from being taken for a new one. Format and device changes run as
 * steps queued on AudioStreams. Coroutines test the lifetime guard before touching members after
 * an await, since the controller may have gone meanwhile.
 */
#include "app/controller/audio/audio_settings.h"

#include "app/common/store/preferences.h"
#include "app/common/text/log_safe.h"
#include "app/common/ui_language.h"
#include "app/controller/audio/audio_streams.h"
#include "app/controller/core/controller_prefs.h"
#include "app/controller/streams/stream_requests.h"
#include "app/link/session/session_manager.h"
#include "app/services/audio/mic_receiver_client.h"

#include <QTimer>

#include <algorithm>
#include <cmath>
#include <exception>

namespace app {
namespace {

constexpr auto kAudio = StreamFunction::audio;
constexpr auto kMic = StreamFunction::mic;

// A one-shot timer's handle taken out in its own callback: released on a later turn.
void releaseLater(std::unique_ptr<TimerHandle> handle) {
  if (!handle) return;
  // The shared_ptr makes the closure copyable, which a captured unique_ptr would not. The lambda
  // does nothing when it runs; the handle is freed when the closure is destroyed.
  QTimer::singleShot(0, [keep = std::shared_ptr<TimerHandle>(std::move(handle))] {});
}

// Clears a watch's busy flag when its read ends, also by an exception; nothing once the
// controller has gone.
struct BusyMark {
  // The flag goes up at construction, so a tick that fires while the read is still awaited sees it
  // and starts no second read.
  BusyMark(Lifetime::Guard g, bool* b) : guard(std::move(g)), busy(b) { *busy = true; }
  ~BusyMark() {
    // busy points into AudioSettings, so it may be written only while the guard says the
    // controller is alive.
    if (guard) *busy = false;
  }
  // A copy would clear the flag when the first of the two is destroyed, while the read is still
  // running.
  BusyMark(const BusyMark&) = delete;
  BusyMark& operator=(const BusyMark&) = delete;
  Lifetime::Guard guard;
  bool* busy;
};

// A percent for the plugins and the devices; the value is finite and within 0..100.
int wholePercent(double percent) { return int(std::lround(std::clamp(percent, 0.0, 100.0))); }

}  // namespace

// ---- the devices' reports ----

std::map<QString, QString> parseMicDspState(QStringView text) {
  std::map<QString, QString> out;
  for (const QStringView item : text.split(u',')) {
    const qsizetype eq = item.indexOf(u'=');
    // An item needs exactly one "=". "comm=1, aec=hw,agc" gives comm and aec, while the bare agc
    // is skipped, as "aec=a=b" would be.
    if (eq < 0 || item.indexOf(u'=', eq + 1) >= 0) continue;
    const QStringView key = item.left(eq).trimmed();
    // Only the keys the report is read for are kept: a long report holds no more than these.
    if (key != u"comm" && key != u"aec" && key != u"agc") continue;
    out[key.toString()] = item.mid(eq + 1).trimmed().toString();
  }
  return out;
}

QString micDspStatusText(const std::map<QString, QString>& state, bool noiseSuppression) {
  // A key missing from the report reads as an empty string, which matches none of the values below
  // and so ends in the fallback branches.
  const auto value = [&state](const char* key) {
    const auto it = state.find(QString::fromLatin1(key));
    return it == state.end() ? QString() : it->second;
  };
  const bool call = value("comm") == QLatin1String("1");
  const QString aec = value("aec");
  QString echoVi, echoEn;
  // Software cancellation is tested before call mode because it is shown in either mode. "hw" and
  // "preset" count only during a call; outside one they read as not needed.
  if (aec == QLatin1String("sw")) {
    echoVi = QStringLiteral("AEC3 phần mềm (tablet)");
    echoEn = QStringLiteral("software AEC3 (tablet)");
  } else if (!call) {
    echoVi = QStringLiteral("không cần");
    echoEn = QStringLiteral("not needed");
  } else if (aec == QLatin1String("hw")) {
    echoVi = QStringLiteral("phần cứng");
    echoEn = QStringLiteral("hardware");
  } else if (aec == QLatin1String("preset")) {
    echoVi = QStringLiteral("xử lý thoại của máy");
    echoEn = QStringLiteral("device's voice processing");
  } else {
    echoVi = QStringLiteral("tắt");
    echoEn = QStringLiteral("off");
  }
  QString noiseVi, noiseEn;
  // The user's switch comes first, then call mode, in line with applyNs: during a call the PC's
  // filter rests even though the switch is on.
  if (!noiseSuppression) {
    noiseVi = QStringLiteral("tắt");
    noiseEn = QStringLiteral("off");
  } else if (call) {
    noiseVi = QStringLiteral("của máy (RNNoise nghỉ)");
    noiseEn = QStringLiteral("device's (RNNoise paused)");
  } else {
    noiseVi = QStringLiteral("RNNoise trên PC");
    noiseEn = QStringLiteral("RNNoise on the PC");
  }
  const bool agcOff = value("agc") == QLatin1String("disabled");
  QString vi = (call ? QStringLiteral("Đàm thoại (loa + mic)") : QStringLiteral("Chỉ mic")) +
               QStringLiteral(" · khử echo: ") + echoVi + QStringLiteral(" · lọc ồn: ") + noiseVi;
  QString en = (call ? QStringLiteral("Call mode (speaker + mic)") : QStringLiteral("Mic only")) +
               QStringLiteral(" · echo cancel: ") + echoEn + QStringLiteral(" · noise filter: ") + noiseEn;
  // Gain control is mentioned only in call mode. Any agc value other than "disabled", a missing
  // one included, shows as the device's own.
  if (call) {
    vi += QStringLiteral(" · tự chỉnh mức: ") + (agcOff ? QStringLiteral("đã tắt") : QStringLiteral("của máy"));
    en += QStringLiteral(" · auto gain: ") + (agcOff ? QStringLiteral("off") : QStringLiteral("device's"));
  }
  // One language is picked here and the result is a plain string, so text already stored does not
  // follow a later language change.
  return app::tr(vi, en);
}

std::optional<double> parseMicGainReport(QStringView text) {
  bool ok = false;
  const double db = text.trimmed().toDouble(&ok);
  if (!ok || !std::isfinite(db)) return std::nullopt;
  return std::clamp(db, AudioSettings::kMinGainDb, AudioSettings::kMaxGainDb);
}

std::optional<int> parseVolumeReport(QStringView text) {
  bool ok = false;
  // Read as 64 bits so that a large number such as 3000000000 still parses and is capped to 100
  // before the narrowing to int. "55.5" and "-1" give no value.
  const qint64 pct = text.trimmed().toLongLong(&ok);
  if (!ok || pct < 0) return std::nullopt;
  return int(std::min<qint64>(pct, 100));
}

// ns follows the echo mode, not micNoiseSuppression, which goes to the PC's mic client through
// applyNs. Mode 2 gives "MIC_DSP:ns=0,aec=2".
QString micDspCommandText(int aecMode) {
  return QStringLiteral("MIC_DSP:ns=") + QString::number(aecMode == 1 ? 1 : 0) + QStringLiteral(",aec=") +
         QString::number(aecMode);
}

// Both parts come from the device and go through logSafe: the id with the default limit, the
// report with its own shorter one.
QString micDspLogLine(const QString& deviceId, const QString& report) {
  return QStringLiteral("[echo] may ") + logSafe(deviceId) + QStringLiteral(" bao DSP: ") +
         logSafe(report, AudioSettings::kDspLogMaxChars);
}

StoredAudioPrefs readAudioPrefs(const Preferences& store, const StoredAudioPrefs& current) {
  StoredAudioPrefs out = current;
  // Each read runs in its own try block, so an exception from one key leaves that field at its
  // current value and the remaining keys are still read.
  const auto each = [](const auto& read) {
    try {
      read();
    } catch (const std::exception&) {
    }
  };
  each([&] {
    if (!store.contains(AudioSettings::kMicGainKey)) {
      out.micGainDb = 0.0;
      return;
    }
    // The gain may be stored as a whole number, so an integer is tried when no double is found. If
    // neither is there, the current gain stays.
    std::optional<double> gain = store.getDouble(AudioSettings::kMicGainKey);
    if (!gain) {
      if (const auto whole = store.getInt(AudioSettings::kMicGainKey)) gain = double(*whole);
    }
    if (gain && std::isfinite(*gain)) {
      out.micGainDb = std::clamp(*gain, AudioSettings::kMinGainDb, AudioSettings::kMaxGainDb) + 0.0;
    }
  });
  each([&] { out.micEq = EqSettings::fromJson(store.getString(AudioSettings::kEqMicKey)); });
  each([&] { out.speakerEq = EqSettings::fromJson(store.getString(AudioSettings::kEqSpeakerKey)); });
  each([&] {
    if (!store.contains(AudioSettings::kMicNsKey)) {
      out.micNoiseSuppression = true;
    } else if (const auto on = store.getBool(AudioSettings::kMicNsKey)) {
      out.micNoiseSuppression = *on;
    }
  });
  each([&] {
    if (!store.contains(AudioSettings::kMicAecKey)) {
      out.micAecMode = 0;
    } else if (const auto mode = store.getInt(AudioSettings::kMicAecKey)) {
      // Clamped while still 64 bits wide, so a huge stored number cannot wrap in the conversion to
      // int; 7 becomes 2.
      out.micAecMode = int(std::clamp<qint64>(*mode, 0, 2));
    }
  });
  each([&] {
    // When getInt yields nothing, 48000 is taken. A number outside the accepted list, such as
    // 22050, leaves the current rate instead. Bits and channels below work the same way.
    const qint64 rate = store.getInt(AudioSettings::kRateKey).value_or(48000);
    if (AudioSettings::isSampleRate(rate)) out.sampleRate = int(rate);
  });
  each([&] {
    const qint64 bits = store.getInt(AudioSettings::kBitsKey).value_or(16);
    if (AudioSettings::isBits(bits)) out.bits = int(bits);
  });
  each([&] {
    const qint64 channels = store.getInt(AudioSettings::kChannelsKey).value_or(2);
    if (AudioSettings::isChannels(channels)) out.channels = int(channels);
  });
  return out;
}

// ---- construction ----

AudioSettings::AudioSettings(ControllerContext& ctx)
    : speakerLevels(std::make_unique<AudioLevelsNotifier>()),
      micLevels(std::make_unique<AudioLevelsNotifier>()),
      ctx_(ctx) {}

AudioSettings::~AudioSettings() = default;

void AudioSettings::sendToHolder(StreamFunction function, const QString& command) const {
  // With no holder for the function the command is dropped, not kept for a later holder.
  if (const auto holder = ctx_.sessions->holder(function)) ctx_.send(*holder, command);
}

// ---- equalisers ----

void AudioSettings::setEqBand(EqTarget target, int band, double db) {
  // NaN has to be refused here because clamp and round would pass it on.
  if (band < 0 || band > 9 || std::isnan(db)) return;
  const EqSettings& current = target == EqTarget::mic ? micEq : speakerEq;
  // Rounds to half-decibel steps: 3.3 doubles to 6.6, rounds to 7 and becomes 3.5. The wide clamp
  // keeps infinities out of the arithmetic.
  updateEq(target, current.withBand(band, std::round(std::clamp(db, -1000.0, 1000.0) * 2.0) / 2.0));
}

void AudioSettings::setEqEnabled(EqTarget target, bool on) {
  const EqSettings& current = target == EqTarget::mic ? micEq : speakerEq;
  updateEq(target, current.copyWith(on));
}

void AudioSettings::applyEqPreset(EqTarget target, const QString& presetId) {
  const auto& presets = EqPreset::all();
  const auto byId = [&presets](const QString& id) -> const EqPreset* {
    for (const EqPreset& preset : presets) {
      if (id == QLatin1String(preset.id)) return &preset;
    }
    return nullptr;
  };
  const EqPreset* chosen = byId(presetId);
  // An unknown id falls back to the flat preset. If that is not in the list either, the equaliser
  // stays as it is.
  if (!chosen) chosen = byId(QStringLiteral("flat"));
  if (!chosen) return;
  const EqSettings& current = target == EqTarget::mic ? micEq : speakerEq;
  // nullopt sits in the on/off argument that setEqEnabled fills, so a preset passes gains without
  // a new switch state.
  updateEq(target, current.copyWith(std::nullopt, chosen->gains));
}

void AudioSettings::updateEq(EqTarget target, const EqSettings& next) {
  if (ctx_.disposed) return;
  EqSettings& current = target == EqTarget::mic ? micEq : speakerEq;
  // Equal settings end here, so they neither reach the client nor push back a save that is already
  // waiting.
  if (current == next) return;
  current = next;
  if (target == EqTarget::mic) {
    ctx_.spawn(ctx_.mic->setEq(next));
  } else {
    ctx_.spawn(ctx_.audio->setEq(next));
  }
  ctx_.notify();
  // Replacing the handle cancels the previous timer, so dragging a band leads to one save, 500 ms
  // after the last change.
  eqSaveTimer_ = ctx_.clock.schedule(kEqSaveMs, false, [this] {
    // Moving the handle out leaves eqSaveTimer_ null. dispose reads a non-null handle as a save
    // still to be written, so it must be empty once the timer has fired.
    releaseLater(std::move(eqSaveTimer_));
    if (!ctx_.disposed) saveEq();
  });
}

void AudioSettings::saveEq() {
  if (!ctx_.prefs) return;
  // Both equalisers are turned into text now and captured by value, so the save does not read this
  // object later.
  const QString mic = micEq.toJson();
  const QString speaker = speakerEq.toJson();
  ctx_.prefs->savePref([mic, speaker](Preferences& p) {
    // Both writes are made before the results are combined; joining the calls with && would skip
    // the second key when the first fails.
    const bool a = p.setString(kEqMicKey, mic);
    const bool b = p.setString(kEqSpeakerKey, speaker);
    return a && b;
  });
}

// ---- microphone processing ----

void AudioSettings::broadcastMicDsp() {
  const QString command = micDspCommand();
  for (const auto& [id, codec] : ctx_.codecOf) {
    // Entries with a null codec are passed over; the command goes to the other devices whether or
    // not they hold the microphone.
    if (codec) ctx_.send(id, command);
  }
}

void AudioSettings::setMicAecMode(int mode) {
  // Clamped before the comparison, so asking for 5 while the mode is 2 counts as no change and
  // sends nothing.
  mode = std::clamp(mode, 0, 2);
  if (mode == micAecMode || ctx_.disposed) return;
  micAecMode = mode;
  ctx_.notify();
  saveMicDsp();
  broadcastMicDsp();
}

void AudioSettings::setMicNoiseSuppression(bool on) {
  if (on == micNoiseSuppression || ctx_.disposed) return;
  micNoiseSuppression = on;
  ctx_.notify();
  saveMicDsp();
  // This switch concerns the PC's filter alone, so no command goes to the devices, unlike a change
  // of echo mode.
  applyNs();
}

// Combines the user's choice with call mode without altering the choice: on during a call sends
// false, and the next call to this after the call ends sends true again.
void AudioSettings::applyNs() { ctx_.spawn(ctx_.mic->setNoiseSuppression(micNoiseSuppression && !micCallMode)); }

void AudioSettings::saveMicDsp() {
  if (!ctx_.prefs) return;
  const bool ns = micNoiseSuppression;
  const int aec = micAecMode;
  ctx_.prefs->savePref([ns, aec](Preferences& p) {
    const bool a = p.setBool(kMicNsKey, ns);
    const bool b = p.setInt(kMicAecKey, aec);
    return a && b;
  });
}

void AudioSettings::onMicDspState(const QString& deviceId, const QString& text) {
  if (ctx_.disposed) return;
  // Only a report from the device holding the microphone counts as the answer to a pending mic
  // request.
  if (ctx_.sessions->holds(deviceId, kMic)) ctx_.streams->clearPending(kMic);
  const auto state = parseMicDspState(text);
  const auto comm = state.find(QStringLiteral("comm"));
  // Must be set before applyNs, which reads it. A report without comm, or with a value other than
  // "1", ends call mode.
  micCallMode = comm != state.end() && comm->second == QLatin1String("1");
  applyNs();
  micDspStatus = micDspStatusText(state, micNoiseSuppression);
  ctx_.notify();
  ctx_.spawn(ctx_.mic->logLine(micDspLogLine(deviceId, text)));
}

// Only clears fields: nothing is notified, and the client's suppression changes at the next
// applyNs, for example after a receiver restart.
void AudioSettings::onMicStopped() {
  micDspStatus.clear();
  micCallMode = false;
}

// ---- microphone gain, mute, input volume ----

void AudioSettings::setMicGainDb(double db) {
  if (std::isnan(db) || ctx_.disposed) return;
  // + 0.0 turns a rounded -0 into 0.
  const double gain = std::round(std::clamp(db, kMinGainDb, kMaxGainDb)) + 0.0;
  // The same gain still goes on when muted, because moving the slider is also how the mute is
  // lifted.
  if (gain == micGainDb && !micMuted) return;
  micGainDb = gain;
  // The lowest gain does not lift a mute. Muted at 5 dB, setting 5 unmutes, while setting -30
  // stores the value and stays muted.
  if (micMuted && gain > kMinGainDb) micMuted = false;
  ctx_.notify();
  applyMicGain();
  saveMicGain();
  // The device gets the chosen gain even while muted, with one decimal, such as
  // "SET_MIC_GAIN:db=5.0".
  sendToHolder(kMic, QStringLiteral("SET_MIC_GAIN:db=") + QString::number(gain, 'f', 1));
}

void AudioSettings::setMicMuted(bool muted) {
  if (muted == micMuted || ctx_.disposed) return;
  // Muting leaves micGainDb alone, so unmuting brings the old gain back. It is neither saved nor
  // sent to the device.
  micMuted = muted;
  ctx_.notify();
  applyMicGain();
}

// Muting is done as a gain far below the lowest one the user can choose, so every change of gain
// or mute has to come through here to reach the client.
void AudioSettings::applyMicGain() { ctx_.spawn(ctx_.mic->setGainDb(micMuted ? kMutedGainDb : micGainDb)); }

void AudioSettings::saveMicGain() {
  if (!ctx_.prefs) return;
  const double gain = micGainDb;
  ctx_.prefs->savePref([gain](Preferences& p) { return p.setDouble(kMicGainKey, gain); });
}

void AudioSettings::onMicGainReport(const QString& text) {
  if (ctx_.disposed) return;
  const auto db = parseMicGainReport(text);
  if (!db) return;
  // Takes the device's gain without rounding it to whole decibels as the setter does, and sends
  // nothing back, so the two sides do not answer each other in a loop.
  micGainDb = *db + 0.0;
  micMuted = false;
  applyMicGain();
  saveMicGain();
  ctx_.notify();
}

void AudioSettings::setMicInVolume(double percent) {
  // An empty micInVolume means no input volume is known, either because nothing is being received
  // or because the reading failed, so there is nothing to set.
  if (!micInVolume || std::isnan(percent) || ctx_.disposed) return;
  const int pct = wholePercent(percent);
  if (pct == *micInVolume) return;
  micInVolume = pct;
  // Holds back the watch for kMicVolumeQuietMs, so a reading taken before the change has settled
  // does not pull the value back.
  micVolumeSetAt = ctx_.clock.nowMs();
  ctx_.notify();
  ctx_.spawn(ctx_.mic->setInVolume(pct));
}

// ---- shared volume ----

void AudioSettings::setAndroidVolume(double percent) {
  if (std::isnan(percent) || ctx_.disposed) return;
  // The field keeps the fraction while the PC and the device get whole percents: 42.6 stays 42.6
  // here and goes out as 43.
  const double value = std::clamp(percent, 0.0, 100.0);
  if (value == androidVolume && !audioOutMuted) return;
  androidVolume = value;
  // Moving the volume above 0 lifts the mute; setting 0 leaves the mute as it was.
  if (audioOutMuted && value > 0) audioOutMuted = false;
  ctx_.notify();
  applyOutVolume(wholePercent(value));
}

void AudioSettings::setAudioOutMuted(bool muted) {
  if (muted == audioOutMuted || ctx_.disposed) return;
  audioOutMuted = muted;
  if (muted) {
    // Remembers the level for unmuting: 70 drops to 0 and returns to 70. A mute that came from a
    // volume reading of 0 does not write this, so unmuting then restores the value saved earlier,
    // initially 70.
    volumeBeforeMute_ = androidVolume;
    androidVolume = 0;
    applyOutVolume(0);
  } else {
    androidVolume = volumeBeforeMute_;
    applyOutVolume(wholePercent(androidVolume));
  }
  ctx_.notify();
}

void AudioSettings::applyOutVolume(int percent) {
  // Limits how often volume goes out. The first value is sent at once and opens a 10 ms window;
  // later ones overwrite the pending value, and the last is sent when the window closes. 40, 45
  // and 50 within one window send 40 and then 50.
  outVolumePending_ = percent;
  if (outVolumeTimer_) return;
  flushOutVolume();
  outVolumeTimer_ = ctx_.clock.schedule(kOutVolumeWindowMs, false, [this] {
    releaseLater(std::move(outVolumeTimer_));
    // Empty when no value came during the window. This last flush opens no new window, so the next
    // call is sent at once.
    if (!ctx_.disposed && outVolumePending_) flushOutVolume();
  });
}

void AudioSettings::flushOutVolume() {
  if (!outVolumePending_) return;
  const int pct = *outVolumePending_;
  // Emptied before sending, so the end of the window does not send the same value a second time.
  outVolumePending_.reset();
  // Two stamps for two echoes: this one makes onAudioVolumeReport ignore the device's answer for
  // 600 ms, and pcVolumeSetAt keeps the speaker watch from reading the PC for 150 ms.
  hostVolumeAt = ctx_.clock.nowMs();
  sendToHolder(kAudio, QStringLiteral("SET_AUDIO_VOLUME:pct=") + QString::number(pct));
  pcVolumeSetAt = ctx_.clock.nowMs();
  ctx_.spawn(ctx_.audio->setOutVolume(pct));
}

void AudioSettings::pushPcOutVolume() {
  pcVolumeSetAt = ctx_.clock.nowMs();
  ctx_.spawn(ctx_.audio->setOutVolume(wholePercent(androidVolume)));
}

void AudioSettings::onAudioVolumeReport(const QString& text) {
  if (ctx_.disposed) return;
  // Cleared before parsing, so even an unreadable or echoed report counts as the device's answer.
  ctx_.streams->clearPending(kAudio);
  const auto pct = parseVolumeReport(text);
  if (!pct) return;
  const qint64 now = ctx_.clock.nowMs();
  // The device echoing the host's own change.
  if (now - hostVolumeAt < kDeviceEchoMs) return;
  if (double(*pct) == androidVolume) return;
  androidVolume = *pct;
  audioOutMuted = *pct == 0;
  pcVolumeSetAt = now;
  // The new level goes to the PC alone; sending it back to the device it came from would start an
  // echo.
  ctx_.spawn(ctx_.audio->setOutVolume(*pct));
  showWindowsVolumeOsd();
  ctx_.notify();
}

void AudioSettings::showWindowsVolumeOsd() {
  const qint64 now = ctx_.clock.nowMs();
  // Within 1500 ms of the last display neither the display nor the reapply timer is started again,
  // so a run of reports triggers it once.
  if (now - osdShownAt < kOsdGapMs) return;
  osdShownAt = now;
  // Stops the speaker watch from taking the display's volume steps for a user's change. The exact
  // level is reapplied after 250 ms, and the 150 ms quiet time this starts ends just as the 400 ms
  // hold does.
  osdHoldUntil = now + kOsdHoldMs;
  ctx_.spawn(ctx_.audio->showVolumeOsd());
  // The volume keys move the volume by a step; the exact value goes back after them.
  osdTimer_ = ctx_.clock.schedule(kOsdReapplyMs, false, [this] {
    releaseLater(std::move(osdTimer_));
    if (ctx_.disposed) return;
    pushPcOutVolume();
  });
}

// ---- format ----

void AudioSettings::setAudioFormat(AudioFormatChange change) {
  if (ctx_.disposed) return;
  // Parts left out of the change keep their current value. One unaccepted part refuses the whole
  // change.
  const int rate = change.sampleRate.value_or(audioSampleRate);
  const int bits = change.bits.value_or(audioBits);
  const int channels = change.channels.value_or(audioChannels);
  if (!isSampleRate(rate) || !isBits(bits) || !isChannels(channels)) return;
  if (rate == audioSampleRate && bits == audioBits && channels == audioChannels) return;
  audioSampleRate = rate;
  audioBits = bits;
  audioChannels = channels;
  ctx_.notify();
  saveAudioFormat();
  // The step reads the format fields when it runs, not when it is queued, so after two quick
  // changes it applies the newest values.
  auto step = [this] { return changeFormat(); };
  ctx_.spawn(ctx_.audioStreams->queueAudio(std::move(step)));
}

QCoro::Task<void> AudioSettings::changeFormat() {
  if (!ctx_.audio->casting()) co_return;
  const auto guard = ctx_.lifetime.guard();
  const AudioStatus result = co_await ctx_.audio->setFormat(audioSampleRate, audioBits, audioChannels);
  if (!guard || ctx_.disposed) co_return;
  AudioStreams& streams = *ctx_.audioStreams;
  // On success the second member is the source's name; on failure it is the error text, so the
  // name is cleared and the text goes to the log.
  streams.audioSourceName = result.first ? result.second : QString();
  ctx_.notify();
  ctx_.addLog((result.first ? QStringLiteral("Đổi định dạng audio → ") : QStringLiteral("Lỗi đổi định dạng: ")) +
              logSafe(result.second));
}

void AudioSettings::saveAudioFormat() {
  if (!ctx_.prefs) return;
  const int rate = audioSampleRate, bits = audioBits, channels = audioChannels;
  ctx_.prefs->savePref([rate, bits, channels](Preferences& p) {
    const bool a = p.setInt(kRateKey, rate);
    const bool b = p.setInt(kBitsKey, bits);
    const bool c = p.setInt(kChannelsKey, channels);
    return a && b && c;
  });
}

// ---- device lists ----

namespace {

void dropGoneSelection(const QList<AudioDevice>& devices, std::optional<QString>& selected) {
  if (!selected) return;
  for (const AudioDevice& d : devices) {
    if (d.id == *selected) return;
  }
  // With its device gone, the choice returns to none. This alone does not restart a running
  // stream.
  selected.reset();
}

}  // namespace

QCoro::Task<void> AudioSettings::refreshAudioDevices() {
  const auto guard = ctx_.lifetime.guard();
  const QList<AudioDevice> devices = co_await ctx_.audio->listDevices();
  if (!guard || ctx_.disposed) co_return;
  audioDevices = devices;
  dropGoneSelection(audioDevices, selectedAudioDeviceId);
  ctx_.notify();
}

QCoro::Task<void> AudioSettings::refreshMicDevices() {
  const auto guard = ctx_.lifetime.guard();
  const QList<AudioDevice> devices = co_await ctx_.mic->listDevices();
  if (!guard || ctx_.disposed) co_return;
  micDevices = devices;
  dropGoneSelection(micDevices, selectedMicDeviceId);
  ctx_.notify();
}

QCoro::Task<void> AudioSettings::selectAudioDevice(std::optional<QString> deviceId) {
  // The step holds its own copy of the id and shares the audio queue with format changes, so the
  // two kinds of restart go through one order.
  auto step = [this, deviceId] { return restartCast(deviceId); };
  co_await ctx_.audioStreams->queueAudio(std::move(step));
}

QCoro::Task<void> AudioSettings::selectMicDevice(std::optional<QString> deviceId) {
  auto step = [this, deviceId] { return restartReceiver(deviceId); };
  co_await ctx_.audioStreams->queueMic(std::move(step));
}

QCoro::Task<void> AudioSettings::restartCast(std::optional<QString> deviceId) {
  // Compared inside the queued step, so it sees the choice made by earlier steps and a repeated
  // choice costs no restart.
  if (deviceId == selectedAudioDeviceId) co_return;
  const auto guard = ctx_.lifetime.guard();
  selectedAudioDeviceId = deviceId;
  ctx_.notify();
  // With no cast running, the choice is stored and nothing is restarted.
  if (!ctx_.audio->casting()) co_return;
  AudioStreams& streams = *ctx_.audioStreams;
  // Read before the stop so that it can be checked afterwards whether the same device still holds
  // the stream.
  const auto holder = ctx_.sessions->holder(kAudio);
  streams.bumpEpoch(kAudio);
  co_await ctx_.audio->stopCast();
  if (!guard || ctx_.disposed) co_return;
  // The holder's session ended meanwhile: its stop already went out.
  if (holder && !ctx_.sessions->holds(*holder, kAudio)) co_return;
  // A fresh epoch for this start. startHolds compares it after the await, so a restart overtaken
  // by another start or stop is recognised.
  const quint64 at = streams.bumpEpoch(kAudio);
  const bool usb = holder && ctx_.routes->isUsbLink(*holder, LogicalChannel::audio);
  const AudioStatus result = co_await streams.startCastWithPrefs(holder, usb);
  if (!guard || ctx_.disposed) co_return;
  if (holder && !streams.startHolds(*holder, kAudio, at)) {
    // An overtaken restart stops its own cast only when nobody holds audio now; with a new holder,
    // stopping could end that holder's stream.
    if (result.first && !ctx_.sessions->holder(kAudio)) co_await ctx_.audio->stopCast();
    co_return;
  }
  if (result.first) {
    if (holder) ctx_.streams->notePipe(kAudio, *holder, LogicalChannel::audio);
    streams.audioSourceName = result.second;
  } else {
    // A stream without its cast: the holder is told to stop and the stream is free again.
    streams.dropAfterFailedRestart(kAudio);
  }
  ctx_.notify();
  ctx_.addLog((result.first ? QStringLiteral("Đổi nguồn audio → thu từ: ") : QStringLiteral("Lỗi đổi nguồn: ")) +
              logSafe(result.second));
}

QCoro::Task<void> AudioSettings::restartReceiver(std::optional<QString> deviceId) {
  if (deviceId == selectedMicDeviceId) co_return;
  const auto guard = ctx_.lifetime.guard();
  selectedMicDeviceId = deviceId;
  ctx_.notify();
  if (!ctx_.mic->receiving()) co_return;
  AudioStreams& streams = *ctx_.audioStreams;
  streams.bumpEpoch(kMic);
  co_await ctx_.mic->stopReceiver();
  if (!guard || ctx_.disposed) co_return;
  // Unlike the cast, the receiver looks up its holder after the stop and is started only if there
  // is one. Without one, the failure text below goes to the log.
  const auto holder = ctx_.sessions->holder(kMic);
  AudioStatus result{false, QStringLiteral("khong co may giu mic")};
  if (holder) {
    const quint64 at = streams.bumpEpoch(kMic);
    result = co_await streams.startMicReceiver(*holder);
    if (!guard || ctx_.disposed) co_return;
    if (!streams.startHolds(*holder, kMic, at)) {
      if (result.first && !ctx_.sessions->holder(kMic)) co_await ctx_.mic->stopReceiver();
      co_return;
    }
  }
  if (result.first) {
    // holder is set here, because result starts as a failure and can become a success only inside
    // the branch that requires a holder.
    ctx_.streams->notePipe(kMic, *holder, LogicalChannel::mic);
    // The restarted receiver is given the current gain or mute and the suppression state again.
    applyMicGain();
    applyNs();
  } else if (holder) {
    streams.dropAfterFailedRestart(kMic);
  }
  ctx_.notify();
  ctx_.addLog((result.first ? QStringLiteral("Đổi output monitor mic: ") : QStringLiteral("Lỗi đổi output: ")) +
              logSafe(result.second));
}

// ---- watches ----

void AudioSettings::startWatches() {
  // Levels are polled about 30 times a second, and this tick also starts and stops the speaker
  // watch. The mic volume timer keeps running and checks for itself whether anything is received.
  levelTimer_ = ctx_.clock.schedule(kLevelPollMs, true, [this] { levelTick(); });
  keepSpeakerVolumeWatch();
  micVolumeTimer_ = ctx_.clock.schedule(kMicVolumeWatchMs, true, [this] { micVolumeTick(); });
}

// The speaker-volume watch ticks only while PC audio streams (its ticks do nothing otherwise):
// the level poll starts it when a cast has begun, and it stops itself once the cast ended.
void AudioSettings::keepSpeakerVolumeWatch() {
  const bool wanted = !ctx_.disposed && ctx_.audio->casting();
  if (wanted && !speakerVolumeTimer_) {
    speakerVolumeTimer_ = ctx_.clock.schedule(kSpeakerVolumeWatchMs, true, [this] { speakerVolumeTick(); });
  } else if (!wanted && speakerVolumeTimer_) {
    // Perhaps from inside its own tick: the handle goes on a later turn of the loop.
    releaseLater(std::move(speakerVolumeTimer_));
  }
}

void AudioSettings::levelTick() {
  // Runs before the busy check, so a slow level read does not delay starting or stopping the
  // speaker watch.
  keepSpeakerVolumeWatch();
  if (ctx_.disposed || levelBusy_) return;
  ctx_.spawn(runLevelTick());
}

QCoro::Task<void> AudioSettings::runLevelTick() {
  const auto guard = ctx_.lifetime.guard();
  // Lives in the coroutine's frame until it ends, so the flag covers both reads and ticks that
  // come meanwhile are skipped, not queued.
  const BusyMark mark(guard, &levelBusy_);
  if (ctx_.audio->casting()) {
    const AudioLevels levels = co_await ctx_.audio->getLevels();
    if (!guard || ctx_.disposed) co_return;
    speakerLevels->set(levels);
  } else {
    // Without a cast the meter falls to silence. The notifier drops equal values, so repeating
    // this on each poll emits nothing further.
    speakerLevels->set(AudioLevels::silent());
  }
  if (ctx_.mic->receiving()) {
    const AudioLevels levels = co_await ctx_.mic->getLevels();
    if (!guard || ctx_.disposed) co_return;
    micLevels->set(levels);
  } else {
    micLevels->set(AudioLevels::silent());
  }
}

void AudioSettings::speakerVolumeTick() {
  if (!ctx_.disposed && !ctx_.audio->casting()) return keepSpeakerVolumeWatch();
  if (ctx_.disposed || speakerVolumeBusy_) return;
  const qint64 now = ctx_.clock.nowMs();
  // No reading soon after the PC volume was set from here, nor while the volume display is held,
  // since either could return a level the user did not choose.
  if (now - pcVolumeSetAt < kPcVolumeQuietMs || now < osdHoldUntil) return;
  ctx_.spawn(runSpeakerVolumeTick());
}

QCoro::Task<void> AudioSettings::runSpeakerVolumeTick() {
  const auto guard = ctx_.lifetime.guard();
  int reading = -1;
  {
    // The inner block ends the busy mark as soon as the read is done, before the result is
    // handled.
    const BusyMark mark(guard, &speakerVolumeBusy_);
    reading = co_await ctx_.audio->getOutVolume();
  }
  if (!guard || ctx_.disposed || reading < 0) co_return;
  const int pct = std::min(reading, 100);
  // Compared with the rounded field: a shared volume of 42.6 was sent as 43, so reading 43 is no
  // change and the fraction survives.
  if (pct == wholePercent(androidVolume)) co_return;
  androidVolume = pct;
  audioOutMuted = pct == 0;
  // Stamped before the level goes to the device, so its report of the same change is ignored as an
  // echo. The PC is the source here, so nothing is set on it.
  hostVolumeAt = ctx_.clock.nowMs();
  sendToHolder(kAudio, QStringLiteral("SET_AUDIO_VOLUME:pct=") + QString::number(pct));
  ctx_.notify();
}

void AudioSettings::micVolumeTick() {
  if (ctx_.disposed || micVolumeBusy_) return;
  if (!ctx_.mic->receiving()) {
    // The volume is cleared and notified once when receiving ends; later ticks find it empty and
    // stay quiet.
    if (micInVolume) {
      micInVolume.reset();
      ctx_.notify();
    }
    return;
  }
  if (ctx_.clock.nowMs() - micVolumeSetAt < kMicVolumeQuietMs) return;
  ctx_.spawn(runMicVolumeTick());
}

QCoro::Task<void> AudioSettings::runMicVolumeTick() {
  const auto guard = ctx_.lifetime.guard();
  int reading = -1;
  {
    const BusyMark mark(guard, &micVolumeBusy_);
    reading = co_await ctx_.mic->getInVolume();
  }
  if (!guard || ctx_.disposed) co_return;
  // A negative reading becomes none, which also blocks setMicInVolume, whereas 0 is a real level.
  // The speaker watch instead keeps its last value on a negative reading.
  const std::optional<int> value = reading < 0 ? std::nullopt : std::optional<int>(std::min(reading, 100));
  if (value == micInVolume) co_return;
  micInVolume = value;
  ctx_.notify();
}

// ---- start and end ----

QCoro::Task<void> AudioSettings::loadAudioPrefs() {
  Preferences* store = ctx_.deps.prefs;
  if (!store || ctx_.disposed) co_return;
  // The current values go in as the fallback for unusable entries. The list is positional, so its
  // order has to match the fields of StoredAudioPrefs.
  StoredAudioPrefs current{micGainDb, micEq,     speakerEq, micNoiseSuppression, micAecMode,
                           audioSampleRate, audioBits, audioChannels};
  const StoredAudioPrefs stored = readAudioPrefs(*store, current);
  micGainDb = stored.micGainDb;
  micEq = stored.micEq;
  speakerEq = stored.speakerEq;
  ctx_.spawn(ctx_.mic->setEq(micEq));
  ctx_.spawn(ctx_.audio->setEq(speakerEq));
  micNoiseSuppression = stored.micNoiseSuppression;
  micAecMode = stored.micAecMode;
  audioSampleRate = stored.sampleRate;
  audioBits = stored.bits;
  audioChannels = stored.channels;
  // Comes after the fields are filled, because the command is built from micAecMode; applyMicGain
  // likewise reads the loaded gain.
  broadcastMicDsp();
  applyMicGain();
  ctx_.notify();
}

void AudioSettings::dispose() {
  levelTimer_.reset();
  outVolumeTimer_.reset();
  outVolumePending_.reset();
  speakerVolumeTimer_.reset();
  micVolumeTimer_.reset();
  // A handle still present means an equaliser change is waiting for its delay, so it is written
  // now. saveEq itself does not look at the disposed flag, so the order in which the context is
  // marked does not matter here.
  if (eqSaveTimer_) {
    saveEq();
    eqSaveTimer_.reset();
  }
  osdTimer_.reset();
}

// ---- the controller's members ----

EqSettings DashboardController::micEq() const { return audioSettings_->micEq; }
EqSettings DashboardController::speakerEq() const { return audioSettings_->speakerEq; }
void DashboardController::setEqBand(EqTarget target, int band, double db) { audioSettings_->setEqBand(target, band, db); }
void DashboardController::setEqEnabled(EqTarget target, bool on) { audioSettings_->setEqEnabled(target, on); }
void DashboardController::applyEqPreset(EqTarget target, const QString& presetId) {
  audioSettings_->applyEqPreset(target, presetId);
}
bool DashboardController::micNoiseSuppression() const { return audioSettings_->micNoiseSuppression; }
void DashboardController::setMicNoiseSuppression(bool on) { audioSettings_->setMicNoiseSuppression(on); }
int DashboardController::micAecMode() const { return audioSettings_->micAecMode; }
void DashboardController::setMicAecMode(int mode) { audioSettings_->setMicAecMode(mode); }
QString DashboardController::micDspStatus() const { return audioSettings_->micDspStatus; }
double DashboardController::micGainDb() const { return audioSettings_->micGainDb; }
void DashboardController::setMicGainDb(double db) { audioSettings_->setMicGainDb(db); }
bool DashboardController::micMuted() const { return audioSettings_->micMuted; }
void DashboardController::setMicMuted(bool muted) { audioSettings_->setMicMuted(muted); }
std::optional<int> DashboardController::micInVolume() const { return audioSettings_->micInVolume; }
void DashboardController::setMicInVolume(double percent) { audioSettings_->setMicInVolume(percent); }
double DashboardController::androidVolume() const { return audioSettings_->androidVolume; }
void DashboardController::setAndroidVolume(double percent) { audioSettings_->setAndroidVolume(percent); }
bool DashboardController::audioOutMuted() const { return audioSettings_->audioOutMuted; }
void DashboardController::setAudioOutMuted(bool muted) { audioSettings_->setAudioOutMuted(muted); }
int DashboardController::audioSampleRate() const { return audioSettings_->audioSampleRate; }
int DashboardController::audioBits() const { return audioSettings_->audioBits; }
int DashboardController::audioChannels() const { return audioSettings_->audioChannels; }
void DashboardController::setAudioFormat(AudioFormatChange change) { audioSettings_->setAudioFormat(change); }
QList<AudioDevice> DashboardController::audioDevices() const { return audioSettings_->audioDevices; }
std::optional<QString> DashboardController::selectedAudioDeviceId() const {
  return audioSettings_->selectedAudioDeviceId;
}
QList<AudioDevice> DashboardController::micDevices() const { return audioSettings_->micDevices; }
std::optional<QString> DashboardController::selectedMicDeviceId() const { return audioSettings_->selectedMicDeviceId; }
QCoro::Task<void> DashboardController::refreshAudioDevices() { co_await audioSettings_->refreshAudioDevices(); }
QCoro::Task<void> DashboardController::refreshMicDevices() { co_await audioSettings_->refreshMicDevices(); }
QCoro::Task<void> DashboardController::selectAudioDevice(std::optional<QString> deviceId) {
  // The id is taken by value and moved on, so the waiting coroutine does not depend on the
  // caller's variable.
  co_await audioSettings_->selectAudioDevice(std::move(deviceId));
}
QCoro::Task<void> DashboardController::selectMicDevice(std::optional<QString> deviceId) {
  co_await audioSettings_->selectMicDevice(std::move(deviceId));
}
// The pointer stays owned by audioSettings_. The unique_ptr is const, so it refers to the same
// notifier for as long as that object lives.
AudioLevelsNotifier* DashboardController::micLevels() const { return audioSettings_->micLevels.get(); }
AudioLevelsNotifier* DashboardController::speakerLevels() const { return audioSettings_->speakerLevels.get(); }

}  // namespace app
