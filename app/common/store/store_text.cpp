#include "app/common/store/store_text.h"

#include "app/common/clock.h"

#include <QRegularExpression>

namespace app::store_text {

QString timeText(const QDateTime& at) {
  return at.toLocalTime().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz"));
}

QString nowText(const Clock& clock) { return timeText(QDateTime::fromMSecsSinceEpoch(clock.wallMs())); }

std::optional<QDateTime> parseTime(const QString& text) {
  static const QRegularExpression re(
      QStringLiteral("^(\\d{4})-(\\d{2})-(\\d{2})[T ](\\d{2}):(\\d{2}):(\\d{2})(?:\\.(\\d{1,6}))?(Z?)$"));
  auto m = re.match(text);
  if (!m.hasMatch()) return std::nullopt;
  const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
  const int ms = m.captured(7).isEmpty() ? 0 : (m.captured(7) + QStringLiteral("00")).left(3).toInt();
  const QTime time(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt(), ms);
  if (!date.isValid() || !time.isValid()) return std::nullopt;
  QDateTime at = m.captured(8).isEmpty() ? QDateTime(date, time) : QDateTime(date, time, Qt::UTC);
  if (!at.isValid()) return std::nullopt;
  return at;
}

std::optional<nlohmann::ordered_json> parseRecordMap(const QByteArray& text) {
  auto doc = nlohmann::ordered_json::parse(text.constBegin(), text.constEnd(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  for (const auto& [key, value] : doc.items()) {
    if (!value.is_object()) return std::nullopt;
  }
  return doc;
}

QString textField(const nlohmann::ordered_json& record, const char* key) {
  if (!record.is_object()) return QString();
  auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return QString();
  return QString::fromStdString(it->get_ref<const std::string&>());
}

}  // namespace app::store_text
