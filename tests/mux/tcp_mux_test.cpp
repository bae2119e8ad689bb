// The mux over a real loopback TCP connection against the device's mux peer.
#include "host/links/link_counters.h"
#include "host/links/media/stream_server.h"
#include "tests/emulator/media/media_peer.h"
#include "tests/mux/tcp_support.h"

#include <sys/socket.h>
#include <unistd.h>

using namespace mux_test;
namespace wire = emu::mux;

namespace {

TEST_F(TcpMuxTest, HandshakesEitherWayAndCarriesChannelsBothWays) {
  for (const bool synFirst : {false, true}) {
    SCOPED_TRACE(synFirst ? "the device sends SYN" : "the device answers the host's SYN");
    wire::MuxPeer peer({.answerSyn = !synFirst, .synFirst = synFirst});
    events_.clear();
    packets_.clear();
    const uint64_t sentBefore = host::BytesSentCounter, receivedBefore = host::BytesReceivedCounter;
    upWith(peer);
    EXPECT_EQ(events(), std::vector<std::string>{"mux_up"});
    EXPECT_TRUE(link.up());
    EXPECT_TRUE(link.tcp());
    EXPECT_TRUE(waitFor([&] { return peer.controlCount(synFirst ? wire::kAck : wire::kSyn) >= 1; }));

    const std::string big(65536, 'v');
    ASSERT_TRUE(link.Send(0, reinterpret_cast<const uint8_t*>("HELLO?\n"), 7));
    ASSERT_TRUE(link.Send(1, reinterpret_cast<const uint8_t*>(big.data()), big.size()));
    peer.send(0, "HELLO:dev:Tab\n");
    peer.send(3, "camera frame");
    ASSERT_TRUE(waitFor([&] { return packets().size() == 2 && peer.bytesReceived(1) == big.size(); }));
    EXPECT_EQ(peer.received(0), std::vector<std::string>{"HELLO?\n"});
    EXPECT_EQ(text(packets()[0]), "HELLO:dev:Tab\n");
    EXPECT_EQ(packets()[1].channel, 3);
    EXPECT_EQ(link.FramesSent(), 2u);
    EXPECT_EQ(link.FramesReceived(), 2u);
    EXPECT_GE(host::BytesSentCounter - sentBefore, 7u + big.size() + 10);
    EXPECT_GE(host::BytesReceivedCounter - receivedBefore, 14u + 12u + 10);
    // Keep-alives while up; a SYN from the device is a restart of its side.
    EXPECT_TRUE(waitFor([&] { return peer.controlCount(wire::kKeepAlive) >= 1; }));
    peer.restart();
    EXPECT_TRUE(waitFor([&] { return hasEvent("mux_peer_restart") && peer.up(); }));
    EXPECT_TRUE(link.IsLive());
    link.Stop();
    EXPECT_TRUE(waitFor([&] { return peer.closed(); }));
  }
  EXPECT_EQ(logCount("[mux] start tren socket TCP (PC goi ra tablet, 1e.80)"), 2);
}

// What the device may send that ends the link, or not: each case ends in its event word.
TEST_F(TcpMuxTest, BadInputFromThePeerEndsInItsEventWord) {
  struct Case {
    const char* name;
    wire::Bytes bytes;
    bool thenClose;
    const char* event;
    bool live;  // the link goes on
  };
  wire::Bytes flood;
  for (int i = 0; i < 20000; ++i) flood += wire::frame(0, "");
  const std::vector<Case> cases = {
      {"length past the limit", wire::frame(1, "", 0x400001), false, "mux_proto", false},
      {"unknown channel", wire::frame(9, "zz"), false, "mux_proto", false},
      {"control of another version", wire::frame(15, wire::controlPayload(wire::kAck, 7)), false, "mux_proto", false},
      {"control without its magic", wire::frame(15, "QEL"), false, "mux_proto", false},
      {"truncated header, then close", wire::frame(1, "abc").substr(0, 3), true, "tcp_link_lost", false},
      {"truncated payload, then close", wire::frame(1, "abcdef").substr(0, 8), true, "tcp_link_lost", false},
      {"a flood of empty frames", flood, false, "mux_rx_overflow", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wire::MuxPeer peer;
    events_.clear();
    upWith(peer);
    peer.sendRaw(c.bytes);
    if (c.thenClose) peer.disconnect();
    ASSERT_TRUE(waitFor([&] { return hasEvent(c.event); }));
    EXPECT_EQ(link.IsLive(), c.live);
    if (c.live) {
      EXPECT_EQ(link.TakePackets().size(), host::kMuxQueueMaxPackets);
      EXPECT_EQ(events(), (std::vector<std::string>{"mux_up", "mux_rx_overflow"}));
    } else {
      EXPECT_EQ(events().size(), 2u) << "one failure word only";
    }
    link.Stop();
    EXPECT_TRUE(waitFor([&] { return peer.closed() || c.thenClose; }));
  }
  EXPECT_EQ(logCount("[mux] link TCP hong tai recv (tablet dong FIN) (WSA 0)"), 2);
  EXPECT_EQ(logCount("[mux] FAIL: tcp_link_lost (link TCP)"), 2);
}

TEST_F(TcpMuxTest, StopEndsABlockedReadWithoutAFailure) {
  wire::MuxPeer peer({.keepAliveMs = 0});
  upWith(peer);
  link.Stop();
  EXPECT_FALSE(link.running());
  EXPECT_FALSE(link.up());
  EXPECT_FALSE(link.failed());
  EXPECT_EQ(events(), std::vector<std::string>{"mux_up"});
  EXPECT_TRUE(waitFor([&] { return peer.closed(); }));
  EXPECT_FALSE(link.Send(0, nullptr, 0));
}

TEST_F(TcpMuxTest, ASecondSocketIsClosedWhileTheFirstLinkIsLive) {
  wire::MuxPeer first, second;
  upWith(first);
  const int fd = dial(second);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(link.StartTcp(fd));
  EXPECT_TRUE(waitFor([&] { return second.closed(); }));
  EXPECT_TRUE(link.IsLive());
  EXPECT_FALSE(first.closed());
  // Once the first has failed, a new socket takes over.
  first.disconnect();
  ASSERT_TRUE(waitFor([&] { return hasEvent("tcp_link_lost"); }));
  wire::MuxPeer third;
  events_.clear();
  upWith(third);
  EXPECT_EQ(events(), std::vector<std::string>{"mux_up"});
}

}  // namespace

// The stream server on the mux: sealed video packets reach the device on channel 1, where an
// independent opener reads them back.
namespace {

TEST_F(TcpMuxTest, StreamServerSendsSealedVideoOnChannelOne) {
  wire::MuxPeer peer;
  upWith(peer);
  const std::string key(32, '\x5a');
  host::StreamServer server(0);
  server.UseMux(
      1, [&](uint8_t channel, const uint8_t* data, size_t size) { return link.Send(channel, data, size); },
      [&] { return link.up(); });
  server.SetKey(reinterpret_cast<const uint8_t*>(key.data()), 1);
  ASSERT_TRUE(server.Start()) << server.LastError();
  const std::string unit = "\x00\x00\x00\x01\x65" + std::string(5000, 'x');
  ASSERT_TRUE(server.SendVideoPacket(reinterpret_cast<const uint8_t*>(unit.data()), unit.size(), 0x0123456789ABCDEF,
                                     0x80));
  ASSERT_TRUE(server.SendVideoPacket(reinterpret_cast<const uint8_t*>(unit.data()), unit.size(), 7, 0x20));
  ASSERT_TRUE(waitFor([&] { return peer.received(1).size() == 2; }));

  emu::media::FrameOpener opener(key, 1);
  const auto bodies = peer.received(1);
  const auto first = opener.Open(bodies[0]);
  ASSERT_TRUE(first) << "the body of a mux frame is one sealed frame, no length prefix";
  const auto packet = emu::media::ParseVideoPacket(*first);
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->flags, 0x80);
  EXPECT_EQ(packet->timestamp, 0x23456789ABCDEFu);
  EXPECT_EQ(packet->unit.size(), unit.size());
  const auto second = opener.Open(bodies[1]);
  ASSERT_TRUE(second);
  EXPECT_EQ(emu::media::ParseVideoPacket(*second)->flags, 0x20);
  EXPECT_FALSE(opener.Open(bodies[1])) << "a replay is refused";
  server.Stop();
}

}  // namespace
