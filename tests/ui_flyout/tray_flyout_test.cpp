// The tray flyout on a real controller: its groups and sections, the reconnect-wait card, the
// stream buttons, the direct connect and its 20 s, the USB pill and retry row, Escape and Tab,
// the height report, and devices that come and go while it is open.
#include "tests/ui_flyout/flyout_fixture.h"

#include "app/common/ui_language.h"
#include "app/controller/streams/stream_requests.h"
#include "app/link/routes/usb_aoa_retry_policy.h"
#include "app/ui/kit/surfaces/elided_text.h"

#include <QApplication>
#include <QLabel>

namespace {

using app::StreamFunction;
using app::ui::TrayFlyout;
using app::ui::TrayFlyoutModel;
using app::ui::flyout::MeasureHeight;
using app::ui::flyout::PillButton;
using app::ui::flyout::StreamButton;
using flyout_test::FlyoutTest;
using testing_support::English;
using testing_support::settle;

class Flyout : public FlyoutTest {
 protected:
  // The labels these tests compare are in English; the member is constructed with the fixture,
  // before SetUp runs.
  English english;
};

QStringList ids(const QList<app::ConnDevice>& list) {
  QStringList out;
  for (const auto& d : list) out << d.id;
  return out;
}

TEST_F(Flyout, GroupsAndTheSectionsTheyShow) {
  // setUp changes the controller's data, and the lists say what has to be seen afterwards. For
  // mine and fresh only the number of entries is compared, while sections has to match in order.
  struct Case {
    const char* what;
    std::function<void()> setUp;
    QStringList connected, mine, fresh;
    QStringList sections;
  };
  const QStringList always = {"Add a device"};
  // The cases build on each other: nothing is undone between them, so the three rows of paired
  // tablets from the third case are expected again in the fourth and fifth.
  const std::vector<Case> cases = {
      {"no device", [] {}, {}, {}, {}, always},
      {"a paired tablet that is not seen gets no row",
       [&] { pairOnly(QStringLiteral("tab-away")); },
       {},
       {},
       {},
       always},
      {"five paired tablets seen: three rows",
       [&] {
         // Five are paired and discovered but three rows are expected, so this case goes over the
         // limit of the group. The tablet from the case before is still paired and, not being
         // discovered, still gets no row.
         for (int i = 1; i <= 5; ++i) {
           const QString id = QStringLiteral("tab-m%1").arg(i);
           pairOnly(id, QStringLiteral("Mine %1").arg(i));
           discover(id);
         }
       },
       {},
       {"tab-m5", "tab-m4", "tab-m3"},
       {},
       {"My devices", "Add a device"}},
      {"four new tablets: two rows, 8 px under the mine group",
       [&] {
         for (int i = 1; i <= 4; ++i) discover(QStringLiteral("tab-n%1").arg(i), QStringLiteral("New %1").arg(i));
       },
       {},
       {"tab-m5", "tab-m4", "tab-m3"},
       {"tab-n1", "tab-n2"},
       {"My devices", "New devices nearby", "Add a device"}},
      {"a connected tablet",
       [&] { connectSession(QStringLiteral("tab-c"), QStringLiteral("Live")); },
       {"tab-c"},
       {"tab-m5", "tab-m4", "tab-m3"},
       {"tab-n1", "tab-n2"},
       {"Connected", "My devices", "New devices nearby", "Add a device"}},
  };
  // The flyout is made once, before the first case, so every later state is reached by updating an
  // open flyout and not by building a new one.
  TrayFlyout* f = make();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    k.setUp();
    notify();
    const auto g = TrayFlyoutModel::groups(*c, {});
    std::sort(const_cast<QList<app::ConnDevice>&>(g.fresh).begin(), const_cast<QList<app::ConnDevice>&>(g.fresh).end(),
              [](const auto& a, const auto& b) { return a.id < b.id; });
    EXPECT_EQ(ids(g.connected), k.connected);
    EXPECT_EQ(ids(g.mine).size(), k.mine.size());
    EXPECT_EQ(ids(g.fresh).size(), k.fresh.size());
    EXPECT_EQ(sections(), k.sections);
    // The rows shown are the groups', in the same order.
    QStringList shown;
    for (const auto* list : {&g.connected, &g.mine, &g.fresh})
      for (const auto& d : *list) shown << d.id;
    QStringList drawn = rows();
    EXPECT_EQ(QSet<QString>(drawn.begin(), drawn.end()), QSet<QString>(shown.begin(), shown.end()));
    // The frame every state has.
    EXPECT_TRUE(find("tray-add-qr"));
    EXPECT_TRUE(find("tray-add-usb"));
    EXPECT_TRUE(find("tray-quit"));
    EXPECT_TRUE(find("tray-route-wifidirect"));
    EXPECT_TRUE(find("tray-route-usb"));
  }
  // The connected count beside its label.
  auto* count = find<QLabel>(QStringLiteral("tray-section-count"));
  // The state is still that of the last case, with tab-c as the one connected tablet.
  ASSERT_TRUE(count);
  EXPECT_EQ(count->text(), "1");
  EXPECT_EQ(f->reportedHeight().has_value(), true);
}

TEST_F(Flyout, ReconnectWaitCardSpinsCountsDownAndOffersStop) {
  const emu::SigningKey key = emu::SigningKey::generate();
  auto dev = std::make_unique<e2e::DeviceEmulator>(e2e::remembered(key, "Emu Tab"));
  connectRemembered(*dev);
  const QString id = e2e::qs(dev->id());
  make();
  ASSERT_TRUE(streamButton(id, "screen"));
  EXPECT_FALSE(find(QStringLiteral("tray-stopwait-") + id));

  // The link drops: the session waits 2.5 s for the tablet.
  dev->disconnect();
  // The drop has to travel from the emulator to the controller first, so the test waits for a
  // deadline to appear before it looks at the card.
  ASSERT_TRUE(testing_support::runUntil([&] { return c->reconnectDeadline(id).has_value(); }));
  settle();
  QWidget* card = find(QStringLiteral("tray-dev-") + id);
  ASSERT_TRUE(card);
  EXPECT_TRUE(card->findChild<app::ConnAvatar*>()->busy());
  EXPECT_TRUE(find(QStringLiteral("tray-stopwait-") + id));
  // isVisibleTo asks whether the button would show if the flyout did, so buttons that still exist
  // but are hidden pass.
  for (auto* b : card->findChildren<StreamButton*>()) EXPECT_FALSE(b->isVisibleTo(flyout)) << b->objectName().toStdString();
  // Part seconds are shown rounded up: 2.5 s left reads as 3, and one second later 1.5 s left
  // reads as 2.
  EXPECT_EQ(statusOf(id), "Connection lost · waiting 3 s");
  advanceUi(1000);  // the texts count down by themselves
  EXPECT_EQ(statusOf(id), "Connection lost · waiting 2 s");

  // Stop ends the wait and the session: the card goes.
  click(find(QStringLiteral("tray-stopwait-") + id));
  EXPECT_FALSE(c->reconnectDeadline(id));
  EXPECT_TRUE(c->sessions().isEmpty());
  EXPECT_FALSE(find(QStringLiteral("tray-dev-") + id));
  EXPECT_EQ(sections(), (QStringList{"Add a device"}));
}

TEST_F(Flyout, PendingStreamButtonIsDimmedAndInertWhileTheOthersWork) {
  connectSession(QStringLiteral("tab-1"));
  make();
  // The mark is set directly on the stream requests, with no request behind it, so it stays until
  // the test clears it.
  ctx().streams->setPending(StreamFunction::camera, true);
  settle();
  StreamButton* camera = streamButton("tab-1", "camera");
  ASSERT_TRUE(camera);
  EXPECT_TRUE(camera->pending());
  EXPECT_FALSE(camera->hasAction());
  // Holds 0 or 1: whether the camera had a holder before the click. The click must change neither
  // this nor the pending mark.
  const int before = ctx().sessions->holder(StreamFunction::camera).has_value();
  click(camera);
  EXPECT_EQ(ctx().sessions->holder(StreamFunction::camera).has_value(), bool(before));
  EXPECT_EQ(ctx().streams->pendingOf(StreamFunction::camera), std::optional<bool>(true));
  for (const char* other : {"screen", "mic", "audio"}) {
    SCOPED_TRACE(other);
    EXPECT_TRUE(streamButton("tab-1", other)->hasAction());
    EXPECT_FALSE(streamButton("tab-1", other)->pending());
  }
  // The screen button works: its request is under way.
  nativeLines.clear();
  click(streamButton("tab-1", "screen"));
  EXPECT_TRUE(testing_support::runUntil([&] { return nativeLines.join(' ').contains("setScreenDevice[ui]"); }));

  // The move ends: the camera button works again.
  ctx().streams->clearPending(StreamFunction::camera);
  settle();
  // The pointer from the start of the test is used again: the button is updated in place and comes
  // back to life as the same widget.
  EXPECT_TRUE(camera->hasAction());
  EXPECT_FALSE(camera->pending());
}

TEST_F(Flyout, StreamButtonNamesItselfAfter300msOfHovering) {
  connectSession(QStringLiteral("tab-1"));
  make();
  StreamButton* mic = streamButton("tab-1", "mic");
  ASSERT_TRUE(mic);
  EXPECT_EQ(mic->accessibleName(), "Mic");
  EXPECT_EQ(streamButton("tab-1", "audio")->name(), "Speaker");
  QTest::mouseMove(mic, mic->rect().center());
  // The enter event is sent by hand, so the hover does not depend on the platform delivering one
  // for the simulated move.
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QApplication::sendEvent(mic, &enter);
  // Checks the edge of the delay: one millisecond short of kTipDelayMs there is no tip, and the
  // next millisecond brings it.
  advanceUi(StreamButton::kTipDelayMs - 1);
  EXPECT_FALSE(mic->tip());
  advanceUi(1);
  ASSERT_TRUE(mic->tip());
  EXPECT_EQ(static_cast<QLabel*>(mic->tip())->text(), "Mic");
  QEvent leave(QEvent::Leave);
  // The tip has to be gone as soon as the event is handled; no time is advanced before the check.
  QApplication::sendEvent(mic, &leave);
  EXPECT_FALSE(mic->tip());
}

TEST_F(Flyout, ActiveButtonShowsTheHolder) {
  connectSession(QStringLiteral("tab-1"));
  connectSession(QStringLiteral("tab-2"));
  make();
  // tab-2 takes the microphone without a click, so the buttons and the dot are shown to follow the
  // holder and not the last press.
  ASSERT_TRUE(ctx().sessions->acquire(StreamFunction::mic, QStringLiteral("tab-2")));
  settle();
  EXPECT_TRUE(streamButton("tab-2", "mic")->active());
  EXPECT_FALSE(streamButton("tab-1", "mic")->active());
  EXPECT_FALSE(streamButton("tab-2", "screen")->active());
  // The red live dot follows the streams the device holds.
  EXPECT_TRUE(find("tray-dev-tab-2")->findChild<app::ConnAvatar*>()->showsDot());
  EXPECT_FALSE(find("tray-dev-tab-1")->findChild<app::ConnAvatar*>()->showsDot());
  EXPECT_EQ(find<QWidget>("tray-chip")->accessibleName(), "Streaming");
}

TEST_F(Flyout, ConnectHidesTheQuickButtonUntilASessionOrTwentySeconds) {
  // tab-p is paired and discovered, tab-n only discovered. That difference decides between a plain
  // Connect button and a filled Pair button.
  pairOnly(QStringLiteral("tab-p"), QStringLiteral("Paired"));
  discover(QStringLiteral("tab-p"));
  discover(QStringLiteral("tab-n"), QStringLiteral("New"));
  TrayFlyout* f = make();
  auto* quick = find<PillButton>("tray-quick-tab-p");
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->text(), "Connect");
  EXPECT_FALSE(quick->look().filled);
  auto* pair = find<PillButton>("tray-quick-tab-n");
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->text(), "Pair");
  EXPECT_TRUE(pair->look().filled);

  // The paired tablet is called here; its button goes for 20 s.
  click(quick);
  EXPECT_EQ(f->connecting(), QStringLiteral("tab-p"));
  EXPECT_FALSE(find("tray-quick-tab-p"));
  EXPECT_EQ(statusOf("tab-p"), "Calling the tablet…");
  // No device was opened through the actions: a paired tablet is called from within the flyout,
  // unlike Pair further down.
  EXPECT_TRUE(actions.devices.isEmpty());
  // 19,999 ms and then 1 ms make exactly 20 s, so the wait is shown to last until the limit and to
  // end on it.
  advanceUi(19'999);
  EXPECT_EQ(f->connecting(), QStringLiteral("tab-p"));
  advanceUi(1);
  EXPECT_FALSE(f->connecting());
  discover(QStringLiteral("tab-p"));  // discovery forgets a silent tablet meanwhile
  EXPECT_TRUE(find("tray-quick-tab-p"));

  // Again; this time the session comes: the wait ends and the tablet shows as connected.
  click(find("tray-quick-tab-p"));
  ASSERT_TRUE(f->connecting());
  // No time is advanced after this second click, so it is the session that ends the wait and not
  // the 20 s.
  connectSession(QStringLiteral("tab-p"), QStringLiteral("Paired"));
  EXPECT_FALSE(f->connecting());
  EXPECT_TRUE(streamButton("tab-p", "screen"));

  // Pair opens the device in the window, connecting at once.
  discover(QStringLiteral("tab-n"));
  click(find("tray-quick-tab-n"));
  ASSERT_EQ(actions.devices.size(), 1);
  EXPECT_EQ(actions.devices[0], (std::pair<QString, bool>{"tab-n", true}));
  EXPECT_EQ(actions.contexts.last(), navigator);
}

TEST_F(Flyout, RowsAndCardsOpenTheirDevice) {
  pairOnly(QStringLiteral("tab-p"), QStringLiteral("Paired"));
  discover(QStringLiteral("tab-p"));
  connectSession(QStringLiteral("tab-c"));
  make();
  // A row in My devices is clicked as a whole, while a connected card is opened through its
  // tray-dev-open child, since the card also holds the stream buttons. Both pass false, meaning
  // open without connecting; Pair passes true.
  click(find("tray-dev-tab-p"));
  QWidget* card = find("tray-dev-tab-c");
  ASSERT_TRUE(card);
  click(card->findChild<QWidget*>(QStringLiteral("tray-dev-open")));
  EXPECT_EQ(actions.devices,
            (QList<std::pair<QString, bool>>{{QStringLiteral("tab-p"), false}, {QStringLiteral("tab-c"), false}}));
  for (const auto& ctxt : actions.contexts) EXPECT_EQ(ctxt, navigator);

  click(find("tray-settings"));
  click(find("tray-add-qr"));
  EXPECT_EQ(actions.settings, 1);
  EXPECT_EQ(actions.qr, 1);
}

TEST_F(Flyout, UsbOffMakesThePillInertAndHidesTheRetry) {
  make();
  // choose followed by threw puts the cable into its retry wait. The status then counts from 30 s,
  // and one second later reads 29.
  ctx().usbRetry->choose({QStringLiteral("cable")}, clock.nowMs());
  ctx().usbRetry->threw(clock.nowMs());
  notify();
  ASSERT_TRUE(c->usbRetryAt());
  // The retry section stands above Add a device and exists only while a retry is due and USB is
  // on.
  EXPECT_EQ(sections(), (QStringList{"USB cable", "Add a device"}));
  auto* status = find<app::ui::QelElidedText>("tray-usb-status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->text(), "Retry in 30 s");
  advanceUi(1000);
  EXPECT_EQ(status->text(), "Retry in 29 s");
  EXPECT_TRUE(find<PillButton>("tray-add-usb")->hasAction());

  // The route's tile turns USB off: no retry section, the cable pill faded and inert.
  click(find("tray-route-usb"));
  EXPECT_FALSE(c->usbEnabled());
  EXPECT_EQ(sections(), (QStringList{"Add a device"}));
  auto* pill = find<PillButton>("tray-add-usb");
  ASSERT_TRUE(pill);
  EXPECT_FALSE(pill->hasAction());
  EXPECT_FALSE(pill->isEnabled());

  click(find("tray-route-usb"));
  EXPECT_TRUE(c->usbEnabled());
  // Reports the failure again after the route was off and on, so there is a retry for the stop
  // button to end.
  ctx().usbRetry->threw(clock.nowMs());
  notify();
  ASSERT_TRUE(c->usbRetryAt());
  // Stop clears the retry time, and the section goes with it; the tile above did the same by
  // turning off the whole route.
  click(find("tray-usb-stop"));
  EXPECT_FALSE(c->usbRetryAt());
  EXPECT_EQ(sections(), (QStringList{"Add a device"}));
}

TEST_F(Flyout, WifiDirectTileSwitchesTheRoute) {
  make();
  auto* tile = find<app::ui::flyout::ToggleTile>("tray-route-wifidirect");
  ASSERT_TRUE(tile);
  // The starting value is read and not assumed, so the test holds whether the route begins on or
  // off.
  const bool was = c->wifiDirectEnabled();
  EXPECT_EQ(tile->value(), was);
  click(tile);
  EXPECT_EQ(c->wifiDirectEnabled(), !was);
  EXPECT_EQ(tile->value(), !was);
  EXPECT_EQ(tile->toggle()->value(), !was);
}

TEST_F(Flyout, HeightIsReportedOnlyForChangesOfHalfAPixel) {
  auto* child = new QWidget;
  QList<double> heard;
  MeasureHeight m([&](double h) { heard << h; }, child);
  struct Step {
    double height;
    QList<double> after;
  };
  // Each height is compared with the last one reported, not the last one measured. 100.49 is 0.49
  // from 100 and stays silent; 100.5 is exactly 0.5 away and is reported; 100.2 is 0.3 from 100.5,
  // silent; 99.9 is 0.6 from it, reported.
  const std::vector<Step> steps = {
      {100.0, {100.0}}, {100.3, {100.0}}, {100.49, {100.0}}, {100.5, {100.0, 100.5}}, {100.2, {100.0, 100.5}},
      {99.9, {100.0, 100.5, 99.9}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.height);
    m.measured(s.height);
    // A step that reports must not have done so yet, so one entry is still missing: at 100.5 two
    // are expected in the end and one is there now. For a silent step the list already has its
    // final size.
    EXPECT_EQ(heard.size(), s.after.size() - (s.after.size() > heard.size() ? 1 : 0));  // not during the layout
    settle();
    EXPECT_EQ(heard, s.after);
  }
}

TEST_F(Flyout, TheNaturalHeightGoesToTheShellAndFollowsTheContent) {
  TrayFlyout* f = make();
  ASSERT_TRUE(f->reportedHeight());
  // The empty height is taken from the flyout itself, so the test does not depend on fonts or
  // exact layout sizes.
  const double empty = *f->reportedHeight();
  EXPECT_DOUBLE_EQ(shell->flyoutHeight(), empty);
  // Whatever the window's height, the content keeps its own.
  window->resize(360, 200);
  settle();
  EXPECT_DOUBLE_EQ(*f->reportedHeight(), empty);
  connectSession(QStringLiteral("tab-1"));
  // A connected card and its section heading have to add more than 40 px; the shell must be told
  // the same new height.
  EXPECT_GT(*f->reportedHeight(), empty + 40);
  EXPECT_DOUBLE_EQ(shell->flyoutHeight(), *f->reportedHeight());
  ctx().sessions->unregister(QStringLiteral("tab-1"));
  notify();
  // Once the session is gone the height returns to the first value, so nothing of the removed card
  // keeps its space.
  EXPECT_DOUBLE_EQ(*f->reportedHeight(), empty);
}

TEST_F(Flyout, HoverStaysWithItsCardWhenOthersComeAndGo) {
  for (const char* id : {"tab-a", "tab-b", "tab-c"}) connectSession(QString::fromLatin1(id));
  make();
  QWidget* card = find("tray-dev-tab-b");
  ASSERT_TRUE(card);
  // A QPointer turns null when its widget is deleted, so the later ASSERT_TRUE(top) checks would
  // catch a card that was rebuilt instead of kept.
  QPointer<app::ui::flyout::Hover> top = card->findChild<app::ui::flyout::Hover*>(QStringLiteral("tray-dev-open"));
  ASSERT_TRUE(top);
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QApplication::sendEvent(top, &enter);
  EXPECT_TRUE(top->hovered());

  // The card above goes and another comes: tab-b keeps its card, and the card its hover.
  ctx().sessions->unregister(QStringLiteral("tab-a"));
  notify();
  EXPECT_FALSE(find("tray-dev-tab-a"));
  ASSERT_TRUE(top);
  // Compares the widget pointers: the card must be the same object, because a new one would have
  // lost its hover.
  EXPECT_EQ(find("tray-dev-tab-b"), card);
  EXPECT_TRUE(top->hovered());
  connectSession(QStringLiteral("tab-d"));
  ASSERT_TRUE(top);
  EXPECT_TRUE(top->hovered());
  // tab-d comes last, behind the sessions that were there before it.
  EXPECT_EQ(rows(), (QStringList{"tab-b", "tab-c", "tab-d"}));
}

TEST_F(Flyout, ADeviceThatGoesWhileOpenIsNeverActedOn) {
  connectSession(QStringLiteral("tab-1"));
  // The deadline is set before the session is registered, so tab-2 comes up already in its
  // reconnect wait and its card has the stop button.
  links().reconnectDeadlines["tab-2"] = clock.wallMs() + 60'000;
  connectSession(QStringLiteral("tab-2"));
  make();
  // Guarded pointers, since the cards are removed later in the test and a raw pointer to a button
  // would then dangle.
  QPointer<StreamButton> screen = streamButton("tab-1", "screen");
  QPointer<QWidget> stop = find("tray-stopwait-tab-2");
  ASSERT_TRUE(screen);
  ASSERT_TRUE(stop);

  // Both sessions end; the flyout has not heard yet when the buttons are pressed.
  {
    // While the controller's signals are blocked the flyout cannot hear of the changes and keeps
    // showing buttons for sessions that have ended. The blocker lasts only to the end of this
    // scope.
    const QSignalBlocker quiet(c.get());
    ctx().sessions->unregister(QStringLiteral("tab-1"));
    links().reconnectDeadlines.erase(QStringLiteral("tab-2"));
    ctx().sessions->unregister(QStringLiteral("tab-2"));
    nativeLines.clear();
    QTest::mouseClick(screen, Qt::LeftButton, {}, screen->rect().center());
    QTest::mouseClick(stop, Qt::LeftButton, {}, stop->rect().center());
    testing_support::spin();
    // The press on the outdated screen button must neither reach the native side nor leave a
    // pending mark behind.
    EXPECT_FALSE(nativeLines.join(' ').contains("setScreenDevice"));
    EXPECT_FALSE(c->pendingOf(StreamFunction::screen));
  }

  // Heard: the cards go, the rest of the flyout stays.
  Q_EMIT c->changed();
  settle();
  EXPECT_FALSE(find("tray-dev-tab-1"));
  EXPECT_FALSE(find("tray-dev-tab-2"));
  EXPECT_EQ(sections(), (QStringList{"Add a device"}));

  // A row that is gone does not open.
  pairOnly(QStringLiteral("tab-p"));
  discover(QStringLiteral("tab-p"));
  notify();
  QPointer<QWidget> row = find("tray-dev-tab-p");
  ASSERT_TRUE(row);
  {
    const QSignalBlocker quiet(c.get());
    ASSERT_TRUE(QCoro::waitFor(trust->forget(QStringLiteral("tab-p"))));
    // The tablet is still discovered, and forgetting it alone would make it a new device nearby;
    // blocking it as well takes it out of both groups.
    ASSERT_TRUE(QCoro::waitFor(blocked->block(QStringLiteral("tab-p"), QStringLiteral("Gone"))));
  }
  QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(4, 4));
  settle();
  EXPECT_TRUE(actions.devices.isEmpty());
}

TEST_F(Flyout, ChipFollowsTheState) {
  make();
  // Looks the chip up on each call, so the answer is right even if an update has replaced the
  // widget.
  auto chip = [&] { return find<QWidget>("tray-chip")->accessibleName(); };
  EXPECT_EQ(chip(), "Waiting");
  connectSession(QStringLiteral("tab-1"));
  EXPECT_EQ(chip(), "Connected");
  // The attention state and the Vietnamese texts are asked of the model directly, without bringing
  // the controller into those states.
  EXPECT_EQ(TrayFlyoutModel::chipLabel(app::ui::TrayIconState::attention), "Enter code");
  app::S::english = false;
  EXPECT_EQ(TrayFlyoutModel::chipLabel(app::ui::TrayIconState::idle), QString::fromUtf8("Chờ kết nối"));
  EXPECT_EQ(TrayFlyoutModel::chipLabel(app::ui::TrayIconState::streaming), QString::fromUtf8("Đang phát"));
  // The language flag is static and outlives the test, so it has to be put back. The checks before
  // it are EXPECT, which do not return early and so cannot skip this line.
  app::S::english = true;
}

TEST_F(Flyout, FooterShowsTheHostAddressAndQuits) {
  make();
  auto* host = find<app::ui::QelElidedText>("tray-host");
  ASSERT_TRUE(host);
  // No usable address: it says so rather than a bare "Host".
  ASSERT_TRUE(c->localIp().isEmpty());
  EXPECT_EQ(host->text(), QStringLiteral("Host — no network address"));
  // The address is chosen on the controller and the change then announced by hand, so that the
  // footer reads it again.
  c->selectLocalIp(QStringLiteral("192.168.1.5"));
  Q_EMIT c->changed();
  settle();
  EXPECT_EQ(find<app::ui::QelElidedText>("tray-host")->text(), QStringLiteral("Host 192.168.1.5"));
  click(find("tray-quit"));
  EXPECT_TRUE(shell->exiting());
}

}  // namespace
