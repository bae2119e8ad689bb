/*
 * Builds and reads the commands for allowed routes and tablet brightness. Both route functions map
 * names through canonicalRoute and keep only those in routeOrder, so sender and receiver agree on
 * the same names. The brightness reader does its own 64-bit parsing with range checks, and
 * unreadable input gives none.
 */
#include "app/link/messages/device_control_messages.h"

#include <array>
#include <limits>

namespace app {

namespace {

const QString kRoutesAllow = QStringLiteral("ROUTES_ALLOW:");
const QString kBrightness = QStringLiteral("TABLET_BRIGHTNESS:");
const QString kBrightState = QStringLiteral("TABLET_BRIGHT_STATE:");

const std::array<QString, 3>& routeOrder() {
  static const std::array<QString, 3> order{QStringLiteral("usb"), QStringLiteral("wifiDirect"),
                                            QStringLiteral("wifiLan")};
  return order;
}

// "hotspot" is another name for "wifiLan", so the two count as one route.
QString canonicalRoute(const QString& name) {
  return name == QLatin1String("hotspot") ? QStringLiteral("wifiLan") : name;
}

int digitValue(char16_t c, int base) {
  int v = -1;
  if (c >= u'0' && c <= u'9') v = c - u'0';
  else if (base == 16 && c >= u'a' && c <= u'f') v = c - u'a' + 10;
  else if (base == 16 && c >= u'A' && c <= u'F') v = c - u'A' + 10;
  return v;
}

}  // namespace

// The set removes duplicates and the fixed order decides the output: "wifiLan", "hotspot", "usb"
// gives "ROUTES_ALLOW:usb,wifiLan". Unknown names are dropped. With nothing left only the prefix
// is sent, which tryParseRoutesAllow reads as none.
QString routesAllowCommand(const QStringList& routeNames) {
  QSet<QString> names;
  for (const QString& n : routeNames) names.insert(canonicalRoute(n));
  QStringList listed;
  for (const QString& route : routeOrder()) {
    if (names.contains(route)) listed.append(route);
  }
  return kRoutesAllow + listed.join(QLatin1Char(','));
}

std::optional<QSet<QString>> tryParseRoutesAllow(const QString& command) {
  if (!command.startsWith(kRoutesAllow)) return std::nullopt;
  QSet<QString> result;
  const QStringList parts = command.mid(kRoutesAllow.size()).split(QLatin1Char(','));
  for (const QString& part : parts) {
    const QString name = canonicalRoute(part.trimmed());
    for (const QString& route : routeOrder()) {
      if (name == route) result.insert(name);
    }
  }
  if (result.isEmpty()) return std::nullopt;
  return result;
}

QString tabletBrightnessCommand(int value) { return kBrightness + QString::number(value); }

std::optional<qint64> tryParseTabletBrightnessState(const QString& command) {
  if (!command.startsWith(kBrightState)) return std::nullopt;
  const QString text = command.mid(kBrightState.size()).trimmed();
  qsizetype i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == QLatin1Char('+') || text[i] == QLatin1Char('-'))) {
    negative = text[i] == QLatin1Char('-');
    ++i;
  }
  int base = 10;
  // The sign comes before the base mark, so "-0x10" is -16. Only a lower-case x is accepted.
  if (i + 1 < text.size() && text[i] == QLatin1Char('0') && text[i + 1] == QLatin1Char('x')) {
    base = 16;
    i += 2;
  }
  // Catches empty text, a lone sign and a bare "0x".
  if (i == text.size()) return std::nullopt;
  // Magnitude up to 2^63, the most a negative 64-bit value needs.
  constexpr quint64 kLimit = quint64(std::numeric_limits<qint64>::max()) + 1;
  quint64 magnitude = 0;
  for (; i < text.size(); ++i) {
    const int d = digitValue(text[i].unicode(), base);
    if (d < 0) return std::nullopt;
    // Tested before multiplying, so the product cannot wrap. At 922337203685477580 in base 10, a
    // next digit of 8 reaches exactly 2^63 and passes, while 9 is refused.
    if (magnitude > (kLimit - quint64(d)) / quint64(base)) return std::nullopt;
    magnitude = magnitude * quint64(base) + quint64(d);
  }
  if (!negative && magnitude == kLimit) return std::nullopt;
  // 2^63 does not fit a qint64, so it cannot be converted first and negated afterwards.
  if (negative) return magnitude == kLimit ? std::numeric_limits<qint64>::min() : -qint64(magnitude);
  return qint64(magnitude);
}

}  // namespace app
