// Bluetooth LE advertising of the host-info record: its addresses and exact form, the start once
// the identity and the listener are there, the 10 s refresh, the stuck-radio notices, and what
// switching Wi-Fi Direct off and on does to it.
#include "app/controller/wfd/ble_host_info.h"
#include "tests/controller_p2p/p2p_fixture.h"

#include <nlohmann/json.hpp>

using namespace app;
using namespace p2p_ctl;
using engine::EncodableMap;
using engine::EncodableValue;
using Iface = discovery_test::TableInterfaces;

namespace {

// Puts several addresses on one interface that is up, which the duplicate and sorting cases need.
NetInterface withAddresses(const QString& name, const QStringList& addresses) {
  NetInterface i;
  i.name = name;
  i.up = true;
  for (const QString& a : addresses) i.ipv4 << NetAddressEntry{a, 24, {}};
  return i;
}

// A missing call or member gives an empty string, so a comparison fails normally instead of
// dereferencing null.
std::string hostInfoOf(const engine::MethodCall* call) {
  if (!call) return {};
  return engine::GetString(call->ArgumentMap(), "hostInfo").value_or("");
}

EncodableValue status(int bounces, bool denied) {
  return EncodableMap{{EncodableValue("radioBounces"), EncodableValue(int32_t{bounces})},
                      {EncodableValue("radioDenied"), EncodableValue(denied)}};
}

// Filtering, removal of duplicates, sorting and the cut to six are checked on the plain function,
// without a controller.
TEST(WfdBleHostInfo, AddressesArePrivateIpv4OutsideThePcsOwnGroupSortedAndAtMostSix) {
  struct Case {
    const char* what;
    QList<NetInterface> interfaces;
    QStringList expected;
  };
  const Case cases[] = {
      {"the PC's group and public or odd addresses are left out",
       {withAddresses("wlan0", {"192.168.137.1", "172.31.0.5", "172.32.0.5", "172.15.9.9", "8.8.8.8", "127.0.0.1",
                                "169.254.3.3", "100.64.0.1"}),
        withAddresses("eth0", {"10.1.2.3", "192.168.1.4", "192.168.1.4"})},
       {"10.1.2.3", "172.31.0.5", "192.168.1.4"}},
      {"eight private addresses give the six lowest as text",
       {withAddresses("a", {"192.168.9.1", "192.168.10.1", "10.0.0.9", "10.0.0.10", "172.16.0.1", "172.20.0.1"}),
        withAddresses("b", {"192.168.1.1", "10.200.0.1"})},
       {"10.0.0.10", "10.0.0.9", "10.200.0.1", "172.16.0.1", "172.20.0.1", "192.168.1.1"}},
      {"none", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(bleLanIpsOf(c.interfaces), c.expected) << c.what;
}

// The text around the name is compared exactly. The name itself, with its quotes, newline, control
// character and direction override, only has to survive parsing, so the test does not fix how it
// is escaped.
TEST(WfdBleHostInfo, RecordHasItsMembersInOrderAndKeepsAnyName) {
  const QByteArray key(32, '\x07');
  const QString name = QStringLiteral("Máy \"Lan\"\n\x01\u202e");
  const QString text = bleHostInfoJson("ab12", name, key, 5000, {"192.168.1.4", "10.0.0.2"});
  EXPECT_TRUE(text.startsWith(R"({"id":"ab12","name":)"));
  EXPECT_TRUE(text.endsWith(QStringLiteral(R"(,"pk":")") + QString::fromLatin1(key.toBase64()) +
                            R"(","port":5000,"ips":["192.168.1.4","10.0.0.2"]})"));
  // ordered_json keeps the members in document order. The default json type sorts its keys, which
  // would hide a wrong order.
  const auto parsed = nlohmann::ordered_json::parse(text.toStdString());
  EXPECT_EQ(QString::fromStdString(parsed["name"].get<std::string>()), name);
  std::vector<std::string> keys;
  for (const auto& [k, v] : parsed.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "pk", "port", "ips"}));
  // An empty address list still writes its member, as "ips":[].
  EXPECT_EQ(bleHostInfoJson("x", "y", key, 1, {}).toStdString(),
            R"({"id":"x","name":"y","pk":")" + key.toBase64().toStdString() + R"(","port":1,"ips":[]})");
}

class WfdBleTest : public P2pFixture {};

// Follows one record through the start and five refreshes: unchanged, changed, unchanged, refused,
// and sent again.
TEST_F(WfdBleTest, AdvertisesTheRecordOnceTheIdentityAndTheListenerAreUpAndRefreshesItEvery10s) {
  // The second address is private too but belongs to the PC's own group, so the expected record
  // lists only the first.
  interfaces.table = {Iface::iface("wlan0", "192.168.1.10"), Iface::iface("p2p0", "192.168.137.1")};
  start();
  ASSERT_EQ(bleNative->count("start_advertise"), 1);
  // Built after start(), because the port in use is read from the running program.
  const std::string expected = R"({"id":")" + identity->id().toStdString() + R"(","name":"pc-test","pk":")" +
                               identity->publicKey().toBase64().toStdString() + R"(","port":)" +
                               std::to_string(activeControlPort()) + R"(,"ips":["192.168.1.10"]})";
  EXPECT_EQ(hostInfoOf(bleNative->last("start_advertise")), expected);
  EXPECT_EQ(upkeep().bleHostInfo().toStdString(), expected);
  EXPECT_TRUE(upkeep().bleRefreshRunning());

  // Nothing changed: nothing is sent.
  step(WifiDirectUpkeep::kBleRefreshMs);
  EXPECT_EQ(bleNative->count("set_host_info"), 0);
  // A new address reaches the tablet once.
  interfaces.table << Iface::iface("eth1", "10.0.0.5");
  step(WifiDirectUpkeep::kBleRefreshMs);
  ASSERT_EQ(bleNative->count("set_host_info"), 1);
  // The address added last comes first, since the list is sorted as text.
  EXPECT_NE(hostInfoOf(bleNative->last("set_host_info")).find(R"("ips":["10.0.0.5","192.168.1.10"])"),
            std::string::npos);
  EXPECT_EQ(loggedCount("Bluetooth: cập nhật địa chỉ IP của máy tính cho tablet"), 1);
  step(WifiDirectUpkeep::kBleRefreshMs);
  EXPECT_EQ(bleNative->count("set_host_info"), 1);

  // An update the service refused is sent again on the next refresh.
  interfaces.table.removeLast();
  // With eth1 gone the record equals the first one again, so expected can be reused. The two
  // scripted replies bring the count from 1 to 3 calls, and both attempts together add a single
  // log line.
  bleNative->script("set_host_info", {MethodReply::Error("fail", "busy"), MethodReply::Success()});
  step(WifiDirectUpkeep::kBleRefreshMs);
  step(WifiDirectUpkeep::kBleRefreshMs);
  EXPECT_EQ(bleNative->count("set_host_info"), 3);
  EXPECT_EQ(hostInfoOf(bleNative->last("set_host_info")), expected);
  EXPECT_EQ(loggedCount("Bluetooth: cập nhật địa chỉ IP của máy tính cho tablet"), 2);
}

// The status gives a running bounce count, so a notice depends on the count having changed since
// the last refresh, not on its being above zero.
TEST_F(WfdBleTest, StuckRadioNoticesShowOncePerNewBounceAndTheDeniedNoticeOnce) {
  start();
  const QString bounce = QStringLiteral("Bluetooth của máy tính bị kẹt — QEL vừa tự khởi động lại Bluetooth.");
  const QString denied = QStringLiteral("Bluetooth của máy tính bị kẹt và Windows không cho QEL tự khởi động lại");
  bleNative->reply("status", MethodReply::Success(status(1, false)));
  step(WifiDirectUpkeep::kBleRefreshMs);
  EXPECT_EQ(noticesWith(bounce), 1);
  ASSERT_NE(lastNotice(), nullptr);
  EXPECT_EQ(lastNotice()->durMs, 20'000);
  EXPECT_TRUE(lastNotice()->important);
  step(WifiDirectUpkeep::kBleRefreshMs);
  EXPECT_EQ(noticesWith(bounce), 1);

  // Bounce count and denial change in the same reply. Only the denied notice appears, yet the
  // count of 2 is taken over, so the next refresh does not show a late bounce notice.
  bleNative->reply("status", MethodReply::Success(status(2, true)));
  step(WifiDirectUpkeep::kBleRefreshMs);
  EXPECT_EQ(noticesWith(denied), 1);
  EXPECT_EQ(lastNotice()->durMs, 30'000);
  EXPECT_EQ(noticesWith(bounce), 1) << "the denied notice takes the bounce's place";
  step(WifiDirectUpkeep::kBleRefreshMs);
  EXPECT_EQ(noticesWith(denied), 1);
  EXPECT_EQ(upkeep().bleRadioBounces(), 2);

  // The denied notice has had its one showing, so a further bounce brings the bounce notice back
  // even though the radio is still denied.
  bleNative->reply("status", MethodReply::Success(status(3, true)));
  step(WifiDirectUpkeep::kBleRefreshMs);
  EXPECT_EQ(noticesWith(bounce), 2);
  // A failing status read changes nothing.
  bleNative->reply("status", MethodReply::Error("err", "gone"));
  step(WifiDirectUpkeep::kBleRefreshMs);
  EXPECT_EQ(noticesWith(bounce), 2);
}

// Switching off keeps the last record, but switching on must not reuse it.
TEST_F(WfdBleTest, OffStopsTheAdvertisementAndItsUpkeepAndOnAdvertisesAFreshRecord) {
  start();
  controller->setWifiDirectEnabled(false);
  // The stop is expected only after this wait, not straight after the switch.
  step(RouteUpkeep::kMoveWaitMs);
  EXPECT_EQ(bleNative->count("stop_advertise"), 1);
  const QString last = upkeep().bleHostInfo();
  EXPECT_FALSE(last.isEmpty()) << "the last record is kept";

  // While off the refresh timer runs but does nothing.
  bleNative->reply("status", MethodReply::Success(status(5, true)));
  // Together with the status above, this gives the refresh two reasons to act, a new bounce count
  // and a changed record. Neither may have an effect while off.
  interfaces.table << Iface::iface("eth1", "10.0.0.5");
  step(WifiDirectUpkeep::kBleRefreshMs);
  EXPECT_EQ(bleNative->count("set_host_info"), 0);
  EXPECT_TRUE(notices.empty());

  controller->setWifiDirectEnabled(true);
  settle();
  ASSERT_EQ(bleNative->count("start_advertise"), 2);
  // The address appeared while advertising was off, so finding it here proves that the record was
  // built anew.
  EXPECT_NE(hostInfoOf(bleNative->last("start_advertise")).find("10.0.0.5"), std::string::npos);
}

// A failed start leaves the refresh timer stopped, so nothing tries again by itself: 30 s later
// there is still one start and no notice.
TEST_F(WfdBleTest, FailedStartGivesUpSilentlyUntilTheNextSwitchOn) {
  bleNative->reply("start_advertise", MethodReply::Error("ble_off", "radio off"));
  start();
  EXPECT_EQ(bleNative->count("start_advertise"), 1);
  EXPECT_FALSE(upkeep().bleRefreshRunning());
  step(3 * WifiDirectUpkeep::kBleRefreshMs);
  EXPECT_EQ(bleNative->count("start_advertise"), 1);
  EXPECT_EQ(bleNative->count("set_host_info"), 0);
  EXPECT_TRUE(notices.empty());

  // The plugin would accept a start from here on, but it takes the switch off and on to cause one.
  bleNative->reply("start_advertise", MethodReply::Success());
  controller->setWifiDirectEnabled(false);
  step(RouteUpkeep::kMoveWaitMs);
  controller->setWifiDirectEnabled(true);
  settle();
  EXPECT_EQ(bleNative->count("start_advertise"), 2);
  EXPECT_TRUE(upkeep().bleRefreshRunning());
}

TEST_F(WfdBleTest, NoAdvertisingWhileWifiDirectIsOffAtStart) {
  ASSERT_TRUE(prefs->setBool("transport_p2p", false));
  // Initialises the identity by hand, so a missing identity cannot be the reason why nothing is
  // advertised.
  run(identity->init());
  start();
  EXPECT_EQ(bleNative->count("start_advertise"), 0);
  // No record was even built, unlike after switching off, where the last one is kept.
  EXPECT_TRUE(upkeep().bleHostInfo().isEmpty());
}

}  // namespace
