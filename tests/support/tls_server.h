#pragma once
// A scripted HTTPS/1.1 server on loopback for tests, with the checked-in test CA: each path
// answers as scripted (a status and body, a big body streamed at a rate, a stall, an early
// close), every request is recorded with its headers and body. Runs on the Qt main thread.
#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

class QSslServer;
class QSslSocket;

namespace testing_support {

struct RecordedRequest {
  QByteArray method;
  QByteArray path;
  // Names in lower case.
  QMap<QByteArray, QByteArray> headers;
  QByteArray body;
};

struct TlsReply {
  enum class Mode {
    answer,      // status, headers and the whole body
    stall,       // reads the request and never answers
    closeEarly,  // announces the whole body, sends closeAfter bytes of it and closes
    stallAfter,  // announces the whole body, sends closeAfter bytes of it and goes silent
  };
  Mode mode = Mode::answer;
  int status = 200;
  QList<QPair<QByteArray, QByteArray>> headers;
  QByteArray body;
  // Announced length; -1 for the body's own.
  qint64 contentLength = -1;
  // For closeEarly and stallAfter.
  qint64 closeAfter = 0;
  // Body bytes per second; 0 sends as fast as the socket takes them.
  qint64 bytesPerSecond = 0;

  static TlsReply ok(QByteArray body, QByteArray contentType = "application/octet-stream");
  static TlsReply withStatus(int code, QByteArray body = {});
  static TlsReply stalled();
};

class TlsServer : public QObject {
  Q_OBJECT

 public:
  TlsServer();
  ~TlsServer() override;

  // The CA certificate that signed the server's (PEM file).
  static QString caFile();

  quint16 port() const;
  QUrl url(const QString& path) const;

  // What a path answers; paths without a route get 404. A handler sees every request first and
  // may answer it (returns true) instead.
  void route(const QByteArray& path, TlsReply reply);
  void setHandler(std::function<bool(const RecordedRequest&, TlsReply&)> handler);

  const QList<RecordedRequest>& requests() const { return requests_; }
  int count(const QByteArray& path) const;
  // Connections open now.
  int openConnections() const;
  // Drops every connection (stalled ones included) and refuses later ones.
  void closeAll();

 signals:
  void requestReceived();

 private:
  struct Connection;
  void accept();
  void onData(Connection* c);
  void answer(Connection* c, const TlsReply& reply);
  void pump(Connection* c);

  std::unique_ptr<QSslServer> server_;
  QMap<QByteArray, TlsReply> routes_;
  std::function<bool(const RecordedRequest&, TlsReply&)> handler_;
  QList<RecordedRequest> requests_;
  std::vector<std::unique_ptr<Connection>> connections_;
  bool closed_ = false;
};

}  // namespace testing_support
