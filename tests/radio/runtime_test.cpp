// The Wi-Fi Direct runtime on the simulated air, in one process: asynchronous operations,
// the device watcher, pairing, links, the publisher and the connection listener.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/radio/air_fixture.h"

using namespace radio_test;
using wfd::AsyncStatus;

namespace {

// Drives the Wi-Fi Direct API against a simulated air and checks what callers see. Tests put peers
// on the air, optionally script how the next operation ends, then start it and wait with Ended or
// Result. Events arrive on other threads and are passed to the test through an Inbox, whose Next
// gives them in order. The air's journal and stored pairings show what reached the radio side.
// Outcomes scripted for an operation are used up by the calls they answer, while the Fail switches
// used here hold until they are reset with 0.
constexpr int32_t kAccessDenied = static_cast<int32_t>(0x80070005u);
constexpr int32_t kIllegalCall = static_cast<int32_t>(0x8000000Eu);

// Waits for the lookup to end and returns its result, which is empty for an unknown id. Looking
// the peer up again gives tests its present pairing state.
wfd::DeviceInformation Info(const std::string& id) {
  return Result(wfd::DeviceInformation::CreateFromIdAsync(id, {}, wfd::DeviceInformationKind::AssociationEndpoint));
}

// Turns a thrown RuntimeError into its code, so 0 means that fn returned normally. The message is
// left untouched in that case, and other exception types pass through.
int32_t HrOf(const std::function<void()>& fn, std::string* message = nullptr) {
  try {
    fn();
  } catch (const wfd::RuntimeError& e) {
    if (message) *message = e.what();
    return e.hr();
  }
  return 0;
}

TEST_F(WifiDirectAirTest, ScriptedOutcomesEndTheOperationAsScripted) {
  air::AddPeer({"peer-1", "Galaxy Tab", false, true});
  struct Case {
    const char* what;
    air::Outcome outcome;
    AsyncStatus status;
    bool hasInfo;
  };
  // "null" and "complete" both end as Completed, so the status alone does not say whether there is
  // a device; the result has to be tested too.
  const Case cases[] = {
      {"complete", air::Outcome::Completes(), AsyncStatus::Completed, true},
      {"null", air::Outcome::Nulls(), AsyncStatus::Completed, false},
      {"error", air::Outcome::Fails(kAccessDenied, "bị từ chối"), AsyncStatus::Error, false},
      {"delayed", air::Outcome::Completes(0, 30), AsyncStatus::Completed, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    air::ScriptCreateFromId("peer-1", c.outcome);
    auto op = wfd::DeviceInformation::CreateFromIdAsync("peer-1", {}, wfd::DeviceInformationKind::AssociationEndpoint);
    ASSERT_TRUE(Ended(op));
    EXPECT_EQ(op.Status(), c.status);
    if (c.status == AsyncStatus::Error) {
      std::string message;
      EXPECT_EQ(HrOf([&] { op.GetResults(); }, &message), kAccessDenied);
      EXPECT_EQ(message, "bị từ chối");
      // A failed operation has no result to look at: GetResults has just thrown the scripted
      // error.
      continue;
    }
    auto info = op.GetResults();
    EXPECT_EQ(static_cast<bool>(info), c.hasInfo);
    if (info) {
      EXPECT_EQ(info.Name(), "Galaxy Tab");
    }
  }
  // Unscripted: the peer as it is; an unknown id gives the null result.
  EXPECT_EQ(Info("peer-1").Id(), "peer-1");
  // The lookup succeeds with an empty result; an unknown id is not an error.
  EXPECT_FALSE(Info("nobody"));
}

TEST_F(WifiDirectAirTest, NeverEndsUntilCancelledAndTheHandlerRunsOnAnAirThread) {
  air::AddPeer({"peer-1", "Tab", false, true});
  air::ScriptCreateFromId("peer-1", air::Outcome::Never());
  auto op = wfd::DeviceInformation::CreateFromIdAsync("peer-1", {}, wfd::DeviceInformationKind::AssociationEndpoint);
  Inbox inbox;
  // Atomic because the handler writes it on another thread. It is stored before inbox.Put, so once
  // Next returns, the value read below is final.
  std::atomic<bool> onCaller{false};
  const auto caller = std::this_thread::get_id();
  op.Completed([&](AsyncStatus s) {
    onCaller = std::this_thread::get_id() == caller;
    inbox.Put(std::to_string(static_cast<int>(s)));
  });
  EXPECT_EQ(op.Status(), AsyncStatus::Started);
  // Asking for the result is an illegal call while the operation runs, and again below after it
  // was cancelled; a cancelled operation holds no result.
  EXPECT_EQ(HrOf([&] { op.GetResults(); }), kIllegalCall);
  op.Cancel();
  EXPECT_EQ(op.Status(), AsyncStatus::Canceled);
  EXPECT_EQ(inbox.Next(), std::to_string(static_cast<int>(AsyncStatus::Canceled)));
  EXPECT_FALSE(onCaller);
  EXPECT_EQ(HrOf([&] { op.GetResults(); }), kIllegalCall);

  // A delayed completion after a cancel is dropped; a handler set late runs at once.
  air::ScriptCreateFromId("peer-1", air::Outcome::Completes(0, 20));
  auto late = wfd::DeviceInformation::CreateFromIdAsync("peer-1", {}, wfd::DeviceInformationKind::AssociationEndpoint);
  late.Cancel();
  // The operation has already ended when this handler is set, and it must still be called, with
  // Canceled, whose value is 2.
  late.Completed([&](AsyncStatus s) { inbox.Put("late " + std::to_string(static_cast<int>(s))); });
  EXPECT_EQ(inbox.Next(), "late 2");
  auto done = wfd::DeviceInformation::CreateFromIdAsync("peer-1", {}, wfd::DeviceInformationKind::AssociationEndpoint);
  ASSERT_TRUE(Ended(done));
  // Checked after another lookup has run to its end: the cancelled operation has not turned into
  // Completed meanwhile.
  EXPECT_EQ(late.Status(), AsyncStatus::Canceled);
}

TEST_F(WifiDirectAirTest, WatcherReportsPeersComingAndGoing) {
  air::AddPeer({"a", "Alpha", false, true});
  // Out of range at the start, so the first enumeration must leave it out; it appears once it
  // comes into range.
  air::AddPeer({"far", "Far", false, false});
  auto watcher = wfd::DeviceWatcher::Create(
      wfd::WiFiDirectDevice::GetDeviceSelector(wfd::DeviceSelectorType::AssociationEndpoint), {},
      wfd::DeviceInformationKind::AssociationEndpoint);
  Inbox inbox;
  watcher.Added([&](const wfd::DeviceInformation& d) { inbox.Put("+" + d.Id() + " " + d.Name()); });
  watcher.Removed([&](const wfd::DeviceInformationUpdate& u) { inbox.Put("-" + u.Id); });
  watcher.EnumerationCompleted([&] { inbox.Put("enumerated"); });
  watcher.Start();
  EXPECT_EQ(inbox.Next(), "+a Alpha");
  EXPECT_EQ(inbox.Next(), "enumerated");
  EXPECT_EQ(watcher.Status(), wfd::DeviceWatcherStatus::EnumerationCompleted);
  // A watcher that is already running refuses a second Start with its own error code, and it goes
  // on reporting, as the events below show.
  EXPECT_EQ(HrOf([&] { watcher.Start(); }), static_cast<int32_t>(0x8000000Du));

  air::SetPeerInRange("far", true);
  EXPECT_EQ(inbox.Next(), "+far Far");
  air::SetPeerInRange("a", false);
  EXPECT_EQ(inbox.Next(), "-a");
  // Removing a peer that is in range looks the same to the watcher as one that moves away.
  air::RemovePeer("far");
  EXPECT_EQ(inbox.Next(), "-far");
  // A hostile-looking name must arrive byte for byte: 7 bytes with control and multi-byte
  // characters, 10000 letters and a final 0xff that is not valid UTF-8, 10008 bytes together.
  const std::string odd = std::string("Tab\x01\xe2\x80\xae", 7) + std::string(10000, 'x') + "\xff";
  air::AddPeer({"odd", odd, false, true});
  EXPECT_EQ(inbox.Next(), "+odd " + odd);

  watcher.Stop();
  air::AddPeer({"b", "Beta", false, true});
  // Nothing more reaches a stopped watcher; a new one sees the peers in range.
  auto second = wfd::DeviceWatcher::Create(
      wfd::WiFiDirectDevice::GetDeviceSelector(wfd::DeviceSelectorType::AssociationEndpoint), {},
      wfd::DeviceInformationKind::AssociationEndpoint);
  Inbox more;
  second.Added([&](const wfd::DeviceInformation& d) { more.Put(d.Id()); });
  second.EnumerationCompleted([&] { more.Put("enumerated"); });
  second.Start();
  // Braces evaluate the calls from left to right, so the vector keeps the order of arrival. "a" is
  // out of range and "far" is gone. "b" comes before "odd" although it was added later.
  std::vector<std::string> seen{more.Next(), more.Next(), more.Next()};
  EXPECT_EQ(seen, (std::vector<std::string>{"b", "odd", "enumerated"}));
  // The second watcher has reported "b" by now, while the stopped one has delivered nothing.
  EXPECT_EQ(inbox.Size(), 0u);
  EXPECT_TRUE(Contains(air::Journal(), "watcher.start"));
  EXPECT_TRUE(Contains(air::Journal(), "watcher.stop"));
}

// A failed Start or Stop must leave the watcher usable: after each switch is reset with 0, the
// same call on the same object succeeds.
TEST_F(WifiDirectAirTest, WatcherStartAndStopFailByScript) {
  auto watcher = wfd::DeviceWatcher::Create("", {}, wfd::DeviceInformationKind::AssociationEndpoint);
  air::FailWatcherStart(kAccessDenied, "radio off");
  std::string message;
  EXPECT_EQ(HrOf([&] { watcher.Start(); }, &message), kAccessDenied);
  EXPECT_EQ(message, "radio off");
  air::FailWatcherStart(0);
  watcher.Start();
  air::FailWatcherStop(kAccessDenied);
  EXPECT_EQ(HrOf([&] { watcher.Stop(); }), kAccessDenied);
  air::FailWatcherStop(0);
  watcher.Stop();
  EXPECT_EQ(watcher.Status(), wfd::DeviceWatcherStatus::Stopped);
}

TEST_F(WifiDirectAirTest, PairingNeedsAnAcceptingHandler) {
  air::AddPeer({"p", "Tab", false, true});
  wfd::ConnectionParameters go0;
  // Makes one complete pairing attempt, with or without a handler, and returns its status. The
  // handler copies accept, so it does not depend on this call's locals.
  auto pair = [&](bool subscribe, bool accept) {
    auto info = Info("p");
    auto pairing = info.Pairing();
    // Stays 0 when nothing subscribes, so the removal below is also called with a token that was
    // never handed out.
    wfd::EventToken token = 0;
    if (subscribe)
      token = pairing.PairingRequested([accept](wfd::PairingRequestedEventArgs& args) {
        EXPECT_EQ(args.PairingKind(), wfd::DevicePairingKinds::ConfirmOnly);
        // Returning without Accept is how a handler refuses; there is no separate call for it
        // here.
        if (accept) args.Accept();
      });
    auto result = Result(pairing.PairAsync(wfd::DevicePairingKinds::ConfirmOnly,
                                           wfd::DevicePairingProtectionLevel::Default, go0));
    pairing.RemovePairingRequested(token);
    return result.Status;
  };
  EXPECT_EQ(pair(false, false), wfd::DevicePairingResultStatus::RequiredHandlerNotRegistered);
  EXPECT_EQ(pair(true, false), wfd::DevicePairingResultStatus::RejectedByHandler);
  // The refused attempt must leave nothing stored, or the accepted one after it would report
  // AlreadyPaired.
  EXPECT_FALSE(Info("p").Pairing().IsPaired());
  EXPECT_EQ(pair(true, true), wfd::DevicePairingResultStatus::Paired);
  EXPECT_TRUE(Info("p").Pairing().IsPaired());
  EXPECT_EQ(pair(true, true), wfd::DevicePairingResultStatus::AlreadyPaired);
  // Two accepted attempts leave one record, because the second ended as AlreadyPaired.
  ASSERT_EQ(air::StoredPairings().size(), 1u);
  EXPECT_EQ(air::StoredPairings()[0].name, "Tab");
  const auto journal = air::Journal();
  EXPECT_TRUE(Contains(journal, "pair p go=0"));
  EXPECT_TRUE(Contains(journal, "pair.accept p"));

  // Scripted statuses come one per call; a time-out is a pairing that never ends.
  air::ScriptPair("p", {air::Outcome::Completes(19), air::Outcome::Never()});
  // The operation itself completes, and the scripted 19 becomes the pairing status Failed. The
  // peer is already paired at this point, so the script is consulted before the stored state.
  EXPECT_EQ(pair(true, true), wfd::DevicePairingResultStatus::Failed);
  auto info = Info("p");
  auto never = info.Pairing().PairAsync(wfd::DevicePairingKinds::ConfirmOnly,
                                        wfd::DevicePairingProtectionLevel::Default, go0);
  EXPECT_EQ(never.Status(), AsyncStatus::Started);
  // Ends the operation that would otherwise still be pending when the test finishes.
  never.Cancel();
}

TEST_F(WifiDirectAirTest, UnpairingAndTheStoredList) {
  // "a" and "b" are paired but out of range, "c" is in range but not paired, so a search that
  // mixes up the two conditions gives the wrong peers.
  air::AddPeer({"a", "A", true, false});
  air::AddPeer({"b", "B", true, false});
  air::AddPeer({"c", "C", false, true});
  // Adding the paired condition to the selector switches the search from peers in range to stored
  // pairings, which is why the absent "a" and "b" are found.
  const std::string paired = wfd::WiFiDirectDevice::GetDeviceSelector(wfd::DeviceSelectorType::AssociationEndpoint) +
                             " AND System.Devices.Aep.IsPaired:=System.StructuredQueryType.Boolean#True";
  auto found = Result(wfd::DeviceInformation::FindAllAsync(paired));
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].Name(), "A");
  // The scripted 3 becomes the status AccessDenied. The operation still completes, so the refusal
  // shows in the result, not as an exception.
  air::ScriptUnpair("b", air::Outcome::Completes(3));
  EXPECT_EQ(Result(found[0].Pairing().UnpairAsync()).Status, wfd::DeviceUnpairingResultStatus::Unpaired);
  EXPECT_EQ(Result(found[1].Pairing().UnpairAsync()).Status, wfd::DeviceUnpairingResultStatus::AccessDenied);
  // The same object is asked twice: it follows the current pairing state and not the one from when
  // it was found.
  EXPECT_EQ(Result(found[0].Pairing().UnpairAsync()).Status, wfd::DeviceUnpairingResultStatus::AlreadyUnpaired);
  // Only "a" was removed; the refused attempt must leave the record of "b" in place.
  ASSERT_EQ(air::StoredPairings().size(), 1u);
  EXPECT_EQ(air::StoredPairings()[0].id, "b");
  EXPECT_TRUE(Contains(air::Journal(), "unpair a"));

  air::FailIsPaired("b", kAccessDenied);
  EXPECT_EQ(HrOf([&] { found[1].Pairing().IsPaired(); }), kAccessDenied);
  air::ScriptFindAll(air::Outcome::Fails(kAccessDenied));
  auto failed = wfd::DeviceInformation::FindAllAsync(paired);
  ASSERT_TRUE(Ended(failed));
  EXPECT_EQ(failed.Status(), AsyncStatus::Error);
  // Without the paired filter: the peers in range.
  auto near = Result(wfd::DeviceInformation::FindAllAsync(
      wfd::WiFiDirectDevice::GetDeviceSelector(wfd::DeviceSelectorType::AssociationEndpoint)));
  // The failure scripted for the previous search was used up by it, so this one runs normally.
  ASSERT_EQ(near.size(), 1u);
  EXPECT_EQ(near[0].Id(), "c");
}

TEST_F(WifiDirectAirTest, LinkInThePeersGroupDropsWithAnEvent) {
  air::AddPeer({"p", "Tab", false, true});
  auto device = Result(wfd::WiFiDirectDevice::FromIdAsync("p"));
  ASSERT_TRUE(device);
  EXPECT_EQ(device.ConnectionStatus(), wfd::ConnectionStatus::Connected);
  auto pairs = device.GetConnectionEndpointPairs();
  ASSERT_EQ(pairs.size(), 1u);
  // The peer owns the group and has the .1 address, so this side is the client with .2.
  EXPECT_EQ(pairs[0].LocalHostName->DisplayName, "192.168.49.2");
  EXPECT_EQ(pairs[0].RemoteHostName->DisplayName, "192.168.49.1");
  Inbox inbox;
  device.ConnectionStatusChanged([&](const wfd::WiFiDirectDevice& sender) {
    inbox.Put(sender.DeviceId() + (sender.ConnectionStatus() == wfd::ConnectionStatus::Connected ? " up" : " down"));
    EXPECT_TRUE(sender == device);
  });
  // Sends the event although the link was already up. A handler therefore has to read the status
  // from the sender and cannot take an event to mean a change.
  air::LinkConnectedEvent("p");
  EXPECT_EQ(inbox.Next(), "p up");
  air::DropLink("p");
  EXPECT_EQ(inbox.Next(), "p down");
  EXPECT_EQ(device.ConnectionStatus(), wfd::ConnectionStatus::Disconnected);
  EXPECT_TRUE(Contains(air::Journal(), "fromid p go=0"));

  // Out of range, or an unknown id: no link.
  air::SetPeerInRange("p", false);
  // A link that cannot be made gives an empty device, not an error, so callers must test the
  // result.
  EXPECT_FALSE(Result(wfd::WiFiDirectDevice::FromIdAsync("p")));
  EXPECT_FALSE(Result(wfd::WiFiDirectDevice::FromIdAsync("nobody")));
}

TEST_F(WifiDirectAirTest, CloseEndsTheLinkAndFailsByScript) {
  air::AddPeer({"p", "Tab", false, true});
  auto device = Result(wfd::WiFiDirectDevice::FromIdAsync("p"));
  ASSERT_TRUE(device);
  Inbox inbox;
  device.ConnectionStatusChanged([&](const wfd::WiFiDirectDevice&) { inbox.Put("changed"); });
  air::FailClose("p", kAccessDenied);
  air::FailEndpointPairs("p", kAccessDenied);
  // The failed Close leaves the device open, so it can be closed once the switch is reset.
  EXPECT_EQ(HrOf([&] { device.Close(); }), kAccessDenied);
  EXPECT_EQ(HrOf([&] { device.GetConnectionEndpointPairs(); }), kAccessDenied);
  air::FailClose("p", 0);
  air::FailEndpointPairs("p", 0);
  device.Close();
  // Closing again must not throw, even though the link is already gone.
  device.Close();
  EXPECT_EQ(inbox.Next(), "changed");
  EXPECT_EQ(device.ConnectionStatus(), wfd::ConnectionStatus::Disconnected);
  // A closed device refuses to give its addresses, with a different code from the scripted one
  // above.
  EXPECT_EQ(HrOf([&] { device.GetConnectionEndpointPairs(); }), static_cast<int32_t>(0x80000013u));
  int closes = 0;
  // Each comparison adds 1 or 0. The sum is 3: the failed call, the one that closed the link and
  // the repeated one are all recorded.
  for (const auto& e : air::Journal()) closes += e == "device.close p";
  EXPECT_EQ(closes, 3);
}

TEST_F(WifiDirectAirTest, ScriptedEndpointPairsComeAsGiven) {
  air::AddPeer({"p", "Tab", false, true});
  using Pairs = std::vector<wfd::EndpointPair>;
  // Shapes a caller must cope with: a link without addresses, IPv6 with a zone after the percent
  // sign, two pairs of which one has no local address, and a plain IPv4 pair from the 137 network.
  const Pairs cases[] = {
      {},
      {{wfd::HostName{"fe80::1%12"}, wfd::HostName{"fe80::2%12"}}},
      {{wfd::HostName{"169.254.3.4"}, wfd::HostName{"169.254.3.5"}}, {std::nullopt, wfd::HostName{"192.168.49.1"}}},
      {{wfd::HostName{"192.168.137.1"}, wfd::HostName{"192.168.137.7"}}},
  };
  for (const auto& pairs : cases) {
    // Scripted anew in each round, because a script answers one connection attempt.
    air::ScriptFromId("p", air::Outcome::Completes(), pairs);
    auto device = Result(wfd::WiFiDirectDevice::FromIdAsync("p"));
    ASSERT_TRUE(device);
    const auto got = device.GetConnectionEndpointPairs();
    ASSERT_EQ(got.size(), pairs.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].LocalHostName.has_value(), pairs[i].LocalHostName.has_value());
      // The local name may be missing, so it is tested before it is read. The remote name is read
      // directly because each pair in the table has one.
      if (got[i].LocalHostName) {
        EXPECT_EQ(got[i].LocalHostName->DisplayName, pairs[i].LocalHostName->DisplayName);
      }
      EXPECT_EQ(got[i].RemoteHostName->DisplayName, pairs[i].RemoteHostName->DisplayName);
    }
    // Ends this link before the next round connects to the same peer.
    device.Close();
  }
  air::ScriptFromId("p", air::Outcome::Nulls());
  EXPECT_FALSE(Result(wfd::WiFiDirectDevice::FromIdAsync("p")));
  air::ScriptFromId("p", air::Outcome::Fails(kAccessDenied));
  auto failed = wfd::WiFiDirectDevice::FromIdAsync("p");
  // The failure shows in two steps: the operation ends, and then GetResults throws the scripted
  // code.
  ASSERT_TRUE(Ended(failed));
  EXPECT_EQ(HrOf([&] { failed.GetResults(); }), kAccessDenied);
}

}  // namespace
