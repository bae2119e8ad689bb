// The device-link unit of a real controller, driven with scripted links: admission limits,
// the host-full notice, refusals of authentication, sessions over the USB cable, superseded
// links, the end of a reconnect wait and the device lists.
#include "app/link/codec/control_codec.h"
#include "app/link/session/session_manager.h"
#include "app/services/desktop/devices/input_injector_client.h"
#include "tests/auth/auth_test_support.h"
#include "tests/controller/device_links_fixture.h"
#include "tests/support/peers/scripted_plugin.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <cstddef>
#include <iostream>
#include <new>

using app::DeviceLinkEvent;
using app::DeviceLinkEventType;
using auth_test::DeviceWire;
using auth_test::FakeLink;
using auth_test::ScriptedDevice;
using testing_support::runUntil;

namespace {

// Links made in one place: each link made after the previous one was freed gets its address,
// as the allocator does in the running program.
class LinkSlot {
 public:
  ~LinkSlot() { EXPECT_FALSE(used_); }
  std::shared_ptr<FakeLink> make(const ScriptedDevice& d, const QString& host) {
    EXPECT_FALSE(used_) << "the slot's link is still alive";
    used_ = true;
    auto* link = new (storage_) FakeLink(d.id, d.name, host);
    return std::shared_ptr<FakeLink>(link, [this](FakeLink* l) {
      l->~FakeLink();
      used_ = false;
    });
  }
  bool free() const { return !used_; }

 private:
  alignas(FakeLink) std::byte storage_[sizeof(FakeLink)];
  bool used_ = false;
};

class DeviceLinksTest : public ::testing::Test, public links_test::ControllerFixture {
 protected:
  void SetUp() override { ASSERT_TRUE(start()); }
  void TearDown() override {
    if (HasFailure())
      for (const QString& l : c->logs()) std::cerr << "host: " << l.toStdString() << "\n";
  }

  std::shared_ptr<FakeLink> connect(const ScriptedDevice& d, const QString& host) {
    return connect(d, std::make_shared<FakeLink>(d.id, d.name, host));
  }
  std::shared_ptr<FakeLink> connect(const ScriptedDevice& d, std::shared_ptr<FakeLink> link) {
    links().onLinkEvent(DeviceLinkEvent{DeviceLinkEventType::connected, d.id, link, {}, {}});
    return link;
  }
  void drop(const std::shared_ptr<FakeLink>& link) {
    links().onLinkEvent(DeviceLinkEvent{DeviceLinkEventType::disconnected, link->deviceId(), link, {}, {}});
  }
  void rejected(const QString& id, const QString& reason, const QString& name) {
    links().onLinkEvent(DeviceLinkEvent{DeviceLinkEventType::rejected, id, nullptr, reason, name});
  }
  void trustDevice(const ScriptedDevice& d) { ASSERT_TRUE(QCoro::waitFor(trust->remember(d.id, d.pk, d.name))); }
  // Answers the host's hello; known devices and the cable authenticate without a code.
  void authenticate(ScriptedDevice& d, DeviceWire& wire, bool known) {
    ASSERT_TRUE(runUntil([&] { return !wire.lastWith("AUTH2_HELLO:").isEmpty(); }));
    const QString proof = d.proof(wire.lastWith("AUTH2_HELLO:"), known, false);
    wire.setKeys(d.keys());
    wire.sendClear(proof);
  }
};

TEST_F(DeviceLinksTest, NinthWaitingLinkIsBusy) {
  std::vector<std::unique_ptr<ScriptedDevice>> devs;
  std::vector<std::shared_ptr<FakeLink>> pending;
  for (int i = 0; i < 8; ++i) {
    devs.push_back(std::make_unique<ScriptedDevice>("Tab " + QString::number(i)));
    pending.push_back(connect(*devs.back(), "10.0.0." + QString::number(10 + i)));
  }
  EXPECT_EQ(links().pendingCount(), 8);
  EXPECT_FALSE(links().acceptTcp("x", "X", "10.0.0.9"));
  EXPECT_EQ(links().lastRefusal(), "BUSY");
  EXPECT_TRUE(c->sessions().isEmpty());
  drop(pending.back());
  EXPECT_EQ(links().pendingCount(), 7);
  EXPECT_TRUE(links().acceptTcp("x", "X", "10.0.0.9"));
}

TEST_F(DeviceLinksTest, RouteOfAnAddressFollowsTheWifiDirectRole) {
  // 192.168.137.x is the PC's Wi-Fi Direct group only with the role "wgo"; else the hotspot.
  switches().wifiDirect = false;
  EXPECT_TRUE(links().acceptTcp("a", "A", "192.168.137.20"));
  switches().lan = false;
  EXPECT_FALSE(links().acceptTcp("a", "A", "192.168.137.20"));
  EXPECT_TRUE(hasLog("Từ chối A (192.168.137.20): WiFi (LAN) đang tắt"));
  EXPECT_FALSE(links().acceptTcp("a", "A", "rev:10.0.0.7"));  // reverse dial counts as LAN
  EXPECT_EQ(links().lastRefusal(), "ROUTE_OFF");
  switches().wifiDirect = true;
  EXPECT_TRUE(links().acceptTcp("a", "A", "192.168.137.20"));
  switches().wifiDirectRole = QStringLiteral("ago");
  EXPECT_FALSE(links().acceptTcp("a", "A", "192.168.137.20"));
  switches().usb = false;
  EXPECT_FALSE(links().acceptUsb("a", "A"));
  EXPECT_TRUE(hasLog("Từ chối A qua cáp: USB (cáp) đang tắt"));
}

TEST_F(DeviceLinksTest, HostFullNoticeAtMostOnceAMinuteAndNeverForABlockedDevice) {
  const QString text = "Đã đủ 3 thiết bị — chưa nhận “Tab 4”. Ngắt một máy để nối máy này.";
  rejected("d4", "MAX_DEVICES", "Tab 4");
  EXPECT_EQ(noticeText(), text);
  c->dismissNotice();
  advance(59'999);
  rejected("d4", "MAX_DEVICES", "Tab 4");
  EXPECT_EQ(noticeText(), "");
  advance(1);
  rejected("d4", "MAX_DEVICES", "Tab 4");
  EXPECT_EQ(noticeText(), text);
  c->dismissNotice();
  // Other reasons show nothing; without a name the id stands in.
  rejected("d6", "ROUTE_OFF", "Tab 6");
  rejected("d7", "BUSY", "Tab 7");
  EXPECT_EQ(noticeText(), "");
  rejected("d8", "MAX_DEVICES", "");
  EXPECT_EQ(noticeText(), "Đã đủ 3 thiết bị — chưa nhận “d8”. Ngắt một máy để nối máy này.");
  c->dismissNotice();
  ASSERT_TRUE(QCoro::waitFor(blocked->block("d5", "Tab 5")));
  rejected("d5", "MAX_DEVICES", "Tab 5");
  EXPECT_EQ(noticeText(), "");
}

TEST_F(DeviceLinksTest, RefusedAuthenticationTellsTheUser) {
  // An unknown device that does not answer the hello runs an app that is too old.
  ScriptedDevice old("Tab Old");
  connect(old, "10.0.0.5");
  advance(app::SessionAuthHost::kHelloTimeoutMs);
  EXPECT_EQ(c->outdatedDevicePrompt(), "Tab Old");
  c->dismissOutdatedPrompt();
  EXPECT_FALSE(c->outdatedDevicePrompt());

  // A device that is not paired and connects on its own is told to pair.
  ScriptedDevice stranger("Tab S");
  auto link = connect(stranger, "10.0.0.6");
  DeviceWire wire(*link);
  authenticate(stranger, wire, true);
  ASSERT_TRUE(runUntil([&] { return !noticeText().isEmpty(); }));
  EXPECT_EQ(noticeText(), "Tab S chưa ghép với máy này — bấm Nối trên thiết bị đó để ghép bằng mã.");
  EXPECT_FALSE(c->isConnected(stranger.id));
}

TEST_F(DeviceLinksTest, FourthDeviceThatAuthenticatesIsToldByeAndClosed) {
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(ctx().sessions->registerSession(id, id, "10.0.0.1"));
  ScriptedDevice tab("Tab D");
  trustDevice(tab);
  auto link = connect(tab, "10.0.0.5");
  DeviceWire wire(*link);
  authenticate(tab, wire, true);
  ASSERT_TRUE(runUntil([&] { return wire.lines().contains("sealed BYE:max_devices"); }));
  EXPECT_TRUE(hasLog("Từ chối Tab D: đã đủ số thiết bị tối đa"));
  EXPECT_EQ(noticeText(), "Đã đủ 3 thiết bị — chưa nhận “Tab D”. Ngắt một máy để nối máy này.");
  EXPECT_FALSE(c->isConnected(tab.id));
  advance(149);
  EXPECT_EQ(link->closeCalls, 0);
  advance(1);
  EXPECT_EQ(link->closeCalls, 1);
}

TEST_F(DeviceLinksTest, CableSessionSurvivesForgetButNotBlock) {
  ScriptedDevice tab("Tab U");
  auto link = connect(tab, "usb:aoa");
  DeviceWire wire(*link);
  authenticate(tab, wire, false);
  ASSERT_TRUE(runUntil([&] { return c->isConnected(tab.id); }));
  EXPECT_TRUE(hasLog("Đã tin cậy Tab U qua cáp USB — đã lưu thiết bị"));
  EXPECT_TRUE(noticeText().startsWith("Đã tin cậy \"\u2068Tab U\u2069\" qua cáp USB"));
  ASSERT_EQ(c->sessions().size(), 1);
  EXPECT_EQ(c->sessions().front().kind, app::TransportKind::usb);
  EXPECT_EQ(c->deviceConnected()->text, "\u2068Tab U\u2069 đã kết nối qua USB");

  QCoro::waitFor(c->forgetDevice(tab.id));
  advance(1'000);
  EXPECT_TRUE(c->isConnected(tab.id));
  EXPECT_TRUE(wire.lines().filter("AUTH_FAIL:").isEmpty());
  EXPECT_EQ(link->closeCalls, 0);

  QCoro::waitFor(c->blockDevice(tab.id, "Tab U"));
  EXPECT_FALSE(c->isConnected(tab.id));
  EXPECT_TRUE(c->sessions().isEmpty());
  EXPECT_FALSE(ctx().hasCodec(tab.id));
  testing_support::spin();
  EXPECT_EQ(link->closeCalls, 1);
  drop(link);
  EXPECT_TRUE(c->reconnecting().isEmpty());
}

TEST_F(DeviceLinksTest, ABlockOrForgetThatCannotBeStoredSaysSoAndChangesNothing) {
  ScriptedDevice tab("Tab F");
  trustDevice(tab);
  auto link = connect(tab, "10.0.0.5");
  DeviceWire wire(*link);
  authenticate(tab, wire, true);
  ASSERT_TRUE(runUntil([&] { return c->isConnected(tab.id); }));
  ASSERT_TRUE(runUntil([&] { return blocked->loaded(); }));
  c->dismissNotice();
  secrets.failWrites = true;

  QCoro::waitFor(c->blockDevice(tab.id, "Tab F"));
  EXPECT_FALSE(blocked->isBlocked(tab.id));
  EXPECT_TRUE(blocked->devices().isEmpty());
  EXPECT_EQ(noticeText(), "Không chặn được “Tab F” — không lưu được danh sách chặn. Hãy thử lại.");
  EXPECT_TRUE(hasLog("[block] Không lưu được"));
  EXPECT_TRUE(hasLog("Không chặn được Tab F: không lưu được danh sách chặn"));
  // Nothing claims the block: the session runs on.
  EXPECT_TRUE(c->isConnected(tab.id));
  testing_support::spin();
  EXPECT_EQ(link->closeCalls, 0);
  c->dismissNotice();

  QCoro::waitFor(c->forgetDevice(tab.id));
  EXPECT_EQ(noticeText(), "Không quên được “Tab F” — không lưu được danh sách thiết bị tin cậy. Hãy thử lại.");
  EXPECT_TRUE(hasLog("[trust] Không lưu được"));
  EXPECT_EQ(c->pairedDevices().size(), 1);
  advance(1'000);
  EXPECT_TRUE(wire.lines().filter("AUTH_FAIL:").isEmpty());
  EXPECT_TRUE(c->isConnected(tab.id));

  // Once the store takes writes again, the block holds and ends the session.
  secrets.failWrites = false;
  QCoro::waitFor(c->blockDevice(tab.id, "Tab F"));
  EXPECT_TRUE(blocked->isBlocked(tab.id));
  EXPECT_FALSE(c->isConnected(tab.id));
}

TEST_F(DeviceLinksTest, SupersededLinkIsClosedAndItsLossKeepsTheSession) {
  ScriptedDevice tab("Tab A");
  trustDevice(tab);
  auto first = connect(tab, "10.0.0.5");
  DeviceWire firstWire(*first);
  authenticate(tab, firstWire, true);
  ASSERT_TRUE(runUntil([&] { return c->isConnected(tab.id); }));
  app::ControlCodec* firstCodec = ctx().codecOf.at(tab.id).get();

  auto second = connect(tab, "10.0.0.6");
  DeviceWire secondWire(*second);
  authenticate(tab, secondWire, true);
  ASSERT_TRUE(runUntil([&] { return ctx().linkOf.at(tab.id) == second; }));
  EXPECT_NE(ctx().codecOf.at(tab.id).get(), firstCodec);
  testing_support::spin();
  EXPECT_EQ(first->closeCalls, 1);
  EXPECT_EQ(second->closeCalls, 0);
  EXPECT_TRUE(hasLog("Đóng link cũ của Tab A (máy vừa nối lại)"));
  // Commands to the device go on the new link only.
  const QByteArray before = first->written;
  ctx().send(tab.id, "PING_HOST");
  EXPECT_EQ(first->written, before);
  EXPECT_TRUE(secondWire.lines().contains("sealed PING_HOST"));

  drop(first);
  EXPECT_TRUE(c->isConnected(tab.id));
  EXPECT_TRUE(c->reconnecting().isEmpty());

  // The user ends the wait of the current link at once.
  drop(second);
  EXPECT_TRUE(c->reconnecting().contains(tab.id));
  c->stopReconnectWait(tab.id);
  EXPECT_TRUE(hasLog("Tab A: người dùng bấm Dừng chờ nối lại → dọn phiên"));
  EXPECT_TRUE(c->sessions().isEmpty());
  EXPECT_TRUE(c->reconnecting().isEmpty());
  EXPECT_FALSE(c->reconnectDeadline(tab.id));
  // Nothing happens when the wait would have ended.
  advance(2'500);
  EXPECT_FALSE(hasLog("không nối lại sau"));
}

TEST_F(DeviceLinksTest, ADeviceConnectingOnAFreedLinksAddressLeavesTheWaitingSessionsCodecAlone) {
  // A leaves; B connects on the address A's link had, takes the screen and leaves; A comes back
  // on that address again while B waits. Each session keeps its own codec throughout.
  ScriptedDevice a("Tab A"), b("Tab B");
  trustDevice(a);
  trustDevice(b);
  LinkSlot slot;
  // Connects the device on the slot, authenticates it, then drops and frees the link.
  auto visit = [&](ScriptedDevice& d, const std::function<void()>& whileConnected) {
    auto link = connect(d, slot.make(d, "10.0.0.5"));
    {
      DeviceWire wire(*link);
      authenticate(d, wire, true);
      ASSERT_TRUE(runUntil([&] { return c->isConnected(d.id) && !wire.lastWith("sealed CHANNEL_PORTS:").isEmpty(); }));
      if (whileConnected) whileConnected();
    }
    drop(link);
    link.reset();
    ASSERT_TRUE(slot.free());
    EXPECT_TRUE(c->reconnecting().contains(d.id));
  };

  visit(a, {});
  ASSERT_TRUE(ctx().codecOf.count(a.id));
  visit(b, [&] { ASSERT_TRUE(ctx().sessions->acquire(app::StreamFunction::screen, b.id)); });
  if (HasFatalFailure()) return;
  EXPECT_FALSE(ctx().codecOf.at(a.id)->isDisposed());
  EXPECT_FALSE(ctx().codecOf.at(b.id)->isDisposed());

  // A returns inside its wait, on the same address.
  auto back = connect(a, slot.make(a, "10.0.0.5"));
  DeviceWire wire(*back);
  authenticate(a, wire, true);
  ASSERT_TRUE(runUntil([&] { return c->isConnected(a.id); }));
  EXPECT_FALSE(c->reconnecting().contains(a.id));
  EXPECT_TRUE(c->reconnecting().contains(b.id));
  ASSERT_TRUE(ctx().codecOf.count(b.id));
  EXPECT_FALSE(ctx().codecOf.at(b.id)->isDisposed());

  // What was let go is freed now; the screen holder's statistics still go to its codec.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  ctx().send(b.id, "SCREEN_HSTATS:encUs=1,kbps=2,bits=8");
  ctx().send(a.id, "PING_HOST");
  EXPECT_TRUE(runUntil([&] { return wire.lines().contains("sealed PING_HOST"); }));
  EXPECT_EQ(c->sessions().size(), 2);

  // B's wait runs out: its session and codec go; A's stays.
  advance(app::DeviceLinks::kHolderWaitMs);
  EXPECT_FALSE(ctx().hasCodec(b.id));
  EXPECT_TRUE(ctx().hasCodec(a.id));
  EXPECT_EQ(c->sessions().size(), 1);
  drop(back);
}

TEST_F(DeviceLinksTest, TheScreenHoldersLinkDropLiftsItsInputAndItsSessionEndUnplugsTheVirtualMonitor) {
  ScriptedDevice tab("Tab H");
  trustDevice(tab);
  auto link = connect(tab, "10.0.0.5");
  {
    DeviceWire wire(*link);
    authenticate(tab, wire, true);
    ASSERT_TRUE(runUntil([&] { return c->isConnected(tab.id); }));
  }
  ASSERT_TRUE(ctx().sessions->acquire(app::StreamFunction::screen, tab.id));
  routes_test::ScriptedPlugin injector(&messenger, app::InputInjectorClient::kChannel);
  drop(link);
  // Its touch and pen lift at once, not when the wait ends.
  EXPECT_TRUE(runUntil([&] { return injector.count("liftAll") == 1; }));
  advance(app::DeviceLinks::kHolderWaitMs - 1);
  EXPECT_FALSE(hasLog("[vdd] rút màn ảo"));
  advance(1);
  EXPECT_TRUE(hasLog("không nối lại sau 10000 ms → dọn phiên"));
  EXPECT_FALSE(c->screenHolderId());
  EXPECT_TRUE(runUntil([&] { return hasLog("[vdd] rút màn ảo"); }));
}

TEST_F(DeviceLinksTest, DeviceLists) {
  const QString unnamed = "0123456789abcdef0123";
  ASSERT_TRUE(QCoro::waitFor(trust->remember(unnamed, QByteArray(32, 'k'), "  ")));
  advance(1'000);
  ASSERT_TRUE(QCoro::waitFor(trust->remember("named-id", QByteArray(32, 'n'), "Tab N")));
  EXPECT_EQ(c->pairedDevices(), (QList<app::PairedDevice>{{false, "named-id", "Tab N"}, {false, unnamed, "01234567"}}));
  // No LAN address, no QR text.
  EXPECT_EQ(c->localIp(), "");
  EXPECT_EQ(c->qrPayload(), "");
}

}  // namespace
