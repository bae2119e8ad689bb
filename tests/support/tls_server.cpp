/*
 * Serves scripted HTTPS replies on a loopback port and records what clients ask. accept wraps each
 * socket in a Connection owned by connections_; onData gathers bytes until a request is whole,
 * picks the reply and passes it to answer, which writes the head and leaves the body to pump. pump
 * runs again on socket progress or on a timer until the planned end, then goes on to the next
 * request, closes or falls silent. The busy and stalled flags keep a connection to one reply at a
 * time.
 */
#include "tests/support/tls_server.h"

#include <QFile>
#include <QHostAddress>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTimer>

#include <algorithm>

namespace testing_support {
namespace {

// Limit on what waits in the socket, so that a large body is not encrypted and buffered all at
// once for a slow reader.
constexpr qint64 kWriteAhead = 256 * 1024;

QString tlsFile(const char* name) { return QStringLiteral(QEL_TEST_TLS_DIR "/") + QLatin1String(name); }

QByteArray reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

TlsReply TlsReply::ok(QByteArray body, QByteArray contentType) {
  TlsReply r;
  r.body = std::move(body);
  r.headers.append({"content-type", std::move(contentType)});
  return r;
}

TlsReply TlsReply::withStatus(int code, QByteArray body) {
  TlsReply r;
  r.status = code;
  r.body = std::move(body);
  return r;
}

TlsReply TlsReply::stalled() {
  TlsReply r;
  r.mode = Mode::stall;
  return r;
}

struct TlsServer::Connection {
  QSslSocket* socket = nullptr;
  QByteArray in;
  // The answer being sent: the body from offset on, up to end.
  QByteArray body;
  qint64 offset = 0;
  qint64 end = 0;
  qint64 rate = 0;
  bool closeAtEnd = false;
  bool stallAtEnd = false;
  bool busy = false;
  bool stalled = false;
  std::unique_ptr<QTimer> tick;
  // Signals are cut before abort, because abort can emit disconnected, whose handler searches
  // connections_ for the object being destroyed here. The socket is null when that handler has
  // already dealt with it.
  ~Connection() {
    if (socket) {
      socket->disconnect();
      socket->abort();
      socket->deleteLater();
    }
  }
};

// Port 0 lets the system pick a free port, which port() and url() then report.
TlsServer::TlsServer() : server_(std::make_unique<QSslServer>()) {
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  QFile cert(tlsFile("server.pem"));
  QFile key(tlsFile("server.key"));
  if (cert.open(QIODevice::ReadOnly)) tls.setLocalCertificate(QSslCertificate(&cert, QSsl::Pem));
  if (key.open(QIODevice::ReadOnly)) tls.setPrivateKey(QSslKey(&key, QSsl::Ec, QSsl::Pem));
  tls.setPeerVerifyMode(QSslSocket::VerifyNone);
  server_->setSslConfiguration(tls);
  connect(server_.get(), &QSslServer::pendingConnectionAvailable, this, &TlsServer::accept);
  server_->listen(QHostAddress::LocalHost, 0);
}

// Connections go first, while server_ still owns the sockets that their destructors touch.
TlsServer::~TlsServer() {
  connections_.clear();
  server_->close();
}

QString TlsServer::caFile() { return tlsFile("ca.pem"); }

quint16 TlsServer::port() const { return server_->serverPort(); }

QUrl TlsServer::url(const QString& path) const {
  return QUrl(QStringLiteral("https://127.0.0.1:%1%2").arg(port()).arg(path));
}

// The key is compared with the request target as sent, query included: a route for /a does not
// answer /a?x=1.
void TlsServer::route(const QByteArray& path, TlsReply reply) { routes_[path] = std::move(reply); }

void TlsServer::setHandler(std::function<bool(const RecordedRequest&, TlsReply&)> handler) {
  handler_ = std::move(handler);
}

int TlsServer::count(const QByteArray& path) const {
  return static_cast<int>(std::count_if(requests_.begin(), requests_.end(), [&](const auto& r) { return r.path == path; }));
}

int TlsServer::openConnections() const {
  return static_cast<int>(std::count_if(connections_.begin(), connections_.end(), [](const auto& c) {
    return c->socket && c->socket->state() == QAbstractSocket::ConnectedState;
  }));
}

void TlsServer::closeAll() {
  closed_ = true;
  connections_.clear();
}

void TlsServer::accept() {
  while (server_->hasPendingConnections()) {
    auto* socket = qobject_cast<QSslSocket*>(server_->nextPendingConnection());
    if (!socket) continue;
    if (closed_) {
      socket->abort();
      socket->deleteLater();
      continue;
    }
    auto c = std::make_unique<Connection>();
    c->socket = socket;
    Connection* raw = c.get();
    connect(socket, &QSslSocket::readyRead, this, [this, raw] { onData(raw); });
    // A reply with a rate is moved by its timer alone; pumping on socket progress too would send
    // it faster than asked.
    connect(socket, &QSslSocket::encryptedBytesWritten, this, [this, raw] {
      if (!raw->rate) pump(raw);
    });
    connect(socket, &QSslSocket::disconnected, this, [this, raw] {
      if (raw->tick) raw->tick->stop();
      auto it = std::find_if(connections_.begin(), connections_.end(), [raw](const auto& p) { return p.get() == raw; });
      if (it != connections_.end()) {
        // Taken out of the vector before it is destroyed; with socket set to null, the destructor
        // leaves the socket to the deleteLater here.
        std::unique_ptr<Connection> gone = std::move(*it);
        connections_.erase(it);
        gone->socket->disconnect(this);
        gone->socket->deleteLater();
        gone->socket = nullptr;
      }
    });
    connections_.push_back(std::move(c));
    // Bytes that arrived before readyRead was connected may raise no new signal, so they are read
    // now.
    onData(raw);
  }
}

void TlsServer::onData(Connection* c) {
  c->in += c->socket->readAll();
  while (!c->busy && !c->stalled) {
    const qsizetype headEnd = c->in.indexOf("\r\n\r\n");
    if (headEnd < 0) return;
    const QList<QByteArray> lines = c->in.left(headEnd).split('\n');
    RecordedRequest req;
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    req.method = first.value(0);
    req.path = first.value(1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
      // Only the first colon splits, so the value of "host: localhost:8443" keeps its port. A
      // repeated name keeps its last value.
      const qsizetype colon = lines[i].indexOf(':');
      if (colon <= 0) continue;
      req.headers[lines[i].left(colon).trimmed().toLower()] = lines[i].mid(colon + 1).trimmed();
    }
    const qint64 length = req.headers.value("content-length", "0").toLongLong();
    // Nothing is removed from the buffer until the body is whole, so the next readyRead parses the
    // same request anew. With headEnd at 80 and a length of 20, that takes 104 bytes.
    if (c->in.size() < headEnd + 4 + length) return;
    req.body = c->in.mid(headEnd + 4, length);
    c->in.remove(0, headEnd + 4 + length);
    requests_.append(req);

    TlsReply reply = routes_.value(req.path, TlsReply::withStatus(404, "not found"));
    // The handler gets the routed reply, or the 404, and can rewrite it in place. The request is
    // already recorded, so a slot on requestReceived finds it in requests().
    if (handler_) handler_(req, reply);
    emit requestReceived();
    if (reply.mode == TlsReply::Mode::stall) {
      c->stalled = true;
      return;
    }
    answer(c, reply);
  }
}

void TlsServer::answer(Connection* c, const TlsReply& reply) {
  const qint64 announced = reply.contentLength >= 0 ? reply.contentLength : reply.body.size();
  QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reason(reply.status) + "\r\n";
  for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
  head += "content-length: " + QByteArray::number(announced) + "\r\n\r\n";
  c->socket->write(head);
  c->body = reply.body;
  c->offset = 0;
  const bool partial = reply.mode == TlsReply::Mode::closeEarly || reply.mode == TlsReply::Mode::stallAfter;
  // The announced length does not follow end: a body of 1000 bytes with closeAfter 300 announces
  // 1000 and sends 300.
  c->end = partial ? std::min<qint64>(reply.closeAfter, reply.body.size()) : reply.body.size();
  c->closeAtEnd = reply.mode == TlsReply::Mode::closeEarly;
  c->stallAtEnd = reply.mode == TlsReply::Mode::stallAfter;
  c->rate = reply.bytesPerSecond;
  c->busy = true;
  if (c->rate > 0) {
    c->tick = std::make_unique<QTimer>();
    c->tick->setInterval(10);
    connect(c->tick.get(), &QTimer::timeout, this, [this, c] { pump(c); });
    c->tick->start();
  }
  pump(c);
}

void TlsServer::pump(Connection* c) {
  if (!c->busy || !c->socket) return;
  if (c->rate > 0) {
    // A hundredth of the rate for each 10 ms tick: 50000 a second gives 500 bytes. The floor of
    // one byte lets rates below 100 finish too.
    const qint64 n = std::min(std::max<qint64>(c->rate / 100, 1), c->end - c->offset);
    if (n > 0) c->socket->write(c->body.constData() + c->offset, n);
    c->offset += n;
  } else {
    // Plain bytes waiting and encrypted ones not yet on the wire: a bounded amount ahead.
    while (c->offset < c->end && c->socket->bytesToWrite() + c->socket->encryptedBytesToWrite() < kWriteAhead) {
      const qint64 n = std::min<qint64>(256 * 1024, c->end - c->offset);
      c->socket->write(c->body.constData() + c->offset, n);
      c->offset += n;
    }
  }
  if (c->offset < c->end) return;
  if (c->tick) c->tick->stop();
  if (c->stallAtEnd) {
    c->stalled = true;
    return;
  }
  c->busy = false;
  c->body.clear();
  if (c->closeAtEnd) {
    c->socket->flush();
    c->socket->disconnectFromHost();
    return;
  }
  // A request that came in during the reply is already buffered and may bring no further
  // readyRead, so onData is called for it. By then c may be destroyed, hence the search by address
  // before it is used.
  QTimer::singleShot(0, this, [this, c] {
    for (const auto& p : connections_)
      if (p.get() == c) onData(c);
  });
}

}  // namespace testing_support
