/*
 * Keeps the PC's connections to its devices on the routes the user has switched on, and hands the
 * screens the state they show about them. tick() drives the periodic work: it starts the reverse
 * dial on its own and waits for the USB step, which feeds the plugin's status to the retry policy
 * and connects a candidate when the policy permits. Members are read again after a suspension only
 * once the lifetime guard taken before it has been checked, and busy flags keep overlapping ticks
 * from starting the same work twice. Changes reach the screens through ctx_.notify(). The
 * tethering, route request and address parts run on outside calls, and the DashboardController
 * members at the end forward to this state.
 */
#include "app/controller/routes/route_upkeep.h"

#include "app/common/store/preferences.h"
#include "app/controller/core/controller_prefs.h"
#include "app/controller/dashboard_controller.h"
#include "app/controller/devices/command_dispatcher.h"
#include "app/controller/wfd/wifi_direct_upkeep.h"
#include "app/link/discovery/lan_ip_rank.h"
#include "app/link/discovery/usb_tethering_monitor.h"
#include "app/link/messages/device_control_messages.h"
#include "app/link/routes/reverse_mux_host_transport.h"
#include "app/link/routes/usb_aoa_host_transport.h"
#include "app/link/routes/usb_aoa_retry_policy.h"
#include "app/link/trust/blocked_devices.h"
#include "app/link/trust/wd_trust_store.h"
#include "app/services/links/ble_client.h"
#include "app/services/links/usb_host_client.h"
#include "app/controller/routes/tether_route_metric.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

namespace app {
namespace {

QString onOff(bool on) { return on ? QStringLiteral("bật") : QStringLiteral("tắt"); }

QString routeLabel(TransportKind kind) {
  switch (kind) {
    case TransportKind::wifiLan:
      return QStringLiteral("WiFi LAN");
    case TransportKind::wifiDirect:
      return QStringLiteral("WiFi Direct");
    case TransportKind::hotspot:
      return QStringLiteral("Hotspot");
    case TransportKind::usb:
      return QStringLiteral("USB");
  }
  return {};
}

// The member as an integer when it is a whole number, else 0.
qint64 jsonInteger(const QJsonValue& value) {
  if (!value.isDouble()) return 0;
  const double d = value.toDouble();
  // The bound lies just under 2^53 (about 9.007e15), so a whole number that passes is exact in a
  // double and the cast cannot overflow. For example 8080 gives 8080, while 8080.5 gives 0.
  if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 9.0e15) return 0;
  return static_cast<qint64>(d);
}

// Pads to four digits, so 171 becomes "00AB".
QString hex4(int value) { return QStringLiteral("%1").arg(value, 4, 16, QLatin1Char('0')).toUpper(); }

// What the user is told when the cable asked for connects nothing; the plugin's own message is
// in the log.
QString usbCableFailureNotice(const QString& message) {
  // The cause is told apart by comparing with the client's own fixed texts, so the message must
  // arrive here unaltered; one with anything added falls through to the general notice.
  if (message == UsbHostClient::noDeviceText())
    return app::tr(QStringLiteral("Không thấy thiết bị Android nào trên cáp USB — kiểm tra cáp và mở khoá máy tính bảng."),
                   QStringLiteral("No Android device found on the USB cable — check the cable and unlock the tablet."));
  if (message == UsbHostClient::noReturnText())
    return app::tr(QStringLiteral("Thiết bị không xuất hiện lại sau khi cắm lại mềm — thử rút cáp ra rồi cắm lại."),
                   QStringLiteral("The device did not come back after a soft re-plug — unplug the cable and plug it in again."));
  return app::tr(QStringLiteral("Không nối được qua cáp USB — xem nhật ký để biết lý do."),
                 QStringLiteral("Could not connect over the USB cable — the log says why."));
}

}  // namespace

bool isReverseDialAddress(const QHostAddress& address) {
  // IPv6 is refused whatever its range, since the shifts below apply to a 32-bit address.
  if (address.protocol() != QAbstractSocket::IPv4Protocol) return false;
  const quint32 v = address.toIPv4Address();
  return (v >> 24) == 10u              // 10.0.0.0/8
         || (v >> 20) == 0xAC1u        // 172.16.0.0/12
         || (v >> 16) == 0xC0A8u       // 192.168.0.0/16
         || (v >> 16) == 0xA9FEu;      // 169.254.0.0/16
}

RouteUpkeep::RouteUpkeep(ControllerContext& ctx) : ctx_(ctx) {}
RouteUpkeep::~RouteUpkeep() = default;

// ---- switches ----

void RouteUpkeep::saveTransportToggles() {
  if (!ctx_.prefs) return;
  // The callback gets its own copy of the four values, so it does not reach back into this object.
  const RouteSwitches s = switches;
  ctx_.prefs->savePref([s](Preferences& p) {
    bool ok = p.setBool(QStringLiteral("transport_usb"), s.usb);
    // The setter stands before "&& ok" so that it runs even after an earlier one failed. The other
    // way round, short-circuiting would skip the remaining switches.
    ok = p.setBool(QStringLiteral("transport_lan"), s.lan) && ok;
    ok = p.setBool(QStringLiteral("transport_p2p"), s.wifiDirect) && ok;
    ok = p.setString(QStringLiteral("transport_p2p_role"), s.wifiDirectRole) && ok;
    return ok;
  });
}

void RouteUpkeep::setLanEnabled(bool on) {
  switches.lan = on;
  saveTransportToggles();
  // Switching LAN off stops discovery but asks no session to move, unlike setUsbEnabled.
  // tickReverseDial reads the same switch and stops dialling from its next run.
  if (ctx_.discovery) ctx_.spawn(on ? ctx_.discovery->start() : ctx_.discovery->stop());
  ctx_.addLog(QStringLiteral("WiFi (LAN): ") + onOff(on));
  ctx_.notify();
}

void RouteUpkeep::setUsbEnabled(bool on) {
  // The switch changes before the sessions are dropped; otherwise the next tick could connect
  // again the cable that is being given up.
  switches.usb = on;
  saveTransportToggles();
  ctx_.addLog(QStringLiteral("USB (cáp): ") + onOff(on));
  if (!on) {
    setUsbCableReady(false);
    // Spawned because the move takes at least 1.5 s, and the caller should not wait for it.
    ctx_.spawn(dropTransportSessions(TransportKind::usb, QStringLiteral("USB (cáp) vừa tắt")));
    if (ctx_.usbT) ctx_.usbT->suspendIdleMux();
  }
  ctx_.notify();
}

QCoro::Task<void> RouteUpkeep::dropTransportSessions(TransportKind kind, QString label) {
  if (kind == TransportKind::wifiDirect && ctx_.wfd) ctx_.wfd->noteWdIntent();
  // The ids are collected first because the session list can change while this coroutine is
  // suspended. With no session on the route it ends here, without a log line or a wait.
  QStringList ids;
  for (const auto& s : ctx_.sessions->sessions()) {
    if (s.kind == kind) ids << s.id;
  }
  if (ids.isEmpty()) co_return;
  // Devices leaving Wi-Fi Direct get their own command; those on another route are told to come
  // back over the LAN.
  const QString move = kind == TransportKind::wifiDirect ? QStringLiteral("P2P_TAKEN")
                                                         : QStringLiteral("RECONNECT_VIA:wifiLan");
  for (const auto& id : ids) {
    ctx_.addLog(label + QStringLiteral(": yêu cầu ") + logSafe(id) + QStringLiteral(" chuyển sang WiFi"));
    ctx_.send(id, move);
  }
  auto guard = ctx_.lifetime.guard();
  co_await sleepOn(ctx_.clock, kMoveWaitMs, &sleeps_);
  if (!guard || ctx_.disposed) co_return;
  // The sessions are read afresh after the wait. A device that moved may have the same id with
  // another kind, so both must match before its link is closed.
  for (const auto& id : ids) {
    bool still = false;
    for (const auto& s : ctx_.sessions->sessions()) {
      if (s.id == id && s.kind == kind) still = true;
    }
    if (!still) continue;
    ctx_.addLog(label + QStringLiteral(": ") + logSafe(id) + QStringLiteral(" không có đường khác → đóng link"));
    // Looked up anew in each round, because awaiting the previous close() lets other code change
    // the map and would leave an older iterator dangling.
    auto it = ctx_.linkOf.find(id);
    if (it == ctx_.linkOf.end() || !it->second) continue;
    // close() works through this copy of the handle, not through the map entry, which may be gone
    // before it finishes.
    DeviceLinkPtr link = it->second;
    co_await link->close();
    if (!guard) co_return;
  }
}

// ---- the 2 s upkeep ----

QCoro::Task<void> RouteUpkeep::tick() {
  auto guard = ctx_.lifetime.guard();
  // Not awaited, so a slow Bluetooth status or dial does not hold up the USB step. A run that
  // outlasts the tick is covered by revDialBusy_.
  ctx_.spawn(tickReverseDial());
  co_await tickUsbAoaAutoConnect();
  if (!guard || ctx_.disposed) co_return;
  std::optional<qint64> at;
  if (switches.usb && ctx_.prefs && ctx_.prefs->autoConnect && !usbSessionRuns()) at = ctx_.usbRetry->retryAt();
  // Notifies on a change alone, since this runs every 2 s. The comparison uses the policy's steady
  // time: the wall-clock value from usbRetryAt() could shift with a clock adjustment although
  // nothing had changed.
  if (at != usbRetryShown_) {
    usbRetryShown_ = at;
    ctx_.notify();
  }
}

// True for a USB session of any device. Such a session holds back both the reverse dial and
// further cable attempts.
bool RouteUpkeep::usbSessionRuns() const {
  for (const auto& s : ctx_.sessions->sessions()) {
    if (s.kind == TransportKind::usb) return true;
  }
  return false;
}

void RouteUpkeep::refuseRevDial(const QString& deviceId, const QString& line) {
  const qint64 now = ctx_.clock.nowMs();
  // A refused request does not start the dial gap, so the same request can come back with the next
  // tick. This separate gate keeps it from filling the log.
  if (!revRefusedAt_.allow(deviceId, now)) return;
  ctx_.addLog(line);
}

QCoro::Task<void> RouteUpkeep::tickReverseDial() {
  // Both wireless switches must be on. The busy flag is needed because tick() spawns this without
  // waiting for the previous run.
  if (ctx_.disposed || revDialBusy_ || !switches.lan || !switches.wifiDirect) co_return;
  if (!ctx_.rev || ctx_.rev->busy() || !ctx_.deps.ble || usbSessionRuns()) co_return;
  auto guard = ctx_.lifetime.guard();
  revDialBusy_ = true;
  try {
    const engine::EncodableMap status = co_await ctx_.deps.ble->status();
    if (!guard || ctx_.disposed) co_return;
    const engine::EncodableList* requests = mapList(status, "clientReqs");
    // Without a "clientReqs" list the loop runs over an empty one. The conditional yields a copy,
    // which the range-for keeps alive across the awaits inside the loop.
    for (const auto& entry : requests ? *requests : engine::EncodableList{}) {
      // Only a JSON object in text can be a request.
      const std::optional<QString> text = replyText(entry);
      if (!text) continue;
      const QJsonDocument doc = QJsonDocument::fromJson(text->toUtf8());
      if (!doc.isObject()) continue;
      const QJsonObject req = doc.object();
      // A request without a "rev" object does not ask to be dialled and is passed over silently.
      if (!req.value(QStringLiteral("rev")).isObject()) continue;
      const QJsonObject rev = req.value(QStringLiteral("rev")).toObject();
      const QString id = req.value(QStringLiteral("id")).toString();
      // A device that has an entry in linkOf needs no dial, and an empty id could be neither
      // checked against the trust store nor rate limited.
      if (id.isEmpty() || ctx_.linkOf.count(id)) {
        if (ctx_.dispatcher) ctx_.dispatcher->revDiag(id, QStringLiteral("đã có link"));
        continue;
      }
      if (ctx_.deps.blocked && ctx_.deps.blocked->isBlocked(id)) continue;
      // Strict decoding: the default mode skips invalid characters and would turn a damaged text
      // into some other key.
      const auto key = QByteArray::fromBase64Encoding(req.value(QStringLiteral("pk")).toString().toLatin1(),
                                                      QByteArray::AbortOnBase64DecodingErrors);
      if (!key) continue;
      // Id and key are checked together, so knowing a paired device's id is not enough. Without a
      // trust store no device is dialled.
      if (!ctx_.deps.trust || !ctx_.deps.trust->isTrusted(id, *key)) {
        if (ctx_.dispatcher) ctx_.dispatcher->revDiag(id, QStringLiteral("máy chưa ghép với PC này"));
        continue;
      }
      const qint64 now = ctx_.clock.nowMs();
      // This tests the 20 s gap without starting it; note() starts it further down, just before
      // the dial. A request refused for its port or addresses therefore can be dialled as soon as
      // it is corrected. After a dial noted at 100 000 ms, a request at 110 000 ms is skipped.
      if (!revDialLastAt_.open(id, now)) continue;

      const QString name = logSafe(req.value(QStringLiteral("name")).toString(QStringLiteral("tablet")));
      // A missing, fractional or non-numeric port becomes 0 and fails the range check below.
      const qint64 port = jsonInteger(rev.value(QStringLiteral("port")));
      QStringList addresses;
      QStringList outside;
      for (const auto& item : rev.value(QStringLiteral("ips")).toArray()) {
        QHostAddress address;
        // setAddress() parses literal addresses and does no name lookup, so a host name is dropped
        // here along with IPv6 addresses and entries that are not strings.
        if (!item.isString() || !address.setAddress(item.toString()) ||
            address.protocol() != QAbstractSocket::IPv4Protocol) {
          continue;
        }
        // Only addresses of the local networks: a device must not make the PC dial elsewhere.
        if (!isReverseDialAddress(address)) {
          outside << address.toString();
        } else if (addresses.size() < kMaxRevDialAddresses) {
          // Addresses keep the device's order, and the text comes from the parsed address, not
          // from what was sent. Local ones beyond the fourth are dropped without a log line.
          addresses << address.toString();
        }
      }
      const QString refused = logSafe(outside.join(QStringLiteral(", ")));
      // The range must be settled before the port is narrowed to int for dial().
      if (port < 1 || port > 65535) {
        refuseRevDial(id, QStringLiteral("Gọi ra ") + name + QStringLiteral(": cổng ") + QString::number(port) +
                              QStringLiteral(" không hợp lệ — không gọi"));
        continue;
      }
      if (addresses.isEmpty()) {
        refuseRevDial(id, QStringLiteral("Gọi ra ") + name +
                              (outside.isEmpty() ? QStringLiteral(": không có địa chỉ IPv4 — không gọi")
                                                 : QStringLiteral(": bỏ địa chỉ ngoài mạng nội bộ ") + refused +
                                                       QStringLiteral(" — không gọi")));
        continue;
      }
      // Some addresses were refused but at least one is usable, so the dial goes ahead with the
      // rest.
      if (!outside.isEmpty()) {
        ctx_.addLog(QStringLiteral("Gọi ra ") + name + QStringLiteral(": bỏ địa chỉ ngoài mạng nội bộ ") + refused);
      }

      // Noted before the await, so the gap counts from the start of the dial and holds even if the
      // dial fails or throws.
      revDialLastAt_.note(id, now);
      ctx_.addLog(QStringLiteral("Gọi ra ") + name + QStringLiteral(" qua Wi-Fi (") + addresses.join(QStringLiteral(", ")) +
                  QStringLiteral(":") + QString::number(port) + QStringLiteral(" — tablet ở mạng khác)"));
      (void)co_await ctx_.rev->dial(addresses, static_cast<int>(port));
      // At most one dial per run, whatever its result. The device just dialled is now inside its
      // gap, so on the next tick a later request in the list gets its turn.
      break;
    }
  } catch (...) {
    // The next tick starts afresh.
  }
  // Reached after a normal end and after an exception alike. The early return above leaves the
  // flag set, but it is taken only when the controller is going away.
  if (guard) revDialBusy_ = false;
}

void RouteUpkeep::setUsbCableReady(bool ready) {
  // The upkeep calls this on each tick, so an unchanged value must not wake the screens.
  if (usbCableReady == ready) return;
  usbCableReady = ready;
  ctx_.notify();
}

// Re-arms the warnings that are shown once. Called when a USB session runs and when a search finds
// no candidate, so the next trouble with a cable is reported again.
void RouteUpkeep::clearCableNotices() {
  usbAdbWarned_ = false;
  usbDeniedWarned_ = false;
  usbDriverHintShown_ = false;
  usbGaveUpReported_.clear();
}

QCoro::Task<void> RouteUpkeep::tickUsbAoaAutoConnect() {
  // Stands aside while an earlier attempt is still connecting or the reverse dial is at work.
  if (ctx_.disposed || usbAutoBusy_ || (ctx_.rev && ctx_.rev->busy())) co_return;
  if (!switches.usb) {
    setUsbCableReady(false);
    co_return;
  }
  UsbAoaRetryPolicy& policy = *ctx_.usbRetry;
  // A running session settles the matter: the cable is ready, the policy is told, the warnings are
  // re-armed, and the plugin need not be asked.
  if (usbSessionRuns()) {
    setUsbCableReady(true);
    policy.sessionUp();
    clearCableNotices();
    co_return;
  }
  auto guard = ctx_.lifetime.guard();
  const std::optional<engine::EncodableMap> status = co_await ctx_.usb->status();
  if (!guard || ctx_.disposed || !status) co_return;
  const QString state = mapText(*status, "state");
  const QString error = mapText(*status, "error");

  // The policy must see each status before choose() and canTry() are consulted below. A reason can
  // come back on several ticks, so the set of reported keys limits it to one report per candidate
  // until the notices are cleared.
  if (auto reason = policy.observe(state, error, ctx_.clock.nowMs())) {
    if (const auto& key = policy.candidate(); key && !usbGaveUpReported_.contains(*key)) {
      usbGaveUpReported_.insert(*key);
      onUsbGaveUp(*key, *reason);
    }
  }
  // The error state lasts over many ticks; the flag turns it into one log line and one notice. The
  // step does not end here, so retries go on.
  if (state == QLatin1String("error") && error == QLatin1String("adb_holds_device") && !usbAdbWarned_) {
    usbAdbWarned_ = true;
    ctx_.addLog(QStringLiteral(
        "USB: adb đang giữ tablet (Android Studio / adb server) — QEL không chuyển được sang cáp; tắt adb hoặc chọn "
        "\"Truyền tệp\" trên tablet, QEL tự thử lại"));
    ctx_.showNotice(
        app::tr(QStringLiteral("Tablet cắm cáp nhưng adb (vd Android Studio) đang giữ thiết bị. Tắt adb hoặc chọn "
                               "\"Truyền tệp\" trong thông báo USB trên tablet — QEL sẽ tự nối lại."),
                QStringLiteral("The tablet is plugged in but adb (e.g. Android Studio) is holding the device. Stop adb or "
                               "choose \"File transfer\" in the USB notification on the tablet — QEL will reconnect by "
                               "itself.")),
        NoticeQueue::kDefaultDurMs, false);
  }
  if (state == QLatin1String("error") && error == QLatin1String("usb_access_denied") && !usbDeniedWarned_) {
    usbDeniedWarned_ = true;
    ctx_.addLog(QStringLiteral(
        "USB: hệ thống không cho QEL mở tablet (quyền truy cập USB bị từ chối) — QEL tự thử lại, vẫn giữ kết nối không "
        "dây"));
    ctx_.showNotice(
        app::tr(QStringLiteral("Tablet cắm cáp nhưng hệ thống không cho QEL mở thiết bị USB (quyền truy cập bị từ "
                               "chối). Cấp cho QEL quyền dùng thiết bị USB này (trên Linux: một quy tắc udev), rồi cắm "
                               "lại cáp. Trong lúc đó vẫn dùng được Wi-Fi / Wi-Fi Direct."),
                QStringLiteral("The tablet is plugged in but the system does not let QEL open the USB device (access "
                               "denied). Give QEL access to this USB device (on Linux: a udev rule), then plug the "
                               "cable in again. Wi-Fi / Wi-Fi Direct keep working meanwhile.")),
        NoticeQueue::kDefaultDurMs, false);
  }
  // No session runs at this point, so a link that is merely connected counts as ready too.
  setUsbCableReady(state == QLatin1String("connected"));
  // An attempt or a link is already under way, and a second connectDevice() on top of it would
  // interfere.
  if (mapFlag(*status, "busy") || state == QLatin1String("connected") || state == QLatin1String("connecting")) co_return;
  // A non-zero "accPid" also ends the step, except in the error state, where a new attempt must
  // remain possible.
  if (const auto accPid = mapInt(*status, "accPid"); accPid && *accPid != 0 && state != QLatin1String("error")) {
    co_return;
  }
  // Tested this late on purpose of order: with automatic connection off, the readiness flag and
  // the warnings above are still kept up to date.
  if (!ctx_.prefs || !ctx_.prefs->autoConnect) co_return;

  QList<UsbCandidate> found;
  try {
    found = co_await ctx_.usb->findAutoCandidates();
  } catch (...) {
    // A failed search must not look like an unplugged cable, so neither choose() nor
    // clearCableNotices() is reached with an empty list.
    co_return;
  }
  if (!guard || ctx_.disposed) co_return;
  QStringList keys;
  std::map<QString, UsbCandidate> byKey;
  for (const auto& c : found) {
    const QString key = c.key();
    // Two devices with the same key count as one and the first found is used. The separate key
    // list preserves the search order, which the sorted map would lose.
    if (byKey.count(key)) continue;
    byKey.emplace(key, c);
    keys << key;
  }
  // Called even with an empty list, so that the policy hears that nothing is plugged in any more.
  const std::optional<QString> chosen = policy.choose(keys, ctx_.clock.nowMs());
  if (keys.isEmpty()) clearCableNotices();
  if (!chosen || !policy.canTry(*chosen, ctx_.clock.nowMs())) co_return;

  // at() throws for an unknown key, so choose() has to return one of the keys it was just given.
  const UsbCandidate candidate = byKey.at(*chosen);
  // Set across the await because further ticks arrive while the device is connecting. Both
  // outcomes below run on to the line that clears it.
  usbAutoBusy_ = true;
  try {
    const auto [started, message] = co_await ctx_.usb->connectDevice(candidate.vid, candidate.pid);
    if (!guard) co_return;
    ctx_.addLog(QStringLiteral("USB cắm-là-chạy: ") + logSafe(message));
    // The clock is read again after the await, so the policy is given the time the attempt ended,
    // not the time it began.
    policy.attempted(ctx_.clock.nowMs(), started);
  } catch (...) {
    if (!guard) co_return;
    policy.threw(ctx_.clock.nowMs());
    ctx_.addLog(QStringLiteral("USB cắm-là-chạy lỗi: ") + logSafe(currentExceptionText()));
  }
  usbAutoBusy_ = false;
}

void RouteUpkeep::onUsbGaveUp(const QString& key, const QString& reason) {
  // The key holds two decimal numbers, while the log shows them in hexadecimal: "4660:22136" is
  // printed as 1234:5678. A missing or unreadable part becomes 0000.
  const QStringList parts = key.split(QLatin1Char(':'));
  const QString vid = hex4(parts.value(0).toInt());
  const QString pid = hex4(parts.value(1).toInt());
  if (reason == QLatin1String("driver_not_installed")) {
    ctx_.addLog(QStringLiteral("USB: ") + vid + QStringLiteral(":") + pid +
                QStringLiteral(" — bản QEL này chưa có driver chuyển cáp, tablet cần bật Gỡ lỗi USB; QEL thử lại mỗi "
                               "phút, vẫn giữ kết nối không dây"));
    // The log line comes once per candidate, but the notice is shared by all of them, so a second
    // device does not bring it up again.
    if (!usbDriverHintShown_) {
      usbDriverHintShown_ = true;
      ctx_.showNotice(
          app::tr(QStringLiteral("Tablet đã cắm cáp. Với bản QEL này, muốn dùng cáp USB hãy bật Gỡ lỗi USB trên tablet "
                                 "(Cài đặt → Tuỳ chọn nhà phát triển) — QEL sẽ tự nối. Trong lúc đó vẫn dùng được "
                                 "Wi-Fi / Wi-Fi Direct."),
                  QStringLiteral("The tablet is plugged in. With this QEL build, turn on USB debugging on the tablet "
                                 "(Settings → Developer options) to use the cable — QEL will connect by itself. "
                                 "Wi-Fi / Wi-Fi Direct keep working meanwhile.")),
          NoticeQueue::kDefaultDurMs, false);
    }
    return;
  }
  ctx_.addLog(QStringLiteral("USB: ") + vid + QStringLiteral(":") + pid +
              QStringLiteral(" không hỗ trợ chế độ phụ kiện (AOA) — bỏ qua, giữ kết nối không dây"));
}

std::optional<qint64> RouteUpkeep::usbRetryAt() const {
  if (!switches.usb || !ctx_.prefs || !ctx_.prefs->autoConnect || usbSessionRuns()) return std::nullopt;
  // Example for the conversion below: with a retry at 50 000 and a steady clock of 42 000, 8 000
  // ms remain, and the result is the wall-clock time plus 8 000.
  const auto at = ctx_.usbRetry->retryAt();
  if (!at) return std::nullopt;
  // The policy runs on the steady clock; the screens count down to a wall-clock time.
  return *at - ctx_.clock.nowMs() + ctx_.clock.wallMs();
}

QCoro::Task<void> RouteUpkeep::connectUsbCable() {
  if (!switches.usb) {
    ctx_.addLog(QStringLiteral("USB (cáp) đang tắt trong Cài đặt → Kết nối"));
    co_return;
  }
  auto guard = ctx_.lifetime.guard();
  // The user's own request goes straight to the client, without asking the retry policy or the
  // autoConnect preference.
  const auto [started, message] = co_await ctx_.usb->connectAndroidDevice();
  if (!guard) co_return;
  ctx_.addLog(logSafe(message));
  // Success needs no notice here; a refused start does, because the user is waiting for an answer.
  if (!started) ctx_.showNotice(usbCableFailureNotice(message), NoticeQueue::kDefaultDurMs, false);
}

void RouteUpkeep::stopUsbRetry() {
  ctx_.usbRetry->stopUntilUnplug();
  ctx_.addLog(QStringLiteral("USB: người dùng bấm Dừng — thôi thử cáp tới khi rút cáp"));
  // Cleared and published at once, so the countdown leaves the screens without waiting for the
  // next tick.
  usbRetryShown_.reset();
  ctx_.notify();
}

// ---- tethering ----

void RouteUpkeep::onUsbTetherChanged() {
  // Passed on at each change, including the end of tethering, so the sessions do not go on using
  // an old prefix.
  ctx_.sessions->setTetherPrefix(ctx_.tether->tetherSubnetPrefix());
  // tetherLowered_ records that the offer was made for the current tethering, not that the route
  // was changed. The end of tethering resets it, so the next one brings a new offer.
  if (!ctx_.tether->active()) {
    tetherLowered_ = false;
  } else if (!tetherLowered_ && switches.usb) {
    // Raising the metric needs an elevation prompt, which only the user's own action starts.
    tetherLowered_ = true;
    ctx_.addLog(QStringLiteral(
        "Tethering USB đang bật — có thể hạ ưu tiên route tethering (cần quyền quản trị) để internet giữ trên WiFi"));
    ctx_.showActionNotice(
        app::tr(QStringLiteral("Tablet đang chia sẻ mạng qua USB. Để internet của PC vẫn đi qua Wi-Fi, hãy "
                               "hạ ưu tiên route tethering (cần quyền quản trị)."),
                QStringLiteral("The tablet shares its network over USB. To keep the PC's internet on "
                               "Wi-Fi, lower the tethering route's priority (needs administrator rights).")),
        NoticeQueue::kDefaultDurMs, app::tr(QStringLiteral("Hạ ưu tiên"), QStringLiteral("Lower priority")),
        [this] { ctx_.spawn(lowerTetheringPriority()); });
  }
  ctx_.notify();
}

QCoro::Task<void> RouteUpkeep::lowerTetheringPriority() {
  // Nothing suspends between this check and the line that sets the flag, so a second press of the
  // button cannot slip in between.
  if (tetherLowering_) co_return;
  const auto guard = ctx_.lifetime.guard();
  // The tethering adapters now, by their kernel driver.
  QStringList names;
  NetInterfaceSource& source = ctx_.deps.interfaces ? *ctx_.deps.interfaces : NetInterfaceSource::system();
  try {
    if (const auto list = source.adapters()) {
      for (const NetInterface& iface : *list)
        if (iface.up && UsbTetheringMonitor::tetheringDrivers().contains(iface.driver) && !names.contains(iface.name))
          names << iface.name;
    }
  } catch (const std::exception&) {
    // A list cut short by an error is discarded, and the user gets the same answer as when no
    // adapter is up.
    names.clear();
  }
  if (names.isEmpty()) {
    ctx_.addLog(QStringLiteral("Lỗi hạ ưu tiên tethering: không thấy card mạng tethering USB nào đang bật"));
    ctx_.showNotice(app::tr(QStringLiteral("Không thấy card mạng tethering USB nào đang bật — không có gì để hạ ưu tiên."),
                            QStringLiteral("No USB tethering adapter is up — nothing to lower.")),
                    NoticeQueue::kDefaultDurMs, false);
    co_return;
  }
  // Set after the empty-list return, which would otherwise leave it on and block later requests.
  tetherLowering_ = true;
  TetherRouteMetric metric(nmBus_ ? nmBus_ : [] { return QDBusConnection::systemBus(); });
  TetherMetricOutcome outcome;
  try {
    // The limit for single calls (10 s) goes before the one for the change itself (180 s, while
    // the user answers the prompt). Both are plain ints, so swapping them would go unnoticed by
    // the compiler.
    auto raising = metric.raise(names, int(kTetherCallLimitMs), int(kTetherLimitMs));
    outcome = co_await std::move(raising);
  } catch (...) {
    // An exception is turned into the failed outcome, so the flag is cleared and the user informed
    // on the same path as for other results.
    outcome.kind = TetherMetricOutcome::Kind::failed;
    outcome.error = currentExceptionText();
  }
  if (!guard || ctx_.disposed) co_return;
  tetherLowering_ = false;
  const QString list = names.join(QStringLiteral(", "));
  switch (outcome.kind) {
    case TetherMetricOutcome::Kind::lowered: {
      QString line = QStringLiteral("Đã hạ ưu tiên route tethering (NetworkManager: ") + list +
                     QStringLiteral(" metric ") + QString::number(TetherRouteMetric::kMetric) +
                     QStringLiteral(") — internet giữ trên WiFi");
      // Connections that take the new metric only when they reconnect are named in the log; the
      // notice does not mention them.
      if (!outcome.pending.isEmpty())
        line += QStringLiteral("; ") + outcome.pending.join(QStringLiteral(", ")) +
                QStringLiteral(" áp dụng khi nối lại");
      ctx_.addLog(line);
      ctx_.showNotice(app::tr(QStringLiteral("Đã hạ ưu tiên route tethering: internet của PC giữ trên Wi-Fi."),
                              QStringLiteral("The tethering route's priority is lowered: the PC's internet stays on "
                                             "Wi-Fi.")),
                      NoticeQueue::kDefaultDurMs, false);
      break;
    }
    // Nothing can be changed from here in this case, so the adapter names are given for the user
    // to set the metric by hand.
    case TetherMetricOutcome::Kind::noNetworkManager:
      ctx_.addLog(QStringLiteral("Lỗi hạ ưu tiên tethering: NetworkManager không chạy trên máy này (") +
                  logSafe(outcome.error) + QStringLiteral(") — QEL không tự đổi được route của ") + list);
      ctx_.showNotice(
          app::tr(QStringLiteral("NetworkManager không chạy trên máy này nên QEL không tự hạ ưu tiên route tethering "
                                 "được. Hãy đặt metric route của ") +
                      list + QStringLiteral(" cao hơn của Wi-Fi bằng công cụ mạng của máy."),
                  QStringLiteral("NetworkManager does not run on this PC, so QEL cannot lower the tethering route's "
                                 "priority itself. Give ") +
                      list + QStringLiteral(" a higher route metric than Wi-Fi with the system's network tools.")),
          NoticeQueue::kDefaultDurMs, false);
      break;
    case TetherMetricOutcome::Kind::failed:
      ctx_.addLog(QStringLiteral("Lỗi hạ ưu tiên tethering: ") + logSafe(outcome.error));
      ctx_.showNotice(app::tr(QStringLiteral("Không hạ được ưu tiên route tethering: ") + outcome.error,
                              QStringLiteral("Could not lower the tethering route's priority: ") + outcome.error),
                      NoticeQueue::kDefaultDurMs, false);
      break;
  }
}

void RouteUpkeep::onDeviceListChanged() { ctx_.notify(); }

// ---- route requests ----

void RouteUpkeep::requestRouteSwitch(const QString& deviceId, TransportKind kind) {
  if (ctx_.wfd) ctx_.wfd->noteWdIntent();
  ctx_.addLog(QStringLiteral("Yêu cầu ") + logSafe(deviceId) + QStringLiteral(" đổi route → ") + routeLabel(kind));
  // This only sends the request: no wait and no closing of the link follow, unlike in
  // dropTransportSessions.
  ctx_.send(deviceId, QStringLiteral("RECONNECT_VIA:") + transportKindName(kind));
}

void RouteUpkeep::setRoutesAllowed(const QString& deviceId, const QSet<TransportKind>& kinds) {
  QSet<TransportKind> allowed;
  // Hotspot is folded into wifiLan, and the set removes the duplicate: {hotspot, wifiLan, usb}
  // becomes {wifiLan, usb}.
  for (auto kind : kinds) allowed.insert(kind == TransportKind::hotspot ? TransportKind::wifiLan : kind);
  // An empty choice would leave the device without a route, so it is ignored and the earlier
  // choice stays.
  if (allowed.isEmpty() || !ctx_.hasCodec(deviceId)) return;
  routesAllowed_[deviceId] = allowed;
  QStringList names;
  // QSet has no fixed order, so the names may reach routesAllowCommand in any order.
  for (auto kind : allowed) names << transportKindName(kind);
  const QString command = routesAllowCommand(names);
  ctx_.addLog(logSafe(ctx_.deviceName(deviceId)) + QStringLiteral(": chọn đường → ") + command);
  ctx_.send(deviceId, command);
  ctx_.notify();
}

std::optional<QSet<TransportKind>> RouteUpkeep::routesAllowedOf(const QString& deviceId) const {
  auto it = routesAllowed_.find(deviceId);
  // No value means that no list is known for the device, which differs from a list that lacks a
  // route.
  if (it == routesAllowed_.end()) return std::nullopt;
  return it->second;
}

void RouteUpkeep::setAllowedFromDevice(const QString& deviceId, const QSet<TransportKind>& kinds) {
  // Stored as the device sent it: no folding of hotspot, and no command back, which would echo the
  // device's own list to it.
  routesAllowed_[deviceId] = kinds;
}

void RouteUpkeep::removeAllowed(const QString& deviceId) { routesAllowed_.erase(deviceId); }

// ---- the PC's LAN addresses ----

QCoro::Task<void> RouteUpkeep::refreshLocalIps() {
  auto guard = ctx_.lifetime.guard();
  NetInterfaceSource& source = ctx_.deps.interfaces ? *ctx_.deps.interfaces : NetInterfaceSource::system();
  QList<LanIpCandidate> candidates;
  try {
    // Collected in a local list, so localIps stays whole and usable until the new result is
    // complete.
    candidates = co_await listLanCandidates(source);
  } catch (...) {
    co_return;  // the previous list stays
  }
  if (!guard || ctx_.disposed) co_return;
  localIps = rankLanIps(candidates);
  // A chosen address the PC no longer has is given up, and localIp() falls back to the best ranked
  // one.
  if (selectedLocalIp && !localIps.contains(*selectedLocalIp)) selectedLocalIp.reset();
  ctx_.notify();
}

QString RouteUpkeep::localIp() const {
  if (selectedLocalIp) return *selectedLocalIp;
  // value(0) gives an empty string when no address is known, where indexing would be out of range.
  return localIps.value(0);
}

void RouteUpkeep::selectLocalIp(const std::optional<QString>& address) {
  // No value returns to the automatic choice. An address is not compared with localIps here; the
  // next refresh does that.
  selectedLocalIp = address;
  ctx_.notify();
}

// ---- route lookups ----

QString RouteUpkeep::peerIpOf(const QString& deviceId) const {
  auto it = ctx_.linkOf.find(deviceId);
  if (it == ctx_.linkOf.end() || !it->second) return {};
  const QString host = it->second->remoteHost();
  QHostAddress address;
  // A link whose remote host is not an IPv4 literal has no peer address, so callers must expect an
  // empty string.
  if (!address.setAddress(host) || address.protocol() != QAbstractSocket::IPv4Protocol) return {};
  return host;
}

bool RouteUpkeep::isUsbLink(const QString& deviceId, LogicalChannel channel) const {
  auto it = ctx_.linkOf.find(deviceId);
  if (it == ctx_.linkOf.end() || !it->second) return false;
  // Asked per channel, because the answer belongs to the channel's endpoint and not to the link as
  // a whole.
  const auto endpoint = it->second->nativeEndpoint(channel);
  return endpoint && endpoint->kind == ChannelEndpointKind::usbAccessory;
}

std::optional<StreamRoute> RouteUpkeep::routeNow(const QString& deviceId, LogicalChannel channel) const {
  auto it = ctx_.keysOf.find(deviceId);
  if (it == ctx_.keysOf.end() || !it->second) return std::nullopt;
  // Only missing keys give no route; without a link the route has an empty address and usb false.
  // Comparing two routes compares the key pointers, so a new key object counts as another route
  // even if its contents are equal.
  return StreamRoute{it->second, peerIpOf(deviceId), isUsbLink(deviceId, channel)};
}

// ---- the controller's route members ----

bool DashboardController::usbEnabled() const { return routes_->switches.usb; }
bool DashboardController::lanEnabled() const { return routes_->switches.lan; }
bool DashboardController::wifiDirectEnabled() const { return routes_->switches.wifiDirect; }
QString DashboardController::wifiDirectRole() const { return routes_->switches.wifiDirectRole; }
void DashboardController::setLanEnabled(bool on) { routes_->setLanEnabled(on); }
void DashboardController::setUsbEnabled(bool on) { routes_->setUsbEnabled(on); }
bool DashboardController::usbCableReady() const { return routes_->usbCableReady; }
// Awaits the upkeep's task, so the caller's task ends when the attempt has ended.
QCoro::Task<void> DashboardController::connectUsbCable() { co_await routes_->connectUsbCable(); }
void DashboardController::stopUsbRetry() { routes_->stopUsbRetry(); }
std::optional<qint64> DashboardController::usbRetryAt() const { return routes_->usbRetryAt(); }
// Tethering state is read from the monitor itself, since RouteUpkeep keeps no copy of it.
bool DashboardController::usbTethered() const { return tether_->active(); }
std::optional<QString> DashboardController::tetherSubnetPrefix() const { return tether_->tetherSubnetPrefix(); }
void DashboardController::requestRouteSwitch(const QString& deviceId, TransportKind kind) {
  routes_->requestRouteSwitch(deviceId, kind);
}
std::optional<QSet<TransportKind>> DashboardController::routesAllowedOf(const QString& deviceId) const {
  return routes_->routesAllowedOf(deviceId);
}
void DashboardController::setRoutesAllowed(const QString& deviceId, const QSet<TransportKind>& kinds) {
  routes_->setRoutesAllowed(deviceId, kinds);
}
QCoro::Task<void> DashboardController::refreshLocalIps() { co_await routes_->refreshLocalIps(); }
QStringList DashboardController::localIps() const { return routes_->localIps; }
QString DashboardController::localIp() const { return routes_->localIp(); }
void DashboardController::selectLocalIp(const std::optional<QString>& address) { routes_->selectLocalIp(address); }
QCoro::Task<void> DashboardController::lowerTetheringPriority() { co_await routes_->lowerTetheringPriority(); }

}  // namespace app
