/*
 * Arbitrates requests for a function that another device holds. request answers at once and may
 * queue the requester; showNext then takes queue entries one by one until one needs a prompt. The
 * prompt ends by confirm, decline, timeout, cancellation or a change of holder, and most of these
 * endings lead back to showNext. The gate stores no holders: it asks the lookup each time and
 * leaves the actual switch to the callbacks, so the owner must call reevaluate when holders
 * change.
 */
#include "app/link/session/stream_switch_gate.h"

namespace app {

StreamSwitchGate::StreamSwitchGate(HolderLookup holderLookup, DeviceName deviceName, OnDeclined onDeclined,
                                   OnFreed onFreed, Grant grant, Clock& clock, QObject* parent)
    : QObject(parent),
      holderLookup_(std::move(holderLookup)),
      deviceName_(std::move(deviceName)),
      onDeclined_(std::move(onDeclined)),
      onFreed_(std::move(onFreed)),
      grant_(std::move(grant)),
      clock_(clock) {}

// The timer callback captures this, so its handle is dropped before the other members are
// destroyed.
StreamSwitchGate::~StreamSwitchGate() { promptTimer_.reset(); }

SwitchDecision StreamSwitchGate::request(const QString& requesterId, StreamFunction function) {
  const auto holder = holderLookup_(function);
  // Proceed only permits the switch; the caller carries it out. A free function is open even to a
  // requester that is still blocked.
  if (!holder || *holder == requesterId) return SwitchDecision::proceed;
  // Tested before askBeforeSwitch_, so a declined requester stays blocked for its time even when
  // asking is turned off.
  if (blockRemaining(requesterId, function) > 0) return SwitchDecision::blocked;
  if (!askBeforeSwitch_) return SwitchDecision::proceed;
  if (prompt_ && prompt_->requesterId == requesterId && prompt_->function == function) return SwitchDecision::ask;
  const QPair<StreamFunction, QString> entry{function, requesterId};
  // A repeated request keeps its old place in the queue and still gets ask.
  if (!queue_.contains(entry)) {
    queue_.append(entry);
    showNext();
  }
  return SwitchDecision::ask;
}

void StreamSwitchGate::showNext() {
  if (disposed_ || prompt_) return;
  while (!queue_.isEmpty()) {
    const auto [function, requester] = queue_.takeFirst();
    // The holder may have changed while the entry waited, so the decision is made again here.
    const auto holder = holderLookup_(function);
    if (holder && *holder == requester) continue;
    if (!holder) {
      onFreed_(requester, function);
      continue;
    }
    if (!askBeforeSwitch_) {
      grant_(requester, function);
      continue;
    }
    StreamSwitchPrompt prompt;
    prompt.requesterId = requester;
    prompt.requesterName = deviceName_(requester);
    prompt.holderId = *holder;
    prompt.holderName = deviceName_(*holder);
    prompt.function = function;
    // The deadline is wall time for display; the timer alone ends the prompt.
    prompt.deadline = QDateTime::fromMSecsSinceEpoch(clock_.wallMs() + kPromptTimeoutMs);
    promptTimer_ = clock_.schedule(kPromptTimeoutMs, false, [this] { decline(); });
    setPrompt(prompt);
    return;
  }
}

void StreamSwitchGate::setPrompt(std::optional<StreamSwitchPrompt> prompt) {
  prompt_ = std::move(prompt);
  if (!disposed_) Q_EMIT promptChanged();
}

void StreamSwitchGate::closePrompt() {
  promptTimer_.reset();
  setPrompt(std::nullopt);
}

void StreamSwitchGate::decline() {
  if (!prompt_) return;
  // Copied because closePrompt clears prompt_.
  const auto shown = *prompt_;
  closePrompt();
  // Recorded before onDeclined_ runs, so a new request made from that callback is already blocked.
  blocks_[{shown.requesterId, shown.function}] = clock_.nowMs() + kDeclineBlockMs;
  onDeclined_(shown.requesterId, shown.function, static_cast<int>(kDeclineBlockMs / 1000));
  showNext();
}

void StreamSwitchGate::confirm(bool dontAskAgain) {
  if (!prompt_) return;
  if (dontAskAgain) askBeforeSwitch_ = false;
  const auto shown = *prompt_;
  // Closed before granting, so a reevaluate triggered by the grant finds no prompt and returns.
  closePrompt();
  grant_(shown.requesterId, shown.function);
  if (!dontAskAgain) {
    showNext();
    return;
  }
  // Asking is now off, so the waiting entries are granted in order; the queue is emptied first
  // because grant_ may call back into the gate.
  const auto waiting = queue_;
  queue_.clear();
  for (const auto& [function, requester] : waiting) {
    const auto holder = holderLookup_(function);
    if (holder && *holder == requester) continue;
    grant_(requester, function);
  }
}

void StreamSwitchGate::cancelByRequester(const QString& requesterId, StreamFunction function) {
  queue_.removeAll(QPair<StreamFunction, QString>{function, requesterId});
  if (prompt_ && prompt_->requesterId == requesterId && prompt_->function == function) {
    closePrompt();
    showNext();
  }
}

int StreamSwitchGate::blockRemaining(const QString& requesterId, StreamFunction function) {
  const auto it = blocks_.find({requesterId, function});
  if (it == blocks_.end()) return 0;
  const qint64 left = it->second - clock_.nowMs();
  // Rounding up keeps 0 for an expired block: 1 ms left gives 1, 59001 ms gives 60.
  if (left > 0) return static_cast<int>((left + 999) / 1000);
  blocks_.erase(it);
  return 0;
}

void StreamSwitchGate::removeDevice(const QString& deviceId) {
  queue_.removeIf([&](const QPair<StreamFunction, QString>& entry) { return entry.second == deviceId; });
  for (auto it = blocks_.begin(); it != blocks_.end();) {
    it = it->first.first == deviceId ? blocks_.erase(it) : std::next(it);
  }
  if (prompt_ && prompt_->requesterId == deviceId) {
    closePrompt();
    showNext();
  } else {
    // The device may have been the holder named in the prompt. The lookup must already have let go
    // of it for this to notice.
    reevaluate();
  }
}

void StreamSwitchGate::reevaluate() {
  if (!prompt_) return;
  const auto shown = *prompt_;
  const auto holder = holderLookup_(shown.function);
  if (!holder) {
    closePrompt();
    onFreed_(shown.requesterId, shown.function);
    // Everyone waiting for the freed function is told, in queue order. The loop walks a copy
    // because entries are removed and callbacks may change the queue.
    const auto waiting = queue_;
    for (const auto& entry : waiting) {
      if (entry.first != shown.function) continue;
      queue_.removeOne(entry);
      onFreed_(entry.second, entry.first);
    }
    showNext();
    return;
  }
  if (*holder == shown.requesterId) {
    closePrompt();
    showNext();
    return;
  }
  if (*holder == shown.holderId) return;
  // Only the holder's id and name change; the deadline and running timer stay, so a new holder
  // does not extend the prompt.
  StreamSwitchPrompt moved = shown;
  moved.holderId = *holder;
  moved.holderName = deviceName_(*holder);
  setPrompt(moved);
}

void StreamSwitchGate::dispose() {
  // Set first: from here showNext does nothing and no promptChanged goes out, even though the
  // prompt is cleared.
  disposed_ = true;
  promptTimer_.reset();
  queue_.clear();
  prompt_.reset();
}

}  // namespace app
