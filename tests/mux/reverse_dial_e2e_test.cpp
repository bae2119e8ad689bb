// The controller dials a device listening on loopback through the real "com.qel/rev_mux": the
// mux comes up over TCP and the device greets and authenticates over mux channel 0.
#include "app/link/routes/reverse_mux_host_transport.h"
#include "app/link/transport/composite_host_transport.h"
#include "host/links/rev_dial/reverse_dial_plugin.h"
#include "tests/controller/device_links_fixture.h"
#include "tests/emulator/device_emulator.h"
#include "tests/emulator/mux/mux_peer.h"
#include "tests/support/temp_env.h"

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <iostream>

namespace {

QByteArray qb(const emu::Bytes& b) { return QByteArray(b.data(), static_cast<qsizetype>(b.size())); }
QString qs(const std::string& s) { return QString::fromStdString(s); }

QCoro::Task<void> dialInto(app::ReverseMuxHostTransport* rev, QStringList ips, int port,
                           std::shared_ptr<std::optional<bool>> out) {
  *out = co_await rev->dial(std::move(ips), port);
}

class ReverseDialE2E : public ::testing::Test, public links_test::ControllerFixture {
 protected:
  void SetUp() override { ASSERT_TRUE(start()); }
  void TearDown() override {
    if (HasFailure())
      for (const QString& l : c->logs()) std::cerr << "host: " << l.toStdString() << "\n";
  }
  // Runs the loop, moving the manual clock in the transport's status-poll steps.
  bool runClocked(const std::function<bool()>& cond, int steps = 200) {
    // The test's clock never runs ahead of real time: the peer answers on real threads, and a
    // starved machine must not see the dial's time-outs fire before the peer could answer.
    for (int i = 0; i < steps && !cond(); ++i) {
      advance(150);
      testing_support::runUntil(cond, 150);
    }
    return cond();
  }

  testing_support::EnvGuard scope{"QEL_NET_SCOPE", "loopback"};
};

TEST_F(ReverseDialE2E, DialledDeviceGreetsAndAuthenticatesOverChannelZero) {
  host::MuxLink link;
  host::ReverseDialPlugin plugin(&messenger, link);
  emu::mux::MuxPeer peer;
  const uint16_t port = peer.listen();
  ASSERT_NE(port, 0);

  emu::DeviceOptions opts;
  opts.known = true;
  opts.pair = false;
  emu::DeviceEmulator dev(opts);
  ASSERT_TRUE(QCoro::waitFor(trust->remember(qs(dev.id()), qb(dev.key().pk), qs(dev.name()))));
  ASSERT_TRUE(dev.attachStream(peer.bridgeChannel0()));

  auto dialled = std::make_shared<std::optional<bool>>();
  dialInto(ctx().rev, {QStringLiteral("127.0.0.1")}, port, dialled);
  ASSERT_TRUE(runClocked([&] { return dialled->has_value(); }));
  EXPECT_EQ(**dialled, true);
  EXPECT_EQ(ctx().rev->peer(), "127.0.0.1");

  // SYN/ACK on channel 15, then the greeting and AUTH2 on channel 0.
  ASSERT_TRUE(runClocked([&] { return dev.authenticated() && c->isConnected(qs(dev.id())); }));
  EXPECT_TRUE(peer.up());
  EXPECT_TRUE(link.up());
  EXPECT_TRUE(dev.welcomed());
  ASSERT_TRUE(runClocked([&] { return dev.hasSealedCommand("CHANNEL_PORTS:"); }));
  const auto links = ctx().transport->links();
  ASSERT_EQ(links.size(), 1);
  // The device may greet before the dial's status poll names the peer, so only the route is sure.
  EXPECT_TRUE(links[0]->remoteHost().startsWith("rev:"));
  EXPECT_TRUE(hasLog("Thiết bị kết nối qua Wi-Fi (PC gọi ra"));

  // Sealed commands both ways over the mux.
  dev.sendCommand("PING:e2e");
  ASSERT_TRUE(runClocked([&] { return dev.hasSealedCommand("PONG:e2e:"); }));

  // The device's side goes away: the failure word reaches the transport, which stops the mux.
  peer.disconnect();
  ASSERT_TRUE(runClocked([&] { return !c->isConnected(qs(dev.id())) && !link.running(); }));
  EXPECT_TRUE(hasLog("Link gọi ra tablet rớt: tcp_link_lost"));
}

}  // namespace
