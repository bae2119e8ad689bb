// The controller with the real display manager plugin and the real display driver in the driver
// host: a device's panel becomes a plugged virtual monitor with the device's EDID and modes,
// listed as the virtual display in the chosen mode; mirror and extend act on the shared
// topology; a run that ended without cleaning up is cleaned up by the next.
#include "app/common/store/preferences.h"
#include "app/controller/core/controller_prefs.h"
#include "app/controller/dashboard_controller.h"
#include "app/controller/display/cursor_routing.h"
#include "app/controller/display/display_list.h"
#include "app/controller/devices/command_dispatcher.h"
#include "app/controller/display/virtual_display.h"
#include "app/controller/streams/screen_stream.h"
#include "app/link/auth/handshake2.h"
#include "app/link/codec/control_codec.h"
#include "app/link/session/session_manager.h"
#include "app/services/desktop/devices/cursor_router_client.h"
#include "app/services/display/driver_manager.h"
#include "app/services/display/vdd_modes.h"
#include "app/services/screen/encoder_gpu_pref.h"
#include "app/services/screen/stream_engine.h"
#include "engine/engine.h"
#include "host/display/display_manager_plugin.h"
#include "platform/display/topology.h"
#include "tests/support/display_driver_fixture.h"
#include "tests/support/manual_clock.h"
#include "tests/support/memory_services.h"
#include "tests/support/peers/recording_link.h"
#include "tests/support/peers/scripted_plugin.h"
#include "tests/support/qt_app.h"

#include <QElapsedTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace {

using engine::EncodableMap;
using engine::EncodableValue;
using engine::MethodReply;

// Drives the controller's display side against a plugged virtual monitor and reads the outcome
// back from two places: the desktop's own topology and the controller's display list. A test makes
// a controller over a shared preference file, starts its displays, enters a device by hand and
// then selects that device as the screen. The work finishes asynchronously, so steps go through
// run, which waits for a task, or pump, which waits for a condition while moving the manual clock.
// A second controller on the same file stands for the next program start.
const QString kTab = QStringLiteral("tab-1");

// Holds what outlives a single controller: the engine, the clock, the preference stores and the
// scripted plugins. The display manager plugin is the real one, while casting and input injection
// are answered by script, so selecting a screen device needs no encoder.
class VirtualMonitorTest : public DisplayDriverTest {
 protected:
  void SetUp() override {
    DisplayDriverTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so it has to be checked
    // here before building on a fixture that isn't ready.
    if (HasFatalFailure()) return;
    testing_support::qtApp();
    platform::display::EnsureDefault();
    engine_ = std::make_unique<engine::Engine>(engine::Project::FromDataFolder("/nonexistent"));
    host::DisplayManagerPlugin::Register(engine_->GetRegistrarForPlugin("DisplayManagerPlugin"));
    caster_ = std::make_unique<routes_test::ScriptedPlugin>(engine_->messenger(), app::StreamEngine::kChannel);
    caster_->reply("startCast", MethodReply::Success(EncodableMap{{EncodableValue("casting"), EncodableValue(true)}}));
    injector_ = std::make_unique<routes_test::ScriptedPlugin>(engine_->messenger(), "com.qel/input_injector");
  }
  void TearDown() override {
    // Disposal is started on every controller first and then awaited together, because it
    // completes through the event loop. With no controllers the condition holds at once. The order
    // after that follows the dependencies: controllers hold raw pointers to the GPU preferences,
    // and the scripted plugins use the engine's messenger, so the engine goes after them.
    for (auto& c : controllers_) c->dispose();
    pump([&] { return std::all_of(controllers_.begin(), controllers_.end(), [](auto& c) { return c->disposeFinished(); }); });
    controllers_.clear();
    gpuPrefs_.clear();
    codecs_.clear();
    injector_.reset();
    caster_.reset();
    engine_.reset();
    DisplayDriverTest::TearDown();
  }

  // A controller over the preference file (a restarted program opens it again), never started
  // beyond its display side.
  app::DashboardController& makeController() {
    // Each controller gets its own Preferences object on the same path, so values pass between two
    // controllers through the file and not through shared memory. Earlier stores stay in the
    // vector because their controllers still point at them.
    stores_.push_back(std::make_unique<app::Preferences>((dir_ / "prefs.json").string()));
    app::ControllerDeps deps;
    deps.messenger = engine_->messenger();
    deps.clock = &clock_;
    deps.prefs = stores_.back().get();
    deps.interfaces = &interfaces_;
    gpuPrefs_.push_back(std::make_unique<app::EncoderGpuPref>(engine_->messenger(), *stores_.back()));
    deps.gpuPref = gpuPrefs_.back().get();
    // The vector holds pointers, so a reference returned earlier stays valid when a later
    // controller makes the vector grow.
    controllers_.push_back(std::make_unique<app::DashboardController>(deps, app::CloseAction::ask));
    return *controllers_.back();
  }

  // The start of the controller's display side: what init does for it.
  void startDisplays(app::DashboardController& c) {
    c.context().vdisplay->start();
    c.context().prefs->startLoads();
    pump([&] { return true; });
  }

  // Puts the device straight into the context's maps under kTab, with no connection or handshake.
  // The codec's callbacks discard what they get, and the keys come from fixed input, so they are
  // the same in every run.
  void addDevice(app::DashboardController& c, const QString& name) {
    auto& ctx = c.context();
    ctx.sessions->registerSession(kTab, name, QStringLiteral("127.0.0.1"));
    auto codec = std::make_shared<app::ControlCodec>([](const QString&) {}, [](const QByteArray&) {});
    ctx.codecOf[kTab] = codec;
    codecs_.push_back(std::move(codec));
    auto link = std::make_shared<testing_support::RecordingLink>(kTab, QStringLiteral("127.0.0.1"));
    link->name = name;
    ctx.linkOf[kTab] = link;
    ctx.keysOf[kTab] = std::make_shared<const app::Auth2Keys>(
        app::Auth2Keys::derive(QByteArray(32, '\x01'), QByteArrayLiteral("transcript")));
  }

  // Runs the loop, moving the manual clock along with real time (the display manager answers
  // from a thread of its own), until cond holds (10 s at most).
  bool pump(const std::function<bool()>& cond) {
    // The clock advances by the real milliseconds since the previous round: if rounds end at 7 ms
    // and 15 ms, it moves by 7 and then by 8. Timers on the manual clock would otherwise stand
    // still while the display manager's thread works in real time. The condition is tested after
    // the loop has spun, so even one that is true from the start lets pending events run once.
    QElapsedTimer t;
    t.start();
    qint64 moved = 0;
    while (t.elapsed() < 10'000) {
      testing_support::spin(5);
      if (cond()) return true;
      QThread::msleep(1);
      const qint64 now = t.elapsed();
      clock_.advance(now - moved);
      moved = now;
    }
    return cond();
  }
  template <typename Task>
  bool run(Task task) {
    // The result tells whether the task finished within pump's limit, not whether it succeeded, so
    // callers check the effect separately. The task and the flag are passed as parameters because
    // a coroutine keeps its parameters in its own frame, whereas captures would live in the
    // temporary lambda, which is gone after the first suspension.
    bool done = false;
    app::spawn([](Task t, bool* flag) -> QCoro::Task<> {
      co_await std::move(t);
      *flag = true;
    }(std::move(task), &done));
    return pump([&] { return done; });
  }

  testing_support::ManualClock clock_;
  testing_support::NoInterfaces interfaces_;
  std::unique_ptr<engine::Engine> engine_;
  std::unique_ptr<routes_test::ScriptedPlugin> caster_;
  std::unique_ptr<routes_test::ScriptedPlugin> injector_;
  // Declared before the GPU preferences and controllers that refer to them: members are destroyed
  // in reverse order, so the stores go last of the three.
  std::vector<std::unique_ptr<app::Preferences>> stores_;
  std::vector<std::unique_ptr<app::EncoderGpuPref>> gpuPrefs_;
  std::vector<std::unique_ptr<app::DashboardController>> controllers_;
  std::vector<std::shared_ptr<app::ControlCodec>> codecs_;
};

TEST_F(VirtualMonitorTest, ADevicesPanelBecomesTheListedVirtualMonitorUntilTheStreamStops) {
  auto& c = makeController();
  startDisplays(c);
  addDevice(c, QStringLiteral("Máy Tính Bảng"));
  auto& vd = *c.context().vdisplay;
  // Width, height and refresh rate. The physical report that follows gives the density: 2560
  // pixels at 274 dpi are about 237 mm, and 1600 pixels about 148 mm.
  vd.panelOf[kTab] = {2560, 1600, 120};
  vd.onScreenPhys(kTab, QStringLiteral("SCREEN_PHYS:xdpi=274;ydpi=274;panel=2560x1600;image=0,0,2560,1600"));

  ASSERT_TRUE(run(c.setScreenDevice(kTab)));
  ASSERT_EQ(c.screenHolderId(), kTab) << c.logs().join(QStringLiteral("\n")).toStdString();
  const auto monitor = testing_support::VirtualMonitorOnDesktop();
  ASSERT_TRUE(monitor);
  EXPECT_EQ(platform::display::EdidManufacturer(monitor->edid), "QEL");
  // An EDID name descriptor holds at most 13 ASCII characters, so the accents are dropped; the
  // result here is exactly 13 long. The accented name is kept separately and checked after the
  // restart below.
  EXPECT_EQ(monitor->friendlyName, "May Tinh Bang");
  // Two blocks of 128 bytes: the base block and one extension. The bytes of an EDID block must add
  // up to a multiple of 256, which is checked here for the base block.
  ASSERT_EQ(monitor->edid.size(), 256u);
  unsigned sum = 0;
  for (int i = 0; i < 128; ++i) sum += monitor->edid[size_t(i)];
  EXPECT_EQ(sum % 256, 0u);

  // The monitor is the list's virtual display, in the mode the device's ladder calls for.
  const auto set = vd.driverManager().modesFor(kTab);
  ASSERT_TRUE(set);
  const auto wanted = app::defaultVddMode(*set);
  ASSERT_TRUE(wanted);
  // The list catches up with the topology asynchronously, so the wanted size is waited for instead
  // of being read once.
  ASSERT_TRUE(pump([&] {
    const auto v = c.virtualDisplay();
    return v && v->width == qint64(wanted->width) && v->height == qint64(wanted->height);
  }));
  EXPECT_EQ(c.virtualDisplay()->refreshHz, qint64(wanted->refreshHz));
  EXPECT_FALSE(c.modesFor(c.virtualDisplay()->gdiName).isEmpty());
  EXPECT_TRUE(c.isDriverOn());

  // The panel the device reports is kept for the next run, with the metrics of its EDID.
  c.context().dispatcher->onCommand(kTab, QStringLiteral("SCREEN_PANEL:2560x1600"));
  // The height was already 1600 from the setup, so panelWidth is the half that shows the command
  // was handled. The command carries no refresh rate, and the 120 set earlier must survive it, as
  // the check after the restart shows.
  ASSERT_TRUE(pump([&] { return vd.panelOf.at(kTab)[1] == 1600 && c.context().screen->panelWidth == 2560; }));

  ASSERT_TRUE(run(c.setScreenDevice(std::nullopt)));
  EXPECT_FALSE(testing_support::VirtualMonitorOnDesktop());
  EXPECT_FALSE(c.isDriverOn());

  // The save waiting is written, as at the first run's end.
  vd.flushDeviceDisplayState();
  auto& next = makeController();
  startDisplays(next);
  const auto& again = *next.context().vdisplay;
  // No device is added to this controller, so the panel, the EDID source and the equal mode set
  // can come from the preference file alone.
  ASSERT_EQ(again.panelOf.count(kTab), 1u);
  EXPECT_EQ(again.panelOf.at(kTab), (app::PanelTriple{2560, 1600, 120}));
  ASSERT_EQ(again.edidSourceOf.count(kTab), 1u);
  EXPECT_EQ(again.edidSourceOf.at(kTab).name, QStringLiteral("Máy Tính Bảng"));
  EXPECT_EQ(next.context().vdisplay->driverManager().modesFor(kTab), set);
}

TEST_F(VirtualMonitorTest, MirrorClonesTheDesktopAndARunThatDiedIsCleanedUpByTheNext) {
  auto& first = makeController();
  startDisplays(first);
  addDevice(first, QStringLiteral("Tab"));
  first.context().vdisplay->panelOf[kTab] = {1920, 1200, 60};
  ASSERT_TRUE(run(first.setScreenDevice(kTab)));
  ASSERT_TRUE(testing_support::VirtualMonitorOnDesktop());
  ASSERT_TRUE(run(first.context().displays->refreshDisplays()));
  // The desktop's own display plus the virtual one; after the clean-up the count must be back to
  // one.
  ASSERT_EQ(first.displays().size(), 2);

  ASSERT_TRUE(run(first.setScreenMirror(true)));
  EXPECT_TRUE(first.screenMirror());
  ASSERT_TRUE(first.context().vdisplay->mirrorApplied);
  ASSERT_TRUE(pump([&] { return first.virtualDisplay() && first.virtualDisplay()->cloned; }));

  // The first run ends without its clean-up (as a crash would); the next start puts extend back
  // and unplugs the monitor it left.
  auto& second = makeController();
  startDisplays(second);
  // Both halves are needed: the flag could read false before the stored value has been loaded,
  // while the monitor's absence shows that the clean-up really ran.
  ASSERT_TRUE(pump([&] { return !second.context().vdisplay->mirrorApplied && !testing_support::VirtualMonitorOnDesktop(); }));
  ASSERT_TRUE(run(second.context().displays->refreshDisplays()));
  EXPECT_EQ(second.displays().size(), 1);
  EXPECT_FALSE(second.displays().front().cloned);
  // A newly opened store shows what is on disk and not what a controller holds in memory. The
  // default of true makes a missing key fail, so an explicit false has to have been written.
  EXPECT_FALSE(app::Preferences((dir_ / "prefs.json").string()).getBool(app::VirtualDisplay::kMirrorAppliedKey).value_or(true));
}

// The panel's height in mm from the EDID's first detailed timing.
int edidHeightMm(const std::vector<uint8_t>& edid) { return edid[54 + 13] | (edid[54 + 14] & 0x0F) << 8; }

TEST_F(VirtualMonitorTest, AWheelNotchOnTheRulerRebuildsTheTabletsEdidOneMillimetreTaller) {
  auto& c = makeController();
  startDisplays(c);
  // Takes the cursor router's place on its channel before loadCursorRouter runs, and later sends
  // the ruler event as the real one would.
  routes_test::ScriptedPlugin router(engine_->messenger(), app::CursorRouterClient::kChannel);
  ASSERT_TRUE(run(c.context().routing->loadCursorRouter()));
  addDevice(c, QStringLiteral("Tab"));
  auto& vd = *c.context().vdisplay;
  vd.panelOf[kTab] = {2560, 1600, 60};
  vd.onScreenPhys(kTab, QStringLiteral("SCREEN_PHYS:xdpi=274;ydpi=274;panel=2560x1600;image=0,0,2560,1600"));
  ASSERT_TRUE(run(c.setScreenDevice(kTab)));
  const auto before = testing_support::VirtualMonitorOnDesktop();
  ASSERT_TRUE(before);
  ASSERT_TRUE(run(c.context().displays->refreshDisplays()));
  const auto v = c.virtualDisplay();
  ASSERT_TRUE(v && c.physLayout().contains(v->gdiName));

  c.setSizeCalibration(true);
  // The codec's 32-bit and 64-bit integers are distinct types, so the display's qint64 values are
  // narrowed before sending. The rectangle is given by its edges: a display at x 1920 that is 2560
  // wide has l 1920 and r 4480.
  auto at = [&](qint64 value) { return EncodableValue(int32_t(value)); };
  router.invoke("rulerEvent", EncodableMap{{EncodableValue("wheel"), EncodableValue(true)},
                                           {EncodableValue("l"), at(v->posX)},
                                           {EncodableValue("t"), at(v->posY)},
                                           {EncodableValue("r"), at(v->posX + v->width)},
                                           {EncodableValue("b"), at(v->posY + v->height)},
                                           {EncodableValue("vertical"), EncodableValue(true)},
                                           {EncodableValue("notches"), EncodableValue(int32_t(1))},
                                           {EncodableValue("alongMm"), EncodableValue(10.0)},
                                           {EncodableValue("edgeMm"), EncodableValue(0.0)}});
  // The override is keyed by the tablet's id and not by the display name, so it still applies when
  // the monitor is unplugged and plugged again.
  ASSERT_TRUE(pump([&] { return vd.physOverrides.count(QStringLiteral("tablet:tab-1")) == 1; }));

  // The next plug carries the rebuilt EDID.
  ASSERT_TRUE(run(c.setScreenDevice(std::nullopt)));
  ASSERT_TRUE(run(c.setScreenDevice(kTab)));
  const auto after = testing_support::VirtualMonitorOnDesktop();
  ASSERT_TRUE(after);
  // The height is a 12-bit number, with its low eight bits in byte 67 and its top four in the low
  // half of byte 68; 300 mm would be 0x2C and 0x1. One notch must change it by exactly one.
  EXPECT_EQ(edidHeightMm(after->edid), edidHeightMm(before->edid) + 1);
}

}  // namespace
