// The screen caster's channel: argument handling, session restarts and casting state, with a
// scripted supervisor standing in for the cast sessions.
#include "host/cast/screen_caster_plugin.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "host/cast/encode/video_encoder.h"
#include "host/gpu_watchdog.h"
#include "host/links/media/listen_socket.h"
#include "platform/desktop/windows/window_system.h"
#include "tests/support/temp_root.h"

namespace {

using namespace std::chrono_literals;
using engine::EncodableList;
using engine::EncodableMap;
using engine::EncodableValue;
using engine::MethodReply;
using host::CastSettings;
using host::ScreenCasterPlugin;

// Builds the map argument that the channel calls take. A key given twice keeps its last value,
// since each pair is assigned in turn.
EncodableValue Args(std::initializer_list<std::pair<const char*, EncodableValue>> kv) {
  EncodableMap m;
  for (const auto& [k, v] : kv) m[EncodableValue(k)] = v;
  return EncodableValue(std::move(m));
}

// Polls the condition every millisecond for up to 10 seconds and returns false on timeout, so
// callers must assert on the result. The condition runs on the test thread while the cast thread
// changes what it reads.
bool WaitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Runs one "session" after another: each sets sessionLive and waits until it is cleared.
struct ScriptedSupervisor {
  // Atomic because the cast thread counts up while the test thread reads. The count runs over the
  // whole test and is not reset by a stop.
  std::atomic<int> sessions{0};
  void Run(CastSettings& s) {
    while (s.running) {
      // Raised before the count goes up: once the count reaches n, session n has already had its
      // flag set, so a lowered flag after that means the session was ended.
      s.sessionLive = true;
      sessions.fetch_add(1);
      while (s.sessionLive && s.running) std::this_thread::sleep_for(1ms);
    }
  }
};

// Each test gets a fresh plugin whose supervisor is the scripted one and whose cipher self test
// passes. Tests drive it through Call and read the outcome from S(), from the reply or from the
// session count.
class ScreenCasterPluginTest : public TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    Make(true);
  }
  // The plugin goes first: its cast thread runs inside supervisor_, and the base class then takes
  // down the temporary root.
  void TearDown() override {
    plugin_.reset();
    TempRootTest::TearDown();
  }
  // Drops the old plugin before building the next, so two never exist side by side. The cipher
  // result is fixed per plugin, which is why a test that needs a failing one calls this again.
  void Make(bool cipherOk) {
    plugin_.reset();
    ScreenCasterPlugin::Options o;
    o.supervisor = [this](CastSettings& s) { supervisor_.Run(s); };
    o.cipherSelfTest = [cipherOk] { return cipherOk; };
    plugin_ = std::make_unique<ScreenCasterPlugin>(std::move(o));
  }
  // The reply is written through a reference to a local, so this works only for methods that
  // answer before HandleMethodCall returns. A method that answered later would write to a variable
  // that is gone.
  MethodReply Call(const std::string& method, EncodableValue args = {}) {
    MethodReply reply;
    plugin_->HandleMethodCall({method, std::move(args)},
                              std::make_unique<engine::MethodResult>([&](MethodReply r) { reply = std::move(r); }));
    return reply;
  }
  // The cursor key is filled with fill + 1, so swapped keys would be noticed: fill 7 gives bytes
  // of 7 and 8. Only the screen key's length can be varied. The ports differ from the plugin's
  // fallback of 8182 and 8183, so a stored port can be told from a default.
  static EncodableValue StartArgs(uint8_t fill = 1, std::string peer = "127.0.0.1", std::string transport = "tcp",
                                  size_t screenLen = 32, int32_t videoPort = 9182, int32_t cursorPort = 9183) {
    return Args({{"transport", EncodableValue(transport)},
                 {"keyScreen", EncodableValue(std::vector<uint8_t>(screenLen, fill))},
                 {"keyCursor", EncodableValue(std::vector<uint8_t>(32, uint8_t(fill + 1)))},
                 {"peerIp", EncodableValue(peer)},
                 {"videoPort", EncodableValue(videoPort)},
                 {"cursorPort", EncodableValue(cursorPort)}});
  }
  CastSettings& S() { return plugin_->Settings(); }
  // Good only for the first start in a test, as it expects a count of exactly 1. A failed
  // assertion here leaves this helper only; the calling test goes on.
  void StartAndWait() {
    ASSERT_TRUE(Call("startCast", StartArgs()).ok());
    ASSERT_TRUE(WaitFor([&] { return supervisor_.sessions == 1 && S().sessionLive; }));
  }

  // Declared before plugin_ so that it is destroyed after it; the plugin's supervisor callback
  // refers to this object.
  ScriptedSupervisor supervisor_;
  std::unique_ptr<ScreenCasterPlugin> plugin_;
};

TEST_F(ScreenCasterPluginTest, SettersClampAndStore) {
  // The larger side is stored as the width whatever the order given: 1600 by 2560 becomes 2560 by
  // 1600.
  Call("setPanelResolution", Args({{"w", EncodableValue(int32_t(1600))}, {"h", EncodableValue(int32_t(2560))}}));
  EXPECT_EQ(S().panelW, 2560);
  EXPECT_EQ(S().panelH, 1600);
  // The negative side becomes 0 and the sides are then ordered, giving 100 by 0. A 64-bit number
  // is accepted here too.
  Call("setPanelResolution", Args({{"w", EncodableValue(int32_t(-5))}, {"h", EncodableValue(int64_t(100))}}));
  EXPECT_EQ(S().panelW, 100);
  EXPECT_EQ(S().panelH, 0);

  struct PctCase {
    EncodableValue pct;
    int32_t stored;
  };
  // Zero is kept as it is, while other values are held to 10 through 200. The last case has a
  // 64-bit number, which this setter does not read: it stores 0 and does not keep the 150 of the
  // case before.
  for (const auto& c : {PctCase{int32_t(5), 10}, PctCase{int32_t(300), 200}, PctCase{int32_t(0), 0},
                        PctCase{int32_t(150), 150}, PctCase{int64_t(120), 0}}) {
    Call("setQualityPercent", Args({{"pct", c.pct}}));
    EXPECT_EQ(S().pct, c.stored);
  }

  // The bit rate is held to 2000 through 200000: 100 is raised and 900000 is lowered.
  Call("setBitrate", Args({{"kbps", EncodableValue(int32_t(100))}}));
  EXPECT_EQ(S().kbps, 2000);
  Call("setBitrate", Args({{"kbps", EncodableValue(int64_t(900000))}}));
  EXPECT_EQ(S().kbps, 200000);
  Call("setBitrate", Args({}));  // missing: the current value
  EXPECT_EQ(S().kbps, 200000);
  // Low 32 bits of a 64-bit value.
  Call("setBitrate", Args({{"kbps", EncodableValue(int64_t((1LL << 32) + 30000))}}));
  // The cut to 32 bits comes before the clamp. Clamping the full value first would have given
  // 200000.
  EXPECT_EQ(S().kbps, 30000);

  struct CodecCase {
    const char* text;
    int32_t codec;
  };
  // Names are matched with their case, so "H265" falls back to H.264 just as an unknown name does.
  // The call answers true even then, so a caller cannot learn of the fallback from the reply.
  for (const auto& c : {CodecCase{"h265", host::kCodecH265}, CodecCase{"av1", host::kCodecAv1},
                        CodecCase{"H265", host::kCodecH264}, CodecCase{"vp9", host::kCodecH264}}) {
    EXPECT_EQ(Call("setCodec", Args({{"codec", EncodableValue(c.text)}})).value, EncodableValue(true));
    EXPECT_EQ(S().codec, c.codec) << c.text;
  }
  Call("setBitDepth", EncodableValue(int32_t(10)));
  EXPECT_EQ(S().bitDepth, 10);
  // Sent after 10 was stored, so the 8 shows that an unsupported depth replaces the old one and is
  // not ignored.
  Call("setBitDepth", EncodableValue(int32_t(12)));
  EXPECT_EQ(S().bitDepth, 8);

  // The cap is held to 0 through 1000.
  Call("setMaxFps", Args({{"fps", EncodableValue(int32_t(-3))}}));
  EXPECT_EQ(S().cap, 0);
  Call("setMaxFps", Args({{"fps", EncodableValue(int32_t(5000))}}));
  EXPECT_EQ(S().cap, 1000);
  Call("setIdleTimeoutMs", Args({}));
  EXPECT_EQ(S().idle, 33);

  // One field is valid, one has the wrong type and the rest are missing. The text given for gaB
  // reads as 100, and the missing brG and hue read as 50 and 0; the call as a whole is not
  // refused.
  Call("setColorGrade", Args({{"brR", EncodableValue(int32_t(70))}, {"gaB", EncodableValue("x")}}));
  EXPECT_EQ(S().brR, 70);
  EXPECT_EQ(S().brG, 50);
  EXPECT_EQ(S().gaB, 100);
  EXPECT_EQ(S().hue, 0);

  // Fields left out are stored as -1, which keeps them apart from a measured 0. The sequence
  // number moves with the call, so a reader can tell new feedback from old.
  Call("setPaceFeedback", Args({{"age", EncodableValue(int32_t(9000))}}));
  EXPECT_EQ(S().age, 9000);
  EXPECT_EQ(S().ageP95, -1);
  EXPECT_EQ(S().dec, -1);
  EXPECT_EQ(S().feedbackSeq, 1u);

  Call("setClientRotation", EncodableValue(true));
  EXPECT_TRUE(S().clientRotates);
  Call("setClientRotation", EncodableValue(int32_t(1)));  // not a bare bool: false
  EXPECT_FALSE(S().clientRotates);

  // Set by hand to show that turning driver capture on clears an earlier failure.
  S().driverFailed = true;
  Call("setDriverCapture", EncodableValue(true));
  EXPECT_TRUE(S().driverCapture);
  EXPECT_FALSE(S().driverFailed);

  Call("resyncCursor");
  // The exchange lowers the flag again, so that the check after forceIdr proves that forceIdr
  // raises it by itself. A cursor resync alone must not ask for a key frame.
  EXPECT_TRUE(S().resyncCursor.exchange(false));
  EXPECT_FALSE(S().forceIdr);
  Call("forceIdr");
  EXPECT_TRUE(S().forceIdr);
  EXPECT_TRUE(S().resyncCursor);

  EXPECT_EQ(Call("noSuchMethod").kind, MethodReply::Kind::kNotImplemented);
}

TEST_F(ScreenCasterPluginTest, StartCastNeedsBothKeysButKeepsThePorts) {
  // A screen key of 31 bytes, one short. The ports are stored before the keys are checked, so they
  // change even though the start is refused.
  const MethodReply reply = Call("startCast", StartArgs(1, "127.0.0.1", "tcp", 31));
  ASSERT_EQ(reply.kind, MethodReply::Kind::kError);
  EXPECT_EQ(reply.code, "no_key");
  EXPECT_EQ(reply.message, "startCast can keyScreen + keyCursor (32 byte)");
  EXPECT_EQ(S().videoPort, 9182);
  EXPECT_EQ(S().cursorPort, 9183);
  EXPECT_FALSE(S().running);

  // Ports that are 0 or missing fall back to the defaults.
  Call("startCast", Args({{"videoPort", EncodableValue(int32_t(0))}}));
  // This call has no keys and is refused as well, yet it still replaces the 9182 and 9183 stored
  // above.
  EXPECT_EQ(S().videoPort, 8182);
  EXPECT_EQ(S().cursorPort, 8183);
}

TEST_F(ScreenCasterPluginTest, StartCastStoresKeysAndReplies) {
  const MethodReply reply = Call("startCast", StartArgs(7, "127.0.0.1", "tcp"));
  ASSERT_TRUE(reply.ok());
  EXPECT_TRUE(S().running);
  {
    // The keys and the peer address are shared with the cast thread and are read under this lock.
    // The block ends before the next call, so the lock is not held while the plugin runs.
    std::lock_guard lock(S().keyMu);
    EXPECT_EQ(S().keyScreen, std::vector<uint8_t>(32, 7));
    EXPECT_EQ(S().keyCursor, std::vector<uint8_t>(32, 8));
    EXPECT_EQ(S().peerIp, "127.0.0.1");
    // The ports listened on (9182 and 9183 unless another program holds them).
    ASSERT_TRUE(S().videoListener && S().cursorListener);
    // The whole map is compared, so an extra or missing field fails too. The ports come from the
    // open listeners because they may differ from those asked for.
    EXPECT_EQ(reply.value, EncodableValue(EncodableMap{{"casting", true},
                                                       {"videoPort", int32_t(S().videoListener->port())},
                                                       {"cursorPort", int32_t(S().cursorListener->port())}}));
  }
  EXPECT_EQ(Call("isCasting").value, EncodableValue(true));
  // On USB the peer address is not kept.
  Call("startCast", StartArgs(7, "127.0.0.1", "usb"));
  {
    std::lock_guard lock(S().keyMu);
    EXPECT_EQ(S().peerIp, "");
  }
  EXPECT_TRUE(S().transportUsb);
  EXPECT_TRUE(Call("stopCast").ok());
  EXPECT_FALSE(S().running);
  // The power lock must not outlast the casting.
  EXPECT_FALSE(host::PowerLock::Held());
}

// On TCP the ports are had before the cast starts: a taken one moves to a free port that the
// reply names and the casting keeps until it ends; one that cannot be had at all fails the start.
TEST_F(ScreenCasterPluginTest, ThePortsAreHadBeforeTheCastStarts) {
  // Port 0 lets the system pick a free one. This socket stays open, so its port is taken when the
  // cast asks for it.
  const host::ListenSocket other = host::OpenListenSocket(0, 1);
  ASSERT_GE(other.fd, 0);
  // Opened only to learn a free port number, then closed so that the cast can have that port.
  const host::ListenSocket spare = host::OpenListenSocket(0, 1);
  ASSERT_GE(spare.fd, 0);
  const int32_t cursor = spare.port;
  ::close(spare.fd);
  const MethodReply reply = Call("startCast", StartArgs(1, "127.0.0.1", "tcp", 32, other.port, cursor));
  ASSERT_TRUE(reply.ok()) << reply.message;
  // A reference into reply, which therefore has to stay alive while map is used.
  const EncodableMap& map = *engine::AsMap(reply.value);
  const int32_t video = *map.at(EncodableValue("videoPort")).get_if<int32_t>();
  EXPECT_NE(video, other.port);
  EXPECT_GT(video, 0);
  EXPECT_EQ(map.at(EncodableValue("cursorPort")), EncodableValue(cursor));
  ASSERT_TRUE(WaitFor([&] { return supervisor_.sessions == 1 && S().sessionLive; }));
  EXPECT_LT(host::OpenListenSocket(video, 1).fd, 0) << "held while casting";

  // Asked again for the taken port, or for the port it moved to, the start keeps its sockets: no
  // new session, the same port in the reply.
  const MethodReply again = Call("startCast", StartArgs(1, "127.0.0.1", "tcp", 32, other.port, cursor));
  ASSERT_TRUE(again.ok()) << again.message;
  EXPECT_EQ(engine::AsMap(again.value)->at(EncodableValue("videoPort")), EncodableValue(video));
  ASSERT_TRUE(Call("startCast", StartArgs(1, "127.0.0.1", "tcp", 32, video, cursor)).ok());
  EXPECT_TRUE(S().sessionLive);
  EXPECT_EQ(supervisor_.sessions, 1);
  EXPECT_FALSE(S().clientChanged);

  // Given back once the casting has ended.
  EXPECT_TRUE(Call("stopCast").ok());
  // Polled because stopCast returns without waiting for the cast thread, so the port may be
  // released a little later. The probe closes its own socket at once, or it would hold the port
  // itself.
  EXPECT_TRUE(WaitFor([&] {
    const host::ListenSocket again = host::OpenListenSocket(video, 1);
    if (again.fd >= 0) ::close(again.fd);
    return again.fd >= 0;
  }));
  ::close(other.fd);

  // Above 65535, the highest TCP port. Unlike a taken port it is not moved to a free one: the
  // start fails and the message names it.
  const MethodReply refused = Call("startCast", StartArgs(1, "127.0.0.1", "tcp", 32, 70000, cursor));
  EXPECT_EQ(refused.kind, MethodReply::Kind::kError);
  EXPECT_EQ(refused.code, "port");
  EXPECT_NE(refused.message.find("screen port 70000"), std::string::npos) << refused.message;
  EXPECT_FALSE(S().running);
}

TEST_F(ScreenCasterPluginTest, SessionRestartsFollowTheSettingsThatNeedThem) {
  StartAndWait();
  int expected = 1;
  // Raises the expected count first, so call it exactly once for each restart. The comparison is
  // for equality: a setting that restarted the session twice could run past the number and time
  // out.
  const auto restarted = [&] {
    ++expected;
    return WaitFor([&] { return supervisor_.sessions == expected && S().sessionLive; });
  };
  // Looks at once and does not wait. A session being ended shows as a lowered flag, and one
  // already replaced shows as a count above the expected one.
  const auto unchanged = [&] {
    // A live-only call: no session end is pending.
    return S().sessionLive.load() && supervisor_.sessions == expected;
  };

  // The bit rate restarts on every call, also with the same value.
  Call("setBitrate", Args({{"kbps", EncodableValue(int32_t(30000))}}));
  ASSERT_TRUE(restarted());
  Call("setBitrate", Args({{"kbps", EncodableValue(int32_t(30000))}}));
  ASSERT_TRUE(restarted());

  // Others only when the value changed.
  Call("setQualityPercent", Args({{"pct", EncodableValue(int32_t(60))}}));
  ASSERT_TRUE(restarted());
  Call("setQualityPercent", Args({{"pct", EncodableValue(int32_t(60))}}));
  EXPECT_TRUE(unchanged());
  Call("setPanelResolution", Args({{"w", EncodableValue(int32_t(2560))}, {"h", EncodableValue(int32_t(1600))}}));
  ASSERT_TRUE(restarted());
  // The same panel turned: both orders are stored as 2560 by 1600, so nothing has changed.
  Call("setPanelResolution", Args({{"w", EncodableValue(int32_t(1600))}, {"h", EncodableValue(int32_t(2560))}}));
  EXPECT_TRUE(unchanged());
  Call("setClientRotation", EncodableValue(true));
  ASSERT_TRUE(restarted());
  Call("setDriverCapture", EncodableValue(true));
  ASSERT_TRUE(restarted());

  // Next-session and live settings leave the session running.
  Call("setCodec", Args({{"codec", EncodableValue("h265")}}));
  Call("setBitDepth", EncodableValue(int32_t(10)));
  Call("setRequireVirtualDisplay", EncodableValue(true));
  Call("setMaxFps", Args({{"fps", EncodableValue(int32_t(30))}}));
  Call("setColorGrade", Args({{"hue", EncodableValue(int32_t(10))}}));
  // One check covers the five calls above; a restart by any of them would show in the count or the
  // flag.
  EXPECT_TRUE(unchanged());

  // The same keys, peer and transport again: nothing restarts.
  Call("startCast", StartArgs());
  EXPECT_TRUE(unchanged());
  EXPECT_FALSE(S().clientChanged);
  // A new key restarts the session and marks the client as changed: what the last device held
  // goes at once.
  host::InputResetRequest = false;
  Call("startCast", StartArgs(9));
  // Checked before waiting for the new session, because the request has to be raised within the
  // call itself. It was lowered beforehand so that an older request cannot pass for this one.
  EXPECT_TRUE(host::InputResetRequest.exchange(false));
  ASSERT_TRUE(restarted());
  // Taken and lowered here, so that the change of transport below has to raise it again.
  EXPECT_TRUE(S().clientChanged.exchange(false));
  // The keys stay at fill 9, so the move to USB is what restarts the session.
  Call("startCast", StartArgs(9, "127.0.0.1", "usb"));
  ASSERT_TRUE(restarted());
  EXPECT_TRUE(S().clientChanged);

  // A bad key leaves the running cast alone.
  Call("startCast", StartArgs(3, "127.0.0.1", "usb", 16));
  // The refused call had fill 3 and a 16-byte screen key; neither the session nor the stored key
  // of 9s may be touched.
  EXPECT_TRUE(unchanged());
  {
    std::lock_guard lock(S().keyMu);
    EXPECT_EQ(S().keyScreen, std::vector<uint8_t>(32, 9));
  }
}

TEST_F(ScreenCasterPluginTest, StartingAgainZeroesTheStatistics) {
  // Stands for what an earlier cast left behind. The scripted supervisor does not touch these
  // values, so any zero read later comes from the start.
  S().framesSent = 10;
  S().bytesEnc = 1000;
  S().encUs = 5;
  S().sendUs = 6;
  S().bits = 10;
  StartAndWait();
  // Copied, not referenced, because the reply is a temporary that ends with this statement.
  const EncodableMap stats = *engine::AsMap(Call("getStreamStats").value);
  EXPECT_EQ(stats.at(EncodableValue("framesSent")), EncodableValue(int64_t(0)));
  EXPECT_EQ(stats.at(EncodableValue("bytesEnc")), EncodableValue(int64_t(0)));
  EXPECT_EQ(stats.at(EncodableValue("encUs")), EncodableValue(int32_t(0)));
  EXPECT_EQ(stats.at(EncodableValue("sendUs")), EncodableValue(int32_t(0)));
  // The bit depth in the statistics is not a counter and survives the start.
  EXPECT_EQ(stats.at(EncodableValue("bits")), EncodableValue(int32_t(10)));
  EXPECT_EQ(stats.at(EncodableValue("secure")), EncodableValue(false));
  Call("stopCast");
  // The scripted supervisor never lowers this flag, so the stop must have done it.
  EXPECT_FALSE(S().sessionLive);
}

TEST_F(ScreenCasterPluginTest, SecureDesktopIsReportedInTheStatistics) {
  struct Case {
    const char* desktop;
    bool secure;
  };
  // The desktop is looked up on each call and without a cast running. "Default" counts as the
  // ordinary desktop in both spellings, while "Winlogon" is reported as secure.
  for (const auto& c : {Case{"Default", false}, Case{"default", false}, Case{"Winlogon", true}, Case{"", true}}) {
    ASSERT_TRUE(platform::desktop::SwitchInputDesktop(c.desktop));
    const EncodableMap stats = *engine::AsMap(Call("getStreamStats").value);
    EXPECT_EQ(stats.at(EncodableValue("secure")), EncodableValue(c.secure)) << c.desktop;
  }
}

TEST_F(ScreenCasterPluginTest, FailedCipherSelfTestRefusesCasting) {
  Make(false);
  // The keys are valid, so the self test is what refuses the start; the error code must not blame
  // the keys.
  const MethodReply reply = Call("startCast", StartArgs());
  EXPECT_EQ(reply.kind, MethodReply::Kind::kError);
  EXPECT_NE(reply.code, "no_key");
  EXPECT_FALSE(S().running);
  EXPECT_EQ(supervisor_.sessions, 0);
}

// The cast thread busy in a step that does not look at the stop (an encoder opening): the stop
// returns without waiting for it, and a start meanwhile goes on on that thread once it is free,
// never beside it.
TEST_F(ScreenCasterPluginTest, AStopDoesNotWaitForTheCastThread) {
  // threads counts entries into the supervisor, inside those that have not returned, and most the
  // highest inside seen. A second supervisor running beside the first would take most to 2.
  std::atomic<int> threads{0}, inside{0}, most{0}, sessions{0};
  std::atomic<bool> release{false};
  ScreenCasterPlugin::Options o;
  o.cipherSelfTest = [] { return true; };
  o.supervisor = [&](CastSettings& s) {
    const int now = ++inside;
    most = std::max(most.load(), now);
    ++threads;
    // The limit keeps a stop that does wait from hanging the test: after 5 seconds the supervisor
    // would return, inside would be 0, and the check after stopCast would fail.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!release && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    // First read after the release, so a start made in the meantime is picked up by this same
    // entry.
    while (s.running) {
      s.sessionLive = true;
      ++sessions;
      while (s.sessionLive && s.running) s.PauseWhileRunning(5ms);
    }
    --inside;
  };
  // Replaces the fixture's plugin, so supervisor_ plays no part here and the local counters are
  // used instead.
  plugin_ = std::make_unique<ScreenCasterPlugin>(std::move(o));
  ASSERT_TRUE(Call("startCast", StartArgs()).ok());
  ASSERT_TRUE(WaitFor([&] { return threads == 1; }));
  EXPECT_TRUE(Call("stopCast").ok());
  EXPECT_EQ(inside.load(), 1) << "the stop waited for the cast thread";
  EXPECT_FALSE(S().running);

  // Both flags are lowered so that the second start must raise them. Its arguments equal the first
  // start's, yet the client counts as changed because the casting was stopped in between.
  S().clientChanged = false;
  host::InputResetRequest = false;
  ASSERT_TRUE(Call("startCast", StartArgs()).ok());
  EXPECT_TRUE(S().running);
  EXPECT_TRUE(S().clientChanged);
  EXPECT_TRUE(host::InputResetRequest.exchange(false)) << "the contacts held for the last casting go";
  release = true;
  // The first start was stopped before it reached a session, so session 1 belongs to the second
  // start.
  EXPECT_TRUE(WaitFor([&] { return sessions == 1; }));
  EXPECT_EQ(threads.load(), 1) << "the start went on on the busy thread";
  EXPECT_EQ(most.load(), 1);
  EXPECT_TRUE(Call("stopCast").ok());
  // Waits for the supervisor to return, so that the next start has to enter it anew. Session 2
  // then runs with most still at 1.
  EXPECT_TRUE(WaitFor([&] { return inside == 0; }));
  ASSERT_TRUE(Call("startCast", StartArgs()).ok());
  EXPECT_TRUE(WaitFor([&] { return sessions == 2; }));
  EXPECT_EQ(most.load(), 1);
  // Destroying the plugin has to end the cast and wait for its thread, unlike stopCast, so inside
  // is read without polling. The thread uses the locals above by reference and must be gone before
  // they are.
  plugin_.reset();
  EXPECT_EQ(inside.load(), 0);
}

TEST_F(ScreenCasterPluginTest, EncoderCapsAndGpusHaveTheirShape) {
  const EncodableMap caps = *engine::AsMap(Call("getEncoderCaps").value);
  // get_if gives null for another type, so this checks that each field is a bool and not what it
  // holds, which depends on the encoders present.
  for (const char* key : {"h264", "h265", "av1", "bit10"}) EXPECT_TRUE(caps.at(EncodableValue(key)).get_if<bool>());
  EXPECT_TRUE(caps.at(EncodableValue("backend")).get_if<std::string>());
  // This machine's encoders are software ones: H.264 is always there.
  EXPECT_EQ(caps.at(EncodableValue("h264")), EncodableValue(true));

  // Kept in a variable because gpus points into it.
  const MethodReply gpuReply = Call("getEncoderGpus");
  const auto* gpus = gpuReply.value.get_if<EncodableList>();
  ASSERT_NE(gpus, nullptr);
  // An empty list passes: the test sets the shape of the entries, not how many there are.
  for (const EncodableValue& g : *gpus) {
    const EncodableMap& m = *engine::AsMap(g);
    const std::string backend = *m.at(EncodableValue("backend")).get_if<std::string>();
    EXPECT_TRUE(backend == "nvenc" || backend == "amf" || backend == "qsv") << backend;
    EXPECT_TRUE(m.at(EncodableValue("vendor")).get_if<int32_t>());
  }

  Call("setEncoderGpu", Args({{"backend", EncodableValue("qsv")}}));
  EXPECT_EQ(host::GetEncoderGpuPreference(), host::kBackendQsv);
  // An unknown name stores -1 in place of the choice made just before; it does not leave that
  // choice standing.
  Call("setEncoderGpu", Args({{"backend", EncodableValue("bogus")}}));
  EXPECT_EQ(host::GetEncoderGpuPreference(), -1);
}

TEST_F(ScreenCasterPluginTest, ThroughputAndResumeCounters) {
  // The numbers vary from run to run, so only the presence and type of the fields are checked.
  const EncodableMap t = *engine::AsMap(Call("getThroughput").value);
  EXPECT_TRUE(t.at(EncodableValue("tx")).get_if<int64_t>());
  EXPECT_TRUE(t.at(EncodableValue("rx")).get_if<int64_t>());
  const EncodableMap r = *engine::AsMap(Call("powerResume").value);
  EXPECT_TRUE(r.at(EncodableValue("count")).get_if<int32_t>());
  EXPECT_TRUE(Call("appLog", Args({{"line", EncodableValue("x")}})).ok());
}

}  // namespace
