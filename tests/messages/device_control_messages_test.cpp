/*
 * Checks the lines that tell a device which routes it may use, and those that set and report its
 * screen brightness. Commands built by the host go to DeviceMessagesPeer to see that the device
 * understands them, and lines from the peer or written by hand go through the host's readers. The
 * readers either give a value or nothing, and the long tables mark where that border runs. No
 * state passes from one test to another.
 */
#include "app/link/messages/device_control_messages.h"
#include "tests/emulator/device_messages_peer.h"

#include <gtest/gtest.h>

#include <limits>

using namespace app;
using device_emulator::DeviceMessagesPeer;

namespace {

using Routes = QSet<QString>;

TEST(RoutesAllow, CommandListsKnownRoutesInFixedOrder) {
  // The order of the output is fixed as usb, wifiDirect, wifiLan, whatever order the names come
  // in. "hotspot" is another name for wifiLan, so giving both writes it once, and an unknown name
  // such as "bluetooth" is dropped.
  EXPECT_EQ(routesAllowCommand({"wifiLan", "usb", "hotspot"}), "ROUTES_ALLOW:usb,wifiLan");
  EXPECT_EQ(routesAllowCommand({"wifiLan", "wifiDirect", "usb"}), "ROUTES_ALLOW:usb,wifiDirect,wifiLan");
  EXPECT_EQ(routesAllowCommand({"hotspot"}), "ROUTES_ALLOW:wifiLan");
  EXPECT_EQ(routesAllowCommand({"bluetooth", "wifiDirect"}), "ROUTES_ALLOW:wifiDirect");
  DeviceMessagesPeer device(nullptr);
  device.fromHost(routesAllowCommand({"wifiDirect", "usb"}));
  EXPECT_EQ(device.allowedRoutes(), (QStringList{"usb", "wifiDirect"}));
}

TEST(RoutesAllow, Reading) {
  EXPECT_EQ(tryParseRoutesAllow("ROUTES_ALLOW:wifiDirect, hotspot"), (Routes{"wifiDirect", "wifiLan"}));
  // Blanks, empty parts, unknown names and repeats are passed over as long as one known route is
  // left.
  EXPECT_EQ(tryParseRoutesAllow("ROUTES_ALLOW: usb ,,lan,usb"), (Routes{"usb"}));
  EXPECT_EQ(tryParseRoutesAllow(DeviceMessagesPeer::routesAllowLine({"usb", "wifiLan", "wifiDirect"})),
            (Routes{"usb", "wifiLan", "wifiDirect"}));
  // Without any known route the line gives nothing, and not an empty set, so a caller can't take
  // it for a ban on every route. Names are case-sensitive and split only at commas, which makes
  // "usb;wifiLan" one unknown name.
  for (const QString& bad : {QString("ROUTES_ALLOW:lan"), QString("ROUTES_ALLOW:"), QString("ROUTES_ALLOW:,,"),
                             QString("ROUTES_ALLOW:USB"), QString("routes_allow:usb"), QString("usb"),
                             QString("ROUTES_ALLOW:usb;wifiLan"), QString::fromUtf8("ROUTES_ALLOW:usb\xff"),
                             QString("ROUTES_ALLOW:") + QChar(0xD800), QString("ROUTES_ALLOW:") + QString(200000, ',')}) {
    EXPECT_FALSE(tryParseRoutesAllow(bad)) << bad.left(40).toStdString();
  }
}

TEST(Brightness, Command) {
  // The number is written as it is given, including the negative -1.
  EXPECT_EQ(tabletBrightnessCommand(-1), "TABLET_BRIGHTNESS:-1");
  EXPECT_EQ(tabletBrightnessCommand(55), "TABLET_BRIGHTNESS:55");
  DeviceMessagesPeer device(nullptr);
  device.fromHost(tabletBrightnessCommand(0));
  EXPECT_EQ(device.brightness(), 0);
}

TEST(Brightness, StateReading) {
  constexpr auto kMin = std::numeric_limits<qint64>::min();
  constexpr auto kMax = std::numeric_limits<qint64>::max();
  // Accepted are an optional sign and then decimal digits, or a lowercase 0x with hex digits, so
  // 0x1F gives 31. A number that does not fit 64 bits is refused and never wrapped or capped. The
  // sign has to count in that check: 0x8000000000000000 is one too many as a positive number, but
  // with a minus it is exactly the smallest qint64.
  const std::vector<std::pair<QString, std::optional<qint64>>> cases = {
      {"TABLET_BRIGHT_STATE: 42 ", 42},
      {DeviceMessagesPeer::brightStateLine(77), 77},
      {"TABLET_BRIGHT_STATE:+7", 7},
      {"TABLET_BRIGHT_STATE:-1", -1},
      {"TABLET_BRIGHT_STATE:007", 7},
      {"TABLET_BRIGHT_STATE:0x1F", 31},
      {"TABLET_BRIGHT_STATE:-0x10", -16},
      {"TABLET_BRIGHT_STATE:250", 250},  // returned as is; the caller clamps
      {"TABLET_BRIGHT_STATE:9223372036854775807", kMax},
      {"TABLET_BRIGHT_STATE:-9223372036854775808", kMin},
      {"TABLET_BRIGHT_STATE:0x7fffffffffffffff", kMax},
      {"TABLET_BRIGHT_STATE:-0x8000000000000000", kMin},
      // refused
      {"TABLET_BRIGHT_STATE:4.5", std::nullopt},
      {"TABLET_BRIGHT_STATE:", std::nullopt},
      {"TABLET_BRIGHT_STATE:   ", std::nullopt},
      {"TABLET_BRIGHT_STATE:-", std::nullopt},
      {"TABLET_BRIGHT_STATE:0x", std::nullopt},
      {"TABLET_BRIGHT_STATE:-0x", std::nullopt},
      {"TABLET_BRIGHT_STATE:0X1F", std::nullopt},
      {"TABLET_BRIGHT_STATE:0xg", std::nullopt},
      {"TABLET_BRIGHT_STATE:1 2", std::nullopt},
      {"TABLET_BRIGHT_STATE:--1", std::nullopt},
      {"TABLET_BRIGHT_STATE:1e2", std::nullopt},
      {"TABLET_BRIGHT_STATE:42%", std::nullopt},
      {"TABLET_BRIGHT_STATE:9223372036854775808", std::nullopt},
      {"TABLET_BRIGHT_STATE:-9223372036854775809", std::nullopt},
      {"TABLET_BRIGHT_STATE:0x8000000000000000", std::nullopt},
      {"TABLET_BRIGHT_STATE:0xFFFFFFFFFFFFFFFFF", std::nullopt},
      {"TABLET_BRIGHT_STATE:" + QString(100000, '9'), std::nullopt},
      {QString::fromUtf8("TABLET_BRIGHT_STATE:\xd9\xa4\xd9\xa2"), std::nullopt},  // Arabic-Indic digits
      {QString::fromUtf8("TABLET_BRIGHT_STATE:4\xff"), std::nullopt},
      {"TABLET_BRIGHTNESS:42", std::nullopt},
      {"tablet_bright_state:42", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    // Comparing the optionals themselves covers both kinds of row, with nullopt equal only to a
    // refusal.
    EXPECT_EQ(tryParseTabletBrightnessState(text), expected) << text.left(60).toStdString();
  }
}

}  // namespace
