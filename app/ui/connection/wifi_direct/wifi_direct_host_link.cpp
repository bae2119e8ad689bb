// The dialog's link procedures: the PC joins the tablet's group (Android-GO), or the tablet joins
// the PC-run group (PC-GO), and the undoing of either. Every poll waits 150 ms and then checks
// that its attempt is still the one under way; a superseded or abandoned attempt stops there and
// publishes nothing.
#include "app/common/async.h"
#include "app/common/text/log_safe.h"
#include "app/common/ui_language.h"
#include "app/controller/dashboard_controller.h"
#include "app/link/auth/device_identity.h"
#include "app/services/links/wifi_direct_client.h"
#include "app/ui/connection/wifi_direct/wifi_direct_host_state.h"

namespace app {
namespace {

// Names, addresses and errors from the tablet or the native side go through here before they reach
// the log or a message; 200 is the limit given to logSafe.
QString outside(const QString& text) { return logSafe(text, 200); }
QString quoted(const QString& text) { return QLatin1Char('"') + text + QLatin1Char('"'); }

// A null name means any connected client, which is not the same as an empty name: that one matches
// only a client whose name is empty too. Names are compared without regard to case, and a status
// without a client list counts as nobody connected.
bool connectedClient(const engine::EncodableMap& status, const QString& name) {
  const engine::EncodableList* clients = mapList(status, "clients");
  if (!clients) return false;
  for (const auto& c : *clients) {
    const engine::EncodableMap* m = replyMap(c);
    if (!m || !mapFlag(*m, "connected")) continue;
    if (name.isNull() || mapText(*m, "name").toLower() == name.toLower()) return true;
  }
  return false;
}

}  // namespace

// ---- Android-GO: the PC joins the tablet's group ----

QCoro::Task<> WifiDirectHostDialogState::autoWd(QString nonce) {
  // A copy of its own, because the dialog may go during any wait. After a wait the flag is tested
  // before current(), which reads members; where pause() is awaited, its result takes that place.
  Alive alive = alive_;
  WifiDirectClient& wd = *env_.wifiDirect;
  if (!scanStarted_) {
    co_await wd.scanPeers();
    if (!*alive || !current(nonce)) co_return;
  }
  // A scan started earlier serves one attempt only; the next one has to start its own.
  scanStarted_ = false;
  // Forgotten before the search, so that an abort at this stage does not take an older peer for
  // the one this attempt joined.
  peerId_.reset();

  QString lastNames;
  bool released = false;
  int restarts = 0;
  int lastRestart = 0;
  std::optional<WdMap> picked;
  const QString wdLower = wdName_.toLower();
  const QString nameLower = targetName_.toLower();
  for (int poll = 1; poll <= kSearchPolls && !picked; ++poll) {
    if (!co_await pause(kStepMs) || !current(nonce)) co_return;
    const QList<WdMap> peers = co_await wd.peerList();
    if (!*alive || !current(nonce)) co_return;
    QStringList names;
    for (const WdMap& p : peers) names << outside(mapText(p, "name"));
    // Logged only when the list changes, not at each poll.
    if (names.join(QStringLiteral(", ")) != lastNames) {
      lastNames = names.join(QStringLiteral(", "));
      mark(QStringLiteral("peer: [") + lastNames + QLatin1Char(']'));
    }
    const WdMap client = co_await wd.clientStatus();
    if (!*alive || !current(nonce)) co_return;
    // The peer of a link that is already up is no candidate, since it is not the newcomer being
    // looked for. Without a link this is empty and rules out only a peer that has no id.
    const QString busyPeer = mapFlag(client, "connected") ? mapText(client, "peerId") : QString();

    if (!peers.isEmpty()) {
      QList<WdMap> candidates;
      for (const WdMap& p : peers)
        if (mapText(p, "id") != busyPeer) candidates << p;
      if (!wdLower.isEmpty()) {
        for (const WdMap& p : candidates)
          if (mapText(p, "name").toLower() == wdLower) picked = p;  // the last one of that name
      }
      // An empty name would match every group nearby.
      if (!picked && !nameLower.isEmpty()) {
        // The fallback looks for the shown name inside the group name, first match first: "tab a"
        // is found in "direct-xy-tab a".
        for (const WdMap& p : candidates) {
          if (mapText(p, "name").toLower().contains(nameLower)) {
            picked = p;
            break;
          }
        }
      }
      // The last resort guesses, so it waits until poll 20, at least 3 seconds in, and needs a
      // single candidate and no announced group name to go by.
      if (!picked && poll >= 20 && wdLower.isEmpty() && candidates.size() == 1) picked = candidates.front();
      if (picked) {
        mark(QStringLiteral("thay Android-GO ") + quoted(outside(mapText(*picked, "name"))) + QStringLiteral(" (") +
             QString::number(peers.size()) + QStringLiteral(" peer)"));
        // The stop is not waited for. The client is passed as an argument because arguments live
        // in the coroutine's own frame, while captures would go with the temporary lambda.
        detach([](WifiDirectClient* w) -> QCoro::Task<> { co_await w->stopScan(); }(&wd));
        break;
      }
    }
    // From poll 18, at least 2.7 seconds in, an existing link is suspected of hiding the new
    // group. It is given up once per attempt: session first, then the link, then a fresh scan.
    if (!released && !busyPeer.isEmpty() && poll >= 18) {
      mark(QStringLiteral("chua thay may moi, link dang ban -> nhuong P2P truoc roi do tiep"));
      const bool asked = env_.releaseWifiDirect && env_.releaseWifiDirect(*target_);
      if (asked && (!co_await pause(kReleaseWaitMs) || !current(nonce))) co_return;
      co_await callWifiDirect("leave_link");
      if (!co_await pause(kLeaveWaitMs) || !current(nonce)) co_return;
      co_await callWifiDirect("scan_peers");
      if (!*alive || !current(nonce)) co_return;
      mark(QStringLiteral("dung lai watcher sau khi roi link"));
      released = true;
      // Gives the fresh scan its full 50 polls before a restart: after a release at poll 18 the
      // next one is due at 68.
      lastRestart = poll;
    } else if (poll - lastRestart >= 50 && restarts < 3) {
      co_await callWifiDirect("scan_peers");
      if (!*alive || !current(nonce)) co_return;
      ++restarts;
      lastRestart = poll;
      mark(QStringLiteral("~8 s chua thay may moi -> dung lai watcher (") + QString::number(restarts) + QLatin1Char(')'));
    }
    setStatus(S::t(QStringLiteral("⏳ Đang tìm nhóm Wi-Fi Direct của máy tính bảng… ("),
                   QStringLiteral("⏳ Looking for the tablet Wi-Fi Direct group… (")) +
              QString::number(peers.size()) + QLatin1Char(')'));
  }

  if (!picked) {
    // The undoing is waited for before the failure is published, and the attempt is checked again
    // after it, because a new one may have begun meanwhile.
    co_await abortWd();
    if (!*alive || !current(nonce)) co_return;
    fail(S::t(QStringLiteral("Không thấy nhóm Wi-Fi Direct của máy tính bảng sau khi duyệt. Thử lại."),
              QStringLiteral("Could not find the tablet Wi-Fi Direct group after approval. Try again.")));
    co_return;
  }

  const QString peerId = mapText(*picked, "id");
  // Stored before connecting, so that an abort halfway recognises the link as this attempt's own
  // and disconnects it.
  peerId_ = peerId;
  // Skipped when the search has already released the old session. The wait is needed only if there
  // was something to release.
  if (!released) {
    const bool asked = env_.releaseWifiDirect && env_.releaseWifiDirect(*target_);
    if (asked && (!co_await pause(kReleaseWaitMs) || !current(nonce))) co_return;
  }
  const bool accepted = co_await wd.connectPeer(peerId);
  if (!*alive || !current(nonce)) co_return;
  if (!accepted) {
    mark(QStringLiteral("native tu choi connect_peer (PC dang lam GO)"));
    co_await abortWd();
    if (!*alive || !current(nonce)) co_return;
    fail(S::t(QStringLiteral("Máy tính đang giữ nhóm Wi-Fi Direct cho máy khác — cập nhật QEL trên máy tính bảng để vào "
                             "nhóm đó."),
              QStringLiteral("The PC is hosting a Wi-Fi Direct group — update QEL on the tablet so it can join that "
                             "group.")));
    co_return;
  }

  for (int poll = 1; poll <= kLinkPolls; ++poll) {
    if (!co_await pause(kStepMs) || !current(nonce)) co_return;
    const WdMap st = co_await wd.clientStatus();
    if (!*alive || !current(nonce)) co_return;
    const QString hostIp = mapText(st, "localIp");
    // Connected without an address yet (the group's DHCP is not done): the tablet would have
    // nothing to dial, so the wait goes on.
    if (mapFlag(st, "connected") && !hostIp.isEmpty()) {
      mark(QStringLiteral("WD len, IP host=") + outside(hostIp) + QStringLiteral(" -> bao Android"));
      // Remembered only now that the link is up and has an address, so failed tries leave no trace
      // there.
      wd.rememberPeer(peerId);
      co_await reportUp(nonce, hostIp);
      co_return;
    }
    const QString error = mapText(st, "error");
    // Not each error ends the attempt: one that wdErrorFails does not count lets the polling go
    // on.
    if (wdErrorFails(error)) {
      co_await abortWd();
      if (!*alive || !current(nonce)) co_return;
      fail(QStringLiteral("WD: ") + outside(error));
      co_return;
    }
    setStatus(S::t(QStringLiteral("⏳ Đang nối Wi-Fi Direct…"), QStringLiteral("⏳ Connecting Wi-Fi Direct…")));
  }
  fail(S::t(QStringLiteral("Wi-Fi Direct không nối được (quá thời gian chờ). Thử lại."),
            QStringLiteral("Wi-Fi Direct did not connect (timed out). Try again.")));
}

// ---- PC-GO: the tablet joins the PC-run group ----

void WifiDirectHostDialogState::startPrep(const QString& nonce) {
  auto pending = std::make_shared<PendingPrep>();
  // Stored before the coroutine is spawned, as it may run at once. The shared pointer keeps the
  // result alive for both sides, whichever ends first.
  prep_ = pending;
  auto runner = [](WifiDirectHostDialogState* self, QString name, QString n,
                   std::shared_ptr<PendingPrep> p) -> QCoro::Task<> {
    p->result = co_await self->prepWgo(std::move(name), std::move(n));
    // Finished only after the result is written, since autoWgo reads it as soon as it wakes.
    p->done.finish();
  };
  app::spawn(runner(this, wdName_, nonce, pending));
}

// Stops as soon as its attempt is over, so an abandoned attempt never has the group expect the
// tablet after its undoing.
QCoro::Task<WgoPrep> WifiDirectHostDialogState::prepWgo(QString wdName, QString nonce) {
  Alive alive = alive_;
  WifiDirectClient* wd = env_.wifiDirect;
  const WgoPrep gone{QStringLiteral("dialog closed"), false, false};
  // The flag comes first here as well: current() may only be called while the dialog lives.
  const auto over = [&] { return !*alive || !current(nonce); };
  try {
    co_await wd->wgoStart();
    if (over()) co_return gone;
    bool ok = false;
    QString err;
    // Ends early on success, or when the group is neither ready nor still starting. No pause
    // follows the last read, so 3 reads would take 2 pauses, or 300 ms.
    for (int read = 1; read <= kGoStartReads; ++read) {
      const WdMap st = co_await wd->wgoStatus();
      if (over()) co_return gone;
      err = mapText(st, "error");
      if (mapFlag(st, "ok")) {
        ok = true;
        break;
      }
      if (!mapFlag(st, "running")) break;
      if (read < kGoStartReads && (!co_await pause(kStepMs) || over())) co_return gone;
    }
    if (!ok) {
      mark(QStringLiteral("GO khong len: ") + outside(err));
      co_return WgoPrep{outside(err), false, false};
    }
    co_await wd->wgoExpect(wdName);
    if (over()) co_return gone;
    WdMap last;
    // Waits only while the status says outright that advertising is false; a missing or
    // non-boolean value counts as on. If the reads run out, the preparation still goes on as
    // ready.
    for (int read = 1; read <= kAdvertiseReads; ++read) {
      last = co_await wd->wgoStatus();
      if (over()) co_return gone;
      const auto it = last.find(engine::EncodableValue("advertising"));
      const bool off = it != last.end() && it->second.get_if<bool>() && !*it->second.get_if<bool>();
      if (!off) break;
      if (read < kAdvertiseReads && (!co_await pause(kStepMs) || over())) co_return gone;
    }
    const bool hasGroup = connectedClient(last, QString());
    mark(QStringLiteral("GO san sang, cho ") + quoted(outside(wdName)) +
         (hasGroup ? QStringLiteral(" (group da co client -> tablet join)") : QString()));
    co_return WgoPrep{QString(), hasGroup, true};
  } catch (const std::exception& e) {
    const QString error = outside(QString::fromUtf8(e.what()));
    if (*alive) mark(QStringLiteral("loi dung GO: ") + error);
    co_return WgoPrep{error, false, false};
  }
}

QCoro::Task<> WifiDirectHostDialogState::autoWgo(QString nonce) {
  Alive alive = alive_;
  // Uses a preparation begun earlier if there is one. It is then taken out of the member, so a
  // later attempt cannot pick up this one's result.
  if (!prep_) startPrep(nonce);
  std::shared_ptr<PendingPrep> prep = std::exchange(prep_, nullptr);
  co_await prep->done;
  if (!*alive || !current(nonce)) co_return;
  const WgoPrep res = prep->result;
  if (!res.ok) {
    co_await abortWd();
    if (!*alive || !current(nonce)) co_return;
    const QString why = res.err.isEmpty() ? QString() : QStringLiteral(" (") + res.err + QLatin1Char(')');
    fail(S::t(QStringLiteral("Máy tính không bật được nhóm Wi-Fi Direct"), QStringLiteral("The PC could not start its Wi-Fi Direct group")) +
         why + QLatin1Char('.'));
    co_return;
  }

  WifiDirectClient* wd = env_.wifiDirect;
  // The frequency is an extra: when it cannot be read, 0 is sent and the pairing goes on.
  int freq = 0;
  try {
    freq = co_await wd->staFreqMhz();
  } catch (...) {
    freq = 0;
  }
  if (!*alive || !current(nonce)) co_return;
  const QString host = env_.identity ? env_.identity->name() : DeviceIdentity::systemHostName();
  // Sent only after the group is up and expects the tablet, which would otherwise be told to join
  // something not there yet.
  co_await sendStateNow(ble_state::approvedPcGroup(*target_, nonce, host, res.hasGroup, freq));
  if (!*alive || !current(nonce)) co_return;
  mark(QStringLiteral("duyet -> bao tablet vao GO cua PC ") + quoted(outside(host)));

  const QString name = wdName_;
  for (int poll = 1; poll <= kJoinPolls; ++poll) {
    if (!co_await pause(kStepMs) || !current(nonce)) co_return;
    WdMap st;
    try {
      st = co_await wd->wgoStatus();
    } catch (...) {
      if (!*alive) co_return;
      // The attempt itself is checked after the pause that opens the next round.
      continue;  // a failed read only skips this poll
    }
    if (!*alive || !current(nonce)) co_return;
    QString goIp = connectedClient(st, name) ? mapText(st, "goIp") : QString();
    const WdPairingRequest* req = pendingOf(*target_);
    // Reports count only if they carry the nonce of the current attempt, so an old join or failure
    // still in the list is ignored.
    const bool counts = req && req->nonce == nonce_;
    if (poll >= 10 && goIp.isEmpty() && counts && req->joined &&
        req->clientIp.startsWith(QLatin1String("192.168.137.")))
      goIp = QStringLiteral("192.168.137.1");
    if (!goIp.isEmpty()) {
      mark(quoted(outside(name)) + QStringLiteral(" da vao GO (IP host=") + outside(goIp) +
           QStringLiteral(") -> bao tablet"));
      if (env_.noteWgoClient) env_.noteWgoClient(*target_, name);
      // Runs beside the report so as not to delay it. Nobody waits for its result, so it has to
      // catch its own exceptions.
      app::spawn([](WifiDirectClient* w, QString n) -> QCoro::Task<> {
        try {
          co_await w->wgoForget(std::move(n));
        } catch (...) {
        }
      }(wd, name));
      co_await reportUp(nonce, goIp);
      co_return;
    }
    // Looked at only after the success test, so a tablet that has got in wins over an entry for it
    // in the failed list.
    bool refused = false;
    for (const QString& f : mapTextList(st, "failed"))
      if (f.compare(name, Qt::CaseInsensitive) == 0) refused = true;
    if (refused) {
      co_await abortWd();
      if (!*alive || !current(nonce)) co_return;
      fail(S::t(QStringLiteral("Windows chưa nhận máy này vào nhóm Wi-Fi Direct (thường tự hết sau vài phút)."),
                QStringLiteral("Windows did not accept this device into its Wi-Fi Direct group (usually clears in a few "
                               "minutes).")));
      co_return;
    }
    if (counts && !req->joinFail.isEmpty()) {
      // Copied before the wait below, during which the pending list, and the request pointed to,
      // may change.
      const QString why = outside(req->joinFail);
      co_await abortWd();
      if (!*alive || !current(nonce)) co_return;
      fail(S::t(QStringLiteral("Máy tính bảng không vào được nhóm Wi-Fi Direct của máy tính (") + why + QStringLiteral(")."),
                QStringLiteral("The tablet could not join the PC's Wi-Fi Direct group (") + why + QStringLiteral(").")));
      co_return;
    }
    // Refreshes the text on polls 1, 8, 15 and so on, roughly once a second.
    if (poll % 7 == 1)
      setStatus(S::t(QStringLiteral("⏳ Chờ máy tính bảng vào nhóm Wi-Fi Direct…"),
                     QStringLiteral("⏳ Waiting for the tablet to join the Wi-Fi Direct group…")));
  }
  if (!current(nonce)) co_return;
  co_await abortWd();
  if (!*alive || !current(nonce)) co_return;
  // The 75 seconds are written into the text and must follow any change to the polling: at 150 ms
  // a step they equal 500 pauses.
  fail(S::t(QStringLiteral("Máy tính bảng chưa vào được nhóm Wi-Fi Direct sau 75 giây."),
            QStringLiteral("The tablet did not join the Wi-Fi Direct group within 75 seconds.")));
}

// ---- undoing ----

QCoro::Task<> WifiDirectHostDialogState::abortWd() {
  WifiDirectClient* wd = env_.wifiDirect;
  // Whatever is needed from the dialog is copied before the first wait; code added below has to
  // keep to these locals.
  const bool pcGo = pcGo_;
  const QString name = wdName_;
  const std::optional<QString> mine = peerId_;
  auto log = env_.nativeLog;
  // Undoing runs to its end even when the dialog goes meanwhile; it touches only the client.
  try {
    if (pcGo) {
      // On the PC-run group only the expected name is withdrawn; the group itself keeps running,
      // as other tablets may be using it.
      if (!name.isEmpty()) co_await wd->wgoForget(name);
      co_return;
    }
    const WdMap st = co_await wd->clientStatus();
    const QString linked = mapText(st, "peerId");
    // With a link to "A" and "B" as this attempt's peer, or none chosen yet, only the scan stops.
    // With "A" as its own peer, or no link up at all, disconnectPeer ends the link or the try.
    if (mapFlag(st, "connected") && !linked.isEmpty() && (!mine || linked != *mine)) {
      co_await wd->stopScan();  // another tablet's link stays
    } else {
      co_await wd->disconnectPeer();
    }
  } catch (const std::exception& e) {
    // Uses the copied log function, since the dialog may be gone by now.
    if (log) log(QStringLiteral("[p2p] huy Wi-Fi Direct loi: ") + outside(QString::fromUtf8(e.what())));
  }
}

}  // namespace app
