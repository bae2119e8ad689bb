// The controller's millimetre layout over a scripted display manager and cursor router: the
// reconcile after each refresh, the zones, the re-placement after a size change, the moves in
// millimetres and pixels, the saved forms, and the calibration ruler's drags and wheel steps.
#include "tests/controller_display/display_fixture.h"

#include "app/controller/display/cursor_routing.h"
#include "app/controller/display/display_physical.h"
#include "app/services/desktop/devices/cursor_router_client.h"
#include "app/services/display/vdd_modes.h"

#include <QJsonArray>

#include <cmath>

namespace display_test {
namespace {

using app::PhysLayout;
using app::PhysPoint;
using app::PhysRect;

// Display names such as kDesk are what the calls take, while kTabKey is the form under which the
// tablet's saved rectangle and diagonal are stored, so those belong to the device and not to a
// display name.
const QString kTab = QStringLiteral("tab-1");
const QString kDesk = QStringLiteral("\\\\.\\DISPLAY1");
const QString kVirt = QStringLiteral("\\\\.\\DISPLAY2");
const QString kTabKey = QStringLiteral("tablet:tab-1");
// 125 dpi on a 1280×800 panel: 260.1 × 162.6 mm.
const QString kPhys = QStringLiteral("SCREEN_PHYS:xdpi=125.00;ydpi=125.00;panel=1280x800;image=0,0,1280,800");

// The EDID is what gives this monitor its real size: 527×296 mm, a diagonal of about 604.4 mm or
// 23.8″. On 1920×1080 pixels one row is 296/1080 ≈ 0.274 mm, the scale behind the pixel positions
// expected further down.
FakeDisplay desk() {
  FakeDisplay d;
  d.gdiName = kDesk.toStdString();
  d.isPrimary = true;
  d.modes = {{1920, 1080, 60, 32}};
  d.edid = app::buildQelEdid(QStringLiteral("desk"), QStringLiteral("Desk"), 527, 296);
  return d;
}

// It carries no EDID, so its size has to come from the metrics the tablet reports. x = 1920 puts
// it flush against the desk's right edge. The second mode doubles both sides, which lets a test
// change the resolution and keep the shape.
FakeDisplay tabletDisplay() {
  FakeDisplay d;
  d.gdiName = kVirt.toStdString();
  d.isVirtual = true;
  d.x = 1920;
  d.width = 1280;
  d.height = 800;
  d.modes = {{1280, 800, 60, 32}, {2560, 1600, 60, 32}};
  return d;
}

// Tests change the scripted displays, call refresh(), and then read three results: millimetres
// from the controller, zones from the last call the router received, and pixel positions from the
// displays themselves, which a successful layout call updates.
class PhysFixture : public DisplayFixture {
 protected:
  app::DisplayPhysicalLayout& phys() { return *ctx().phys; }
  app::CursorRouting& routing() { return *ctx().routing; }

  // The desk monitor and, on its right, the tablet's virtual display with its metrics.
  void deskAndTablet() {
    // The metrics are reported before the refresh, so that the layout it derives already has the
    // tablet's real size to work with.
    displays = {desk(), tabletDisplay()};
    addDevice(kTab, QStringLiteral("Tab"));
    holdScreen(kTab);
    vd().onScreenPhys(kTab, kPhys);
    refresh();
  }
  void refresh() {
    // The refresh itself is run to its end; the extra turns let the work it leaves on the event
    // loop, such as the push to the router, finish before a test looks at it.
    run(list().refreshDisplays());
    testing_support::spin(20);
  }
  // The cursor router listens as at start-up.
  void listen() { run(routing().loadCursorRouter()); }
  void ruler(EncodableMap event) {
    router.invoke("rulerEvent", EncodableValue(std::move(event)));
    testing_support::spin(20);
  }
  // These are desktop pixel bounds with exclusive right and bottom edges, and they tell the
  // controller which display an event is for. The tablet at x = 1920 with 1280×800 pixels is
  // therefore 1920, 0, 3200, 800.
  static EncodableMap rect(int l, int t, int r, int b) {
    return {{EncodableValue("l"), EncodableValue(int32_t(l))},
            {EncodableValue("t"), EncodableValue(int32_t(t))},
            {EncodableValue("r"), EncodableValue(int32_t(r))},
            {EncodableValue("b"), EncodableValue(int32_t(b))}};
  }
  // A drag on the tablet's label, along a vertical edge.
  static EncodableMap drag(int phase, double dMm, const EncodableMap& at = rect(1920, 0, 3200, 800)) {
    // Phase 0 is the press, 1 a move and 2 the release. dMm counts from the press and not from the
    // previous event, so a release repeats the last move's value. A negative value slides the
    // tablet down.
    EncodableMap e = at;
    e[EncodableValue("phase")] = EncodableValue(int32_t(phase));
    e[EncodableValue("vertical")] = EncodableValue(true);
    e[EncodableValue("dMm")] = EncodableValue(dMm);
    return e;
  }
  // One notch stands for one millimetre of height. alongMm is the pointer's place along the shared
  // edge in layout millimetres, the point that must stay put while the size changes; edgeMm is
  // where that edge lies, 527 for the desk's right side.
  static EncodableMap wheel(int notches, double alongMm, double edgeMm) {
    EncodableMap e = rect(1920, 0, 3200, 800);
    e[EncodableValue("wheel")] = EncodableValue(true);
    e[EncodableValue("vertical")] = EncodableValue(true);
    e[EncodableValue("notches")] = EncodableValue(int32_t(notches));
    e[EncodableValue("alongMm")] = EncodableValue(alongMm);
    e[EncodableValue("edgeMm")] = EncodableValue(edgeMm);
    return e;
  }
  // Returns a copy, so a rectangle taken before a move can still be compared after it. A missing
  // display fails the test but yields an empty rectangle, because a function that returns a value
  // cannot use ASSERT.
  PhysRect rectOf(const QString& gdi) {
    const PhysRect* r = phys().physLayout.find(gdi);
    EXPECT_NE(r, nullptr) << gdi.toStdString();
    return r ? *r : PhysRect{};
  }
  const FakeDisplay& fake(const QString& gdi) {
    for (const auto& d : displays)
      if (d.gdiName == gdi.toStdString()) return d;
    ADD_FAILURE() << "no display " << gdi.toStdString();
    return displays.front();
  }
  // The zones of the last push to the router.
  std::vector<EncodableMap> zones() {
    // An empty result means either that nothing was pushed yet or that the last push held no
    // zones; a test that relies on the second must have seen to an earlier push.
    std::vector<EncodableMap> out;
    const auto* call = router.last("setLayout");
    if (!call) return out;
    for (const auto& z : *engine::Find(*engine::AsMap(call->arguments), "zones")->get_if<EncodableList>())
      out.push_back(*z.get_if<EncodableMap>());
    return out;
  }
  // The key must be present and hold a double: an integer entry would make get_if return null,
  // which is dereferenced here.
  static double real(const EncodableMap& m, const char* key) { return *engine::Find(m, key)->get_if<double>(); }
  QJsonObject savedLayout() {
    // A missing preference and text that does not parse both come back as an empty object.
    const auto text = prefs->getString(app::DisplayPhysicalLayout::kLayoutKey);
    return text ? QJsonDocument::fromJson(text->toUtf8()).object() : QJsonObject{};
  }
  QJsonObject savedOverrides() {
    const auto text = prefs->getString(app::DisplayPhysicalLayout::kOverrideKey);
    return text ? QJsonDocument::fromJson(text->toUtf8()).object() : QJsonObject{};
  }
  // A new controller on the same preferences, loaded as at start-up, with the tablet back.
  void restart() {
    // The old controller goes first. Assigning the new one straight over it would build the new
    // before destroying the old, with both alive on the same messenger for a while.
    controller.reset();
    codecs.clear();
    app::ControllerDeps deps;
    deps.messenger = &messenger;
    deps.clock = &clock;
    deps.prefs = prefs.get();
    deps.interfaces = &interfaces;
    controller = std::make_unique<app::DashboardController>(deps, app::CloseAction::ask);
    // The saved sizes and layout are loaded before the first refresh, so that refresh starts from
    // them instead of deriving everything from the desktop positions.
    phys().loadPhysOverrides();
    listen();
    addDevice(kTab, QStringLiteral("Tab"));
    holdScreen(kTab);
    vd().onScreenPhys(kTab, kPhys);
    refresh();
  }

  // It belongs to the fixture and not to the controller, so its recorded calls and its counts
  // carry on across restart().
  routes_test::ScriptedPlugin router{&messenger, app::CursorRouterClient::kChannel};
};

// ---- reconcile and zones ----

TEST_F(PhysFixture, ARefreshLaysTheDisplaysOutInMillimetresSavesThemAndPushesTheirZones) {
  deskAndTablet();
  const auto physical = controller->displayPhysical();
  ASSERT_EQ(physical.size(), 2);
  EXPECT_EQ(physical[kDesk].source, app::PhysicalSource::edid);
  EXPECT_EQ(physical[kVirt].source, app::PhysicalSource::tablet);
  const double h = physical[kVirt].sizeMm.height;

  // The anchor is the middle of the shared edge, rows 0 to 800, so row 400. On the desk that is
  // 400 × 296/1080 ≈ 109.63 mm; the tablet's own middle is 81.28 mm below its top, which puts the
  // top at about 28.35 mm.
  const PhysRect a = rectOf(kDesk), b = rectOf(kVirt);
  EXPECT_EQ(a, (PhysRect{0, 0, 527, 296}));
  EXPECT_DOUBLE_EQ(b.left, 527);
  // Row 400 of both panels at the same height.
  EXPECT_NEAR(b.top + 400 * h / 800, 400 * 296.0 / 1080, 1e-9);
  EXPECT_TRUE(logHas(QStringLiteral("Bố cục vật lý: suy từ vị trí các màn trên desktop")));
  EXPECT_TRUE(logHas(QStringLiteral(" · 23.8″ 527×296 mm (EDID)")));

  // The zones follow the display order, so z[1] is the tablet. Each pairs pixel bounds with
  // millimetres. The image covers the whole panel in kPhys, hence imgH equals the panel's height.
  const auto z = zones();
  ASSERT_EQ(z.size(), 2u);
  EXPECT_EQ(engine::GetInt(z[1], "l"), 1920);
  EXPECT_EQ(engine::GetInt(z[1], "b"), 800);
  EXPECT_DOUBLE_EQ(real(z[1], "panL"), 527);
  EXPECT_DOUBLE_EQ(real(z[1], "panT"), b.top);
  EXPECT_DOUBLE_EQ(real(z[1], "imgH"), h);

  const QJsonObject saved = savedLayout();
  ASSERT_TRUE(saved.contains(kTabKey));
  // Half a hundredth of slack lets a value stored with two decimals pass.
  EXPECT_NEAR(saved[kTabKey].toArray()[1].toDouble(), b.top, 0.005);
  EXPECT_EQ(saved.size(), 2);
}

TEST_F(PhysFixture, ACloneEmptiesTheLayoutAndTheZones) {
  deskAndTablet();
  // The first refresh has already pushed two zones, so an empty list after this one shows that
  // they were really withdrawn and not merely never sent.
  displays[1].cloned = true;
  refresh();
  EXPECT_TRUE(controller->physLayout().empty());
  EXPECT_TRUE(zones().empty());
  EXPECT_TRUE(controller->displayFits(kVirt).isEmpty());
}

TEST_F(PhysFixture, AResolutionChangeWithRoutingOnIsReplacedSixHundredMillisecondsLater) {
  // The tablet's middle stays level with the desk's row 400. At 1600 rows its middle is row 800,
  // so its top must move to 400 − 800 = −400. With routing off the same change must leave the
  // pixel positions alone.
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on);
    deskAndTablet();
    controller->setCursorRouterEnabled(on);
    desktop.clear();
    displays[1].width = 2560;
    displays[1].height = 1600;
    refresh();
    // Stopping one millisecond short and then adding the last one pins the delay from both sides.
    clock.advance(599);
    testing_support::spin(20);
    EXPECT_EQ(desktop.count("setLayout"), 0);
    clock.advance(1);
    if (!on) {
      testing_support::spin(40);
      EXPECT_EQ(desktop.count("setLayout"), 0);
      continue;
    }
    ASSERT_TRUE(testing_support::runUntil([&] { return logHas(QStringLiteral("giữ bố cục mm")); }));
    EXPECT_TRUE(logHas(QStringLiteral("Sắp xếp màn: màn đổi cỡ → giữ bố cục mm, pixel \\\\.\\DISPLAY1(0,0) "
                                      "\\\\.\\DISPLAY2(1920,-400)")));
    EXPECT_EQ(fake(kVirt).y, -400);
  }
}

TEST_F(PhysFixture, TheFitLineOfAStackedLayoutNamesTheShiftAndTheSuggestedResolution) {
  // Two tablets stacked to the desk's right in millimetres: the lower one slides below.
  FakeDisplay upper = tabletDisplay();
  // This one plays a plain monitor: with isVirtual off and an EDID of its own, it needs no device
  // holding the screen to have a size.
  upper.isVirtual = false;
  upper.gdiName = "\\\\.\\DISPLAY3";
  upper.edid = app::buildQelEdid(QStringLiteral("upper"), QStringLiteral("Upper"), 260, 163);
  upper.y = -103;
  FakeDisplay lower = upper;
  lower.gdiName = "\\\\.\\DISPLAY4";
  lower.edid = app::buildQelEdid(QStringLiteral("lower"), QStringLiteral("Lower"), 260, 163);
  // The upper display covers rows −103 to 697, so the lower one starts exactly where it ends.
  lower.y = 697;
  lower.modes = {{1280, 800, 60, 32}, {1280, 800, 120, 32}, {2560, 1600, 60, 32}};
  displays = {desk(), upper, lower};
  refresh();
  run(controller->applyDisplayPhysicalPosition(QStringLiteral("\\\\.\\DISPLAY4"), PhysPoint{527, 163}));
  run(controller->applyDisplayPhysicalPosition(QStringLiteral("\\\\.\\DISPLAY3"), PhysPoint{527, 0}));
  // The lower display shares 163 to 296 mm with the desk, middle 229.5 mm. That is desk row 837.4
  // and the display's own row 66.5 × 800/163 ≈ 326.4, so its top belongs at 511. The upper one
  // pushes it to 697, hence 186 px. The two 1280x800 modes differ only in refresh rate and give
  // one entry.
  const auto fits = controller->displayFits(QStringLiteral("\\\\.\\DISPLAY4"));
  ASSERT_EQ(fits.size(), 2);
  EXPECT_EQ(fits[0].toString(), QStringLiteral("ResFit(1280x800, lệch 186 px)"));
  EXPECT_EQ(fits[1].resKey, QStringLiteral("2560x1600"));
  EXPECT_FALSE(app::suggestedResKey(fits));
  EXPECT_TRUE(controller->displayFits(QStringLiteral("none")).isEmpty());
}

// ---- moves ----

TEST_F(PhysFixture, AMillimetreDropSetsWindowsPositionsAndLogsThem) {
  deskAndTablet();
  // Dropping the tablet where it already lies works out to the same pixels, so no layout call may
  // go out.
  const PhysRect b = rectOf(kVirt);
  run(controller->applyDisplayPhysicalPosition(kVirt, PhysPoint{527, b.top}));
  EXPECT_TRUE(logHas(QStringLiteral("Sắp xếp màn (mm): \\\\.\\DISPLAY2 → vị trí pixel không đổi")));
  EXPECT_EQ(desktop.count("setLayout"), 0);

  // The tablet is 260.096 mm wide, so its right edge lands at 0.096 mm, within the 0.1 allowed
  // below, and it becomes the left neighbour at x = −1280. Its middle at 81.28 mm meets desk row
  // 296.6, and 296.6 − 400 rounds to −103.
  run(controller->applyDisplayPhysicalPosition(kVirt, PhysPoint{-260, 0}));
  EXPECT_EQ(desktop.count("setLayout"), 1);
  EXPECT_EQ(fake(kVirt).x, -1280);
  EXPECT_EQ(fake(kVirt).y, -103);
  EXPECT_TRUE(logHas(QStringLiteral(
      "Sắp xếp màn (mm): \\\\.\\DISPLAY2 → (-260, 0) mm, pixel \\\\.\\DISPLAY1(0,0) \\\\.\\DISPLAY2(-1280,-103)")));
  // The refresh keeps the new arrangement.
  EXPECT_NEAR(rectOf(kVirt).right, 0, 0.1);
}

TEST_F(PhysFixture, MovesOneAtATimeTheLatestWaitingRequestRunsNext) {
  deskAndTablet();
  // Holding the reply keeps the first move busy, so the next two have to wait. There is room for
  // one waiting request: the third replaces the second, which never runs, so two calls go out in
  // all.
  desktop.hold("setLayout");
  app::spawn(controller->applyDisplayPhysicalPosition(kVirt, PhysPoint{-260, 0}));
  testing_support::spin(20);
  ASSERT_EQ(desktop.heldCount("setLayout"), 1);
  app::spawn(controller->applyDisplayPhysicalPosition(kVirt, PhysPoint{527, 100}));
  app::spawn(controller->applyDisplayPhysicalPosition(kVirt, PhysPoint{0, 296}));
  testing_support::spin(20);
  EXPECT_EQ(desktop.heldCount("setLayout"), 1);
  desktop.release("setLayout");
  // The hold is set again before the event loop turns, so the waiting move's call is caught too.
  desktop.hold("setLayout");
  ASSERT_TRUE(testing_support::runUntil([&] { return desktop.heldCount("setLayout") == 1; }));
  desktop.release("setLayout");
  ASSERT_TRUE(testing_support::runUntil([&] { return !phys().layoutApplyBusy; }));
  testing_support::spin(20);
  EXPECT_EQ(desktop.count("setLayout"), 2);
  // The last request puts the tablet's top at 296 mm, the desk's lower edge, which is pixel row
  // 1080.
  EXPECT_EQ(fake(kVirt).y, 1080);
}

TEST_F(PhysFixture, APixelMoveWaitingWhileTheResyncRunsStartsWhenItEnds) {
  deskAndTablet();
  displays[1].width = 2560;
  displays[1].height = 1600;
  refresh();
  desktop.hold("setLayout");
  // The re-placement after the size change starts here and stays busy on its held call. The pixel
  // move asked for meanwhile must not send a second call beside it.
  clock.advance(600);
  ASSERT_TRUE(testing_support::runUntil([&] { return desktop.heldCount("setLayout") == 1; }));
  app::spawn(controller->applyDisplayPosition(kVirt, -2560, 0));
  testing_support::spin(20);
  EXPECT_EQ(desktop.heldCount("setLayout"), 1);
  desktop.release("setLayout");
  desktop.hold("setLayout");
  ASSERT_TRUE(testing_support::runUntil([&] { return desktop.heldCount("setLayout") == 1; }));
  desktop.release("setLayout");
  ASSERT_TRUE(testing_support::runUntil([&] { return logHas(QStringLiteral("Sắp xếp lại màn (\\\\.\\DISPLAY2 → -2560,")); }));
}

TEST_F(PhysFixture, APlacementOutsideTheDesktopCoordinatesFailsThatMoveAlone) {
  FakeDisplay a = desk();
  // The second display starts at 2.1 billion and is as wide again, so its right edge, 4.2 billion,
  // no longer fits a 32-bit coordinate. Dropping the tablet against that edge asks for such a
  // position.
  a.width = 2'100'000'000;
  FakeDisplay b = a;
  b.gdiName = "\\\\.\\DISPLAY3";
  b.isPrimary = false;
  b.x = 2'100'000'000;
  b.edid = app::buildQelEdid(QStringLiteral("b"), QStringLiteral("B"), 527, 296);
  displays = {a, b, tabletDisplay()};
  displays[2].x = 0;
  displays[2].y = 1080;
  addDevice(kTab, QStringLiteral("Tab"));
  holdScreen(kTab);
  vd().onScreenPhys(kTab, kPhys);
  refresh();
  // The zone of the display past the coordinates is left out.
  EXPECT_EQ(zones().size(), 2u);
  const PhysRect rb = rectOf(QStringLiteral("\\\\.\\DISPLAY3"));
  run(controller->applyDisplayPhysicalPosition(kVirt, PhysPoint{rb.right, rb.top}));
  EXPECT_TRUE(logHas(QStringLiteral("Sắp xếp màn (mm) lỗi: a placement lies outside the desktop coordinates")));
  EXPECT_EQ(desktop.count("setLayout"), 0);
  // The failed move must clear the busy flag, or every later move would wait for good.
  EXPECT_FALSE(phys().layoutApplyBusy);
}

TEST_F(PhysFixture, ADragPreviewReachesOnlyTheRouterAtMostOncePer40ms) {
  deskAndTablet();
  const PhysLayout before = controller->physLayout();
  const int pushes = router.count("setLayout");
  // Three previews inside one interval make a single push, which carries the last top, 30. The
  // layout itself and the desktop stay as they were, since a preview commits nothing.
  for (double top : {10.0, 20.0, 30.0}) controller->previewDisplayPhysicalPosition(kVirt, PhysPoint{527, top});
  clock.advance(39);
  testing_support::spin(20);
  EXPECT_EQ(router.count("setLayout"), pushes);
  clock.advance(1);
  ASSERT_TRUE(testing_support::runUntil([&] { return router.count("setLayout") == pushes + 1; }));
  EXPECT_DOUBLE_EQ(real(zones()[1], "panT"), 30);
  EXPECT_EQ(controller->physLayout(), before);
  EXPECT_EQ(desktop.count("setLayout"), 0);
}

// ---- diagonals and the saved forms ----

TEST_F(PhysFixture, ADiagonalOverridesTheSizeUntilItIsRemoved) {
  deskAndTablet();
  run(controller->setDisplayDiagonal(kVirt, 12.0));
  EXPECT_EQ(controller->displayPhysical()[kVirt].source, app::PhysicalSource::user);
  EXPECT_NEAR(controller->displayPhysical()[kVirt].diagonalInch(), 12.0, 1e-9);
  EXPECT_TRUE(logHas(QStringLiteral("Kích thước thật \\\\.\\DISPLAY2: 12.0″")));
  EXPECT_DOUBLE_EQ(savedOverrides()[kTabKey].toDouble(), 12.0);
  // No value, zero and a negative number each mean removal. The diagonal is set again on each pass
  // so that there is something to remove.
  for (auto none : {std::optional<double>(), std::optional<double>(0.0), std::optional<double>(-3.0)}) {
    run(controller->setDisplayDiagonal(kVirt, 12.0));
    run(controller->setDisplayDiagonal(kVirt, none));
    EXPECT_EQ(controller->displayPhysical()[kVirt].source, app::PhysicalSource::tablet);
    EXPECT_FALSE(savedOverrides().contains(kTabKey));
  }
  // Refused: a display without a key, and values no panel has.
  FakeDisplay plain = desk();
  // Without an EDID this monitor has no key to store a diagonal under.
  plain.edid.clear();
  displays[0] = plain;
  refresh();
  run(controller->setDisplayDiagonal(kDesk, 20.0));
  for (double bad : {std::nan(""), double(INFINITY), 1e300}) run(controller->setDisplayDiagonal(kVirt, bad));
  EXPECT_TRUE(vd().physOverrides.empty());
}

TEST_F(PhysFixture, BadSavedEntriesAreSkippedAndWrittenBackOnSave) {
  // A saved rectangle is left, top, width, height. The entries fail in turn for having three
  // values, for text in place of numbers, for a size out of range and for zero width; only mon:ok
  // can be used.
  prefs->setString(app::DisplayPhysicalLayout::kLayoutKey,
                   QStringLiteral(R"({"tablet:tab-1":[1,2,3],"mon:x":["0","0","10","10"],"mon:y":[0,0,1e300,5],)"
                                  R"("mon:z":[0,0,0,5],"mon:ok":[1.5,2.5,10,20]})"));
  prefs->setString(app::DisplayPhysicalLayout::kOverrideKey,
                   QStringLiteral(R"({"tablet:tab-1":11.5,"mon:x":"big","mon:y":null,"mon:z":1e300})"));
  phys().loadPhysOverrides();
  EXPECT_EQ(vd().physOverrides, (std::map<QString, double>{{kTabKey, 11.5}}));
  deskAndTablet();
  // Width and height become edges on loading: 1.5 + 10 = 11.5 and 2.5 + 20 = 22.5.
  EXPECT_EQ(*phys().physSaved.find(QStringLiteral("mon:ok")), (PhysRect{1.5, 2.5, 11.5, 22.5}));
  // Entries that could not be used must survive a save unchanged. The tablet's own bad entry is
  // replaced by four proper values, because that display is present and has a fresh rectangle.
  const QJsonObject saved = savedLayout();
  for (const char* kept : {"mon:x", "mon:y", "mon:z", "mon:ok"}) EXPECT_TRUE(saved.contains(QLatin1String(kept))) << kept;
  EXPECT_EQ(saved[kTabKey].toArray().size(), 4);
  run(controller->setDisplayDiagonal(kVirt, 13.0));
  const QJsonObject overrides = savedOverrides();
  EXPECT_EQ(overrides[QStringLiteral("mon:x")].toString(), QStringLiteral("big"));
  EXPECT_TRUE(overrides.contains(QStringLiteral("mon:y")));
  EXPECT_DOUBLE_EQ(overrides[kTabKey].toDouble(), 13.0);
}

TEST_F(PhysFixture, AnUnreadableSavedLayoutIsLoggedAndTheLayoutIsDerived) {
  // The cases are text that breaks off, a NaN, which JSON does not allow, and valid JSON whose top
  // level is an array. The last parses, so it needs its own message.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"{\"a\":[0,0,1", "JSON không hợp lệ"},
      {"{\"a\":[NaN,0,1,1]}", "JSON không hợp lệ"},
      {"[1,2,3,4]", "không phải đối tượng JSON"},
  };
  displays = {desk(), tabletDisplay()};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    prefs->setString(app::DisplayPhysicalLayout::kLayoutKey, QString::fromUtf8(c.text));
    restart();
    EXPECT_TRUE(logHas(QStringLiteral("Không đọc được bố cục vật lý đã lưu: ") + QString::fromUtf8(c.error)));
    EXPECT_TRUE(logHas(QStringLiteral("Bố cục vật lý: suy từ vị trí các màn trên desktop")));
    EXPECT_EQ(controller->physLayout().size(), 2u);
  }
}

// ---- routing switches and the ruler ----

TEST_F(PhysFixture, SwitchesAreStoredAndTheRulerIsSentOnlyWhenItChanges) {
  // The switch is stored before listen(), which reads it. The enabled switch has no stored value
  // here and so shows its default, on.
  prefs->setBool(app::CursorRouting::kEasyKey, false);
  listen();
  EXPECT_FALSE(controller->easyCursor());
  EXPECT_TRUE(controller->cursorRouterEnabled());
  deskAndTablet();
  controller->setSizeCalibration(true);
  testing_support::spin(20);
  const auto* call = router.last("setRuler");
  ASSERT_NE(call, nullptr);
  const auto& args = *engine::AsMap(call->arguments);
  EXPECT_EQ(engine::GetBool(args, "enabled"), true);
  const auto& labels = *engine::Find(args, "labels")->get_if<EncodableList>();
  ASSERT_EQ(labels.size(), 2u);
  EXPECT_EQ(engine::GetString(*labels[1].get_if<EncodableMap>(), "name"), "Tab");
  // Pushing an unchanged ruler again must not reach the router.
  const int sent = router.count("setRuler");
  routing().pushRuler();
  routing().pushRuler();
  testing_support::spin(20);
  EXPECT_EQ(router.count("setRuler"), sent);

  // Turning routing off also ends the calibration: the ruler is sent once more, disabled and
  // without labels, and the edit is saved as if the user had left it.
  controller->setCursorRouterEnabled(false);
  testing_support::spin(20);
  EXPECT_FALSE(controller->sizeCalibration());
  const auto& off = *engine::AsMap(router.last("setRuler")->arguments);
  EXPECT_EQ(engine::GetBool(off, "enabled"), false);
  EXPECT_TRUE(engine::Find(off, "labels")->get_if<EncodableList>()->empty());
  EXPECT_EQ(prefs->getBool(app::CursorRouting::kEnabledKey), false);
  EXPECT_TRUE(logHas(QStringLiteral("Cân chỉnh kích thước: LƯU (thoát sửa)")));
}

// A system that gives the router no pointer hook: said once in the log, and the panel reads the
// router as not offered; an unreadable answer leaves it offered.
TEST_F(PhysFixture, ARouterTheSystemDoesNotOfferIsSaidOnce) {
  const QString said = QStringLiteral("Con trỏ qua màn theo kích thước thật: KHÔNG DÙNG ĐƯỢC");
  // A failed query says nothing about support, so it must not count as a refusal. Only an explicit
  // offered = false does, and asking twice must still leave one log line.
  router.reply("getStats", MethodReply::Error("gone"));
  listen();
  EXPECT_TRUE(controller->cursorRouterOffered());
  router.reply("getStats", MethodReply::Success(EncodableMap{{EncodableValue("offered"), EncodableValue(false)}}));
  listen();
  listen();
  EXPECT_FALSE(controller->cursorRouterOffered());
  EXPECT_TRUE(controller->cursorRouterEnabled()) << "the user's switch is kept";
  int lines = 0;
  for (const QString& line : controller->logs()) lines += line.contains(said) ? 1 : 0;
  EXPECT_EQ(lines, 1);
}

TEST_F(PhysFixture, ARulerDragSlidesTheTabletWithinItsRangeAndTheReleaseMovesItInPixels) {
  listen();
  deskAndTablet();
  controller->setSizeCalibration(true);
  const PhysRect start = rectOf(kVirt);
  const double h = start.height();

  // Outside a press nothing moves; unknown rectangles and the primary are not the ruler's.
  ruler(drag(1, -20));
  // The primary is pressed and then moved with its own rectangle, so the check does not pass
  // merely for want of a press.
  ruler(drag(0, 0, rect(0, 0, 1920, 1080)));
  ruler(drag(1, -20, rect(0, 0, 1920, 1080)));
  ruler(drag(0, 0, rect(5, 5, 6, 6)));
  EXPECT_EQ(rectOf(kVirt), start);

  // About 100 px of the router's drag on the desk: 20.4 mm down.
  ruler(drag(0, 0));
  ruler(drag(1, -20.4));
  EXPECT_NEAR(rectOf(kVirt).top, start.top + 20.4, 1e-9);
  EXPECT_EQ(desktop.count("setLayout"), 0);
  // While the drag lasts only the router follows, 16 ms later; the desktop is moved on release.
  clock.advance(16);
  ASSERT_TRUE(testing_support::runUntil([&] { return std::abs(real(zones()[1], "panT") - (start.top + 20.4)) < 1e-9; }));
  // A wheel step during the drag does nothing.
  ruler(wheel(5, 50, 527));
  EXPECT_TRUE(vd().physOverrides.empty());

  ruler(drag(2, -20.4));
  ASSERT_TRUE(testing_support::runUntil([&] { return desktop.count("setLayout") == 1; }));
  ASSERT_TRUE(testing_support::runUntil([&] { return !phys().layoutApplyBusy; }));
  // Row 400 of the tablet at the desk's row for the same height.
  const double mid = start.top + 20.4 + 400 * h / 800;
  // In numbers: the top is 28.35 + 20.4 = 48.75 mm and the middle 130.03 mm, which is desk row
  // 474.4, so y becomes 74.
  EXPECT_EQ(fake(kVirt).y, int(std::lround(mid * 1080 / 296 - 400)));
  EXPECT_EQ(list().displayByGdi(kVirt)->posY, fake(kVirt).y);

  // Clamped: 10 mm of the edge stay shared.
  ruler(drag(0, 0, rect(1920, fake(kVirt).y, 3200, fake(kVirt).y + 800)));
  // The new press uses the rectangle at the moved position, since the old bounds match no display
  // any more. A pull of 1000 mm stops at 286 mm, where the desk's edge, ending at 296, still
  // shares 10 mm with the tablet.
  ruler(drag(1, -1000, rect(1920, fake(kVirt).y, 3200, fake(kVirt).y + 800)));
  EXPECT_DOUBLE_EQ(rectOf(kVirt).top, 296 - 10);
}

TEST_F(PhysFixture, AWheelNotchChangesTheSizeByAMillimetreAndSaveAndRestartKeepIt) {
  listen();
  deskAndTablet();
  controller->setSizeCalibration(true);
  const PhysRect start = rectOf(kVirt);
  const double h = controller->displayPhysical()[kVirt].sizeMm.height;
  // Steps that would leave under 20 mm along the edge are ignored.
  ruler(wheel(-200, 50, 527));
  EXPECT_TRUE(vd().physOverrides.empty());

  // The pointer is 50 mm below the top. Growing from h to h + 1 stretches that distance by 50/h ≈
  // 0.31 mm, so the top must rise by as much for the point to stay still.
  ruler(wheel(1, start.top + 50, 527));
  ASSERT_EQ(vd().physOverrides.count(kTabKey), 1u);
  EXPECT_NEAR(controller->displayPhysical()[kVirt].sizeMm.height, h + 1, 1e-9);
  EXPECT_EQ(controller->displayPhysical()[kVirt].source, app::PhysicalSource::user);
  // The point under the pointer keeps its place.
  EXPECT_NEAR(rectOf(kVirt).top, start.top - 50 / h, 1e-9);
  EXPECT_TRUE(savedOverrides().contains(kTabKey));
  ruler(drag(0, 0));
  // The drag is never released: leaving the calibration has to save the dragged position all the
  // same.
  ruler(drag(1, -30));
  const PhysRect edited = rectOf(kVirt);
  controller->setSizeCalibration(false);
  EXPECT_NEAR(savedLayout()[kTabKey].toArray()[1].toDouble(), edited.top, 0.005);

  restart();
  EXPECT_NEAR(vd().physOverrides.at(kTabKey), controller->displayPhysical()[kVirt].diagonalInch(), 1e-9);
  EXPECT_NEAR(controller->displayPhysical()[kVirt].sizeMm.height, h + 1, 1e-9);
  EXPECT_NEAR(rectOf(kVirt).top, edited.top, 0.01);
  EXPECT_NEAR(rectOf(kVirt).left, 527, 0.01);
}

TEST_F(PhysFixture, AHugeWheelStepIsHeldToTheDiagonalRange) {
  listen();
  deskAndTablet();
  controller->setSizeCalibration(true);
  // The step would make the panel about a kilometre high; the override stops at a diagonal of 120
  // inches instead.
  ruler(wheel(1'000'000, 50, 527));
  EXPECT_DOUBLE_EQ(vd().physOverrides.at(kTabKey), 120.0);
}

TEST_F(PhysFixture, ExtremeTabletMetricsKeepTheLayoutZonesAndMovesFinite) {
  // The first case gives a panel of about 5.5 × 10¹⁰ mm a side, the second one 0.000254 mm wide
  // and 25.4 mm high, the third an image reaching far beyond its panel on both sides.
  const char* metrics[] = {
      "SCREEN_PHYS:xdpi=1;ydpi=1;panel=2147483647x2147483647;image=0,0,2147483647,2147483647",
      "SCREEN_PHYS:xdpi=100000;ydpi=1;panel=1x1;image=0,0,1,1",
      "SCREEN_PHYS:xdpi=100000;ydpi=100000;panel=1280x800;image=-2147483647,-2147483647,2147483647,2147483647",
  };
  listen();
  for (const char* m : metrics) {
    SCOPED_TRACE(m);
    deskAndTablet();
    vd().onScreenPhys(kTab, QString::fromUtf8(m));
    refresh();
    for (const auto& z : zones())
      for (const char* key : {"panL", "panT", "panW", "panH", "imgL", "imgT", "imgW", "imgH"})
        EXPECT_TRUE(std::isfinite(real(z, key))) << key;
    const PhysRect b = rectOf(kVirt);
    run(controller->applyDisplayPhysicalPosition(kVirt, PhysPoint{b.left, b.top + 5}));
    EXPECT_LE(std::abs(fake(kVirt).y), 2000);
    controller->setSizeCalibration(true);
    ruler(wheel(3, b.top, b.left));
    controller->setSizeCalibration(false);
    // Removing the diagonal keeps this pass's wheel step from overriding the next metrics.
    run(controller->setDisplayDiagonal(kVirt, std::nullopt));
    // What was saved reads back or is kept aside whole.
    EXPECT_FALSE(savedLayout().isEmpty());
  }
}

}  // namespace
}  // namespace display_test
