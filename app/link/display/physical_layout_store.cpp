/*
 * Turns the stored JSON texts into layouts and diagonals and back. Both readers go through
 * objectOf, which bounds the nesting, parses, and insists on an object; a failure there sets error
 * and loads nothing. Past that point entries are judged one by one, and the writers add the kept
 * ones after the current values.
 */
#include "app/link/display/physical_layout_store.h"

#include <algorithm>
#include <cmath>
#include <variant>

namespace app {
namespace {

using Json = nlohmann::ordered_json;

constexpr int kMaxDepth = 32;

// Nesting depth within the limit, counted outside strings; the parser recurses per level.
bool depthWithin(const QByteArray& text, int limit) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (const char c : text) {
    if (inString) {
      // An escaped quote does not end the string, so brackets after it still count as text.
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

// The JSON object of the text; an error text when it is none.
std::variant<Json, QString> objectOf(const QString& text) {
  const QByteArray utf8 = text.toUtf8();
  if (!depthWithin(utf8, kMaxDepth)) return QStringLiteral("JSON lồng quá sâu");
  // The last argument turns exceptions off; malformed text comes back as a discarded value.
  Json doc = Json::parse(utf8.begin(), utf8.end(), nullptr, false);
  if (doc.is_discarded()) return QStringLiteral("JSON không hợp lệ");
  if (!doc.is_object()) return QStringLiteral("không phải đối tượng JSON");
  return doc;
}

bool usableMm(const Json& v) {
  if (!v.is_number()) return false;
  const double d = v.get<double>();
  return std::isfinite(d) && std::abs(d) <= kMaxPhysMm;
}

// Adding 0.0 turns a negative zero into plain zero: -0.001 rounds to -0 and would otherwise be
// written with its sign.
double round2(double v) { return std::round(v * 100) / 100 + 0.0; }

}  // namespace

SavedPhysLayout readPhysLayout(const QString& text) {
  SavedPhysLayout out;
  auto doc = objectOf(text);
  if (auto* error = std::get_if<QString>(&doc)) {
    out.error = *error;
    return out;
  }
  for (const auto& [key, value] : std::get<Json>(doc).items()) {
    // The order matters: the array and size tests guard the reads of value[2] and value[3].
    const bool good = value.is_array() && value.size() == 4 &&
                      std::all_of(value.begin(), value.end(), [](const Json& v) { return usableMm(v); }) &&
                      value[2].get<double>() > 0 && value[3].get<double>() > 0;
    if (!good) {
      out.kept[key] = value;
      continue;
    }
    // Stored as width and height but held as edges: [100, 50, 600, 340] becomes (100, 50, 700,
    // 390).
    const double l = value[0].get<double>(), t = value[1].get<double>();
    out.rects.set(QString::fromStdString(key), PhysRect{l, t, l + value[2].get<double>(), t + value[3].get<double>()});
  }
  return out;
}

QString writePhysLayout(const PhysLayout& saved, const Json& kept) {
  Json doc = Json::object();
  for (const auto& [key, r] : saved) {
    const std::string k = key.toStdString();
    doc[k] = Json::array({round2(r.left), round2(r.top), round2(r.width()), round2(r.height())});
  }
  if (kept.is_object())
    for (const auto& [key, value] : kept.items())
      if (!doc.contains(key)) doc[key] = value;
  // Invalid UTF-8 is replaced instead of making dump throw.
  return QString::fromStdString(doc.dump(-1, ' ', false, Json::error_handler_t::replace));
}

SavedPhysOverrides readPhysOverrides(const QString& text) {
  SavedPhysOverrides out;
  auto doc = objectOf(text);
  if (auto* error = std::get_if<QString>(&doc)) {
    out.error = *error;
    return out;
  }
  for (const auto& [key, value] : std::get<Json>(doc).items()) {
    // get would throw on a string, so a value that is no number is not read and stands as 0.
    const double inches = value.is_number() ? value.get<double>() : 0;
    if (!value.is_number() || !std::isfinite(inches) || inches <= 0 || inches > kMaxOverrideInch) {
      out.kept[key] = value;
      continue;
    }
    out.inches[QString::fromStdString(key)] = inches;
  }
  return out;
}

QString writePhysOverrides(const std::map<QString, double>& inches, const Json& kept) {
  Json doc = Json::object();
  // JSON has no form for infinities or NaN, so such a value is left out and its key stays free for
  // a kept entry.
  for (const auto& [key, value] : inches)
    if (std::isfinite(value)) doc[key.toStdString()] = value;
  if (kept.is_object())
    for (const auto& [key, value] : kept.items())
      if (!doc.contains(key)) doc[key] = value;
  return QString::fromStdString(doc.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace app
