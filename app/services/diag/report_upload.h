#pragma once
// Sends a problem report (zip archive and meta) to the report server over HTTPS and gives the
// report code the server assigns.
#include "app/services/web/service_settings.h"

#include <QByteArray>
#include <QString>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <string>

namespace app {

class Clock;

enum class ReportFailure { offline, rateLimited, rejected, server, tooLarge };
QString reportFailureName(ReportFailure failure);

class ReportUploadException : public std::exception {
 public:
  ReportUploadException(ReportFailure failure, QString detail);
  ReportFailure failure;
  QString detail;
  // "ReportUploadException(" + reason + ": " + detail + ")".
  QString text() const;
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  std::string what_;
};

// Largest archive sent (25 MiB), the body's chunk size, the time to connect and the time limit
// of each later wait.
inline constexpr qint64 kReportMaxBytes = 26'214'400;
inline constexpr qint64 kReportChunkBytes = 65'536;
inline constexpr qint64 kReportConnectLimitMs = 15'000;
inline constexpr qint64 kReportWaitLimitMs = 90'000;

// Where and how a report goes.
struct ReportUploadOptions {
  // The report address, its access key (never logged) and the extra CA file.
  ServiceSettings settings;
  // Until the connection is up (TLS included).
  qint64 connectLimitMs = kReportConnectLimitMs;
  // Each of: the body standing still while it is sent, getting the response, reading its body.
  qint64 waitLimitMs = kReportWaitLimitMs;
  // The system clock when null.
  Clock* clock = nullptr;
};

// The meta as the "x-qel-meta" header carries it: compact JSON, URL-safe base64, no "=".
QByteArray reportMetaHeader(const nlohmann::ordered_json& meta);

// Posts the archive to the report address; progress gets the fraction written after each
// 64 KiB chunk. Gives the server's "QEL-" code, or throws ReportUploadException.
QCoro::Task<QString> uploadReport(QByteArray zip, nlohmann::ordered_json meta, std::function<void(double)> progress);
QCoro::Task<QString> uploadReport(QByteArray zip, nlohmann::ordered_json meta, std::function<void(double)> progress,
                                  ReportUploadOptions options);

}  // namespace app
