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
  // The plugin ended the PC audio cast by itself (its source stopped): the holder is told to stop,
  // the stream is free and the user sees why. Queued behind the steps in flight; nothing when a
  // later start runs a cast again.
  QCoro::Task<void> castEnded(QString reason);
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
  // What tells the two streams apart: the function, its queue, the plugin's calls, the texts
  // and the stream's own state around a start or a stop. The steps are the same for both.
  struct Stream {
    StreamFunction function;
    LogicalChannel channel;
    // Shared with the steps in flight: a step that ends after the controller has gone still
    // finds its queue.
    std::shared_ptr<SerialQueue> queue;
    QString failurePrefix;
    QString startCommand;
    QString stopCommand;
    QString stoppedLog;
    QString busyLog;
    QString startFailedLog;
    // The started line: lead, link name, middle, status.
    QString startedLead;
    QString startedMiddle;
    QString resyncHeldLog;
    // Followed by the status.
    QString resyncedLead;
    QString resyncFailedLog;
    std::function<bool()> running;
    std::function<QCoro::Task<bool>()> stop;
    std::function<QCoro::Task<AudioStatus>(const QString& deviceId)> start;
    // The plugin stopped or the holder went: the stream's status is emptied.
    std::function<void()> stopped;
    // The plugin started, on either road.
    std::function<void(const QString& status)> started;
    // The plugin started for a device that did not hold the stream.
    std::function<void()> handedOver;
  };

  Stream& stream(StreamFunction function) { return function == StreamFunction::mic ? mic_ : audio_; }
  QCoro::Task<void> queue(Stream& s, Step step);
  QCoro::Task<void> runStep(Lifetime::Guard guard, Step step, QString failurePrefix);
  QCoro::Task<void> setDevice(Stream& s, std::optional<QString> deviceId);
  QCoro::Task<void> setDeviceImpl(Stream& s, std::optional<QString> deviceId);
  QCoro::Task<void> resync(Stream& s, QString deviceId);
  // Starts the plugin for the device that has just acquired the stream: the status on
  // success; none when the step ends here (overtaken, or failed: the stream is freed, the
  // device told and failedLog written).
  QCoro::Task<std::optional<QString>> startFor(Stream& s, QString deviceId, QString failedLog);
  // After a start was overtaken: the plugin stops again when nobody holds the stream.
  QCoro::Task<void> stopOrphan(Stream& s);
  QCoro::Task<void> endCast(QString reason);
  // The mic start's steps after the receiver runs: gain and suppression.
  void applyMicSettings();

  ControllerContext& ctx_;
  Stream audio_;
  Stream mic_;
  quint64 audioEpoch_ = 0;
  quint64 micEpoch_ = 0;
};

}  // namespace app
