#pragma once
// The application layer's client of the audio-caster plugin: the PC's sound (the virtual speaker
// or a playback device) cast to one device, its format, output volume, equaliser and levels.
// Lines go to the debug output only; no failure reaches the caller.
#include "app/services/audio/audio_levels.h"
#include "app/services/audio/eq_settings.h"
#include "engine/app_channel.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace app {

// (success, status text) of a start or a format change.
using AudioStatus = std::pair<bool, QString>;

struct AudioDevice {
  QString id;
  bool isDefault = false;
  QString name;
  bool operator==(const AudioDevice&) const = default;
};

class AudioCasterClient {
 public:
  static constexpr const char* kChannel = "com.qel/audio_caster";

  explicit AudioCasterClient(engine::BinaryMessenger* messenger);
  ~AudioCasterClient();
  AudioCasterClient(const AudioCasterClient&) = delete;
  AudioCasterClient& operator=(const AudioCasterClient&) = delete;

  // The plugin stopped a cast whose source ended by itself ("castEnded"); the handler gets the
  // reason on a later turn of the loop, the casting flag already cleared.
  void setOnCastEnded(std::function<void(const QString& reason)> handler) { state_->onCastEnded = std::move(handler); }

  // Set from every start reply that is a map; cleared by every stop the plugin accepted.
  bool casting() const { return state_->casting; }

  QCoro::Task<AudioStatus> startCast(std::optional<QString> deviceId, bool useQelSpeaker, int sampleRate, int bits,
                                     int channels, bool usb, QByteArray key, QString peerIp);
  // The TCP port the last start listens on; 0 when it failed, is on the mux or did not say.
  int boundPort() const { return state_->port; }
  // True when the plugin stopped; a failed stop leaves the casting flag as it was.
  QCoro::Task<bool> stopCast();
  QCoro::Task<AudioStatus> setFormat(int sampleRate, int bits, int channels);
  // Sent only while casting.
  QCoro::Task<void> setOutVolume(int percent);
  // -1 when not casting (no call), for a missing reply or on failure.
  QCoro::Task<int> getOutVolume();
  // Sent only while casting.
  QCoro::Task<void> showVolumeOsd();
  QCoro::Task<void> setEq(EqSettings eq);
  // AudioLevels::silent() when not casting (no call) or on failure.
  QCoro::Task<AudioLevels> getLevels();
  QCoro::Task<QList<AudioDevice>> listDevices();
  QCoro::Task<bool> isDriverPresent();

 private:
  struct State {
    engine::AppChannel channel;
    bool casting = false;
    int port = 0;
    std::function<void(const QString& reason)> onCastEnded;
  };
  std::shared_ptr<State> state_;
};

}  // namespace app
