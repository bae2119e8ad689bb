/*
 * Announces the host over UDP and keeps the list of client devices whose announcements arrive.
 * start() binds one socket and schedules two repeating timers: beacon() sends the host's message
 * and sweep() drops devices that went silent. Arriving datagrams pass through onReadyRead(),
 * decode() and handleSighting(), which updates listed_ and heard_; an accepted client gets the
 * host's message back at once. publish() then copies listed_, sorted by name, into published_ and
 * emits it. A non-null socket_ means running, and the code that sends or reads checks it first.
 */
#include "app/link/discovery/udp_discovery.h"

#include "app/link/auth/device_identity.h"
#include "app/link/transport/scoped_net.h"
#include "app/link/transport/transport.h"

#include <QDebug>
#include <QMetaObject>
#include <QNetworkProxy>
#include <QUdpSocket>

#include <algorithm>

namespace app {

namespace {

// Every datagram goes through the network scope.
void sendDatagram(QUdpSocket& socket, const QByteArray& bytes, const QHostAddress& target, quint16 port) {
  // The note and the write both take the address returned here, so what is noted is where the
  // datagram goes. The result of the write is ignored: a lost beacon is followed by the next one.
  const QHostAddress to = scopedDatagramTarget(target);
  noteDatagram(to, port);
  socket.writeDatagram(bytes, to, port);
}

const QString kMagic = QStringLiteral("QEL1");
// Starts with the same four characters as kMagic, but the decoders compare the whole first field,
// so neither message is taken for the other.
const QString kConnectMagic = QStringLiteral("QEL1C");

// Decimal 1..65535; digits only, checked before the value can overflow.
std::optional<int> parsePort(const QString& text) {
  if (text.isEmpty()) return std::nullopt;
  int value = 0;
  for (const QChar c : text) {
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
    value = value * 10 + (c.unicode() - '0');
    // Tested after every digit, so value is at most 65535 when multiplied and stays far inside
    // int. "70000" is refused at its fifth digit; "0080" gives 80, and "0" falls to the check
    // below the loop.
    if (value > 65535) return std::nullopt;
  }
  if (value < 1) return std::nullopt;
  return value;
}

QString sourceText(const QHostAddress& address) {
  bool ok = false;
  const quint32 v4 = address.toIPv4Address(&ok);
  return ok ? QHostAddress(v4).toString() : address.toString();
}

}  // namespace

QString toString(DiscoveryRole role) {
  return role == DiscoveryRole::host ? QStringLiteral("DiscoveryRole.host") : QStringLiteral("DiscoveryRole.client");
}

QString DiscoveryMessage::encode() const {
  // name goes last because it may hold '|'. id must not hold one, since decode() would count the
  // rest of it as part of the name.
  return kMagic + QLatin1Char('|') +
         (role == DiscoveryRole::host ? QStringLiteral("HOST") : QStringLiteral("CLIENT")) + QLatin1Char('|') +
         QString::number(port) + QLatin1Char('|') + id + QLatin1Char('|') + name;
}

std::optional<DiscoveryMessage> DiscoveryMessage::decode(const QString& text) {
  const QStringList f = text.split(QLatin1Char('|'));
  // Five fields are the least, so the indexes below are in range; more are allowed because of the
  // name.
  if (f.size() < 5 || f[0] != kMagic) return std::nullopt;
  DiscoveryMessage m;
  if (f[1] == QLatin1String("HOST")) {
    m.role = DiscoveryRole::host;
  } else if (f[1] == QLatin1String("CLIENT")) {
    m.role = DiscoveryRole::client;
  } else {
    return std::nullopt;
  }
  const auto port = parsePort(f[2]);
  if (!port) return std::nullopt;
  m.port = *port;
  m.id = f[3];
  // Puts a name with separators together again: "QEL1|CLIENT|5000|a1|My|PC" splits into six fields
  // and yields the name "My|PC".
  m.name = f.mid(4).join(QLatin1Char('|'));
  if (m.id.isEmpty() || m.name.isEmpty()) return std::nullopt;
  return m;
}

QString ConnectRequest::encode(const QString& targetId, const QString& senderId) {
  // The closing '|' makes an empty fourth field, which decode() reads as no extra.
  return kConnectMagic + QLatin1Char('|') + targetId + QLatin1Char('|') + senderId + QLatin1Char('|');
}

std::optional<ConnectRequest> ConnectRequest::decode(const QString& text) {
  const QStringList f = text.split(QLatin1Char('|'));
  if (f.size() < 3 || f[0] != kConnectMagic || f[1].isEmpty() || f[2].isEmpty()) return std::nullopt;
  ConnectRequest r;
  r.targetId = f[1];
  r.senderId = f[2];
  if (f.size() > 3 && !f[3].isEmpty()) r.extra = f[3];
  return r;
}

UdpDiscovery::UdpDiscovery(std::function<int()> controlPort, Clock& clock, Options options, QObject* parent)
    : QObject(parent), controlPort_(std::move(controlPort)), clock_(clock), options_(std::move(options)) {
  // The static makes the registration run once per process; queued connections need it to carry
  // the signal's list argument.
  static const int registered = qRegisterMetaType<QList<app::DiscoveredDevice>>("QList<app::DiscoveredDevice>");
  Q_UNUSED(registered);
  // ownMessage() calls controlPort_ without a check, so an empty function is replaced here.
  if (!controlPort_) controlPort_ = activeControlPort;
}

UdpDiscovery::~UdpDiscovery() {
  // The timers go first because their callbacks use this object. The socket is deleted here, while
  // the members its handlers touch still exist; left to the QObject parent it would outlive them.
  beaconTimer_.reset();
  sweepTimer_.reset();
  delete socket_;
}

quint16 UdpDiscovery::boundPort() const { return socket_ ? socket_->localPort() : 0; }

void UdpDiscovery::log(const QString& line) {
  qDebug().noquote() << line;
  Q_EMIT logs(line);
}

DiscoverySelf UdpDiscovery::self() const {
  if (options_.self) return options_.self();
  const DeviceIdentity& identity = DeviceIdentity::instance();
  return DiscoverySelf{identity.id(), identity.name()};
}

QByteArray UdpDiscovery::ownMessage() const {
  const DiscoverySelf me = self();
  // Without an identity there is nothing a device could accept.
  if (me.id.isEmpty() || me.name.isEmpty()) return {};
  // The port is asked for each message, so a changed one is announced with the next beacon.
  return DiscoveryMessage{DiscoveryRole::host, controlPort_(), me.id, me.name}.encode().toUtf8();
}

QCoro::Task<void> UdpDiscovery::start() {
  if (socket_ || disposed_) co_return;
  // Held in a local until the bind succeeds, so socket_ never points to an unbound socket and
  // isRunning() stays true to the state.
  auto* socket = new QUdpSocket(this);
  // Datagrams to the devices' network never go through a proxy, and asking for one is a
  // blocking look at the desktop's settings.
  socket->setProxy(QNetworkProxy::NoProxy);
  const QHostAddress bindAddress = scopedListenAddress(options_.bindAddress);
  if (!socket->bind(bindAddress, options_.port, QAbstractSocket::DontShareAddress)) {
    log(QStringLiteral("UdpDiscovery: không mở được UDP %1: %2").arg(options_.port).arg(socket->errorString()));
    delete socket;
    co_return;
  }
  socket_ = socket;
  // Takes the port from the socket, not the options: with port 0 the system picks the number.
  noteListen(bindAddress, socket_->localPort());
  connect(socket_, &QUdpSocket::readyRead, this, &UdpDiscovery::onReadyRead);
  connect(socket_, &QAbstractSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) {
    if (socket_) log(QStringLiteral("UdpDiscovery: lỗi socket %1").arg(socket_->errorString()));
  });
  beaconTimer_ = clock_.schedule(kBeaconMs, true, [this] { beacon(); });
  sweepTimer_ = clock_.schedule(kSweepMs, true, [this] { sweep(); });
  beacon();
  co_return;
}

QCoro::Task<void> UdpDiscovery::stop() {
  beaconTimer_.reset();
  sweepTimer_.reset();
  if (socket_) {
    QUdpSocket* socket = socket_;
    // Cleared before the close, so whatever the closing sets off already sees a stopped object.
    // The socket is deleted later because stop() may run inside one of its own signals, when a
    // receiver of devicesChanged calls it during onReadyRead().
    socket_ = nullptr;
    socket->disconnect(this);
    socket->close();
    socket->deleteLater();
  }
  listed_.clear();
  heard_.clear();
  publish();
  co_return;
}

QCoro::Task<void> UdpDiscovery::dispose() {
  co_await stop();
  // Set after stop(), because publish() is silent once it is set and the final empty list would
  // not go out.
  disposed_ = true;
}

void UdpDiscovery::sendConnectRequest(const QString& address, const QString& targetId) {
  if (!socket_) return;
  const QHostAddress target(address);
  const QString senderId = self().id;
  // QHostAddress takes numeric addresses only and looks up no names, so a host name gives a null
  // target and nothing is sent.
  if (target.isNull() || targetId.isEmpty() || senderId.isEmpty()) return;
  sendDatagram(*socket_, ConnectRequest::encode(targetId, senderId).toUtf8(), target, options_.peerPort);
}

void UdpDiscovery::beacon() {
  if (!socket_) return;
  const QByteArray bytes = ownMessage();
  if (bytes.isEmpty()) return;
  // Sent before the interfaces are listed, so a failed listing costs only the extra copies below.
  sendDatagram(*socket_, bytes, options_.broadcastTarget, options_.peerPort);

  // Once more on every interface: a socket bound to an address does not choose the
  // outgoing interface for the limited broadcast, so each goes to its network's own
  // broadcast address.
  NetInterfaceSource& source = options_.interfaces ? *options_.interfaces : NetInterfaceSource::system();
  std::optional<QList<NetInterface>> list;
  try {
    list = source.addresses();
  } catch (const std::exception&) {
    return;
  }
  if (!list || !socket_) return;
  for (const NetInterface& iface : *list) {
    if (!iface.up) continue;
    for (const NetAddressEntry& entry : iface.ipv4) {
      const QHostAddress local(entry.address);
      const QHostAddress broadcast(entry.broadcast);
      // An interface without a broadcast address has empty text there, which parses to a null
      // address.
      if (local.isNull() || broadcast.isNull()) continue;
      const QHostAddress from = scopedListenAddress(local);
      // A short-lived socket bound to the interface's own address gives the beacon that source
      // address. Port 0 lets the system choose a free port.
      QUdpSocket one;
      one.setProxy(QNetworkProxy::NoProxy);
      if (!one.bind(from, 0)) continue;
      noteListen(from, one.localPort());
      sendDatagram(one, bytes, broadcast, options_.peerPort);
      one.close();
    }
  }
}

void UdpDiscovery::onReadyRead() {
  int handled = 0;
  while (socket_ && socket_->hasPendingDatagrams()) {
    // The rest waits: the socket is still readable, so it is read again on a later turn of
    // the loop and a flood cannot hold it. Reading only from here keeps every readyRead paired
    // with a read, which the socket needs to report the next datagram.
    if (handled++ == kDatagramsPerTurn) return;
    // Skipped and malformed datagrams count towards the limit too: 32 are taken and the 33rd round
    // returns before reading.
    const qint64 size = socket_->pendingDatagramSize();
    if (size < 0 || size > kMaxDatagramBytes) {
      // Reading one byte takes the whole datagram off the queue, as the rest of a UDP datagram is
      // discarded. Without the read it would stay at the head and block those behind it.
      char discard = 0;
      socket_->readDatagram(&discard, 1);
      continue;
    }
    QByteArray data(size, Qt::Uninitialized);
    QHostAddress from;
    quint16 fromPort = 0;
    const qint64 got = socket_->readDatagram(data.data(), size, &from, &fromPort);
    if (got < 0) break;
    // The buffer starts uninitialized, so a tail the read did not fill must be cut off.
    data.truncate(got);

    const QString text = QString::fromUtf8(data);
    if (ConnectRequest::decode(text)) continue;
    const auto message = DiscoveryMessage::decode(text);
    if (!message) continue;
    // The answer goes to the port the client sent from, not to peerPort. Hosts are not answered,
    // which keeps two hosts from replying to each other without end. socket_ is tested last
    // because handleSighting() publishes, and a receiver may have called stop().
    if (handleSighting(*message, sourceText(from)) && message->role == DiscoveryRole::client && socket_) {
      const QByteArray answer = ownMessage();
      if (!answer.isEmpty()) sendDatagram(*socket_, answer, from, fromPort);
    }
  }
}

bool UdpDiscovery::handleSighting(const DiscoveryMessage& message, const QString& source) {
  if (message.role == DiscoveryRole::host || message.id == self().id) return false;
  const qint64 now = clock_.nowMs();

  auto listedIt = std::find_if(listed_.begin(), listed_.end(),
                               [&](const DiscoveredDevice& d) { return d.id == message.id; });
  // A full list refuses new ids only, and does so before heard_ gets an entry, so both lists hold
  // the same ids. The 64 known devices are still refreshed.
  if (listedIt == listed_.end() && listed_.size() >= kMaxDevices) return false;

  auto heardIt = std::find_if(heard_.begin(), heard_.end(), [&](const auto& h) { return h.first == message.id; });
  if (heardIt == heard_.end()) {
    heard_.append({message.id, {}});
    heardIt = heard_.end() - 1;
  }
  auto& addresses = heardIt->second;
  // Done before the search, so expired addresses free places under the limit of 8. An address last
  // heard 5999 ms ago stays; at 6000 ms it goes.
  addresses.removeIf([&](const QPair<QString, qint64>& a) { return now - a.second >= kExpiryMs; });
  auto at = std::find_if(addresses.begin(), addresses.end(), [&](const auto& a) { return a.first == source; });
  if (at != addresses.end()) {
    at->second = now;
  } else if (addresses.size() >= kMaxAddressesPerDevice) {
    // A ninth live address refuses the whole sighting: name and lastSeenMs keep their values and
    // the client gets no answer.
    return false;
  } else {
    addresses.append({source, now});
  }

  QStringList heardAddresses;
  for (const auto& a : addresses) heardAddresses << a.first;

  QString preferred = source;
  // The listed address stays preferred while it is still live, so a device announcing over two
  // networks does not flip between them. Once it expires, the current source takes over.
  if (listedIt != listed_.end() && heardAddresses.contains(listedIt->address)) preferred = listedIt->address;

  DiscoveredDevice device{message.id, message.name, preferred, heardAddresses, now};
  // Replacing in place keeps the insertion order, which settles equal names in publish().
  if (listedIt != listed_.end()) {
    *listedIt = device;
  } else {
    listed_.append(device);
  }
  publish();
  return true;
}

void UdpDiscovery::sweep() {
  const qint64 now = clock_.nowMs();
  // A device last seen at 10000 stays at 16000 and goes with the first sweep after that.
  const qsizetype removed =
      listed_.removeIf([&](const DiscoveredDevice& d) { return now - d.lastSeenMs > kExpiryMs; });
  if (removed == 0) return;
  // Removes the addresses of devices just dropped, so heard_ stays in step with listed_ and does
  // not grow with ids that are gone.
  heard_.removeIf([&](const auto& h) {
    return std::none_of(listed_.begin(), listed_.end(), [&](const DiscoveredDevice& d) { return d.id == h.first; });
  });
  publish();
}

void UdpDiscovery::publish() {
  if (disposed_) return;
  QList<DiscoveredDevice> sorted = listed_;
  // Stable, so devices with the same name keep their order between updates. Names compare by
  // character code: "Z" comes before "a".
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const DiscoveredDevice& a, const DiscoveredDevice& b) { return a.name < b.name; });
  // Stored before the signal, so a receiver that calls devices() gets the list being announced.
  published_ = sorted;
  Q_EMIT devicesChanged(published_);
}

}  // namespace app
