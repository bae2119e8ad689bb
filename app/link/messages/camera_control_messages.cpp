/*
 * Reads and writes camera commands made of a fixed prefix and JSON, plus the colon-separated media
 * notice. Incoming text passes the prefix check, becomes UTF-8, is parsed to a JSON object and
 * goes to the type's fromJson, which fills a default record through Fields; a bad value generally
 * voids the whole record instead of leaving it half read. Outgoing records build an ordered JSON
 * object that compactJson writes, which fixes both key order and number format. Parse failures
 * come back as an empty optional.
 */
#include "app/link/messages/camera_control_messages.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace app {

using Json = nlohmann::ordered_json;

namespace {

const QString kCaps = QStringLiteral("CAMERA_CAPS:");
const QString kLenses = QStringLiteral("CAMERA_LENSES:");
const QString kModes = QStringLiteral("CAMERA_MODES:");
const QString kState = QStringLiteral("CAMERA_STATE:");
const QString kCtrl = QStringLiteral("CAMERA_CTRL:");
const QString kReconfig = QStringLiteral("CAMERA_RECONFIG:");
const QString kMediaBlocked = QStringLiteral("MEDIA_BLOCKED:");

// A finite JSON number.
std::optional<double> asDouble(const Json& v) {
  if (!v.is_number()) return std::nullopt;
  const double d = v.get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

// A JSON number truncated toward zero; none when it does not fit an int.
std::optional<int> asInt(const Json& v) {
  constexpr auto kMin = std::numeric_limits<int>::min();
  constexpr auto kMax = std::numeric_limits<int>::max();
  // Unsigned values must be tested first, because is_number_integer is true for them as well. Read
  // as a signed 64-bit value, 18446744073709551615 would turn into -1 and pass the range check.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(kMax)) return std::nullopt;
    return static_cast<int>(u);
  }
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i < kMin || i > kMax) return std::nullopt;
    return static_cast<int>(i);
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    // Truncating before the range check lets 2147483647.9 through as 2147483647, while
    // 2147483648.0 is refused.
    const double t = std::trunc(d);
    if (t < static_cast<double>(kMin) || t > static_cast<double>(kMax)) return std::nullopt;
    return static_cast<int>(t);
  }
  return std::nullopt;
}

// Reads the keys of one object; a present value of the wrong type spoils the whole.
// A missing key or a JSON null keeps the default.
class Fields {
 public:
  explicit Fields(const Json& object) : object_(object) {}

  // Callers read all their keys first and test this once. Fields read before or after a bad one
  // are already written by then, so the record must be dropped when this is false.
  bool ok() const { return ok_; }

  // The pointer leads into the borrowed object and is good only as long as that object is alive
  // and unchanged.
  const Json* find(const char* key) const {
    const auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void number(const char* key, double& out) {
    if (const Json* v = find(key)) take(asDouble(*v), out);
  }
  void integer(const char* key, int& out) {
    if (const Json* v = find(key)) take(asInt(*v), out);
  }
  void boolean(const char* key, bool& out) {
    if (const Json* v = find(key)) take(v->is_boolean() ? std::optional<bool>(v->get<bool>()) : std::nullopt, out);
  }
  void text(const char* key, QString& out) {
    if (const Json* v = find(key)) {
      take(v->is_string() ? std::optional<QString>(QString::fromStdString(v->get_ref<const std::string&>()))
                          : std::nullopt,
           out);
    }
  }
  void fail() { ok_ = false; }

 private:
  // A failed read leaves out untouched, and ok_ never returns to true, so a good value after a bad
  // one cannot hide the failure.
  template <typename T>
  void take(const std::optional<T>& value, T& out) {
    if (value) {
      out = *value;
    } else {
      ok_ = false;
    }
  }

  // Borrowed, not copied: the JSON object must outlive this reader.
  const Json& object_;
  bool ok_ = true;
};

// A high surrogate must be followed directly by a low one, and the pair is then stepped over as a
// unit, so a low one met by itself has no partner. D83D DE00 passes; D83D alone or DE00 D83D does
// not. The check has to come before the UTF-8 conversion, which does not report such a character.
bool hasLoneSurrogate(QStringView text) {
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text[i];
    if (c.isHighSurrogate()) {
      if (i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
        ++i;
        continue;
      }
      return true;
    }
    if (c.isLowSurrogate()) return true;
  }
  return false;
}

// The JSON value after the prefix; none without the prefix or on a syntax error.
std::optional<Json> parseAfter(const QString& command, const QString& prefix) {
  if (!command.startsWith(prefix)) return std::nullopt;
  const QStringView rest = QStringView(command).mid(prefix.size());
  if (hasLoneSurrogate(rest)) return std::nullopt;  // no UTF-8 form
  const QByteArray utf8 = rest.toUtf8();
  try {
    // The last argument turns parse exceptions off, so a syntax error yields a discarded value.
    // The catch covers what can still be thrown, such as a failed allocation.
    Json value = Json::parse(utf8.cbegin(), utf8.cend(), nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Valid JSON of another kind, such as an array or a bare number after the prefix, is refused here,
// so callers can look up keys straight away.
std::optional<Json> parseObjectAfter(const QString& command, const QString& prefix) {
  auto value = parseAfter(command, prefix);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

// The message read from the JSON object after the prefix.
template <typename T>
std::optional<T> parseMessage(const QString& command, const QString& prefix) {
  const auto json = parseObjectAfter(command, prefix);
  if (!json) return std::nullopt;
  return T::fromJson(*json);
}

// Quotes and escapes the string. Bytes that are not valid UTF-8 are replaced, where the default
// error handler would throw.
std::string dumpString(const std::string& s) {
  return Json(s).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Walks the tree itself instead of calling dump on the whole, since dump would write nested
// doubles in its own format. Only floats differ; strings, integers, booleans and null still go
// through dump. The recursion is as deep as the value is nested.
void writeJson(const Json& v, std::string& out) {
  switch (v.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.cbegin(); it != v.cend(); ++it) {
        if (!first) out += ',';
        first = false;
        out += dumpString(it.key());
        out += ':';
        writeJson(it.value(), out);
      }
      out += '}';
      break;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        writeJson(e, out);
      }
      out += ']';
      break;
    }
    case Json::value_t::number_float:
      out += formatJsonDouble(v.get<double>()).toStdString();
      break;
    default:
      out += v.dump(-1, ' ', false, Json::error_handler_t::replace);
      break;
  }
}

}  // namespace

QString formatJsonDouble(double value) {
  if (!std::isfinite(value)) return QStringLiteral("null");
  // 0.0 and -0.0 compare equal, so the sign bit decides which text is written, and a negative zero
  // reads back as negative.
  if (value == 0.0) return std::signbit(value) ? QStringLiteral("-0.0") : QStringLiteral("0.0");
  // Shortest round-trip digits, then laid out: plain decimals from 1e-6 up to
  // below 1e21, an exponent without leading zeros outside.
  char buf[64];
  // Without a precision argument to_chars gives the fewest digits that read back to the same
  // value. The scientific form separates digits from exponent, which the layout below needs.
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string sci(buf, res.ptr);
  const bool negative = sci.front() == '-';
  const std::size_t e = sci.find('e');
  std::string digits;
  for (std::size_t i = negative ? 1 : 0; i < e; ++i) {
    if (sci[i] != '.') digits += sci[i];
  }
  int exponent = 0;
  const char* expBegin = sci.data() + e + 1;
  // from_chars accepts a minus sign but not a plus, so the plus is skipped first.
  if (*expBegin == '+') ++expBegin;
  std::from_chars(expBegin, sci.data() + sci.size(), exponent);

  const int k = static_cast<int>(digits.size());
  // For 1234.5 the text is 1.2345e+03, so digits is "12345", k is 5 and n is 4: the point goes
  // after the fourth digit.
  const int n = exponent + 1;  // position of the decimal point
  std::string out = negative ? "-" : "";
  // All digits lie before the point, and zeros fill the gap: 1500 has digits "15" and n 4, giving
  // "1500.0". 1e20 has n 21 and stays plain; 1e21 has n 22 and gets an exponent.
  if (k <= n && n <= 21) {
    out += digits + std::string(n - k, '0') + ".0";
  } else if (0 < n && n <= 21) {
    out += digits.substr(0, n) + "." + digits.substr(n);
  } else if (-6 < n && n <= 0) {
    // The value is below 1, and -n zeros follow the point: 0.05 has n -1, giving "0.05". 1e-6 has
    // n -5 and is the smallest power of ten written this way.
    out += "0." + std::string(-n, '0') + digits;
  } else {
    // One digit before the point and the rest after it: 1.5e-7 has n -6, so the exponent written
    // is -7. A single digit gets no point, as in "1e-7".
    out += digits.substr(0, 1);
    if (k > 1) out += "." + digits.substr(1);
    out += n - 1 < 0 ? "e-" : "e+";
    out += std::to_string(std::abs(n - 1));
  }
  return QString::fromStdString(out);
}

QString compactJson(const Json& value) {
  std::string out;
  writeJson(value, out);
  return QString::fromStdString(out);
}

// ---- CameraReconfigRequest

Json CameraReconfigRequest::toJson() const {
  // The ordered JSON type keeps insertion order, so the order of these assignments is the key
  // order in the command.
  Json j = Json::object();
  j["w"] = w;
  j["h"] = h;
  j["fps"] = fps;
  return j;
}

QString CameraReconfigRequest::toCommand() const { return kReconfig + compactJson(toJson()); }

// ---- CameraLens

Json CameraLens::toJson() const {
  Json j = Json::object();
  j["key"] = key.toStdString();
  j["zoom"] = zoom;
  j["maxW"] = maxW;
  j["maxH"] = maxH;
  j["ratio"] = ratio;
  return j;
}

std::optional<CameraLens> CameraLens::fromJson(const Json& json) {
  if (!json.is_object()) return std::nullopt;
  CameraLens lens;
  Fields f(json);
  f.text("key", lens.key);
  f.number("zoom", lens.zoom);
  f.integer("maxW", lens.maxW);
  f.integer("maxH", lens.maxH);
  f.number("ratio", lens.ratio);
  if (!f.ok()) return std::nullopt;
  return lens;
}

// An empty list and none mean different things: the list was read but held no usable lens, or the
// command could not be read.
std::optional<QList<CameraLens>> CameraLens::tryParseList(const QString& command) {
  const auto json = parseObjectAfter(command, kLenses);
  if (!json) return std::nullopt;
  const auto it = json->find("lenses");
  if (it == json->end() || !it->is_array()) return std::nullopt;
  QList<CameraLens> lenses;
  for (const auto& element : *it) {
    // An entry that is not an object is skipped, but an object with a bad field voids the whole
    // list. Entries without a key are dropped.
    if (!element.is_object()) continue;
    const auto lens = fromJson(element);
    if (!lens) return std::nullopt;
    if (!lens->key.isEmpty()) lenses.append(*lens);
  }
  return lenses;
}

namespace {

// Fixed notation with the given decimals; a tie rounds to the larger value.
QString fixedText(double v, int decimals) {
  if (std::isnan(v)) return QStringLiteral("NaN");
  if (std::isinf(v)) return v > 0 ? QStringLiteral("Infinity") : QStringLiteral("-Infinity");
  // Exact ties (x.x5 with one decimal, x.5 with none) are k/4 or k/2 in binary.
  const double scaled = decimals == 1 ? v * 4.0 : v * 2.0;
  // An odd multiple of a quarter or a half is an exact tie, and the step to the next double above
  // breaks it upward. With one decimal 2.25 scales to 9 and becomes "2.3", and -2.25 becomes
  // "-2.2"; 2.5 scales to 10 and is left alone.
  if (std::isfinite(scaled) && std::trunc(scaled) == scaled && std::fmod(std::abs(scaled), 2.0) == 1.0) {
    v = std::nextafter(v, std::numeric_limits<double>::infinity());
  }
  // The largest double has 309 digits before the point, so with sign, point and one decimal 312
  // characters are enough.
  char buf[400];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  if (res.ec != std::errc()) return QString::number(v, 'g', 17);
  return QString::fromLatin1(buf, res.ptr - buf);
}

}  // namespace

QString CameraLens::label() const {
  const bool whole = std::isfinite(zoom) && std::trunc(zoom) == zoom;
  // Only a whole zoom of at least 1 drops the decimal. The test looks at the unrounded value, so 2
  // gives "2×" but 1.96 gives "2.0×", and 0 gives "0.0×".
  const QString number = (zoom < 1.0 || !whole) ? fixedText(zoom, 1) : fixedText(zoom, 0);
  return number + QChar(0x00D7);
}

// ---- CameraStreamModes

Json CameraStreamModes::toJson() const {
  Json j = Json::object();
  Json list = Json::array();
  for (const auto& s : sizes) list.push_back(Json::array({s.first, s.second}));
  j["sizes"] = std::move(list);
  Json fpsList = Json::array();
  for (int f : fpsOptions) fpsList.push_back(f);
  j["fps"] = std::move(fpsList);
  // The current size and rate sit in their own object: the outer "fps" is the list of options, the
  // inner one the rate in use.
  Json cur = Json::object();
  cur["w"] = w;
  cur["h"] = h;
  cur["fps"] = fps;
  j["cur"] = std::move(cur);
  j["rot"] = rot;
  j["mirror"] = mirror;
  j["facing"] = facing.toStdString();
  return j;
}

std::optional<CameraStreamModes> CameraStreamModes::fromJson(const Json& json) {
  if (!json.is_object()) return std::nullopt;
  CameraStreamModes modes;
  Fields f(json);
  if (const Json* sizes = f.find("sizes")) {
    if (!sizes->is_array()) return std::nullopt;
    for (const auto& element : *sizes) {
      // An entry that is no array or has fewer than two elements is skipped, and elements after
      // the second are ignored. A pair with a value that does not fit an int voids the record
      // instead.
      if (!element.is_array() || element.size() < 2) continue;
      const auto width = asInt(element[0]);
      const auto height = asInt(element[1]);
      if (!width || !height) return std::nullopt;
      modes.sizes.append({*width, *height});
    }
  }
  if (const Json* fps = f.find("fps")) {
    if (!fps->is_array()) return std::nullopt;
    for (const auto& element : *fps) {
      const auto value = asInt(element);
      if (!value) return std::nullopt;
      modes.fpsOptions.append(*value);
    }
  }
  if (const Json* cur = f.find("cur")) {
    if (!cur->is_object()) return std::nullopt;
    // This nested reader has its own ok flag, which f does not see, so it must be checked
    // separately.
    Fields c(*cur);
    c.integer("w", modes.w);
    c.integer("h", modes.h);
    c.integer("fps", modes.fps);
    if (!c.ok()) return std::nullopt;
  }
  f.integer("rot", modes.rot);
  f.boolean("mirror", modes.mirror);
  f.text("facing", modes.facing);
  if (!f.ok()) return std::nullopt;
  return modes;
}

std::optional<CameraStreamModes> CameraStreamModes::tryParse(const QString& command) {
  return parseMessage<CameraStreamModes>(command, kModes);
}

// ---- CameraControlCaps

Json CameraControlCaps::toJson() const {
  Json j = Json::object();
  j["zoomMin"] = zoomMin;
  j["zoomMax"] = zoomMax;
  j["flash"] = flash;
  j["afRegions"] = afRegions;
  j["autoFocus"] = autoFocus;
  return j;
}

std::optional<CameraControlCaps> CameraControlCaps::fromJson(const Json& json) {
  if (!json.is_object()) return std::nullopt;
  CameraControlCaps caps;
  Fields f(json);
  f.number("zoomMin", caps.zoomMin);
  f.number("zoomMax", caps.zoomMax);
  f.boolean("flash", caps.flash);
  f.boolean("afRegions", caps.afRegions);
  f.boolean("autoFocus", caps.autoFocus);
  // The comparison runs after defaults are filled in. {"zoomMax":8} gives the range 1 to 8, but
  // {"zoomMin":2} alone meets the default maximum of 1 and is refused.
  if (!f.ok() || caps.zoomMin > caps.zoomMax) return std::nullopt;
  return caps;
}

std::optional<CameraControlCaps> CameraControlCaps::tryParse(const QString& command) {
  return parseMessage<CameraControlCaps>(command, kCaps);
}

// ---- CameraControlState

Json CameraControlState::toJson() const {
  Json j = Json::object();
  j["zoom"] = zoom;
  j["panX"] = panX;
  j["panY"] = panY;
  j["flash"] = flashOn;
  // Without a rectangle the key is left out altogether rather than written as null.
  if (afRect) j["afRect"] = Json::array({(*afRect)[0], (*afRect)[1], (*afRect)[2], (*afRect)[3]});
  j["afLock"] = afLock;
  return j;
}

std::optional<CameraControlState> CameraControlState::fromJson(const Json& json) {
  if (!json.is_object()) return std::nullopt;
  CameraControlState state;
  Fields f(json);
  f.number("zoom", state.zoom);
  f.number("panX", state.panX);
  f.number("panY", state.panY);
  f.boolean("flash", state.flashOn);
  // A value that is no array or does not have four elements counts as absent. Once the shape fits,
  // an element that is not a finite number voids the whole state.
  if (const Json* rect = f.find("afRect"); rect && rect->is_array() && rect->size() == 4) {
    std::array<double, 4> values{};
    for (std::size_t i = 0; i < 4; ++i) {
      const auto v = asDouble((*rect)[i]);
      if (!v) return std::nullopt;
      values[i] = *v;
    }
    state.afRect = values;
  }
  f.boolean("afLock", state.afLock);
  if (!f.ok()) return std::nullopt;
  return state;
}

std::optional<CameraControlState> CameraControlState::tryParseState(const QString& command) {
  return parseMessage<CameraControlState>(command, kState);
}

QString CameraControlState::toCommand() const { return kCtrl + compactJson(toJson()); }

CameraControlState CameraControlState::copyWith(const Changes& changes) const {
  CameraControlState out = *this;
  if (changes.zoom) out.zoom = *changes.zoom;
  if (changes.panX) out.panX = *changes.panX;
  if (changes.panY) out.panY = *changes.panY;
  if (changes.flashOn) out.flashOn = *changes.flashOn;
  // An empty optional means "keep", so a rectangle can be replaced through this method but not
  // cleared.
  if (changes.afRect) out.afRect = changes.afRect;
  if (changes.afLock) out.afLock = *changes.afLock;
  return out;
}

namespace {

// lo <= hi is the caller's business; NaN stays NaN.
double within(double v, double lo, double hi) {
  // Both comparisons are false for NaN, which is why it reaches the last return.
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;
}

}  // namespace

CameraControlState CameraControlState::clampedTo(const CameraControlCaps& caps) const {
  CameraControlState out = *this;
  // fromJson refuses an inverted range, but caps filled in directly can hold one. Without this
  // test a minimum of 4 and a maximum of 1 would turn zoom 2 into 4. With a range of 1 to 8, zoom
  // 10 becomes 8.
  if (caps.zoomMin <= caps.zoomMax) out.zoom = within(zoom, caps.zoomMin, caps.zoomMax);
  out.panX = within(panX, -1.0, 1.0);
  out.panY = within(panY, -1.0, 1.0);
  out.flashOn = caps.flash && flashOn;
  return out;
}

// ---- MEDIA_BLOCKED

std::optional<MediaBlocked> tryParseMediaBlocked(const QString& command) {
  if (!command.startsWith(kMediaBlocked)) return std::nullopt;
  const QStringList parts = command.mid(kMediaBlocked.size()).split(QLatin1Char(':'));
  // Exactly one colon may follow the prefix, so "camera:1:x" is refused. Blanks around either part
  // are dropped, but the words must match in case.
  if (parts.size() != 2) return std::nullopt;
  const QString kind = parts[0].trimmed();
  const QString flag = parts[1].trimmed();
  if (kind != QLatin1String("camera") && kind != QLatin1String("mic")) return std::nullopt;
  if (flag != QLatin1String("0") && flag != QLatin1String("1")) return std::nullopt;
  return MediaBlocked{kind, flag == QLatin1String("1")};
}

}  // namespace app
