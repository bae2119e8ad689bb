// A phone on the simulated bus is switched to accessory mode through the real "com.qel/usb_host";
// the controller's USB route brings the mux up over the bulk pipes, and the device greets and
// authenticates over mux channel 0. The device's side of the mux is the emulator's peer, fed by
// the phone's bulk pipes.
#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <iostream>

#include "app/link/routes/usb_aoa_host_transport.h"
#include "app/link/transport/composite_host_transport.h"
#include "app/services/links/usb_host_client.h"
#include "host/links/usb/usb_host_plugin.h"
#include "tests/controller/device_links_fixture.h"
#include "tests/emulator/device_emulator.h"
#include "tests/emulator/mux/mux_peer.h"
#include "tests/usb/usb_fixture.h"

namespace {

QByteArray qb(const emu::Bytes& b) { return QByteArray(b.data(), static_cast<qsizetype>(b.size())); }
QString qs(const std::string& s) { return QString::fromStdString(s); }

class UsbMuxE2E : public UsbFixture, public links_test::ControllerFixture {
 protected:
  void SetUp() override {
    UsbFixture::SetUp();
    host::UsbHost::Hooks hooks;
    hooks.sleep = [](int) {};
    plugin = std::make_unique<host::UsbHostPlugin>(
        std::make_unique<engine::MethodChannel>(&messenger, "com.qel/usb_host"),
        std::make_unique<engine::MethodChannel>(&messenger, "com.qel/rev_mux"), hooks, link);
  }
  void TearDown() override {
    if (HasFailure())
      for (const QString& l : c->logs()) std::cerr << "host: " << l.toStdString() << "\n";
    plugin.reset();
    link.Stop();
    UsbFixture::TearDown();
  }
  // Runs the loop, moving the manual clock in the transport's poll steps.
  bool runClocked(const std::function<bool()>& cond, int steps = 200) {
    for (int i = 0; i < steps && !cond(); ++i) {
      advance(app::UsbAoaHostTransport::kPollMs);
      testing_support::runUntil(cond, 20);
    }
    return cond();
  }

  testing_support::EnvGuard scope{"QEL_NET_SCOPE", "loopback"};
  host::MuxLink link;
  std::unique_ptr<host::UsbHostPlugin> plugin;
};

TEST_F(UsbMuxE2E, AccessoryDeviceGreetsAndAuthenticatesOverChannelZero) {
  const auto phone = bus_->AddPhone(platform::usb::SimPhoneConfig{});
  Driver();
  emu::mux::MuxPeer peer;
  phone->SetPeer([&peer](const uint8_t* data, size_t len) { peer.feed(reinterpret_cast<const char*>(data), len); });
  peer.attachPipe([phone](const emu::Bytes& b) { phone->SendToHost(reinterpret_cast<const uint8_t*>(b.data()), b.size()); });

  emu::DeviceOptions opts;
  opts.known = true;
  opts.pair = false;
  emu::DeviceEmulator dev(opts);
  ASSERT_TRUE(QCoro::waitFor(trust->remember(qs(dev.id()), qb(dev.key().pk), qs(dev.name()))));
  ASSERT_TRUE(dev.attachStream(peer.bridgeChannel0()));
  ASSERT_TRUE(start());

  // The accessory switch and the connect worker, as the USB client asks for them.
  const auto asked = QCoro::waitFor(ctx().usb->connectDevice(0x04E8, 0x6860));
  EXPECT_TRUE(asked.first) << asked.second.toStdString();
  plugin->Usb().WaitIdle();
  ASSERT_EQ(plugin->Usb().Status().state, "connected");
  EXPECT_TRUE(phone->InAccessoryMode());

  // SYN/ACK and keep-alives on channel 15, then the greeting and AUTH2 on channel 0.
  ASSERT_TRUE(runClocked([&] { return dev.authenticated() && c->isConnected(qs(dev.id())); }));
  EXPECT_TRUE(peer.up());
  EXPECT_TRUE(link.up());
  EXPECT_FALSE(link.tcp());
  EXPECT_GE(peer.controlCount(emu::mux::kSyn), 1);
  EXPECT_TRUE(runClocked([&] { return peer.controlCount(emu::mux::kKeepAlive) >= 1; }));
  EXPECT_TRUE(dev.welcomed());
  ASSERT_TRUE(runClocked([&] { return dev.hasSealedCommand("CHANNEL_PORTS:"); }));
  const auto links = ctx().transport->links();
  ASSERT_EQ(links.size(), 1);
  EXPECT_EQ(links[0]->remoteHost(), "usb:aoa");

  // Sealed commands both ways over the mux.
  dev.sendCommand("PING:e2e");
  ASSERT_TRUE(runClocked([&] { return dev.hasSealedCommand("PONG:e2e:"); }));

  // The cable is pulled: the failure word reaches the route, which drops the device.
  phone->Unplug();
  ASSERT_TRUE(runClocked([&] { return !c->isConnected(qs(dev.id())); }));
  EXPECT_TRUE(hasLog("usb_disconnected"));
}

}  // namespace
