// The Wi-Fi Direct switch and role: sessions asked to move and closed, the running upgrade
// refused, the PC-run group, the client link and the advertisement stopped in order; giving the
// radio to one device; a device's leave and its upgrade lines.
#include "app/link/wfd/p2p_upgrade_messages.h"
#include "tests/controller_p2p/p2p_fixture.h"

#include <QCryptographicHash>

#include <sodium.h>

using namespace app;
using namespace p2p_ctl;

namespace {

// The id is derived from the public key, so the two must be made together and cannot be picked
// freely.
struct DeviceKey {
  QString id;
  QByteArray pk;
};

DeviceKey newDeviceKey() {
  // sodium_init() returns 1 when the library is already set up, so only a negative value is a
  // failure; the key then comes back empty.
  if (sodium_init() < 0) return {};
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  // The length is passed because the key is raw bytes and may contain zeros. The secret key is not
  // kept, as no test signs anything.
  const QByteArray key(reinterpret_cast<const char*>(pk), sizeof pk);
  // SHA-256 in hex gives an id of 64 lowercase characters.
  return {QString::fromLatin1(QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex()), key};
}

QString hello(const DeviceKey& k) {
  nlohmann::ordered_json map;
  map["id"] = k.id.toStdString();
  map["pk"] = k.pk.toBase64().toStdString();
  map["wdName"] = "Tab-WD";
  // A braced list of two plain strings becomes a JSON array here, not a key and value.
  map["caps"] = {"ago", "wgo"};
  return p2pEncode(QString::fromLatin1(kP2pHello), map);
}

class WfdSwitchTest : public P2pFixture {
 protected:
  // A paired device on Wi-Fi whose upgrade to Wi-Fi Direct is running.
  DeviceKey upgrading() {
    // The trust store gets the same id and key that the hello carries, and it gets them before the
    // hello is sent.
    const DeviceKey k = newDeviceKey();
    run([](WdTrustStore* t, DeviceKey key) -> QCoro::Task<void> {
      co_await t->remember(key.id, key.pk, QStringLiteral("Tab up"));
    }(trust.get(), k));
    addSession(k.id, "192.168.1.30", "Tab up");
    ctx().dispatcher->onCommand(k.id, hello(k));
    // EXPECT rather than ASSERT, since a fatal assertion can only be used in a function that
    // returns void.
    EXPECT_TRUE(testing_support::runUntil([&] { return ctx().p2p->current() == k.id; }));
    return k;
  }
};

TEST_F(WfdSwitchTest, UpgradeHostIsBuiltWithTheControllersServices) {
  // Without init: the upgrade host exists as soon as the controller is constructed, with no
  // upgrade running.
  make();
  ASSERT_NE(ctx().p2p, nullptr);
  EXPECT_FALSE(ctx().p2p->current().has_value());
}

TEST_F(WfdSwitchTest, OffMovesWifiDirectSessionsRefusesTheUpgradeAndStopsGroupClientAndAdvertisement) {
  start();
  ASSERT_EQ(bleNative->count("start_advertise"), 1);
  // A remembered peer gives the switch a group to leave. Without one, as the leave test below
  // shows, disconnect_peer is not called.
  wd->rememberPeer(QStringLiteral("peer-1"));
  auto onWd = addSession("dev-wd", "192.168.49.5");
  auto onLan = addSession("dev-lan", "192.168.1.20");
  const DeviceKey up = upgrading();
  ASSERT_TRUE(ctx().sessions->pcRunsGroup());

  // Switching off has two stages. The setting is saved, the sessions are told to move and the
  // upgrade is refused at once; closing links and stopping the group wait for kMoveWaitMs.
  controller->setWifiDirectEnabled(false);
  settle();
  EXPECT_FALSE(controller->wifiDirectEnabled());
  EXPECT_FALSE(ctx().sessions->pcRunsGroup());
  EXPECT_EQ(prefs->getBool("transport_p2p"), false);
  EXPECT_TRUE(logged("Wi-Fi Direct: tắt"));
  EXPECT_TRUE(sent["dev-wd"].contains("CMD:P2P_TAKEN"));
  EXPECT_TRUE(sent[up.id].contains("CMD:P2P_NO:off")) << sent[up.id].join('|').toStdString();
  EXPECT_FALSE(ctx().p2p->current().has_value());
  EXPECT_FALSE(sent["dev-lan"].contains("CMD:P2P_TAKEN"));
  EXPECT_EQ(wdCalls("wgo_stop"), 0) << "the group stops once the sessions had their time to move";

  step(RouteUpkeep::kMoveWaitMs);
  EXPECT_EQ(onWd->closes, 1);
  EXPECT_EQ(onLan->closes, 0);
  // Guards the comparison below: if wgo_stop were missing, its -1 would let any disconnect_peer
  // call pass as later.
  ASSERT_GE(wdCallAt("wgo_stop"), 0);
  EXPECT_GT(wdCallAt("disconnect_peer"), wdCallAt("wgo_stop"));
  EXPECT_TRUE(nativeLines.contains("[p2p] ngat WD chu y: Wi-Fi Direct tắt trong Cài đặt"));
  EXPECT_FALSE(wd->lastPeer().has_value());
  EXPECT_EQ(bleNative->count("stop_advertise"), 1);
  EXPECT_TRUE(upkeep().wdIntentAt().has_value());

  // On again: only the Wi-Fi LAN sessions hear that Wi-Fi Direct is back; advertising restarts.
  sent.clear();
  // The address is added while Wi-Fi Direct is off, so it can appear in the host info only if that
  // is built anew when the switch goes on.
  interfaces.table << discovery_test::TableInterfaces::iface("wlan0", "10.0.0.7");
  controller->setWifiDirectEnabled(true);
  settle();
  EXPECT_TRUE(logged("Wi-Fi Direct: bật"));
  EXPECT_EQ(sent["dev-lan"], QStringList{"CMD:P2P_AVAILABLE"});
  EXPECT_TRUE(sent[up.id].contains("CMD:P2P_AVAILABLE"));
  EXPECT_FALSE(sent["dev-wd"].contains("CMD:P2P_AVAILABLE"));
  ASSERT_EQ(bleNative->count("start_advertise"), 2);
  EXPECT_TRUE(upkeep().bleHostInfo().contains("\"10.0.0.7\"")) << "a fresh record";

  // The same value again changes nothing.
  const int logs = static_cast<int>(controller->logs().size());
  controller->setWifiDirectEnabled(true);
  settle();
  // A switch that took effect would have added its own log line, so an unchanged size shows the
  // call was ignored.
  EXPECT_EQ(controller->logs().size(), logs);
}

TEST_F(WfdSwitchTest, RoleChangeStopsWhatTheOldOwnerRanAndIgnoresOtherTexts) {
  start();
  auto onWd = addSession("dev-wd", "192.168.49.5");
  // "wgo" is already the role, and the rest are not role names; "AGO" shows that case matters.
  // None of them may write the preference or disturb a session.
  for (const QString& same : {QStringLiteral("wgo"), QStringLiteral("pc"), QString(), QStringLiteral("AGO")}) {
    controller->setWifiDirectRole(same);
  }
  settle();
  EXPECT_EQ(controller->wifiDirectRole(), "wgo");
  EXPECT_FALSE(prefs->contains("transport_p2p_role"));
  EXPECT_TRUE(sent["dev-wd"].isEmpty());

  // The PC owned the group: it stops the group.
  wd->rememberPeer(QStringLiteral("peer-9"));
  const DeviceKey up = upgrading();
  controller->setWifiDirectRole("ago");
  settle();
  EXPECT_EQ(controller->wifiDirectRole(), "ago");
  EXPECT_EQ(prefs->getString("transport_p2p_role"), QString("ago"));
  EXPECT_FALSE(ctx().sessions->pcRunsGroup());
  EXPECT_TRUE(logged("Vai Wi-Fi Direct: máy Android làm chủ nhóm"));
  EXPECT_TRUE(sent[up.id].contains("CMD:P2P_NO:off"));
  EXPECT_TRUE(sent["dev-wd"].contains("CMD:P2P_TAKEN"));
  step(RouteUpkeep::kMoveWaitMs);
  EXPECT_EQ(onWd->closes, 1);
  EXPECT_EQ(wdCalls("wgo_stop"), 1);
  // A peer is remembered, yet it is not disconnected: while the PC owned the group there was only
  // the group to stop.
  EXPECT_EQ(wdCalls("disconnect_peer"), 0);

  // The device owned it: the PC leaves the device's group.
  controller->setWifiDirectRole("wgo");
  step(RouteUpkeep::kMoveWaitMs);
  EXPECT_TRUE(logged("Vai Wi-Fi Direct: PC làm chủ nhóm"));
  EXPECT_TRUE(ctx().sessions->pcRunsGroup());
  // The counts are totals for the test. wgo_stop stays at 1 and disconnect_peer goes from 0 to 1,
  // so this change undoes only the device-owned side.
  EXPECT_EQ(wdCalls("wgo_stop"), 1);
  EXPECT_EQ(wdCalls("disconnect_peer"), 1);
  EXPECT_TRUE(nativeLines.contains("[p2p] ngat WD chu y: đổi vai Wi-Fi Direct"));
}

TEST_F(WfdSwitchTest, GivingTheRadioToOneDeviceSendsTheOthersBack) {
  start();
  // The addresses set the roles: a and b are on Wi-Fi Direct networks and c is on the LAN. So only
  // b has to move when a gets the radio.
  addSession("a", "192.168.49.5", "Tab A");
  addSession("b", "192.168.137.20", "Tab B");
  addSession("c", "192.168.1.7", "Tab C");
  EXPECT_TRUE(controller->releaseWifiDirect("a"));
  EXPECT_EQ(sent["b"], QStringList{"CMD:P2P_TAKEN"});
  EXPECT_TRUE(sent["a"].isEmpty());
  EXPECT_TRUE(sent["c"].isEmpty());
  EXPECT_TRUE(logged("Nhường Wi-Fi Direct: Tab B chuyển về WiFi"));
  EXPECT_TRUE(nativeLines.contains("[p2p] nhuong P2P: gui P2P_TAKEN cho Tab B"));
  ctx().sessions->unregister("a");
  ctx().sessions->unregister("b");
  // With neither a nor b registered any more the call reports false.
  EXPECT_FALSE(controller->releaseWifiDirect("a"));
}

TEST_F(WfdSwitchTest, LeaveAtTheUsersRequestDropsTheGroupClientOrLeavesTheDevicesGroup) {
  start();
  addSession("b", "192.168.137.20", "Tab B");
  addSession("a", "192.168.49.5", "Tab A");
  // Links the session id to the name the plugin knows the client by; the later wgo_drop is sent
  // that name, not the id. An empty id or an empty name is ignored, as the next two calls show.
  controller->noteWgoClient("b", "Tab-B-wd");
  controller->noteWgoClient("", "nobody");
  controller->noteWgoClient("a", "");
  EXPECT_EQ(ctx().p2p->wgoClientName("b"), QString("Tab-B-wd"));
  EXPECT_FALSE(ctx().p2p->wgoClientName("a").has_value());

  // Moves the clock so that an intent time equal to now must come from the goodbye below and not
  // from the start.
  step(1000);
  ctx().dispatcher->onCommand("b", "BYE:user");
  settle();
  EXPECT_EQ(wdNative->textArgs("wgo_drop"), std::vector<std::string>{"Tab-B-wd"});
  EXPECT_EQ(upkeep().wdIntentAt(), clock.nowMs());
  EXPECT_EQ(wdCalls("disconnect_peer"), 0);

  // Nothing to leave: no last peer and the client is not connected.
  ctx().dispatcher->onCommand("a", "BYE:user");
  settle();
  EXPECT_EQ(wdCalls("disconnect_peer"), 0);
  // In the device's group: the PC leaves it and forgets the peer.
  wd->rememberPeer(QStringLiteral("peer-a"));
  // The same goodbye as before; only the remembered peer is new, and it takes disconnect_peer from
  // 0 to 1.
  ctx().dispatcher->onCommand("a", "BYE:user");
  settle();
  EXPECT_EQ(wdCalls("disconnect_peer"), 1);
  EXPECT_FALSE(wd->lastPeer().has_value());
  EXPECT_TRUE(nativeLines.contains("[p2p] ngat WD chu y: Android ngắt chủ ý"));
}

TEST_F(WfdSwitchTest, UpgradeLinesReachTheUpgradeAndRouteListsWithoutWifiDirectNoteAnIntent) {
  start();
  const DeviceKey k = newDeviceKey();
  addSession(k.id, "192.168.1.30");
  controller->setWifiDirectEnabled(false);
  settle();
  // Drops what switching off may have sent, so the exact comparison below sees only the answer to
  // the hello.
  sent.clear();
  ctx().dispatcher->onCommand(k.id, hello(k));
  settle();
  EXPECT_EQ(sent[k.id], QStringList{"CMD:P2P_NO:off"});

  // Switching off notes an intent too. Moving on 20 s keeps that older time from being equal to
  // now in the checks below.
  step(20'000);
  ctx().dispatcher->onCommand(k.id, "ROUTES_ALLOW:usb,wifiDirect");
  EXPECT_NE(upkeep().wdIntentAt(), clock.nowMs());
  // Both lists arrive at the same clock time, so the intent comes from wifiDirect being absent
  // here and not from the command as such.
  ctx().dispatcher->onCommand(k.id, "ROUTES_ALLOW:usb,wifiLan");
  EXPECT_EQ(upkeep().wdIntentAt(), clock.nowMs());
  // One more second, so the route switch has to note an intent of its own to match now.
  step(1000);
  controller->requestRouteSwitch(k.id, TransportKind::wifiLan);
  EXPECT_EQ(upkeep().wdIntentAt(), clock.nowMs());
}

TEST_F(WfdSwitchTest, DisconnectAndForgetLeaveTheDevicesGroup) {
  start();
  addSession("a", "192.168.49.5", "Tab A");
  wd->rememberPeer(QStringLiteral("peer-a"));
  // Spawned rather than passed to run(), which waits without moving the clock. The test has to
  // check the goodbye first and then step 200 ms before the PC leaves the group.
  app::spawn(controller->disconnectDevice("a"));
  settle();
  EXPECT_TRUE(sent["a"].contains("CMD:BYE:user"));
  step(200);
  EXPECT_EQ(wdCalls("disconnect_peer"), 1);
  EXPECT_TRUE(nativeLines.contains("[p2p] ngat WD chu y: host ngắt chủ ý"));

  // The forgotten device's group is the one the PC is in.
  ASSERT_TRUE(prefs->setString(P2pUpgradeHost::kPeerByDeviceKey, R"({"f":"peer-f"})"));
  // The stored map pairs device f with peer-f, which is also the last peer, so forgetting f leaves
  // that group.
  wd->rememberPeer(QStringLiteral("peer-f"));
  addSession("f", "192.168.49.9", "Tab F");
  run(controller->forgetDevice("f"));
  EXPECT_EQ(wdCalls("disconnect_peer"), 2);
  EXPECT_TRUE(nativeLines.contains("[p2p] ngat WD chu y: quên thiết bị"));

  // Another device's group stays.
  ASSERT_TRUE(prefs->setString(P2pUpgradeHost::kPeerByDeviceKey, R"({"g":"peer-g"})"));
  wd->rememberPeer(QStringLiteral("peer-other"));
  // Device g is paired with peer-g but the last peer is peer-other. They differ, so the total
  // stays at 2.
  run(controller->forgetDevice("g"));
  EXPECT_EQ(wdCalls("disconnect_peer"), 2);
}

}  // namespace
