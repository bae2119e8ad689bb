// A tablet's radio and the PC's side in one process: the PC sees it, pairs with it by default,
// joins its group; two groups get distinct addresses; the air's lists stay within their caps.
#include <gtest/gtest.h>

#include <memory>

#include "platform/radio/wifi_direct_state.h"
#include "tests/radio/air_fixture.h"

using namespace radio_test;

namespace {

wfd::DeviceInformation Info(const std::string& id) {
  return Result(wfd::DeviceInformation::CreateFromIdAsync(id, {}, wfd::DeviceInformationKind::AssociationEndpoint));
}

TEST_F(WifiDirectAirTest, TabletIsSeenPairedAndJoinedInItsGroup) {
  // The handlers own their inboxes: an event already on its way may run after the test ends
  // (the second tablet leaving range as it is destroyed, say).
  auto seen = std::make_shared<Inbox>();
  auto watcher = wfd::DeviceWatcher::Create(
      wfd::WiFiDirectDevice::GetDeviceSelector(wfd::DeviceSelectorType::AssociationEndpoint), {},
      wfd::DeviceInformationKind::AssociationEndpoint);
  watcher.Added([seen](const wfd::DeviceInformation& d) { seen->Put("+" + d.Name()); });
  watcher.Removed([seen](const wfd::DeviceInformationUpdate& u) { seen->Put("-" + u.Id); });
  watcher.Start();
  air::Tablet tab("tab-a", "Galaxy Tab S9");
  auto link = std::make_shared<Inbox>();
  tab.OnLinkChanged([link](bool up) { link->Put(up ? "up" : "down"); });
  EXPECT_EQ(seen->Next(), "+Galaxy Tab S9");

  auto pairing = Info("tab-a").Pairing();
  pairing.PairingRequested([](wfd::PairingRequestedEventArgs& a) { a.Accept(); });
  EXPECT_EQ(Result(pairing.PairAsync(wfd::DevicePairingKinds::ConfirmOnly, wfd::DevicePairingProtectionLevel::Default,
                                     wfd::ConnectionParameters{}))
                .Status,
            wfd::DevicePairingResultStatus::Paired);

  // No group yet: nothing to join.
  EXPECT_FALSE(Result(wfd::WiFiDirectDevice::FromIdAsync("tab-a")));
  tab.CreateGroup();
  auto device = Result(wfd::WiFiDirectDevice::FromIdAsync("tab-a"));
  ASSERT_TRUE(device);
  EXPECT_EQ(link->Next(), "up");
  EXPECT_EQ(tab.LocalIp(), "192.168.49.1");
  EXPECT_EQ(tab.PeerIp(), "192.168.49.2");

  // A second tablet's group and the PC's link there take other addresses.
  air::Tablet other("tab-b", "Other");
  other.CreateGroup();
  auto second = Result(wfd::WiFiDirectDevice::FromIdAsync("tab-b"));
  ASSERT_TRUE(second);
  const auto pairs = second.GetConnectionEndpointPairs();
  EXPECT_EQ(pairs[0].RemoteHostName->DisplayName, other.LocalIp());
  EXPECT_NE(other.LocalIp(), "192.168.49.1");
  EXPECT_NE(pairs[0].LocalHostName->DisplayName, "192.168.49.2");

  auto status = std::make_shared<Inbox>();
  device.ConnectionStatusChanged([status](const wfd::WiFiDirectDevice&) { status->Put("changed"); });
  tab.RemoveGroup();
  EXPECT_EQ(status->Next(), "changed");
  EXPECT_EQ(link->Next(), "down");
  EXPECT_FALSE(tab.LinkUp());
  tab.SetInRange(false);
  EXPECT_EQ(seen->Next(), "+Other");
  EXPECT_EQ(seen->Next(), "-tab-a");
}

TEST_F(WifiDirectAirTest, TabletJoinsThePcGroupInTheSameProcess) {
  wfd::WiFiDirectConnectionListener listener;
  std::mutex mu;
  std::vector<wfd::WiFiDirectDevice> accepted;
  listener.ConnectionRequested([&](const wfd::ConnectionRequestedEventArgs& args) {
    wfd::ConnectionParameters go14;
    go14.GroupOwnerIntent = 14;
    auto op = wfd::WiFiDirectDevice::FromIdAsync(args.GetConnectionRequest().DeviceInformation().Id(), go14);
    op.Completed([&, op](wfd::AsyncStatus) {
      std::lock_guard lock(mu);
      accepted.push_back(op.GetResults());
    });
  });
  wfd::WiFiDirectAdvertisementPublisher publisher;
  publisher.Start();
  air::Tablet first("t1", "One");
  air::Tablet second("t2", "Two");
  const auto a = first.JoinPcGroup("", kLimitMs);
  const auto b = second.JoinPcGroup("", kLimitMs);
  EXPECT_TRUE(a.joined);
  EXPECT_EQ(a.goIp, "192.168.137.1");
  EXPECT_EQ(a.clientIp, "192.168.137.2");
  EXPECT_TRUE(b.joined);
  EXPECT_EQ(b.clientIp, "192.168.137.3");
  // A tablet that runs its own group draws the PC into it.
  air::Tablet third("t3", "Three");
  third.CreateGroup();
  const auto c = third.JoinPcGroup("", kLimitMs);
  EXPECT_FALSE(c.joined);
  EXPECT_EQ(c.error, "own group");
  EXPECT_EQ(c.clientIp, third.LocalIp());
}

TEST_F(WifiDirectAirTest, ListsStayWithinTheirCaps) {
  for (size_t i = 0; i < platform::wfd::airstate::kMaxPeers + 20; ++i) air::AddPeer({"p" + std::to_string(i), "n", false, true});
  for (int i = 0; i < 100; ++i) air::ScriptFromId("p1", air::Outcome::Nulls());
  auto found = Result(wfd::DeviceInformation::FindAllAsync(
      wfd::WiFiDirectDevice::GetDeviceSelector(wfd::DeviceSelectorType::AssociationEndpoint)));
  EXPECT_EQ(found.size(), platform::wfd::airstate::kMaxPeers);
  int nulls = 0;
  while (nulls < 200 && !Result(wfd::WiFiDirectDevice::FromIdAsync("p1"))) ++nulls;
  EXPECT_EQ(nulls, static_cast<int>(platform::wfd::airstate::kMaxScriptsPerId));
}

}  // namespace
