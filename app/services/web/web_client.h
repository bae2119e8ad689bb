#pragma once
// HTTPS requests of the application layer over Qt Network: GET and POST with time limits on
// the injectable clock, the body read whole or chunk by chunk, the settings' extra CA trusted
// besides the system's. Under the loopback network scope a request to any other host is
// refused before a connection is made (redirects included).
//
// Lifetimes: a WebClient owns its network manager; each WebResponse shares it, so a response
// may outlive its client. Destroying a response (or close() on the client) aborts its transfer.
// Everything runs on the Qt main thread.
#include "app/common/clock.h"
#include "app/services/web/service_settings.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

class QNetworkAccessManager;

namespace app {

struct WebLimits {
  // Until the connection is up (TLS included).
  qint64 connectMs = 15'000;
  // While the request goes out: the longest time without progress. A body that keeps moving
  // has no overall limit.
  qint64 sendStallMs = 20'000;
  // Once the request is out, until the status and headers are in.
  qint64 openMs = 20'000;
  // For a whole body read with readAll.
  qint64 responseMs = 20'000;
  // Between two chunks of a streamed read.
  qint64 chunkMs = 30'000;
};

// A network failure, a time-out or a refused address; what() is the text for the log.
class WebError : public std::runtime_error {
 public:
  explicit WebError(const QString& text) : std::runtime_error(text.toStdString()), text_(text) {}
  const QString& text() const { return text_; }

 private:
  QString text_;
};

using WebHeaders = QList<QPair<QByteArray, QByteArray>>;

class WebResponse {
 public:
  struct State;
  explicit WebResponse(std::shared_ptr<State> state);
  ~WebResponse();
  WebResponse(const WebResponse&) = delete;
  WebResponse& operator=(const WebResponse&) = delete;

  int status() const;
  // A response header (case-insensitive name); empty when absent.
  QByteArray header(const QByteArray& name) const;
  // The announced body length, or -1.
  qint64 contentLength() const;

  // The next chunk of the body; none at its end. Throws WebError when nothing arrives within
  // the chunk limit or the transfer fails.
  QCoro::Task<std::optional<QByteArray>> nextChunk();
  // The whole body within the response limit; more than maxBytes throws WebError.
  QCoro::Task<QByteArray> readAll(qint64 maxBytes);
  // Stops the transfer; later reads end at once.
  void abort();

 private:
  std::shared_ptr<State> state_;
};

class WebClient {
 public:
  WebClient(ServiceSettings settings, Clock& clock, WebLimits limits = {});
  ~WebClient();
  WebClient(const WebClient&) = delete;
  WebClient& operator=(const WebClient&) = delete;

  void setUserAgent(const QString& userAgent) { userAgent_ = userAgent; }

  // Sends the request and returns once the status and headers are in. Throws WebError.
  QCoro::Task<std::unique_ptr<WebResponse>> get(QUrl url, WebHeaders headers = {});
  // progress(sent, total) follows the upload of the body.
  QCoro::Task<std::unique_ptr<WebResponse>> post(QUrl url, WebHeaders headers, QByteArray body,
                                                 std::function<void(qint64, qint64)> progress = {});
  // Aborts every transfer this client started.
  void close();

  // Whether a request may go to url: http or https with a host, and a loopback host under the
  // loopback scope.
  static bool allowed(const QUrl& url);

 private:
  QCoro::Task<std::unique_ptr<WebResponse>> send(QByteArray verb, QUrl url, WebHeaders headers, QByteArray body,
                                                 std::function<void(qint64, qint64)> progress);

  ServiceSettings settings_;
  Clock& clock_;
  WebLimits limits_;
  QString userAgent_;
  std::shared_ptr<QNetworkAccessManager> manager_;
  std::vector<std::weak_ptr<WebResponse::State>> open_;
};

}  // namespace app
