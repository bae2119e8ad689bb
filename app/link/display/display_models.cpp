/*
 * Turns the engine's string-keyed maps into typed display records, turns ImageGrade back into such
 * a map, and derives numbers and ruler edges from the records. The readers text(), flag() and
 * optInt() share one rule: an absent or null entry yields a default or none, while a value of the
 * wrong type throws DisplayRecordError naming the key. displayNumbers() and rulerLabels() work on
 * finished records and keep no state between calls.
 */
#include "app/link/display/display_models.h"

#include <QStringList>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

namespace app {
namespace {

using engine::EncodableMap;
using engine::EncodableValue;

// Never returns, which is why the readers can use their pointer right after the type check without
// another branch.
[[noreturn]] void typeError(const std::string& key, const char* expected) {
  throw DisplayRecordError("\"" + key + "\" is not " + expected);
}

// The value, or null when absent or null.
const EncodableValue* present(const EncodableMap& map, const std::string& key) {
  const EncodableValue* v = engine::Find(map, key);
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
  const auto n = v->LongValue();
  if (!n) typeError(key, "an integer");
  return *n;
}

qint64 integer(const EncodableMap& map, const std::string& key, qint64 fallback = 0) {
  return optInt(map, key).value_or(fallback);
}

// Trailing ASCII digits of a GDI name without leading zeros ("0" for all zeros); a name without
// them counts as 2^30 so that it sorts after every numbered one.
QString trailingNumber(const QString& name) {
  // Walks back over the digits, then forward over leading zeros, stopping at the last digit:
  // "DISPLAY10" gives "10", "DISPLAY007" gives "7" and "DISPLAY000" gives "0". The number stays
  // text, so a long run of digits cannot overflow.
  qsizetype start = name.size();
  while (start > 0 && name[start - 1] >= u'0' && name[start - 1] <= u'9') --start;
  if (start == name.size()) return QStringLiteral("1073741824");
  while (start < name.size() - 1 && name[start] == u'0') ++start;
  return name.mid(start);
}

// Numbers of any length compare by length, then digit by digit.
bool numberLess(const QString& a, const QString& b) {
  // Holds only without leading zeros, which trailingNumber() removes. "9" comes before "10", where
  // a plain text comparison would put it after.
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

int desktopCoordinate(qint64 v) {
  // Checked while the value still has 64 bits; the cast alone could silently turn it into another
  // coordinate.
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
    throw std::out_of_range("a display edge lies outside the desktop coordinates");
  }
  return int(v);
}

qint64 sum(qint64 a, qint64 b) {
  qint64 r = 0;
  // Overflow has to be caught in the addition itself, since a wrapped sum could pass the range
  // check of desktopCoordinate().
  if (__builtin_add_overflow(a, b, &r)) throw std::out_of_range("a display edge lies outside the desktop coordinates");
  return r;
}

}  // namespace

DisplayInfo DisplayInfo::fromMap(const EncodableMap& map) {
  DisplayInfo d;
  d.gdiName = text(map, "gdiName");
  d.monitorId = text(map, "monitorId");
  d.monitorName = text(map, "monitorName");
  // The value is not kept, but the read still refuses a map whose adapterString is not a text.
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
    // This constructor copies the bytes, so the record does not depend on the map staying alive.
    d.edid = QByteArray(reinterpret_cast<const char*>(edid->data()), qsizetype(edid->size()));
  }
  if (const EncodableValue* v = present(map, "ccd")) d.ccd = DisplayCcd::fromMap(*v);
  return d;
}

QString DisplayInfo::summary() const {
  QString line = QStringLiteral("%1 %2×%3@%4 — %5").arg(gdiName).arg(width).arg(height).arg(refreshHz).arg(monitorName);
  QStringList tags;
  if (isPrimary) tags << QStringLiteral("chính");
  if (isVirtual) tags << QStringLiteral("ảo");
  if (!tags.isEmpty()) line += QStringLiteral(" [") + tags.join(QStringLiteral(", ")) + QStringLiteral("]");
  return line;
}

DisplayMode DisplayInfo::currentMode() const {
  // For orientations 1 and 3 the desktop size is the mode's size turned by a quarter, so the sides
  // are swapped back: 1080×1920 at orientation 1 gives the mode 1920×1080.
  const bool turned = orientation == 1 || orientation == 3;
  return DisplayMode{turned ? height : width, turned ? width : height, refreshHz, bpp};
}

QString DisplayMode::resKey() const { return QStringLiteral("%1x%2").arg(width).arg(height); }

DisplayMode DisplayMode::fromMap(const EncodableMap& map) {
  return DisplayMode{integer(map, "width"), integer(map, "height"), integer(map, "refreshHz"), integer(map, "bpp")};
}

DisplayScaleInfo DisplayScaleInfo::fromMap(const EncodableMap& map) {
  DisplayScaleInfo s;
  s.supported = flag(map, "supported");
  s.current = integer(map, "current", 100);
  // Read for its type check alone; the value is not stored.
  optInt(map, "recommended");
  if (const EncodableValue* v = present(map, "available")) {
    const auto* list = v->get_if<engine::EncodableList>();
    if (!list) typeError("available", "a list");
    for (const auto& item : *list) {
      // Items without an integer value are skipped, not refused, so one odd entry does not lose
      // the rest of the list.
      if (const auto n = item.LongValue()) s.available << *n;
    }
  }
  return s;
}

SetModeResult SetModeResult::fromMap(const EncodableMap& map) {
  SetModeResult r;
  r.success = flag(map, "success");
  r.message = text(map, "message");
  // Checked for its type and then dropped, so success and message are all the result carries.
  optInt(map, "code");
  return r;
}

EncodableMap ImageGrade::toMap() const {
  EncodableMap m;
  auto put = [&m](const char* key, int value) { m[EncodableValue(key)] = EncodableValue(int32_t(value)); };
  const char* rgb[3] = {"R", "G", "B"};
  // Writes twelve entries, from brR to vibB; hue, which has no colour channel, makes the
  // thirteenth.
  for (int i = 0; i < 3; ++i) {
    put((std::string("br") + rgb[i]).c_str(), brightness[i]);
    put((std::string("co") + rgb[i]).c_str(), contrast[i]);
    put((std::string("ga") + rgb[i]).c_str(), gamma[i]);
    put((std::string("vib") + rgb[i]).c_str(), vibrance[i]);
  }
  put("hue", hue);
  return m;
}

// Numbers the displays from 1, physical ones before virtual ones, each group by trailing number
// and then by name. Physical DISPLAY10 and DISPLAY2 with a virtual DISPLAY1 give DISPLAY2 1,
// DISPLAY10 2 and DISPLAY1 3.
QMap<QString, int> displayNumbers(const QList<DisplayInfo>& displays) {
  struct Entry {
    bool isVirtual;
    QString number;
    QString name;
  };
  std::vector<Entry> sorted;
  sorted.reserve(size_t(displays.size()));
  for (const auto& d : displays) sorted.push_back({d.isVirtual, trailingNumber(d.gdiName), d.gdiName});
  std::stable_sort(sorted.begin(), sorted.end(), [](const Entry& a, const Entry& b) {
    if (a.isVirtual != b.isVirtual) return !a.isVirtual;
    if (a.number != b.number) return numberLess(a.number, b.number);
    return a.name < b.name;
  });
  QMap<QString, int> numbers;
  for (const auto& e : sorted) {
    // Records that share a GDI name share the number of the first in sorted order. The next number
    // comes from the map's size, so repeats leave no gap.
    if (!numbers.contains(e.name)) numbers.insert(e.name, int(numbers.size()) + 1);
  }
  return numbers;
}

QList<RulerLabel> rulerLabels(const QList<DisplayInfo>& displays,
                              const std::function<QString(const DisplayInfo&)>& name) {
  QList<RulerLabel> labels;
  labels.reserve(displays.size());
  for (const auto& d : displays) {
    // The far edges are position plus size: posX 1920 with width 2560 gives 4480. Labels keep the
    // order of the input, and one edge out of range throws, so no partial list is returned.
    labels << RulerLabel{desktopCoordinate(d.posX), desktopCoordinate(d.posY),
                         desktopCoordinate(sum(d.posX, d.width)), desktopCoordinate(sum(d.posY, d.height)),
                         name(d)};
  }
  return labels;
}

}  // namespace app
