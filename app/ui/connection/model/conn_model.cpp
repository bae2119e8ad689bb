/*
 * Turns the controller's state into an ordered list of tablets and the short texts shown for them.
 * ConnFacts::of copies what is needed out of the controller, and the overloads that take a
 * controller gather these facts and forward to the ones that take ConnFacts. A caller that wants
 * several answers for one redraw can therefore take the facts once and get a list, statuses and
 * countdowns that agree with each other. The status texts read the entries that build made, so
 * they rely on its rules, such as hotspot being folded into wifiLan.
 */
#include "app/ui/connection/model/conn_model.h"

#include "app/common/clock.h"
#include "app/common/ui_language.h"
#include "app/link/trust/blocked_devices.h"

#include <QStringList>

namespace app {

namespace {

// Both kinds read "Wi-Fi" to the user and obey the same LAN switch. Folding them keeps a route set
// from holding both and lets bestRoute look for wifiLan alone.
TransportKind asLan(TransportKind kind) { return kind == TransportKind::hotspot ? TransportKind::wifiLan : kind; }

// There is no default case, so a compiler that checks enum switches can point out a kind that was
// added but not handled. A value outside the enum counts as switched on.
bool switchOn(const ConnFacts& f, TransportKind kind) {
  switch (kind) {
    case TransportKind::usb: return f.usbEnabled;
    case TransportKind::wifiDirect: return f.wifiDirectEnabled;
    case TransportKind::wifiLan:
    case TransportKind::hotspot: return f.lanEnabled;
  }
  return true;
}

// Where a white-space-like character becomes a space and every other invisible one is dropped.
QString cleanText(const QString& text) {
  QString out;
  out.reserve(text.size());
  const qsizetype n = text.size();
  for (qsizetype i = 0; i < n; ++i) {
    const QChar c = text.at(i);
    // A character beyond the first 65,536 takes two units, and its category can only be asked of
    // the joined code point. The pair is kept or dropped as a whole, and the extra step of i
    // passes over its second half.
    if (c.isHighSurrogate() && i + 1 < n && text.at(i + 1).isLowSurrogate()) {
      const auto cat = QChar::category(QChar::surrogateToUcs4(c, text.at(i + 1)));
      if (cat != QChar::Other_Format && cat != QChar::Other_Control) {
        out.append(c);
        out.append(text.at(i + 1));
      }
      ++i;
      continue;
    }
    if (c.isSurrogate()) continue;  // lone half of a pair
    const auto cat = c.category();
    // Line breaks and tabs are control characters too, so this test must come before the one that
    // drops those. In the other order "A", a line break and "B" would become "AB" instead of "A
    // B".
    if (cat == QChar::Separator_Line || cat == QChar::Separator_Paragraph ||
        (cat == QChar::Other_Control && c.isSpace())) {
      out.append(QLatin1Char(' '));
      continue;
    }
    if (cat == QChar::Other_Control || cat == QChar::Other_Format) continue;
    out.append(c);
  }
  // Runs of white space become one space and the ends are trimmed. Text made only of invisible
  // characters ends up empty, which displayName takes as a missing name.
  return out.simplified();
}

// The first n UTF-16 units, one less when a surrogate pair would be split.
QString leftWhole(const QString& text, qsizetype n) {
  if (text.size() <= n) return text;
  // With n = 8 and a pair in the eighth and ninth units, 7 units are returned. The test of n keeps
  // the index from going below zero.
  if (n > 0 && text.at(n - 1).isHighSurrogate()) --n;
  return text.left(n);
}

// At most max UTF-16 units, the ellipsis included.
QString cut(const QString& text, qsizetype max) {
  if (text.size() <= max) return text;
  // One unit is kept back for the ellipsis: 70 units with max 64 give 63 and the ellipsis.
  // Trimming avoids a space before it, so the result can be shorter than max.
  return leftWhole(text, max - 1).trimmed() + QChar(0x2026);
}

}  // namespace

// ---- ConnDevice ----

std::optional<TransportKind> ConnDevice::route() const {
  if (!session) return std::nullopt;
  return asLan(session->kind);
}

std::optional<TransportKind> ConnDevice::bestRoute() const {
  // The list sets the preference, since a QSet has no order of its own: routes {wifiLan, usb} give
  // usb. Hotspot needs no turn here because build never puts it in routes.
  for (const TransportKind kind : {TransportKind::usb, TransportKind::wifiDirect, TransportKind::wifiLan})
    if (routes.contains(kind)) return kind;
  return std::nullopt;
}

// ---- ConnFacts ----

ConnFacts ConnFacts::of(const DashboardController& c) {
  ConnFacts f;
  f.sessions = c.sessions();
  f.paired = c.pairedDevices();
  for (const BlockedDevice& b : c.blockedDevices()) f.blocked.insert(b.id);
  f.discovered = c.discoveredDevices();
  for (const SessionInfo& s : f.sessions)
    if (const auto at = c.reconnectDeadline(s.id)) f.reconnectBy.insert(s.id, *at);
  // A stream without a holder is entered nowhere, so starting holds only streams that also have an
  // entry in holders.
  const auto hold = [&](StreamFunction fn, const std::optional<QString>& id) {
    if (!id) return;
    f.holders.insert(fn, *id);
    if (c.pendingOf(fn) == true) f.starting.insert(fn);
  };
  hold(StreamFunction::screen, c.screenHolderId());
  hold(StreamFunction::camera, c.cameraHolderId());
  hold(StreamFunction::mic, c.micHolderId());
  hold(StreamFunction::audio, c.audioHolderId());
  f.wifiDirectEnabled = c.wifiDirectEnabled();
  f.wifiDirectRole = c.wifiDirectRole();
  f.usbEnabled = c.usbEnabled();
  f.lanEnabled = c.lanEnabled();
  f.usbCableReady = c.usbCableReady();
  f.tetherPrefix = c.tetherSubnetPrefix();
  f.usbRetryAt = c.usbRetryAt();
  // Read once with the deadlines, so all countdowns made from these facts count from the same
  // moment.
  f.nowMs = c.clock().wallMs();
  return f;
}

// ---- ConnModel ----

QList<ConnDevice> ConnModel::build(const DashboardController& controller, const QList<PairRequest>& requests) {
  return build(ConnFacts::of(controller), requests);
}

// Fills the list in the order sessions, paired tablets, discovered ones, Bluetooth requests. Each
// later pass skips ids that an earlier one covers, so a paired tablet that is connected shows only
// as connected. Blocked ids are left out of the last two passes only.
QList<ConnDevice> ConnModel::build(const ConnFacts& f, const QList<PairRequest>& requests) {
  QSet<QString> sessionIds;
  bool usbSession = false;
  for (const SessionInfo& s : f.sessions) {
    sessionIds.insert(s.id);
    usbSession = usbSession || s.kind == TransportKind::usb;
  }
  QSet<QString> pairedIds;
  for (const PairedDevice& p : f.paired) pairedIds.insert(p.id);

  // Holds pointers into f.discovered, which stays unchanged during this call. For a repeated id
  // the first entry wins, as it does in the pass over discovered tablets below.
  QHash<QString, const DiscoveredDevice*> discovered;
  for (const DiscoveredDevice& d : f.discovered)
    if (!discovered.contains(d.id)) discovered.insert(d.id, &d);

  // A request is a way in over Wi-Fi Direct only. With that switch off the map stays empty, and
  // neither the routes nor viaBluetooth take notice of requests.
  QHash<QString, const PairRequest*> requestOf;
  if (f.wifiDirectEnabled)
    for (const PairRequest& r : requests)
      if (!requestOf.contains(r.id)) requestOf.insert(r.id, &r);

  const bool pcRunsGroup = f.wifiDirectEnabled && f.wifiDirectRole == QLatin1String("wgo");

  const auto routesOf = [&](const QString& id, const SessionInfo* session) {
    QSet<TransportKind> routes;
    if (const DiscoveredDevice* d = discovered.value(id)) {
      // The single address stands in when the list is empty, so such a tablet still gets a route.
      const QStringList addresses = d->addresses.isEmpty() ? QStringList{d->address} : d->addresses;
      for (const QString& a : addresses) routes.insert(asLan(transportKindFromHost(a, f.tetherPrefix, pcRunsGroup)));
    }
    if (requestOf.contains(id)) routes.insert(TransportKind::wifiDirect);
    std::optional<TransportKind> used;
    if (session) {
      used = asLan(session->kind);
      routes.insert(*used);
      // The cable facts name no device, so a ready cable is offered to each connected tablet, and
      // only while no session runs over USB.
      if (f.usbEnabled && f.usbCableReady && !usbSession) routes.insert(TransportKind::usb);
    }
    // Drops routes whose switch is off, except the one the session is using: a session over Wi-Fi
    // keeps wifiLan even when lanEnabled is false. Without a session, used is empty and equals no
    // route, so each switched-off route goes. After an erase the iterator already stands on the
    // next element.
    for (auto it = routes.begin(); it != routes.end();) {
      if (!switchOn(f, *it) && *it != used)
        it = routes.erase(it);
      else
        ++it;
    }
    return routes;
  };

  QList<ConnDevice> out;

  for (const SessionInfo& s : f.sessions) {
    ConnDevice d;
    d.id = s.id;
    d.name = displayName(s.name, s.id);
    d.group = ConnGroup::connected;
    d.paired = pairedIds.contains(s.id);
    d.session = s;
    if (f.reconnectBy.contains(s.id)) d.reconnectBy = f.reconnectBy.value(s.id);
    d.routes = routesOf(s.id, &s);
    out.append(d);
  }

  // Two lists put the tablets in reach first while each half keeps the order of f.paired.
  QList<ConnDevice> mineSeen;
  QList<ConnDevice> mineUnseen;
  for (const PairedDevice& p : f.paired) {
    if (sessionIds.contains(p.id)) continue;
    ConnDevice d;
    d.id = p.id;
    d.name = displayName(p.name, p.id);
    d.group = ConnGroup::mine;
    d.paired = true;
    d.routes = routesOf(p.id, nullptr);
    const DiscoveredDevice* found = discovered.value(p.id);
    if (found) d.address = found->address;
    // Set only when discovery has not found the tablet, so an entry with an address is not
    // labelled Bluetooth.
    d.viaBluetooth = !found && requestOf.contains(p.id);
    (d.seen() ? mineSeen : mineUnseen).append(d);
  }
  out += mineSeen;
  out += mineUnseen;

  // Shared by the two passes for new tablets, so an id that repeats within either gives one entry.
  QSet<QString> listed;
  for (const DiscoveredDevice& found : f.discovered) {
    if (listed.contains(found.id) || sessionIds.contains(found.id) || pairedIds.contains(found.id) ||
        f.blocked.contains(found.id))
      continue;
    listed.insert(found.id);
    ConnDevice d;
    d.id = found.id;
    d.name = displayName(found.name, found.id);
    d.group = ConnGroup::fresh;
    d.address = found.address;
    d.routes = routesOf(found.id, nullptr);
    out.append(d);
  }

  if (f.wifiDirectEnabled) {
    for (const PairRequest& r : requests) {
      if (listed.contains(r.id) || sessionIds.contains(r.id) || pairedIds.contains(r.id) ||
          f.blocked.contains(r.id) || discovered.contains(r.id))
        continue;
      listed.insert(r.id);
      ConnDevice d;
      d.id = r.id;
      d.name = displayName(r.name, r.id);
      d.group = ConnGroup::fresh;
      // Set without routesOf, which would give the same here: there is no session or discovered
      // address, and Wi-Fi Direct is known to be on.
      d.routes = {TransportKind::wifiDirect};
      d.viaBluetooth = true;
      out.append(d);
    }
  }
  return out;
}

QString ConnModel::status(const DashboardController& controller, const ConnDevice& device, bool connecting) {
  return status(ConnFacts::of(controller), device, connecting);
}

QString ConnModel::status(const ConnFacts& f, const ConnDevice& d, bool connecting) {
  // Tested first because the session is still set during the wait, and the tablet would otherwise
  // read as connected. A wait that ends in 2,300 ms shows 3 s.
  if (d.reconnectBy) {
    const QString secs = QString::number(secsLeft(*d.reconnectBy, f.nowMs));
    return tr(QStringLiteral("Mất kết nối · chờ nối lại "), QStringLiteral("Connection lost · waiting ")) + secs +
           QStringLiteral(" s");
  }
  // The connecting flag counts only without a session, so a flag left set cannot hide a
  // connection.
  if (!d.session) {
    if (connecting)
      return d.paired ? tr(QStringLiteral("Đang gọi máy tính bảng…"), QStringLiteral("Calling the tablet…"))
                      : tr(QStringLiteral("Chờ bấm Ghép trên máy tính bảng…"),
                           QStringLiteral("Waiting for Pair on the tablet…"));
    std::optional<QString> route;
    // Asked before bestRoute, since such a tablet has wifiDirect among its routes and would
    // otherwise read "Wi-Fi Direct". When no route is left, an unpaired tablet falls back to
    // "Wi-Fi" and a paired one that is seen shows plain "Ready".
    if (d.viaBluetooth)
      route = QStringLiteral("Bluetooth");
    else if (const auto best = d.bestRoute())
      route = routeShort(*best);
    if (!d.paired)
      return route.value_or(QStringLiteral("Wi-Fi")) + tr(QStringLiteral(" · chưa ghép"), QStringLiteral(" · not paired"));
    if (!d.seen()) return tr(QStringLiteral("Không thấy quanh đây"), QStringLiteral("Not nearby"));
    return tr(QStringLiteral("Sẵn sàng"), QStringLiteral("Ready")) + (route ? QStringLiteral(" · ") + *route : QString());
  }
  const QList<StreamFunction> held = heldBy(f, d.id);
  if (held.isEmpty()) return tr(QStringLiteral("Đã nối · chưa phát"), QStringLiteral("Connected · idle"));
  // A start the device has not answered yet is not shown as streaming.
  QStringList streaming;
  QStringList starting;
  // With the screen streaming and the microphone not answered yet, the result is "Streaming Screen
  // · starting Mic…".
  for (const StreamFunction fn : held) (f.starting.contains(fn) ? starting : streaming) << funcName(fn);
  const QString sep = QStringLiteral(", ");
  if (starting.isEmpty()) return tr(QStringLiteral("Đang phát "), QStringLiteral("Streaming ")) + streaming.join(sep);
  const QString ellipsis = QStringLiteral("…");
  if (streaming.isEmpty()) return tr(QStringLiteral("Đang bật "), QStringLiteral("Starting ")) + starting.join(sep) + ellipsis;
  return tr(QStringLiteral("Đang phát "), QStringLiteral("Streaming ")) + streaming.join(sep) +
         tr(QStringLiteral(" · đang bật "), QStringLiteral(" · starting ")) + starting.join(sep) + ellipsis;
}

QString ConnModel::idleSummary(const DashboardController& controller, const QList<ConnDevice>& devices) {
  return idleSummary(ConnFacts::of(controller), devices);
}

// Connected tablets and paired ones out of reach are not counted. A cable retry in 4,200 ms, two
// paired tablets in reach and one new one give "Cable: retry in 5 s · 2 ready · 1 new".
QString ConnModel::idleSummary(const ConnFacts& f, const QList<ConnDevice>& devices) {
  QStringList parts;
  if (f.usbRetryAt)
    parts << tr(QStringLiteral("Cáp: thử lại sau "), QStringLiteral("Cable: retry in ")) +
                 QString::number(secsLeft(*f.usbRetryAt, f.nowMs)) + QStringLiteral(" s");
  int ready = 0;
  int fresh = 0;
  for (const ConnDevice& d : devices) {
    if (d.group == ConnGroup::mine && d.seen()) ++ready;
    if (d.group == ConnGroup::fresh) ++fresh;
  }
  if (ready > 0) parts << QString::number(ready) + tr(QStringLiteral(" máy sẵn sàng"), QStringLiteral(" ready"));
  if (fresh > 0) parts << QString::number(fresh) + tr(QStringLiteral(" máy mới"), QStringLiteral(" new"));
  if (parts.isEmpty()) return tr(QStringLiteral("Đang tìm máy tính bảng…"), QStringLiteral("Looking for tablets…"));
  return parts.join(QStringLiteral(" · "));
}

QList<StreamFunction> ConnModel::heldBy(const DashboardController& controller, const QString& deviceId) {
  return heldBy(ConnFacts::of(controller), deviceId);
}

QList<StreamFunction> ConnModel::heldBy(const ConnFacts& f, const QString& deviceId) {
  QList<StreamFunction> out;
  // Walks a fixed list instead of the hash, whose order is not defined, so the names in a status
  // do not change places between redraws.
  for (const StreamFunction fn : {StreamFunction::screen, StreamFunction::camera, StreamFunction::mic, StreamFunction::audio}) {
    const auto it = f.holders.constFind(fn);
    if (it != f.holders.constEnd() && *it == deviceId) out << fn;
  }
  return out;
}

QString ConnModel::funcName(StreamFunction function) {
  switch (function) {
    case StreamFunction::screen: return tr(QStringLiteral("Màn hình"), QStringLiteral("Screen"));
    case StreamFunction::camera: return QStringLiteral("Camera");
    case StreamFunction::audio: return tr(QStringLiteral("Loa"), QStringLiteral("Speaker"));
    case StreamFunction::mic: return QStringLiteral("Mic");
  }
  return {};
}

int ConnModel::secsLeft(qint64 atMs, qint64 nowMs) {
  const qint64 ms = atMs - nowMs;
  if (ms <= 0) return 0;
  // 1 ms and 1,000 ms both give 1, and 1,001 ms gives 2, so a countdown shows 0 only once the time
  // has come.
  return static_cast<int>((ms + 999) / 1000);
}

int ConnModel::secsLeft(const DashboardController& controller, qint64 atMs) {
  return secsLeft(atMs, controller.clock().wallMs());
}

QString ConnModel::displayName(const QString& name, const QString& deviceId) {
  QString shown = cleanText(name);
  // Cleaning comes before cutting, so invisible characters neither count towards the limit nor
  // block the fallback. If the id cleans to nothing as well, the result is empty.
  if (shown.isEmpty()) shown = leftWhole(cleanText(deviceId), 8);
  return cut(shown, kMaxNameChars);
}

QString routeShort(TransportKind kind) {
  switch (kind) {
    case TransportKind::usb: return QStringLiteral("USB");
    case TransportKind::wifiDirect: return QStringLiteral("Wi-Fi Direct");
    case TransportKind::wifiLan:
    case TransportKind::hotspot: return QStringLiteral("Wi-Fi");
  }
  return {};
}

}  // namespace app
