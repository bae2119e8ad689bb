// The tablet's pairing with its radio on the simulated Wi-Fi Direct air, the PC's side played
// through the Wi-Fi Direct runtime calls: the PC joins the tablet's group only once it runs, and
// the tablet joins the PC's group when it is admitted (also when the group comes up a moment
// after the approval), or reports why not.
#include "platform/radio/wifi_direct.h"
#include "platform/radio/wifi_direct_air.h"
#include "tests/emulator/radio/air_radio.h"
#include "tests/emulator/radio/tablet_pairing.h"
#include "tests/emulator_radio/scripted_peers.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_root.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <mutex>

namespace {

using namespace radio_test;
namespace wfd = platform::wfd;
namespace air = platform::wfd::air;
using emu::radio::AirRadio;
using emu::radio::PairingOutcome;
using emu::radio::TabletPairing;
using emu::radio::TabletPairingOptions;
using testing_support::WaitFor;

// Upper bound in milliseconds for the waits below, and the default join timeout of the tablet
// under test.
constexpr int kLimitMs = 20000;
// Names the pairing attempt: the host states carry it, and the tablet's join report must echo it.
const std::string kNonce = "00112233445566aa";

// The buffer is zeroed and its last byte held back, so even a cut-off name ends in a zero; a
// failed call gives an empty name.
std::string HostName() {
  char host[256] = {};
  return ::gethostname(host, sizeof host - 1) == 0 ? std::string(host) : std::string();
}

// Blocks until the operation leaves Started. A timeout is recorded as a non-fatal failure, so
// GetResults is still called afterwards.
template <class T>
T Result(const wfd::AsyncOp<T>& op) {
  EXPECT_TRUE(WaitFor([&] { return op.Status() != wfd::AsyncStatus::Started; }, kLimitMs));
  return op.GetResults();
}

// The PC's group: a started publisher and a listener that admits (or declines) every request.
class PcGroup {
 public:
  // The handler is registered before start() can run, and it captures this, so the object must
  // stay where it was built; the mutex member already rules out copies and moves.
  explicit PcGroup(bool admit) : admit_(admit) {
    listener_.ConnectionRequested([this](const wfd::ConnectionRequestedEventArgs& args) {
      auto request = args.GetConnectionRequest();
      // Closing the request without opening a device is how the PC declines, which the tablet must
      // report as "declined".
      if (!admit_) {
        request.Close();
        return;
      }
      wfd::ConnectionParameters go;
      // On the Wi-Fi Direct scale of 0 to 15, 14 is a strong bid for the PC to own the group.
      go.GroupOwnerIntent = 14;
      auto op = wfd::WiFiDirectDevice::FromIdAsync(request.DeviceInformation().Id(), go);
      std::lock_guard lock(mu_);
      accepts_.push_back(op);
    });
  }
  void start() { publisher_.Start(); }

 private:
  const bool admit_;
  wfd::WiFiDirectAdvertisementPublisher publisher_;
  wfd::WiFiDirectConnectionListener listener_;
  std::mutex mu_;
  std::vector<wfd::AsyncOp<wfd::WiFiDirectDevice>> accepts_;  // kept: the links stay up
};

class AirPairingTest : public TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    // The air is cleared before the radio is made, so the reset cannot remove what the new radio
    // puts there.
    air::Reset();
    radio = std::make_unique<AirRadio>("emu-air-1", "Emu-Tab");
  }
  void TearDown() override {
    // The flow was built on the radio, so it has to go first.
    flow.reset();
    radio.reset();
    TempRootTest::TearDown();
  }

  // Replaces the current flow; the returned reference is good until the next start or
  // flow.reset().
  TabletPairing& start(bool pcGo, int joinTimeoutMs = kLimitMs) {
    TabletPairingOptions o;
    o.wdName = "Emu-Tab";
    o.code = "482913";
    o.pcGo = pcGo;
    o.pollMs = 5;
    o.joinTimeoutMs = joinTimeoutMs;
    flow = std::make_unique<TabletPairing>(o, host, *radio);
    flow->start();
    return *flow;
  }
  bool sawEvent(const std::string& state) {
    // Each poll scans the whole event list, so an event that came before the call counts too.
    return WaitFor(
        [&] {
          for (const Json& e : flow->events())
            if (e.value("state", "") == state) return true;
          return false;
        },
        kLimitMs);
  }
  Json requestWhen(const std::function<bool(const Json&)>& cond) {
    Json last;
    // The assignment inside the condition makes the returned request the one cond last saw. After
    // a timeout it is a request that did not match, so callers check its content.
    WaitFor([&] { return cond(last = host.lastRequest()); }, kLimitMs);
    return last;
  }
  // The host opens the attempt: its comparing state, until the tablet shows the code.
  void begin(const TabletPairing& f) {
    host.setState(Json{{"comparing", true}, {"nonce", kNonce}, {"target", f.id()}, {"expiresAt", 1900000000000LL}});
    // A fatal assertion leaves this helper, not the test that called it.
    ASSERT_TRUE(sawEvent("code"));
  }
  std::optional<PairingOutcome> outcome() {
    WaitFor([&] { return flow->outcome().has_value(); }, kLimitMs);
    return flow->outcome();
  }

  ScriptedGattHost host;
  std::unique_ptr<AirRadio> radio;
  std::unique_ptr<TabletPairing> flow;
};

TEST_F(AirPairingTest, ThePcJoinsTheTabletsGroupOnceItRuns) {
  TabletPairing& f = start(false);
  // Waiting for a first request shows the flow is running, so the refusal below is not just a
  // tablet that has yet to start.
  requestWhen([](const Json& r) { return !r.empty(); });
  // No group before the approval: the PC cannot join the tablet.
  EXPECT_FALSE(Result(wfd::WiFiDirectDevice::FromIdAsync("emu-air-1")));

  begin(f);
  host.setState(Json{{"approved", true}, {"phase", "approved"}, {"target", f.id()}, {"nonce", kNonce}});
  ASSERT_TRUE(sawEvent("group"));
  const auto device = Result(wfd::WiFiDirectDevice::FromIdAsync("emu-air-1"));
  ASSERT_TRUE(device);
  const auto pairs = device.GetConnectionEndpointPairs();
  ASSERT_EQ(pairs.size(), 1u);
  // The pair is seen from the PC: local is the PC's address, remote is the tablet's as group
  // owner.
  const std::string pcIp = pairs[0].LocalHostName->DisplayName;
  EXPECT_EQ(pairs[0].RemoteHostName->DisplayName, "192.168.49.1");
  // rfind with position 0 tests for a prefix; the last number of the PC's address is left open.
  EXPECT_EQ(pcIp.rfind("192.168.49.", 0), 0u) << pcIp;
  ASSERT_TRUE(sawEvent("link"));

  // This second approved state adds the PC's address and port, which the flow needs to finish as
  // ready.
  host.setState(Json{{"approved", true}, {"wdHostIp", pcIp}, {"port", 5000}, {"target", f.id()}, {"nonce", kNonce}});
  const auto out = outcome();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->kind, PairingOutcome::Kind::ready);
  EXPECT_EQ(out->hostIp, pcIp);
  EXPECT_EQ(out->localIp, "192.168.49.1");
  EXPECT_TRUE(radio->linkUp());
  EXPECT_EQ(radio->peerIp(), pcIp);
}

TEST_F(AirPairingTest, TheTabletJoinsThePcGroupAndReportsItsAddress) {
  PcGroup group(true);
  group.start();
  TabletPairing& f = start(true);
  begin(f);
  // The tablet must join although hasGroup is false; it finds the group by the PC's name.
  host.setState(Json{{"approved", true}, {"phase", "approved"}, {"target", f.id()}, {"nonce", kNonce},
                     {"role", "wgo"}, {"hostWdName", HostName()}, {"hasGroup", false}});
  const Json joined = requestWhen([](const Json& r) { return r.value("joined", false); });
  EXPECT_EQ(joined["clientIp"], "192.168.137.2");
  EXPECT_EQ(joined["nonce"], kNonce);
  EXPECT_EQ(radio->peerIp(), "192.168.137.1");

  host.setState(Json{{"approved", true}, {"role", "wgo"}, {"wdHostIp", "192.168.137.1"}, {"port", 5000},
                     {"target", f.id()}, {"nonce", kNonce}});
  const auto out = outcome();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->kind, PairingOutcome::Kind::ready);
  EXPECT_EQ(out->localIp, "192.168.137.2");
}

TEST_F(AirPairingTest, AGroupThatComesUpAfterTheApprovalIsStillJoined) {
  PcGroup group(true);
  TabletPairing& f = start(true);
  begin(f);
  host.setState(Json{{"approved", true}, {"phase", "approved"}, {"target", f.id()}, {"nonce", kNonce},
                     {"role", "wgo"}, {"hostWdName", HostName()}, {"hasGroup", false}});
  // Seeing "joining" first proves the attempt began while the PC had no group running.
  ASSERT_TRUE(sawEvent("joining"));
  group.start();
  // Accepting joinFail as well ends the wait at once on a failed join, and the check below then
  // prints the reason.
  const Json joined = requestWhen([](const Json& r) { return r.value("joined", false) || r.contains("joinFail"); });
  EXPECT_EQ(joined.value("joined", false), true) << joined;
}

TEST_F(AirPairingTest, ADeclinedOrMissingGroupIsReportedAsTheJoinFailure) {
  struct Case {
    const char* what;
    bool group;
    bool admit;
    const char* reason;
  };
  for (const Case& c : {Case{"declined", true, false, "declined"}, Case{"no group", false, false, "no group"}}) {
    SCOPED_TRACE(c.what);
    // The old flow is stopped before the requests are cleared, so a joinFail from the first case
    // cannot satisfy the second.
    flow.reset();
    host.clearRequests();
    std::optional<PcGroup> group;
    if (c.group) {
      group.emplace(c.admit);
      group->start();
    }
    // The short join timeout lets the "no group" case give up after 600 ms, well inside the 20000
    // ms wait for its report.
    TabletPairing& f = start(true, 600);
    begin(f);
    host.setState(Json{{"approved", true}, {"phase", "approved"}, {"target", f.id()}, {"nonce", kNonce},
                       {"role", "wgo"}, {"hostWdName", HostName()}, {"hasGroup", false}});
    const Json r = requestWhen([](const Json& j) { return j.contains("joinFail"); });
    EXPECT_EQ(r["joinFail"], c.reason);
    EXPECT_FALSE(radio->linkUp());
    // Ends the tablet's side while the PC's group, local to this pass, still exists.
    flow.reset();
  }
}

}  // namespace
