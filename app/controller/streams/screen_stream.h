#pragma once
// The screen stream: giving the screen to a device, resuming it on a new link, stopping it,
// the codec and bit depth of each session, the encoder's quality, frame-rate cap and idle
// timeout, live changes of a running stream and the stream's figures.
#include "app/controller/core/controller_context.h"
#include "app/services/screen/stream_engine.h"

#include <QString>

#include <optional>

namespace app {

// The stream's pipeline figures for the status bar.
struct PipelineStats {
  qint64 decodeUs = 0;    // device
  qint64 encodeUs = 0;    // host
  qint64 received = 0;    // device's received frames
  qint64 rendered = 0;    // device's rendered frames
  qint64 framesSent = 0;  // host
  qint64 sendUs = 0;      // host
  bool operator==(const PipelineStats&) const = default;
};

class ScreenStream {
 public:
  static constexpr int kIdleTimeoutAdaptiveMs = 33;
  static constexpr int kIdleTimeoutPerformanceMs = 1;
  static constexpr qint64 kHagsNoticeMs = 40'000;
  static constexpr const char* kHagsShownKey = "hagsHintShown";

  explicit ScreenStream(ControllerContext& ctx);
  ~ScreenStream();

  // "START_SCREEN_STREAM", with ":" + codec for a codec other than h264.
  static QString startScreenCommand(const QString& codec);

  // Gives the screen to the device, or stops the stream when the id is none or the holder's.
  QCoro::Task<void> setScreenDevice(std::optional<QString> deviceId, QString via);
  // The device that asks for the screen already holds it.
  QCoro::Task<void> resumeScreenFor(QString deviceId);
  // Restarts the cast on the device's current route and keys, with the same codec and virtual
  // display; true when it casts.
  QCoro::Task<bool> restartScreenRoute(QString deviceId, DeviceLinkPtr link);
  // Stops and starts the holder's whole session with the current settings; a request while one
  // runs makes it run once more.
  QCoro::Task<void> restartScreenSession();

  // ---- codec and bit depth (screen_encoding.cpp) ----
  QCoro::Task<QString> resolveScreenCodec(QString deviceId);
  QString pickScreenCodec(const EncoderCaps& caps, const QString& deviceId) const;
  bool bit10Possible(const QString& deviceId) const;
  bool screenBit10For(const QString& deviceId, const QString& codec) const;
  QCoro::Task<void> setScreenBitDepth(int bits);
  QCoro::Task<void> setScreenCodecPref(QString codec);
  QCoro::Task<void> applyScreenEncodingLive(QString label);
  // A device reported its decoder flags: a holder that can now decode 10 bits gets a new session.
  void onScreenCaps(const QString& deviceId);

  // ---- quality, frame-rate cap, GPU-scheduling tip ----
  int qualityPctFor(const std::optional<QString>& deviceId) const;
  QCoro::Task<void> syncQualityPreset(std::optional<QString> deviceId);
  QCoro::Task<void> setStreamQuality(QString preset);
  QCoro::Task<void> setStreamQualityPercent(int pct);
  // Sends the idle timeout, then the cap from the panel and the virtual display.
  QCoro::Task<void> applyFpsCap();
  // The holder's "SCREEN_REFRESH:" text after the prefix.
  void onScreenRefresh(const QString& rest);
  // The holder's panel as it reported it.
  void setPanelSize(int width, int height) {
    panelWidth = width;
    panelHeight = height;
  }
  void maybeHagsHint();

  // ---- status (none while the caster does not cast) ----
  std::optional<QString> screenStreamResolution() const;
  std::optional<int> screenPingMs() const;
  std::optional<int> screenFps() const;
  std::optional<PipelineStats> pipelineStats() const;

  // Codec and bit depth of the running screen stream.
  QString screenCodec = QStringLiteral("h264");
  int streamBitDepth = 8;
  // The encoder's capabilities as last read from the caster.
  std::optional<EncoderCaps> encoderCaps;
  // Panel of the device that holds or takes the screen; 0 while it has not reported it.
  int panelWidth = 0;
  int panelHeight = 0;
  int panelHz = 0;
  // The frame-rate cap last sent.
  int maxFps = 0;
  bool screenRestarting = false;
  bool screenRestartAgain = false;

 private:
  struct CastStart {
    bool casting = false;
    // The device lost the screen or its session while the start ran.
    bool overtaken = false;
    // The virtual monitor could not be plugged.
    bool plugFailed = false;
    // The driver's monitor joins another desktop than QEL's: the driver's and QEL's, as
    // platform::display::DesktopIdentity names them.
    std::optional<std::pair<QString, QString>> otherDesktop;
    QString codec;
    int bits = 8;
  };
  // Prepares the caster for the device and starts it with the session's keys. epoch: the value
  // of screenEpoch_ when the device took the screen.
  QCoro::Task<CastStart> startCast(QString deviceId, quint64 epoch);
  // The start taken at epoch still runs for the device: it holds the screen, nobody gave or took
  // the screen since, and it has its session.
  bool startHolds(const QString& deviceId, quint64 epoch) const;
  // A start that was overtaken: a cast it started while nobody holds the screen is stopped.
  QCoro::Task<void> abandonStart(QString deviceId, bool casting);
  // The caster's stop: false when it refused while it casts (logged); the cast then runs on.
  QCoro::Task<bool> stopCaster();
  // Gives the screen back to the device whose cast could not be stopped.
  void keepHolder(const QString& deviceId);
  // The ports the caster's last start listens on become the ones devices are told.
  void adoptCastPorts();
  // A decoder flag of the device; none when the device sent no such flag.
  std::optional<bool> deviceFlag(const QString& deviceId, const QString& flag) const;
  void resetFrameCounters();

  ControllerContext& ctx_;
  bool hagsChecked_ = false;
  // Moves whenever this unit gives or takes the screen.
  quint64 screenEpoch_ = 0;
};

}  // namespace app
