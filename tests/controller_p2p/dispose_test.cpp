// Disposing the controller while the rejoin polls, an advertisement start waits for the plugin and
// the timers run: the timers stop, the advertisement is stopped, and whatever answers late acts
// on nothing.
#include "tests/controller_p2p/p2p_fixture.h"

using namespace app;
using namespace p2p_ctl;

namespace {

class WfdDisposeTest : public P2pFixture {};

TEST_F(WfdDisposeTest, DisposeDuringARejoinAndAHeldAdvertisementStartEndsBoth) {
  ASSERT_TRUE(prefs->setString("transport_p2p_role", "ago"));
  wd->rememberPeer(QStringLiteral("peer-1"));
  ASSERT_TRUE(prefs->setInt(QString::fromLatin1(WifiDirectUpkeep::kLastAliveKey), clock.wallMs() - 5'000));
  wdNative->rejoining = true;
  bleNative->hold("start_advertise");
  start();
  ASSERT_EQ(wdCalls("rejoin_peer"), 1);
  ASSERT_EQ(bleNative->heldCount("start_advertise"), 1);
  step(WifiDirectUpkeep::kRejoinPollMs);
  ASSERT_EQ(wdCalls("client_status"), 1);
  addSession("wd", "192.168.49.5");

  const auto mark = prefs->getInt(QString::fromLatin1(WifiDirectUpkeep::kLastAliveKey));
  const int before = clock.pendingTimers();
  controller->dispose();
  EXPECT_LT(clock.pendingTimers(), before);
  ASSERT_TRUE(testing_support::runUntil([this] { return controller->disposeFinished(); }));
  EXPECT_EQ(bleNative->count("stop_advertise"), 1);
  // The rejoin ended with the controller.
  settle();
  const int polls = wdCalls("client_status");
  step(10 * WifiDirectUpkeep::kRejoinPollMs);
  EXPECT_EQ(wdCalls("client_status"), polls);
  EXPECT_EQ(prefs->getInt(QString::fromLatin1(WifiDirectUpkeep::kLastAliveKey)), mark) << "no alive mark after dispose";

  // The controller goes; the plugin answers the start afterwards.
  controller.reset();
  bleNative->release("start_advertise");
  settle();
  step(60'000);
  EXPECT_EQ(bleNative->count("start_advertise"), 1);
  EXPECT_EQ(bleNative->count("set_host_info"), 0);
}

TEST_F(WfdDisposeTest, ControllerDestroyedWithoutDisposeStopsEverything) {
  start();
  addSession("wd", "192.168.49.5");
  controller.reset();
  settle();
  step(60'000);
  EXPECT_FALSE(prefs->contains(QString::fromLatin1(WifiDirectUpkeep::kLastAliveKey)));
}

}  // namespace
