// With QEL_NET_SCOPE=loopback, nothing the link layer opens or sends leaves loopback.
#include <gtest/gtest.h>

#include <QNetworkProxyFactory>
#include <QTcpSocket>
#include <qcoro/qcorotask.h>

#include <memory>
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

// Keeps every proxy query the application's sockets make.
class RecordingProxyFactory : public QNetworkProxyFactory {
 public:
  // The record is shared with the test because Qt owns the factory once it is installed and
  // deletes it when it is replaced. The test's own pointer keeps the list valid whatever happens
  // to the factory.
  explicit RecordingProxyFactory(std::shared_ptr<std::vector<QString>> asked) : asked_(std::move(asked)) {}
  // Answering NoProxy lets the connection go ahead directly, so a query shows up as a recorded
  // entry and not as a connection error.
  QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override {
    asked_->push_back(QStringLiteral("type %1 %2:%3").arg(int(query.queryType())).arg(query.peerHostName()).arg(query.peerPort()));
    return {QNetworkProxy(QNetworkProxy::NoProxy)};
  }

 private:
  std::shared_ptr<std::vector<QString>> asked_;
};

class ConfinedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::qtApp();
    // The observer holds a pointer to this fixture, so TearDown has to replace it before seen is
    // destroyed.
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

  // As a member, the guard is constructed before SetUp and the test body run, so the scope is
  // already set when the first socket is opened.
  testing_support::EnvGuard scope{"QEL_NET_SCOPE", "loopback"};
  std::vector<platform::NetActivity> seen;
};

// None of them asks for a proxy either: the desktop's proxy settings are not read for them.
TEST_F(ConfinedTest, ListenersBeaconsAndRequestsStayOnLoopback) {
  auto asked = std::make_shared<std::vector<QString>>();
  QNetworkProxyFactory::setApplicationProxyFactory(new RecordingProxyFactory(asked));
  // Runs on every way out, including a failed ASSERT. It is declared before discovery and tcp and
  // so is destroyed after them, which keeps the recording factory in place for their whole life.
  struct Restore {
    ~Restore() { QNetworkProxyFactory::setApplicationProxyFactory(nullptr); }
  } restore;
  testing_support::ManualClock clock;
  emu::DiscoveryPeer device{"127.0.0.1"};
  ASSERT_TRUE(device.ok());
  // A listing that names a LAN, as a real machine's would.
  TableInterfaces lan;
  // Both the address and the broadcast address lie outside loopback, so a beacon sent to this
  // interface's broadcast address would break the check over seen.
  lan.table << TableInterfaces::iface("eth0", "192.168.1.5", kIfTypeEthernet, true, {}, 24, "192.168.1.255");

  UdpDiscovery::Options options;  // the product's defaults: any address, limited broadcast
  options.port = 0;
  options.peerPort = device.port();
  options.interfaces = &lan;
  options.self = [] { return DiscoverySelf{QStringLiteral("h1"), QStringLiteral("PC")}; };
  UdpDiscovery discovery([] { return 5000; }, clock, options);
  QCoro::waitFor(discovery.start());
  ASSERT_TRUE(discovery.isRunning());
  // Moves time on by one beacon interval so that the repeated beacon is covered as well as the one
  // at start.
  clock.advance(UdpDiscovery::kBeaconMs);
  // The target is outside loopback on purpose: if a datagram is reported with this address, the
  // loop over seen fails.
  discovery.sendConnectRequest(QStringLiteral("192.168.1.20"), QStringLiteral("dev"));

  TcpTransportOptions tcpOptions;  // any address
  tcpOptions.port = 0;
  TcpHostTransport tcp([](const QString&, const QString&, const QString&) { return true; }, [] { return QString(); },
                       clock, tcpOptions);
  QCoro::waitFor(tcp.start());
  ASSERT_TRUE(tcp.isListening());
  // Confinement must not make the listener unreachable: a client on the same machine still gets
  // through to the port that the system chose for port 0.
  QTcpSocket probe;
  probe.connectToHost(QHostAddress(QHostAddress::LocalHost), tcp.listeningPort());
  EXPECT_TRUE(probe.waitForConnected(5000));

  // These two checks keep the loop below from passing on an empty record.
  EXPECT_TRUE(sawKind(platform::NetActivity::Kind::Listen));
  EXPECT_TRUE(sawKind(platform::NetActivity::Kind::Datagram));
  for (const auto& a : seen) EXPECT_TRUE(platform::IsLoopbackAddress(a.address)) << a.address << ":" << a.port;
  for (const QString& query : *asked) ADD_FAILURE() << "asked for a proxy: " << query.toStdString();
  QCoro::waitFor(tcp.stop());
  QCoro::waitFor(discovery.stop());
}

TEST_F(ConfinedTest, TheSystemListingShowsOnlyLoopback) {
  SystemNetInterfaces system;
  const auto list = system.addresses();
  ASSERT_TRUE(list.has_value());
  for (const auto& iface : *list) {
    // An interface must not be listed with its addresses stripped: one that appears here has at
    // least one address, and each of them is loopback.
    ASSERT_FALSE(iface.ipv4.isEmpty()) << iface.name.toStdString();
    for (const auto& entry : iface.ipv4) EXPECT_TRUE(platform::IsLoopbackAddress(entry.address.toStdString()));
  }
}

}  // namespace
