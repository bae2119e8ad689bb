/*
 * Sends HTTP requests through one shared QNetworkAccessManager and turns Qt's reply signals into
 * awaitable steps with time limits. Signal handlers set flags in a shared State and ring it; the
 * waiting coroutine then wakes, checks the flags again, and goes on or sleeps until its Deadline.
 * send() checks the address, then waits for the connection, the upload and the response headers in
 * turn before giving the State to a WebResponse, whose nextChunk or readAll fetches the body. An
 * HTTP error status is an ordinary response, while transport failures and timeouts throw WebError.
 * A State has room for one sleeper, so a response must not be read by two coroutines at once.
 */
#include "app/services/web/web_client.h"

#include "app/common/async.h"
#include "app/common/shared_wait.h"
#include "platform/net/net_scope.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>

#include <algorithm>

namespace app {
namespace {

// Bytes Qt keeps for a response before it stops reading from the socket.
constexpr qint64 kReadBuffer = 1 << 20;
// The largest chunk handed out by nextChunk.
constexpr qint64 kMaxChunk = 256 * 1024;

// Errors Qt raises for an HTTP error status; the status itself tells the caller.
bool statusError(QNetworkReply::NetworkError code) {
  // Qt maps 404 to ContentNotFoundError (203), 500 to InternalServerError (401) and 400 to
  // ProtocolInvalidOperationError. These are Qt's own numbers, not HTTP statuses.
  const int c = static_cast<int>(code);
  return (c >= 201 && c <= 299) || c == QNetworkReply::ProtocolInvalidOperationError || (c >= 401 && c <= 499);
}

}  // namespace

// Shared by send(), the WebResponse and the Deadlines. The signal handlers hold it by raw pointer
// instead, so they do not keep it alive; their connections end with context, which the State owns.
struct WebResponse::State {
  std::shared_ptr<QNetworkAccessManager> manager;
  // Null once the reply has been dropped. Code that resumes after a wait must test it before use.
  QPointer<QNetworkReply> reply;
  Clock* clock = nullptr;
  WebLimits limits;
  // Receives the posted wake-ups; lives as long as the state.
  std::unique_ptr<QObject> context = std::make_unique<QObject>();
  std::shared_ptr<SharedWait> wake;
  // The connection is up: TLS done, or the request's first bytes went out.
  bool connected = false;
  // Body bytes to send, written so far, and when the count last moved.
  qint64 bodyBytes = 0;
  qint64 sentBytes = 0;
  qint64 movedAtMs = 0;
  // Qt's "request sent" comes once the headers are out, before the body is.
  bool sent = false;
  // The headers-sent signal alone is not enough for a POST; a GET has no body bytes, so there it
  // is.
  bool out() const { return sent && sentBytes >= bodyBytes; }
  bool headers = false;
  bool finished = false;
  bool aborted = false;
  QString error;

  ~State() { drop(); }

  // Resumes the waiting reader on a later turn of the loop, never inside a reply's signal.
  void ring() {
    // Taking the wait out of wake makes several signals in one turn cost a single wake-up: later
    // rings find nothing until the reader sleeps again.
    if (auto w = std::move(wake)) {
      wake.reset();
      postToLoop(context.get(), [w] {
        if (!w->done()) w->finish();
      });
    }
  }

  void fail(const QString& text) {
    // The first error is the cause. Aborting after a refused redirect raises a second one, which
    // must not replace it.
    if (error.isEmpty()) error = text;
  }

  // The pointer is cleared and the handlers disconnected before abort(), because abort() emits
  // errorOccurred and finished at once and those would re-enter this State. The reply is deleted
  // later because drop() may run beneath one of its own signals.
  void drop() {
    if (!reply) return;
    QNetworkReply* r = reply;
    reply = nullptr;
    QObject::disconnect(r, nullptr, context.get(), nullptr);
    r->abort();
    r->deleteLater();
  }
};

namespace {

using State = WebResponse::State;

// A time limit for one wait, and the wake-ups the reader sleeps on until then. Kept in the
// reading coroutine itself: no coroutine of its own, so nothing outlives the reader.
class Deadline {
 public:
  // The callback holds the flag by shared pointer and the State weakly, so it neither refers to
  // this Deadline nor prolongs the State. A limit that has already passed is clamped to 0 and
  // expires when the timer next runs.
  Deadline(std::shared_ptr<State> s, qint64 ms) : s_(std::move(s)), expired_(std::make_shared<bool>(false)) {
    std::weak_ptr<State> weak = s_;
    timer_ = s_->clock->schedule(std::max<qint64>(ms, 0), false, [expired = expired_, weak] {
      *expired = true;
      if (auto st = weak.lock()) st->ring();
    });
  }
  bool expired() const { return *expired_; }
  // Sleeps until the next wake-up.
  SharedWait& next() {
    // Each sleep needs a new wait, as a finished one stays finished. A wake-up does not say what
    // happened, so callers loop and test their condition again. No signal is lost between test and
    // sleep, because both run in the same turn of the loop.
    current_ = std::make_shared<SharedWait>();
    s_->wake = current_;
    return *current_;
  }

 private:
  std::shared_ptr<State> s_;
  std::shared_ptr<bool> expired_;
  std::shared_ptr<SharedWait> current_;
  std::unique_ptr<TimerHandle> timer_;
};

// A dropped reply counts as ready, so the wait ends and the caller sees the null pointer.
bool bodyReady(const State& s) { return !s.reply || s.reply->bytesAvailable() > 0 || s.finished; }

}  // namespace

WebResponse::WebResponse(std::shared_ptr<State> state) : state_(std::move(state)) {}

WebResponse::~WebResponse() {
  if (state_) state_->drop();
}

// Gives 0 once the reply has been dropped, so read the status before aborting.
int WebResponse::status() const {
  if (!state_->reply) return 0;
  return state_->reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

QByteArray WebResponse::header(const QByteArray& name) const {
  if (!state_->reply) return {};
  return state_->reply->rawHeader(name);
}

// -1 means unknown: the server sent no length, or the reply is gone.
qint64 WebResponse::contentLength() const {
  if (!state_->reply) return -1;
  bool ok = false;
  const qint64 n = state_->reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&ok);
  return ok ? n : -1;
}

QCoro::Task<std::optional<QByteArray>> WebResponse::nextChunk() {
  // The local copy keeps the State alive across the wait even if the WebResponse is destroyed
  // meanwhile.
  auto s = state_;
  if (s->aborted || !s->reply) co_return std::nullopt;
  Deadline limit(s, s->limits.chunkMs);
  while (!bodyReady(*s) && !limit.expired()) co_await limit.next();
  // Tested again after the wait, so data that arrives just as the limit runs out is still
  // delivered.
  const bool ok = bodyReady(*s);
  if (!s->reply) co_return std::nullopt;
  // Buffered bytes go out before any error is reported, so the caller receives what arrived before
  // a connection broke.
  if (s->reply->bytesAvailable() > 0) co_return s->reply->read(std::min(s->reply->bytesAvailable(), kMaxChunk));
  if (!ok) throw WebError(QStringLiteral("read timed out"));
  if (!s->error.isEmpty()) throw WebError(s->error);
  co_return std::nullopt;
}

QCoro::Task<QByteArray> WebResponse::readAll(qint64 maxBytes) {
  auto s = state_;
  // One deadline covers the whole body, unlike nextChunk, which starts a new limit for each chunk.
  // A server that trickles bytes cannot extend it.
  const qint64 deadline = s->clock->nowMs() + s->limits.responseMs;
  QByteArray body;
  while (s->reply && !s->aborted) {
    Deadline limit(s, deadline - s->clock->nowMs());
    while (!bodyReady(*s) && !limit.expired()) co_await limit.next();
    const bool ok = bodyReady(*s);
    if (!s->reply) break;
    if (s->reply->bytesAvailable() > 0) {
      body += s->reply->read(std::min(s->reply->bytesAvailable(), kMaxChunk));
      // Checked after appending, so a body of exactly maxBytes passes and the overshoot held in
      // memory is at most one chunk of 256 KiB.
      if (body.size() > maxBytes) throw WebError(QStringLiteral("response too large"));
      continue;
    }
    if (!ok) throw WebError(QStringLiteral("response timed out"));
    if (!s->error.isEmpty()) throw WebError(s->error);
    break;
  }
  co_return body;
}

void WebResponse::abort() {
  state_->aborted = true;
  state_->drop();
}

WebClient::WebClient(ServiceSettings settings, Clock& clock, WebLimits limits)
    : settings_(std::move(settings)), clock_(clock), limits_(limits), manager_(std::make_shared<QNetworkAccessManager>()) {
  // No proxy: requests go where their address says, which the scope check has seen.
  manager_->setProxy(QNetworkProxy::NoProxy);
}

WebClient::~WebClient() { close(); }

void WebClient::close() {
  // drop() disconnects the signals that would have woken a sleeper, so ring() is called by hand;
  // the reader then finds the reply gone.
  for (auto& weak : open_) {
    if (auto s = weak.lock()) {
      s->aborted = true;
      s->fail(QStringLiteral("closed"));
      s->drop();
      s->ring();
    }
  }
  open_.clear();
}

bool WebClient::allowed(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  if (!url.isValid() || (scheme != QLatin1String("https") && scheme != QLatin1String("http"))) return false;
  const QString host = url.host();
  if (host.isEmpty()) return false;
  // When the process is confined, only localhost and loopback addresses pass. Redirect targets go
  // through this same function.
  if (!platform::NetConfined()) return true;
  if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) return true;
  return platform::IsLoopbackAddress(host.toStdString());
}

QCoro::Task<std::unique_ptr<WebResponse>> WebClient::get(QUrl url, WebHeaders headers) {
  return send("GET", std::move(url), std::move(headers), {}, {});
}

QCoro::Task<std::unique_ptr<WebResponse>> WebClient::post(QUrl url, WebHeaders headers, QByteArray body,
                                                          std::function<void(qint64, qint64)> progress) {
  return send("POST", std::move(url), std::move(headers), std::move(body), std::move(progress));
}

QCoro::Task<std::unique_ptr<WebResponse>> WebClient::send(QByteArray verb, QUrl url, WebHeaders headers,
                                                          QByteArray body,
                                                          std::function<void(qint64, qint64)> progress) {
  if (!allowed(url)) throw WebError(QStringLiteral("address refused: ") + url.host());
  // The port falls back to the scheme's own, so an https address without one is noted as 443.
  platform::NoteNetActivity(platform::NetActivity::Kind::Dial, url.host().toStdString(),
                            static_cast<std::uint16_t>(url.port(url.scheme() == QLatin1String("http") ? 80 : 443)));

  QNetworkRequest request(url);
  // Under this policy Qt stops at each redirect until redirectAllowed is emitted, which gives the
  // handler below its chance to check the target.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
  request.setMaximumRedirectsAllowed(5);
  if (!userAgent_.isEmpty()) request.setHeader(QNetworkRequest::UserAgentHeader, userAgent_);
  for (const auto& [name, value] : headers) request.setRawHeader(name, value);
  if (url.scheme() == QLatin1String("https")) {
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // These certificates add to the default ones and do not replace them; a file that cannot be
    // read adds nothing.
    if (!settings_.extraCaFile.isEmpty()) tls.addCaCertificates(QSslCertificate::fromPath(settings_.extraCaFile));
    request.setSslConfiguration(tls);
  }

  auto s = std::make_shared<State>();
  s->manager = manager_;
  s->clock = &clock_;
  s->limits = limits_;
  s->bodyBytes = body.size();
  QNetworkReply* reply = verb == "GET" ? manager_->get(request) : manager_->sendCustomRequest(request, verb, body);
  reply->setReadBufferSize(kReadBuffer);
  s->reply = reply;
  // Responses that are gone are cleared out here, so the list does not grow with each request. The
  // entries are weak and keep nothing alive.
  open_.erase(std::remove_if(open_.begin(), open_.end(), [](const auto& w) { return w.expired(); }), open_.end());
  open_.push_back(s);

  QObject* ctx = s->context.get();
  State* raw = s.get();
  const bool fromHttps = url.scheme() == QLatin1String("https");
  QObject::connect(reply, &QNetworkReply::encrypted, ctx, [raw] {
    raw->connected = true;
    raw->ring();
  });
  // Also marks the connection as up, because a reused one does not emit encrypted again and plain
  // http does not emit it at all.
  QObject::connect(reply, &QNetworkReply::requestSent, ctx, [raw] {
    raw->connected = true;
    raw->sent = true;
    raw->ring();
  });
  QObject::connect(reply, &QNetworkReply::metaDataChanged, ctx, [raw] {
    const QVariant code = raw->reply ? raw->reply->attribute(QNetworkRequest::HttpStatusCodeAttribute) : QVariant();
    const int status = code.toInt();
    // A redirect's headers are not the answer; the followed request's are.
    if (code.isValid() && !(status >= 300 && status < 400 && raw->reply->hasRawHeader("location"))) raw->headers = true;
    raw->ring();
  });
  QObject::connect(reply, &QNetworkReply::readyRead, ctx, [raw] { raw->ring(); });
  QObject::connect(reply, &QNetworkReply::errorOccurred, ctx, [raw](QNetworkReply::NetworkError code) {
    if (!raw->reply) return;
    const bool hasStatus = raw->reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
    // An error status with its HTTP code present is left for the caller to read from status();
    // recording it would make the body reads throw.
    if (!(hasStatus && statusError(code))) raw->fail(raw->reply->errorString());
    raw->ring();
  });
  QObject::connect(reply, &QNetworkReply::finished, ctx, [raw] {
    raw->finished = true;
    raw->ring();
  });
  QObject::connect(reply, &QNetworkReply::redirected, ctx, [raw, fromHttps](const QUrl& to) {
    if (!raw->reply) return;
    // Each hop is checked afresh, and a request that began on https may not continue on http.
    if (allowed(to) && !(fromHttps && to.scheme() != QLatin1String("https"))) {
      emit raw->reply->redirectAllowed();
      return;
    }
    raw->fail(QStringLiteral("redirect refused: ") + to.host());
    // Queued so that the abort runs after the reply has finished emitting this signal.
    QMetaObject::invokeMethod(raw->reply.data(), &QNetworkReply::abort, Qt::QueuedConnection);
  });
  // Qt ends an upload with (0, 0), which is no progress.
  QObject::connect(reply, &QNetworkReply::uploadProgress, ctx, [raw, progress](qint64 sent, qint64 total) {
    if (total <= 0 || sent <= raw->sentBytes) return;
    raw->connected = true;
    raw->sentBytes = sent;
    raw->movedAtMs = raw->clock->nowMs();
    raw->ring();
    if (progress) progress(sent, total);
  });

  // A finished or dropped reply counts as answered, so failures end the waits early and are sorted
  // out after them.
  const auto answered = [raw] { return !raw->reply || raw->headers || raw->finished; };
  {
    Deadline limit(s, limits_.connectMs);
    while (!(s->connected || answered()) && !limit.expired()) co_await limit.next();
    if (!(s->connected || answered())) {
      s->drop();
      throw WebError(QStringLiteral("connection timed out"));
    }
  }
  // The request goes out for as long as its bytes keep moving.
  if (s->movedAtMs == 0 && s->sentBytes == 0) s->movedAtMs = clock_.nowMs();
  // The limit runs from the last progress, not from the start: with a stall limit of 30000 ms,
  // bytes that moved at 5000 and a clock at 12000 leave 23000. A large upload may thus take long
  // as long as it advances, and an early answer ends the wait before the body is out.
  while (!(s->out() || answered())) {
    const qint64 moved = s->sentBytes;
    Deadline limit(s, s->movedAtMs + limits_.sendStallMs - clock_.nowMs());
    while (!(s->out() || answered()) && s->sentBytes == moved && !limit.expired()) co_await limit.next();
    if (!(s->out() || answered()) && s->sentBytes == moved) {
      s->drop();
      throw WebError(QStringLiteral("request stalled"));
    }
  }
  {
    // This limit starts once the request is out, so upload time does not count against the
    // server's time to answer.
    Deadline limit(s, limits_.openMs);
    while (!answered() && !limit.expired()) co_await limit.next();
    if (!answered()) {
      s->drop();
      throw WebError(QStringLiteral("no response in time"));
    }
  }
  if (!s->reply) throw WebError(s->error.isEmpty() ? QStringLiteral("closed") : s->error);
  const QVariant code = s->reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  // No status, or a redirect that was not followed: the failure is the answer.
  if (!code.isValid() || (!s->error.isEmpty() && code.toInt() / 100 == 3)) {
    const QString error = s->error.isEmpty() ? s->reply->errorString() : s->error;
    s->drop();
    throw WebError(error);
  }
  // Returned once the headers are in; the body may still be arriving and is read through the
  // response.
  co_return std::make_unique<WebResponse>(s);
}

}  // namespace app
