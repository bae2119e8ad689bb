// The connection window's device page on a real controller: the foot by the device's state, the
// hold-to-forget button, the function tiles and their tooltips, the route rows in both forms,
// odd device names, and with paired device emulators the commands the tiles and ticks send.
#include "app/ui/connection/window/device_page.h"

#include "app/common/ui_language.h"
#include "app/controller/devices/device_links.h"
#include "app/controller/routes/route_upkeep.h"
#include "app/controller/streams/stream_requests.h"
#include "app/services/audio/audio_caster_client.h"
#include "app/services/audio/mic_receiver_client.h"
#include "app/services/desktop/devices/display_control_client.h"
#include "app/services/media/camera_receiver_client.h"
#include "app/services/screen/stream_engine.h"
#include "app/ui/connection/parts/conn_parts.h"
#include "app/ui/connection/window/conn_rows.h"
#include "app/ui/connection/window/connection_window.h"
#include "app/ui/kit/buttons/hold_button.h"
#include "app/ui/kit/scroll_view.h"
#include "app/ui/motion/core/qel_motion.h"
#include "app/ui/shell/modal_dialog_frame.h"
#include "app/ui/theme/qel_colors.h"
#include "app/ui/theme/qel_type.h"
#include "app/ui/kit/buttons/qel_button.h"
#include "tests/e2e/controller_e2e_fixture.h"
#include "tests/emulator/device_messages_peer.h"
#include "tests/support/peers/scripted_plugin.h"
#include "tests/support/screenshots.h"
#include "tests/support/qt_app.h"

#include <QLabel>
#include <QScrollBar>
#include <QTest>
#include <QToolTip>
#include <QUdpSocket>

#include <gtest/gtest.h>

namespace {

using app::ConnectionWindow;
using app::ConnPage;
using app::ConnPageKind;
using app::DeviceFoot;
using app::DevicePage;
using app::StreamFunction;
using app::TransportKind;
using testing_support::runUntil;
using testing_support::settle;

// Fixture that puts the connection window into a bare host widget over the end-to-end controller.
// Tests mostly write controller state directly through ctx() and links(), call changed() so that
// the window refreshes, and read the result from page(), foot() or find(). Those lookups search
// again on each call, so they follow a window or page that was replaced and give null when there
// is none.
class DevicePageTest : public e2e::ControllerE2E {
 protected:
  void SetUp() override {
    e2e::ControllerE2E::SetUp();
    // Reduced motion and the manual clock are set before any widget exists. Animated values then
    // reach their end at once, and a test that needs elapsed time moves the clock itself.
    app::QelMotion::setReduced(true);
    app::QelMotion::setClock(&clock);
    host = std::make_unique<QWidget>();
    // The geometry checks further down map labels and the card into this widget's coordinates.
    host->resize(800, 760);
    host->show();
  }
  void TearDown() override {
    // The host goes first, taking its windows with it, while the controller and the clock they
    // were given still exist.
    host.reset();
    settle();
    // The motion settings are global and hold a pointer to this fixture's clock, so the pointer is
    // cleared before the fixture goes away.
    app::QelMotion::setClock(nullptr);
    app::QelMotion::setReduced(false);
    e2e::ControllerE2E::TearDown();
  }

  // Returns the window found by window(), which is null if the call did not leave an open one.
  // Callers therefore assert on the result before using it.
  ConnectionWindow* open(app::ConnectionWindowArgs args = {}) {
    app::showConnectionWindow(host.get(), c.get(), std::move(args));
    settle();
    return window();
  }
  ConnectionWindow* openOn(const QString& id, bool connectNow = false) { return open({id, connectNow, false}); }
  ConnectionWindow* window() const {
    // A popped window can still be a child of the host for a while. Skipping it keeps tests that
    // close and reopen in a loop from getting the previous window.
    for (auto* w : host->findChildren<ConnectionWindow*>())
      if (!app::ui::QelModalRoute::of(w)->popped()) return w;
    return nullptr;
  }
  DevicePage* page() const { return window() ? window()->devicePage() : nullptr; }
  DeviceFoot* foot() const { return window() ? window()->deviceFoot() : nullptr; }
  // Gives the first widget with this object name that is visible relative to the window. A hidden
  // widget counts as absent, so EXPECT_FALSE(find(...)) holds both when the widget was not built
  // and when it is only hidden.
  template <typename T = QWidget>
  T* find(const QString& name) const {
    ConnectionWindow* w = window();
    if (!w) return nullptr;
    for (T* x : w->findChildren<T*>(name))
      if (x->isVisibleTo(w)) return x;
    return nullptr;
  }
  void click(QWidget* w) {
    // A fatal assertion leaves only this helper. The failure is recorded, but the calling test
    // goes on unless it checks for it.
    ASSERT_TRUE(w);
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
    settle();
  }
  void changed() {
    // State written straight into the controller's parts need not announce itself, so the signal
    // is sent by hand and the loop then runs until the window has caught up.
    Q_EMIT c->changed();
    settle();
  }
  void session(const QString& id, const QString& name = QStringLiteral("Tab"),
               const QString& address = QStringLiteral("192.168.1.20")) {
    ASSERT_TRUE(ctx().sessions->registerSession(id, name, address));
    changed();
  }
  void remember(const QString& id, const QString& name) {
    // Pairs without any exchange: the id goes into the trusted list with a 32-byte filler key.
    // waitFor blocks until the coroutine has finished, so the pairing is in place on return. No
    // changed() follows, so call this before opening the window.
    ASSERT_TRUE(QCoro::waitFor(trust->remember(id, QByteArray(32, 'k'), name)));
  }
  // A tablet's beacon over loopback: the controller discovers it.
  void discover(const QString& id, const QString& name = QStringLiteral("Seen")) {
    // The socket is made on first use and kept for later beacons. Port 0 lets the system pick a
    // free one.
    if (!beacon) {
      beacon = std::make_unique<QUdpSocket>();
      ASSERT_TRUE(beacon->bind(QHostAddress(QHostAddress::LocalHost), 0));
    }
    const app::DiscoveryMessage m{app::DiscoveryRole::client, 5000, id, name};
    beacon->writeDatagram(m.encode().toUtf8(), QHostAddress(QHostAddress::LocalHost), ctx().discovery->boundPort());
    // The datagram arrives through the event loop, so the helper waits until the controller lists
    // the id. Otherwise the window could open before the device counts as seen.
    ASSERT_TRUE(runUntil([&] {
      for (const auto& d : c->discoveredDevices())
        if (d.id == id) return true;
      return false;
    }));
    settle();
  }
  // Presses the hold button and keeps it down for ms on the manual clock.
  void hold(app::ui::QelHoldButton* b, qint64 ms) {
    ASSERT_TRUE(b);
    // A completed hold can close the page and destroy the button while it is still pressed. The
    // guarded pointer turns null then, and the release is left out.
    QPointer<app::ui::QelHoldButton> p(b);
    QTest::mousePress(b, Qt::LeftButton, {}, b->rect().center());
    // Time moves in 50 ms steps with the loop run after each, so the button sees gradual progress.
    // A hold of 600 takes 12 steps and stays under the one second needed; 1100 takes 22 steps and
    // passes it.
    for (qint64 t = 0; t < ms; t += 50) {
      clock.advance(50);
      testing_support::spin(2);
    }
    settle();
    if (p) QTest::mouseRelease(p, Qt::LeftButton, {}, p->rect().center());
    settle();
  }
  bool paired(const QString& id) const {
    for (const auto& p : c->pairedDevices())
      if (p.id == id) return true;
    return false;
  }

  // Most expected texts are the English ones. Tests that need Vietnamese switch app::S::english
  // themselves.
  testing_support::English english;
  std::unique_ptr<QWidget> host;
  std::unique_ptr<QUdpSocket> beacon;
};

// ---- landing, rows and the foot ----

TEST_F(DevicePageTest, OpenedWithAnIdOrFromARowItShowsThatDevice) {
  // Paired, but with neither a beacon nor a session: the controller knows the device and cannot
  // reach it.
  remember("tab-1", "Mine");
  ConnectionWindow* w = openOn("tab-1");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->shownPage(), (ConnPage{ConnPageKind::device, "tab-1"}));
  EXPECT_EQ(w->title(), "Mine");
  ASSERT_TRUE(page());
  EXPECT_TRUE(page()->avatar()->dim()) << "not seen";
  EXPECT_TRUE(find("conn-foot"));
  // Not seen: Connect is off and says why; nothing streams, so the sections are not there.
  auto* connect = find<app::ConnButton>("conn-connect-tab-1");
  ASSERT_TRUE(connect);
  EXPECT_EQ(connect->label(), "Connect");
  // The tests tell a disabled button by its paint opacity: below 1.0 when off, exactly 1.0 when it
  // can be used.
  EXPECT_LT(connect->paintOpacity(), 1.0);
  EXPECT_EQ(foot()->note(), "Not nearby. Open QEL on this tablet.");
  EXPECT_FALSE(find("conn-func-screen-tab-1"));
  EXPECT_FALSE(find("conn-route-usb-tab-1"));
  EXPECT_TRUE(foot()->forget()->active());
  EXPECT_EQ(foot()->forgetNote(), "Hold 1 second. Next time you will need to pair again (code or USB cable).");
  EXPECT_EQ(foot()->forget()->accessibleName(), "Press and hold 1 second to forget the device");

  // Back on the list, the row leads to the page again.
  click(find("conn-back"));
  EXPECT_EQ(w->shownPage().kind, ConnPageKind::list);
  EXPECT_FALSE(find("conn-foot"));
  click(find("conn-row-tab-1"));
  EXPECT_EQ(w->shownPage(), (ConnPage{ConnPageKind::device, "tab-1"}));
  // The list and the device page. Going back removed the first page, so the tap on the row pushes
  // a second entry, not a third.
  EXPECT_EQ(w->stack().size(), 2);
}

// Walks one device through its states by changing what the controller knows: pairing plus beacon,
// then a session, then a reconnect deadline. Last it pushes the page of a device that was seen but
// not paired. The button's object name changes with the state, so the name shows which action a
// click would start.
TEST_F(DevicePageTest, TheFootFollowsTheDevicesState) {
  remember("tab-1", "Mine");
  discover("tab-1", "Mine");
  discover("new-1", "Newcomer");
  ConnectionWindow* w = openOn("tab-1");
  ASSERT_TRUE(w);
  // Asks the foot again at each use, because a change of state may put another button there.
  const auto footButton = [&] { return foot()->button(); };

  // Paired and seen: Connect, no note.
  EXPECT_EQ(footButton()->objectName(), "conn-connect-tab-1");
  EXPECT_EQ(footButton()->paintOpacity(), 1.0);
  EXPECT_EQ(foot()->note(), "");

  // Connected: Disconnect (danger) and no forgetting.
  session("tab-1", "Mine");
  EXPECT_EQ(footButton()->objectName(), "conn-disconnect-tab-1");
  EXPECT_EQ(footButton()->label(), "Disconnect");
  EXPECT_EQ(footButton()->kind(), app::ui::QelButtonKind::danger);
  EXPECT_FALSE(foot()->forget()->active());
  EXPECT_EQ(foot()->forgetNote(), "Disconnect before forgetting.");

  // Waiting for it to come back: Stop waiting, still no forgetting, no functions.
  links().reconnectDeadlines["tab-1"] = clock.wallMs() + 30'000;
  // The deadline was written straight into the map, so the page learns of it only through this
  // signal.
  changed();
  // The session is still registered at this point, so this also checks that waiting takes
  // precedence over connected.
  EXPECT_EQ(footButton()->objectName(), "conn-stopwait-tab-1");
  EXPECT_EQ(footButton()->label(), "Stop waiting, end session");
  EXPECT_EQ(footButton()->kind(), app::ui::QelButtonKind::secondary);
  EXPECT_TRUE(page()->avatar()->busy());
  EXPECT_FALSE(find("conn-func-screen-tab-1"));
  EXPECT_FALSE(foot()->forget()->active());
  EXPECT_EQ(foot()->forgetNote(), "Disconnect before forgetting.");
  // A hold on the disabled button does nothing.
  hold(foot()->forget(), 1200);
  // 1200 ms is past the one second, so only the button being inactive keeps the pairing.
  EXPECT_TRUE(paired("tab-1"));
  EXPECT_EQ(footButton()->paintOpacity(), 1.0);
  // No changed() is needed here, since the next step shows another device's page.
  links().reconnectDeadlines.erase("tab-1");

  // An unpaired device: Pair, its note, no forget button.
  w->push({ConnPageKind::device, "new-1"});
  settle();
  EXPECT_EQ(w->title(), "Newcomer");
  EXPECT_EQ(footButton()->objectName(), "conn-connect-new-1");
  EXPECT_EQ(footButton()->label(), "Pair");
  EXPECT_EQ(foot()->note(), "The tablet shows a 6-digit code; type it here.");
  EXPECT_FALSE(find("conn-forget-new-1"));
}

// connectNow makes the window call the device as it opens. A paired device is being called, while
// for an unpaired one the wait is for Pair on the tablet, hence the two labels.
TEST_F(DevicePageTest, ACalledDeviceShowsTheDisabledCallButton) {
  struct Case {
    bool paired;
    const char* label;
  };
  for (const Case& k : {Case{true, "Calling the tablet…"}, Case{false, "Waiting for Pair on the tablet…"}}) {
    SCOPED_TRACE(k.label);
    // Separate ids keep the pairing made in the first case from reaching the second, which needs
    // an unpaired device.
    const QString id = k.paired ? "tab-p" : "tab-u";
    if (k.paired) remember(id, "Mine");
    discover(id, "Seen");
    ConnectionWindow* w = openOn(id, true);
    ASSERT_TRUE(w);
    ASSERT_EQ(w->calling(), id) << "connectNow calls the device";
    EXPECT_EQ(w->shownPage(), (ConnPage{ConnPageKind::device, id}));
    EXPECT_EQ(foot()->button()->label(), k.label);
    EXPECT_LT(foot()->button()->paintOpacity(), 1.0);
    // The button shown during a call goes by another object name, so a lookup for the connect
    // button finds nothing.
    EXPECT_FALSE(find("conn-connect-" + id));
    EXPECT_TRUE(page()->avatar()->busy());
    // Closes this window so that the next case opens its own.
    app::ui::QelModalRoute::of(w)->pop();
    settle();
  }
}

// ---- forgetting ----

TEST_F(DevicePageTest, HoldingForgetForOneSecondForgetsAnIdleDeviceAndClosesThePage) {
  // Paired and without a session, which is the state in which the forget button is active.
  remember("tab-1", "Mine");
  ConnectionWindow* w = openOn("tab-1");
  ASSERT_TRUE(w);
  // Let go early: nothing happens.
  hold(foot()->forget(), 600);
  EXPECT_TRUE(paired("tab-1"));
  EXPECT_EQ(w->shownPage().kind, ConnPageKind::device);
  hold(foot()->forget(), 1100);
  // Forgetting does not end with the gesture. The pairing is removed while the loop runs, so the
  // test waits for it before looking at the page.
  ASSERT_TRUE(runUntil([&] { return !paired("tab-1"); }));
  settle();
  // Only the list remains, so the device page was taken off the stack and not just covered.
  EXPECT_EQ(w->stack().size(), 1);
  EXPECT_EQ(w->shownPage().kind, ConnPageKind::list);
}

// Forgetting has to write the trusted list. When the secret store refuses the write, the pairing
// must stay, the page must stay open, and the reason takes the place of the hold hint.
TEST_F(DevicePageTest, AForgetTheControllerRefusesShowsItsReasonAndThePageStays) {
  remember("tab-1", "Mine");
  ConnectionWindow* w = openOn("tab-1");
  ASSERT_TRUE(w);
  // The trusted list cannot be written.
  secrets.failWrites = true;
  hold(foot()->forget(), 1100);
  // The usual note begins with "Hold", so a note that no longer does marks the arrival of the
  // controller's answer.
  ASSERT_TRUE(runUntil([&] { return !foot()->forgetNote().startsWith("Hold"); }));
  EXPECT_TRUE(paired("tab-1"));
  EXPECT_EQ(w->shownPage(), (ConnPage{ConnPageKind::device, "tab-1"}));
  EXPECT_TRUE(foot()->forgetNote().contains("could not be saved")) << foot()->forgetNote().toStdString();
  EXPECT_TRUE(foot()->forget()->active()) << "it may be tried again";
}

// ---- the function tiles ----

TEST_F(DevicePageTest, TilesShowHolderPendingAndWhatATapDoes) {
  session("tab-a", "Alpha");
  session("tab-b", "Beta");
  // Makes the other device the holder of the screen directly in the session registry, with no
  // stream running.
  ASSERT_TRUE(ctx().sessions->acquire(StreamFunction::screen, "tab-b"));
  ConnectionWindow* w = openOn("tab-a");
  ASSERT_TRUE(w);
  const auto tile = [&](StreamFunction f) { return page()->tile(f); };
  // The tooltip wraps the device name in direction isolate characters, which are removed before
  // comparing. Tips that name no device are compared as they are.
  EXPECT_EQ(testing_support::withoutIsolates(tile(StreamFunction::screen)->tip()), "Move Screen from Beta to this device");
  EXPECT_EQ(tile(StreamFunction::camera)->tip(), "Turn on Camera");
  EXPECT_EQ(tile(StreamFunction::audio)->tip(), "Turn on Speaker");
  EXPECT_EQ(tile(StreamFunction::mic)->tip(), "Turn on Mic");
  EXPECT_FALSE(tile(StreamFunction::screen)->here());
  EXPECT_FALSE(page()->avatar()->streaming());
  // The tiles sit in order, 8 apart, 58 high.
  const auto* s = tile(StreamFunction::screen);
  const auto* cam = tile(StreamFunction::camera);
  EXPECT_EQ(s->height(), 58);
  EXPECT_EQ(cam->x() - (s->x() + s->width()), 8);
  // Together with the spacing check this gives the order screen, camera, and microphone before
  // speaker, which differs from the order in which the tips are read above.
  EXPECT_LT(tile(StreamFunction::mic)->x(), tile(StreamFunction::audio)->x());

  // A change of the camera awaits the device: dimmed, and a tap does nothing.
  ctx().streams->setPending(StreamFunction::camera, true);
  // There is no changed() after setPending, so the test relies on the pending mark reaching the
  // page by itself.
  settle();
  EXPECT_TRUE(tile(StreamFunction::camera)->pending());
  EXPECT_DOUBLE_EQ(tile(StreamFunction::camera)->paintOpacity(), 0.4);
  // Marks for both places a request would show, the log count and the number of native lines. If
  // neither grows after the click, the tap on a pending tile was swallowed.
  const int asked = logCount("setCameraDevice");
  const qsizetype lines = nativeLines.size();
  click(tile(StreamFunction::camera));
  EXPECT_EQ(logCount("setCameraDevice"), asked);
  EXPECT_EQ(nativeLines.size(), lines);
  // It ends with the camera here: filled, the red dot on the avatar, and the tooltip to turn off.
  ctx().streams->clearPending(StreamFunction::camera);
  ASSERT_TRUE(ctx().sessions->acquire(StreamFunction::camera, "tab-a"));
  changed();
  EXPECT_FALSE(tile(StreamFunction::camera)->pending());
  EXPECT_TRUE(tile(StreamFunction::camera)->here());
  // The fill is complete at once because motion is reduced. TheFillMovesOverTwoHundredMilliseconds
  // covers the moving case.
  EXPECT_DOUBLE_EQ(tile(StreamFunction::camera)->fill(), 1.0);
  EXPECT_EQ(tile(StreamFunction::camera)->tip(), "Turn off Camera");
  EXPECT_TRUE(page()->avatar()->streaming());

  // The screen tap moves it here: the controller is asked for this device.
  click(tile(StreamFunction::screen));
  // No device is attached to answer, so the proof is the controller's own log line, which names
  // the old holder and the new one.
  ASSERT_TRUE(runUntil([&] {
    for (const QString& l : nativeLines)
      if (l.contains("setScreenDevice[ui]: Beta -> Alpha")) return true;
    return false;
  }));
}

// Switches real motion back on, since the fixture turns it off, and samples the fill before,
// during and after its run.
TEST_F(DevicePageTest, TheFillMovesOverTwoHundredMilliseconds) {
  app::QelMotion::setReduced(false);
  session("tab-a", "Alpha");
  ConnectionWindow* w = openOn("tab-a");
  ASSERT_TRUE(w);
  auto* tile = page()->tile(StreamFunction::mic);
  ASSERT_TRUE(ctx().sessions->acquire(StreamFunction::mic, "tab-a"));
  changed();
  EXPECT_LT(tile->fill(), 1.0);
  clock.advance(100);
  testing_support::spin();
  EXPECT_GT(tile->fill(), 0.0);
  EXPECT_LT(tile->fill(), 1.0);
  // 100 and 120 make 220 ms, just past the 200 ms the fill takes, so the value must have reached
  // exactly 1.0.
  clock.advance(120);
  testing_support::spin();
  EXPECT_DOUBLE_EQ(tile->fill(), 1.0);
}

// Drives the tile with hand-made enter, help and leave events, so the result does not depend on
// where the real pointer is.
TEST_F(DevicePageTest, TheTooltipShowsAfterThreeHundredMilliseconds) {
  session("tab-a", "Alpha");
  ConnectionWindow* w = openOn("tab-a");
  ASSERT_TRUE(w);
  auto* tile = page()->tile(StreamFunction::screen);
  QEnterEvent enter(QPointF(5, 5), tile->mapToGlobal(QPointF(5, 5)), tile->mapToGlobal(QPointF(5, 5)));
  QCoreApplication::sendEvent(tile, &enter);
  // The platform's own delayed tooltip is not used.
  QHelpEvent help(QEvent::ToolTip, QPoint(5, 5), tile->mapToGlobal(QPoint(5, 5)));
  QCoreApplication::sendEvent(tile, &help);
  EXPECT_FALSE(tile->tipShown());
  // 250 ms is still below the 300 ms delay. The next 60 bring it to 310, past it.
  clock.advance(250);
  testing_support::spin();
  EXPECT_FALSE(tile->tipShown());
  clock.advance(60);
  testing_support::spin();
  EXPECT_TRUE(tile->tipShown());
  QEvent leave(QEvent::Leave);
  QCoreApplication::sendEvent(tile, &leave);
  // There is no wait after the leave event, so the tip has to go within its handling.
  EXPECT_FALSE(tile->tipShown());
}

// ---- the route rows ----

TEST_F(DevicePageTest, LegacyRadioRowsOnlyOfferAvailableOtherRoutes) {
  session("tab-a", "Alpha");
  // The session's address makes Wi-Fi the route in use, and this flag makes USB available. Nothing
  // provides Wi-Fi Direct, so the three rows show the three different states.
  ctx().routes->usbCableReady = true;
  changed();
  ConnectionWindow* w = openOn("tab-a");
  ASSERT_TRUE(w);
  // A device that has not reported its allowed routes gets the radio form. Once a set of routes is
  // known, the page shows tick rows instead.
  ASSERT_FALSE(c->routesAllowedOf("tab-a"));
  EXPECT_FALSE(find("conn-route-auto-tab-a"));
  // The second argument chooses the form: true gives the radio row, false the tick row for the
  // same route.
  auto* usb = page()->routeRow(TransportKind::usb, true);
  auto* wd = page()->routeRow(TransportKind::wifiDirect, true);
  auto* lan = page()->routeRow(TransportKind::wifiLan, true);
  ASSERT_TRUE(usb && wd && lan);
  EXPECT_TRUE(lan->isVisibleTo(w));
  EXPECT_TRUE(usb->radio());
  // Current: selected, not tappable. Unavailable: faded, not tappable. Available: tappable.
  EXPECT_TRUE(lan->isChecked());
  EXPECT_FALSE(lan->tappable());
  EXPECT_FALSE(lan->dim());
  EXPECT_EQ(lan->sub(), "In use");
  EXPECT_FALSE(wd->tappable());
  EXPECT_TRUE(wd->dim());
  EXPECT_EQ(wd->sub(), "No Wi-Fi Direct link yet");
  EXPECT_TRUE(usb->tappable());
  EXPECT_FALSE(usb->isChecked());
  EXPECT_EQ(usb->sub(), "Available");

  // This text is part of the line the controller logs when a route change is asked for. Counting
  // the lines shows that the taps on the current and the unavailable route ask for nothing, and
  // that the USB tap asks exactly once.
  const int before = logCount("đổi route");
  click(lan);
  click(wd);
  EXPECT_EQ(logCount("đổi route"), before);
  click(usb);
  EXPECT_EQ(logCount("đổi route"), before + 1);
  EXPECT_TRUE(hasLog("đổi route → USB")) << "asked over USB";
}

// Each case gives a session address and the routes the device allows, then checks the side text,
// the ticks, which rows react and whether the button for using all routes is there. The address
// sets the route in use and the reported set gives the ticks, so the two can vary independently.
TEST_F(DevicePageTest, TickRowsSideTextAndUseAllThree) {
  struct Case {
    const char* what;
    QString address;
    QSet<TransportKind> reported;
    QString side;
    bool useAll;
    // usb, wifiDirect, wifiLan
    std::array<bool, 3> ticked, tappable;
    QString lanSub;
  };
  // With one route allowed, its row is ticked but not tappable, so the set cannot become empty.
  // With two or more, every row reacts. A reported hotspot ticks the Wi-Fi row, as {wifiDirect,
  // hotspot} gives {false, true, true}. The button for using all is absent only when all three are
  // ticked.
  const std::vector<Case> cases = {
      {"one route", "192.168.1.20", {TransportKind::wifiLan}, "One route only", true, {false, false, true},
       {true, true, false}, "In use"},
      {"two", "192.168.1.20", {TransportKind::usb, TransportKind::wifiLan}, "Automatic · using Wi-Fi", true,
       {true, false, true}, {true, true, true}, "In use"},
      {"all three", "192.168.1.20", {TransportKind::usb, TransportKind::wifiDirect, TransportKind::wifiLan},
       "Automatic · using Wi-Fi", false, {true, true, true}, {true, true, true}, "In use"},
      {"hotspot is Wi-Fi", "192.168.137.5", {TransportKind::wifiDirect, TransportKind::hotspot},
       "Automatic · using Wi-Fi", true, {false, true, true}, {true, true, true}, "In use"},
      {"over Wi-Fi Direct", "192.168.49.7", {TransportKind::wifiDirect, TransportKind::usb},
       "Automatic · using Wi-Fi Direct", true, {true, true, false}, {true, true, true}, "Not on the same Wi-Fi"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // The tablet's hotspot, not a group the PC runs.
    ctx().sessions->setPcRunsGroup(false);
    session("tab-a", "Alpha", k.address);
    // Stands in for the device's own report and switches the page from radio rows to ticks.
    ctx().routes->setAllowedFromDevice("tab-a", k.reported);
    ConnectionWindow* w = openOn("tab-a");
    ASSERT_TRUE(w);
    EXPECT_EQ(page()->routeSide(), k.side);
    EXPECT_EQ(find("conn-route-auto-tab-a") != nullptr, k.useAll);
    const std::array<TransportKind, 3> order = {TransportKind::usb, TransportKind::wifiDirect, TransportKind::wifiLan};
    for (size_t i = 0; i < 3; ++i) {
      auto* row = page()->routeRow(order[i], false);
      ASSERT_TRUE(row);
      EXPECT_TRUE(row->isVisibleTo(w));
      EXPECT_FALSE(row->radio());
      EXPECT_EQ(row->isChecked(), k.ticked[i]) << i;
      // A tick row can be tapped even when its route is not available: in the last case Wi-Fi says
      // "Not on the same Wi-Fi" and still reacts. Ticks express permission, not the present link.
      EXPECT_EQ(row->tappable(), k.tappable[i]) << i;
    }
    EXPECT_EQ(page()->routeRow(TransportKind::wifiLan, false)->sub(), k.lanSub);
    app::ui::QelModalRoute::of(w)->pop();
    settle();
    // The next case uses the same id, so both the session and the allowed routes are cleared. A
    // session left over would carry the old address.
    ctx().sessions->unregister("tab-a");
    ctx().routes->removeAllowed("tab-a");
  }
}

// Calls routeSub directly, without a window. The switches come from the controller, while the
// available routes and the session come from the hand-made device d, which the controller does not
// know.
TEST_F(DevicePageTest, RouteSubTexts) {
  app::ConnDevice d;
  d.id = "x";
  struct Case {
    const char* what;
    std::function<void()> setUp;
    TransportKind route;
    QString text;
  };
  // The order of the cases matters, because each setUp changes shared state and nothing resets it.
  // "usb off" leaves USB switched off, so "available beats off" really meets a disabled route.
  // d.routes still holds USB when the last case adds a session over it.
  const std::vector<Case> cases = {
      {"usb on", [&] { switches().usb = true; }, TransportKind::usb, "Cable not plugged in"},
      {"usb off", [&] { switches().usb = false; }, TransportKind::usb, "USB is off"},
      {"wd on", [&] { switches().wifiDirect = true; }, TransportKind::wifiDirect, "No Wi-Fi Direct link yet"},
      {"wd off", [&] { switches().wifiDirect = false; }, TransportKind::wifiDirect, "Wi-Fi Direct is off"},
      {"lan on", [&] { switches().lan = true; }, TransportKind::wifiLan, "Not on the same Wi-Fi"},
      {"lan off", [&] { switches().lan = false; }, TransportKind::wifiLan, "Wi-Fi is off"},
      {"available beats off", [&] { d.routes = {TransportKind::usb}; }, TransportKind::usb, "Available"},
      {"current beats available", [&] { d.session = app::SessionInfo{"x", "X", {}, TransportKind::usb}; },
       TransportKind::usb, "In use"},
  };
  for (const Case& k : cases) {
    k.setUp();
    EXPECT_EQ(app::routeSub(*c, d, k.route), k.text) << k.what;
  }
  // In Vietnamese.
  app::S::english = false;
  // The state left by the last case still applies, so this is the Vietnamese form of "In use".
  EXPECT_EQ(app::routeSub(*c, d, TransportKind::usb), "Đang dùng");
  // The language flag is global, so it is put back before the test ends.
  app::S::english = true;
}

// ---- a device that goes away ----

TEST_F(DevicePageTest, APageWhoseDeviceGoesAwayShowsTheListAndActsOnNothing) {
  session("tab-a", "Alpha");
  ConnectionWindow* w = openOn("tab-a");
  ASSERT_TRUE(w);
  // The page may be deleted once its device is gone, and the guarded pointer tells whether it
  // still exists.
  QPointer<DevicePage> old = page();
  ASSERT_TRUE(old);
  // Fetched while the page is still shown. The tile belongs to the page, so this plain pointer may
  // be used only as long as old is not null.
  auto* screen = old->tile(StreamFunction::screen);
  ctx().sessions->unregister("tab-a");
  changed();
  EXPECT_EQ(w->shownPage().kind, ConnPageKind::list);
  EXPECT_FALSE(w->devicePage());
  // A click that still reaches the old page asks nothing of the controller.
  const qsizetype lines = nativeLines.size();
  // Emits the signal directly, since a mouse click could not reach a page that is no longer shown.
  if (old) Q_EMIT screen->clicked();
  settle();
  EXPECT_EQ(nativeLines.size(), lines);
}

// ---- odd names ----

TEST_F(DevicePageTest, OddDeviceNamesStayPlainCutAndInside) {
  // U+202E turns the direction of the text after it, so a name like the third one could read
  // differently from what it is. The labels must not contain it.
  const QString rlo = QString(QChar(0x202E));
  // The positions matter: the checks below use index 0 for the empty name and index 3 for the one
  // that looks like markup.
  const QStringList names = {QString(), QString(10'000, QLatin1Char('W')), rlo + QStringLiteral("evil.exe"),
                             QStringLiteral("<b>Bold</b>")};
  // The screen's holder has a very long name too, because that name goes into the screen tile's
  // tooltip on each page opened below.
  session("holder", QString(10'000, QLatin1Char('M')));
  ASSERT_TRUE(ctx().sessions->acquire(StreamFunction::screen, "holder"));
  for (int i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(i);
    const QString id = QStringLiteral("dev-%1").arg(i);
    session(id, names[i]);
    ConnectionWindow* w = openOn(id);
    ASSERT_TRUE(w && page());
    // The card in host coordinates. The labels are mapped into the same system, so containment can
    // be compared directly.
    const QRect card(w->card()->mapTo(host.get(), QPoint(0, 0)), w->card()->size());
    for (QLabel* l : w->card()->findChildren<QLabel*>()) {
      if (!l->isVisibleTo(w)) continue;
      // Qt labels guess the format by default and would render tags in a name. Plain text shows
      // them as typed.
      EXPECT_EQ(l->textFormat(), Qt::PlainText);
      EXPECT_FALSE(l->text().contains(rlo));
      const QRect r(l->mapTo(host.get(), QPoint(0, 0)), l->size());
      EXPECT_TRUE(card.contains(r)) << l->text().left(40).toStdString();
      // Only labels on a single line are measured. Wrapped text is expected to be longer than the
      // label is wide. The extra pixel allows for rounding in the font metrics.
      if (!l->wordWrap()) {
        EXPECT_LE(l->fontMetrics().horizontalAdvance(l->text()), l->width() + 1) << l->text().left(40).toStdString();
      }
    }
    auto* name = page()->findChild<app::ElidedLabel*>("conn-name");
    ASSERT_TRUE(name);
    EXPECT_LE(name->fullText().size(), app::ConnModel::kMaxNameChars);
    if (i == 0) {
      EXPECT_FALSE(name->fullText().isEmpty()) << "the id stands in";
    }
    if (i == 3) {
      // The tags survive unchanged, so the name is neither rendered nor stripped.
      EXPECT_EQ(name->fullText(), "<b>Bold</b>");
    }
    // The holder's long name in the tooltip is cut too.
    EXPECT_LE(page()->tile(StreamFunction::screen)->tip().size(), app::ConnModel::kMaxNameChars + 40);
    app::ui::QelModalRoute::of(w)->pop();
    settle();
    ctx().sessions->unregister(id);
  }
}

}  // namespace

namespace {

using engine::EncodableList;
using engine::EncodableMap;
using engine::EncodableValue;
using engine::MethodReply;

EncodableValue str(const char* s) { return EncodableValue(std::string(s)); }

// The PC's media parts played by scripted plugins that start whatever they are asked to, and a
// desktop that lists a primary display and the virtual monitor.
class DevicePageE2E : public DevicePageTest {
 protected:
  void SetUp() override {
    DevicePageTest::SetUp();
    // The scripted answer for one method on this channel. A test can replace it later, as
    // AStartThePcRefusesShowsItsReason does for the speaker. The texture id is an arbitrary value.
    camera.reply("startReceiver", MethodReply::Success(EncodableMap{{str("textureId"), EncodableValue(int64_t(7))}}));
    speaker.reply("startCast", MethodReply::Success(EncodableMap{{str("ok"), EncodableValue(true)},
                                                                 {str("status"), str("loopback: Speakers")}}));
    mic.reply("startReceiver", MethodReply::Success(EncodableMap{{str("ok"), EncodableValue(true)},
                                                                 {str("status"), str("QEL Mic")}}));
    screen.reply("startCast", MethodReply::Success(EncodableMap{{str("casting"), EncodableValue(true)}}));
    // Describes an encoder that offers H.264 only, with no 10-bit, so the other codecs are not on
    // offer for a screen stream.
    screen.reply("getEncoderCaps", MethodReply::Success(EncodableMap{{str("backend"), str("nvenc")},
                                                                     {str("h264"), EncodableValue(true)},
                                                                     {str("h265"), EncodableValue(false)},
                                                                     {str("av1"), EncodableValue(false)},
                                                                     {str("bit10"), EncodableValue(false)}}));
    // The display list is built when it is asked for, and other methods on this channel pass
    // through untouched.
    desktop.onCall = [this](const engine::MethodCall& call) {
      if (call.method != "listDisplays") return;
      EncodableList out;
      // The first pass gives the primary display at x 0, the second the virtual one at x 1920.
      // Both are 1920 wide, so they lie side by side without overlap.
      for (const bool virt : {false, true}) {
        out.push_back(EncodableMap{{str("gdiName"), str(virt ? "\\\\.\\DISPLAY2" : "\\\\.\\DISPLAY1")},
                                   {str("monitorName"), str("Monitor")},
                                   {str("isVirtual"), EncodableValue(virt)},
                                   {str("isPrimary"), EncodableValue(!virt)},
                                   {str("cloned"), EncodableValue(false)},
                                   {str("posX"), EncodableValue(int32_t(virt ? 1920 : 0))},
                                   {str("posY"), EncodableValue(int32_t(0))},
                                   {str("width"), EncodableValue(int32_t(1920))},
                                   {str("height"), EncodableValue(int32_t(1080))},
                                   {str("refreshHz"), EncodableValue(int32_t(60))},
                                   {str("bpp"), EncodableValue(int32_t(32))},
                                   {str("orientation"), EncodableValue(int32_t(0))}});
      }
      desktop.reply("listDisplays", MethodReply::Success(EncodableValue(out)));
    };
  }
  void TearDown() override {
    // The callback captures this fixture, so it is dropped before the base class takes the rest
    // down.
    desktop.onCall = nullptr;
    DevicePageTest::TearDown();
  }

  // Runs the loop, answering the devices' pings, until cond holds.
  bool until(const std::function<bool()>& cond, std::initializer_list<e2e::DeviceEmulator*> devs) {
    // Bounded by 200 rounds, not by time. Unlike runUntil, each round also syncs the listed
    // emulators, so a test must list each device whose connection has to stay alive during the
    // wait.
    for (int i = 0; i < 200; ++i) {
      if (cond()) return true;
      for (auto* d : devs)
        if (!sync(*d)) return cond();
      settle();
    }
    return cond();
  }
  // The device answers the start: the screen reports frames drawn, the camera its controls, the
  // microphone its processing and the speaker its volume.
  void shown(e2e::DeviceEmulator& dev, StreamFunction f) {
    // A started stream stays pending until the device confirms it, and each kind has its own
    // confirming line. Without it the tile would remain dimmed and ignore the next tap.
    if (f == StreamFunction::mic) dev.sendCommand("MIC_DSP_STATE:ns=0,aec=0");
    if (f == StreamFunction::audio) dev.sendCommand("AUDIO_VOLUME:pct=50");
    if (f == StreamFunction::screen) dev.sendCommand("SCREEN_STATS:recv=30,rend=30");
    if (f == StreamFunction::camera)
      dev.sendCommand(device_emulator::DeviceMessagesPeer::capsLine(1, 4, false, false, true).toStdString());
    ASSERT_TRUE(until([&] { return !c->pendingOf(f); }, {&dev})) << "still pending";
  }
  static bool got(const e2e::DeviceEmulator& dev, size_t from, const std::string& prefix) {
    // Looks only at commands from index from on, so a matching command of an earlier step does not
    // count. Take the mark before the action that should cause the command.
    for (const auto& s : sealedSince(dev, from))
      if (s.rfind(prefix, 0) == 0) return true;
    return false;
  }

  // One plugin for each channel the controller's clients speak on. They refer to messenger from
  // the base class, which is destroyed after these members.
  routes_test::ScriptedPlugin camera{&messenger, app::CameraReceiverClient::kChannel};
  routes_test::ScriptedPlugin speaker{&messenger, app::AudioCasterClient::kChannel};
  routes_test::ScriptedPlugin mic{&messenger, app::MicReceiverClient::kChannel};
  routes_test::ScriptedPlugin screen{&messenger, app::StreamEngine::kChannel};
  routes_test::ScriptedPlugin desktop{&messenger, app::DisplayControlClient::kChannel};
};

// Takes each stream through its whole round with two real connections: on at A, moved to B, off at
// B. Every step is checked on both sides, in the commands the devices receive and in the tile on
// the page.
TEST_F(DevicePageE2E, TilesStartMoveAndStopEveryStream) {
  e2e::DeviceEmulator a(e2e::remembered(emu::SigningKey::generate(), "Emu A"));
  e2e::DeviceEmulator b(e2e::remembered(emu::SigningKey::generate(), "Emu B"));
  connectRemembered(a);
  connectRemembered(b);
  const QString idA = e2e::qs(a.id()), idB = e2e::qs(b.id());
  ConnectionWindow* w = openOn(idA);
  ASSERT_TRUE(w && page());
  struct Case {
    StreamFunction f;
    std::string name;  // as in START_<name>_STREAM
    QString label;
  };
  const std::vector<Case> cases = {{StreamFunction::screen, "SCREEN", "Screen"},
                                   {StreamFunction::camera, "CAMERA", "Camera"},
                                   {StreamFunction::mic, "MIC", "Mic"},
                                   {StreamFunction::audio, "AUDIO", "Speaker"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string start = "START_" + k.name + "_STREAM", stop = "STOP_" + k.name + "_STREAM";
    // On A's page: turn on.
    w->back();
    // Going back first and then pushing keeps the stack at the list plus one page, however many
    // cases run.
    w->push({ConnPageKind::device, idA});
    settle();
    // Both marks are taken before the first tap. The one for B stays in use through the move, so
    // B's start command is looked for from here.
    size_t fromA = a.sealedCommands().size(), fromB = b.sealedCommands().size();
    click(page()->tile(k.f));
    ASSERT_TRUE(until([&] { return got(a, fromA, start); }, {&a, &b}));
    shown(a, k.f);
    EXPECT_TRUE(page()->tile(k.f)->here());
    EXPECT_EQ(page()->funcNote(), "");
    EXPECT_TRUE(page()->avatar()->streaming());

    // On B's page: it offers the move, and moves it.
    w->back();
    w->push({ConnPageKind::device, idB});
    settle();
    EXPECT_EQ(testing_support::withoutIsolates(page()->tile(k.f)->tip()), "Move " + k.label + " from Emu A to this device");
    // Retaken, so that only the stop caused by the move counts for A.
    fromA = a.sealedCommands().size();
    click(page()->tile(k.f));
    // A move is two commands: the old holder is told to stop and the new one to start. Both
    // devices are served meanwhile, since either may be the one still to answer.
    ASSERT_TRUE(until([&] { return got(a, fromA, stop) && got(b, fromB, start); }, {&a, &b}));
    shown(b, k.f);
    EXPECT_EQ(app::holderOf(*c, k.f), idB);
    EXPECT_TRUE(page()->tile(k.f)->here());
    EXPECT_EQ(page()->tile(k.f)->tip(), "Turn off " + k.label);

    // And turns off.
    fromB = b.sealedCommands().size();
    click(page()->tile(k.f));
    // The stop command, the release of the holder and the end of the pending state need not come
    // together, so all three are awaited before the tile is read.
    ASSERT_TRUE(until([&] { return got(b, fromB, stop) && !app::holderOf(*c, k.f) && !c->pendingOf(k.f); }, {&a, &b}));
    EXPECT_FALSE(page()->tile(k.f)->here());
    EXPECT_EQ(page()->tile(k.f)->tip(), "Turn on " + k.label);
  }
}

// The fault is on the PC's side: the speaker plugin answers, but with ok set to false. The page
// must explain it, the tile must stay off, and the device must be told that its stream was
// rejected.
TEST_F(DevicePageE2E, AStartThePcRefusesShowsItsReason) {
  e2e::DeviceEmulator a(e2e::remembered(emu::SigningKey::generate(), "Emu A"));
  connectRemembered(a);
  speaker.reply("startCast", MethodReply::Success(EncodableMap{{str("ok"), EncodableValue(false)},
                                                               {str("status"), str("no output device")}}));
  ConnectionWindow* w = openOn(e2e::qs(a.id()));
  ASSERT_TRUE(w && page());
  const size_t from = a.sealedCommands().size();
  click(page()->tile(StreamFunction::audio));
  // Waits for both results, the note on the page and the message to the device, as they may come
  // in either order.
  ASSERT_TRUE(until([&] { return !page()->funcNote().isEmpty() && got(a, from, "STREAM_REJECT:"); }, {&a}));
  EXPECT_TRUE(page()->funcNote().startsWith("Could not turn on Speaker")) << page()->funcNote().toStdString();
  EXPECT_FALSE(page()->tile(StreamFunction::audio)->here()) << "not shown as on";
  EXPECT_TRUE(got(a, from, "STREAM_REJECT:audio:"));
}

// The device reports its allowed routes over the real connection, and each tick then sends a new
// list back. The message carries the whole set, not just the change, so the last one received is
// what the device should follow.
TEST_F(DevicePageE2E, RouteTicksSendTheAllowedRoutes) {
  e2e::DeviceEmulator a(e2e::remembered(emu::SigningKey::generate(), "Emu A"));
  connectRemembered(a);
  const QString id = e2e::qs(a.id());
  a.sendCommand("ROUTES_ALLOW:wifiLan");
  ASSERT_TRUE(sync(a));
  ConnectionWindow* w = openOn(id);
  ASSERT_TRUE(w && page());
  auto* lan = page()->routeRow(TransportKind::wifiLan, false);
  ASSERT_TRUE(lan && lan->isVisibleTo(w));
  EXPECT_EQ(page()->routeSide(), "One route only");
  // The only allowed route stays.
  size_t from = a.sealedCommands().size();
  click(lan);
  // A full exchange with the device gives a command time to arrive before its absence is checked.
  ASSERT_TRUE(sync(a));
  EXPECT_FALSE(got(a, from, "ROUTES_ALLOW:"));

  click(page()->routeRow(TransportKind::usb, false));
  ASSERT_TRUE(until([&] { return got(a, from, "ROUTES_ALLOW:"); }, {&a}));
  // The order is fixed and does not follow the taps: USB was ticked last and still comes first.
  EXPECT_EQ(sealedSince(a, from).back(), "ROUTES_ALLOW:usb,wifiLan");
  EXPECT_TRUE(page()->routeRow(TransportKind::usb, false)->isChecked());
  EXPECT_EQ(page()->routeSide(), "Automatic · using Wi-Fi");

  from = a.sealedCommands().size();
  // Looked up at the moment of the click, because the button disappears as soon as all three
  // routes are allowed.
  click(find("conn-route-auto-" + id));
  ASSERT_TRUE(until([&] { return got(a, from, "ROUTES_ALLOW:"); }, {&a}));
  EXPECT_EQ(sealedSince(a, from).back(), "ROUTES_ALLOW:usb,wifiDirect,wifiLan");
  EXPECT_FALSE(find("conn-route-auto-" + id)) << "all three allowed";

  // Unticking one of several sends the rest.
  from = a.sealedCommands().size();
  click(page()->routeRow(TransportKind::wifiDirect, false));
  ASSERT_TRUE(until([&] { return got(a, from, "ROUTES_ALLOW:"); }, {&a}));
  // The set goes from usb,wifiDirect,wifiLan to usb,wifiLan. More than one route was allowed, so
  // this row could be unticked.
  EXPECT_EQ(sealedSince(a, from).back(), "ROUTES_ALLOW:usb,wifiLan");
}

// Follows one tablet through a lost link, the end of the wait, a reconnect, a disconnect and
// finally forgetting. The page stays on the device through all of it until the pairing itself is
// gone.
TEST_F(DevicePageE2E, DisconnectStopWaitingThenHoldToForgetMeansPairingAgain) {
  // The key is kept for the whole test, since every later emulator must be the same device to the
  // controller.
  const emu::SigningKey key = emu::SigningKey::generate();
  auto a = std::make_unique<e2e::DeviceEmulator>(e2e::remembered(key, "Emu A"));
  connectRemembered(*a);
  const QString id = e2e::qs(a->id());
  ConnectionWindow* w = openOn(id);
  ASSERT_TRUE(w && page());
  // Connected: no forgetting.
  hold(foot()->forget(), 1100);
  EXPECT_TRUE(paired(id));

  // The link drops: the page waits for the device, and Stop waiting ends the session.
  a->disconnect();
  // runUntil is used here because the emulator has dropped its link and can no longer be synced.
  ASSERT_TRUE(runUntil([&] { return c->reconnectDeadline(id).has_value(); }));
  settle();
  EXPECT_EQ(w->shownPage(), (ConnPage{ConnPageKind::device, id}));
  ASSERT_TRUE(find("conn-stopwait-" + id));
  EXPECT_FALSE(find("conn-func-screen-" + id));
  EXPECT_FALSE(foot()->forget()->active());
  EXPECT_EQ(foot()->forgetNote(), "Disconnect before forgetting.");
  click(find("conn-stopwait-" + id));
  // Ending the wait has to clear both the session and the deadline. With either one left, the page
  // would not offer Connect.
  ASSERT_TRUE(runUntil([&] { return !c->isConnected(id) && !c->reconnectDeadline(id); }));
  settle();
  EXPECT_EQ(w->shownPage(), (ConnPage{ConnPageKind::device, id}));
  EXPECT_TRUE(find("conn-connect-" + id));

  // Back again, Disconnect says goodbye; the page stays on the device without its session.
  a = std::make_unique<e2e::DeviceEmulator>(e2e::remembered(key, "Emu A"));
  ASSERT_TRUE(a->connectTo(port()));
  // The emulator having received its first state command shows that the connection works in both
  // directions, not only that the controller lists it.
  ASSERT_TRUE(runUntil([&] { return a->hasSealedCommand("VTOUCH:state=") && c->isConnected(id); }));
  settle();
  const size_t from = a->sealedCommands().size();
  click(find("conn-disconnect-" + id));
  // The clock is moved on in every round, so that steps of the disconnect that depend on time can
  // run as well.
  ASSERT_TRUE(runUntil([&] {
    advance(100);
    return got(*a, from, "BYE:user") && !ctx().sessions->isRegistered(id);
  }));
  settle();
  EXPECT_EQ(w->shownPage(), (ConnPage{ConnPageKind::device, id}));
  // A deadline may be left after the disconnect. It is ended if present, because forgetting is
  // offered only when the device is neither connected nor awaited.
  if (c->reconnectDeadline(id)) click(find("conn-stopwait-" + id));
  ASSERT_TRUE(runUntil([&] { return !c->reconnectDeadline(id); }));
  settle();
  ASSERT_TRUE(find("conn-connect-" + id));
  ASSERT_TRUE(foot()->forget()->active());

  hold(foot()->forget(), 1100);
  ASSERT_TRUE(runUntil([&] { return !paired(id); }));
  settle();
  EXPECT_EQ(w->shownPage().kind, ConnPageKind::list);
  EXPECT_EQ(w->stack().size(), 1);

  // The earlier emulator goes before another one with the same key connects, so the controller
  // does not meet two copies of one device.
  a.reset();
  e2e::DeviceOptions again = e2e::remembered(key, "Emu A");
  auto b = std::make_unique<e2e::DeviceEmulator>(again);
  ASSERT_TRUE(b->connectTo(port()));
  // The same tablet comes back as before (it connected so a moment ago): now it is not let in
  // without pairing.
  ASSERT_TRUE(runUntil([&] { return b->pairRequested() || b->authFail() || b->closed(); }));
  EXPECT_FALSE(b->authenticated());
  EXPECT_FALSE(c->isConnected(id));
}


}  // namespace

namespace {

// The page in both themes and both languages: connected with its routes, the older app's radio
// rows, waiting for a lost device, and a paired device out of reach. With QEL_SCREENSHOT_DIR set
// each view is written there as a PNG; every text stays inside the card, none cut unawares.
class DevicePageScreens : public DevicePageTest, public ::testing::WithParamInterface<std::tuple<bool, bool>> {
 protected:
  // The base SetUp comes first, so the theme and language of this parameter set replace its
  // defaults. The bundled fonts keep text widths from depending on what the machine has installed.
  void SetUp() override {
    DevicePageTest::SetUp();
    testing_support::useBundledFonts();
    app::QelColors::use(light());
    app::S::english = std::get<1>(GetParam());
  }
  void TearDown() override {
    // The palette is global, so it goes back to the dark one for the tests that follow.
    app::QelColors::use(false);
    DevicePageTest::TearDown();
  }
  bool light() const { return std::get<0>(GetParam()); }

  // The whole page shows in the card's view at once: no line of it lies below, waiting for a
  // scroll or cut.
  void expectPageInView(const char* name) {
    // Maps each visible label and button into the scroll view's viewport and requires it to lie
    // inside. Plain containers are passed over, as only text and controls would be missed by a
    // user.
    ConnectionWindow* w = window();
    DevicePage* p = page();
    auto* view = w ? w->card()->findChild<app::ui::QelScrollView*>() : nullptr;
    ASSERT_TRUE(p && view);
    QWidget* port = view->viewport();
    for (QWidget* x : p->findChildren<QWidget*>()) {
      if (!x->isVisibleTo(w) || x->size().isEmpty()) continue;
      if (!qobject_cast<QLabel*>(x) && !qobject_cast<app::ui::QelButton*>(x) && !qobject_cast<QAbstractButton*>(x)) continue;
      const QRect r(x->mapTo(port, QPoint(0, 0)), x->size());
      const QLabel* l = qobject_cast<QLabel*>(x);
      EXPECT_TRUE(port->rect().contains(r))
          << name << ": " << (l ? l->text().left(60).toStdString() : x->objectName().toStdString()) << " at y " << r.y()
          << "-" << r.bottom() << ", the view ends at " << port->height();
    }
    // A maximum of 0 means that there is nothing to scroll to, which also catches extra height
    // that holds no label or button.
    EXPECT_EQ(view->verticalScrollBar()->maximum(), 0) << name << ": the page is taller than its card";
  }

  // Takes the picture first and checks afterwards, so the image is available for a view that
  // fails. Only the left and right edges are compared with the card here; expectPageInView covers
  // the height.
  void shot(const char* name) {
    ConnectionWindow* w = window();
    ASSERT_TRUE(w);
    const std::string full = std::string(name) + (app::S::english ? "_en" : "_vi");
    testing_support::shoot(host.get(), QStringLiteral("device_page"), full.c_str(), light());
    const QRect card(w->card()->mapTo(host.get(), QPoint(0, 0)), w->card()->size());
    for (QLabel* l : w->card()->findChildren<QLabel*>()) {
      // Hidden and empty labels have no text that could be cut.
      if (!l->isVisibleTo(w) || l->text().isEmpty()) continue;
      const QRect r(l->mapTo(host.get(), QPoint(0, 0)), l->size());
      EXPECT_GE(r.left(), card.left()) << name << ": " << l->text().toStdString();
      EXPECT_LE(r.right(), card.right()) << name << ": " << l->text().toStdString();
      if (l->wordWrap()) {
        // Wrapped text gets the height it needs.
        EXPECT_GE(l->height(), l->heightForWidth(l->width()) - 1) << name << ": " << l->text().toStdString();
      } else if (!dynamic_cast<app::ElidedLabel*>(l)) {
        EXPECT_LE(l->fontMetrics().horizontalAdvance(l->text()), l->width() + 1) << name << ": " << l->text().toStdString();
      }
    }
    // Fixed texts are never cut: tiles, row titles, buttons.
    if (DevicePage* p = page()) {
      // The card fits the page: no blank below it (the page is as tall as its lines at its width).
      const int natural = p->hasHeightForWidth() ? p->heightForWidth(p->width()) : p->sizeHint().height();
      // Equality catches both directions: a smaller height would squeeze the lines, a larger one
      // would leave a blank area.
      EXPECT_EQ(p->height(), natural) << name;
      expectPageInView(name);
      for (StreamFunction f : {StreamFunction::screen, StreamFunction::camera, StreamFunction::mic, StreamFunction::audio}) {
        auto* t = p->tile(f);
        if (!t->isVisibleTo(w)) continue;
        // Measured in the tile's 12 px bold type, leaving 8 px of the width free. A tile 100 wide
        // may hold a text of at most 92.
        EXPECT_LE(QFontMetrics(app::QelType::body(12, 700).font()).horizontalAdvance(t->text()), t->width() - 8)
            << name << ": " << t->text().toStdString();
      }
      for (auto* row : p->findChildren<app::TickRow*>()) {
        if (!row->isVisibleTo(w)) continue;
        auto* title = row->findChild<app::ElidedLabel*>("tick-title");
        // The title sits in a label that can shorten itself, so a cut shows as a difference
        // between the shown and the full text.
        EXPECT_EQ(title->text(), title->fullText()) << name;
      }
    }
    for (auto* b : w->card()->findChildren<app::ui::QelButton*>()) {
      if (b->isVisibleTo(w)) {
        // The same idea for buttons: the label as drawn must equal the label as set.
        EXPECT_EQ(b->shownLabel(), b->label()) << name;
      }
    }
    if (DeviceFoot* f = foot(); f && f->forget()->isVisibleTo(w)) {
      EXPECT_EQ(f->forget()->shownLabel(), f->forget()->label());
    }
  }
};

// One window stays open while the state changes beneath it, so each picture also shows the page
// after a live update, not only after a fresh opening.
TEST_P(DevicePageScreens, EveryStateFitsItsBox) {
  remember("tab-a", "Galaxy Tab S9 của Minh");
  session("tab-a", "Galaxy Tab S9 của Minh");
  session("tab-b", "Pixel Tablet");
  ctx().routes->setAllowedFromDevice("tab-a", {TransportKind::usb, TransportKind::wifiLan});
  ASSERT_TRUE(ctx().sessions->acquire(StreamFunction::screen, "tab-a"));
  ASSERT_TRUE(ctx().sessions->acquire(StreamFunction::mic, "tab-b"));
  // With this the tiles differ as much as they can: screen held here, microphone held by the other
  // device, camera pending and speaker off.
  ctx().streams->setPending(StreamFunction::camera, true);
  settle();
  ConnectionWindow* w = openOn("tab-a");
  ASSERT_TRUE(w);
  shot("connected");
  // An assertion that fails inside shot() ends only that helper, so the test stops here itself.
  if (HasFatalFailure()) return;

  // Without a reported set of routes the same connected page falls back to the radio rows.
  ctx().routes->removeAllowed("tab-a");
  changed();
  shot("legacy");
  if (HasFatalFailure()) return;

  links().reconnectDeadlines["tab-a"] = clock.wallMs() + 9'000;
  changed();
  shot("waiting");
  if (HasFatalFailure()) return;
  // The changed() after the session ends covers this removal too. The device is still paired and
  // sent no beacon, so the last picture shows it out of reach.
  links().reconnectDeadlines.erase("tab-a");

  ctx().sessions->unregister("tab-a");
  changed();
  shot("idle");
}

// A paired device with a session is the page at its tallest: both forms of the routes, with
// names from outside (long, empty, right to left), fit the card whole, and the name stays in its
// line.
TEST_P(DevicePageScreens, AConnectedPageFitsItsCardWhateverTheName) {
  // Names written from right to left, one of them mixed with Latin letters and a digit, check that
  // direction does not push the name out of its line.
  const QString hebrew = QString::fromUtf8("\u05D8\u05D0\u05D1\u05DC\u05D8 \u05E9\u05DC \u05D3\u05E0\u05D4");
  const QString arabic = QString::fromUtf8("\u062C\u0647\u0627\u0632");
  const QStringList names = {QString(10'000, QLatin1Char('W')), QString(), hebrew, QStringLiteral("Galaxy ") + arabic + " 2"};
  for (int i = 0; i < names.size(); ++i) {
    for (const bool reported : {true, false}) {
      SCOPED_TRACE(testing::Message() << "name " << i << (reported ? ", ticks" : ", older app"));
      const QString id = QStringLiteral("tab-%1").arg(i);
      remember(id, names[i]);
      session(id, names[i]);
      // Only the first of the two passes reports routes, which gives the tick rows. The second
      // leaves them out and gets the radio rows.
      if (reported) ctx().routes->setAllowedFromDevice(id, {TransportKind::wifiLan});
      ConnectionWindow* w = openOn(id);
      ASSERT_TRUE(w && page());
      const std::string full = "name" + std::to_string(i) + (reported ? "_ticks" : "_legacy");
      shot(full.c_str());
      auto* name = page()->findChild<app::ElidedLabel*>("conn-name");
      ASSERT_TRUE(name);
      // The text as drawn, after any shortening, must fit the label, with one pixel for rounding.
      EXPECT_LE(name->fontMetrics().horizontalAdvance(name->text()), name->width() + 1);
      app::ui::QelModalRoute::of(w)->pop();
      settle();
      ctx().sessions->unregister(id);
      // The second pass uses the same id, and a set of routes left over would give it tick rows
      // again.
      ctx().routes->removeAllowed(id);
      changed();
    }
  }
}

// Two flags give four runs of every test in the suite. The first is the theme and the second the
// language, in the order GetParam() is read in the fixture, and the name built here shows both, as
// in dark_vi.
INSTANTIATE_TEST_SUITE_P(ThemesAndLanguages, DevicePageScreens,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "light" : "dark") +
                                  (std::get<1>(info.param) ? "_en" : "_vi");
                         });

}  // namespace
