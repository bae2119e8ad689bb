/*
 * Drives a whole DashboardController over loopback sockets, scripted plugin channels and a manual
 * clock, and checks how it starts, reports trouble and stops. Timers on that clock move only when
 * a test advances it, while sockets, plugin answers and teardown finish on the event loop, so the
 * tests combine clock.advance with runUntil or spin. dispose() only begins the stops;
 * disposeFinished() tells when they are over. Things that must not happen are checked after a
 * spin, which gives them the chance to happen first.
 */
#include "app/controller/core/notice_queue.h"
#include "app/link/discovery/udp_discovery.h"
#include "app/link/routes/tcp_host_transport.h"
#include "app/link/routes/usb_aoa_host_transport.h"
#include "app/link/transport/composite_host_transport.h"
#include "app/services/desktop/devices/display_control_client.h"
#include "tests/controller/core_fixture.h"
#include "tests/support/peers/scripted_plugin.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>

using namespace app;
using testing_support::runUntil;
using testing_support::spin;

namespace {

class ControllerCoreTest : public core_test::CoreFixture {
 protected:
  // Waits until the connection attempt to the loopback port has ended; true when it connected.
  static bool connects(quint16 port) {
    QTcpSocket probe;
    probe.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
    runUntil([&] {
      // A refused attempt falls back to UnconnectedState, so waiting for ConnectedState alone
      // would run into the timeout.
      return probe.state() == QAbstractSocket::ConnectedState || probe.state() == QAbstractSocket::UnconnectedState;
    });
    // Read before abort(), which resets the state to unconnected.
    const bool connected = probe.state() == QAbstractSocket::ConnectedState;
    probe.abort();
    return connected;
  }
};

TEST_F(ControllerCoreTest, DisposeAfterInitLeavesNoTimerNoListenerAndSignalsNothing) {
  auto& c = makeController();
  auto& ctx = c.context();
  c.init();
  ASSERT_TRUE(runUntil([&] { return ctx.tcp->isListening() && ctx.discovery->isRunning(); }));
  // The number is kept because the same port is tried again after dispose, when the listener can
  // no longer be asked.
  const quint16 port = ctx.tcp->listeningPort();
  ASSERT_TRUE(connects(port));
  // Without a timer pending here, the zero expected after dispose would prove nothing.
  EXPECT_GT(clock.pendingTimers(), 0);

  // Attached after init so that start-up signals do not count, but before dispose, so the final
  // zero covers the teardown as well.
  QSignalSpy changed(&c, &DashboardController::changed);
  c.dispose();
  ASSERT_TRUE(runUntil([&] { return c.disposeFinished(); }));
  EXPECT_EQ(clock.pendingTimers(), 0);
  EXPECT_FALSE(ctx.tcp->isListening());
  EXPECT_FALSE(ctx.discovery->isRunning());
  EXPECT_EQ(ctx.discovery->boundPort(), 0);
  EXPECT_FALSE(connects(port));

  // Nothing signals, logs or shows a notice any more.
  const QStringList logsBefore = c.logs();
  ctx.notify();
  c.setDevMode(true);
  c.toggleLog();
  ctx.addLog("late line");
  ctx.showNotice("late notice", 4'000, true);
  // 60 s is well past the 4 s of the late notice, so a timer started by one of these calls would
  // have fired.
  clock.advance(60'000);
  spin();
  EXPECT_EQ(changed.count(), 0);
  EXPECT_EQ(c.logs(), logsBefore);
  EXPECT_EQ(c.notice(), std::nullopt);
}

TEST_F(ControllerCoreTest, AControllerDeletedWhileATransportStopsIsLeftAloneWhenTheStopAnswersLater) {
  // A device on the USB cable; the stop's goodbye to it is answered only after the program gave
  // up waiting and deleted the controller (it waits 3 s, the answer comes after 4).
  using routes_test::EncodableMap;
  using routes_test::EncodableValue;
  using routes_test::MethodReply;
  routes_test::ScriptedPlugin usb(&messenger, app::UsbAoaHostTransport::kChannel);
  // Both answers are in place before the controller exists: a connected cable and no running mux,
  // the state from which a muxStart is expected.
  usb.reply("status", MethodReply::Success(EncodableMap{{EncodableValue("state"), EncodableValue("connected")}}));
  usb.reply("muxPoll", MethodReply::Success(EncodableMap{{EncodableValue("running"), EncodableValue(false)}}));
  auto& c = makeController();
  c.init();
  ASSERT_TRUE(runUntil([&] {
    // Each try moves the clock 500 ms, since waiting on the loop alone would not let timers on the
    // manual clock fire.
    clock.advance(500);
    return usb.count("muxStart") > 0;
  }));
  usb.pushMux({"mux_up"}, {{0, "HELLO:usb-1:Cable tab\n"}});
  // The link must exist before dispose, or there would be no device to say goodbye to.
  ASSERT_TRUE(runUntil([&] { return c.context().transport->links().size() == 1; }));

  // Held before dispose, so the goodbye stays unanswered and the stop is caught halfway.
  usb.hold("controlSend");
  c.dispose();
  ASSERT_TRUE(runUntil([&] { return usb.heldCount("controlSend") > 0; }));
  EXPECT_FALSE(c.disposeFinished());
  // Deletes the controller while its stop still waits. It also empties the fixture's list, so the
  // destructor does not wait for this controller.
  controllers.clear();
  // The answer now reaches a stop whose controller is gone; the spin runs what follows from it,
  // where a use of the deleted object would show.
  usb.release("controlSend");
  spin();
  EXPECT_EQ(usb.controlSent().last(), QByteArray("BYE\n"));
}

TEST_F(ControllerCoreTest, ATakenControlPortMovesTheListenerAndShowsAnImportantNoticeFor30Seconds) {
  QTcpServer squatter;
  // Port 0 lets the system pick a free port; handing that number to the controller forces the
  // clash.
  ASSERT_TRUE(squatter.listen(QHostAddress(QHostAddress::LocalHost), 0));
  auto& c = makeController(squatter.serverPort());
  auto& ctx = c.context();
  c.init();
  ASSERT_TRUE(runUntil([&] { return c.notice().has_value(); }));

  ASSERT_TRUE(ctx.tcp->controlPortMoved());
  const quint16 port = ctx.tcp->listeningPort();
  EXPECT_NE(port, squatter.serverPort());
  EXPECT_EQ(c.controlPort(), port);
  EXPECT_TRUE(connects(port));

  // Only the new port is filled in; the 5000 is fixed text, even though the taken port here is
  // another one.
  const QString portNotice = "Cổng 5000 đang bị chương trình khác dùng — QEL dùng cổng " + QString::number(port) +
                             ". Tablet cài bản QEL cũ sẽ không nối được, hãy cập nhật.";
  EXPECT_EQ(c.notice()->text, portNotice);
  EXPECT_TRUE(c.notice()->important);
  EXPECT_EQ(c.notice()->durMs, 30'000);

  // An ordinary notice waits behind it.
  ctx.showNotice("ordinary", NoticeQueue::kDefaultDurMs, false);
  EXPECT_EQ(c.notice()->text, portNotice);
  // The clock has not moved since init, so the full 30,000 ms remain: at 29,999 the notice stands,
  // and one more millisecond hands over to the waiting one.
  clock.advance(29'999);
  EXPECT_EQ(c.notice()->text, portNotice);
  clock.advance(1);
  ASSERT_TRUE(c.notice().has_value());
  EXPECT_EQ(c.notice()->text, "ordinary");
}

TEST_F(ControllerCoreTest, ThePortNoticeStaysAwayWhenThePortWasFree) {
  auto& c = makeController();
  c.init();
  ASSERT_TRUE(runUntil([&] { return c.context().tcp->isListening(); }));
  spin();
  EXPECT_FALSE(c.context().tcp->controlPortMoved());
  EXPECT_EQ(c.notice(), std::nullopt);
}

TEST_F(ControllerCoreTest, InitStartsDiscoveryOnlyWhenTheLanRouteIsOn) {
  struct Case {
    const char* json;
    bool discovery;
  };
  // A missing key counts as on, so only an explicit false keeps discovery off.
  for (const Case& row : {Case{"{}", true}, Case{R"({"transport_lan":true})", true},
                          Case{R"({"transport_lan":false})", false}}) {
    SCOPED_TRACE(row.json);
    // The file has to be written before openPrefs, and makeController then takes the store opened
    // last.
    writePrefsFile(row.json);
    openPrefs();
    auto& c = makeController();
    c.init();
    ASSERT_TRUE(runUntil([&] { return c.context().tcp->isListening(); }));
    if (row.discovery) {
      EXPECT_TRUE(runUntil([&] { return c.context().discovery->isRunning(); }));
      EXPECT_NE(c.context().discovery->boundPort(), 0);
    } else {
      spin();
      EXPECT_FALSE(c.context().discovery->isRunning());
    }
    // The rows share one clock and messenger, so each controller is fully stopped before the next
    // one starts.
    c.dispose();
    ASSERT_TRUE(runUntil([&] { return c.disposeFinished(); }));
  }
}

}  // namespace

namespace {

class ControllerDisplayEventsTest : public core_test::CoreFixture {
 protected:
  // Built after the base's messenger, which it needs, and destroyed before the base destructor
  // disposes the controllers.
  routes_test::ScriptedPlugin desktop{&messenger, DisplayControlClient::kChannel};
};

// Each display change refreshes at once; a burst gets one more refresh 400 ms after its last event.
TEST_F(ControllerDisplayEventsTest, DisplayChangesRefreshAtOnceAndOnceMoreAfterTheBurstSettles) {
  desktop.reply("listDisplays", engine::MethodReply::Success(engine::EncodableValue(engine::EncodableList{})));
  auto& c = makeController();
  c.init();
  // The start itself asks for the list once, which is the base for the counts below.
  ASSERT_TRUE(runUntil([&] { return desktop.count("listDisplays") == 1; }));
  for (int i = 0; i < 3; ++i) {
    desktop.invoke("onDisplayChanged");
    // Expects 2, 3 and 4 calls in turn, each without moving the clock, so the refresh does not
    // wait for a timer.
    ASSERT_TRUE(runUntil([&] { return desktop.count("listDisplays") == 2 + i; }));
    clock.advance(100);
  }
  // 100 ms have already passed since the last event, so this reaches 399 ms and the next step
  // exactly 400.
  clock.advance(299);
  spin(20);
  EXPECT_EQ(desktop.count("listDisplays"), 4);
  clock.advance(1);
  ASSERT_TRUE(runUntil([&] { return desktop.count("listDisplays") == 5; }));
  clock.advance(2'000);
  spin(20);
  EXPECT_EQ(desktop.count("listDisplays"), 5);
  const QStringList logs = c.logs();
  // Five list calls but three lines: neither the first listing nor the one after the burst writes
  // this line.
  EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                          [](const QString& l) { return l.contains(QStringLiteral("Cấu hình màn đổi → refresh danh sách")); }),
            3);
}

// A mirror the last run left applied is put back to extend at start.
TEST_F(ControllerDisplayEventsTest, AMirrorLeftByTheLastRunIsRestoredAtStart) {
  writePrefsFile(R"({"mirrorAppliedByQel": true, "screenMirror": true})");
  desktop.reply("setTopology", engine::MethodReply::Success(engine::EncodableMap{
                                   {engine::EncodableValue("success"), engine::EncodableValue(true)},
                                   {engine::EncodableValue("code"), engine::EncodableValue(int32_t(0))},
                                   {engine::EncodableValue("message"), engine::EncodableValue(std::string("OK"))}}));
  auto& c = makeController();
  c.init();
  ASSERT_TRUE(runUntil([&] { return desktop.count("setTopology") == 1; }));
  const auto* args = engine::AsMap(desktop.last("setTopology")->arguments);
  EXPECT_EQ(engine::GetString(*args, "mode"), "extend");
  // The user's mirror choice survives; only the mark that a mirror was applied is cleared.
  EXPECT_TRUE(c.screenMirror());
  // Each try opens a new store, so the value comes from the file and not from the controller's own
  // store.
  ASSERT_TRUE(runUntil([&] { return openPrefs().getBool(QStringLiteral("mirrorAppliedByQel")) == false; }));
}

}  // namespace
