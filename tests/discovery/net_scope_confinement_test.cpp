// With QEL_NET_SCOPE=loopback, nothing the link layer opens or sends leaves loopback.
#include <gtest/gtest.h>

#include <QTcpSocket>
#include <qcoro/qcorotask.h>

#include <vector>

#include "app/link/discovery/net_interfaces.h"
#include "app/link/routes/tcp_host_transport.h"
#include "app/link/discovery/udp_discovery.h"
#include "platform/net/net_scope.h"
#include "tests/discovery/table_interfaces.h"
#include "tests/emulator/discovery_peer.h"
#include "tests/support/manual_clock.h"
#include "tests/support/qt_app.h"
#include "tests/support/temp_env.h"

using namespace app;
using discovery_test::TableInterfaces;

namespace {

class ConfinedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::qtApp();
    platform::SetNetObserver([this](const platform::NetActivity& a) { seen.push_back(a); });
  }
  void TearDown() override {
    platform::SetNetObserver({});
  }

  bool sawKind(platform::NetActivity::Kind kind) const {
    for (const auto& a : seen) {
      if (a.kind == kind) return true;
    }
    return false;
  }

  testing_support::EnvGuard scope{"QEL_NET_SCOPE", "loopback"};
  std::vector<platform::NetActivity> seen;
};

TEST_F(ConfinedTest, ListenersBeaconsAndRequestsStayOnLoopback) {
  testing_support::ManualClock clock;
  emu::DiscoveryPeer device{"127.0.0.1"};
  ASSERT_TRUE(device.ok());
  // A listing that names a LAN, as a real machine's would.
  TableInterfaces lan;
  lan.table << TableInterfaces::iface("eth0", "192.168.1.5", kIfTypeEthernet, true, {}, 24, "192.168.1.255");

  UdpDiscovery::Options options;  // the product's defaults: any address, limited broadcast
  options.port = 0;
  options.peerPort = device.port();
  options.interfaces = &lan;
  options.self = [] { return DiscoverySelf{QStringLiteral("h1"), QStringLiteral("PC")}; };
  UdpDiscovery discovery([] { return 5000; }, clock, options);
  QCoro::waitFor(discovery.start());
  ASSERT_TRUE(discovery.isRunning());
  clock.advance(UdpDiscovery::kBeaconMs);
  discovery.sendConnectRequest(QStringLiteral("192.168.1.20"), QStringLiteral("dev"));

  TcpTransportOptions tcpOptions;  // any address
  tcpOptions.port = 0;
  TcpHostTransport tcp([](const QString&, const QString&, const QString&) { return true; }, [] { return QString(); },
                       clock, tcpOptions);
  QCoro::waitFor(tcp.start());
  ASSERT_TRUE(tcp.isListening());
  QTcpSocket probe;
  probe.connectToHost(QHostAddress(QHostAddress::LocalHost), tcp.listeningPort());
  EXPECT_TRUE(probe.waitForConnected(5000));

  EXPECT_TRUE(sawKind(platform::NetActivity::Kind::Listen));
  EXPECT_TRUE(sawKind(platform::NetActivity::Kind::Datagram));
  for (const auto& a : seen) EXPECT_TRUE(platform::IsLoopbackAddress(a.address)) << a.address << ":" << a.port;
  QCoro::waitFor(tcp.stop());
  QCoro::waitFor(discovery.stop());
}

TEST_F(ConfinedTest, TheSystemListingShowsOnlyLoopback) {
  SystemNetInterfaces system;
  const auto list = system.addresses();
  ASSERT_TRUE(list.has_value());
  for (const auto& iface : *list) {
    ASSERT_FALSE(iface.ipv4.isEmpty()) << iface.name.toStdString();
    for (const auto& entry : iface.ipv4) EXPECT_TRUE(platform::IsLoopbackAddress(entry.address.toStdString()));
  }
}

}  // namespace
