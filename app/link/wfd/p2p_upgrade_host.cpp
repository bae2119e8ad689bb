/*
 * Moves a device that is linked over LAN or USB to a Wi-Fi Direct group, one attempt at a time. A
 * hello passes admit and onHello, and startAttempt then has either the device (goAndroid) or this
 * PC (goWindows) own the group. When the device reports ready, onReady checks its signature and
 * hands over to connect or awaitWgoClient, which finish by sending the address to move to. The
 * steps are coroutines sharing current_, generation_ and alive_, so after each wait they must
 * check that their attempt still stands before touching members. Failures end in abort, and
 * drainQueue lets the next waiting device in.
 */
#include "app/link/wfd/p2p_upgrade_host.h"

#include "app/common/channel_call.h"
#include "app/common/store/preferences.h"
#include "app/link/wfd/wifi_direct_control.h"
#include "app/link/codec/crypto_util.h"
#include "app/link/auth/device_identity.h"
#include "app/link/transport/transport.h"
#include "app/link/trust/wd_trust_store.h"

#include <exception>

namespace app {
namespace {

using Json = nlohmann::ordered_json;

// Serves both as the role the host is set to and as the capability a device must list in its
// hello.
const QString kWgo = QStringLiteral("wgo");
const QString kAndroidGroupPrefix = QStringLiteral("192.168.49.");
const QString kPcGroupPrefix = QStringLiteral("192.168.137.");
// The host address announced when a client is accepted by its reported address and the group
// status gave none.
const QString kPcGroupAddress = QStringLiteral("192.168.137.1");
// Largest "wdPeerByDevice" text read.

// Device names and addresses in log lines are cut shorter than reasons and errors.
constexpr qsizetype kNameChars = 64;

QString errorText(const std::exception& e) { return logSafe(QString::fromUtf8(e.what()), 200); }

// Runs a radio call whose outcome does not matter.
QCoro::Task<void> ignoreErrors(QCoro::Task<void> task) {
  // Callers drop the returned task. QCoro tasks start at once and run on without an owner, so an
  // exception that left this coroutine would reach nobody.
  try {
    co_await std::move(task);
  } catch (...) {
  }
}

// The STA channel in MHz; 0 when it cannot be read.
QCoro::Task<int> staFreqOrZero(WifiDirectControl& wd) {
  int freq = 0;
  try {
    freq = co_await wd.staFreqMhz();
  } catch (...) {
  }
  co_return freq;
}

// The value is exactly the boolean false.
bool exactlyFalse(const WdMap& map, const char* key) {
  // A missing key or a value of another type gives false here, so goWindows keeps waiting only on
  // an explicit "advertising": false.
  const auto* v = engine::Find(map, key);
  const bool* b = v ? v->get_if<bool>() : nullptr;
  return b && !*b;
}

// Entries that are not maps are skipped, and a missing list gives no clients.
QList<WdMap> clientsOf(const WdMap& status) {
  QList<WdMap> out;
  if (const auto* list = mapList(status, "clients")) {
    for (const auto& entry : *list) {
      if (const auto* m = engine::AsMap(entry)) out.append(*m);
    }
  }
  return out;
}

}  // namespace

P2pUpgradeHost::P2pUpgradeHost(P2pUpgradeActions actions, WifiDirectControl& wifiDirect, WdTrustStore& trust,
                               DeviceIdentity& identity, Preferences& prefs, Clock& clock)
    : actions_(std::move(actions)),
      wd_(wifiDirect),
      trust_(trust),
      identity_(identity),
      prefs_(prefs),
      clock_(clock) {}

// Suspended coroutines hold their own copy of the alive_ pointer, so they can still read the flag
// once the members are gone. It has to be cleared before close wakes them, or they would go on
// using this object.
P2pUpgradeHost::~P2pUpgradeHost() {
  *alive_ = false;
  // Sleeping steps wake, see the host gone and end.
  sleeps_.close();
}

QStringList P2pUpgradeHost::queued() const {
  QStringList ids;
  for (const auto& q : queue_) ids << q.id;
  return ids;
}

void P2pUpgradeHost::mark(const QString& text) {
  // Counts from the start of the latest attempt, also for lines logged between attempts.
  actions_.log(QStringLiteral("[p2p] nang cap +%1ms %2").arg(clock_.nowMs() - stopwatchStart_).arg(text));
}

void P2pUpgradeHost::send(const QString& id, const QString& text) { actions_.send(id, text); }

// Reads the identity, so goAndroid and goWindows await identity_.init() before calling it. The
// nonce sent here is the one onReady expects back and checks the signature against.
void P2pUpgradeHost::sendGo(const QString& id, P2pGo go) {
  go.nonce = nonce_;
  go.hostId = identity_.id();
  go.hostName = identity_.name();
  go.hostPk = base64Encode(identity_.publicKey());
  send(id, p2pEncode(QString::fromLatin1(kP2pGo), go.toJson()));
}

void P2pUpgradeHost::sendUp(const QString& id, const QString& hostIp) {
  // Sends the port actually listened on, which may differ from the default of 5000.
  send(id, p2pEncode(QString::fromLatin1(kP2pUp), P2pUp{nonce_, hostIp, activeControlPort()}.toJson()));
}

void P2pUpgradeHost::onCommand(const QString& deviceId, const QString& name, const QString& line) {
  if (disposed_) return;
  // A line that decodes as a hello is used up here even if its fields do not parse; it is not
  // tried as another command. The same holds for ready below.
  if (auto map = p2pDecode(QString::fromLatin1(kP2pHello), line)) {
    if (auto hello = P2pHello::fromJson(*map)) admit(Queued{deviceId, name, std::move(*hello)}, false);
    return;
  }
  if (auto map = p2pDecode(QString::fromLatin1(kP2pReady), line)) {
    if (auto ready = P2pReady::fromJson(*map)) onReady(deviceId, std::move(*ready));
    return;
  }
  if (auto reason = p2pReason(line)) onDeviceFail(deviceId, *reason);
}

// ---- Hello ------------------------------------------------------------------------------------

QCoro::Task<void> P2pUpgradeHost::onHello(QString id, QString name, P2pHello hello) {
  auto alive = alive_;
  const QString who = logSafe(name, kNameChars);
  const QString no = QString::fromLatin1(kP2pNo);
  if (!actions_.isEnabled()) {
    send(id, no + "off");
    co_return;
  }
  // A new hello from the device being served replaces its own attempt. This does not go through
  // abort, so no failure line is sent, the radio is left as it is and the queue is not started.
  // Raising generation_ ends the old steps at their next check.
  if (current_ && *current_ == id && !actions_.pairingDialogOpen()) {
    mark(QStringLiteral("%1 xin lai giua luot -> bo luot cu, lo luot moi").arg(who));
    ++generation_;
    attemptTimer_.reset();
    current_.reset();
  }
  if (!current_ && !actions_.pairingDialogOpen()) {
    if (!actions_.isOnLan(id) && !actions_.isOnUsb(id)) co_return;
    const bool wantPcGo = actions_.role() == kWgo;
    // With the host set to "wgo", a device without that capability is refused with "off"; there is
    // no fallback to a group owned by the device.
    const bool pcGo = wantPcGo && hello.caps.contains(kWgo);
    if (wantPcGo && !pcGo) {
      actions_.log(QStringLiteral("[p2p] nang cap: %1 (app cu, khong lam duoc PC-GO) -> tu choi").arg(who));
      send(id, no + "off");
      co_return;
    }
    // goAndroid disconnects an existing connection first, which would cut off another device on
    // Wi-Fi Direct. As group owner the PC can keep several clients, so this limit does not apply
    // then.
    if (!pcGo && actions_.otherOnWifiDirect(id)) {
      send(id, no + "taken");
      co_return;
    }
    QByteArray key;
    const bool trusted = co_await identityHolds(id, name, hello, &key);
    if (!*alive || disposed_) co_return;
    if (!trusted) {
      send(id, no + "identity");
      co_return;
    }
    // The route may have been switched off while the trust list loaded.
    if (!actions_.isEnabled()) {
      send(id, no + "off");
      co_return;
    }
    // Another hello may have started an attempt while identityHolds was waiting. This request then
    // falls through and is queued or told "busy".
    if (!current_) {
      startAttempt(id, name, hello, key, pcGo);
      co_return;
    }
  }
  // Waiting in line exists only in the PC-owned role; otherwise a second device gets "busy" and
  // has to ask again.
  if (actions_.role() == kWgo && current_ && !actions_.pairingDialogOpen() && *current_ != id) {
    bool replaced = false;
    // A device holds one place in the queue. A repeated hello updates the entry where it stands,
    // so asking again neither loses nor gains a turn.
    for (auto& q : queue_) {
      if (q.id == id) {
        q.name = name;
        q.hello = hello;
        replaced = true;
      }
    }
    if (!replaced) queue_.append(Queued{id, name, hello});
    mark(QStringLiteral("%1 xin nang cap trong luc dang lo \"%2\" -> xep hang").arg(who, logSafe(currentName_, kNameChars)));
    co_return;
  }
  send(id, no + "busy");
}

// Passes only if the id in the hello is the id of the link, the key matches that id, and the trust
// list holds exactly this key for it. key is written only when the result is true.
QCoro::Task<bool> P2pUpgradeHost::identityHolds(QString id, QString name, P2pHello hello, QByteArray* key) {
  auto alive = alive_;
  if (hello.id != id) co_return false;
  const auto pk = base64Decode(QStringView(hello.pk));
  if (!pk || pk->isEmpty() || !p2pKeyMatchesId(*pk, id)) co_return false;
  bool trusted = false;
  try {
    co_await trust_.load();
    if (!*alive) co_return false;
    trusted = trust_.isTrusted(id, *pk);
  } catch (...) {
    // A failed load leaves trusted false, so the device is refused as if it were not on the list.
    if (!*alive) co_return false;
  }
  if (!trusted) {
    actions_.log(
        QStringLiteral("[p2p] nang cap: %1 khong nam trong danh sach da ghep -> tu choi").arg(logSafe(name, kNameChars)));
    co_return false;
  }
  *key = *pk;
  co_return true;
}

// Resets everything that belongs to one attempt before the first step runs. Each step receives
// gen, and once generation_ has moved on it ends without acting.
void P2pUpgradeHost::startAttempt(const QString& id, const QString& name, const P2pHello& hello,
                                  const QByteArray& key, bool pcGo) {
  current_ = id;
  const int gen = ++generation_;
  currentName_ = name;
  wdName_ = hello.wdName;
  devicePk_ = key;
  linkUp_ = false;
  readySeen_ = false;
  pcGo_ = pcGo;
  // A new nonce for each attempt makes onReady ignore a ready line that answers an earlier one.
  nonce_ = p2pNewNonce();
  stopwatchStart_ = clock_.nowMs();
  mark(QStringLiteral("%1 xin nang cap (wdName=\"%2\", vai %3)")
           .arg(logSafe(name, kNameChars), logSafe(wdName_, kNameChars), pcGo ? QStringLiteral("PC-GO") : QStringLiteral("Android-GO")));
  // Covers the whole attempt until the link is up, where the timer is reset. The comparison keeps
  // a late timer from aborting the attempt that followed.
  attemptTimer_ = clock_.schedule(kAttemptLimitMs, false, [this, gen] {
    if (generation_ == gen) abort(QStringLiteral("qua gio"), QStringLiteral("timeout"));
  });
  if (pcGo) {
    goWindows(gen, id);
  } else {
    goAndroid(gen, id);
  }
}

// ---- Android-GO --------------------------------------------------------------------------------

QCoro::Task<void> P2pUpgradeHost::goAndroid(int gen, QString id) {
  auto alive = alive_;
  try {
    co_await identity_.init();
    if (!live(alive, gen)) co_return;
    const int freq = co_await staFreqOrZero(wd_);
    if (!live(alive, gen)) co_return;
    const WdMap status = co_await wd_.clientStatus();
    if (!live(alive, gen)) co_return;
    // A connection that is merely being re-established counts as well, since it could take the
    // radio back while the new group is being joined.
    if (mapFlag(status, "connected") || mapFlag(status, "rejoining")) {
      co_await wd_.disconnectPeer();
      if (!live(alive, gen)) co_return;
    }
    P2pGo go;
    // 0 tells that the channel of the PC's own Wi-Fi could not be read; the attempt continues
    // without it.
    go.staFreq = freq;
    sendGo(id, std::move(go));
    mark(QStringLiteral("gui P2P_GO (kenh STA %1 MHz) + bat do peer").arg(freq));
    // Not awaited: the scan runs while the device builds its group, and findPeer reads the results
    // later.
    ignoreErrors(wd_.scanPeers());
  } catch (const std::exception& e) {
    if (live(alive, gen)) abort(QStringLiteral("loi chuan bi: ") + errorText(e), QStringLiteral("host"));
  }
}

QCoro::Task<void> P2pUpgradeHost::connect(int gen, QString id) {
  auto alive = alive_;
  try {
    const std::optional<QString> known = rememberedPeer(id);
    const std::optional<Peer> peer = co_await findPeer(gen, known);
    if (!live(alive, gen)) co_return;
    if (!peer) {
      abort(QStringLiteral("khong thay group cua tablet"), QStringLiteral("nopeer"));
      co_return;
    }
    // A peer found by name under a different id counts as new: with A remembered and B found, the
    // device is told that pairing comes first.
    const bool isKnown = known && *known == peer->id;
    if (!isKnown) send(id, QString::fromLatin1(kP2pPairing));
    co_await wd_.stopScan();
    if (!live(alive, gen)) co_return;
    mark(isKnown ? QStringLiteral("thay group (peer da biet) -> vao") : QStringLiteral("thay group (peer moi) -> ghep + vao"));
    const bool started = co_await wd_.connectPeer(peer->id);
    if (!live(alive, gen)) co_return;
    if (!started) {
      abort(QStringLiteral("native tu choi connect_peer (PC dang lam GO)"), QStringLiteral("host"));
      co_return;
    }
    QString errorSeen;
    // A status read that throws uses up one poll but does not end the attempt; only a reported
    // error without a connection ends the loop early.
    for (int i = 0; i < kJoinPolls; ++i) {
      co_await sleepOn(clock_, kPollMs, &sleeps_);
      if (!live(alive, gen)) co_return;
      WdMap status;
      try {
        status = co_await wd_.clientStatus();
      } catch (...) {
        if (!live(alive, gen)) co_return;
        continue;
      }
      if (!live(alive, gen)) co_return;
      const bool connected = mapFlag(status, "connected");
      const QString localIp = mapText(status, "localIp");
      // Being connected is not enough. The address must lie in the device's group, because it is
      // the one sent to the device as the place to reach this host.
      if (connected && localIp.startsWith(kAndroidGroupPrefix)) {
        linkUp_ = true;
        attemptTimer_.reset();
        mark(QStringLiteral("link len, IP host=%1 -> gui P2P_UP").arg(logSafe(localIp, kNameChars)));
        sendUp(id, localIp);
        wd_.rememberPeer(peer->id);
        rememberPeerFor(id, peer->id);
        // current_ is cleared next, so this is what lets onDeviceFail recognise a device that
        // reports trouble after P2P_UP.
        lastUpgraded_ = id;
        current_.reset();
        drainQueue();
        co_return;
      }
      const QString error = mapText(status, "error");
      if (!error.isEmpty() && !connected) {
        errorSeen = error;
        break;
      }
    }
    // A remembered peer that could not be joined is dropped, so the next attempt announces and
    // treats it as a new pairing.
    if (isKnown) forgetPeerOf(id);
    abort(errorSeen.isEmpty() ? QStringLiteral("vao group qua lau")
                              : QStringLiteral("vao group loi: ") + logSafe(errorSeen, 200),
          QStringLiteral("join"));
  } catch (const std::exception& e) {
    if (live(alive, gen)) abort(QStringLiteral("loi vao group: ") + errorText(e), QStringLiteral("host"));
  }
}

// Looks for the remembered id, or for the declared Wi-Fi Direct name regardless of case. The
// ordinary device name counts only if no such name was declared: with wdName_ "Tab-A", peer
// "tab-a" matches but a peer carrying just currentName_ does not.
QCoro::Task<std::optional<P2pUpgradeHost::Peer>> P2pUpgradeHost::findPeer(int gen, std::optional<QString> known) {
  auto alive = alive_;
  QString lastLogged;
  for (int pass = 0; pass < kPeerSearchPasses; ++pass) {
    co_await sleepOn(clock_, kPollMs, &sleeps_);
    if (!live(alive, gen)) co_return std::nullopt;
    QList<WdMap> peers;
    try {
      peers = co_await wd_.peerList();
    } catch (...) {
    }
    if (!live(alive, gen)) co_return std::nullopt;
    QStringList names;
    for (const auto& p : peers) names << mapText(p, "name");
    const QString joined = names.join(QStringLiteral(", "));
    // Logs the peer names only when they differ from the last pass, so a long search does not
    // repeat the same line.
    if (joined != lastLogged) {
      lastLogged = joined;
      mark(QStringLiteral("peer: [%1]").arg(logSafe(joined, 200)));
    }
    const QString wd = wdName_.toLower();
    const QString current = currentName_.toLower();
    for (const auto& p : peers) {
      const QString peerId = mapText(p, "id");
      if (peerId.isEmpty()) continue;
      const QString peerName = mapText(p, "name");
      const QString lower = peerName.toLower();
      const bool match = (known && peerId == *known) || (!wd.isEmpty() && lower == wd) ||
                         (wd.isEmpty() && !current.isEmpty() && lower == current);
      if (match) co_return Peer{peerId, peerName};
    }
    // Scans again on every multiple of kRescanEvery. Pass 0 would also satisfy the remainder test,
    // but goAndroid has only just started a scan.
    if (pass > 0 && pass % kRescanEvery == 0) {
      try {
        co_await wd_.scanPeers();
      } catch (...) {
      }
      if (!live(alive, gen)) co_return std::nullopt;
      mark(QStringLiteral("chua thay group cua tablet -> dung lai watcher"));
    }
  }
  co_return std::nullopt;
}

// ---- PC-GO -------------------------------------------------------------------------------------

QCoro::Task<void> P2pUpgradeHost::goWindows(int gen, QString id) {
  auto alive = alive_;
  // The expected client, the refusal list and the client list are all matched by this name, so the
  // role cannot work without it.
  if (wdName_.isEmpty()) {
    abort(QStringLiteral("tablet khong khai wdName"), QStringLiteral("host"));
    co_return;
  }
  try {
    co_await identity_.init();
    if (!live(alive, gen)) co_return;
    co_await wd_.wgoStart();
    if (!live(alive, gen)) co_return;

    bool ready = false;
    QString lastError;
    // Polling ends on "ok", or as soon as the group is reported as no longer running. In the
    // second case ready stays false and lastError explains the abort below.
    const bool started = co_await pollWgo(gen, kGroupStartPolls, [&](int, const std::optional<WdMap>& status) {
      if (!status) return false;
      lastError = mapText(*status, "error");
      if (mapFlag(*status, "ok")) {
        ready = true;
        return true;
      }
      return !mapFlag(*status, "running");
    });
    // false means the attempt has already been ended or replaced, so there is nothing left to
    // abort. Running out of polls is told apart by ready.
    if (!started) co_return;
    if (!ready) {
      abort(QStringLiteral("GO khong len: ") + logSafe(lastError, 200), QStringLiteral("host"));
      co_return;
    }

    co_await wd_.wgoExpect(wdName_);
    if (!live(alive, gen)) co_return;

    bool hasGroup = false;
    const bool watched = co_await pollWgo(gen, kAdvertisingPolls, [&](int, const std::optional<WdMap>& status) {
      if (!status) return false;
      // Worked out afresh on each status, so the device is told about clients connected at the
      // last reading and not at an earlier one.
      hasGroup = false;
      for (const auto& c : clientsOf(*status)) hasGroup = hasGroup || mapFlag(c, "connected");
      // Stops waiting unless advertising is explicitly false. Running out of polls is no failure
      // either; P2P_GO is sent all the same.
      return !exactlyFalse(*status, "advertising");
    });
    if (!watched) co_return;

    const int freq = co_await staFreqOrZero(wd_);
    if (!live(alive, gen)) co_return;
    const QString hostWdName = actions_.hostWdName();
    P2pGo go;
    go.pcGo = true;
    go.hostWdName = hostWdName;
    go.hasGroup = hasGroup;
    go.staFreq = freq;
    sendGo(id, std::move(go));
    mark(QStringLiteral("GO san sang, cho \"%1\" -> gui P2P_GO (PC-GO, ten \"%2\"%3)")
             .arg(logSafe(wdName_, kNameChars), logSafe(hostWdName, kNameChars),
                  hasGroup ? QStringLiteral(", group da co client -> tablet join") : QString()));
    // Runs beside the attempt without being awaited, so a refusal is reported before the attempt
    // timer would run out.
    watchWgoFail(gen);
  } catch (const std::exception& e) {
    if (live(alive, gen)) abort(QStringLiteral("loi dung GO: ") + errorText(e), QStringLiteral("host"));
  }
}

// Returns false only when the attempt is no longer live. true covers both a satisfied done and
// used-up polls, so callers must look at what done recorded. done gets no status when the read
// failed, and the first poll comes without a delay.
QCoro::Task<bool> P2pUpgradeHost::pollWgo(int gen, int polls,
                                           std::function<bool(int, const std::optional<WdMap>&)> done) {
  auto alive = alive_;
  for (int i = 0; i < polls; ++i) {
    if (i > 0) {
      co_await sleepOn(clock_, kPollMs, &sleeps_);
      if (!live(alive, gen)) co_return false;
    }
    std::optional<WdMap> status;
    try {
      status = co_await wd_.wgoStatus();
    } catch (...) {
    }
    if (!live(alive, gen)) co_return false;
    if (done(i, status)) break;
  }
  co_return true;
}

QCoro::Task<void> P2pUpgradeHost::watchWgoFail(int gen) {
  auto alive = alive_;
  for (int i = 0; i < kRefusalWatchPolls; ++i) {
    co_await sleepOn(clock_, kRefusalWatchMs, &sleeps_);
    if (!live(alive, gen) || linkUp_) co_return;
    WdMap status;
    try {
      status = co_await wd_.wgoStatus();
    } catch (...) {
      // Checking alive_ is enough here, because the next round tests the generation right after
      // its sleep.
      if (!*alive) co_return;
      continue;
    }
    if (!live(alive, gen) || linkUp_) co_return;
    const QString wd = wdName_.toLower();
    // The list may name other devices, so only an entry equal to this attempt's name, ignoring
    // case, ends it.
    for (const QString& failed : mapTextList(status, "failed")) {
      if (failed.toLower() == wd) {
        abort(QStringLiteral("Windows khong nhan \"%1\" (FromIdAsync null) -> bao tablet ngay").arg(logSafe(wdName_, kNameChars)),
              QStringLiteral("pcrefused"));
        co_return;
      }
    }
  }
}

// Waits until the PC's group shows the device as a connected client, since the device's own report
// does not tell which host address to send.
QCoro::Task<void> P2pUpgradeHost::awaitWgoClient(int gen, QString id, QString clientIp) {
  auto alive = alive_;
  QString goIp;
  QString clientSeen;
  const bool polled = co_await pollWgo(gen, kClientPolls, [&](int poll, const std::optional<WdMap>& status) {
    if (status) {
      const QString wd = wdName_.toLower();
      for (const auto& c : clientsOf(*status)) {
        if (mapText(c, "name").toLower() == wd && mapFlag(c, "connected")) {
          // goIp may still be empty although the client is connected; polling then goes on until
          // the group has its address.
          goIp = mapText(*status, "goIp");
          clientSeen = mapText(c, "ip");
        }
      }
    }
    if (!goIp.isEmpty()) return true;
    if (poll >= kTrustReportedIpFromPoll && clientIp.startsWith(kPcGroupPrefix)) {
      mark(QStringLiteral("GO khong co \"%1\" trong danh sach (tablet da o san trong group) -> tin IP tablet bao %2")
               .arg(logSafe(wdName_, kNameChars), logSafe(clientIp, kNameChars)));
      clientSeen = clientIp;
      goIp = kPcGroupAddress;
      return true;
    }
    return false;
  });
  if (!polled || !live(alive, gen)) co_return;
  if (goIp.isEmpty()) {
    abort(QStringLiteral("tablet bao da vao nhung GO khong thay client \"%1\"").arg(logSafe(wdName_, kNameChars)),
          QStringLiteral("join"));
    co_return;
  }
  linkUp_ = true;
  attemptTimer_.reset();
  // Remembers the client name under the device id, which dropWgoClient later needs to remove it
  // from the group.
  groupClients_[id] = wdName_;
  mark(QStringLiteral("client %1 (tablet bao %2) trong GO, IP host=%3 -> gui P2P_UP")
           .arg(logSafe(clientSeen, kNameChars), logSafe(clientIp, kNameChars), logSafe(goIp, kNameChars)));
  sendUp(id, goIp);
  ignoreErrors(wd_.wgoForget(wdName_));
  lastUpgraded_ = id;
  current_.reset();
  drainQueue();
}

// ---- Ready, failures, aborts --------------------------------------------------------------------

QCoro::Task<void> P2pUpgradeHost::onReady(QString id, P2pReady ready) {
  auto alive = alive_;
  // Ignores a ready line from a device that is not being served, and one that arrives after the
  // link is up.
  if (!current_ || *current_ != id || linkUp_ || readySeen_) co_return;
  if (ready.nonce != nonce_) co_return;
  // Copied before the wait, because a new attempt could overwrite the members while init is
  // pending and the signature would then be checked against the wrong nonce or key.
  const int gen = generation_;
  const QString nonce = nonce_;
  const QByteArray devicePk = devicePk_;
  // One proof per attempt: a second ready line while this one is handled is ignored.
  readySeen_ = true;
  bool valid = false;
  try {
    co_await identity_.init();
    if (!*alive) co_return;
    valid = p2pVerifyAuth(ready.auth, nonce, identity_.publicKey(), devicePk);
  } catch (...) {
    valid = false;
  }
  // Comes before the look at valid, so a bad signature from an ended attempt cannot abort the one
  // that replaced it.
  if (!live(alive, gen)) co_return;
  if (!valid) {
    abort(QStringLiteral("chu ky nonce SAI"), QStringLiteral("auth"));
    co_return;
  }
  // The name in the ready line replaces the one from the hello, and the peer search and client
  // match that follow use it.
  if (!ready.wdName.isEmpty()) wdName_ = ready.wdName;
  if (pcGo_) {
    mark(QStringLiteral("tablet bao da vao GO + chu ky hop le"));
    co_await awaitWgoClient(gen, id, ready.clientIp);
  } else {
    mark(QStringLiteral("tablet bao group san + chu ky hop le"));
    co_await connect(gen, id);
  }
}

// During an attempt the failure simply aborts it, with no reply since the device already knows.
// Afterwards it applies only to the device upgraded last, and only while no other attempt runs,
// and it undoes that upgrade.
void P2pUpgradeHost::onDeviceFail(const QString& id, const QString& reason) {
  if (current_ && *current_ == id) {
    abort(QStringLiteral("tablet bao: ") + logSafe(reason, 200), std::nullopt);
    return;
  }
  if (current_ || !lastUpgraded_ || *lastUpgraded_ != id) return;
  lastUpgraded_.reset();
  actions_.log(QStringLiteral("[p2p] nang cap: tablet khong chuyen duoc sang P2P (%1) -> roi link")
                   .arg(logSafe(reason, 200)));
  actions_.reachabilityHint();
  if (groupClients_.contains(id)) {
    dropWgoClient(id);
  } else if (!actions_.otherOnWifiDirect(id) && actions_.isOnLan(id)) {
    wd_.forgetPeer();
    ignoreErrors(wd_.disconnectPeer());
  }
}

// The way out for a failed attempt; without one it does nothing. reason goes to the device as a
// failure, except "off", which is sent as a refusal, and without a reason nothing is sent.
void P2pUpgradeHost::abort(const QString& logText, const std::optional<QString>& reason) {
  if (!current_) return;
  mark(QStringLiteral("BO: ") + logText);
  // Raised before anything else is undone, so steps still waiting end at their next check instead
  // of acting on a closed attempt.
  ++generation_;
  attemptTimer_.reset();
  const QString id = *current_;
  current_.reset();
  if (reason) {
    send(id, *reason == QLatin1String("off") ? QString::fromLatin1(kP2pNo) + *reason
                                             : QString::fromLatin1(kP2pFail) + *reason);
  }
  // "off" comes from cancelAll, which has emptied the queue already.
  if (!reason || *reason != QLatin1String("off")) drainQueue();
  // drainQueue has only set a timer, so pcGo_ and wdName_ still describe the aborted attempt here.
  if (pcGo_) {
    pcGo_ = false;
    if (!wdName_.isEmpty()) ignoreErrors(wd_.wgoForget(wdName_));
  } else if (actions_.otherOnWifiDirect(id)) {
    // Another device is using the connection, so only the peer scan is stopped.
    ignoreErrors(wd_.stopScan());
  } else {
    ignoreErrors(wd_.disconnectPeer());
  }
}

void P2pUpgradeHost::drainQueue() {
  if (queue_.isEmpty() || disposed_) return;
  drainTimer_ = clock_.schedule(kQueueDelayMs, false, [this] {
    // Checked again when the timer fires, since a fresh hello may have started an attempt or the
    // queue may have been emptied during the delay.
    if (current_ || queue_.isEmpty() || disposed_) return;
    admit(queue_.takeFirst(), true);
  });
}

// Fresh and queued requests both come through here, so a queued device passes every check of
// onHello again when its turn comes.
QCoro::Task<void> P2pUpgradeHost::admit(Queued entry, bool fromQueue) {
  auto alive = alive_;
  if (fromQueue) mark(QStringLiteral("toi luot \"%1\" (xep hang)").arg(logSafe(entry.name, kNameChars)));
  co_await onHello(entry.id, entry.name, entry.hello);
  // A request that started nothing (a refusal, or a restart that failed its checks) must not
  // hold up the ones waiting behind it.
  if (*alive && !current_) drainQueue();
}

// ---- Controller calls ---------------------------------------------------------------------------

void P2pUpgradeHost::onDeviceGone(const QString& deviceId) {
  // Goes backwards so that a removal shifts only entries already visited: taking out index 1 of
  // three moves index 2, which has been looked at.
  for (qsizetype i = queue_.size() - 1; i >= 0; --i) {
    if (queue_[i].id == deviceId) queue_.removeAt(i);
  }
  // Once the new link is up the attempt is no longer ended by the device's departure. Before that
  // it is, without a message to a device that has left.
  if (current_ && *current_ == deviceId && !linkUp_) abort(QStringLiteral("thiet bi roi di"), std::nullopt);
}

QCoro::Task<std::optional<QString>> P2pUpgradeHost::forgetDevice(QString deviceId) {
  auto alive = alive_;
  // Ends a running attempt first, so it cannot store the peer again after it has been forgotten
  // below.
  if (current_ && *current_ == deviceId) abort(QStringLiteral("thiet bi vua bi Quen"), QStringLiteral("forgotten"));
  if (lastUpgraded_ && *lastUpgraded_ == deviceId) lastUpgraded_.reset();
  co_await dropWgoClient(deviceId);
  if (!*alive) co_return std::nullopt;
  // Read before it is erased, because the caller gets the forgotten peer id as the result.
  const std::optional<QString> peer = rememberedPeer(deviceId);
  forgetPeerOf(deviceId);
  co_return peer;
}

void P2pUpgradeHost::cancelAll(const QString& logText) {
  // Queued devices are refused and removed before abort runs, so none of them can start in place
  // of the aborted attempt.
  for (const auto& q : queue_) send(q.id, QString::fromLatin1(kP2pNo) + QStringLiteral("off"));
  queue_.clear();
  abort(logText, QStringLiteral("off"));
}

QCoro::Task<void> P2pUpgradeHost::dropWgoClient(QString deviceId) {
  // take removes the entry before the wait, so a second call for the same device finds an empty
  // name and does not drop the client twice.
  const QString name = groupClients_.take(deviceId);
  if (name.isEmpty()) co_return;
  try {
    co_await wd_.wgoDrop(name);
  } catch (...) {
  }
}

std::optional<QString> P2pUpgradeHost::wgoClientName(const QString& deviceId) const {
  const auto it = groupClients_.constFind(deviceId);
  if (it == groupClients_.constEnd()) return std::nullopt;
  return *it;
}

void P2pUpgradeHost::noteWgoClient(const QString& deviceId, const QString& clientName) {
  // Empty names are not stored, because dropWgoClient reads an empty name as no entry.
  if (!deviceId.isEmpty() && !clientName.isEmpty()) groupClients_[deviceId] = clientName;
}

// Unlike abort, this sends nothing and leaves the radio alone. The object stays valid, but
// commands and queue timers are ignored from then on.
void P2pUpgradeHost::dispose() {
  ++generation_;
  attemptTimer_.reset();
  drainTimer_.reset();
  current_.reset();
  disposed_ = true;
  // Steps asleep in a poll wake, see the new generation and end.
  sleeps_.close();
}

// ---- Remembered peers ---------------------------------------------------------------------------

nlohmann::ordered_json P2pUpgradeHost::readPeers() const {
  // Any failure reads as an empty map, so callers carry on as if no peer had been remembered.
  try {
    return readPeerMap(prefs_.getString(QString::fromLatin1(kPeerByDeviceKey)));
  } catch (...) {
  }
  return Json::object();
}

void P2pUpgradeHost::writePeers(const nlohmann::ordered_json& peers) {
  prefs_.setString(QString::fromLatin1(kPeerByDeviceKey), peerMapText(peers));
}

std::optional<QString> P2pUpgradeHost::rememberedPeer(const QString& id) const { return peerIn(readPeers(), id); }

void P2pUpgradeHost::rememberPeerFor(const QString& id, const QString& peer) {
  // Rewrites the whole stored map with this one entry set. Errors are swallowed because the device
  // is already connected, and at worst it is treated as a new peer next time.
  try {
    Json peers = readPeers();
    peers[id.toStdString()] = peer.toStdString();
    writePeers(peers);
  } catch (...) {
  }
}

void P2pUpgradeHost::forgetPeerOf(const QString& id) {
  try {
    Json peers = readPeers();
    // Nothing was removed, so the preference is not written.
    if (peers.erase(id.toStdString()) == 0) return;
    writePeers(peers);
  } catch (...) {
  }
}

}  // namespace app
