#pragma once
// Makes the host visible on the local network and lists the devices that announce themselves.
#include "app/common/clock.h"
#include "app/link/discovery/net_interfaces.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class QUdpSocket;

namespace app {

enum class DiscoveryRole { host, client };
// "DiscoveryRole.host"
QString toString(DiscoveryRole role);

// "QEL1|<HOST|CLIENT>|<control port>|<id>|<name>"
struct DiscoveryMessage {
  DiscoveryRole role = DiscoveryRole::host;
  int port = 0;
  QString id;
  QString name;  // may hold '|'

  QString encode() const;
  // None for anything but a well-formed message.
  static std::optional<DiscoveryMessage> decode(const QString& text);
  bool operator==(const DiscoveryMessage&) const = default;
};

// "QEL1C|<target id>|<sender id>|" — a host asks a device to connect.
struct ConnectRequest {
  QString targetId;
  QString senderId;
  std::optional<QString> extra;  // a fourth field, when not empty

  static QString encode(const QString& targetId, const QString& senderId);
  static std::optional<ConnectRequest> decode(const QString& text);
  bool operator==(const ConnectRequest&) const = default;
};

// A device heard on the network.
struct DiscoveredDevice {
  QString id;
  QString name;          // from its latest announcement
  QString address;       // preferred source address
  QStringList addresses; // source addresses heard within the expiry, first heard first
  qint64 lastSeenMs = 0; // Clock::nowMs() of its latest announcement
  bool operator==(const DiscoveredDevice&) const = default;
};

// The host's own id and name as it announces them.
struct DiscoverySelf {
  QString id;
  QString name;
};

struct UdpDiscoveryOptions {
  // Where the socket listens.
  QHostAddress bindAddress = QHostAddress(QHostAddress::AnyIPv4);
  quint16 port = 5099;
  // Where beacons and connect requests go.
  quint16 peerPort = 5099;
  QHostAddress broadcastTarget = QHostAddress(QHostAddress::Broadcast);
  // Listing behind the per-interface beacons; none: the machine's own.
  NetInterfaceSource* interfaces = nullptr;
  // The host's id and name; none: the host's device identity.
  std::function<DiscoverySelf()> self;
};

class UdpDiscovery : public QObject {
  Q_OBJECT
 public:
  using Options = UdpDiscoveryOptions;

  static constexpr quint16 kPort = 5099;
  static constexpr qint64 kBeaconMs = 2'000;
  static constexpr qint64 kSweepMs = 2'000;
  static constexpr qint64 kExpiryMs = 6'000;
  // Larger datagrams are dropped unread.
  static constexpr qint64 kMaxDatagramBytes = 2'048;
  // Devices and addresses per device kept at most; further ones wait for room.
  static constexpr int kMaxDevices = 64;
  static constexpr int kMaxAddressesPerDevice = 8;
  // Datagrams read in one turn of the event loop; the rest are read in later turns.
  static constexpr int kDatagramsPerTurn = 32;

  explicit UdpDiscovery(std::function<int()> controlPort, Clock& clock = Clock::system(), Options options = {},
                        QObject* parent = nullptr);
  ~UdpDiscovery() override;

  // Opens the socket and starts beacons and sweeps; does nothing while running.
  QCoro::Task<void> start();
  // Closes the socket, stops the timers, forgets every device and publishes the empty list.
  QCoro::Task<void> stop();
  // stop, and nothing is published any more.
  QCoro::Task<void> dispose();

  // Asks the device at address to connect; nothing while stopped; failures are swallowed.
  void sendConnectRequest(const QString& address, const QString& targetId);

  bool isRunning() const { return socket_ != nullptr; }
  // The port the socket is bound to, 0 while stopped.
  quint16 boundPort() const;
  // The published list, sorted by name.
  QList<DiscoveredDevice> devices() const { return published_; }

 Q_SIGNALS:
  void devicesChanged(const QList<app::DiscoveredDevice>& devices);
  // Every line is also written to the debug output.
  void logs(const QString& line);

 private:
  struct Listed;

  void log(const QString& line);
  DiscoverySelf self() const;
  QByteArray ownMessage() const;
  void beacon();
  void sweep();
  void onReadyRead();
  bool handleSighting(const DiscoveryMessage& message, const QString& source);
  void publish();

  std::function<int()> controlPort_;
  Clock& clock_;
  Options options_;
  QUdpSocket* socket_ = nullptr;
  std::unique_ptr<TimerHandle> beaconTimer_;
  std::unique_ptr<TimerHandle> sweepTimer_;
  bool disposed_ = false;
  // Insertion-ordered: listed devices, and per id the source addresses with the time last heard.
  QList<DiscoveredDevice> listed_;
  QList<QPair<QString, QList<QPair<QString, qint64>>>> heard_;
  QList<DiscoveredDevice> published_;
};

}  // namespace app

Q_DECLARE_METATYPE(app::DiscoveredDevice)
