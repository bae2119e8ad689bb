// The upgrade with the device as group owner, against the scripted plugin.
#include "app/link/transport/transport.h"
#include "tests/wfd/upgrade_fixture.h"

namespace wfd_test {
namespace {

using Json = nlohmann::ordered_json;

class AndroidGoTest : public UpgradeTest {
 protected:
  // Hello, P2P_GO, the device's group in the scan, a valid ready.
  emu::P2pPeer::Go announceAndReady(const emu::P2pPeer& p, const std::string& peerId = "aa:bb:cc:00:11:22") {
    hello(p);
    // The ready line is built from the received P2P_GO, so that must arrive first. The scan
    // results are set only afterwards, with a stranger listed ahead of the device and the device's
    // name in another case, so the host has to match by name and not take the first entry.
    EXPECT_TRUE(runUntil([&] { return goFor(p).has_value(); }, 2000));
    auto go = goFor(p);
    plugin->peers = {{"de:ad:be:ef:00:01", "Someone-Else"}, {peerId, "GALAXY-TAB"}};
    say(p, p.readyLine(*go));
    return *go;
  }
  QString peersPref() const { return prefs->getString("wdPeerByDevice").value_or(""); }
};

TEST_F(AndroidGoTest, JoinsTheDeviceGroupAndSendsUp) {
  const auto go = announceAndReady(device);
  EXPECT_FALSE(go.pcGo);
  EXPECT_EQ(go.staFreq, 2437);
  EXPECT_EQ(go.hostId, identity->id().toStdString());
  EXPECT_EQ(go.hostName, "DESKTOP-QEL");
  EXPECT_EQ(go.hostPk, identity->publicKey().toStdString());
  EXPECT_EQ(go.nonce.size(), 32u);
  // The scan starts with the announcement, before the device's ready is handled.
  EXPECT_TRUE(plugin->scanning);

  ASSERT_TRUE(runUntil([&] { return upFor(device).has_value(); }, 5000));
  const auto up = upFor(device);
  EXPECT_EQ(up->keys, (std::vector<std::string>{"nonce", "ip", "port"}));
  EXPECT_EQ(up->nonce, go.nonce);
  // This is joinIp from the plugin, the PC's own address inside the device's group.
  EXPECT_EQ(up->ip, "192.168.49.77");
  EXPECT_EQ(up->port, app::activeControlPort());
  // A group unknown to the PC: pairing announced before the join.
  EXPECT_EQ(linesTo(device), (std::vector<std::string>{linesTo(device)[0], "P2P_PAIRING", linesTo(device)[2]}));
  EXPECT_EQ(plugin->textArgs("connect_peer", "id"), std::vector<std::string>{"aa:bb:cc:00:11:22"});
  EXPECT_FALSE(plugin->scanning);

  // Sending P2P_UP ends the attempt: current is empty, and the device moves to lastUpgraded with
  // its peer id stored under its device id.
  EXPECT_FALSE(host->current());
  EXPECT_EQ(host->lastUpgraded(), id(device));
  EXPECT_EQ(wd->lastPeer(), QString("aa:bb:cc:00:11:22"));
  EXPECT_EQ(Json::parse(peersPref().toStdString())[device.id()], "aa:bb:cc:00:11:22");
  EXPECT_TRUE(logged("[p2p] nang cap +0ms Tab xin nang cap (wdName=\"Galaxy-Tab\", vai Android-GO)"));
  EXPECT_TRUE(logged("gui P2P_GO (kenh STA 2437 MHz) + bat do peer"));
  EXPECT_TRUE(logged("peer: [Someone-Else, GALAXY-TAB]"));
  EXPECT_TRUE(logged("tablet bao group san + chu ky hop le"));
  EXPECT_TRUE(logged("thay group (peer moi) -> ghep + vao"));
  EXPECT_TRUE(logged("link len, IP host=192.168.49.77 -> gui P2P_UP"));

  // Nothing more happens: the attempt timer was cancelled.
  const auto before = sent.size();
  // 75 seconds passes the 70 second limit, so a timer still running would send P2P_FAIL:timeout
  // here.
  run(75000, 500);
  EXPECT_EQ(sent.size(), before);
}

TEST_F(AndroidGoTest, RememberedPeerJoinsWithoutPairingAndIsForgottenWhenItFails) {
  // A stored peer id for this device makes the group a known one, which is why no P2P_PAIRING is
  // expected below.
  prefs->setString("wdPeerByDevice", QString::fromStdString(Json{{device.id(), "aa:bb:cc:00:11:22"}}.dump()));
  plugin->joinError = "group formation failed";
  announceAndReady(device);
  ASSERT_TRUE(runUntil([&] { return !host->current().has_value(); }, 5000));
  EXPECT_EQ(countTo(device, "P2P_PAIRING"), 0);
  EXPECT_TRUE(logged("thay group (peer da biet) -> vao"));
  EXPECT_TRUE(logged("BO: vao group loi: group formation failed"));
  EXPECT_EQ(lastTo(device), "P2P_FAIL:join");
  // The failed join removes the entry, so the next attempt treats the group as new and pairs
  // again.
  EXPECT_EQ(Json::parse(peersPref().toStdString()), Json::object());
  EXPECT_EQ(plugin->count("disconnect_peer"), 1);  // the radio is released
}

TEST_F(AndroidGoTest, UnreadableRememberedPeersReadAsNone) {
  for (const char* stored : {"not json", "[1,2]", "\"x\"", ""}) {
    SCOPED_TRACE(stored);
    sent.clear();
    // Overwrites the map that the previous pass stored on success; otherwise the peer would be
    // known and no pairing announced.
    prefs->setString("wdPeerByDevice", stored);
    announceAndReady(device);
    ASSERT_TRUE(runUntil([&] { return upFor(device).has_value(); }, 5000));
    EXPECT_EQ(countTo(device, "P2P_PAIRING"), 1);
    // The link is reset by hand, because the plugin stays connected and the next hello would first
    // have to end a link in use.
    plugin->connected = false;
    plugin->localIp.clear();
  }
}

TEST_F(AndroidGoTest, AddressOutsideTheDeviceGroupDoesNotCountAsUp) {
  plugin->joinIp = "10.0.0.5";
  announceAndReady(device);
  ASSERT_TRUE(runUntil([&] { return !host->current().has_value(); }));
  EXPECT_EQ(countTo(device, "P2P_UP:"), 0);
  EXPECT_EQ(lastTo(device), "P2P_FAIL:join");
  EXPECT_TRUE(logged("BO: vao group qua lau"));
  // One status check belongs to the preparation before P2P_GO, the rest to the join.
  EXPECT_EQ(plugin->count("client_status"), 1 + app::P2pUpgradeHost::kJoinPolls);
}

TEST_F(AndroidGoTest, GroupNeverSeenEndsWithNopeerAfterThreeRescans) {
  hello(device);
  ASSERT_TRUE(runUntil([&] { return goFor(device).has_value(); }, 2000));
  // Neither entry is usable: the first has the right name but no id to connect to, the second an
  // id but another name.
  plugin->peers = {{"", "Galaxy-Tab"}, {"11:22", "Other"}};  // a match without an id does not count
  say(device, device.readyLine(*goFor(device)));
  ASSERT_TRUE(runUntil([&] { return !host->current().has_value(); }));
  EXPECT_EQ(lastTo(device), "P2P_FAIL:nopeer");
  EXPECT_TRUE(logged("BO: khong thay group cua tablet"));
  EXPECT_EQ(plugin->count("scan_peers"), 1 + 3);
  // The list is read once per pass, and the three rescans fall within those passes without adding
  // reads.
  EXPECT_EQ(plugin->count("peer_list"), app::P2pUpgradeHost::kPeerSearchPasses);
  EXPECT_EQ(logs.filter("chua thay group cua tablet -> dung lai watcher").size(), 3);
  EXPECT_EQ(logs.filter("peer: [").size(), 1);  // logged when the names change only
}

TEST_F(AndroidGoTest, PeerMatchesByKnownIdWdNameOrDisplayName) {
  struct Case {
    const char* name;
    std::string wdName;
    std::string known;
    std::vector<std::pair<std::string, std::string>> peers;
    std::string expectedPeer;
  };
  // The second row sets the order of preference: p2 carries the expected name, yet the remembered
  // p1 wins although it was renamed.
  const Case cases[] = {
      {"by wdName, any case", "Galaxy-Tab", "", {{"p1", "x"}, {"p2", "galaxy-TAB"}}, "p2"},
      {"by known id", "Galaxy-Tab", "p1", {{"p1", "renamed"}, {"p2", "Galaxy-Tab"}}, "p1"},
      {"by display name without wdName", "", "", {{"p1", "x"}, {"p3", "TAB"}}, "p3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emu::P2pPeer p(emu::P2pPeer::Options{{}, c.wdName, std::vector<std::string>{"ago"}});
    trustDevice(p);
    onLan.insert(id(p));
    if (!c.known.empty()) prefs->setString("wdPeerByDevice", QString::fromStdString(Json{{p.id(), c.known}}.dump()));
    // Without this, textArgs would also return the connect_peer calls of earlier rows.
    plugin->calls.clear();
    hello(p);
    ASSERT_TRUE(runUntil([&] { return goFor(p).has_value(); }, 2000));
    plugin->peers = c.peers;
    say(p, p.readyLine(*goFor(p)));
    ASSERT_TRUE(runUntil([&] { return upFor(p).has_value(); }, 5000));
    EXPECT_EQ(plugin->textArgs("connect_peer", "id"), std::vector<std::string>{c.expectedPeer});
    plugin->connected = false;
    plugin->localIp.clear();
    prefs->remove("wdPeerByDevice");
  }
}

TEST_F(AndroidGoTest, ClientLinkInUseIsEndedBeforeTheAnnouncement) {
  plugin->connected = true;
  plugin->localIp = "192.168.49.5";
  hello(device);
  ASSERT_TRUE(runUntil([&] { return goFor(device).has_value(); }, 2000));
  ASSERT_GE(plugin->count("disconnect_peer"), 1);
  std::vector<std::string> order;
  for (const auto& c : plugin->calls) order.push_back(c.method);
  // The first occurrences are compared. The assertion above ensures that disconnect_peer was
  // found, so its position is a real one and not the end of the list.
  EXPECT_LT(std::find(order.begin(), order.end(), "disconnect_peer") - order.begin(),
            std::find(order.begin(), order.end(), "scan_peers") - order.begin());
}

TEST_F(AndroidGoTest, NativeRefusalToConnectEndsWithHost) {
  // Makes the plugin answer connect_peer with false, so the attempt gets through announcement,
  // ready and scan before it fails.
  plugin->wgoRunning = true;  // the PC runs its own group
  announceAndReady(device);
  ASSERT_TRUE(runUntil([&] { return !host->current().has_value(); }, 5000));
  EXPECT_EQ(lastTo(device), "P2P_FAIL:host");
  EXPECT_TRUE(logged("BO: native tu choi connect_peer (PC dang lam GO)"));
}

TEST_F(AndroidGoTest, PreparationFailureEndsWithHost) {
  // The status check comes before the announcement, so its failure ends the attempt without any
  // P2P_GO.
  plugin->failures["client_status"] = {"radio_off", "wifi tat"};
  hello(device);
  ASSERT_TRUE(runUntil([&] { return !host->current().has_value(); }, 2000));
  EXPECT_EQ(lastTo(device), "P2P_FAIL:host");
  EXPECT_TRUE(logged("BO: loi chuan bi: radio_off wifi tat"));
  EXPECT_EQ(countTo(device, "P2P_GO:"), 0);
}

TEST_F(AndroidGoTest, FrequencyFailureIsZero) {
  // Unlike a failed status check, an unknown frequency does not stop the upgrade; P2P_GO goes out
  // with 0.
  plugin->failures["wlan_freq"] = {"nowlan", ""};
  hello(device);
  ASSERT_TRUE(runUntil([&] { return goFor(device).has_value(); }, 2000));
  EXPECT_EQ(goFor(device)->staFreq, 0);
}

TEST_F(AndroidGoTest, NoLinkWithinSeventySecondsIsATimeoutAndReleasesTheRadio) {
  hello(device);
  // The two runs straddle the limit: 69.9 seconds is still within it, and 200 ms more makes 70.1.
  run(69900, 100);
  EXPECT_TRUE(host->current());
  EXPECT_EQ(countTo(device, "P2P_FAIL:"), 0);
  run(200, 100);
  EXPECT_FALSE(host->current());
  EXPECT_EQ(lastTo(device), "P2P_FAIL:timeout");
  EXPECT_TRUE(logged("BO: qua gio"));
  EXPECT_EQ(plugin->count("disconnect_peer"), 1);
  // Another device on Wi-Fi Direct keeps the client link: only the scan stops.
  plugin->calls.clear();
  hello(device);
  // Added only after the hello, since a device already on Wi-Fi Direct would have the hello
  // answered with P2P_NO:taken.
  onWifiDirect.insert("other");
  run(70100, 100);
  EXPECT_EQ(plugin->count("disconnect_peer"), 0);
  EXPECT_EQ(plugin->count("stop_scan"), 1);
}

TEST_F(AndroidGoTest, AnotherDeviceOnWifiDirectTakesTheRoute) {
  onWifiDirect.insert("other");
  hello(device);
  // The refusal is the only line sent, and no attempt is opened that would need a timeout or a
  // release of the radio.
  EXPECT_EQ(linesTo(device), std::vector<std::string>{"P2P_NO:taken"});
  EXPECT_FALSE(host->current());
}

}  // namespace
}  // namespace wfd_test
