// Sealed commands of paired devices through the whole controller: the dispatcher's actions and
// replies, and stream requests granted, refused or put to the user.
#include "app/controller/devices/command_dispatcher.h"
#include "tests/e2e/controller_e2e_fixture.h"

#include <string>

using namespace e2e;
using app::TransportKind;

namespace {

class CommandsE2E : public ControllerE2E {};


TEST_F(CommandsE2E, APairedDevicesCommandsActAndReplyOverItsSealedLink) {
  DeviceOptions o;
  o.code = "482913";
  DeviceEmulator dev(o);
  pairWithCode(dev, "482913");
  const QString id = qs(dev.id());
  DeviceEmulator other(remembered(emu::SigningKey::generate(), "Tab B"));
  connectRemembered(other);
  const QString otherId = qs(other.id());

  // A ping is answered with the host time twice.
  const std::string t = std::to_string(clock.wallMs());
  dev.sendCommand("PING:abc");
  ASSERT_TRUE(runUntil([&] { return dev.hasSealedCommand("PONG:abc:"); }));
  EXPECT_TRUE(dev.hasSealedCommand("PONG:abc:" + t + ":" + t));

  // The allowed routes replace the old set; "hotspot" counts as the LAN.
  dev.sendCommand("ROUTES_ALLOW: usb , hotspot,floppy");
  ASSERT_TRUE(runUntil([&] { return c->routesAllowedOf(id).has_value(); }));
  EXPECT_EQ(c->routesAllowedOf(id), (QSet<TransportKind>{TransportKind::usb, TransportKind::wifiLan}));
  dev.sendCommand("ROUTES_ALLOW:wifiDirect");
  ASSERT_TRUE(sync(dev));
  EXPECT_EQ(c->routesAllowedOf(id), (QSet<TransportKind>{TransportKind::wifiDirect}));
  EXPECT_FALSE(c->routesAllowedOf(otherId));

  // Rows for the screen holder are ignored from any other device, and act from the holder.
  ASSERT_TRUE(ctx().sessions->acquire(StreamFunction::screen, otherId));
  const QStringList logsBefore = c->logs();
  size_t mark = dev.sealedCommands().size();
  for (const char* line : {"STOP_SCREEN_STREAM", "SCREEN_STATS:recv=10,rend=10,decUs=900,ping=4", "REQUEST_IDR",
                           "CURSOR_RESYNC", "SCREEN_PANEL:1920x1080", "SCREEN_REFRESH:120", "CAMERA_DIAG:hi"})
    dev.sendCommand(line);
  ASSERT_TRUE(sync(dev));
  EXPECT_EQ(c->screenHolderId(), otherId);
  EXPECT_EQ(c->logs(), logsBefore);
  EXPECT_TRUE(sealedSince(dev, mark).empty());
  mark = other.sealedCommands().size();
  other.sendCommand("STOP_SCREEN_STREAM");
  ASSERT_TRUE(runUntil([&] { return !c->screenHolderId().has_value(); }));
  ASSERT_TRUE(sync(other));
  EXPECT_EQ(sealedSince(other, mark), std::vector<std::string>{"STOP_SCREEN_STREAM"});

  // A camera the device cannot open is explained to the user.
  c->dismissNotice();
  dev.sendCommand("CAMERA_UNAVAILABLE:permission");
  ASSERT_TRUE(runUntil([&] { return !noticeText().isEmpty(); }));
  EXPECT_TRUE(noticeText().startsWith("\u2068Emu Tab\u2069 chưa cấp quyền camera cho QEL")) << noticeText().toStdString();
  EXPECT_TRUE(hasLog("Camera Emu Tab không khả dụng: permission"));

  // Malformed commands leave the session as it was: the next ping is still answered. (A sealed line
  // whose text is not UTF-8 ends the link in the codec, before any dispatch.)
  const std::string overlong = "PING:" + std::string(64 * 1024, 'x');
  mark = dev.sealedCommands().size();
  for (const std::string& line :
       std::vector<std::string>{"", "PING", "ROUTES_ALLOW:", "ROUTES_ALLOW:floppy", "ROUTES_ALLOW", "SCREEN_CAPS:",
                                "CANCEL_STREAM_REQUEST:Screen", "START_SCREEN_STREAM:now", "NO_SUCH_WORD:1",
                                "CAMERA_UNAVAILABLE:x\n[fake] line\r", "TOUCH_KEYBOARD:toggle",
                                "SCREEN_PANEL:-1x99999999999"})
    dev.sendCommand(line);
  ASSERT_TRUE(sync(dev));
  EXPECT_EQ(c->routesAllowedOf(id), (QSet<TransportKind>{TransportKind::wifiDirect}));
  EXPECT_FALSE(c->streamSwitchPrompt());
  EXPECT_TRUE(sealedSince(dev, mark).empty());
  // The device's text cannot start a log line of its own.
  for (const QString& l : c->logs() + nativeLines)
    EXPECT_FALSE(l.contains('\n') || l.contains('\r')) << l.toStdString();
  EXPECT_TRUE(hasLog("Camera Emu Tab không khả dụng: x"));
  dev.sendCommand(overlong);
  dev.sendCommand("PING:after");
  ASSERT_TRUE(runUntil([&] { return dev.hasSealedCommand("PONG:after:"); }));
  EXPECT_TRUE(c->isConnected(id));
  EXPECT_FALSE(dev.closed());
  EXPECT_TRUE(dev.errors().empty());
}

TEST_F(CommandsE2E, AFloodFromOneTabletLeavesAnotherAnsweredAndBothLinksUp) {
  DeviceEmulator a(remembered(emu::SigningKey::generate(), "Tab A"));
  DeviceEmulator b(remembered(emu::SigningKey::generate(), "Tab B"));
  connectRemembered(a);
  connectRemembered(b);
  const QString aId = qs(a.id());
  // One write of costly commands and pings, as a tablet gone wrong sends them.
  std::string flood;
  for (int i = 0; i < 1'500; ++i) {
    const std::string c = i % 3 == 0 ? "PING:f" + std::to_string(i) : i % 3 == 1 ? "VTOUCH_CHECK" : "START_AUDIO_STREAM";
    flood += a.sealedLine(c) + "\n";
  }
  // The other tablet pings once the host has the flood in hand.
  a.sendRaw(flood);
  ASSERT_TRUE(runUntil([&] {
    for (const auto& c : a.sealedCommands())
      if (c.rfind("PONG:f", 0) == 0) return true;
    return false;
  }));
  b.sendCommand("PING:b");
  ASSERT_TRUE(runUntil([&] { return b.hasSealedCommand("PONG:b:"); }));
  EXPECT_TRUE(runUntil([&] { return ctx().dispatcher->waitingOf(aId) == 0; }));
  EXPECT_TRUE(sync(a));
  EXPECT_TRUE(sync(b));
  EXPECT_TRUE(c->isConnected(aId));
  EXPECT_TRUE(a.errors().empty());
}

TEST_F(CommandsE2E, ScreenRequestsAreGrantedRefusedOrPutToTheUser) {
  DeviceEmulator a(remembered(emu::SigningKey::generate(), "Tab A"));
  DeviceEmulator b(remembered(emu::SigningKey::generate(), "Tab B"));
  connectRemembered(a);
  connectRemembered(b);
  const QString aId = qs(a.id());
  const QString bId = qs(b.id());

  // The screen is free: the grant runs, and without the screen caster the start fails.
  size_t mark = a.sealedCommands().size();
  a.sendCommand("START_SCREEN_STREAM");
  ASSERT_TRUE(runUntil([&] { return a.hasSealedCommand("STREAM_REJECT:"); }));
  ASSERT_TRUE(sync(a));
  EXPECT_EQ(sealedSince(a, mark), std::vector<std::string>{"STREAM_REJECT:screen:error"});
  EXPECT_FALSE(c->screenHolderId());
  EXPECT_FALSE(c->streamSwitchPrompt());

  // A holds the screen and the user wants to be asked: B waits and the prompt shows.
  ASSERT_TRUE(c->askBeforeSwitchStream());
  ASSERT_TRUE(ctx().sessions->acquire(StreamFunction::screen, aId));
  mark = b.sealedCommands().size();
  b.sendCommand("START_SCREEN_STREAM");
  b.sendCommand("START_SCREEN_STREAM");  // asked twice: still one prompt
  ASSERT_TRUE(runUntil([&] { return c->streamSwitchPrompt().has_value(); }));
  ASSERT_TRUE(sync(b));
  EXPECT_EQ(sealedSince(b, mark), (std::vector<std::string>{"STREAM_WAIT:screen", "STREAM_WAIT:screen"}));
  const auto prompt = c->streamSwitchPrompt();
  EXPECT_EQ(prompt->requesterId, bId);
  EXPECT_EQ(prompt->requesterName, "Tab B");
  EXPECT_EQ(prompt->holderId, aId);
  EXPECT_EQ(prompt->holderName, "Tab A");
  EXPECT_EQ(prompt->function, StreamFunction::screen);
  EXPECT_TRUE(hasLog("Tab B xin screen đang ở Tab A → hỏi người dùng"));

  // The user refuses: B is told, A keeps the screen, and B is blocked for 60 s.
  mark = b.sealedCommands().size();
  c->answerStreamSwitch(false, false);
  ASSERT_TRUE(runUntil([&] { return b.sealedCommands().size() > mark; }));
  EXPECT_EQ(sealedSince(b, mark), std::vector<std::string>{"STREAM_REJECT:screen:declined:60"});
  EXPECT_FALSE(c->streamSwitchPrompt());
  EXPECT_EQ(c->screenHolderId(), aId);
  EXPECT_TRUE(hasLog("Không chuyển screen sang Tab B (chặn xin lại 60 s)"));

  advanceAlive(20'500, {&a, &b});
  mark = b.sealedCommands().size();
  b.sendCommand("START_SCREEN_STREAM");
  ASSERT_TRUE(sync(b));
  EXPECT_EQ(sealedSince(b, mark), std::vector<std::string>{"STREAM_REJECT:screen:declined:40"});
  EXPECT_FALSE(c->streamSwitchPrompt());

  // Asking off, after the block: B's request proceeds to the grant (which fails without the caster).
  c->setAskBeforeSwitchStream(false);
  advanceAlive(40'000, {&a, &b});
  mark = b.sealedCommands().size();
  b.sendCommand("START_SCREEN_STREAM");
  ASSERT_TRUE(runUntil([&] { return b.hasSealedCommand("STREAM_REJECT:screen:error"); }));
  ASSERT_TRUE(sync(b));
  EXPECT_EQ(sealedSince(b, mark), std::vector<std::string>{"STREAM_REJECT:screen:error"});
  EXPECT_FALSE(c->streamSwitchPrompt());
  EXPECT_TRUE(nativeLines.contains("[stream] Tab B xin screen; dang giu: Tab A; quyet dinh: proceed"));
  EXPECT_TRUE(c->isConnected(aId));
  EXPECT_TRUE(c->isConnected(bId));
}

}  // namespace
