// The upgrade with the PC as group owner (role "wgo"), against the scripted plugin.
#include "app/link/transport/transport.h"
#include "tests/wfd/upgrade_fixture.h"

namespace wfd_test {
namespace {

class PcGoTest : public UpgradeTest {
 protected:
  void SetUp() override {
    UpgradeTest::SetUp();
    // Setting the role after the base SetUp is early enough, as the host asks for it through a
    // callback that reads this field.
    role = "wgo";
  }
  // Hello until P2P_GO.
  emu::P2pPeer::Go announce(const emu::P2pPeer& p) {
    hello(p);
    // ASSERT cannot be used in a function that returns a value, so a timeout is recorded here and
    // an empty Go is handed back for the test to continue with.
    EXPECT_TRUE(runUntil([&] { return goFor(p).has_value(); }, 20000));
    return goFor(p).value_or(emu::P2pPeer::Go{});
  }
};

TEST_F(PcGoTest, DeviceJoinsThePcGroupAndGetsUp) {
  plugin->okAfterPolls = 3;
  plugin->advertiseAfterPolls = 2;
  const auto go = announce(device);
  EXPECT_TRUE(go.pcGo);
  EXPECT_EQ(go.keys, (std::vector<std::string>{"nonce", "role", "hostWdName", "hasGroup", "staFreq", "hostId",
                                                "hostName", "hostPk"}));
  EXPECT_EQ(go.hostWdName, "DESKTOP-QEL");
  EXPECT_FALSE(go.hasGroup);
  EXPECT_EQ(go.hostPk, identity->publicKey().toStdString());
  EXPECT_EQ(plugin->count("wgo_start"), 1);
  EXPECT_EQ(plugin->textArgs("wgo_expect"), std::vector<std::string>{"Galaxy-Tab"});
  EXPECT_TRUE(logged("GO san sang, cho \"Galaxy-Tab\" -> gui P2P_GO (PC-GO, ten \"DESKTOP-QEL\")"));

  say(device, device.readyLine(go, std::nullopt, std::string("192.168.137.20")));
  EXPECT_TRUE(logged("tablet bao da vao GO + chu ky hop le"));
  // A valid ready proof alone is not enough: for these 600 ms the device is absent from the group,
  // and no P2P_UP may go out.
  run(600);
  EXPECT_FALSE(upFor(device));
  // The group reports the name in another case than the device announced. The name checked further
  // down is still the announced "Galaxy-Tab".
  plugin->joinGroup("GALAXY-TAB", "192.168.137.20");
  ASSERT_TRUE(runUntil([&] { return upFor(device).has_value(); }, 2000));
  const auto up = upFor(device);
  EXPECT_EQ(up->nonce, go.nonce);
  EXPECT_EQ(up->ip, "192.168.137.1");
  EXPECT_EQ(up->port, app::activeControlPort());
  EXPECT_TRUE(logged("client 192.168.137.20 (tablet bao 192.168.137.20) trong GO, IP host=192.168.137.1 -> gui P2P_UP"));
  // The plugin calls that follow P2P_UP may still be in flight, so they get a chance to arrive
  // before being checked.
  settle();
  EXPECT_EQ(plugin->textArgs("wgo_forget"), std::vector<std::string>{"Galaxy-Tab"});
  EXPECT_EQ(host->wgoClientName(id(device)), QString("Galaxy-Tab"));
  EXPECT_EQ(host->lastUpgraded(), id(device));
  EXPECT_FALSE(host->current());

  // The refusal watch and the attempt timer have stopped.
  plugin->failed = {"galaxy-tab"};
  const auto lines = linesTo(device).size();
  run(75000, 500);
  EXPECT_EQ(linesTo(device).size(), lines);
}

TEST_F(PcGoTest, ExistingClientIsReportedAsGroup) {
  // The other client joins before the hello, so the group is already occupied when P2P_GO is
  // composed.
  plugin->joinGroup("Laptop-2", "192.168.137.9");
  const auto go = announce(device);
  EXPECT_TRUE(go.hasGroup);
  EXPECT_TRUE(logged(", group da co client -> tablet join)"));
}

TEST_F(PcGoTest, DeviceMissingFromTheListIsTrustedByItsGroupAddressFromTheEleventhPoll) {
  const auto go = announce(device);
  say(device, device.readyLine(go, std::nullopt, std::string("192.168.137.44")));
  // With the first poll at 0 ms, the tenth falls at 1350 and the eleventh at 1500. The clock stops
  // at 1400, between the two, and the next 200 ms cross the eleventh.
  run(1400);  // ten polls, 150 ms apart
  EXPECT_FALSE(upFor(device));
  run(200);
  ASSERT_TRUE(upFor(device));
  EXPECT_EQ(upFor(device)->ip, "192.168.137.1");
  EXPECT_TRUE(logged("GO khong co \"Galaxy-Tab\" trong danh sach (tablet da o san trong group) -> tin IP tablet bao "
                     "192.168.137.44"));
}

TEST_F(PcGoTest, DeviceNeverSeenInTheGroupEndsWithJoin) {
  const auto go = announce(device);
  // This address lies outside the 192.168.137.x range used by the group, so the fallback of the
  // previous test does not apply and the attempt ends with a failure.
  say(device, device.readyLine(go, std::nullopt, std::string("10.1.1.1")));
  ASSERT_TRUE(runUntil([&] { return !host->current().has_value(); }, 20000));
  EXPECT_EQ(lastTo(device), "P2P_FAIL:join");
  EXPECT_TRUE(logged("BO: tablet bao da vao nhung GO khong thay client \"Galaxy-Tab\""));
  // The failure line goes out before the clean-up has finished, so the plugin's state is read
  // after another settle.
  settle();
  EXPECT_EQ(plugin->expected.count("galaxy-tab"), 0u);  // forgotten by the clean-up
  EXPECT_FALSE(host->pcGo());
}

TEST_F(PcGoTest, ReadyMayRenameTheClient) {
  const auto go = announce(device);
  // The ready line carries a new client name, which replaces the announced one. The group then
  // reports it in lower case, while the host keeps the spelling from the ready line.
  say(device, device.readyLine(go, std::string("Tab-Renamed"), std::string("192.168.137.5")));
  plugin->joinGroup("tab-renamed", "192.168.137.5");
  ASSERT_TRUE(runUntil([&] { return upFor(device).has_value(); }, 2000));
  EXPECT_EQ(host->wgoClientName(id(device)), QString("Tab-Renamed"));
}

TEST_F(PcGoTest, GroupRefusingTheDeviceEndsWithPcrefused) {
  const auto go = announce(device);
  say(device, device.readyLine(go, std::nullopt, std::string("192.168.137.5")));
  // Written in mixed case on purpose: the refusal must be matched to "Galaxy-Tab" regardless of
  // case.
  plugin->failed = {"GALAXY-tab"};
  // The limit is 2 seconds, far below the 20 allowed for a device that does not appear, because a
  // refusal has to end the attempt early.
  ASSERT_TRUE(runUntil([&] { return !host->current().has_value(); }, 2000));
  EXPECT_EQ(lastTo(device), "P2P_FAIL:pcrefused");
  EXPECT_TRUE(logged("BO: Windows khong nhan \"Galaxy-Tab\" (FromIdAsync null) -> bao tablet ngay"));
}

TEST_F(PcGoTest, GroupThatDoesNotStartEndsWithHost) {
  struct Case {
    const char* name;
    std::function<void(ScriptedWifiDirect&)> script;
    const char* log;
  };
  const Case cases[] = {
      {"stops while starting", [](ScriptedWifiDirect& p) { p.startFails = true; },
       "BO: GO khong len: khong tao duoc group"},
      {"never usable", [](ScriptedWifiDirect& p) { p.okAfterPolls = 1000; }, "BO: GO khong len: dang dung GO…"},
      {"start refused by the channel", [](ScriptedWifiDirect& p) { p.failures["wgo_start"] = {"busy", "radio"}; },
       "BO: loi dung GO: busy radio"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The host is kept across the cases while the plugin is replaced, so a fault scripted for one
    // case does not carry over into the next.
    plugin = std::make_unique<ScriptedWifiDirect>(&messenger);
    c.script(*plugin);
    sent.clear();
    logs.clear();
    hello(device);
    // Waiting for the attempt to end also leaves the host idle, so the next case's hello starts a
    // new attempt instead of a restart.
    ASSERT_TRUE(runUntil([&] { return !host->current().has_value(); }, 20000));
    EXPECT_EQ(linesTo(device), std::vector<std::string>{"P2P_FAIL:host"});
    EXPECT_TRUE(logged(c.log)) << logs.join("\n").toStdString();
  }
}

TEST_F(PcGoTest, NoWdNameEndsWithHostAtOnce) {
  emu::P2pPeer nameless(emu::P2pPeer::Options{{}, "", std::vector<std::string>{"wgo"}});
  trustDevice(nameless);
  // This device is reachable over USB alone, which is enough to be admitted; the refusal therefore
  // comes from the missing name.
  onUsb.insert(id(nameless));
  hello(nameless);
  // No time has passed since the hello, so the refusal is immediate and the group is not started
  // for a device that could not be recognised in it.
  EXPECT_EQ(linesTo(nameless), std::vector<std::string>{"P2P_FAIL:host"});
  EXPECT_TRUE(logged("BO: tablet khong khai wdName"));
  EXPECT_EQ(plugin->count("wgo_start"), 0);
}

TEST_F(PcGoTest, DeviceFailureAfterUpDropsItFromTheGroupOnce) {
  const auto go = announce(device);
  say(device, device.readyLine(go, std::nullopt, std::string("192.168.137.5")));
  plugin->joinGroup("Galaxy-Tab", "192.168.137.5");
  ASSERT_TRUE(runUntil([&] { return upFor(device).has_value(); }, 2000));
  // The blanks around the reason are deliberate; the log line expected below shows it trimmed.
  say(device, "P2P_FAIL: connect refused ");
  EXPECT_EQ(hints, 1);
  EXPECT_TRUE(logged("[p2p] nang cap: tablet khong chuyen duoc sang P2P (connect refused) -> roi link"));
  EXPECT_EQ(plugin->textArgs("wgo_drop"), std::vector<std::string>{"Galaxy-Tab"});
  EXPECT_TRUE(plugin->clients.empty());
  EXPECT_FALSE(host->wgoClientName(id(device)));
  EXPECT_FALSE(host->lastUpgraded());
  // The first failure cleared lastUpgraded, so this one matches neither a running attempt nor an
  // upgraded device and must not produce a second hint or drop.
  say(device, "P2P_FAIL:again");
  EXPECT_EQ(hints, 1);
  EXPECT_EQ(plugin->count("wgo_drop"), 1);
}

}  // namespace
}  // namespace wfd_test
