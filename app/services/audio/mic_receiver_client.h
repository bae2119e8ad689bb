#pragma once
// The application layer's client of the microphone-receiver plugin: one device's microphone fed
// into the virtual microphone, with gain, noise suppression, equaliser, input volume and levels,
// and lines written into the main program's log. No failure reaches the caller.
#include "app/services/audio/audio_caster_client.h"

namespace app {

class MicReceiverClient {
 public:
  static constexpr const char* kChannel = "com.qel/mic_receiver";

  explicit MicReceiverClient(engine::BinaryMessenger* messenger);

  // Set from every start reply that is a map; cleared by every stop the plugin accepted.
  bool receiving() const { return state_->receiving; }

  QCoro::Task<AudioStatus> startReceiver(std::optional<QString> deviceId, QByteArray key, QString peerIp, bool usb);
  // The TCP port the last start listens on; 0 when it failed, is on the mux or did not say.
  int boundPort() const { return state_->port; }
  // True when the plugin stopped; a failed stop leaves the receiving flag as it was.
  QCoro::Task<bool> stopReceiver();
  QCoro::Task<void> setGainDb(double db);
  QCoro::Task<void> setNoiseSuppression(bool on);
  QCoro::Task<void> setEq(EqSettings eq);
  // True only when the plugin answers true.
  QCoro::Task<bool> setInVolume(int percent);
  // -1 when not receiving (no call), for a reply that is no integer or on failure.
  QCoro::Task<int> getInVolume();
  // AudioLevels::silent() when not receiving (no call) or on failure.
  QCoro::Task<AudioLevels> getLevels();
  QCoro::Task<QList<AudioDevice>> listDevices();
  // Silent on failure.
  QCoro::Task<void> logLine(QString line);

 private:
  struct State {
    engine::AppChannel channel;
    bool receiving = false;
    int port = 0;
  };
  std::shared_ptr<State> state_;
};

}  // namespace app
