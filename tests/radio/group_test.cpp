// The PC's own group on the simulated air, in one process: publisher status sequences, the
// advertisement settings, connection requests from scripted tablets, and synchronous delivery.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/radio/air_fixture.h"

using namespace radio_test;
using wfd::PublisherStatus;
using wfd::WiFiDirectError;

namespace {

// Joins status and error as "status/error" in numbers, so that one Inbox text carries both and a
// single comparison checks them.
std::string Text(PublisherStatus s, WiFiDirectError e) {
  return std::to_string(static_cast<int>(s)) + "/" + std::to_string(static_cast<int>(e));
}

// The handler is attached in the constructor, before a test can call Start, so the first status
// event is not missed. It captures this, which stays valid because the Inbox's mutex makes the
// struct impossible to copy or move.
struct Watched {
  wfd::WiFiDirectAdvertisementPublisher publisher;
  Inbox events;
  Watched() {
    publisher.StatusChanged([this](const wfd::WiFiDirectAdvertisementPublisher& sender,
                                   const wfd::PublisherStatusChangedEventArgs& args) {
      EXPECT_TRUE(sender == publisher);
      events.Put(Text(args.Status, args.Error));
    });
  }
};

TEST_F(WifiDirectAirTest, PublisherStartsAtOnceAndStopsWithAnEvent) {
  Watched w;
  // This refers to the publisher's own settings: what is set through it appears in the journal at
  // the start, and the legacy network is read back through it afterwards.
  auto ad = w.publisher.Advertisement();
  ad.IsAutonomousGroupOwnerEnabled(false);
  ad.ListenStateDiscoverability(wfd::ListenStateDiscoverability::Intensive);
  // Cleared first so that the journal lists just the three methods appended here, in that order:
  // methods=2,1,0.
  ad.ClearSupportedConfigurationMethods();
  ad.AppendSupportedConfigurationMethod(wfd::ConfigurationMethod::PushButton);
  ad.AppendSupportedConfigurationMethod(wfd::ConfigurationMethod::DisplayPin);
  ad.AppendSupportedConfigurationMethod(wfd::ConfigurationMethod::ProvidePin);
  ad.LegacyEnabled(true);
  EXPECT_EQ(w.publisher.Status(), PublisherStatus::Created);
  air::SetLegacyNetwork("DIRECT-ab-PC", "s3cret-pass");
  w.publisher.Start();
  EXPECT_EQ(w.publisher.Status(), PublisherStatus::Started);
  EXPECT_EQ(w.events.Next(), Text(PublisherStatus::Started, WiFiDirectError::Success));
  const auto legacy = ad.LegacySettings();
  EXPECT_TRUE(legacy.IsEnabled);
  EXPECT_EQ(legacy.Ssid, "DIRECT-ab-PC");
  EXPECT_EQ(legacy.Passphrase, "s3cret-pass");
  EXPECT_EQ(air::Tablet::PcGroupsInRange().size(), 1u);
  w.publisher.Stop();
  EXPECT_EQ(w.events.Next(), Text(PublisherStatus::Stopped, WiFiDirectError::Success));
  EXPECT_EQ(w.publisher.Status(), PublisherStatus::Stopped);
  EXPECT_TRUE(air::Tablet::PcGroupsInRange().empty());
  const auto journal = air::Journal();
  // The whole journal is compared, so an extra entry fails the test too. The advert line reflects
  // the settings above: auto=0 for no autonomous group owner, listen=2 for Intensive, legacy=1 for
  // the legacy network.
  const std::vector<std::string> expected{"publisher.start", "advert auto=0 listen=2 methods=2,1,0 legacy=1",
                                          "publisher.stop"};
  EXPECT_EQ(journal, expected);
}

TEST_F(WifiDirectAirTest, PublisherStatusSequencesFollowTheScript) {
  // Created for three reads, then Started; then Aborted at once; then a start that throws.
  air::ScriptPublisher({{PublisherStatus::Started, WiFiDirectError::Success, 3, true}});
  // Scripts queue up and each Start takes the next one: the first block gets the script above, the
  // second block this one. The third value counts the reads that still give Created, 3 above and 0
  // here.
  air::ScriptPublisher({{PublisherStatus::Aborted, WiFiDirectError::RadioNotAvailable, 0, true}});
  {
    Watched w;
    w.publisher.Start();
    std::vector<PublisherStatus> reads;
    // The reads themselves move the script on: reads one to three give Created, four and five give
    // Started. Another Status call between Start and this loop would use up one of the three.
    for (int i = 0; i < 5; ++i) reads.push_back(w.publisher.Status());
    EXPECT_EQ(reads, (std::vector<PublisherStatus>{PublisherStatus::Created, PublisherStatus::Created,
                                                   PublisherStatus::Created, PublisherStatus::Started,
                                                   PublisherStatus::Started}));
    EXPECT_EQ(w.events.Next(), Text(PublisherStatus::Started, WiFiDirectError::Success));
    // A later spontaneous loss.
    air::PublisherEvent(PublisherStatus::Aborted, WiFiDirectError::ResourceInUse);
    EXPECT_EQ(w.events.Next(), Text(PublisherStatus::Aborted, WiFiDirectError::ResourceInUse));
    EXPECT_EQ(w.publisher.Status(), PublisherStatus::Aborted);
    // Losing the group this way also takes it out of the tablets' range, just as Stop does.
    EXPECT_TRUE(air::Tablet::PcGroupsInRange().empty());
  }
  {
    Watched w;
    w.publisher.Start();
    EXPECT_EQ(w.publisher.Status(), PublisherStatus::Aborted);
    EXPECT_EQ(w.events.Next(), Text(PublisherStatus::Aborted, WiFiDirectError::RadioNotAvailable));
  }
  {
    // An empty list: the publisher stays Created.
    air::ScriptPublisher({});
    wfd::WiFiDirectAdvertisementPublisher p;
    p.Start();
    // Far more reads than the script with a count of 3 needed, so a late change to Started would
    // show.
    for (int i = 0; i < 80; ++i) ASSERT_EQ(p.Status(), PublisherStatus::Created);
    EXPECT_TRUE(p.Advertisement().LegacySettings().Ssid.empty());
  }
  // The code is above the largest int32_t, hence the cast, which is repeated where the caught
  // value is compared.
  air::FailPublisherStart(static_cast<int32_t>(0x8007001Fu), "radio absent");
  wfd::WiFiDirectAdvertisementPublisher p;
  try {
    p.Start();
    ADD_FAILURE() << "Start did not throw";
  } catch (const wfd::RuntimeError& e) {
    EXPECT_EQ(e.hr(), static_cast<int32_t>(0x8007001Fu));
    EXPECT_STREQ(e.what(), "radio absent");
  }
  // Only the next start throws.
  p.Start();
  // The same object that threw can be started again, and it reads Started at once.
  EXPECT_EQ(p.Status(), PublisherStatus::Started);
}

TEST_F(WifiDirectAirTest, ConnectionRequestsReachTheListenerWhileStarted) {
  wfd::WiFiDirectConnectionListener listener;
  Inbox requests;
  // Requests are kept beyond the handler so that the test can decline one later from its own
  // thread; heldMu guards the list between the two threads.
  std::vector<wfd::WiFiDirectConnectionRequest> held;
  std::mutex heldMu;
  listener.ConnectionRequested([&](const wfd::ConnectionRequestedEventArgs& args) {
    auto request = args.GetConnectionRequest();
    {
      std::lock_guard lock(heldMu);
      held.push_back(request);
    }
    // Put comes after the push, so once Next returns a request's text, that request is already in
    // held.
    requests.Put(request.DeviceInformation().Id() + " " + request.DeviceInformation().Name());
  });
  // A request before the group runs waits for it.
  air::RequestConnection({"tab-1", "Galaxy-Tab", false, true}, air::Outcome::Completes());
  wfd::WiFiDirectAdvertisementPublisher publisher;
  publisher.Start();
  EXPECT_EQ(requests.Next(), "tab-1 Galaxy-Tab");

  wfd::ConnectionParameters go14;
  go14.GroupOwnerIntent = 14;
  auto device = Result(wfd::WiFiDirectDevice::FromIdAsync("tab-1", go14));
  ASSERT_TRUE(device);
  auto pairs = device.GetConnectionEndpointPairs();
  ASSERT_EQ(pairs.size(), 1u);
  // As owner of the group the PC has the .1 address and the tablet .2; the pair for tab-4 below is
  // the other way round.
  EXPECT_EQ(pairs[0].LocalHostName->DisplayName, "192.168.137.1");
  EXPECT_EQ(pairs[0].RemoteHostName->DisplayName, "192.168.137.2");
  EXPECT_TRUE(Contains(air::Journal(), "fromid tab-1 go=14"));

  // A second tablet is declined; a third one's accept gives no device.
  air::RequestConnection({"tab-2", "Other", false, true}, air::Outcome::Completes());
  EXPECT_EQ(requests.Next(), "tab-2 Other");
  {
    std::lock_guard lock(heldMu);
    // The last entry is tab-2's: its text has been received and tab-3 has not asked yet.
    held.back().Close();
  }
  EXPECT_TRUE(Contains(air::Journal(), "request.close Other"));
  air::RequestConnection({"tab-3", "Third", false, true}, air::Outcome::Nulls());
  EXPECT_EQ(requests.Next(), "tab-3 Third");
  // The operation still ends, which Result checks, but the device it hands back is empty.
  EXPECT_FALSE(Result(wfd::WiFiDirectDevice::FromIdAsync("tab-3", go14)));

  // Scripted pairs: the tablet drew the PC into its own group.
  air::RequestConnection({"tab-4", "Fourth", false, true}, air::Outcome::Completes(),
                         std::vector<wfd::EndpointPair>{{wfd::HostName{"192.168.49.2"}, wfd::HostName{"192.168.49.1"}}});
  EXPECT_EQ(requests.Next(), "tab-4 Fourth");
  auto theirs = Result(wfd::WiFiDirectDevice::FromIdAsync("tab-4", go14));
  ASSERT_TRUE(theirs);
  EXPECT_EQ(theirs.GetConnectionEndpointPairs()[0].LocalHostName->DisplayName, "192.168.49.2");

  // Once the publisher stops, requests wait again.
  publisher.Stop();
  air::RequestConnection({"tab-5", "Fifth", false, true}, air::Outcome::Completes());
  wfd::ConnectionParameters none;
  // A missing event cannot be waited for, so a full link operation runs before the inbox is
  // checked. The four earlier texts were each taken by Next, so a delivered tab-5 would make the
  // size 1.
  EXPECT_TRUE(Result(wfd::WiFiDirectDevice::FromIdAsync("tab-1", none)));  // the air still answers
  EXPECT_EQ(requests.Size(), 0u);
}

TEST_F(WifiDirectAirTest, SynchronousDeliveryRunsEventsInsideTheCall) {
  // The fixture's TearDown switches this off again, so the test does not have to, even when an
  // ASSERT ends it early.
  air::SetSynchronousDelivery(true);
  air::AddPeer({"p", "Tab", false, true});
  auto device = Result(wfd::WiFiDirectDevice::FromIdAsync("p"));
  ASSERT_TRUE(device);
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> inCall{false};
  std::atomic<int> calls{0};
  device.ConnectionStatusChanged([&](const wfd::WiFiDirectDevice&) {
    // Comparing thread ids shows that the handler ran on the thread that called Close, not merely
    // before the check.
    inCall = std::this_thread::get_id() == caller;
    ++calls;
  });
  device.Close();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(inCall);

  // What the caller holds across Close is still held when the handler runs: a lock taken on
  // both sides shows its fault at once.
  auto second = Result(wfd::WiFiDirectDevice::FromIdAsync("p"));
  // Stands in for a lock: it is true just while Close runs, so a handler that ran after Close
  // returned would read false.
  std::atomic<bool> held{false};
  std::atomic<bool> ranWhileHeld{false};
  second.ConnectionStatusChanged([&](const wfd::WiFiDirectDevice&) { ranWhileHeld = held.load(); });
  held = true;
  second.Close();
  held = false;
  EXPECT_TRUE(ranWhileHeld);

  // A watcher's first events come inside Start.
  std::atomic<int> added{0};
  auto watcher = wfd::DeviceWatcher::Create(
      wfd::WiFiDirectDevice::GetDeviceSelector(wfd::DeviceSelectorType::AssociationEndpoint), {},
      wfd::DeviceInformationKind::AssociationEndpoint);
  watcher.Added([&](const wfd::DeviceInformation&) { ++added; });
  watcher.Start();
  // One peer is in range, and closing its links did not remove it, so the count is exactly 1 with
  // no wait.
  EXPECT_EQ(added.load(), 1);

  // The publisher's first status comes inside Start.
  std::atomic<int> statuses{0};
  wfd::WiFiDirectAdvertisementPublisher publisher;
  publisher.StatusChanged(
      [&](const wfd::WiFiDirectAdvertisementPublisher&, const wfd::PublisherStatusChangedEventArgs&) { ++statuses; });
  publisher.Start();
  EXPECT_EQ(statuses.load(), 1);
}

}  // namespace
