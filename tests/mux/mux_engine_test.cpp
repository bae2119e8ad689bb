// The mux engine: reassembly, link control, the liveness times, the app-bound queue, sends and
// failures, on a manual clock over a scripted transport.
#include "tests/mux/mux_fixture.h"

#include <algorithm>
#include <thread>

using namespace mux_test;
using host::MuxControlType;

namespace {

constexpr int SYN = wire::kSyn, ACK = wire::kAck, KA = wire::kKeepAlive;

TEST_F(MuxEngineTest, ReassemblesFramesSplitAnywhereAndKeepsTheTail) {
  start();
  const wire::Bytes a = wire::frame(0, "hello"), b = wire::frame(4, wire::Bytes(3, 'x')), c = wire::frame(0, "0123456789");
  // Four bytes, then a header announcing 10 with 3 payload bytes: nothing is consumed.
  EXPECT_TRUE(feed(c.substr(0, 4)));
  EXPECT_EQ(rx.size(), 4u);
  EXPECT_TRUE(feed(c.substr(4, 4)));
  EXPECT_EQ(rx.size(), 8u);
  EXPECT_TRUE(link.TakePackets().empty());
  rx.clear();
  // Two whole frames and half of a third in one read; the rest byte by byte.
  const wire::Bytes all = a + b + c;
  const size_t cut = a.size() + b.size() + 7;
  EXPECT_TRUE(feed(all.substr(0, cut)));
  auto got = link.TakePackets();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].channel, 0);
  EXPECT_EQ(std::string(got[0].data.begin(), got[0].data.end()), "hello");
  EXPECT_EQ(got[1].channel, 4);
  EXPECT_EQ(rx.size(), 7u);
  for (size_t i = cut; i < all.size(); ++i) EXPECT_TRUE(feed(all.substr(i, 1)));
  got = link.TakePackets();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::string(got[0].data.begin(), got[0].data.end()), "0123456789");
  EXPECT_TRUE(rx.empty());
  EXPECT_EQ(link.FramesReceived(), 3u);
  // An empty payload is a frame too; the largest allowed length is taken whole.
  EXPECT_TRUE(feed(wire::frame(2, "")));
  EXPECT_TRUE(feed(wire::frame(1, wire::Bytes(host::kMuxMaxPayload, 'm'))));
  got = link.TakePackets();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].data.empty());
  EXPECT_EQ(got[1].data.size(), host::kMuxMaxPayload);
  EXPECT_FALSE(link.failed());
}

// Control frames in every order the peer may send them: (state before, frame) -> what follows.
TEST_F(MuxEngineTest, LinkControlInAnyOrder) {
  struct Case {
    const char* name;
    std::vector<wire::Bytes> frames;
    bool up;
    std::vector<int> written;  // after the first SYN
    std::vector<std::string> events;
  };
  const wire::Bytes syn = wire::control(SYN), ack = wire::control(ACK), ka = wire::control(KA);
  const std::vector<Case> cases = {
      {"ack", {ack}, true, {}, {"mux_up"}},
      {"syn answered", {syn}, true, {ACK}, {"mux_up"}},
      {"five-byte payload is a syn", {wire::frame(15, wire::controlPayload(SYN, 2, false))}, true, {ACK}, {"mux_up"}},
      {"syn while up is a restart", {ack, syn}, true, {ACK}, {"mux_up", "mux_peer_restart"}},
      {"ack while up changes nothing", {syn, ack, ack}, true, {ACK}, {"mux_up"}},
      {"keep-alive before up", {ka, ka}, false, {}, {}},
      {"unknown type", {wire::frame(15, wire::controlPayload(7))}, false, {}, {}},
      {"empty control payload", {wire::frame(15, "")}, false, {}, {}},
      {"bytes after the sixth", {wire::frame(15, wire::controlPayload(ACK) + "trailing")}, true, {}, {"mux_up"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    link.Tick();
    ASSERT_EQ(written(), std::vector<int>{SYN});
    for (const auto& f : c.frames) ASSERT_TRUE(feed(f));
    EXPECT_EQ(link.up(), c.up);
    EXPECT_EQ(written(), c.written);
    EXPECT_EQ(takeEvents(), c.events);
    EXPECT_FALSE(link.failed());
    link.Stop();
  }
  EXPECT_TRUE(logged("[mux] UP — Android ACK SYN cua minh"));
  EXPECT_TRUE(logged("[mux] UP — nhan SYN tu Android, tra ACK"));
  EXPECT_TRUE(logged("[mux] Android mo lai mux (SYN khi dang up) -> don phien cu"));
}

TEST_F(MuxEngineTest, MuxUpIsQueuedAfterTheAckWasWritten) {
  start();
  std::vector<int> seenAtNotify;
  link.SetNotify([&] {
    std::lock_guard g(pipe->mu);
    seenAtNotify.push_back(int(pipe->frames.size()));
  });
  ASSERT_TRUE(feed(wire::control(SYN)));
  EXPECT_EQ(seenAtNotify, std::vector<int>{1});
  link.SetNotify({});
}

// Bytes from the peer that end the link: each a clean failure with "mux_proto", and nothing
// after the bad frame is delivered.
TEST_F(MuxEngineTest, MalformedInputFailsWithMuxProto) {
  struct Case {
    const char* name;
    wire::Bytes bytes;
    const char* logLine;
  };
  const std::vector<Case> cases = {
      {"length past the limit", wire::frame(1, "", host::kMuxMaxPayload + 1), nullptr},
      {"length 0xFFFFFFFF", wire::frame(0, "", 0xFFFFFFFFll), nullptr},
      {"channel 6", wire::frame(6, "x"), nullptr},
      {"channel 14", wire::frame(14, "x"), nullptr},
      {"channel 16", wire::frame(16, "x"), nullptr},
      {"channel 255", wire::frame(255, ""), nullptr},
      {"short control payload", wire::frame(15, "QEL"), nullptr},
      {"bad magic", wire::frame(15, "QELX\x02\x01"), nullptr},
      {"version 3", wire::frame(15, wire::controlPayload(ACK, 3)), "[mux] lech version: Android=3 Windows=2 (cai lai app)"},
      {"version 1", wire::frame(15, wire::controlPayload(SYN, 1)), "[mux] lech version: Android=1 Windows=2 (cai lai app)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startUp();
    EXPECT_FALSE(feed(wire::frame(0, "before") + c.bytes + wire::frame(0, "after")));
    EXPECT_TRUE(link.failed());
    EXPECT_FALSE(link.up());
    EXPECT_EQ(takeEvents(), std::vector<std::string>{"mux_proto"});
    const auto got = link.TakePackets();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(std::string(got[0].data.begin(), got[0].data.end()), "before");
    if (c.logLine) {
      EXPECT_TRUE(logged(c.logLine));
    }
    // Refused from now on; a further read adds nothing.
    EXPECT_FALSE(link.Send(0, nullptr, 0));
    EXPECT_FALSE(link.SendControl(MuxControlType::kKeepAlive, 5000, true));
    EXPECT_TRUE(written().empty());
    link.Stop();
  }
  EXPECT_EQ(logCount("[mux] FAIL: mux_proto (link TCP)"), int(cases.size()));
}

TEST_F(MuxEngineTest, SynEverySecondUntilUpThenKeepAlivesAndSilenceLimit) {
  start();
  link.Tick();
  EXPECT_EQ(written(), std::vector<int>{SYN});
  clock.advance(999);
  link.Tick();
  EXPECT_TRUE(written().empty());
  clock.advance(1);
  link.Tick();
  EXPECT_EQ(written(), std::vector<int>{SYN});
  EXPECT_TRUE(logged("[mux] SYN lan 1 da gui — cho ACK/SYN tu Android"));

  // Up: a keep-alive at the first tick, then every 2 s, even while the peer is silent.
  ASSERT_TRUE(feed(wire::control(ACK)));
  link.Tick();
  EXPECT_EQ(written(), std::vector<int>{KA});
  for (int i = 0; i < 3; ++i) {
    clock.advance(1999);
    link.Tick();
    EXPECT_TRUE(written().empty());
    clock.advance(1);
    link.Tick();
    if (i < 2) {
      EXPECT_EQ(written(), std::vector<int>{KA});
    }
  }
  // 6000 ms of silence is still alive; the first tick past it fails.
  EXPECT_FALSE(link.failed());
  EXPECT_EQ(written(), std::vector<int>{KA}) << "6000 ms of silence is not yet too long";
  clock.advance(1);
  link.Tick();
  EXPECT_TRUE(link.failed());
  EXPECT_EQ(takeEvents(), (std::vector<std::string>{"mux_up", "mux_peer_timeout"}));
  EXPECT_TRUE(logged("[mux] peer im 6001ms (app Android chet/kẹt?)"));
  EXPECT_TRUE(logged("[mux] FAIL: mux_peer_timeout (link TCP)"));
}

TEST_F(MuxEngineTest, AnyCompleteFrameRefreshesLiveness) {
  startUp();
  for (const wire::Bytes& f : {wire::control(KA), wire::frame(3, "cam"), wire::frame(15, "")}) {
    clock.advance(5000);
    link.Tick();
    ASSERT_TRUE(feed(f));
  }
  // Half a frame is not input.
  clock.advance(5000);
  ASSERT_TRUE(feed(wire::frame(1, "abc").substr(0, 6)));
  clock.advance(1001);
  link.Tick();
  EXPECT_EQ(takeEvents(), std::vector<std::string>{"mux_peer_timeout"});
}

TEST_F(MuxEngineTest, FifteenUnwrittenSynsStallTheAccessoryButNotTcp) {
  start(false);
  setWrites(WriteMode::timeout);
  for (int i = 1; i <= 14; ++i) {
    link.Tick();
    clock.advance(1000);
  }
  EXPECT_FALSE(link.failed());
  EXPECT_TRUE(logged("[mux] SYN lan 10 chua ghi duoc"));
  link.Tick();
  EXPECT_TRUE(link.failed());
  EXPECT_EQ(takeEvents(), std::vector<std::string>{"mux_syn_stall"});
  EXPECT_TRUE(logged("[mux] SYN 15 lan lien tiep khong ghi duoc — Android khong doc accessory"));
  EXPECT_TRUE(logged("[mux] FAIL: mux_syn_stall (cap)"));
  link.Stop();

  // A SYN that gets written resets the run.
  start(false);
  for (int i = 0; i < 20; ++i) {
    setWrites(i == 10 ? WriteMode::ok : WriteMode::timeout);
    link.Tick();
    clock.advance(1000);
  }
  EXPECT_FALSE(link.failed());
}

TEST_F(MuxEngineTest, FatalWritesEndTheLink) {
  struct Case {
    bool tcp;
    WriteMode mode;
    const char* event;
  };
  for (const auto& c : {Case{false, WriteMode::timeout, "mux_write_timeout"}, Case{false, WriteMode::broken, "usb_disconnected"},
                        Case{true, WriteMode::broken, "tcp_link_lost"}}) {
    SCOPED_TRACE(c.event);
    startUp(c.tcp);
    setWrites(c.mode);
    const uint8_t b = 1;
    EXPECT_FALSE(link.Send(1, &b, 1));
    EXPECT_EQ(takeEvents(), std::vector<std::string>{c.event});
    EXPECT_EQ(link.FramesSent(), 0u);
    link.Stop();
  }
  EXPECT_TRUE(logged("[mux] link TCP hong tai send (WSA 32)"));
}

TEST_F(MuxEngineTest, SendRulesBeforeAndAfterUp) {
  start();
  const uint8_t data[3] = {1, 2, 3};
  EXPECT_FALSE(link.Send(1, data, 3)) << "data before up";
  EXPECT_TRUE(link.Send(15, data, 0)) << "link control before up";
  EXPECT_EQ(written(), std::vector<int>{-1});
  ASSERT_TRUE(feed(wire::control(ACK)));
  EXPECT_TRUE(link.Send(0, nullptr, 0));
  std::vector<uint8_t> big(host::kMuxMaxPayload + 1, 7);
  EXPECT_TRUE(link.Send(1, big.data(), host::kMuxMaxPayload));
  EXPECT_FALSE(link.Send(1, big.data(), big.size()));
  EXPECT_EQ(written(), (std::vector<int>{100, 101}));

  // Channels an application-layer caller names: 0 to 5 only.
  struct Case {
    int64_t channel;
    bool sent;
  };
  for (const auto& c : {Case{0, true}, Case{5, true}, Case{-1, false}, Case{6, false}, Case{15, false},
                        Case{256, false}, Case{261, false}}) {
    SCOPED_TRACE(c.channel);
    EXPECT_EQ(link.SendAppData(c.channel, data, 3), c.sent);
  }
  EXPECT_EQ(written(), (std::vector<int>{100, 105}));
  // Raw sends of channels no one may use are refused too.
  EXPECT_FALSE(link.Send(9, data, 3));
  EXPECT_TRUE(written().empty());
}

TEST_F(MuxEngineTest, AppQueueDropsPastItsLimitsAndReportsOncePerStart) {
  startUp();
  int notified = 0;
  link.SetNotify([&] { ++notified; });
  wire::Bytes burst;
  for (int i = 0; i < 4097; ++i) burst += wire::frame(0, std::to_string(i));
  ASSERT_TRUE(feed(burst));
  EXPECT_EQ(notified, 1) << "one notice until the queues are taken";
  EXPECT_EQ(takeEvents(), std::vector<std::string>{"mux_rx_overflow"});
  auto got = link.TakePackets();
  ASSERT_EQ(got.size(), 4096u);
  EXPECT_EQ(std::string(got.back().data.begin(), got.back().data.end()), "4095");
  // Drained: frames queue again, and a second overflow in this start is not reported.
  ASSERT_TRUE(feed(burst));
  EXPECT_EQ(notified, 2);
  EXPECT_EQ(link.TakePackets().size(), 4096u);
  EXPECT_TRUE(takeEvents().empty());
  EXPECT_FALSE(link.failed());
  link.SetNotify({});

  // The byte limit: eight frames of 4 MiB fill 32 MiB exactly; one byte more is dropped.
  link.Stop();
  startUp();
  const wire::Bytes fourMiB = wire::frame(3, wire::Bytes(host::kMuxMaxPayload, 'c'));
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(feed(fourMiB));
  ASSERT_TRUE(feed(wire::frame(3, "1")));
  EXPECT_EQ(takeEvents(), std::vector<std::string>{"mux_rx_overflow"});
  EXPECT_EQ(link.TakePackets().size(), 8u);
  ASSERT_TRUE(feed(wire::frame(3, "1")));
  EXPECT_EQ(link.TakePackets().size(), 1u);
}

// A device that sends SYN after SYN while up: each is answered, but the restarts waiting for the
// application layer stay one event, one notice, and one log line a second.
TEST_F(MuxEngineTest, RestartsWhileUpAreCoalesced) {
  startUp();
  int notified = 0;
  link.SetNotify([&] { ++notified; });
  const auto restarts = [&] {
    const auto lines = logLines();
    return std::count_if(lines.begin(), lines.end(),
                         [](const std::string& l) { return l.find("Android mo lai mux") != std::string::npos; });
  };
  wire::Bytes flood;
  for (int i = 0; i < 200'000; ++i) flood += wire::control(wire::kSyn);
  ASSERT_TRUE(feed(flood));
  EXPECT_EQ(written().size(), 200'000u) << "every SYN is still answered";
  EXPECT_EQ(takeEvents(), std::vector<std::string>{"mux_peer_restart"});
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(restarts(), 1);

  // Taken: the next restart is a new event and a new notice; its line waits for the next second.
  ASSERT_TRUE(feed(wire::control(wire::kSyn)));
  EXPECT_EQ(takeEvents(), std::vector<std::string>{"mux_peer_restart"});
  EXPECT_EQ(notified, 2);
  EXPECT_EQ(restarts(), 1);
  clock.advance(host::kMuxSynIntervalMs);
  ASSERT_TRUE(feed(wire::control(wire::kSyn)));
  EXPECT_EQ(restarts(), 2);
  // Other events are not held back behind a restart.
  EXPECT_FALSE(feed(wire::frame(15, "QELM\x09")));
  EXPECT_EQ(takeEvents(), (std::vector<std::string>{"mux_peer_restart", "mux_proto"}));
  link.SetNotify({});
}

TEST_F(MuxEngineTest, ChannelHandlersGetPayloadsInPlaceAndTheirTimeIsNotPeerSilence) {
  startUp();
  std::vector<std::string> seen;
  int64_t holdMs = 0;
  link.SetChannelHandler(3, [&](const uint8_t* p, uint64_t n) {
    seen.emplace_back(reinterpret_cast<const char*>(p), n);
    clock.advance(holdMs);  // a receiver that waits for room in its own queue
  });
  link.SetChannelHandler(16, [&](const uint8_t*, uint64_t) { seen.push_back("bad slot"); });
  ASSERT_TRUE(feed(wire::frame(3, "cam") + wire::frame(4, "aud")));
  EXPECT_EQ(seen, std::vector<std::string>{"cam"});
  ASSERT_EQ(link.TakePackets().size(), 1u) << "only frames without a handler are queued";

  // A handler that held the reader past the keep-alive interval: the keep-alive goes out as it returns.
  link.Tick();
  written();
  holdMs = 2500;
  ASSERT_TRUE(feed(wire::frame(3, "slow")));
  EXPECT_EQ(written(), std::vector<int>{KA});
  // Even a handler that held it past the silence limit does not count as the peer's silence.
  clock.advance(5000);
  holdMs = 7000;
  ASSERT_TRUE(feed(wire::frame(3, "stuck")));
  link.Tick();
  EXPECT_FALSE(link.failed());
  // The peer's own silence still counts from there.
  holdMs = 0;
  clock.advance(6001);
  link.Tick();
  EXPECT_EQ(takeEvents(), std::vector<std::string>{"mux_peer_timeout"});

  link.ClearChannelHandler(3);
  link.Stop();
  startUp();
  ASSERT_TRUE(feed(wire::frame(3, "queued")));
  EXPECT_EQ(link.TakePackets().size(), 1u);
}

TEST_F(MuxEngineTest, FirstFailureWinsAcrossThreads) {
  startUp();
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  const char* words[] = {"tcp_link_lost", "mux_write_timeout", "mux_proto", "mux_peer_timeout"};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      link.Fail(words[i % 4]);
    });
  go = true;
  for (auto& t : threads) t.join();
  const auto events = takeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(logCount("[mux] FAIL: "), 1);
  // A later report of the same start, the TCP kind included, adds nothing.
  link.FailTcp("recv", 104);
  EXPECT_TRUE(takeEvents().empty());
  EXPECT_FALSE(logged("hong tai recv"));
}

TEST_F(MuxEngineTest, StartsAndStops) {
  startUp();
  auto first = pipe;
  // A start while live is refused and its transport released.
  auto refused = std::make_shared<ScriptedTransport::Shared>();
  EXPECT_FALSE(link.Start(std::make_unique<ScriptedTransport>(refused, false), false));
  EXPECT_TRUE(refused->closed);
  EXPECT_FALSE(first->closed);
  EXPECT_TRUE(link.tcp());
  // After a failure a new start stops the old transport and begins afresh.
  ASSERT_TRUE(feed(wire::frame(3, "left")));
  link.Fail("mux_proto");
  start(false);
  EXPECT_TRUE(first->closed);
  EXPECT_FALSE(link.failed());
  EXPECT_FALSE(link.up());
  EXPECT_FALSE(link.tcp());
  EXPECT_TRUE(link.TakePackets().empty());
  EXPECT_TRUE(takeEvents().empty());
  // Stop leaves the queues for the taker, clears up and is safe twice.
  link.Tick();
  ASSERT_TRUE(feed(wire::control(SYN)));
  link.Stop();
  link.Stop();
  EXPECT_FALSE(link.running());
  EXPECT_FALSE(link.up());
  EXPECT_TRUE(pipe->closed);
  EXPECT_EQ(takeEvents(), std::vector<std::string>{"mux_up"});
  EXPECT_FALSE(link.Send(15, nullptr, 0));
}

TEST_F(MuxEngineTest, LoopTestIsUpAtOnceWithoutHandshakeOrTimers) {
  start(false, true);
  EXPECT_TRUE(link.up());
  EXPECT_EQ(takeEvents(), std::vector<std::string>{"mux_up"});
  for (int i = 0; i < 10; ++i) {
    link.Tick();
    clock.advance(5000);
  }
  EXPECT_TRUE(written().empty());
  EXPECT_FALSE(link.failed());
  ASSERT_TRUE(feed(wire::control(SYN) + wire::control(ACK)));
  EXPECT_TRUE(written().empty()) << "no ACK in a loop test";
  EXPECT_FALSE(feed(wire::frame(15, wire::controlPayload(SYN, 3))));
  EXPECT_EQ(takeEvents(), std::vector<std::string>{"mux_proto"});
}

}  // namespace
