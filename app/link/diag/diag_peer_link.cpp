/*
 * Runs both directions of the bundle exchange. request() registers a Pending per device, sends the
 * request lines and then awaits; handle() passes incoming answers to feed(), whose assembler
 * results reach the waiter through complete(). A request from a device starts serve(), which
 * builds the bundle and sends it in paced lines. Every way for a request to end (answer, timeout,
 * dropped device, failed send, destruction) takes its entry out of pending_ and goes through
 * complete().
 */
#include "app/link/diag/diag_peer_link.h"

#include "app/link/transport/transport.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <exception>
#include <vector>

namespace app {

namespace {

const QString kDiagPrefix = QStringLiteral("DIAG_");
const QString kReqPrefix = QStringLiteral("DIAG_REQ:");

// Resumes on a later turn of the event loop, never inside the caller.
void postResume(std::coroutine_handle<> h) {
  if (auto* loop = QCoreApplication::instance()) {
    QMetaObject::invokeMethod(loop, [h] { h.resume(); }, Qt::QueuedConnection);
  } else {
    // With no application object there is no event loop to queue on, so the coroutine resumes
    // right here.
    h.resume();
  }
}

// Links a waiting request() to complete(): a result that is already there skips the suspension,
// otherwise the handle is left in Pending for complete() to resume. The shared pointer keeps
// Pending alive after its map entry is erased.
struct PendingAwaiter {
  std::shared_ptr<DiagPeerLink::Pending> pending;
  bool await_ready() const noexcept { return pending->result.has_value(); }
  void await_suspend(std::coroutine_handle<> h) noexcept { pending->waiter = h; }
  DiagResult await_resume() const { return *pending->result; }
};

struct Pause {
  Clock& clock;
  qint64 ms;
  // Held by the awaiter, which stays in the coroutine frame during the suspension, so the timer
  // handle lasts as long as the wait.
  std::shared_ptr<TimerHandle> timer;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    timer = clock.schedule(ms, false, [h] { postResume(h); });
  }
  void await_resume() const noexcept {}
};

// The failure text of a "DIAG_ERR:" line: no line breaks or colons, at most 120 characters.
QString errorText(const QString& text) {
  QString out = text;
  for (QChar& c : out) {
    if (c == QLatin1Char('\r') || c == QLatin1Char('\n') || c == QLatin1Char(':')) c = QLatin1Char(' ');
  }
  if (out.size() > DiagPeerLink::kMaxErrorChars) {
    qsizetype cut = DiagPeerLink::kMaxErrorChars;
    // If the 120th character opens a surrogate pair, only 119 are kept.
    if (out[cut - 1].isHighSurrogate()) --cut;  // keep pairs whole
    out.truncate(cut);
  }
  return out;
}

}  // namespace

DiagPeerLink::DiagPeerLink(BuildBundle buildBundle, Log log, OnServed onServed, Send send, Clock& clock)
    : buildBundle_(std::move(buildBundle)),
      log_(std::move(log)),
      onServed_(std::move(onServed)),
      send_(std::move(send)),
      clock_(clock),
      alive_(std::make_shared<bool>(true)) {}

// Ends every waiting request with "disconnected". A resumed request() then works only on its own
// locals and the shared Pending, not on this object, and a suspended serve() sees alive_ turned
// false and stops.
DiagPeerLink::~DiagPeerLink() {
  *alive_ = false;
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& [key, p] : pending) complete(p, DiagResult{key.second, std::nullopt, QStringLiteral("disconnected")});
}

bool DiagPeerLink::handle(const QString& deviceId, const QString& line) {
  if (!line.startsWith(kDiagPrefix)) return false;
  if (line.startsWith(kReqPrefix)) {
    // The returned task is dropped; a QCoro task starts at once and runs on without its owner.
    serve(deviceId, line.mid(kReqPrefix.size()));
    return true;
  }
  feed(deviceId, line);
  return true;
}

void DiagPeerLink::feed(const QString& deviceId, const QString& line) {
  std::optional<DiagResult> result;
  if (const auto beginId = diagBeginId(line)) {
    // A transfer is taken only in answer to a request of ours.
    if (pending_.count({deviceId, *beginId}) == 0) return;
    auto& assembler = assemblers_[deviceId];
    result = assembler.add(line);
    // A begin line with a bad size leaves nothing to receive, so the map keeps entries only for
    // running transfers.
    if (!assembler.isReceiving()) assemblers_.erase(deviceId);
  } else if (auto it = assemblers_.find(deviceId); it != assemblers_.end()) {
    result = it->second.add(line);
    if (!it->second.isReceiving()) assemblers_.erase(it);
  } else {
    DiagAssembler idle;  // only an error line gives something here
    result = idle.add(line);
  }
  if (!result) return;
  // The device is part of the key, so a device can finish only requests that were sent to it.
  const auto it = pending_.find({deviceId, result->id});
  if (it == pending_.end()) return;  // nobody waits for it
  // The pointer is copied before the erase, which would otherwise drop the map's reference while
  // it is still needed.
  const auto pending = it->second;
  pending_.erase(it);
  complete(pending, std::move(*result));
}

void DiagPeerLink::complete(const std::shared_ptr<Pending>& pending, DiagResult result, bool fromTimer) {
  // The first result wins; later ones are discarded.
  if (pending->result) return;
  pending->result = std::move(result);
  // A timer that just fired stays with its request and goes when the waiter is done.
  if (!fromTimer) pending->timer.reset();
  if (pending->waiter) {
    const auto h = pending->waiter;
    // Cleared before resuming, so the same handle cannot be resumed twice.
    pending->waiter = {};
    postResume(h);
  }
}

void DiagPeerLink::onTimeout(const QString& deviceId, const QString& id) {
  const auto it = pending_.find({deviceId, id});
  if (it == pending_.end()) return;
  const auto pending = it->second;
  pending_.erase(it);
  // A transfer that is still running for this request is dropped with it.
  if (auto a = assemblers_.find(deviceId); a != assemblers_.end() && a->second.currentId() == id) {
    assemblers_.erase(a);
  }
  complete(pending, DiagResult{id, std::nullopt, QStringLiteral("timeout")}, true);
}

// Sends to all devices before the first wait, so their time limits run side by side: three silent
// devices take about 30 s, not 90. The list is taken by value because the coroutine outlives the
// call that started it.
QCoro::Task<QMap<QString, DiagResult>> DiagPeerLink::request(QStringList deviceIds) {
  const QString id = newDiagReqId();
  std::vector<std::pair<QString, std::shared_ptr<Pending>>> waits;
  for (const QString& deviceId : deviceIds) {
    bool seen = false;
    for (const auto& w : waits) seen = seen || w.first == deviceId;
    // A repeated device would overwrite its own entry under the same key and leave the first
    // Pending without an answer.
    if (seen) continue;
    auto pending = std::make_shared<Pending>();
    // Registered before sending, so an answer that arrives during send_ already finds its request.
    pending_[{deviceId, id}] = pending;
    pending->timer = clock_.schedule(kRequestTimeoutMs, false, [this, deviceId, id] { onTimeout(deviceId, id); });
    waits.emplace_back(deviceId, pending);
    try {
      send_(deviceId, kReqPrefix + id);
    } catch (...) {
      pending_.erase({deviceId, id});
      // Nobody waits yet, so this only stores the result, and the loop below picks it up without
      // suspending.
      complete(pending, DiagResult{id, std::nullopt, QStringLiteral("error")});
    }
  }
  QMap<QString, DiagResult> results;
  // Awaiters are named: a temporary inside the co_await expression is not safe with every compiler.
  for (const auto& wait : waits) {
    PendingAwaiter awaiter{wait.second};
    DiagResult result = co_await awaiter;
    results.insert(wait.first, std::move(result));
  }
  co_return results;
}

void DiagPeerLink::dropDevice(const QString& deviceId) {
  assemblers_.erase(deviceId);
  if (serving_ && servingDevice_ == deviceId) {
    // The serve to this device stops at its next step.
    ++serveGeneration_;
    // Released here because the stopped coroutine leaves without touching serving_. Another serve
    // can start before the old one has noticed.
    serving_ = false;
  }
  // Collected first and completed after the loop, so that nothing set off by a completion can
  // disturb the iteration.
  std::vector<std::pair<QString, std::shared_ptr<Pending>>> dropped;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->first.first == deviceId) {
      dropped.emplace_back(it->first.second, it->second);
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [id, pending] : dropped) complete(pending, DiagResult{id, std::nullopt, QStringLiteral("disconnected")});
}

// For error lines, where a failed send has nobody left to be reported to.
void DiagPeerLink::sendLine(const QString& deviceId, const QString& line) {
  try {
    send_(deviceId, line);
  } catch (...) {
  }
}

QCoro::Task<void> DiagPeerLink::serve(QString deviceId, QString id) {
  // A malformed id gets no answer, not even an error line.
  if (!isValidDiagReqId(id)) co_return;
  // One serve at a time for all devices together.
  if (serving_) {
    sendLine(deviceId, QStringLiteral("DIAG_ERR:") + id + QStringLiteral(":busy"));
    co_return;
  }
  serving_ = true;
  servingDevice_ = deviceId;
  // Tells this serve from later ones: if it got 1, dropDevice makes it 2 and the next serve 3, so
  // the old one no longer matches.
  const quint64 generation = ++serveGeneration_;
  // A copy of the pointer stays readable after the object is gone. current() tests it first and so
  // never reads serveGeneration_ from a destroyed object.
  const std::shared_ptr<bool> alive = alive_;
  // Still this object's serve to a device that is still there.
  const auto current = [&] { return *alive && serveGeneration_ == generation; };

  std::optional<QString> failure;
  try {
    const QByteArray bundle = co_await buildBundle_();
    if (!current()) co_return;
    const QStringList lines = diagChunkCommands(id, bundle);
    for (qsizetype i = 0; i < lines.size(); ++i) {
      send_(deviceId, lines[i]);
      // Checked after each send and each wait, as the device may have been dropped or this object
      // destroyed meanwhile.
      if (!current()) co_return;
      if ((i + 1) % kLinesPerPause == 0) {
        Pause pause{clock_, kServePauseMs, nullptr};
        co_await pause;
        if (!current()) co_return;
      }
    }
    log_(QStringLiteral("[diag] gửi log %1 B cho %2").arg(bundle.size()).arg(logSafe(deviceId)));
    if (onServed_) onServed_(deviceId);
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
  } catch (...) {
    failure = QStringLiteral("error");
  }
  if (!current()) co_return;
  if (failure) {
    sendLine(deviceId, QStringLiteral("DIAG_ERR:") + id + QLatin1Char(':') + errorText(*failure));
    if (!current()) co_return;
  }
  // Reached only while this serve is still the current one, so it cannot release a newer serve.
  serving_ = false;
}

}  // namespace app
