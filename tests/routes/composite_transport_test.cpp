// The composite over the USB, reverse-dial and TCP transports, and over scripted members.
#include "app/common/channel_call.h"
#include "app/link/transport/composite_host_transport.h"
#include "app/link/routes/reverse_mux_host_transport.h"
#include "app/link/routes/tcp_host_transport.h"
#include "app/link/routes/usb_aoa_host_transport.h"
#include "tests/support/peers/scripted_plugin.h"
#include "tests/support/manual_clock.h"
#include "tests/support/qt_app.h"

#include <QTcpSocket>

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <memory>
#include <stdexcept>

using namespace app;
using namespace routes_test;
using testing_support::runUntil;

namespace {

// A member that records its calls; its start may take a while on the clock, or fail.
class Member : public HostTransport {
 public:
  // Without a clock, start finishes at once; with one it suspends for 100 ms. The members of a
  // test write to one shared trail, which is how their order relative to each other is recorded.
  Member(QString name, QStringList* trail, Clock* clock = nullptr) : name_(std::move(name)), trail_(trail), clock_(clock) {}
  bool failStart = false;
  QList<DeviceLinkPtr> held;

  QCoro::Task<void> start() override {
    *trail_ << name_ + ":start";
    // Thrown after the trail entry, so a failed start still shows that it was attempted.
    if (failStart) throw std::runtime_error("start failed");
    if (clock_) {
      co_await sleepOn(*clock_, 100);
      *trail_ << name_ + ":started";
    }
  }
  QCoro::Task<void> stop() override {
    *trail_ << name_ + ":stop";
    // Makes the body a coroutine; without it the function would have to return a Task itself.
    co_return;
  }
  QList<DeviceLinkPtr> links() const override { return held; }
  void emitEvent(const DeviceLinkEvent& e) { Q_EMIT events(e); }
  void emitLog(const QString& line) { log(line); }

 private:
  QString name_;
  QStringList* trail_;
  Clock* clock_;
};

}  // namespace

TEST(CompositeTransport, StartsAndStopsMembersInOrderAndAFailureEndsTheWalk) {
  testing_support::qtApp();
  testing_support::ManualClock clock;
  QStringList trail;
  // usb alone gets the clock, so it is the one member whose start can hold up the others.
  Member usb("usb", &trail, &clock), rev("rev", &trail), tcp("tcp", &trail);
  // The composite is given plain pointers, so it is declared after its members and destroyed
  // before them.
  CompositeHostTransport composite({&usb, &rev, &tcp});

  bool started = false;
  auto run = [](CompositeHostTransport* c, bool* done) -> QCoro::Task<void> {
    co_await c->start();
    *done = true;
  };
  // The task is not awaited: the coroutine runs until usb suspends, and the clock finishes it
  // later.
  run(&composite, &started);
  EXPECT_EQ(trail, QStringList{"usb:start"}) << "the next member waits for the first";
  clock.advance(100);
  EXPECT_TRUE(started);
  EXPECT_EQ(trail, (QStringList{"usb:start", "usb:started", "rev:start", "tcp:start"}));

  trail.clear();
  QCoro::waitFor(composite.stop());
  // Members are stopped in the order they were started, not in reverse.
  EXPECT_EQ(trail, (QStringList{"usb:stop", "rev:stop", "tcp:stop"}));

  trail.clear();
  // The walk should end at rev: tcp is not started, and usb, already running, gets no stop from
  // the composite.
  rev.failStart = true;
  QString failure;
  auto guarded = [](CompositeHostTransport* c, QString* out) -> QCoro::Task<void> {
    try {
      co_await c->start();
      *out = "none";
    } catch (const std::exception& e) {
      *out = QString::fromUtf8(e.what());
    }
  };
  guarded(&composite, &failure);
  // Carries usb past its 100 ms delay so that the walk gets as far as rev.
  clock.advance(100);
  ASSERT_TRUE(runUntil([&] { return !failure.isEmpty(); }));
  EXPECT_EQ(failure, "start failed");
  EXPECT_EQ(trail, (QStringList{"usb:start", "usb:started", "rev:start"}));
}

TEST(CompositeTransport, ReEmitsEventsAndLogsUnchangedForItsWholeLife) {
  testing_support::qtApp();
  QStringList trail;
  Member a("a", &trail), b("b", &trail);
  CompositeHostTransport composite({&a, &b});
  std::vector<DeviceLinkEvent> seen;
  QStringList logs;
  QObject::connect(&composite, &HostTransport::events, [&](const DeviceLinkEvent& e) { seen.push_back(e); });
  QObject::connect(&composite, &HostTransport::logs, [&](const QString& line) { logs << line; });

  // Stopped before it was ever started, and the signals below still come through: forwarding
  // depends on neither start nor stop.
  QCoro::waitFor(composite.stop());
  DeviceLinkEvent rejected;
  rejected.type = DeviceLinkEventType::rejected;
  rejected.deviceId = "dev-9";
  rejected.reason = "BUSY";
  rejected.name = "Tab";
  b.emitEvent(rejected);
  a.emitLog("from a");
  b.emitLog("from b");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].type, DeviceLinkEventType::rejected);
  EXPECT_EQ(seen[0].deviceId, "dev-9");
  EXPECT_EQ(seen[0].reason, "BUSY");
  EXPECT_EQ(seen[0].name, "Tab");
  EXPECT_EQ(logs, (QStringList{"from a", "from b"}));
}

// The controller's composition: USB, reverse dial and TCP, in that order.
TEST(CompositeTransport, ListsTheUsbLinkFirstThenTheTcpLinksInTheirOrder) {
  testing_support::qtApp();
  testing_support::ManualClock clock;
  engine::BinaryMessenger messenger;
  ScriptedPlugin usbNative(&messenger, "com.qel/usb_host");
  ScriptedPlugin revNative(&messenger, "com.qel/rev_mux");
  // The native side reports an attached device whose mux is not running, which leaves it to the
  // transport to call muxStart.
  usbNative.reply("status", MethodReply::Success(EncodableMap{{EncodableValue("state"), EncodableValue("connected")}}));
  usbNative.reply("muxPoll", MethodReply::Success(EncodableMap{{EncodableValue("running"), EncodableValue(false)}}));

  QString refusal;
  // The refusal reason is stored here and read afterwards through the separate reason function, so
  // it has to be set before false is returned.
  auto accept = [&](const QString& id, const QString&, const QString&) {
    if (id == "refused") {
      refusal = "MAX_DEVICES";
      return false;
    }
    return true;
  };
  auto reason = [&] { return refusal; };
  UsbAoaHostTransport usb(&messenger, accept, [] { return true; }, reason, clock);
  ReverseMuxHostTransport rev(&messenger, accept, reason, clock);
  TcpHostTransport::Options options;
  // Port 0 lets the system choose a free port, which connectTcp reads back through listeningPort.
  options.port = 0;
  options.address = QHostAddress(QHostAddress::LocalHost);
  // Accepts whichever port it is asked about, so the outcome does not hang on which ports are free
  // on the machine.
  options.mediaPortProbe = [](int p) -> std::optional<int> { return p; };
  TcpHostTransport tcp(accept, reason, clock, options);
  CompositeHostTransport composite({&usb, &rev, &tcp});
  std::vector<DeviceLinkEvent> seen;
  QObject::connect(&composite, &HostTransport::events, [&](const DeviceLinkEvent& e) { seen.push_back(e); });

  QCoro::waitFor(composite.start());
  ASSERT_TRUE(tcp.isListening());

  // Returns the socket because the caller must hold it: destroying it would close the connection
  // and take its link away.
  auto connectTcp = [&](const QByteArray& hello) {
    auto socket = std::make_unique<QTcpSocket>();
    socket->connectToHost(QHostAddress::LocalHost, tcp.listeningPort());
    EXPECT_TRUE(runUntil([&] { return socket->state() == QAbstractSocket::ConnectedState; }));
    testing_support::spin(3);
    // Counted before the greeting is written, so the wait ends on the event this greeting causes,
    // be it a connection or a refusal.
    const size_t before = seen.size();
    socket->write(hello);
    socket->flush();
    EXPECT_TRUE(runUntil([&] { return seen.size() > before; }));
    return socket;
  };
  auto first = connectTcp("HELLO:tcp-1:Laptop tab\n");
  auto refused = connectTcp("HELLO:refused:Extra\n");
  auto second = connectTcp("HELLO:tcp-2:Phone\n");

  // The USB device greets after the TCP ones.
  for (int i = 0; i < 2; ++i) {
    // The USB transport works from the manual clock; after two steps of 500 ms it has started the
    // mux exactly once.
    clock.advance(500);
    testing_support::spin(8);
  }
  ASSERT_EQ(usbNative.count("muxStart"), 1);
  usbNative.pushMux({"mux_up"}, {{0, "HELLO:usb-1:Cable tab\n"}});
  ASSERT_TRUE(runUntil([&] { return usb.links().size() == 1; }));

  const auto links = composite.links();
  ASSERT_EQ(links.size(), 3);
  // usb-1 greeted last yet comes first: links are grouped by member in the composite's order, and
  // by arrival within the TCP member.
  EXPECT_EQ(links[0]->deviceId(), "usb-1");
  EXPECT_EQ(links[1]->deviceId(), "tcp-1");
  EXPECT_EQ(links[2]->deviceId(), "tcp-2");

  // The TCP refusal reached the composite's listeners unchanged.
  const auto rejected = std::find_if(seen.begin(), seen.end(), [](auto& e) { return e.type == DeviceLinkEventType::rejected; });
  ASSERT_NE(rejected, seen.end());
  EXPECT_EQ(rejected->deviceId, "refused");
  EXPECT_EQ(rejected->reason, "MAX_DEVICES");
  EXPECT_EQ(rejected->name, "Extra");

  QCoro::waitFor(composite.stop());
  EXPECT_TRUE(composite.links().isEmpty());
  // Stopping the composite reaches the USB link, which says goodbye over the control channel.
  EXPECT_EQ(usbNative.controlSent().last(), QByteArray("BYE\n"));
}
