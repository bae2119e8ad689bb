/*
 * Polls the Bluetooth status for pairing requests and carries one at a time through approval to a
 * Wi-Fi Direct link. run() refreshes pending_ and hands a request to authAndConnect, which fixes
 * the target, key, group role and a fresh nonce for the attempt. Approval comes either from
 * verifyTrustAuth or from the code dialog through onCodeDialogGone, and both paths lead to
 * doConnect. reportUp and fail then tell the tablet the outcome and set the timers that tidy up.
 * Steps run as coroutines on shared members, so after an await they check the alive flag first and
 * then, through current(), that nonce_ still names their attempt.
 */
#include "app/ui/connection/wifi_direct/wifi_direct_host_state.h"

#include "app/common/async.h"
#include "app/common/text/log_safe.h"
#include "app/common/ui_language.h"
#include "app/controller/core/controller_context.h"
#include "app/controller/dashboard_controller.h"
#include "app/link/auth/device_identity.h"
#include "app/link/auth/session_auth_messages.h"
#include "app/link/codec/crypto_util.h"
#include "app/link/trust/wd_trust_store.h"
#include "app/link/wfd/p2p_upgrade_host.h"
#include "app/link/wfd/p2p_upgrade_messages.h"
#include "app/services/links/ble_client.h"
#include "app/services/links/wifi_direct_client.h"

namespace app {
namespace {

// Longest part of a tablet's or plugin's text put into a shown reason or a log line.
constexpr qsizetype kOutsideTextChars = 200;

QString outside(const QString& text) { return logSafe(text, kOutsideTextChars); }

// The state text sent to the tablet; a failure of the Bluetooth channel is only logged.
QCoro::Task<> publish(BleClient* ble, QString text, std::function<void(const QString&)> log) {
  // Arguments are taken by value or as a plain pointer, so the coroutine touches nothing of the
  // dialog state; dispose() relies on this when it sends a last text while the state is being
  // destroyed.
  try {
    co_await ble->setState(std::move(text));
  } catch (const std::exception& e) {
    if (log) log(QStringLiteral("[p2p] gui trang thai BLE loi: ") + outside(QString::fromUtf8(e.what())));
  }
}

}  // namespace

// ---- environment ----

WifiDirectHostEnv WifiDirectHostEnv::of(DashboardController& controller) {
  const ControllerContext& ctx = controller.context();
  WifiDirectHostEnv env;
  env.controller = &controller;
  env.wifiDirect = ctx.deps.wifiDirect;
  env.ble = ctx.deps.ble;
  env.messenger = ctx.deps.messenger;
  env.trust = ctx.deps.trust;
  env.identity = ctx.deps.identity;
  env.clock = &ctx.clock;
  // A late step (an answer after the dialog and the controller have gone) finds them gone.
  QPointer<DashboardController> c(&controller);
  env.nativeLog = [c](const QString& line) {
    if (c && c->context().nativeLog) c->context().nativeLog(line);
  };
  env.noteWgoClient = [c](const QString& id, const QString& name) {
    if (c && !c->context().disposed) c->noteWgoClient(id, name);
  };
  // Answers false, as if no session had been asked, once the controller has gone or is disposed.
  env.releaseWifiDirect = [c](const QString& keepId) {
    return c && !c->context().disposed && c->releaseWifiDirect(keepId);
  };
  return env;
}

// trust and identity are left out because the code copes without them: a null trust store makes
// every tablet untrusted, and a null identity makes the signature check fail.
bool WifiDirectHostEnv::usable() const { return controller && wifiDirect && ble && messenger && clock; }

QString wdPhaseName(WdPhase phase) {
  switch (phase) {
    case WdPhase::idle: return {};
    case WdPhase::authing: return QStringLiteral("authing");
    case WdPhase::connecting: return QStringLiteral("connecting");
    case WdPhase::connected: return QStringLiteral("connected");
    case WdPhase::failed: return QStringLiteral("failed");
  }
  // Reached only by a value outside the enumerators, since the switch returns for each of them.
  return {};
}

// ---- life ----

WifiDirectHostDialogState::WifiDirectHostDialogState(WifiDirectHostEnv env, std::optional<QString> requestedId,
                                                     QObject* parent)
    : QObject(parent), env_(std::move(env)), requestedId_(std::move(requestedId)) {
  codeClose_ = std::make_shared<CloseNotifier>();
}

WifiDirectHostDialogState::~WifiDirectHostDialogState() { dispose(); }

void WifiDirectHostDialogState::start() {
  // started_ is not lowered again, so a dialog whose loop has ended cannot be restarted; it needs
  // a new state object.
  if (started_ || disposed_) return;
  started_ = true;
  detach(run());
}

void WifiDirectHostDialogState::onClosed() {
  // Lowering shown_ makes current() false and ends the loop at its next check. The tablet's state
  // is not touched here; dispose() does that.
  if (!shown_) return;
  shown_ = false;
  Q_EMIT changed();
}

void WifiDirectHostDialogState::dispose() {
  if (disposed_) return;
  disposed_ = true;
  running_ = false;
  shown_ = false;
  phaseTimer_.reset();
  trustTimer_.reset();
  closeTimer_.reset();
  // An attempt still in approval sends nothing from here; its state is cleared by cancelCompare()
  // or the approval timer while the object lives.
  if (phase_ == WdPhase::connecting || phase_ == WdPhase::connected)
    app::spawn(publish(env_.ble, ble_state::text(ble_state::cleared()), env_.nativeLog));
  // A code dialog still showing closes; its actions find the state gone.
  if (auto close = std::exchange(codeClose_, nullptr)) close->set(true);
  *alive_ = false;
  // The flag must be down before the sleeps are ended: a sleeper woken by this reads it in pause()
  // and gets false, so its caller stops without touching members.
  sleeps_.close();
}

void WifiDirectHostDialogState::detach(QCoro::Task<> task) const {
  // The log is copied so that the error callback does not need this object, which may be gone when
  // a task fails.
  auto log = env_.nativeLog;
  app::spawn(std::move(task), [log](const QString& error) {
    if (log) log(QStringLiteral("[p2p] loi: ") + outside(error));
  });
}

QCoro::Task<bool> WifiDirectHostDialogState::pause(qint64 ms) {
  // The shared flag is copied into the coroutine's frame because this object may be destroyed
  // during the sleep; reading alive_ afterwards would go through a dead object.
  Alive alive = alive_;
  co_await sleepOn(*env_.clock, ms, &sleeps_);
  co_return *alive;
}

// ---- small steps ----

void WifiDirectHostDialogState::mark(const QString& text) const {
  // Times in the log count from the start of the latest attempt, and are 0 before the first one.
  const qint64 ms = watchRunning_ ? env_.clock->nowMs() - watchStartMs_ : 0;
  if (env_.nativeLog) env_.nativeLog(QStringLiteral("[p2p] +") + QString::number(ms) + QStringLiteral("ms ") + text);
}

void WifiDirectHostDialogState::sendState(const ble_state::Json& state) {
  app::spawn(publish(env_.ble, ble_state::text(state), env_.nativeLog));
}

QCoro::Task<> WifiDirectHostDialogState::sendStateNow(ble_state::Json state) {
  // Waits for the send to finish, which sendState does not. publish() swallows a channel failure,
  // so returning from here does not prove that the tablet got the text.
  co_await publish(env_.ble, ble_state::text(state), env_.nativeLog);
}

void WifiDirectHostDialogState::setPhase(WdPhase phase) {
  phase_ = phase;
  Q_EMIT changed();
}

void WifiDirectHostDialogState::setStatus(const QString& status) {
  status_ = status;
  Q_EMIT changed();
}

// The pointer leads into pending_ and is good only until ingestClientReqs replaces the list. Copy
// the request before any await.
const WdPairingRequest* WifiDirectHostDialogState::pendingOf(const QString& id) const {
  for (const WdPairingRequest& r : pending_)
    if (r.id == id) return &r;
  return nullptr;
}

// Read afresh for every poll, so a device blocked while the dialog is open drops out of the list
// at the next one.
QSet<QString> WifiDirectHostDialogState::blockedIds() const {
  QSet<QString> ids;
  if (env_.controller)
    for (const BlockedDevice& b : env_.controller->blockedDevices()) ids.insert(b.id);
  return ids;
}

QString WifiDirectHostDialogState::randomNonce() { return toHex(randomBytes(8)); }

QCoro::Task<engine::EncodableValue> WifiDirectHostDialogState::callWifiDirect(std::string method) {
  // Held in the coroutine's frame, so the channel object lives until the reply has come.
  auto channel = std::make_shared<engine::AppChannel>(env_.messenger, WifiDirectClient::kChannel);
  co_return co_await callChannelOrThrow(*channel, std::move(method));
}

void WifiDirectHostDialogState::toggleDetails() {
  showDetails_ = !showDetails_;
  Q_EMIT changed();
}

void WifiDirectHostDialogState::closeSelf() {
  if (!shown()) return;
  if (view_.close) view_.close();
}

// ---- the polling loop ----

QCoro::Task<> WifiDirectHostDialogState::run() {
  Alive alive = alive_;
  setStatus(S::t(QStringLiteral("Đang chờ thiết bị…"), QStringLiteral("Waiting for device…")));
  // 600 polls with a 500 ms pause before each give 300 s of listening, plus the time the status
  // calls take.
  for (int i = 0; i < kMaxPolls && running_ && shown(); ++i) {
    // pause() has to be tested first: when it gives false the object may be gone, and the short
    // circuit keeps running_ and shown() from being read.
    if (!co_await pause(kPollMs) || !running_ || !shown()) break;
    engine::EncodableMap status;
    try {
      status = co_await env_.ble->status();
    } catch (const ChannelError& e) {
      // No answer from the Bluetooth plugin counts as its error.
      if (!*alive) co_return;
      // The pass still runs to its end with this map, so the status line is rebuilt from it before
      // the error check at the bottom leaves the loop.
      status[engine::EncodableValue("error")] = engine::EncodableValue(e.text().toStdString());
    }
    if (!*alive || !shown()) break;
    ++polls_;
    ingestClientReqs(status);

    // A trusted tablet's signature over this attempt's nonce.
    if (trusted_ && phase_ == WdPhase::authing && !sigSeen_ && target_) {
      if (const WdPairingRequest* r = pendingOf(*target_); r && !r->auth.isEmpty() && r->nonce == nonce_) {
        // Raised before the check starts so the next poll does not verify the same signature
        // again; verifyTrustAuth lowers it if the signature is refused.
        sigSeen_ = true;
        detach(verifyTrustAuth(r->auth));
      }
    }
    // The device the dialog was opened for, once, whether or not it asks to pair.
    if (requestedId_ && !requestedTaken_ && phase_ == WdPhase::idle && !starting_) {
      if (const WdPairingRequest* r = pendingOf(*requestedId_)) {
        requestedTaken_ = true;
        // Also marks the request as handled, so the branch for new requests below does not start
        // it a second time.
        handled_.insert(r->key());
        authAndConnect(*r);
      }
    }
    // Any new pairing request.
    if ((phase_ == WdPhase::idle || phase_ == WdPhase::failed) && !codeOpen_ && !starting_) {
      for (const WdPairingRequest& r : pending_) {
        // A key in handled_ is not started automatically again, even after a failure. pickRequest
        // and retryFromPc do not look at handled_, so the user can still start it by hand.
        if (!r.pair || handled_.contains(r.key())) continue;
        handled_.insert(r.key());
        const WdPairingRequest chosen = r;
        authAndConnect(chosen);
        break;
      }
    }
    advertising_ = mapFlag(status, "advertising");
    status_ = outside(fmtDebug(status));
    Q_EMIT changed();

    // The target's request has gone: cancel at once while approving, after 30 s while the link
    // is being brought up.
    if (target_ && pendingOf(*target_)) goneSince_.reset();
    if (target_ && (phase_ == WdPhase::authing || phase_ == WdPhase::connecting) && !pendingOf(*target_)) {
      if (!goneSince_) goneSince_ = env_.clock->nowMs();
      // With the link coming up, a request first missed at 1,000 ms cancels at the first poll from
      // 31,000 ms on; if it reappears earlier, goneSince_ is reset and the count starts over.
      if (phase_ == WdPhase::authing || env_.clock->nowMs() - *goneSince_ >= kGoneWhileConnectingMs) {
        goneSince_.reset();
        if (codeClose_) codeClose_->set(true);
        cancelCompare();
      }
    }
    // An error ends polling for the life of the dialog, so later requests, signatures and vanished
    // targets are no longer noticed.
    if (!mapText(status, "error").isEmpty()) break;
  }
}

void WifiDirectHostDialogState::ingestClientReqs(const engine::EncodableMap& status) {
  QList<WdPairingRequest> kept = wdRequestsOf(status, blockedIds());
  if (!shown()) return;
  // Equal lists are left alone, which spares the view a signal on polls that bring nothing new.
  if (kept != pending_) {
    pending_ = std::move(kept);
    Q_EMIT changed();
  }
}

void WifiDirectHostDialogState::pickRequest(const QString& key) {
  for (const WdPairingRequest& r : pending_) {
    if (r.key() != key) continue;
    const WdPairingRequest chosen = r;
    authAndConnect(chosen);
    return;
  }
}

// ---- approval ----

void WifiDirectHostDialogState::authAndConnect(const WdPairingRequest& request) {
  // A failed or connected phase does not count as busy, so a new attempt may start from either.
  if (codeOpen_ || busy() || !shown()) return;
  detach(authAndConnectTask(request));
}

QCoro::Task<> WifiDirectHostDialogState::authAndConnectTask(WdPairingRequest request) {
  Alive alive = alive_;
  watchStartMs_ = env_.clock->nowMs();
  watchRunning_ = true;
  mark(QStringLiteral("bam Ghep (") + outside(request.name.isEmpty() ? QStringLiteral("?") : request.name) +
       QLatin1Char(')'));
  const QByteArray pk = base64Decode(QStringView(request.pk)).value_or(QByteArray());
  // A key that is empty or does not decode ends the attempt here, before the target, key and phase
  // of the previous one are overwritten.
  if (pk.isEmpty()) co_return;

  peerPk_ = pk;
  target_ = request.id;
  targetName_ = request.name;
  wdName_ = request.wdName;
  const QString role = env_.controller ? env_.controller->wifiDirectRole() : QString();
  // The PC runs the group only when all three hold. With role "wgo" and a tablet that lists "wgo"
  // but gives no Wi-Fi Direct name, pcGo_ is false and the tablet runs it.
  pcGo_ = role == QLatin1String("wgo") && request.caps.contains(QStringLiteral("wgo")) && !wdName_.isEmpty();
  prep_.reset();
  peerId_.reset();
  mark(pcGo_ ? QStringLiteral("vai PC-GO (tablet vao nhom cua PC)") : QStringLiteral("vai Android-GO (PC vao nhom tablet)"));

  // Set before the first await, so busy() refuses a second request while the trust list loads and
  // phase_ still shows the old value.
  starting_ = true;
  bool trusted = false;
  if (env_.trust) {
    co_await env_.trust->load();
    if (!*alive) co_return;
    trusted = env_.trust->isTrusted(request.id, pk);
  }
  trusted_ = trusted;
  sigSeen_ = false;
  if (trusted_) mark(QStringLiteral("may da tin -> cho chu ky nonce, khong so ma"));
  // The new nonce makes current() false for every earlier attempt, so steps of theirs that are
  // still waiting stop when they resume.
  nonce_ = randomNonce();
  const QString nonce = nonce_;

  if (!shown()) {
    starting_ = false;
    co_return;
  }
  reason_.clear();
  // The phase changes before starting_ is lowered, so busy() stays true without a gap.
  setPhase(WdPhase::authing);
  starting_ = false;
  // Wall time, 60 s ahead. The tablet and the code dialog both receive this same value, so they
  // count down to one moment.
  const qint64 expiresAt = env_.clock->wallMs() + kCompareMs;
  int freq = 0;
  try {
    freq = co_await env_.wifiDirect->staFreqMhz();
  } catch (const ChannelError&) {
    // The frequency is optional: on a channel error the attempt goes on with 0.
    freq = 0;
  }
  // The dialog may have been closed or the attempt cancelled during the call, and then nothing may
  // be announced to the tablet.
  if (!*alive || !current(nonce) || phase_ != WdPhase::authing) co_return;

  bleState_ = ble_state::comparing(nonce, request.id, expiresAt, freq, trusted_, pcGo_);
  sendState(bleState_);
  // The link work begins while approval is still under way; whoever ends the attempt before the
  // connection must therefore call abortWd().
  if (pcGo_) {
    startPrep(nonce);
  } else {
    scanStarted_ = true;
    // The client is passed as a parameter, not captured: a parameter is copied into the
    // coroutine's frame, while captures would die with the temporary lambda at the first
    // suspension.
    detach([](WifiDirectClient* wd) -> QCoro::Task<> { co_await wd->scanPeers(); }(env_.wifiDirect));
  }
  phaseTimer_ = env_.clock->schedule(kCompareMs, false, [this] {
    if (phase_ == WdPhase::connecting || phase_ == WdPhase::connected) return;
    scanStarted_ = false;
    detach(abortWd());
    sendState(ble_state::cleared());
  });
  if (trusted_) {
    setStatus(S::t(QStringLiteral("Máy đã tin — đang chờ chữ ký…"), QStringLiteral("Trusted device — waiting for signature…")));
    // Without a valid signature within 8 s the attempt falls back to the code. The deadline is not
    // extended, so at most 52 of the 60 s are left for typing.
    trustTimer_ = env_.clock->schedule(kTrustWaitMs, false, [this, expiresAt] {
      if (!shown() || phase_ != WdPhase::authing || codeOpen_) return;
      mark(QStringLiteral("khong nhan chu ky sau 8 s -> so ma"));
      // Besides what is shown, this stops run() from accepting a signature that arrives after the
      // code dialog has opened.
      trusted_ = false;
      bleState_["trusted"] = false;
      sendState(bleState_);
      openCodeDialog(expiresAt);
    });
  } else {
    openCodeDialog(expiresAt);
  }
}

void WifiDirectHostDialogState::openCodeDialog(qint64 expiresAtMs) {
  if (!shown()) return;
  // While this is up, run() starts no new request and authAndConnect refuses one.
  codeOpen_ = true;
  // Each dialog gets its own notifier, because the previous one may already be set and would close
  // this dialog at once.
  codeClose_ = std::make_shared<CloseNotifier>();
  codeTriesLeft_ = kCodeTries;
  codeAccepted_ = false;
  // The dialog's callbacks may run after this object has gone, so they hold a guarded pointer
  // instead of this.
  QPointer<WifiDirectHostDialogState> self(this);
  PairCodeDialogArgs args;
  args.closeSignal = codeClose_;
  args.expiresAtMs = expiresAtMs;
  args.name = targetName_;
  args.deviceId = target_.value_or(QString());
  args.routeName = QStringLiteral("Bluetooth");
  args.clock = env_.clock;
  args.onSubmit = [self](QString code) -> QCoro::Task<PairEntryResult> {
    if (!self) co_return PairEntryResult{0, PairEntryOutcome::failed};
    co_return co_await self->submitCode(std::move(code));
  };
  args.onCancel = [self] {
    if (self) self->cancelCompare();
  };
  args.onBlock = [self] {
    if (!self) return;
    if (self->target_ && !self->target_->isEmpty())
      self->detach(self->blockThenCancel(*self->target_, self->targetName_));
    else
      self->cancelCompare();
  };
  args.onGone = [self] {
    if (self) self->onCodeDialogGone();
  };
  codeDialog_ = showPairCodeEntryDialog(view_.context ? view_.context() : nullptr, std::move(args));
  Q_EMIT changed();
}

QCoro::Task<PairEntryResult> WifiDirectHostDialogState::submitCode(QString code) {
  const QString digits = authDigitsOnly(code);
  // Only the number of digits is checked here; the digits themselves go to the controller. The
  // connection does not start yet but in onCodeDialogGone, once the dialog has closed.
  if (digits.size() == 6 && target_) {
    codeAccepted_ = true;
    if (env_.controller) env_.controller->primePairingCode(*target_, digits);
    co_return PairEntryResult{codeTriesLeft_, PairEntryOutcome::ok};
  }
  // Starting from 5, the first entry without six digits leaves 4 and answers wrong; the fifth
  // leaves 0 and answers failed.
  --codeTriesLeft_;
  mark(QStringLiteral("go thieu so (con ") + QString::number(codeTriesLeft_) + QStringLiteral(" lan)"));
  co_return PairEntryResult{codeTriesLeft_, codeTriesLeft_ <= 0 ? PairEntryOutcome::failed : PairEntryOutcome::wrong,
                            codeTriesLeft_ <= 0};
}

void WifiDirectHostDialogState::onCodeDialogGone() {
  codeDialog_ = nullptr;
  if (view_.codeClosed) view_.codeClosed();
  // Three endings meet here: an accepted code connects, used-up tries cancel, and any other close
  // does nothing more, as cancelCompare has its own call from the dialog's buttons.
  if (codeAccepted_) {
    codeAccepted_ = false;
    codeOpen_ = false;
    Q_EMIT changed();
    detach(doConnect());
  } else if (codeTriesLeft_ <= 0) {
    cancelCompare();
  }
}

QCoro::Task<> WifiDirectHostDialogState::blockThenCancel(QString id, QString name) {
  Alive alive = alive_;
  // The id and name are this coroutine's own copies, since target_ may be reset while the block is
  // being stored.
  if (env_.controller) co_await env_.controller->blockDevice(id, name);
  if (*alive) cancelCompare();
}

QCoro::Task<> WifiDirectHostDialogState::verifyTrustAuth(QString auth) {
  const QByteArray hostPk = env_.identity ? env_.identity->publicKey() : QByteArray();
  // The key trusted when the attempt started; a request that now names another key is refused.
  const WdPairingRequest* r = target_ ? pendingOf(*target_) : nullptr;
  const bool sameKey = r && base64Decode(QStringView(r->pk)).value_or(QByteArray()) == peerPk_;
  // The signature must fit this attempt's nonce and this PC's public key under the tablet's key,
  // so one made for an earlier nonce does not pass.
  const bool good = sameKey && !hostPk.isEmpty() && p2pVerifyAuth(auth, nonce_, hostPk, peerPk_);
  if (!good) {
    mark(QStringLiteral("chu ky tin cay SAI"));
    // Lets the next poll try again with whatever signature the request then carries, until the
    // trust timer switches to the code.
    sigSeen_ = false;
    co_return;
  }
  mark(QStringLiteral("chu ky tin cay HOP LE -> tu duyet"));
  // Stops the fallback, which would otherwise open the code dialog.
  trustTimer_.reset();
  if (shown() && phase_ == WdPhase::authing) co_await doConnect();
}

void WifiDirectHostDialogState::cancelCompare() {
  trustTimer_.reset();
  trusted_ = false;
  // Tested before phase_ is set to idle below. A link that is already up is not torn down by a
  // cancel.
  if (phase_ != WdPhase::connected) {
    scanStarted_ = false;
    detach(abortWd());
  }
  codeOpen_ = false;
  if (codeClose_) codeClose_->set(true);
  phaseTimer_.reset();
  sendState(ble_state::cleared());
  if (shown()) {
    phase_ = WdPhase::idle;
    // Without a target current() is false, so a doConnect still waiting for a call stops when it
    // resumes.
    target_.reset();
    Q_EMIT changed();
    closeSelf();
  }
}

QCoro::Task<> WifiDirectHostDialogState::doConnect() {
  if (!shown()) co_return;
  Alive alive = alive_;
  mark(QStringLiteral("ma dung / may da luu -> duyet"));
  // The approval window is over; its timer must not abort the link now being built.
  phaseTimer_.reset();
  setPhase(WdPhase::connecting);
  const QString nonce = nonce_;
  const QString target = target_.value_or(QString());
  // Carries the message out of the handler, because C++ does not allow co_await inside a catch
  // block and the abort below has to be awaited.
  std::optional<QString> error;
  try {
    if (pcGo_) {
      co_await autoWgo(nonce);
    } else {
      co_await sendStateNow(ble_state::approvedTabletGroup(target, nonce));
      if (!*alive || !current(nonce)) co_return;
      co_await autoWd(nonce);
    }
  } catch (const std::exception& e) {
    error = outside(QString::fromUtf8(e.what()));
  }
  // A failed call on the Wi-Fi Direct channel ends the attempt instead of leaving it hanging.
  if (!error || !*alive || !current(nonce)) co_return;
  mark(QStringLiteral("loi kenh Wi-Fi Direct: ") + *error);
  co_await abortWd();
  // Checked again after the abort, so that a cancel or a newer attempt in the meantime is not
  // reported as this failure.
  if (!*alive || !current(nonce)) co_return;
  fail(QStringLiteral("WD: ") + *error);
}

QCoro::Task<> WifiDirectHostDialogState::reportUp(QString nonce, QString hostIp) {
  Alive alive = alive_;
  co_await sendStateNow(ble_state::linkReady(pcGo_, hostIp, env_.controller ? env_.controller->controlPort() : 0,
                                             target_.value_or(QString()), nonce));
  // Compares the nonce alone instead of using current(), so the cleanup timer is started even when
  // the dialog has closed but the object still lives.
  if (!*alive || nonce_ != nonce) co_return;
  startCleanupTimer();
  if (!shown()) co_return;
  // Set directly because setStatus emits changed(), giving the view phase and text in one signal.
  phase_ = WdPhase::connected;
  setStatus(S::t(QStringLiteral("✓ Wi-Fi Direct đã sẵn sàng · IP máy tính "), QStringLiteral("✓ Wi-Fi Direct ready · PC IP ")) +
            hostIp);
  closeTimer_ = env_.clock->schedule(kCloseAfterUpMs, false, [this] {
    if (shown()) closeSelf();
  });
}

void WifiDirectHostDialogState::fail(const QString& reason) {
  const QString nonce = nonce_;
  // The tablet is told even if the dialog is no longer shown; only the steps for the view depend
  // on that.
  sendState(ble_state::failed(target_.value_or(QString()), nonce, reason));
  startCleanupTimer();
  if (!shown()) return;
  phase_ = WdPhase::failed;
  reason_ = reason;
  setStatus(QStringLiteral("❌ ") + reason);
  closeTimer_ = env_.clock->schedule(kCloseAfterFailMs, false, [this, nonce] {
    // A retry within the 120 s has a new nonce, so this timer does not close the dialog on the
    // newer attempt.
    if (phase_ == WdPhase::failed && nonce_ == nonce) closeSelf();
  });
}

void WifiDirectHostDialogState::startCleanupTimer() {
  const QString nonce = nonce_;
  // Takes the place of the approval timer in phaseTimer_. The outcome stays readable for 30 s, and
  // the nonce check keeps a newer attempt's state from being wiped.
  phaseTimer_ = env_.clock->schedule(kCleanupMs, false, [this, nonce] {
    if (nonce_ == nonce) sendState(ble_state::cleared());
  });
}

void WifiDirectHostDialogState::retryFromPc() {
  if (target_) {
    // Takes the request as last polled, not the one the attempt began with, so a key or name the
    // tablet has changed since is used.
    if (const WdPairingRequest* r = pendingOf(*target_)) {
      mark(QStringLiteral("Thu lai tu PC"));
      const WdPairingRequest chosen = *r;
      authAndConnect(chosen);
      return;
    }
  }
  // With no request from the target there is nothing to restart; only the reason changes and the
  // phase stays as it was.
  reason_ = S::t(QStringLiteral("Máy tính bảng đã ngắt Bluetooth — bấm Thử lại trên máy tính bảng."),
                 QStringLiteral("The tablet disconnected Bluetooth — tap Retry on the tablet."));
  Q_EMIT changed();
}

}  // namespace app
