// The screen session's codec and bit depth, live changes of a running stream, the restart loop,
// the quality preset, the frame-rate cap and the GPU-scheduling tip, over a scripted caster.
#include "tests/controller_screen/screen_fixture.h"

#include "app/common/store/preferences.h"
#include "app/controller/devices/command_dispatcher.h"
#include "app/services/settings/gpu_scheduling.h"
#include "platform/stores/registry.h"
#include "tests/support/scripted_display_driver.h"

namespace screen_test {
namespace {

using app::StreamFunction;

// One id can serve many tests because googletest builds a new fixture object for each test. Tests
// whose rows need separate devices make up their own ids.
const QString kTab = QStringLiteral("tab-1");

// ---- codec choice ----

struct CodecCase {
  // Shown in the failure trace, and its first twelve characters also become part of the device id.
  const char* name;
  const char* pref;
  int bitDepth;
  // What the scripted encoder claims to support. H264 has no flag here because encoder() always
  // reports it as available, which makes it the codec left when nothing better is shared.
  bool encH265, encAv1, encBit10;
  const char* deviceCaps;  // nullptr: the device sent no "SCREEN_CAPS:"
  // The expected results: the codec that comes out of the resolver, and whether that codec may
  // then run at 10 bits.
  const char* codec;
  bool bit10;
};

// Each row sets the preference, the device's report and the encoder's flags, then resolves the
// codec and asks about 10 bits for the result. With auto at 10 bits, an encoder without h265 and a
// device that can do everything, the answer is av1 at 10 bits. At 8 bits the same encoder and a
// device reporting av1=1 end at h264, so auto reaches for av1 only to get 10 bits.
TEST_F(ScreenFixture, TheCodecIsOneBothEndsCanDoAndTenBitsNeedBothEndsAndNotH264) {
  const CodecCase cases[] = {
      {"av1 wanted, device h265 only", "av1", 8, true, true, false, "h265=1,av1=0", "h265", false},
      {"av1 usable", "av1", 8, true, true, false, "h265=1,av1=1", "av1", false},
      {"auto, 10 bits on both ends", "auto", 10, true, true, true, "h265=1,av1=1,bit10=1", "h265", true},
      {"auto, 10 bits, device without bit10", "auto", 10, true, true, true, "h265=1,av1=1", "h265", false},
      {"auto, 10 bits, only av1 at both ends", "auto", 10, false, true, true, "h265=1,av1=1,bit10=1", "av1", true},
      {"auto at 8 bits never picks av1", "auto", 8, false, true, true, "av1=1", "h264", false},
      {"h265 wanted, device sent no caps", "h265", 8, true, true, true, nullptr, "h264", false},
      {"h265 wanted, encoder cannot", "h265", 8, false, true, false, "h265=1,av1=1", "h264", false},
      {"h264 wanted at 10 bits", "h264", 10, true, true, true, "h265=1,av1=1,bit10=1", "h264", false},
      {"encoder without 10 bits", "h265", 10, true, false, false, "h265=1,bit10=1", "h265", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Names that agree in their first twelve characters give the same id: the three "auto, 10
    // bits" rows all run as "dev-auto, 10 bit". A later report for such an id therefore has to
    // replace the earlier one, and a row without a report must come before any row that shares its
    // id and sends one.
    const QString id = QStringLiteral("dev-") + QString::fromLatin1(c.name).left(12);
    addTablet(id);
    if (c.deviceCaps) command(id, QStringLiteral("SCREEN_CAPS:") + QString::fromLatin1(c.deviceCaps));
    screenPrefs().codecPref = QString::fromLatin1(c.pref);
    screenPrefs().bitDepth = c.bitDepth;
    encoder(c.encH265, c.encAv1, c.encBit10);
    QString codec;
    // The lambda is a coroutine, and its captures live in the closure object, not in the coroutine
    // frame. Keeping it in a named variable holds them alive until run() has finished with it.
    auto resolve = [&]() -> QCoro::Task<> { codec = co_await screen().resolveScreenCodec(id); };
    run(resolve());
    EXPECT_EQ(codec, QString::fromLatin1(c.codec));
    // The bit depth is asked for the codec that was resolved, not the one preferred. H264 wanted
    // at 10 bits stays at 8 even though both ends report 10.
    EXPECT_EQ(screen().screenBit10For(id, codec), c.bit10);
  }
}

// The log line tells three device states apart. A report of "h265=1" leaves av1 unmentioned and
// prints null, "h265=0" prints false, and a device that sent no report prints false for both. The
// fallback is H265 when both ends have it, otherwise H264.
TEST_F(ScreenFixture, AnUnusablePreferenceIsLoggedWithBothEndsFlags) {
  struct {
    const char* caps;
    const char* line;
  } const cases[] = {
      {"h265=1", "Codec AV1 không được cả 2 đầu hỗ trợ (encoder: amf, client: h265=true av1=null) → dùng H265"},
      {nullptr, "Codec AV1 không được cả 2 đầu hỗ trợ (encoder: amf, client: h265=false av1=false) → dùng H264"},
      {"h265=0,av1=1", "Codec AV1 không được cả 2 đầu hỗ trợ (encoder: amf, client: h265=false av1=true) → dùng H264"},
  };
  encoder(true, false, false, "amf");
  screenPrefs().codecPref = QStringLiteral("av1");
  int n = 0;
  for (const auto& c : cases) {
    // A new id for each row keeps the row without a report from seeing the capabilities sent in
    // the row before it.
    const QString id = QStringLiteral("dev-%1").arg(++n);
    addTablet(id);
    if (c.caps) command(id, QStringLiteral("SCREEN_CAPS:") + QString::fromLatin1(c.caps));
    run(screen().resolveScreenCodec(id));
    EXPECT_TRUE(logHas(QString::fromUtf8(c.line))) << c.line;
  }
  // The wanted codec when usable, and "auto", log nothing.
  const int before = int(controller->logs().size());
  // The log's length is compared rather than its text, so a new line of any wording would fail
  // here. The device is the first row's, which reported h265.
  screenPrefs().codecPref = QStringLiteral("auto");
  run(screen().resolveScreenCodec(QStringLiteral("dev-1")));
  EXPECT_EQ(int(controller->logs().size()), before);
}

// ---- the start ----

TEST_F(ScreenFixture, EverySessionSettingReachesTheCasterBeforeStartAndTheDeviceHearsOnlyAfterIt) {
  // The start is stopped halfway, at the caster's unanswered startCast. That gives a moment at
  // which the settings already sent can be listed and the device can be shown to have heard
  // nothing.
  addTablet(kTab);
  command(kTab, QStringLiteral("SCREEN_CAPS:h265=1,bit10=1,rot=1"));
  encoder(true, false, true);
  screenPrefs().bitDepth = 10;
  screenPrefs().quality = QStringLiteral("high");
  vd().panelOf[kTab] = {2560, 1600, 120};
  // From here startCast gets no reply until release(), so the start stays suspended inside that
  // call.
  caster.hold("startCast");
  // Empties what was sent to the device so far, so the later checks see just the messages of this
  // start.
  takeSent(kTab);

  bool done = false;
  // The closure and the flag it refers to must outlive the spawned coroutine. They do, because the
  // test waits for the flag before it ends.
  auto start = [&]() -> QCoro::Task<> {
    co_await controller->setScreenDevice(kTab);
    done = true;
  };
  // Spawned rather than passed to run(), since the start cannot finish while its startCast is
  // held.
  app::spawn(start());
  testing_support::runUntil([&] { return caster.heldCount("startCast") == 1; });
  ASSERT_EQ(caster.heldCount("startCast"), 1);
  EXPECT_TRUE(takeSent(kTab).isEmpty());

  std::vector<std::string> session;
  for (const auto& c : casterCalls()) {
    if (c.rfind("setIdleTimeoutMs", 0) == 0 || c.rfind("setMaxFps", 0) == 0) continue;  // display-list refresh
    session.push_back(c);
  }
  // The whole sequence is compared, so a setting that is missing, repeated or moved after
  // startCast fails. The values come from the setup above: the panel size, h265 and 10 bits from
  // both ends, rotation from rot=1, and 100 percent from the "high" preset. A single-value
  // argument map is printed as the bare value.
  EXPECT_EQ(session, (std::vector<std::string>{"setPanelResolution(h=1600,w=2560)", "getEncoderCaps()",
                                               "setCodec(h265)", "setBitDepth(10)", "setDriverCapture(false)",
                                               "setRequireVirtualDisplay(false)", "setClientRotation(true)",
                                               "setQualityPercent(100)", "startCast(tcp,127.0.0.1)"}));

  caster.release("startCast");
  testing_support::runUntil([&] { return done; });
  ASSERT_TRUE(done);
  // The device gets one command, sent after the caster confirmed the cast, and it names the codec
  // so that the decoder matches the stream.
  EXPECT_EQ(takeSent(kTab), QStringList{QStringLiteral("START_SCREEN_STREAM:h265")});
  EXPECT_EQ(controller->screenCodec(), QStringLiteral("h265"));
  EXPECT_EQ(screen().streamBitDepth, 10);
}

// Both refusals must leave the same state: a reject message, no holder, nothing pending and the
// codec back at h264. They differ in how far they get: without keys startCast is never called,
// while the refusing caster is asked once.
TEST_F(ScreenFixture, AStartWithoutKeysOrWithACasterThatDoesNotCastIsRefusedAndUndone) {
  for (const bool withKeys : {false, true}) {
    SCOPED_TRACE(withKeys ? "caster refuses" : "no keys");
    const QString id = withKeys ? QStringLiteral("refused") : QStringLiteral("keyless");
    addTablet(id);
    // addTablet() has just created keys, so the keyless row has to remove them again.
    if (!withKeys) ctx().keysOf.erase(id);
    casts(false);
    const size_t m = mark();
    takeSent(id);
    run(controller->setScreenDevice(id));
    EXPECT_EQ(takeSent(id), QStringList{QStringLiteral("STREAM_REJECT:screen:error")});
    EXPECT_FALSE(controller->screenHolderId());
    EXPECT_FALSE(controller->pendingOf(StreamFunction::screen));
    EXPECT_TRUE(logHas(QStringLiteral("Lỗi: Không thể khởi động Stream Engine")));
    EXPECT_EQ(callsOf("startCast", m).size(), withKeys ? 1u : 0u);
    EXPECT_EQ(controller->screenCodec(), QStringLiteral("h264"));
  }
}

// ---- capture source: the driver is present and can hand frames over ----

class CaptureSourceTest : public ScreenFixture, public testing_support::ScriptedDisplayDriver {
 protected:
  // The base fixture comes first, then the driver is published and scripted. A failed publish is
  // fatal here, and googletest then skips the test body.
  void SetUp() override {
    ScreenFixture::SetUp();
    std::string error;
    ASSERT_TRUE(Publish(&error)) << error;
    Script(6, false);
  }
  // The reverse of SetUp: the fixture is taken down while the driver is still published, and the
  // driver goes last.
  void TearDown() override {
    ScreenFixture::TearDown();
    Unpublish();
  }
};

// The two settings are decided separately. Forcing dxgi turns off driver capture but still demands
// the virtual display, while a cloned desktop turns off both. The variable is matched exactly, so
// "DXGI" in capitals counts as any other text and leaves driver capture on.
TEST_F(CaptureSourceTest, DriverCaptureUnlessDxgiIsForcedOrTheDesktopIsCloned) {
  struct {
    const char* name;
    const char* env;  // QEL_CAPTURE
    bool mirror;
    const char* driverCapture;
    const char* requireVirtual;
  } const cases[] = {
      {"extend", nullptr, false, "setDriverCapture(true)", "setRequireVirtualDisplay(true)"},
      {"dxgi forced", "dxgi", false, "setDriverCapture(false)", "setRequireVirtualDisplay(true)"},
      {"other text", "DXGI", false, "setDriverCapture(true)", "setRequireVirtualDisplay(true)"},
      {"clone", nullptr, true, "setDriverCapture(false)", "setRequireVirtualDisplay(false)"},
  };
  addTablet(kTab);
  vd().panelOf[kTab] = {1920, 1200, 60};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that the guard covers one row and ends with it.
    testing_support::EnvGuard capture("QEL_CAPTURE", c.env);
    vd().screenMirror = c.mirror;
    const size_t m = mark();
    run(controller->setScreenDevice(kTab));
    ASSERT_EQ(controller->screenHolderId(), kTab);
    EXPECT_EQ(callsOf("setDriverCapture", m), std::vector<std::string>{c.driverCapture});
    EXPECT_EQ(callsOf("setRequireVirtualDisplay", m), std::vector<std::string>{c.requireVirtual});
    // The device has to let go of the screen before the next row, so that taking it again is a
    // full start that sends both capture settings anew.
    run(controller->setScreenDevice(std::nullopt));
    ASSERT_FALSE(controller->screenHolderId());
  }
}

// ---- live changes ----

TEST_F(ScreenFixture, ABitDepthChangeWithoutAHolderIsSavedForTheNextSession) {
  // With nobody holding the screen, the change goes to the preferences and the log but makes no
  // caster call.
  const size_t m = mark();
  run(controller->setScreenBitDepth(10));
  EXPECT_EQ(controller->screenBitDepth(), 10);
  EXPECT_EQ(prefs->getInt(QStringLiteral("screen_bit_depth")), 10);
  EXPECT_TRUE(logHas(QStringLiteral("Màu 10-bit (áp ở phiên stream kế)")));
  EXPECT_TRUE(casterCalls(m).empty());
  // Any value but 10 is 8; bad codec names change nothing.
  run(controller->setScreenBitDepth(12));
  EXPECT_EQ(prefs->getInt(QStringLiteral("screen_bit_depth")), 8);
  // An unknown codec name leaves the current preference at auto and writes nothing, so the stored
  // key is still absent rather than holding a default.
  run(controller->setScreenCodecPref(QStringLiteral("vp9")));
  EXPECT_EQ(controller->screenCodecPref(), QStringLiteral("auto"));
  EXPECT_FALSE(prefs->getString(QStringLiteral("screen_codec_pref")));
}

// The steps run in order on one session, each starting from the state the last one left, so they
// cannot be reordered. A restart depends on what the new preferences resolve to, not on whether a
// preference changed: asking for 10 bits the tablet cannot decode resolves to the running H265 at
// 8 bits, and the cast is left alone.
TEST_F(ScreenFixture, LiveChangesRestartOnlyWhenTheRunningCodecOrDepthDiffers) {
  addTablet(kTab);
  command(kTab, QStringLiteral("SCREEN_CAPS:h265=1"));
  encoder(true, false, true);
  run(controller->setScreenDevice(kTab));
  ASSERT_EQ(controller->screenCodec(), QStringLiteral("h265"));

  struct {
    const char* name;
    // The changes are stored as functions so that they start inside the loop, after the mark is
    // taken. One of them is a coroutine with captures, which stay valid because the array outlives
    // the loop.
    std::function<QCoro::Task<void>()> change;
    const char* line;
    bool restarts;
    const char* codecAfter;
    int bitsAfter;
  } const steps[] = {
      {"10 bits the tablet cannot decode", [&] { return controller->setScreenBitDepth(10); },
       "Màu 10-bit — phiên đang chạy đã là H265 8-bit, giữ nguyên — máy này / tablet không làm được 10-bit", false,
       "h265", 8},
      {"h264 at 10 bits", [&] { return controller->setScreenCodecPref(QStringLiteral("h264")); },
       "Codec màn hình: H264 → dựng lại phiên (H264 8-bit) — H.264 không nén 10-bit", true, "h264", 8},
      {"back to auto once the tablet decodes 10 bits",
       [&]() -> QCoro::Task<void> {
         // The new report arrives while h264 is still the preference, where 10 bits cannot apply,
         // so it causes no restart itself. The switch to auto then gives the single restart that
         // the row expects.
         command(kTab, QStringLiteral("SCREEN_CAPS:h265=1,bit10=1"));
         co_await controller->setScreenCodecPref(QStringLiteral("auto"));
       },
       "Codec màn hình: Auto → dựng lại phiên (H265 10-bit)", true, "h265", 10},
      {"8 bits", [&] { return controller->setScreenBitDepth(8); }, "Màu 8-bit → dựng lại phiên (H265 8-bit)", true,
       "h265", 8},
      {"h265 already running", [&] { return controller->setScreenCodecPref(QStringLiteral("h265")); },
       "Codec màn hình: H265 — phiên đang chạy đã là H265 8-bit, giữ nguyên", false, "h265", 8},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    takeSent(kTab);
    const size_t m = mark();
    run(s.change());
    EXPECT_TRUE(logHas(QString::fromUtf8(s.line))) << s.line;
    EXPECT_EQ(callsOf("startCast", m).size(), s.restarts ? 1u : 0u);
    const QString start = app::ScreenStream::startScreenCommand(QString::fromLatin1(s.codecAfter));
    // A restart is a stop followed by a start with the new codec, and a change that keeps the
    // session sends the device nothing at all.
    const QStringList sent = s.restarts ? QStringList{QStringLiteral("STOP_SCREEN_STREAM"), start} : QStringList{};
    EXPECT_EQ(takeSent(kTab), sent);
    EXPECT_EQ(controller->screenCodec(), QString::fromLatin1(s.codecAfter));
    EXPECT_EQ(screen().streamBitDepth, s.bitsAfter);
    // The tablet stays the holder across a restart; the screen is not given up and taken again by
    // someone else.
    EXPECT_EQ(controller->screenHolderId(), kTab);
  }
  EXPECT_EQ(prefs->getString(QStringLiteral("screen_codec_pref")), QStringLiteral("h265"));
  EXPECT_FALSE(screen().screenRestarting);
}

// The first change is caught in the middle of its restart, and two more arrive meanwhile. They are
// folded into one further pass that reads the latest preference, so the caster sees av1 and then
// h265, and never h264. The second pass is needed although the session began on h265, because by
// then av1 is running.
TEST_F(ScreenFixture, TwoQuickChangesDuringARestartEndInExactlyOneMorePass) {
  addTablet(kTab);
  command(kTab, QStringLiteral("SCREEN_CAPS:h265=1,av1=1"));
  encoder(true, true, false);
  run(controller->setScreenDevice(kTab));
  const size_t m = mark();

  caster.hold("startCast");
  app::spawn(controller->setScreenCodecPref(QStringLiteral("av1")));
  testing_support::runUntil([&] { return caster.heldCount("startCast") == 1; });
  ASSERT_TRUE(screen().screenRestarting);
  // These calls finish while startCast is still held, so a change made during a restart must
  // return without waiting for that restart.
  run(controller->setScreenCodecPref(QStringLiteral("h264")));
  run(controller->setScreenCodecPref(QStringLiteral("h265")));
  EXPECT_TRUE(logHas(QStringLiteral("Codec màn hình: H264 → dựng lại phiên")));
  EXPECT_TRUE(logHas(QStringLiteral("Codec màn hình: H265 → dựng lại phiên")));
  // Still one held call: the later changes did not begin a second start alongside the first.
  EXPECT_EQ(caster.heldCount("startCast"), 1);

  caster.release("startCast");
  testing_support::runUntil([&] { return !screen().screenRestarting; });
  // Leaves the event loop some extra time, so that an unwanted third pass would show up in the
  // counts below.
  testing_support::spin(20);

  EXPECT_FALSE(screen().screenRestarting);
  EXPECT_EQ(callsOf("startCast", m).size(), 2u);
  EXPECT_EQ(callsOf("setCodec", m), (std::vector<std::string>{"setCodec(av1)", "setCodec(h265)"}));
  EXPECT_EQ(controller->screenCodec(), QStringLiteral("h265"));
  EXPECT_EQ(controller->screenHolderId(), kTab);
}

TEST_F(ScreenFixture, ATabletThatLaterReportsTenBitDecodingGetsANewSessionWhenTenBitsAreWanted) {
  // The h264 row goes first because it expects the log line to be absent, and the auto row writes
  // that line to the same controller's log.
  for (const char* pref : {"h264", "auto"}) {
    SCOPED_TRACE(pref);
    const QString id = QString::fromLatin1(pref) + QStringLiteral("-tab");
    addTablet(id);
    command(id, QStringLiteral("SCREEN_CAPS:h265=1"));
    encoder(true, false, true);
    screenPrefs().bitDepth = 10;
    screenPrefs().codecPref = QString::fromLatin1(pref);
    run(controller->setScreenDevice(id));
    // The session starts at 8 bits although 10 are wanted, because the first report does not
    // mention bit10.
    ASSERT_EQ(screen().streamBitDepth, 8);
    const size_t m = mark();
    command(id, QStringLiteral("SCREEN_CAPS:h265=1,bit10=1"));
    // Under auto this waits for the restart that the report set off. Under h264 no restart is
    // expected and the wait has nothing to do.
    testing_support::runUntil([&] { return !screen().screenRestarting; });
    const bool wanted = QLatin1String(pref) != QLatin1String("h264");
    EXPECT_EQ(logHas(QStringLiteral("Máy khai 10-bit sau khi phiên đã chạy → dựng lại phiên")), wanted);
    const std::vector<std::string> depth = wanted ? std::vector<std::string>{"setBitDepth(10)"} : std::vector<std::string>{};
    EXPECT_EQ(callsOf("setBitDepth", m), depth);
    EXPECT_EQ(screen().streamBitDepth, wanted ? 10 : 8);
    run(controller->setScreenDevice(std::nullopt));
  }
}

// ---- route restart ----

TEST_F(ScreenFixture, AReconnectedHolderGetsTheCastOnItsNewRouteWithTheNewKeys) {
  // Resuming has three outcomes, tried in turn: unchanged keys only repeat the start command, new
  // keys restart the cast alone, and a restart that fails to cast falls back to a full session
  // start.
  addTablet(kTab);
  command(kTab, QStringLiteral("SCREEN_CAPS:h265=1"));
  run(controller->setScreenDevice(kTab));
  ASSERT_EQ(controller->screenCodec(), QStringLiteral("h265"));

  // Same route and keys: the device is told to start again and the cast runs on.
  takeSent(kTab);
  size_t m = mark();
  run(screen().resumeScreenFor(kTab));
  EXPECT_EQ(takeSent(kTab), QStringList{QStringLiteral("START_SCREEN_STREAM:h265")});
  EXPECT_TRUE(casterCalls(m).empty());
  EXPECT_TRUE(logHas(QStringLiteral("Screen stream nối lại → Tab tab-1")));

  // New keys: the cast restarts on the route as it is, nothing else is set again.
  newKeys(kTab);
  // Read after newKeys(), because that call replaces the device's key object and the cast must
  // carry the new one.
  const QByteArray screenKey = ctx().keysOf[kTab]->screen();
  m = mark();
  run(screen().resumeScreenFor(kTab));
  // The 60 percent is the auto preset for a tablet that is not on USB. No codec, bit depth or
  // capture setting is repeated, since the caster is not being set up afresh.
  EXPECT_EQ(casterCalls(m), (std::vector<std::string>{"stopCast()", "setQualityPercent(60)",
                                                      "startCast(tcp,127.0.0.1)"}));
  const auto* start = caster.last("startCast");
  ASSERT_TRUE(start);
  const auto* key = engine::GetBytes(*engine::AsMap(start->arguments), "keyScreen");
  ASSERT_TRUE(key);
  EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(key->data()), int(key->size())), screenKey);
  EXPECT_EQ(takeSent(kTab), QStringList{QStringLiteral("START_SCREEN_STREAM:h265")});
  EXPECT_TRUE(logHas(QStringLiteral("Đổi đường giữ màn ảo → Tab tab-1 (127.0.0.1, 0 ms)")));
  EXPECT_EQ(controller->screenHolderId(), kTab);

  // A route restart that does not cast rebuilds the whole session.
  newKeys(kTab);
  // Two replies in sequence: the first makes the route restart report that it is not casting, the
  // second lets the rebuild succeed. That gives two startCast calls but one setCodec, which
  // belongs to the rebuild.
  caster.script("startCast", {MethodReply::Success(EncodableMap{{EncodableValue("casting"), EncodableValue(false)}}),
                              MethodReply::Success(EncodableMap{{EncodableValue("casting"), EncodableValue(true)}})});
  m = mark();
  run(screen().resumeScreenFor(kTab));
  EXPECT_EQ(callsOf("startCast", m).size(), 2u);
  EXPECT_EQ(callsOf("setCodec", m), std::vector<std::string>{"setCodec(h265)"});
  EXPECT_EQ(controller->screenHolderId(), kTab);
  EXPECT_TRUE(ctx().stream->casting());
}

// ---- quality ----

TEST_F(ScreenFixture, QualityPresetsGiveTheCasterTheirPercent) {
  // Only auto looks at the link, giving 100 percent over USB and 60 over the network. Low,
  // balanced and high are fixed at 30, 60 and 100, and custom takes the stored percent, set to 75
  // below.
  struct {
    const char* preset;
    bool usb;
    int pct;
  } const cases[] = {
      {"auto", true, 100}, {"auto", false, 60}, {"low", true, 30}, {"balanced", false, 60},
      {"high", false, 100}, {"custom", false, 75},
  };
  addTablet(QStringLiteral("usb-tab"), true);
  addTablet(QStringLiteral("lan-tab"), false);
  screenPrefs().qualityPct = 75;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.preset) + (c.usb ? " usb" : " lan"));
    const QString id = c.usb ? QStringLiteral("usb-tab") : QStringLiteral("lan-tab");
    holdScreen(id);
    const size_t m = mark();
    run(controller->setStreamQuality(QString::fromLatin1(c.preset)));
    EXPECT_EQ(callsOf("setQualityPercent", m), std::vector<std::string>{"setQualityPercent(" + std::to_string(c.pct) + ")"});
    EXPECT_EQ(prefs->getString(QStringLiteral("stream_quality")), QString::fromLatin1(c.preset));
    // Frees the screen so that the next row's device can hold it.
    ctx().sessions->release(StreamFunction::screen);
  }
  EXPECT_TRUE(logHas(QStringLiteral("Chất lượng stream: high")));
  const size_t m = mark();
  // An unknown preset is ignored, so the preset of the last row, custom, stays in place.
  run(controller->setStreamQuality(QStringLiteral("ultra")));
  EXPECT_TRUE(casterCalls(m).empty());
  EXPECT_EQ(controller->streamQuality(), QStringLiteral("custom"));
}

// The percent is kept within 10 to 200: 250 is stored as 200, 5 as 10, and 120 unchanged. The
// caster gets the clamped figure, and this works with no device holding the screen.
TEST_F(ScreenFixture, TheCustomPercentIsClampedAndReachesTheCasterOnlyUnderCustom) {
  struct {
    int given, stored;
  } const cases[] = {{250, 200}, {5, 10}, {120, 120}};
  screenPrefs().quality = QStringLiteral("custom");
  for (const auto& c : cases) {
    const size_t m = mark();
    run(controller->setStreamQualityPercent(c.given));
    EXPECT_EQ(controller->streamQualityPct(), c.stored);
    EXPECT_EQ(prefs->getInt(QStringLiteral("stream_quality_pct")), c.stored);
    EXPECT_EQ(callsOf("setQualityPercent", m), std::vector<std::string>{"setQualityPercent(" + std::to_string(c.stored) + ")"});
  }
  EXPECT_TRUE(logHas(QStringLiteral("Chất lượng tuỳ chỉnh: 200%")));
  screenPrefs().quality = QStringLiteral("high");
  const size_t m = mark();
  // Under another preset the new percent is remembered for a later switch to custom, but the
  // caster is not told.
  run(controller->setStreamQualityPercent(90));
  EXPECT_TRUE(callsOf("setQualityPercent", m).empty());
  EXPECT_EQ(controller->streamQualityPct(), 90);
}

// ---- frame-rate cap ----

TEST_F(ScreenFixture, TheCapIsThePanelsRefreshLimitedByTheVirtualDisplays) {
  // The cap is the lower of the two rates: a 120 Hz panel with a 60 Hz virtual display gives 60,
  // and 60 with 144 also gives 60. An unknown virtual rate, absent or 0, leaves the panel's own.
  // With no panel rate no cap is sent at all. The idle timeout goes out regardless and follows the
  // mode: 33 for adaptive, 1 for performance.
  struct {
    const char* name;
    int panelHz;
    std::optional<int> virtualHz;  // none: no virtual display listed
    app::FpsMode mode;
    std::vector<std::string> sent;
  } const cases[] = {
      {"120 Hz panel, 60 Hz virtual display", 120, 60, app::FpsMode::adaptive, {"setIdleTimeoutMs(33)", "setMaxFps(60)"}},
      {"no virtual display", 120, std::nullopt, app::FpsMode::adaptive, {"setIdleTimeoutMs(33)", "setMaxFps(120)"}},
      {"virtual display faster", 60, 144, app::FpsMode::performance, {"setIdleTimeoutMs(1)", "setMaxFps(60)"}},
      {"virtual refresh unknown", 90, 0, app::FpsMode::adaptive, {"setIdleTimeoutMs(33)", "setMaxFps(90)"}},
      {"panel refresh not reported", 0, 60, app::FpsMode::performance, {"setIdleTimeoutMs(1)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    displays = {primaryDisplay()};
    if (c.virtualHz) displays.push_back(virtualMonitor(*c.virtualHz));
    screen().panelHz = c.panelHz;
    screenPrefs().fpsMode = c.mode;
    const size_t m = mark();
    run(list().refreshDisplays());
    std::vector<std::string> sent;
    for (const auto& call : casterCalls(m))
      if (call.rfind("setIdle", 0) == 0 || call.rfind("setMaxFps", 0) == 0) sent.push_back(call);
    EXPECT_EQ(sent, c.sent);
  }
}

TEST_F(ScreenFixture, ThePanelRefreshReportAndTheFpsModeApplyTheCap) {
  addTablet(kTab);
  holdScreen(kTab);
  run(list().refreshDisplays());  // the virtual display runs at 60 Hz
  size_t m = mark();
  // The blanks around the number are accepted. The panel's 120 is stored as reported, while the
  // cap sent is 60 because the virtual display is slower.
  command(kTab, QStringLiteral("SCREEN_REFRESH: 120 "));
  EXPECT_EQ(screen().panelHz, 120);
  EXPECT_EQ(casterCalls(m), (std::vector<std::string>{"setIdleTimeoutMs(33)", "setMaxFps(60)"}));
  // Zero, text and negative numbers are dropped: the last good rate stays and the caster hears
  // nothing.
  for (const char* bad : {"SCREEN_REFRESH:0", "SCREEN_REFRESH:x", "SCREEN_REFRESH:-5"}) {
    m = mark();
    command(kTab, QString::fromLatin1(bad));
    EXPECT_TRUE(casterCalls(m).empty()) << bad;
  }
  EXPECT_EQ(screen().panelHz, 120);
  m = mark();
  controller->setFpsMode(app::FpsMode::performance);
  // The mode change is not awaited, so the event loop is given time to deliver its caster calls.
  testing_support::spin(20);
  EXPECT_EQ(casterCalls(m), (std::vector<std::string>{"setIdleTimeoutMs(1)", "setMaxFps(60)"}));
}

// ---- status ----

TEST_F(ScreenFixture, StatusFiguresExistOnlyWhileCastingAndTheRateIsCapped) {
  // The figures come from different sources: the resolution is there once the cast runs, while
  // ping and frame rate also need reports from the device.
  addTablet(kTab);
  EXPECT_FALSE(controller->screenStreamResolution());
  EXPECT_FALSE(controller->pipelineStats());
  vd().panelOf[kTab] = {2560, 1600, 60};
  run(controller->setScreenDevice(kTab));
  run(list().refreshDisplays());
  ASSERT_TRUE(ctx().stream->casting());
  EXPECT_EQ(controller->screenStreamResolution(), QStringLiteral("2560×1600"));
  EXPECT_EQ(screen().maxFps, 60);
  EXPECT_FALSE(controller->screenPingMs());
  EXPECT_FALSE(controller->screenFps());

  command(kTab, QStringLiteral("SCREEN_STATS:recv=100,rend=90,decUs=4000,ping=12"));
  // The rate is worked out from the scripted clock, so time has to be moved by hand between the
  // two reports. Rendered frames go from 90 to 190 in 1000 ms, which is 100 per second before the
  // cap of 60.
  clock.advance(1000);
  command(kTab, QStringLiteral("SCREEN_STATS:recv=200,rend=190,decUs=4000,ping=12"));
  EXPECT_EQ(controller->screenPingMs(), 12);
  EXPECT_EQ(controller->screenFps(), 60);  // 100 rendered in a second, capped
  const auto stats = controller->pipelineStats();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->decodeUs, 4000);
  // The pipeline figures are the totals of the latest report, not the difference between reports.
  EXPECT_EQ(stats->received, 200);
  EXPECT_EQ(stats->rendered, 190);

  run(controller->setScreenDevice(std::nullopt));
  EXPECT_FALSE(controller->screenFps());
  EXPECT_FALSE(controller->screenStreamResolution());
}

// ---- GPU-scheduling tip ----

TEST_F(ScreenFixture, TheGpuSchedulingTipShowsOnceWhenSchedulingIsExplicitlyOff) {
  struct {
    const char* name;
    // No value means that the registry entry is absent. That is not the same as off, so the tip
    // stays away.
    std::optional<uint32_t> mode;
    bool shownBefore;
    bool tip;
  } const cases[] = {
      {"off", 1u, false, true},
      {"off, tip seen before", 1u, true, false},
      {"on", 2u, false, false},
      {"not set", std::nullopt, false, false},
  };
  const std::string key = app::GpuScheduling::kKey;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each row a new controller, so no notice or log line carries over. The calls stay
    // paired, because googletest runs SetUp before the test body and TearDown after it.
    TearDown();
    SetUp();
    // The registry is set before the screen is first started, since that start is what may show
    // the tip. The row without a value deletes the entry because earlier rows wrote one.
    if (c.mode) ASSERT_TRUE(platform::WriteDword(platform::Hive::LocalMachine, key, "HwSchMode", *c.mode));
    else platform::DeleteValue(platform::Hive::LocalMachine, key, "HwSchMode");
    if (c.shownBefore) prefs->setBool(QStringLiteral("hagsHintShown"), true);
    addTablet(kTab);
    run(controller->setScreenDevice(kTab));
    run(controller->setScreenDevice(std::nullopt));
    // A second start under the same controller, to show that the tip is not repeated; the count of
    // log lines below must stay at one.
    run(controller->setScreenDevice(kTab));
    const auto notice = controller->notice();
    EXPECT_EQ(bool(notice), c.tip);
    EXPECT_EQ(logHas(QStringLiteral("[hags] HwSchMode=1 (GPU scheduling tắt) → nhắc bật một lần")), c.tip);
    if (c.tip) {
      EXPECT_TRUE(notice->important);
      EXPECT_EQ(notice->durMs, 40'000);
      // The flag is saved once the tip has been shown, and it is the same flag that keeps the tip
      // away in the "seen before" row.
      EXPECT_EQ(prefs->getBool(QStringLiteral("hagsHintShown")), true);
      EXPECT_EQ(controller->logs().filter(QStringLiteral("[hags]")).size(), 1);
    }
  }
}

}  // namespace
}  // namespace screen_test
