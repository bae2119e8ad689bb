#pragma once
// Commands about the device itself: the routes it may use to reach the host and
// its screen's backlight.
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

namespace app {

// "ROUTES_ALLOW:" + those of usb, wifiDirect, wifiLan named (hotspot counts as
// wifiLan), in that order, joined by ",".
QString routesAllowCommand(const QStringList& routeNames);
// The known route names listed after "ROUTES_ALLOW:" ("hotspot" read as "wifiLan");
// none without the prefix or when no known name is listed.
std::optional<QSet<QString>> tryParseRoutesAllow(const QString& command);

// "TABLET_BRIGHTNESS:" + percent 0..100, or -1 to hand the backlight back to the device.
QString tabletBrightnessCommand(int value);
// The integer after "TABLET_BRIGHT_STATE:": optional sign, then decimal digits or
// "0x" and hexadecimal digits; none for anything else or a value beyond 64 bits.
std::optional<qint64> tryParseTabletBrightnessState(const QString& command);

}  // namespace app
