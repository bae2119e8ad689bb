/*
 * Decides whether a connecting device may join, then carries each admitted link from clear,
 * unauthenticated traffic to a sealed, active session. Admission checks the route switch first and
 * the free room second, leaving a reason code when it refuses. After that, every attached link has
 * a record with its own codec and a state: pending, activating, then active, or closing when
 * activation fails. Incoming bytes pass through the codec to a state switch that answers pings,
 * feeds the authenticator, queues, dispatches or drops. Callbacks may remove records while code
 * here is still running, so they carry a numeric key and look the record up again.
 */
#include "app/controller/devices/auth_owner.h"

#include "app/link/session/session_manager.h"
#include "app/link/auth/session_auth_host.h"
#include "app/link/codec/control_codec.h"
#include "app/link/codec/crypto_util.h"

#include <QObject>

#include <exception>
#include <utility>
#include <vector>

namespace app {
namespace {

// QCoro tasks start running when called and carry on after their handle is destroyed, so dropping
// it here neither cancels the send nor waits for it.
void runDetached(QCoro::Task<void> task) { (void)task; }

QString routeLabel(TransportKind kind) {
  switch (kind) {
    case TransportKind::wifiDirect: return QStringLiteral("Wi-Fi Direct");
    case TransportKind::usb: return QStringLiteral("USB (cáp)");
    case TransportKind::wifiLan:
    case TransportKind::hotspot: return QStringLiteral("WiFi (LAN)");
  }
  return {};
}

// A switch that was not supplied counts as on, so admission without that input does not refuse the
// route.
bool isOn(const std::function<bool()>& fn) { return fn ? fn() : true; }

}  // namespace

// ---- admission -----------------------------------------------------------------------------

LinkAdmission::LinkAdmission(Inputs inputs) : in_(std::move(inputs)) {}

// The route is worked out from the remote address, the tethering prefix and whether the PC runs
// the group, so a TCP link can also count as USB or Wi-Fi Direct and then obeys that route's
// switch. A supplied pcRunsGroup function takes precedence over the session manager's answer.
bool LinkAdmission::acceptTcp(const QString& deviceId, const QString& name, const QString& remoteHost) {
  const std::optional<QString> prefix = in_.sessions ? in_.sessions->tetherPrefix() : std::nullopt;
  const bool group = in_.pcRunsGroup ? in_.pcRunsGroup() : (in_.sessions && in_.sessions->pcRunsGroup());
  const TransportKind kind = transportKindFromHost(remoteHost, prefix, group);
  bool on = true;
  switch (kind) {
    case TransportKind::wifiDirect: on = isOn(in_.wifiDirectEnabled); break;
    case TransportKind::usb: on = isOn(in_.usbEnabled); break;
    case TransportKind::wifiLan:
    case TransportKind::hotspot: on = isOn(in_.lanEnabled); break;
  }
  if (!on) {
    if (in_.log) {
      in_.log(QStringLiteral("Từ chối ") + logSafe(name) + QStringLiteral(" (") + logSafe(remoteHost) +
              QStringLiteral("): ") + routeLabel(kind) + QStringLiteral(" đang tắt"));
    }
    // Written on refusal only: a later acceptance leaves the old code in place, so the reason
    // means something only right after an accept call returned false.
    reason_ = QStringLiteral("ROUTE_OFF");
    return false;
  }
  return roomFor(deviceId);
}

// The caller already knows this is the cable, so the address is not classified and the USB switch
// alone decides before the room check.
bool LinkAdmission::acceptUsb(const QString& deviceId, const QString& name, const QString& remoteHost) {
  if (!isOn(in_.usbEnabled)) {
    if (in_.log) in_.log(QStringLiteral("Từ chối ") + logSafe(name) + QStringLiteral(" qua cáp: USB (cáp) đang tắt"));
    reason_ = QStringLiteral("ROUTE_OFF");
    return false;
  }
  return roomFor(deviceId);
}

// Two limits apply in order. The pending limit holds for known devices too and is exceeded only
// above kMaxPendingLinks, so exactly that many waiting links still pass. The device limit spares
// registered devices: with deviceCount equal to kFreeSessionsBelow, a new device gets MAX_DEVICES
// while a registered one can still come back.
bool LinkAdmission::roomFor(const QString& deviceId) {
  const int waiting = in_.pendingLinks ? in_.pendingLinks() : 0;
  if (waiting > kMaxPendingLinks) {
    reason_ = QStringLiteral("BUSY");
    return false;
  }
  const bool known = in_.sessions && in_.sessions->isRegistered(deviceId);
  const int count = in_.sessions ? in_.sessions->deviceCount() : 0;
  if (known || count < kFreeSessionsBelow) return true;
  reason_ = QStringLiteral("MAX_DEVICES");
  return false;
}

// The returned function captures this object, so the admission object must outlive whoever holds
// it; the two functions below have the same condition.
AcceptFunction LinkAdmission::tcpAcceptFunction() {
  return [this](const QString& id, const QString& name, const QString& host) { return acceptTcp(id, name, host); };
}

AcceptFunction LinkAdmission::usbAcceptFunction() {
  return [this](const QString& id, const QString& name, const QString& host) { return acceptUsb(id, name, host); };
}

RejectReasonFunction LinkAdmission::rejectReasonFunction() {
  return [this] { return rejectReason(); };
}

// ---- per-link records ----------------------------------------------------------------------

void AuthLinks::CodecDeleter::operator()(ControlCodec* codec) const {
  if (!codec) return;
  codec->dispose();
  // It may be inside its own signal right now.
  codec->deleteLater();
}

AuthLinks::AuthLinks(Functions functions, Clock& clock) : fns_(std::move(functions)), clock_(clock) {}

AuthLinks::~AuthLinks() { dispose(); }

// Linear search by the address of the live link. The null check matters: a record whose link was
// freed locks to null, so searching for null would otherwise match that dead record.
AuthLinks::Entries::iterator AuthLinks::find(const DeviceLink* link) {
  if (!link) return entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->second->link.lock().get() == link) return it;
  }
  return entries_.end();
}

AuthLinks::Entries::const_iterator AuthLinks::find(const DeviceLink* link) const {
  if (!link) return entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->second->link.lock().get() == link) return it;
  }
  return entries_.end();
}

DeviceLinkPtr AuthLinks::linkOf(Key key) const {
  const auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : it->second->link.lock();
}

// Any earlier record of the same link is detached first, so a link has at most one record and
// attaching again restarts it with a fresh codec in the pending state.
void AuthLinks::attach(const DeviceLinkPtr& link) {
  if (disposed_ || !link) return;
  detach(link.get());
  // Records of links freed without a disconnect go too.
  std::erase_if(entries_, [](const auto& e) { return e.second->link.expired(); });
  // Keys count upwards and are not reused, unlike link addresses, so a late callback holding an
  // old key finds nothing instead of hitting a newer link's record.
  const Key key = nextKey_++;
  auto entry = std::make_unique<Entry>();
  entry->link = link;
  entry->name = link->displayName();
  // The callbacks below hold the link weakly; a strong pointer would keep the link alive for as
  // long as its codec exists.
  std::weak_ptr<DeviceLink> weak = link;
  std::weak_ptr<bool> alive = alive_;
  const QString name = entry->name;
  auto onFailure = [this, alive, key, name](const QString& reason) {
    if (!alive.lock()) return;
    if (fns_.log) {
      fns_.log(QStringLiteral("Đóng link ") + logSafe(name) + QStringLiteral(": gói mã hoá không hợp lệ (") + reason +
               QLatin1Char(')'));
    }
    if (const DeviceLinkPtr l = linkOf(key); l && fns_.closeLink) fns_.closeLink(l.get());
  };
  auto sendBytes = [weak](const QByteArray& bytes) {
    if (auto l = weak.lock()) runDetached(l->send(LogicalChannel::control, bytes));
  };
  entry->codec = std::shared_ptr<ControlCodec>(new ControlCodec(onFailure, sendBytes), CodecDeleter{});
  ControlCodec* codec = entry->codec.get();
  QObject::connect(link.get(), &DeviceLink::channelData, codec, &ControlCodec::feed);
  // The codec is the receiver in both connections, so Qt removes them when the codec is destroyed.
  QObject::connect(codec, &ControlCodec::commands, codec, [this, alive, key](const QString& text, bool /*sealed*/) {
    if (alive.lock()) onCommand(key, text);
  });
  // The record must be stored before the authenticator begins, because send finds links through it
  // and would drop anything sent during begin.
  entries_[key] = std::move(entry);
  if (auth_) {
    const QString host = link->remoteHost();
    const TransportKind kind = fns_.kindOf ? fns_.kindOf(host) : transportKindFromHost(host, std::nullopt, false);
    // Only the USB accessory link is the cable.
    auth_->begin(link.get(), host == QLatin1String("usb:aoa"), link->deviceId(), kind, link->displayName());
  }
}

void AuthLinks::detach(DeviceLink* link) {
  if (auth_) auth_->onLinkGone(link);
  const auto it = find(link);
  if (it != entries_.end()) entries_.erase(it);
}

// What a command may do depends on the state alone. Pending links get pings and authentication
// messages, activating links have their commands queued until activate has finished its steps, and
// closing links are ignored.
void AuthLinks::onCommand(Key key, const QString& command) {
  const auto it = entries_.find(key);
  if (it == entries_.end()) return;
  const DeviceLinkPtr link = it->second->link.lock();
  if (!link) return;
  Entry& entry = *it->second;
  switch (entry.state) {
    case State::pending:
      if (command.startsWith(QLatin1String("PING:"))) {
        answerPing(entry, command);
        return;
      }
      if (auth_ && auth_->handle(link.get(), command)) return;
      // It carries no proof of origin and never runs: only counted.
      ++entry.clearDropped;
      return;
    case State::activating:
      entry.opened.append(command);
      return;
    case State::active:
      routeActive(link.get(), command);
      return;
    case State::closing:
      return;
  }
}

// Allows kPingsPerSecond replies per window of kPingWindowMs, a window opening with the first ping
// after the previous one ran out. Pings over the limit get no answer, and the log line appears
// once per record because pingsDropped is not reset here.
void AuthLinks::answerPing(Entry& entry, const QString& command) {
  const qint64 mono = clock_.nowMs();
  if (entry.pingsInWindow == 0 || mono - entry.pingWindowStart >= kPingWindowMs) {
    entry.pingWindowStart = mono;
    entry.pingsInWindow = 0;
  }
  if (entry.pingsInWindow >= kPingsPerSecond) {
    if (!entry.pingsDropped && fns_.log) {
      fns_.log(QStringLiteral("Bỏ qua PING của ") + logSafe(entry.name) + QStringLiteral(": quá ") +
               QString::number(kPingsPerSecond) + QStringLiteral(" lần/giây trước khi xác thực"));
    }
    entry.pingsDropped = true;
    return;
  }
  ++entry.pingsInWindow;
  const QString now = QString::number(clock_.wallMs());
  // Skips the five characters of "PING:" and echoes the rest, then adds the wall time twice:
  // "PING:42" at wall time 1000 is answered with "PONG:42:1000:1000".
  entry.codec->sendCommand(QStringLiteral("PONG:") + command.mid(5) + QLatin1Char(':') + now + QLatin1Char(':') + now);
}

void AuthLinks::routeActive(DeviceLink* link, const QString& command) {
  if (auth_ && auth_->handle(link, command)) return;
  if (fns_.dispatch) fns_.dispatch(link, command);
}

// Closing links are refused here, which is why activate hands its BYE line straight to the codec.
void AuthLinks::send(DeviceLink* link, const QString& command) {
  const auto it = find(link);
  if (it == entries_.end()) return;
  const State state = it->second->state;
  if (state == State::pending || state == State::active || state == State::activating) {
    it->second->codec->sendCommand(command);
  }
}

// Runs once per record, since only a pending one gets past the check. The order is: switch the
// codec to sealed traffic, register the session, become active, send the initial commands, report
// the activation, and last run the queued commands.
void AuthLinks::activate(DeviceLink* link, const Auth2Keys& keys, bool paired, bool remembered) {
  if (disposed_) return;
  const auto it = find(link);
  if (it == entries_.end() || it->second->state != State::pending) return;
  const Key key = it->first;
  Entry& entry = *it->second;
  // Set before enableSecure, which may open sealed lines that came early: in this state onCommand
  // queues them, whereas in pending they would be handled as clear traffic.
  entry.state = State::activating;
  // Directions are seen from the host: the tablet-to-host key opens what arrives and the
  // host-to-tablet key seals what leaves.
  QByteArray openKey = keys.controlTabletToHost();
  QByteArray sealKey = keys.controlHostToTablet();
  QString error;
  try {
    entry.codec->enableSecure(openKey, sealKey);
  } catch (const std::exception& e) {
    error = QString::fromUtf8(e.what());
    // An empty error string means success below, so an exception without a message needs a
    // placeholder.
    if (error.isEmpty()) error = QStringLiteral("?");
  }
  // The codec keeps its own copies.
  wipeBytes(openKey);
  wipeBytes(sealKey);
  if (!error.isEmpty()) {
    if (fns_.log) fns_.log(QStringLiteral("Đóng link ") + logSafe(entry.name) + QStringLiteral(": ") + logSafe(error));
    entry.state = State::closing;
    if (auth_) auth_->onLinkGone(link);
    if (fns_.closeLink) fns_.closeLink(link);
    return;
  }
  // A failure while opening the early sealed lines has already closed the link.
  if (!entries_.count(key) || entry.codec->hasFailed()) return;

  const bool registered = fns_.registerSession ? fns_.registerSession(link) : true;
  if (!entries_.count(key)) return;
  if (!registered) {
    entry.state = State::closing;
    entry.opened.clear();
    entry.clearDropped = 0;
    entry.codec->sendCommand(QStringLiteral("BYE:max_devices"));
    if (auth_) auth_->onLinkGone(link);
    // The link stays open for kCloseDelayMs after the BYE line instead of being cut at once. If
    // the record has gone by then, the lookup by key yields null and nothing is closed.
    entry.closeTimer = clock_.schedule(kCloseDelayMs, false, [this, key] {
      if (const DeviceLinkPtr l = linkOf(key); l && fns_.closeLink) fns_.closeLink(l.get());
    });
    return;
  }

  // Active before the callbacks run, so isActive already holds for the link inside them.
  entry.state = State::active;
  if (fns_.sendInitialCommands) fns_.sendInitialCommands(link);
  if (paired && fns_.log) {
    if (remembered) {
      fns_.log(QStringLiteral("Đã ghép ") + logSafe(entry.name) + QStringLiteral(" bằng mã — đã lưu thiết bị"));
    } else {
      fns_.log(QStringLiteral("Đã ghép ") + logSafe(entry.name) +
               QStringLiteral(" bằng mã nhưng KHÔNG lưu được thiết bị — lần sau phải ghép lại"));
    }
  }

  // Commands that came in clear before authentication carry no proof of origin: they never run
  // with the rights of the authenticated device.
  const qint64 dropped = std::exchange(entry.clearDropped, 0);
  if (dropped > 0 && fns_.log) {
    fns_.log(QStringLiteral("Bỏ ") + QString::number(dropped) + QStringLiteral(" lệnh của ") + logSafe(entry.name) +
             QStringLiteral(" gửi trước khi xác thực (không mã hoá)"));
  }

  if (fns_.activated) {
    fns_.activated(link, paired);
    if (!entries_.count(key)) return;
  }

  // Sealed lines that arrived before the switch, in arrival order.
  const QStringList opened = std::exchange(entry.opened, {});
  // The list was moved out of the record because a command may detach the link and destroy the
  // record; the key check then drops the remaining commands.
  for (const QString& command : opened) {
    if (!entries_.count(key)) return;
    routeActive(link, command);
  }
}

// Counts links still authenticating; activating and closing ones are left out.
int AuthLinks::pendingCount() const {
  int n = 0;
  for (const auto& [link, entry] : entries_) {
    if (entry->state == State::pending) ++n;
  }
  return n;
}

bool AuthLinks::isPending(DeviceLink* link) const {
  const auto it = find(link);
  return it != entries_.end() && it->second->state == State::pending;
}

bool AuthLinks::isActive(DeviceLink* link) const {
  const auto it = find(link);
  return it != entries_.end() && it->second->state == State::active;
}

// Shares ownership, so a caller's codec object outlives the record; null when the link has no
// record.
std::shared_ptr<ControlCodec> AuthLinks::codecOf(DeviceLink* link) const {
  const auto it = find(link);
  return it == entries_.end() ? nullptr : it->second->codec;
}

void AuthLinks::dispose() {
  disposed_ = true;
  *alive_ = false;
  // Replacing the shared flag expires the weak copies held by the codec callbacks. They test only
  // whether the lock succeeds, so a codec still awaiting deletion no longer reaches this object.
  alive_ = std::make_shared<bool>(false);
  // Done explicitly because the deleter runs only when the last holder lets go, and codecOf may
  // have handed out another reference. The deleter disposes the codec again, so dispose must
  // tolerate a second call.
  for (const auto& [key, entry] : entries_) entry->codec->dispose();
  entries_.clear();
}

}  // namespace app
