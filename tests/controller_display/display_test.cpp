// The controller's display list, the virtual monitor's topology and mode, the saved per-device
// display state and the screen holder's panel reports, over a scripted display manager.
#include "tests/controller_display/display_fixture.h"

#include "app/services/display/device_state_store.h"
#include "app/services/display/driver_manager.h"

#include <QJsonArray>

namespace display_test {
namespace {

using app::DisplayMode;

const QString kTab = QStringLiteral("tab-1");

FakeDisplay primary() {
  FakeDisplay d;
  d.gdiName = "\\\\.\\DISPLAY1";
  d.isPrimary = true;
  d.modes = {{1920, 1080, 60, 32}, {1280, 720, 60, 32}};
  return d;
}

FakeDisplay virtualMonitor() {
  FakeDisplay d;
  d.gdiName = "\\\\.\\DISPLAY2";
  d.isVirtual = true;
  d.x = 1920;
  d.width = 2560;
  d.height = 1600;
  d.refreshHz = 120;
  // The second mode is the first turned upright, so these four fold into three landscape modes.
  // 1234×777 is there as a size that no tablet's mode set is expected to hold.
  d.modes = {{2560, 1600, 120, 32}, {1600, 2560, 120, 32}, {2560, 1600, 60, 32}, {1234, 777, 60, 32}};
  d.scale = 150;
  return d;
}

int calls(const routes_test::ScriptedPlugin& p, const std::string& method) { return p.count(method); }

// ---- display list ----

TEST(DisplayListModes, PortraitRepeatsFoldIntoOneLandscapeMode) {
  // 1600×2560 turns into 2560×1600 at the same rate and depth as the second entry, so the two
  // become one and four modes leave three, in the order they first appeared.
  const QList<DisplayMode> in = {{1600, 2560, 60, 32}, {2560, 1600, 60, 32}, {2560, 1600, 60, 16}, {1920, 1080, 60, 32}};
  const QList<DisplayMode> out = app::DisplayList::landscapeModes(in);
  ASSERT_EQ(out.size(), 3);
  EXPECT_EQ(out[0].width, 2560);
  EXPECT_EQ(out[0].height, 1600);
  EXPECT_EQ(out[1].bpp, 16);  // another depth is another mode
  EXPECT_EQ(out[2].width, 1920);
}

TEST_F(DisplayFixture, RefreshListsDisplaysModesAndScaleAndAimsTouchAtTheVirtualMonitor) {
  displays = {primary(), virtualMonitor()};
  run(list().refreshDisplays());

  ASSERT_EQ(list().displays().size(), 2);
  ASSERT_TRUE(list().virtualDisplay());
  EXPECT_EQ(list().virtualDisplay()->gdiName, QStringLiteral("\\\\.\\DISPLAY2"));
  // Nobody holds the screen: every mode of the virtual monitor, folded to landscape.
  EXPECT_EQ(list().virtualModes().size(), 3);
  ASSERT_TRUE(list().virtualScale());
  EXPECT_EQ(list().virtualScale()->current, 150);
  EXPECT_EQ(list().modesFor(QStringLiteral("\\\\.\\DISPLAY1")).size(), 2);
  EXPECT_TRUE(list().modesFor(QStringLiteral("nope")).isEmpty());

  // Touch is injected in desktop coordinates, so the injector needs the virtual monitor's offset:
  // its left edge is at 1920, where the primary ends.
  const auto* target = injector.last("setTarget");
  ASSERT_NE(target, nullptr);
  const auto* args = engine::AsMap(target->arguments);
  ASSERT_NE(args, nullptr);
  EXPECT_EQ(engine::GetInt(*args, "x"), 1920);
  EXPECT_EQ(engine::GetInt(*args, "w"), 2560);
  EXPECT_TRUE(logHas(QStringLiteral("Màn active: 2 (ảo: \\\\.\\DISPLAY2, 3 mode, scale 150%)")));
  EXPECT_TRUE(logHas(QStringLiteral("  • \\\\.\\DISPLAY1 1920×1080@60")));
}

TEST_F(DisplayFixture, TheHoldersModeSetLimitsTheVirtualMonitorsModesUnlessNoneMatch) {
  displays = {primary(), virtualMonitor()};
  addDevice(kTab, QStringLiteral("Tab"));
  holdScreen(kTab);
  // The panel has to be known before the refresh, since the refresh is what filters the modes,
  // using the set built from this size and rate.
  vd().driverManager().rememberPanel(kTab, 2560, 1600, 120);
  run(list().refreshDisplays());
  const auto set = vd().driverManager().modesFor(kTab);
  ASSERT_TRUE(set);
  for (const auto& m : list().virtualModes()) {
    const bool inSet = std::any_of(set->modes.begin(), set->modes.end(), [&](const app::VddMode& v) {
      return qint64(v.width) == m.width && qint64(v.height) == m.height && qint64(v.refreshHz) == m.refreshHz;
    });
    EXPECT_TRUE(inSet) << m.width << "x" << m.height << "@" << m.refreshHz;
  }
  // An empty list would pass the loop above without a single check, so it is ruled out here.
  EXPECT_FALSE(list().virtualModes().isEmpty());

  // Now the monitor offers nothing from the holder's set. Filtering strictly would leave no mode
  // to choose, so the full list is shown instead.
  displays[1].modes = {{1234, 777, 60, 32}};
  run(list().refreshDisplays());
  ASSERT_EQ(list().virtualModes().size(), 1);
  EXPECT_EQ(list().virtualModes()[0].width, 1234);
}

TEST_F(DisplayFixture, AnOvertakenRefreshLeavesNoTrace) {
  auto refresh = [](app::DisplayList& l, bool* done) -> QCoro::Task<> {
    co_await l.refreshDisplays();
    *done = true;
  };
  displays = {primary()};
  // Holding getModes stops the first refresh after it has read the list with one display, so it
  // carries old data when it wakes up. Waiting for the held count proves it got that far before
  // the list changes.
  desktop.hold("getModes");
  bool firstDone = false, secondDone = false;
  app::spawn(refresh(list(), &firstDone));
  testing_support::runUntil([&] { return desktop.heldCount("getModes") == 1; });
  // A newer refresh sees two displays; the older one then wakes up and must write nothing.
  displays = {primary(), virtualMonitor()};
  app::spawn(refresh(list(), &secondDone));
  testing_support::runUntil([&] { return desktop.heldCount("getModes") == 2; });
  // Both refreshes wake up here. If the older one still wrote, the result could be its one display
  // and no virtual modes, not the two and three checked below.
  desktop.release("getModes");
  testing_support::runUntil([&] { return firstDone && secondDone; });
  ASSERT_TRUE(firstDone && secondDone);
  EXPECT_EQ(list().displays().size(), 2);
  EXPECT_EQ(list().virtualModes().size(), 3);
}

TEST_F(DisplayFixture, SelectedDisplayFallsBackToTheVirtualThenTheFirst) {
  EXPECT_FALSE(list().selectedDisplay());
  displays = {primary()};
  run(list().refreshDisplays());
  EXPECT_EQ(list().selectedDisplay()->gdiName, QStringLiteral("\\\\.\\DISPLAY1"));
  displays = {primary(), virtualMonitor()};
  run(list().refreshDisplays());
  EXPECT_EQ(list().selectedDisplay()->gdiName, QStringLiteral("\\\\.\\DISPLAY2"));
  const int before = changes;
  list().selectDisplay(QStringLiteral("\\\\.\\DISPLAY1"));
  // Choosing the same display twice notifies once.
  list().selectDisplay(QStringLiteral("\\\\.\\DISPLAY1"));
  EXPECT_EQ(changes, before + 1);
  EXPECT_EQ(list().selectedDisplay()->gdiName, QStringLiteral("\\\\.\\DISPLAY1"));
  // The chosen display is gone from the list, so the choice no longer counts and the virtual
  // monitor takes its place.
  displays = {virtualMonitor()};
  run(list().refreshDisplays());
  EXPECT_EQ(list().selectedDisplay()->gdiName, QStringLiteral("\\\\.\\DISPLAY2"));
}

TEST_F(DisplayFixture, ModeChangesAskInLandscapeAndRememberTheHoldersChoice) {
  displays = {primary(), virtualMonitor()};
  displays[1].orientation = 1;
  addDevice(kTab, QStringLiteral("Tab"));
  holdScreen(kTab);
  run(list().refreshDisplays());

  // The request is upright, but modes are asked for in landscape: 1600×2560 goes out as 2560×1600,
  // and the turn travels separately as the display's current orientation, 1. The holder's saved
  // mode is in landscape too.
  run(list().applyDisplayMode(1600, 2560, 60, QStringLiteral("\\\\.\\DISPLAY2")));
  const auto* call = desktop.last("setMode");
  ASSERT_NE(call, nullptr);
  const auto* args = engine::AsMap(call->arguments);
  EXPECT_EQ(engine::GetInt(*args, "width"), 2560);
  EXPECT_EQ(engine::GetInt(*args, "height"), 1600);
  EXPECT_EQ(engine::GetInt(*args, "orientation"), 1);
  EXPECT_TRUE(logHas(QStringLiteral("Đổi mode màn ảo → 2560×1600@60Hz: OK")));
  EXPECT_EQ(savedState()[QStringLiteral("vdd")].toObject()[kTab].toArray(), (QJsonArray{2560, 1600, 60}));

  // A refused change is logged with the plugin's message and refreshes nothing.
  changeResult = -2;
  const int lists = calls(desktop, "listDisplays");
  run(list().applyDisplayMode(1280, 720, 60, QStringLiteral("\\\\.\\DISPLAY1")));
  EXPECT_TRUE(logHas(QStringLiteral("Đổi mode màn \\\\.\\DISPLAY1 thất bại (1280×720@60Hz): Mode không được hỗ trợ")));
  EXPECT_EQ(calls(desktop, "listDisplays"), lists);

  run(list().applyDisplayMode(800, 600, 60, QStringLiteral("\\\\.\\DISPLAY9")));
  EXPECT_TRUE(logHas(QStringLiteral("Không thấy màn \\\\.\\DISPLAY9 để đổi mode")));

  // A cloned monitor shares its picture with the primary, so its mode is not changed alone. The
  // refusal comes before the plugin is asked, which the unchanged setMode count shows, and the
  // user gets a notice.
  displays[1].cloned = true;
  run(list().refreshDisplays());
  const int sets = calls(desktop, "setMode");
  run(list().applyDisplayMode(1920, 1080, 60, QStringLiteral("\\\\.\\DISPLAY2")));
  EXPECT_EQ(calls(desktop, "setMode"), sets);
  ASSERT_TRUE(controller->notice());
  EXPECT_TRUE(controller->notice()->text.contains(QStringLiteral("phản chiếu"), Qt::CaseInsensitive) ||
              controller->notice()->text.contains(QStringLiteral("Mirroring")));
}

// A device that leaves the screen while its mode change waits for the display gets nothing
// saved, nor does the device that took the screen meanwhile.
TEST_F(DisplayFixture, AModeChangeAnsweredAfterTheHolderChangedSavesItForNoOne) {
  displays = {primary(), virtualMonitor()};
  addDevice(kTab, QStringLiteral("Tab"));
  addDevice(QStringLiteral("tab-2"), QStringLiteral("Other"));
  holdScreen(kTab);
  run(list().refreshDisplays());
  // The held answer keeps the mode change suspended while the screen passes from one device to the
  // other. The wait below makes sure the request was made under the first holder.
  desktop.hold("setMode");
  bool done = false;
  app::spawn([](app::DisplayList& l, bool* flag) -> QCoro::Task<> {
    co_await l.applyDisplayMode(1920, 1200, 60, QStringLiteral("\\\\.\\DISPLAY2"));
    *flag = true;
  }(list(), &done));
  ASSERT_TRUE(testing_support::runUntil([&] { return desktop.heldCount("setMode") == 1; }));
  ctx().sessions->release(app::StreamFunction::screen);
  holdScreen(QStringLiteral("tab-2"));
  desktop.release("setMode");
  ASSERT_TRUE(testing_support::runUntil([&] { return done; }));
  EXPECT_TRUE(logHas(QStringLiteral("Đổi mode màn ảo → 1920×1200@60Hz: OK")));
  // The display did take the mode, as the log shows; just the saving is dropped. count() is used
  // because operator[] would create the entry it looks for.
  EXPECT_EQ(vd().vddModeOf.count(kTab), 0u);
  EXPECT_EQ(vd().vddModeOf.count(QStringLiteral("tab-2")), 0u);
}

// ---- topology ----

TEST_F(DisplayFixture, MirrorSwitchAppliesCloneAndTheStopPutsExtendBack) {
  displays = {primary(), virtualMonitor()};
  run(list().refreshDisplays());
  run(vd().setScreenMirror(true));
  EXPECT_EQ(topology, "clone");
  EXPECT_TRUE(vd().mirrorApplied);
  // Two keys are kept apart: kMirrorKey is the user's wish, and kMirrorAppliedKey records that
  // Windows was put into clone and has to be put back. The restore below clears the second one.
  EXPECT_EQ(prefs->getBool(app::VirtualDisplay::kMirrorAppliedKey), true);
  EXPECT_EQ(prefs->getBool(app::VirtualDisplay::kMirrorKey), true);
  EXPECT_TRUE(logHas(QStringLiteral("Phản chiếu màn hình: Windows nhân bản màn chính ra màn ảo")));

  // A failed restore keeps the mark, so it is tried again.
  topologyResult = 31;
  run(vd().restoreExtend(QStringLiteral("dừng stream")));
  EXPECT_TRUE(logHas(QStringLiteral("Trả Windows về Mở rộng (dừng stream): SetDisplayConfig lỗi")));
  EXPECT_TRUE(vd().mirrorApplied);
  EXPECT_EQ(prefs->getBool(app::VirtualDisplay::kMirrorAppliedKey), true);
  topologyResult = 0;
  run(vd().restoreExtend(QStringLiteral("dừng stream")));
  EXPECT_EQ(topology, "extend");
  EXPECT_FALSE(vd().mirrorApplied);
  EXPECT_EQ(prefs->getBool(app::VirtualDisplay::kMirrorAppliedKey), false);
}

TEST_F(DisplayFixture, TopologyIsLeftAloneWhenItIsNeitherCloneNorExtendOrTheDriverIsMissing) {
  displays = {primary(), virtualMonitor()};
  topology = "internal";
  // Starts as true so that the false checked below must come from the call.
  bool mirrored = true;
  run([](app::VirtualDisplay& v, bool* out) -> QCoro::Task<> { *out = co_await v.applyTopology(true); }(vd(), &mirrored));
  EXPECT_FALSE(mirrored);
  EXPECT_EQ(calls(desktop, "setTopology"), 0);
  // Without the display driver and without force, nothing is asked at all.
  run([](app::VirtualDisplay& v, bool* out) -> QCoro::Task<> { *out = co_await v.applyTopology(false); }(vd(), &mirrored));
  // The one call is from the forced attempt above; the second attempt ended before it asked.
  EXPECT_EQ(calls(desktop, "getTopology"), 1);
}

TEST_F(DisplayFixture, MirrorOverAnAlreadyClonedDesktopIsMarkedForRestore) {
  displays = {primary(), virtualMonitor()};
  topology = "clone";
  // Set directly, because setScreenMirror() would apply the topology by itself. The desktop is
  // cloned already, so no change is requested, yet the mark must be set or the later restore would
  // leave the desktop cloned.
  vd().screenMirror = true;
  bool mirrored = false;
  run([](app::VirtualDisplay& v, bool* out) -> QCoro::Task<> { *out = co_await v.applyTopology(true); }(vd(), &mirrored));
  EXPECT_TRUE(mirrored);
  EXPECT_TRUE(vd().mirrorApplied);
  EXPECT_EQ(calls(desktop, "setTopology"), 0);
}

TEST_F(DisplayFixture, MirrorSwitchWithOneDisplayOnlyChangesTheSetting) {
  displays = {primary()};
  run(list().refreshDisplays());
  run(vd().setScreenMirror(true));
  EXPECT_TRUE(vd().screenMirror);
  // With one display there is nothing to clone onto, so the desktop is not even asked for its
  // topology.
  EXPECT_EQ(calls(desktop, "getTopology"), 0);
}

TEST_F(DisplayFixture, RefusedTopologyTurnsTheSwitchBackWithANotice) {
  displays = {primary(), virtualMonitor()};
  run(list().refreshDisplays());
  topologyResult = 31;
  run(vd().setScreenMirror(true));
  // The switch has to show what Windows really does. Since clone was refused, both the live value
  // and the saved one go back to off.
  EXPECT_FALSE(vd().screenMirror);
  EXPECT_EQ(prefs->getBool(app::VirtualDisplay::kMirrorKey), false);
  ASSERT_TRUE(controller->notice());
  EXPECT_TRUE(controller->notice()->text.endsWith(QStringLiteral("Mở rộng.")) ||
              controller->notice()->text.endsWith(QStringLiteral("Extend.")));
  EXPECT_TRUE(logHas(QStringLiteral("Đổi bố cục Windows (clone) thất bại: SetDisplayConfig lỗi")));
}

// ---- the virtual monitor's mode ----

TEST_F(DisplayFixture, AnUprightTabletGetsItsModeTurnedAQuarter) {
  // The monitor starts at 1920×1080 so that it differs from what the tablet needs and a mode
  // change is really requested.
  FakeDisplay v = virtualMonitor();
  v.width = 1920;
  v.height = 1080;
  displays = {primary(), v};
  addDevice(kTab, QStringLiteral("Tab"));
  holdScreen(kTab);
  vd().driverManager().rememberPanel(kTab, 1600, 2560, 60);
  ctx().screen->panelWidth = 1600;
  ctx().screen->panelHeight = 2560;
  run(vd().queueEnsureVirtualDisplayMode(kTab));
  const auto* call = desktop.last("setMode");
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(engine::GetInt(*engine::AsMap(call->arguments), "orientation"), 1);
  EXPECT_TRUE(logHas(QStringLiteral("xoay 90° (máy cầm dọc)")));

  // A refused mode is logged and nothing is refreshed after it.
  changeResult = -2;
  const int lists = calls(desktop, "listDisplays");
  run(vd().queueEnsureVirtualDisplayMode(kTab));
  EXPECT_TRUE(logHas(QStringLiteral("Đặt mode màn ảo thất bại: Mode không được hỗ trợ")));
  // The one listing belongs to the check itself; a refresh after the refusal would make it two.
  // The scripted desktop kept 1920×1080 after the accepted change above, so this check finds the
  // mode still wrong and asks again.
  EXPECT_EQ(calls(desktop, "listDisplays"), lists + 1);

  // A device that no longer holds the screen gets no check.
  ctx().sessions->release(app::StreamFunction::screen);
  const int modes = calls(desktop, "setMode");
  run(vd().queueEnsureVirtualDisplayMode(kTab));
  EXPECT_EQ(calls(desktop, "setMode"), modes);
}

// ---- saved device state ----

TEST_F(DisplayFixture, SavedStateSkipsBadEntriesKeepsThemAndClampsPanels) {
  // Each panel entry tries one rule: "two" lacks the refresh rate, "zero" has no width and "text"
  // holds a string, so all three are skipped. "huge" is kept but limited, 99999 to 16384 and 5000
  // to 1000. Together with "good" that leaves two panels.
  prefs->setString(app::VirtualDisplay::kStateKey, QStringLiteral(R"({
    "panel": {"two": [2560, 1600], "zero": [0, 1600, 60], "good": [2560, 1600, 120],
              "text": ["a", 1600, 60], "huge": [99999, 1600, 5000]},
    "vdd": {"good": [1920, 1200, 60], "bad": "x"},
    "edid": {"good": {"phys": "xdpi=264.00;ydpi=264.00;panel=2560x1600;image=0,0,2560,1600", "name": "Tab"},
             "junk": {"phys": "nope"}, "notobj": 5}
  })"));
  vd().loadDeviceDisplayState();

  EXPECT_EQ(vd().panelOf.size(), 2u);
  EXPECT_EQ(vd().panelOf.at(QStringLiteral("good")), (app::PanelTriple{2560, 1600, 120}));
  EXPECT_EQ(vd().panelOf.at(QStringLiteral("huge")), (app::PanelTriple{16384, 1600, 1000}));
  EXPECT_TRUE(vd().driverManager().modesFor(QStringLiteral("good")));
  EXPECT_FALSE(vd().driverManager().modesFor(QStringLiteral("two")));
  EXPECT_EQ(vd().vddModeOf.at(QStringLiteral("good")), (app::PanelTriple{1920, 1200, 60}));
  ASSERT_EQ(vd().edidSourceOf.count(QStringLiteral("good")), 1u);
  EXPECT_EQ(vd().edidSourceOf.at(QStringLiteral("good")).name, QStringLiteral("Tab"));
  EXPECT_EQ(vd().tabletPhysOf.count(QStringLiteral("good")), 1u);
  // Bad entries are passed over one by one; this log line is for a text that cannot be parsed as a
  // whole.
  EXPECT_FALSE(logHas(QStringLiteral("Không đọc được panel đã lưu")));

  // Saving keeps what could not be read and writes the clamped panel.
  vd().saveDeviceDisplayState();
  const QJsonObject saved = savedState();
  const QJsonObject panel = saved[QStringLiteral("panel")].toObject();
  EXPECT_EQ(panel[QStringLiteral("two")].toArray(), (QJsonArray{2560, 1600}));
  EXPECT_EQ(panel[QStringLiteral("text")].toArray().size(), 3);
  EXPECT_EQ(panel[QStringLiteral("huge")].toArray(), (QJsonArray{16384, 1600, 1000}));
  EXPECT_EQ(saved[QStringLiteral("vdd")].toObject()[QStringLiteral("bad")].toString(), QStringLiteral("x"));
  EXPECT_TRUE(saved[QStringLiteral("edid")].toObject().contains(QStringLiteral("junk")));
  EXPECT_EQ(saved[QStringLiteral("edid")].toObject()[QStringLiteral("good")].toObject()[QStringLiteral("phys")].toString(),
            QStringLiteral("xdpi=264.00;ydpi=264.00;panel=2560x1600;image=0,0,2560,1600"));
}

TEST_F(DisplayFixture, LiveValuesWinOverSavedOnesAndBrokenTextIsLogged) {
  // Set before the load, as if the device had reported its panel before the saved state was read.
  // The older saved value must not replace it.
  vd().panelOf[QStringLiteral("good")] = {1280, 800, 60};
  prefs->setString(app::VirtualDisplay::kStateKey, QStringLiteral(R"({"panel": {"good": [2560, 1600, 120]}})"));
  vd().loadDeviceDisplayState();
  EXPECT_EQ(vd().panelOf.at(QStringLiteral("good")), (app::PanelTriple{1280, 800, 60}));

  prefs->setString(app::VirtualDisplay::kStateKey, QStringLiteral("{not json"));
  vd().loadDeviceDisplayState();
  EXPECT_TRUE(logHas(QStringLiteral("Không đọc được panel đã lưu: ")));
}

// ---- the screen holder's panel reports ----

TEST_F(DisplayFixture, PanelReportsAreCheckedClampedAndSaved) {
  addDevice(kTab, QStringLiteral("Tab"));
  holdScreen(kTab);
  // In order: a zero side, a missing height, letters, a third part, a negative side, and a number
  // too large for 32 bits. A report that fails must leave no entry, not one with a zero in it.
  for (const char* bad : {"SCREEN_PANEL:0x1600", "SCREEN_PANEL:2560x", "SCREEN_PANEL:axb", "SCREEN_PANEL:1x2x3",
                          "SCREEN_PANEL:-5x100", "SCREEN_PANEL:99999999999x100"}) {
    command(kTab, QString::fromLatin1(bad));
    EXPECT_TRUE(vd().panelOf.empty()) << bad;
  }
  // Spaces around the numbers are accepted. The report carries no refresh rate, so the third value
  // is 0, meaning unknown, where saved entries can hold a real one.
  command(kTab, QStringLiteral("SCREEN_PANEL: 2560 x 1600 "));
  EXPECT_EQ(vd().panelOf.at(kTab), (app::PanelTriple{2560, 1600, 0}));
  EXPECT_EQ(ctx().screen->panelWidth, 2560);
  command(kTab, QStringLiteral("SCREEN_PANEL:40000x1600"));
  EXPECT_EQ(vd().panelOf.at(kTab), (app::PanelTriple{16384, 1600, 0}));
  EXPECT_EQ(savedState()[QStringLiteral("panel")].toObject()[kTab].toArray(), (QJsonArray{16384, 1600, 0}));
  EXPECT_TRUE(vd().driverManager().modesFor(kTab));
}

TEST_F(DisplayFixture, PhysReportsAreParsedRememberedAndLoggedOnChange) {
  addDevice(kTab, QStringLiteral("Tab"));
  holdScreen(kTab);
  command(kTab, QStringLiteral("SCREEN_PHYS:xdpi=abc"));
  EXPECT_TRUE(logHas(QStringLiteral("SCREEN_PHYS không hợp lệ: SCREEN_PHYS:xdpi=abc")));
  EXPECT_TRUE(vd().tabletPhysOf.empty());

  const QString phys = QStringLiteral("xdpi=264;ydpi=264;panel=2048x1536;image=0,0,2048,1536");
  command(kTab, QStringLiteral("SCREEN_PHYS:") + phys);
  ASSERT_EQ(vd().edidSourceOf.count(kTab), 1u);
  EXPECT_EQ(vd().edidSourceOf.at(kTab).name, QStringLiteral("Tab"));
  EXPECT_EQ(savedState()[QStringLiteral("edid")].toObject()[kTab].toObject()[QStringLiteral("phys")].toString(),
            QStringLiteral("xdpi=264.00;ydpi=264.00;panel=2048x1536;image=0,0,2048,1536"));
  // The size follows from pixels over density: 2048 / 264 is 7.76 inches or 197 mm, 1536 / 264 is
  // 5.82 inches or 148 mm, and the diagonal, 2560 / 264, is 9.7 inches.
  EXPECT_TRUE(logHas(QStringLiteral("Kích thước tablet tab-1: 9.7″ 197×148 mm (tablet) (xdpi 264.0/264.0, panel 2048×1536)")));

  const int lines = int(controller->logs().size());
  command(kTab, QStringLiteral("SCREEN_PHYS:") + phys);
  EXPECT_EQ(int(controller->logs().size()), lines);
}

TEST_F(DisplayFixture, AcceptedMetricsReadBackAtTheNextStartAndTheSavedStateIsBounded) {
  addDevice(kTab, QStringLiteral("Tab"));
  holdScreen(kTab);
  // An image that rounds to nothing in the saved form is refused live.
  command(kTab, QStringLiteral("SCREEN_PHYS:xdpi=264;ydpi=264;panel=2048x1536;image=0.6,0,1.4,1536"));
  // The image is given by its edges, and the saved form rounds them: 0.6 and 1.4 both become 1,
  // which leaves no width. Taking it live would mean an entry that cannot be read back at the next
  // start.
  EXPECT_TRUE(logHas(QStringLiteral("SCREEN_PHYS không hợp lệ: ")));
  EXPECT_TRUE(vd().tabletPhysOf.empty());
  // Here 0.4 becomes 0 and 1.6 becomes 2, so a width of 2 remains.
  command(kTab, QStringLiteral("SCREEN_PHYS:xdpi=264.123;ydpi=264;panel=2048x1536;image=0.4,0,1.6,1536"));
  ASSERT_EQ(vd().edidSourceOf.count(kTab), 1u);
  const QString live = vd().edidSourceOf.at(kTab).phys.encode();

  // Stands in for a restart. The live maps are emptied because live values win over saved ones,
  // and the comparison would otherwise pass without anything having been read.
  vd().flushDeviceDisplayState();
  vd().edidSourceOf.clear();
  vd().tabletPhysOf.clear();
  vd().loadDeviceDisplayState();
  ASSERT_EQ(vd().edidSourceOf.count(kTab), 1u);
  EXPECT_EQ(vd().edidSourceOf.at(kTab).phys.encode(), live);
  EXPECT_EQ(vd().edidSourceOf.at(kTab).name, QStringLiteral("Tab"));

  // Past the bound the devices changed longest ago are dropped, saved and live.
  const int bound = app::DeviceStateStore::kMaxDevices;
  // Written straight into the map, past the reports, so the limit has to be applied by the save.
  // Six more than the bound go in, and the save trims the live map as well as the text.
  for (int i = 0; i < bound + 6; ++i) vd().panelOf[QStringLiteral("dev-%1").arg(i)] = {1280, 800, 60};
  vd().saveDeviceDisplayState();
  EXPECT_EQ(int(vd().panelOf.size()), bound);
  EXPECT_EQ(savedState()[QStringLiteral("panel")].toObject().size(), bound);
  // The tablet's own edid entry stays, although panels of other devices were dropped.
  EXPECT_EQ(savedState()[QStringLiteral("edid")].toObject().size(), 1);
}

}  // namespace
}  // namespace display_test
