#include "app/services/diag/report_upload.h"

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
  return QStringLiteral("server");
}

ReportUploadException::ReportUploadException(ReportFailure f, QString d)
    : failure(f), detail(std::move(d)), what_(text().toStdString()) {}

QString ReportUploadException::text() const {
  return QStringLiteral("ReportUploadException(") + reportFailureName(failure) + QStringLiteral(": ") + detail +
         QLatin1Char(')');
}

QByteArray reportMetaHeader(const nlohmann::ordered_json& meta) {
  const std::string compact = meta.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return QByteArray::fromStdString(compact).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

}  // namespace app
