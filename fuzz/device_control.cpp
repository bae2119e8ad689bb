// Device-control commands: the routes a device allows and its backlight state.
#include "app/link/messages/device_control_messages.h"
#include "fuzz/fuzz_support.h"

#include <limits>

namespace {

// The value of [+-]? (digits | "0x" hexdigits), or none beyond 64 bits.
std::optional<qint64> referenceInteger(const QString& s) {
  // i moves past the sign, then past the prefix, so what is left from i onward must be digits of
  // the chosen base.
  qsizetype i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == QLatin1Char('+') || s[i] == QLatin1Char('-'))) negative = s[i++] == QLatin1Char('-');
  int base = 10;
  // A bare "0x" stays in base ten and is refused at the 'x'. A sign comes before the prefix, so
  // "-0x10" gives -16.
  if (s.mid(i, 2) == QLatin1String("0x") && i + 2 < s.size()) {
    base = 16;
    i += 2;
  }
  if (i == s.size()) return std::nullopt;
  __int128 v = 0;
  for (; i < s.size(); ++i) {
    const char16_t c = s[i].unicode();
    int d = -1;
    if (c >= u'0' && c <= u'9') d = c - u'0';
    if (base == 16 && c >= u'a' && c <= u'f') d = c - u'a' + 10;
    if (base == 16 && c >= u'A' && c <= u'F') d = c - u'A' + 10;
    if (d < 0) return std::nullopt;
    v = v * base + d;
    // Testing after each digit keeps v at or below 2^64 before the next multiplication, so the
    // 128-bit value cannot overflow however long the text is.
    if (v > (__int128(1) << 64)) return std::nullopt;
  }
  if (negative) v = -v;
  // The range is tested after the sign is applied, so -9223372036854775808 is accepted while the
  // same digits without a minus are not.
  if (v < std::numeric_limits<qint64>::min() || v > std::numeric_limits<qint64>::max()) return std::nullopt;
  return qint64(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QString line = fuzz::text(data, size);
  static const QSet<QString> known{QStringLiteral("usb"), QStringLiteral("wifiDirect"), QStringLiteral("wifiLan")};

  if (const auto routes = app::tryParseRoutesAllow(line)) {
    FUZZ_CHECK(line.startsWith(QLatin1String("ROUTES_ALLOW:")));
    FUZZ_CHECK(!routes->isEmpty() && known.contains(*routes));
    FUZZ_CHECK(app::tryParseRoutesAllow(app::routesAllowCommand(routes->values())) == routes);
  }
  // A command built from any names lists the known ones once, in their order.
  const QStringList names = line.split(QLatin1Char(' '));
  const QString built = app::routesAllowCommand(names);
  FUZZ_CHECK(built.startsWith(QLatin1String("ROUTES_ALLOW:")));
  const auto parsedBuilt = app::tryParseRoutesAllow(built);
  QSet<QString> expected;
  for (const QString& n : names) {
    // "hotspot" counts as "wifiLan", so "hotspot wifiLan" expects a single entry.
    const QString c = n == QLatin1String("hotspot") ? QStringLiteral("wifiLan") : n;
    if (known.contains(c)) expected.insert(c);
  }
  // With no known name in the line, the built command must parse to nothing or to an empty set;
  // value_or treats both alike.
  FUZZ_CHECK(parsedBuilt.value_or(QSet<QString>{}) == expected);

  const auto bright = app::tryParseTabletBrightnessState(line);
  const QString prefix = QStringLiteral("TABLET_BRIGHT_STATE:");
  if (line.startsWith(prefix)) {
    FUZZ_CHECK(bright == referenceInteger(line.mid(prefix.size()).trimmed()));
  } else {
    FUZZ_CHECK(!bright);
  }
  if (size >= 8) {
    qint64 v = 0;
    memcpy(&v, data, 8);
    FUZZ_CHECK(app::tryParseTabletBrightnessState(prefix + QString::number(v)) == v);
    // Negative values are left out because their minus sign would have to stand before the "0x".
    if (v >= 0) FUZZ_CHECK(app::tryParseTabletBrightnessState(prefix + "0x" + QString::number(v, 16)) == v);
  }
  return 0;
}
