/*
 * Accepts TCP connections on the control port, judges the greeting line each one sends, and turns
 * an admitted connection into a device link whose input comes out through channelData. Signal
 * callbacks carry a connection id and look it up in conns_, because owner code or a listener may
 * end the connection at nearly any point. Outside the destructor, endConnection takes a record out
 * of conns_, while links_ lists the admitted devices. Reading pauses while too much output is
 * queued, and a periodic sweep drops devices that take nothing or fall silent.
 */
#include "app/link/routes/tcp_host_transport.h"

#include "app/link/transport/scoped_net.h"

#include <QAbstractSocket>
#include <QTcpServer>
#include <QTcpSocket>

#include <qcoro/qcorosignal.h>

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace app {

// State of one accepted socket, owned by conns_ under its id. It begins in greeting and moves
// once, either to linked when a link is made or to closing while a refusal is flushed.
struct TcpHostTransport::Conn {
  enum class Phase { greeting, closing, linked };
  quint64 id = 0;
  QTcpSocket* socket = nullptr;
  QString peer;
  QString remoteIp;
  // Greeting bytes gathered over several reads, emptied once the line is settled.
  QByteArray buffer;
  // Storage of the last chunk, kept so that the next read can reuse its memory.
  QByteArray readBuffer;
  std::unique_ptr<TimerHandle> helloTimer;
  std::shared_ptr<TcpDeviceLink> link;
  Phase phase = Phase::greeting;
  // Reading waits while more than the limit is queued for the device.
  bool readPaused = false;
  // Since when the queue is past the limit with nothing taken by the device.
  std::optional<qint64> overLimitSinceMs;
};

namespace {

QString ipText(const QHostAddress& address) {
  bool ok = false;
  const quint32 v4 = address.toIPv4Address(&ok);
  if (ok) return QHostAddress(v4).toString();
  return address.toString();
}

}  // namespace

// Only stores what it is given; no socket exists until start runs. The clock is held by reference
// and must outlive the transport.
TcpHostTransport::TcpHostTransport(AcceptFunction accept, RejectReasonFunction rejectReason, Clock& clock,
                                   Options options, QObject* parent)
    : HostTransport(parent),
      accept_(std::move(accept)),
      rejectReason_(std::move(rejectReason)),
      clock_(clock),
      options_(std::move(options)) {}

// Sends no link events, but links still up emit channelClosed, so whoever kept one learns that it
// ended. The sockets are children of this object and are deleted with it.
TcpHostTransport::~TcpHostTransport() {
  // Whoever still waits for the port ends its wait, finding no listener.
  if (!ready_) {
    ready_ = true;
    if (server_) server_->close();
    auto wait = readyWait_;
    wait->finish();
  }
  sweepTimer_.reset();
  for (auto& [id, conn] : conns_) {
    conn->helloTimer.reset();
    if (conn->socket) {
      // Signals are cut first: abort emits disconnected, and endConnection would then erase from
      // conns_ under this loop.
      conn->socket->disconnect(this);
      conn->socket->abort();
    }
    if (conn->link) conn->link->markDisconnected();
  }
  conns_.clear();
  links_.clear();
}

QList<DeviceLinkPtr> TcpHostTransport::links() const {
  QList<DeviceLinkPtr> out;
  out.reserve(links_.size());
  for (const auto& link : links_) out.append(link);
  return out;
}

bool TcpHostTransport::isListening() const { return server_ && server_->isListening(); }

quint16 TcpHostTransport::listeningPort() const { return isListening() ? server_->serverPort() : 0; }

QCoro::Task<void> TcpHostTransport::ready() {
  // ready_ is not reset by stop, so after the first attempt callers return at once, even from a
  // stopped transport.
  if (ready_) co_return;
  auto wait = readyWait_;
  co_await *wait;
}

// Takes effect once; a start after a stop comes here again and changes nothing. The flag is set
// before the signal, so a slot that asks isReady gets true.
void TcpHostTransport::markReady() {
  if (ready_) return;
  ready_ = true;
  Q_EMIT readyReached();
  readyWait_->finish();
}

// Does nothing while a listener exists. Readiness is reported after a failure too, so a waiter has
// to ask isListening for the outcome.
QCoro::Task<void> TcpHostTransport::start() {
  if (server_) co_return;
  // The transport may be deleted during the await below, so self is checked before a member is
  // touched again.
  QPointer<TcpHostTransport> self(this);
  try {
    auto* server = new QTcpServer(this);
    if (!listenTcp(*server, options_.address, options_.port)) {
      log(QStringLiteral("Cổng %1 đang bị chương trình khác dùng (%2) → mở cổng khác")
              .arg(options_.port)
              .arg(server->errorString()));
      // Port 0 lets the system assign a free port; the number it chose is read back through
      // serverPort.
      if (!listenTcp(*server, options_.address, 0)) {
        const QString error = server->errorString();
        // server_ is still null on this path, so the catch block would not clean this object up.
        delete server;
        throw std::runtime_error(error.toStdString());
      }
      controlPortMoved_ = true;
    }
    server_ = server;
    connect(server_, &QTcpServer::newConnection, this, &TcpHostTransport::onNewConnections);
    setActiveControlPort(server_->serverPort());
    log(QStringLiteral("Host transport lắng nghe port %1. Chờ thiết bị kết nối...").arg(server_->serverPort()));

    const QStringList lines = co_await pickMediaPorts(options_.mediaPortProbe);
    if (!self) co_return;
    for (const auto& line : lines) log(line);

    // A quarter of the idle limit, at most one second: 12000 / 4 = 3000, so the period is 1000 ms
    // and a silent device is noticed roughly 12 to 13 s after its last byte.
    const qint64 period = std::min<qint64>(kIdleTimeoutMs / 4, 1000);
    sweepTimer_ = clock_.schedule(period, true, [this] { sweep(); });
  } catch (const std::exception& e) {
    if (!self) co_return;
    log(QStringLiteral("Lỗi mở host transport: %1").arg(QString::fromUtf8(e.what())));
    // A failure after the port was opened takes the listener down again; with server_ left set,
    // the next start would return early.
    if (server_) {
      server_->close();
      server_->deleteLater();
      server_ = nullptr;
    }
  }
  markReady();
}

// Links end first, then the listener, then the connections not yet admitted. server_ goes back to
// null, which lets start run again.
QCoro::Task<void> TcpHostTransport::stop() {
  sweepTimer_.reset();
  disconnectAll();
  if (server_) {
    server_->close();
    server_->deleteLater();
    server_ = nullptr;
  }
  // Connections still in their greeting (or flushing a refusal) end with the listener,
  // so no device is admitted by a stopped transport.
  std::vector<quint64> pending;
  // Ids are collected first because endConnection erases from conns_ and would invalidate this
  // loop's iterator.
  for (const auto& [id, conn] : conns_) {
    if (conn->phase != Conn::Phase::linked) pending.push_back(id);
  }
  for (const auto id : pending) endConnection(id);
  log(QStringLiteral("Host transport đã dừng."));
  co_return;
}

void TcpHostTransport::disconnectAll() {
  // Closing a link removes it from links_, so the walk needs a copy.
  const auto copy = links_;
  for (const auto& link : copy) closeLink(link->connId_);
  links_.clear();
  log(QStringLiteral("Đã ngắt toàn bộ thiết bị. Host vẫn đang lắng nghe."));
}

// Returns null for an id that has ended. The pointer holds only until endConnection runs for that
// id, so callers look it up again after a signal or an owner callback.
TcpHostTransport::Conn* TcpHostTransport::find(quint64 id) {
  auto it = conns_.find(id);
  return it == conns_.end() ? nullptr : it->second.get();
}

void TcpHostTransport::onNewConnections() {
  if (!server_) return;
  while (QTcpSocket* socket = server_->nextPendingConnection()) {
    // Pending sockets are children of the server; with a new parent they no longer die with it.
    socket->setParent(this);
    // A tablet on a Wi-Fi Direct link alias shows with its link address.
    const QString remoteIp = linkAddressOf(ipText(socket->peerAddress()));
    // Done before the new record is inserted, so the newcomer cannot be the one dropped.
    makeRoomFor(remoteIp);
    auto conn = std::make_unique<Conn>();
    // Ids start at 1 and only grow, so 0 can mean none, and a late callback for an ended
    // connection finds nothing.
    const quint64 id = nextConnId_++;
    conn->id = id;
    conn->socket = socket;
    conn->remoteIp = remoteIp;
    conn->peer = conn->remoteIp + QLatin1Char(':') + QString::number(socket->peerPort());
    // Turns off Nagle's algorithm, so short control lines are not held back to be merged with
    // later ones.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    // Nothing before authentication may grow without bound.
    socket->setReadBufferSize(kMaxHelloLineBytes + 1);
    conn->helloTimer = clock_.schedule(kHelloTimeoutMs, false, [this, id] { onHelloTimeout(id); });
    connect(socket, &QTcpSocket::readyRead, this, [this, id] { onReadyRead(id); });
    connect(socket, &QTcpSocket::errorOccurred, this, [this, id] { onSocketError(id); });
    connect(socket, &QTcpSocket::disconnected, this, [this, id] { endConnection(id); });
    conns_.emplace(id, std::move(conn));
    // The socket may have closed or received bytes before its signals were connected, so both
    // cases are checked by hand. Either call needs the record to be in conns_ already.
    if (socket->state() != QAbstractSocket::ConnectedState) {
      endConnection(id);
    } else if (socket->bytesAvailable() > 0) {
      onReadyRead(id);
    }
  }
}

// With 8 waiting connections from one address, a ninth from it ends that address's oldest. With 64
// waiting in all, a newcomer from an address holding fewer than 8 ends the oldest of all. One drop
// per call is enough, as each call precedes one insertion.
void TcpHostTransport::makeRoomFor(const QString& remoteIp) {
  int all = 0, same = 0;
  quint64 oldest = 0, oldestSame = 0;
  // Ids grow with age: the first of the map is the oldest.
  for (const auto& [id, conn] : conns_) {
    if (conn->phase == Conn::Phase::linked) continue;
    ++all;
    if (!oldest) oldest = id;
    if (conn->remoteIp == remoteIp) {
      ++same;
      if (!oldestSame) oldestSame = id;
    }
  }
  const quint64 drop = same >= kMaxUngreetedPerAddress ? oldestSame : all >= kMaxUngreeted ? oldest : 0;
  if (!drop) return;
  ++ungreetedDropped_;
  const qint64 now = clock_.nowMs();
  // The first drop is logged at once. If 40 more follow within 5 s, they are only counted, and the
  // next drop after that logs 41. No timer flushes the count.
  if (!ungreetedLoggedAt_ || now - *ungreetedLoggedAt_ >= kUngreetedLogEveryMs) {
    ungreetedLoggedAt_ = now;
    log(QStringLiteral("Đóng %1 kết nối chưa gửi HELLO: quá %2 kết nối đang chờ (tối đa %3 từ một địa chỉ, mới nhất từ %4)")
            .arg(ungreetedDropped_)
            .arg(kMaxUngreeted)
            .arg(kMaxUngreetedPerAddress)
            .arg(remoteIp));
    ungreetedDropped_ = 0;
  }
  endConnection(drop);
}

void TcpHostTransport::onHelloTimeout(quint64 id) {
  Conn* conn = find(id);
  // A connection that already has its link is left alone if the timer still fires.
  if (!conn || conn->link) return;
  log(QStringLiteral("Đóng %1: không gửi HELLO trong %2s").arg(conn->peer).arg(kHelloTimeoutMs / 1000));
  endConnection(id);
}

// Bytes are thrown away while a refusal flushes, passed on in chunks once linked, and gathered
// before that. Other methods call this directly when bytes are waiting that no new signal may
// announce.
void TcpHostTransport::onReadyRead(quint64 id) {
  Conn* conn = find(id);
  if (!conn) return;
  switch (conn->phase) {
    case Conn::Phase::closing:
      // Closing a TCP socket with unread input can reset the connection and lose the refusal, so
      // input is read and dropped.
      conn->socket->readAll();
      return;
    case Conn::Phase::linked: {
      // One reused buffer per connection: a listener that keeps a chunk keeps its own copy.
      QTcpSocket* socket = conn->socket;
      while (socket->bytesAvailable() > 0) {
        // The device's further lines wait (in the socket, then the kernel) until it takes its replies.
        if (socket->bytesToWrite() > kMaxPendingOutputBytes) {
          // onBytesWritten clears this flag and starts the reading again.
          conn->readPaused = true;
          return;
        }
        // Held here while listeners run: one of them may end the connection.
        QByteArray chunk = std::move(conn->readBuffer);
        // A listener that kept the last chunk still shares its data, and resizing it would copy
        // bytes that the read overwrites anyway.
        if (!chunk.isDetached()) chunk = QByteArray();
        chunk.resize(kReadChunkBytes);
        const qint64 n = socket->read(chunk.data(), kReadChunkBytes);
        if (n <= 0) return;
        chunk.resize(n);
        // This reference keeps the link alive through its own signal, even if a listener ends the
        // connection.
        auto link = conn->link;
        if (link->state_ != TransportState::connected) return;
        link->lastReceiveMs_ = clock_.nowMs();
        Q_EMIT link->channelData(chunk);
        // Listeners may have closed the link or stopped the transport, so the loop goes on only if
        // the same socket is still linked.
        conn = find(id);
        if (!conn || conn->socket != socket || conn->phase != Conn::Phase::linked) return;
        conn->readBuffer = std::move(chunk);
        // The replies to this chunk leave now, not after the rest of what was read. A failed
        // write ends the connection from inside the flush.
        if (socket->bytesToWrite() > 0) {
          socket->flush();
          conn = find(id);
          if (!conn || conn->socket != socket || conn->phase != Conn::Phase::linked) return;
        }
      }
      return;
    }
    case Conn::Phase::greeting:
      conn->buffer += conn->socket->readAll();
      handleGreeting(id);
      return;
  }
}

// Waits for more, refuses or admits, depending on the first line. WELCOME is queued before the
// link is announced, so it precedes whatever a listener sends in response. Bytes that came behind
// the greeting line are then delivered ahead of those still in the socket.
void TcpHostTransport::handleGreeting(quint64 id) {
  Conn* conn = find(id);
  if (!conn) return;
  const GreetingStep step = takeGreetingLine(conn->buffer);
  switch (step.result) {
    case GreetingStep::Result::needMore:
      return;
    case GreetingStep::Result::tooLong:
      conn->helloTimer.reset();
      log(QStringLiteral("Đóng %1: HELLO dài quá %2 byte").arg(conn->peer).arg(kMaxHelloLineBytes));
      rejectAndClose(id, QByteArrayLiteral("REJECT:BAD_HELLO\n"));
      return;
    case GreetingStep::Result::badUtf8:
    case GreetingStep::Result::line:
      break;
  }
  // The line is complete, so the timeout must not fire while owner code below decides.
  conn->helloTimer.reset();
  // Text that is not valid UTF-8 is decoded here for the log only; it is not parsed and ends as
  // BAD_HELLO.
  const QString lineText = step.result == GreetingStep::Result::line
                               ? step.line
                               : QString::fromUtf8(step.rawLine).trimmed();
  const auto hello = step.result == GreetingStep::Result::line ? parseHello(step.line) : std::nullopt;
  if (!hello) {
    log(QStringLiteral("Đóng %1: handshake không hợp lệ (\"%2\")").arg(conn->peer, logSafe(lineText)));
    rejectAndClose(id, QByteArrayLiteral("REJECT:BAD_HELLO\n"));
    return;
  }

  // Copied out because conn may be gone once accept_ returns.
  const QString peer = conn->peer;
  const QString remoteIp = conn->remoteIp;
  const QByteArray rest = step.rest;
  conn->buffer.clear();
  const bool admitted = accept_ ? accept_(hello->deviceId, hello->name, remoteIp) : false;
  conn = find(id);  // the owner may have stopped the transport meanwhile
  if (!conn || conn->phase != Conn::Phase::greeting) return;

  if (!admitted) {
    const QString reason = rejectReason_ ? rejectReason_() : QString();
    // rejectReason_ is owner code too, so the record is looked up once more.
    conn = find(id);
    if (!conn || conn->phase != Conn::Phase::greeting) return;
    log(QStringLiteral("Từ chối %1 (%2): %3").arg(logSafe(hello->name), peer, logSafe(reason)));
    rejectAndClose(id, QByteArrayLiteral("REJECT:") + reason.toUtf8() + '\n');
    Q_EMIT events(rejectedEvent(*hello, reason));
    return;
  }

  conn->socket->write(QByteArrayLiteral("WELCOME\n"));
  // The constructor is private, which make_shared could not reach.
  auto link = std::shared_ptr<TcpDeviceLink>(
      new TcpDeviceLink(this, id, conn->socket, hello->deviceId, hello->name, remoteIp, clock_.nowMs()));
  conn->link = link;
  conn->phase = Conn::Phase::linked;
  // Bounded, so that a paused link leaves the device's bytes in the kernel.
  conn->socket->setReadBufferSize(4 * kReadChunkBytes);
  connect(conn->socket, &QTcpSocket::bytesWritten, this, [this, id] { onBytesWritten(id); });
  links_.append(link);
  log(QStringLiteral("Thiết bị kết nối: %1 (%2)").arg(logSafe(hello->name), peer));
  Q_EMIT events(linkEvent(DeviceLinkEventType::connected, link));
  // A listener of the connected event may have closed the link already; the leftover bytes are
  // then dropped.
  if (!rest.isEmpty() && link->state_ == TransportState::connected) {
    link->lastReceiveMs_ = clock_.nowMs();
    Q_EMIT link->channelData(rest);
  }
  // Bytes held back while the read buffer was capped.
  conn = find(id);
  if (conn && conn->phase == Conn::Phase::linked && conn->socket->bytesAvailable() > 0) onReadyRead(id);
}

// The phase changes before the write, so input arriving during the flush is discarded and not
// taken for a second greeting.
void TcpHostTransport::rejectAndClose(quint64 id, const QByteArray& wire) {
  Conn* conn = find(id);
  if (!conn) return;
  conn->phase = Conn::Phase::closing;
  conn->buffer.clear();
  conn->socket->write(wire);
  // Flushes what was written, then closes; the disconnected signal ends the connection.
  conn->socket->disconnectFromHost();
  if (conn->socket->state() == QAbstractSocket::UnconnectedState) endConnection(id);
}

// An orderly close by the peer shows up as RemoteHostClosedError and gets no error line;
// endConnection still logs the loss of a link.
void TcpHostTransport::onSocketError(quint64 id) {
  Conn* conn = find(id);
  if (!conn) return;
  const auto error = conn->socket->error();
  if (error != QAbstractSocket::RemoteHostClosedError) {
    log(QStringLiteral("Lỗi kết nối %1: %2").arg(conn->peer, conn->socket->errorString()));
  }
  endConnection(id);
}

void TcpHostTransport::closeLink(quint64 id) { endConnection(id); }

// limit is the bound that was passed, so the log names 4 MiB for a stalled queue and 64 MiB for a
// burst.
void TcpHostTransport::dropStalledLink(quint64 id, qint64 pending, qint64 limit) {
  Conn* conn = find(id);
  if (!conn || !conn->link) return;
  log(QStringLiteral("Đóng %1 (%2): thiết bị không đọc — %3 byte chờ gửi vượt giới hạn %4 MiB")
          .arg(logSafe(conn->link->displayName_), conn->peer)
          .arg(pending)
          .arg(limit / (1024 * 1024)));
  endConnection(id);
}

// Send asks with the new bytes counted in, sweep with the queue alone. When the answer is true for
// a link, its connection has already been ended. With 5 MiB pending, the first call starts the
// count, and a call 2000 ms later drops the link if nothing left meanwhile; 65 MiB drops it at
// once.
bool TcpHostTransport::outputStalled(quint64 id, qint64 pending) {
  Conn* conn = find(id);
  if (!conn) return false;
  if (pending > kMaxBurstOutputBytes) {
    dropStalledLink(id, pending, kMaxBurstOutputBytes);
    return true;
  }
  if (pending <= kMaxPendingOutputBytes) {
    conn->overLimitSinceMs.reset();
    return false;
  }
  const qint64 now = clock_.nowMs();
  if (!conn->overLimitSinceMs) conn->overLimitSinceMs = now;
  if (now - *conn->overLimitSinceMs < kOutputStallMs) return false;
  dropStalledLink(id, pending, kMaxPendingOutputBytes);
  return true;
}

// A slow device that keeps taking bytes has its count restarted each time, so it is not dropped as
// stalled while the queue stays under the burst bound.
void TcpHostTransport::onBytesWritten(quint64 id) {
  Conn* conn = find(id);
  if (!conn || conn->phase != Conn::Phase::linked) return;
  // The device took bytes: the stall count starts again.
  conn->overLimitSinceMs.reset();
  if (conn->socket->bytesToWrite() > kMaxPendingOutputBytes) conn->overLimitSinceMs = clock_.nowMs();
  if (!conn->readPaused || conn->socket->bytesToWrite() > kMaxPendingOutputBytes) return;
  conn->readPaused = false;
  // Read on a later turn, outside the socket's own signal.
  QMetaObject::invokeMethod(
      this,
      [this, id] {
        // The connection may have ended or paused again before this turn, so its state is checked
        // anew.
        Conn* c = find(id);
        if (c && c->phase == Conn::Phase::linked && !c->readPaused && c->socket->bytesAvailable() > 0) onReadyRead(id);
      },
      Qt::QueuedConnection);
}

// The record leaves conns_ first, so a second call for the same id, even from a listener below,
// returns at once. A link is unlisted and marked before its event goes out, so listeners no longer
// find it in links().
void TcpHostTransport::endConnection(quint64 id) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  std::unique_ptr<Conn> conn = std::move(it->second);
  conns_.erase(it);
  conn->helloTimer.reset();
  if (conn->socket) {
    // No more signals are wanted from the abort, and deletion is deferred because this may run
    // inside one of the socket's own signals.
    conn->socket->disconnect(this);
    conn->socket->abort();
    conn->socket->deleteLater();
  }
  auto link = conn->link;
  if (!link) return;
  const auto listed = std::find(links_.begin(), links_.end(), link);
  // sweep unlists a silent link before it comes here and sends the event itself, so the event goes
  // out once.
  if (listed == links_.end()) return;
  links_.erase(listed);
  link->markDisconnected();
  log(QStringLiteral("Thiết bị ngắt kết nối: %1").arg(logSafe(link->displayName_)));
  Q_EMIT events(linkEvent(DeviceLinkEventType::disconnected, link));
}

// The stall check comes first: a paused link has its receive time refreshed further down, so the
// idle check cannot drop it.
void TcpHostTransport::sweep() {
  const qint64 now = clock_.nowMs();
  // Ending one link runs listeners that may end others, hence the copy and the fresh lookups in
  // the loop.
  const auto copy = links_;
  for (const auto& link : copy) {
    Conn* conn = find(link->connId_);
    if (conn && conn->socket && outputStalled(conn->id, conn->socket->bytesToWrite())) continue;
    // A link whose reading waits is silent because of the host, not the device.
    if (conn && conn->readPaused) {
      link->lastReceiveMs_ = now;
      continue;
    }
    const qint64 idle = now - link->lastReceiveMs_;
    if (idle <= kIdleTimeoutMs) continue;
    const auto listed = std::find(links_.begin(), links_.end(), link);
    if (listed == links_.end()) continue;
    log(QStringLiteral("Đóng %1 (%2): im %3 s — thiết bị mất mà không báo")
            .arg(logSafe(link->displayName_), link->remoteHost_)
            .arg(idle / 1000));
    links_.erase(listed);
    link->markDisconnected();
    endConnection(link->connId_);
    Q_EMIT events(linkEvent(DeviceLinkEventType::disconnected, link));
  }
}

// The idle count begins at admission, so a device that sends nothing more still gets the full
// limit.
TcpDeviceLink::TcpDeviceLink(TcpHostTransport* transport, quint64 connId, QTcpSocket* socket, QString deviceId,
                             QString displayName, QString remoteHost, qint64 nowMs)
    : DeviceLinkBase(std::move(deviceId), std::move(displayName), std::move(remoteHost)),
      transport_(transport),
      connId_(connId),
      socket_(socket),
      lastReceiveMs_(nowMs) {}

// Acts once per link, so channelClosed is not repeated. State and socket change before the signal,
// so a send from a listener writes nothing.
void TcpDeviceLink::markDisconnected() {
  if (state_ == TransportState::disconnected) return;
  state_ = TransportState::disconnected;
  socket_ = nullptr;
  Q_EMIT channelClosed();
}

// The channel is ignored: whatever is sent goes to the one control socket. Bytes are dropped
// without an error when the link is down or outputStalled has just ended it, and finishing means
// queued, not delivered.
QCoro::Task<void> TcpDeviceLink::send(LogicalChannel, QByteArray bytes) {
  if (state_ != TransportState::connected || !socket_) co_return;
  const qint64 pending = socket_->bytesToWrite() + bytes.size();
  if (transport_ && transport_->outputStalled(connId_, pending)) co_return;
  socket_->write(bytes);
  co_return;
}

QCoro::Task<void> TcpDeviceLink::close() {
  // A link kept longer than its transport finds a null pointer here and closes without effect.
  if (transport_) transport_->closeLink(connId_);
  co_return;
}

std::optional<ChannelEndpoint> TcpDeviceLink::nativeEndpoint(LogicalChannel channel) const {
  if (channel == LogicalChannel::control) return std::nullopt;
  const auto port = portOf(activeChannelPorts(), channel);
  if (!port) return std::nullopt;
  return ChannelEndpoint{QStringLiteral("0.0.0.0"), *port, ChannelEndpointKind::tcp};
}

}  // namespace app
