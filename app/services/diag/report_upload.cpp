/*
 * Makes one attempt to deliver a report and turns its outcome into a report code or a
 * ReportUploadException. The short overload loads the settings and hands over to the long one,
 * which checks the size, posts the archive through a WebClient of its own, reads a bounded answer
 * and picks the result by HTTP status. ChunkProgress is shared with the transfer's callback and
 * turns its byte counts into fractions. Nothing is retried here.
 */
#include "app/services/diag/report_upload.h"

#include "app/common/clock.h"
#include "app/services/web/web_client.h"

#include <algorithm>
#include <memory>

namespace app {

QString reportFailureName(ReportFailure failure) {
  switch (failure) {
    case ReportFailure::offline:
      return QStringLiteral("offline");
    case ReportFailure::rateLimited:
      return QStringLiteral("rateLimited");
    case ReportFailure::rejected:
      return QStringLiteral("rejected");
    case ReportFailure::server:
      return QStringLiteral("server");
    case ReportFailure::tooLarge:
      return QStringLiteral("tooLarge");
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn about a new one left out.
  return QStringLiteral("server");
}

// text() reads failure and detail, so both must stay declared before what_: members are
// initialised in declaration order.
ReportUploadException::ReportUploadException(ReportFailure f, QString d)
    : failure(f), detail(std::move(d)), what_(text().toStdString()) {}

QString ReportUploadException::text() const {
  return QStringLiteral("ReportUploadException(") + reportFailureName(failure) + QStringLiteral(": ") + detail +
         QLatin1Char(')');
}

QByteArray reportMetaHeader(const nlohmann::ordered_json& meta) {
  // With the replace handler, invalid UTF-8 in the meta becomes a replacement character instead of
  // making dump throw.
  const std::string compact = meta.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return QByteArray::fromStdString(compact).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

namespace {

// The largest answer body read.
constexpr qint64 kMaxAnswerBytes = 1 << 20;

// The waits after the connection; a connection not made in time keeps its own message.
bool isWaitTimeout(const QString& text) {
  // These must equal the WebError texts exactly; a text reworded there would reach the caller as
  // is instead of as "timeout".
  return text == QLatin1String("request stalled") || text == QLatin1String("no response in time") ||
         text == QLatin1String("read timed out") || text == QLatin1String("response timed out");
}

// Turns the transfer's byte counts into one call per 64 KiB chunk written.
struct ChunkProgress {
  qint64 size = 0;
  qint64 reported = 0;
  std::function<void(double)> progress;

  void upTo(qint64 sent) {
    sent = std::min(sent, size);
    // For 150000 bytes, sent = 70000 reports 65536 (0.44) and stops; sent = 150000 then reports
    // 131072 (0.87) and 150000 (1.0). The last, shorter chunk counts only once everything is sent.
    // A size of 0 never enters the loop, so nothing is divided by zero.
    while (reported < size && (reported + kReportChunkBytes <= sent || sent == size)) {
      reported = std::min(reported + kReportChunkBytes, size);
      if (progress) progress(double(reported) / double(size));
    }
  }
};

// Closes the client, forcing its connections closed, however the upload ends.
struct CloseOnExit {
  WebClient* client;
  ~CloseOnExit() { client->close(); }
};

}  // namespace

QCoro::Task<QString> uploadReport(QByteArray zip, nlohmann::ordered_json meta, std::function<void(double)> progress) {
  ReportUploadOptions options;
  auto reading = ServiceSettings::loadOffLoop();
  options.settings = co_await std::move(reading);
  auto upload = uploadReport(std::move(zip), std::move(meta), std::move(progress), std::move(options));
  co_return co_await std::move(upload);
}

QCoro::Task<QString> uploadReport(QByteArray zip, nlohmann::ordered_json meta, std::function<void(double)> progress,
                                  ReportUploadOptions options) {
  // An archive of exactly kReportMaxBytes still passes. As this is a coroutine, the exception
  // reaches the caller when the task is awaited.
  if (zip.size() > kReportMaxBytes) throw ReportUploadException(ReportFailure::tooLarge, QString());
  Clock& clock = options.clock ? *options.clock : Clock::system();
  // The body has no overall limit while it moves: a slow uplink takes as long as it takes.
  WebLimits limits;
  limits.connectMs = options.connectLimitMs;
  limits.sendStallMs = options.waitLimitMs;
  limits.openMs = options.waitLimitMs;
  limits.responseMs = options.waitLimitMs;
  limits.chunkMs = options.waitLimitMs;
  auto client = std::make_unique<WebClient>(options.settings, clock, limits);
  // Declared after client, so it is destroyed first and close() runs on a living object.
  CloseOnExit closer{client.get()};

  // The callback holds its own reference, so the counters stay valid for as long as the transfer
  // keeps the callback.
  auto chunks = std::make_shared<ChunkProgress>();
  chunks->size = zip.size();
  chunks->progress = std::move(progress);
  const WebHeaders headers{{"x-qel-key", options.settings.reportKey.toUtf8()},
                           {"x-qel-meta", reportMetaHeader(meta)},
                           {"Content-Type", "application/zip"}};
  int status = 0;
  QString body;
  try {
    auto posting = client->post(options.settings.reportUrl, headers, zip,
                                [chunks](qint64 sent, qint64 total) {
                                  if (total > 0) chunks->upTo(sent);
                                });
    std::unique_ptr<WebResponse> response = co_await std::move(posting);
    // An answer means the whole body was taken.
    chunks->upTo(chunks->size);
    status = response->status();
    auto reading = response->readAll(kMaxAnswerBytes);
    body = QString::fromUtf8(co_await std::move(reading));
  } catch (const WebError& e) {
    // Reading the answer is inside the try as well, so offline can also follow a body that was
    // sent completely.
    throw ReportUploadException(ReportFailure::offline, isWaitTimeout(e.text()) ? QStringLiteral("timeout") : e.text());
  }

  switch (status) {
    // Only 201 counts as success; another 2xx status ends in the default branch.
    case 201: {
      nlohmann::json doc;
      try {
        doc = nlohmann::json::parse(body.toStdString());
      } catch (const nlohmann::json::exception& e) {
        throw ReportUploadException(ReportFailure::server, QString::fromUtf8(e.what()));
      }
      // The type checks come before get, which would throw a JSON exception outside the inner try.
      // {"code": 7} therefore falls through to the server failure, with the body as its detail.
      if (doc.is_object() && doc.contains("code") && doc["code"].is_string()) {
        const QString code = QString::fromStdString(doc["code"].get<std::string>());
        if (code.startsWith(QLatin1String("QEL-"))) co_return code;
      }
      throw ReportUploadException(ReportFailure::server, body);
    }
    case 400:
    case 401:
      throw ReportUploadException(ReportFailure::rejected, body);
    case 413:
      // The same failure as the local size check, so callers handle both limits alike.
      throw ReportUploadException(ReportFailure::tooLarge, QString());
    case 429:
      throw ReportUploadException(ReportFailure::rateLimited, QString());
    default:
      // The detail joins status and body, for example "503 busy".
      throw ReportUploadException(ReportFailure::server, QString::number(status) + QLatin1Char(' ') + body);
  }
}

}  // namespace app
