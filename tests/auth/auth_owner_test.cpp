/*
 * Checks which device links are let in and how an admitted link gets from clear text to an
 * authenticated, sealed session. The admission tests flip switches and counts in the fixture,
 * which LinkAdmission reads through functions at each decision. The link tests join AuthLinks to a
 * SessionAuthHost: attaching a link sends a hello, the device's proof goes to the host, and the
 * host calls back to activate the link, which registers a session and starts sealed traffic. Fake
 * links and a hand-driven clock let a test look at each result right after the call that causes
 * it.
 */
#include "app/controller/devices/auth_owner.h"
#include "app/link/session/session_manager.h"
#include "app/link/codec/control_codec.h"
#include "tests/auth/auth_test_support.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace auth_test;
using app::AuthLinks;
using app::LinkAdmission;
using app::TransportKind;

namespace {

// ---- admission -----------------------------------------------------------------------------

class LinkAdmissionTest : public ::testing::Test {
 protected:
  LinkAdmissionTest() {
    testing_support::qtApp();
    LinkAdmission::Inputs in;
    in.sessions = &sessions;
    // The functions read the fixture's fields at every call, so a test changes a field and the
    // next decision follows it.
    in.usbEnabled = [this] { return usb; };
    in.lanEnabled = [this] { return lan; };
    in.wifiDirectEnabled = [this] { return wd; };
    in.pendingLinks = [this] { return pending; };
    in.log = [this](const QString& l) { logs.append(l); };
    admission = std::make_unique<LinkAdmission>(in);
  }
  app::SessionManager sessions;
  bool usb = true, lan = true, wd = true;
  int pending = 0;
  QStringList logs;
  // Declared last and so destroyed first, while the sessions, switches and log that its functions
  // refer to still exist.
  std::unique_ptr<LinkAdmission> admission;
};

TEST_F(LinkAdmissionTest, RouteSwitches) {
  // Without this prefix the tethering address in the cases below could not be told from an
  // ordinary LAN address and would not follow the USB switch.
  sessions.setTetherPrefix(QStringLiteral("192.168.42."));
  struct Case {
    const char* host;
    bool* route;
    const char* label;
  };
  // Only the switch named in a row is turned off, so the refusal shows which route the host was
  // counted under. An address behind "rev:" is judged by the address itself, here as LAN.
  const std::vector<Case> cases = {
      {"10.0.0.5", &lan, "WiFi (LAN)"},
      {"192.168.137.20", &lan, "WiFi (LAN)"},  // the PC's hotspot
      {"192.168.49.7", &wd, "Wi-Fi Direct"},
      {"192.168.42.129", &usb, "USB (cáp)"},  // USB tethering
      {"rev:10.0.0.7", &lan, "WiFi (LAN)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    *c.route = false;
    EXPECT_FALSE(admission->acceptTcp("t1", "Tab\nOne", c.host));
    EXPECT_EQ(admission->rejectReason(), "ROUTE_OFF");
    // The line break in the device's name is gone from the log, so a name cannot spread over
    // several log lines.
    EXPECT_EQ(logs.last(), QString("Từ chối TabOne (%1): %2 đang tắt").arg(c.host, QString::fromUtf8(c.label)));
    *c.route = true;
    EXPECT_TRUE(admission->acceptTcp("t1", "Tab One", c.host));
  }
  usb = false;
  EXPECT_FALSE(admission->acceptUsb("t1", "Tab One"));
  EXPECT_EQ(logs.last(), QString::fromUtf8("Từ chối Tab One qua cáp: USB (cáp) đang tắt"));
  // The function handed out reads the reason of the latest refusal when it is called.
  EXPECT_EQ(admission->rejectReasonFunction()(), "ROUTE_OFF");
  usb = true;
  EXPECT_TRUE(admission->usbAcceptFunction()("t1", "Tab One", "usb:aoa"));
}

TEST_F(LinkAdmissionTest, RoomForDevices) {
  // Eight links still waiting are the limit: the next is refused as busy, while with seven there
  // is room for one more.
  pending = 8;
  EXPECT_FALSE(admission->roomFor("a"));
  EXPECT_EQ(admission->rejectReason(), "BUSY");
  pending = 7;
  EXPECT_TRUE(admission->roomFor("a"));

  // Three sessions fill every place, so a fourth device is refused although its route is on.
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(sessions.registerSession(id, id, "10.0.0.1"));
  EXPECT_FALSE(admission->tcpAcceptFunction()("d", "D", "10.0.0.4"));
  EXPECT_EQ(admission->rejectReason(), "MAX_DEVICES");
  // A device that already has a session gets its link back.
  EXPECT_TRUE(admission->acceptTcp("b", "B", "10.0.0.2"));
}

// ---- per-link records ----------------------------------------------------------------------

class AuthLinksTest : public ::testing::Test, public HostFixture {
 protected:
  // AuthLinks and the host need each other. The links are made first, the host's functions reach
  // them through the fixture, and setAuthHost closes the circle before a test attaches anything.
  AuthLinksTest() {
    AuthLinks::Functions f;
    // Asks the session manager at each call, so a test can set the tether prefix after
    // construction.
    f.kindOf = [this](const QString& host) {
      return app::transportKindFromHost(host, sessions.tetherPrefix(), sessions.pcRunsGroup());
    };
    f.registerSession = [this](app::DeviceLink* l) {
      return sessions.registerSession(l->deviceId(), l->displayName(), l->remoteHost());
    };
    f.sendInitialCommands = [this](app::DeviceLink* l) {
      links->codecOf(l)->sendCommand(app::encodeChannelPorts(app::activeChannelPorts()));
    };
    f.dispatch = [this](app::DeviceLink* l, const QString& c) { dispatched.append(c); };
    // Only notes the link and leaves it alive, so a test can see when the close was asked for and
    // still look at the link afterwards.
    f.closeLink = [this](app::DeviceLink* l) { closed.push_back(l); };
    f.log = [this](const QString& line) { logs.append(line); };
    links = std::make_unique<AuthLinks>(f, clock);

    app::SessionAuthHost::Functions h = owner.functions();
    h.send = [this](app::DeviceLink* l, const QString& c) { links->send(l, c); };
    // Notes the keys and flags first and activates second, so owner.authenticated has an entry
    // even when the link finds no free session.
    h.onAuthenticated = [this](app::DeviceLink* l, const app::Auth2Keys& k, bool paired, bool remembered) {
      owner.authenticated.push_back({l, k.controlHostToTablet(), k.controlTabletToHost(), paired, remembered});
      links->activate(l, k, paired, remembered);
    };
    h.closeLink = [this](app::DeviceLink* l) { closed.push_back(l); };
    host = std::make_unique<app::SessionAuthHost>(h, clock, app::SessionAuthStores{&identity, &trust, &blocked});
    links->setAuthHost(host.get());
  }
  // This body runs before any member is destroyed, so whatever disposal still calls finds the
  // fixture's functions and records in place.
  ~AuthLinksTest() override {
    links->dispose();
    testing_support::spin();
  }

  std::shared_ptr<FakeLink> makeLink(const QString& name, const QString& remoteHost, const ScriptedDevice& device) {
    return std::make_shared<FakeLink>(device.id, name, remoteHost);
  }

  app::SessionManager sessions;
  QStringList dispatched;
  QStringList logs;
  std::vector<app::DeviceLink*> closed;
  std::unique_ptr<AuthLinks> links;
};

// Follows one link through the whole switch: clear commands are counted and dropped before it,
// sealed ones run after it, and clear ones are then ignored.
TEST_F(AuthLinksTest, ClearCommandsBeforeAuthenticationNeverRun) {
  ScriptedDevice tab{"Tab A"};
  trustDevice(tab);
  auto link = makeLink("Tab A", "10.0.0.5", tab);
  DeviceWire wire{*link};
  links->attach(link);
  EXPECT_EQ(links->pendingCount(), 1);
  const QString hello = wire.lastWith("AUTH2_HELLO:");
  ASSERT_FALSE(hello.isEmpty());

  // A ping is answered at once, in clear.
  wire.sendClear("PING:abc");
  // The clock stands still between the ping and its answer, so both times in the answer are the
  // same.
  const QString now = QString::number(clock.wallMs());
  EXPECT_EQ(wire.lastWith("PONG:"), "PONG:abc:" + now + ":" + now);
  // Commands in clear before authentication are only counted, however many come ...
  for (int i = 0; i < 100; ++i) wire.sendClear("TABLET_BRIGHTNESS:" + QString::number(i));

  // The device takes its keys from the proof it makes, and the wire needs them before the proof
  // goes out: the host answers within sendClear, and its first sealed line follows at once.
  const QString proof = tab.proof(hello, true, false);
  wire.setKeys(tab.keys());
  wire.sendClear(proof);
  ASSERT_TRUE(tab.acceptsOk(wire.lastWith("AUTH2_OK:")));
  EXPECT_TRUE(links->isActive(link.get()));
  EXPECT_EQ(links->pendingCount(), 0);
  EXPECT_TRUE(sessions.isRegistered(tab.id));
  EXPECT_EQ(wire.lines().last(), "sealed " + app::encodeChannelPorts(app::activeChannelPorts()));

  // ... and dropped with a log line, never dispatched.
  EXPECT_TRUE(dispatched.isEmpty());
  EXPECT_TRUE(logs.contains(QString::fromUtf8("Bỏ 100 lệnh của Tab A gửi trước khi xác thực (không mã hoá)")));

  // Sealed commands reach the dispatcher; authentication messages do not.
  wire.sendSealed(tab.fin());
  wire.sendSealed("TABLET_BRIGHTNESS:60");
  EXPECT_EQ(dispatched, QStringList{"TABLET_BRIGHTNESS:60"});
  // A clear line after the switch is ignored.
  wire.sendClear("TABLET_BRIGHTNESS:70");
  EXPECT_EQ(dispatched.size(), 1);
  // The authentication host now sends sealed.
  host->reject(link.get());
  EXPECT_EQ(wire.lines().last(), "sealed AUTH_FAIL:forgotten");
}

TEST_F(AuthLinksTest, PingsBeforeAuthenticationAreRateLimited) {
  ScriptedDevice tab{"Tab A"};
  auto link = makeLink("Tab A", "10.0.0.5", tab);
  DeviceWire wire{*link};
  links->attach(link);
  auto pongs = [&] { return wire.lines().filter(QRegularExpression("^PONG:")).size(); };
  for (int i = 0; i < 50; ++i) wire.sendClear("PING:" + QString::number(i));
  EXPECT_EQ(pongs(), AuthLinks::kPingsPerSecond);
  EXPECT_EQ(logs.filter("Bỏ qua PING của Tab A").size(), 1);
  // After 999 ms the same second still counts; one more millisecond completes it and brings a full
  // new allowance.
  clock.advance(999);
  wire.sendClear("PING:late");
  EXPECT_EQ(pongs(), AuthLinks::kPingsPerSecond);
  // A new second, a new allowance.
  clock.advance(1);
  for (int i = 0; i < 50; ++i) wire.sendClear("PING:" + QString::number(i));
  EXPECT_EQ(pongs(), 2 * AuthLinks::kPingsPerSecond);
  // The second burst overruns the limit as well but adds no line, so the log notes it once for the
  // link and not once for each second.
  EXPECT_EQ(logs.filter("Bỏ qua PING của Tab A").size(), 1);
}

TEST_F(AuthLinksTest, PairingThatCannotBeStoredIsNotReportedAsSaved) {
  ScriptedDevice tab{"Tab A"};
  auto link = makeLink("Tab A", "10.0.0.5", tab);
  DeviceWire wire{*link};
  links->attach(link);
  wire.sendClear(tab.proof(wire.lastWith("AUTH2_HELLO:"), false, true));
  ASSERT_TRUE(host->prompt());
  // Writes fail only from here on, after the prompt is up, so the pairing itself succeeds and just
  // the saving of the device fails.
  secrets.failWrites = true;
  auto result = capture(host->submitCode("123456"));
  wire.sendClear(tab.pakeB(wire.lastWith("AUTH2_PAKE_A:"), "123456"));
  ASSERT_TRUE(*result);
  EXPECT_EQ(**result, app::PairSubmitResult::ok);
  // The link works for this session all the same; only the log tells that the device will have to
  // pair again.
  EXPECT_TRUE(links->isActive(link.get()));
  EXPECT_FALSE(logs.contains(QString::fromUtf8("Đã ghép Tab A bằng mã — đã lưu thiết bị")));
  EXPECT_TRUE(
      logs.contains(QString::fromUtf8("Đã ghép Tab A bằng mã nhưng KHÔNG lưu được thiết bị — lần sau phải ghép lại")));
}

TEST_F(AuthLinksTest, SealedLinesSentBeforeTheSwitchRunAfterActivation) {
  ScriptedDevice tab{"Tab A"};
  trustDevice(tab);
  auto link = makeLink("Tab A", "10.0.0.5", tab);
  DeviceWire wire{*link};
  links->attach(link);
  const QString proof = tab.proof(wire.lastWith("AUTH2_HELLO:"), true, false);
  wire.setKeys(tab.keys());
  // The device seals its finished value and a command before the host has answered.
  const QByteArray fin = wire.sealedLine(tab.fin());
  const QByteArray command = wire.sealedLine("SCREEN_PHYS:1");
  // One chunk carries the sealed finish, a sealed command and last the proof. The sealed lines
  // arrive before the host has keys, so they must be kept, not refused, and run in order once the
  // proof activates the link.
  Q_EMIT link->channelData(fin + command + ("CMD:" + proof + "\n").toUtf8());
  EXPECT_EQ(dispatched, QStringList{"SCREEN_PHYS:1"});
  EXPECT_EQ(owner.authenticated.size(), 1u);
  EXPECT_TRUE(wire.lines().filter("AUTH_FAIL:").isEmpty());
  // A link can also be closed after a delay, so the clock moves on a second before the check that
  // nothing asked for it.
  clock.advance(1'000);
  EXPECT_TRUE(closed.empty());
}

// The device proves itself, but registering its session fails. It gets a sealed goodbye, its
// record goes at once, and the link is closed 150 ms later, which leaves the message time to go
// out.
TEST_F(AuthLinksTest, NoFreeSessionEndsTheLink) {
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(sessions.registerSession(id, id, "10.0.0.1"));
  ScriptedDevice tab{"Tab D"};
  trustDevice(tab);
  auto link = makeLink("Tab D", "10.0.0.5", tab);
  DeviceWire wire{*link};
  links->attach(link);
  const QString proof = tab.proof(wire.lastWith("AUTH2_HELLO:"), true, false);
  wire.setKeys(tab.keys());
  wire.sendClear(proof);
  EXPECT_EQ(wire.lines().last(), "sealed BYE:max_devices");
  EXPECT_FALSE(host->hasRecord(link.get()));
  EXPECT_FALSE(links->isActive(link.get()));
  // The link is still open during the delay, but its commands no longer reach the dispatcher.
  wire.sendSealed("SCREEN_PHYS:1");
  EXPECT_TRUE(dispatched.isEmpty());
  clock.advance(149);
  EXPECT_TRUE(closed.empty());
  clock.advance(1);
  EXPECT_EQ(closed, std::vector<app::DeviceLink*>{link.get()});
  links->detach(link.get());
  EXPECT_EQ(links->codecOf(link.get()), nullptr);
}

// Both links count as USB, yet only the accessory link is trusted without a code. The tethered one
// comes over TCP, so it has to pair like any network device and no key is stored for it before
// that.
TEST_F(AuthLinksTest, WiredMarkComesOnlyFromTheUsbAccessory) {
  sessions.setTetherPrefix(QStringLiteral("192.168.42."));
  ScriptedDevice cable{"Tab U"};
  auto usb = makeLink("Tab U", "usb:aoa", cable);
  DeviceWire usbWire{*usb};
  links->attach(usb);
  usbWire.sendClear(cable.proof(usbWire.lastWith("AUTH2_HELLO:"), false, false));
  const auto ok = jsonAfter("AUTH2_OK:", usbWire.lastWith("AUTH2_OK:"));
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["wired"], true);
  EXPECT_EQ((*ok)["trusted"], true);

  ScriptedDevice tethered{"Tab T"};
  auto tcp = makeLink("Tab T", "192.168.42.129", tethered);
  DeviceWire tcpWire{*tcp};
  links->attach(tcp);
  tcpWire.sendClear(tethered.proof(tcpWire.lastWith("AUTH2_HELLO:"), false, true));
  EXPECT_FALSE(tcpWire.lastWith("AUTH2_PAIR:").isEmpty());
  ASSERT_TRUE(host->prompt());
  EXPECT_EQ(host->prompt()->kind, TransportKind::usb);
  EXPECT_FALSE(trust.publicKeyOf(tethered.id));
}

TEST_F(AuthLinksTest, BadSealedLineClosesTheLink) {
  ScriptedDevice tab{"Tab A"};
  trustDevice(tab);
  auto link = makeLink("Tab A", "10.0.0.5", tab);
  DeviceWire wire{*link};
  links->attach(link);
  wire.sendClear(tab.proof(wire.lastWith("AUTH2_HELLO:"), true, false));
  // Spaces and an exclamation mark are not base64, so the line fails on its format whatever the
  // keys are. The close comes at once, without the delay that a goodbye gets.
  Q_EMIT link->channelData("ENC:not base64!\n");
  EXPECT_TRUE(logs.contains(QString::fromUtf8("Đóng link Tab A: gói mã hoá không hợp lệ (format)")));
  EXPECT_EQ(closed, std::vector<app::DeviceLink*>{link.get()});
}

TEST_F(AuthLinksTest, LostLinkForgetsItsAuthentication) {
  ScriptedDevice tab{"Tab A"};
  auto link = makeLink("Tab A", "10.0.0.5", tab);
  DeviceWire wire{*link};
  links->attach(link);
  wire.sendClear(tab.proof(wire.lastWith("AUTH2_HELLO:"), false, true));
  ASSERT_TRUE(host->prompt());
  // Losing the link must clear everything that hung on it: the prompt on screen, the host's record
  // and the place among the pending links.
  links->detach(link.get());
  EXPECT_FALSE(host->prompt());
  EXPECT_FALSE(host->hasRecord(link.get()));
  EXPECT_EQ(links->pendingCount(), 0);
  // A late activation for a link that is gone does nothing.
  links->activate(link.get(), tab.keys(), false, true);
  // Had the late activation gone through, a session would now be held by a device with no link.
  EXPECT_FALSE(sessions.isRegistered(tab.id));
}

}  // namespace
