#pragma once
// The application layer's client of the screen-caster plugin: casting with the session's stream
// keys, the encoder and pacing settings, key frames and cursor resends, and the caster's
// statistics. Failures never reach the caller: setters log them, queries answer defaults.
#include "app/link/display/display_models.h"
#include "engine/app_channel.h"
#include "engine/value.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace app {

class EncoderGpuPref;

// Told whether a screen cast runs (font smoothing is switched off meanwhile).
class FontSmoothingControl {
 public:
  virtual ~FontSmoothingControl() = default;
  virtual void setStreaming(bool streaming) = 0;
};

struct StreamStats {
  qint64 bits = 8;
  qint64 bytesEnc = 0;
  qint64 encUs = 0;
  qint64 framesSent = 0;
  bool secure = false;
  qint64 sendUs = 0;
  bool operator==(const StreamStats&) const = default;
};

struct EncoderCaps {
  QString backend = QStringLiteral("?");
  bool h264 = true;
  bool h265 = false;
  bool av1 = false;
  bool bit10 = false;
  bool operator==(const EncoderCaps&) const = default;
};

struct Throughput {
  qint64 tx = 0;
  qint64 rx = 0;
  bool operator==(const Throughput&) const = default;
};

struct PowerResume {
  qint64 agoMs = -1;
  qint64 count = 0;
  bool operator==(const PowerResume&) const = default;
};

class StreamEngine : public QObject {
  Q_OBJECT

 public:
  static constexpr const char* kChannel = "com.qel/screen_caster";

  // guard: none for the instances that only log. gpuPref: none for EncoderGpuPref::instance.
  explicit StreamEngine(engine::BinaryMessenger* messenger, FontSmoothingControl* guard = nullptr,
                        EncoderGpuPref* gpuPref = nullptr, QObject* parent = nullptr);
  ~StreamEngine() override;

  // Follows the last start reply and every stop the caster accepted.
  bool casting() const { return state_->casting; }

  // True when the caster answered that it casts.
  QCoro::Task<bool> startEngine(QByteArray keyScreen, QByteArray keyCursor, QString peerIp, bool usb);
  // Of the last start: the ports the caster listens on (0 when it did not say) and, when it
  // refused, its reason.
  int videoPort() const { return state_->videoPort; }
  int cursorPort() const { return state_->cursorPort; }
  QString startError() const { return state_->startError; }
  // True when the caster stopped; a failed stop leaves the casting flag as it was.
  QCoro::Task<bool> stopEngine();

  QCoro::Task<void> setPanelResolution(int w, int h);
  QCoro::Task<void> setMaxFps(int fps);
  QCoro::Task<void> setIdleTimeoutMs(int ms);
  QCoro::Task<void> setQualityPercent(int pct);
  QCoro::Task<void> setBitrate(int kbps);
  QCoro::Task<void> setCodec(QString codec);
  QCoro::Task<void> setBitDepth(int bits);
  QCoro::Task<void> setClientRotation(bool rotates);
  QCoro::Task<void> setRequireVirtualDisplay(bool only);
  QCoro::Task<void> setDriverCapture(bool on);
  QCoro::Task<void> setColorGrade(ImageGrade grade);
  // Silent on failure.
  QCoro::Task<void> setPaceFeedback(int age, int ageP95, int dup, int skip, int vs, int dec);
  QCoro::Task<void> resyncCursor();
  QCoro::Task<void> forceIdr();

  QCoro::Task<std::optional<StreamStats>> getStreamStats();
  // H.264 only with backend "?" when the caster cannot tell.
  QCoro::Task<EncoderCaps> getEncoderCaps();
  QCoro::Task<Throughput> getThroughput();
  QCoro::Task<std::optional<QString>> getLogPath();
  QCoro::Task<std::optional<PowerResume>> powerResume();
  // Writes a line into the main program's log; silent on failure.
  QCoro::Task<void> appLog(QString line);

 Q_SIGNALS:
  // This client's log lines (each also goes to the debug output).
  void logs(const QString& line);

 private:
  struct State {
    engine::AppChannel channel;
    FontSmoothingControl* guard = nullptr;
    EncoderGpuPref* gpuPref = nullptr;
    bool casting = false;
    StreamEngine* owner = nullptr;  // cleared when the client goes
    int videoPort = 0;
    int cursorPort = 0;
    QString startError;
  };
  static void log(const std::shared_ptr<State>& state, const QString& line);
  static QCoro::Task<void> set(std::shared_ptr<State> state, std::string method, engine::EncodableValue args,
                               QString prefix);
  static EncoderGpuPref& gpuPref(const State& state);

  std::shared_ptr<State> state_;
};

}  // namespace app
