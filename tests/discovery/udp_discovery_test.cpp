// Discovery on loopback: the host's socket on 127.0.0.1, every beacon aimed at a scripted device,
// its timers on a manual clock.
#include "app/link/discovery/udp_discovery.h"
#include "tests/discovery/table_interfaces.h"
#include "tests/emulator/discovery_peer.h"
#include "tests/support/manual_clock.h"
#include "tests/support/qt_app.h"

#include <QUdpSocket>

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <memory>

using namespace app;
using discovery_test::TableInterfaces;
using testing_support::runUntil;

namespace {

const QString kHostId = QStringLiteral("h0570000000000000000000000000000000000000000000000000000000000001");

// Two things move a test forward. Datagrams travel over real loopback sockets and need the event
// loop, hence runUntil; beacons and sweeps hang on the manual clock and fire when a test advances
// it. Waiting for a datagram therefore never ages a device.
class UdpDiscoveryTest : public ::testing::Test {
 protected:
  testing_support::ManualClock clock;
  TableInterfaces interfaces;
  // The device that beacons are aimed at (the stand-in for everyone on the network).
  emu::DiscoveryPeer device{"127.0.0.1"};
  // Read through a callback each time it is needed, so a test can change it while discovery runs.
  int controlPort = 5000;
  DiscoverySelf me{kHostId, QStringLiteral("My PC")};
  std::unique_ptr<UdpDiscovery> discovery;
  QList<QList<DiscoveredDevice>> publications;
  QStringList logs;

  void SetUp() override {
    testing_support::qtApp();
    ASSERT_TRUE(device.ok());
    // One interface whose "broadcast" address is loopback, so the per-interface beacon stays local.
    interfaces.table << TableInterfaces::iface("test0", "127.0.0.1", kIfTypeEthernet, true, {}, 8, "127.0.0.1");
  }

  void TearDown() override {
    // Discovery goes first, while everything its signal handlers write to still exists.
    // publications and logs are declared after it, so without this reset they would be destroyed
    // before it.
    discovery.reset();
    testing_support::spin(3);
  }

  UdpDiscovery::Options loopbackOptions() {
    UdpDiscovery::Options o;
    o.bindAddress = QHostAddress(QHostAddress::LocalHost);
    // Port 0 lets the system pick a free port, so tests can run side by side. The real number is
    // known only after the start, through hostPort().
    o.port = 0;
    o.peerPort = device.port();
    o.broadcastTarget = QHostAddress(QHostAddress::LocalHost);
    o.interfaces = &interfaces;
    o.self = [this] { return me; };
    return o;
  }

  void make(UdpDiscovery::Options o) {
    discovery = std::make_unique<UdpDiscovery>([this] { return controlPort; }, clock, std::move(o));
    // Connected before any start, so that the first publication and a failed bind's log line are
    // caught.
    QObject::connect(discovery.get(), &UdpDiscovery::devicesChanged,
                     [this](const QList<DiscoveredDevice>& list) { publications << list; });
    QObject::connect(discovery.get(), &UdpDiscovery::logs, [this](const QString& l) { logs << l; });
  }

  void startDefault() {
    make(loopbackOptions());
    QCoro::waitFor(discovery->start());
    // Leaves only this helper when it fails; the calling test carries on with the failure
    // recorded.
    ASSERT_TRUE(discovery->isRunning());
  }

  quint16 hostPort() const { return discovery->boundPort(); }

  std::optional<DiscoveredDevice> listed(const QString& id) const {
    for (const auto& d : discovery->devices()) {
      if (d.id == id) return d;
    }
    return std::nullopt;
  }

  // Waits until the device with id was last heard at the current time.
  bool heardNow(const QString& id) {
    // The clock stands still during the wait, so the times match only once an announcement sent
    // since the last advance has been handled. A second announcement at the same clock time cannot
    // be told apart from the first this way.
    return runUntil([&] {
      auto d = listed(id);
      return d && d->lastSeenMs == clock.nowMs();
    });
  }

  QStringList names() const {
    QStringList out;
    for (const auto& d : discovery->devices()) out << d.name;
    return out;
  }
};

TEST_F(UdpDiscoveryTest, DeviceSeesBeaconIsAnsweredListedAndAskedToConnect) {
  startDefault();

  // One beacon to the broadcast target from the listening socket, one per interface address.
  ASSERT_TRUE(runUntil([&] { return device.beacons().size() >= 2; }));
  const auto beacons = device.beacons();
  ASSERT_EQ(beacons.size(), 2u);
  EXPECT_EQ(beacons[0].port, 5000);
  EXPECT_EQ(QString::fromStdString(beacons[0].id), kHostId);
  EXPECT_EQ(beacons[0].name, "My PC");
  // The main beacon leaves from the listening socket, so its source port is the one a device can
  // answer to. The per-interface copy comes from another socket.
  EXPECT_EQ(device.poll()[0].fromPort, hostPort());
  EXPECT_NE(device.poll()[1].fromPort, hostPort());
  // Emptied between steps so that each later wait and count sees only datagrams of its own step.
  device.clear();

  // The device announces itself; the host answers it at once, to its own port.
  ASSERT_TRUE(device.announce(hostPort(), 7000, "tab-1", "Tab One"));
  ASSERT_TRUE(runUntil([&] { return listed("tab-1").has_value(); }));
  const DiscoveredDevice d = *listed("tab-1");
  EXPECT_EQ(d.name, "Tab One");
  EXPECT_EQ(d.address, "127.0.0.1");
  EXPECT_EQ(d.addresses, QStringList{"127.0.0.1"});
  EXPECT_EQ(d.lastSeenMs, clock.nowMs());
  ASSERT_TRUE(runUntil([&] { return !device.beacons().empty(); }));
  EXPECT_EQ(device.poll().front().fromPort, hostPort());
  EXPECT_EQ(QString::fromStdString(device.beacons().front().id), kHostId);
  device.clear();

  // The user asks the listed device to connect.
  discovery->sendConnectRequest(d.address, d.id);
  ASSERT_TRUE(runUntil([&] { return !device.connectRequests().empty(); }));
  // The fields are the marker, the id of the device being asked and the id of the asking host,
  // closed by a bar. The device's id comes first so that a receiver can tell whether the request
  // is meant for it.
  EXPECT_EQ(device.poll().front().bytes, "QEL1C|tab-1|" + kHostId.toStdString() + "|");
  EXPECT_EQ(device.connectRequests().front().senderId, kHostId.toStdString());
  device.clear();

  // Beacons follow the control port of the moment and repeat every 2 s.
  controlPort = 5123;
  clock.advance(UdpDiscovery::kBeaconMs);
  // Waits for both copies, the main one and the one for test0, and then reads the port. 5123 shows
  // that the port is fetched for each beacon and not kept from the start.
  ASSERT_TRUE(runUntil([&] { return device.beacons().size() >= 2; }));
  EXPECT_EQ(device.beacons()[0].port, 5123);
}

// Time runs in sweeps of 2 s. Quiet speaks once at 0 s and is still listed after the sweep at 6 s,
// since its silence is then exactly the limit. The sweep at 8 s removes it.
TEST_F(UdpDiscoveryTest, SilentDeviceExpiresAtTheNextSweepAndAnAnnouncingOneStays) {
  startDefault();
  emu::DiscoveryPeer quiet{"127.0.0.1"}, chatty{"127.0.0.1"};
  ASSERT_TRUE(quiet.announce(hostPort(), 7000, "quiet", "Quiet"));
  ASSERT_TRUE(chatty.announce(hostPort(), 7000, "chatty", "Chatty"));
  ASSERT_TRUE(runUntil([&] { return discovery->devices().size() == 2; }));

  // 6 s exactly is not yet "more than 6 s".
  for (int i = 0; i < 3; ++i) {
    clock.advance(UdpDiscovery::kSweepMs);
    ASSERT_TRUE(chatty.announce(hostPort(), 7000, "chatty", "Chatty"));
    // Needed before the next advance: otherwise the clock could move while the announcement is
    // still in the socket, and chatty would be stamped with a later time.
    ASSERT_TRUE(heardNow("chatty"));
  }
  EXPECT_TRUE(listed("quiet").has_value());

  // The index of the next publication. The sweep runs inside advance(), before the new
  // announcement is read, so the entry at this index is the removal and holds chatty alone.
  const int before = static_cast<int>(publications.size());
  for (int i = 0; i < 10; ++i) {
    clock.advance(UdpDiscovery::kSweepMs);
    ASSERT_TRUE(chatty.announce(hostPort(), 7000, "chatty", "Chatty"));
    ASSERT_TRUE(heardNow("chatty"));
    if (i == 0) {
      EXPECT_FALSE(listed("quiet").has_value());
      EXPECT_EQ(publications[before].size(), 1);  // the sweep published the removal
    }
  }
  EXPECT_EQ(names(), QStringList{"Chatty"});

  // Once chatty falls silent too, it is gone within two more sweeps past 6 s.
  clock.advance(4 * UdpDiscovery::kSweepMs);
  // Chatty was last heard at 26 s, after 3 + 10 sweeps of 2 s, and the clock now stands at 34 s.
  // Its silence of 8 s is past the limit.
  EXPECT_TRUE(discovery->devices().isEmpty());
  EXPECT_TRUE(publications.last().isEmpty());
}

TEST_F(UdpDiscoveryTest, PreferredAddressHoldsWhileHeardAndMovesWhenItFallsSilent) {
  startDefault();
  emu::DiscoveryPeer first{"127.0.0.2"}, second{"127.0.0.3"};
  ASSERT_TRUE(first.ok() && second.ok());

  ASSERT_TRUE(first.announce(hostPort(), 7000, "dual", "Dual"));
  ASSERT_TRUE(heardNow("dual"));
  EXPECT_EQ(listed("dual")->address, "127.0.0.2");

  clock.advance(2'000);
  ASSERT_TRUE(second.announce(hostPort(), 7000, "dual", "Dual"));
  ASSERT_TRUE(heardNow("dual"));
  EXPECT_EQ(listed("dual")->address, "127.0.0.2");
  // The preferred address comes first in the list. The second was heard more recently, yet that
  // alone does not move the preference.
  EXPECT_EQ(listed("dual")->addresses, (QStringList{"127.0.0.2", "127.0.0.3"}));

  clock.advance(2'000);  // t = 4 s: the first address was heard 4 s ago
  ASSERT_TRUE(second.announce(hostPort(), 7000, "dual", "Dual"));
  ASSERT_TRUE(heardNow("dual"));
  EXPECT_EQ(listed("dual")->address, "127.0.0.2");

  clock.advance(2'000);  // t = 6 s: the first address is 6 s silent
  ASSERT_TRUE(second.announce(hostPort(), 7000, "dual", "Dual"));
  ASSERT_TRUE(heardNow("dual"));
  // At exactly 6 s of silence an address is already dropped, whereas a whole device is kept at
  // exactly 6 s. The two limits treat the boundary differently.
  EXPECT_EQ(listed("dual")->address, "127.0.0.3");
  EXPECT_EQ(listed("dual")->addresses, QStringList{"127.0.0.3"});

  // The first address comes back: the preferred one stays while it is heard.
  ASSERT_TRUE(first.announce(hostPort(), 7000, "dual", "Dual"));
  // heardNow() would be no use here, as the clock has not moved since second was heard and the
  // condition would hold at once. The address count shows that the new datagram was handled.
  ASSERT_TRUE(runUntil([&] { return listed("dual")->addresses.size() == 2; }));
  EXPECT_EQ(listed("dual")->address, "127.0.0.3");
  EXPECT_EQ(listed("dual")->addresses, (QStringList{"127.0.0.3", "127.0.0.2"}));
}

TEST_F(UdpDiscoveryTest, NamesKeepBarsFollowTheLatestAnnouncementAndSortByCodeUnits) {
  startDefault();
  emu::DiscoveryPeer a{"127.0.0.1"}, b{"127.0.0.1"}, c{"127.0.0.1"};
  ASSERT_TRUE(a.announce(hostPort(), 7000, "id-a", "a"));
  ASSERT_TRUE(b.announce(hostPort(), 7000, "id-b", "B"));
  // Only the first four bars separate fields. The rest of the datagram is the name, with its own
  // bars and the empty stretch between them kept.
  ASSERT_TRUE(c.announce(hostPort(), 7000, "id-c", "x|y||z"));
  ASSERT_TRUE(runUntil([&] { return discovery->devices().size() == 3; }));
  // Capitals sort before small letters: B is 0x42, a is 0x61 and x is 0x78. A comparison that
  // ignored case would put a first.
  EXPECT_EQ(names(), (QStringList{"B", "a", "x|y||z"}));

  ASSERT_TRUE(a.announce(hostPort(), 7000, "id-a", "Aa"));
  ASSERT_TRUE(runUntil([&] { return listed("id-a")->name == "Aa"; }));
  // The rename moves the entry as well: Aa starts with 0x41, which is below B at 0x42.
  EXPECT_EQ(names(), (QStringList{"Aa", "B", "x|y||z"}));
  EXPECT_EQ(publications.last(), discovery->devices());
}

TEST_F(UdpDiscoveryTest, MalformedForeignAndOwnDatagramsAreNeitherListedNorAnswered) {
  startDefault();
  emu::DiscoveryPeer probe{"127.0.0.1"};
  // The name alone fills the limit, so with the fields in front of it the datagram is over the
  // limit.
  const std::string big(UdpDiscovery::kMaxDatagramBytes, 'n');
  const std::string host = kHostId.toStdString();
  // The port must be plain decimal digits from 1 to 65535. Hex 0x1b58 equals 7000 and is refused
  // for its form, not its value, as are the plus sign and the leading space. Ids and names may not
  // be empty, and the marker and role are matched exactly, case included.
  const std::vector<std::string> ignored = {
      "",
      "QEL1",
      "QEL1|CLIENT|7000|four-fields",
      "QEL1|CLIENT|0|id0|port zero",
      "QEL1|CLIENT|65536|id1|port too big",
      "QEL1|CLIENT|99999999999999999999|id2|overflow",
      "QEL1|CLIENT|-7000|id3|negative",
      "QEL1|CLIENT|+7000|id4|plus",
      "QEL1|CLIENT|0x1b58|id5|hex",
      "QEL1|CLIENT| 7000|id6|space",
      "QEL1|CLIENT|7000||empty id",
      "QEL1|CLIENT|7000|id7|",
      "QEL1|client|7000|id8|lower-case role",
      "QEL1|PHONE|7000|id9|other role",
      "QEL2|CLIENT|7000|id10|other magic",
      "qel1|CLIENT|7000|id11|lower-case magic",
      "QEL1|HOST|5000|other-host|Another PC",          // another host's beacon
      "QEL1|HOST|5000|" + host + "|My PC",             // our own beacon coming back
      "QEL1|CLIENT|5000|" + host + "|My PC",           // someone using our id
      "QEL1C|tab|" + host + "|",                       // a connect request
      "QEL1C|tab|other-host|extra",                    // another host's connect request
      "QEL\xff|CLIENT|7000|id12|bad byte in magic",
      "QEL1|CLI\xc3\x28NT|7000|id13|bad byte in role",
      "QEL1|CLIENT|70\xe2\x82|id14|bad byte in port",
      "QEL1|CLIENT|7000|id15|" + big,                  // oversized
  };
  for (const auto& bytes : ignored) ASSERT_TRUE(probe.sendTo(bytes, hostPort())) << bytes;
  // Sent last from the same socket. Once it is listed, the datagrams before it have been read, so
  // their absence from the list is a result and not a matter of timing.
  ASSERT_TRUE(probe.announce(hostPort(), 7000, "sentinel", "Sentinel"));

  ASSERT_TRUE(runUntil([&] { return listed("sentinel").has_value(); }));
  EXPECT_EQ(names(), QStringList{"Sentinel"});
  // The one answer is for the sentinel.
  ASSERT_TRUE(runUntil([&] { return !probe.poll().empty(); }));
  EXPECT_EQ(probe.poll().size(), 1u);
  // Foreign traffic is dropped silently, so a noisy network cannot fill the log.
  EXPECT_TRUE(logs.isEmpty());
}

TEST_F(UdpDiscoveryTest, MalformedUtf8InANameIsReplacedAndALimitSizedDatagramIsRead) {
  startDefault();
  emu::DiscoveryPeer tab{"127.0.0.1"};
  ASSERT_TRUE(tab.sendTo("QEL1|CLIENT|7000|tab|Bad\xff\xfeName", hostPort()));
  ASSERT_TRUE(runUntil([&] { return listed("tab").has_value(); }));
  // Each bad byte becomes one U+FFFD, so FF FE gives two. This leniency is for the name only; bad
  // bytes in the marker, role or port make the datagram invalid.
  EXPECT_EQ(listed("tab")->name, QString::fromUtf8("Bad\xef\xbf\xbd\xef\xbf\xbdName"));

  const std::string head = "QEL1|CLIENT|7000|long|";
  // The head is 22 bytes, so this name brings the datagram to exactly kMaxDatagramBytes, the
  // largest size that is still read.
  const std::string name(UdpDiscovery::kMaxDatagramBytes - head.size(), 'L');
  ASSERT_TRUE(tab.sendTo(head + name, hostPort()));
  ASSERT_TRUE(runUntil([&] { return listed("long").has_value(); }));
  // The name is plain ASCII, so its characters and bytes are equal in number and a cut-off
  // datagram would show as a shorter name.
  EXPECT_EQ(listed("long")->name.size(), static_cast<qsizetype>(name.size()));
}

TEST_F(UdpDiscoveryTest, ListAndAddressesAreBoundedUntilEntriesExpire) {
  startDefault();
  emu::DiscoveryPeer flood{"127.0.0.1"};
  // Sends one id more than fits: dev-0 up to dev-(kMaxDevices - 1) fill the list, and the last
  // one, numbered kMaxDevices, is turned away.
  for (int i = 0; i < UdpDiscovery::kMaxDevices + 1; ++i) {
    ASSERT_TRUE(flood.announce(hostPort(), 7000, "dev-" + std::to_string(i), "D" + std::to_string(i)));
  }
  // Serves two ends: it marks the point where the flood has been read, and it shows that a full
  // list still takes updates for devices it knows.
  ASSERT_TRUE(flood.announce(hostPort(), 7000, "dev-0", "renamed"));
  ASSERT_TRUE(runUntil([&] { return listed("dev-0") && listed("dev-0")->name == "renamed"; }));
  EXPECT_EQ(discovery->devices().size(), UdpDiscovery::kMaxDevices);
  EXPECT_FALSE(listed(QStringLiteral("dev-%1").arg(UdpDiscovery::kMaxDevices)).has_value());

  // Addresses of one device: further sources wait until older ones fall silent.
  std::vector<std::unique_ptr<emu::DiscoveryPeer>> sources;
  for (int i = 0; i <= UdpDiscovery::kMaxAddressesPerDevice; ++i) {
    sources.push_back(std::make_unique<emu::DiscoveryPeer>("127.0.1." + std::to_string(i + 1)));
    ASSERT_TRUE(sources.back()->announce(hostPort(), 7000, "dev-1", "D1"));
  }
  // The new name is the signal that the sources before it were read. It comes from the first of
  // them, whose address is already held.
  ASSERT_TRUE(sources[0]->announce(hostPort(), 7000, "dev-1", "D1 again"));
  ASSERT_TRUE(runUntil([&] { return listed("dev-1")->name == "D1 again"; }));
  EXPECT_EQ(listed("dev-1")->addresses.size(), UdpDiscovery::kMaxAddressesPerDevice);
  EXPECT_FALSE(listed("dev-1")->addresses.contains(
      QStringLiteral("127.0.1.%1").arg(UdpDiscovery::kMaxAddressesPerDevice + 1)));

  // After the expiry there is room again.
  clock.advance(UdpDiscovery::kExpiryMs + UdpDiscovery::kSweepMs);
  // The extra sweep matters: a device at exactly the expiry time is kept, so it takes a sweep
  // later than that to clear the list.
  EXPECT_TRUE(discovery->devices().isEmpty());
  ASSERT_TRUE(flood.announce(hostPort(), 7000, "late", "Late"));
  ASSERT_TRUE(runUntil([&] { return listed("late").has_value(); }));
}

TEST_F(UdpDiscoveryTest, StopForgetsAndPublishesStartAndStopAreIdempotent) {
  startDefault();
  const quint16 port = hostPort();
  QCoro::waitFor(discovery->start());
  EXPECT_EQ(hostPort(), port);
  // One timer for beacons and one for sweeps. A second start that did its work again would leave
  // more than two, or a different port.
  EXPECT_EQ(clock.pendingTimers(), 2);

  ASSERT_TRUE(device.announce(port, 7000, "tab", "Tab"));
  ASSERT_TRUE(runUntil([&] { return listed("tab").has_value(); }));

  QCoro::waitFor(discovery->stop());
  EXPECT_FALSE(discovery->isRunning());
  EXPECT_EQ(clock.pendingTimers(), 0);
  EXPECT_TRUE(discovery->devices().isEmpty());
  EXPECT_TRUE(publications.last().isEmpty());
  const auto count = publications.size();
  QCoro::waitFor(discovery->stop());
  // A repeated stop() still publishes the empty list once more, so listeners must accept the same
  // list twice.
  EXPECT_EQ(publications.size(), count + 1);

  // Stopped: a connect request goes nowhere and nothing is reported.
  device.clear();
  discovery->sendConnectRequest("127.0.0.1", "tab");
  // Nothing should arrive, so there is no condition to wait for; a few turns of the loop give a
  // stray datagram the chance to appear.
  testing_support::spin(3);
  EXPECT_TRUE(device.poll().empty());
  EXPECT_TRUE(logs.isEmpty());

  // Started again, it beacons at once; disposed, it stays quiet.
  QCoro::waitFor(discovery->start());
  ASSERT_TRUE(runUntil([&] { return !device.beacons().empty(); }));
  QCoro::waitFor(discovery->dispose());
  const auto afterDispose = publications.size();
  // dispose() is final, unlike stop(): a later start neither runs nor publishes.
  QCoro::waitFor(discovery->start());
  EXPECT_FALSE(discovery->isRunning());
  EXPECT_EQ(publications.size(), afterDispose);
}

TEST_F(UdpDiscoveryTest, TakenPortIsLoggedAndDiscoveryStaysOff) {
  QUdpSocket holder;
  // Refuses to share the address, so the bind that discovery attempts on this port has to fail.
  ASSERT_TRUE(holder.bind(QHostAddress(QHostAddress::LocalHost), 0, QAbstractSocket::DontShareAddress));
  auto o = loopbackOptions();
  o.port = holder.localPort();
  make(o);
  QCoro::waitFor(discovery->start());
  EXPECT_FALSE(discovery->isRunning());
  // A failed start leaves no timers behind, so no beacon or sweep runs without a socket.
  EXPECT_EQ(clock.pendingTimers(), 0);
  ASSERT_EQ(logs.size(), 1);
  // Compares only the part before the system's error text, which differs between machines.
  EXPECT_TRUE(logs[0].startsWith(QStringLiteral("UdpDiscovery: không mở được UDP %1: ").arg(o.port))) << logs[0].toStdString();

  holder.close();
  // The failure is not remembered: the same object can be started again once the port is free.
  QCoro::waitFor(discovery->start());
  EXPECT_TRUE(discovery->isRunning());
}

TEST_F(UdpDiscoveryTest, WithoutAnIdentityNothingIsSentButDevicesAreListed) {
  // Must come before the start, because the first beacon is sent there and would carry the
  // identity.
  me = DiscoverySelf{};
  startDefault();
  ASSERT_TRUE(device.announce(hostPort(), 7000, "tab", "Tab"));
  // Receiving needs no identity. The listing also proves that the announcement was handled, so the
  // empty poll() below means that no answer was sent, not that it is late.
  ASSERT_TRUE(runUntil([&] { return listed("tab").has_value(); }));
  clock.advance(UdpDiscovery::kBeaconMs);
  discovery->sendConnectRequest("127.0.0.1", "tab");
  testing_support::spin(3);
  EXPECT_TRUE(device.poll().empty());
}

TEST_F(UdpDiscoveryTest, FailingInterfaceListingLeavesTheMainBeacon) {
  interfaces.addressesFail = true;
  startDefault();
  ASSERT_TRUE(runUntil([&] { return !device.beacons().empty(); }));
  EXPECT_EQ(device.poll().size(), 1u);  // loopback delivers at send time: no per-interface copy
  // A later beacon still goes out; only the per-interface copies are missing.
  interfaces.addressesFail = false;
  // test0 has to go, since with the listing working again it would produce a copy of its own.
  interfaces.table.clear();
  interfaces.table << TableInterfaces::iface("down0", "127.0.0.1", kIfTypeEthernet, false, {}, 8, "127.0.0.1");
  // iface() sets up to true, so the interface is switched down by hand. It has a broadcast
  // address, which leaves its being down as the only reason to skip it.
  interfaces.table[0].up = false;
  interfaces.table << TableInterfaces::iface("nobcast", "127.0.0.1");  // no broadcast address
  device.clear();
  clock.advance(UdpDiscovery::kBeaconMs);
  ASSERT_TRUE(device.announce(hostPort(), 7000, "sentinel", "S"));
  // Two datagrams are expected, the main beacon and the answer. A copy for down0 or nobcast would
  // raise the count or show another source port.
  ASSERT_TRUE(runUntil([&] { return device.beacons().size() >= 2; }));
  // The beacon and the answer to the sentinel, both from the listening socket.
  for (const auto& d : device.poll()) EXPECT_EQ(d.fromPort, hostPort());
  EXPECT_EQ(device.poll().size(), 2u);
}

TEST_F(UdpDiscoveryTest, AFloodIsReadInBoundedTurnsThatLetTheLoopRun) {
  startDefault();
  emu::DiscoveryPeer flood{"127.0.0.1"};
  constexpr int kTotal = 100;
  int seen = 0;
  // -1 means that the queued call has not run, which the check for more than 0 would report.
  int seenWhenTheLoopRan = -1;
  // After the first datagram is handled, something else asks for a turn of the loop.
  QObject::connect(discovery.get(), &UdpDiscovery::devicesChanged, [&](const QList<DiscoveredDevice>&) {
    if (seen++ == 0) {
      // A queued call runs only after the read handler has returned to the loop, so it notes how
      // many datagrams one turn took. A handler that drained the socket in one go would leave
      // kTotal here.
      QMetaObject::invokeMethod(discovery.get(), [&] { seenWhenTheLoopRan = seen; }, Qt::QueuedConnection);
    }
  });
  for (int i = 0; i < kTotal; ++i) ASSERT_TRUE(flood.announce(hostPort(), 7000, "dev-1", "D1"));
  // Counts signals, and so relies on each announcement being published even when id, name and
  // address are unchanged. Waiting for all of them also matters because the handler refers to
  // locals of this test, which must not be gone when it is called.
  ASSERT_TRUE(runUntil([&] { return seen == kTotal; }));
  EXPECT_GT(seenWhenTheLoopRan, 0);
  EXPECT_LE(seenWhenTheLoopRan, UdpDiscovery::kDatagramsPerTurn);
  ASSERT_TRUE(listed("dev-1"));
}

}  // namespace
