/*
 * Declares the gate that shows one switch prompt at a time, queues further requests and blocks a
 * declined requester for a while. The owner supplies the holder lookup and the callbacks that act
 * on a decision, then feeds in requests, the user's answers and news of changed holders. These
 * callbacks run synchronously inside the gate's methods, so they may find the queue partly worked
 * through.
 */
#pragma once
// Decides what happens when a device asks for a stream function another device holds.
#include "app/common/clock.h"
#include "app/link/session/session_manager.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace app {

// ask means the request is on show or was queued, and its outcome comes later through a callback;
// blocked means a recent decline still counts.
enum class SwitchDecision { proceed, ask, blocked };

// A snapshot with the names as they were when looked up; a change of holder replaces the whole
// value.
struct StreamSwitchPrompt {
  QString requesterId;
  QString requesterName;
  QString holderId;
  QString holderName;
  StreamFunction function = StreamFunction::screen;
  QDateTime deadline;
};

class StreamSwitchGate : public QObject {
  Q_OBJECT
 public:
  using HolderLookup = std::function<std::optional<QString>(StreamFunction)>;
  using DeviceName = std::function<QString(const QString& deviceId)>;
  using OnDeclined = std::function<void(const QString& requesterId, StreamFunction, int blockSeconds)>;
  using OnFreed = std::function<void(const QString& requesterId, StreamFunction)>;
  using Grant = std::function<void(const QString& requesterId, StreamFunction)>;

  static constexpr qint64 kPromptTimeoutMs = 30'000;
  static constexpr qint64 kDeclineBlockMs = 60'000;

  StreamSwitchGate(HolderLookup holderLookup, DeviceName deviceName, OnDeclined onDeclined, OnFreed onFreed,
                   Grant grant, Clock& clock = Clock::system(), QObject* parent = nullptr);
  ~StreamSwitchGate() override;

  SwitchDecision request(const QString& requesterId, StreamFunction function);
  void confirm(bool dontAskAgain);
  // Also what the prompt timer calls, so a timeout blocks the requester just as a refusal does.
  void decline();
  // Leaves an earlier decline block in place and calls no callback for the cancelled request.
  void cancelByRequester(const QString& requesterId, StreamFunction function);
  // Whole seconds, rounded up; 0 when not blocked.
  int blockRemaining(const QString& requesterId, StreamFunction function);
  void removeDevice(const QString& deviceId);
  void reevaluate();
  void dispose();

  bool askBeforeSwitch() const { return askBeforeSwitch_; }
  // Leaves a prompt already on show open; queued entries meet the new value when showNext reaches
  // them.
  void setAskBeforeSwitch(bool value) { askBeforeSwitch_ = value; }
  // The prompt shown now, if any.
  const std::optional<StreamSwitchPrompt>& prompt() const { return prompt_; }
  bool isDisposed() const { return disposed_; }

 Q_SIGNALS:
  void promptChanged();

 private:
  void showNext();
  void closePrompt();
  void setPrompt(std::optional<StreamSwitchPrompt> prompt);

  HolderLookup holderLookup_;
  DeviceName deviceName_;
  OnDeclined onDeclined_;
  OnFreed onFreed_;
  Grant grant_;
  // Held by reference, so the clock must outlive the gate.
  Clock& clock_;
  bool askBeforeSwitch_ = true;
  std::optional<StreamSwitchPrompt> prompt_;
  // First in, first out, without duplicates; the request on show has already been taken out.
  QList<QPair<StreamFunction, QString>> queue_;
  std::map<std::pair<QString, StreamFunction>, qint64> blocks_;  // expiry, monotonic ms
  std::unique_ptr<TimerHandle> promptTimer_;
  bool disposed_ = false;
};

}  // namespace app
