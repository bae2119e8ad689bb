// With QEL_NET_SCOPE=loopback a whole controller run, with devices that name LAN and public
// addresses, sends no datagram and opens no connection outside loopback.
#include "app/link/discovery/udp_discovery.h"
#include "platform/net/net_scope.h"
#include "tests/controller/route_upkeep_fixture.h"
#include "tests/emulator/discovery_peer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <mutex>
#include <vector>

using namespace app;
using namespace routes_ctl;
using routes_test::MethodReply;
using engine::EncodableMap;
using engine::EncodableValue;

namespace {

// Made before the controller: the scope, the observer and the device's discovery socket.
struct ScopeWatch {
  ScopeWatch() {
    testing_support::qtApp();
    platform::SetNetObserver([this](const platform::NetActivity& a) {
      std::lock_guard<std::mutex> lock(mutex);
      seen.push_back(a);
    });
  }
  ~ScopeWatch() { platform::SetNetObserver({}); }

  std::vector<platform::NetActivity> activity() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen;
  }

  testing_support::EnvGuard scope{"QEL_NET_SCOPE", "loopback"};
  emu::DiscoveryPeer device{"127.0.0.1"};
  std::mutex mutex;
  std::vector<platform::NetActivity> seen;
};

class NetScopeControllerTest : private ScopeWatch, public ControllerFixture {
 protected:
  NetScopeControllerTest()
      : ControllerFixture([this](ControllerDeps& deps) {
          // The product's own addresses: any interface, the limited broadcast.
          deps.tcp = TcpTransportOptions{};
          deps.tcp.port = 0;
          deps.discovery.bindAddress = QHostAddress(QHostAddress::AnyIPv4);
          deps.discovery.broadcastTarget = QHostAddress(QHostAddress::Broadcast);
          deps.discovery.peerPort = device.port();
        }) {}

  using ScopeWatch::activity;
  using ScopeWatch::device;
};

TEST_F(NetScopeControllerTest, AWholeRunStaysOnLoopback) {
  ASSERT_TRUE(device.ok());
  // A machine on a LAN, as a real one would list it.
  interfaces.table << discovery_test::TableInterfaces::iface("eth0", "192.168.1.5", kIfTypeEthernet, true, {}, 24,
                                                             "192.168.1.255");
  const QByteArray key(32, '\x05');
  QCoro::waitFor(trust->load());
  ASSERT_TRUE(QCoro::waitFor(trust->remember("dev-r", key, "Tab")));
  QJsonObject rev{{"ips", QJsonArray{"192.168.1.30", "10.0.0.8", "8.8.8.8"}}, {"port", 7000}};
  QJsonObject req{{"id", "dev-r"}, {"name", "Tab"}, {"pk", QString::fromLatin1(key.toBase64())}, {"rev", rev}};
  bleNative->reply("status", MethodReply::Success(EncodableMap{
                                 {EncodableValue("clientReqs"),
                                  routes_test::textList({QString::fromUtf8(QJsonDocument(req).toJson())})}}));

  controller->init();
  ASSERT_TRUE(testing_support::runUntil([this] { return ctx().discovery->isRunning(); }));
  const quint16 hostPort = ctx().discovery->boundPort();
  ASSERT_NE(hostPort, 0);

  // Devices announce themselves from loopback; one is asked to connect on its LAN address.
  ASSERT_TRUE(device.announce(hostPort, 5000, "dev-a", "Tab A"));
  ASSERT_TRUE(device.announce(hostPort, 5000, "dev-b", "Tab B"));
  EXPECT_TRUE(testing_support::runUntil([this] { return controller->discoveredDevices().size() == 2; }));
  controller->requestConnectDevice("dev-a", "192.168.1.20");
  ctx().discovery->sendConnectRequest("192.168.1.20", "dev-a");

  // Several 2 s ticks: beacons, the reverse-dial request, the USB step.
  for (int i = 0; i < 5; ++i) step(2'000);
  EXPECT_GE(bleNative->count("status"), 1);
  EXPECT_EQ(revNative->count("dial"), 0) << "no address of the request reached the native dial";

  controller->dispose();
  ASSERT_TRUE(testing_support::runUntil([this] { return controller->disposeFinished(); }));

  const auto seen = activity();
  bool listened = false;
  bool sent = false;
  for (const auto& a : seen) {
    listened = listened || a.kind == platform::NetActivity::Kind::Listen;
    sent = sent || a.kind == platform::NetActivity::Kind::Datagram;
    EXPECT_TRUE(platform::IsLoopbackAddress(a.address)) << a.address << ":" << a.port;
  }
  EXPECT_TRUE(listened);
  EXPECT_TRUE(sent);
}

}  // namespace
