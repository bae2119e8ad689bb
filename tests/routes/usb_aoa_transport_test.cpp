// The USB accessory transport against a scripted "com.qel/usb_host" plugin, on a manual clock.
#include "app/link/routes/usb_aoa_host_transport.h"
#include "tests/routes/scripted_transport_test.h"

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <algorithm>
#include <memory>
#include <tuple>
#include <vector>

using namespace app;
using namespace routes_test;

namespace {

// Runs the transport against a plugin whose replies the tests script, and checks the calls it
// makes, the lines it logs and the link events it raises. A clock tick sends muxPoll, and on even
// ticks a status call follows if the mux is not running; a connected accessory then gets muxStart
// while the transport is armed. After "mux_up", a HELLO on channel 0 is accepted or refused, and
// the end of a link stops the mux or closes the accessory and arms again. A scripted reply stays
// in force until replaced, so it must be set before the tick that reads it.
EncodableValue usbStatus(const char* state, bool busy = false, bool muxRunning = false, bool muxBusyTcp = false) {
  return EncodableMap{{EncodableValue("state"), EncodableValue(state)},
                      {EncodableValue("error"), EncodableValue("")},
                      {EncodableValue("busy"), EncodableValue(busy)},
                      {EncodableValue("muxRunning"), EncodableValue(muxRunning)},
                      {EncodableValue("muxUp"), EncodableValue(false)},
                      {EncodableValue("muxBusyTcp"), EncodableValue(muxBusyTcp)}};
}

// One muxPoll reply: the events and the (channel, bytes) packets of a batch, plus the mux state.
// running and up share one value here, so a mux that runs without being up is not played.
EncodableValue poll(bool running, const QStringList& events = {}, const QList<QPair<int, QByteArray>>& packets = {}) {
  EncodableMap m = muxBatch(events, packets);
  m[EncodableValue("running")] = EncodableValue(running);
  m[EncodableValue("up")] = EncodableValue(running);
  return m;
}

// The transport's callback reads enabled through this. The base TearDown drops the transport
// before the members of this class go away, so the callback does not outlive the flag.
class UsbAoaTest : public ScriptedTransportTest<UsbAoaHostTransport> {
 protected:
  UsbAoaTest() : ScriptedTransportTest("ROUTE_OFF") {}

  bool enabled = true;

  // The plugin and its default replies stand before the transport is made. By default the mux is
  // down and the accessory idle, so ticks alone start nothing; a test has to script "connected"
  // first.
  void SetUp() override {
    testing_support::qtApp();
    native = std::make_unique<ScriptedPlugin>(&messenger, "com.qel/usb_host");
    native->reply("muxPoll", MethodReply::Success(poll(false)));
    native->reply("status", MethodReply::Success(usbStatus("idle")));
    transport = std::make_unique<UsbAoaHostTransport>(
        &messenger, acceptFunction(), [this] { return enabled; }, rejectReasonFunction(), clock);
    watch(transport.get());
  }

  // One poll tick.
  void tick() {
    // Advancing the clock fires the timer, but the replies arrive through the event loop, so
    // settle must follow before anything is checked.
    clock.advance(UsbAoaHostTransport::kPollMs);
    settle();
  }
  void start() {
    QCoro::waitFor(transport->start());
    settle();
  }

  // Started, mux asked for and up, the device greeted through a poll.
  DeviceLinkPtr linkDevice(const QByteArray& hello = "HELLO:dev-1:Pixel\n") {
    native->reply("status", MethodReply::Success(usbStatus("connected")));
    // A test may call this again on a running transport. The muxStart count is a running total, so
    // on a repeat the loop is skipped and the device is greeted straight away.
    if (!transport->isStarted()) start();
    while (native->count("muxStart") == 0 && transport->tickCount() < 10) tick();
    native->reply("muxPoll", MethodReply::Success(poll(true, {"mux_up"}, {{0, hello}})));
    tick();
    // Replaces the greeting with an empty batch; otherwise the next tick would deliver "mux_up"
    // and HELLO a second time.
    native->reply("muxPoll", MethodReply::Success(poll(true)));
    // Null when the device was not admitted, which is why callers assert the link before using it.
    return transport->links().value(0);
  }

  // Counts matching lines rather than finding one, to prove that a repeated failure is logged
  // once.
  int logCount(const QString& part) const {
    return static_cast<int>(std::count_if(logs.begin(), logs.end(), [&](auto& l) { return l.contains(part); }));
  }
};

}  // namespace

TEST_F(UsbAoaTest, PollsEveryHalfSecondAndChecksTheDeviceOnceASecond) {
  start();
  EXPECT_TRUE(logged("USB host transport bắt đầu (poll 500ms)."));
  EXPECT_EQ(native->count("muxPoll"), 0);
  clock.advance(499);
  settle();
  EXPECT_EQ(native->count("muxPoll"), 0);
  // The clock goes from 499 to 999 and crosses the 500 ms mark once, so one poll is due.
  tick();
  EXPECT_EQ(native->count("muxPoll"), 1);
  EXPECT_EQ(native->count("status"), 0) << "odd tick";
  tick();
  EXPECT_EQ(native->count("muxPoll"), 2);
  EXPECT_EQ(native->count("status"), 1);
  // A second start changes nothing.
  QCoro::waitFor(transport->start());
  tick();
  EXPECT_EQ(native->count("muxPoll"), 3);

  // Ticks never overlap: while muxPoll waits for its reply the timer's ticks are skipped.
  native->hold("muxPoll");
  tick();
  tick();
  tick();
  EXPECT_EQ(native->heldCount("muxPoll"), 1);
  native->release("muxPoll");
  settle();
  tick();
  // Three polls came before, the held one is the fourth, and the two ticks during the hold added
  // none; this tick makes the fifth.
  EXPECT_EQ(native->count("muxPoll"), 5);
}

TEST_F(UsbAoaTest, MuxStartIsAskedOncePerArming) {
  native->reply("status", MethodReply::Success(usbStatus("connected")));
  start();
  // Status is read on ticks 2, 4, 6 and 8. The first of these asks for the mux and disarms, so the
  // other three ask nothing although the poll still reports no mux.
  for (int i = 0; i < 8; ++i) tick();
  ASSERT_EQ(native->count("muxStart"), 1) << "from the initial empty state no arming is needed";
  const auto* call = native->last("muxStart");
  EXPECT_EQ(engine::GetBool(call->ArgumentMap(), "loopTest"), false);
  EXPECT_TRUE(logged("muxStart — chờ MUX_HELLO từ Android…"));
  EXPECT_FALSE(transport->isArmed());
  EXPECT_EQ(native->count("status"), 4);

  // The accessory falls to "error" and comes back "connected": armed again.
  native->reply("status", MethodReply::Success(usbStatus("error")));
  // Two ticks are needed for one status check, whichever of them is the even one. The transport
  // has to see "error" here, or the return to "connected" would be no change and would not arm it.
  tick();
  tick();
  native->reply("status", MethodReply::Success(usbStatus("connected")));
  tick();
  tick();
  EXPECT_EQ(native->count("muxStart"), 2);

  // Busy, or a mux already running: no start.
  native->reply("status", MethodReply::Success(usbStatus("connected", true)));
  // Arms the transport again, so that the busy and running flags are what hold muxStart back
  // below.
  transport->suspendIdleMux();
  for (int i = 0; i < 4; ++i) tick();
  native->reply("status", MethodReply::Success(usbStatus("connected", false, true)));
  for (int i = 0; i < 4; ++i) tick();
  EXPECT_EQ(native->count("muxStart"), 2);
  // The poll says the mux runs: the device is not even checked.
  native->reply("muxPoll", MethodReply::Success(poll(true)));
  const int statusCalls = native->count("status");
  for (int i = 0; i < 4; ++i) tick();
  EXPECT_EQ(native->count("status"), statusCalls);
}

TEST_F(UsbAoaTest, TheDialledLinkHoldsTheMuxAndTheRouteSwitchIsHeeded) {
  native->reply("status", MethodReply::Success(usbStatus("connected", false, false, true)));
  start();
  for (int i = 0; i < 6; ++i) tick();
  EXPECT_EQ(native->count("muxStart"), 0);
  // A mux taken by the dialled link does not use up the arming, so the start is only put off.
  EXPECT_TRUE(transport->isArmed());

  // The route is off: the state is still followed, but nothing is started.
  enabled = false;
  native->reply("status", MethodReply::Success(usbStatus("connected")));
  for (int i = 0; i < 6; ++i) tick();
  EXPECT_EQ(native->count("muxStart"), 0);
  enabled = true;
  // The state was "connected" throughout, so this start comes from the arming kept while the route
  // was off, not from a new change of state.
  tick();
  tick();
  EXPECT_EQ(native->count("muxStart"), 1);
}

TEST_F(UsbAoaTest, MuxStartFailuresAreLoggedAndOnlyTheDialledLinkArmsAgain) {
  native->reply("status", MethodReply::Success(usbStatus("connected")));
  native->reply("muxStart", MethodReply::Error("not_connected", "not connected"));
  start();
  tick();
  tick();
  EXPECT_TRUE(logged("muxStart lỗi: not_connected"));
  // A plain failure uses up the arming as a success does: the next two ticks do not ask again.
  EXPECT_FALSE(transport->isArmed());
  tick();
  tick();
  EXPECT_EQ(native->count("muxStart"), 1);

  native->reply("muxStart", MethodReply::Error("mux_busy_tcp", "mux carries a TCP link"));
  transport->suspendIdleMux();
  tick();
  tick();
  EXPECT_TRUE(logged("muxStart lỗi: mux_busy_tcp"));
  EXPECT_TRUE(transport->isArmed());
  tick();
  tick();
  // The calls so far: one for not_connected, then two for mux_busy_tcp, which leaves the transport
  // armed and so is tried again at the next status check.
  EXPECT_EQ(native->count("muxStart"), 3);

  native->reply("muxStart", MethodReply::NotImplemented());
  tick();
  tick();
  EXPECT_TRUE(logged("muxStart lỗi: không có xử lý cho muxStart trên com.qel/usb_host"));
}

TEST_F(UsbAoaTest, GreetingOverThePollAdmitsTheDevice) {
  native->reply("status", MethodReply::Success(usbStatus("connected")));
  start();
  tick();
  tick();
  // Packets before "mux_up" are ignored.
  native->reply("muxPoll", MethodReply::Success(poll(true, {}, {{0, "HELLO:dev-1:Pixel\n"}})));
  tick();
  EXPECT_TRUE(acceptCalls.empty());
  // Events of a batch are applied before its packets, so HELLO counts although it comes with
  // "mux_up". What follows the HELLO line in the same packet is handed on to the new link as its
  // first data, while the channel 1 packet does not show up there.
  native->reply("muxPoll", MethodReply::Success(poll(true, {"mux_up"}, {{1, "video"}, {0, "HELLO:dev-1:Pixel\nCMD:A\n"}})));
  tick();
  EXPECT_TRUE(logged("Mux UP — chờ HELLO từ Android…"));
  ASSERT_EQ(acceptCalls.size(), 1u);
  EXPECT_EQ(acceptCalls[0], std::make_tuple(QString("dev-1"), QString("Pixel"), QString("usb:aoa")));
  EXPECT_EQ(native->controlSent(), QList<QByteArray>{"WELCOME\n"});
  ASSERT_EQ(count(DeviceLinkEventType::connected), 1);
  auto link = events[0].link;
  EXPECT_EQ(link->remoteHost(), "usb:aoa");
  // Control has no native endpoint since its bytes pass through the transport itself; the mic
  // channel names the accessory, with port 0.
  EXPECT_EQ(link->nativeEndpoint(LogicalChannel::control), std::nullopt);
  EXPECT_EQ(link->nativeEndpoint(LogicalChannel::mic), (ChannelEndpoint{"usb:aoa", 0, ChannelEndpointKind::usbAccessory}));
  EXPECT_TRUE(logged("Thiết bị kết nối qua USB: Pixel"));
  EXPECT_EQ(received, QStringList{"CMD:A\n"});

  // Packets pushed by the native side reach the link as well.
  native->reply("muxPoll", MethodReply::Success(poll(true)));
  // No tick runs here, so this shows that a push is handled without waiting for the next poll.
  native->pushMux({}, {{0, "CMD:B\n"}});
  settle();
  EXPECT_EQ(received, (QStringList{"CMD:A\n", "CMD:B\n"}));
  // Text sent on the audio channel leaves through controlSend too.
  QCoro::waitFor(link->send(LogicalChannel::audio, "CMD:C\n"));
  EXPECT_EQ(native->controlSent().last(), QByteArray("CMD:C\n"));

  // No time limit on USB.
  for (int i = 0; i < 200; ++i) clock.advance(500);
  settle();
  EXPECT_EQ(link->state(), TransportState::connected);
}

TEST_F(UsbAoaTest, ByeFromTheDeviceRestartsTheMuxForTheNextSession) {
  auto link = linkDevice();
  ASSERT_TRUE(link);
  const int starts = native->count("muxStart");
  const size_t mark = native->calls().size();
  // The blank in front and the CRLF must not keep the line from being read as BYE.
  native->pushMux({}, {{0, " BYE\r\n"}});
  settle();
  EXPECT_TRUE(logged("Android chào tạm biệt (BYE) — đóng link."));
  EXPECT_TRUE(logged("Thiết bị USB ngắt kết nối: Pixel (BYE)"));
  EXPECT_EQ(link->state(), TransportState::disconnected);
  // The exact list also proves that no BYE goes back to a device that has just said it.
  EXPECT_EQ(native->methodsSince(mark), std::vector<std::string>{"muxStop"});
  EXPECT_TRUE(transport->isArmed());
  EXPECT_FALSE(transport->muxUp());
  // The next tick that finds the mux down starts it again.
  native->reply("muxPoll", MethodReply::Success(poll(false)));
  tick();
  tick();
  EXPECT_EQ(native->count("muxStart"), starts + 1);
}

TEST_F(UsbAoaTest, ARefusedDeviceGetsRejectAndAFreshMux) {
  admit = false;
  linkDevice("HELLO:dev-1:Pixel\n");
  EXPECT_TRUE(logged("Từ chối Pixel (USB): ROUTE_OFF"));
  // REJECT carries the reason the fixture was built with. It goes out before muxStop, as the
  // device could not receive it afterwards.
  EXPECT_EQ(native->controlSent(), QList<QByteArray>{"REJECT:ROUTE_OFF\n"});
  EXPECT_EQ(native->methods().back(), "muxStop");
  ASSERT_EQ(count(DeviceLinkEventType::rejected), 1);
  EXPECT_EQ(events[0].deviceId, "dev-1");
  EXPECT_EQ(events[0].reason, "ROUTE_OFF");
  EXPECT_EQ(events[0].name, "Pixel");
  EXPECT_TRUE(transport->isArmed());
  EXPECT_TRUE(transport->links().isEmpty());
}

TEST_F(UsbAoaTest, FatalMuxEventsCloseTheAccessory) {
  struct Case {
    const char* event;
    QString log;
  };
  const Case cases[] = {
      {"usb_disconnected", "Mux chết: usb_disconnected"},
      {"mux_proto", "Mux chết: mux_proto"},
      {"mux_write_timeout", "Mux chết: mux_write_timeout"},
      {"mux_peer_timeout", "Mux chết: mux_peer_timeout"},
      {"mux_syn_stall",
       "Mux cáp: Android không đọc accessory (SYN không ghi được liên tiếp) — đóng ống, nhịp dò mở lại thiết bị"},
  };
  // The cases share one transport, so each round also proves that the one before left it able to
  // take a new link.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    auto link = linkDevice();
    ASSERT_TRUE(link);
    const size_t mark = native->calls().size();
    native->pushMux({c.event});
    settle();
    EXPECT_TRUE(logged(c.log));
    EXPECT_TRUE(logged(QString("Thiết bị USB ngắt kết nối: Pixel (") + c.event + ")"));
    EXPECT_EQ(link->state(), TransportState::disconnected);
    // These events end in disconnect, not the muxStop used after a BYE: the accessory itself is
    // closed and has to be opened again.
    EXPECT_EQ(native->methodsSince(mark), std::vector<std::string>{"disconnect"}) << "no BYE";
    EXPECT_TRUE(transport->isArmed());
    EXPECT_FALSE(transport->muxUp());
    native->reply("muxPoll", MethodReply::Success(poll(false)));
  }
}

TEST_F(UsbAoaTest, OtherEventsAreOnlyLoggedAndAPeerRestartKeepsTheMux) {
  auto link = linkDevice();
  ASSERT_TRUE(link);
  native->pushMux({"tcp_link_lost", "mux_rx_overflow"});
  settle();
  EXPECT_TRUE(logged("Mux event: tcp_link_lost"));
  EXPECT_TRUE(logged("Mux event: mux_rx_overflow"));
  EXPECT_EQ(link->state(), TransportState::connected);

  const size_t mark = native->calls().size();
  // The restart and the new HELLO come in one batch. The old link must end before the packet is
  // read, and the mux stays up, so the device is greeted again without another "mux_up".
  native->pushMux({"mux_peer_restart"}, {{0, "HELLO:dev-1:Pixel\n"}});
  settle();
  EXPECT_TRUE(logged("Thiết bị USB ngắt kết nối: Pixel (Android mở lại mux)"));
  EXPECT_EQ(native->methodsSince(mark), std::vector<std::string>{"controlSend"}) << "a new WELCOME only";
  EXPECT_EQ(transport->links().size(), 1);
  EXPECT_NE(transport->links()[0], link);
}

TEST_F(UsbAoaTest, CloseSendsByeAndRestartsTheMux) {
  auto link = linkDevice();
  ASSERT_TRUE(link);
  const size_t mark = native->calls().size();
  QCoro::waitFor(link->close());
  // BYE has to leave before muxStop takes away the path it travels on.
  EXPECT_EQ(native->methodsSince(mark), (std::vector<std::string>{"controlSend", "muxStop"}));
  EXPECT_EQ(native->controlSent().last(), QByteArray("BYE\n"));
  EXPECT_TRUE(logged("Thiết bị USB ngắt kết nối: Pixel (session đóng)"));
  QCoro::waitFor(link->close());
  // A second close sends nothing and raises no further event: the count stays at the two calls of
  // the first.
  EXPECT_EQ(native->calls().size(), mark + 2);
  EXPECT_EQ(count(DeviceLinkEventType::disconnected), 1);
}

TEST_F(UsbAoaTest, SuspendIdleMuxLeavesALinkAlone) {
  auto link = linkDevice();
  ASSERT_TRUE(link);
  const size_t mark = native->calls().size();
  transport->suspendIdleMux();
  EXPECT_EQ(native->calls().size(), mark);
  QCoro::waitFor(link->close());
  const size_t after = native->calls().size();
  transport->suspendIdleMux();
  // Checked without settling, so muxStop is sent during the call itself. With a link open the same
  // call sent nothing.
  EXPECT_EQ(native->methodsSince(after), std::vector<std::string>{"muxStop"});
  EXPECT_TRUE(transport->isArmed());
}

TEST_F(UsbAoaTest, StopSaysByeStopsTheMuxAndTheTimer) {
  auto link = linkDevice();
  ASSERT_TRUE(link);
  const size_t mark = native->calls().size();
  QCoro::waitFor(transport->stop());
  EXPECT_EQ(native->methodsSince(mark), (std::vector<std::string>{"controlSend", "muxStop"}));
  EXPECT_TRUE(logged("Thiết bị USB ngắt kết nối: Pixel (transport dừng)"));
  EXPECT_TRUE(logged("USB host transport đã dừng."));
  const size_t stopped = native->calls().size();
  for (int i = 0; i < 4; ++i) tick();
  native->pushMux({"mux_up"}, {{0, "HELLO:dev-2:Other\n"}});
  settle();
  // After stop neither the timer nor a pushed greeting may cause a call; the one accept call is
  // that of dev-1.
  EXPECT_EQ(native->calls().size(), stopped);
  EXPECT_EQ(acceptCalls.size(), 1u);
  // Started again: armed, polling.
  start();
  EXPECT_TRUE(transport->isArmed());
  tick();
  // The scripted poll still reports a running mux, so no status call follows it.
  EXPECT_EQ(native->methodsSince(stopped), std::vector<std::string>{"muxPoll"});
}

TEST_F(UsbAoaTest, ChannelFailuresAreLoggedOnceAndTheLoopGoesOn) {
  native->reply("muxPoll", MethodReply::NotImplemented());
  start();
  for (int i = 0; i < 6; ++i) tick();
  // The poll failed on six ticks in a row, yet one line is logged; the loop keeps polling without
  // filling the log.
  EXPECT_EQ(logCount("muxPoll lỗi: không có xử lý cho muxPoll trên com.qel/usb_host"), 1);
  native->reply("muxPoll", MethodReply::Success(EncodableValue("?")));
  tick();
  EXPECT_EQ(logCount("muxPoll trả lời sai kiểu"), 1);

  native->reply("muxPoll", MethodReply::Success(poll(false)));
  native->reply("status", MethodReply::Error("boom", "worker died"));
  // Six ticks make three status checks, and the same error from them gives one line.
  for (int i = 0; i < 6; ++i) tick();
  EXPECT_EQ(logCount("USB status lỗi: boom worker died"), 1);
  native->reply("status", MethodReply::Success(EncodableList{}));
  tick();
  tick();
  EXPECT_EQ(logCount("USB status trả lời sai kiểu"), 1);
  // Recovers once the plugin answers.
  native->reply("status", MethodReply::Success(usbStatus("connected")));
  tick();
  tick();
  EXPECT_EQ(native->count("muxStart"), 1);
  native->push(EncodableValue(int32_t(1)));
  settle();
  EXPECT_TRUE(logged("muxPush sai kiểu — bỏ qua"));
}

TEST_F(UsbAoaTest, TheGreetingIsBounded) {
  native->reply("status", MethodReply::Success(usbStatus("connected")));
  start();
  tick();
  tick();
  // The newline is there, so the line is complete and still refused: 5000 bytes exceed the 4096
  // allowed before HELLO.
  native->reply("muxPoll", MethodReply::Success(poll(true, {"mux_up"}, {{0, QByteArray(5000, 'x') + "\n"}})));
  tick();
  EXPECT_TRUE(logged("Đóng mux USB: dòng trước HELLO dài quá 4096 byte"));
  EXPECT_EQ(native->methods().back(), "muxStop");
  EXPECT_TRUE(transport->isArmed());
  EXPECT_TRUE(acceptCalls.empty());
}

TEST_F(UsbAoaTest, AStartWhileStopWaitsOnItsByeIsTheLastWord) {
  auto link = linkDevice();
  ASSERT_TRUE(link);
  // Keeps stop waiting for the answer to its BYE, which leaves room for a start in between.
  native->hold("controlSend");
  auto stopping = [](UsbAoaHostTransport* t) -> QCoro::Task<void> { co_await t->stop(); };
  // The returned task is dropped, not awaited: a QCoro task starts at once and runs on by itself,
  // whereas waitFor would hang on the held reply. The transport is passed as an argument, so the
  // coroutine keeps its own copy of the pointer.
  stopping(transport.get());
  settle();
  start();
  // Taken after the start, so that what follows is the work of the resumed stop alone. It ends the
  // old link but must not send muxStop, which would cut off the newer start.
  const size_t mark = native->calls().size();
  native->release("controlSend");
  settle();
  EXPECT_EQ(link->state(), TransportState::disconnected);
  EXPECT_TRUE(transport->isStarted());
  EXPECT_FALSE(logs.join("\n").contains("USB host transport đã dừng."));
  EXPECT_TRUE(native->methodsSince(mark).empty()) << "the mux is left running";
  // The running mux still hears the device.
  native->pushMux({}, {{0, "HELLO:dev-1:Pixel\n"}});
  settle();
  EXPECT_EQ(transport->links().size(), 1);
}


// Sends the native side has not answered are bounded: a burst past the limit that is taken on the
// next turn keeps the link; a link whose sends stay past it untaken is closed after the stall time.
TEST_F(UsbAoaTest, ALinkWhoseSendsAreNotTakenIsClosedOnlyAfterItStalls) {
  auto link = linkDevice();
  ASSERT_TRUE(link);
  const QByteArray chunk(64 * 1024, 'x');
  // Enough chunks for twice the limit. With a limit of 1 MiB, for example, 2 MiB / 64 KiB would
  // give 32.
  const int overLimit = int(2 * MuxLink::kMaxPendingOutputBytes / chunk.size());
  for (int i = 0; i < overLimit; ++i) auto sent = link->send(LogicalChannel::control, chunk);
  settle();
  // The burst was answered during settle, so the stall time passing now must not count against the
  // link at the next send.
  clock.advance(MuxLink::kOutputStallMs);
  auto sent = link->send(LogicalChannel::control, chunk);
  settle();
  EXPECT_EQ(link->state(), TransportState::connected);

  native->hold("controlSend");
  const size_t mark = native->calls().size();
  for (int i = 0; i < overLimit; ++i) auto s = link->send(LogicalChannel::control, chunk);
  // With the burst sent at time t, a send at t + kOutputStallMs - 1 still passes and the one a
  // millisecond later closes the link.
  clock.advance(MuxLink::kOutputStallMs - 1);
  sent = link->send(LogicalChannel::control, chunk);
  EXPECT_EQ(link->state(), TransportState::connected);
  clock.advance(1);
  sent = link->send(LogicalChannel::control, chunk);
  EXPECT_EQ(link->state(), TransportState::disconnected);
  const auto since = native->methodsSince(mark);
  // The burst and the send just before the deadline make overLimit + 1. The exact count shows that
  // neither the last chunk nor a BYE was sent to a device that does not read.
  EXPECT_EQ(std::count(since.begin(), since.end(), "controlSend"), overLimit + 1) << "the last send went nowhere";
  EXPECT_EQ(since.back(), "muxStop");
  EXPECT_TRUE(logged("thiết bị không đọc")) << logs.join("\n").toStdString();
  EXPECT_TRUE(logged("Thiết bị USB ngắt kết nối: Pixel (thiết bị không đọc)"));
  // Lets the held replies arrive after the link has closed, before the fixture is torn down.
  native->release("controlSend");
  settle();
}
