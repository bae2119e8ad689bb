#pragma once
// Devices that connect to the host's TCP control port.
#include "app/common/clock.h"
#include "app/common/shared_wait.h"
#include "app/link/transport/device_link_base.h"
#include "app/link/transport/host_transport.h"

#include <QHostAddress>
#include <QList>
#include <QPointer>

#include <map>
#include <memory>
#include <optional>

class QTcpServer;
class QTcpSocket;

namespace app {

class TcpDeviceLink;

struct TcpTransportOptions {
  // The control port tried first; when taken, the system picks one.
  quint16 port = 5000;
  QHostAddress address = QHostAddress(QHostAddress::AnyIPv4);
  // Probe used for the media ports at start.
  PortProbe mediaPortProbe = probeTcpPort;
};

class TcpHostTransport : public HostTransport {
  Q_OBJECT
 public:
  using Options = TcpTransportOptions;

  static constexpr qint64 kIdleTimeoutMs = 12'000;
  static constexpr qint64 kHelloTimeoutMs = 5'000;
  // Connections that have not greeted yet (or are being refused), in all and from one address.
  // A new one past either bound ends the oldest of them: of its address when that address has
  // its share, else of all.
  static constexpr int kMaxUngreeted = 64;
  static constexpr int kMaxUngreetedPerAddress = 8;
  // Drops of ungreeted connections are logged at most this often.
  static constexpr qint64 kUngreetedLogEveryMs = 5'000;
  // Bytes a link may keep waiting to be sent. Past it the link reads nothing more from its device
  // until the device takes some; a device that takes nothing for kOutputStallMs meanwhile is dropped.
  static constexpr qint64 kMaxPendingOutputBytes = 4 * 1024 * 1024;
  static constexpr qint64 kOutputStallMs = 2'000;
  // What one turn may add past the limit (the replies to a chunk already read) before the link is
  // dropped at once.
  static constexpr qint64 kMaxBurstOutputBytes = 64 * 1024 * 1024;
  // Most bytes handed to the link's listeners in one chunk.
  static constexpr qint64 kReadChunkBytes = 64 * 1024;

  TcpHostTransport(AcceptFunction accept, RejectReasonFunction rejectReason, Clock& clock = Clock::system(),
                   Options options = {}, QObject* parent = nullptr);
  ~TcpHostTransport() override;

  QCoro::Task<void> start() override;
  QCoro::Task<void> stop() override;
  QList<DeviceLinkPtr> links() const override;

  // Closes every link and keeps listening.
  void disconnectAll();

  // Completes once the first start attempt has finished, successful or not.
  QCoro::Task<void> ready();
  bool isReady() const { return ready_; }
  // True once the listener had to take a port other than the one asked for.
  bool controlPortMoved() const { return controlPortMoved_; }
  bool isListening() const;
  // The port listened on, 0 without a listener.
  quint16 listeningPort() const;

 Q_SIGNALS:
  void readyReached();

 private:
  struct Conn;
  friend class TcpDeviceLink;

  void onNewConnections();
  // Ends the oldest ungreeted connection when one more from remoteIp would pass a bound.
  void makeRoomFor(const QString& remoteIp);
  void onReadyRead(quint64 id);
  void onSocketError(quint64 id);
  void onHelloTimeout(quint64 id);
  void handleGreeting(quint64 id);
  void rejectAndClose(quint64 id, const QByteArray& wire);
  void endConnection(quint64 id);
  void closeLink(quint64 id);
  void dropStalledLink(quint64 id, qint64 pending, qint64 limit);
  // True when the link must go before more is queued: past the burst bound, or past the limit
  // with nothing taken by the device for kOutputStallMs.
  bool outputStalled(quint64 id, qint64 pending);
  void onBytesWritten(quint64 id);
  void sweep();
  void markReady();
  Conn* find(quint64 id);

  AcceptFunction accept_;
  RejectReasonFunction rejectReason_;
  Clock& clock_;
  Options options_;
  QTcpServer* server_ = nullptr;
  std::unique_ptr<TimerHandle> sweepTimer_;
  bool ready_ = false;
  // Held by its waiters too, so a transport that goes before it is ready still ends their waits.
  std::shared_ptr<SharedWait> readyWait_ = std::make_shared<SharedWait>();
  bool controlPortMoved_ = false;
  quint64 nextConnId_ = 1;
  // Ungreeted connections ended for room since the last log line about them, and its time.
  int ungreetedDropped_ = 0;
  std::optional<qint64> ungreetedLoggedAt_;
  std::map<quint64, std::unique_ptr<Conn>> conns_;
  QList<std::shared_ptr<TcpDeviceLink>> links_;
};

// The control link of a device that connected over TCP.
class TcpDeviceLink : public DeviceLinkBase {
  Q_OBJECT
 public:
  QCoro::Task<void> send(LogicalChannel channel, QByteArray bytes) override;
  QCoro::Task<void> close() override;
  std::optional<ChannelEndpoint> nativeEndpoint(LogicalChannel channel) const override;

  qint64 lastReceiveMs() const { return lastReceiveMs_; }

 private:
  friend class TcpHostTransport;
  TcpDeviceLink(TcpHostTransport* transport, quint64 connId, QTcpSocket* socket, QString deviceId,
                QString displayName, QString remoteHost, qint64 nowMs);
  void markDisconnected();

  QPointer<TcpHostTransport> transport_;
  quint64 connId_;
  QPointer<QTcpSocket> socket_;
  qint64 lastReceiveMs_;
};

}  // namespace app
