#pragma once
// Sends a problem report (zip archive and meta) to the report server over HTTPS and gives the
// report code the server assigns.
#include <QByteArray>
#include <QString>

#include <nlohmann/json.hpp>

#include <exception>
#include <string>

namespace app {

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

// Largest archive sent (25 MiB), the body's chunk size and the time limits.
inline constexpr qint64 kReportMaxBytes = 26'214'400;
inline constexpr qint64 kReportChunkBytes = 65'536;
inline constexpr qint64 kReportConnectLimitMs = 15'000;
inline constexpr qint64 kReportWaitLimitMs = 90'000;

// The meta as the "x-qel-meta" header carries it: compact JSON, URL-safe base64, no "=".
QByteArray reportMetaHeader(const nlohmann::ordered_json& meta);

}  // namespace app
