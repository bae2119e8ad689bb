#pragma once
// The settings of PC audio and the microphone: both equalisers, the microphone processing and
// the device's report of it, the microphone gain, mute and input volume, the shared volume that
// couples the PC output with the device's media volume, the stream format, the PC device lists,
// the stored audio preferences, and the level poll and volume watches.
//
// Owned by DashboardController; lives as long as it. The coroutines check the controller's
// lifetime after every await. Its timers end with dispose.
#include "app/controller/audio/audio_levels_notifier.h"
#include "app/controller/core/controller_context.h"
#include "app/controller/dashboard_controller.h"
#include "app/services/audio/audio_caster_client.h"
#include "app/services/audio/eq_settings.h"

#include <QList>
#include <QString>

#include <limits>
#include <map>
#include <memory>
#include <optional>

namespace app {

class Preferences;

// ---- the devices' audio reports, read from outside text ----

// "key=value" items of a "MIC_DSP_STATE:" report, both trimmed; items without exactly one
// "=" are left out and a later key replaces an earlier one.
std::map<QString, QString> parseMicDspState(QStringView text);
// The readable processing report in the UI language.
QString micDspStatusText(const std::map<QString, QString>& state, bool noiseSuppression);
// The gain of "MIC_GAIN:db=": a finite real number clamped to -30..30; none otherwise.
std::optional<double> parseMicGainReport(QStringView text);
// The percent of "AUDIO_VOLUME:pct=": a whole number of 0 or more, capped at 100; none
// otherwise (negative, not a number).
std::optional<int> parseVolumeReport(QStringView text);
// "MIC_DSP:ns=<1 for mode 1, else 0>,aec=<mode>".
QString micDspCommandText(int aecMode);
// The native log line of a device's processing report: control characters dropped, the
// report cut at kDspLogMaxChars.
QString micDspLogLine(const QString& deviceId, const QString& report);

// The stored audio settings, each within its range.
struct StoredAudioPrefs {
  double micGainDb = 0.0;
  EqSettings micEq;
  EqSettings speakerEq;
  bool micNoiseSuppression = true;
  int micAecMode = 0;
  int sampleRate = 48000;
  int bits = 16;
  int channels = 2;
  bool operator==(const StoredAudioPrefs&) const = default;
};
// Reads each key on its own: a missing key gives its default, a value that is not one of the
// key's leaves that one at its value in current (the equalisers: flat, as their reader gives).
StoredAudioPrefs readAudioPrefs(const Preferences& store, const StoredAudioPrefs& current);

class AudioSettings {
 public:
  static constexpr qint64 kLevelPollMs = 33;
  static constexpr qint64 kSpeakerVolumeWatchMs = 10;
  static constexpr qint64 kMicVolumeWatchMs = 100;
  static constexpr qint64 kEqSaveMs = 500;
  static constexpr qint64 kOutVolumeWindowMs = 10;
  static constexpr qint64 kDeviceEchoMs = 600;
  static constexpr qint64 kPcVolumeQuietMs = 150;
  static constexpr qint64 kMicVolumeQuietMs = 300;
  static constexpr qint64 kOsdGapMs = 1'500;
  static constexpr qint64 kOsdHoldMs = 400;
  static constexpr qint64 kOsdReapplyMs = 250;
  static constexpr qint64 kDspLogMaxChars = 200;
  static constexpr double kMinGainDb = -30.0;
  static constexpr double kMaxGainDb = 30.0;
  static constexpr double kMutedGainDb = -100.0;
  // A time long before any clock reading.
  static constexpr qint64 kLongAgo = std::numeric_limits<qint64>::min() / 4;

  static inline const QString kEqMicKey = QStringLiteral("audio_eq_mic");
  static inline const QString kEqSpeakerKey = QStringLiteral("audio_eq_speaker");
  static inline const QString kMicNsKey = QStringLiteral("audio_mic_ns");
  static inline const QString kMicAecKey = QStringLiteral("audio_mic_aec_mode");
  static inline const QString kMicGainKey = QStringLiteral("audio_mic_gain_db");
  static inline const QString kRateKey = QStringLiteral("audio_fmt_rate");
  static inline const QString kBitsKey = QStringLiteral("audio_fmt_bits");
  static inline const QString kChannelsKey = QStringLiteral("audio_fmt_channels");

  static bool isSampleRate(qint64 rate) { return rate == 44100 || rate == 48000 || rate == 96000; }
  static bool isBits(qint64 bits) { return bits == 16 || bits == 24; }
  static bool isChannels(qint64 channels) { return channels == 1 || channels == 2; }

  explicit AudioSettings(ControllerContext& ctx);
  ~AudioSettings();
  AudioSettings(const AudioSettings&) = delete;
  AudioSettings& operator=(const AudioSettings&) = delete;

  // ---- equalisers ----
  void setEqBand(EqTarget target, int band, double db);
  void setEqEnabled(EqTarget target, bool on);
  void applyEqPreset(EqTarget target, const QString& presetId);

  // ---- microphone processing ----
  void setMicNoiseSuppression(bool on);
  void setMicAecMode(int mode);
  QString micDspCommand() const { return micDspCommandText(micAecMode); }
  // Sends the processing command to every device with a control codec.
  void broadcastMicDsp();
  // The PC's suppression runs unless the device reports call mode.
  void applyNs();
  // A device's "MIC_DSP_STATE:" report (the text after the prefix).
  void onMicDspState(const QString& deviceId, const QString& text);

  // ---- microphone gain, mute, input volume ----
  void setMicGainDb(double db);
  void setMicMuted(bool muted);
  void applyMicGain();
  // The mic holder's "MIC_GAIN:db=" report (the text after the prefix).
  void onMicGainReport(const QString& text);
  void setMicInVolume(double percent);

  // ---- shared volume ----
  void setAndroidVolume(double percent);
  void setAudioOutMuted(bool muted);
  // The audio holder's "AUDIO_VOLUME:pct=" report (the text after the prefix).
  void onAudioVolumeReport(const QString& text);
  // A cast started: the PC output takes the shared volume.
  void pushPcOutVolume();

  // ---- format ----
  void setAudioFormat(AudioFormatChange change);

  // ---- device lists ----
  QCoro::Task<void> refreshAudioDevices();
  QCoro::Task<void> refreshMicDevices();
  QCoro::Task<void> selectAudioDevice(std::optional<QString> deviceId);
  QCoro::Task<void> selectMicDevice(std::optional<QString> deviceId);

  // ---- start and end ----
  // The level poll and the two volume watches.
  void startWatches();
  QCoro::Task<void> loadAudioPrefs();
  // The microphone stream stopped: the device's report and call mode go.
  void onMicStopped();
  // Cancels the timers; a pending equaliser save is written now.
  void dispose();

  // ---- state ----
  EqSettings micEq;
  EqSettings speakerEq;
  bool micNoiseSuppression = true;
  int micAecMode = 0;
  bool micCallMode = false;
  QString micDspStatus;
  double micGainDb = 0.0;
  bool micMuted = false;
  std::optional<int> micInVolume;
  double androidVolume = 70.0;
  bool audioOutMuted = false;
  int audioSampleRate = 48000;
  int audioBits = 16;
  int audioChannels = 2;
  QList<AudioDevice> audioDevices;
  std::optional<QString> selectedAudioDeviceId;
  QList<AudioDevice> micDevices;
  std::optional<QString> selectedMicDeviceId;
  const std::unique_ptr<AudioLevelsNotifier> speakerLevels;
  const std::unique_ptr<AudioLevelsNotifier> micLevels;

  // Times on the monotonic clock.
  qint64 micVolumeSetAt = kLongAgo;
  qint64 hostVolumeAt = kLongAgo;
  qint64 pcVolumeSetAt = kLongAgo;
  qint64 osdShownAt = kLongAgo;
  qint64 osdHoldUntil = kLongAgo;

 private:
  void updateEq(EqTarget target, const EqSettings& next);
  void saveEq();
  void saveMicDsp();
  void saveMicGain();
  void saveAudioFormat();
  void applyOutVolume(int percent);
  void flushOutVolume();
  void showWindowsVolumeOsd();
  void levelTick();
  QCoro::Task<void> runLevelTick();
  void speakerVolumeTick();
  void keepSpeakerVolumeWatch();
  QCoro::Task<void> runSpeakerVolumeTick();
  void micVolumeTick();
  QCoro::Task<void> runMicVolumeTick();
  QCoro::Task<void> changeFormat();
  QCoro::Task<void> restartCast(std::optional<QString> deviceId);
  QCoro::Task<void> restartReceiver(std::optional<QString> deviceId);
  void sendToHolder(StreamFunction function, const QString& command) const;

  ControllerContext& ctx_;
  std::unique_ptr<TimerHandle> eqSaveTimer_;
  std::optional<int> outVolumePending_;
  std::unique_ptr<TimerHandle> outVolumeTimer_;
  std::unique_ptr<TimerHandle> osdTimer_;
  double volumeBeforeMute_ = 70.0;
  std::unique_ptr<TimerHandle> levelTimer_;
  std::unique_ptr<TimerHandle> speakerVolumeTimer_;
  std::unique_ptr<TimerHandle> micVolumeTimer_;
  bool levelBusy_ = false;
  bool speakerVolumeBusy_ = false;
  bool micVolumeBusy_ = false;
};

}  // namespace app
