/*
 * Turns reply maps into plain records, and a colour grade back into a map to send. Each fromMap
 * pulls its keys through the small typed readers at the top, which share one lookup and report a
 * value of the wrong kind by throwing, so a caller gets a complete record or none. The edid bytes
 * and the entries of the scale list are read more leniently. Nothing is kept between calls.
 */
#include "app/link/messages/display_models.h"

#include <string>

namespace app {
namespace {

using engine::EncodableMap;
using engine::EncodableValue;

[[noreturn]] void typeError(const std::string& key, const char* expected) {
  throw DisplayRecordError("\"" + key + "\" is not " + expected);
}

// The value, or null when absent or null.
const EncodableValue* present(const EncodableMap& map, const std::string& key) {
  const EncodableValue* v = engine::Find(map, key);
  // Null and absent become the same answer here, so the typed readers need only one test before
  // they look at the kind.
  return v && !v->IsNull() ? v : nullptr;
}

QString text(const EncodableMap& map, const std::string& key, const QString& fallback = {}) {
  const EncodableValue* v = present(map, key);
  if (!v) return fallback;
  const auto* s = v->get_if<std::string>();
  if (!s) typeError(key, "a text");
  return QString::fromStdString(*s);
}

bool flag(const EncodableMap& map, const std::string& key, bool fallback = false) {
  const EncodableValue* v = present(map, key);
  if (!v) return fallback;
  const auto* b = v->get_if<bool>();
  if (!b) typeError(key, "a boolean");
  return *b;
}

std::optional<qint64> optInt(const EncodableMap& map, const std::string& key) {
  const EncodableValue* v = present(map, key);
  if (!v) return std::nullopt;
  // LongValue gives an optional, so an empty result means the value is there but is no integer.
  const auto n = v->LongValue();
  if (!n) typeError(key, "an integer");
  return *n;
}

qint64 integer(const EncodableMap& map, const std::string& key, qint64 fallback = 0) {
  return optInt(map, key).value_or(fallback);
}

}  // namespace

DisplayInfo DisplayInfo::fromMap(const EncodableMap& map) {
  DisplayInfo d;
  d.gdiName = text(map, "gdiName");
  d.monitorId = text(map, "monitorId");
  d.monitorName = text(map, "monitorName");
  // The result is dropped on purpose: the call still rejects a record whose adapterString is not a
  // text.
  text(map, "adapterString");
  d.isVirtual = flag(map, "isVirtual");
  d.isPrimary = flag(map, "isPrimary");
  d.cloned = flag(map, "cloned");
  d.posX = integer(map, "posX");
  d.posY = integer(map, "posY");
  d.width = integer(map, "width");
  d.height = integer(map, "height");
  d.refreshHz = integer(map, "refreshHz");
  d.bpp = integer(map, "bpp");
  d.orientation = integer(map, "orientation");
  if (const auto* edid = engine::GetBytes(map, "edid")) {
    // QByteArray copies the bytes, so the record does not depend on the map's lifetime.
    d.edid = QByteArray(reinterpret_cast<const char*>(edid->data()), qsizetype(edid->size()));
  }
  return d;
}

DisplayMode DisplayMode::fromMap(const EncodableMap& map) {
  return DisplayMode{integer(map, "width"), integer(map, "height"), integer(map, "refreshHz"), integer(map, "bpp")};
}

DisplayScaleInfo DisplayScaleInfo::fromMap(const EncodableMap& map) {
  DisplayScaleInfo s;
  s.supported = flag(map, "supported");
  s.current = integer(map, "current", 100);
  // Checked for its kind only; the record has no field for it.
  optInt(map, "recommended");
  if (const EncodableValue* v = present(map, "available")) {
    const auto* list = v->get_if<engine::EncodableList>();
    if (!list) typeError("available", "a list");
    for (const auto& item : *list) {
      // An entry that is no integer is left out instead of failing the record: 100, "x", 150 gives
      // 100 and 150.
      if (const auto n = item.LongValue()) s.available << *n;
    }
  }
  return s;
}

SetModeResult SetModeResult::fromMap(const EncodableMap& map) {
  SetModeResult r;
  r.success = flag(map, "success");
  r.message = text(map, "message");
  // Checked for its kind only, like "recommended" above.
  optInt(map, "code");
  return r;
}

// Keys are a prefix plus a colour letter: i = 0 writes brR, coR, gaR and vibR. Three rounds of
// four and the hue make the 13 entries.
EncodableMap ImageGrade::toMap() const {
  EncodableMap m;
  auto put = [&m](const char* key, int value) { m[EncodableValue(key)] = EncodableValue(int32_t(value)); };
  const char* rgb[3] = {"R", "G", "B"};
  for (int i = 0; i < 3; ++i) {
    put((std::string("br") + rgb[i]).c_str(), brightness[i]);
    put((std::string("co") + rgb[i]).c_str(), contrast[i]);
    put((std::string("ga") + rgb[i]).c_str(), gamma[i]);
    put((std::string("vib") + rgb[i]).c_str(), vibrance[i]);
  }
  put("hue", hue);
  return m;
}

}  // namespace app
