// The reverse-dial transport against a scripted "com.qel/rev_mux" plugin, on a manual clock.
#include "app/link/routes/reverse_mux_host_transport.h"
#include "tests/routes/scripted_transport_test.h"
#include "tests/support/temp_env.h"

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <memory>
#include <tuple>
#include <vector>

using namespace app;
using namespace routes_test;

namespace {

// Drives the transport that dials a tablet through a native plugin, with the plugin's answers
// scripted and time moved by hand. A dial hands over the addresses and polls the status until it
// is connected, has failed or has run out of time. Pushes then bring the mux up and carry control
// text, in which the HELLO line is put to the accept function and answered with WELCOME or REJECT.
// The fixture's helpers take a test to each of these stages; the tests then compare native calls,
// events and literal log lines.
EncodableValue status(const char* state, const char* peer = "", bool muxUp = false, const char* error = nullptr) {
  EncodableMap m{{EncodableValue("state"), EncodableValue(state)},
                 {EncodableValue("peer"), EncodableValue(peer)},
                 {EncodableValue("muxRunning"), EncodableValue(std::string(state) == "connected")},
                 {EncodableValue("muxUp"), EncodableValue(muxUp)}};
  // With a null error the key is left out altogether, which differs from an empty error text; the
  // failure cases use both.
  if (error) m[EncodableValue("error")] = EncodableValue(error);
  return m;
}

using Result = std::shared_ptr<std::optional<bool>>;

// The messenger, clock, plugin, transport and recorded calls come from the base class. This class
// adds the steps of a dial: start it, run it to its answer, and go on to a greeted link.
class RevMuxTest : public ScriptedTransportTest<ReverseMuxHostTransport> {
 protected:
  RevMuxTest() : ScriptedTransportTest("BUSY") {}

  // The native side is scripted, so dial addresses never reach a network: no scope applies.
  testing_support::EnvGuard openScope{"QEL_NET_SCOPE", nullptr};

  // The transport is started here because a dial on one that is not running answers false without
  // asking the native side.
  void SetUp() override {
    testing_support::qtApp();
    native = std::make_unique<ScriptedPlugin>(&messenger, "com.qel/rev_mux");
    transport = std::make_unique<ReverseMuxHostTransport>(&messenger, acceptFunction(), rejectReasonFunction(), clock);
    watch(transport.get());
    QCoro::waitFor(transport->start());
  }

  // Advancing the clock fires the timers; settling afterwards lets the coroutines and pushes they
  // set off run before the test looks.
  void step(qint64 ms) {
    clock.advance(ms);
    settle();
  }

  // The result is shared between the test and the running coroutine, and stays empty until the
  // dial answers. Dials that are turned down at once have their answer by the time this returns,
  // so it can be read directly.
  Result startDial(QStringList ips, int port = 7000) {
    auto out = std::make_shared<std::optional<bool>>();
    auto run = [](ReverseMuxHostTransport* t, QStringList a, int p, Result o) -> QCoro::Task<void> {
      *o = co_await t->dial(a, p);
    };
    run(transport.get(), std::move(ips), port, out);
    settle();
    return out;
  }

  // Moves the clock in status-poll steps until the dial answers.
  std::optional<bool> finish(const Result& r, qint64 limitMs = 20'000) {
    // The step equals the poll interval, so each turn brings one status call. If the limit runs
    // out the result is still empty, which equals neither true nor false and fails the comparison.
    for (qint64 spent = 0; !r->has_value() && spent < limitMs; spent += 150) step(150);
    return *r;
  }

  // Needs two polls, 300 ms on the clock. It ends with the transport busy and waiting for a
  // greeting, the mux not yet up.
  void dialConnected(const char* peer = "10.0.0.5") {
    native->script("status", {MethodReply::Success(status("dialing")),
                              MethodReply::Success(status("connected", peer))});
    ASSERT_EQ(finish(startDial({peer})), true);
  }

  DeviceLinkPtr linkDevice(const QByteArray& hello = "HELLO:dev-1:Tab S9\n") {
    dialConnected();
    native->pushMux({"mux_up"}, {{0, hello}});
    settle();
    // Gives a null link when the greeting was not admitted, so callers assert on it before use.
    return transport->links().value(0);
  }
};

}  // namespace

TEST_F(RevMuxTest, DialPollsStatusThenAdmitsTheGreetingThatCameWithMuxUp) {
  // Three replies, so the answer comes with the third poll, at 450 ms.
  native->script("status", {MethodReply::Success(status("dialing")), MethodReply::Success(status("dialing")),
                            MethodReply::Success(status("connected", "10.0.0.5"))});
  auto result = startDial({"10.0.0.5", "192.168.1.9"});
  EXPECT_TRUE(transport->busy()) << "busy while dialling";
  const auto* dial = native->last("dial");
  ASSERT_NE(dial, nullptr);
  const auto& args = dial->ArgumentMap();
  EXPECT_EQ(*engine::Find(args, "ips"), textList({"10.0.0.5", "192.168.1.9"}));
  EXPECT_EQ(engine::GetInt(args, "port"), 7000);
  EXPECT_EQ(engine::GetInt(args, "timeoutMs"), 2000);

  // One status call per 150 ms.
  step(149);
  EXPECT_EQ(native->count("status"), 0);
  step(1);
  EXPECT_EQ(native->count("status"), 1);
  EXPECT_EQ(finish(result), true);
  EXPECT_EQ(native->count("status"), 3);
  EXPECT_EQ(transport->peer(), "10.0.0.5");
  // A connected dial does not by itself mean that the mux is up; that comes with the "mux_up" push
  // below.
  EXPECT_FALSE(transport->muxUp());
  EXPECT_TRUE(transport->busy());
  EXPECT_TRUE(logged("Gọi ra tablet 10.0.0.5:7000 OK — chờ bắt tay mux + HELLO"));

  // The event of a push is handled before its packets, so the line is read; what follows the
  // line reaches the link after it was reported.
  native->pushMux({"mux_up"}, {{3, "media"}, {0, "HELLO:dev-1:Tab S9\nCMD:PING:1\n"}});
  settle();
  EXPECT_TRUE(logged("Mux link gọi ra UP — chờ HELLO từ tablet…"));
  ASSERT_EQ(acceptCalls.size(), 1u);
  EXPECT_EQ(acceptCalls[0], std::make_tuple(QString("dev-1"), QString("Tab S9"), QString("rev:10.0.0.5")));
  // One control packet to the device so far: the greeting is answered once, and the command behind
  // it gets no reply from the transport.
  EXPECT_EQ(native->controlSent(), QList<QByteArray>{"WELCOME\n"});
  ASSERT_EQ(count(DeviceLinkEventType::connected), 1);
  auto link = events[0].link;
  EXPECT_EQ(link->remoteHost(), "rev:10.0.0.5");
  EXPECT_EQ(link->displayName(), "Tab S9");
  EXPECT_EQ(transport->links(), QList<DeviceLinkPtr>{link});
  EXPECT_EQ(received, QStringList{"CMD:PING:1\n"});
  EXPECT_TRUE(logged("Thiết bị kết nối qua Wi-Fi (PC gọi ra 10.0.0.5): Tab S9"));
  EXPECT_EQ(link->nativeEndpoint(LogicalChannel::control), std::nullopt);
  // Camera data has an endpoint on the native side, whereas control text is sent through the
  // plugin call and so has none.
  EXPECT_EQ(link->nativeEndpoint(LogicalChannel::camera),
            (ChannelEndpoint{"usb:aoa", 0, ChannelEndpointKind::usbAccessory}));

  // Sending, then the 15 s limit does nothing to a linked device.
  QCoro::waitFor(link->send(LogicalChannel::screen, "CMD:X\n"));
  EXPECT_EQ(native->controlSent().last(), QByteArray("CMD:X\n"));
  // Longer than the greeting limit, so a limit left running after admission would close the link
  // here.
  step(20'000);
  EXPECT_EQ(link->state(), TransportState::connected);

  // BYE from the device: closed without one, mux stopped.
  const size_t mark = native->calls().size();
  // BYE counts without a newline, and the packet behind it in the same push is discarded, as the
  // last check on received confirms.
  native->pushMux({}, {{0, "BYE"}, {0, "CMD:late\n"}});
  settle();
  EXPECT_TRUE(logged("Tablet chào tạm biệt (BYE) — đóng link gọi ra."));
  EXPECT_EQ(link->state(), TransportState::disconnected);
  ASSERT_EQ(count(DeviceLinkEventType::disconnected), 1);
  EXPECT_EQ(events.back().link, link);
  EXPECT_TRUE(logged("Thiết bị (gọi ra) ngắt kết nối: Tab S9 (BYE)"));
  EXPECT_EQ(native->methodsSince(mark), std::vector<std::string>{"stop"});
  EXPECT_FALSE(transport->busy());
  EXPECT_TRUE(transport->links().isEmpty());
  EXPECT_EQ(received, QStringList{"CMD:PING:1\n"});
}

TEST_F(RevMuxTest, StatusDeadlineGrowsWithTheAddresses) {
  struct Case {
    QStringList ips;
    qint64 deadline;
  };
  // The deadlines fit 1000 ms plus 2500 ms for each address: 3500 for one and 8500 for three.
  for (const auto& c : {Case{{"10.0.0.1"}, 3'500}, Case{{"10.0.0.1", "10.0.0.2", "10.0.0.3"}, 8'500}}) {
    SCOPED_TRACE(c.deadline);
    native->reply("status", MethodReply::Success(status("dialing")));
    const qint64 began = clock.nowMs();
    auto result = startDial(c.ips);
    EXPECT_EQ(finish(result), false);
    const qint64 took = clock.nowMs() - began;
    // Time moves in steps of 150 ms, so the dial gives up at the first step past the deadline:
    // 3600 ms for 3500, and 8550 ms for 8500.
    EXPECT_GT(took, c.deadline);
    EXPECT_LE(took, c.deadline + 150);
    EXPECT_TRUE(logged("Gọi ra tablet: quá giờ chờ kết quả"));
    EXPECT_FALSE(transport->busy());
    // Cleared so that the second case cannot pass on the first one's log line.
    logs.clear();
  }
}

TEST_F(RevMuxTest, DialAnswersFalseWithoutCallingTheNativeSide) {
  // Empty list.
  EXPECT_EQ(*startDial({}), false);
  // While a dial runs.
  native->hold("dial");
  auto first = startDial({"10.0.0.5"});
  EXPECT_EQ(*startDial({"10.0.0.6"}), false);
  native->release("dial");
  native->reply("status", MethodReply::Success(status("connected", "10.0.0.5")));
  EXPECT_EQ(finish(first), true);
  // While a dialled device is connected (the peer is set).
  EXPECT_EQ(*startDial({"10.0.0.6"}), false);
  EXPECT_EQ(native->count("dial"), 1);
  // Before start and after stop.
  QCoro::waitFor(transport->stop());
  EXPECT_EQ(*startDial({"10.0.0.6"}), false);
  EXPECT_EQ(native->count("dial"), 1);
}

TEST_F(RevMuxTest, NativeRefusalsAndFailedDialsAreLogged) {
  struct Case {
    std::vector<MethodReply> dial;
    std::vector<MethodReply> status;
    QString log;
  };
  // The first two refuse the dial call itself. The next three report a status that is neither
  // dialing nor connected, and log its error text, or the state's name when that text is absent or
  // empty. In the last two the status call fails or answers with the wrong type.
  const std::vector<Case> cases = {
      {{MethodReply::Error("mux_busy", "usb")}, {}, "Gọi ra tablet: bỏ (mux_busy usb)"},
      {{MethodReply::NotImplemented()}, {}, "Gọi ra tablet: bỏ (không có xử lý cho dial trên com.qel/rev_mux)"},
      {{}, {MethodReply::Success(status("failed", "", false, "mux_start_failed"))},
       "Gọi ra tablet 10.0.0.5,10.0.0.6:7000 hỏng (mux_start_failed)"},
      {{}, {MethodReply::Success(status("failed"))}, "Gọi ra tablet 10.0.0.5,10.0.0.6:7000 hỏng (failed)"},
      {{}, {MethodReply::Success(status("idle", "", false, ""))}, "Gọi ra tablet 10.0.0.5,10.0.0.6:7000 hỏng (idle)"},
      {{}, {MethodReply::Error("boom", "x")}, "Gọi ra tablet lỗi: boom x"},
      {{}, {MethodReply::Success(EncodableValue(int32_t(3)))}, "Gọi ra tablet lỗi: status trả lời sai kiểu"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log.toStdString());
    native->script("dial", c.dial);
    native->script("status", c.status);
    // Two addresses are given because a failed dial has no peer yet, so the log names them all,
    // joined by a comma.
    EXPECT_EQ(finish(startDial({"10.0.0.5", "10.0.0.6"})), false);
    EXPECT_TRUE(logged(c.log));
    EXPECT_FALSE(transport->busy());
    EXPECT_TRUE(transport->peer().isEmpty());
    logs.clear();
  }
}

TEST_F(RevMuxTest, ADeviceThatNeverGreetsIsDroppedAfterFifteenSeconds) {
  dialConnected();
  native->pushMux({"mux_up"});
  settle();
  const size_t mark = native->calls().size();
  // One step short of 15,000 ms. The clock has not moved since the dial connected, so the next 150
  // ms land exactly on the limit.
  step(14'850);
  EXPECT_TRUE(transport->busy());
  step(150);
  EXPECT_TRUE(logged("Tablet 10.0.0.5 không HELLO qua link gọi ra — đóng."));
  EXPECT_EQ(native->methodsSince(mark), std::vector<std::string>{"stop"});
  EXPECT_FALSE(transport->busy());
  EXPECT_FALSE(transport->muxUp());
}

TEST_F(RevMuxTest, ControlPacketsBeforeMuxUpAreDroppedNotKept) {
  dialConnected();
  // This greeting arrives before the mux is up. Had it been kept, the "mux_up" below would admit
  // the device.
  native->pushMux({}, {{0, "HELLO:dev-1:Tab\n"}});
  settle();
  native->pushMux({"mux_up"});
  settle();
  EXPECT_TRUE(acceptCalls.empty());
  native->pushMux({}, {{0, "HELLO:dev-1:"}, {0, "Tab\n"}});
  settle();
  EXPECT_EQ(acceptCalls.size(), 1u) << "a line split over packets is gathered";
  EXPECT_EQ(transport->links().size(), 1);
}

TEST_F(RevMuxTest, AnUnexpectedLineIsSkippedAndWhatFollowsInItsPacketIsLost) {
  dialConnected();
  native->pushMux({"mux_up"}, {{0, "hi there\n"}});
  settle();
  EXPECT_TRUE(logged("Bỏ qua dòng lạ trước HELLO (rev): \"hi there\""));
  // The strange line costs the rest of its own packet but not the connection, so the device can
  // still greet.
  native->pushMux({}, {{0, "HELLO:dev-1:Tab\n"}});
  settle();
  EXPECT_EQ(transport->links().size(), 1) << "HELLO in a later packet is admitted";

  // Both in one packet: the HELLO goes with the rest of the packet; the limit ends it.
  QCoro::waitFor(transport->links()[0]->close());
  // Works because the link above was closed first; while a device is connected, a dial answers
  // false.
  dialConnected();
  // The \x01 is missing from the logged text: control characters are removed before a device's
  // line is written to the log.
  native->pushMux({"mux_up"}, {{0, "junk\x01\nHELLO:dev-2:Tab\n"}});
  settle();
  EXPECT_TRUE(logged("Bỏ qua dòng lạ trước HELLO (rev): \"junk\""));
  EXPECT_TRUE(transport->links().isEmpty());
  // The second device's greeting was lost with the packet, so the greeting limit is what frees the
  // transport.
  step(15'000);
  EXPECT_FALSE(transport->busy());
}

TEST_F(RevMuxTest, ARefusedDeviceGetsRejectAndTheMuxStops) {
  admit = false;
  refusal = "MAX_DEVICES";
  dialConnected();
  const size_t mark = native->calls().size();
  // Ends in \r\n, and the name is still reported as "Tab" without the carriage return.
  native->pushMux({"mux_up"}, {{0, "HELLO:dev-1:Tab\r\n"}});
  settle();
  EXPECT_TRUE(logged("Từ chối Tab (gọi ra): MAX_DEVICES"));
  EXPECT_EQ(native->controlSent(), QList<QByteArray>{"REJECT:MAX_DEVICES\n"});
  // REJECT has to go out before the stop, since stopping the mux takes away the channel that
  // carries it.
  EXPECT_EQ(native->methodsSince(mark), (std::vector<std::string>{"controlSend", "stop"}));
  ASSERT_EQ(count(DeviceLinkEventType::rejected), 1);
  EXPECT_EQ(events[0].deviceId, "dev-1");
  EXPECT_EQ(events[0].reason, "MAX_DEVICES");
  EXPECT_EQ(events[0].name, "Tab");
  EXPECT_FALSE(transport->busy());
  // The controller may dial again.
  admit = true;
  dialConnected("10.0.0.7");
  EXPECT_EQ(native->count("dial"), 2);
}

TEST_F(RevMuxTest, MuxEvents) {
  auto link = linkDevice();
  ASSERT_TRUE(link);
  // The device restarted its mux: link closed without BYE, the mux stays for a new greeting.
  size_t mark = native->calls().size();
  // Events are handled before packets, so the restart closes the old link first and the HELLO then
  // counts as a new greeting. The other way round it would be text on the old link.
  native->pushMux({"mux_peer_restart"}, {{0, "HELLO:dev-1:Tab S9\n"}});
  settle();
  EXPECT_EQ(link->state(), TransportState::disconnected);
  EXPECT_TRUE(logged("Thiết bị (gọi ra) ngắt kết nối: Tab S9 (tablet mở lại mux)"));
  EXPECT_EQ(native->methodsSince(mark), std::vector<std::string>{"controlSend"}) << "only the new WELCOME";
  EXPECT_EQ(native->controlSent().last(), QByteArray("WELCOME\n"));
  ASSERT_EQ(transport->links().size(), 1);
  EXPECT_TRUE(transport->busy());

  // These two are logged and change nothing else; the link stays.
  native->pushMux({"mux_rx_overflow", "mux_syn_stall"});
  settle();
  EXPECT_TRUE(logged("Mux event (rev): mux_rx_overflow"));
  EXPECT_TRUE(logged("Mux event (rev): mux_syn_stall"));
  EXPECT_EQ(transport->links().size(), 1);

  for (const char* fatal : {"tcp_link_lost", "usb_disconnected", "mux_proto", "mux_write_timeout", "mux_peer_timeout"}) {
    SCOPED_TRACE(fatal);
    // The first round uses the link left by the restart above. Each fatal event ends the link, so
    // later rounds have to dial and greet again.
    if (transport->links().isEmpty()) linkDevice();
    auto current = transport->links().value(0);
    ASSERT_TRUE(current);
    // Marked after linking, so that the calls of the new dial do not count as answers to the
    // event.
    mark = native->calls().size();
    native->pushMux({fatal});
    settle();
    EXPECT_TRUE(logged(QString("Link gọi ra tablet rớt: ") + fatal));
    EXPECT_TRUE(logged(QString("Thiết bị (gọi ra) ngắt kết nối: Tab S9 (") + fatal + ")"));
    EXPECT_EQ(current->state(), TransportState::disconnected);
    EXPECT_EQ(native->methodsSince(mark), std::vector<std::string>{"stop"}) << "no BYE";
    EXPECT_FALSE(transport->busy());
  }
}

TEST_F(RevMuxTest, CloseSendsByeThenStopsTheMuxOnce) {
  auto link = linkDevice();
  ASSERT_TRUE(link);
  const size_t mark = native->calls().size();
  QCoro::waitFor(link->close());
  EXPECT_EQ(native->methodsSince(mark), (std::vector<std::string>{"controlSend", "stop"}));
  EXPECT_EQ(native->controlSent().last(), QByteArray("BYE\n"));
  EXPECT_TRUE(logged("Thiết bị (gọi ra) ngắt kết nối: Tab S9 (session đóng)"));
  EXPECT_EQ(count(DeviceLinkEventType::disconnected), 1);
  // Closing a disconnected link does nothing; sending on it neither.
  QCoro::waitFor(link->close());
  QCoro::waitFor(link->send(LogicalChannel::control, "x"));
  // Two more calls than at the mark, BYE and stop, both from the first close; the second close and
  // the late send added nothing.
  EXPECT_EQ(native->calls().size(), mark + 2);
  EXPECT_EQ(count(DeviceLinkEventType::disconnected), 1);
}

TEST_F(RevMuxTest, DataArrivingWhileTheByeIsOnItsWayIsNotTakenForAGreeting) {
  auto link = linkDevice();
  ASSERT_TRUE(link);
  // Leaves the close suspended in the middle of sending BYE: the link is on its way out but the
  // mux has not been stopped.
  native->hold("controlSend");
  auto run = [](DeviceLinkPtr l) -> QCoro::Task<void> { co_await l->close(); };
  run(link);
  settle();
  native->pushMux({}, {{0, "HELLO:dev-9:Other\n"}});
  settle();
  native->release("controlSend");
  settle();
  // The one call is from the original greeting, so dev-9 was not put to the accept function while
  // the close was pending.
  EXPECT_EQ(acceptCalls.size(), 1u);
  EXPECT_TRUE(transport->links().isEmpty());
  EXPECT_FALSE(transport->busy());
}

TEST_F(RevMuxTest, StopClosesWithByeAndThenIgnoresPushes) {
  auto link = linkDevice();
  ASSERT_TRUE(link);
  QCoro::waitFor(transport->stop());
  EXPECT_EQ(native->controlSent().last(), QByteArray("BYE\n"));
  EXPECT_TRUE(logged("Thiết bị (gọi ra) ngắt kết nối: Tab S9 (transport dừng)"));
  EXPECT_EQ(native->methods().back(), "stop");
  EXPECT_FALSE(transport->isStarted());
  // Comparing the number of log lines also catches a push that is rejected with a message; after
  // stop it should leave no trace.
  const int before = static_cast<int>(logs.size());
  native->pushMux({"mux_up"}, {{0, "HELLO:dev-1:Tab\n"}});
  settle();
  EXPECT_EQ(static_cast<int>(logs.size()), before);
  EXPECT_EQ(acceptCalls.size(), 1u);
}

TEST_F(RevMuxTest, TheGreetingIsBoundedAndDeviceTextIsMadeSafeForTheLog) {
  dialConnected();
  // 3000 bytes without a newline stay below the 4096 limit and are kept. The next 1200 bring the
  // line to 4200, which closes the connection.
  native->pushMux({"mux_up"}, {{0, QByteArray(3000, 'a')}});
  settle();
  EXPECT_TRUE(transport->busy());
  native->pushMux({}, {{0, QByteArray(1200, 'a')}});
  settle();
  EXPECT_TRUE(logged("Đóng link gọi ra: dòng trước HELLO dài quá 4096 byte"));
  EXPECT_FALSE(transport->busy());
  EXPECT_EQ(native->methods().back(), "stop");

  dialConnected();
  // The carriage return and the escape byte are removed, leaving "EvilName[2J". Without the escape
  // byte, a terminal showing the log does not take "[2J" as a clear-screen command.
  native->pushMux({"mux_up"}, {{0, "HELLO:dev-1:Evil\rName\x1b[2J\n"}});
  settle();
  ASSERT_EQ(transport->links().size(), 1);
  EXPECT_TRUE(logged("qua Wi-Fi (PC gọi ra 10.0.0.5): EvilName[2J"));
  // Bad UTF-8 before the greeting is a strange line too.
  QCoro::waitFor(transport->links()[0]->close());
  dialConnected();
  native->pushMux({"mux_up"}, {{0, "\xff\xfe\n"}});
  settle();
  EXPECT_TRUE(logged("Bỏ qua dòng lạ trước HELLO (rev)"));
}

TEST_F(RevMuxTest, MalformedPushesAreLoggedAndTheRestIsHandled) {
  dialConnected();
  native->push(EncodableValue("nonsense"));
  settle();
  EXPECT_TRUE(logged("muxPush (rev) sai kiểu — bỏ qua"));
  // Begins as a valid batch with half a greeting and is then spoiled entry by entry, so that good
  // and bad items share one push.
  EncodableMap batch = muxBatch({"mux_up"}, {{0, "HELLO:dev-1:"}});
  // A reference into the batch, so the entries added below become part of what is pushed.
  auto& events = std::get<EncodableList>(batch[EncodableValue("events")]);
  events.push_back(EncodableValue(int32_t(5)));
  auto& packets = std::get<EncodableList>(batch[EncodableValue("packets")]);
  packets.push_back(EncodableValue("not a packet"));
  packets.push_back(EncodableMap{{EncodableValue("channel"), EncodableValue("0")}});
  packets.push_back(EncodableMap{{EncodableValue("channel"), EncodableValue(int32_t(0))},
                                 {EncodableValue("data"), EncodableValue("Tab\n")}});
  packets.push_back(EncodableMap{{EncodableValue("channel"), EncodableValue(int32_t(0))}});  // empty data
  // Completes the line begun by the first packet, which shows that the bad entries between them
  // did not disturb the gathered text.
  packets.push_back(packet(0, "Tab\n"));
  native->push(batch);
  settle();
  // The four are the integer event, the bare string, the packet with a text channel and the one
  // with text data. A packet without data counts as empty and not as malformed.
  EXPECT_TRUE(logged("muxPush (rev): bỏ 4 mục sai kiểu"));
  ASSERT_EQ(transport->links().size(), 1);
  EXPECT_EQ(transport->links()[0]->displayName(), "Tab");
}

TEST_F(RevMuxTest, AConnectionThatComesUpAfterTheDeadlineStillGetsTheGreetingLimit) {
  // The status stays at dialing, so the dial ends by its deadline and not by a failure from the
  // native side.
  native->reply("status", MethodReply::Success(status("dialing")));
  EXPECT_EQ(finish(startDial({"10.0.0.5"})), false);
  EXPECT_FALSE(transport->helloTimerRunning());
  // The native dial completes later: its mux comes up with no peer known.
  native->pushMux({"mux_up"});
  settle();
  EXPECT_TRUE(transport->helloTimerRunning());
  step(15'000);
  // No address in this line: the dial gave up before the status named a peer.
  EXPECT_TRUE(logged("Tablet (gọi ra muộn) không HELLO qua link gọi ra — đóng."));
  EXPECT_EQ(native->methods().back(), "stop");

  // One that greets is admitted with the bare "rev:" host.
  native->pushMux({"mux_up"}, {{0, "HELLO:dev-1:Tab\n"}});
  settle();
  ASSERT_EQ(acceptCalls.size(), 1u);
  EXPECT_EQ(std::get<2>(acceptCalls[0]), "rev:");
  EXPECT_FALSE(transport->helloTimerRunning());
}

TEST_F(RevMuxTest, AStaleDialResultDoesNotSilenceALinkThatGreetedMeanwhile) {
  // The mux comes up and the device greets while the status call is out; the reply, older
  // than the push, still says the mux is down.
  native->hold("status");
  auto result = startDial({"10.0.0.5"});
  // Exactly one poll interval, so that one status call is out when the push arrives.
  step(150);
  ASSERT_EQ(native->heldCount("status"), 1);
  native->pushMux({"mux_up"}, {{0, "HELLO:dev-1:Tab\n"}});
  settle();
  ASSERT_EQ(transport->links().size(), 1);
  native->reply("status", MethodReply::Success(status("connected", "10.0.0.5", false)));
  native->release("status");
  EXPECT_EQ(finish(result), true);
  // The reply says the mux is down, but the push was newer; an older status must not lower the
  // flag.
  EXPECT_TRUE(transport->muxUp());
  EXPECT_FALSE(transport->helloTimerRunning()) << "the device has greeted";
  // Checks the consequence: control packets are dropped while the mux counts as down, so a lowered
  // flag would lose this command without a word.
  native->pushMux({}, {{0, "CMD:PING:1\n"}});
  settle();
  EXPECT_EQ(received, QStringList{"CMD:PING:1\n"});
}

TEST_F(RevMuxTest, AConnectionThatComesUpLateKeepsTheTransportBusyUntilItIsSettled) {
  struct Case {
    const char* name;
    QList<QPair<int, QByteArray>> greeting;  // sent with the late "mux_up"
    bool linked;
  };
  // Both start from a dial that has timed out. They differ in whether the late connection greets,
  // and so in what ends the busy state: the greeting limit or the closing of the link.
  for (const auto& c : {Case{"never greets", {}, false}, Case{"greets", {{0, "HELLO:dev-1:Tab\n"}}, true}}) {
    SCOPED_TRACE(c.name);
    native->reply("status", MethodReply::Success(status("dialing")));
    EXPECT_EQ(finish(startDial({"10.0.0.5"})), false);
    EXPECT_FALSE(transport->busy());
    native->pushMux({"mux_up"}, c.greeting);
    settle();
    EXPECT_TRUE(transport->busy());
    EXPECT_EQ(*startDial({"10.0.0.6"}), false) << "no second dial beside the late one";
    EXPECT_EQ(native->count("dial"), 1);
    if (c.linked) {
      ASSERT_EQ(transport->links().size(), 1);
      // Past the greeting limit, to show that a device which has greeted keeps the transport busy
      // for as long as it is linked.
      step(20'000);
      EXPECT_TRUE(transport->busy());
      QCoro::waitFor(transport->links()[0]->close());
    } else {
      step(15'000);
    }
    EXPECT_FALSE(transport->busy());
    EXPECT_FALSE(transport->muxUp());
    // Empties the call record, so the count of one dial holds in the second round too.
    native->clear();
  }
}

TEST_F(RevMuxTest, AMuxRestartWithoutANewGreetingEndsAfterTheGreetingLimit) {
  auto link = linkDevice();
  ASSERT_TRUE(link);
  native->pushMux({"mux_peer_restart"});
  settle();
  EXPECT_EQ(link->state(), TransportState::disconnected);
  // The restart closes the link but not the connection, so the transport stays busy while it waits
  // for a new greeting.
  EXPECT_TRUE(transport->busy());
  EXPECT_TRUE(transport->helloTimerRunning());
  const size_t mark = native->calls().size();
  step(15'000);
  // The address is still known here because the dial itself had succeeded, unlike with a
  // connection that comes up late.
  EXPECT_TRUE(logged("Tablet 10.0.0.5 không HELLO qua link gọi ra — đóng."));
  EXPECT_EQ(native->methodsSince(mark), std::vector<std::string>{"stop"});
  EXPECT_FALSE(transport->busy());
  // A further dial goes through, so the ended connection left nothing behind that blocks one.
  dialConnected("10.0.0.7");
}

TEST_F(RevMuxTest, AStartWhileStopWaitsOnItsByeIsTheLastWord) {
  auto link = linkDevice();
  ASSERT_TRUE(link);
  // Holds the BYE, so that stop is suspended part way and a start can come in between.
  native->hold("controlSend");
  auto stopping = [](ReverseMuxHostTransport* t) -> QCoro::Task<void> { co_await t->stop(); };
  stopping(transport.get());
  settle();
  QCoro::waitFor(transport->start());
  native->release("controlSend");
  settle();
  EXPECT_EQ(link->state(), TransportState::disconnected);
  EXPECT_TRUE(transport->isStarted());
  // When stop resumes it finds the transport started again and leaves the mux running; stopping it
  // would cut off the connection the new start relies on.
  EXPECT_EQ(native->count("stop"), 0);
  // The connection stays for a new greeting, with the greeting limit.
  EXPECT_TRUE(transport->helloTimerRunning());
  native->pushMux({}, {{0, "HELLO:dev-1:Tab S9\n"}});
  settle();
  EXPECT_EQ(transport->links().size(), 1);

  // Stop, start, stop: the last stop holds.
  native->hold("controlSend");
  stopping(transport.get());
  settle();
  QCoro::waitFor(transport->start());
  // Returns while the first stop is still held at its BYE, so it does not wait for the link's
  // farewell again.
  QCoro::waitFor(transport->stop());
  native->release("controlSend");
  settle();
  EXPECT_FALSE(transport->isStarted());
  EXPECT_FALSE(transport->busy());
  // Two stops ended in one native call, and the first round had made none.
  EXPECT_EQ(native->count("stop"), 1);
}

TEST_F(RevMuxTest, ConfinedToLoopbackOnlyLoopbackAddressesAreDialled) {
  // Overrides the open scope set by the fixture until this test ends.
  testing_support::EnvGuard scope("QEL_NET_SCOPE", "loopback");
  // Nothing left to dial: the native side is not asked.
  EXPECT_EQ(*startDial({"10.0.0.5"}), false);
  // With its one address removed the list is empty, so the dial answers false at once.
  EXPECT_EQ(native->count("dial"), 0);
  EXPECT_TRUE(logged("Gọi ra tablet: bỏ địa chỉ 10.0.0.5 (ngoài phạm vi mạng cho phép)"));
  // Only the loopback address goes to the native side.
  native->script("status", {MethodReply::Success(status("connected", "127.0.0.1"))});
  EXPECT_EQ(finish(startDial({"192.168.1.9", "127.0.0.1"})), true);
  ASSERT_NE(native->last("dial"), nullptr);
  const auto& args = std::get<EncodableMap>(native->last("dial")->arguments);
  const auto& ips = std::get<EncodableList>(args.at(EncodableValue("ips")));
  // The order of the given list does not matter: the outside address came first and is left out,
  // and the dial goes on with the other.
  ASSERT_EQ(ips.size(), 1u);
  EXPECT_EQ(std::get<std::string>(ips[0]), "127.0.0.1");
}

TEST_F(RevMuxTest, ALinkWhoseSendsAreNotTakenIsClosedAfterTheStallTime) {
  auto link = linkDevice();
  ASSERT_TRUE(link);
  // No send completes from here on, as with a device that has stopped reading, so the output piles
  // up.
  native->hold("controlSend");
  const QByteArray chunk(1024 * 1024, 'x');
  // One chunk more than fits in the allowed amount, so the loop ends with the pending output above
  // the cap.
  for (int i = 0; i <= MuxLink::kMaxPendingOutputBytes / chunk.size(); ++i)
    auto sent = link->send(LogicalChannel::control, chunk);
  clock.advance(MuxLink::kOutputStallMs);
  // One more send after the stall time. The link is checked straight after it without settling, so
  // the close must have taken effect by the time the call returns.
  auto sent = link->send(LogicalChannel::control, chunk);
  EXPECT_EQ(link->state(), TransportState::disconnected);
  EXPECT_EQ(native->methods().back(), "stop");
  EXPECT_TRUE(logged("Thiết bị (gọi ra) ngắt kết nối: Tab S9 (thiết bị không đọc)")) << logs.join("\n").toStdString();
  // Lets the held sends finish while the plugin and transport still exist.
  native->release("controlSend");
  settle();
}
