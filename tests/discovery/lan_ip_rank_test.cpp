// Ranking the PC's addresses, and listing them from an interface table.
#include "app/link/discovery/lan_ip_rank.h"
#include "tests/discovery/table_interfaces.h"
#include "tests/support/qt_app.h"

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

using namespace app;
using discovery_test::TableInterfaces;

namespace {

// Checks how the PC's IPv4 addresses are classified, ordered and listed. Most tests build
// candidates with cand, whose defaults mean an unknown adapter type, no gateway and a /24 prefix,
// and pass them to the private-range test, the virtual-adapter test or rankLanIps. The last test
// drives listLanCandidates over a TableInterfaces, switching its failure flags and up states
// between calls, so its steps depend on their order.
LanIpCandidate cand(const QString& address, int ifType = 0, bool gateway = false, int prefix = 24,
                    const QString& name = "eth", const QString& description = {}) {
  return LanIpCandidate{address, ifType, gateway, prefix, name, description};
}

TEST(LanIpRank, PrivateRanges) {
  // The 172 block runs from 172.16 to 172.31, so both ends and a value between them are tried.
  for (const char* yes : {"192.168.0.1", "10.0.0.1", "10.255.255.255", "172.16.0.5", "172.20.1.1", "172.31.255.1"}) {
    EXPECT_TRUE(isPrivateIpv4(yes)) << yes;
  }
  for (const char* no : {"172.15.0.1", "172.32.0.1", "8.8.8.8", "100.64.0.1", "192.169.0.1", "110.0.0.1",
                         "1172.16.0.1", "", "172.16"}) {
    EXPECT_FALSE(isPrivateIpv4(no)) << no;
  }
}

TEST(LanIpRank, VirtualCandidates) {
  EXPECT_TRUE(isVirtualCandidate(cand("10.0.0.2", kIfTypePpp)));
  EXPECT_TRUE(isVirtualCandidate(cand("10.0.0.2", kIfTypeVirtual)));
  EXPECT_TRUE(isVirtualCandidate(cand("10.0.0.2", kIfTypeTunnel)));
  // A /32 prefix alone marks an adapter as virtual, even with an Ethernet type and a gateway; the
  // /31 at the end does not.
  EXPECT_TRUE(isVirtualCandidate(cand("10.0.0.2", kIfTypeEthernet, true, 32)));
  // From here the type and prefix look ordinary, so the name or the description has to decide.
  // TAILSCALE0 shows that case does not matter.
  EXPECT_TRUE(isVirtualCandidate(cand("10.0.0.2", kIfTypeEthernet, true, 24, "vEthernet (WSL)")));
  EXPECT_TRUE(isVirtualCandidate(cand("10.0.0.2", kIfTypeEthernet, true, 24, "eth1", "TAP-Windows Adapter V9")));
  EXPECT_TRUE(isVirtualCandidate(cand("10.0.0.2", kIfTypeEthernet, true, 24, "TAILSCALE0")));
  EXPECT_TRUE(isVirtualCandidate(cand("10.0.0.2", kIfTypeEthernet, true, 24, "wg0", "wireguard")));
  EXPECT_FALSE(isVirtualCandidate(cand("10.0.0.2", kIfTypeEthernet, true, 24, "eth0", "e1000e")));
  EXPECT_FALSE(isVirtualCandidate(cand("10.0.0.2", kIfTypeWifi, true, 31, "wlan0", "iwlwifi")));
}

TEST(LanIpRank, OrdersWifiWithGatewayThenOtherPrivateThenPublicThenVirtual) {
  const QList<LanIpCandidate> list = {
      cand("10.8.0.2", kIfTypeEthernet, true, 24, "nordlynx"),      // 3
      cand("203.0.113.9", kIfTypeEthernet, true),                    // 2
      cand("192.168.1.20", kIfTypeEthernet, false),                  // 1
      cand("127.0.0.1", kIfTypeLoopback),                            // never
      cand("192.168.0.10", kIfTypeEthernet, true, 32),               // 3 (host-only)
      cand("169.254.10.1", kIfTypeEthernet),                         // never
      cand("192.168.1.20", kIfTypeWifi, true),                       // repeated: first place counts
      cand("172.16.4.4", kIfTypeWifi, true),                         // 0
      cand("10.1.1.1", kIfTypeEthernet, true),                       // 0
      cand("10.2.2.2", 0, true),                                     // 1: unknown type
      cand("198.51.100.1", 0, false, 0, "eth9", "VMware Virtual Ethernet"),  // 3
  };
  EXPECT_EQ(rankLanIps(list), (QStringList{"172.16.4.4", "10.1.1.1", "192.168.1.20", "10.2.2.2", "203.0.113.9",
                                           "10.8.0.2", "192.168.0.10", "198.51.100.1"}));
  EXPECT_TRUE(rankLanIps({}).isEmpty());
}

TEST(LanIpRank, FallbackCandidatesRankByAddressAndName) {
  // Without adapter data the type and prefix are 0 and no gateway is known. The private address
  // still goes before the public one, and a VPN-like name puts even a private address last.
  const QList<LanIpCandidate> list = {cand("8.8.4.4", 0, false, 0, "ens3"), cand("192.168.5.5", 0, false, 0, "ens4"),
                                      cand("10.9.9.9", 0, false, 0, "mullvad-wg")};
  EXPECT_EQ(rankLanIps(list), (QStringList{"192.168.5.5", "8.8.4.4", "10.9.9.9"}));
}

TEST(LanIpRank, ListsUpAdaptersWithTheirDataAndFallsBackToThePlainListing) {
  testing_support::qtApp();
  TableInterfaces t;
  t.table << TableInterfaces::iface("wlan0", "192.168.1.7", kIfTypeWifi, true, "iwlwifi", 24);
  t.table << TableInterfaces::iface("eth0", "10.0.0.3", kIfTypeEthernet, false, "e1000e", 8);
  // last() is the adapter just appended, so eth0 is down and holds two addresses. Both have to be
  // absent from the first listing and present in the plain one.
  t.table.last().up = false;
  t.table.last().ipv4 << NetAddressEntry{"10.0.0.4", 8, {}};
  t.table << TableInterfaces::iface("lo", "127.0.0.1", kIfTypeLoopback, false, {}, 8);
  t.table.last().ipv4 << NetAddressEntry{"127.0.0.2", 8, {}};

  const auto full = QCoro::waitFor(listLanCandidates(t));
  // Loopback stays in the listing with one candidate per address; dropping it is the job of
  // rankLanIps.
  EXPECT_EQ(full, (QList<LanIpCandidate>{{"192.168.1.7", kIfTypeWifi, true, 24, "wlan0", "iwlwifi"},
                                         {"127.0.0.1", kIfTypeLoopback, false, 8, "lo", ""},
                                         {"127.0.0.2", kIfTypeLoopback, false, 8, "lo", ""}}));

  // Adapter data unavailable, or nothing up: the plain listing, every interface, no adapter data.
  const QList<LanIpCandidate> plainWant = {{"192.168.1.7", 0, false, 0, "wlan0", ""},
                                           {"10.0.0.3", 0, false, 0, "eth0", ""},
                                           {"10.0.0.4", 0, false, 0, "eth0", ""},
                                           {"127.0.0.1", 0, false, 0, "lo", ""},
                                           {"127.0.0.2", 0, false, 0, "lo", ""}};
  t.adaptersFail = true;
  EXPECT_EQ(QCoro::waitFor(listLanCandidates(t)), plainWant);
  t.adaptersFail = false;
  // Adapter data is available again here but has no adapter that is up, which has to give the same
  // plain result as the failure above.
  for (auto& i : t.table) i.up = false;
  EXPECT_EQ(QCoro::waitFor(listLanCandidates(t)), plainWant);

  // Both listings failing reaches the caller.
  t.adaptersFail = true;
  t.addressesFail = true;
  // The source is a parameter, not a capture: a coroutine lambda's captures live in the lambda
  // object, not in the coroutine frame. The reference holds because waitFor finishes before t goes
  // away.
  auto refused = [](TableInterfaces& source) -> QCoro::Task<bool> {
    try {
      co_await listLanCandidates(source);
    } catch (const NetListingError&) {
      co_return true;
    }
    co_return false;
  };
  EXPECT_TRUE(QCoro::waitFor(refused(t)));
}

}  // namespace
