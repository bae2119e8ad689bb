#pragma once
// The user's choice of encoder GPU backend ("auto", "nvenc", "amf", "qsv"), the encoder-capable
// GPUs the screen caster reports, and the push of the effective choice to the caster.
#include "app/common/shared_wait.h"
#include "engine/app_channel.h"
#include "engine/value.h"

#include <QList>
#include <QObject>
#include <QPair>
#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace app {

class Preferences;

struct EncoderGpu {
  QString backend;  // "nvenc", "amf" or "qsv"
  QString name;     // the adapter's description, trimmed
  qint64 vendor = 0;
  bool capture = false;

  // "EncoderGpu(nvenc, NVIDIA GeForce RTX 4070, capture=true)"
  QString toString() const;
  bool operator==(const EncoderGpu&) const = default;
};
size_t qHash(const EncoderGpu& gpu, size_t seed = 0);

class EncoderGpuPref : public QObject {
  Q_OBJECT

 public:
  static constexpr const char* kChannel = "com.qel/screen_caster";
  static constexpr const char* kPrefKey = "screen_encoder_gpu";

  EncoderGpuPref(engine::BinaryMessenger* messenger, Preferences& prefs, QObject* parent = nullptr);
  ~EncoderGpuPref() override;

  // The process-wide preference; createInstance runs once at start with the engine's messenger.
  static void createInstance(engine::BinaryMessenger* messenger, Preferences& prefs);
  // Throws std::logic_error before createInstance.
  static EncoderGpuPref& instance();

  QString chosen() const { return state_->chosen; }
  QList<EncoderGpu> gpus() const { return state_->gpus; }
  // The backend the caster last accepted; none before the first push.
  std::optional<QString> lastPushed() const { return state_->lastPushed; }
  QString effective() const { return effectiveBackend(state_->chosen, state_->gpus); }

  // The one initialisation (stored choice, GPU list, first push); every call waits for that same
  // run. Never throws.
  QCoro::Task<void> ensureReady();
  // Stores and pushes a new choice. Never throws.
  QCoro::Task<void> select(QString backend);
  // Fetches the GPU list again; pushes and notifies when it changed. Never throws.
  QCoro::Task<void> refreshGpus();

  static QString effectiveBackend(const QString& choice, const QList<EncoderGpu>& gpus);
  // "nvenc", "amf", "qsv" as they are; anything else (none included) is "auto".
  static QString normalize(const std::optional<QString>& text);
  static QList<EncoderGpu> parseGpuList(const engine::EncodableValue& reply);
  // ("auto", autoLabel), then (backend, short name) per GPU.
  static QList<QPair<QString, QString>> dropdownItems(const QList<EncoderGpu>& gpus, const QString& autoLabel);
  static QString shortGpuName(const QString& name);

 Q_SIGNALS:
  void changed();

 private:
  // Shared with running calls, so a reply after the object is gone touches nothing freed.
  struct State {
    State(engine::BinaryMessenger* messenger, Preferences& prefs) : channel(messenger, kChannel), prefs(prefs) {}
    engine::AppChannel channel;
    Preferences& prefs;
    QString chosen = QStringLiteral("auto");
    QList<EncoderGpu> gpus;
    std::optional<QString> lastPushed;
    std::shared_ptr<SharedWait> ready;
    EncoderGpuPref* owner = nullptr;  // cleared when the object goes
  };
  static QCoro::Task<void> init(std::shared_ptr<State> state);
  static QCoro::Task<void> fetchGpus(std::shared_ptr<State> state);
  static QCoro::Task<void> push(std::shared_ptr<State> state);
  static void notify(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};

// The display form of an adapter name: no (R)/(TM)/(C) marks, single blanks, and without the
// "NVIDIA " or "AMD " prefix when more than three characters follow it.
inline QString shortGpuName(const QString& name) { return EncoderGpuPref::shortGpuName(name); }
inline QList<EncoderGpu> parseGpuList(const engine::EncodableValue& reply) { return EncoderGpuPref::parseGpuList(reply); }

}  // namespace app
