#pragma once
// The PC audio and microphone streams: giving either to a device or taking it away, the
// re-sync of a holder that asks again, the capture target and keys handed to the plugins.
//
// Each stream has its own queue: its steps run strictly one after another, so a stop and a
// start of one stream never interleave. The end of the holder's session stops the plugin
// directly; a start that comes back after that stops it again.
//
// Owned by DashboardController; lives as long as it. The coroutines check the controller's
// lifetime after every await.
#include "app/common/async.h"
#include "app/controller/core/controller_context.h"
#include "app/link/session/session_manager.h"
#include "app/services/audio/audio_caster_client.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace app {

class AudioStreams {
 public:
  using Step = std::function<QCoro::Task<void>()>;
  static inline const QString kQelSpeakerId = QStringLiteral("qel:speaker");
  static inline const QString kNoKeysStatus = QStringLiteral("chua co khoa phien (thiet bi chua xac thuc)");

  explicit AudioStreams(ControllerContext& ctx);
  ~AudioStreams();
  AudioStreams(const AudioStreams&) = delete;
  AudioStreams& operator=(const AudioStreams&) = delete;

  // The PC user gives the stream to the device, or takes it away (none, or the holder).
  QCoro::Task<void> setAudioDevice(std::optional<QString> deviceId);
  QCoro::Task<void> setMicDevice(std::optional<QString> deviceId);
  // Grants of the stream-request road: a holder is re-synced, another device gets the stream.
  QCoro::Task<void> requestAudioStart(QString deviceId);
  QCoro::Task<void> requestMicStart(QString deviceId);

  // Appends a step to the stream's queue; the result fails when the step does (the queue
  // logs it and goes on). Steps that come due after dispose do nothing.
  QCoro::Task<void> queueAudio(Step step);
  QCoro::Task<void> queueMic(Step step);

  // Starts the cast (or the receiver) for the device with the stored format and its keys.
  QCoro::Task<AudioStatus> startCastWithPrefs(std::optional<QString> deviceId, bool usb);
  QCoro::Task<AudioStatus> startMicReceiver(QString deviceId);
  // (capture device id, virtual-speaker flag).
  std::pair<std::optional<QString>, bool> audioCaptureTarget() const;
  bool qelSpeakerAvailable() const;

  // The holder's session ended: its cast or receiver stops now, outside the queue.
  void onHolderGone(const QString& deviceId, StreamFunction function);
  // A restart for a new PC device failed: the holder is told to stop and the stream is free.
  void dropAfterFailedRestart(StreamFunction function);
  // Moves whenever this unit starts or stops the plugin of the stream, or the holder goes.
  quint64 epoch(StreamFunction function) const { return function == StreamFunction::mic ? micEpoch_ : audioEpoch_; }
  quint64 bumpEpoch(StreamFunction function) {
    return function == StreamFunction::mic ? ++micEpoch_ : ++audioEpoch_;
  }
  // The start taken at epoch still holds: the device holds the stream, its session is
  // registered and nothing stopped or restarted the plugin since.
  bool startHolds(const QString& deviceId, StreamFunction function, quint64 epoch) const;
  // The device's link name, fit for a log line.
  QString linkName(const QString& deviceId) const;

  QString audioSourceName;

 private:
  QCoro::Task<void> queue(std::shared_ptr<SerialQueue> keep, Step step, QString failurePrefix);
  QCoro::Task<void> runStep(Lifetime::Guard guard, Step step, QString failurePrefix);
  QCoro::Task<void> setAudioDeviceImpl(std::optional<QString> deviceId);
  QCoro::Task<void> setMicDeviceImpl(std::optional<QString> deviceId);
  QCoro::Task<void> resyncAudio(QString deviceId);
  QCoro::Task<void> resyncMic(QString deviceId);
  // After a start was overtaken: the plugin stops again when nobody holds the stream.
  QCoro::Task<void> stopOrphan(StreamFunction function);
  // The mic start's steps after the receiver runs: gain and suppression.
  void applyMicSettings();

  ControllerContext& ctx_;
  // Shared with the steps in flight: a step that ends after the controller has gone still
  // finds its queue.
  std::shared_ptr<SerialQueue> audioQueue_ = std::make_shared<SerialQueue>();
  std::shared_ptr<SerialQueue> micQueue_ = std::make_shared<SerialQueue>();
  quint64 audioEpoch_ = 0;
  quint64 micEpoch_ = 0;
};

}  // namespace app
