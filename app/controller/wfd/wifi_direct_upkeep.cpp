/*
 * Runs the PC side of the Wi-Fi Direct route: it applies the switch and the role, publishes the
 * host-info record over Bluetooth LE, rejoins the last peer at start, and warns when the hotspot,
 * the firewall or a recent sleep may explain trouble. The setters change the shared switches at
 * once and leave the slow channel calls to spawned coroutines. Coroutines that go on using members
 * after a wait hold a copy of alive_ and test it first. Session events feed two maps of start and
 * end times, from which short-lived sessions are recognised.
 */
#include "app/controller/wfd/wifi_direct_upkeep.h"

#include "app/common/store/preferences.h"
#include "app/controller/core/notice_queue.h"
#include "app/controller/dashboard_controller.h"
#include "app/controller/routes/route_upkeep.h"
#include "app/controller/wfd/ble_host_info.h"
#include "app/link/auth/device_identity.h"
#include "app/link/routes/tcp_host_transport.h"
#include "app/link/trust/wd_trust_store.h"
#include "app/link/wfd/p2p_upgrade_host.h"
#include "app/link/wfd/wd_rejoin_policy.h"
#include "app/services/links/ble_client.h"
#include "app/services/links/wifi_direct_client.h"
#include "app/services/screen/stream_engine.h"
#include "app/services/system/firewall_guard.h"

#include <QSysInfo>

#include <algorithm>
#include <cstdlib>

namespace app {
namespace {

// The two role values: with "wgo" the PC runs the group, with "ago" the Android device does.
// setWifiDirectRole refuses any other text.
const QString kWgo = QStringLiteral("wgo");
const QString kAgo = QStringLiteral("ago");

constexpr qint64 kHotspotNoticeMs = 20'000;
constexpr qint64 kFirstRunNoticeMs = 20'000;
constexpr qint64 kBounceNoticeMs = 20'000;
constexpr qint64 kLongNoticeMs = 30'000;

QString onOff(bool on) { return on ? QStringLiteral("bật") : QStringLiteral("tắt"); }

// Runs a channel call whose failure changes nothing.
QCoro::Task<void> ignoreErrors(QCoro::Task<void> task) {
  try {
    // The wait has to sit inside the try: an exception thrown in a coroutine comes out when its
    // task is awaited.
    co_await std::move(task);
  } catch (...) {
  }
}

}  // namespace

WifiDirectUpkeep::WifiDirectUpkeep(ControllerContext& ctx) : ctx_(ctx) { makeUpgrade(); }

// The flag is cleared before the sleepers are woken, because they test it to learn whether they
// may touch members. They hold their own shared pointer to it, so it can be read after the unit is
// gone.
WifiDirectUpkeep::~WifiDirectUpkeep() {
  *alive_ = false;
  // Taken back only while the context still points at this unit's host, so a pointer set by
  // someone else survives.
  if (ctx_.p2p == p2p_.get()) ctx_.p2p = nullptr;
  QObject::disconnect(hotspotConnection_);
  // Steps asleep in the rejoin poll wake and see the unit gone.
  sleeps_.close();
}

void WifiDirectUpkeep::makeUpgrade() {
  const ControllerDeps& d = ctx_.deps;
  // Without one of these four no upgrade host is made. p2p_ then stays null, and the methods that
  // use it later test for that.
  if (!d.wifiDirect || !d.trust || !d.identity || !d.prefs) return;
  P2pUpgradeActions a;
  // The ten callbacks: send, log, enabled, role, host name, on Wi-Fi LAN, on USB, taken, busy,
  // unreachable.
  a.send = [this](const QString& id, const QString& text) { ctx_.send(id, text); };
  a.log = [this](const QString& text) { logBoth(text); };
  // Switch and role are read at each call, so the host sees a change without being rebuilt. Before
  // the routes exist they read as off and "wgo".
  a.isEnabled = [this] { return ctx_.routes && ctx_.routes->switches.wifiDirect; };
  a.role = [this] { return ctx_.routes ? ctx_.routes->switches.wifiDirectRole : kWgo; };
  a.hostWdName = [] { return QSysInfo::machineHostName(); };
  a.isOnLan = [this](const QString& id) { return sessionOver(id, TransportKind::wifiLan); };
  a.isOnUsb = [this](const QString& id) { return sessionOver(id, TransportKind::usb); };
  a.otherOnWifiDirect = [this](const QString& id) {
    if (!ctx_.sessions) return false;
    for (const auto& s : ctx_.sessions->sessions()) {
      if (s.id != id && s.kind == TransportKind::wifiDirect) return true;
    }
    return false;
  };
  a.pairingDialogOpen = [this] { return ctx_.deps.wifiDirect->dialogOpen(); };
  // The callback returns without waiting; the firewall check and the sleep hint run in the spawned
  // task.
  a.reachabilityHint = [this] { ctx_.spawn(onUnreachable()); };
  p2p_ = std::make_unique<P2pUpgradeHost>(std::move(a), *d.wifiDirect, *d.trust, *d.identity, *d.prefs, ctx_.clock);
  // The context gets a plain pointer and the ownership stays here.
  ctx_.p2p = p2p_.get();
}

FirewallGuard& WifiDirectUpkeep::firewall() const {
  // A guard given with the dependencies wins over the shared instance.
  return ctx_.deps.firewall ? *ctx_.deps.firewall : FirewallGuard::instance();
}

void WifiDirectUpkeep::logBoth(const QString& line) {
  ctx_.addLog(line);
  // The in-app log gets the line in any case, the native log only before dispose and when its hook
  // is set.
  if (!ctx_.disposed && ctx_.nativeLog) ctx_.nativeLog(line);
}

bool WifiDirectUpkeep::sessionOver(const QString& deviceId, TransportKind kind) const {
  if (!ctx_.sessions) return false;
  for (const auto& s : ctx_.sessions->sessions()) {
    // The first session with this id decides. A device without a session gives false for every
    // kind.
    if (s.id == deviceId) return s.kind == kind;
  }
  return false;
}

bool WifiDirectUpkeep::anySessionOver(TransportKind kind) const {
  if (!ctx_.sessions) return false;
  for (const auto& s : ctx_.sessions->sessions()) {
    if (s.kind == kind) return true;
  }
  return false;
}

// ---- start and dispose ----

void WifiDirectUpkeep::start() {
  if (WifiDirectClient* wd = ctx_.deps.wifiDirect) {
    // Using wd as context ends the connection when wd is destroyed. The lambda holds this, so
    // cancelTimers and the destructor must also disconnect it.
    hotspotConnection_ = QObject::connect(wd, &WifiDirectClient::hotspotBlocking, wd, [this] { onHotspotBlocking(); });
  }
  firewallTimer_ = ctx_.clock.schedule(kFirewallStartMs, false, [this] {
    if (!ctx_.disposed) ctx_.spawn(firewallStartup());
  });
  aliveTimer_ = ctx_.clock.schedule(kAliveMarkMs, true, [this] {
    if (!ctx_.disposed) ctx_.spawn(markWdAlive());
  });
}

void WifiDirectUpkeep::startAfterSwitches() {
  if (ctx_.disposed || !ctx_.routes) return;
  const RouteSwitches& s = ctx_.routes->switches;
  // Only under "ago" does the PC join a group run by the other side, so only then is there a peer
  // to go back to.
  if (s.wifiDirect && s.wifiDirectRole == kAgo) ctx_.spawn(rejoinWifiDirect());
}

void WifiDirectUpkeep::cancelTimers() {
  bleRefreshTimer_.reset();
  QObject::disconnect(hotspotConnection_);
  firewallTimer_.reset();
  aliveTimer_.reset();
}

void WifiDirectUpkeep::dispose() {
  if (p2p_) p2p_->dispose();
  sleeps_.close();
  // Started with the free spawn, not the context's, and it uses no member of this unit, so it does
  // not depend on the unit staying alive.
  if (ctx_.deps.ble) app::spawn(ignoreErrors(ctx_.deps.ble->stopAdvertise()));
}

// ---- switches ----

void WifiDirectUpkeep::setWifiDirectEnabled(bool on) {
  if (!ctx_.routes) return;
  RouteSwitches& s = ctx_.routes->switches;
  // Setting the value it already has stops here, so sessions are not dropped and devices are not
  // messaged again.
  if (s.wifiDirect == on) return;
  s.wifiDirect = on;
  // The PC runs the group only with the switch on and the role "wgo"; switching on under "ago"
  // passes false.
  if (ctx_.sessions) ctx_.sessions->setPcRunsGroup(on && s.wifiDirectRole == kWgo);
  ctx_.routes->saveTransportToggles();
  ctx_.addLog(QStringLiteral("Wi-Fi Direct: ") + onOff(on));
  if (!on) {
    // Upgrades under way are cancelled before the off steps begin to drop sessions.
    if (p2p_) p2p_->cancelAll(QStringLiteral("P2P vua tat trong Cai dat"));
    ctx_.spawn(switchOffSteps());
  } else {
    ctx_.spawn(startBleAdvertise());
    if (ctx_.sessions) {
      for (const auto& session : ctx_.sessions->sessions()) {
        // Only devices now on Wi-Fi LAN are told that the upgrade is open again; a device on USB
        // gets no message.
        if (session.kind == TransportKind::wifiLan && ctx_.hasCodec(session.id)) {
          ctx_.send(session.id, QStringLiteral("P2P_AVAILABLE"));
        }
      }
    }
  }
  ctx_.notify();
}

QCoro::Task<void> WifiDirectUpkeep::switchOffSteps() {
  auto alive = alive_;
  // Sessions are dropped first, then the PC's own group is stopped, a joined group is left and
  // advertising ends. Both kinds of group are handled whatever the role is. ignoreErrors keeps one
  // failed channel call from stopping the steps after it.
  co_await ctx_.routes->dropTransportSessions(TransportKind::wifiDirect, QStringLiteral("Wi-Fi Direct vừa tắt"));
  if (!*alive || ctx_.disposed) co_return;
  if (WifiDirectClient* wd = ctx_.deps.wifiDirect) {
    co_await ignoreErrors(wd->wgoStop());
    if (!*alive || ctx_.disposed) co_return;
  }
  co_await forgetWifiDirect(QStringLiteral("Wi-Fi Direct tắt trong Cài đặt"));
  if (!*alive || ctx_.disposed) co_return;
  if (BleClient* ble = ctx_.deps.ble) co_await ignoreErrors(ble->stopAdvertise());
}

void WifiDirectUpkeep::setWifiDirectRole(const QString& role) {
  if (!ctx_.routes || (role != kWgo && role != kAgo)) return;
  RouteSwitches& s = ctx_.routes->switches;
  if (s.wifiDirectRole == role) return;
  // Read before the role is overwritten, because roleSteps has to undo the old role and by then
  // the switches hold the new one. Going from "wgo" to "ago" with the route on gives true; with
  // the route off it is false in both directions.
  const bool pcOwnedBefore = s.wifiDirect && s.wifiDirectRole == kWgo;
  s.wifiDirectRole = role;
  if (ctx_.sessions) ctx_.sessions->setPcRunsGroup(s.wifiDirect && role == kWgo);
  ctx_.routes->saveTransportToggles();
  ctx_.addLog(QStringLiteral("Vai Wi-Fi Direct: ") +
              (role == kWgo ? QStringLiteral("PC làm chủ nhóm") : QStringLiteral("máy Android làm chủ nhóm")));
  if (p2p_) p2p_->cancelAll(QStringLiteral("doi vai Wi-Fi Direct"));
  ctx_.spawn(roleSteps(pcOwnedBefore));
  ctx_.notify();
}

QCoro::Task<void> WifiDirectUpkeep::roleSteps(bool pcOwnedBefore) {
  auto alive = alive_;
  co_await ctx_.routes->dropTransportSessions(TransportKind::wifiDirect, QStringLiteral("đổi vai Wi-Fi Direct"));
  if (!*alive || ctx_.disposed) co_return;
  // Only the old role is undone here: the PC's own group is stopped, or else the joined one is
  // left. Nothing in these steps starts the new role.
  if (pcOwnedBefore) {
    if (WifiDirectClient* wd = ctx_.deps.wifiDirect) co_await ignoreErrors(wd->wgoStop());
  } else {
    co_await forgetWifiDirect(QStringLiteral("đổi vai Wi-Fi Direct"));
  }
}

// Asks the other devices on Wi-Fi Direct to go back to Wi-Fi, but closes no session itself. True
// means that at least one was asked, not that the link is free yet.
bool WifiDirectUpkeep::releaseWifiDirect(const QString& keepId) {
  if (!ctx_.sessions) return false;
  bool asked = false;
  for (const auto& s : ctx_.sessions->sessions()) {
    if (s.kind != TransportKind::wifiDirect || s.id == keepId) continue;
    const QString name = logSafe(s.name);
    ctx_.addLog(QStringLiteral("Nhường Wi-Fi Direct: ") + name + QStringLiteral(" chuyển về WiFi"));
    if (ctx_.nativeLog) ctx_.nativeLog(QStringLiteral("[p2p] nhuong P2P: gui P2P_TAKEN cho ") + name);
    ctx_.send(s.id, QStringLiteral("P2P_TAKEN"));
    asked = true;
  }
  return asked;
}

void WifiDirectUpkeep::noteWgoClient(const QString& deviceId, const QString& clientName) {
  if (deviceId.isEmpty() || clientName.isEmpty() || !p2p_) return;
  p2p_->noteWgoClient(deviceId, clientName);
}

// ---- Bluetooth LE ----

QCoro::Task<void> WifiDirectUpkeep::startBleAdvertise() {
  BleClient* ble = ctx_.deps.ble;
  DeviceIdentity* identity = ctx_.deps.identity;
  if (!ble || !identity || !ctx_.tcp || ctx_.disposed) co_return;
  auto alive = alive_;
  try {
    // The record carries the id, the key and the port, so the identity and the control server must
    // be ready before it is built. A server that is not listening ends the attempt, since tablets
    // would have no port to reach.
    co_await identity->init();
    if (!*alive || ctx_.disposed) co_return;
    co_await ctx_.tcp->ready();
    if (!*alive || ctx_.disposed || !ctx_.tcp->isListening()) co_return;
    const QString info = co_await buildBleHostInfo();
    // Switched off meanwhile: the off steps stop the advertisement; none starts after them.
    if (!*alive || ctx_.disposed || !ctx_.routes->switches.wifiDirect) co_return;
    bleHostInfo_ = info;
    co_await ble->startAdvertise(info);
    if (!*alive || ctx_.disposed) co_return;
    // Made after the first successful start and kept when the route is switched off. Its ticks do
    // nothing then, because both steps of bleTick test the switch; a later switch-on finds the
    // timer still there and makes no second one.
    if (!bleRefreshTimer_) {
      bleRefreshTimer_ = ctx_.clock.schedule(kBleRefreshMs, true, [this] {
        if (!ctx_.disposed) ctx_.spawn(bleTick());
      });
    }
  } catch (...) {
    // Silent: the next switch-on or start tries again.
  }
}

QCoro::Task<void> WifiDirectUpkeep::bleTick() {
  // A tick whose channel calls still wait lets the next one pass.
  if (bleTickBusy_) co_return;
  auto alive = alive_;
  bleTickBusy_ = true;
  co_await checkBleRadio();
  // Once the unit is gone there is no busy flag left to reset, so the coroutine leaves without
  // touching it.
  if (!*alive) co_return;
  co_await refreshBleHostInfo();
  if (!*alive) co_return;
  bleTickBusy_ = false;
}

QCoro::Task<QStringList> WifiDirectUpkeep::bleLanIps() {
  NetInterfaceSource& source = ctx_.deps.interfaces ? *ctx_.deps.interfaces : NetInterfaceSource::system();
  try {
    const auto listed = source.addresses();
    // A missing list and a thrown error both count as no addresses, so the record is still built,
    // with an empty "ips".
    if (!listed) co_return QStringList{};
    co_return bleLanIpsOf(*listed);
  } catch (...) {
    co_return QStringList{};
  }
}

QCoro::Task<QString> WifiDirectUpkeep::buildBleHostInfo() {
  // The identity must be set; startBleAdvertise and refreshBleHostInfo test it before they call
  // this.
  DeviceIdentity& identity = *ctx_.deps.identity;
  const QStringList ips = co_await bleLanIps();
  co_return bleHostInfoJson(identity.id(), identity.name(), identity.publicKey(), activeControlPort(), ips);
}

QCoro::Task<void> WifiDirectUpkeep::refreshBleHostInfo() {
  BleClient* ble = ctx_.deps.ble;
  // An empty bleHostInfo_ means that no advertisement has been tried yet, so there is no record to
  // replace.
  if (ctx_.disposed || !ble || !ctx_.deps.identity || !ctx_.routes->switches.wifiDirect || bleHostInfo_.isEmpty()) {
    co_return;
  }
  auto alive = alive_;
  try {
    const QString info = co_await buildBleHostInfo();
    // Comparing text is enough, because the fields have a fixed order and the addresses are
    // sorted. Interfaces listed in another order therefore send no update.
    if (!*alive || ctx_.disposed || info == bleHostInfo_) co_return;
    co_await ble->setHostInfo(info);
    if (!*alive || ctx_.disposed) co_return;
    // Kept only once the service has it, so a failed update is tried again next time.
    bleHostInfo_ = info;
    ctx_.addLog(QStringLiteral("Bluetooth: cập nhật địa chỉ IP của máy tính cho tablet"));
  } catch (...) {
  }
}

QCoro::Task<void> WifiDirectUpkeep::checkBleRadio() {
  BleClient* ble = ctx_.deps.ble;
  if (ctx_.disposed || !ble || !ctx_.routes->switches.wifiDirect) co_return;
  auto alive = alive_;
  engine::EncodableMap status;
  try {
    status = co_await ble->status();
  } catch (...) {
    co_return;
  }
  if (!*alive || ctx_.disposed) co_return;
  // Only a count above the last one seen is news: going from 2 to 3 gives one notice, and further
  // reads of 3 give none. A status without the count reads as 0.
  const qint64 bounces = mapInt(status, "radioBounces").value_or(0);
  // Shown once in the life of the unit. The bounce count is taken over here as well, otherwise the
  // next tick would announce restarts that came before the refusal.
  if (mapFlag(status, "radioDenied") && !bleDeniedShown_) {
    bleDeniedShown_ = true;
    bleRadioBounces_ = std::max(bleRadioBounces_, bounces);
    ctx_.showNotice(
        app::tr(QStringLiteral("Bluetooth của máy tính bị kẹt và Windows không cho QEL tự khởi động lại — tắt rồi bật "
                               "Bluetooth trong Cài đặt Windows để tablet tìm thấy máy tính."),
                QStringLiteral("The PC's Bluetooth is stuck and Windows does not let QEL restart it — turn Bluetooth off "
                               "and on in Windows Settings so the tablet can find this PC.")),
        kLongNoticeMs, true);
  } else if (bounces > bleRadioBounces_) {
    bleRadioBounces_ = bounces;
    ctx_.showNotice(
        app::tr(QStringLiteral("Bluetooth của máy tính bị kẹt — QEL vừa tự khởi động lại Bluetooth. Nếu tablet vẫn không "
                               "tìm thấy máy tính, hãy tắt rồi bật Bluetooth trong Cài đặt Windows."),
                QStringLiteral("The PC's Bluetooth got stuck — QEL just restarted it. If the tablet still cannot find "
                               "this PC, turn Bluetooth off and on in Windows Settings.")),
        kBounceNoticeMs, true);
  }
}

// ---- alive mark and rejoin ----

QCoro::Task<void> WifiDirectUpkeep::markWdAlive() {
  // Without a Wi-Fi Direct session the old mark stays and ages, so it tells when the link was last
  // seen, to within one 15 s tick. Wall time is stored because the mark is read again by a later
  // run of the program.
  if (ctx_.disposed || !ctx_.deps.prefs || !anySessionOver(TransportKind::wifiDirect)) co_return;
  try {
    (void)ctx_.deps.prefs->setInt(QString::fromLatin1(kLastAliveKey), ctx_.clock.wallMs());
  } catch (...) {
  }
}

std::optional<qint64> WifiDirectUpkeep::lastAliveMark() const {
  if (!ctx_.deps.prefs) return std::nullopt;
  std::optional<qint64> mark;
  try {
    mark = ctx_.deps.prefs->getInt(QString::fromLatin1(kLastAliveKey));
  } catch (...) {
    return std::nullopt;
  }
  // A damaged mark (not positive, or later than now) is no mark.
  if (!mark || *mark <= 0 || *mark > ctx_.clock.wallMs()) return std::nullopt;
  return mark;
}

QCoro::Task<void> WifiDirectUpkeep::rejoinWifiDirect() {
  WifiDirectClient* wd = ctx_.deps.wifiDirect;
  if (!wd || ctx_.disposed) co_return;
  const std::optional<QString> peer = wd->lastPeer();
  // No stored peer means there is nothing to rejoin, and no log line is written.
  if (!peer || peer->isEmpty()) co_return;
  const std::optional<qint64> mark = lastAliveMark();
  const qint64 nowWall = ctx_.clock.wallMs();
  // A refusal skips only this attempt; the stored peer is kept. The logged age is in whole
  // seconds, so a mark 125 400 ms old reads as 125.
  if (!shouldRejoinWifiDirectOnStart(mark, nowWall)) {
    const QString age = mark ? QString::number((nowWall - *mark) / 1000) + QStringLiteral(" s trước")
                             : QStringLiteral("chưa có mốc");
    ctx_.addLog(QStringLiteral("Wi-Fi Direct: không tự vào lại máy phiên trước (link cuối ") + age +
                QStringLiteral(")"));
    if (ctx_.nativeLog) {
      ctx_.nativeLog(QStringLiteral("[p2p] host khoi dong: bo qua vao lai WD (link cuoi ") + age + QStringLiteral(")"));
    }
    co_return;
  }

  auto alive = alive_;
  ctx_.addLog(QStringLiteral("Wi-Fi Direct: vào lại máy của phiên trước…"));
  const qint64 started = ctx_.clock.nowMs();
  bool accepted = false;
  try {
    accepted = co_await wd->rejoinPeer(*peer, kRejoinWindowMs);
  } catch (...) {
    co_return;
  }
  // A request that threw or was not accepted leaves the stored peer alone; only an accepted one
  // can reach forgetPeer below.
  if (!*alive || !accepted) co_return;

  // 50 polls of 2 s make 100 s, a little longer than the 90 s window given to rejoinPeer, so the
  // last polls can still see how it ended.
  for (int poll = 0; poll < kRejoinPolls && !ctx_.disposed; ++poll) {
    // Closing sleeps_ can end this wait early, so both flags are tested before anything else is
    // touched.
    co_await sleepOn(ctx_.clock, kRejoinPollMs, &sleeps_);
    if (!*alive) co_return;
    if (ctx_.disposed) break;
    WdMap status;
    try {
      status = co_await wd->clientStatus();
    } catch (...) {
      if (!*alive) co_return;
      continue;  // a failed read says nothing; the next poll asks again
    }
    if (!*alive) co_return;
    if (mapFlag(status, "connected")) {
      const QString ms = QString::number(ctx_.clock.nowMs() - started);
      ctx_.addLog(QStringLiteral("Wi-Fi Direct: đã vào lại (") + logSafe(mapText(status, "localIp")) +
                  QStringLiteral(") sau ") + ms + QStringLiteral(" ms"));
      if (ctx_.nativeLog) ctx_.nativeLog(QStringLiteral("[p2p] host khoi dong: vao lai WD OK sau ") + ms + QStringLiteral("ms"));
      co_return;
    }
    // Neither connected nor still trying means that the attempt is over, and the remaining polls
    // are skipped.
    if (!mapFlag(status, "rejoining")) break;
  }
  ctx_.addLog(QStringLiteral("Wi-Fi Direct: không vào lại được máy cũ — ghép lại nếu cần"));
  wd->forgetPeer();
}

// ---- intents, leaving the group, lifetimes ----

qint64 WifiDirectUpkeep::noteWdIntent() {
  // Marks a route change made by the host itself. onWdSessionReplaced uses the time to tell a
  // deliberate return to Wi-Fi from an unstable link.
  wdIntentAt_ = ctx_.clock.nowMs();
  return *wdIntentAt_;
}

QCoro::Task<void> WifiDirectUpkeep::forgetWifiDirect(QString reason) {
  // Noted before the first wait, so a session replaced while the leaving is still under way is
  // already explained.
  noteWdIntent();
  WifiDirectClient* wd = ctx_.deps.wifiDirect;
  if (!wd) co_return;
  auto alive = alive_;
  const std::optional<QString> peer = wd->lastPeer();
  WdMap status;
  try {
    // A failed read leaves the status empty, which counts as not connected. With a stored peer the
    // leaving goes on all the same.
    status = co_await wd->clientStatus();
  } catch (...) {
  }
  if (!*alive) co_return;
  if ((!peer || peer->isEmpty()) && !mapFlag(status, "connected")) co_return;
  if (ctx_.nativeLog && !ctx_.disposed) ctx_.nativeLog(QStringLiteral("[p2p] ngat WD chu y: ") + reason);
  wd->forgetPeer();
  co_await ignoreErrors(wd->disconnectPeer());
}

// Judges whether a device fell back from a short Wi-Fi Direct session. Its old records are taken
// out first, whatever the new route is, so one session is not judged twice. A new Wi-Fi Direct
// session then starts its own record.
void WifiDirectUpkeep::onWdSessionReplaced(const QString& deviceId, TransportKind kind) {
  std::optional<qint64> previousStart;
  std::optional<Ended> previousEnd;
  if (auto it = wdSessionSince_.find(deviceId); it != wdSessionSince_.end()) {
    previousStart = it->second;
    wdSessionSince_.erase(it);
  }
  if (auto it = wdSessionEnded_.find(deviceId); it != wdSessionEnded_.end()) {
    previousEnd = it->second;
    wdSessionEnded_.erase(it);
  }
  const qint64 now = ctx_.clock.nowMs();
  if (kind == TransportKind::wifiDirect) wdSessionSince_[deviceId] = now;
  // Only a return to Wi-Fi LAN or the hotspot is judged; a move to USB says nothing about the
  // link.
  if (kind != TransportKind::wifiLan && kind != TransportKind::hotspot) return;

  qint64 life = 0;
  qint64 reference = 0;
  // A session replaced directly is still listed and lived until now. One dropped earlier brings
  // its life and end from onWdSessionDropped: started at 100 000, dropped at 140 000 and back at
  // 170 000, the gap is 30 000 ms, under the 60 000 allowed, so life is 40 000 and reference 140
  // 000.
  if (previousStart) {
    life = now - *previousStart;
    reference = now;
  } else if (previousEnd && now - previousEnd->at < kRecentEndMs) {
    life = previousEnd->life;
    reference = previousEnd->at;
  } else {
    return;
  }
  // A life of exactly 90 s still counts as short. The intent test below works in both directions
  // from the reference: with a reference of 140 000, an intent at 130 000 is 10 000 ms away, under
  // the 15 000 limit, and suppresses the hint.
  if (life > kShortLifeMs) return;
  // The host's own change of the route explains the fall-back.
  if (wdIntentAt_ && std::llabs(*wdIntentAt_ - reference) < kIntentNearMs) return;
  ctx_.spawn(maybeHintWifiAfterSleep(QStringLiteral("phiên Wi-Fi Direct của ") + logSafe(ctx_.deviceName(deviceId)) +
                                     QStringLiteral(" chỉ sống ") + QString::number(life / 1000) +
                                     QStringLiteral(" s rồi về Wi-Fi")));
}

void WifiDirectUpkeep::onWdSessionDropped(const QString& deviceId) {
  // The device may come back over another route, so the life of the session is kept for
  // onWdSessionReplaced. Without a recorded start there is nothing to keep.
  auto it = wdSessionSince_.find(deviceId);
  if (it == wdSessionSince_.end()) return;
  const qint64 now = ctx_.clock.nowMs();
  wdSessionEnded_[deviceId] = Ended{now, now - it->second};
  wdSessionSince_.erase(it);
}

// No end is recorded here, so this session cannot count as a short one when the device connects
// again later.
void WifiDirectUpkeep::onWdSessionEnded(const QString& deviceId) { wdSessionSince_.erase(deviceId); }

// The reason is taken by value because the spawned coroutine can outlive the caller's temporary
// string.
QCoro::Task<void> WifiDirectUpkeep::maybeHintWifiAfterSleep(QString reason) {
  if (ctx_.disposed || !ctx_.stream) co_return;
  auto alive = alive_;
  std::optional<PowerResume> resume;
  try {
    resume = co_await ctx_.stream->powerResume();
  } catch (...) {
    co_return;
  }
  if (!*alive || ctx_.disposed || !resume) co_return;
  // One hint for each wake: a count equal to that of the last hint has been dealt with, and 0
  // gives no hint.
  if (resume->count == 0 || resume->count == lastResumeCount_) co_return;
  // Reads the status the guard already holds and starts no check; onUnreachable renews it
  // beforehand.
  const FirewallStatus fw = firewall().status();
  // A firewall that blocks explains the trouble better; its own reminder covers it.
  if (fw == FirewallStatus::missing || fw == FirewallStatus::blocked) co_return;
  // Stored only once the hint is really given. If the firewall stopped it above, a later event
  // after the same wake can still bring it.
  lastResumeCount_ = resume->count;
  // A negative age counts as 0, and 150 000 ms is logged as 2.5 minutes.
  const double minutes = static_cast<double>(std::max<qint64>(resume->agoMs, 0)) / 60'000.0;
  ctx_.addLog(QStringLiteral("Wi-Fi Direct chập chờn sau khi máy ngủ dậy (") + reason + QStringLiteral("; thức ") +
              QString::number(minutes, 'f', 1) + QStringLiteral(" phút trước) → gợi ý tắt/bật Wi-Fi PC"));
  ctx_.showNotice(
      app::tr(QStringLiteral("Wi-Fi Direct chập chờn từ khi máy tính ngủ dậy — card Wi-Fi của một số máy cần khởi động "
                             "lại sau khi ngủ. Tắt rồi bật lại Wi-Fi trên máy tính (biểu tượng mạng ở góc phải thanh "
                             "tác vụ) để dùng lại Wi-Fi Direct."),
              QStringLiteral("Wi-Fi Direct has been unstable since this PC woke from sleep — some Wi-Fi cards need a "
                             "restart after sleep. Turn Wi-Fi off and on again on the PC (network icon at the right of "
                             "the taskbar) to use Wi-Fi Direct again.")),
      kLongNoticeMs, true);
}

// The order matters: the sleep hint stays silent when the firewall status is missing or blocked,
// so that status is renewed first. The other way round it would judge by an older one.
QCoro::Task<void> WifiDirectUpkeep::onUnreachable() {
  auto alive = alive_;
  co_await checkFirewall(true);
  if (!*alive) co_return;
  co_await maybeHintWifiAfterSleep(QStringLiteral("tablet không tới được PC qua Wi-Fi Direct"));
}

// ---- hotspot and firewall ----

void WifiDirectUpkeep::onHotspotBlocking() {
  if (ctx_.disposed) return;
  const qint64 now = ctx_.clock.nowMs();
  // A signal inside the 60 s gap is dropped without moving the time, so the gap runs from the last
  // notice shown and steady signals cannot put off the next one.
  if (hotspotNoticeAt_ && now - *hotspotNoticeAt_ < kHotspotNoticeGapMs) return;
  hotspotNoticeAt_ = now;
  ctx_.addLog(QStringLiteral("Wi-Fi Direct: Điểm phát sóng di động của Windows đang bật"));
  ctx_.showNotice(
      app::tr(QStringLiteral("Điểm phát sóng di động của Windows đang bật nên Wi-Fi Direct có thể không nối được. Tắt nó "
                             "trong Cài đặt → Mạng & Internet → Điểm phát sóng di động."),
              QStringLiteral("Windows Mobile hotspot is on, so Wi-Fi Direct may fail to connect. Turn it off in "
                             "Settings → Network & internet → Mobile hotspot.")),
      kHotspotNoticeMs, true);
}

QCoro::Task<void> WifiDirectUpkeep::firewallStartup() {
  if (ctx_.disposed) co_return;
  auto alive = alive_;
  // The guard runs this at its own moment, so it carries a copy of the life flag and tests it by
  // itself.
  auto announce = [this, alive] {
    if (!*alive || ctx_.disposed) return;
    ctx_.addLog(QStringLiteral("Tường lửa (firewalld): lần đầu mở → xin quyền quản trị để mở cổng của QEL"));
    ctx_.showNotice(app::tr(QStringLiteral("QEL cần mở cổng của nó trong tường lửa (firewalld) để tablet nối vào máy "
                                           "tính. Nhập mật khẩu khi hệ thống hỏi."),
                            QStringLiteral("QEL needs to open its ports in the firewall (firewalld) so your tablet "
                                           "can connect to this PC. Enter your password when the system asks.")),
                    kFirstRunNoticeMs, false);
  };
  (void)co_await firewall().askOnce(announce);
  if (!*alive || ctx_.disposed) co_return;
  // Follows whatever askOnce returned, so a firewall that still blocks leads to the reminder.
  co_await checkFirewall();
}

QCoro::Task<void> WifiDirectUpkeep::checkFirewall(bool force) {
  if (ctx_.disposed) co_return;
  auto alive = alive_;
  // With force the age limit is 0 instead of 300 000 ms, which asks for a new result rather than
  // one up to five minutes old.
  FirewallGuard& guard = firewall();
  (void)co_await guard.check(force ? 0 : kFirewallMaxAgeMs);
  if (!*alive || ctx_.disposed) co_return;
  const FirewallStatus status = guard.status();
  // Only these two states bring the reminder; any other status ends here without a notice.
  if (status != FirewallStatus::missing && status != FirewallStatus::blocked) co_return;
  const qint64 now = ctx_.clock.nowMs();
  // The ten-minute gap holds for forced checks too: force renews the status but does not repeat
  // the reminder.
  if (firewallNoticeAt_ && now - *firewallNoticeAt_ < kFirewallNoticeGapMs) co_return;
  firewallNoticeAt_ = now;
  ctx_.addLog(QStringLiteral("Tường lửa (firewalld): ") + firewallStatusName(status) +
              QStringLiteral(" → nhắc bấm Cho phép trong Cài đặt"));
  ctx_.showNotice(
      app::tr(QStringLiteral("Tường lửa (firewalld) đang chặn QEL nên tablet có thể không nối được qua Wi-Fi hoặc "
                             "Wi-Fi Direct. Mở Cài đặt → Kết nối → Tường lửa (firewalld) → Cho phép."),
              QStringLiteral("The firewall (firewalld) is blocking QEL, so the tablet may fail to connect over Wi-Fi "
                             "or Wi-Fi Direct. Open Settings → Connection → Firewall (firewalld) → Allow.")),
      kLongNoticeMs, true);
}

// ---- the controller's Wi-Fi Direct members ----

void DashboardController::setWifiDirectEnabled(bool on) { wifiDirect_->setWifiDirectEnabled(on); }
// These members only pass the call on, so wifiDirect_ must exist before one of them is used.
void DashboardController::setWifiDirectRole(const QString& role) { wifiDirect_->setWifiDirectRole(role); }
bool DashboardController::releaseWifiDirect(const QString& keepId) { return wifiDirect_->releaseWifiDirect(keepId); }
void DashboardController::noteWgoClient(const QString& deviceId, const QString& clientName) {
  wifiDirect_->noteWgoClient(deviceId, clientName);
}

}  // namespace app
