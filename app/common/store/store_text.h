#pragma once
// Text helpers shared by the stored device lists.
#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <optional>

#include <nlohmann/json.hpp>

namespace app {
class Clock;
}

namespace app::store_text {

// Local date and time, "yyyy-MM-ddTHH:mm:ss.mmm" (microseconds appended when not zero).
QString timeText(const QDateTime& at);
QString nowText(const Clock& clock);

// Parses a text written by timeText (a space for the "T", up to six fraction digits
// and a final "Z" are accepted too); none when it does not parse.
std::optional<QDateTime> parseTime(const QString& text);

// A JSON object whose values are all objects; none otherwise.
std::optional<nlohmann::ordered_json> parseRecordMap(const QByteArray& text);

// The record's member as text; empty when missing or not text.
QString textField(const nlohmann::ordered_json& record, const char* key);

}  // namespace app::store_text
