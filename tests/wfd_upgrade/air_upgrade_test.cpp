// The in-session move to Wi-Fi Direct with the real plugin on the simulated air, both roles:
// the session that said P2P_HELLO on Wi-Fi comes back over the link address and runs there.
#include "app/controller/dashboard_controller.h"
#include "tests/wfd_upgrade/air_rig.h"

#include <gtest/gtest.h>

#include <iostream>

namespace wfd_air_test {
namespace {

class AirUpgradeTest : public ::testing::Test, public AirRig {
 protected:
  void SetUp() override { ASSERT_TRUE(start()); }
  void TearDown() override {
    if (HasFailure()) std::cerr << error() << "\n" << logText();
  }
};

TEST_F(AirUpgradeTest, DeviceGroupIsJoinedAndTheSessionMovesToWifiDirect) {
  setRole("ago");
  AirDevice dev;
  ASSERT_TRUE(connectOnWifi(dev)) << error();
  ASSERT_TRUE(upgrade(dev)) << error();
  EXPECT_FALSE(dev.go->pcGo);
  EXPECT_EQ(dev.go->nonce, dev.up->nonce);
  // The PC is a client of the tablet's group (the tablet is .1).
  EXPECT_EQ(dev.tablet.LocalIp(), "192.168.49.1");
  EXPECT_EQ(dev.up->ip.rfind("192.168.49.", 0), 0u) << dev.up->ip;
  EXPECT_NE(dev.up->ip, "192.168.49.1");
  EXPECT_EQ(dev.tablet.PeerIp(), dev.up->ip);
  EXPECT_EQ(dev.up->port, static_cast<int>(port()));
  EXPECT_TRUE(pumpUntil([&] { return dev.wifi->closed(); }));  // the Wi-Fi session was replaced
  EXPECT_TRUE(c->isConnected(QString::fromStdString(dev.id())));

  // The link drops (the PC's client link goes with it) and the device's control connection
  // with it: the controller ends the Wi-Fi Direct session, and the plugin joins the tablet's
  // group again on its own.
  const auto joins = [] {
    int n = 0;
    for (const auto& j : air::Journal()) n += j.rfind("fromid ", 0) == 0 ? 1 : 0;
    return n;
  };
  const int before = joins();
  dev.tablet.Leave();
  EXPECT_FALSE(dev.tablet.LinkUp());
  dev.link->disconnect();
  ASSERT_TRUE(pumpUntil([&] { return !sessionKind(dev.id()).has_value(); }));
  EXPECT_TRUE(pumpUntil([&] { return dev.tablet.LinkUp() && joins() > before; }));
  EXPECT_EQ(dev.tablet.LocalIp(), "192.168.49.1");
}

TEST_F(AirUpgradeTest, PcGroupAdmitsTheDeviceAndTheSessionMovesToWifiDirect) {
  setRole("wgo");
  AirDevice dev;
  ASSERT_TRUE(connectOnWifi(dev)) << error();
  ASSERT_TRUE(upgrade(dev)) << error();
  EXPECT_TRUE(dev.go->pcGo);
  EXPECT_EQ(dev.up->ip, "192.168.137.1");
  EXPECT_EQ(dev.tablet.PeerIp(), "192.168.137.1");
  EXPECT_EQ(dev.tablet.LocalIp().rfind("192.168.137.", 0), 0u) << dev.tablet.LocalIp();
  EXPECT_TRUE(pumpUntil([&] { return dev.wifi->closed(); }));

  // The device drops its link: the PC's group loses its client, the session ends.
  dev.tablet.Leave();
  dev.link->disconnect();
  ASSERT_TRUE(pumpUntil([&] { return !sessionKind(dev.id()).has_value(); }));
  EXPECT_FALSE(dev.tablet.LinkUp());
}

// Wi-Fi Direct switched off while a session runs on it: the device is asked to move back
// (P2P_TAKEN), the link is closed when it does not, and the radio lets go of the tablet.
TEST_F(AirUpgradeTest, SwitchOffSendsTakenAndReleasesTheLink) {
  for (const char* role : {"ago", "wgo"}) {
    SCOPED_TRACE(role);
    setRole(role);
    if (!c->wifiDirectEnabled()) c->setWifiDirectEnabled(true);
    AirDevice dev;
    ASSERT_TRUE(connectOnWifi(dev)) << error();
    ASSERT_TRUE(upgrade(dev)) << error();
    ASSERT_TRUE(wifiDirectSession(dev.id()));
    c->setWifiDirectEnabled(false);
    ASSERT_TRUE(pumpUntil([&] { return dev.link->hasSealedCommand("P2P_TAKEN"); }));
    ASSERT_TRUE(pumpUntil([&] { return dev.link->closed() && !wifiDirectSession(dev.id()); }));
    EXPECT_TRUE(pumpUntil([&] { return !dev.tablet.LinkUp(); }));
    EXPECT_TRUE(hasLog("Wi-Fi Direct vừa tắt"));
  }
}

}  // namespace
}  // namespace wfd_air_test
