// The whole controller in-process against emulated devices on loopback: pairing, activation,
// the reconnect wait, admission refusals and the user's device operations.
#include "tests/e2e/controller_e2e_fixture.h"

using namespace e2e;

namespace {

// Walks one unknown device from its first connection to a running session: the prompt opens, the
// code is submitted, and then the state lines, logs, notice, stored lists and keys are compared.
// stateCommands drops the AUTH lines, so the vector compared below is the whole activation in
// order, and an added, missing or moved line fails the test.
TEST_F(ControllerE2E, NewDevicePairsWithTheCodeAndIsActivatedInOrder) {
  DeviceOptions o;
  o.code = "482913";
  DeviceEmulator dev(o);
  const QString id = qs(dev.id());
  ASSERT_TRUE(dev.connectTo(port()));
  ASSERT_TRUE(runUntil([&] { return c->pairingPrompt().has_value() && dev.pairRequested(); }));
  EXPECT_EQ(c->pairingPrompt()->deviceId, id);
  // The link stays pending while the prompt is open; the device does not count as connected until
  // the code is accepted.
  EXPECT_EQ(links().pendingCount(), 1);
  // A clear command before authentication is never run; a ping is answered.
  dev.sendClear("TABLET_BRIGHTNESS:10");
  // The ping also works as a marker: it is sent after the brightness line, so its answer shows the
  // host has already dealt with that line. The log checked further down counts one dropped
  // command, so the ping itself is not counted.
  dev.sendClear("PING:7");
  ASSERT_TRUE(runUntil([&] { return dev.hasClearCommand("PONG:7:"); }));

  EXPECT_EQ(submit("482913"), PairSubmitResult::ok);
  // Waiting for the virtual-touch line, the last of the activation, lets the full list be compared
  // at once without racing lines still on their way.
  ASSERT_TRUE(runUntil([&] { return dev.authenticated() && dev.hasSealedCommand("VTOUCH:state="); }));
  EXPECT_TRUE(dev.paired());
  // The virtual-touch state follows its health check (no input injector here: "ok").
  EXPECT_EQ(stateCommands(dev),
            (std::vector<std::string>{"MIC_DSP:ns=0,aec=0", "TOUCH_KEYBOARD:auto=false", "PEN_CURVE:linear",
                                      "CAMERA_SAVE_TARGET:pc",
                                      app::encodeChannelPorts(app::activeChannelPorts()).toStdString(),
                                      "VTOUCH:state=ok"}));
  EXPECT_TRUE(c->isConnected(id));
  EXPECT_EQ(c->sessions().size(), 1);
  EXPECT_TRUE(hasLog("Đã ghép Emu Tab bằng mã — đã lưu thiết bị"));
  EXPECT_TRUE(hasLog("Bỏ 1 lệnh của Emu Tab gửi trước khi xác thực (không mã hoá)"));
  ASSERT_TRUE(c->deviceConnected());
  // seq numbers the announced sessions from 1. Other tests read it to tell a resumed session,
  // which leaves it unchanged, from a new one, which raises it.
  EXPECT_EQ(c->deviceConnected()->seq, 1);
  // U+2068 and U+2069 are Unicode isolates around the device's name, so a right-to-left name
  // cannot reorder the words next to it.
  EXPECT_EQ(c->deviceConnected()->text, "\u2068Emu Tab\u2069 đã kết nối qua Wi-Fi");
  EXPECT_EQ(noticeText(), "\u2068Emu Tab\u2069 đã kết nối qua Wi-Fi");
  EXPECT_EQ(c->knownDevices(), QStringList{id});
  EXPECT_EQ(prefs->getStringList("knownDevices"), QStringList{id});
  EXPECT_EQ(c->pairedDevices(), (QList<app::PairedDevice>{{true, id, QStringLiteral("Emu Tab")}}));
  // The authentication lines also reach the program's own log, unprefixed.
  EXPECT_TRUE(nativeLines.contains("[auth] Emu Tab: ma dung -> da ghep + luu (ma hoa bat)"));
  // The count must be asserted first, because at() throws when the id has no keys. The next line
  // then compares the host's screen key with the one the emulator derived for itself.
  ASSERT_TRUE(ctx().keysOf.count(id));
  EXPECT_EQ(ctx().keysOf.at(id)->screen(), qb(dev.keys()->key(emu::Purpose::screen)));
}

// Covers both lengths of the reconnect wait in turn: first a device that holds a stream and
// returns in time, then the same device holding nothing and staying away.
TEST_F(ControllerE2E, ReconnectWaitKeepsTheSessionAndCleansUpWhenTheDeviceStaysAway) {
  // The key lives outside the emulator so that a second emulator built from it is the same device
  // to the host, with the same id.
  const emu::SigningKey key = emu::SigningKey::generate();
  auto dev = std::make_unique<DeviceEmulator>(remembered(key));
  connectRemembered(*dev);
  const QString id = qs(dev->id());
  EXPECT_EQ(c->deviceConnected()->seq, 1);
  // Holding the camera is what selects the 10 s wait; without a stream the wait would be 2.5 s, as
  // in the second half.
  ASSERT_TRUE(ctx().sessions->acquire(StreamFunction::camera, id));

  // A stream holder is kept 10 s; back inside the wait: same session, no toast, streams kept.
  dev->disconnect();
  ASSERT_TRUE(runUntil([&] { return !c->isConnected(id); }));
  EXPECT_TRUE(c->reconnecting().contains(id));
  // Exact equality works because the clock is manual and has not moved since the link dropped.
  EXPECT_EQ(c->reconnectDeadline(id), clock.wallMs() + 10'000);
  EXPECT_TRUE(hasLog("Emu Tab rớt link → giữ phiên 10000 ms chờ nối lại (đang giữ luồng)"));
  EXPECT_TRUE(ctx().hasCodec(id));
  // 9,000 of the 10,000 ms pass, so the device returns with one second left.
  advance(9'000);
  dev = std::make_unique<DeviceEmulator>(remembered(key));
  ASSERT_TRUE(dev->connectTo(port()));
  // CHANNEL_PORTS arriving on the new emulator shows that the host sends its state lines again
  // after a resume, although the session is the old one.
  ASSERT_TRUE(runUntil([&] { return c->isConnected(id) && dev->hasSealedCommand("CHANNEL_PORTS:"); }));
  EXPECT_FALSE(c->reconnecting().contains(id));
  EXPECT_FALSE(c->reconnectDeadline(id));
  EXPECT_EQ(c->deviceConnected()->seq, 1);
  EXPECT_EQ(c->cameraHolderId(), id);
  // 9,000 + 5,000 ms is past the old deadline of 10,000. A cleanup left armed by the first drop
  // would have removed the session by now.
  advance(5'000);
  EXPECT_EQ(c->sessions().size(), 1);

  // A device that holds nothing is kept 2.5 s; not coming back ends the session.
  ctx().sessions->release(StreamFunction::camera);
  dev->disconnect();
  ASSERT_TRUE(runUntil([&] { return !c->isConnected(id); }));
  EXPECT_TRUE(hasLog("Emu Tab rớt link → giữ phiên 2500 ms chờ nối lại"));
  // 2,499 ms and then 1 ms more pin the limit exactly: the session is still there just before
  // 2,500 and gone at 2,500.
  advance(2'499);
  EXPECT_EQ(c->sessions().size(), 1);
  advance(1);
  EXPECT_TRUE(c->sessions().isEmpty());
  EXPECT_FALSE(c->reconnecting().contains(id));
  EXPECT_FALSE(ctx().hasCodec(id));
  EXPECT_FALSE(ctx().keysOf.count(id));
  EXPECT_TRUE(hasLog("Emu Tab không nối lại sau 2500 ms → dọn phiên"));
}

// The automatic start needs a device seen in an earlier session and 1,200 ms of connection. The
// first session runs the full delay to show that nothing starts; the second checks both sides of
// the limit.
TEST_F(ControllerE2E, RememberedDeviceGetsTheScreenAutomaticallyFromItsSecondSession) {
  c->setAutoStartScreen(true);
  const emu::SigningKey key = emu::SigningKey::generate();
  auto dev = std::make_unique<DeviceEmulator>(remembered(key));
  connectRemembered(*dev);
  advance(1'200);
  EXPECT_FALSE(hasLog("Tự bật stream màn hình"));  // seen for the first time
  dev->disconnect();
  ASSERT_TRUE(runUntil([&] { return !c->isConnected(qs(dev->id())); }));
  // The whole 2,500 ms wait has to run out, otherwise the next connection would resume the first
  // session instead of opening a second one.
  advance(2'500);
  dev = std::make_unique<DeviceEmulator>(remembered(key));
  ASSERT_TRUE(dev->connectTo(port()));
  ASSERT_TRUE(runUntil([&] { return c->isConnected(qs(dev->id())); }));
  EXPECT_EQ(c->deviceConnected()->seq, 2);  // a new session
  EXPECT_FALSE(dev->pairRequested());
  // The manual clock stands still while the events are awaited, so the delay is measured exactly
  // from the activation: nothing at 1,199 ms, the start at 1,200.
  advance(1'199);
  EXPECT_FALSE(hasLog("Tự bật stream màn hình"));
  advance(1);
  EXPECT_TRUE(hasLog("Tự bật stream màn hình → Emu Tab"));
}

// Three ways a link meets admission: its route is switched off, the host is full, or the device
// already has a link.
TEST_F(ControllerE2E, AdmissionRefusals) {
  // The LAN switch off: refused with the route's label.
  switches().lan = false;
  // This device is not in the trust store, yet the reason is ROUTE_OFF and not an authentication
  // failure: the route is judged without regard to trust.
  DeviceEmulator off(remembered(emu::SigningKey::generate(), "Tab Off"));
  ASSERT_TRUE(off.connectTo(port()));
  ASSERT_TRUE(runUntil([&] { return off.closed(); }));
  EXPECT_EQ(off.rejectReason(), "ROUTE_OFF");
  EXPECT_TRUE(hasLog("Từ chối Tab Off (127.0.0.1): WiFi (LAN) đang tắt"));
  switches().lan = true;

  // Three sessions: a fourth device is refused with the host-full notice; one of the three
  // that comes back on a second link is admitted.
  std::vector<std::unique_ptr<DeviceEmulator>> devs;
  for (int i = 0; i < 3; ++i) {
    devs.push_back(std::make_unique<DeviceEmulator>(remembered(emu::SigningKey::generate(), "Tab " + std::to_string(i))));
    connectRemembered(*devs.back());
  }
  // The notice of the last connection must be cleared first, or the wait for a non-empty text
  // below would end at once on the old one.
  c->dismissNotice();
  DeviceEmulator fourth(remembered(emu::SigningKey::generate(), "Tab 3"));
  // Trusting the fourth device leaves the session limit as the one ground for refusing it.
  trustDevice(fourth);
  ASSERT_TRUE(fourth.connectTo(port()));
  ASSERT_TRUE(runUntil([&] { return fourth.closed(); }));
  EXPECT_EQ(fourth.rejectReason(), "MAX_DEVICES");
  ASSERT_TRUE(runUntil([&] { return !noticeText().isEmpty(); }));
  EXPECT_EQ(noticeText(), "Đã đủ 3 thiết bị — chưa nhận “Tab 3”. Ngắt một máy để nối máy này.");

  // A newer link of a device replaces the older one, which is closed.
  DeviceEmulator back(remembered(devs[0]->key(), "Tab 0"));
  // With three sessions open this would be one link too many for a stranger, but it carries the
  // key of the first device and so takes over that device's session.
  ASSERT_TRUE(back.connectTo(port()));
  ASSERT_TRUE(runUntil([&] { return back.hasSealedCommand("CHANNEL_PORTS:") && devs[0]->closed(); }));
  EXPECT_TRUE(hasLog("Đóng link cũ của Tab 0 (máy vừa nối lại)"));
  EXPECT_EQ(c->sessions().size(), 3);
  EXPECT_TRUE(c->isConnected(qs(back.id())));
  EXPECT_FALSE(c->reconnecting().contains(qs(back.id())));
  // Three sessions were opened, giving 1 to 3; the replacement link adds none.
  EXPECT_EQ(c->deviceConnected()->seq, 3);  // no toast for the same session
}

// A disconnect asked for by the user ends the link, not the session: the session still goes
// through the 2.5 s reconnect wait of a device that holds no stream.
TEST_F(ControllerE2E, DisconnectSaysByeAndTheSessionEndsAfterItsWait) {
  DeviceEmulator dev(remembered(emu::SigningKey::generate()));
  connectRemembered(dev);
  const QString id = qs(dev.id());
  auto done = std::make_shared<bool>(false);
  // The lambda takes its values as parameters because a coroutine copies those into its frame,
  // while captures would stay in the closure object. The shared flag likewise outlives whichever
  // side finishes first.
  auto run = [](app::DashboardController* c, QString id, std::shared_ptr<bool> done) -> QCoro::Task<> {
    co_await c->disconnectDevice(id);
    *done = true;
  };
  // Started without waiting for it: the operation pauses on the manual clock, which the test moves
  // further down, so a blocking wait here would not end.
  run(c.get(), id, done);
  ASSERT_TRUE(runUntil([&] { return dev.hasSealedCommand("BYE:user"); }));
  EXPECT_TRUE(hasLog("Ngắt kết nối Emu Tab..."));
  // The link stays open for 150 ms after the BYE, which gives the line time to reach the device
  // before the close.
  EXPECT_FALSE(dev.closed());
  advance(150);
  ASSERT_TRUE(runUntil([&] { return *done && dev.closed() && !c->isConnected(id); }));
  EXPECT_TRUE(c->reconnecting().contains(id));
  // No link: a second disconnect does nothing.
  QCoro::waitFor(c->disconnectDevice(id));
  advance(2'500);
  EXPECT_TRUE(c->sessions().isEmpty());
}

// Forgetting removes the stored key and both device lists at once, but the link closes 150 ms
// later so that the device can still read why.
TEST_F(ControllerE2E, ForgettingALanDeviceEndsItsAuthentication) {
  DeviceEmulator dev(remembered(emu::SigningKey::generate()));
  connectRemembered(dev);
  const QString id = qs(dev.id());
  QCoro::waitFor(c->forgetDevice(id));
  EXPECT_TRUE(hasLog("Quên thiết bị Emu Tab"));
  EXPECT_FALSE(trust->publicKeyOf(id));
  EXPECT_TRUE(c->knownDevices().isEmpty());
  EXPECT_TRUE(c->pairedDevices().isEmpty());
  ASSERT_TRUE(runUntil([&] { return dev.authFail().has_value(); }));
  EXPECT_EQ(*dev.authFail(), "forgotten");
  EXPECT_FALSE(dev.closed());
  advance(150);
  ASSERT_TRUE(runUntil([&] { return dev.closed() && !c->isConnected(id); }));
}

// Unlike a disconnect or a dropped link, a block skips the reconnect wait, so session, codec and
// link state are checked without moving the clock.
TEST_F(ControllerE2E, BlockingEndsTheRunningSessionAtOnce) {
  DeviceEmulator dev(remembered(emu::SigningKey::generate()));
  connectRemembered(dev);
  const QString id = qs(dev.id());
  QCoro::waitFor(c->blockDevice(id, QStringLiteral("Emu Tab")));
  EXPECT_TRUE(hasLog("Chặn thiết bị Emu Tab"));
  EXPECT_TRUE(blocked->isBlocked(id));
  // No reconnect wait: the session is gone before any time passes.
  EXPECT_TRUE(c->sessions().isEmpty());
  EXPECT_FALSE(c->isConnected(id));
  EXPECT_FALSE(ctx().hasCodec(id));
  EXPECT_FALSE(c->reconnecting().contains(id));
  ASSERT_TRUE(runUntil([&] { return dev.closed(); }));
  // Lets the queued events of the closed link run, then checks again: the late close must not
  // start a reconnect wait for the blocked device.
  testing_support::spin();
  EXPECT_FALSE(c->reconnecting().contains(id));

  // It cannot come back.
  DeviceEmulator again(remembered(dev.key()));
  // The same key gives the same id, so the block list matches the new link as well.
  ASSERT_TRUE(again.connectTo(port()));
  ASSERT_TRUE(runUntil([&] { return again.authFail().has_value(); }));
  EXPECT_EQ(*again.authFail(), "blocked");
}

// A device that is still pairing has no session to end, so here the block has to close the prompt
// and fail the authentication instead.
TEST_F(ControllerE2E, BlockingTheDeviceWhosePairingPromptIsOpenFailsThatPairing) {
  DeviceEmulator dev{DeviceOptions{}};
  ASSERT_TRUE(dev.connectTo(port()));
  ASSERT_TRUE(runUntil([&] { return c->pairingPrompt().has_value(); }));
  // With an empty name the log falls back to the device id, as the next line checks.
  QCoro::waitFor(c->blockDevice(qs(dev.id()), QString()));
  EXPECT_TRUE(hasLog("Chặn thiết bị " + qs(dev.id())));
  EXPECT_FALSE(c->pairingPrompt());
  EXPECT_TRUE(blocked->isBlocked(qs(dev.id())));
  ASSERT_TRUE(runUntil([&] { return dev.authFail().has_value(); }));
  EXPECT_EQ(*dev.authFail(), "blocked");
}

}  // namespace
