/*
 * Turns a plugin's level reply into one fixed-size reading and its display text. A reply is first
 * reduced to a flat list of doubles and then cut by position, and input that does not fit yields
 * the shared silent reading rather than a partial one.
 */
#include "app/services/audio/audio_levels.h"

#include <cmath>

namespace app {

AudioLevels::AudioLevels() : bands_(kBands, 0.0), history_(kHistory, 0.0) {}

const AudioLevels& AudioLevels::silent() {
  static const AudioLevels levels;
  return levels;
}

AudioLevels AudioLevels::fromPayload(const std::vector<double>& payload) {
  if (payload.size() < size_t(kPayloadSize)) return silent();
  AudioLevels out;
  out.level_ = payload[0];
  // With 48 bands and 64 history values, the bands are entries 2 to 49 and the history entries 50
  // to 113.
  out.bands_.assign(payload.begin() + 2, payload.begin() + 2 + kBands);
  out.history_.assign(payload.begin() + 2 + kBands, payload.begin() + kPayloadSize);
  return out;
}

AudioLevels AudioLevels::fromReply(const engine::EncodableValue& reply) {
  if (const auto* floats = reply.get_if<std::vector<double>>()) return fromPayload(*floats);
  const auto* list = reply.get_if<engine::EncodableList>();
  if (!list) return silent();
  std::vector<double> numbers;
  numbers.reserve(list->size());
  for (const auto& item : *list) {
    if (const auto* d = item.get_if<double>()) {
      numbers.push_back(*d);
    } else if (const auto n = item.LongValue()) {
      // Whole numbers may arrive as integers, so both kinds are accepted in one list; a single
      // other element rejects the whole reading.
      numbers.push_back(double(*n));
    } else {
      return silent();
    }
  }
  return fromPayload(numbers);
}

QString AudioLevels::label() const {
  // Exactly -89 gives the dash. NaN fails the comparison too, but the second test sends it on to
  // be formatted as a number.
  if (!(level_ > -89.0) && !std::isnan(level_)) return QString(QChar(0x2014));
  QString text = QString::number(level_, 'f', 1);
  text.replace(QLatin1Char('-'), QChar(0x2212));
  return text + QStringLiteral(" dB");
}

}  // namespace app
