// The tethering monitor against an interface table, polled on a manual clock.
#include "app/link/discovery/usb_tethering_monitor.h"
#include "tests/discovery/table_interfaces.h"
#include "tests/support/manual_clock.h"

#include <gtest/gtest.h>

using namespace app;
using discovery_test::TableInterfaces;

namespace {

// The monitor is given the clock and the table at construction, so both are declared before it:
// they are built first and destroyed last.
class UsbTetheringTest : public ::testing::Test {
 protected:
  testing_support::ManualClock clock;
  TableInterfaces t;
  UsbTetheringMonitor monitor{clock, t};
  std::vector<bool> changes;

  void SetUp() override {
    // The order counts: tests reach wlan0 as table[0] and lo as table[1]. Adapters added by plug()
    // go to the end.
    t.table << TableInterfaces::iface("wlan0", "192.168.1.7", kIfTypeWifi, true, "iwlwifi");
    t.table << TableInterfaces::iface("lo", "127.0.0.1", kIfTypeLoopback);
    QObject::connect(&monitor, &UsbTetheringMonitor::activeChanged, [this](bool a) { changes.push_back(a); });
  }

  void plug(const QString& name, const QString& address, const QString& driver = "rndis_host") {
    t.table << TableInterfaces::iface(name, address, kIfTypeEthernet, false, driver);
  }
  // Works on the table alone. The monitor learns of it at its next poll.
  void unplug(const QString& name) {
    t.table.removeIf([&](const NetInterface& i) { return i.name == name; });
  }
  void poll() { clock.advance(UsbTetheringMonitor::kPollMs); }
};

TEST_F(UsbTetheringTest, WithoutAnAdapterStaysInactiveAndQueriesOncePerAddressChange) {
  monitor.start();
  // start() takes both listings at once. After that each poll reads the plain addresses, and the
  // adapter details are read again only when the addresses differ: two polls bring the counts to 3
  // and 1.
  EXPECT_EQ(t.addressCalls, 1);
  EXPECT_EQ(t.adapterCalls, 1);
  poll();
  poll();
  EXPECT_EQ(t.addressCalls, 3);
  EXPECT_EQ(t.adapterCalls, 1);
  // Loopback and link-local addresses do not count as a change.
  t.table << TableInterfaces::iface("eth1", "169.254.9.9");
  t.table[1].ipv4 << NetAddressEntry{"127.0.0.5", 8, {}};
  poll();
  EXPECT_EQ(t.adapterCalls, 1);
  t.table[0].ipv4[0].address = "192.168.1.8";
  poll();
  // Of the three edits only this one touches an address that counts, so only this one costs an
  // adapter query.
  EXPECT_EQ(t.adapterCalls, 2);
  EXPECT_FALSE(monitor.active());
  EXPECT_EQ(monitor.tetherSubnetPrefix(), std::nullopt);
  EXPECT_TRUE(changes.empty());
}

TEST_F(UsbTetheringTest, PluggingTurnsActiveAtTheNextPollAndUnpluggingTurnsItOff) {
  monitor.start();
  plug("usb0", "192.168.42.129");
  EXPECT_FALSE(monitor.active());
  poll();
  EXPECT_TRUE(monitor.active());
  EXPECT_EQ(monitor.tetherAddress(), QString("192.168.42.129"));
  // The prefix is the first three octets with the closing dot, ready to be matched against the
  // start of an address.
  EXPECT_EQ(monitor.tetherSubnetPrefix(), QString("192.168.42."));
  poll();
  // The second poll found the same state, so nothing was signalled again.
  EXPECT_EQ(changes, std::vector<bool>{true});

  unplug("usb0");
  poll();
  EXPECT_FALSE(monitor.active());
  EXPECT_EQ(monitor.tetherSubnetPrefix(), std::nullopt);
  EXPECT_EQ(changes, (std::vector<bool>{true, false}));
}

TEST_F(UsbTetheringTest, LinkLocalAnswerTurnsOffAgainAtTheNextPoll) {
  plug("usb0", "169.254.3.4", "cdc_ncm");
  monitor.start();
  EXPECT_TRUE(monitor.active());
  EXPECT_EQ(monitor.tetherSubnetPrefix(), QString("169.254.3."));
  poll();
  // The adapter query at start accepts a link-local address, but the address comparison in a poll
  // leaves such addresses out. To the poll the tether address is gone, so the monitor turns off
  // without another adapter query.
  EXPECT_FALSE(monitor.active());
  EXPECT_EQ(t.adapterCalls, 1);
  EXPECT_EQ(changes, (std::vector<bool>{true, false}));
}

TEST_F(UsbTetheringTest, OnlyUpTetheringDriversCountAndTheFirstAddressWins) {
  plug("enx0", "192.168.7.2", "r8152");     // a USB Ethernet dongle
  plug("usb9", "192.168.9.2", "cdc_ether");
  // last() is the adapter just plugged in. Its driver would qualify, so only its being down rules
  // it out.
  t.table.last().up = false;
  plug("usb1", "10.42.0.5", "cdc_ether");
  t.table.last().ipv4 << NetAddressEntry{"10.42.1.5", 24, {}};
  plug("usb2", "192.168.42.3", "rndis_host");
  monitor.start();
  // enx0 falls out by its driver and usb9 for being down. usb1 is next in table order, and its
  // first address beats both its second one and the address of usb2.
  EXPECT_EQ(monitor.tetherAddress(), QString("10.42.0.5"));

}

TEST_F(UsbTetheringTest, AFailedListingKeepsTheLastStateAndIsAskedAgain) {
  plug("usb0", "192.168.42.129");
  monitor.start();
  ASSERT_TRUE(monitor.active());
  // The address listing fails: nothing changes, not even for an adapter that seems gone.
  t.addressesFail = true;
  unplug("usb0");
  poll();
  EXPECT_TRUE(monitor.active());
  EXPECT_EQ(monitor.tetherAddress(), QString("192.168.42.129"));
  t.addressesFail = false;
  plug("usb0", "192.168.42.129");

  // The adapter query fails after an address change: the state stays, and the next poll asks
  // again instead of taking the change as handled.
  t.table[0].ipv4[0].address = "192.168.1.99";
  t.adaptersFail = true;
  // Taken as a base so that the steps below count only their own queries.
  const int queries = t.adapterCalls;
  poll();
  EXPECT_EQ(t.adapterCalls, queries + 1);
  EXPECT_TRUE(monitor.active());
  EXPECT_EQ(monitor.tetherSubnetPrefix(), QString("192.168.42."));
  t.adaptersFail = false;
  unplug("usb0");
  plug("usb0", "192.168.43.7");
  poll();
  // The addresses are compared with the last set that was fully handled. The failed query did not
  // store the new set, so this poll has to ask again.
  EXPECT_EQ(t.adapterCalls, queries + 2);
  EXPECT_TRUE(monitor.active());
  EXPECT_EQ(monitor.tetherAddress(), QString("192.168.43.7"));
  // A tether address that changes while active is reported as off and then on, so a listener can
  // let go of the old subnet before it takes up the new one.
  EXPECT_EQ(changes, (std::vector<bool>{true, false, true}));
}

TEST_F(UsbTetheringTest, StartTwiceStopAndDispose) {
  monitor.start();
  monitor.start();
  EXPECT_EQ(clock.pendingTimers(), 1);
  EXPECT_EQ(t.addressCalls, 1);
  monitor.stop();
  EXPECT_EQ(clock.pendingTimers(), 0);
  plug("usb0", "192.168.42.129");
  poll();
  // The clock moved on but the stopped monitor had no timer, so the adapter goes unseen until the
  // next start() looks at once.
  EXPECT_FALSE(monitor.active());

  monitor.start();
  EXPECT_TRUE(monitor.active());
  monitor.dispose();
  EXPECT_EQ(clock.pendingTimers(), 0);
  monitor.start();
  EXPECT_EQ(clock.pendingTimers(), 0);
  // Disposing of an active monitor sends no closing false; a listener does not hear of the end
  // through this signal.
  EXPECT_EQ(changes, std::vector<bool>{true});
}

}  // namespace
